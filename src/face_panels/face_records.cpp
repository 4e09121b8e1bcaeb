/*
 * Turns each settings record into a list of key and value pairs, one entry per member, keyed by
 * the member's own name and ordered as the members are declared. Every entries() call builds a
 * fresh vector from the current values, so later changes show only on the next call. Each member
 * converts implicitly to FrameParams::Value, which therefore takes double, int, bool and
 * std::string.
 */
#include "face_panels/face_records.h"

namespace velm {

RecordEntries DetectorSettings::entries() const {
  return {{"threshold", threshold}, {"fixed_window", fixed_window}, {"max_faces", max_faces},
          {"sort_by", sort_by}};
}

RecordEntries AlignerSettings::entries() const {
  return {{"coverage", coverage}, {"x_offset", x_offset}, {"y_offset", y_offset}};
}

// Unlike build_frame_params, which stops at post_gamma_b, this list also carries sharpen, the
// colour offsets, face_filter and morph_enabled.
RecordEntries SwapperSettings::entries() const {
  return {{"morph_factor", morph_factor}, {"presharpen", presharpen},   {"two_pass", two_pass},
          {"swap_all_faces", swap_all_faces}, {"face_id", face_id},     {"pre_gamma_r", pre_gamma_r},
          {"pre_gamma_g", pre_gamma_g},   {"pre_gamma_b", pre_gamma_b}, {"post_gamma_r", post_gamma_r},
          {"post_gamma_g", post_gamma_g}, {"post_gamma_b", post_gamma_b}, {"sharpen", sharpen},
          {"red_corr", red_corr},         {"green_corr", green_corr},   {"blue_corr", blue_corr},
          {"face_filter", face_filter},   {"morph_enabled", morph_enabled}};
}

// color_transfer and interp hold the shown list text while superres and no_face_action hold item
// data; the keys do not mark that difference.
RecordEntries MergerSettings::entries() const {
  return {{"use_dfm_mask", use_dfm_mask},
          {"use_src_mask", use_src_mask},
          {"keep_tongue", keep_tongue},
          {"keep_teeth", keep_teeth},
          {"erode_amount", erode_amount},
          {"blur_amount", blur_amount},
          {"upper_face_shrink", upper_face_shrink},
          {"lower_face_shrink", lower_face_shrink},
          {"amf_factor", amf_factor},
          {"face_opacity", face_opacity},
          {"face_scale", face_scale},
          {"face_pos_x", face_pos_x},
          {"face_pos_y", face_pos_y},
          {"color_compression", color_compression},
          {"color_transfer", color_transfer},
          {"superres", superres},
          {"interp", interp},
          {"no_face_action", no_face_action}};
}

}  // namespace velm
