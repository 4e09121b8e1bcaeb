/*
 * Merges the detector, aligner, swapper and blender records into one FrameParams for the face
 * engine, copying fields across by name, then applies two window overrides: the super-resolution
 * switch and the view choice. passthrough_for answers a separate yes-or-no from the pass-through
 * box and the view.
 */
#include "face_panels/frame_params_build.h"

namespace velm {

FrameParams build_frame_params(const DetectorSettings& det, const AlignerSettings& aln,
                               const SwapperSettings& swp, const MergerSettings& mrg,
                               bool superres_switch, const QString& view) {
  FrameParams p;
  p.threshold = det.threshold;
  p.fixed_window = det.fixed_window;
  p.max_faces = det.max_faces;
  p.sort_by = det.sort_by;

  p.coverage = aln.coverage;
  p.x_offset = aln.x_offset;
  p.y_offset = aln.y_offset;

  // Swapper fields stop at post_gamma_b; sharpen, the colour offsets, face_filter and
  // morph_enabled are not copied.
  p.morph_factor = swp.morph_factor;
  p.presharpen = swp.presharpen;
  p.two_pass = swp.two_pass;
  p.swap_all_faces = swp.swap_all_faces;
  p.face_id = swp.face_id;
  p.pre_gamma_r = swp.pre_gamma_r;
  p.pre_gamma_g = swp.pre_gamma_g;
  p.pre_gamma_b = swp.pre_gamma_b;
  p.post_gamma_r = swp.post_gamma_r;
  p.post_gamma_g = swp.post_gamma_g;
  p.post_gamma_b = swp.post_gamma_b;

  p.use_dfm_mask = mrg.use_dfm_mask;
  p.use_src_mask = mrg.use_src_mask;
  p.keep_tongue = mrg.keep_tongue;
  p.keep_teeth = mrg.keep_teeth;
  p.erode_amount = mrg.erode_amount;
  p.blur_amount = mrg.blur_amount;
  p.upper_face_shrink = mrg.upper_face_shrink;
  p.lower_face_shrink = mrg.lower_face_shrink;
  p.amf_factor = mrg.amf_factor;
  p.face_opacity = mrg.face_opacity;
  p.face_scale = mrg.face_scale;
  p.face_pos_x = mrg.face_pos_x;
  p.face_pos_y = mrg.face_pos_y;
  p.color_compression = mrg.color_compression;
  p.color_transfer = mrg.color_transfer;
  p.superres = mrg.superres;
  p.interp = mrg.interp;
  p.no_face_action = mrg.no_face_action;

  // The switch replaces the blender panel's superres choice with "cf"; when it is off,
  // mrg.superres stands.
  if (superres_switch) p.superres = "cf";
  // Only the "swapped" view sets debug_return; any other view leaves FrameParams' own value.
  if (view == "swapped") p.debug_return = std::string("swapped");
  return p;
}

// True when the box is ticked or the view is "source"; with the box off and the view "swapped" it
// gives false.
bool passthrough_for(bool passthru_box, const QString& view) { return passthru_box || view == "source"; }

}  // namespace velm
