#include "components/face_engine/face_replacer.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "components/face_engine/face_mesh.h"

namespace velm::faceeng {
namespace {

// Kernel sizes of the mask settings are given for a face 256 pixels across.
constexpr float kMaskUnit = 256.f;

void gamma_lut(cv::Mat& lut, int channel, double gamma, double levels_step) {
  const double g = 1.0 / std::max(0.01, gamma);
  for (int v = 0; v < 256; ++v) {
    double x = 255.0 * std::pow(v / 255.0, g);
    if (levels_step > 1.0) x = std::round(x / levels_step) * levels_step;
    lut.at<cv::Vec3b>(0, v)[channel] = cv::saturate_cast<uchar>(x);
  }
}

// Writes, for every pixel of the region inside a triangle of `dst`, the matching position in the
// texture (barycentric interpolation of `src`), and marks the pixel covered.
void raster_triangle(const cv::Point2f d[3], const cv::Point2f s[3], cv::Mat& map_x, cv::Mat& map_y, cv::Mat& cover) {
  const float area = (d[1].x - d[0].x) * (d[2].y - d[0].y) - (d[1].y - d[0].y) * (d[2].x - d[0].x);
  if (std::abs(area) < 1e-4f) return;
  const float inv = 1.f / area;
  const int x0 = std::max(0, static_cast<int>(std::floor(std::min({d[0].x, d[1].x, d[2].x}))));
  const int x1 = std::min(map_x.cols - 1, static_cast<int>(std::ceil(std::max({d[0].x, d[1].x, d[2].x}))));
  const int y0 = std::max(0, static_cast<int>(std::floor(std::min({d[0].y, d[1].y, d[2].y}))));
  const int y1 = std::min(map_x.rows - 1, static_cast<int>(std::ceil(std::max({d[0].y, d[1].y, d[2].y}))));
  // Edge functions, normalised so that each is the barycentric weight of the opposite vertex.
  auto edge = [&](const cv::Point2f& a, const cv::Point2f& b, float px, float py) {
    return ((b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x)) * inv;
  };
  const float eps = -1e-4f;
  for (int y = y0; y <= y1; ++y) {
    float* mx = map_x.ptr<float>(y);
    float* my = map_y.ptr<float>(y);
    uchar* cv_ = cover.ptr<uchar>(y);
    const float py = static_cast<float>(y);
    float w0 = edge(d[1], d[2], static_cast<float>(x0), py);
    float w1 = edge(d[2], d[0], static_cast<float>(x0), py);
    float w2 = edge(d[0], d[1], static_cast<float>(x0), py);
    const float dw0 = -(d[2].y - d[1].y) * inv, dw1 = -(d[0].y - d[2].y) * inv, dw2 = -(d[1].y - d[0].y) * inv;
    for (int x = x0; x <= x1; ++x, w0 += dw0, w1 += dw1, w2 += dw2) {
      if (w0 < eps || w1 < eps || w2 < eps) continue;
      mx[x] = w0 * s[0].x + w1 * s[1].x + w2 * s[2].x;
      my[x] = w0 * s[0].y + w1 * s[1].y + w2 * s[2].y;
      cv_[x] = 255;
    }
  }
}

// Moves the outline's upper points down and its lower points up (along the face's own axis) by
// the given shares of the face's size.
std::vector<cv::Point> shrunk_outline(const std::vector<cv::Point2f>& pts, int upper, int lower, cv::Point2f origin,
                                      float face_size) {
  const cv::Point2f d = pts[kLeftEyeOuter] - pts[kRightEyeOuter];
  const float n = std::max(1e-3f, std::hypot(d.x, d.y));
  const cv::Point2f up(d.y / n, -d.x / n);
  cv::Point2f c(0, 0);
  for (int i : kFaceOval) c += pts[i];
  c *= 1.f / static_cast<float>(kFaceOval.size());
  std::vector<cv::Point> poly;
  poly.reserve(kFaceOval.size());
  for (int i : kFaceOval) {
    cv::Point2f p = pts[i];
    const float v = (p - c).dot(up);
    if (v > 0 && upper > 0) p -= up * std::min(v, upper / 100.f * face_size);
    if (v < 0 && lower > 0) p += up * std::min(-v, lower / 100.f * face_size);
    p -= origin;
    poly.emplace_back(cvRound(p.x), cvRound(p.y));
  }
  return poly;
}

void morph_mask(cv::Mat& m, int op, int radius, cv::Mat& kernel) {
  if (radius <= 0) return;
  kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1));
  cv::morphologyEx(m, m, op, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
}

// Bounds of the colour transfer's scale factors: lightness contrast may follow the scene's
// within these, the colour channels much less (a scaled-up chroma spread shows as casts).
constexpr double kMinLightScale = 0.5, kMaxLightScale = 2.0;
constexpr double kMinChromaScale = 0.0, kMaxChromaScale = 1.25;
// L* grows about as the 1/1.36th power of an 8-bit sRGB value (a gamma of 2.2 under a cube root).
constexpr double kLightExponent = 1.36;

// Mean and spread of L*a*b* over a mask, from every second pixel of every second row.
void lab_stats(const cv::Mat& bgr, const cv::Mat& mask, cv::Scalar& mean, cv::Scalar& sd, cv::Mat& small,
               cv::Mat& small_mask) {
  cv::resize(bgr, small, cv::Size((bgr.cols + 1) / 2, (bgr.rows + 1) / 2), 0, 0, cv::INTER_NEAREST);
  cv::resize(mask, small_mask, small.size(), 0, 0, cv::INTER_NEAREST);
  cv::cvtColor(small, small, cv::COLOR_BGR2Lab);
  cv::meanStdDev(small, mean, sd, small_mask);
}

// The face takes the target's light over `skin`: its mean lightness always (by scaling it), and
// with `full` ("rct") the means and spreads of L*, a* and b* (a* and b* only where the frame is
// not clipped to white: its colour is lost there).
void match_colour(cv::Mat& face, const cv::Mat& target, const cv::Mat& skin, bool full, ColourScratch& w) {
  if (cv::countNonZero(skin) < 64) return;
  cv::Scalar ms, ss, mt, st;
  lab_stats(face, skin, ms, ss, w.small, w.small_mask);
  lab_stats(target, skin, mt, st, w.small, w.small_mask);
  if (!full) {
    // Lightness scaled as more or less light scales it: the colour values by one gain (L* goes
    // about as their 1/1.36th power). The gain is checked once on the small copy and corrected.
    if (ms[0] <= 1.0 || mt[0] <= 1.0) return;
    double g = std::clamp(std::pow(mt[0] / ms[0], kLightExponent), 0.2, 5.0);
    cv::resize(face, w.small, cv::Size((face.cols + 1) / 2, (face.rows + 1) / 2), 0, 0, cv::INTER_NEAREST);
    cv::resize(skin, w.small_mask, w.small.size(), 0, 0, cv::INTER_NEAREST);
    w.small.convertTo(w.small, -1, g);
    cv::cvtColor(w.small, w.small, cv::COLOR_BGR2Lab);
    const double got = cv::mean(w.small, w.small_mask)[0];
    if (got > 1.0 && std::abs(got - mt[0]) >= 1.0) g = std::clamp(g * std::pow(mt[0] / got, kLightExponent), 0.2, 5.0);
    face.convertTo(face, -1, g);
    return;
  }
  cv::Mat lut(1, 256, CV_8UC3);
  cv::Scalar mcs = ms, scs = ss, mct = mt, sct = st;
  cv::inRange(target, cv::Scalar::all(0), cv::Scalar::all(249), w.unclipped);
  cv::bitwise_and(w.unclipped, skin, w.unclipped);
  if (cv::countNonZero(w.unclipped) >= 64) {
    lab_stats(face, w.unclipped, mcs, scs, w.small, w.small_mask);
    lab_stats(target, w.unclipped, mct, sct, w.small, w.small_mask);
  }
  for (int c = 0; c < 3; ++c) {
    const double m_s = c == 0 ? ms[c] : mcs[c], s_s = c == 0 ? ss[c] : scs[c];
    const double m_t = c == 0 ? mt[c] : mct[c], s_t = c == 0 ? st[c] : sct[c];
    const double k = s_s > 1e-3 ? (c == 0 ? std::clamp(s_t / s_s, kMinLightScale, kMaxLightScale)
                                          : std::clamp(s_t / s_s, kMinChromaScale, kMaxChromaScale))
                                : 1.0;
    for (int v = 0; v < 256; ++v) lut.at<cv::Vec3b>(0, v)[c] = cv::saturate_cast<uchar>((v - m_s) * k + m_t);
  }
  cv::cvtColor(face, w.lab, cv::COLOR_BGR2Lab);
  cv::LUT(w.lab, lut, w.lab);
  cv::cvtColor(w.lab, face, cv::COLOR_Lab2BGR);
}

float signed_area(cv::Point2f a, cv::Point2f b, cv::Point2f c) {
  return 0.5f * ((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x));
}

}  // namespace

