#pragma once
// Fixed facts about the 468-point face mesh: which points form the outline, the lips and the eyes,
// and a Delaunay triangulation of a point set.
#include <array>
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
inline constexpr int kRightEyeOuter = 33;
inline constexpr int kLeftEyeOuter = 263;
inline constexpr int kMouthLeftCorner = 78;
inline constexpr int kMouthRightCorner = 308;

// Triangles (index triples) of a Delaunay triangulation of `pts`; coinciding points are merged
// into the first of them.
std::vector<std::array<int, 3>> delaunay_triangles(const std::vector<cv::Point2f>& pts);

// The face's points followed by a ring of points around the outline, `kRingScale` times as far
// from the outline's centre: the warp then carries some of the model's surroundings, so that the
// mask can grow past the outline and fade out over real texture.
inline constexpr float kRingScale = 1.25f;
std::vector<cv::Point2f> with_outer_ring(const std::vector<cv::Point2f>& pts);

// Square crop around a set of face points: centre of their bounding box, side = `scale` times its
// longer side, turned by the eye line.
FaceCrop crop_from_points(const std::vector<cv::Point2f>& pts, float scale);

// Paints `skin` (8-bit, cleared first) 255 over the face's plain skin: inside the outline, below
// the brows, without the eyes and the lips; points shifted by -origin. `face_size` in pixels.
void draw_skin_region(cv::Mat& skin, const std::vector<cv::Point2f>& pts, cv::Point2f origin, float face_size);

// The mean point of the brows; `up` (when given) gets the face's upward unit vector.
cv::Point2f brow_line(const std::vector<cv::Point2f>& pts, cv::Point2f* up = nullptr);

// Points of a polygon given by mesh indices.
std::vector<cv::Point> polygon_of(const std::vector<cv::Point2f>& pts, const std::vector<int>& idx,
                                  cv::Point2f offset = {0, 0});

}  // namespace velm::faceeng
