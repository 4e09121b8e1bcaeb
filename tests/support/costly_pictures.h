#pragma once
// Picture files whose header is honest but whose decoding, by a decoder that trusts the rest of
// the file, costs far more than the picture: a TIFF whose one tile is far larger than the
// picture, a progressive JPEG with thousands of empty scans, a PNG whose compressed data runs on
// long after its rows, an OpenEXR header one of whose attributes is not the size of its type; and
// a progressive JPEG cut after two of its scans, an end marker added.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/picture_files.h"

namespace velm::testing {

// Raw deflate (no zlib header) of `n` zero bytes, ended by a full flush: a run of blocks that
// refers to nothing before it, so copies of it can follow one another in one stream.
inline Bytes deflated_zeros(std::size_t n) {
  z_stream s{};
  if (deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  const std::vector<std::uint8_t> zeros(1 << 20, 0);
  Bytes out;
  std::uint8_t buf[1 << 16];
  std::size_t left = n;
  do {
    const std::size_t take = std::min(left, zeros.size());
    s.next_in = const_cast<Bytef*>(zeros.data());
    s.avail_in = static_cast<uInt>(take);
    left -= take;
    const int flush = left == 0 ? Z_FULL_FLUSH : Z_NO_FLUSH;
    do {
      s.next_out = buf;
      s.avail_out = sizeof buf;
      deflate(&s, flush);
      out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
    } while (s.avail_out == 0);
  } while (left > 0);
  deflateEnd(&s);
  return out;
}

// A zlib stream of `n` zero bytes (a multiple of 64 MiB past the first `head` bytes is cheap: the
// same flushed blocks repeated).
inline Bytes zlib_of_zeros(std::size_t head, std::size_t extra) {
  constexpr std::size_t kPiece = 64u << 20;
  Bytes z = {0x78, 0x01};
  const Bytes first = deflated_zeros(head);
  z.insert(z.end(), first.begin(), first.end());
  uLong adler = adler32_z(1, nullptr, 0);
  const std::vector<std::uint8_t> zeros(std::max<std::size_t>(head, 1), 0);
  adler = adler32_z(adler, zeros.data(), head);
  if (extra > 0) {
    const Bytes piece = deflated_zeros(kPiece);
    const std::vector<std::uint8_t> piece_zeros(kPiece, 0);
    const uLong piece_adler = adler32_z(adler32_z(1, nullptr, 0), piece_zeros.data(), kPiece);
    for (std::size_t done = 0; done < extra; done += kPiece) {
      z.insert(z.end(), piece.begin(), piece.end());
      adler = adler32_combine(adler, piece_adler, static_cast<z_off_t>(kPiece));
    }
  }
  z.insert(z.end(), {0x03, 0x00});  // the last block: empty, fixed codes
  put_be(z, adler, 4);
  return z;
}

inline void put_png_chunk(Bytes& b, const char* type, const std::uint8_t* data, std::size_t n) {
  put_be(b, n, 4);
  const std::size_t at = b.size();
  put_text(b, type);
  b.insert(b.end(), data, data + n);
  put_be(b, crc32_z(0, b.data() + at, n + 4), 4);
}

// A w x h 8-bit RGB PNG of the zlib stream `z`, in IDAT chunks of 1 MiB.
inline Bytes png_of_zlib(std::uint32_t w, std::uint32_t h, const Bytes& z) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  put_be(ihdr, w, 4);
  put_be(ihdr, h, 4);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  put_png_chunk(b, "IHDR", ihdr.data(), ihdr.size());
  for (std::size_t at = 0; at < z.size(); at += 1u << 20)
    put_png_chunk(b, "IDAT", z.data() + at, std::min<std::size_t>(1u << 20, z.size() - at));
  put_png_chunk(b, "IEND", nullptr, 0);
  return b;
}

// A black w x h 8-bit RGB PNG whose zlib stream goes on with `extra` more zero bytes after the
// picture's rows (rounded up to 64 MiB), in IDAT chunks of 1 MiB.
inline Bytes png_with_long_zlib(std::uint32_t w, std::uint32_t h, std::size_t extra) {
  return png_of_zlib(w, h, zlib_of_zeros(std::size_t(h) * (1 + std::size_t(w) * 3), extra));
}

// A grey 8-bit TIFF of w x h in one tile of tile_w x tile_h, its data `tile` (compression 1: none,
// 8: deflate, 50000: zstd).
inline Bytes tiff_with_one_tile(std::uint32_t w, std::uint32_t h, std::uint32_t tile_w, std::uint32_t tile_h,
                                std::uint16_t compression, const Bytes& tile) {
  Bytes b;
  put_text(b, "II");
  put_le(b, 42, 2);
  put_le(b, 8, 4);
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t value;
  };
  const std::uint32_t data_at = 8 + 2 + 10 * 12 + 4;
  const Entry entries[] = {{256, 4, w},           {257, 4, h},      {258, 3, 8},      {259, 3, compression},
                           {262, 3, 1},           {277, 3, 1},      {322, 4, tile_w}, {323, 4, tile_h},
                           {324, 4, data_at},     {325, 4, static_cast<std::uint32_t>(tile.size())}};
  put_le(b, 10, 2);
  for (const Entry& e : entries) {
    put_le(b, e.tag, 2);
    put_le(b, e.type, 2);
    put_le(b, 1, 4);
    put_le(b, e.value, e.type == 3 ? 2 : 4);
    if (e.type == 3) put_le(b, 0, 2);
  }
  put_le(b, 0, 4);
  b.insert(b.end(), tile.begin(), tile.end());
  return b;
}

