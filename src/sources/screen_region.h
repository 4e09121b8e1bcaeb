#pragma once
// The arithmetic of screen capture: which part of a monitor or a window the capture settings
// select, and how often a grab may happen.
#include <QString>

#include "sources/screen_grabber.h"

namespace velm {

// The crop part of the screen settings. `mode` is "topleft" (the origin is the rectangle's
// top-left corner), "center" (the origin is its centre) or "full" (the whole monitor or window,
// origin and size unused); any other text counts as "full".
struct ScreenCrop {
  QString mode = QStringLiteral("full");
  int origin_x = 0;
  int origin_y = 0;
  int cap_w = 720;
  int cap_h = 480;
};

// The desktop rectangle to grab of `monitor` (desktop coordinates). In "topleft" mode the size is
// cut at the monitor's right and bottom edges and nothing else: an origin at or past an edge
// gives a width or height of 0 or less. In "center" mode the rectangle is moved inside the monitor
// and a size larger than the monitor becomes the monitor's.
PixelRect monitor_capture_region(const PixelRect& monitor, const ScreenCrop& crop);

// The part (columns, rows as left, top, width, height) of a `width` x `height` window image that
// the crop keeps. Width or height 0 or less: it selects no pixel.
PixelRect window_capture_cut(int width, int height, const ScreenCrop& crop);

// The rate limit of a screen run keeps a schedule: `last` is the slot of the last attempt (seconds),
// the next attempt is due at `last` + `interval`, a few milliseconds early allowed (the slack, at
// most a quarter of the interval) so that a frame tick a hair shorter than the interval does not
// skip every other slot. Over time the attempts keep the interval's rate, capped by the tick.
double screen_grab_slack(double interval);
// Whether a grab attempt may happen at `now`.
bool screen_grab_due(double now, double last, double interval);
// The slot an attempt at `now` takes: `last` + `interval` while on schedule, `now` when the
// attempt is more than one interval behind it (the first attempt of a run, after `last` 0.0).
double screen_grab_mark(double now, double last, double interval);

// Seconds between two grab attempts at `fps` frames per second (at least one per second).
double screen_grab_interval(int fps);

// ⌊a / b⌋ for b > 0.
int floor_div(int a, int b);

}  // namespace velm
