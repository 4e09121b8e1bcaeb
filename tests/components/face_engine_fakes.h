#pragma once
// Scripted face networks for the engine's tests: a "face" is a filled ellipse of one exact colour.
// The detector finds such ellipses; the landmarker fits a fixed 468-point template to the ellipse
// whose centre lies in its crop. Frames are drawn with draw_face.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "components/face_engine/face_mesh.h"
#include "components/face_engine/face_nets_seam.h"

namespace velm::testing {

inline const cv::Scalar kFakeSkin(60, 130, 210);

// The template in face units: the average face, stretched piece by piece so that its outline
// fills the box of radii 0.4 x 0.5 around (0, 0), the middles of its eyes sit at (+-0.17, -0.1)
// and its mouth at height 0.25, where draw_face paints them; the mouth opened by `mouth_open`
// above and below (the lips and the skin around them moved smoothly along).
inline std::vector<cv::Point2f> fake_template(float mouth_open) {
  using namespace velm::faceeng;
  float top = 1e9f, chin = -1e9f, wide = 0, eye_y = 0, eye_x = 0, mouth = 0;
  for (int i : kFaceOval) {
    const cv::Point3f& p = kAverageFace[static_cast<std::size_t>(i)];
    top = std::min(top, p.y), chin = std::max(chin, p.y), wide = std::max(wide, std::abs(p.x));
  }
  for (const auto* eye : {&kRightEye, &kLeftEye})
    for (int i : *eye) {
      eye_y += kAverageFace[static_cast<std::size_t>(i)].y / (2.f * eye->size());
      eye_x += std::abs(kAverageFace[static_cast<std::size_t>(i)].x) / (2.f * eye->size());
    }
  for (int i : kInnerLips) mouth += kAverageFace[static_cast<std::size_t>(i)].y / kInnerLips.size();
  auto piecewise = [](float v, const float (&from)[4], const float (&to)[4], int n) {
    for (int k = 1; k < n; ++k)
      if (v <= from[k] || k == n - 1) return to[k - 1] + (v - from[k - 1]) * (to[k] - to[k - 1]) / (from[k] - from[k - 1]);
    return v;
  };
  const float fy[4] = {top, eye_y, mouth, chin}, ty[4] = {-0.5f, -0.1f, 0.25f, 0.5f};
  const float fx[4] = {0.f, eye_x, wide, 0.f}, tx[4] = {0.f, 0.17f, 0.4f, 0.f};
  std::vector<cv::Point2f> t;
  for (const auto& p : kAverageFace) {
    const float x = piecewise(std::abs(p.x), fx, tx, 3);
    t.emplace_back(p.x < 0 ? -x : x, piecewise(p.y, fy, ty, 4));
  }
  // The mouth closed along one line (the average face's is a little open), then opened: the inner
  // lips apart, the skin above and below following less and less.
  const float my = 0.25f, hw = std::abs(t[kMouthLeftCorner].x);
  std::vector<int> side(t.size(), 0);
  for (const auto& [u, l] : kInnerLipPairs) {
    side[u] = -1, side[l] = 1;
    t[u].y = t[l].y = my;
  }
  t[kMouthLeftCorner].y = t[kMouthRightCorner].y = my;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const float bulge = std::max(0.f, 1.f - std::pow(t[i].x / (1.2f * hw), 2.f));
    if (side[i] != 0) {
      t[i].y += side[i] * (mouth_open * std::max(0.f, 1.f - std::pow(t[i].x / hw, 2.f)) + 0.004f);
    } else if (t[i].y < my) {
      t[i].y -= mouth_open * bulge * std::max(0.f, 1.f - (my - t[i].y) / 0.12f);
    } else {
      t[i].y += mouth_open * bulge * std::max(0.f, 1.f - (t[i].y - my) / 0.2f);
    }
  }
  return t;
}

