// The local-server group when its server stops answering during a push: the next install step
// notices, replaces the server and says in the group's status line that the push has ended;
// the start step then pushes to the new server.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <csignal>
#include <opencv2/core.hpp>

#include "common/child_process.h"
#include "components/local_stream/local_stream_module.h"
#include "components/local_stream/nginx_setup.h"
#include "components/local_stream/process_tools.h"
#include "streaming/stream_window.h"
#include "support/env.h"
#include "support/local_server_env.h"
#include "support/loopback_http.h"
#include "support/stream_fakes.h"

namespace velm {
namespace {

using testing::ScopedComponent;
using testing::StreamWindow;
using testing::wait_until;

TEST(LocalStreamReplaced, StoppedServerIsReplacedAndTheStatusSaysThePushEnded) {
  const std::string ffmpeg = find_program("ffmpeg");
  ASSERT_FALSE(ffmpeg.empty());
  QTemporaryDir dir;
  const local_stream::ServerConfig c = testing::test_server_config(dir.path());
  testing::ServerCleanup cleanup(c);
  local_stream::LocalStreamModuleImpl module(c);
  ScopedComponent reg(outside::kLocalStreamName, &module);
  testing::FakeToolLocator locator(QString::fromStdString(ffmpeg));
  ScopedComponent tools(outside::kToolLocatorName, &locator);
  StreamWindow sw;
  const LocalStreamWidgets& ui = sw->_local_stream_ui;
  sw->_running = true;
  const QByteArray playlist = "/hls/" + module.server().stream_key().toLatin1() + ".m3u8";
  int frame = 0;
  // Frames go to the push until `done` (the playlist served, the push ended, ...).
  auto push_until = [&](const std::function<bool()>& done) {
    return wait_until([&] {
      sw->_push_media_frame(cv::Mat(240, 320, CV_8UC3, cv::Scalar((frame * 7) % 255, 80, 120)));
      ++frame;
      testing::pump_events(40);
      return done();
    });
  };
  auto served = [&] { return testing::http_get(c.http_port, playlist, 2000).status == 200; };

  sw->_on_local_stream_start();  // starts the server too
  ASSERT_TRUE(wait_until([&] { return sw->_media_streaming.load(); })) << ui.status_lbl->text().toStdString();
  ASSERT_TRUE(push_until(served));
  const qint64 master = module.server().running_pid().value_or(0);
  ASSERT_GT(master, 0);
  QList<qint64> old = local_stream::server_processes(c.state_dir, local_stream::server_files(c).conf);
  old.removeAll(master);
  ASSERT_FALSE(old.isEmpty());
  for (const qint64 pid : old) ASSERT_EQ(::kill(pid_t(pid), SIGSTOP), 0);

  sw->_on_local_stream_install();
  ASSERT_TRUE(push_until([&] { return ui.install_btn->isEnabled(); }));
  const QString status = ui.status_lbl->text();
  EXPECT_TRUE(status.startsWith("本机服务就绪：RTMP 1935 / HLS 8888，server started (pid ")) << status.toStdString();
  EXPECT_TRUE(status.contains("a push to it has ended: start the push again")) << status.toStdString();
  EXPECT_NE(module.server().running_pid().value_or(master), master);
  // The push to the old server has indeed ended, as the RTMP group reports too.
  EXPECT_TRUE(push_until([&] { return !sw->_media_streaming.load(); }));
  EXPECT_TRUE(sw->_rtmp_status_lbl->text().startsWith(QString::fromUtf8("❌ "))) << sw->_rtmp_status_lbl->text().toStdString();

  // Started again, the push reaches the new server: the playlist the old one left is rewritten.
  const QByteArray left = testing::http_get(c.http_port, playlist, 2000).body;
  ASSERT_TRUE(ui.start_btn->isEnabled());
  sw->_on_local_stream_start();
  ASSERT_TRUE(wait_until([&] { return sw->_media_streaming.load(); }));
  EXPECT_TRUE(push_until([&] {
    const testing::HttpReply r = testing::http_get(c.http_port, playlist, 2000);
    return r.status == 200 && r.body != left;
  }));
  sw->_on_local_stream_stop();
}

}  // namespace
}  // namespace velm
