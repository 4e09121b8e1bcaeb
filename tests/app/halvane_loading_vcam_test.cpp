// The window's model-loading handlers with the real swapper panel, and the window's virtual-camera
// steps, on the fake engine and the fake virtual-camera component.
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <gtest/gtest.h>
#include <memory>

#include "app/halvane.h"
#include "app/model_load_worker.h"
#include "common/dialogs.h"
#include "face_panels/face_panels.h"
#include "support/env.h"
#include "support/fake_vcam.h"
#include "support/window_env.h"

namespace velm {
namespace {

using testing::ConsoleCapture;
using testing::ScopedFakeVcam;
using testing::wait_until;
using testing::WindowEnv;

// A window whose swapper panel is built and stored the way the window builder stores it.
class HalvaneLoadTest : public ::testing::Test {
 protected:
  // Makes two empty model files so the model combo lists them; by the tests below, index 0 means
  // no model chosen and index 1 loads alpha.dfm. The page stays owned by page_, and the window
  // gets only the panel's handles.
  void SetUp() override {
    QDir().mkpath(DFM_DIR);
    for (const char* name : {"alpha.dfm", "beta.dfm"}) {
      QFile f(QDir(DFM_DIR).filePath(name));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    win_ = std::make_unique<Halvane>();
    SwapperPanelHandles h = _panel_swapper({"CPU", "CUDA:0"}, DFM_DIR);
    page_.reset(h.page);
    win_->_get_mdl = h.get_mdl;
    win_->_info_lbl = h.info_lbl;
    win_->_load_btn = h.load_btn;
    win_->_get_swp = h.get;
    win_->_enable_morph = h.enable_morph;
    dev_cb_ = h.dev_cb;
    model_cb_ = h.model_cb;
    QObject::connect(h.load_btn, &QPushButton::clicked, win_.get(), [w = win_.get()] { w->_on_load(); });
  }
  void TearDown() override {
    // Waits for load workers still running and lets their queued results arrive before the fixture
    // members are destroyed.
    ModelLoadWorker::wait_all(testing::kEventWaitMs);
    testing::pump_events(20);
  }
  void choose(const QString& device, int model_index) {
    dev_cb_->setCurrentText(device);
    model_cb_->setCurrentIndex(model_index);
  }
  void click() { win_->_load_btn->click(); }
  // A load is over when the button is enabled again and shows its normal text.
  bool idle() { return win_->_load_btn->isEnabled() && win_->_load_btn->text() == t("swap_load_btn"); }
  QString info() { return win_->_info_lbl->text(); }
  QString status() { return win_->statusBar()->currentMessage(); }
  // The morph-factor spin box: the panel's only one that ends at 1.0.
  QDoubleSpinBox* morph_spin() {
    for (auto* sp : page_->findChildren<QDoubleSpinBox*>())
      if (sp->maximum() == 1.0 && sp->minimum() == 0.0) return sp;
    return nullptr;
  }

  WindowEnv env_;
  ScopedRecordingDialogs dialogs_;
  std::unique_ptr<Halvane> win_;
  // Declared after win_, so the page and its widgets are destroyed before the window that holds
  // pointers into them.
  std::unique_ptr<QWidget> page_;
  QComboBox* dev_cb_ = nullptr;
  QComboBox* model_cb_ = nullptr;
};

}  // namespace

// Index 0 picks no model: only a warning dialog appears and no load starts, so the button is idle
// at once and no pipeline exists.
TEST_F(HalvaneLoadTest, NoModelChosenWarnsOnly) {
  choose("CPU", 0);
  click();
  const auto e = dialogs_->entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].text, t("status_model_not_ready"));
  EXPECT_EQ(info(), t("swap_not_loaded"));
  EXPECT_TRUE(idle());
  EXPECT_EQ(win_->_pipeline, nullptr);
}

TEST_F(HalvaneLoadTest, LoadedModelSwitchesTheMorphControl) {
  ASSERT_NE(morph_spin(), nullptr);
  for (bool morph : {false, true}) {
    SCOPED_TRACE(morph ? "with morph" : "without morph");
    // Each pass loads alpha.dfm again on the same engine, and the fake engine says whether the
    // model can morph; without morphing, the spin box is disabled, gives the reason in its
    // tooltip, and the factor reads 0.
    env_.engine()->script.morph = morph;
    choose("CPU", 1);
    click();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_EQ(info(), "fake model");
    EXPECT_EQ(status(), tf("status_model_loaded", QString("fake model")));
    EXPECT_EQ(morph_spin()->isEnabled(), morph);
    EXPECT_EQ(morph_spin()->toolTip(), morph ? QString() : t("swap_morph_unsupported"));
    if (!morph) {
      EXPECT_DOUBLE_EQ(win_->_get_swp().morph_factor, 0.0);
    }
    ASSERT_TRUE(win_->_pipeline);
    EXPECT_EQ(win_->_pipeline->_device_name(), "CPU");
  }
  EXPECT_TRUE(dialogs_->entries().empty());
  auto created = env_.engine()->created();
  ASSERT_EQ(created.size(), 1u) << "one engine, kept across loads";
  EXPECT_EQ(created[0]->loads(), (std::vector<QString>{QDir(DFM_DIR).filePath("alpha.dfm"),
                                                       QDir(DFM_DIR).filePath("alpha.dfm")}));
}

