#include "components/picture_header/picture_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

namespace velm::picture {
namespace {

constexpr std::int64_t kMaxSide = 0x7FFFFFFFll;
// How much of a file one header read may fetch, and how many markers, boxes, directory entries or
// attributes it may step through: far above any real header, small enough to stay quick on a
// hostile file.
constexpr std::uint64_t kReadBudget = 4u << 20;
constexpr int kMaxSteps = 10000;
// Text headers (PNM, PAM, PFM, Radiance) end within this many bytes; at most this many stray
// bytes stand before a JPEG marker.
constexpr std::uint64_t kTextHeaderBytes = 64 * 1024;
constexpr std::uint64_t kMaxStrayBytes = 64 * 1024;

std::int64_t side(std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, kMaxSide)); }

Header sized(Format f, std::uint64_t w, std::uint64_t h) {
  Header r;
  r.format = f;
  if (w > 0 && h > 0) {
    r.width = side(w);
    r.height = side(h);
  }
  return r;
}

Header unsized(Format f) {
  Header r;
  r.format = f;
  return r;
}

// Reads through a window of the file, within kReadBudget bytes fetched in all. A read that lands
// outside the window fetches a small piece there, and pieces grow while the reading goes on in
// order: stepping over a segment or a box costs a small piece, whatever its length.
class Reader {
 public:
  explicit Reader(const Bytes& b) : b_(b) {}

  // The byte at `at`, or -1 past the end (or past the budget).
  int byte(std::uint64_t at) {
    if (at < start_ || at >= start_ + len_) {
      if (fetched_ >= kReadBudget) return -1;
      piece_ = len_ > 0 && at == start_ + len_ ? std::min(2 * piece_, kWindow) : kFirstPiece;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_, kReadBudget - fetched_));
      start_ = at;
      len_ = b_.read(at, window_, want);
      fetched_ += want;
      if (len_ == 0) return -1;
    }
    return window_[at - start_];
  }
  // `n` bytes (n <= 8) at `at`; false when the file ends before them.
  bool get(std::uint64_t at, std::uint8_t* out, int n) {
    for (int i = 0; i < n; ++i) {
      const int c = byte(at + static_cast<std::uint64_t>(i));
      if (c < 0) return false;
      out[i] = static_cast<std::uint8_t>(c);
    }
    return true;
  }
  // An unsigned number of `n` bytes (n <= 8), big- or little-endian; false at the end.
  bool num(std::uint64_t at, int n, bool big, std::uint64_t& v) {
    std::uint8_t b[8];
    if (!get(at, b, n)) return false;
    v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[big ? i : n - 1 - i];
    return true;
  }
  bool be(std::uint64_t at, int n, std::uint64_t& v) { return num(at, n, true, v); }
  bool le(std::uint64_t at, int n, std::uint64_t& v) { return num(at, n, false, v); }
  bool starts(std::uint64_t at, const char* magic, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (byte(at + i) != static_cast<std::uint8_t>(magic[i])) return false;
    return true;
  }
  // The file's length, when known.
  std::uint64_t size() const { return b_.size(); }

 private:
  static constexpr std::size_t kWindow = 64 * 1024, kFirstPiece = 4 * 1024;
  const Bytes& b_;
  std::uint8_t window_[kWindow];
  std::uint64_t start_ = 0, fetched_ = 0;
  std::size_t len_ = 0, piece_ = kFirstPiece;
};

int32_t as_int32(std::uint64_t v) { return static_cast<int32_t>(static_cast<std::uint32_t>(v)); }

// JPEG: the first start-of-frame, walking the markers as the JPEG library does: bytes before a
// marker that are not 0xFF are skipped (a warning there, not an error), as are fill bytes; a
// scan or the end before any frame header leaves the size unknown.
Header jpeg(Reader& r) {
  std::uint64_t at = 2;
  for (int step = 0; step < kMaxSteps; ++step) {
    int c = r.byte(at);
    std::uint64_t skipped = 0;
    // Up to a marker: an 0xFF, then (after fill bytes) a code other than 0 (0xFF 0x00 is data).
    int code = -1;
    while (code < 0) {
      while (c >= 0 && c != 0xFF && skipped < kMaxStrayBytes) c = r.byte(++at), ++skipped;
      if (c != 0xFF) return unsized(Format::jpeg);
      do c = r.byte(++at);
      while (c == 0xFF);
      if (c < 0) return unsized(Format::jpeg);
      if (c != 0) code = c;
      else c = r.byte(++at);
    }
    const std::uint64_t seg = at + 1;  // the segment's length field
    if (code == 0xD8 || code == 0xD9 || code == 0xDA) return unsized(Format::jpeg);  // SOI again, EOI, SOS
    if ((code >= 0xD0 && code <= 0xD7) || code == 0x01) {  // no length
      at = seg;
      continue;
    }
    std::uint64_t len = 0;
    if (!r.be(seg, 2, len) || len < 2) return unsized(Format::jpeg);
    const bool sof = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
    if (sof) {
      std::uint64_t h = 0, w = 0;
      if (len < 8 || !r.be(seg + 3, 2, h) || !r.be(seg + 5, 2, w)) return unsized(Format::jpeg);
      Header found = sized(Format::jpeg, w, h);
      found.progressive = code == 0xC2 || code == 0xC6 || code == 0xCA || code == 0xCE;
      return found;
    }
    at = seg + len;
  }
  return unsized(Format::jpeg);
}