int interp_flag(const std::string& interp) {
  if (interp == "bicubic") return cv::INTER_CUBIC;
  if (interp == "lanczos4") return cv::INTER_LANCZOS4;
  return cv::INTER_LINEAR;
}

ShapeSmoothing FaceReplacer::smoothing_for(const std::vector<cv::Point2f>& model_pts) {
  ShapeSmoothing w;
  const std::size_t n = model_pts.size();
  if (n == 0) return w;
  const cv::Rect2f b = cv::boundingRect(model_pts);
  const float sigma = kShapeSmoothing * std::max(1.f, std::max(b.width, b.height));
  const float reach2 = 6.25f * sigma * sigma, k = -0.5f / (sigma * sigma);  // out to 2.5 sigma
  w.start.reserve(n + 1);
  w.start.push_back(0);
  for (std::size_t i = 0; i < n; ++i) {
    float sum = 0;
    const std::size_t first = w.index.size();
    for (std::size_t j = 0; j < n; ++j) {
      const cv::Point2f d = model_pts[i] - model_pts[j];
      const float d2 = d.dot(d);
      if (d2 > reach2) continue;
      const float v = std::exp(k * d2);
      w.index.push_back(static_cast<int>(j));
      w.weight.push_back(v);
      sum += v;
    }
    for (std::size_t q = first; q < w.weight.size(); ++q) w.weight[q] /= sum;
    w.start.push_back(static_cast<int>(w.index.size()));
  }
  return w;
}

