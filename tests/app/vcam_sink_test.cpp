// The virtual-camera sink's sequence of opens, sends, rebuilds and stops, on a fake component.
#include <QLabel>
#include <gtest/gtest.h>
#include <stdexcept>

#include "app/vcam_sink.h"
#include "outside/lang.h"
#include "support/env.h"
#include "support/fake_vcam.h"

using namespace velm;
using velm::testing::ConsoleCapture;
using velm::testing::FakeVcamModule;

namespace {

// Fixture state that vcam_step and vcam_stop work on: the tests read cam_, fail_ and size_ after
// each call, so the sink's changes must land in these members, while module_ records what the sink
// asked of the fake component.
class VcamSinkTest : public ::testing::Test {
 protected:
  VcamSinkFields fields() { return {cam_, fail_, size_}; }
  // Each call counts in loads_; a non-empty load_error_ makes it throw, which reaches the sink's
  // component-load failure path, otherwise it hands out the one fake module.
  VcamModuleLoader loader() {
    return [this]() -> outside::VirtualCameraModule* {
      ++loads_;
      if (!load_error_.isEmpty()) throw std::runtime_error(load_error_.toStdString());
      return &module_;
    };
  }
  // cv::Mat takes rows first, so step(64, 48) sends a frame 64 wide and 48 high, matching "64x48"
  // and size_ == (64, 48) below.
  void step(int w, int h, bool on = true) {
    vcam_step(fields(), cv::Mat(h, w, CV_8UC3, cv::Scalar(1, 2, 3)), on, &label_, loader());
  }
  void stop() { vcam_stop(fields(), &label_); }

  FakeVcamModule module_;
  QString load_error_;
  int loads_ = 0;
  std::unique_ptr<outside::VirtualCamera> cam_;
  bool fail_ = false;
  std::pair<int, int> size_{0, 0};
  QLabel label_;
  ConsoleCapture console_;
};

}  // namespace

// The default back end is attempted as "" and logged as None; when it fails the sink moves on to
// "obs", and the frame that triggered the open is sent at once, so frames is 1.
TEST_F(VcamSinkTest, FirstBackEndThatOpensIsUsedAndFramesFollow) {
  module_.open_fails[""] = "no default node";
  step(64, 48);
  EXPECT_EQ(console_.lines(), (QStringList{"[VCam]backend=None 失败: no default node", "[VCam]backend='obs' 成功",
                                           "[VCam]已就绪: Fake Cam 64x48"}));
  EXPECT_EQ(module_.attempts, (QStringList{"", "obs"}));
  ASSERT_EQ(module_.opened.size(), 1u);
  EXPECT_EQ(module_.opened[0]->width, 64);
  EXPECT_EQ(module_.opened[0]->height, 48);
  EXPECT_EQ(module_.opened[0]->frames, 1);
  EXPECT_EQ(label_.text(), "✓ Fake Cam");
  EXPECT_EQ(size_, std::make_pair(64, 48));
  EXPECT_FALSE(fail_);

  // Two more results at the same size only send: frames goes 1 -> 3 while attempts stays at 2 and
  // nothing is logged.
  console_.clear();
  step(64, 48);
  step(64, 48);
  EXPECT_EQ(module_.opened[0]->frames, 3);
  EXPECT_EQ(module_.attempts.size(), 2) << "an open camera is not reopened";
  EXPECT_TRUE(console_.lines().isEmpty());
}

// When every back end fails, a fourth line follows the three failures, pointing to OBS Studio and
// repeating the last error; the sink then keeps no camera and sets fail_.
TEST_F(VcamSinkTest, EveryBackEndFailingIsRememberedUntilTheSwitchGoesOffAndOn) {
  module_.open_fails = {{"", "no loopback node"}, {"obs", "no OBS node"}, {"unitycapture", "not on Linux"}};
  step(64, 48);
  const QStringList lines = console_.lines();
  ASSERT_EQ(lines.size(), 4);
  EXPECT_EQ(lines[0], "[VCam]backend=None 失败: no loopback node");
  EXPECT_EQ(lines[1], "[VCam]backend='obs' 失败: no OBS node");
  EXPECT_EQ(lines[2], "[VCam]backend='unitycapture' 失败: not on Linux");
  EXPECT_TRUE(lines[3].startsWith("[VCam]")) << lines[3].toStdString();
  EXPECT_TRUE(lines[3].contains("OBS Studio")) << lines[3].toStdString();
  EXPECT_TRUE(lines[3].endsWith("not on Linux")) << "ends with the last error";
  EXPECT_EQ(label_.text(), t("vcam_no_driver"));
  EXPECT_TRUE(fail_);
  EXPECT_EQ(cam_, nullptr);

  // No new attempt while the failure is remembered, also across a stop.
  console_.clear();
  // While fail_ is set, neither step nor stop starts a new attempt, so attempts stays at the three
  // from the first round.
  step(64, 48);
  stop();
  step(64, 48);
  EXPECT_EQ(module_.attempts.size(), 3);
  EXPECT_TRUE(console_.lines().isEmpty());
  EXPECT_EQ(label_.text(), t("vcam_no_driver")) << "a stop without a camera leaves the failure text";
  EXPECT_TRUE(fail_);

  // One result with the switch off clears the failure; the next with it on tries again.
  module_.open_fails.clear();
  // A result with on == false only clears fail_ and opens nothing; the retry happens on the next
  // result with the switch on.
  step(64, 48, false);
  EXPECT_FALSE(fail_);
  EXPECT_EQ(module_.attempts.size(), 3);
  step(64, 48);
  EXPECT_EQ(module_.attempts.size(), 4);
  ASSERT_NE(cam_, nullptr);
  EXPECT_EQ(label_.text(), "✓ Fake Cam");
}