Header png(Reader& r) {
  std::uint64_t len = 0, w = 0, h = 0;
  if (!r.be(8, 4, len) || len != 13 || !r.starts(12, "IHDR", 4) || !r.be(16, 4, w) || !r.be(20, 4, h))
    return unsized(Format::png);
  return sized(Format::png, w, h);
}

Header gif(Reader& r) {
  std::uint64_t w = 0, h = 0;
  if (!r.le(6, 2, w) || !r.le(8, 2, h)) return unsized(Format::gif);
  return sized(Format::gif, w, h);
}

// BMP: the info header's width and height (negative height: rows top down); a core header
// (12 bytes) holds them in 16 bits. Other header sizes the decoder does not take.
Header bmp(Reader& r) {
  std::uint64_t size = 0, w = 0, h = 0;
  if (!r.le(14, 4, size)) return unsized(Format::bmp);
  const int32_t s = as_int32(size);
  if (s == 12) {
    if (!r.le(18, 2, w) || !r.le(20, 2, h)) return unsized(Format::bmp);
    return sized(Format::bmp, w, h);
  }
  if (s < 36 || !r.le(18, 4, w) || !r.le(22, 4, h)) return unsized(Format::bmp);
  const int32_t sw = as_int32(w), sh = as_int32(h);
  if (sw <= 0 || sh == INT32_MIN) return unsized(Format::bmp);
  return sized(Format::bmp, static_cast<std::uint64_t>(sw), static_cast<std::uint64_t>(sh < 0 ? -sh : sh));
}

// WebP: the first chunk: a lossy frame header, a lossless header or the extended canvas.
Header webp(Reader& r) {
  std::uint64_t w = 0, h = 0;
  if (r.starts(12, "VP8 ", 4)) {
    if (!r.starts(23, "\x9d\x01\x2a", 3) || !r.le(26, 2, w) || !r.le(28, 2, h)) return unsized(Format::webp);
    return sized(Format::webp, w & 0x3FFF, h & 0x3FFF);
  }
  if (r.starts(12, "VP8L", 4)) {
    std::uint64_t bits = 0;
    if (r.byte(20) != 0x2F || !r.le(21, 4, bits)) return unsized(Format::webp);
    return sized(Format::webp, 1 + (bits & 0x3FFF), 1 + ((bits >> 14) & 0x3FFF));
  }
  if (r.starts(12, "VP8X", 4)) {
    if (!r.le(24, 3, w) || !r.le(27, 3, h)) return unsized(Format::webp);
    return sized(Format::webp, w + 1, h + 1);
  }
  return unsized(Format::webp);
}

Header sun_raster(Reader& r) {
  std::uint64_t w = 0, h = 0;
  if (!r.be(4, 4, w) || !r.be(8, 4, h) || as_int32(w) <= 0 || as_int32(h) <= 0) return unsized(Format::sun_raster);
  return sized(Format::sun_raster, w, h);
}

// The bytes a TIFF value of `type` takes; 0 for a type the decoder does not know (it ignores such
// an entry).
int tiff_type_bytes(std::uint64_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;     // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                     // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4;   // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;  // RATIONAL, SRATIONAL, DOUBLE, LONG8, SLONG8, IFD8
    default: return 0;
  }
}

