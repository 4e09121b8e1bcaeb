#include "components/face_engine/image_probe.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
// After jpeglib.h: the message codes.
#include <jerror.h>

namespace velm::faceeng {
namespace {

// A PNG file is whole when its chunks, each stepped over by its length, reach an IEND chunk
// within the file; what follows IEND does not matter.
bool png_complete(const std::vector<std::uint8_t>& b) {
  std::size_t at = 8;
  while (b.size() >= 12 && at <= b.size() - 12) {
    const std::uint32_t len = (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) |
                              (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
    if (std::memcmp(&b[at + 4], "IEND", 4) == 0) return true;
    if (len > b.size() - 12 - at) return false;
    at += 12 + len;
  }
  return false;
}

// libjpeg reports through these: an error leaves by longjmp; so does a warning that means picture
// data is missing or corrupt. Other warnings only inform and are let pass.
struct StrictJpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  bool failed = false;
  bool truncated = false;
};

void strict_error_exit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<StrictJpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  e->failed = true;
  std::longjmp(e->jump, 1);
}

void strict_emit_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:  // "Premature end of JPEG file"
      reinterpret_cast<StrictJpegErrors*>(cinfo->err)->truncated = true;
      strict_error_exit(cinfo);
      break;
    case JWRN_HIT_MARKER:      // "premature end of data segment": a marker inside the data
    case JWRN_MUST_RESYNC:     // a marker where a restart marker belongs
    case JWRN_HUFF_BAD_CODE:   // "bad Huffman code"
    case JWRN_ARITH_BAD_CODE:  // "bad arithmetic code"
      strict_error_exit(cinfo);
      break;
    default:  // an unknown JFIF revision, stray bytes before a marker, ...: the data is whole
      break;
  }
}

void silent_output(j_common_ptr) {}

}  // namespace

JpegDataCheck check_jpeg_data(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return {"no data", true};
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
    // Reads on to the end marker (a progressive file's later scans included), not past it.
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  if (!err.failed) return {};
  return {std::string(err.message), err.truncated};
}

ImageProbe probe_image(const std::vector<std::uint8_t>& b) {
  ImageProbe r;
  r.header = picture::read_header(b.data(), b.size());
  if (r.header.format == picture::Format::png) r.complete = png_complete(b);
  return r;
}

}  // namespace velm::faceeng
