/*
 * Holds the mesh's index tables and the geometry built on them: Delaunay triangles through
 * OpenCV's Subdiv2D, the ring added around the outline, a crop from points, the skin mask and the
 * per-triangle remap. face_triangles triangulates the scaled average face with its ring on its
 * first call and returns that cached list afterwards. fit_pose fits a weak-perspective pose to 468
 * points through a normal matrix of the average face computed once. with_outer_ring,
 * crop_from_points and fit_pose check the point count; draw_skin_region, brow_line and polygon_of
 * index the mesh constants directly, so they need the full mesh.
 */
#include "components/face_engine/face_mesh.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "components/face_engine/face_nets_seam.h"

namespace velm::faceeng {

// Its 36 entries match kRingPoints: with_outer_ring adds one ring point per entry in this order,
// so ring position k belongs to kFaceOval[k].
const std::vector<int> kFaceOval = {10,  338, 297, 332, 284, 251, 389, 356, 454, 323, 361, 288,
                                    397, 365, 379, 378, 400, 377, 152, 148, 176, 149, 150, 136,
                                    172, 58,  132, 93,  234, 127, 162, 21,  54,  103, 67,  109};
const std::vector<int> kInnerLips = {78,  191, 80,  81,  82, 13, 312, 311, 310, 415,
                                     308, 324, 318, 402, 317, 14, 87,  178, 88,  95};
const std::vector<std::pair<int, int>> kInnerLipPairs = {{191, 95}, {80, 88},   {81, 178},
                                                         {82, 87},  {13, 14},   {312, 317},
                                                         {311, 402}, {310, 318}, {415, 324}};
// The outer and inner lip points together (40 indices); draw_skin_region fills their widened hull,
// so order does not matter here.
const std::vector<int> kLips = {61,  146, 91,  181, 84,  17,  314, 405, 321, 375, 291, 185, 40, 39,
                                37,  0,   267, 269, 270, 409, 78,  95,  88,  178, 87,  14,  317, 402,
                                318, 324, 308, 191, 80,  81,  82,  13,  312, 311, 310, 415};
const std::vector<int> kRightEye = {33, 7, 163, 144, 145, 153, 154, 155, 133, 246, 161, 160, 159, 158, 157, 173};
const std::vector<int> kRightBrow = {70, 63, 105, 66, 107, 55, 65, 52, 53, 46};
const std::vector<int> kLeftBrow = {300, 293, 334, 296, 336, 285, 295, 282, 283, 276};
const std::vector<int> kLeftEye = {263, 249, 390, 373, 374, 380, 381, 382, 362, 466, 388, 387, 386, 385, 384, 398};
const std::vector<int> kOuterLips = {61, 146, 91, 181, 84, 17, 314, 405, 321, 375, 291,
                                     409, 270, 269, 267, 0, 37, 39, 40, 185};
const std::vector<int> kNostrils = {98, 75, 60, 97, 2, 326, 290, 305, 327, 309, 79};

std::vector<std::array<int, 3>> delaunay_triangles(const std::vector<cv::Point2f>& pts) {
  std::vector<std::array<int, 3>> tris;
  if (pts.size() < 3) return tris;
  cv::Rect2f bounds = cv::boundingRect(pts);
  // A margin of 2 pixels before the box and 3 past it, because Subdiv2D only takes points inside
  // its rectangle and a point on its edge would be lost.
  const cv::Rect outer(static_cast<int>(std::floor(bounds.x)) - 2, static_cast<int>(std::floor(bounds.y)) - 2,
                       static_cast<int>(std::ceil(bounds.width)) + 5, static_cast<int>(std::ceil(bounds.height)) + 5);
  cv::Subdiv2D sub(outer);
  // Subdiv2D numbers vertices in insertion order after its 4 virtual outer ones; a point that
  // coincides with an earlier one returns that one's id.
  std::vector<int> vertex_to_index(pts.size() + 4, -1);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const int v = sub.insert(pts[i]);
    // Only the first input point that lands on an id is recorded, so coinciding points map to the
    // lowest index.
    if (v >= 0 && v < static_cast<int>(vertex_to_index.size()) && vertex_to_index[v] < 0)
      vertex_to_index[v] = static_cast<int>(i);
  }
  std::vector<cv::Vec6f> list;
  sub.getTriangleList(list);
  for (const auto& t : list) {
    std::array<int, 3> tri{};
    bool ok = true;
    for (int k = 0; k < 3 && ok; ++k) {
      int edge = 0, vertex = 0;
      // getTriangleList gives corner coordinates, not ids, so each corner is located again to
      // recover its vertex.
      const int loc = sub.locate(cv::Point2f(t[2 * k], t[2 * k + 1]), edge, vertex);
      // A triangle touching a virtual outer vertex (id below 4) or an unmapped one is dropped,
      // leaving only triangles over the input points.
      if (loc != cv::Subdiv2D::PTLOC_VERTEX || vertex < 4 || vertex >= static_cast<int>(vertex_to_index.size()) ||
          vertex_to_index[vertex] < 0)
        ok = false;
      else
        tri[k] = vertex_to_index[vertex];
    }
    // Corners merged from coinciding points would give a triangle with a repeated index; those are
    // dropped.
    if (ok && tri[0] != tri[1] && tri[1] != tri[2] && tri[0] != tri[2]) tris.push_back(tri);
  }
  return tris;
}

