// The per-frame record built from the four face records and the two output switches.
#include <QString>
#include <gtest/gtest.h>
#include <map>

#include "face_panels/frame_params_build.h"
#include "face_panels/panel_test_util.h"

namespace velm {
namespace {

using testing::expect_entries;

// The 36 expected names: four from the detector record, three from the aligner, eleven from the
// swapper and eighteen from the merger, in that sequence.
const char* const kOrder[] = {
    "threshold",         "fixed_window",      "max_faces",     "sort_by",        "coverage",
    "x_offset",          "y_offset",          "morph_factor",  "presharpen",     "two_pass",
    "swap_all_faces",    "face_id",           "pre_gamma_r",   "pre_gamma_g",    "pre_gamma_b",
    "post_gamma_r",      "post_gamma_g",      "post_gamma_b",  "use_dfm_mask",   "use_src_mask",
    "keep_tongue",       "keep_teeth",        "erode_amount",  "blur_amount",    "upper_face_shrink",
    "lower_face_shrink", "amf_factor",        "face_opacity",  "face_scale",     "face_pos_x",
    "face_pos_y",        "color_compression", "color_transfer", "superres",      "interp",
    "no_face_action"};

TEST(FrameParamsBuild, DefaultRecordsGiveTheThirtySixEntriesInOrder) {
  // With the switch off and the merged view, no debug entry is added, so exactly the 36
  // record-derived entries are expected.
  const FrameParams p = build_frame_params({}, {}, {}, {}, false, "merged");
  const auto e = p.entries();
  ASSERT_EQ(e.size(), std::size(kOrder));
  for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].first, kOrder[i]) << i;
  // The four records' entries, the swapper's six window-side entries left out.
  RecordEntries want;
  // Entries are dropped by name rather than by position, so expect_entries also proves the kept
  // ones come out in the records' own order.
  for (const RecordEntries& part : {DetectorSettings().entries(), AlignerSettings().entries(),
                                    SwapperSettings().entries(), MergerSettings().entries()})
    for (const auto& kv : part)
      if (kv.first != "sharpen" && kv.first != "red_corr" && kv.first != "green_corr" &&
          kv.first != "blue_corr" && kv.first != "face_filter" && kv.first != "morph_enabled")
        want.push_back(kv);
  expect_entries(e, want);
  // The record the engine gets by default matches its own defaults.
  expect_entries(e, FrameParams().entries());
}

TEST(FrameParamsBuild, EveryEntryIsCopiedFromItsRecord) {
  // Every field gets a non-default value, so an entry read from the wrong field, or left at its
  // default, shows as a mismatch. sharpen and red_corr are set too, although they are among the
  // names the frame record leaves out.
  DetectorSettings det{0.33, 1280, 7, "bottom_top"};
  AlignerSettings aln{7.5, -3.25, 9.95};
  SwapperSettings swp;
  swp.morph_factor = 0.12;
  swp.presharpen = 2.95;
  swp.two_pass = true;
  swp.swap_all_faces = true;
  swp.face_id = 13;
  swp.pre_gamma_r = 0.11;
  swp.pre_gamma_g = 0.13;
  swp.pre_gamma_b = 0.15;
  swp.post_gamma_r = 3.11;
  swp.post_gamma_g = 3.13;
  swp.post_gamma_b = 3.15;
  swp.sharpen = 9;
  swp.red_corr = -4;
  MergerSettings mrg{false, false, true, true, -33, 77, 12, 39, -0.65, 0.42, 1.37, -0.125, 0.499, 44.5,
                     "rct", "cf", "lanczos4", "last_frame"};
  const FrameParams p = build_frame_params(det, aln, swp, mrg, false, "h_split");
  // Name-to-value map over all four records; by_name.at throws if the frame record carries a name
  // that none of them has.
  std::map<std::string, FrameParams::Value> by_name;
  for (const RecordEntries& part : {det.entries(), aln.entries(), swp.entries(), mrg.entries()})
    for (const auto& kv : part) by_name[kv.first] = kv.second;
  const auto e = p.entries();
  ASSERT_EQ(e.size(), 36u);
  RecordEntries want;
  // want follows e's own order, so this test compares values only; the first test covers order.
  for (const auto& kv : e) want.emplace_back(kv.first, by_name.at(kv.first));
  expect_entries(e, want);
}

TEST(FrameParamsBuild, SuperResolutionSwitchAndView) {
  MergerSettings none_sr;  // the panel shows "none"
  MergerSettings cf_sr;
  cf_sr.superres = "cf";
  struct Case {
    const MergerSettings* mrg;
    bool sr_switch;
    const char* view;
    std::string superres;
    bool debug;
  } cases[] = {
      {&none_sr, true, "merged", "cf", false},  {&none_sr, false, "merged", "none", false},
      {&cf_sr, false, "merged", "cf", false},   {&cf_sr, true, "swapped", "cf", true},
      {&none_sr, false, "swapped", "none", true}, {&none_sr, false, "source", "none", false},
      {&none_sr, false, "h_split", "none", false}, {&none_sr, false, "v_split", "none", false},
  };
  // In these cases superres comes out as "cf" when the switch is on or the panel already says cf,
  // and as the panel's value otherwise. Only the swapped view appends a 37th entry, debug_return
  // holding "swapped", at the end.
  for (const Case& c : cases) {
    const FrameParams p = build_frame_params({}, {}, {}, *c.mrg, c.sr_switch, c.view);
    EXPECT_EQ(p.superres, c.superres) << c.view << " " << c.sr_switch;
    const auto e = p.entries();
    EXPECT_EQ(e.size(), c.debug ? 37u : 36u) << c.view;
    if (c.debug) {
      EXPECT_EQ(e.back().first, "debug_return");
      EXPECT_EQ(std::get<std::string>(e.back().second), "swapped");
    } else {
      EXPECT_FALSE(p.debug_return.has_value()) << c.view;
    }
  }
}

TEST(FrameParamsBuild, PassThroughFlag) {
  struct Case {
    bool box;
    const char* view;
    bool want;
  } cases[] = {{false, "source", true}, {true, "swapped", true}, {false, "swapped", false},
               {false, "merged", false}, {true, "merged", true},  {false, "h_split", false}};
  // In the listed cases, pass-through is on exactly when the box is set or the view is source.
  for (const Case& c : cases) EXPECT_EQ(passthrough_for(c.box, c.view), c.want) << c.view << c.box;
  // Source view with the box clear: pass-through and no debug entry.
  EXPECT_FALSE(build_frame_params({}, {}, {}, {}, false, "source").debug_return.has_value());
}

}  // namespace
}  // namespace velm
