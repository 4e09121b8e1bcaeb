#include "components/face_engine/image_probe.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>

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

// libjpeg reports through these: an error leaves by longjmp, a warning (data that ends early,
// a corrupt segment) is kept and ends the decoding as well.
struct StrictJpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  bool failed = false;
};

void strict_error_exit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<StrictJpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  e->failed = true;
  std::longjmp(e->jump, 1);
}

void strict_emit_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  strict_error_exit(cinfo);
}

void silent_output(j_common_ptr) {}

}  // namespace

std::string jpeg_data_problem(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return "no data";
  jpeg_decompress_struct cinfo{};
  StrictJpegErrors err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = strict_error_exit;
  err.mgr.emit_message = strict_emit_message;
  err.mgr.output_message = silent_output;
  if (setjmp(err.jump) == 0) {
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Only the data's soundness matters here: the smallest scale decodes every block.
    cinfo.scale_num = 1;
    cinfo.scale_denom = 8;
    cinfo.dct_method = JDCT_IFAST;
    jpeg_start_decompress(&cinfo);
    // The row lives in the decoder's own pool (freed with it), so nothing of ours changes between
    // the setjmp and a jump back to it.
    JSAMPARRAY rows = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                 cinfo.output_width * cinfo.output_components, 1);
    while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, rows, 1);
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  return err.failed ? std::string(err.message) : std::string();
}

ImageProbe probe_image(const std::vector<std::uint8_t>& b) {
  ImageProbe r;
  static const std::uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) probe_jpeg(b, r);
  else if (b.size() >= 8 && std::memcmp(b.data(), png_sig, 8) == 0) probe_png(b, r);
  return r;
}

}  // namespace velm::faceeng