// The sum of the `n` strip or tile byte counts (SHORT, LONG or LONG8 each) at `at`, each held to
// the file's end (the decoder reads no further); false when they cannot all be read.
bool tiff_sum_counts(Reader& r, bool be, std::uint64_t at, std::uint64_t n, int bytes, std::uint64_t& sum) {
  const std::uint64_t file = r.size();
  sum = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t v = 0;
    if (!r.num(at + i * static_cast<std::uint64_t>(bytes), bytes, be, v)) return false;
    sum += std::min(v, file);
    if (sum >= file && file != Bytes::kUnknownSize) {
      sum = file;  // no more than the file, however many counts follow
      return true;
    }
  }
  return true;
}

// TIFF: ImageWidth (256), ImageLength (257), RowsPerStrip (278), TileWidth (322) and TileLength
// (323) of the first directory, the first entry of each; and what the decoder reads for that
// page (Header::data_bytes): the directory, every value it points to (the decoder reads them all,
// an XMP packet or a profile included) and the StripByteCounts (279) or TileByteCounts (325).
Header tiff(Reader& r, bool big_endian, bool bigtiff) {
  const bool be = big_endian;
  std::uint64_t dir = 0, count = 0;
  if (bigtiff) {
    std::uint64_t offset_size = 0;
    if (!r.num(4, 2, be, offset_size) || offset_size != 8 || !r.num(8, 8, be, dir)) return unsized(Format::tiff);
  } else if (!r.num(4, 4, be, dir)) {
    return unsized(Format::tiff);
  }
  const int count_bytes = bigtiff ? 8 : 2, entry_bytes = bigtiff ? 20 : 12, value_at = bigtiff ? 12 : 8;
  const std::uint64_t inline_bytes = bigtiff ? 8 : 4;
  if (!r.num(dir, count_bytes, be, count)) return unsized(Format::tiff);
  const std::uint64_t entries = count;
  count = std::min<std::uint64_t>(count, kMaxSteps);
  constexpr std::uint64_t kTags[] = {256, 257, 278, 322, 323};
  std::uint64_t value[5] = {};
  bool have[5] = {};
  // What the page reads: the file's header, the directory (its count, entries, next offset),
  // the values outside it, the strips or tiles.
  const std::uint64_t file = r.size();
  unsigned __int128 data = (bigtiff ? 16 : 8) + static_cast<unsigned __int128>(count_bytes) +
                           static_cast<unsigned __int128>(entries) * static_cast<unsigned>(entry_bytes) + inline_bytes;
  // The StripByteCounts and TileByteCounts entries (type, number, where the values are), summed
  // once the directory is read.
  struct Counts {
    bool found = false;
    int bytes = 0;
    std::uint64_t n = 0, at = 0;
  } counts[2];
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t e = dir + static_cast<std::uint64_t>(count_bytes) + i * static_cast<std::uint64_t>(entry_bytes);
    std::uint64_t tag = 0, type = 0, n = 0, v = 0;
    if (!r.num(e, 2, be, tag) || !r.num(e + 2, 2, be, type) || !r.num(e + 4, bigtiff ? 8 : 4, be, n))
      return unsized(Format::tiff);
    const unsigned __int128 value_bytes = static_cast<unsigned __int128>(n) * static_cast<unsigned>(tiff_type_bytes(type));
    if (value_bytes > inline_bytes) data += std::min<unsigned __int128>(value_bytes, file);
    if ((tag == 279 || tag == 325) && !counts[tag == 325].found) {
      Counts& c = counts[tag == 325];
      c.found = true;
      c.bytes = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
      c.n = n;
      c.at = e + value_at;
      if (value_bytes > inline_bytes && !r.num(e + value_at, bigtiff ? 8 : 4, be, c.at)) c.bytes = 0;
    }
    const auto k = std::find(std::begin(kTags), std::end(kTags), tag) - std::begin(kTags);
    if (k == 5 || have[k]) continue;
    const int bytes = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;  // SHORT, LONG, LONG8
    if (bytes == 0 || n == 0 || (bytes == 8 && !bigtiff) || !r.num(e + value_at, bytes, be, v)) {
      if (k < 2) return unsized(Format::tiff);
      continue;  // a strip or tile entry the decoder cannot take either: it refuses the file itself
    }
    value[k] = v;
    have[k] = true;
  }
  Header h = sized(Format::tiff, value[0], value[1]);
  h.rows_per_strip = side(value[2]);
  h.tile_width = side(value[3]);
  h.tile_height = side(value[4]);
  // A tiled page reads its tiles, any other its strips; without their counts the decoder guesses
  // them, and so the page's data is not known here.
  const bool tiled = have[3] || have[4];
  const Counts& c = counts[tiled];
  std::uint64_t sum = 0;
  if (entries == count && c.found && c.bytes > 0 && tiff_sum_counts(r, be, c.at, c.n, c.bytes, sum))
    h.data_bytes = static_cast<std::uint64_t>(std::min<unsigned __int128>(data + sum, ~std::uint64_t{0} >> 1));
  // The decoder allocates a whole tile (four bytes a pixel) before it reads one; strips it holds
  // to the picture's rows itself.
  if (h.sized() && tiled &&
      (h.tile_width > max_tile_side(h.width) || h.tile_height > max_tile_side(h.height)))
    h.costly = "a TIFF tile of " + std::to_string(h.tile_width) + "x" + std::to_string(h.tile_height) +
               " for a picture of " + std::to_string(h.width) + "x" + std::to_string(h.height);
  return h;
}

