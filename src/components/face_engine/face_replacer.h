#pragma once
// Putting the model's face onto a target face: a piecewise-affine warp, triangle by triangle, of
// the model's texture onto the target's points (its shape blended by the morph factor), a mask from
// the face outline, colour matching and blending, all on the face's region only, with buffers that
// are reused from frame to frame.
#include <array>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "common/frame_params.h"
#include "components/face_engine/face_model.h"

namespace velm::faceeng {

// Weights that smooth a field given on the model's points: for each point, its neighbours and
// their normalised Gaussian weights (compressed rows).
struct ShapeSmoothing {
  std::vector<int> start, index;
  std::vector<float> weight;
};
// Width of that smoothing, as a share of the face's size.
inline constexpr float kShapeSmoothing = 0.08f;

// Scratch images of the colour matching, kept from frame to frame.
struct ColourScratch {
  cv::Mat lab, small, small_mask, unclipped;
};

class FaceReplacer {
 public:
  // Blends the model's face onto `out` (8-bit BGR, the frame's copy) at the face given by
  // `target` (468 points). Returns the region of `out` that changed (empty when none).
  cv::Rect replace(const std::shared_ptr<const FaceModel>& model, const std::vector<cv::Point2f>& target,
                   const FrameParams& p, cv::Mat& out);

  // The face shape the model takes on the target: the model's points placed on the target by a
  // similarity, blended with the target's by `morph` (0: the target's shape, 1: the model's), the
  // mouth and eyes keeping the target's own opening; then scaled and moved.
  // The shape change is the smoothed offset field (smoothing: the model's weights), weakened until
  // no triangle of the model's mesh (`triangles`, over the points with their outer ring) folds
  // against the target's own mesh. What is not given is made here from the model's points.
  static std::vector<cv::Point2f> placed_shape(const std::vector<cv::Point2f>& model_pts,
                                               const std::vector<cv::Point2f>& target, double morph,
                                               double scale, double pos_x, double pos_y,
                                               const ShapeSmoothing* smoothing = nullptr,
                                               const std::vector<std::array<int, 3>>* triangles = nullptr);
  static ShapeSmoothing smoothing_for(const std::vector<cv::Point2f>& model_pts);
  // Triangles whose orientation on `placed` differs from the one on `target` (slivers of the
  // target not counted).
  static int folded_triangles(const std::vector<std::array<int, 3>>& triangles, const std::vector<cv::Point2f>& placed,
                              const std::vector<cv::Point2f>& target);

 private:
  const cv::Mat& prepared_texture(const std::shared_ptr<const FaceModel>& model, const FrameParams& p);
  void build_mask(const std::vector<cv::Point2f>& placed, const std::vector<cv::Point2f>& target,
                  const FrameParams& p, cv::Point2f origin, float face_size, bool model_mouth_closed);

  // The target's skin in the region (the outline below the brows, without eyes and lips), into skin_.
  void skin_region(const std::vector<cv::Point2f>& target, cv::Point2f origin, float face_size);

  // Texture after pre-gamma and pre-sharpening, remade only when these or the model change.
  std::shared_ptr<const FaceModel> tex_model_;
  double tex_key_[4] = {-1, -1, -1, -1};
  cv::Mat tex_;
  // The shape smoothing of the model in use.
  std::shared_ptr<const FaceModel> shape_model_;
  ShapeSmoothing smoothing_;
  // Per-frame buffers, sized to the face region.
  cv::Mat map_x_, map_y_, cover_, mask_, skin_, model_skin_, hard_, dist_, warped_, tmp_, kernel_;
  ColourScratch colour_;
  std::vector<cv::Point2f> placed_;
};

int interp_flag(const std::string& interp);

}  // namespace velm::faceeng
