#pragma once
// The records the face settings panels hand out: what the detector, aligner, swapper and blender
// getters yield for every frame, and the device and model the swapper panel's model group names.
// Each getter builds a fresh record; members carry the panels' defaults.
#include <QString>
#include <string>
#include <utility>
#include <vector>

#include "common/frame_params.h"

namespace velm {

using RecordEntries = std::vector<std::pair<std::string, FrameParams::Value>>;

// Detector panel: how faces are found in each frame.
struct DetectorSettings {
  double threshold = 0.5;         // 0.01 .. 1.0, two decimals
  int fixed_window = 640;         // 0 (the frame's own size), 320, 480, 640, 1280
  int max_faces = 1;              // 1 .. 8
  std::string sort_by = "largest";  // largest, center, left_right, right_left, top_bottom, bottom_top

  RecordEntries entries() const;
};

// Aligner panel: coverage and offsets of the aligned face.
struct AlignerSettings {
  double coverage = 2.2;  // 0.1 .. 8.0, one decimal
  double x_offset = 0.0;  // -10.0 .. 10.0, two decimals
  double y_offset = 0.0;  // -10.0 .. 10.0, two decimals

  RecordEntries entries() const;
};

// Swapper panel. Entries up to post_gamma_b go to the face engine; the sharpening and colour
// offsets are applied by the window to each processed frame; face_filter and morph_enabled are
// read by nothing.
struct SwapperSettings {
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
  int sharpen = 2;
  int red_corr = 0;
  int green_corr = 0;
  int blue_corr = 0;
  std::string face_filter = "largest";
  bool morph_enabled = true;

  RecordEntries entries() const;
};

// Blender panel: masks, post-processing and the face's position.
struct MergerSettings {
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
  std::string color_transfer = "none";  // the shown text of its list
  std::string superres = "none";        // item data
  std::string interp = "bilinear";      // the shown text of its list
  std::string no_face_action = "origin_frame";  // item data

  RecordEntries entries() const;
};

// The device the engine runs on and the model file to load ("" when none is chosen).
struct ModelChoice {
  QString device;
  QString path;
};

}  // namespace velm
