#pragma once
// BGR to packed YUYV (4:2:2) with BT.601 limited-range coefficients, the format that browsers and
// video programs accept from a loopback camera.
#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace velm::vcam {

// Width of the YUYV picture for a frame `width` pixels wide: YUYV carries pixels in pairs, so an
// odd width grows by one column (a copy of the last one).
int yuyv_width(int width);
// Bytes of one YUYV picture for a frame of `width` x `height`.
std::size_t yuyv_frame_bytes(int width, int height);

// Converts an 8-bit three-channel BGR frame into `out`, which must hold yuyv_frame_bytes() bytes.
// Each pixel pair gives Y0 U Y1 V, with U and V taken from the pair's mean colour.
// Throws std::invalid_argument for an empty frame or one that is not CV_8UC3.
void bgr_to_yuyv(const cv::Mat& bgr, std::uint8_t* out);
std::vector<std::uint8_t> bgr_to_yuyv(const cv::Mat& bgr);

}  // namespace velm::vcam