// JPEG 2000 codestream: the SIZ segment that follows the start of codestream; the picture spans
// the reference grid from its offset to its size.
Header j2k_codestream(Reader& r, std::uint64_t at) {
  std::uint64_t xs = 0, ys = 0, xo = 0, yo = 0;
  if (!r.starts(at, "\xff\x4f\xff\x51", 4) || !r.be(at + 8, 4, xs) || !r.be(at + 12, 4, ys) ||
      !r.be(at + 16, 4, xo) || !r.be(at + 20, 4, yo) || xs <= xo || ys <= yo)
    return unsized(Format::jpeg2000);
  return sized(Format::jpeg2000, xs - xo, ys - yo);
}

// JP2: the boxes at the top level up to the codestream box.
Header jp2(Reader& r) {
  std::uint64_t at = 0;
  for (int step = 0; step < kMaxSteps; ++step) {
    std::uint64_t len = 0, head = 8;
    if (!r.be(at, 4, len)) break;
    if (len == 1) {
      if (!r.be(at + 8, 8, len)) break;
      head = 16;
    }
    if (r.starts(at + 4, "jp2c", 4)) return j2k_codestream(r, at + head);
    if (len == 0 || len < head) break;  // 0: the box runs to the end of the file
    at += len;
  }
  return unsized(Format::jpeg2000);
}

// The bytes the OpenEXR library reads for a value of a fixed-size attribute type, whatever size the
// file declares; -1 for the types whose values have a size of their own.
int exr_fixed_size(const std::string& type) {
  static const std::pair<const char*, int> kSizes[] = {
      {"box2i", 16},  {"box2f", 16},     {"chromaticities", 32}, {"compression", 1}, {"deepImageState", 1},
      {"double", 8},  {"envmap", 1},     {"float", 4},           {"int", 4},         {"keycode", 28},
      {"lineOrder", 1}, {"m33f", 36},    {"m33d", 72},           {"m44f", 64},       {"m44d", 128},
      {"rational", 8}, {"tiledesc", 9},  {"timecode", 8},        {"v2i", 8},         {"v2f", 8},
      {"v2d", 16},    {"v3i", 12},       {"v3f", 12},            {"v3d", 24}};
  for (const auto& [name, size] : kSizes)
    if (type == name) return size;
  return -1;
}

// Whether an attribute value of `size` bytes at `at` reads as the library reads it: a fixed-size
// type exactly its size; a channel list, a preview and a string vector as their own contents
// say, ending where the declared size does. Other types (strings, unknown types) are read as
// the declared size says, which lies within the file.
bool exr_value_fits(Reader& r, const std::string& type, std::uint64_t at, std::uint64_t size) {
  const int fixed = exr_fixed_size(type);
  if (fixed >= 0) return size == static_cast<std::uint64_t>(fixed);
  const std::uint64_t end = at + size;
  if (type == "chlist") {
    // Channels: a zero-ended name, then 16 bytes; an empty name ends the list.
    for (int step = 0; step < kMaxSteps; ++step) {
      std::uint64_t n = 0;
      for (int c = r.byte(at); c != 0; c = r.byte(at + ++n))
        if (c < 0 || n >= 255) return false;
      if (n == 0) return at + 1 == end;
      at += n + 1 + 16;
      if (at >= end) return false;
    }
    return false;
  }
  if (type == "preview") {  // width, height, then 4 bytes a pixel
    std::uint64_t w = 0, h = 0;
    return size >= 8 && r.le(at, 4, w) && r.le(at + 4, 4, h) &&
           8 + 4 * static_cast<unsigned __int128>(w) * h == size;
  }
  if (type == "stringvector") {  // strings, each after its length
    for (int step = 0; step < kMaxSteps && at < end; ++step) {
      std::uint64_t n = 0;
      if (end - at < 4 || !r.le(at, 4, n) || as_int32(n) < 0 || n > end - at - 4) return false;
      at += 4 + n;
    }
    return at == end;
  }
  if (type == "floatvector") return size % 4 == 0;
  if (type == "idmanifest") return size >= 4;
  return true;
}

