// Screen targets and grabbing against a real X server (Xvfb), with windows of the test's own.
#include <QGuiApplication>
#include <QSignalSpy>
#include <QWidget>
#include <QtTest/QTest>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

#include "sources/screen_grab.h"
#include "sources/screen_grabber_x11.h"
#include "sources/screen_targets.h"
#include "support/env.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velm {
namespace {

using testing::ConsoleCapture;

// The test's own X connection and the windows it made.
class X11Windows {
 public:
  // XOpenDisplay(nullptr) connects to the display named by DISPLAY and gives null when no server
  // answers; SetUp turns that null into a skip, and the destructor then does nothing.
  X11Windows() : d_(XOpenDisplay(nullptr)) {}
  ~X11Windows() {
    if (!d_) return;
    // Only windows still in made_ are destroyed here; destroy() removes its window from the list,
    // so no id is destroyed twice.
    for (Window w : made_) XDestroyWindow(d_, w);
    XCloseDisplay(d_);
  }
  Display* display() const { return d_; }

  // A window of solid colour (0xRRGGBB) at (x, y); titled when `title` is not empty.
  Window make(int x, int y, int w, int h, unsigned long rgb, const QString& title, bool show) {
    const int screen = DefaultScreen(d_);
    XSetWindowAttributes attrs;
    // The rgb value is used as the raw background pixel, so the window shows it as 0xRRGGBB only
    // on a visual with that pixel layout.
    attrs.background_pixel = rgb;
    attrs.override_redirect = False;
    // The value mask is CWBackPixel alone, so background_pixel is the only field of attrs the
    // server reads.
    const Window win = XCreateWindow(d_, RootWindow(d_, screen), x, y, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWBackPixel, &attrs);
    // Tracked before titling or mapping, so the destructor still removes the window if a later
    // step fails the test.
    made_.push_back(win);
    if (!title.isEmpty()) set_title(win, title);
    // Mapping is asynchronous. The wait lets the window become viewable, and XClearWindow then
    // paints its background so grabs see the colour rather than undefined contents.
    if (show) {
      XMapRaised(d_, win);
      wait_viewable(win);
      XClearWindow(d_, win);
    }
    // XSync blocks until the server has handled every request so far, so a listing or grab that
    // follows sees the window in its final state.
    XSync(d_, False);
    return win;
  }
  void set_title(Window win, const QString& title) {
    // The exact text is stored only in the UTF-8 _NET_WM_NAME. The Latin-1 WM_NAME loses
    // characters such as the U+7A97 padding used below, so the exact-title checks can pass only if
    // the UTF-8 name is the one listed.
    const QByteArray utf8 = title.toUtf8();
    // Format 8 with a byte count and no terminating NUL.
    XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_NAME", False),
                    XInternAtom(d_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8.constData()), utf8.size());
    const QByteArray latin = title.toLatin1();
    XStoreName(d_, win, latin.constData());
  }
  void destroy(Window win) {
    XDestroyWindow(d_, win);
    // Erase-remove drops the id so the destructor skips the window that is already gone.
    made_.erase(std::remove(made_.begin(), made_.end(), win), made_.end());
    XSync(d_, False);
  }
  void raise(Window win) {
    XRaiseWindow(d_, win);
    XSync(d_, False);
  }
  void wait_viewable(Window win) {
    testing::wait_until([&] {
      XWindowAttributes a;
      // XGetWindowAttributes returns zero for a window the server no longer knows, which counts as
      // not yet viewable.
      return XGetWindowAttributes(d_, win, &a) && a.map_state == IsViewable;
    });
  }

 private:
  Display* d_;
  std::vector<Window> made_;
};

QString unique(const char* what) {
  // The process id keeps titles apart from other test processes on the same server, e.g.
  // "velm-shown-1234".
  return QStringLiteral("velm-%1-%2").arg(QString::fromUtf8(what)).arg(getpid());
}

// Position of the window entry with id w, or -1. Monitor entries never match because of the
// is_window() check.
int index_of(const std::vector<ScreenTarget>& list, Window w) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].is_window() && list[i].hwnd == w) return static_cast<int>(i);
  return -1;
}