std::vector<cv::Point2f> with_outer_ring(const std::vector<cv::Point2f>& pts) {
  std::vector<cv::Point2f> out(pts);
  // With fewer than kMeshPoints points the copy comes back without a ring.
  if (pts.size() < static_cast<std::size_t>(kMeshPoints)) return out;
  cv::Point2f c(0, 0);
  // The centre is the mean of the 36 outline points.
  for (int i : kFaceOval) c += pts[i];
  c *= 1.f / static_cast<float>(kFaceOval.size());
  // Each outline point pushed outward 1.25 times its distance from the centre: centre (100, 100)
  // and point (140, 100) give (150, 100).
  for (int i : kFaceOval) out.push_back(c + (pts[i] - c) * kRingScale);
  return out;
}

FaceCrop crop_from_points(const std::vector<cv::Point2f>& pts, float scale) {
  FaceCrop c;
  if (pts.empty()) return c;
  // The exact box of the points: cv::boundingRect would round it out to whole pixels, and the
  // landmarker's crop would then jump by up to a pixel as the face moves by less.
  cv::Point2f lo = pts[0], hi = pts[0];
  for (const cv::Point2f& p : pts) {
    lo.x = std::min(lo.x, p.x), lo.y = std::min(lo.y, p.y);
    hi.x = std::max(hi.x, p.x), hi.y = std::max(hi.y, p.y);
  }
  c.center = (lo + hi) * 0.5f;
  c.size = std::max(hi.x - lo.x, hi.y - lo.y) * scale;
  // The angle needs index 263; a shorter point set keeps the crop's default angle.
  if (pts.size() > static_cast<std::size_t>(kLeftEyeOuter)) {
    const cv::Point2f d = pts[kLeftEyeOuter] - pts[kRightEyeOuter];
    c.angle = std::atan2(d.y, d.x);
  }
  return c;
}

void draw_skin_region(cv::Mat& skin, const std::vector<cv::Point2f>& pts, cv::Point2f origin, float face_size) {
  skin.setTo(0);
  cv::fillPoly(skin, std::vector<std::vector<cv::Point>>{polygon_of(pts, kFaceOval, origin)}, cv::Scalar(255));
  // Above the brows hair and hats may lie inside the outline: left out, with the brows.
  cv::Point2f up;
  // The base line of the cut lies 0.04 face sizes below the brows' mean (against `up`), so the
  // brows fall in the cleared part too.
  const cv::Point2f brow = brow_line(pts, &up) - up * (0.04f * face_size) - origin;
  const cv::Point2f along(-up.y, up.x);
  // Two face sizes along and up, so the cleared quad reaches past the outline whatever the face's
  // turn.
  const float far = 2.f * face_size;
  const cv::Point2f corners[4] = {brow - along * far, brow + along * far, brow + along * far + up * far,
                                  brow - along * far + up * far};
  std::vector<cv::Point> above;
  for (const auto& q : corners) above.emplace_back(cvRound(q.x), cvRound(q.y));
  cv::fillConvexPoly(skin, above, cv::Scalar(0));
  // The eyes and the lips, widened.
  for (const auto& [group, grow] : {std::pair{&kRightEye, 1.8f}, std::pair{&kLeftEye, 1.8f}, std::pair{&kLips, 1.25f}}) {
    cv::Point2f c(0, 0);
    for (int i : *group) c += pts[i];
    c *= 1.f / static_cast<float>(group->size());
    std::vector<cv::Point> poly;
    for (int i : *group) {
      const cv::Point2f q = c + (pts[i] - c) * grow - origin;
      poly.emplace_back(cvRound(q.x), cvRound(q.y));
    }
    std::vector<cv::Point> hull;
    cv::convexHull(poly, hull);
    cv::fillConvexPoly(skin, hull, cv::Scalar(0));
  }
}

