// Detector, marker, aligner and blender panels: defaults, item data versus shown text, slider
// pairs, and the controls that feed nothing.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <gtest/gtest.h>

#include "face_panels/face_panels.h"
#include "face_panels/panel_test_util.h"

namespace velm {
namespace {

using testing::expect_entries;
using testing::Page;
using testing::role;

TEST(DetectorPanel, DefaultRecord) {
  DetectorPanelHandles h = _panel_detector();
  Page page(h.page);
  // The returned page is the scroll area itself, not a widget inside one.
  EXPECT_NE(qobject_cast<QScrollArea*>(h.page), nullptr);
  expect_entries(h.get().entries(), {{"threshold", 0.5},
                                     {"fixed_window", 640},
                                     {"max_faces", 1},
                                     {"sort_by", std::string("largest")}});
}

TEST(DetectorPanel, CombosYieldItemDataNotText) {
  DetectorPanelHandles h = _panel_detector();
  Page page(h.page);
  auto* fw = role<QComboBox>(h.page, "fw_cb");
  auto* sort = role<QComboBox>(h.page, "sort_cb");
  ASSERT_TRUE(fw && sort);
  EXPECT_EQ(fw->currentText(), "640");
  struct FwCase {
    QString text;
    int value;
  } fws[] = {{"原始尺寸", 0}, {"320", 320}, {"480", 480}, {"640", 640}, {"1280", 1280}};
  ASSERT_EQ(fw->count(), 5);
  // Each index is checked both ways, against the shown text from the table and against the item
  // data the record takes, so "原始尺寸" yields 0 and "640" yields 640.
  for (int i = 0; i < 5; ++i) {
    fw->setCurrentIndex(i);
    EXPECT_EQ(fw->currentText(), fws[i].text);
    EXPECT_EQ(h.get().fixed_window, fws[i].value);
  }
  struct SortCase {
    QString text;
    std::string value;
  } sorts[] = {{"最大人脸", "largest"},   {"距中心近", "center"},    {"从左到右", "left_right"},
               {"从右到左", "right_left"}, {"从上到下", "top_bottom"}, {"从下到上", "bottom_top"}};
  ASSERT_EQ(sort->count(), 6);
  for (int i = 0; i < 6; ++i) {
    sort->setCurrentIndex(i);
    EXPECT_EQ(sort->currentText(), sorts[i].text);
    EXPECT_EQ(h.get().sort_by, sorts[i].value);
  }
  // An empty list falls back to the defaults.
  fw->clear();
  sort->clear();
  // These fallbacks equal the DefaultRecord values, 640 and "largest".
  EXPECT_EQ(h.get().fixed_window, 640);
  EXPECT_EQ(h.get().sort_by, "largest");
}

TEST(DetectorPanel, SliderPairsAndRanges) {
  DetectorPanelHandles h = _panel_detector();
  Page page(h.page);
  auto* thr_sl = role<QSlider>(h.page, "thr_sl");
  auto* thr_sp = role<QDoubleSpinBox>(h.page, "thr_sp");
  auto* maxf_sp = role<QSpinBox>(h.page, "maxf_sp");
  auto* maxf_sl = role<QSlider>(h.page, "maxf_sl");
  ASSERT_TRUE(thr_sl && thr_sp && maxf_sp && maxf_sl);
  EXPECT_EQ(thr_sl->minimum(), 1);
  EXPECT_EQ(thr_sl->maximum(), 100);
  EXPECT_EQ(thr_sl->value(), 50);
  // The slider scale is 100, so position 73 reads back as threshold 0.73.
  thr_sl->setValue(73);
  EXPECT_DOUBLE_EQ(thr_sp->value(), 0.73);
  EXPECT_DOUBLE_EQ(h.get().threshold, 0.73);
  // 0.29 × 100 is just below 29 in double arithmetic, so the slider lands on 28. The pair does not
  // echo back, which is why spin and record stay at 0.29.
  thr_sp->setValue(0.29);
  EXPECT_EQ(thr_sl->value(), 28);  // truncated, while the record keeps the spin box's 0.29
  EXPECT_DOUBLE_EQ(h.get().threshold, 0.29);
  // Position 20 ends as 8 in both spin box and record. A spin value of 0 ends as 1, with the
  // slider following, so zero faces is not recorded here.
  maxf_sl->setValue(20);
  EXPECT_EQ(maxf_sp->value(), 8);
  EXPECT_EQ(h.get().max_faces, 8);
  maxf_sp->setValue(0);
  EXPECT_EQ(h.get().max_faces, 1);
  EXPECT_EQ(maxf_sl->value(), 1);
}

// Snapshotting entries before the changes and comparing after shows these controls are left out of
// get(); the algorithm combo also carries no item data at all.
TEST(DetectorPanel, AlgorithmAndSmoothingFeedNothing) {
  DetectorPanelHandles h = _panel_detector();
  Page page(h.page);
  auto* algo = role<QComboBox>(h.page, "det_type_cb");
  auto* smooth_sp = role<QSpinBox>(h.page, "smooth_sp");
  ASSERT_TRUE(algo && smooth_sp);
  EXPECT_EQ(algo->count(), 3);
  EXPECT_EQ(algo->currentText(), "YoloV5Face");
  EXPECT_FALSE(algo->currentData().isValid());
  EXPECT_EQ(smooth_sp->minimum(), 1);
  EXPECT_EQ(smooth_sp->maximum(), 50);
  const RecordEntries before = h.get().entries();
  algo->setCurrentIndex(2);
  smooth_sp->setValue(37);
  expect_entries(h.get().entries(), before);
}

TEST(MarkerPanel, PageOnlyWithItsControls) {
  // _panel_marker returns only the page, with no get(), so its controls are reached by role tags
  // alone.
  Page page(_panel_marker());
  ASSERT_NE(qobject_cast<QScrollArea*>(page.get()), nullptr);
  auto* mrk = role<QComboBox>(page.get(), "mrk_cb");
  auto* cov_sl = role<QSlider>(page.get(), "cov_sl");
  auto* cov_sp = role<QDoubleSpinBox>(page.get(), "cov_sp");
  auto* smooth_sp = role<QSpinBox>(page.get(), "smooth_sp");
  auto* info = role<QLabel>(page.get(), "info");
  ASSERT_TRUE(mrk && cov_sl && cov_sp && smooth_sp && info);
  EXPECT_EQ(mrk->currentText(), "InsightFace 2D106");
  EXPECT_DOUBLE_EQ(cov_sp->value(), 2.2);
  // Coverage uses a slider scale of 10: 2.2 sits at 22, the maximum 40 stands for 4.0, and 35
  // reads back as 3.5.
  EXPECT_EQ(cov_sl->value(), 22);
  EXPECT_EQ(cov_sl->maximum(), 40);
  cov_sl->setValue(35);
  EXPECT_DOUBLE_EQ(cov_sp->value(), 3.5);
  EXPECT_EQ(smooth_sp->value(), 0);
  // The spin box clamps 99 to its maximum of 50.
  smooth_sp->setValue(99);
  EXPECT_EQ(smooth_sp->value(), 50);
  EXPECT_TRUE(info->wordWrap());
}

TEST(MarkerPanel, ControlsFeedNoRecordAndAreNotLinkedToTheAligner) {
  DetectorPanelHandles det = _panel_detector();
  AlignerPanelHandles aln = _panel_aligner();
  MergerPanelHandles mrg = _panel_merger();
  Page p1(det.page), p2(aln.page), p3(mrg.page), marker(_panel_marker());
  const RecordEntries d0 = det.get().entries(), a0 = aln.get().entries(), m0 = mrg.get().entries();
  role<QComboBox>(marker.get(), "mrk_cb")->setCurrentIndex(2);
  role<QDoubleSpinBox>(marker.get(), "cov_sp")->setValue(3.9);
  role<QSpinBox>(marker.get(), "smooth_sp")->setValue(12);
  expect_entries(det.get().entries(), d0);
  expect_entries(aln.get().entries(), a0);
  expect_entries(mrg.get().entries(), m0);
  // role is given the aligner page as root, and the marker's cov_sp keeps 3.9, so the two widgets
  // sharing the tag are independent.
  role<QDoubleSpinBox>(aln.page, "cov_sp")->setValue(6.0);
  EXPECT_DOUBLE_EQ(role<QDoubleSpinBox>(marker.get(), "cov_sp")->value(), 3.9);
}

TEST(AlignerPanel, DefaultRecordAndPairs) {
  AlignerPanelHandles h = _panel_aligner();
  Page page(h.page);
  expect_entries(h.get().entries(), {{"coverage", 2.2}, {"x_offset", 0.0}, {"y_offset", 0.0}});
  auto* xo_sp = role<QDoubleSpinBox>(h.page, "xo_sp");
  auto* xo_sl = role<QSlider>(h.page, "xo_sl");
  auto* cov_sl = role<QSlider>(h.page, "cov_sl");
  auto* cov_sp = role<QDoubleSpinBox>(h.page, "cov_sp");
  ASSERT_TRUE(xo_sp && xo_sl && cov_sl && cov_sp);
  // stepUp moves by the spin's single step, 0.05 here, and the scale-100 slider follows to 5.
  xo_sp->stepUp();
  EXPECT_DOUBLE_EQ(h.get().x_offset, 0.05);
  EXPECT_EQ(xo_sl->value(), 5);
  // Offsets run past ±1: slider -137 gives -1.37 in both spin and record.
  xo_sl->setValue(-137);
  EXPECT_DOUBLE_EQ(xo_sp->value(), -1.37);
  EXPECT_DOUBLE_EQ(h.get().x_offset, -1.37);
  // Aligner coverage also uses scale 10, so the slider maximum reads as 8.0. A spin value of 0.0
  // clamps to the 0.1 minimum.
  cov_sl->setValue(cov_sl->maximum());
  EXPECT_DOUBLE_EQ(cov_sp->value(), 8.0);
  cov_sp->setValue(0.0);
  EXPECT_DOUBLE_EQ(h.get().coverage, 0.1);
  // -10.0 × 100 puts the y slider at -1000.
  role<QDoubleSpinBox>(h.page, "yo_sp")->setValue(-10.0);
  EXPECT_EQ(role<QSlider>(h.page, "yo_sl")->value(), -1000);
  EXPECT_DOUBLE_EQ(h.get().y_offset, -10.0);
}

TEST(AlignerPanel, ModeResolutionAndBoxesFeedNothing) {
  AlignerPanelHandles h = _panel_aligner();
  Page page(h.page);
  auto* mode = role<QComboBox>(h.page, "mode_cb");
  auto* res = role<QSpinBox>(h.page, "res_sp");
  auto* excl = role<QCheckBox>(h.page, "excl_chk");
  auto* head = role<QCheckBox>(h.page, "head_chk");
  auto* freeze = role<QCheckBox>(h.page, "freeze_chk");
  ASSERT_TRUE(mode && res && excl && head && freeze);
  // Unlike the detector's algorithm list, the mode combo does carry item data, yet its choice
  // still stays out of the record.
  EXPECT_EQ(mode->currentData().toString(), "from_points");
  EXPECT_EQ(res->value(), 224);
  EXPECT_EQ(res->singleStep(), 16);
  EXPECT_TRUE(excl->isChecked());
  EXPECT_FALSE(head->isChecked());
  EXPECT_FALSE(freeze->isChecked());
  const RecordEntries before = h.get().entries();
  mode->setCurrentIndex(2);
  res->setValue(512);
  excl->setChecked(false);
  head->setChecked(true);
  freeze->setChecked(true);
  expect_entries(h.get().entries(), before);
}

TEST(MergerPanel, DefaultRecord) {
  MergerPanelHandles h = _panel_merger();
  Page page(h.page);
  // Eighteen entries in merger order; these are also the last eighteen names of the frame record's
  // default order.
  expect_entries(h.get().entries(), {{"use_dfm_mask", true},
                                     {"use_src_mask", true},
                                     {"keep_tongue", false},
                                     {"keep_teeth", false},
                                     {"erode_amount", 5},
                                     {"blur_amount", 29},
                                     {"upper_face_shrink", 0},
                                     {"lower_face_shrink", 0},
                                     {"amf_factor", 0.0},
                                     {"face_opacity", 1.0},
                                     {"face_scale", 1.0},
                                     {"face_pos_x", 0.0},
                                     {"face_pos_y", 0.0},
                                     {"color_compression", 0.0},
                                     {"color_transfer", std::string("none")},
                                     {"superres", std::string("none")},
                                     {"interp", std::string("bilinear")},
                                     {"no_face_action", std::string("origin_frame")}});
}

// Three lists are plain text and yield what is shown, while the no-face list maps its labels to
// data values.
TEST(MergerPanel, TextEntriesAndDataEntries) {
  MergerPanelHandles h = _panel_merger();
  Page page(h.page);
  auto* nf = role<QComboBox>(h.page, "nf_cb");
  auto* ct = role<QComboBox>(h.page, "ct_cb");
  auto* sr = role<QComboBox>(h.page, "sr_cb");
  auto* ip = role<QComboBox>(h.page, "ip_cb");
  ASSERT_TRUE(nf && ct && sr && ip);
  // setCurrentText selects the item shown with that text, and get() returns that item's data,
  // "black_frame", not the label.
  nf->setCurrentText("黑帧");
  EXPECT_EQ(h.get().no_face_action, "black_frame");
  nf->setCurrentText("最后帧");
  EXPECT_EQ(h.get().no_face_action, "last_frame");
  ct->setCurrentText("rct");
  EXPECT_EQ(h.get().color_transfer, "rct");
  ip->setCurrentText("lanczos4");
  EXPECT_EQ(h.get().interp, "lanczos4");
  sr->setCurrentText("cf");
  EXPECT_EQ(h.get().superres, "cf");
  // The text lists carry no data: their record entries come from what is shown.
  EXPECT_FALSE(ct->currentData().isValid());
  EXPECT_FALSE(ip->currentData().isValid());
  // Data lists whose shown text differs from the data: the data wins.
  nf->setItemText(0, "changed");
  nf->setCurrentIndex(0);
  EXPECT_EQ(h.get().no_face_action, "origin_frame");
}

TEST(MergerPanel, PairsIntegersAndIndependentRecords) {
  MergerPanelHandles h = _panel_merger();
  Page page(h.page);
  // Both integer sliders clamp out-of-range positions, so -1000 and 1000 come out as erode -40 and
  // blur 80.
  role<QSlider>(h.page, "erode_sl")->setValue(-1000);
  EXPECT_EQ(h.get().erode_amount, -40);
  role<QSlider>(h.page, "blur_sl")->setValue(1000);
  EXPECT_EQ(h.get().blur_amount, 80);
  auto* cc_sp = role<QDoubleSpinBox>(h.page, "cc_sp");
  // Colour compression uses scale 10 (12.5 → 125), face position x uses scale 1000 (0.125 → 125),
  // and face scale uses scale 100 (73 → 0.73).
  cc_sp->setValue(12.5);
  EXPECT_DOUBLE_EQ(h.get().color_compression, 12.5);
  EXPECT_EQ(role<QSlider>(h.page, "cc_sl")->value(), 125);
  role<QDoubleSpinBox>(h.page, "fx_sp")->setValue(0.125);
  EXPECT_DOUBLE_EQ(h.get().face_pos_x, 0.125);
  EXPECT_EQ(role<QSlider>(h.page, "fx_sl")->value(), 125);
  role<QSlider>(h.page, "fs_sl")->setValue(73);
  EXPECT_DOUBLE_EQ(role<QDoubleSpinBox>(h.page, "fs_sp")->value(), 0.73);
  EXPECT_DOUBLE_EQ(h.get().face_scale, 0.73);
  role<QCheckBox>(h.page, "dfm_mask_chk")->setChecked(false);
  role<QCheckBox>(h.page, "src_mask_chk")->setChecked(false);
  // Each record is its own copy: setting a's blur to 3 leaves both b and the next get() at 80.
  MergerSettings a = h.get(), b = h.get();
  EXPECT_FALSE(a.use_dfm_mask);
  EXPECT_FALSE(a.use_src_mask);
  expect_entries(a.entries(), b.entries());
  a.blur_amount = 3;
  EXPECT_EQ(b.blur_amount, 80);
  EXPECT_EQ(h.get().blur_amount, 80);
}

TEST(MergerPanel, RealtimeSegmentationFeedsNothing) {
  MergerPanelHandles h = _panel_merger();
  Page page(h.page);
  auto* seg = role<QCheckBox>(h.page, "realtime_seg_chk");
  ASSERT_TRUE(seg);
  EXPECT_TRUE(seg->isChecked());
  const RecordEntries before = h.get().entries();
  // Unchecking a box that starts checked still leaves every entry as it was.
  seg->setChecked(false);
  expect_entries(h.get().entries(), before);
}

// Spin box set to a value puts the slider at trunc(value × scale); slider set to a position
// puts the spin box at position / scale. One table across the panels' real pairs; each spin
// value differs from what the previous row left, so every step really moves the pair.
TEST(FacePanels, RealPairsStayInStep) {
  // Unlike the fine-tune rows, slider 57 on the threshold pair leaves the spin at 0.57 rather than
  // echoing through truncation to 0.56, so these panel pairs feed no change back.
  DetectorPanelHandles det = _panel_detector();
  AlignerPanelHandles aln = _panel_aligner();
  MergerPanelHandles mrg = _panel_merger();
  Page p1(det.page), p2(aln.page), p3(mrg.page), marker(_panel_marker());
  struct Case {
    QWidget* page;
    const char* sl;
    const char* sp;
    double spin;
    int slider_after_spin;
    int slider;
    double spin_after_slider;
  } cases[] = {
      {det.page, "thr_sl", "thr_sp", 0.29, 28, 57, 0.57},
      {det.page, "thr_sl", "thr_sp", 0.58, 57, 100, 1.0},
      {det.page, "thr_sl", "thr_sp", 0.57, 56, 1, 0.01},
      {aln.page, "cov_sl", "cov_sp", 2.3, 23, 79, 7.9},
      {aln.page, "yo_sl", "yo_sp", -0.29, -28, -5, -0.05},
      {marker.get(), "cov_sl", "cov_sp", 0.7, 7, 11, 1.1},
      {mrg.page, "op_sl", "op_sp", 0.29, 28, 33, 0.33},
      {mrg.page, "amf_sl", "amf_sp", -0.57, -56, -100, -1.0},
      {mrg.page, "cc_sl", "cc_sp", 59.5, 595, 1, 0.1},
      {mrg.page, "fy_sl", "fy_sp", -0.005, -5, 499, 0.499},
      {mrg.page, "fs_sl", "fs_sp", 1.5, 150, 50, 0.5},
  };
  // Per-row traces: thr 0.58 × 100 falls just short of 58, giving 57, and yo -0.29 truncates
  // toward zero to -28. cov and cc use scale 10 (2.3 → 23, 59.5 → 595), fy uses scale 1000 (-0.005
  // → -5), and the rest use scale 100.
  for (const Case& c : cases) {
    auto* sl = role<QSlider>(c.page, c.sl);
    auto* sp = role<QDoubleSpinBox>(c.page, c.sp);
    ASSERT_TRUE(sl && sp);
    // Spin first, then slider, so each row checks both directions of the same pair.
    sp->setValue(c.spin);
    EXPECT_EQ(sl->value(), c.slider_after_spin) << c.sp << " " << c.spin;
    sl->setValue(c.slider);
    EXPECT_DOUBLE_EQ(sp->value(), c.spin_after_slider) << c.sl << " " << c.slider;
  }
}

}  // namespace
}  // namespace velm
