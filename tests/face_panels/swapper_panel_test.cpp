// Swapper panel: default record, device choice, face filter, colour reset, morph switch,
// tooltips and the controls that never reach the face engine.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <type_traits>

#include "face_panels/face_panels.h"
#include "face_panels/frame_params_build.h"
#include "face_panels/panel_test_util.h"
#include "outside/lang.h"
#include "outside/registry.h"
#include "support/fake_engine.h"

namespace velm {
namespace {

using testing::expect_entries;
using testing::Page;
using testing::role;

// The handles' members, in order, as the window unpacks them.
static_assert(std::is_same_v<decltype(SwapperPanelHandles::page), QWidget*>);
// Each handle member's type is checked at compile time. Changing a getter's return type or a
// member's widget class breaks the build here before it breaks the caller that unpacks the
// handles.
static_assert(std::is_same_v<decltype(SwapperPanelHandles::get_mdl), std::function<ModelChoice()>>);
static_assert(std::is_same_v<decltype(SwapperPanelHandles::info_lbl), QLabel*>);
static_assert(std::is_same_v<decltype(SwapperPanelHandles::load_btn), QPushButton*>);
static_assert(std::is_same_v<decltype(SwapperPanelHandles::dev_cb), QComboBox*>);
static_assert(std::is_same_v<decltype(SwapperPanelHandles::get), std::function<SwapperSettings()>>);
static_assert(std::is_same_v<decltype(SwapperPanelHandles::enable_morph), std::function<void(bool)>>);
static_assert(std::is_same_v<decltype(SwapperPanelHandles::model_cb), QComboBox*>);
static_assert(std::is_same_v<decltype(SwapperPanelHandles::set_face_snap),
                             std::function<void(const cv::Mat&)>>);

// Test fixture that builds a fresh swapper panel per test. It defaults to a single CPU device and
// a model directory path that nothing here creates.
struct Swapper {
  // With no directory given, the panel looks in an "absent" subfolder of the temporary directory.
  // This lets the tests start from a model list holding only its placeholder.
  explicit Swapper(const QStringList& devices = {"CPU"}, const QString& dir = QString())
      : h(_panel_swapper(devices, dir.isEmpty() ? tmp.path() + "/absent" : dir, "QDialog{}")),
        page(h.page) {}
  // Declared before h because members initialise in declaration order. tmp must already exist when
  // h's initialiser calls tmp.path(); moving it below h would read an unconstructed object.
  QTemporaryDir tmp;
  SwapperPanelHandles h;
  Page page;
};

// A fresh panel's record, field by field. morph_factor 0.75 corresponds to the morph slider's
// starting value of 75, checked further down.
TEST(SwapperPanel, DefaultRecord) {
  Swapper s;
  // The page handed to the window is the scroll area itself, not a widget inside it.
  EXPECT_NE(qobject_cast<QScrollArea*>(s.h.page), nullptr);
  expect_entries(s.h.get().entries(), {{"morph_factor", 0.75},
                                       {"presharpen", 0.0},
                                       {"two_pass", false},
                                       {"swap_all_faces", false},
                                       {"face_id", 0},
                                       {"pre_gamma_r", 1.0},
                                       {"pre_gamma_g", 1.0},
                                       {"pre_gamma_b", 1.0},
                                       {"post_gamma_r", 1.0},
                                       {"post_gamma_g", 1.0},
                                       {"post_gamma_b", 1.0},
                                       {"sharpen", 2},
                                       {"red_corr", 0},
                                       {"green_corr", 0},
                                       {"blue_corr", 0},
                                       {"face_filter", std::string("largest")},
                                       {"morph_enabled", true}});
  // get builds a new value on each call. Editing one copy leaves the other, and the panel,
  // untouched.
  SwapperSettings a = s.h.get(), b = s.h.get();
  a.face_id = 5;
  EXPECT_EQ(b.face_id, 0);
}

TEST(SwapperPanel, ModelGroupAtBuild) {
  Swapper s;
  // Before any model is loaded, the label shows the "not loaded" text.
  EXPECT_EQ(s.h.info_lbl->text(), t("swap_not_loaded"));
  EXPECT_TRUE(s.h.info_lbl->wordWrap());
  // Plain text, so a model name or error containing markup is shown literally.
  EXPECT_EQ(s.h.info_lbl->textFormat(), Qt::PlainText);
  EXPECT_EQ(s.h.load_btn->text(), t("swap_load_btn"));
  EXPECT_EQ(s.h.load_btn->objectName(), "gbtn");
  // The missing directory yields no models, so only the placeholder entry is listed.
  EXPECT_EQ(s.h.model_cb->count(), 1);
  EXPECT_EQ(s.h.model_cb->currentText(), t("swap_select_model"));
  auto* browse = role<QPushButton>(s.h.page, "browse_btn");
  auto* ref = role<QPushButton>(s.h.page, "ref_btn");
  ASSERT_TRUE(browse && ref);
  EXPECT_EQ(browse->text(), "📂");
  EXPECT_EQ(ref->text(), "↻");
  EXPECT_EQ(browse->objectName(), "abtn");
  EXPECT_EQ(browse->maximumWidth(), 28);
}

// Device list handling: an empty list falls back to one "CPU" entry, and any given list is shown
// in order. The first entry is always selected initially.
TEST(SwapperPanel, DeviceChoice) {
  struct Case {
    QStringList devices;
    QStringList shown;
  } cases[] = {
      {{}, {"CPU"}},
      {{"CUDA:0", "CPU"}, {"CUDA:0", "CPU"}},
      {{"CPU"}, {"CPU"}},
  };
  for (const Case& c : cases) {
    Swapper s(c.devices);
    QStringList shown;
    for (int i = 0; i < s.h.dev_cb->count(); ++i) shown << s.h.dev_cb->itemText(i);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(s.h.dev_cb->currentIndex(), 0);
    const ModelChoice m = s.h.get_mdl();
    EXPECT_EQ(m.device, c.shown.first());
    // With only the placeholder chosen, get_mdl reports an empty path.
    EXPECT_EQ(m.path, "");
  }
  // Moving the combo to index 1 changes the reported device, so get_mdl reads the combo when
  // called, not at build time.
  Swapper s({"CUDA:0", "CPU"});
  s.h.dev_cb->setCurrentIndex(1);
  EXPECT_EQ(s.h.get_mdl().device, "CPU");
}

// The filter's value comes from each item's data, not its label. Item 7's visible text is a
// sentence, yet it yields "random".
TEST(SwapperPanel, FaceFilterYieldsItemData) {
  Swapper s;
  auto* filter = role<QComboBox>(s.h.page, "filter_cb");
  ASSERT_TRUE(filter);
  const char* values[] = {"largest", "smallest", "center", "left", "right", "top", "bottom", "random"};
  ASSERT_EQ(filter->count(), 8);
  EXPECT_EQ(filter->itemText(7), "随机人脸（每帧随机选取一张人脸替换）");
  for (int i = 0; i < 8; ++i) {
    filter->setCurrentIndex(i);
    EXPECT_EQ(s.h.get().face_filter, values[i]);
  }
  // An added item with no data, and then with a null-string data value, both fall back to
  // "largest".
  filter->addItem("no data");
  filter->setCurrentIndex(8);
  EXPECT_EQ(s.h.get().face_filter, "largest");
  filter->setItemData(8, QString());
  EXPECT_EQ(s.h.get().face_filter, "largest");
}

TEST(SwapperPanel, PairsAndIntegerEntries) {
  Swapper s;
  auto* mf_sl = role<QSlider>(s.h.page, "mf_sl");
  auto* mf_sp = role<QDoubleSpinBox>(s.h.page, "mf_sp");
  ASSERT_TRUE(mf_sl && mf_sp);
  // Slider and spin box are paired in hundredths: the default 0.75 shows as 75, and slider 37
  // reads back as 0.37.
  EXPECT_EQ(mf_sl->value(), 75);
  mf_sl->setValue(37);
  EXPECT_DOUBLE_EQ(s.h.get().morph_factor, 0.37);
  mf_sp->setValue(0.5);
  EXPECT_EQ(mf_sl->value(), 50);
  // A spin value of 0.29 puts the slider at 28, not 29, which fits a truncating conversion (0.29 *
  // 100 is 28.999... in double). The record still reads 0.29, so it follows the spin box here.
  mf_sp->setValue(0.29);
  EXPECT_EQ(mf_sl->value(), 28);
  EXPECT_DOUBLE_EQ(s.h.get().morph_factor, 0.29);
  struct Gamma {
    const char* sl;
    const char* sp;
  } gammas[] = {{"pr_sl", "pr_sp"}, {"pgg_sl", "pgg_sp"}, {"pb_sl", "pb_sp"},
                {"qr_sl", "qr_sp"}, {"qg_sl", "qg_sp"},   {"qb_sl", "qb_sp"}};
  // Every gamma slider spans 1..400, meaning 0.01..4.00, starts at 100 (1.0), and its spin box
  // steps by 0.02.
  for (const Gamma& g : gammas) {
    auto* sl = role<QSlider>(s.h.page, g.sl);
    auto* sp = role<QDoubleSpinBox>(s.h.page, g.sp);
    ASSERT_TRUE(sl && sp);
    EXPECT_EQ(sl->minimum(), 1);
    EXPECT_EQ(sl->maximum(), 400);
    EXPECT_EQ(sl->value(), 100);
    EXPECT_DOUBLE_EQ(sp->singleStep(), 0.02);
  }
  // pgg slider 257 gives pre_gamma_g 2.57, and ps slider 300 gives presharpen 3.0, so both are in
  // hundredths.
  role<QSlider>(s.h.page, "pgg_sl")->setValue(257);
  role<QDoubleSpinBox>(s.h.page, "qb_sp")->setValue(0.01);
  role<QSlider>(s.h.page, "ps_sl")->setValue(300);
  // Asking for face id 40 yields 16, so the spin box clamps to its maximum.
  role<QSpinBox>(s.h.page, "face_id_sp")->setValue(40);
  role<QSlider>(s.h.page, "rc_sl")->setValue(-100);
  // The blue correction spin box holds whole values; 42 reaches blue_corr as the integer 42.
  role<QDoubleSpinBox>(s.h.page, "bc_sp")->setValue(42);
  role<QSlider>(s.h.page, "sharp_sl")->setValue(0);
  role<QCheckBox>(s.h.page, "two_pass_chk")->setChecked(true);
  role<QCheckBox>(s.h.page, "swap_all_chk")->setChecked(true);
  const SwapperSettings r = s.h.get();
  EXPECT_DOUBLE_EQ(r.pre_gamma_g, 2.57);
  EXPECT_DOUBLE_EQ(r.post_gamma_b, 0.01);
  EXPECT_DOUBLE_EQ(r.presharpen, 3.0);
  EXPECT_EQ(r.face_id, 16);
  EXPECT_EQ(r.red_corr, -100);
  EXPECT_EQ(r.blue_corr, 42);
  EXPECT_EQ(r.sharpen, 0);
  EXPECT_TRUE(r.two_pass);
  EXPECT_TRUE(r.swap_all_faces);
}

// The colour reset button restores sharpen to 2 and the three corrections to 0. Every other edited
// control keeps its value.
TEST(SwapperPanel, ColourResetTouchesOnlySharpenAndCorrections) {
  Swapper s;
  role<QDoubleSpinBox>(s.h.page, "sharp_sp")->setValue(9);
  role<QDoubleSpinBox>(s.h.page, "rc_sp")->setValue(-30);
  role<QDoubleSpinBox>(s.h.page, "gc_sp")->setValue(31);
  role<QDoubleSpinBox>(s.h.page, "bc_sp")->setValue(77);
  role<QDoubleSpinBox>(s.h.page, "mf_sp")->setValue(0.4);
  role<QDoubleSpinBox>(s.h.page, "ps_sp")->setValue(1.5);
  role<QDoubleSpinBox>(s.h.page, "pr_sp")->setValue(2.0);
  role<QDoubleSpinBox>(s.h.page, "qg_sp")->setValue(3.0);
  role<QSpinBox>(s.h.page, "face_id_sp")->setValue(3);
  role<QComboBox>(s.h.page, "filter_cb")->setCurrentIndex(4);
  role<QCheckBox>(s.h.page, "morph_chk")->setChecked(false);
  role<QCheckBox>(s.h.page, "two_pass_chk")->setChecked(true);
  role<QCheckBox>(s.h.page, "autosave_chk")->setChecked(true);
  // The expected record is taken after all edits, so only the four reset fields differ from the
  // record as it stood.
  SwapperSettings want = s.h.get();
  want.sharpen = 2;
  want.red_corr = want.green_corr = want.blue_corr = 0;
  role<QPushButton>(s.h.page, "reset_clr_btn")->click();
  expect_entries(s.h.get().entries(), want.entries());
  EXPECT_EQ(role<QSlider>(s.h.page, "sharp_sl")->value(), 2);
  EXPECT_EQ(role<QSlider>(s.h.page, "rc_sl")->value(), 0);
  EXPECT_EQ(role<QSlider>(s.h.page, "bc_sl")->value(), 0);
  // The auto-save box is not in the record, so it is checked directly; the reset leaves it
  // checked.
  EXPECT_TRUE(role<QCheckBox>(s.h.page, "autosave_chk")->isChecked());
}

// Switching morphing off disables both morph controls, swaps their tooltip and sets the factor and
// slider to 0.
TEST(SwapperPanel, EnableMorphOffThenOn) {
  Swapper s;
  auto* mf_sl = role<QSlider>(s.h.page, "mf_sl");
  auto* mf_sp = role<QDoubleSpinBox>(s.h.page, "mf_sp");
  ASSERT_TRUE(mf_sl && mf_sp);
  EXPECT_EQ(mf_sl->toolTip(), t("swap_morph_tip"));
  EXPECT_EQ(mf_sp->toolTip(), t("swap_morph_tip"));
  s.h.enable_morph(false);
  EXPECT_FALSE(mf_sl->isEnabled());
  EXPECT_FALSE(mf_sp->isEnabled());
  EXPECT_EQ(mf_sl->toolTip(), t("swap_morph_unsupported"));
  EXPECT_EQ(mf_sp->toolTip(), t("swap_morph_unsupported"));
  EXPECT_DOUBLE_EQ(s.h.get().morph_factor, 0.0);
  EXPECT_EQ(mf_sl->value(), 0);
  s.h.enable_morph(true);
  EXPECT_TRUE(mf_sl->isEnabled());
  EXPECT_TRUE(mf_sp->isEnabled());
  // Switching morphing back on clears the tooltip to empty rather than restoring the morph tip.
  // The factor stays 0.
  EXPECT_EQ(mf_sl->toolTip(), "");
  EXPECT_EQ(mf_sp->toolTip(), "");
  EXPECT_DOUBLE_EQ(s.h.get().morph_factor, 0.0);  // stays until the operator moves it
  // Slider 60 gives 0.6, and a repeated switch-on does not reset it.
  mf_sl->setValue(60);
  EXPECT_DOUBLE_EQ(s.h.get().morph_factor, 0.6);
  s.h.enable_morph(true);  // a value the operator set survives a switch on
  EXPECT_DOUBLE_EQ(s.h.get().morph_factor, 0.6);
}

// The colour-correction pairs carry their tooltip on the slider only; the swapper's own pairs
// carry it on both slider and spin box.
TEST(SwapperPanel, TooltipPlacement) {
  Swapper s;
  struct Case {
    const char* sl;
    const char* sp;
    const char* tip;
    bool on_spin;
  } cases[] = {
      {"sharp_sl", "sharp_sp", "blend_sharpen_tip", false},
      {"rc_sl", "rc_sp", "blend_red_tip", false},
      {"gc_sl", "gc_sp", "blend_green_tip", false},
      {"bc_sl", "bc_sp", "blend_blue_tip", false},
      {"mf_sl", "mf_sp", "swap_morph_tip", true},
      {"ps_sl", "ps_sp", "swap_presharpen_tip", true},
      {"pr_sl", "pr_sp", "pre_gamma_r_tip", true},
      {"qb_sl", "qb_sp", "post_gamma_b_tip", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(role<QSlider>(s.h.page, c.sl)->toolTip(), t(c.tip)) << c.sl;
    EXPECT_EQ(role<QDoubleSpinBox>(s.h.page, c.sp)->toolTip(), c.on_spin ? t(c.tip) : QString()) << c.sp;
  }
}

// The face filter, the morph box, the auto-save box, the fine-tune dialog and the snapshot
// strip never reach the face engine's record.
TEST(SwapperPanel, ControlsOutsideTheEngineRecordChangeNoFrameParams) {
  // Frame parameters are built from default detector, aligner and merger settings plus the panel's
  // record.
  Swapper s;
  const DetectorSettings det;
  const AlignerSettings aln;
  const MergerSettings mrg;
  // The lambda calls s.h.get() again on every use, so each call sees the panel's current state.
  auto params = [&] { return build_frame_params(det, aln, s.h.get(), mrg, false, "merged").entries(); };
  const auto before = params();
  role<QComboBox>(s.h.page, "filter_cb")->setCurrentIndex(7);
  role<QCheckBox>(s.h.page, "morph_chk")->setChecked(false);
  role<QCheckBox>(s.h.page, "autosave_chk")->setChecked(true);
  // The fine-tune button opens a dialog owned by the page, which findChild then locates.
  role<QPushButton>(s.h.page, "fine_btn")->click();
  QDialog* dlg = s.h.page->findChild<QDialog*>();
  ASSERT_NE(dlg, nullptr);
  role<QDoubleSpinBox>(dlg, "spx")->setValue(0.5);
  role<QDoubleSpinBox>(dlg, "sprt")->setValue(-20);
  role<QPushButton>(s.h.page, "add_face_btn")->click();
  // A 40x60 three-channel snapshot is handed to the strip.
  s.h.set_face_snap(cv::Mat(40, 60, CV_8UC3, cv::Scalar(1, 2, 3)));
  // The frame parameters are unchanged even though the record's face_filter and morph_enabled did
  // change. build_frame_params therefore leaves those fields out.
  expect_entries(params(), before);
  const SwapperSettings r = s.h.get();
  EXPECT_EQ(r.face_filter, "random");
  EXPECT_FALSE(r.morph_enabled);
  dlg->close();
}

TEST(SwapperPanel, AvailableDevicesFallBackToCpu) {
  // Nothing that offers the engine's interface is registered under its name: the bind fails.
  QObject not_an_engine;
  // A plain QObject is registered under the engine's name, so the bind fails and the device list
  // falls back to CPU alone.
  outside::Registry::instance().register_component(outside::kFaceEngineName, &not_an_engine);
  EXPECT_EQ(available_face_devices(), QStringList{"CPU"});
  // Unregistered afterwards so no later test finds this object under the engine's name.
  outside::Registry::instance().unregister_component(outside::kFaceEngineName);
}

TEST(SwapperPanel, AvailableDevicesComeFromTheEngine) {
  testing::ScopedFakeEngine engine;
  // The fake engine's scripted device list is returned unchanged and in order.
  engine->script.devices = QStringList{"CUDA:0", "CUDA:1", "CPU"};
  EXPECT_EQ(available_face_devices(), (QStringList{"CUDA:0", "CUDA:1", "CPU"}));
  // An engine reporting no devices still ends with exactly one CPU entry in the panel's combo.
  engine->script.devices = QStringList();
  Swapper s(available_face_devices());
  EXPECT_EQ(s.h.dev_cb->count(), 1);
  EXPECT_EQ(s.h.get_mdl().device, "CPU");
}

}  // namespace
}  // namespace velm
