#pragma once
// The background tab: replacement mode, segmentation precision, preview switch and picture.
#include <functional>
#include <opencv2/core.hpp>

#include "common/records.h"

class QLabel;
class QWidget;

namespace velm {

struct BackgroundTabHandles {
  QWidget* page = nullptr;
  std::function<BackgroundSettings()> get_bg_settings;
  // Shows a frame (8-bit BGR) in the tab's preview; never fails towards its caller.
  std::function<void(const cv::Mat&)> set_preview_frame;
};

class PictureLoader;

// Builds the tab (GUI thread, once). The thumbnail of a chosen picture is read by `pictures` (the
// window's picture reader), off the GUI thread; without one the tab starts a reader of its own,
// which ends with the tab.
BackgroundTabHandles _build_bg_tab(PictureLoader* pictures = nullptr);

// The mode for a checked button id of the mode group (ids 0, 1, 2; below 0 counts as 0).
QString bg_mode_for_id(int id);

// Shows a BGR frame on `label`, scaled to fit the label's width (200 when it is 0) by 110
// pixels, aspect ratio kept, smooth. False, with the label unchanged, when it cannot.
bool show_frame_in_label(QLabel* label, const cv::Mat& bgr);

}  // namespace velm
