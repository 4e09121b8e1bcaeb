#include "components/face_engine/image_probe.h"

#include <cstring>

namespace velm::faceeng {
namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
int be16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

void probe_jpeg(const std::vector<std::uint8_t>& b, ImageProbe& r) {
  r.kind = "jpeg";
  // Walk the marker segments up to the first start-of-frame, which holds the size.
  std::size_t i = 2;
  while (i + 9 < b.size()) {
    if (b[i] != 0xFF) break;
    const int m = b[i + 1];
    if (m == 0xFF) { ++i; continue; }
    if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) { i += 2; continue; }
    const int len = be16(&b[i + 2]);
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      r.height = be16(&b[i + 5]);
      r.width = be16(&b[i + 7]);
      break;
    }
    i += 2 + static_cast<std::size_t>(len);
  }
  // The end marker closes the file; writers may pad after it.
  std::size_t end = b.size();
  while (end > 2 && (b[end - 1] == 0x00 || b[end - 1] == 0x0A || b[end - 1] == 0x0D || b[end - 1] == 0x20)) --end;
  r.complete = end >= 4 && b[end - 2] == 0xFF && b[end - 1] == 0xD9;
}

void probe_png(const std::vector<std::uint8_t>& b, ImageProbe& r) {
  r.kind = "png";
  if (b.size() >= 24 && std::memcmp(&b[12], "IHDR", 4) == 0) {
    r.width = static_cast<int>(std::min<std::uint32_t>(be32(&b[16]), 1u << 30));
    r.height = static_cast<int>(std::min<std::uint32_t>(be32(&b[20]), 1u << 30));
  }
  r.complete = b.size() >= 12 && std::memcmp(&b[b.size() - 8], "IEND", 4) == 0;
}

}  // namespace

ImageProbe probe_image(const std::vector<std::uint8_t>& b) {
  ImageProbe r;
  static const std::uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) probe_jpeg(b, r);
  else if (b.size() >= 8 && std::memcmp(b.data(), png_sig, 8) == 0) probe_png(b, r);
  return r;
}

}  // namespace velm::faceeng
