#pragma once
// One thing the screen capture can grab: a monitor by its number in the grabber's monitor list
// (1 is the first single monitor; 0, the whole desktop, is never offered) or a top-level window
// by its X11 handle. Carried as the item data of the screen-target list.
#include <QMetaType>
#include <QString>

namespace velm {

struct ScreenTarget {
  QString type;            // "monitor" or "window"
  int mon_idx = 0;         // "monitor": 1 or more
  unsigned long hwnd = 0;  // "window": the X11 window id
  QString text;            // what the target list shows for it

  static ScreenTarget monitor(int idx, const QString& text) {
    ScreenTarget s;
    s.type = QStringLiteral("monitor");
    s.mon_idx = idx;
    s.text = text;
    return s;
  }
  static ScreenTarget window(unsigned long handle, const QString& text) {
    ScreenTarget s;
    s.type = QStringLiteral("window");
    s.hwnd = handle;
    s.text = text;
    return s;
  }
  bool is_monitor() const { return type == QLatin1String("monitor"); }
  bool is_window() const { return type == QLatin1String("window"); }
  bool operator==(const ScreenTarget& o) const {
    return type == o.type && mon_idx == o.mon_idx && hwnd == o.hwnd && text == o.text;
  }
  bool operator!=(const ScreenTarget& o) const { return !(*this == o); }
};

}  // namespace velm

Q_DECLARE_METATYPE(velm::ScreenTarget)