int FaceReplacer::folded_triangles(const std::vector<std::array<int, 3>>& tris, const std::vector<cv::Point2f>& placed,
                                   const std::vector<cv::Point2f>& target) {
  int folded = 0;
  const std::size_t n = std::min(placed.size(), target.size());
  for (const auto& t : tris) {
    if (static_cast<std::size_t>(std::max({t[0], t[1], t[2]})) >= n) continue;
    const float at = signed_area(target[t[0]], target[t[1]], target[t[2]]);
    const float ap = signed_area(placed[t[0]], placed[t[1]], placed[t[2]]);
    // A triangle that is a sliver on the target itself has no orientation to keep.
    if (std::abs(at) < 1e-2f) continue;
    if ((at > 0) != (ap > 0) || std::abs(ap) < 1e-6f) ++folded;
  }
  return folded;
}

std::vector<cv::Point2f> FaceReplacer::placed_shape(const std::vector<cv::Point2f>& ms,
                                                    const std::vector<cv::Point2f>& mt, double morph, double scale,
                                                    double pos_x, double pos_y, const ShapeSmoothing* smoothing,
                                                    const std::vector<std::array<int, 3>>* triangles) {
  const std::size_t n = std::min(ms.size(), mt.size());
  // Least-squares similarity from the model's points to the target's.
  cv::Point2f cs(0, 0), ct(0, 0);
  for (std::size_t i = 0; i < n; ++i) cs += ms[i], ct += mt[i];
  cs *= 1.f / n, ct *= 1.f / n;
  double sxx = 0, sdot = 0, scross = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const cv::Point2f a = ms[i] - cs, b = mt[i] - ct;
    sxx += a.dot(a);
    sdot += a.dot(b);
    scross += a.x * b.y - a.y * b.x;
  }
  const float ca = static_cast<float>(sxx > 0 ? sdot / sxx : 1.0);
  const float sa = static_cast<float>(sxx > 0 ? scross / sxx : 0.0);
  std::vector<cv::Point2f> raw(n);
  for (std::size_t i = 0; i < n; ++i) {
    const cv::Point2f a = ms[i] - cs;
    raw[i] = cv::Point2f(ca * a.x - sa * a.y, sa * a.x + ca * a.y) + ct - mt[i];
  }
  // The model's shape enters as a smooth field of offsets: the face's proportions (jaw, cheeks,
  // brow height) come from the model, while what changes over a short distance (how far the mouth
  // and the eyes are open) stays the target's. A smooth field cannot fold the mesh.
  std::vector<cv::Point2f> diff(n);
  ShapeSmoothing local;
  if (!smoothing || smoothing->start.size() != n + 1) {
    if (n == static_cast<std::size_t>(kMeshPoints)) local = smoothing_for(ms);
    smoothing = &local;
  }
  if (smoothing->start.size() == n + 1) {
    for (std::size_t i = 0; i < n; ++i) {
      cv::Point2f s(0, 0);
      for (int q = smoothing->start[i]; q < smoothing->start[i + 1]; ++q)
        s += smoothing->weight[q] * raw[smoothing->index[q]];
      diff[i] = s;
    }
  } else {
    diff = raw;
  }
  // The mouth's inner edge and the eyes move as wholes, so that they open and close exactly as
  // the target's.
  if (n == static_cast<std::size_t>(kMeshPoints))
    for (const auto* group : {&kInnerLips, &kRightEye, &kLeftEye}) {
      cv::Point2f mean(0, 0);
      for (int i : *group) mean += diff[i];
      mean *= 1.f / static_cast<float>(group->size());
      for (int i : *group) diff[i] = mean;
    }
  std::vector<cv::Point2f> out(n);
  float m = static_cast<float>(std::clamp(morph, 0.0, 1.0));
  // Should the offsets still fold a triangle (a model far from the target's pose), they are
  // weakened until none does; at 0 the shape is the target's own.
  std::vector<cv::Point2f> target_ring;
  std::vector<std::array<int, 3>> own_triangles;
  if (n == static_cast<std::size_t>(kMeshPoints)) {
    if (!triangles) {
      own_triangles = delaunay_triangles(with_outer_ring(ms));
      triangles = &own_triangles;
    }
    target_ring = with_outer_ring(mt);
  }
  for (int attempt = 0;; ++attempt) {
    for (std::size_t i = 0; i < n; ++i) out[i] = mt[i] + m * diff[i];
    if (target_ring.empty() || m == 0.f) break;
    if (folded_triangles(*triangles, with_outer_ring(out), target_ring) == 0) break;
    m = attempt < 4 ? m * 0.5f : 0.f;
  }
  const cv::Rect2f b = cv::boundingRect(out);
  const cv::Point2f c(b.x + b.width / 2.f, b.y + b.height / 2.f);
  const float fs = std::max(b.width, b.height);
  const cv::Point2f shift(static_cast<float>(pos_x) * fs, static_cast<float>(pos_y) * fs);
  const float s = static_cast<float>(scale);
  for (auto& p : out) p = c + (p - c) * s + shift;
  return out;
}