// The same with a deflated tile of zeros (what the tile honestly holds).
inline Bytes tiff_with_deflated_tile(std::uint32_t w, std::uint32_t h, std::uint32_t tile_w, std::uint32_t tile_h) {
  Bytes z = {0x78, 0x01};
  const Bytes body = deflated_zeros(std::size_t(tile_w) * tile_h);
  z.insert(z.end(), body.begin(), body.end());
  z.insert(z.end(), {0x03, 0x00});
  const std::vector<std::uint8_t> zeros(std::size_t(tile_w) * tile_h, 0);
  put_be(z, adler32_z(adler32_z(1, nullptr, 0), zeros.data(), zeros.size()), 4);
  return tiff_with_one_tile(w, h, tile_w, tile_h, 8, z);
}

// Where each scan of a JPEG begins (the offset of its 0xFF 0xDA), walking the segments and the
// entropy-coded data between them; and where its end marker is (or the file's size).
struct JpegScans {
  std::vector<std::size_t> starts;
  std::size_t end = 0;
};
inline JpegScans jpeg_scans(const Bytes& j) {
  JpegScans s;
  std::size_t at = 2;
  while (at + 2 <= j.size()) {
    if (j[at] != 0xFF) throw std::runtime_error("not at a marker");
    const int code = j[at + 1];
    if (code == 0xD9) {
      s.end = at;
      return s;
    }
    if (at + 4 > j.size()) break;
    const std::size_t len = (std::size_t(j[at + 2]) << 8) | j[at + 3];
    if (code == 0xDA) {
      s.starts.push_back(at);
      at += 2 + len;
      // Entropy-coded data up to the next marker that is not a stuffed byte or a restart marker.
      while (at + 1 < j.size() && !(j[at] == 0xFF && j[at + 1] != 0 && !(j[at + 1] >= 0xD0 && j[at + 1] <= 0xD7))) ++at;
    } else {
      at += 2 + len;
    }
  }
  s.end = j.size();
  return s;
}

// A progressive JPEG (libjpeg's simple progression: 10 scans in colour), of flat grey.
inline Bytes progressive_jpeg(int w, int h, bool colour = true) {
  Bytes b;
  const cv::Mat pic(h, w, colour ? CV_8UC3 : CV_8UC1, cv::Scalar(128, 120, 110));
  if (!cv::imencode(".jpg", pic, b, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})) throw std::runtime_error("imencode");
  return b;
}

