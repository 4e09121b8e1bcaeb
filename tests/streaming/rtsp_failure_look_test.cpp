// A failed start of the RTSP server, in the real window and in both looks: the run status wears
// the kit's red instead of the running green, shows the beginning of its reason (not only its
// end), and holds the whole reason in its tooltip. The port is taken by a real socket, and the
// real server component then starts on it once it is free.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFontMetrics>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <opencv2/core.hpp>

#include "app/halvane.h"
#include "outside/lang.h"
#include "outside/registry.h"
#include "outside/rtsp_server.h"
#include "streaming/rtsp_lane.h"
#include "streaming/stream_addresses.h"
#include "streaming/stream_window.h"
#include "support/env.h"
#include "support/stream_fakes.h"
#include "support/window_env.h"

namespace velm {
namespace {

using testing::wait_until;

// The field's pixels by hue: red (the failure colours of either look, text and frame) and green
// (the running text). Backgrounds of both states are neither.
struct Ink {
  int red = 0;
  int green = 0;
};

Ink ink_of(QLineEdit* field) {
  const QImage img = field->grab().toImage().convertToFormat(QImage::Format_RGB32);
  Ink n;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.red() - c.green() > 60 && c.red() - c.blue() > 60) ++n.red;
      if (c.green() - c.red() > 60 && c.green() - c.blue() > 60) ++n.green;
    }
  }
  return n;
}

// A socket that holds `port` on every address, as another program would.
struct PortTaker {
  int fd = -1;
  explicit PortTaker(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)) release();
  }
  ~PortTaker() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void failure_is_shown_as_one(bool dark) {
  const int port = testing::free_loopback_port();
  ASSERT_GT(port, 0);
  testing::ScopedEnv env_port{"VELM_RTSP_PORT", std::to_string(port)};
  testing::ScopedRealComponent real{outside::kRtspServerName};
  testing::WindowEnv env;
  ScopedLanIpSource lan{[] { return QStringLiteral("192.0.2.7"); }};
  Halvane w;
  w._timer->stop();
  w.resize(1500, 860);
  w.show();
  if (dark) w._toggle_theme();
  ASSERT_EQ(w.property("look").toString(), dark ? "dark" : "light");
  QLineEdit* field = w._rtsp_status_edit;
  ASSERT_NE(field, nullptr);
  for (int i = 0; i < w._left_tabs->count(); ++i)
    if (w._left_tabs->widget(i)->isAncestorOf(field)) w._left_tabs->setCurrentIndex(i);
  ASSERT_TRUE(field->isVisible());
  w._running = true;
  const cv::Mat frame(120, 160, CV_8UC3, cv::Scalar(10, 120, 30));
  // Frames are handed out until the start has ended one way or the other.
  auto start_ends = [&] {
    return wait_until([&] {
      if (w._rtsp_native_started || !w._rtsp_streaming) return true;
      w._push_media_frame(frame);
      return false;
    });
  };

  // The port is taken: the start fails.
  {
    PortTaker taker(port);
    ASSERT_GE(taker.fd, 0);
    w._rtsp_start_btn->click();
    ASSERT_TRUE(w._rtsp_streaming);
    ASSERT_TRUE(start_ends());
  }
  ASSERT_FALSE(w._rtsp_native_started);
  testing::pump_events(50);
  const QString reason = QStringLiteral("Error: RTSP port %1 is already in use").arg(port);
  const QString shown = field->text();
  ASSERT_TRUE(shown.startsWith(reason)) << shown.toStdString();
  // The whole reason, uncut, is the tooltip.
  EXPECT_TRUE(field->toolTip().startsWith(reason + " by another program (")) << field->toolTip().toStdString();
  EXPECT_TRUE(field->toolTip().endsWith(')')) << field->toolTip().toStdString();
  // The text is longer than the field, and the field shows its beginning: the first character
  // is at the field's left edge, and what follows it up to the reason's start fits.
  EXPECT_GT(field->fontMetrics().horizontalAdvance(shown), field->contentsRect().width());
  EXPECT_EQ(field->cursorPositionAt(QPoint(1, field->height() / 2)), 0) << "the start of the reason is cut off";
  EXPECT_GE(field->cursorPositionAt(QPoint(field->width() - 2, field->height() / 2)),
            QStringLiteral("Error: RTSP port").size());
  // Red, not the running green.
  const Ink failed = ink_of(field);
  EXPECT_GT(failed.red, 50) << "the failure is not shown in the failure colour";
  EXPECT_EQ(failed.green, 0) << "the failure is shown in the running colour";
  const QColor failed_text = field->palette().color(QPalette::Text);

  // Free again: the next start runs, in the running colours.
  w._rtsp_start_btn->click();
  ASSERT_TRUE(start_ends());
  ASSERT_TRUE(w._rtsp_native_started) << field->text().toStdString();
  testing::pump_events(50);
  EXPECT_TRUE(field->text().startsWith("Running (")) << field->text().toStdString();
  const Ink running = ink_of(field);
  EXPECT_GT(running.green, 50);
  EXPECT_EQ(running.red, 0) << "the running server is still shown as a failure";
  EXPECT_NE(field->palette().color(QPalette::Text), failed_text);

  w._rtsp_stop_btn->click();
  EXPECT_TRUE(wait_until([&] { return field->text() == t("stream_stopped"); }));
  EXPECT_TRUE(wait_until([] { return rtsp_lane().idle(); }));
}

TEST(RtspFailureLook, FailedStartIsShownAsAFailureWithItsReasonReadable) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark look" : "light look");
    failure_is_shown_as_one(dark);
  }
}

}  // namespace
}  // namespace velm