const cv::Mat& FaceReplacer::prepared_texture(const std::shared_ptr<const FaceModel>& model, const FrameParams& p) {
  const double key[4] = {p.pre_gamma_r, p.pre_gamma_g, p.pre_gamma_b, p.presharpen};
  if (model == tex_model_ && std::equal(key, key + 4, tex_key_)) return tex_;
  tex_model_ = model;
  std::copy(key, key + 4, tex_key_);
  if (p.pre_gamma_r != 1.0 || p.pre_gamma_g != 1.0 || p.pre_gamma_b != 1.0) {
    cv::Mat lut(1, 256, CV_8UC3);
    gamma_lut(lut, 2, p.pre_gamma_r, 0);
    gamma_lut(lut, 1, p.pre_gamma_g, 0);
    gamma_lut(lut, 0, p.pre_gamma_b, 0);
    cv::LUT(model->texture, lut, tex_);
  } else {
    tex_ = model->texture.clone();
  }
  if (p.presharpen > 0) {
    cv::Mat blur;
    cv::GaussianBlur(tex_, blur, cv::Size(0, 0), 1.0 + tex_.cols / 512.0);
    cv::addWeighted(tex_, 1.0 + p.presharpen, blur, -p.presharpen, 0, tex_);
  }
  return tex_;
}

