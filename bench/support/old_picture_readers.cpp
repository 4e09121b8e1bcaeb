/*
 * Two picture readers returning an empty Mat on any failure. old_read_picture checks the file
 * header, picks an OpenCV reduced-decode flag from the size needed to fit 3840x2160 in either
 * orientation, then area-resizes the decoded image to fit exactly. old_decode_model_picture
 * rejects unsized or oversized headers and, for JPEG, first runs a full libjpeg decode at
 * one-eighth scale in which chosen data warnings abort as errors, before decoding with OpenCV.
 */
#include "support/old_picture_readers.h"

#include <QFile>
#include <algorithm>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
// jpeglib.h wants FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "components/picture_header/picture_header.h"

namespace velm::bench {
namespace {

// mgr comes first so the cinfo->err pointer can be cast back to the whole struct.
struct StrictJpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  bool failed = false;
};

// Never returns: jumps back to the setjmp in old_jpeg_data_sound with failed set.
void strict_error_exit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<StrictJpegErrors*>(cinfo->err);
  e->failed = true;
  std::longjmp(e->jump, 1);
}

// Negative levels are warnings; these corrupt-data warnings are escalated to errors, and all other
// messages are ignored.
void strict_emit_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
      strict_error_exit(cinfo);
      break;
    default:
      break;
  }
}

void silent_output(j_common_ptr) {}

// The earlier check of a model photograph's JPEG data: a whole decoding at the smallest scale.
bool old_jpeg_data_sound(const std::vector<std::uint8_t>& bytes) {
  jpeg_decompress_struct cinfo{};
  StrictJpegErrors err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = strict_error_exit;
  err.mgr.emit_message = strict_emit_message;
  err.mgr.output_message = silent_output;
  // setjmp returns 0 on entry and 1 after a longjmp, which skips straight to the destroy.
  if (setjmp(err.jump) == 0) {
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // One-eighth scale with the fast DCT keeps the decode cheap while still reading all the
    // compressed data, so damage further in still raises the warnings.
    cinfo.scale_num = 1;
    cinfo.scale_denom = 8;
    cinfo.dct_method = JDCT_IFAST;
    jpeg_start_decompress(&cinfo);
    JSAMPARRAY rows = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                 cinfo.output_width * cinfo.output_components, 1);
    while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, rows, 1);
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  // False only when strict_error_exit ran.
  return !err.failed;
}

}  // namespace

cv::Mat old_read_picture(const QString& path) {
  const std::string local = QFile::encodeName(path).toStdString();
  const picture::Header header = picture::read_file_header(local);
  if (!header.sized() || header.pixels() > picture::max_pixels_for(header, 100'000'000)) return {};
  const cv::Size original(int(std::min<std::int64_t>(header.width, INT_MAX)), int(std::min<std::int64_t>(header.height, INT_MAX)));
  // fit gives a factor of at most 1; reduce takes the better orientation. Example: 8000x6000 fits
  // at 0.36, turned at 0.27, so reduce 0.36 picks REDUCED_COLOR_2, decoding 4000x3000, which the
  // later fit of 0.72 brings to 2880x2160.
  auto fit = [](cv::Size s) { return std::min({1.0, 3840.0 / s.width, 2160.0 / s.height}); };
  const double reduce = std::max(fit(original), fit(cv::Size(original.height, original.width)));
  int flags = cv::IMREAD_COLOR;
  if (reduce <= 0.125) flags = cv::IMREAD_REDUCED_COLOR_8;
  else if (reduce <= 0.25) flags = cv::IMREAD_REDUCED_COLOR_4;
  else if (reduce <= 0.5) flags = cv::IMREAD_REDUCED_COLOR_2;
  cv::Mat img;
  try {
    img = cv::imread(local, flags);
  } catch (const cv::Exception&) {
    return {};
  }
  if (img.empty()) return {};
  // Fitted into the largest frame once (the earlier reader fitted the header's size turned as the
  // decoder turned it; the same size).
  const double f = fit(img.size());
  if (f < 1.0) {
    cv::Mat small;
    cv::resize(img, small, cv::Size(std::max(1, int(std::lround(img.cols * f))), std::max(1, int(std::lround(img.rows * f)))), 0,
               0, cv::INTER_AREA);
    img = small;
  }
  return img;
}

cv::Mat old_decode_model_picture(const std::vector<std::uint8_t>& bytes) {
  const picture::Header h = picture::read_header(bytes.data(), bytes.size());
  if (!h.sized() || h.pixels() > picture::max_pixels_for(h, 50'000'000)) return {};
  // Only JPEG data gets the strict pre-check; other formats go straight to imdecode.
  if (h.format == picture::Format::jpeg && !old_jpeg_data_sound(bytes)) return {};
  cv::Mat picture;
  try {
    picture = cv::imdecode(bytes, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    picture.release();
  }
  return picture;
}

}  // namespace velm::bench