// A loader that throws yields one "初始化失败" line with the exception text and the vcam_no_output
// label instead of vcam_no_driver.
TEST_F(VcamSinkTest, ComponentThatCannotLoadFailsOnceWithItsOwnText) {
  load_error_ = "component not found: velm.vcam_output";
  step(64, 48);
  EXPECT_EQ(console_.lines(), QStringList{"[VCam]初始化失败: component not found: velm.vcam_output"});
  EXPECT_EQ(label_.text(), t("vcam_no_output"));
  EXPECT_TRUE(fail_);
  step(64, 48);
  EXPECT_EQ(loads_, 1) << "no further attempt while the failure is remembered";
}

// A new frame size closes and destroys the old camera before it is sent anything more, then
// reopens from the default back end at the new size and sends the new frame there.
TEST_F(VcamSinkTest, SizeChangeClosesAndReopensAtTheNewSize) {
  step(1280, 720);
  auto first = module_.opened.at(0);
  console_.clear();
  step(720, 1280);
  EXPECT_EQ(first->closes, 1);
  EXPECT_TRUE(first->destroyed);
  EXPECT_EQ(first->frames, 1);
  EXPECT_EQ(console_.lines(), (QStringList{"[VCam]尺寸变化重建: (1280, 720)->(720, 1280)",
                                           "[VCam]backend=None 成功", "[VCam]已就绪: Fake Cam 720x1280"}));
  ASSERT_EQ(module_.opened.size(), 2u);
  EXPECT_EQ(module_.opened[1]->width, 720);
  EXPECT_EQ(module_.opened[1]->height, 1280);
  EXPECT_EQ(module_.opened[1]->frames, 1);
  EXPECT_EQ(size_, std::make_pair(720, 1280));

  // A rebuild whose reopen fails ends in the failed state.
  module_.fail_all("gone");
  step(1440, 720);
  EXPECT_EQ(module_.opened[1]->closes, 1);
  EXPECT_TRUE(fail_);
  EXPECT_EQ(cam_, nullptr);
  EXPECT_EQ(label_.text(), t("vcam_no_driver"));
}

// A throwing send closes the camera but leaves fail_ false, so the next result retries; the retry
// starts again at the default back end, not at "obs" that worked before.
TEST_F(VcamSinkTest, SendFailureClosesAndTheNextResultReopensFromTheDefault) {
  module_.open_fails[""] = "busy";
  step(64, 48);
  module_.open_fails.clear();
  module_.send_throws = true;
  console_.clear();
  step(64, 48);
  EXPECT_EQ(console_.lines(), QStringList{"[VCam]fake send failure"});
  EXPECT_EQ(module_.opened[0]->closes, 1);
  EXPECT_EQ(cam_, nullptr);
  EXPECT_FALSE(fail_);

  module_.send_throws = false;
  module_.attempts.clear();
  step(64, 48);
  EXPECT_EQ(module_.attempts, QStringList{""});
  ASSERT_EQ(module_.opened.size(), 2u);
  EXPECT_EQ(module_.opened[1]->frames, 1);
}

// With the switch off the camera stays open and its label stays; a size change seen while off is
// acted on only when the switch is on again.
TEST_F(VcamSinkTest, SwitchOffKeepsTheCameraOpenButUnfed) {
  step(64, 48);
  auto cam = module_.opened.at(0);
  step(64, 48, false);
  step(64, 48, false);
  EXPECT_EQ(cam->frames, 1);
  EXPECT_EQ(cam->closes, 0);
  EXPECT_EQ(label_.text(), "✓ Fake Cam");

  step(64, 48);  // on again: the same camera resumes
  EXPECT_EQ(cam->frames, 2);
  EXPECT_EQ(module_.opened.size(), 1u);

  step(64, 48, false);
  step(32, 48);  // on again with another size: rebuilt first
  EXPECT_EQ(cam->closes, 1);
  ASSERT_EQ(module_.opened.size(), 2u);
  EXPECT_EQ(module_.opened[1]->width, 32);
}

// stop closes the camera, resets size_ to (0, 0) and empties the label; a second stop with no
// camera closes nothing.
TEST_F(VcamSinkTest, StopClosesTheCameraAndAResultAfterTheStopOpensAgain) {
  step(64, 48);
  auto cam = module_.opened.at(0);
  stop();
  EXPECT_EQ(cam->closes, 1);
  EXPECT_EQ(cam_, nullptr);
  EXPECT_EQ(size_, std::make_pair(0, 0));
  EXPECT_EQ(label_.text(), "");

  stop();  // nothing open: nothing to do
  EXPECT_EQ(cam->closes, 1);

  step(64, 48);
  ASSERT_EQ(module_.opened.size(), 2u);
  EXPECT_EQ(module_.opened[1]->frames, 1);
}

// A null label is accepted by step and stop alike, on both the success and the failure paths.
TEST_F(VcamSinkTest, WorksWithoutAStatusLabel) {
  vcam_step(fields(), cv::Mat(48, 64, CV_8UC3), true, nullptr, loader());
  ASSERT_NE(cam_, nullptr);
  vcam_stop(fields(), nullptr);
  EXPECT_EQ(cam_, nullptr);
  module_.fail_all("x");
  vcam_step(fields(), cv::Mat(48, 64, CV_8UC3), true, nullptr, loader());
  EXPECT_TRUE(fail_);
}
