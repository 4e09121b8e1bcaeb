#pragma once
// The monitor grabber: lists the monitors (entry 0 the whole desktop, entries 1..N the single
// monitors) and copies a desktop rectangle or a whole top-level window as a BGR frame. One is
// opened for each screen run and briefly for the screen-target list. GUI thread only.
#include <QString>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <vector>

namespace velm {

// A rectangle in pixels: left, top, width, height.
struct PixelRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect& o) const {
    return left == o.left && top == o.top && width == o.width && height == o.height;
  }
};

// A failure of the grabber; its text is what the console line shows after the tag.
class GrabError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // Connects to the display; throws GrabError with the reason.
  virtual void open() = 0;
  // Lets go of everything the grabber holds; never fails; a second call does nothing.
  virtual void close() noexcept = 0;
  // Entry 0 the rectangle around the whole desktop, then the single monitors from 1 upward, in
  // desktop coordinates. Throws GrabError.
  virtual std::vector<PixelRect> monitors() = 0;
  // The pixels of one desktop rectangle as an 8-bit BGR image of that size. A rectangle without
  // pixels, or one the display refuses, throws GrabError.
  virtual cv::Mat grab_region(const PixelRect& region) = 0;
  // The whole of a top-level window, frame and title bar included, as an 8-bit BGR image. An
  // empty image when the window has no area; GrabError when it cannot be copied (gone, not
  // shown, unsupported pixel format).
  virtual cv::Mat grab_window(unsigned long window) = 0;
};

using ScreenGrabberPtr = std::unique_ptr<ScreenGrabber>;
using ScreenGrabberFactory = std::function<ScreenGrabberPtr()>;

// A new, not yet opened grabber for this platform (X11), or the one the test factory gives.
ScreenGrabberPtr make_screen_grabber();
// A new grabber, already opened. Throws GrabError with the reason when it cannot be opened.
ScreenGrabberPtr open_screen_grabber();
// Whether a grabber can be used at all here (a display can be reached; with a test factory,
// whether it gives one). Asked once by the panel while it is built.
bool screen_grabber_available();

// Replaces the platform grabber (an empty function restores it). Returns the previous factory.
ScreenGrabberFactory set_screen_grabber_factory_for_tests(ScreenGrabberFactory factory);

}  // namespace velm