class ScreenX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wins.display()) GTEST_SKIP() << "no X display";
  }
  X11Windows wins;
};

TEST_F(ScreenX11, TargetListHasTheMonitorThenShownTitledWindowsTopmostFirst) {
  const Window shown = wins.make(10, 10, 120, 90, 0x336699, unique("shown"), true);
  const Window hidden = wins.make(20, 20, 120, 90, 0x336699, unique("hidden"), false);
  const Window untitled = wins.make(30, 30, 120, 90, 0x336699, QString(), true);
  // Padded to exactly 50 characters with U+7A97, a character outside Latin-1. At exactly 50
  // characters the title is listed uncut.
  const QString fifty = unique("fifty").leftJustified(50, QChar(0x7A97));
  const Window exact = wins.make(40, 40, 120, 90, 0x336699, fifty, true);
  // 51 characters, one past the limit, so the listed text is the first 50 characters followed by
  // an ellipsis.
  const QString long_title = unique("long").leftJustified(51, QChar(0x7A97));
  const Window longer = wins.make(50, 50, 120, 90, 0x336699, long_title, true);

  std::vector<ScreenTarget> list = list_screen_targets(true);
  ASSERT_FALSE(list.empty());
  EXPECT_TRUE(list[0].is_monitor());
  EXPECT_EQ(list[0].mon_idx, 1);
  // The expected text carries the size 1920×1080, so this test assumes the server's screen has
  // exactly that size.
  EXPECT_EQ(list[0].text, QString::fromUtf8("桌面屏幕 (1920×1080)"));
  for (size_t i = 1; i < list.size(); ++i) EXPECT_TRUE(list[i].is_window());

  ASSERT_GE(index_of(list, shown), 0);
  EXPECT_EQ(list[static_cast<size_t>(index_of(list, shown))].text, unique("shown"));
  // Unmapped and untitled windows are left out, even though both are children of the root.
  EXPECT_EQ(index_of(list, hidden), -1);
  EXPECT_EQ(index_of(list, untitled), -1);
  ASSERT_GE(index_of(list, exact), 0);
  EXPECT_EQ(list[static_cast<size_t>(index_of(list, exact))].text, fifty);
  ASSERT_GE(index_of(list, longer), 0);
  EXPECT_EQ(list[static_cast<size_t>(index_of(list, longer))].text, long_title.left(50) + "…");

  // The last one mapped is on top; raising another puts it first.
  EXPECT_LT(index_of(list, longer), index_of(list, shown));
  wins.raise(shown);
  list = list_screen_targets(true);
  EXPECT_LT(index_of(list, shown), index_of(list, longer));

  // Without the grabber the list has windows only.
  list = list_screen_targets(false);
  ASSERT_FALSE(list.empty());
  EXPECT_TRUE(list[0].is_window());
}

TEST_F(ScreenX11, QtWindowIsListedUnderItsTitle) {
  QWidget w;
  w.setWindowTitle(unique("qt"));
  w.resize(160, 120);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, testing::kEventWaitMs));
  const std::vector<ScreenTarget> list = list_screen_targets(true);
  // On X11, winId() of a shown widget is its native window id, so it can be looked up like the
  // windows made above.
  const int i = index_of(list, static_cast<Window>(w.winId()));
  ASSERT_GE(i, 0);
  EXPECT_EQ(list[static_cast<size_t>(i)].text, unique("qt"));
}

// Fraction of pixels equal to `bgr`.
double share_of(const cv::Mat& img, cv::Vec3b bgr) {
  // Equal lower and upper bounds make inRange mark only exact matches. The result runs from 0 to
  // 1, and 1.0 means every pixel matched.
  cv::Mat mask;
  cv::inRange(img, cv::Scalar(bgr[0], bgr[1], bgr[2]), cv::Scalar(bgr[0], bgr[1], bgr[2]), mask);
  return static_cast<double>(cv::countNonZero(mask)) / static_cast<double>(img.total());
}

// OpenCV images are BGR, so the 0xFF0000 window background reads back as (0, 0, 255).
const cv::Vec3b kRed(0, 0, 255);

