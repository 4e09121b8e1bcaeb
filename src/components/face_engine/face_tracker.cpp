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

void FaceTracker::reset() {
  tracks_.clear();
  out_.clear();
  frame_ = 0;
  last_detect_ = -1000000;
  next_view_ = 0;
  last_size_ = {};
}

void FaceTracker::detect_into(FaceNets& nets, const cv::Mat& frame, const FrameParams& p, bool all_views) {
  const auto t0 = Clock::now();
  const float threshold = static_cast<float>(std::clamp(p.threshold, 0.01, 1.0));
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
  last_found_ = found;
  for (const auto& f : found) {
    bool known = false;
    for (const auto& t : tracks_)
      if (iou(t.face.box, f.box) > 0.3f) known = true;
    if (known) continue;
    Track t;
    t.fresh = true;
    t.found = f;
    tracks_.push_back(std::move(t));
  }
}

bool FaceTracker::follow(FaceNets& nets, const cv::Mat& frame, const FrameParams& p, Track& t) {
  const auto t0 = Clock::now();
  const float scale = crop_scale_for(p.coverage);
  FacePoints pts;
  if (t.fresh) {
    pts = landmarks_from_detection(nets, frame, t.found);
  } else {
    pts = nets.landmarks(frame, crop_from_points(t.raw, kLandmarkCropScale));
    if (p.two_pass && pts.score >= kMinLandmarkScore && pts.points.size() == t.raw.size())
      pts = nets.landmarks(frame, crop_from_points(pts.points, kLandmarkCropScale));
  }
  stats_.landmarks_ms += ms_since(t0);
  const bool fresh = t.fresh;
  t.fresh = false;
  if (pts.points.size() != static_cast<std::size_t>(kMeshPoints) || pts.score < kMinLandmarkScore) return false;
  // A followed face whose score fell is not trusted until a detection confirms it (the view may
  // have cut to another shot): update() looks for it over the whole frame.
  t.doubtful = !fresh && pts.score < kSureLandmarkScore && frame_ > t.confirmed_until;
  t.raw = std::move(pts.points);
  if (fresh) t.smoother.reset();
  const cv::Rect2f raw_box = cv::boundingRect(t.raw);
  t.face.points = t.smoother.update(t.raw, std::max(raw_box.width, raw_box.height));
  t.face.box = cv::boundingRect(t.face.points);
  t.face.score = pts.score;
  // The crop the operator sees: coverage sets its size, the offsets move it in twentieths of it.
  FaceCrop c = crop_from_points(t.face.points, scale);
  c.center += cv::Point2f(static_cast<float>(p.x_offset), static_cast<float>(p.y_offset)) * (c.size * 0.05f);
  t.face.crop = c;
  return true;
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
  const long since = frame_ - last_detect_;
  if (tracks_.empty() || since >= (tracks_.size() < want ? kSearchEvery : kRedetectEvery))
    detect_into(nets, frame, p, false);

  bool lost = false, doubtful = false;
  for (auto& t : tracks_) {
    if (!follow(nets, frame, p, t)) t.face.score = -1.f, lost = true;
    else if (t.doubtful) doubtful = true;
  }
  tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(), [](const Track& t) { return t.face.score < 0.f; }),
                tracks_.end());
  if (lost || doubtful) {
    // Before this frame goes out: look for the faces in all of it, keep a doubtful face only where
    // a detection confirms it, and follow what was found.
    const std::size_t before = tracks_.size();
    detect_into(nets, frame, p, true);
    for (std::size_t i = 0; i < before; ++i) {
      Track& t = tracks_[i];
      if (!t.doubtful) continue;
      bool confirmed = false;
      for (const auto& f : last_found_)
        if (iou(f.box, t.face.box) > 0.3f) confirmed = true;
      if (!confirmed) t.face.score = -1.f;
      else t.confirmed_until = frame_ + kSearchEvery;  // trusted for a few frames
      t.doubtful = false;
    }
    for (auto& t : tracks_)
      if (t.fresh && !follow(nets, frame, p, t)) t.face.score = -1.f;
    tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(), [](const Track& t) { return t.face.score < 0.f; }),
                  tracks_.end());
  }
  // Fresh tracks that failed their landmarks carry score 0 and no points.
  tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(), [](const Track& t) { return t.face.points.empty(); }),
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
  return out_;
}

}  // namespace velm::faceeng
