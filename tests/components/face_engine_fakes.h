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

// The template in face units: the outline is an ellipse of radii 0.4 x 0.5 around (0, 0).
inline std::vector<cv::Point2f> fake_template(float mouth_open) {
  using namespace velm::faceeng;
  std::vector<cv::Point2f> t(kMeshPoints, cv::Point2f(0, 0));
  std::vector<bool> set(kMeshPoints, false);
  auto put = [&](int i, float x, float y) { t[i] = {x, y}, set[i] = true; };
  for (std::size_t k = 0; k < kFaceOval.size(); ++k) {
    const double a = -CV_PI / 2 + 2 * CV_PI * k / kFaceOval.size();
    put(kFaceOval[k], 0.4f * static_cast<float>(std::cos(a)), 0.5f * static_cast<float>(std::sin(a)));
  }
  auto eye = [&](const std::vector<int>& idx, float cx) {
    for (std::size_t k = 0; k < idx.size(); ++k) {
      const double a = 2 * CV_PI * k / idx.size();
      put(idx[k], cx + 0.07f * static_cast<float>(std::cos(a)), -0.1f + 0.025f * static_cast<float>(std::sin(a)));
    }
  };
  eye(kRightEye, -0.17f);
  eye(kLeftEye, 0.17f);
  put(kRightEyeOuter, -0.26f, -0.1f);
  put(kLeftEyeOuter, 0.26f, -0.1f);
  // Inner lips: upper from corner 78 (image left) to 308, lower back.
  const float my = 0.25f, hw = 0.12f;
  put(kMouthLeftCorner, -hw, my);
  put(kMouthRightCorner, hw, my);
  for (std::size_t k = 0; k < kInnerLipPairs.size(); ++k) {
    const float x = -hw + 2 * hw * (k + 1) / (kInnerLipPairs.size() + 1);
    const float bulge = 1.f - std::pow(x / hw, 2.f);
    put(kInnerLipPairs[k].first, x, my - mouth_open * bulge - 0.004f);
    put(kInnerLipPairs[k].second, x, my + mouth_open * bulge + 0.004f);
  }
  int outer = 0;
  for (int i : kLips) {
    if (set[i]) continue;
    const double a = 2 * CV_PI * (outer++) / 20.0;
    put(i, 0.16f * static_cast<float>(std::cos(a)), my + (0.06f + mouth_open) * static_cast<float>(std::sin(a)));
  }
  // The rest on a sunflower spiral inside the outline, away from the mouth and eyes.
  int k = 0;
  for (int i = 0; i < kMeshPoints; ++i) {
    while (!set[i]) {
      const double r = std::sqrt((k + 0.5) / 600.0), a = k * 2.399963;
      ++k;
      const float x = 0.36f * static_cast<float>(r * std::cos(a)), y = 0.46f * static_cast<float>(r * std::sin(a));
      if (std::abs(y - my) < 0.16f && std::abs(x) < 0.2f) continue;
      if (std::abs(y + 0.1f) < 0.05f && std::abs(std::abs(x) - 0.17f) < 0.1f) continue;
      put(i, x, y);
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
