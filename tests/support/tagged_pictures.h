#pragma once
// Picture files with what phones and tools put beside the picture: an orientation in a PNG's eXIf
// chunk or a WebP's EXIF chunk, megabytes of XMP in a PNG chunk or in JPEG segments; and files
// whose picture data itself runs long (a zlib stream of empty blocks before the rows, fill bytes
// before a JPEG's scan, a TIFF strip of megabytes).
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/costly_pictures.h"
#include "support/picture_files.h"

namespace velm::testing {

// An Exif record as a PNG's eXIf chunk or a WebP's EXIF chunk holds it (a TIFF structure, no
// "Exif\0\0" before it): one directory whose only entry is the orientation.
inline Bytes exif_record(int orientation, bool big_endian = false) {
  Bytes b;
  auto num = [&](std::uint64_t v, int n) { big_endian ? put_be(b, v, n) : put_le(b, v, n); };
  put_text(b, big_endian ? "MM" : "II");
  num(42, 2);
  num(8, 4);
  num(1, 2);
  num(0x0112, 2);
  num(3, 2);
  num(1, 4);
  num(static_cast<std::uint64_t>(orientation), 2);
  num(0, 2);
  num(0, 4);  // no next directory
  return b;
}

// `png` (signature, then chunks) with a chunk inserted: before its first IDAT chunk, or before its
// IEND chunk (after the picture's data).
inline Bytes png_with_chunk(const Bytes& png, const char* type, const Bytes& data, bool before_data = true) {
  std::size_t at = 8;
  for (;;) {
    if (at + 8 > png.size()) throw std::logic_error("png_with_chunk: no IDAT or IEND chunk");
    const std::size_t len = (std::size_t(png[at]) << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    if (std::memcmp(&png[at + 4], before_data ? "IDAT" : "IEND", 4) == 0) break;
    at += 12 + len;
  }
  Bytes chunk;
  put_png_chunk(chunk, type, data.data(), data.size());
  Bytes out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(at), png.end());
  return out;
}

// An XMP packet of about `n` bytes as an iTXt chunk's data (keyword "XML:com.adobe.xmp", not
// compressed), as photo tools write it.
inline Bytes xmp_itxt(std::size_t n) {
  Bytes b;
  put_text(b, std::string("XML:com.adobe.xmp") + '\0' + '\0' + '\0' + '\0' + '\0');
  put_text(b, "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">");
  b.resize(b.size() + n, ' ');
  put_text(b, "</x:xmpmeta><?xpacket end=\"w\"?>");
  return b;
}

// A simple WebP (one VP8 or VP8L chunk) as an extended one (VP8X first) with an EXIF chunk after
// the picture, as webpmux and cwebp -metadata exif write it.
inline Bytes webp_with_exif(const Bytes& webp, const Bytes& exif, std::uint32_t w, std::uint32_t h) {
  if (webp.size() < 20 || std::memcmp(&webp[8], "WEBP", 4) != 0) throw std::logic_error("webp_with_exif: not a WebP");
  Bytes body;
  put_text(body, "WEBP");
  put_text(body, "VP8X");
  put_le(body, 10, 4);
  put_le(body, 0x08, 4);  // flags: Exif metadata
  put_le(body, w - 1, 3);
  put_le(body, h - 1, 3);
  body.insert(body.end(), webp.begin() + 12, webp.end());
  put_text(body, "EXIF");
  put_le(body, exif.size(), 4);
  body.insert(body.end(), exif.begin(), exif.end());
  if (exif.size() % 2) body.push_back(0);
  Bytes out;
  put_text(out, "RIFF");
  put_le(out, body.size(), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// `jpg` with about `total` bytes of XMP in APP1 segments after its APP0 segment, before its frame
// header: the standard packet, then extended XMP in segments of 65,000 bytes (as phones store a
// portrait's depth map and original).
inline Bytes jpeg_with_xmp(Bytes jpg, std::size_t total) {
  const std::string standard = "http://ns.adobe.com/xap/1.0/";
  const std::string extension = "http://ns.adobe.com/xmp/extension/";
  Bytes segs;
  auto segment = [&](const std::string& ns, const Bytes& payload) {
    segs.insert(segs.end(), {0xFF, 0xE1});
    put_be(segs, 2 + ns.size() + 1 + payload.size(), 2);
    put_text(segs, ns);
    segs.push_back(0);
    segs.insert(segs.end(), payload.begin(), payload.end());
  };
  Bytes packet;
  put_text(packet, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><xmpNote:HasExtendedXMP>0123456789ABCDEF0123456789ABCDEF"
                   "</xmpNote:HasExtendedXMP></x:xmpmeta>");
  segment(standard, packet);
  constexpr std::size_t kPiece = 65000;
  for (std::size_t offset = 0; offset < total; offset += kPiece) {
    Bytes p;
    put_text(p, "0123456789ABCDEF0123456789ABCDEF");  // the GUID
    put_be(p, total, 4);
    put_be(p, offset, 4);
    p.resize(p.size() + std::min(kPiece, total - offset), 'x');
    segment(extension, p);
  }
  const std::size_t after = 4 + ((std::size_t(jpg[4]) << 8) | jpg[5]);
  jpg.insert(jpg.begin() + static_cast<std::ptrdiff_t>(after), segs.begin(), segs.end());
  return jpg;
}

// `jpg` with `n` fill bytes (0xFF) after its frame header: a JPEG decoder reads them all.
inline Bytes jpeg_with_fill_after_frame(Bytes jpg, std::size_t n) {
  std::size_t at = 2;
  while (at + 4 <= jpg.size()) {
    const int code = jpg[at + 1];
    const std::size_t len = (std::size_t(jpg[at + 2]) << 8) | jpg[at + 3];
    at += 2 + len;
    if (code == 0xC0 || code == 0xC1 || code == 0xC2) break;
  }
  jpg.insert(jpg.begin() + static_cast<std::ptrdiff_t>(at), n, 0xFF);
  return jpg;
}

// A black w x h 8-bit RGB PNG whose zlib stream starts with `n` bytes of empty stored blocks (five
// bytes each) before the rows: data a decoder must go through before the picture's first row.
inline Bytes png_with_empty_blocks_first(std::uint32_t w, std::uint32_t h, std::size_t n) {
  Bytes z = {0x78, 0x01};
  for (std::size_t i = 0; i < n / 5; ++i) z.insert(z.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
  const std::size_t raw = std::size_t(h) * (1 + std::size_t(w) * 3);
  const Bytes rows = deflated_zeros(raw);
  z.insert(z.end(), rows.begin(), rows.end());
  z.insert(z.end(), {0x03, 0x00});
  const std::vector<std::uint8_t> zeros(raw, 0);
  put_be(z, adler32_z(adler32_z(1, nullptr, 0), zeros.data(), raw), 4);
  return png_of_zlib(w, h, z);
}

// A grey 8-bit TIFF of w x h in one strip of `strip` bytes (no compression; a strip longer than
// the picture's w x h bytes is what a decoder reads all the same).
inline Bytes tiff_with_strip(std::uint32_t w, std::uint32_t h, std::size_t strip) {
  Bytes b;
  put_text(b, "II");
  put_le(b, 42, 2);
  put_le(b, 8, 4);
  const std::uint32_t data_at = 8 + 2 + 9 * 12 + 4;
  const std::uint32_t entries[][3] = {{256, 4, w}, {257, 4, h},       {258, 3, 8}, {259, 3, 1},
                                      {262, 3, 1}, {273, 4, data_at}, {277, 3, 1}, {278, 4, h},
                                      {279, 4, static_cast<std::uint32_t>(strip)}};
  put_le(b, 9, 2);
  for (const auto& e : entries) {
    put_le(b, e[0], 2);
    put_le(b, e[1], 2);
    put_le(b, 1, 4);
    put_le(b, e[2], e[1] == 3 ? 2 : 4);
    if (e[1] == 3) put_le(b, 0, 2);
  }
  put_le(b, 0, 4);
  b.resize(b.size() + strip, 0x80);
  return b;
}

}  // namespace velm::testing
