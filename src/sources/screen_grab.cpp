// The window's screen grab: one attempt of the frame tick of a screen run, with the window's
// grabber, rate fields and screen settings getter.
#include "sources/screen_grab.h"

#include "app/halvane.h"
#include "sources/source_records.h"

namespace velm {

cv::Mat Halvane::_grab_screen_frame() {
  const auto read_settings = [this] {
    const ScreenSettings s = _get_scr_settings();
    ScreenGrabSettings g;
    g.target = s.target;
    g.crop.mode = s.mode;
    g.crop.origin_x = s.origin_x;
    g.crop.origin_y = s.origin_y;
    g.crop.cap_w = s.cap_w;
    g.crop.cap_h = s.cap_h;
    return g;
  };
  return grab_screen_frame(_scr_grabber.get(), read_settings, _scr_interval, _last_scr_time);
}

}  // namespace velm
