// The floating preview and the main window as real X11 windows.
#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <gtest/gtest.h>

#include "app/halvane.h"
#include "support/env.h"
#include "support/window_env.h"
#include "window/preview_widgets.h"

namespace velm {
namespace {

TEST(FloatPreviewX11, DragsByItsStripAndTakesTheFrameSize) {
  FloatPreview f;
  f.move(200, 150);
  f.set_topmost(true);
  // set_topmost shows the window; on a real display that happens asynchronously, so the test waits
  // for it to be exposed.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&f, testing::kEventWaitMs));
  f.set_bgr(cv::Mat(300, 400, CV_8UC3, cv::Scalar(0, 128, 255)));
  // The window manager applies the resize to the 400x300 frame later, hence the wait.
  ASSERT_TRUE(testing::wait_until([&] { return f.size() == QSize(400, 300); }));

  const QPoint start = f.frameGeometry().topLeft();
  // Press at (40, 8) in the strip and move to (140, 68): the window should shift by (100, 60).
  QTest::mousePress(&f, Qt::LeftButton, Qt::NoModifier, QPoint(40, 8));
  QMouseEvent move(QEvent::MouseMove, QPoint(140, 68), f.mapToGlobal(QPoint(140, 68)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&f, &move);
  QTest::mouseRelease(&f, Qt::LeftButton, Qt::NoModifier, QPoint(140, 68));
  ASSERT_TRUE(testing::wait_until([&] { return f.frameGeometry().topLeft() == start + QPoint(100, 60); }))
      << f.frameGeometry().topLeft().x() << "," << f.frameGeometry().topLeft().y();

  // The picture fills the window; the strip darkens its top 20 rows.
  const QImage shot = f.grab().toImage();
  // BGR (0,128,255) reads as RGB (255,128,0) below the strip.
  EXPECT_EQ(shot.pixelColor(200, 200), QColor(255, 128, 0));
  // At row 5 the strip darkens the picture's 255 red to below 200.
  EXPECT_LT(shot.pixelColor(200, 5).red(), 200);

  QTest::mouseDClick(&f, Qt::LeftButton, Qt::NoModifier, QPoint(200, 200));
  EXPECT_FALSE(f.isVisible());
}

TEST(MainWindowX11, OpensAtItsSizeWithTitleAndStaysAboveTheMinimum) {
  testing::WindowEnv env;
  Halvane w;
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, testing::kEventWaitMs));
  EXPECT_EQ(w.size(), QSize(1500, 860));
  EXPECT_EQ(w.windowTitle(), t("app_title") + VX);
  w.resize(800, 500);
  // Resizing below the minimum is refused: 800x500 ends at 1100x760.
  EXPECT_EQ(w.size(), QSize(1100, 760));
  w._float_btn->click();
  // Clicking the float button creates the floating window, which must then reach the display.
  ASSERT_NE(w._float_win, nullptr);
  EXPECT_TRUE(QTest::qWaitForWindowExposed(w._float_win, testing::kEventWaitMs));
  w.close();
  EXPECT_FALSE(w._float_win->isVisible());  // the floating window closes with the main window
}

}  // namespace
}  // namespace velm
