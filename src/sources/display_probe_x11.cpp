#include "sources/display_probe_x11.h"

#include <X11/Xlib.h>

namespace velm {

bool x11_display_available() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

}  // namespace velm
