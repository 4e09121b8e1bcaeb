#pragma once
// Fixed facts about the 468-point face mesh: which points form the outline, the lips and the eyes,
// the average face with each point's mirror image, the triangles every face is cut into, the
// face's pose, and a Delaunay triangulation of a point set.
#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "components/face_engine/face_nets_seam.h"

namespace velm::faceeng {

inline constexpr int kMeshPoints = 468;

// Outline of the face, in order around it (forehead top first, then the person's left side).
extern const std::vector<int> kFaceOval;
// Inner edge of the lips: upper lip from corner to corner, then the lower lip back.
extern const std::vector<int> kInnerLips;
// Pairs (upper, lower) of inner-lip points between the corners, corner 78 to corner 308.
extern const std::vector<std::pair<int, int>> kInnerLipPairs;
extern const std::vector<int> kLips;
extern const std::vector<int> kRightEye;
extern const std::vector<int> kRightBrow;
extern const std::vector<int> kLeftBrow;
extern const std::vector<int> kLeftEye;
// Outer edge of the lips, in order around them (lower lip from corner to corner, then the upper back).
extern const std::vector<int> kOuterLips;
// The underside of the nose from wing to wing: the nostrils.
extern const std::vector<int> kNostrils;
inline constexpr int kRightEyeOuter = 33;
inline constexpr int kLeftEyeOuter = 263;
inline constexpr int kMouthLeftCorner = 78;
inline constexpr int kMouthRightCorner = 308;

// The average face (x to the picture's right, y down, z away from the camera; root-mean-square
// radius 1) and, for each point, the point that mirrors it across the face's middle (itself for a
// point on the middle). See average_face.cpp.
extern const std::array<cv::Point3f, kMeshPoints> kAverageFace;
extern const std::array<short, kMeshPoints> kMirrorPoint;

// Triangles (index triples) of a Delaunay triangulation of `pts`; coinciding points are merged
// into the first of them.
std::vector<std::array<int, 3>> delaunay_triangles(const std::vector<cv::Point2f>& pts);

// The face's points followed by a ring of points around the outline, `kRingScale` times as far
// from the outline's centre: the warp then carries some of the model's surroundings, so that the
// mask can grow past the outline and fade out over real texture.
inline constexpr float kRingScale = 1.25f;
inline constexpr int kRingPoints = 36;  // one per outline point
inline constexpr int kRingedPoints = kMeshPoints + kRingPoints;
std::vector<cv::Point2f> with_outer_ring(const std::vector<cv::Point2f>& pts);
// The mirror image of a point of the mesh with its outer ring.
int mirror_point(int i);

// The triangles every face is cut into (over the points with the outer ring): a Delaunay
// triangulation of the average face, each turned counter-clockwise on it (positive signed area, y
// down), ordered from the back of the face to its front. Painted in this order, the nose covers the
// cheek behind it on a turned face.
const std::vector<std::array<int, 3>>& face_triangles();
// Twice the signed area of the triangle `t` of `pts`.
float signed_area2(const std::vector<cv::Point2f>& pts, const std::array<int, 3>& t);

// How a face is seen: the average face scaled, turned in space and seen from the front, then moved
// (a weak-perspective camera): a point p of the average face is seen at scale * rows(rotation) * p
// + shift. `rotation` takes the average face's axes to the camera's.
struct FacePose {
  float scale = 1.f;
  cv::Matx33f rotation = cv::Matx33f::eye();
  cv::Point2f shift;
  cv::Point2f project(const cv::Point3f& p) const;
};
// The pose that brings the average face closest to `pts` (468 points; least squares).
FacePose fit_pose(const std::vector<cv::Point2f>& pts);

// Square crop around a set of face points: centre of their bounding box, side = `scale` times its
// longer side, turned by the eye line.
FaceCrop crop_from_points(const std::vector<cv::Point2f>& pts, float scale);

// Paints `skin` (8-bit, cleared first) 255 over the face's plain skin: inside the outline, below
// the brows, without the eyes and the lips; points shifted by -origin. `face_size` in pixels.
void draw_skin_region(cv::Mat& skin, const std::vector<cv::Point2f>& pts, cv::Point2f origin, float face_size);

// The mean point of the brows; `up` (when given) gets the face's upward unit vector.
cv::Point2f brow_line(const std::vector<cv::Point2f>& pts, cv::Point2f* up = nullptr);

// 0 below e0, 1 above e1, a smooth step between.
inline float smoothstep(float e0, float e1, float x) {
  const float t = std::clamp((x - e0) / std::max(1e-6f, e1 - e0), 0.f, 1.f);
  return t * t * (3.f - 2.f * t);
}

// Calls `f(x, y, w0, w1, w2)` for every pixel (x, y) of an image of `size` inside the triangle `d`,
// with its barycentric weights (wk for the vertex d[k]).
template <class F>
void for_each_pixel_in(const cv::Point2f d[3], cv::Size size, F&& f);

// Writes into `map_x` and `map_y` (32-bit float), for every pixel inside the triangle `dst`, the
// matching position in the source (barycentric interpolation of `src`), and 255 into `cover`
// (8-bit) when given. A later triangle overwrites an earlier one where they overlap.
void map_triangle(const cv::Point2f dst[3], const cv::Point2f src[3], cv::Mat& map_x, cv::Mat& map_y, cv::Mat* cover);

// Points of a polygon given by mesh indices.
std::vector<cv::Point> polygon_of(const std::vector<cv::Point2f>& pts, const std::vector<int>& idx,
                                  cv::Point2f offset = {0, 0});

template <class F>
void for_each_pixel_in(const cv::Point2f d[3], cv::Size size, F&& f) {
  const float area = (d[1].x - d[0].x) * (d[2].y - d[0].y) - (d[1].y - d[0].y) * (d[2].x - d[0].x);
  if (!(std::abs(area) >= 1e-4f)) return;
  const float inv = 1.f / area;
  const int x0 = std::max(0, static_cast<int>(std::floor(std::min({d[0].x, d[1].x, d[2].x}))));
  const int x1 = std::min(size.width - 1, static_cast<int>(std::ceil(std::max({d[0].x, d[1].x, d[2].x}))));
  const int y0 = std::max(0, static_cast<int>(std::floor(std::min({d[0].y, d[1].y, d[2].y}))));
  const int y1 = std::min(size.height - 1, static_cast<int>(std::ceil(std::max({d[0].y, d[1].y, d[2].y}))));
  // Edge functions, normalised so that each is the barycentric weight of the opposite vertex.
  auto edge = [&](const cv::Point2f& a, const cv::Point2f& b, float px, float py) {
    return ((b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x)) * inv;
  };
  const float eps = -1e-4f;
  const float dw0 = -(d[2].y - d[1].y) * inv, dw1 = -(d[0].y - d[2].y) * inv, dw2 = -(d[1].y - d[0].y) * inv;
  for (int y = y0; y <= y1; ++y) {
    const float py = static_cast<float>(y);
    float w0 = edge(d[1], d[2], static_cast<float>(x0), py);
    float w1 = edge(d[2], d[0], static_cast<float>(x0), py);
    float w2 = edge(d[0], d[1], static_cast<float>(x0), py);
    for (int x = x0; x <= x1; ++x, w0 += dw0, w1 += dw1, w2 += dw2)
      if (w0 >= eps && w1 >= eps && w2 >= eps) f(x, y, w0, w1, w2);
  }
}

}  // namespace velm::faceeng
