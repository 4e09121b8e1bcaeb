/*
 * Runs the nets' detector on rectangles of a frame, on a shrunken copy when the frame's longer
 * side exceeds `fixed_window`, and maps boxes and key points back to frame pixels.
 * detect_all_views gathers the finds of every view from detection_views, orders them by score and
 * drops each one whose IoU with an already kept, better one exceeds 0.3. Landmarks are run on a
 * detection's crop, then once more on the crop of the first points. largest_face chains these for
 * a still picture, trying the biggest boxes first.
 */
#include "components/face_engine/face_finder.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "components/face_engine/face_mesh.h"

namespace velm::faceeng {

std::vector<FoundFace> detect_in_view(FaceNets& nets, const cv::Mat& bgr, cv::Rect view, float threshold,
                                      int fixed_window) {
  // The view is clipped to the image; a view wholly outside it gives no faces.
  view &= cv::Rect(0, 0, bgr.cols, bgr.rows);
  if (view.empty()) return {};
  // The scale comes from the whole frame's longer side, not the view's, so every view of one frame
  // shrinks by the same factor: 1920x1080 with fixed_window 640 gives s = 1/3, and a 1080x1080 end
  // square becomes 360x360.
  const int longer = std::max(bgr.cols, bgr.rows);
  const cv::Mat part = bgr(view);
  std::vector<FoundFace> found;
  float inv = 1.f;
  if (fixed_window <= 0 || longer <= fixed_window) {
    found = nets.detect(part, threshold);
  } else {
    const double s = static_cast<double>(fixed_window) / longer;
    cv::Mat small;
    cv::resize(part, small, cv::Size(), s, s, cv::INTER_AREA);
    found = nets.detect(small, threshold);
    inv = static_cast<float>(1.0 / s);
  }
  const cv::Point2f off(static_cast<float>(view.x), static_cast<float>(view.y));
  for (auto& f : found) {
    // Back to frame pixels: times inv, plus the view's corner. A box at x 10 in the copy, inv 3,
    // view x 840, lands at x 870.
    f.box = cv::Rect2f(f.box.x * inv + off.x, f.box.y * inv + off.y, f.box.width * inv, f.box.height * inv);
    for (auto& k : f.keypoints) k = k * inv + off;
  }
  return found;
}

std::vector<FoundFace> detect_scaled(FaceNets& nets, const cv::Mat& bgr, float threshold, int fixed_window) {
  return detect_in_view(nets, bgr, cv::Rect(0, 0, bgr.cols, bgr.rows), threshold, fixed_window);
}

std::vector<cv::Rect> detection_views(cv::Size f) {
  std::vector<cv::Rect> views{cv::Rect(0, 0, f.width, f.height)};
  // Integer arithmetic: 1920x1080 has 1080*13/10 = 1404 < 1920, so it gets the two end squares;
  // 1280x1024 has 1331 > 1280, so only the whole frame.
  if (f.width > f.height * 13 / 10) {
    views.emplace_back(0, 0, f.height, f.height);
    views.emplace_back(f.width - f.height, 0, f.height, f.height);
  } else if (f.height > f.width * 13 / 10) {
    views.emplace_back(0, 0, f.width, f.width);
    views.emplace_back(0, f.height - f.width, f.width, f.width);
  }
  return views;
}

std::vector<FoundFace> detect_all_views(FaceNets& nets, const cv::Mat& bgr, float threshold, int fixed_window) {
  std::vector<FoundFace> all;
  for (const cv::Rect& v : detection_views(bgr.size()))
    for (auto& f : detect_in_view(nets, bgr, v, threshold, fixed_window)) all.push_back(f);
  // Stable, so finds of equal score keep the order of the views.
  std::stable_sort(all.begin(), all.end(), [](const FoundFace& a, const FoundFace& b) { return a.score > b.score; });
  std::vector<FoundFace> kept;
  for (const auto& f : all) {
    bool dup = false;
    for (const auto& k : kept)
      if (iou(k.box, f.box) > 0.3f) dup = true;
    if (!dup) kept.push_back(f);
  }
  return kept;
}

FaceCrop crop_from_detection(const FoundFace& f, float scale) {
  FaceCrop c;
  c.center = {f.box.x + f.box.width / 2.f, f.box.y + f.box.height / 2.f};
  c.size = std::max(f.box.width, f.box.height) * scale;
  // The crop's angle is that of the line from key point 0 to key point 1, so a detection needs at
  // least two key points here.
  const cv::Point2f d = f.keypoints[1] - f.keypoints[0];
  c.angle = std::atan2(d.y, d.x);
  return c;
}

FacePoints landmarks_from_detection(FaceNets& nets, const cv::Mat& bgr, const FoundFace& f) {
  FacePoints p = nets.landmarks(bgr, crop_from_detection(f, kLandmarkCropScale));
  // The first pass must give all kMeshPoints points with a score of at least kMinLandmarkScore, or
  // no points are returned.
  if (p.points.size() != static_cast<std::size_t>(kMeshPoints) || p.score < kMinLandmarkScore) return {};
  FacePoints refined = nets.landmarks(bgr, crop_from_points(p.points, kLandmarkCropScale));
  if (refined.points.size() == static_cast<std::size_t>(kMeshPoints) && refined.score >= kMinLandmarkScore)
    return refined;
  // A refinement that falls short leaves the first pass's points in place.
  return p;
}

FacePoints largest_face(FaceNets& nets, const cv::Mat& bgr, float threshold) {
  // fixed_window 0: detection at the picture's own size.
  std::vector<FoundFace> found = detect_all_views(nets, bgr, threshold, 0);
  std::sort(found.begin(), found.end(),
            [](const FoundFace& a, const FoundFace& b) { return a.box.area() > b.box.area(); });
  // Cut after the sort by area, so the largest boxes are the ones tried.
  if (found.size() > kMaxStillCandidates) found.resize(kMaxStillCandidates);
  for (const auto& f : found) {
    FacePoints p = landmarks_from_detection(nets, bgr, f);
    if (!p.points.empty()) return p;
  }
  return {};
}

float iou(const cv::Rect2f& a, const cv::Rect2f& b) {
  const float inter = (a & b).area();
  const float uni = a.area() + b.area() - inter;
  // Two empty boxes have no union; 0 stands in for the ratio instead of a division by zero.
  return uni > 0.f ? inter / uni : 0.f;
}

}  // namespace velm::faceeng
