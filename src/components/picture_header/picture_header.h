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
  gif,   // not decoded by OpenCV; sized for completeness
  heif,  // HEIC and other HEIF files: recognised, not decoded
  avif,  // recognised, not decoded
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
  // TIFF: the first directory's tile size (both 0 for a picture in strips) and rows per strip
  // (0 when not given).
  std::int64_t tile_width = 0, tile_height = 0, rows_per_strip = 0;
  // TIFF: the bytes the decoder reads for the first page, the only one it decodes: the file's
  // header, the first directory, the values it points to and the page's strips or tiles (each
  // held to the file's end); 0 when the directory does not tell them within the reader's bounds.
  std::uint64_t data_bytes = 0;
  // PAM and PNM: the samples a pixel (a PAM's DEPTH; 1 for PBM and PGM, 3 for PPM), the largest
  // sample value (MAXVAL; 1 for PBM) and where the samples start (after a PAM's ENDHDR line, after
  // the blank that ends a PNM's last header number); 0 when not given.
  int samples = 0;
  std::int64_t max_sample = 0;
  std::uint64_t data_at = 0;
  // PNM: the digit of its magic number, 1 to 6 (P1-P3 are written as text, P4-P6 in bytes).
  int pnm_kind = 0;
  // PAM: what its TUPLTYPE lines say the samples are ("RGB", "GRAYSCALE_ALPHA", "CMYK", ...; the
  // lines joined by a blank, as many as there are); empty when none is given.
  std::string tuple_type;
  // What in the header would make the decoder allocate or work far beyond what a picture of this
  // size needs (a TIFF tile far larger than the picture, an OpenEXR attribute whose declared size
  // is not what its type holds); empty when nothing. Such a picture is refused, with this reason.
  std::string costly;

  bool sized() const { return width > 0 && height > 0; }
  std::int64_t pixels() const { return width * height; }
};

// The memory, in bytes a pixel, that decoding such a picture takes at its peak (the 8-bit BGR
// result included), as measured with OpenCV 4.6 on 6- to 9-megapixel pictures and rounded up: 4
// for most formats; more for those decoded through a wider picture of their own (WebP and
// progressive JPEG 8, Radiance and OpenEXR 16, JPEG 2000 20, PFM 36: the float pictures are
// decoded as floats and then brought to 8 bits).
int decode_bytes_per_pixel(const Header& h);
// The most pixels a reader that takes `max_pixels` of an ordinary picture (4 bytes a pixel)
// takes of such a picture: as much memory at most.
std::int64_t max_pixels_for(const Header& h, std::int64_t max_pixels);
// "progressive JPEG" for one, else format_name(h.format).
std::string kind_name(const Header& h);
// Whether the picture decoder reads this format at all (GIF, HEIF, AVIF and DICOM it does not).
bool decodable(Format f);

// The most a TIFF tile may span on each side: twice the picture's side, or 1024 for small
// pictures (writers often use one tile size for every picture). The decoder allocates a whole
// tile, whatever the picture's size.
std::int64_t max_tile_side(std::int64_t picture_side);

// The most data a picture of this size may make its decoder read: 16 bytes a pixel (four 32-bit
// float samples, uncompressed) and 16 MB of anything else (tables, a phone's records, a preview).
// What counts is what the decoder reads: for JPEG and PNG the bytes read up to the picture's last
// row (metadata the reader steps over, an XMP packet, a text chunk, is not read and does not
// count), for TIFF the first page (data_bytes), for the other formats, whose decoders take the
// whole file in, the file.
std::uint64_t max_data_bytes(const Header& h);

// Random access to a file's bytes.
class Bytes {
 public:
  virtual ~Bytes() = default;
  // Copies up to `n` bytes from offset `at` into `out`; returns how many (fewer at the end).
  virtual std::size_t read(std::uint64_t at, std::uint8_t* out, std::size_t n) const = 0;
  // The number of bytes, when known.
  virtual std::uint64_t size() const { return kUnknownSize; }
  static constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};
};

// Bytes in memory.
class MemoryBytes final : public Bytes {
 public:
  MemoryBytes(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  std::size_t read(std::uint64_t at, std::uint8_t* out, std::size_t n) const override;
  std::uint64_t size() const override { return n_; }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
};

// A file's bytes, read where they are asked for (pread on a descriptor the caller keeps open).
class FileBytes final : public Bytes {
 public:
  explicit FileBytes(int fd);
  std::size_t read(std::uint64_t at, std::uint8_t* out, std::size_t n) const override;
  std::uint64_t size() const override { return size_; }

 private:
  int fd_;
  std::uint64_t size_ = kUnknownSize;
};

// Reads the header. However long or hostile the file, this reads at most a few megabytes of it
// in a bounded number of steps (a jump over a segment or box reads a small piece where it lands,
// so tens of megabytes of metadata before a JPEG's frame header are stepped over); a header
// beyond that counts as giving no size.
Header read_header(const Bytes& bytes);
Header read_header(const std::uint8_t* data, std::size_t size);
// A file's header. Only a regular file is read (a FIFO or device is never opened for reading,
// so nothing blocks); anything else, or a file that cannot be opened, gives Format::unknown.
Header read_file_header(const std::string& path);

}  // namespace velm::picture
