#pragma once
// The per-result picture operations of the hand-out, as plain functions: view composition,
// output rotation and scaling, sharpening, colour offsets and the statistics texts.
#include <QString>
#include <vector>
#include <opencv2/core.hpp>

#include "outputs/output_records.h"

namespace velm {

// The display frame for `view`: raw and processed side by side ("h_split", raw left) or stacked
// ("v_split", raw on top) when a raw frame exists; else the raw frame while comparing; else the
// processed one. A split that cannot be composed gives `result` alone.
cv::Mat compose_view(const cv::Mat& result, const cv::Mat& raw, const QString& view, bool show_orig);

// Turns by the output rotation index (any other value leaves the frame as it is).
cv::Mat rotate_by_index(const cv::Mat& frame, int rotation);

// Scales by the output scale: "fit" to exactly width x height when both are above 0, "720" to
// 1280x720, "1080" to 1920x1080, anything else unchanged.
cv::Mat scale_output(const cv::Mat& frame, const OutputScale& scale);

// Unsharp mask with strength s: frame*(1+0.3s) + blur(frame, sigma 3)*(-0.3s). s <= 0 returns
// the frame itself. Large 8-bit frames are done in row bands, each blurred and summed on one of
// sharpen_threads() threads; the bytes are those of sharpen_reference.
cv::Mat sharpen(const cv::Mat& frame, int s);

// sharpen() in bands for `threads` threads (the same bytes for any count), for measuring.
cv::Mat sharpen_on(const cv::Mat& frame, int s, int threads);

// The same unsharp mask as one GaussianBlur over the whole frame, then one addWeighted.
cv::Mat sharpen_reference(const cv::Mat& frame, int s);

// The threads the sharpening uses: OpenCV's thread count, at most the few that still pay.
int sharpen_threads();

// How many row bands sharpen() splits `frame` into with sharpen_threads() (1: the whole frame at
// once).
int sharpen_bands(const cv::Mat& frame);

// Adds r, g, b to the red, green and blue planes with clipping to 0..255. All zero returns the
// frame itself.
cv::Mat color_offsets(const cv::Mat& frame, int r, int g, int b);

// Keeps the result times of the last 2 s (strictly) after adding `now`; returns fps = count / 2.
double update_frame_times(std::vector<double>& times, double now);

// "12.5 fps  |  40 ms", or "12.5 fps  |  直通" for a pass-through result (ms not above 0).
QString fps_header_text(double fps, double ms);

// "1280×720".
QString resolution_text(const cv::Mat& result);

}  // namespace velm