TEST_F(ScreenX11, RealGrabsOfAPaintedWindow) {
  const Window red = wins.make(300, 200, 200, 150, 0xFF0000, unique("red"), true);
  // The same checks run through the shared-memory path and through plain XGetImage. With Auto,
  // shared memory is expected to be in use on this server.
  for (auto shm : {X11ScreenGrabber::Shm::Auto, X11ScreenGrabber::Shm::Off}) {
    SCOPED_TRACE(shm == X11ScreenGrabber::Shm::Auto ? "shared memory" : "XGetImage");
    X11ScreenGrabber g(shm);
    g.open();
    EXPECT_EQ(g.uses_shm(), shm == X11ScreenGrabber::Shm::Auto);
    const std::vector<PixelRect> mons = g.monitors();
    ASSERT_GE(mons.size(), 2u);
    EXPECT_EQ(mons[0], (PixelRect{0, 0, 1920, 1080}));
    EXPECT_EQ(mons[1], (PixelRect{0, 0, 1920, 1080}));

    const cv::Mat whole = g.grab_window(red);
    ASSERT_EQ(whole.size(), cv::Size(200, 150));
    ASSERT_EQ(whole.type(), CV_8UC3);
    EXPECT_EQ(share_of(whole, kRed), 1.0);

    ConsoleCapture console;
    // Each attempt moves the fake clock 1 s past the previous one, more than the 1/30 s interval
    // passed alongside it.
    double last = 0.0, clock = 10.0;
    auto attempt = [&](ScreenTarget target, ScreenCrop crop) {
      clock += 1.0;
      return grab_screen_frame(
          &g, [&] { return ScreenGrabSettings{target, crop}; }, 1.0 / 30, last,
          [&] { return clock; });
    };
    // Monitor 1 with a top-left crop at the window's own position (300, 200) and the window's size
    // covers exactly the red window.
    ScreenCrop tl;
    tl.mode = "topleft";
    tl.origin_x = 300;
    tl.origin_y = 200;
    tl.cap_w = 200;
    tl.cap_h = 150;
    const cv::Mat region = attempt(ScreenTarget::monitor(1, ""), tl);
    ASSERT_EQ(region.size(), cv::Size(200, 150));
    EXPECT_EQ(share_of(region, kRed), 1.0);

    // A centre crop in window coordinates: centre (100, 75) with 64×64 covers x 68..132 and y
    // 43..107, inside the 200×150 window.
    ScreenCrop centre;
    centre.mode = "center";
    centre.origin_x = 100;
    centre.origin_y = 75;
    centre.cap_w = 64;
    centre.cap_h = 64;
    const cv::Mat cut = attempt(ScreenTarget::window(red, ""), centre);
    ASSERT_EQ(cut.size(), cv::Size(64, 64));
    EXPECT_EQ(share_of(cut, kRed), 1.0);

    // Repeated grabs of one size reuse the shared image; a new size gets a new one.
    tl.cap_w = 100;
    EXPECT_EQ(attempt(ScreenTarget::monitor(1, ""), tl).size(),
              cv::Size(100, 150));
    // An empty console means none of the attempts reported a failure.
    EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join("\n").toStdString();
    g.close();
    // The second close must be harmless after the first.
    g.close();
  }
}

TEST_F(ScreenX11, WindowPartlyOffScreenKeepsItsSize) {
  // At (1800, 1000) on a 1920×1080 screen, only 120 columns and 80 rows are on screen. The grab
  // keeps the full 200×150 and fills the off-screen part with black.
  const Window edge = wins.make(1800, 1000, 200, 150, 0xFF0000, unique("edge"), true);
  X11ScreenGrabber g;
  g.open();
  const cv::Mat img = g.grab_window(edge);
  ASSERT_EQ(img.size(), cv::Size(200, 150));
  EXPECT_EQ(share_of(img(cv::Rect(0, 0, 120, 80)), kRed), 1.0);
  EXPECT_EQ(share_of(img(cv::Rect(120, 0, 80, 150)), cv::Vec3b(0, 0, 0)), 1.0);
  EXPECT_EQ(share_of(img(cv::Rect(0, 80, 200, 70)), cv::Vec3b(0, 0, 0)), 1.0);
}

