#pragma once
// Small picture files for the tests of the picture readers: headers of each format the decoder
// opens that claim a size (with little or no pixel data behind them), JPEG files edited the way
// cameras and phones write them, and a count of the pixel memory OpenCV allocates meanwhile.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace velm::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put_le(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_be(Bytes& b, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_text(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// A grey 8-bit TIFF (one strip, no compression) whose directory says w x h; the strip itself is
// a few bytes. Little- or big-endian, classic or BigTIFF.
inline Bytes tiff_claiming(std::uint32_t w, std::uint32_t h, bool big_endian = false, bool bigtiff = false) {
  Bytes b;
  auto num = [&](std::uint64_t v, int n) { big_endian ? put_be(b, v, n) : put_le(b, v, n); };
  put_text(b, big_endian ? "MM" : "II");
  num(bigtiff ? 43 : 42, 2);
  if (bigtiff) {
    num(8, 2);
    num(0, 2);
    num(16, 8);
  } else {
    num(8, 4);
  }
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t value;
  };
  const std::uint32_t data_at = bigtiff ? 16 + 8 + 9 * 20 + 8 : 8 + 2 + 9 * 12 + 4;
  const Entry entries[] = {{256, 4, w}, {257, 4, h},       {258, 3, 8},       {259, 3, 1},  {262, 3, 1},
                           {273, 4, data_at}, {277, 3, 1}, {278, 4, h}, {279, 4, 16}};
  num(9, bigtiff ? 8 : 2);
  for (const Entry& e : entries) {
    num(e.tag, 2);
    num(e.type, 2);
    num(1, bigtiff ? 8 : 4);
    // The value sits left in its field.
    if (e.type == 3) {
      num(e.value, 2);
      num(0, bigtiff ? 6 : 2);
    } else {
      num(e.value, 4);
      if (bigtiff) num(0, 4);
    }
  }
  num(0, bigtiff ? 8 : 4);  // no next directory
  b.resize(data_at + 16, 0x80);
  return b;
}

// An extended WebP whose canvas is w x h (each at most 2^24), with an empty lossless chunk.
inline Bytes webp_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes b;
  put_text(b, "RIFF");
  put_le(b, 4 + 18 + 8 + 6, 4);
  put_text(b, "WEBPVP8X");
  put_le(b, 10, 4);
  put_le(b, 0, 4);  // no flags
  put_le(b, w - 1, 3);
  put_le(b, h - 1, 3);
  put_text(b, "VP8L");
  put_le(b, 5, 4);
  b.push_back(0x2F);
  put_le(b, (w - 1) | (std::uint64_t(h - 1) << 14), 4);
  b.push_back(0);
  return b;
}

// A 24-bit BMP whose info header says w x h; no rows follow.
inline Bytes bmp_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes b;
  put_text(b, "BM");
  put_le(b, 54, 4);
  put_le(b, 0, 4);
  put_le(b, 54, 4);
  put_le(b, 40, 4);
  put_le(b, w, 4);
  put_le(b, h, 4);
  put_le(b, 1, 2);
  put_le(b, 24, 2);
  put_le(b, 0, 4);
  b.resize(54, 0);
  return b;
}

// A binary colour PNM (P6), with a comment, saying w x h; a few bytes of pixels.
inline Bytes pnm_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes b;
  put_text(b, "P6\n# made by the picture tests\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n");
  b.resize(b.size() + 12, 0x40);
  return b;
}

inline Bytes pam_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes b;
  put_text(b, "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                  "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n");
  b.resize(b.size() + 12, 0x40);
  return b;
}

// A Netpbm picture of `w` x `h` with these samples, as netpbm's tools write it: kind 2, 3 (text,
// one row a line) or 5, 6 (bytes, two big-endian when MAXVAL is over 255); a PBM (kind 1, 4) takes
// its bits as samples (1 black), packed eight a byte in P4.
inline Bytes netpbm_file(int kind, int w, int h, int maxval, const std::vector<int>& samples) {
  Bytes b;
  put_text(b, "P" + std::to_string(kind) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n");
  if (kind != 1 && kind != 4) put_text(b, std::to_string(maxval) + "\n");
  const std::size_t per_row = samples.size() / static_cast<std::size_t>(h);
  for (std::size_t y = 0; y < static_cast<std::size_t>(h); ++y) {
    const int* row = samples.data() + y * per_row;
    if (kind == 4) {
      for (std::size_t x = 0; x < per_row; x += 8) {
        int byte = 0;
        for (std::size_t k = 0; k < 8; ++k) byte |= (x + k < per_row && row[x + k] ? 0x80 : 0) >> k;
        b.push_back(static_cast<std::uint8_t>(byte));
      }
    } else if (kind >= 5) {
      for (std::size_t x = 0; x < per_row; ++x) put_be(b, static_cast<std::uint64_t>(row[x]), maxval > 255 ? 2 : 1);
    } else {
      for (std::size_t x = 0; x < per_row; ++x) put_text(b, (x ? " " : "") + std::to_string(row[x]));
      put_text(b, "\n");
    }
  }
  return b;
}

// A PAM of `w` x `h` with these samples (DEPTH `depth`, two big-endian bytes each when MAXVAL is
// over 255); no TUPLTYPE line when `tuple_type` is empty.
inline Bytes pam_file(int w, int h, int depth, int maxval, const std::string& tuple_type, const std::vector<int>& samples) {
  Bytes b;
  put_text(b, "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " + std::to_string(depth) +
                  "\nMAXVAL " + std::to_string(maxval) + "\n" +
                  (tuple_type.empty() ? std::string() : "TUPLTYPE " + tuple_type + "\n") + "ENDHDR\n");
  for (int v : samples) put_be(b, static_cast<std::uint64_t>(v), maxval > 255 ? 2 : 1);
  return b;
}

inline Bytes pfm_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes b;
  put_text(b, "PF\n" + std::to_string(w) + " " + std::to_string(h) + "\n-1.0\n");
  b.resize(b.size() + 24, 0);
  return b;
}