TEST_F(HalvaneLoadTest, FailedLoadShowsTheCriticalBox) {
  // The fake engine reports failure, so the info label and the status bar carry the failure text
  // and one critical box is shown.
  env_.engine()->script.load_result = false;
  choose("CPU", 2);
  click();
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(info(), "加载失败");
  EXPECT_EQ(status(), tf("status_model_failed", QString("加载失败")));
  const auto e = dialogs_->entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, "critical");
  EXPECT_EQ(e[0].title, t("status_load_failed_title"));
}

TEST_F(HalvaneLoadTest, DeviceSwitchDuringARunIsRefused) {
  choose("CPU", 1);
  click();
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  const FacePipelinePtr held = win_->_pipeline;
  // With a run marked as active, a load on another device is refused with a warning before any
  // worker starts, so the first model and pipeline stay.
  win_->_running = true;
  choose("CUDA:0", 2);
  click();
  EXPECT_TRUE(idle());
  EXPECT_EQ(info(), "fake model");
  EXPECT_EQ(win_->_pipeline, held);
  ASSERT_EQ(dialogs_->entries().size(), 1u);
  EXPECT_EQ(dialogs_->entries()[0].text, t("status_device_switch"));
  win_->_running = false;
}

TEST_F(HalvaneLoadTest, LoadDuringARunGoesIntoTheEngineTheRunUses) {
  // A run started without a model: the engine exists and is not ready.
  win_->_pipeline = make_face_pipeline("CPU");
  const FacePipelinePtr run_engine = win_->_pipeline;
  win_->_running = true;
  ASSERT_FALSE(run_engine->is_ready());
  choose("CPU", 1);
  click();
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(win_->_pipeline, run_engine);
  EXPECT_TRUE(run_engine->is_ready()) << "the running worker's engine turns ready";
  EXPECT_EQ(env_.engine()->created().size(), 1u);
  win_->_running = false;
}

TEST_F(HalvaneLoadTest, OverlappingLoadsKeepTheNewestAndReleaseTheRest) {
  // The delay keeps the first load running while the second one starts, so two workers exist at
  // once; in the end both are deleted, the label shows the newest result, and one engine serves
  // both.
  env_.engine()->script.load_delay_ms = 150;
  choose("CPU", 1);
  click();
  QPointer<ModelLoadWorker> first = win_->_lw;
  choose("CPU", 2);  // a change of the model choice while the first load runs
  win_->_on_load();
  QPointer<ModelLoadWorker> second = win_->_lw;
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.data(), second.data());
  ASSERT_TRUE(wait_until([&] { return first.isNull() && second.isNull(); }));
  EXPECT_TRUE(idle());
  EXPECT_EQ(info(), "fake model");
  EXPECT_EQ(env_.engine()->created().size(), 1u);
}

TEST_F(HalvaneLoadTest, ClosingTheWindowDuringALoadIsSafe) {
  env_.engine()->script.load_delay_ms = 100;
  choose("CPU", 1);
  click();
  QPointer<ModelLoadWorker> lw = win_->_lw;
  // The page goes first, then the window, while the 100 ms load is still running; the worker must
  // still finish and go away without showing any dialog.
  page_.reset();
  win_.reset();
  ASSERT_TRUE(ModelLoadWorker::wait_all(velm::testing::kEventWaitMs));
  ASSERT_TRUE(wait_until([&] { return lw.isNull(); }));
  EXPECT_TRUE(dialogs_->entries().empty());
}

TEST(HalvaneVcam, SendAndStopWorkOnTheWindowFields) {
  WindowEnv env;
  ScopedFakeVcam vcam;
  ConsoleCapture console;
  Halvane w;
  QLabel status_lbl;
  VcamSettings on;
  on.vcam = true;
  on.vcam_status_lbl = &status_lbl;
  w._get_vcam_settings = [&] { return on; };

  // Rows 720 by columns 1280, so the size recorded below is width first: SizePair(1280, 720).
  const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
  w._vcam_send(frame, VcamSettings{});  // an empty record counts as the switch off
  EXPECT_EQ(w._vcam, nullptr);
  EXPECT_TRUE(vcam->attempts.isEmpty());

  // The first frame with the switch on opens the camera, records the frame size, writes the fake
  // camera's ready text into the label and sends that frame.
  w._vcam_send(frame, on);
  ASSERT_NE(w._vcam, nullptr);
  EXPECT_EQ(w._vcam_size, SizePair(1280, 720));
  EXPECT_EQ(status_lbl.text(), "✓ Fake Cam");
  EXPECT_EQ(vcam->opened.at(0)->frames, 1);

  // Stopping closes the camera once, resets the size to (0, 0) and empties the label.
  w._vcam_close_on_stop();
  EXPECT_EQ(w._vcam, nullptr);
  EXPECT_EQ(w._vcam_size, SizePair(0, 0));
  EXPECT_EQ(status_lbl.text(), "");
  EXPECT_EQ(vcam->opened.at(0)->closes, 1);

  // Every open now fails: the send sets _vcam_fail, and the stop afterwards keeps both the flag
  // and the no-driver text.
  vcam->fail_all("none");
  w._vcam_send(frame, on);
  EXPECT_TRUE(w._vcam_fail);
  w._vcam_close_on_stop();
  EXPECT_EQ(status_lbl.text(), t("vcam_no_driver")) << "a stop with no camera leaves the failure text";
  EXPECT_TRUE(w._vcam_fail);
}

}  // namespace velm
