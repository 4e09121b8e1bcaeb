/*
 * Tests the screen source's geometry and timing helpers and the grab path that uses them, with
 * FakeScreenGrabber in place of a real grabber. The region tables check how a crop mode and origin
 * become a rectangle on a monitor or inside a window. The rate tests check screen_grab_due and
 * screen_grab_mark on fixed and simulated clocks. ScreenRun then calls grab_screen_frame with a
 * hand-driven clock and a settings getter that counts its reads, and the tests check the regions
 * the fake recorded and the console lines printed. The target tests cover the labels, the order in
 * which targets are assembled, the combo fill, and the temporary grabber list_screen_targets opens
 * and closes.
 */
#include <QComboBox>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <stdexcept>

#include "outside/lang.h"
#include "sources/screen_grab.h"
#include "sources/screen_targets.h"
#include "support/env.h"
#include "support/fake_screen_grabber.h"

namespace velm {
namespace {

using testing::ConsoleCapture;
using testing::FakeScreenGrabber;

// Formats a rectangle as "left,top WxH" for failure messages.
std::string rect_str(const PixelRect& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.width) +
         "x" + std::to_string(r.height);
}

// The mode, origin and capture size in one call. cap_w and cap_h are the wanted capture size.
ScreenCrop crop(const char* mode, int ox, int oy, int w, int h) {
  ScreenCrop c;
  c.mode = mode;
  c.origin_x = ox;
  c.origin_y = oy;
  c.cap_w = w;
  c.cap_h = h;
  return c;
}

// "topleft" starts at the origin shifted by the monitor's offset and is clipped at the right and
// bottom edges. On m0, 1500 + 720 passes 1920, giving width 420, and 900 + 480 passes 1080, giving
// height 180. "full", unknown and empty modes give the whole monitor.
TEST(ScreenRegion, MonitorRegionTable) {
  const PixelRect m0{0, 0, 1920, 1080};
  const PixelRect m1{1920, 0, 1920, 1080};
  struct Case {
    PixelRect monitor;
    ScreenCrop crop;
    PixelRect want;
  };
  // "center" puts half the capture on each side of the origin, then pushes it back inside. Origin
  // 100 gives 100 − 360 < 0, so left is 0. Origin 1900 gives 1540, pushed back to 1920 − 720 =
  // 1200. On m1, 1920 + 960 − 360 = 2520 and 540 − 240 = 300. A capture larger than the monitor
  // gives the whole monitor.
  const std::vector<Case> cases{
      {m0, crop("topleft", 1500, 900, 720, 480), {1500, 900, 420, 180}},
      {m0, crop("topleft", 0, 0, 720, 480), {0, 0, 720, 480}},
      {m0, crop("center", 100, 100, 720, 480), {0, 0, 720, 480}},
      {m0, crop("center", 1900, 1000, 720, 480), {1200, 600, 720, 480}},
      {m0, crop("center", 960, 540, 2560, 1440), {0, 0, 1920, 1080}},
      {m0, crop("center", 961, 541, 721, 481), {601, 301, 721, 481}},  // ⌊721 / 2⌋ = 360
      {m1, crop("center", 960, 540, 720, 480), {2520, 300, 720, 480}},
      {m1, crop("topleft", 10, 20, 720, 480), {1930, 20, 720, 480}},
      {m1, crop("full", 10, 20, 720, 480), m1},
      {m0, crop("zoom", 10, 20, 720, 480), m0},
      {m0, crop("", 10, 20, 720, 480), m0},
      // an origin at or past the edge leaves nothing to grab
      {m0, crop("topleft", 1920, 0, 720, 480), {1920, 0, 0, 480}},
      {m0, crop("topleft", 2000, 1100, 720, 480), {2000, 1100, -80, -20}},
  };
  for (const Case& c : cases) {
    const PixelRect got = monitor_capture_region(c.monitor, c.crop);
    EXPECT_EQ(got, c.want) << c.crop.mode.toStdString() << " " << c.crop.origin_x << ","
                           << c.crop.origin_y << ": got " << rect_str(got);
  }
}

// The same rules inside a window, counted from its own top-left. "center" at 400,300 gives 400 −
// 360 = 40 and 300 − 240 = 60. At 800,600 with 64×64 it gives 768, pushed back to 800 − 64 = 736.
// "topleft" at 700,500 is clipped to 100×100. Origins at or past the edge give a zero or negative
// size, e.g. 600 − 900 = −300.
TEST(ScreenRegion, WindowCutTable) {
  struct Case {
    int ww, hh;
    ScreenCrop crop;
    PixelRect want;
  };
  const std::vector<Case> cases{
      {800, 600, crop("center", 400, 300, 720, 480), {40, 60, 720, 480}},
      {800, 600, crop("topleft", 700, 500, 720, 480), {700, 500, 100, 100}},
      {800, 600, crop("center", 400, 300, 1280, 720), {0, 0, 800, 600}},
      {800, 600, crop("center", 0, 0, 64, 64), {0, 0, 64, 64}},
      {800, 600, crop("center", 800, 600, 64, 64), {736, 536, 64, 64}},
      {800, 600, crop("full", 5, 5, 64, 64), {0, 0, 800, 600}},
      {800, 600, crop("other", 5, 5, 64, 64), {0, 0, 800, 600}},
      {800, 600, crop("topleft", 800, 0, 64, 64), {800, 0, 0, 64}},
      {800, 600, crop("topleft", 0, 900, 64, 64), {0, 900, 64, -300}},
  };
  for (const Case& c : cases) {
    const PixelRect got = window_capture_cut(c.ww, c.hh, c.crop);
    EXPECT_EQ(got, c.want) << c.crop.mode.toStdString() << " " << c.crop.origin_x << ","
                           << c.crop.origin_y << ": got " << rect_str(got);
  }
}

// The interval is 1/fps, and 0 fps gives 1 s, as 1 fps does.
TEST(ScreenRegion, IntervalAndRateLimit) {
  EXPECT_DOUBLE_EQ(screen_grab_interval(30), 1.0 / 30);
  EXPECT_DOUBLE_EQ(screen_grab_interval(60), 1.0 / 60);
  EXPECT_DOUBLE_EQ(screen_grab_interval(1), 1.0);
  EXPECT_DOUBLE_EQ(screen_grab_interval(0), 1.0);
  // a 33 ms tick is a little shorter than 1/30 s, and still due: a few milliseconds early pass
  EXPECT_TRUE(screen_grab_due(100.033, 100.0, 1.0 / 30));
  EXPECT_FALSE(screen_grab_due(100.029, 100.0, 1.0 / 30));
  EXPECT_TRUE(screen_grab_due(100.033, 100.0, 1.0 / 60));
  // the slack is never more than a quarter of the interval
  EXPECT_FALSE(screen_grab_due(100.0124, 100.0, 1.0 / 60));
  // the first attempt of a run (last time 0.0) is always due
  EXPECT_TRUE(screen_grab_due(0.5, 0.0, 1.0 / 30));
  // on schedule the next slot counts from the last slot; far behind it, from now
  EXPECT_DOUBLE_EQ(screen_grab_mark(100.033, 100.0, 1.0 / 30), 100.0 + 1.0 / 30);
  // 50 ms after the slot is still counted from the slot, giving 100.0333. At 100 ms behind, the
  // mark starts again from now.
  EXPECT_DOUBLE_EQ(screen_grab_mark(100.050, 100.0, 1.0 / 30), 100.0 + 1.0 / 30);
  EXPECT_DOUBLE_EQ(screen_grab_mark(100.100, 100.0, 1.0 / 30), 100.100);
  EXPECT_DOUBLE_EQ(screen_grab_mark(0.5, 0.0, 1.0 / 30), 0.5);
}

// Frames per second that a screen run gets from a 33 ms frame tick, on a simulated clock with
// the tick's own jitter: about the chosen rate, never more than one per tick.
TEST(ScreenRegion, RateLimitTableAgainstTheFrameTick) {
  struct Case {
    int fps;
    double want;
  };
  const double tick = 0.033, seconds = 20.0;
  const double tick_rate = 1.0 / tick;
  const Case cases[] = {{5, 5.0}, {15, 15.0}, {20, 20.0}, {24, 24.0}, {30, 30.0}, {60, tick_rate}};
  for (const Case& c : cases) {
    for (double jitter : {0.0, 0.002}) {
      const double interval = screen_grab_interval(c.fps);
      double last = 0.0, now = 1000.0;
      int grabs = 0, ticks = 0;
      unsigned seed = 7;
      while (now < 1000.0 + seconds) {
        seed = seed * 1103515245u + 12345u;
        // (seed >> 8) % 1001 gives 0…1000. Divided by 1000, less 0.5, times 2, it spans −1…1, so j
        // lies between −jitter and +jitter. The fixed seed makes every run repeat the same ticks.
        const double j = jitter * (static_cast<double>((seed >> 8) % 1001) / 1000.0 - 0.5) * 2;
        now += tick + j;
        ++ticks;
        if (!screen_grab_due(now, last, interval)) continue;
        last = screen_grab_mark(now, last, interval);
        ++grabs;
      }
      const double rate = grabs / seconds;
      EXPECT_NEAR(rate, std::min(c.want, tick_rate), 0.3) << c.fps << " fps, jitter " << jitter;
      EXPECT_LE(grabs, ticks);
    }
  }
}

// One screen run against a fake grabber with a hand-driven clock.
struct ScreenRun {
  FakeScreenGrabber grabber;
  ScreenGrabSettings settings;
  double interval = 1.0 / 30;
  double last = 0.0;
  double clock = 1000.0;
  int reads = 0;
  cv::Mat attempt(double advance = 1.0) {
    clock += advance;
    return grab_screen_frame(
        &grabber,
        [this] {
          ++reads;
          return settings;
        },
        interval, last, [this] { return clock; });
  }
};

ScreenTarget monitor(int n) { return ScreenTarget::monitor(n, "m"); }
ScreenTarget window(unsigned long id) { return ScreenTarget::window(id, "w"); }

TEST(ScreenGrab, NothingBeforeTheGrabberOrTheInterval) {
  ConsoleCapture console;
  double last = 5.0;
  int reads = 0;
  const auto read = [&] {
    ++reads;
    return ScreenGrabSettings{monitor(1), {}};
  };
  // No grabber gives an empty frame, leaves last unchanged and never reads the settings, as reads
  // staying 0 shows.
  EXPECT_TRUE(grab_screen_frame(nullptr, read, 1.0 / 30, last, [] { return 100.0; }).empty());
  EXPECT_EQ(last, 5.0);

  ScreenRun r;
  r.settings.target = monitor(1);
  EXPECT_FALSE(r.attempt().empty());
  const double first = r.last;
  EXPECT_EQ(first, r.clock);
  // Inside the interval the settings are not read: r.reads stays 1.
  EXPECT_TRUE(r.attempt(0.020).empty());  // too early: the clock is read, nothing else
  EXPECT_EQ(r.last, first);
  EXPECT_EQ(r.reads, 1);
  EXPECT_FALSE(r.attempt(0.013).empty());  // 33 ms after the first: its slot, 1/30 s on
  EXPECT_DOUBLE_EQ(r.last, first + 1.0 / 30);
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(console.lines().isEmpty());
}

// At 60 fps the interval is 16.7 ms, so every 33 ms attempt is due, and each attempt grabs exactly
// once: ten frames and ten recorded regions.
TEST(ScreenGrab, SixtyFramesPerSecondStillGivesOneFramePerTick) {
  ScreenRun r;
  r.settings.target = monitor(1);
  r.interval = screen_grab_interval(60);
  int frames = 0;
  for (int i = 0; i < 10; ++i) frames += r.attempt(0.033).empty() ? 0 : 1;
  EXPECT_EQ(frames, 10);
  EXPECT_EQ(r.grabber.regions.size(), 10u);
}

TEST(ScreenGrab, MonitorTargets) {
  struct Case {
    const char* what;
    int monitor;
    ScreenCrop crop;
    std::optional<PixelRect> want_region;  // no value: no grab at all
    std::optional<std::string> region_error;
    std::optional<std::string> monitors_error;
    const char* want_line;  // nullptr: no console line
  };
  const std::vector<Case> cases{
      {"whole monitor", 1, crop("full", 0, 0, 720, 480), PixelRect{0, 0, 1920, 1080}, {}, {},
       nullptr},
      {"second monitor, top-left cut at its edges", 2, crop("topleft", 1500, 900, 720, 480),
       PixelRect{3420, 900, 420, 180}, {}, {}, nullptr},
      {"monitor removed since the list was filled", 3, crop("full", 0, 0, 720, 480), {}, {}, {},
       nullptr},
      {"origin past the monitor's edge", 1, crop("topleft", 1920, 10, 720, 480), {}, {}, {},
       "[Screen] capture region 0x480 at (1920, 10) has no pixels"},
      {"the grabber fails", 1, crop("full", 0, 0, 720, 480), PixelRect{0, 0, 1920, 1080},
       std::string("XShmGetImage: BadMatch"), {}, "[Screen] XShmGetImage: BadMatch"},
      {"the monitor list fails", 1, crop("full", 0, 0, 720, 480), {}, {},
       std::string("display gone"), "[Screen] display gone"},
  };
  for (const Case& c : cases) {
    ConsoleCapture console;
    ScreenRun r;
    // Entry 0 spans the whole desktop, so monitor n is entry n. Monitor 3 is past the list and
    // gives no grab and no line. Monitor 2's top-left cut starts at 1920 + 1500 = 3420 and is
    // clipped to 420×180.
    r.grabber.monitor_list = {{0, 0, 3840, 1080}, {0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
    r.grabber.region_error = c.region_error;
    r.grabber.monitors_error = c.monitors_error;
    r.settings = ScreenGrabSettings{monitor(c.monitor), c.crop};
    const cv::Mat frame = r.attempt();
    // A grabber error still records the region it was asked for, but yields no frame, only a
    // "[Screen] " line.
    const bool want_frame = c.want_region && !c.region_error;
    EXPECT_EQ(!frame.empty(), want_frame) << c.what;
    if (c.want_region) {
      ASSERT_EQ(r.grabber.regions.size(), 1u) << c.what;
      EXPECT_EQ(r.grabber.regions[0], *c.want_region) << c.what;
    } else {
      EXPECT_TRUE(r.grabber.regions.empty()) << c.what;
    }
    if (want_frame) {
      EXPECT_EQ(frame.type(), CV_8UC3);
      EXPECT_EQ(frame.cols, c.want_region->width);
      EXPECT_EQ(frame.rows, c.want_region->height);
    }
    EXPECT_EQ(console.lines(), c.want_line ? QStringList{c.want_line} : QStringList{}) << c.what;
    // Every due attempt takes its slot, even one that fails or grabs nothing.
    EXPECT_EQ(r.last, r.clock) << c.what << ": every attempt counts";
  }
}

TEST(ScreenGrab, WindowTargets) {
  struct Case {
    const char* what;
    unsigned long id;
    ScreenCrop crop;
    int want_w, want_h;  // 0: no frame
    int first_x, first_y;  // where the frame's top-left pixel was in the window
    const char* want_line;
  };
  const std::vector<Case> cases{
      {"centre cut", 1, crop("center", 400, 300, 720, 480), 720, 480, 40, 60, nullptr},
      {"top-left cut at the window's edges", 1, crop("topleft", 700, 500, 720, 480), 100, 100,
       700, 500, nullptr},
      {"centre cut larger than the window", 1, crop("center", 400, 300, 1280, 720), 800, 600, 0,
       0, nullptr},
      {"whole window", 1, crop("full", 9, 9, 64, 64), 800, 600, 0, 0, nullptr},
      {"origin past the window's edge selects no pixel", 1, crop("topleft", 800, 0, 64, 64), 0, 0,
       0, 0, "[WinCap] capture region 0x64 at (800, 0) lies outside the window of 800x600"},
      {"window without area", 2, crop("full", 0, 0, 64, 64), 0, 0, 0, 0, nullptr},
      {"window gone", 3, crop("full", 0, 0, 64, 64), 0, 0, 0, 0,
       "[WinCap] BadWindow (invalid Window parameter)"},
      {"copy fails", 4, crop("full", 0, 0, 64, 64), 0, 0, 0, 0,
       "[WinCap] unsupported pixel format: depth 16, 16 bits per pixel"},
  };
  for (const Case& c : cases) {
    ConsoleCapture console;
    ScreenRun r;
    // Window 1 is 800×600, window 2 has no area, and window 4 fails its copy. Id 3 does not exist
    // and gives BadWindow.
    r.grabber.windows[1] = {800, 600, {}};
    r.grabber.windows[2] = {0, 0, {}};
    r.grabber.windows[4] = {10, 10, std::string("unsupported pixel format: depth 16, 16 bits per pixel")};
    r.settings = ScreenGrabSettings{window(c.id), c.crop};
    const cv::Mat frame = r.attempt();
    EXPECT_EQ(console.lines(), c.want_line ? QStringList{c.want_line} : QStringList{}) << c.what;
    if (c.want_w == 0) {
      EXPECT_TRUE(frame.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(frame.cols, c.want_w) << c.what;
    ASSERT_EQ(frame.rows, c.want_h) << c.what;
    // The cut from inside the window must still be one continuous block of pixels.
    EXPECT_TRUE(frame.isContinuous());
    // The expected top-left pixel carries its window x and y modulo 256 and a 7 in the third
    // channel. This shows where in the window the cut started.
    EXPECT_EQ(frame.at<cv::Vec3b>(0, 0), cv::Vec3b(c.first_x % 256, c.first_y % 256, 7)) << c.what;
  }
}

// Each due attempt against a lost window prints its own line, with no repeats suppressed and only
// under "[WinCap]". The fourth attempt, 1 ms later, is rate-limited and prints nothing.
TEST(ScreenGrab, LostWindowReportsEveryAttemptAndOnlyAsWinCap) {
  ConsoleCapture console;
  ScreenRun r;
  r.settings = ScreenGrabSettings{window(99), crop("full", 0, 0, 64, 64)};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.attempt().empty());
  EXPECT_TRUE(r.attempt(0.001).empty());  // rate-limited: no attempt, no line
  EXPECT_EQ(console.lines(), QStringList({"[WinCap] BadWindow (invalid Window parameter)", "[WinCap] BadWindow (invalid Window parameter)", "[WinCap] BadWindow (invalid Window parameter)"}));
}

// The settings are read on every attempt, so each change applies at once. A missing target or an
// unknown type such as "region" gives an empty frame with no line. Only the monitor grab adds a
// region. A getter that throws is caught and printed as "[Screen] " plus its message.
TEST(ScreenGrab, SettingsReadEachAttemptAndFailuresCaught) {
  ConsoleCapture console;
  ScreenRun r;
  r.grabber.windows[1] = {800, 600, {}};
  r.settings = ScreenGrabSettings{};  // no target
  EXPECT_TRUE(r.attempt().empty());
  r.settings = ScreenGrabSettings{monitor(1), crop("center", 960, 540, 720, 480)};
  EXPECT_EQ(r.attempt().size(), cv::Size(720, 480));
  r.settings = ScreenGrabSettings{window(1), crop("center", 400, 300, 64, 64)};
  EXPECT_EQ(r.attempt().size(), cv::Size(64, 64));
  ScreenTarget odd = monitor(1);
  odd.type = "region";  // neither a monitor nor a window
  r.settings = ScreenGrabSettings{odd, crop("full", 0, 0, 64, 64)};
  EXPECT_TRUE(r.attempt().empty());
  EXPECT_EQ(r.grabber.regions.size(), 1u);
  EXPECT_TRUE(console.lines().isEmpty());

  double last = 0.0;
  const cv::Mat none = grab_screen_frame(
      &r.grabber, []() -> ScreenGrabSettings { throw std::runtime_error("bad record"); },
      1.0 / 30, last, [] { return 7.0; });
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(console.lines(), QStringList{"[Screen] bad record"});
}

// Titles over 50 characters are cut to 50 plus "…". Characters beyond the basic plane take two
// UTF-16 units each but count once, so 50 emoji stay whole.
TEST(ScreenTargets, TitleCutByCodePoints) {
  const QString fifty(50, QChar('a'));
  EXPECT_EQ(window_target_text(fifty), fifty);
  EXPECT_EQ(window_target_text(fifty + "b"), fifty + "…");
  const QString cjk = QString(51, QChar(0x7A97));  // 窗
  EXPECT_EQ(window_target_text(cjk), cjk.left(50) + "…");
  // characters beyond the basic plane count once each
  QString astral;
  for (int i = 0; i < 50; ++i) astral += QString::fromUcs4(U"\U0001F600");
  EXPECT_EQ(window_target_text(astral), astral);
  EXPECT_EQ(window_target_text(astral + "x"), astral + "…");
  EXPECT_EQ(monitor_target_text(1920, 1080), QString::fromUtf8("桌面屏幕 (1920×1080)"));
}

// Monitors are taken from entry 1 on, numbered from 1 and labelled with their size, followed by
// the windows. Empty titles are dropped and repeated titles kept. If the monitor query fails, a
// single desktop entry with index 1 takes their place. Without a grabber no monitor is listed, and
// failed window enumeration just omits the windows.
TEST(ScreenTargets, AssemblyTable) {
  const std::vector<WindowInfo> wins{{11, "Editor"}, {12, ""}, {13, "Editor"}, {14, "Player"}};
  const auto two_monitors = [] {
    return std::vector<PixelRect>{{0, 0, 4480, 1440}, {0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
  };
  const auto failing_monitors = []() -> std::vector<PixelRect> { throw GrabError("no display"); };
  const auto failing_windows = []() -> std::vector<WindowInfo> { throw std::runtime_error("x"); };
  const auto windows = [&] { return wins; };
  const auto no_windows = [] { return std::vector<WindowInfo>{}; };

  using Want = ScreenTarget;
  struct Case {
    const char* what;
    bool with_monitors;
    std::function<std::vector<PixelRect>()> monitors;
    std::function<std::vector<WindowInfo>()> windows;
    std::vector<Want> want;
  };
  const std::vector<Case> cases{
      {"monitors then titled windows", true, two_monitors, windows,
       {ScreenTarget::monitor(1, "桌面屏幕 (1920×1080)"),
        ScreenTarget::monitor(2, "桌面屏幕 (2560×1440)"),
        ScreenTarget::window(11, "Editor"),
        ScreenTarget::window(13, "Editor"),
        ScreenTarget::window(14, "Player")}},
      {"monitors fail: the desktop entry", true, failing_monitors, windows,
       {ScreenTarget::monitor(1, t("src_desktop")),
        ScreenTarget::window(11, "Editor"),
        ScreenTarget::window(13, "Editor"),
        ScreenTarget::window(14, "Player")}},
      {"no grabber: windows only", false, two_monitors, windows,
       {ScreenTarget::window(11, "Editor"), ScreenTarget::window(13, "Editor"), ScreenTarget::window(14, "Player")}},
      {"window enumeration fails", true, two_monitors, failing_windows,
       {ScreenTarget::monitor(1, "桌面屏幕 (1920×1080)"), ScreenTarget::monitor(2, "桌面屏幕 (2560×1440)")}},
      {"nothing at all", false, failing_monitors, no_windows, {}},
  };
  for (const Case& c : cases) {
    const std::vector<ScreenTarget> got = assemble_screen_targets(c.with_monitors, c.monitors, c.windows);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, c.want[i].type) << c.what << " #" << i;
      EXPECT_EQ(got[i].mon_idx, c.want[i].mon_idx) << c.what << " #" << i;
      EXPECT_EQ(got[i].hwnd, c.want[i].hwnd) << c.what << " #" << i;
      EXPECT_EQ(got[i].text, c.want[i].text) << c.what << " #" << i;
    }
  }
}

// The journal records each grabber the factory makes being opened and closed. Both the working and
// the failing monitor query must close it. The old factory is put back at the end.
TEST(ScreenTargets, TemporaryGrabberIsClosedAlsoWhenItFails) {
  auto journal = std::make_shared<std::vector<std::string>>();
  bool fail = false;
  const auto old = set_screen_grabber_factory_for_tests([&] {
    auto g = std::make_unique<FakeScreenGrabber>();
    g->journal = journal;
    g->monitor_list = {{0, 0, 1280, 720}, {0, 0, 1280, 720}};
    if (fail) g->monitors_error = "lost";
    return g;
  });
  std::vector<ScreenTarget> got = list_screen_targets(true);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].text, QString::fromUtf8("桌面屏幕 (1280×720)"));
  EXPECT_EQ(*journal, (std::vector<std::string>{"open", "close"}));
  fail = true;
  journal->clear();
  got = list_screen_targets(true);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].text, t("src_desktop"));
  EXPECT_EQ(got[0].mon_idx, 1);
  EXPECT_EQ(*journal, (std::vector<std::string>{"open", "close"}));
  EXPECT_TRUE(screen_grabber_available());
  set_screen_grabber_factory_for_tests(old);
}