// OpenEXR: the dataWindow attribute (box2i: min x, min y, max x, max y, inclusive) of the first
// header. Every attribute of every header must lie within the file: the OpenEXR library allocates
// what an attribute's size says before it reads it, so a few bytes could otherwise ask it for
// gigabytes; a header that does not hold together gives no size. An attribute whose declared size
// is not what the library reads for its type (it would read on into the next attribute and take
// what it finds there for sizes) makes the picture costly, and so do tiles far smaller than the
// picture (the library keeps an entry for every tile).
Header openexr(Reader& r) {
  std::uint64_t version = 0;
  if (!r.le(4, 4, version)) return unsized(Format::openexr);
  const bool multipart = (version & 0x1000) != 0;
  std::uint64_t at = 8;
  auto text = [&](std::string& out) {  // a zero-ended name of at most 255 characters
    out.clear();
    for (int c = r.byte(at++); c != 0; c = r.byte(at++)) {
      if (c < 0 || out.size() >= 255) return false;
      out.push_back(static_cast<char>(c));
    }
    return true;
  };
  std::string name, type, costly;
  std::int64_t w = 0, h = 0;
  std::uint64_t tile_w = 0, tile_h = 0;
  int tile_mode = -1;
  bool first = true, ended = false;
  for (int step = 0; step < kMaxSteps && !ended; ++step) {
    std::uint64_t size = 0;
    if (!text(name)) return unsized(Format::openexr);
    if (name.empty()) {  // the end of a header; of a multi-part file's, an empty header ends the list
      ended = !multipart || r.byte(at) == 0;
      first = false;
      continue;
    }
    if (!text(type) || !r.le(at, 4, size) || as_int32(size) < 0) return unsized(Format::openexr);
    at += 4;
    if (size > 0 && r.byte(at + size - 1) < 0) return unsized(Format::openexr);  // past the end of the file
    if (costly.empty() && !exr_value_fits(r, type, at, size))
      costly = "its OpenEXR attribute \"" + name + "\" (" + type + ") declares " + std::to_string(size) +
               " bytes, which its type does not hold";
    if (first && name == "dataWindow" && type == "box2i" && size == 16) {
      std::uint64_t v[4];
      for (int i = 0; i < 4; ++i)
        if (!r.le(at + 4 * i, 4, v[i])) return unsized(Format::openexr);
      w = std::int64_t{as_int32(v[2])} - as_int32(v[0]) + 1;
      h = std::int64_t{as_int32(v[3])} - as_int32(v[1]) + 1;
    }
    if (first && name == "tiles" && type == "tiledesc" && size == 9) {
      std::uint64_t mode = 0;
      if (!r.le(at, 4, tile_w) || !r.le(at + 4, 4, tile_h) || !r.le(at + 8, 1, mode)) return unsized(Format::openexr);
      tile_mode = static_cast<int>(mode & 0x0F);
    }
    at += size;
  }
  if (!ended || w <= 0 || h <= 0) return unsized(Format::openexr);
  Header out = sized(Format::openexr, static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h));
  out.costly = costly;
  if (out.costly.empty() && tile_mode >= 0) {
    // Tiles of the full-size level (more levels add a third, or for both directions three times,
    // as many again at most).
    const std::uint64_t across = tile_w ? (static_cast<std::uint64_t>(out.width) + tile_w - 1) / tile_w : 0;
    const std::uint64_t down = tile_h ? (static_cast<std::uint64_t>(out.height) + tile_h - 1) / tile_h : 0;
    const unsigned __int128 tiles =
        static_cast<unsigned __int128>(across) * down * (tile_mode == 0 ? 1 : tile_mode == 1 ? 2 : 4);
    if (tile_w == 0 || tile_h == 0 ||
        tiles > std::max<std::uint64_t>(4096, static_cast<std::uint64_t>(out.pixels()) / 16))
      out.costly = "its OpenEXR tiles of " + std::to_string(tile_w) + "x" + std::to_string(tile_h) +
                   " are far smaller than the picture needs";
  }
  return out;
}

