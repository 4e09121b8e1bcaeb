// Choosing the screen grabber: the X11 one, or the one a test put in its place.
#include "sources/screen_grabber.h"

#include <mutex>

#include "sources/screen_grabber_x11.h"
#include "sources/x11_common.h"

namespace velm {
namespace {
// Guards g_factory, which the tests replace while grabbers may be made.
std::mutex g_factory_mutex;
ScreenGrabberFactory g_factory;
}  // namespace

ScreenGrabberPtr make_screen_grabber() {
  {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    // The factory's result is returned even when it is null. open_screen_grabber turns that into a
    // GrabError.
    if (g_factory) return g_factory();
  }
  // The default X11 grabber, with shared memory on Auto and the DISPLAY of the environment.
  return std::make_unique<X11ScreenGrabber>();
}

ScreenGrabberPtr open_screen_grabber() {
  ScreenGrabberPtr g = make_screen_grabber();
  if (!g) throw GrabError("no screen grabber");
  g->open();
  return g;
}

bool screen_grabber_available() {
  {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    // With a test factory, one grabber is made just to see whether the factory gives one, and it
    // is then dropped.
    if (g_factory) return static_cast<bool>(g_factory());
  }
  // Reaches the display once and lets go of the connection right away.
  return static_cast<bool>(x11::open_display());
}

ScreenGrabberFactory set_screen_grabber_factory_for_tests(ScreenGrabberFactory factory) {
  std::lock_guard<std::mutex> lock(g_factory_mutex);
  // The previous factory is handed back so that a test can put it back when done.
  ScreenGrabberFactory old = std::move(g_factory);
  g_factory = std::move(factory);
  return old;
}

}  // namespace velm