inline Bytes sun_raster_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes b;
  put_be(b, 0x59a66a95, 4);
  put_be(b, w, 4);
  put_be(b, h, 4);
  put_be(b, 24, 4);                // depth
  put_be(b, std::uint64_t(w) * 3, 4);  // length
  put_be(b, 1, 4);                 // standard
  put_be(b, 0, 4);
  put_be(b, 0, 4);
  b.resize(b.size() + 12, 0x40);
  return b;
}

inline Bytes radiance_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes b;
  put_text(b, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) + " +X " + std::to_string(w) + "\n");
  b.resize(b.size() + 16, 0x80);
  return b;
}

// A JPEG 2000 codestream: SOC, then a SIZ segment for one 8-bit component of w x h.
inline Bytes j2k_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes b = {0xFF, 0x4F, 0xFF, 0x51};
  put_be(b, 41, 2);  // Lsiz
  put_be(b, 0, 2);   // Rsiz
  put_be(b, w, 4);
  put_be(b, h, 4);
  put_be(b, 0, 4);
  put_be(b, 0, 4);
  put_be(b, w, 4);  // one tile
  put_be(b, h, 4);
  put_be(b, 0, 4);
  put_be(b, 0, 4);
  put_be(b, 1, 2);  // components
  b.push_back(7);
  b.push_back(1);
  b.push_back(1);
  put_be(b, 0xFFD9, 2);
  return b;
}

// The same codestream in a JP2 file: signature, file type, header (image header) and codestream box.
inline Bytes jp2_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes b = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  put_be(b, 20, 4);
  put_text(b, "ftypjp2 ");
  put_be(b, 0, 4);
  put_text(b, "jp2 ");
  put_be(b, 8 + 22, 4);
  put_text(b, "jp2h");
  put_be(b, 22, 4);
  put_text(b, "ihdr");
  put_be(b, h, 4);
  put_be(b, w, 4);
  put_be(b, 1, 2);
  b.insert(b.end(), {7, 7, 0, 0});
  const Bytes cs = j2k_claiming(w, h);
  put_be(b, 8 + cs.size(), 4);
  put_text(b, "jp2c");
  b.insert(b.end(), cs.begin(), cs.end());
  return b;
}

// An OpenEXR header whose data window is w x h, starting at (-5, 7).
inline Bytes exr_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes b = {0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0};
  auto attr = [&](const std::string& name, const std::string& type, const Bytes& v) {
    put_text(b, name);
    b.push_back(0);
    put_text(b, type);
    b.push_back(0);
    put_le(b, v.size(), 4);
    b.insert(b.end(), v.begin(), v.end());
  };
  attr("compression", "compression", {0});
  Bytes box;
  put_le(box, static_cast<std::uint32_t>(-5), 4);
  put_le(box, 7, 4);
  put_le(box, static_cast<std::uint32_t>(-5 + static_cast<std::int64_t>(w) - 1), 4);
  put_le(box, static_cast<std::uint32_t>(7 + static_cast<std::int64_t>(h) - 1), 4);
  attr("dataWindow", "box2i", box);
  attr("displayWindow", "box2i", box);
  b.push_back(0);
  return b;
}

// A PNG whose IHDR says w x h, with an IEND after it and no image data.
inline Bytes png_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  put_be(b, 13, 4);
  put_text(b, "IHDR");
  put_be(b, w, 4);
  put_be(b, h, 4);
  b.insert(b.end(), {8, 2, 0, 0, 0});
  put_be(b, 0, 4);  // CRC (not checked by a header reader)
  put_be(b, 0, 4);
  put_text(b, "IEND");
  put_be(b, 0xAE426082, 4);
  return b;
}

