#pragma once
// The size of a picture, read from its file's header without decoding it, for every format the
// picture decoder (OpenCV's imread / imdecode) opens: what lets a reader refuse a picture too
// large for it before the decoder allocates its pixels. The format is told by the file's own
// signature, as the decoder tells it; a file that none of them starts with is Format::unknown.
//
// A small static library shared by the window core (image source, background picture) and the
// face engine (model photographs).
#include <cstddef>
#include <cstdint>
#include <string>

namespace velm::picture {

enum class Format {
  unknown,
  bmp,
  radiance_hdr,
  jpeg,
  webp,
  sun_raster,
  pnm,  // P1 to P6
  pfm,
  tiff,  // classic and BigTIFF
  png,
  dicom,  // recognised, never sized: refused by every reader here
  jpeg2000,  // JP2 file or bare codestream
  openexr,
  pam,
  gif,  // not decoded by OpenCV; sized for completeness
};

// "JPEG", "PNG", "TIFF", ...; "unknown" for Format::unknown.
const char* format_name(Format f);

struct Header {
  Format format = Format::unknown;
  // The picture's size as the header declares it; both 0 when the header gives none (damaged,
  // or a format that is not sized). A side above 2^31 - 1 is held there, so that the product
  // fits 64 bits (and such a picture is too large for anyone all the same).
  std::int64_t width = 0, height = 0;
  // A progressive JPEG: decoded whole into its coefficients before any row comes out.
  bool progressive = false;

  bool sized() const { return width > 0 && height > 0; }
  std::int64_t pixels() const { return width * height; }
};

// The memory, in bytes a pixel, that decoding such a picture takes at its peak (the 8-bit BGR
// result included), as measured with OpenCV 4.6 on 9-megapixel pictures and rounded up: 4 for
// most formats; more for those decoded through a wider picture of their own (WebP and progressive
// JPEG 8, Radiance 16, JPEG 2000 20, PFM 24).
int decode_bytes_per_pixel(const Header& h);
// The most pixels a reader that takes `max_pixels` of an ordinary picture (4 bytes a pixel)
// takes of such a picture: as much memory at most.
std::int64_t max_pixels_for(const Header& h, std::int64_t max_pixels);
// "progressive JPEG" for one, else format_name(h.format).
std::string kind_name(const Header& h);

// Random access to a file's bytes.
class Bytes {
 public:
  virtual ~Bytes() = default;
  // Copies up to `n` bytes from offset `at` into `out`; returns how many (fewer at the end).
  virtual std::size_t read(std::uint64_t at, std::uint8_t* out, std::size_t n) const = 0;
};

// Reads the header. However long or hostile the file, this reads at most a few megabytes of it
// in a bounded number of steps; a header beyond that counts as giving no size.
Header read_header(const Bytes& bytes);
Header read_header(const std::uint8_t* data, std::size_t size);
// A file's header. Only a regular file is read (a FIFO or device is never opened for reading,
// so nothing blocks); anything else, or a file that cannot be opened, gives Format::unknown.
Header read_file_header(const std::string& path);

}  // namespace velm::picture