void FaceReplacer::build_mask(const std::vector<cv::Point2f>& placed, const std::vector<cv::Point2f>& target,
                              const FrameParams& p, cv::Point2f origin, float face_size, bool model_mouth_closed) {
  const cv::Size size = cover_.size();
  mask_.create(size, CV_8U);
  if (p.use_dfm_mask || p.use_src_mask) {
    mask_.setTo(255);
    for (const auto* pts : {&placed, &target}) {
      if ((pts == &placed && !p.use_dfm_mask) || (pts == &target && !p.use_src_mask)) continue;
      tmp_.create(size, CV_8U);
      tmp_.setTo(0);
      std::vector<std::vector<cv::Point>> poly{
          shrunk_outline(*pts, p.upper_face_shrink, p.lower_face_shrink, origin, face_size)};
      cv::fillPoly(tmp_, poly, cv::Scalar(255), cv::LINE_8);
      cv::bitwise_and(mask_, tmp_, mask_);
    }
    // The model's own mask stops where its skin does (no hair or hat of the photograph).
    if (!model_skin_.empty()) cv::min(mask_, model_skin_, mask_);
  } else {
    // Neither outline: the whole area the model's face covers.
    cover_.copyTo(mask_);
  }
  const float unit = face_size / kMaskUnit;
  const int erode = cvRound(std::abs(p.erode_amount) * unit);
  morph_mask(mask_, p.erode_amount >= 0 ? cv::MORPH_ERODE : cv::MORPH_DILATE, erode, kernel_);
  // The blur must not reach pixels the texture does not cover: cut the mask back by its radius.
  const int blur = cvRound(std::max(0, p.blur_amount) * unit);
  hard_.create(size, CV_8U);
  cover_.copyTo(hard_);
  if (!model_skin_.empty()) cv::min(hard_, model_skin_, hard_);
  // (An erosion by a disc, through the distance to the nearest uncovered pixel: cheaper than a
  // large kernel.)
  cv::distanceTransform(hard_, dist_, cv::DIST_L2, cv::DIST_MASK_3);
  cv::compare(dist_, static_cast<double>(blur / 2 + 1), hard_, cv::CMP_GT);
  cv::bitwise_and(mask_, hard_, mask_);
  mask_.copyTo(hard_);
  if (blur > 0) {
    const int k = (blur / 2) * 2 + 1;
    cv::GaussianBlur(mask_, mask_, cv::Size(k, k), 0, 0, cv::BORDER_CONSTANT);
  }
  // The original's open mouth stays: all of it (teeth) or its lower half (tongue). A model with a
  // closed mouth has no inside to show: the frame's own mouth shows through.
  const bool whole_mouth = p.keep_teeth || model_mouth_closed;
  if (whole_mouth || p.keep_tongue) {
    std::vector<cv::Point> mouth;
    if (whole_mouth) {
      mouth = polygon_of(target, kInnerLips, origin);
    } else {
      mouth.emplace_back(cv::Point(cvRound(target[kMouthLeftCorner].x - origin.x), cvRound(target[kMouthLeftCorner].y - origin.y)));
      for (const auto& [u, l] : kInnerLipPairs) {
        const cv::Point2f mid = (target[u] + target[l]) * 0.5f - origin;
        mouth.emplace_back(cvRound(mid.x), cvRound(mid.y));
      }
      for (std::size_t i = 10; i < kInnerLips.size(); ++i) {
        const cv::Point2f q = target[kInnerLips[i]] - origin;
        mouth.emplace_back(cvRound(q.x), cvRound(q.y));
      }
    }
    if (cv::contourArea(mouth) > 0.0005 * face_size * face_size) {
      tmp_.create(size, CV_8U);
      tmp_.setTo(0);
      cv::fillPoly(tmp_, std::vector<std::vector<cv::Point>>{mouth}, cv::Scalar(255), cv::LINE_8);
      const int r = std::max(1, cvRound(2 * unit));
      cv::GaussianBlur(tmp_, tmp_, cv::Size(2 * r + 1, 2 * r + 1), 0);
      cv::subtract(mask_, tmp_, mask_);
    }
  }
}

void FaceReplacer::skin_region(const std::vector<cv::Point2f>& target, cv::Point2f origin, float face_size) {
  skin_.create(cover_.size(), CV_8U);
  draw_skin_region(skin_, target, origin, face_size);
}