// SOI, a JFIF header, a frame header for w x h (baseline or progressive), and EOI.
inline Bytes jpeg_claiming(std::uint32_t w, std::uint32_t h, bool progressive = false) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  b.insert(b.end(), {0xFF, static_cast<std::uint8_t>(progressive ? 0xC2 : 0xC0), 0, 11, 8});
  put_be(b, h, 2);
  put_be(b, w, 2);
  b.insert(b.end(), {1, 1, 0x11, 0, 0xFF, 0xD9});
  return b;
}

struct ClaimedPicture {
  const char* name;  // also the file name's extension
  Bytes bytes;
  std::int64_t width, height;
};

// One small file per format, each claiming w x h (the WebP canvas is at most 16384 across, so
// it claims at most that).
inline std::vector<ClaimedPicture> pictures_claiming(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t ww = std::min<std::uint32_t>(w, 16384), wh = std::min<std::uint32_t>(h, 16384);
  return {
      {"tif", tiff_claiming(w, h), w, h},
      {"tiff_be", tiff_claiming(w, h, true), w, h},
      {"bigtiff", tiff_claiming(w, h, false, true), w, h},
      {"webp", webp_claiming(ww, wh), ww, wh},
      {"bmp", bmp_claiming(w, h), w, h},
      {"ppm", pnm_claiming(w, h), w, h},
      {"pam", pam_claiming(w, h), w, h},
      {"pfm", pfm_claiming(w, h), w, h},
      {"ras", sun_raster_claiming(w, h), w, h},
      {"hdr", radiance_claiming(w, h), w, h},
      {"j2k", j2k_claiming(w, h), w, h},
      {"jp2", jp2_claiming(w, h), w, h},
      {"exr", exr_claiming(w, h), w, h},
      {"png", png_claiming(w, h), w, h},
      {"jpg", jpeg_claiming(std::min<std::uint32_t>(w, 65535), std::min<std::uint32_t>(h, 65535)),
       std::min<std::uint32_t>(w, 65535), std::min<std::uint32_t>(h, 65535)},
  };
}

// JPEG files as cameras and phones write them, from a clean one (as libjpeg writes it: SOI, then
// a JFIF APP0 segment).
inline Bytes with_jfif_revision(Bytes jpg, int major, int minor) {
  if (jpg.size() > 12 && std::memcmp(&jpg[6], "JFIF", 4) == 0) {
    jpg[11] = static_cast<std::uint8_t>(major);
    jpg[12] = static_cast<std::uint8_t>(minor);
  }
  return jpg;
}
// `n` stray bytes after the APP0 segment, before the next marker.
inline Bytes with_stray_bytes(Bytes jpg, std::size_t n) {
  const std::size_t after = 4 + ((std::size_t(jpg[4]) << 8) | jpg[5]);
  jpg.insert(jpg.begin() + static_cast<std::ptrdiff_t>(after), n, 0x00);
  return jpg;
}
// An Exif segment after the APP0 segment whose orientation tag is `orientation` (6: the picture
// is to be turned a quarter clockwise).
inline Bytes with_orientation(Bytes jpg, int orientation) {
  Bytes app1 = {0xFF, 0xE1, 0, 34, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0};
  put_le(app1, static_cast<std::uint64_t>(orientation), 2);
  put_le(app1, 0, 2);
  put_le(app1, 0, 4);
  const std::size_t after = 4 + ((std::size_t(jpg[4]) << 8) | jpg[5]);
  jpg.insert(jpg.begin() + static_cast<std::ptrdiff_t>(after), app1.begin(), app1.end());
  return jpg;
}
inline Bytes with_trailer(Bytes jpg, const Bytes& trailer) {
  jpg.insert(jpg.end(), trailer.begin(), trailer.end());
  return jpg;
}

// Counts the bytes of every pixel buffer OpenCV allocates through the default cv::Mat allocator,
// on any thread, while it lives: a picture decoded in that time shows as its width x height x
// channels (whether or not its pages were ever touched).
class MatBytes final : public cv::MatAllocator {
 public:
  MatBytes() : inner_(cv::Mat::getDefaultAllocator()) { cv::Mat::setDefaultAllocator(this); }
  ~MatBytes() override { cv::Mat::setDefaultAllocator(inner_); }
  MatBytes(const MatBytes&) = delete;
  MatBytes& operator=(const MatBytes&) = delete;

  std::size_t total() const { return total_.load(); }

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    cv::UMatData* u = inner_->allocate(dims, sizes, type, data, step, flags, usage);
    if (u && !data) total_ += u->size;
    return u;
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return inner_->allocate(u, flags, usage);
  }
  // Buffers keep the inner allocator as theirs, so they are freed by it, also after this is gone.
  void deallocate(cv::UMatData* u) const override { inner_->deallocate(u); }

 private:
  cv::MatAllocator* inner_;
  mutable std::atomic<std::size_t> total_{0};
};

}  // namespace velm::testing