// The numbers of a Netpbm-style text header from `at`: blanks and '#' comments between them.
class TextHeader {
 public:
  TextHeader(Reader& r, std::uint64_t at) : r_(r), at_(at) {}
  // The next number; false when something else comes first. The byte that ends it is taken with
  // it, whatever it is, as the decoder takes it (a '#' right after a number starts no comment).
  bool number(std::uint64_t& v) {
    int c = skip();
    if (c < 0 || !std::isdigit(c)) return false;
    v = 0;
    for (; c >= 0 && std::isdigit(c); c = r_.byte(++at_)) v = std::min<std::uint64_t>(v * 10 + (c - '0'), kMaxSide + 1);
    ++at_;
    return true;
  }
  // The next word (letters, digits, '_'); empty at the end.
  std::string word() {
    std::string w;
    for (int c = skip(); c > ' ' && w.size() < 16; c = r_.byte(++at_)) w.push_back(static_cast<char>(c));
    return w;
  }
  // The rest of the line, blanks at either end left out, at most `most` bytes of it kept; the
  // line break is left for next_line().
  std::string rest_of_line(std::size_t most) {
    std::string s;
    int c = r_.byte(at_);
    while ((c == ' ' || c == '\t') && at_ < kTextHeaderBytes) c = r_.byte(++at_);
    for (; c >= 0 && c != '\n' && c != '\r' && at_ < kTextHeaderBytes; c = r_.byte(++at_))
      if (s.size() < most) s.push_back(static_cast<char>(c));
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
  }
  // Where the next line starts (after the next line break); 0 when no line break comes.
  std::uint64_t next_line() {
    for (int c = r_.byte(at_); c >= 0 && at_ < kTextHeaderBytes; c = r_.byte(++at_))
      if (c == '\n' || c == '\r') return ++at_;
    return 0;
  }
  // Where the reader stands: right after the byte that ended the last number read.
  std::uint64_t at() const { return at_; }
  // Skips blanks and comments; the next byte, or -1.
  int skip() {
    int c = r_.byte(at_);
    while (c >= 0 && at_ < kTextHeaderBytes) {
      if (c == '#') {
        while (c >= 0 && c != '\n' && c != '\r' && at_ < kTextHeaderBytes) c = r_.byte(++at_);
      } else if (std::isspace(c)) {
        c = r_.byte(++at_);
      } else {
        return c;
      }
    }
    return -1;
  }

 private:
  Reader& r_;
  std::uint64_t at_;
};

// PNM: width, height and (but for PBM) MAXVAL; the samples start right after the one byte that
// ends the last of them. A header whose MAXVAL is missing is still sized (its decoder refuses it).
Header netpbm(Reader& r, Format f) {
  TextHeader t(r, 2);
  std::uint64_t w = 0, h = 0;
  if (!t.number(w) || !t.number(h)) return unsized(f);
  Header out = sized(f, w, h);
  out.pnm_kind = r.byte(1) - '0';
  out.samples = out.pnm_kind == 3 || out.pnm_kind == 6 ? 3 : 1;
  if (out.pnm_kind == 1 || out.pnm_kind == 4) {
    out.max_sample = 1;
    out.data_at = t.at();
    return out;
  }
  std::uint64_t max_sample = 0;
  if (t.number(max_sample)) {
    out.max_sample = static_cast<std::int64_t>(std::min<std::uint64_t>(max_sample, kMaxSide));
    out.data_at = t.at();
  }
  return out;
}

// PFM: "PF" or "Pf", a line break, then width and height as the decoder reads them: each the bytes
// up to the next blank (at most 2048), read as C's atoi reads them (a sign, digits; a value beyond
// a long held at its end, then cut to 32 bits), no comments.
Header pfm(Reader& r) {
  if (r.byte(2) != '\n') return unsized(Format::pfm);
  std::uint64_t at = 3;
  auto token = [&]() {
    std::string t;
    for (int c = r.byte(at); t.size() < 2048; c = r.byte(++at)) {
      if (c < 0 || std::isspace(c)) {
        ++at;
        break;
      }
      t.push_back(static_cast<char>(c));
    }
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    __int128 v = 0;
    for (; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i)
      v = std::min<__int128>(v * 10 + (t[i] - '0'), static_cast<__int128>(INT64_MAX) + 1);
    if (negative) v = -v;
    const std::int64_t as_long = static_cast<std::int64_t>(std::clamp<__int128>(v, INT64_MIN, INT64_MAX));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(as_long)));
  };
  const std::int32_t w = token(), h = token();
  if (w <= 0 || h <= 0) return unsized(Format::pfm);
  return sized(Format::pfm, static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h));
}