cv::Point2f brow_line(const std::vector<cv::Point2f>& pts, cv::Point2f* up_out) {
  const cv::Point2f d = pts[kLeftEyeOuter] - pts[kRightEyeOuter];
  // Clamped so that coinciding eye corners do not divide by zero.
  const float n = std::max(1e-3f, std::hypot(d.x, d.y));
  // `d` turned by 90 degrees: an eye line d = (1, 0) gives up = (0, -1), up the picture with y
  // down.
  if (up_out) *up_out = cv::Point2f(d.y / n, -d.x / n);
  cv::Point2f brow(0, 0);
  for (int i : kRightBrow) brow += pts[i];
  for (int i : kLeftBrow) brow += pts[i];
  // The mean of the 20 brow points, 10 from each brow.
  return brow * (1.f / static_cast<float>(kRightBrow.size() + kLeftBrow.size()));
}

void map_triangle(const cv::Point2f d[3], const cv::Point2f s[3], cv::Mat& map_x, cv::Mat& map_y, cv::Mat* cover) {
  // Each covered pixel gets the barycentric blend of the source corners; a later triangle
  // overwrites, so face_triangles' back-to-front order lets the nearer triangle win.
  for_each_pixel_in(d, map_x.size(), [&](int x, int y, float w0, float w1, float w2) {
    map_x.at<float>(y, x) = w0 * s[0].x + w1 * s[1].x + w2 * s[2].x;
    map_y.at<float>(y, x) = w0 * s[0].y + w1 * s[1].y + w2 * s[2].y;
    if (cover) cover->at<uchar>(y, x) = 255;
  });
}

int mirror_point(int i) {
  if (i < 0) return i;
  if (i < kMeshPoints) return kMirrorPoint[static_cast<std::size_t>(i)];
  // The ring follows the outline, which runs round from the forehead's top: position k mirrors
  // position (n - k) mod n.
  const int k = i - kMeshPoints;
  // Ring position k mirrors (36 - k) mod 36: position 0, the forehead top, mirrors itself and 1
  // mirrors 35. Indices past the ring come back unchanged.
  return k < kRingPoints ? kMeshPoints + (kRingPoints - k) % kRingPoints : i;
}

float signed_area2(const std::vector<cv::Point2f>& p, const std::array<int, 3>& t) {
  // The cross product of the edges t0 to t1 and t0 to t2.
  return (p[t[1]].x - p[t[0]].x) * (p[t[2]].y - p[t[0]].y) - (p[t[1]].y - p[t[0]].y) * (p[t[2]].x - p[t[0]].x);
}

const std::vector<std::array<int, 3>>& face_triangles() {
  static const std::vector<std::array<int, 3>> tris = [] {
    // The average face at a size where Delaunay's rounding does not matter.
    std::vector<cv::Point2f> flat;
    // Scaled by 200 around (500, 500); with root-mean-square radius 1, most points lie a few
    // hundred pixels from the centre, far from pixel rounding.
    for (const auto& p : kAverageFace) flat.emplace_back(500.f + 200.f * p.x, 500.f + 200.f * p.y);
    const std::vector<cv::Point2f> ringed = with_outer_ring(flat);
    std::vector<std::array<int, 3>> t = delaunay_triangles(ringed);
    // The ring lies behind the whole face.
    float back = 0;
    // The ring gets a depth one past the deepest face point, so every triangle touching it counts
    // as farther back.
    for (const auto& p : kAverageFace) back = std::max(back, p.z);
    auto depth = [&](int i) { return i < kMeshPoints ? kAverageFace[static_cast<std::size_t>(i)].z : back + 1.f; };
    std::vector<std::pair<float, std::array<int, 3>>> keyed;
    for (auto tri : t) {
      // Swapping two corners flips the sign of the area, so each triangle ends up with
      // non-negative area on the average face.
      if (signed_area2(ringed, tri) < 0) std::swap(tri[1], tri[2]);
      // The key is the sum of the three corners' depths, which orders triangles as their mean
      // depth would.
      keyed.emplace_back(depth(tri[0]) + depth(tri[1]) + depth(tri[2]), tri);
    }
    // Greatest depth first, so the back is painted before the front; stable, so equal keys keep
    // Delaunay's order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    t.clear();
    for (const auto& k : keyed) t.push_back(k.second);
    return t;
  }();
  return tris;
}

