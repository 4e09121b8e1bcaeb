#pragma once
// Measures of how a replaced face looks, taken on the picture the engine puts out against the
// frame it was given: what the look tests check and the figures program reports.
#include <opencv2/core.hpp>
#include <vector>

namespace velm::facephotos {

// Per pixel, the largest change over the three channels (8-bit).
cv::Mat change(const cv::Mat& a, const cv::Mat& b);
// The convex hull of a face's points, filled with 255 (8-bit, `size`).
cv::Mat face_hull(cv::Size size, const std::vector<cv::Point2f>& points);
// The larger side of the points' box.
float face_size(const std::vector<cv::Point2f>& points);

// Of the `hull` pixels, the share that differ between `a` and `b` by more than 20 in a channel:
// what moves when the face's shape does.
double moved_share(const cv::Mat& a, const cv::Mat& b, const cv::Mat& hull);

// Pixels of `out` that show kBackdrop's green (green at least 60 above red and blue) where `frame`
// has none (below 20).
int green_pixels(const cv::Mat& out, const cv::Mat& frame);

// Of the `replaced` pixels (8-bit mask), the share with a channel at 255 in `out` that is not 255
// in `frame`.
double clipped_share(const cv::Mat& out, const cv::Mat& frame, const cv::Mat& replaced);

// Of the `region` pixels (8-bit mask), the share whose largest channel is at `level` or more in
// `out` and below it in `frame`: what a picture makes nearly white that the frame had not.
double newly_bright_share(const cv::Mat& out, const cv::Mat& frame, const cv::Mat& region, int level = 250);
// Mean and spread (standard deviation) of the lightness (8-bit L*) of `img` over `mask`.
cv::Vec2d lightness(const cv::Mat& img, const cv::Mat& mask);

// The `share` of the `mask` pixels (8-bit) whose lightness (8-bit L*) in `img` lies below the value
// returned: a percentile of the lightness.
double lightness_below(const cv::Mat& img, const cv::Mat& mask, double share);

// The inner face of a replacement: the hull of the `replaced` pixels (8-bit) shrunk towards its
// middle by `shrink` of its size, without the frame's own mouth opening (`points`: the frame's face;
// its inner lips, grown a little), which the default settings keep when the model's mouth is closed.
cv::Mat inner_face(const cv::Mat& replaced, const std::vector<cv::Point2f>& points, float shrink = 0.12f);
// Of the inner face of the picture `out` against `frame` (`points`: the frame's face; the replaced
// area: the pixels changed by more than 10, so that the faint top of a band the face comes in over
// does not count as replaced), the share left as the frame's own: pixels no channel of which changed by more than 2, where at least a
// 5x5 patch did not (a few pixels whose new colour happens to match are not counted).
double frame_own_share(const cv::Mat& out, const cv::Mat& frame, const std::vector<cv::Point2f>& points);

// The skin of a face (below the brows, without eyes and lips), 255 (8-bit, `size`).
cv::Mat skin_of(cv::Size size, const std::vector<cv::Point2f>& points);
// The mask pulled in by `share` of the face's size (the soft edge blends the frame in).
cv::Mat well_inside(const cv::Mat& mask, float face, float share);
// Mean a* and b* (8-bit L*a*b* around 128, as signed values) of `img` over `mask`.
cv::Vec2d mean_ab(const cv::Mat& img, const cv::Mat& mask);
// Chroma and hue (degrees) of such a mean.
double chroma_of(const cv::Vec2d& ab);
double hue_of(const cv::Vec2d& ab);
// The smaller angle between two hues, degrees.
double hue_turn(double a, double b);

// How much of a model's pasted hair shows: `kept` is the picture with the model's own mask off,
// `bare` the same with the photograph without the hair, `now` the picture with the default mask.
// Where the hair lands (above the frame's brows, `kept` against `bare`, both a little blurred, and
// changed from the frame), the share of pixels changed in `now` by more than half of what `kept`
// changes them; -1 when it lands on less than 1 % of the face's hull.
double hair_shown(const cv::Mat& frame, const std::vector<cv::Point2f>& points, const cv::Mat& kept,
                  const cv::Mat& bare, const cv::Mat& now);

// The band over which the forehead's top comes in, in pixels: down columns over the middle of the
// forehead, from a little above the outline's top to the brows, where the share of the model's
// face in `now` (against `whole`, the picture with every mask off) first passes a tenth and where
// nine tenths; the median over the columns. -1 when fewer than 20 columns could be measured.
double forehead_band(const cv::Mat& frame, const std::vector<cv::Point2f>& points, const cv::Mat& whole,
                     const cv::Mat& now);

}  // namespace velm::facephotos