cv::Rect FaceReplacer::replace(const std::shared_ptr<const FaceModel>& model, const std::vector<cv::Point2f>& target,
                               const FrameParams& p, cv::Mat& out) {
  if (!model || model->points.size() != target.size() || target.size() != static_cast<std::size_t>(kMeshPoints))
    return {};
  const cv::Mat& tex = prepared_texture(model, p);
  if (model != shape_model_) {
    shape_model_ = model;
    smoothing_ = smoothing_for(model->points);
  }
  placed_ = placed_shape(model->points, target, p.morph_factor, p.face_scale, p.face_pos_x, p.face_pos_y,
                         &smoothing_, &model->triangles);
  // A closed mouth on the target closes the placed lips as well: the inside of an open model mouth
  // (its teeth) would otherwise show as a sliver between them.
  {
    std::vector<cv::Point2f> lips;
    for (int i : kInnerLips) lips.push_back(target[i]);
    const cv::Rect2f tb = cv::boundingRect(target);
    if (std::abs(cv::contourArea(lips)) < kClosedMouth * tb.area())
      for (const auto& [u, l] : kInnerLipPairs) placed_[u] = placed_[l] = (placed_[u] + placed_[l]) * 0.5f;
  }
  const cv::Rect2f face_box = cv::boundingRect(placed_);
  const float face_size = std::max(face_box.width, face_box.height);
  placed_ = with_outer_ring(placed_);
  const cv::Rect2f area = cv::boundingRect(placed_);
  cv::Rect roi(cvFloor(area.x) - 2, cvFloor(area.y) - 2, cvCeil(area.width) + 5, cvCeil(area.height) + 5);
  roi &= cv::Rect(0, 0, out.cols, out.rows);
  if (roi.width < 4 || roi.height < 4 || face_size < 4) return {};
  const cv::Point2f origin(static_cast<float>(roi.x), static_cast<float>(roi.y));

  // Where each pixel of the region takes its colour from in the texture.
  map_x_.create(roi.size(), CV_32F);
  map_y_.create(roi.size(), CV_32F);
  cover_.create(roi.size(), CV_8U);
  map_x_.setTo(-16.f);
  map_y_.setTo(-16.f);
  cover_.setTo(0);
  for (const auto& t : model->triangles) {
    const cv::Point2f d[3] = {placed_[t[0]] - origin, placed_[t[1]] - origin, placed_[t[2]] - origin};
    const cv::Point2f s[3] = {model->warp_points[t[0]], model->warp_points[t[1]], model->warp_points[t[2]]};
    raster_triangle(d, s, map_x_, map_y_, cover_);
  }
  cv::remap(tex, warped_, map_x_, map_y_, interp_flag(p.interp), cv::BORDER_REPLICATE);
  if (p.use_dfm_mask && !model->skin.empty() && model->foreign_matter)
    cv::remap(model->skin, model_skin_, map_x_, map_y_, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(255));
  else
    model_skin_.release();

  build_mask(placed_, target, p, origin, face_size, model->mouth_open < kClosedMouth);
  cv::Mat frame_roi = out(roi);
  // The face takes the scene's light in every mode; "rct" also takes its colour.
  skin_region(target, origin, face_size);
  cv::bitwise_and(skin_, cover_, skin_);
  // Only where the face will show.
  const cv::Rect shown = cv::boundingRect(mask_);
  if (!shown.empty()) {
    cv::Mat face_part = warped_(shown);
    match_colour(face_part, frame_roi(shown), skin_(shown), p.color_transfer == "rct", colour_);
  }
  const double step = p.color_compression > 0 ? 1.0 + p.color_compression : 0.0;
  if (p.post_gamma_r != 1.0 || p.post_gamma_g != 1.0 || p.post_gamma_b != 1.0 || step > 1.0) {
    cv::Mat lut(1, 256, CV_8UC3);
    gamma_lut(lut, 2, p.post_gamma_r, step);
    gamma_lut(lut, 1, p.post_gamma_g, step);
    gamma_lut(lut, 0, p.post_gamma_b, step);
    cv::LUT(warped_, lut, warped_);
  }
  if (p.superres == "cf") {
    cv::GaussianBlur(warped_, tmp_, cv::Size(0, 0), std::max(0.8, face_size / 300.0));
    cv::addWeighted(warped_, 1.6, tmp_, -0.6, 0, warped_);
  }

  // Blend: out = face * a + out * (1 - a), a = mask * opacity.
  const int op = cvRound(std::clamp(p.face_opacity, 0.0, 1.0) * 256.0);
  if (op == 0) return {};
  for (int y = 0; y < roi.height; ++y) {
    const uchar* m = mask_.ptr<uchar>(y);
    const uchar* f = warped_.ptr<uchar>(y);
    uchar* o = frame_roi.ptr<uchar>(y);
    for (int x = 0; x < roi.width; ++x) {
      const int a = (m[x] * op) >> 8;
      if (a == 0) continue;
      for (int c = 0; c < 3; ++c) {
        const int i = 3 * x + c;
        o[i] = static_cast<uchar>((f[i] * a + o[i] * (255 - a) + 127) / 255);
      }
    }
  }
  return roi;
}

}  // namespace velm::faceeng