// PAM: "WIDTH n", "HEIGHT n", "DEPTH n" and "MAXVAL n" lines up to the ENDHDR line (a later line
// of a kind wins), and TUPLTYPE lines (joined); the samples follow that line.
Header pam(Reader& r) {
  TextHeader t(r, 2);
  std::uint64_t w = 0, h = 0, depth = 0, max_sample = 0;
  std::string tuple_type;
  for (int step = 0; step < kMaxSteps; ++step) {
    const std::string key = t.word();
    if (key.empty()) return unsized(Format::pam);
    if (key == "ENDHDR") {
      Header out = sized(Format::pam, w, h);
      out.samples = static_cast<int>(std::min<std::uint64_t>(depth, 1u << 16));
      out.max_sample = static_cast<std::int64_t>(std::min<std::uint64_t>(max_sample, kMaxSide));
      out.data_at = t.next_line();
      out.tuple_type = tuple_type;
      return out;
    }
    if (key == "TUPLTYPE") {
      // Long enough for any tuple type netpbm or another writer names; a longer one is cut (and
      // is no known type either way).
      constexpr std::size_t kMostTupleType = 64;
      const std::string more = t.rest_of_line(kMostTupleType);
      if (!more.empty()) tuple_type = (tuple_type.empty() ? more : tuple_type + " " + more).substr(0, kMostTupleType);
      continue;
    }
    if (key == "WIDTH" && !t.number(w)) return unsized(Format::pam);
    if (key == "HEIGHT" && !t.number(h)) return unsized(Format::pam);
    if (key == "DEPTH" && !t.number(depth)) return unsized(Format::pam);
    if (key == "MAXVAL" && !t.number(max_sample)) return unsized(Format::pam);
  }
  return unsized(Format::pam);
}

// Radiance: the resolution line "-Y height +X width" after the blank line that ends the header.
Header radiance(Reader& r) {
  std::uint64_t at = 0;
  int prev = -1, c = r.byte(at);
  while (c >= 0 && at < kTextHeaderBytes && !(prev == '\n' && c == '\n')) prev = c, c = r.byte(++at);
  if (c != '\n') return unsized(Format::radiance_hdr);
  std::string line;
  for (c = r.byte(++at); c >= 0 && c != '\n' && line.size() < 128; c = r.byte(++at)) line.push_back(static_cast<char>(c));
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  };
  auto literal = [&](const char* s) {
    const std::size_t n = std::strlen(s);
    if (line.compare(i, n, s) != 0) return false;
    i += n;
    return true;
  };
  auto number = [&](std::uint64_t& v) {
    blanks();
    if (i < line.size() && line[i] == '+') ++i;
    if (i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i]))) return false;
    for (v = 0; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
      v = std::min<std::uint64_t>(v * 10 + (line[i] - '0'), kMaxSide + 1);
    return true;
  };
  std::uint64_t w = 0, h = 0;
  if (!literal("-Y") || !number(h)) return unsized(Format::radiance_hdr);
  blanks();
  if (!literal("+X") || !number(w)) return unsized(Format::radiance_hdr);
  return sized(Format::radiance_hdr, w, h);
}

bool space_at(Reader& r, std::uint64_t at) {
  const int c = r.byte(at);
  return c >= 0 && std::isspace(c);
}

}  // namespace

const char* format_name(Format f) {
  switch (f) {
    case Format::bmp: return "BMP";
    case Format::radiance_hdr: return "Radiance HDR";
    case Format::jpeg: return "JPEG";
    case Format::webp: return "WebP";
    case Format::sun_raster: return "Sun raster";
    case Format::pnm: return "PNM";
    case Format::pfm: return "PFM";
    case Format::tiff: return "TIFF";
    case Format::png: return "PNG";
    case Format::dicom: return "DICOM";
    case Format::jpeg2000: return "JPEG 2000";
    case Format::openexr: return "OpenEXR";
    case Format::pam: return "PAM";
    case Format::gif: return "GIF";
    case Format::heif: return "HEIF";
    case Format::avif: return "AVIF";
    case Format::unknown: break;
  }
  return "unknown";
}

int decode_bytes_per_pixel(const Header& h) {
  switch (h.format) {
    case Format::jpeg: return h.progressive ? 8 : 4;
    case Format::webp: return 8;
    case Format::radiance_hdr: return 16;
    case Format::jpeg2000: return 20;
    case Format::openexr: return 16;
    case Format::pfm: return 36;
    default: return 4;
  }
}

