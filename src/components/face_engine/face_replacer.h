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

// Width of the smoothing of the shape change, as a share of the face's size.
inline constexpr float kShapeSmoothing = 0.08f;
// How far a shape change seen on a turned photograph may be stretched to undo its foreshortening.
inline constexpr float kMaxShapeStretch = 1.6f;
// Rounds of weakening the shape change where it folds a triangle before it is dropped there.
inline constexpr int kFoldRounds = 6;
// A triangle the shape change shrinks to this share of its area on the target counts as folding.
inline constexpr float kLeastArea = 0.1f;
// How much of the morph a point weakened around a fold takes back per frame.
inline constexpr float kShapeRecovery = 0.1f;
// A part of the face the target shows this many times larger than the photograph (relative to the
// faces' sizes) starts to fade out, and is gone at the second.
inline constexpr float kMagnifyFrom = 3.f, kMagnifyTo = 6.f;

// Scratch images of the colour matching, kept from frame to frame.
struct ColourScratch {
  cv::Mat lab, moved, small, small_mask, unclipped;
};

// The face (`face`, 8-bit BGR, the model's texture laid on the frame) takes the frame's light
// (`target`, the same size) over `skin` (8-bit, the frame's skin). "none" (`full` false): the mean
// of its lightness, and the photograph's own contrast (less light lowers it; a photograph flatter
// than the frame's face is stretched to its spread), rolled off below the frame's brightest skin; a*
// and b* stay the model's own, so no colour comes from the frame and the chroma never grows, and no
// pixel is pushed out of what sRGB can show. "rct" (`full`): the means and spreads of L*, a* and b*
// (a* and b* only where the frame is not clipped to white: its colour is lost there).
void match_colour(cv::Mat& face, const cv::Mat& target, const cv::Mat& skin, bool full, ColourScratch& scratch);

class FaceReplacer {
 public:
  // Blends the model's face onto `out` (8-bit BGR, the frame's copy) at the face given by
  // `target` (468 points). Returns the region of `out` that changed (empty when none).
  cv::Rect replace(const std::shared_ptr<const FaceModel>& model, const std::vector<cv::Point2f>& target,
                   const FrameParams& p, cv::Mat& out);
  // What the last call blended, for measuring it: the region of `out` it changed, the share of the
  // model's face there per pixel (8-bit, region-sized, before the opacity), and the shape placed
  // (the 468 points and the outer ring, in frame coordinates).
  cv::Rect last_region() const { return region_; }
  const cv::Mat& last_mask() const { return mask_; }
  const std::vector<cv::Point2f>& last_placed() const { return placed_; }
  // A new frame begins: the faces replaced since the last call become the frame before, whose
  // shape a face in about the same place and size follows smoothly.
  void next_frame();
  // The faces followed so far are gone (the tracking starts again).
  void forget();

  // The face shape the model takes on the target (468 points each): the target's points with the
  // model's shape blended in by `morph` (0: the target's shape, 1: the model's), in the target's
  // pose, the mouth and eyes keeping the target's own opening; then scaled and moved. The shape is
  // each face's departure from the average face in its own pose, the model's carried over to the
  // target's pose, as a smooth field; where it would fold a triangle over against the target's
  // own, it is weakened there, and a little around, until none does, never for the whole face.
  // `previous`: what share of the morph each point kept on the frame before (at most
  // kShapeRecovery more comes back); `kept` receives this frame's shares.
  static std::vector<cv::Point2f> placed_shape(const std::vector<cv::Point2f>& model_pts,
                                               const std::vector<cv::Point2f>& target, double morph,
                                               double scale, double pos_x, double pos_y,
                                               const std::vector<float>* previous = nullptr,
                                               std::vector<float>* kept = nullptr);
 private:
  const cv::Mat& prepared_texture(const std::shared_ptr<const FaceModel>& model, const FrameParams& p);
  void build_mask(const std::vector<cv::Point2f>& placed, const std::vector<cv::Point2f>& target,
                  const FrameParams& p, cv::Point2f origin, float face_size, bool model_mouth_closed);

  // The target's skin in the region (the outline below the brows, without eyes and lips), into skin_.
  void skin_region(const std::vector<cv::Point2f>& target, cv::Point2f origin, float face_size);
  // The model's texture and its own mask (model_skin_) laid on placed_ (region from `origin`, the
  // size of cover_): warped_, cover_.
  void warp(const FaceModel& model, const cv::Mat& tex, cv::Point2f origin, const FrameParams& p);

  // Texture after pre-gamma and pre-sharpening, remade only when these or the model change.
  std::shared_ptr<const FaceModel> tex_model_;
  double tex_key_[4] = {-1, -1, -1, -1};
  cv::Mat tex_;
  // ... and so prepared, the model's texture filled with skin (FaceModel::filled).
  cv::Mat filled_;
  // Per-frame buffers, sized to the face region.
  cv::Mat map_x_, map_y_, cover_, mask_, skin_, model_skin_, hard_, dist_, warped_, tmp_, kernel_;
  // ... and those of a photograph filled from the mirror image in part.
  cv::Mat mirror_x_, mirror_y_, own_, shown_, mirror_face_, own_filled_, own_forehead_, mirror_hanging_;
  ColourScratch colour_;
  std::vector<cv::Point2f> placed_;
  cv::Rect region_;
  std::vector<float> shown_at_;
  // Per face of the frame before and of this one: where it was, its size, and the share of the
  // morph each point kept.
  struct KeptShape {
    cv::Point2f centre;
    float size = 0;
    std::vector<float> kept;
  };
  std::vector<KeptShape> shapes_before_, shapes_now_;
};

int interp_flag(const std::string& interp);

}  // namespace velm::faceeng
