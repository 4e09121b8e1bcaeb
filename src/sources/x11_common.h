#pragma once
// Shared pieces of the X11 layer: the display connection, the scoped error trap, owned images and
// window properties. Include this last: Xlib defines short macros (None, Bool, Status, ...).
#include <QString>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velm::x11 {

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens a connection to `name` (empty: DISPLAY); null when that fails.
DisplayPtr open_display(const QString& name = QString());

struct ImageDestroyer {
  void operator()(XImage* img) const {
    if (img) XDestroyImage(img);
  }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

// While it lives, X errors on `display` are recorded here instead of going to the previous
// handler (which would end the process). The handler is process-wide: it is installed with
// XSetErrorHandler, the previous one saved and put back, and the display synced on both ends so
// that every error of the calls in between lands here. Errors of other displays still go to the
// previous handler. Traps nest. GUI thread only.
class ErrorTrap final {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Syncs and, when an error came since the last check, gives its text ("what: BadWindow ...")
  // and forgets it.
  bool take_error(const char* what, QString* text);
  // Syncs and throws GrabError when an error came since the last check.
  void check(const char* what);

  struct State {
    Display* display = nullptr;
    bool hit = false;
    int error_code = 0;
    int request_code = 0;
    State* outer = nullptr;
  };

 private:
  State state_;
  XErrorHandler restore_ = nullptr;
  bool installed_ = false;
};

// An 8-bit BGR copy of a ZPixmap image of 32 bits per pixel with the usual 8-bit red, green and
// blue masks (depth 24 or 32). Throws GrabError for any other pixel layout.
cv::Mat image_to_bgr(const XImage* img);

// The window's title: _NET_WM_NAME (UTF-8), else WM_NAME in whatever encoding it carries.
// Empty when it has none.
QString window_title(Display* d, Window w);

// The windows of a root property holding a list of windows (such as _NET_CLIENT_LIST); no value
// when the property is absent.
bool window_list_property(Display* d, Window root, const char* name, std::vector<Window>* out);

// The ancestor of `w` that is a direct child of the root (`w` itself when it is one).
Window top_level_of(Display* d, Window w);

}  // namespace velm::x11