std::int64_t max_pixels_for(const Header& h, std::int64_t max_pixels) {
  return max_pixels * 4 / decode_bytes_per_pixel(h);
}

std::string kind_name(const Header& h) { return h.progressive ? "progressive JPEG" : format_name(h.format); }

bool decodable(Format f) {
  return f != Format::unknown && f != Format::gif && f != Format::heif && f != Format::avif && f != Format::dicom;
}

std::int64_t max_tile_side(std::int64_t picture_side) { return std::max<std::int64_t>(2 * picture_side, 1024); }

std::uint64_t max_data_bytes(const Header& h) {
  constexpr std::uint64_t kOther = 16u << 20;
  const std::uint64_t pixels = static_cast<std::uint64_t>(h.sized() ? h.pixels() : 0);
  if (pixels > (~std::uint64_t{0} - kOther) / 16) return ~std::uint64_t{0};
  return 16 * pixels + kOther;
}

Header read_header(const Bytes& bytes) {
  auto reader = std::make_unique<Reader>(bytes);  // holds a 64 KB window: not on the stack
  Reader& r = *reader;
  // In the order the decoder tries its formats, so that each file is taken for what it takes it for.
  if (r.starts(0, "BM", 2)) return bmp(r);
  if (r.starts(0, "#?RGBE", 6) || r.starts(0, "#?RADIANCE", 10)) return radiance(r);
  if (r.starts(0, "\xff\xd8\xff", 3)) return jpeg(r);
  if (r.starts(0, "RIFF", 4) && r.starts(8, "WEBP", 4)) return webp(r);
  if (r.starts(0, "\x59\xa6\x6a\x95", 4)) return sun_raster(r);
  if (r.byte(0) == 'P' && r.byte(1) >= '1' && r.byte(1) <= '6' && space_at(r, 2)) return netpbm(r, Format::pnm);
  if (r.byte(0) == 'P' && (r.byte(1) == 'F' || r.byte(1) == 'f') && space_at(r, 2)) return pfm(r);
  if (r.starts(0, "II*\0", 4)) return tiff(r, false, false);
  if (r.starts(0, "MM\0*", 4)) return tiff(r, true, false);
  if (r.starts(0, "II+\0", 4)) return tiff(r, false, true);
  if (r.starts(0, "MM\0+", 4)) return tiff(r, true, true);
  if (r.starts(0, "\x89PNG\r\n\x1a\n", 8)) return png(r);
  if (r.starts(128, "DICM", 4)) return unsized(Format::dicom);
  if (r.starts(0, "\x00\x00\x00\x0cjP  \r\n\x87\n", 12)) return jp2(r);
  if (r.starts(0, "\xff\x4f\xff\x51", 4)) return j2k_codestream(r, 0);
  if (r.starts(0, "\x76\x2f\x31\x01", 4)) return openexr(r);
  if (r.byte(0) == 'P' && r.byte(1) == '7' && space_at(r, 2)) return pam(r);
  if (r.starts(0, "GIF87a", 6) || r.starts(0, "GIF89a", 6)) return gif(r);
  // ISO media files (an "ftyp" box first) whose brand is an HEIF still picture or AVIF.
  if (r.starts(4, "ftyp", 4)) {
    for (const char* brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"})
      if (r.starts(8, brand, 4)) return unsized(Format::heif);
    for (const char* brand : {"avif", "avis"})
      if (r.starts(8, brand, 4)) return unsized(Format::avif);
  }
  return {};
}

std::size_t MemoryBytes::read(std::uint64_t at, std::uint8_t* out, std::size_t n) const {
  // An empty read may come with no buffer at all (an empty vector's data()).
  if (n == 0 || at >= n_) return 0;
  const std::size_t k = std::min<std::size_t>(n, n_ - static_cast<std::size_t>(at));
  std::memcpy(out, d_ + at, k);
  return k;
}

FileBytes::FileBytes(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
}

std::size_t FileBytes::read(std::uint64_t at, std::uint8_t* out, std::size_t n) const {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t k = ::pread(fd_, out + done, n - done, static_cast<off_t>(at + done));
    if (k <= 0) break;
    done += static_cast<std::size_t>(k);
  }
  return done;
}

Header read_header(const std::uint8_t* data, std::size_t size) { return read_header(MemoryBytes(data, size)); }

Header read_file_header(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Non-blocking, so that a file swapped for a FIFO since the check cannot hold the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  Header h;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) h = read_header(FileBytes(fd));
  ::close(fd);
  return h;
}

}  // namespace velm::picture
