// The window's screen grab reads its own grabber, rate fields and settings getter.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "sources/source_records.h"
#include "support/env.h"
#include "support/fake_screen_grabber.h"
#include "support/window_env.h"

namespace velm {
namespace {

TEST(HalvaneScreenGrab, UsesTheWindowsGrabberRateAndSettings) {
  testing::WindowEnv env;
  Halvane w;
  double now = 500.0;
  const ClockSource old_clock = set_clock_for_tests([&] { return now; });
  testing::ConsoleCapture console;

  EXPECT_TRUE(w._grab_screen_frame().empty());  // no grabber: no frame, the time stays
  EXPECT_EQ(w._last_scr_time, 0.0);

  auto grabber = std::make_shared<testing::FakeScreenGrabber>();
  grabber->windows[42] = {800, 600, {}};
  w._scr_grabber = grabber;
  w._scr_interval = 1.0 / 30;
  ScreenSettings settings;
  settings.target = ScreenTarget::monitor(1, "m");
  settings.mode = "topleft";
  settings.origin_x = 1500;
  settings.origin_y = 900;
  w._get_scr_settings = [&] { return settings; };

  const cv::Mat first = w._grab_screen_frame();
  EXPECT_EQ(first.size(), cv::Size(420, 180));
  EXPECT_EQ(w._last_scr_time, 500.0);
  now += 0.02;
  EXPECT_TRUE(w._grab_screen_frame().empty());  // inside the interval
  EXPECT_EQ(w._last_scr_time, 500.0);

  // A change in the panel applies from the next attempt, from a monitor to a window too.
  settings.target = ScreenTarget::window(42, "w");
  settings.mode = "center";
  settings.origin_x = 400;
  settings.origin_y = 300;
  now += 0.02;
  EXPECT_EQ(w._grab_screen_frame().size(), cv::Size(720, 480));
  EXPECT_DOUBLE_EQ(w._last_scr_time, 500.0 + 1.0 / 30);  // the next slot of the schedule
  EXPECT_TRUE(console.lines().isEmpty());
  w._scr_grabber.reset();
  set_clock_for_tests(old_clock);
}

}  // namespace
}  // namespace velm
