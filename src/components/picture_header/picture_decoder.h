#pragma once
// Decoding a picture file's bytes into an 8-bit BGR picture, within bounds that no file can make
// the decoder break, whatever its header says: the size bound of its format (see
// max_pixels_for), the bounds the header reader finds broken (Header::costly), the data its
// decoder reads (max_data_bytes: metadata it steps over does not count), the number of JPEG scans
// (kMaxJpegScans); a PNG's compressed data is read only up to the picture's last row. JPEG, PNG,
// PAM, PGM and PPM files are decoded here (with libjpeg and libpng); the other formats by OpenCV's
// decoders; float pictures (PFM, OpenEXR) are brought to 8 bits as linear light shown on an sRGB
// screen. A picture is turned as its orientation says: a JPEG's Exif segment, a PNG's eXIf chunk,
// a WebP's EXIF chunk.
//
// Shared by the window core (image source, background picture) and the face engine (model
// photographs), so both read pictures by the same rules.
#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

#include "components/picture_header/picture_header.h"

namespace velm::picture {

// The most scans a JPEG file may have. Encoders write a few tens at most (libjpeg's progressive
// script: 10 in colour); each scan walks every block of its components however little data it
// holds, so thousands of empty scans of a few bytes each make the decoder work for seconds.
inline constexpr int kMaxJpegScans = 100;

enum class Problem {
  none,
  not_regular,    // decode_file: missing, unreadable or not a regular file
  not_a_picture,  // no picture format the decoder knows
  unsupported,    // a picture format the decoder does not read (GIF, HEIF, AVIF)
  unsized,        // the header gives no size (DICOM, a damaged header)
  too_large,      // more pixels than its format's bound
  costly,         // decoding it would cost far more than the picture needs (`why` says what)
  truncated,      // the data ends before the picture does
  damaged,        // the data is corrupt (JPEG, with whole_data)
  undecodable,    // the decoder gave nothing
  unknown_samples,  // the file's samples are not ones read as colours here (a PAM's tuple type, CMYK
                    // or one unknown, or its depth not the type's): `why` says which
};

struct DecodeRules {
  // The bound of an ordinary picture (4 bytes a pixel when decoded); formats decoded through a
  // wider picture of their own get as much memory (max_pixels_for).
  std::int64_t max_pixels = 0;
  // The JPEG data must be whole and sound (a premature end, a marker inside the data, a bad
  // restart marker or code is refused; so is a progressive file cut between its scans: a
  // component's DC never sent, or the tables of a further scan before the end marker; a script
  // that sends fewer bits by design is whole), as a model photograph must be. Otherwise the
  // decoder makes what it can of it, as picture viewers do.
  bool whole_data = false;
  // When set, a larger picture comes out scaled down to fit within it (aspect ratio kept); a JPEG
  // is decoded at a reduced scale (1/2, 1/4, 1/8) where that still covers it.
  cv::Size fit;
};

struct Decoded {
  cv::Mat image;            // 8-bit BGR, turned as its orientation tag says; empty on a problem
  Header header;
  cv::Size original;        // the picture's own size, turned as its orientation tag says
  std::int64_t max_pixels = 0;  // the bound that applied to this picture's format
  Problem problem = Problem::none;
  std::string why;          // what the decoder said, or which bound the file broke
};

// Decodes a whole file's bytes. Never throws: every failure is a Problem.
Decoded decode(const std::uint8_t* data, std::size_t size, const DecodeRules& rules);
// Decodes a file (a regular file only, opened without blocking), reading it as the decoder goes:
// JPEG and PNG files are never held in memory whole, and what lies past a picture's end is not
// read. The other formats are handed to OpenCV's decoders by path, after the same checks.
Decoded decode_file(const std::string& path, const DecodeRules& rules);

// Whether a JPEG file's data is whole and sound, by decoding it at the smallest scale under the
// rules of whole_data: an empty `problem` when it is, else what is wrong; `truncated` when the
// file ends before its data does.
struct JpegCheck {
  std::string problem;
  bool truncated = false;
};
JpegCheck check_jpeg(const std::uint8_t* data, std::size_t size);

// Whether a PNG file's chunks, each stepped over by its length, reach an IEND chunk within the
// file (what follows IEND does not matter).
bool png_chunks_whole(const std::uint8_t* data, std::size_t size);

}  // namespace velm::picture