// A progressive JPEG of w x h followed by `extra` more scans that send nothing: each an AC scan of
// the first component whose data is only runs of empty blocks, which the decoder walks through
// block by block. The file stays valid: the decoder warns of nothing.
inline Bytes jpeg_with_empty_scans(int w, int h, int extra) {
  Bytes j = progressive_jpeg(w, h);
  j.resize(jpeg_scans(j).end);
  // A table of one code for "a run of 16384 + n empty blocks" (EOB14).
  j.insert(j.end(), {0xFF, 0xC4, 0x00, 0x14, 0x11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0});
  // The first component's blocks, 8 x 8 each (it is not subsampled).
  const std::size_t blocks = std::size_t((w + 7) / 8) * ((h + 7) / 8);
  Bytes scan = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x01, 0x01, 0x3F, 0x00};
  // Each run: the code (one 0 bit) and 14 bits of length over 16384.
  std::uint64_t bits = 0;
  int nbits = 0;
  auto put_bits = [&](std::uint32_t v, int n) {
    bits = (bits << n) | v;
    nbits += n;
    while (nbits >= 8) {
      const std::uint8_t byte = static_cast<std::uint8_t>(bits >> (nbits - 8));
      scan.push_back(byte);
      if (byte == 0xFF) scan.push_back(0x00);
      nbits -= 8;
    }
  };
  // Runs of 16384 to 32767 blocks, as even as they come.
  if (blocks < 16384) throw std::logic_error("jpeg_with_empty_scans: fewer than 16384 blocks");
  const std::size_t runs = (blocks + 32766) / 32767;
  for (std::size_t r = 0; r < runs; ++r) {
    const std::size_t run = blocks / runs + (r < blocks % runs ? 1 : 0);
    put_bits(0, 1);
    put_bits(static_cast<std::uint32_t>(run - 16384), 14);
  }
  if (nbits > 0) put_bits((1u << (8 - nbits)) - 1, 8 - nbits);  // padded with 1 bits
  for (int i = 0; i < extra; ++i) j.insert(j.end(), scan.begin(), scan.end());
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

// A progressive JPEG cut after the first `keep` of its scans, with its end marker added: every
// coefficient's first bits came, but not all their bits, nor any high-frequency coefficient.
inline Bytes jpeg_cut_after_scans(const Bytes& progressive, std::size_t keep) {
  const JpegScans s = jpeg_scans(progressive);
  if (s.starts.size() <= keep) throw std::logic_error("not that many scans");
  Bytes j(progressive.begin(), progressive.begin() + static_cast<std::ptrdiff_t>(s.starts[keep]));
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

// An OpenEXR header of w x h (one half-float channel "Y", no compression) whose displayWindow
// says it holds 0 bytes where a box2i holds 16. A reader that trusts the declared sizes steps
// over nothing; the library reads its 16 bytes anyway and takes what follows them for the next
// attribute: here one whose size says `claim` bytes.
inline Bytes exr_with_short_attribute(std::uint32_t w, std::uint32_t h, std::uint32_t claim) {
  Bytes b = {0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0};
  auto attr = [&](const std::string& name, const std::string& type, const Bytes& v, std::int64_t declared = -1) {
    put_text(b, name);
    b.push_back(0);
    put_text(b, type);
    b.push_back(0);
    put_le(b, declared < 0 ? v.size() : static_cast<std::uint64_t>(declared), 4);
    b.insert(b.end(), v.begin(), v.end());
  };
  Bytes chlist;
  put_text(chlist, "Y");
  chlist.push_back(0);
  put_le(chlist, 1, 4);  // HALF
  put_le(chlist, 0, 4);  // pLinear and reserved
  put_le(chlist, 1, 4);
  put_le(chlist, 1, 4);
  chlist.push_back(0);
  attr("channels", "chlist", chlist);
  attr("compression", "compression", {0});
  Bytes box;
  put_le(box, 0, 4);
  put_le(box, 0, 4);
  put_le(box, w - 1, 4);
  put_le(box, h - 1, 4);
  attr("dataWindow", "box2i", box);
  // Declared empty: the next 16 bytes are read as its value all the same.
  attr("displayWindow", "box2i", {}, 0);
  // What a reader that trusts the sizes sees next: an attribute "a" of 17 bytes. What the library
  // sees 16 bytes on: an attribute "z" of type "zz" and `claim` bytes, allocated before reading.
  Bytes inner(8, 0x20);
  put_text(inner, "z");
  inner.push_back(0);
  put_text(inner, "zz");
  inner.push_back(0);
  put_le(inner, claim, 4);
  attr("a", "b", inner);
  attr("lineOrder", "lineOrder", {0});
  attr("pixelAspectRatio", "float", {0, 0, 0x80, 0x3F});
  attr("screenWindowCenter", "v2f", Bytes(8, 0));
  attr("screenWindowWidth", "float", {0, 0, 0x80, 0x3F});
  b.push_back(0);
  // The offset table and the lines: one line a chunk, uncompressed.
  const std::size_t table_at = b.size(), lines_at = table_at + std::size_t(h) * 8;
  const std::size_t line_bytes = 8 + std::size_t(w) * 2;
  for (std::uint32_t y = 0; y < h; ++y) put_le(b, lines_at + y * line_bytes, 8);
  for (std::uint32_t y = 0; y < h; ++y) {
    put_le(b, y, 4);
    put_le(b, w * 2, 4);
    b.resize(b.size() + std::size_t(w) * 2, 0);
  }
  return b;
}

}  // namespace velm::testing
