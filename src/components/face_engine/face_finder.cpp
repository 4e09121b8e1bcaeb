#include "components/face_engine/face_finder.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "components/face_engine/face_mesh.h"

namespace velm::faceeng {

std::vector<FoundFace> detect_scaled(FaceNets& nets, const cv::Mat& bgr, float threshold, int fixed_window) {
  const int longer = std::max(bgr.cols, bgr.rows);
  if (fixed_window <= 0 || longer <= fixed_window) return nets.detect(bgr, threshold);
  const double s = static_cast<double>(fixed_window) / longer;
  cv::Mat small;
  cv::resize(bgr, small, cv::Size(), s, s, cv::INTER_AREA);
  std::vector<FoundFace> found = nets.detect(small, threshold);
  const float inv = static_cast<float>(1.0 / s);
  for (auto& f : found) {
    f.box = cv::Rect2f(f.box.x * inv, f.box.y * inv, f.box.width * inv, f.box.height * inv);
    for (auto& k : f.keypoints) k *= inv;
  }
  return found;
}

FaceCrop crop_from_detection(const FoundFace& f, float scale) {
  FaceCrop c;
  c.center = {f.box.x + f.box.width / 2.f, f.box.y + f.box.height / 2.f};
  c.size = std::max(f.box.width, f.box.height) * scale;
  const cv::Point2f d = f.keypoints[1] - f.keypoints[0];
  c.angle = std::atan2(d.y, d.x);
  return c;
}

FacePoints landmarks_from_detection(FaceNets& nets, const cv::Mat& bgr, const FoundFace& f) {
  FacePoints p = nets.landmarks(bgr, crop_from_detection(f, kLandmarkCropScale));
  if (p.points.size() != static_cast<std::size_t>(kMeshPoints) || p.score < kMinLandmarkScore) return {};
  FacePoints refined = nets.landmarks(bgr, crop_from_points(p.points, kLandmarkCropScale));
  if (refined.points.size() == static_cast<std::size_t>(kMeshPoints) && refined.score >= kMinLandmarkScore)
    return refined;
  return p;
}

FacePoints largest_face(FaceNets& nets, const cv::Mat& bgr, float threshold) {
  std::vector<FoundFace> found = detect_scaled(nets, bgr, threshold, 1280);
  std::sort(found.begin(), found.end(),
            [](const FoundFace& a, const FoundFace& b) { return a.box.area() > b.box.area(); });
  for (const auto& f : found) {
    FacePoints p = landmarks_from_detection(nets, bgr, f);
    if (!p.points.empty()) return p;
  }
  return {};
}

float iou(const cv::Rect2f& a, const cv::Rect2f& b) {
  const float inter = (a & b).area();
  const float uni = a.area() + b.area() - inter;
  return uni > 0.f ? inter / uni : 0.f;
}

}  // namespace velm::faceeng
