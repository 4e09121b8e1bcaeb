/*
 * Measures of a replaced face, each comparing a picture with its frame, or two pictures, over
 * masks built from the face's points. change, the per-pixel largest channel difference, feeds most
 * of them. face_hull, inner_face, skin_of and well_inside build the masks, and face_size supplies
 * the scale for blurs, growths and search ranges. Shares count qualifying pixels over the mask's
 * pixels and give 0 for an empty mask, except frame_own_share, which gives 1. hair_shown and
 * forehead_band give -1 when too little can be measured.
 */
#include "face_photos/look_measures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "components/face_engine/face_mesh.h"

namespace velm::facephotos {

// Assumes three channels; a pixel differing by (5, 30, 12) gives 30.
cv::Mat change(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  std::vector<cv::Mat> ch;
  cv::split(d, ch);
  return cv::max(cv::max(ch[0], ch[1]), ch[2]);
}

cv::Mat face_hull(cv::Size size, const std::vector<cv::Point2f>& points) {
  cv::Mat out = cv::Mat::zeros(size, CV_8U);
  // Fewer than three points make no polygon, so the mask stays all zero.
  if (points.size() < 3) return out;
  std::vector<cv::Point2f> h;
  cv::convexHull(points, h);
  std::vector<cv::Point> corners;
  // fillConvexPoly takes integer corners, so the float hull is rounded.
  for (const auto& q : h) corners.emplace_back(cvRound(q.x), cvRound(q.y));
  cv::fillConvexPoly(out, corners, cv::Scalar(255));
  return out;
}

float face_size(const std::vector<cv::Point2f>& points) {
  // cv::boundingRect gives a whole-pixel box; points spanning 180 by 220 give 220.
  const cv::Rect2f b = cv::boundingRect(points);
  return std::max(b.width, b.height);
}

double moved_share(const cv::Mat& a, const cv::Mat& b, const cv::Mat& hull) {
  const int n = cv::countNonZero(hull);
  // `change > 20` is 255 where true, so ANDing with the hull counts changed hull pixels only.
  return n > 0 ? static_cast<double>(cv::countNonZero((change(a, b) > 20) & hull)) / n : 0.0;
}

// The channels promote to int, so negative differences are kept. Output (40, 200, 90) has 200 - 90
// = 110 ≥ 60; frame (90, 120, 100) has 20, which is not below 20, so the pixel is not counted.
int green_pixels(const cv::Mat& out, const cv::Mat& frame) {
  int green = 0;
  for (int y = 0; y < out.rows; ++y) {
    const cv::Vec3b* o = out.ptr<cv::Vec3b>(y);
    const cv::Vec3b* i = frame.ptr<cv::Vec3b>(y);
    for (int x = 0; x < out.cols; ++x)
      if (o[x][1] - std::max(o[x][0], o[x][2]) >= 60 && i[x][1] - std::max(i[x][0], i[x][2]) < 20) ++green;
  }
  return green;
}

double newly_bright_share(const cv::Mat& out, const cv::Mat& frame, const cv::Mat& region, int level) {
  int bright = 0, n = 0;
  for (int y = 0; y < out.rows; ++y) {
    const cv::Vec3b* o = out.ptr<cv::Vec3b>(y);
    const cv::Vec3b* i = frame.ptr<cv::Vec3b>(y);
    const uchar* r = region.ptr<uchar>(y);
    for (int x = 0; x < out.cols; ++x) {
      if (!r[x]) continue;
      ++n;
      const int top_out = std::max({o[x][0], o[x][1], o[x][2]}), top_in = std::max({i[x][0], i[x][1], i[x][2]});
      // The bool adds 0 or 1.
      bright += top_out >= level && top_in < level;
    }
  }
  return n > 0 ? static_cast<double>(bright) / n : 0.0;
}

cv::Vec2d lightness(const cv::Mat& img, const cv::Mat& mask) {
  cv::Mat lab;
  cv::cvtColor(img, lab, cv::COLOR_BGR2Lab);
  cv::Scalar mean, sd;
  // Channel 0 of 8-bit Lab is L* scaled to 0..255.
  cv::meanStdDev(lab, mean, sd, mask);
  return {mean[0], sd[0]};
}

double clipped_share(const cv::Mat& out, const cv::Mat& frame, const cv::Mat& replaced) {
  int clipped = 0, n = 0;
  for (int y = 0; y < out.rows; ++y) {
    const cv::Vec3b* o = out.ptr<cv::Vec3b>(y);
    const cv::Vec3b* i = frame.ptr<cv::Vec3b>(y);
    const uchar* r = replaced.ptr<uchar>(y);
    for (int x = 0; x < out.cols; ++x) {
      if (!r[x]) continue;
      ++n;
      for (int c = 0; c < 3; ++c)
        if (o[x][c] == 255 && i[x][c] != 255) {
          ++clipped;
          // A pixel counts once, however many of its channels clipped.
          break;
        }
    }
  }
  return n > 0 ? static_cast<double>(clipped) / n : 0.0;
}

double lightness_below(const cv::Mat& img, const cv::Mat& mask, double share) {
  cv::Mat lab;
  cv::cvtColor(img, lab, cv::COLOR_BGR2Lab);
  std::array<double, 256> hist{};
  double n = 0;
  for (int y = 0; y < lab.rows; ++y)
    for (int x = 0; x < lab.cols; ++x)
      if (mask.at<uchar>(y, x)) hist[lab.at<cv::Vec3b>(y, x)[0]] += 1, n += 1;
  double acc = 0;
  for (int v = 0; v < 256; ++v)
    if ((acc += hist[v]) >= share * n) return v;
  return 255;
}

cv::Mat inner_face(const cv::Mat& replaced, const std::vector<cv::Point2f>& points, float shrink) {
  cv::Mat out = cv::Mat::zeros(replaced.size(), CV_8U);
  std::vector<cv::Point> on, hull;
  cv::findNonZero(replaced, on);
  // Needs three replaced pixels for a hull and a full mesh for the inner-lip polygon; otherwise
  // the mask is empty.
  if (on.size() < 3 || points.size() < static_cast<std::size_t>(faceeng::kMeshPoints)) return out;
  cv::convexHull(on, hull);
  // The centre is the mean of the hull's corners.
  cv::Point2f c(0, 0);
  for (const auto& q : hull) c += cv::Point2f(q);
  c *= 1.f / static_cast<float>(hull.size());
  std::vector<cv::Point> in;
  for (const auto& q : hull) {
    // With shrink 0.12, a corner 100 px from the centre ends 88 px from it.
    const cv::Point2f z = c + (cv::Point2f(q) - c) * (1.f - shrink);
    in.emplace_back(cvRound(z.x), cvRound(z.y));
  }
  cv::fillConvexPoly(out, in, cv::Scalar(255));
  cv::Mat mouth = cv::Mat::zeros(replaced.size(), CV_8U);
  cv::fillPoly(mouth, std::vector<std::vector<cv::Point>>{faceeng::polygon_of(points, faceeng::kInnerLips)}, cv::Scalar(255));
  // Grows the mouth by 2 % of the face, at least 1 px; a face of 200 grows 4 px, a 9x9 ellipse.
  const int grow = std::max(1, cvRound(0.02f * face_size(points)));
  cv::dilate(mouth, mouth, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * grow + 1, 2 * grow + 1)));
  out.setTo(0, mouth);
  return out;
}

