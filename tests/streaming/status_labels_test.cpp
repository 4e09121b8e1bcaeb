// Labels that show text from outside the window (addresses, server messages, error texts, device
// and model names) show it as plain text: markup in such a text is shown, never rendered.
#include <gtest/gtest.h>

#include <QLabel>
#include <memory>

#include "app/halvane.h"
#include "outside/local_stream.h"
#include "support/env.h"
#include "support/window_env.h"

namespace velm {
namespace {

using testing::WindowEnv;

TEST(StatusLabels, OutsideTextShowsAsPlainText) {
  WindowEnv env;
  auto w = std::make_unique<Halvane>();
  const VcamSettings vcam = w->_get_vcam_settings();
  const struct {
    const char* name;
    QLabel* label;
  } labels[] = {
      {"RTMP status", w->_rtmp_status_lbl},
      {"local-server status", w->_local_stream_ui.status_lbl},
      {"voice status", w->_voice_status_lbl},
      {"virtual camera status", vcam.vcam_status_lbl},
      {"model information", w->_info_lbl},
  };
  for (const auto& l : labels) {
    ASSERT_NE(l.label, nullptr) << l.name;
    EXPECT_EQ(l.label->textFormat(), Qt::PlainText) << l.name;
  }

  // A failure message and a server message with markup arrive as they are.
  const QString markup = "<b>bold</b><img src=\"/etc/hostname\">";
  w->_rtmp_fail(markup);
  EXPECT_EQ(w->_rtmp_status_lbl->text(), "❌ " + markup);
  outside::LocalStreamInfo info;
  info.message = markup;
  w->_set_local_stream_info(info);
  EXPECT_EQ(w->_local_stream_ui.status_lbl->text(), markup);

  // Status texts are cut by characters: no character is split.
  const QString face = QString::fromUtf8("😀");
  w->_rtmp_fail(face.repeated(130));
  EXPECT_EQ(w->_rtmp_status_lbl->text(), "❌ " + face.repeated(120));
  w->_rtsp_fail(face.repeated(130));
  testing::wait_until([&] { return w->_rtsp_status_edit->text().startsWith("Error: "); });
  EXPECT_EQ(w->_rtsp_status_edit->text(), "Error: " + face.repeated(120));
}

}  // namespace
}  // namespace velm