// Filling must replace the old items without emitting currentIndexChanged and select the first
// item. Each item carries its ScreenTarget as item data. An empty fill leaves no item and invalid
// current data.
TEST(ScreenTargets, ComboFillCarriesTargetsWithoutSignals) {
  QComboBox cb;
  cb.addItem("old");
  QSignalSpy spy(&cb, QOverload<int>::of(&QComboBox::currentIndexChanged));
  const std::vector<ScreenTarget> targets{
      ScreenTarget::monitor(1, "桌面屏幕 (1920×1080)"), ScreenTarget::window(0x400007, "Editor")};
  fill_screen_target_combo(&cb, targets);
  EXPECT_EQ(spy.count(), 0);
  ASSERT_EQ(cb.count(), 2);
  EXPECT_EQ(cb.currentIndex(), 0);
  EXPECT_EQ(cb.itemText(1), "Editor");
  const ScreenTarget back = cb.itemData(1).value<ScreenTarget>();
  EXPECT_TRUE(back.is_window());
  EXPECT_EQ(back.hwnd, 0x400007ul);
  fill_screen_target_combo(&cb, {});
  EXPECT_EQ(cb.count(), 0);
  EXPECT_FALSE(cb.currentData().isValid());
}

}  // namespace
}  // namespace velm
