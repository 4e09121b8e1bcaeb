#include "components/face_engine/face_tracker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <opencv2/imgproc.hpp>

#include "components/face_engine/face_finder.h"
#include "components/face_engine/face_mesh.h"

namespace velm::faceeng {
namespace {

using Clock = SteadyClock;

// Frames are taken as 1/30 s apart: the window's frame clock ticks every 33 ms.
constexpr float kDt = 1.f / 30.f;
constexpr float kMinCutoffHz = 0.6f;   // still face: strong smoothing
constexpr float kBeta = 15.f;          // cut-off rise per (face size per second)
constexpr float kSpeedCutoffHz = 4.f;  // smoothing of the speed estimate itself

float alpha_for(float cutoff_hz) {
  const float tau = 1.f / (2.f * static_cast<float>(CV_PI) * cutoff_hz);
  return 1.f / (1.f + tau / kDt);
}

}  // namespace

const std::vector<cv::Point2f>& PointSmoother::update(const std::vector<cv::Point2f>& raw, float face_size) {
  if (state_.size() != raw.size() || face_size <= 1.f) {
    state_ = raw;
    speed_ = {0, 0};
    return state_;
  }
  // The face's motion: mean offset of the new points from the smoothed ones, in face sizes per
  // second. Averaging over all points keeps the landmarker's noise out of it.
  cv::Point2f mean(0, 0);
  for (std::size_t i = 0; i < raw.size(); ++i) mean += raw[i] - state_[i];
  mean *= 1.f / static_cast<float>(raw.size());
  const cv::Point2f v = mean * (1.f / (face_size * kDt));
  const float as = alpha_for(kSpeedCutoffHz);
  speed_ = speed_ + as * (v - speed_);
  const float speed = std::hypot(speed_.x, speed_.y);
  const float a = alpha_for(kMinCutoffHz + kBeta * speed);
  // A point far from where the face's motion puts it (a mouth opening, a blink) follows at once.
  const float near = 0.008f * face_size, far = 0.03f * face_size;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const cv::Point2f r = raw[i] - state_[i] - mean;
    const float dev = std::hypot(r.x, r.y);
    const float own = std::clamp((dev - near) / (far - near), 0.f, 1.f);
    const float ai = std::max(a, own);
    state_[i] += ai * (raw[i] - state_[i]);
  }
  return state_;
}

float crop_scale_for(double coverage) {
  return std::clamp(static_cast<float>(kLandmarkCropScale * coverage / 2.2), 1.2f, 3.0f);
}

void sort_faces(std::vector<cv::Rect2f>& boxes, std::vector<int>& order, const std::string& sort_by, cv::Size frame) {
  order.resize(boxes.size());
  std::iota(order.begin(), order.end(), 0);
  const cv::Point2f mid(frame.width / 2.f, frame.height / 2.f);
  auto cx = [&](int i) { return boxes[i].x + boxes[i].width / 2.f; };
  auto cy = [&](int i) { return boxes[i].y + boxes[i].height / 2.f; };
  std::function<float(int)> key;
  if (sort_by == "center") key = [&](int i) { return std::hypot(cx(i) - mid.x, cy(i) - mid.y); };
  else if (sort_by == "left_right") key = [&](int i) { return cx(i); };
  else if (sort_by == "right_left") key = [&](int i) { return -cx(i); };
  else if (sort_by == "top_bottom") key = [&](int i) { return cy(i); };
  else if (sort_by == "bottom_top") key = [&](int i) { return -cy(i); };
  else key = [&](int i) { return -boxes[i].area(); };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) < key(b); });
}

namespace {

bool has_face(const FacePoints& p, float bar) {
  return p.points.size() == static_cast<std::size_t>(kMeshPoints) && p.score >= bar;
}

}  // namespace

DetectionLandmarks landmarks_twice(FaceNets& nets, const cv::Mat& bgr, const FoundFace& f) {
  DetectionLandmarks l;
  l.first = nets.landmarks(bgr, crop_from_detection(f, kLandmarkCropScale));
  if (l.first.points.size() == static_cast<std::size_t>(kMeshPoints))
    l.refined = nets.landmarks(bgr, crop_from_points(l.first.points, kLandmarkCropScale));
  return l;
}

