#pragma once
// The per-frame parameter record the face engine receives with each frame, built anew on every
// tick from the detector, aligner, swapper and blender records and two output switches.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velm {

struct FrameParams {
  // Detector
  double threshold = 0.5;
  int fixed_window = 640;
  int max_faces = 1;
  std::string sort_by = "largest";
  // Aligner
  double coverage = 2.2;
  double x_offset = 0.0;
  double y_offset = 0.0;
  // Swapper (the sharpening, colour offsets, face filter and morph box never reach the engine)
  double morph_factor = 0.75;
  double presharpen = 0.0;
  bool two_pass = false;
  bool swap_all_faces = false;
  int face_id = 0;
  double pre_gamma_r = 1.0;
  double pre_gamma_g = 1.0;
  double pre_gamma_b = 1.0;
  double post_gamma_r = 1.0;
  double post_gamma_g = 1.0;
  double post_gamma_b = 1.0;
  // Blender
  bool use_dfm_mask = true;
  bool use_src_mask = true;
  bool keep_tongue = false;
  bool keep_teeth = false;
  int erode_amount = 5;
  int blur_amount = 29;
  int upper_face_shrink = 0;
  int lower_face_shrink = 0;
  double amf_factor = 0.0;
  double face_opacity = 1.0;
  double face_scale = 1.0;
  double face_pos_x = 0.0;
  double face_pos_y = 0.0;
  double color_compression = 0.0;
  std::string color_transfer = "none";
  std::string superres = "none";
  std::string interp = "bilinear";
  std::string no_face_action = "origin_frame";
  // Present only in the swapped-face view.
  std::optional<std::string> debug_return;

  using Value = std::variant<bool, int, double, std::string>;
  // (name, value) in the engine's argument order; "debug_return" last and only when present.
  std::vector<std::pair<std::string, Value>> entries() const;
};

}  // namespace velm
