// The local-server group with the real local streaming component: a real nginx on loopback
// (free ports, a temporary state folder), a fake UPnP gateway on loopback as the discovery's
// answer, and the window's own RTMP push.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/child_process.h"
#include "components/local_stream/local_stream_module.h"
#include "components/local_stream/nginx_setup.h"
#include "streaming/stream_window.h"
#include "support/env.h"
#include "support/local_server_env.h"
#include "support/loopback_http.h"
#include "support/stream_fakes.h"

namespace velm {
namespace {

using testing::FakeGateway;
using testing::ScopedComponent;
using testing::StreamWindow;
using testing::wait_until;

int media_sequence(const QByteArray& playlist) {
  const int at = playlist.indexOf("#EXT-X-MEDIA-SEQUENCE:");
  return at < 0 ? -1 : playlist.mid(at + 22, 12).split('\n').value(0).trimmed().toInt();
}

int segment_count(const QByteArray& playlist) { return playlist.count("#EXTINF:"); }

cv::Mat moving_frame(int i) {
  cv::Mat m(240, 320, CV_8UC3, cv::Scalar(40, 80, 120));
  cv::circle(m, cv::Point(20 + (i * 7) % 280, 120), 30, cv::Scalar(0, 220, 255), cv::FILLED);
  return m;
}

// Install, address (UPnP by the injected discovery), start during a run: the playlist at the
// play address grows and plays; stop ends the push and leaves the server running.
TEST(LocalStreamWindow, InstallAddressStartStopEndToEnd) {
  const std::string ffmpeg = find_program("ffmpeg");
  ASSERT_FALSE(ffmpeg.empty());
  QTemporaryDir dir;
  FakeGateway gw;
  local_stream::ServerConfig c = testing::test_server_config(dir.path());
  const QString root = gw.root_url();
  c.find_gateway = [root](int) { return root; };
  testing::ServerCleanup cleanup(c);
  local_stream::LocalStreamModuleImpl module(c);
  ScopedComponent reg(outside::kLocalStreamName, &module);
  testing::FakeToolLocator locator(QString::fromStdString(ffmpeg));
  ScopedComponent tools(outside::kToolLocatorName, &locator);

  StreamWindow sw;
  const LocalStreamWidgets& ui = sw->_local_stream_ui;
  sw->_on_local_stream_install();
  ASSERT_TRUE(wait_until([&] { return ui.install_btn->isEnabled(); }));
  EXPECT_TRUE(ui.status_lbl->text().startsWith("本机服务就绪：RTMP 1935 / HLS 8888，server started (pid "))
      << ui.status_lbl->text().toStdString();
  const std::optional<qint64> server_pid = module.server().running_pid();
  ASSERT_TRUE(server_pid);

  sw->_on_local_stream_address();
  ASSERT_TRUE(wait_until([&] { return ui.install_btn->isEnabled(); }));
  const QString key = module.server().stream_key();
  const QString play = QString("http://203.0.113.7:%1/hls/%2.m3u8").arg(c.http_port).arg(key);
  const QString push = QString("rtmp://127.0.0.1:%1/live/%2").arg(c.rtmp_port).arg(key);
  EXPECT_EQ(ui.play_url_edit->text(), play);
  EXPECT_EQ(ui.rtmp_url_edit->text(), push);
  EXPECT_TRUE(ui.status_lbl->text().startsWith("Public address by UPnP: "));
  EXPECT_TRUE(ui.status_lbl->text().endsWith("  [UPnP] " + play)) << ui.status_lbl->text().toStdString();

  sw->_running = true;
  sw->_on_local_stream_start();
  ASSERT_TRUE(wait_until([&] { return sw->_media_streaming.load(); }));
  EXPECT_FALSE(ui.start_btn->isEnabled());
  EXPECT_TRUE(ui.stop_btn->isEnabled());
  EXPECT_TRUE(ui.status_lbl->text().startsWith("开始向本机 RTMP 服务推流  [UPnP] "));

  // The viewers' address is on the gateway's outside; this machine reads the same playlist on
  // loopback.
  const QByteArray list_path = "/hls/" + key.toLatin1() + ".m3u8";
  int first_sequence = -1, first_count = 0;
  bool grew = false;
  QElapsedTimer pushing;
  pushing.start();
  for (int i = 0; !grew && pushing.elapsed() < testing::kEventWaitMs; ++i) {
    sw->_push_media_frame(moving_frame(i));
    wait_until([&] { return sw->_media_rtmp_queue.size() == 0; });
    testing::pump_events(5);
    if (i % 10 != 9) continue;
    const testing::HttpReply r = testing::http_get(c.http_port, list_path, 2000);
    if (r.status != 200) continue;
    if (first_sequence < 0) {
      first_sequence = media_sequence(r.body);
      first_count = segment_count(r.body);
    } else {
      grew = media_sequence(r.body) > first_sequence || segment_count(r.body) > first_count;
    }
  }
  ASSERT_TRUE(grew) << "the playlist did not grow";

  const std::string loopback_play =
      QString("http://127.0.0.1:%1/hls/%2.m3u8").arg(c.http_port).arg(key).toStdString();
  const ChildResult probe =
      run_child({find_program("ffprobe"), "-v", "error", "-analyzeduration", "1000000", "-select_streams", "v:0",
                 "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", loopback_play},
                testing::kEventWaitMs);
  ASSERT_TRUE(probe.exited) << probe.err;
  EXPECT_EQ(QString::fromStdString(probe.out).trimmed().split('\n').value(0), "h264,320,240");

  sw->_on_local_stream_stop();
  EXPECT_FALSE(sw->_media_streaming);
  EXPECT_TRUE(ui.start_btn->isEnabled());
  EXPECT_FALSE(ui.stop_btn->isEnabled());
  EXPECT_EQ(ui.status_lbl->text(), "已停止推流；本机服务/隧道保留，方便再次开始");
  // The server stays up for the next push, the same one.
  EXPECT_EQ(module.server().running_pid(), server_pid);
}

// The address step with a discovery that finds no gateway and no tunnel host: the LAN address,
// with the component's explanation leading the status.
TEST(LocalStreamWindow, AddressWithoutGatewayShowsLan) {
  QTemporaryDir dir;
  const local_stream::ServerConfig c = testing::test_server_config(dir.path());
  testing::ServerCleanup cleanup(c);
  local_stream::LocalStreamModuleImpl module(c);
  ScopedComponent reg(outside::kLocalStreamName, &module);
  StreamWindow sw;
  const LocalStreamWidgets& ui = sw->_local_stream_ui;
  sw->_on_local_stream_address();
  ASSERT_TRUE(wait_until([&] { return ui.install_btn->isEnabled(); }));
  const QString play = module.server().play_url("192.0.2.7");
  EXPECT_EQ(ui.play_url_edit->text(), play);
  EXPECT_TRUE(ui.status_lbl->text().startsWith("LAN address only (UPnP: no UPnP gateway answered; SSH tunnel: "
                                               "no tunnel host set)."))
      << ui.status_lbl->text().toStdString();
  EXPECT_TRUE(ui.status_lbl->text().endsWith("  [LAN] " + play));
}

// An installation check that fails shows the install command after the failure prefix.
TEST(LocalStreamWindow, InstallFailureShowsInstallCommand) {
  QTemporaryDir dir;
  local_stream::ServerConfig c = testing::test_server_config(dir.path());
  c.rtmp_module = dir.filePath("absent/ngx_rtmp_module.so");
  local_stream::LocalStreamModuleImpl module(c);
  ScopedComponent reg(outside::kLocalStreamName, &module);
  StreamWindow sw;
  const LocalStreamWidgets& ui = sw->_local_stream_ui;
  sw->_on_local_stream_install();
  ASSERT_TRUE(wait_until([&] { return ui.install_btn->isEnabled(); }));
  EXPECT_TRUE(ui.status_lbl->text().startsWith("安装/检测失败：the RTMP module of nginx is not installed"));
  EXPECT_TRUE(ui.status_lbl->text().endsWith("sudo apt-get install -y --no-install-recommends libnginx-mod-rtmp"));
  EXPECT_FALSE(QFile::exists(local_stream::server_files(c).pid_file));
}

}  // namespace
}  // namespace velm