double frame_own_share(const cv::Mat& out, const cv::Mat& frame, const std::vector<cv::Point2f>& points) {
  const cv::Mat diff = change(out, frame);
  // Pixels changed by more than 10 are taken as replaced.
  const cv::Mat inner = inner_face(diff > 10, points);
  const int n = cv::countNonZero(inner);
  // With no inner face, everything counts as the frame's own.
  if (n == 0) return 1.0;
  cv::Mat same = diff <= 2;
  // Opening drops unchanged specks that cannot hold a 5x5 square.
  cv::morphologyEx(same, same, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
  return static_cast<double>(cv::countNonZero(same & inner)) / n;
}

cv::Mat skin_of(cv::Size size, const std::vector<cv::Point2f>& points) {
  cv::Mat m(size, CV_8U);
  faceeng::draw_skin_region(m, points, {0, 0}, face_size(points));
  return m;
}

cv::Mat well_inside(const cv::Mat& mask, float face, float share) {
  // share 0.05 of a face of 200 erodes by 10 px, a 21x21 ellipse.
  const int in = std::max(1, cvRound(share * face));
  cv::Mat out;
  cv::erode(mask, out, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * in + 1, 2 * in + 1)));
  return out;
}

cv::Vec2d mean_ab(const cv::Mat& img, const cv::Mat& mask) {
  cv::Mat lab;
  cv::cvtColor(img, lab, cv::COLOR_BGR2Lab);
  const cv::Scalar m = cv::mean(lab, mask);
  // 8-bit Lab stores a* and b* offset by 128.
  return {m[1] - 128.0, m[2] - 128.0};
}

