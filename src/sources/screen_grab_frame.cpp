// Grabbing one frame of a screen run.
#include <QString>
#include <exception>

#include "common/clock.h"
#include "common/console.h"
#include "sources/screen_grab.h"

namespace velm {
namespace {

// Builds the "WxH at (left, top)" text that the GrabError messages below use to describe a capture
// rectangle.
QString rect_text(const PixelRect& r) {
  return QStringLiteral("%1x%2 at (%3, %4)").arg(r.width).arg(r.height).arg(r.left).arg(r.top);
}

// Writes one console line made of the tag followed by the failure's text.
void report(const char* tag, const char* text) {
  console_line(QString::fromUtf8(tag) + QString::fromUtf8(text));
}

// A three-channel frame of its own pixels, continuous in memory.
cv::Mat as_frame(const cv::Mat& img) {
  // A whole-window image goes through here. A type other than 8-bit three-channel becomes a
  // GrabError, and the caller reports it. A non-continuous image is cloned.
  if (img.type() != CV_8UC3) throw GrabError("grabbed image is not 8-bit BGR");
  return img.isContinuous() ? img : img.clone();
}

}  // namespace

cv::Mat capture_window_frame(ScreenGrabber& grabber, unsigned long window, const ScreenCrop& crop) {
  try {
    const cv::Mat full = grabber.grab_window(window);
    if (full.empty()) return cv::Mat();
    const PixelRect cut = window_capture_cut(full.cols, full.rows, crop);
    if (cut.width <= 0 || cut.height <= 0) {
      throw GrabError(("capture region " + rect_text(cut) + " lies outside the window of " +
                       QString::number(full.cols) + "x" + QString::number(full.rows))
                          .toStdString());
    }
    if (cut.left == 0 && cut.top == 0 && cut.width == full.cols && cut.height == full.rows)
      return as_frame(full);
    // The sub-rectangle is a view into `full`, so clone() gives the frame its own continuous
    // pixels.
    return full(cv::Rect(cut.left, cut.top, cut.width, cut.height)).clone();
  } catch (const std::exception& e) {
    // Every failure of the grabber or of the cut ends here as one "[WinCap] " line, and the caller
    // gets an empty Mat.
    report("[WinCap] ", e.what());
  } catch (...) {
    report("[WinCap] ", "unknown error");
  }
  return cv::Mat();
}

cv::Mat grab_screen_frame(ScreenGrabber* grabber,
                          const std::function<ScreenGrabSettings()>& read_settings,
                          double scr_interval, double& last_scr_time,
                          const std::function<double()>& now) {
  if (!grabber) return cv::Mat();
  const double t = now ? now() : mono_now();
  if (!screen_grab_due(t, last_scr_time, scr_interval)) return cv::Mat();
  // The slot is marked before the grab, so a failing attempt does not retry on every tick.
  // Example: interval 0.1, last 1.0, now 1.098. The slack is 0.004, so the grab is due (0.098 ≥
  // 0.096), and the mark is 1.1, not 1.098.
  last_scr_time = screen_grab_mark(t, last_scr_time, scr_interval);  // every attempt counts
  try {
    // Without a settings getter, the default settings have no target, so no frame comes.
    const ScreenGrabSettings s = read_settings ? read_settings() : ScreenGrabSettings{};
    if (!s.target) return cv::Mat();
    if (s.target->is_monitor()) {
      const std::vector<PixelRect> mons = grabber->monitors();
      const int idx = s.target->mon_idx;
      // Index 0, the whole desktop, passes this check. Only numbers outside the list are dropped,
      // silently.
      if (idx < 0 || idx >= static_cast<int>(mons.size())) return cv::Mat();
      const PixelRect region = monitor_capture_region(mons[static_cast<size_t>(idx)], s.crop);
      if (region.width <= 0 || region.height <= 0) {
        throw GrabError(("capture region " + rect_text(region) + " has no pixels").toStdString());
      }
      const cv::Mat img = grabber->grab_region(region);
      if (img.empty()) throw GrabError("the grabber gave no image");
      return as_frame(img);
    }
    if (s.target->is_window()) return capture_window_frame(*grabber, s.target->hwnd, s.crop);
    return cv::Mat();  // a target of any other type
  } catch (const std::exception& e) {
    report("[Screen] ", e.what());
  } catch (...) {
    report("[Screen] ", "unknown error");
  }
  return cv::Mat();
}

}  // namespace velm
