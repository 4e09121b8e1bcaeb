#pragma once
// Background replacement: a soft green-screen key or a hard cut along a person mask, against a
// background picture (black when there is none).
#include <opencv2/core.hpp>

namespace velm {

// bg * alpha + frame * (1 - alpha), alpha the softened mask of green pixels.
cv::Mat greenscreen_composite(const cv::Mat& frame, const cv::Mat& bg);
// The keying blend for an 8-bit mask (255: background): bg * alpha + frame * (1 - alpha) with
// alpha = mask / 255 in 32-bit reals, back to 8 bits by dropping the fraction.
cv::Mat blend_by_mask(const cv::Mat& frame, const cv::Mat& bg, const cv::Mat& mask);
// frame where the blurred person mask is above `precision`, bg elsewhere.
cv::Mat segmentation_composite(const cv::Mat& frame, const cv::Mat& mask, const cv::Mat& bg, double precision);

}  // namespace velm
