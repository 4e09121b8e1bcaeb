#include "components/vcam/bgr_to_yuyv.h"

#include <opencv2/core/utility.hpp>
#include <stdexcept>

namespace velm::vcam {

namespace {

// Fixed-point BT.601 limited range (coefficients scaled by 256):
//   Y = 16  + ( 66 R + 129 G +  25 B) / 256
//   U = 128 + (-38 R -  74 G + 112 B) / 256
//   V = 128 + (112 R -  94 G -  18 B) / 256
// The offsets are folded into the sums so that every shifted value is non-negative.
inline std::uint8_t luma(int b, int g, int r) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// U and V from the sum of two pixels (hence the shift by 9 and the doubled offsets).
inline std::uint8_t chroma_u(int b2, int g2, int r2) {
  return static_cast<std::uint8_t>((-38 * r2 - 74 * g2 + 112 * b2 + 256 + (128 << 9)) >> 9);
}
inline std::uint8_t chroma_v(int b2, int g2, int r2) {
  return static_cast<std::uint8_t>((112 * r2 - 94 * g2 - 18 * b2 + 256 + (128 << 9)) >> 9);
}

void convert_row(const std::uint8_t* src, int width, std::uint8_t* dst) {
  const int pairs = width / 2;
  for (int i = 0; i < pairs; ++i) {
    const std::uint8_t* p = src + 6 * i;
    const int b0 = p[0], g0 = p[1], r0 = p[2];
    const int b1 = p[3], g1 = p[4], r1 = p[5];
    std::uint8_t* q = dst + 4 * i;
    q[0] = luma(b0, g0, r0);
    q[1] = chroma_u(b0 + b1, g0 + g1, r0 + r1);
    q[2] = luma(b1, g1, r1);
    q[3] = chroma_v(b0 + b1, g0 + g1, r0 + r1);
  }
  if (width % 2) {  // the last pixel stands in for its missing partner
    const std::uint8_t* p = src + 3 * (width - 1);
    const int b = p[0], g = p[1], r = p[2];
    std::uint8_t* q = dst + 4 * pairs;
    q[0] = q[2] = luma(b, g, r);
    q[1] = chroma_u(2 * b, 2 * g, 2 * r);
    q[3] = chroma_v(2 * b, 2 * g, 2 * r);
  }
}

}  // namespace

int yuyv_width(int width) { return width + (width % 2); }

std::size_t yuyv_frame_bytes(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  return static_cast<std::size_t>(yuyv_width(width)) * 2u * static_cast<std::size_t>(height);
}

void bgr_to_yuyv(const cv::Mat& bgr, std::uint8_t* out) {
  if (bgr.empty() || bgr.type() != CV_8UC3)
    throw std::invalid_argument("expected a non-empty 8-bit BGR frame");
  const int w = bgr.cols;
  const std::size_t stride = static_cast<std::size_t>(yuyv_width(w)) * 2u;
  // Rows are independent; large frames are split across OpenCV's worker threads.
  cv::parallel_for_(cv::Range(0, bgr.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) convert_row(bgr.ptr<std::uint8_t>(y), w, out + stride * y);
  }, bgr.rows / 64.0);
}

std::vector<std::uint8_t> bgr_to_yuyv(const cv::Mat& bgr) {
  if (bgr.empty() || bgr.type() != CV_8UC3)
    throw std::invalid_argument("expected a non-empty 8-bit BGR frame");
  std::vector<std::uint8_t> out(yuyv_frame_bytes(bgr.cols, bgr.rows));
  bgr_to_yuyv(bgr, out.data());
  return out;
}

}  // namespace velm::vcam
