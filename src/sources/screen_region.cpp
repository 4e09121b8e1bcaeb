// Screen capture arithmetic.
#include "sources/screen_region.h"

#include <algorithm>

namespace velm {

int floor_div(int a, int b) {
  const int q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

namespace {

enum class Mode { TopLeft, Center, Full };

Mode mode_of(const QString& m) {
  if (m == QLatin1String("topleft")) return Mode::TopLeft;
  if (m == QLatin1String("center")) return Mode::Center;
  return Mode::Full;
}

// Start of a centred span of `size` around `origin`, kept inside [0, extent) as far as it fits.
int centred_start(int origin, int size, int extent) {
  return std::max(0, std::min(origin - floor_div(size, 2), extent - size));
}

}  // namespace

PixelRect monitor_capture_region(const PixelRect& m, const ScreenCrop& c) {
  switch (mode_of(c.mode)) {
    case Mode::TopLeft:
      return {m.left + c.origin_x, m.top + c.origin_y, std::min(c.cap_w, m.width - c.origin_x),
              std::min(c.cap_h, m.height - c.origin_y)};
    case Mode::Center:
      return {m.left + centred_start(c.origin_x, c.cap_w, m.width),
              m.top + centred_start(c.origin_y, c.cap_h, m.height), std::min(c.cap_w, m.width),
              std::min(c.cap_h, m.height)};
    case Mode::Full:
      break;
  }
  return m;
}

PixelRect window_capture_cut(int ww, int hh, const ScreenCrop& c) {
  switch (mode_of(c.mode)) {
    case Mode::TopLeft: {
      const int x = std::max(0, c.origin_x), y = std::max(0, c.origin_y);
      return {x, y, std::min(c.cap_w, ww - x), std::min(c.cap_h, hh - y)};
    }
    case Mode::Center: {
      const int x = centred_start(c.origin_x, c.cap_w, ww);
      const int y = centred_start(c.origin_y, c.cap_h, hh);
      return {x, y, std::min(x + c.cap_w, ww) - x, std::min(y + c.cap_h, hh) - y};
    }
    case Mode::Full:
      break;
  }
  return {0, 0, ww, hh};
}

double screen_grab_slack(double interval) { return std::min(0.004, interval / 4); }

bool screen_grab_due(double now, double last, double interval) {
  return now - last >= interval - screen_grab_slack(interval);
}

double screen_grab_mark(double now, double last, double interval) {
  // On schedule, the next slot counts from the slot just used, not from the moment of this tick,
  // so a tick a little shorter or longer than the interval neither halves nor raises the rate.
  // A grab more than one interval late (the first of a run, a stalled tick) starts a new
  // schedule from now instead of catching up with a burst.
  const double slot = last + interval;
  return (now - slot < interval) ? slot : now;
}

double screen_grab_interval(int fps) { return 1.0 / std::max(fps, 1); }

}  // namespace velm