// Ignores every error. It is installed only so the test can check that the grabber leaves it in
// place.
int counting_handler(Display*, XErrorEvent*) { return 0; }

TEST_F(ScreenX11, LostOrHiddenWindowsFailEachAttemptAndTheProcessGoesOn) {
  const Window gone = wins.make(100, 100, 80, 60, 0x00FF00, unique("gone"), true);
  const Window hidden = wins.make(100, 100, 80, 60, 0x00FF00, unique("hidden"), false);
  // gone is destroyed now, so any request the grabber makes for it gets a BadWindow error.
  wins.destroy(gone);

  // Whatever handler was there before is there afterwards.
  const XErrorHandler before = XSetErrorHandler(counting_handler);

  X11ScreenGrabber g;
  g.open();
  ConsoleCapture console;
  double last = 0.0, clock = 50.0;
  ScreenCrop full;
  auto attempt = [&](ScreenTarget target) {
    // 0.05 s per attempt is still more than the 1/30 s interval.
    clock += 0.05;
    return grab_screen_frame(
        &g, [&] { return ScreenGrabSettings{target, full}; }, 1.0 / 30, last, [&] { return clock; });
  };
  // Each of the three attempts fails on its own: an empty frame, and one "[WinCap]" line naming
  // BadWindow. The process keeps running after every failed attempt.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(attempt(ScreenTarget::window(gone, "")).empty());
  QStringList lines = console.lines();
  ASSERT_EQ(lines.size(), 3) << lines.join("\n").toStdString();
  for (const QString& l : lines) {
    EXPECT_TRUE(l.startsWith("[WinCap] ")) << l.toStdString();
    EXPECT_TRUE(l.contains("BadWindow")) << l.toStdString();
  }

  console.clear();
  EXPECT_TRUE(attempt(ScreenTarget::window(hidden, "")).empty());
  // An unmapped window gets its own message with the decimal window id, not an X error.
  EXPECT_EQ(console.lines(), QStringList{"[WinCap] window " + QString::number(hidden) + " is not shown"});

  // A region the display refuses is the attempt's "[Screen] " failure.
  console.clear();
  EXPECT_TRUE(g.grab_region({0, 0, 1920, 1080}).size() == cv::Size(1920, 1080));
  // x 1900 plus width 100 reaches column 2000, past the 1920-column screen, so the server refuses
  // the request and a GrabError is thrown.
  EXPECT_THROW(g.grab_region({1900, 0, 100, 100}), GrabError);
  // The crop spans x 1900..1964, past the real screen edge.
  ScreenCrop tl;
  tl.mode = "topleft";
  tl.origin_x = 1900;
  tl.cap_w = 64;
  tl.cap_h = 64;
  double last2 = 0.0;
  // A monitor entry that reaches past the screen: the grab fails and is reported.
  class Wider final : public ScreenGrabber {
   public:
    // Reports 3000-wide monitors but forwards every grab to the real grabber, so the crop fits the
    // reported monitor but not the real screen.
    explicit Wider(ScreenGrabber& g) : g_(g) {}
    void open() override {}
    void close() noexcept override {}
    std::vector<PixelRect> monitors() override { return {{0, 0, 3000, 1080}, {0, 0, 3000, 1080}}; }
    cv::Mat grab_region(const PixelRect& r) override { return g_.grab_region(r); }
    cv::Mat grab_window(unsigned long w) override { return g_.grab_window(w); }

   private:
    ScreenGrabber& g_;
  } wider(g);
  // A fixed clock of 5.0 against last2 = 0 is well past the interval.
  EXPECT_TRUE(grab_screen_frame(
                  &wider,
                  [&] { return ScreenGrabSettings{ScreenTarget::monitor(1, ""), tl}; },
                  1.0 / 30, last2, [] { return 5.0; })
                  .empty());
  lines = console.lines();
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].startsWith("[Screen] ")) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].contains("BadMatch")) << lines[0].toStdString();

  // The grabber still works after all that.
  EXPECT_EQ(g.grab_region({0, 0, 64, 64}).size(), cv::Size(64, 64));
  // Restoring `before` returns the handler that was current, which must still be counting_handler.
  EXPECT_EQ(XSetErrorHandler(before), &counting_handler);
}

