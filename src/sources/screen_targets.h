#pragma once
// The capture targets the screen source offers: every monitor of the grabber's list, then every
// shown top-level window that has a title, topmost first.
#include <QString>
#include <functional>
#include <vector>

#include "sources/screen_grabber.h"
#include "sources/screen_target.h"

class QComboBox;

namespace velm {

// A top-level window as the window enumeration found it.
struct WindowInfo {
  unsigned long id = 0;
  QString title;
};

// Shown top-level windows with a non-empty title, topmost first. With a window manager that
// publishes _NET_CLIENT_LIST_STACKING (or _NET_CLIENT_LIST) its client windows; otherwise the
// root window's children. Empty, without a report, when no display can be reached.
std::vector<WindowInfo> list_top_level_windows();

// "桌面屏幕 (W×H)".
QString monitor_target_text(int width, int height);
// A window title cut to its first 50 code points followed by "…" when it is longer.
QString window_target_text(const QString& title);

// The target list from its two sources. Monitors only when `with_monitors`: one entry per
// monitor rectangle after the first (the whole desktop), numbered from 1; when `monitors` throws,
// the single entry t("src_desktop") for monitor 1. Then one entry per window, in order; a failing
// window source adds none.
std::vector<ScreenTarget> assemble_screen_targets(
    bool with_monitors, const std::function<std::vector<PixelRect>()>& monitors,
    const std::function<std::vector<WindowInfo>()>& windows);

// The real list: the monitors of a briefly opened screen grabber (make_screen_grabber) and the
// X11 top-level windows. `with_monitors` is the panel's "grabber can be used" flag.
std::vector<ScreenTarget> list_screen_targets(bool with_monitors = true);

// Refills `win_cb` with the targets (text, the target as item data), without emitting its change
// signals; the first entry becomes current.
void fill_screen_target_combo(QComboBox* win_cb, const std::vector<ScreenTarget>& targets);

}  // namespace velm