bool sure_new_face(const DetectionLandmarks& l) {
  // A real face keeps its score on the crop its own points give; a back of a head or a patch of
  // street that passed once mostly falls far below on the second look (BM_NewFaceRule).
  return has_face(l.first, kMinLandmarkScore) && has_face(l.refined, kMinLandmarkScore);
}

cv::Mat upright_crop(const cv::Mat& img, const FaceCrop& crop, int side, int interp, int border) {
  const double deg = crop.angle * 180.0 / CV_PI;
  cv::Mat m = cv::getRotationMatrix2D(crop.center, deg, side / std::max(1.f, crop.size));
  m.at<double>(0, 2) += side / 2.0 - crop.center.x;
  m.at<double>(1, 2) += side / 2.0 - crop.center.y;
  cv::Mat out;
  cv::warpAffine(img, out, m, cv::Size(side, side), interp, border, cv::Scalar::all(0));
  return out;
}

cv::Mat face_look(const cv::Mat& frame, const FaceCrop& crop) {
  // Sampled at twice the size and halved, so that sensor noise averages out.
  constexpr int kSide = 32;
  const cv::Mat big = upright_crop(frame, crop, 2 * kSide, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  cv::Mat grey, look;
  cv::cvtColor(big, grey, cv::COLOR_BGR2GRAY);
  cv::pyrDown(grey, grey);
  grey.convertTo(look, CV_32F);
  return look;
}

double look_likeness(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return 1.0;
  cv::Scalar ma, sa, mb, sb;
  cv::meanStdDev(a, ma, sa);
  cv::meanStdDev(b, mb, sb);
  // A flat picture has no shape to correlate: two of them are alike when about as bright, a flat
  // one and a face are not alike at all.
  constexpr double kFlat = 2.0;
  if (sa[0] < kFlat && sb[0] < kFlat) return std::abs(ma[0] - mb[0]) < 16.0 ? 1.0 : 0.0;
  if (sa[0] < kFlat || sb[0] < kFlat) return 0.0;
  const cv::Mat da = a - ma[0], db = b - mb[0];
  return da.dot(db) / (static_cast<double>(a.total()) * sa[0] * sb[0]);
}

namespace {

// A detection and a followed face's box show the same face: they overlap and are about as large
// (the detector's box is about as wide as the points' box is high).
bool same_face(const cv::Rect2f& det, const cv::Rect2f& face) {
  const float side = std::max(face.width, face.height);
  if (side <= 0.f) return false;
  const float ratio = std::max(det.width, det.height) / side;
  return iou(det, face) > 0.3f && ratio > 0.75f && ratio < 1.35f;
}

float longer_side(const std::vector<cv::Point2f>& pts) {
  const cv::Rect2f b = cv::boundingRect(pts);
  return std::max(b.width, b.height);
}

}  // namespace

void FaceTracker::reset() {
  tracks_.clear();
  out_.clear();
  frame_ = 0;
  last_detect_ = -1000000;
  faceless_ = 0;
  next_view_ = 0;
  last_size_ = {};
}

std::vector<FoundFace> FaceTracker::detect(FaceNets& nets, const cv::Mat& frame, const FrameParams& p, bool all_views,
                                           float threshold) {
  const auto t0 = Clock::now();
  std::vector<FoundFace> found;
  if (all_views) {
    found = detect_all_views(nets, frame, threshold, p.fixed_window);
  } else {
    const std::vector<cv::Rect> views = detection_views(frame.size());
    found = detect_in_view(nets, frame, views[next_view_++ % views.size()], threshold, p.fixed_window);
  }
  stats_.detect_ms += ms_since(t0);
  stats_.detected = true;
  last_detect_ = frame_;
  return found;
}

void FaceTracker::add_new(const std::vector<FoundFace>& found, float threshold) {
  for (const auto& f : found) {
    if (f.score < threshold) continue;
    bool known = false;
    for (const auto& t : tracks_)
      if (!t.drop && iou(t.face.box, f.box) > 0.3f) known = true;
    if (known) continue;
    Track t;
    t.fresh = true;
    t.found = f;
    t.face.box = f.box;
    tracks_.push_back(std::move(t));
  }
}

void FaceTracker::take(Track& t, FacePoints pts, bool restart, const cv::Mat& frame, const FrameParams& p,
                       cv::Mat look) {
  t.raw = std::move(pts.points);
  if (restart) t.smoother.reset();
  t.face.points = t.smoother.update(t.raw, longer_side(t.raw));
  t.face.box = cv::boundingRect(t.face.points);
  t.face.score = pts.score;
  // The crop the operator sees: coverage sets its size, the offsets move it in twentieths of it.
  FaceCrop c = crop_from_points(t.face.points, crop_scale_for(p.coverage));
  c.center += cv::Point2f(static_cast<float>(p.x_offset), static_cast<float>(p.y_offset)) * (c.size * 0.05f);
  t.face.crop = c;
  t.look = look.empty() ? face_look(frame, crop_from_points(t.raw, kLandmarkCropScale)) : std::move(look);
  t.held = 0;
}

bool FaceTracker::place_new(FaceNets& nets, const cv::Mat& frame, const FrameParams& p, Track& t) {
  const auto t0 = Clock::now();
  DetectionLandmarks l = landmarks_twice(nets, frame, t.found);
  stats_.landmarks_ms += ms_since(t0);
  t.fresh = false;
  if (!sure_new_face(l)) return false;
  take(t, std::move(l.refined), true, frame, p);
  // Just found by the detector: no check for a while.
  t.check_after = frame_ + kSearchEvery;
  return true;
}

bool FaceTracker::reseed(FaceNets& nets, const cv::Mat& frame, const FrameParams& p, Track& t, const FoundFace& f) {
  const auto t0 = Clock::now();
  DetectionLandmarks l = landmarks_twice(nets, frame, f);
  stats_.landmarks_ms += ms_since(t0);
  FacePoints* best = has_face(l.refined, kKeepLandmarkScore) ? &l.refined
                     : has_face(l.first, kKeepLandmarkScore) ? &l.first
                                                              : nullptr;
  if (!best) return false;
  take(t, std::move(*best), t.seen == Seen::kCut, frame, p);
  return true;
}

FaceTracker::Seen FaceTracker::follow(FaceNets& nets, const cv::Mat& frame, const FrameParams& p, Track& t) {
  const auto t0 = Clock::now();
  FacePoints pts = nets.landmarks(frame, crop_from_points(t.raw, kLandmarkCropScale));
  if (p.two_pass && has_face(pts, kKeepLandmarkScore))
    pts = nets.landmarks(frame, crop_from_points(pts.points, kLandmarkCropScale));
  stats_.landmarks_ms += ms_since(t0);
  if (!has_face(pts, kKeepLandmarkScore)) return Seen::kLow;
  // A hard cut: the landmarker finds a face-like shape in the old face's place (often with a full
  // score, growing into the new shot's face over several frames), but the crop no longer looks
  // like the face of the frame before, or its size jumps further than a face moves in a frame.
  const float grow = longer_side(pts.points) / std::max(1.f, longer_side(t.raw));
  if (grow > kCutGrowth || grow < 1.f / kCutGrowth) return Seen::kCut;
  cv::Mat look = face_look(frame, crop_from_points(pts.points, kLandmarkCropScale));
  if (look_likeness(t.look, look) < kCutLikeness) return Seen::kCut;
  const bool sure = pts.score >= kSureLandmarkScore;
  take(t, std::move(pts), false, frame, p, std::move(look));
  return sure ? Seen::kSure : Seen::kWeak;
}

void FaceTracker::rescale(cv::Size size) {
  if (last_size_.area() > 0 && size != last_size_) {
    // A new frame size (another source or output size): the followed points move with the picture.
    const float sx = static_cast<float>(size.width) / last_size_.width;
    const float sy = static_cast<float>(size.height) / last_size_.height;
    for (auto& t : tracks_) {
      for (auto& q : t.raw) q = cv::Point2f(q.x * sx, q.y * sy);
      for (auto& q : t.face.points) q = cv::Point2f(q.x * sx, q.y * sy);
      t.face.box = cv::boundingRect(t.face.points);
      t.smoother.reset();
    }
  }
  last_size_ = size;
}

const std::vector<TrackedFace>& FaceTracker::update(FaceNets& nets, const cv::Mat& frame, const FrameParams& p) {
  stats_ = {};
  ++frame_;
  rescale(frame.size());
  const std::size_t want = static_cast<std::size_t>(std::max(1, p.max_faces));
  const float find = static_cast<float>(std::clamp(p.threshold, 0.01, 1.0));
  const float keep = find * kKeepDetectShare;

  // Looking for faces: right after a frame without one (and on the first frame) in every view of
  // the frame at once, later in one view per frame in turn; while faces are followed, every few
  // frames.
  const long since = frame_ - last_detect_;
  if (tracks_.empty())
    add_new(detect(nets, frame, p, faceless_ <= 1, find), find);
  else if (since >= (tracks_.size() < want ? kSearchEvery : kRedetectEvery))
    add_new(detect(nets, frame, p, false, find), find);

  bool look_again = false;
  for (auto& t : tracks_) {
    if (t.fresh) {
      t.drop = !place_new(nets, frame, p, t);
      continue;
    }
    t.seen = follow(nets, frame, p, t);
    if (t.seen == Seen::kCut) stats_.cut = true;
    if (t.seen == Seen::kLow || t.seen == Seen::kCut || (t.seen == Seen::kWeak && frame_ > t.check_after))
      look_again = true;
  }
  if (look_again) {
    // Before this frame goes out: the detector looks at all of it, at the lower threshold that
    // keeps a face. A face it does not see there is gone; after a cut, the faces it finds are
    // followed from this frame on.
    const std::vector<FoundFace> found = detect(nets, frame, p, true, keep);
    for (auto& t : tracks_) {
      if (t.drop || t.fresh || t.seen == Seen::kSure) continue;
      if (t.seen == Seen::kWeak && frame_ <= t.check_after) continue;
      const FoundFace* seen_there = nullptr;
      for (const auto& f : found)
        if (same_face(f.box, t.face.box)) {
          seen_there = &f;
          break;
        }
      if (!seen_there) {
        t.drop = true;
      } else if (t.seen == Seen::kWeak) {
        t.check_after = frame_ + kSearchEvery;
      } else if (!reseed(nets, frame, p, t, *seen_there)) {
        // The detector sees the face where it was, the landmarker does not take it on this frame:
        // the last points stay for a frame or two (a cut's face never does).
        t.drop = t.seen == Seen::kCut || ++t.held > kHoldFrames;
      }
    }
    const std::size_t before = tracks_.size();
    add_new(found, find);
    for (std::size_t i = before; i < tracks_.size(); ++i) tracks_[i].drop = !place_new(nets, frame, p, tracks_[i]);
  }
  tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(),
                               [](const Track& t) { return t.drop || t.face.points.empty(); }),
                tracks_.end());

  // Two tracks on one face: keep the better.
  std::stable_sort(tracks_.begin(), tracks_.end(),
                   [](const Track& a, const Track& b) { return a.face.score > b.face.score; });
  std::vector<Track> kept;
  for (auto& t : tracks_) {
    bool dup = false;
    for (const auto& k : kept)
      if (iou(k.face.box, t.face.box) > 0.5f) dup = true;
    if (!dup) kept.push_back(std::move(t));
  }
  // Order by the operator's choice and keep the wanted number.
  std::vector<cv::Rect2f> boxes;
  for (const auto& t : kept) boxes.push_back(t.face.box);
  std::vector<int> order;
  sort_faces(boxes, order, p.sort_by, frame.size());
  tracks_.clear();
  for (int i : order)
    if (tracks_.size() < want) tracks_.push_back(std::move(kept[i]));
  out_.clear();
  for (const auto& t : tracks_) out_.push_back(t.face);
  faceless_ = out_.empty() ? faceless_ + 1 : 0;
  return out_;
}

}  // namespace velm::faceeng