// Only the first two rows of the rotated point are used; its depth is dropped by the
// weak-perspective camera.
cv::Point2f FacePose::project(const cv::Point3f& p) const {
  const cv::Vec3f q = rotation * cv::Vec3f(p.x, p.y, p.z);
  return {scale * q[0] + shift.x, scale * q[1] + shift.y};
}

FacePose fit_pose(const std::vector<cv::Point2f>& pts) {
  FacePose pose;
  // Fewer than kMeshPoints points give the default pose: scale 1, no turn, no shift.
  if (pts.size() < static_cast<std::size_t>(kMeshPoints)) return pose;
  // The affine camera closest to the points, then the nearest scaled rotation: the normal matrix of
  // the average face is the same for every face.
  static const cv::Matx44d inverse_normal = [] {
    cv::Matx44d m = cv::Matx44d::zeros();
    for (const auto& p : kAverageFace) {
      const cv::Vec4d v(p.x, p.y, p.z, 1.0);
      m += v * v.t();
    }
    return m.inv(cv::DECOMP_SVD);
  }();
  cv::Vec4d bx(0, 0, 0, 0), by(0, 0, 0, 0);
  for (int i = 0; i < kMeshPoints; ++i) {
    const cv::Point3f& p = kAverageFace[static_cast<std::size_t>(i)];
    const cv::Vec4d v(p.x, p.y, p.z, 1.0);
    bx += v * static_cast<double>(pts[i].x);
    by += v * static_cast<double>(pts[i].y);
  }
  // Least squares for each image row of a 2x4 affine camera: (sum v v')^-1 (sum v x) for x, the
  // same with y.
  const cv::Vec4d ax = inverse_normal * bx, ay = inverse_normal * by;
  // Only the 2x3 linear part is kept; the shift is fitted again below, after the rotation is made
  // orthonormal.
  const cv::Matx23d a(ax[0], ax[1], ax[2], ay[0], ay[1], ay[2]);
  cv::Mat w, u, vt;
  cv::SVD::compute(cv::Mat(a), w, u, vt);
  // The scale is the mean of the two singular values, which are equal for an exact scaled
  // rotation.
  pose.scale = static_cast<float>((w.at<double>(0) + w.at<double>(1)) / 2.0);
  // The two rows of the rotation: U V' (u is 2x2, vt 2x3), the third their cross product.
  const cv::Mat r2 = u * vt.rowRange(0, 2);
  const cv::Vec3d r0(r2.at<double>(0, 0), r2.at<double>(0, 1), r2.at<double>(0, 2));
  const cv::Vec3d r1(r2.at<double>(1, 0), r2.at<double>(1, 1), r2.at<double>(1, 2));
  // The cross product completes a right-handed rotation from the two fitted rows.
  const cv::Vec3d r3 = r0.cross(r1);
  pose.rotation = cv::Matx33f(static_cast<float>(r0[0]), static_cast<float>(r0[1]), static_cast<float>(r0[2]),
                              static_cast<float>(r1[0]), static_cast<float>(r1[1]), static_cast<float>(r1[2]),
                              static_cast<float>(r3[0]), static_cast<float>(r3[1]), static_cast<float>(r3[2]));
  // The shift that fits best with this camera: the points' mean against the average face's.
  cv::Point2f mean_pts(0, 0);
  cv::Point3f mean_face(0, 0, 0);
  for (int i = 0; i < kMeshPoints; ++i) mean_pts += pts[i], mean_face += kAverageFace[static_cast<std::size_t>(i)];
  mean_pts *= 1.f / kMeshPoints;
  mean_face *= 1.f / kMeshPoints;
  // The shift that makes the average face's mean project onto the points' mean under the fitted
  // scale and rotation.
  pose.shift = mean_pts - pose.project(mean_face);
  return pose;
}

std::vector<cv::Point> polygon_of(const std::vector<cv::Point2f>& pts, const std::vector<int>& idx,
                                  cv::Point2f offset) {
  std::vector<cv::Point> poly;
  poly.reserve(idx.size());
  // Each point moved by -offset, then rounded to the nearest pixel.
  for (int i : idx) poly.emplace_back(cvRound(pts[i].x - offset.x), cvRound(pts[i].y - offset.y));
  return poly;
}

}  // namespace velm::faceeng
