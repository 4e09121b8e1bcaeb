#pragma once
// One frame of a screen run: the rate limit, then a region of a monitor or a cut of one window,
// by the screen settings of the moment. Failures become one console line and no frame; nothing
// here throws. GUI thread only.
#include <functional>
#include <opencv2/core.hpp>
#include <optional>

#include "sources/screen_grabber.h"
#include "sources/screen_region.h"
#include "sources/screen_target.h"

namespace velm {

// What one grab attempt reads of the screen settings.
struct ScreenGrabSettings {
  std::optional<ScreenTarget> target;
  ScreenCrop crop;
};

// One attempt of a screen run's frame tick. No frame while `grabber` is null or while the attempt
// is not yet due by the schedule of screen_grab_due (`last_scr_time` the last slot, `scr_interval`
// apart); otherwise `last_scr_time` takes this attempt's slot (screen_grab_mark) before anything
// else, the settings are read and the target grabbed:
// - a monitor: its region by the crop; a monitor number not in the grabber's list gives no frame
//   without a report; any failure writes "[Screen] " and the failure's text;
// - a window: capture_window_frame.
// A region or cut without pixels gives no frame (with its console line), never an empty image.
cv::Mat grab_screen_frame(ScreenGrabber* grabber,
                          const std::function<ScreenGrabSettings()>& read_settings,
                          double scr_interval, double& last_scr_time,
                          const std::function<double()>& now = {});

// The whole window copied, then cut by the crop. A window without area gives no frame without a
// report; any failure writes "[WinCap] " and the failure's text and gives no frame.
cv::Mat capture_window_frame(ScreenGrabber& grabber, unsigned long window, const ScreenCrop& crop);

}  // namespace velm
