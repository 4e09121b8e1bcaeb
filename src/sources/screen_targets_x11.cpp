// Listing the top-level windows of the X11 display.
#include <QString>
#include <algorithm>
#include <cstring>

#include "sources/screen_targets.h"
#include "sources/x11_common.h"

namespace velm {
namespace {

// Whether a window manager that follows the EWMH runs now: the root names a check window that
// names itself. A list property left behind by a manager that has gone is not trusted.
bool ewmh_manager_running(Display* d, Window root) {
  std::vector<Window> check, self;
  if (!x11::window_list_property(d, root, "_NET_SUPPORTING_WM_CHECK", &check) || check.size() != 1)
    return false;
  return x11::window_list_property(d, check[0], "_NET_SUPPORTING_WM_CHECK", &self) &&
         self.size() == 1 && self[0] == check[0];
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a;
  std::memset(&a, 0, sizeof a);
  if (!XGetWindowAttributes(d, w, &a)) return false;
  return a.c_class == InputOutput && a.map_state == IsViewable;
}

}  // namespace

std::vector<WindowInfo> list_top_level_windows() {
  std::vector<WindowInfo> out;
  x11::DisplayPtr display = x11::open_display();
  if (!display) return out;
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);
  x11::ErrorTrap trap(d);

  // Bottom-to-top in every source (the client list in mapping order, oldest first); the list
  // wants the topmost first.
  std::vector<Window> ids;
  QString ignored;
  const bool managed = ewmh_manager_running(d, root);
  trap.take_error("window manager check", &ignored);  // a check window that went away
  if (!managed || (!x11::window_list_property(d, root, "_NET_CLIENT_LIST_STACKING", &ids) &&
                   !x11::window_list_property(d, root, "_NET_CLIENT_LIST", &ids))) {
    ids.clear();
    Window root_ret = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, root, &root_ret, &parent, &children, &count) && children) {
      ids.assign(children, children + count);
      XFree(children);
    }
  }
  trap.take_error("window list", &ignored);
  std::reverse(ids.begin(), ids.end());

  for (Window w : ids) {
    // A window that goes away while it is being asked is simply left out.
    const bool shown = viewable(d, w);
    QString title = shown ? x11::window_title(d, w) : QString();
    if (trap.take_error("window", &ignored)) continue;
    if (shown && !title.isEmpty()) out.push_back(WindowInfo{static_cast<unsigned long>(w), title});
  }
  return out;
}

}  // namespace velm