// Draws a face of the fake kind: the skin ellipse, two dark eyes and a mouth (open: black).
inline void draw_face(cv::Mat& img, cv::Point2f c, float width, float mouth_open = 0.f) {
  const float a = width / 2.f, b = width * 0.625f;  // 0.4 x 0.5 face units
  cv::ellipse(img, cv::Point(cvRound(c.x), cvRound(c.y)), cv::Size(cvRound(a), cvRound(b)), 0, 0, 360, kFakeSkin,
              cv::FILLED, cv::LINE_8);
  const float u = a / 0.4f, v = b / 0.5f;
  for (float ex : {-0.17f, 0.17f})
    cv::ellipse(img, cv::Point(cvRound(c.x + ex * u), cvRound(c.y - 0.1f * v)),
                cv::Size(cvRound(0.06f * u), cvRound(0.02f * v) + 1), 0, 0, 360, cv::Scalar(40, 30, 20), cv::FILLED);
  if (mouth_open > 0)
    cv::ellipse(img, cv::Point(cvRound(c.x), cvRound(c.y + 0.25f * v)),
                cv::Size(cvRound(0.1f * u), cvRound(mouth_open * 0.9f * v)), 0, 0, 360, cv::Scalar(0, 0, 0), cv::FILLED);
}

struct FakeWorld {
  std::atomic<float> mouth_open{0.f};
  // The landmarker's face score, and whether it also "sees" a face (of the last face's size) in a
  // crop without one, as a real landmarker may on a blurred or busy background.
  std::atomic<float> landmark_score{0.999f};
  std::atomic<bool> ghost{false};
  std::atomic<int> detect_calls{0};
  std::atomic<int> landmark_calls{0};
};

class FakeFaceNets final : public velm::faceeng::FaceNets {
 public:
  explicit FakeFaceNets(std::shared_ptr<FakeWorld> w) : w_(std::move(w)) {}

  std::vector<velm::faceeng::FoundFace> detect(const cv::Mat& bgr, float threshold) override {
    ++w_->detect_calls;
    std::vector<velm::faceeng::FoundFace> out;
    for (const cv::Rect& r : blobs(bgr)) {
      velm::faceeng::FoundFace f;
      f.box = cv::Rect2f(r);
      const cv::Point2f c(r.x + r.width / 2.f, r.y + r.height / 2.f);
      f.keypoints = {c + cv::Point2f(-0.2f * r.width, -0.1f * r.height), c + cv::Point2f(0.2f * r.width, -0.1f * r.height),
                     c, c + cv::Point2f(0, 0.25f * r.height), c + cv::Point2f(-0.5f * r.width, 0),
                     c + cv::Point2f(0.5f * r.width, 0)};
      f.score = 0.9f;
      if (f.score >= threshold) out.push_back(f);
    }
    return out;
  }

  velm::faceeng::FacePoints landmarks(const cv::Mat& bgr, const velm::faceeng::FaceCrop& crop) override {
    ++w_->landmark_calls;
    const float half = crop.size / 2.f;
    const cv::Rect2f area(crop.center.x - half, crop.center.y - half, crop.size, crop.size);
    for (const cv::Rect& r : blobs(bgr)) {
      const cv::Point2f c(r.x + r.width / 2.f, r.y + r.height / 2.f);
      if (!area.contains(c) || r.width > crop.size) continue;
      velm::faceeng::FacePoints p;
      const float u = r.width / 0.8f, v = r.height / 1.0f;
      for (const auto& q : fake_template(w_->mouth_open)) p.points.emplace_back(c.x + q.x * u, c.y + q.y * v);
      p.score = w_->landmark_score;
      return p;
    }
    if (!w_->ghost) return {};
    velm::faceeng::FacePoints p;
    const float u = crop.size / 1.5f / 1.25f / 0.8f, v = crop.size / 1.5f;
    for (const auto& q : fake_template(w_->mouth_open)) p.points.emplace_back(crop.center.x + q.x * u, crop.center.y + q.y * v);
    p.score = w_->landmark_score;
    return p;
  }

 private:
  static std::vector<cv::Rect> blobs(const cv::Mat& bgr) {
    cv::Mat m;
    cv::inRange(bgr, kFakeSkin - cv::Scalar::all(2), kFakeSkin + cv::Scalar::all(2), m);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(m, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    std::vector<cv::Rect> out;
    for (const auto& c : contours) {
      const cv::Rect r = cv::boundingRect(c);
      if (r.width >= 12 && r.height >= 12) out.push_back(r);
    }
    std::sort(out.begin(), out.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.area() > b.area(); });
    return out;
  }
  std::shared_ptr<FakeWorld> w_;
};

inline velm::faceeng::FaceNetsFactory fake_nets_factory(std::shared_ptr<FakeWorld> w) {
  return [w] { return std::make_unique<FakeFaceNets>(w); };
}

}  // namespace velm::testing
