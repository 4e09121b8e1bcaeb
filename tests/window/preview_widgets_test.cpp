/*
 * Tests PreviewLabel and FloatPreview by passing BGR cv::Mat frames through set_bgr. They check
 * the scaled pixmap, the kept frame or image, the window size and the mouse handling, often by
 * reading underscore members such as _last_bgr, _pix, _grip, _last_fsize, _qimg and _drag_pos.
 * Tests that resize a widget and expect it to react show it first. PreviewLabel throws on a bad
 * frame, while FloatPreview ignores one.
 */
#include "window/preview_widgets.h"

#include <QApplication>
#include <QMouseEvent>
#include <QSizeGrip>
#include <QTest>
#include <gtest/gtest.h>
#include <stdexcept>

#include "outside/lang.h"

namespace velm {
namespace {

// Takes width before height, while cv::Mat takes rows first; the result is an 8-bit, three-channel
// image filled with one BGR colour.
cv::Mat solid(int w, int h, cv::Scalar bgr) { return cv::Mat(h, w, CV_8UC3, bgr); }

// ---- PreviewLabel ------------------------------------------------------------------------------

TEST(PreviewLabel, StartsWithTheReadyTextAndNoFrame) {
  PreviewLabel p;
  EXPECT_EQ(p.text(), t("status_ready"));
  EXPECT_EQ(p.objectName(), "preview");
  EXPECT_EQ(p.minimumSize(), QSize(400, 280));
  EXPECT_EQ(p.alignment(), Qt::AlignCenter);
  EXPECT_EQ(p.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  EXPECT_EQ(p.sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
  // No frame is kept until set_bgr runs, so resizing below has nothing to fit and the ready text
  // stays.
  EXPECT_TRUE(p._last_bgr.empty());
  p.resize(700, 500);
  EXPECT_TRUE(p.pixmap(Qt::ReturnByValue).isNull());
  EXPECT_EQ(p.text(), t("status_ready"));
}

// One fit check: the label's size, the frame's size, and the pixmap size expected after scaling
// that keeps the aspect ratio.
struct FitCase {
  QSize label;
  QSize frame;
  QSize shown;
};

TEST(PreviewLabel, KeepsTheAspectRatioInsideTheLabel) {
  // Worked numbers: 1280x720 in 800x600 is limited by width (800/1280 = 0.625), giving 800x450;
  // 480x640 is limited by height (600/640), giving 450x600; 100x100 grows to 400x400; 640x480 in
  // 1000x300 is limited by height (300/480), giving 400x300.
  const FitCase cases[] = {
      {{800, 600}, {1280, 720}, {800, 450}},
      {{800, 600}, {480, 640}, {450, 600}},
      {{400, 400}, {100, 100}, {400, 400}},
      {{1000, 300}, {640, 480}, {400, 300}},
  };
  for (const FitCase& c : cases) {
    PreviewLabel p;
    p.resize(c.label);
    p.set_bgr(solid(c.frame.width(), c.frame.height(), {10, 20, 30}));
    EXPECT_EQ(p.pixmap(Qt::ReturnByValue).size(), c.shown);
    // _pix holds the picture at the frame's own size; only the shown pixmap is scaled.
    EXPECT_EQ(p._pix.size(), c.frame);
  }
}

TEST(PreviewLabel, KeepsTheFrameItselfAndShowsColoursRightEvenForAView) {
  // A view into a wider image: rows are not contiguous.
  cv::Mat big(60, 100, CV_8UC3, cv::Scalar(0, 0, 0));
  big(cv::Rect(10, 0, 40, 60)).setTo(cv::Scalar(255, 0, 0));  // blue in BGR
  big(cv::Rect(50, 0, 40, 60)).setTo(cv::Scalar(0, 0, 255));  // red in BGR
  // Columns 10 to 89 of a 100-wide image: the view's first 40 columns are blue and its last 40 are
  // red. Each row is 100 pixels apart in memory, so the view is not continuous.
  cv::Mat view = big(cv::Rect(10, 0, 80, 60));
  ASSERT_FALSE(view.isContinuous());
  PreviewLabel p;
  p.set_bgr(view);
  EXPECT_EQ(p._last_bgr.data, view.data);  // shared, not copied
  const QImage img = p._pix;
  EXPECT_EQ(img.size(), QSize(80, 60));
  // x = 5 falls in the blue part; QColor is RGB, so BGR (255,0,0) reads as (0,0,255).
  EXPECT_EQ(img.pixelColor(5, 30), QColor(0, 0, 255));
  EXPECT_EQ(img.pixelColor(60, 30), QColor(255, 0, 0));
}

TEST(PreviewLabel, FollowsResizesAndKeepsAWaitingTextSetAfterAStop) {
  PreviewLabel p;
  p.resize(800, 600);
  p.show();  // resize events reach shown widgets only
  p.set_bgr(solid(1280, 720, {1, 2, 3}));
  // The kept 1280x720 frame is fitted again to 400x400: 400/1280 = 0.3125 gives 400x225.
  p.resize(400, 400);
  EXPECT_EQ(p.pixmap(Qt::ReturnByValue).size(), QSize(400, 225));

  // A text set after a picture must survive later resizes, and no pixmap comes back for the kept
  // frame.
  p.setText(t("preview_waiting_frame"));
  p.resize(600, 600);
  EXPECT_EQ(p.text(), t("preview_waiting_frame"));
  EXPECT_TRUE(p.pixmap(Qt::ReturnByValue).isNull());
  EXPECT_FALSE(p._last_bgr.empty());  // the snapshot save still reads it

  // A new frame replaces the text: 640x480 in 600x600 is limited by width, giving 600x450.
  p.set_bgr(solid(640, 480, {1, 2, 3}));
  EXPECT_EQ(p.pixmap(Qt::ReturnByValue).size(), QSize(600, 450));
}

// set_bgr keeps the Mat in _last_bgr before it checks the type, so a one-channel frame throws
// invalid_argument yet is still kept; an empty Mat throws too.
TEST(PreviewLabel, AFrameOfTheWrongKindFailsAfterBeingKept) {
  PreviewLabel p;
  cv::Mat gray(10, 10, CV_8UC1, cv::Scalar(5));
  EXPECT_THROW(p.set_bgr(gray), std::invalid_argument);
  EXPECT_EQ(p._last_bgr.data, gray.data);
  EXPECT_THROW(p.set_bgr(cv::Mat()), std::invalid_argument);
}

// ---- FloatPreview ------------------------------------------------------------------------------

// With a picture the preview is opaque and paints, in one pass, exactly what a styled label with
// the same picture shows over the same window: the picture, the letterbox, the rounded border and
// the window's colour in the corners. Without a picture (a text) it is a styled label again.
TEST(PreviewLabel, PaintsItselfOpaqueExactlyAsAStyledLabelWouldLook) {
  // The host's sheet styles both labels alike: ref is a plain QLabel named "preview", the same
  // name PreviewLabel carries, so both match the QLabel#preview rule.
  QWidget host;
  host.setObjectName("host");
  host.setStyleSheet(
      "QWidget#host{background:#2a3b4c;}"
      "QLabel#preview{background:#05050f;border:1px solid #8090b8;border-radius:5px;color:#c0c0d8;}");
  PreviewLabel p;
  p.setParent(&host);
  QLabel ref;
  ref.setParent(&host);
  ref.setObjectName("preview");
  ref.setAlignment(Qt::AlignCenter);
  p.setGeometry(0, 0, 420, 300);
  // Both labels are 420x300 and 20 px apart, so one grab of the host holds both for a pixel-exact
  // comparison.
  ref.setGeometry(0, 320, 420, 300);
  host.resize(420, 620);
  host.show();

  struct Case {
    QSize frame;
  } cases[] = {{{1280, 720}}, {{480, 640}}, {{420, 300}}};
  for (const Case& c : cases) {
    cv::Mat f(c.frame.height(), c.frame.width(), CV_8UC3);
    cv::randu(f, cv::Scalar::all(0), cv::Scalar::all(255));
    p.set_bgr(f);
    // ref shows the very pixmap the preview made, so any difference comes from painting alone.
    ref.setPixmap(p.pixmap(Qt::ReturnByValue));
    for (int pass = 0; pass < 2; ++pass) {  // the first paint turns the label opaque
      const QImage shot = host.grab().toImage();
      // The opaque attribute may still be off during the first paint; from the second pass on it
      // must be set.
      EXPECT_TRUE(p.testAttribute(Qt::WA_OpaquePaintEvent) || pass == 0);
      EXPECT_EQ(shot.copy(0, 0, 420, 300), shot.copy(0, 320, 420, 300))
          << c.frame.width() << "x" << c.frame.height() << " pass " << pass;
    }
  }
  // A text again: a styled label over the window.
  p.setText("waiting");
  ref.setText("waiting");
  for (int pass = 0; pass < 2; ++pass) {
    const QImage shot = host.grab().toImage();
    EXPECT_EQ(shot.copy(0, 0, 420, 300), shot.copy(0, 320, 420, 300)) << "text pass " << pass;
  }
  // Going back to text must drop the opaque attribute, so the window's colour shows through the
  // rounded corners again.
  EXPECT_FALSE(p.testAttribute(Qt::WA_OpaquePaintEvent));
}

TEST(FloatPreview, StartsFramelessAtItsDefaultSizeWithTheGripInTheCorner) {
  FloatPreview f;
  EXPECT_TRUE(f.windowFlags() & Qt::Window);
  EXPECT_TRUE(f.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_FALSE(f.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(f.windowTitle(), t("preview_window_title"));
  EXPECT_EQ(f.size(), QSize(640, 360));
  EXPECT_EQ(f.minimumSize(), QSize(160, 120));
  ASSERT_NE(f._grip, nullptr);
  EXPECT_EQ(f._grip->size(), QSize(16, 16));
  // The grip sits in the bottom-right corner: 640-16 = 624 and 360-16 = 344; after resizing to
  // 300x200 it moves to 284,184.
  EXPECT_EQ(f._grip->pos(), QPoint(624, 344));
  f.show();  // resize events reach shown widgets only
  f.resize(300, 200);
  EXPECT_EQ(f._grip->pos(), QPoint(284, 184));
}

// The window takes the frame's size only when that size differs from _last_fsize. A repeated
// 1280x720 keeps the operator's 500x300. A 100x80 frame is held to the 160x120 minimum, yet
// _last_fsize records 100x80.
TEST(FloatPreview, FrameSizeDecidesTheWindowSizeOnlyWhenItChanges) {
  FloatPreview f;
  f.show();
  f.set_bgr(solid(1280, 720, {0, 0, 0}));
  EXPECT_EQ(f.size(), QSize(1280, 720));
  EXPECT_EQ(f._last_fsize, std::make_pair(1280, 720));
  f.resize(500, 300);  // the operator's size
  f.set_bgr(solid(1280, 720, {9, 9, 9}));
  EXPECT_EQ(f.size(), QSize(500, 300));
  f.set_bgr(solid(800, 600, {9, 9, 9}));
  EXPECT_EQ(f.size(), QSize(800, 600));
  f.set_bgr(solid(100, 80, {9, 9, 9}));
  EXPECT_EQ(f.size(), QSize(160, 120));  // its minimum
  EXPECT_EQ(f._last_fsize, std::make_pair(100, 80));
}

TEST(FloatPreview, KeepsItsOwnCopyAndIgnoresWhatIsNotAFrame) {
  FloatPreview f;
  cv::Mat frame = solid(64, 48, {255, 0, 0});
  f.set_bgr(frame);
  frame.setTo(cv::Scalar(0, 255, 0));
  // FloatPreview copies the frame into _qimg, so painting the caller's Mat green changes nothing;
  // BGR (255,0,0) reads as RGB blue.
  EXPECT_EQ(f._qimg.pixelColor(3, 3), QColor(0, 0, 255));  // still the blue it was given
  const QSize before = f.size();
  // A one-channel frame, an empty one and a float three-channel one are each passed over without
  // an exception, leaving _qimg and the window size as they were.
  f.set_bgr(cv::Mat(10, 10, CV_8UC1));
  f.set_bgr(cv::Mat());
  f.set_bgr(cv::Mat(20, 20, CV_32FC3));
  EXPECT_EQ(f._qimg.size(), QSize(64, 48));
  EXPECT_EQ(f.size(), before);
}

TEST(FloatPreview, PaintsBlackOrTheStretchedPictureUnderATranslucentStrip) {
  FloatPreview f;
  f.resize(200, 150);
  QImage blank = f.grab().toImage();
  // With no picture both the body and the strip are black.
  EXPECT_EQ(blank.pixelColor(100, 100), QColor(0, 0, 0));
  EXPECT_EQ(blank.pixelColor(100, 5), QColor(0, 0, 0));

  f.set_bgr(solid(200, 150, {255, 255, 255}));
  // The 200x150 picture is stretched to 400x100, ignoring its aspect ratio, so even the corners
  // show it.
  f.resize(400, 100);  // stretched, no bands
  QImage shown = f.grab().toImage();
  EXPECT_EQ(shown.pixelColor(2, 90), QColor(255, 255, 255));
  EXPECT_EQ(shown.pixelColor(398, 25), QColor(255, 255, 255));
  const QColor strip = shown.pixelColor(100, 10);
  // Black at alpha 100 over white gives about 255 - 255*100/255 = 155 per channel.
  EXPECT_NEAR(strip.red(), 155, 2);  // white under black at alpha 100
  // Row 20 is already below the strip, so it shows the picture untouched.
  EXPECT_EQ(shown.pixelColor(100, 20), QColor(255, 255, 255));
}

// Sends at once a move event that carries `held` as its button state, with no button change of its
// own.
void send_move(QWidget* w, QPoint local, Qt::MouseButtons held) {
  QMouseEvent e(QEvent::MouseMove, local, w->mapToGlobal(local), Qt::NoButton, held, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

struct DragCase {
  const char* name;
  Qt::MouseButton press;
  int press_y;
  Qt::MouseButtons held;
  bool moves;
};

TEST(FloatPreview, DragsOnlyByTheTopStripWithTheLeftButtonAlone) {
  // The strip covers rows 0 to 19: a press at y = 19 drags and one at y = 20 does not. The right
  // button, or the left with the right also held, never drags.
  const DragCase cases[] = {
      {"left in strip", Qt::LeftButton, 0, Qt::LeftButton, true},
      {"left at strip bottom", Qt::LeftButton, 19, Qt::LeftButton, true},
      {"left below strip", Qt::LeftButton, 20, Qt::LeftButton, false},
      {"right in strip", Qt::RightButton, 5, Qt::RightButton, false},
      {"left and right held", Qt::LeftButton, 5, Qt::LeftButton | Qt::RightButton, false},
  };
  for (const DragCase& c : cases) {
    SCOPED_TRACE(c.name);
    FloatPreview f;
    f.move(100, 100);
    f.show();
    const QPoint start = f.frameGeometry().topLeft();
    QTest::mousePress(&f, c.press, Qt::NoModifier, QPoint(30, c.press_y));
    send_move(&f, QPoint(80, c.press_y + 40), c.held);
    // The pointer goes from (30, y) to (80, y+40), so a drag shifts the window by (50, 40).
    const QPoint expected = c.moves ? start + QPoint(50, 40) : start;
    EXPECT_EQ(f.frameGeometry().topLeft(), expected);
    QTest::mouseRelease(&f, c.press, Qt::NoModifier, QPoint(80, c.press_y + 40));
    // Release must clear the drag origin; the move after it then leaves the window in place.
    EXPECT_FALSE(f._drag_pos.has_value());
    send_move(&f, QPoint(10, 10), Qt::LeftButton);  // released: no more dragging
    EXPECT_EQ(f.frameGeometry().topLeft(), expected);
  }
}

TEST(FloatPreview, DoubleClickAnywhereHidesWithoutDestroying) {
  for (Qt::MouseButton b : {Qt::LeftButton, Qt::RightButton}) {
    FloatPreview f;
    f.show();
    // QPointer turns null if the object is deleted, so a live pointer after the double click shows
    // that the window was only hidden.
    QPointer<FloatPreview> alive(&f);
    QTest::mouseDClick(&f, b, Qt::NoModifier, QPoint(300, 200));
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(alive);
  }
}

TEST(FloatPreview, TopmostSetsOrClearsTheFlagAndShows) {
  FloatPreview f;
  EXPECT_FALSE(f.isVisible());
  // set_topmost also shows the window, and both settings keep the frameless hint.
  f.set_topmost(true);
  EXPECT_TRUE(f.isVisible());
  EXPECT_TRUE(f.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(f.windowFlags() & Qt::FramelessWindowHint);
  f.set_topmost(false);
  EXPECT_TRUE(f.isVisible());
  EXPECT_FALSE(f.windowFlags() & Qt::WindowStaysOnTopHint);
}

}  // namespace
}  // namespace velm
