// One 1920x1080 monitor grab and one 1280x720 window grab, through shared memory and through
// XGetImage, BGR out.
// Run under Xvfb: xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/bench_screen_grab
#include <benchmark/benchmark.h>

#include <unistd.h>

#include "sources/screen_grab.h"
#include "sources/screen_grabber_x11.h"

#include <X11/Xlib.h>

namespace {

// Opens a grabber in the given mode and times 1920x1080 grabs; a GrabError from open() skips the
// run instead of timing a broken grabber.
void grab_monitor(benchmark::State& state, velm::X11ScreenGrabber::Shm shm) {
  velm::X11ScreenGrabber g(shm);
  try {
    g.open();
  } catch (const velm::GrabError& e) {
    state.SkipWithError(e.what());
    return;
  }
  // In Auto mode a grabber that opened without shared memory would time the XGetImage path under
  // the shared-memory name, so the run is skipped.
  if (shm == velm::X11ScreenGrabber::Shm::Auto && !g.uses_shm()) {
    state.SkipWithError("shared memory is not usable on this display");
    return;
  }
  const velm::PixelRect region{0, 0, 1920, 1080};
  for (auto _ : state) {
    cv::Mat frame = g.grab_region(region);
    benchmark::DoNotOptimize(frame.data);
  }
  // Three bytes per BGR pixel, so each grab counts 1920 * 1080 * 3 = 6,220,800 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1920 * 1080 * 3);
}

void BM_MonitorGrabShm(benchmark::State& state) {
  grab_monitor(state, velm::X11ScreenGrabber::Shm::Auto);
}
void BM_MonitorGrabGetImage(benchmark::State& state) {
  grab_monitor(state, velm::X11ScreenGrabber::Shm::Off);
}

// The whole attempt of a screen run's tick: rate check, settings, region, grab.
void BM_ScreenFrameAttempt(benchmark::State& state) {
  velm::X11ScreenGrabber g;
  try {
    g.open();
  } catch (const velm::GrabError& e) {
    state.SkipWithError(e.what());
    return;
  }
  velm::ScreenGrabSettings s;
  s.target = velm::ScreenTarget::monitor(1, "");
  // `last` and `clock` live outside the loop, so grab_screen_frame sees the same pair on every
  // tick, as in a real run.
  double last = 0.0, clock = 0.0;
  for (auto _ : state) {
    // The fake clock moves a whole second per tick, far past the 1/30 s interval, so successive
    // ticks are spaced well beyond the rate limit.
    clock += 1.0;
    cv::Mat frame = velm::grab_screen_frame(
        &g, [&] { return s; }, 1.0 / 30, last, [&] { return clock; });
    benchmark::DoNotOptimize(frame.data);
  }
}

// A whole 1280x720 top-level window.
void grab_window(benchmark::State& state, velm::X11ScreenGrabber::Shm shm) {
  Display* d = nullptr;
  for (int i = 0; i < 5 && !d; ++i) {  // a busy server can refuse a connection now and then
    d = XOpenDisplay(nullptr);
    if (!d) usleep(20000);
  }
  if (!d) {
    state.SkipWithError("no X display");
    return;
  }
  XSetWindowAttributes attrs;
  attrs.background_pixel = 0x336699;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), 50, 50, 1280, 720, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWBackPixel, &attrs);
  XMapRaised(d, w);
  XSync(d, False);
  // Waits up to 200 * 5 ms = 1 s for the window to become viewable; if it never does, the loop
  // ends quietly and the grabs still run.
  for (int i = 0; i < 200; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) break;
    usleep(5000);
  }
  {
    // The grabber lives in its own scope, so it is destroyed before the window and the display
    // below are freed.
    velm::X11ScreenGrabber g(shm);
    try {
      g.open();
      for (auto _ : state) {
        cv::Mat frame = g.grab_window(w);
        benchmark::DoNotOptimize(frame.data);
      }
    } catch (const velm::GrabError& e) {
      // A GrabError from open() or from any grab skips the run; the window and display are still
      // freed afterwards.
      state.SkipWithError(e.what());
    }
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

void BM_WindowGrabShm(benchmark::State& state) { grab_window(state, velm::X11ScreenGrabber::Shm::Auto); }
void BM_WindowGrabGetImage(benchmark::State& state) {
  grab_window(state, velm::X11ScreenGrabber::Shm::Off);
}

}  // namespace

BENCHMARK(BM_MonitorGrabShm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonitorGrabGetImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenFrameAttempt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowGrabShm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowGrabGetImage)->Unit(benchmark::kMillisecond);