// A window manager's view: it publishes its clients on the root window and puts each into a
// frame. The list follows the published stacking order, and a grab takes the whole frame.
TEST_F(ScreenX11, ManagedWindowsFollowTheClientListAndGrabTheirFrame) {
  Display* d = wins.display();
  const Window root = DefaultRootWindow(d);
  // 0x0000FF is blue, read back as BGR (255, 0, 0) in the frame strip checked at the end.
  const Window frame = wins.make(400, 300, 220, 180, 0x0000FF, QString(), true);
  const Window client = wins.make(0, 0, 200, 150, 0xFF0000, unique("client"), false);
  // The client is reparented into the frame at (10, 20) and only then mapped, as a window manager
  // would place it.
  XReparentWindow(d, client, frame, 10, 20);
  XMapWindow(d, client);
  wins.wait_viewable(client);
  XClearWindow(d, client);
  const Window other = wins.make(10, 10, 90, 90, 0xFF0000, unique("other"), true);
  const Window unlisted = wins.make(20, 20, 90, 90, 0xFF0000, unique("unlisted"), true);

  const Atom stacking = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  // Format-32 property data goes to Xlib as an array of longs, hence unsigned long here and for wm
  // below.
  const unsigned long ids[] = {client, other};  // bottom to top
  XChangeProperty(d, root, stacking, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(ids), 2);
  XSync(d, False);

  // Without a running manager the published list is stale: the root's children count.
  std::vector<ScreenTarget> list = list_screen_targets(false);
  EXPECT_GE(index_of(list, unlisted), 0);
  // Without a running manager the root's children are listed, and the client is a child of the
  // frame, not of the root.
  EXPECT_EQ(index_of(list, client), -1);  // inside its frame, not a child of the root

  // The same window id in _NET_SUPPORTING_WM_CHECK on both the root and the window itself is how
  // EWMH signals a running manager.
  const Window wm = wins.make(0, 0, 1, 1, 0, QString(), false);
  XChangeProperty(d, wm, check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&wm), 1);
  XChangeProperty(d, root, check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&wm), 1);
  XSync(d, False);
  list = list_screen_targets(false);
  // The properties are removed before any assertion, so a failing ASSERT cannot leave a fake
  // manager behind for later tests.
  XDeleteProperty(d, root, stacking);
  XDeleteProperty(d, root, check);
  XSync(d, False);

  // Only the two published clients are listed, topmost first: other was published last (top), so
  // it leads.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].hwnd, other);
  EXPECT_EQ(list[1].hwnd, client);
  EXPECT_EQ(list[1].text, unique("client"));
  EXPECT_EQ(index_of(list, unlisted), -1);

  X11ScreenGrabber g;
  g.open();
  const cv::Mat img = g.grab_window(client);
  // The grab covers the whole 220×180 frame, with the client's red area at offset (10, 20).
  ASSERT_EQ(img.size(), cv::Size(220, 180));
  EXPECT_EQ(share_of(img(cv::Rect(10, 20, 200, 150)), kRed), 1.0);
  // The top 20 rows lie above the client, so they show the frame's blue.
  EXPECT_EQ(share_of(img(cv::Rect(0, 0, 220, 20)), cv::Vec3b(255, 0, 0)), 1.0);
}

TEST_F(ScreenX11, OpenFailsWithTheReasonForAnUnknownDisplay) {
  // No server runs at ":4711", and the error text must name that display.
  X11ScreenGrabber g(X11ScreenGrabber::Shm::Auto, ":4711");
  try {
    g.open();
    FAIL() << "opened a display that does not exist";
  } catch (const GrabError& e) {
    EXPECT_NE(std::string(e.what()).find(":4711"), std::string::npos) << e.what();
  }
  // After a failed open, grabs throw too.
  EXPECT_THROW(g.grab_region({0, 0, 10, 10}), GrabError);
  EXPECT_TRUE(screen_grabber_available());
}

}  // namespace
}  // namespace velm
