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

// The same hard cut for a person mask (CV_32F, higher for person) of any size. A frame-sized mask
// goes through segmentation_composite. A smaller one is worked at its own size: blurred with the
// 7x7 blur's sigma scaled down to the mask, turned into one 8-bit mask whose value 128 is the
// precision, scaled up once to the frame, and the frame copied through it onto the background.
// `bg` is a picture of the frame's size, or empty for black.
cv::Mat segmentation_cut(const cv::Mat& frame, const cv::Mat& mask, const cv::Mat& bg, double precision);

// The 8-bit mask of segmentation_cut at the mask's own size: 128 + 127 * (blurred mask -
// precision), rounded; above 128 is person.
cv::Mat person_mask_8u(const cv::Mat& mask, cv::Size frame_size, double precision);

// The 8-bit mask segmentation_cut selects with at the frame's size: person_mask_8u scaled up
// bilinearly to `frame_size`.
cv::Mat person_selection(const cv::Mat& mask, cv::Size frame_size, double precision);

// How many frames the compositor cut with a mask of its own segmentation thread (no mask from the
// worker) since the program started; for measurements.
long long frames_cut_with_own_masks();
// How many frames it cut with a selection the worker made (only the copying pass on the GUI thread).
long long frames_cut_with_worker_selection();

// out = frame where sel > 128, else bg (black when bg is empty); sel is one 8-bit value per pixel.
// With threads > 1 the rows are shared out in bands over that many threads; the bytes are the same.
cv::Mat select_by_mask(const cv::Mat& frame, const cv::Mat& sel, const cv::Mat& bg, int threads = 1);
// The same selection written over `frame` itself (CV_8UC3): only its background pixels change.
void select_by_mask_in_place(cv::Mat& frame, const cv::Mat& sel, const cv::Mat& bg, int threads = 1);

}  // namespace velm