double chroma_of(const cv::Vec2d& ab) { return cv::norm(ab); }
double hue_of(const cv::Vec2d& ab) { return std::atan2(ab[1], ab[0]) * 180.0 / CV_PI; }

double hue_turn(double a, double b) {
  // Hues 170 and -170 give d = 340, so the result is 20.
  const double d = std::fmod(std::abs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

double hair_shown(const cv::Mat& frame, const std::vector<cv::Point2f>& points, const cv::Mat& kept,
                  const cv::Mat& bare, const cv::Mat& now) {
  const float size = face_size(points);
  const cv::Mat hull = face_hull(frame.size(), points);
  const cv::Mat full = change(kept, frame);
  // (The two models' points differ a little, and the skin's fine lines with them: blurred.)
  cv::Mat a, b;
  // Blurs with sigma at 1.5 % of the face's size.
  cv::GaussianBlur(kept, a, cv::Size(0, 0), 0.015 * size);
  cv::GaussianBlur(bare, b, cv::Size(0, 0), 0.015 * size);
  cv::Mat forehead = hull.clone();
  const int brows = std::clamp(cvRound(faceeng::brow_line(points).y), 0, forehead.rows);
  // Clears the rows from the brow line down, leaving the hull above the brows; the clamp keeps the
  // rectangle inside the image.
  forehead(cv::Rect(0, brows, forehead.cols, forehead.rows - brows)) = 0;
  // Hair lands where the blurred pictures differ by more than 30 and `kept` changes the frame by
  // at least 40.
  const cv::Mat lands = (change(a, b) > 30) & (full >= 40) & forehead;
  const int n = cv::countNonZero(lands);
  // Less than 1 % of the hull is too little hair to measure.
  if (n < 0.01 * cv::countNonZero(hull)) return -1.0;
  const cv::Mat shows = change(now, frame);
  int shown = 0;
  for (int y = 0; y < lands.rows; ++y)
    for (int x = 0; x < lands.cols; ++x)
      if (lands.at<uchar>(y, x) && shows.at<uchar>(y, x) > 0.5 * full.at<uchar>(y, x)) ++shown;
  return static_cast<double>(shown) / n;
}

double forehead_band(const cv::Mat& frame, const std::vector<cv::Point2f>& points, const cv::Mat& whole,
                     const cv::Mat& now) {
  const float size = face_size(points);
  // Point 10 serves as the outline's top; the columns centre on it.
  const cv::Point2f top = points[10], brows = faceeng::brow_line(points);
  const cv::Mat all = change(whole, frame), part = change(now, frame);
  std::vector<float> bands;
  // Columns within 15 % of the face's size either side of the top.
  for (int x = cvRound(top.x - 0.15f * size); x <= cvRound(top.x + 0.15f * size); ++x) {
    int y10 = -1, y90 = -1;
    for (int y = cvRound(top.y - 0.1f * size); y < cvRound(brows.y); ++y) {
      // Skips pixels outside the image and those `whole` barely changes, so the ratio's divisor is
      // at least 25.
      if (x < 0 || y < 0 || x >= part.cols || y >= part.rows || all.at<uchar>(y, x) < 25) continue;
      const float share = static_cast<float>(part.at<uchar>(y, x)) / all.at<uchar>(y, x);
      if (y10 < 0 && share >= 0.1f) y10 = y;
      // Walking down, y10=120 and y90=132 give a band of 12 px.
      if (y90 < 0 && share >= 0.9f) y90 = y;
    }
    if (y10 >= 0 && y90 >= 0) bands.push_back(static_cast<float>(y90 - y10));
  }
  if (bands.size() < 20) return -1.0;
  // The median; for an even count it takes the upper middle.
  std::nth_element(bands.begin(), bands.begin() + bands.size() / 2, bands.end());
  return bands[bands.size() / 2];
}

}  // namespace velm::facephotos
