#pragma once
// The picture readers as they were before they were bounded beyond the header's size and moved off
// the window's thread, kept here only so that the picture benchmarks can run them beside the
// present ones: the image source's reader (the header's size bounded, then OpenCV's decoder on the
// file) and the model loader's (the header's size bounded, the JPEG data checked by a decoding of
// its own, then OpenCV's decoder on the bytes).
#include <QString>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace velm::bench {

// The image source's picture (empty when refused or undecodable), scaled to fit 3840 x 2160.
cv::Mat old_read_picture(const QString& path);
// The model photograph; empty when refused (the old loader threw).
cv::Mat old_decode_model_picture(const std::vector<std::uint8_t>& bytes);

}  // namespace velm::bench
