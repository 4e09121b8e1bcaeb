// The stream buttons: refusals while no run is active, the RTSP server's start, failure and stop
// through the native server component, and the local-server group's tasks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>

#include "common/dialogs.h"
#include "outside/lang.h"
#include "streaming/stream_window.h"
#include "support/env.h"
#include "support/stream_fakes.h"

namespace velm {
namespace {

using testing::ConsoleCapture;
using testing::FakeLocalStream;
using testing::FakeRtspServer;
using testing::ScopedComponent;
using testing::StreamWindow;
using testing::wait_until;

// cv::Mat takes rows before columns, so h comes first: frame(80, 60) is 80 wide and 60 high, which
// is why the run test's console line reads 80x60.
cv::Mat frame(int w = 64, int h = 48) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(10, 20, 30)); }

// The RTSP server starts off the GUI thread: frames go on being handed out until its start has
// been answered (it runs, or the stream has ended with an error).
bool hand_out_until_started(StreamWindow& sw, const cv::Mat& f) {
  // wait_until gives back whether the predicate turned true. Each poll that finds the start still
  // unanswered pushes one more frame and polls again. The poll ends once the server runs or
  // _rtsp_streaming has been cleared by a failure.
  return wait_until([&] {
    if (sw->_rtsp_native_started || !sw->_rtsp_streaming) return true;
    sw->_push_media_frame(f);
    return false;
  });
}

// With _running left false, each start handler only shows an information dialog and changes no
// streaming state or button.
TEST(StreamControls, StartButtonsRefuseWithoutRun) {
  StreamWindow sw;
  ScopedRecordingDialogs dialogs;
  sw->_on_rtmp_start();
  sw->_on_rtsp_start();
  sw->_on_local_stream_start();
  const auto e = dialogs->entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].kind, "information");
  EXPECT_EQ(e[0].title, t("grp_rtmp"));
  EXPECT_EQ(e[0].text, t("stream_start_hint"));
  EXPECT_EQ(e[1].title, t("output_rtsp"));
  EXPECT_EQ(e[1].text, t("stream_rtsp_hint"));
  // The local-server refusal has a fixed title rather than a t() key.
  EXPECT_EQ(e[2].title, "本机外网推流");
  EXPECT_EQ(e[2].text, t("stream_start_hint"));
  EXPECT_FALSE(sw->_media_streaming);
  EXPECT_FALSE(sw->_rtsp_streaming);
  EXPECT_TRUE(sw->_rtmp_start_btn->isEnabled());
  EXPECT_TRUE(sw->_local_stream_ui.install_btn->isEnabled());
  // The label still shows the text StreamWindow gave it, so the refusal left the local-server
  // group alone.
  EXPECT_EQ(sw->_local_stream_ui.status_lbl->text(), "未检测");
}

TEST(StreamControls, StartArmsAndRepeatedStartIsIgnored) {
  StreamWindow sw;
  sw->_running = true;
  ScopedRecordingDialogs dialogs;
  // One end marker is queued first; the start must empty the queue (size 0 below) before streaming
  // resumes.
  sw->_media_rtmp_queue.try_put_end();  // left over from an earlier stop
  sw->_on_rtmp_start();
  EXPECT_TRUE(sw->_media_streaming);
  EXPECT_EQ(sw->_media_rtmp_queue.size(), 0u);
  EXPECT_FALSE(sw->_rtmp_start_btn->isEnabled());
  EXPECT_TRUE(sw->_rtmp_stop_btn->isEnabled());
  EXPECT_EQ(sw->_rtmp_status_lbl->text(), tf("stream_waiting", QString("rtmp://192.0.2.7:1935/live/••••")));
  // A second start while streaming returns before any other check: even with _running now false,
  // no refusal dialog appears and "kept" is not overwritten.
  sw->_rtmp_status_lbl->setText("kept");
  sw->_running = false;
  sw->_on_rtmp_start();
  EXPECT_EQ(sw->_rtmp_status_lbl->text(), "kept");
  EXPECT_TRUE(dialogs->entries().empty());
  // Stop clears the flag and queues exactly one end marker for the RTMP side.
  sw->_on_rtmp_stop();
  EXPECT_FALSE(sw->_media_streaming);
  EXPECT_EQ(sw->_media_rtmp_queue.size(), 1u);  // the end marker
}

// No RTSP server component exists in this build: the first frame's start fails and ends the
// RTSP stream with the error in the status field.
TEST(StreamControls, RtspStartWithoutComponentReportsError) {
  ScopedComponent none(outside::kRtspServerName);
  StreamWindow sw;
  sw->_running = true;
  // The getter is replaced so the address in the waiting text is known in advance.
  sw->_get_rtsp_settings = [] {
    RtspSettings s;
    s.client_url = "rtsp://192.0.2.7:8554/live";
    return s;
  };
  sw->_on_rtsp_start();
  EXPECT_TRUE(sw->_rtsp_streaming);
  EXPECT_EQ(sw->_rtsp_status_edit->text(), tf("stream_waiting", QString("rtsp://192.0.2.7:8554/live")));
  // This returns true because the failed start clears _rtsp_streaming, which ends the poll.
  ASSERT_TRUE(hand_out_until_started(sw, frame()));
  EXPECT_FALSE(sw->_rtsp_streaming);
  EXPECT_FALSE(sw->_rtsp_native_started);
  // Only the prefix and the component name are checked, not the whole error text.
  EXPECT_TRUE(sw->_rtsp_status_edit->text().startsWith("Error: ")) << sw->_rtsp_status_edit->text().toStdString();
  EXPECT_TRUE(sw->_rtsp_status_edit->text().contains(outside::kRtspServerName));
  // After the failure both buttons are back in their idle state, ready for another start.
  EXPECT_TRUE(sw->_rtsp_start_btn->isEnabled());
  EXPECT_FALSE(sw->_rtsp_stop_btn->isEnabled());
}

TEST(StreamControls, RtspStartFailureOfServerEndsStream) {
  FakeRtspServer server;
  server.start_throws = true;
  ScopedComponent reg(outside::kRtspServerName, &server);
  StreamWindow sw;
  sw->_running = true;
  sw->_on_rtsp_start();
  ASSERT_TRUE(hand_out_until_started(sw, frame()));
  // The status is "Error: " followed by the text of the server's start failure.
  EXPECT_EQ(sw->_rtsp_status_edit->text(), "Error: port 8554 is taken");
  EXPECT_EQ(server.pushes, 0);
  EXPECT_FALSE(sw->_rtsp_streaming);
  // The stream is off after the failure, so a later frame does not try the start again.
  // pump_events lets any queued start run before starts is checked.
  sw->_push_media_frame(frame());
  testing::pump_events(50);
  EXPECT_EQ(server.starts, 1);
}

TEST(StreamControls, RtspRunsAndStopsOnItsThread) {
  FakeRtspServer server;
  ScopedComponent reg(outside::kRtspServerName, &server);
  StreamWindow sw;
  sw->_running = true;
  sw->_get_rtsp_settings = [] {
    RtspSettings s;
    s.gop = 12;
    s.bitrate = 2500;
    s.rotate = 90;
    s.audio = "mic";
    s.client_url = "rtsp://192.0.2.7:9000/cam";
    return s;
  };
  ConsoleCapture console;
  sw->_on_rtsp_start();
  const cv::Mat f = frame(80, 60);
  ASSERT_TRUE(hand_out_until_started(sw, f));
  // Frames handed out while the start was pending are dropped, not queued for later.
  EXPECT_EQ(server.pushes, 0);  // frames handed out while it started went nowhere
  sw->_push_media_frame(f);
  sw->_push_media_frame(f);
  // These counts are read straight after the pushes without waiting, so once the server has
  // started each frame reaches it during _push_media_frame.
  EXPECT_EQ(server.starts, 1);
  EXPECT_EQ(server.pushes, 2);
  EXPECT_EQ(server.last_options.gop, 12);
  EXPECT_EQ(server.last_options.bitrate, 2500);
  EXPECT_EQ(server.last_options.rotate, 90);
  EXPECT_EQ(server.last_options.audio, "mic");
  // The getter above sets no fps; the 20 here is supplied by the window.
  EXPECT_EQ(server.last_options.fps, 20);
  EXPECT_EQ(server.last_frame.data, f.data);  // handed over without a copy
  EXPECT_TRUE(sw->_rtsp_native_started);
  // The status reads "Running (<name the server gives>) → <client URL>".
  EXPECT_EQ(sw->_rtsp_status_edit->text(), "Running (fake-h264) → rtsp://192.0.2.7:9000/cam");
  EXPECT_TRUE(console.lines().contains("[RTSP] fake-h264 server → rtsp://192.0.2.7:9000/cam  (80x60)"));

  // The stop runs off the GUI thread. Both buttons stay disabled until it has finished, so no
  // start can overlap it.
  sw->_on_rtsp_stop();
  EXPECT_FALSE(sw->_rtsp_streaming);
  EXPECT_FALSE(sw->_rtsp_stop_btn->isEnabled());
  EXPECT_FALSE(sw->_rtsp_start_btn->isEnabled());
  sw->_on_rtsp_stop();  // ignored while the stop runs, or a no-op afterwards
  // The stop is complete once the status reads the stopped text.
  ASSERT_TRUE(wait_until([&] { return sw->_rtsp_status_edit->text() == t("stream_stopped"); }));
  EXPECT_FALSE(sw->_rtsp_stopping);
  EXPECT_FALSE(sw->_rtsp_native_started);
  // The check allows more than one stop call, since the second press may come after the first stop
  // is done.
  EXPECT_GE(server.stops, 1);
  EXPECT_TRUE(sw->_rtsp_start_btn->isEnabled());
  // ThreadCheckButton flags any enabled change made off the GUI thread. None was made during
  // either the start or the stop.
  EXPECT_FALSE(sw.rtsp_start->touched_off_gui);
  EXPECT_FALSE(sw.rtsp_stop->touched_off_gui);
}

TEST(StreamControls, RtspStopFailureKeepsStartedFlag) {
  FakeRtspServer server;
  server.stop_throws = true;
  ScopedComponent reg(outside::kRtspServerName, &server);
  StreamWindow sw;
  sw->_running = true;
  sw->_on_rtsp_start();
  ASSERT_TRUE(hand_out_until_started(sw, frame()));
  ConsoleCapture console;
  sw->_on_rtsp_stop();
  ASSERT_TRUE(wait_until([&] { return sw->_rtsp_status_edit->text() == t("stream_stopped"); }));
  // A failed stop is logged as "[RTSP stop]" followed by the failure's text.
  EXPECT_TRUE(console.lines().contains("[RTSP stop]stop refused"));
  // The started flag stays set because the server did not confirm it stopped.
  EXPECT_TRUE(sw->_rtsp_native_started);
  EXPECT_FALSE(sw->_rtsp_stopping);
  // The next run pushes at once without another start.
  server.stop_throws = false;
  sw->_on_rtsp_start();
  // No hand_out_until_started is needed here: the first frame is pushed at once, as the counts
  // below show.
  sw->_push_media_frame(frame());
  EXPECT_EQ(server.starts, 1);
  EXPECT_EQ(server.pushes, 1);
}

// _stop_native_rtsp goes by whether the server itself reports running, not by the window's flags.
// It does nothing while running is false and sends one stop once it is true.
TEST(StreamControls, StopNativeRtspAsksRunningServer) {
  FakeRtspServer server;
  ScopedComponent reg(outside::kRtspServerName, &server);
  StreamWindow sw;
  sw->_stop_native_rtsp();
  EXPECT_EQ(server.stops, 0);
  server.running = true;  // started elsewhere
  sw->_stop_native_rtsp();
  EXPECT_EQ(server.stops, 1);
}

TEST(StreamControls, LocalTasksReportMissingComponent) {
  ScopedComponent none(outside::kLocalStreamName);
  StreamWindow sw;
  sw->_running = true;
  const LocalStreamWidgets& ui = sw->_local_stream_ui;
  struct Case {
    std::function<void()> press;
    QString busy_text;
    QString failure_prefix;
  };
  Halvane* w = sw.w.get();
  const Case cases[] = {
      {[w] { w->_on_local_stream_install(); }, "正在安装/检测本机推流服务...", "安装/检测失败："},
      {[w] { w->_on_local_stream_address(); }, "正在检测公网，不通则启动隧道...", "获取地址失败："},
      {[w] { w->_on_local_stream_start(); }, "正在准备本机服务和外网地址...", "开始推流失败："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure_prefix.toStdString());
    // Each press starts an asynchronous task. The busy text and disabled buttons appear before the
    // press returns.
    c.press();
    // Busy until the task's completion has run on this thread.
    EXPECT_EQ(ui.status_lbl->text(), c.busy_text);
    EXPECT_FALSE(ui.install_btn->isEnabled());
    // A failed task shows its failure prefix followed by a text naming the missing component.
    ASSERT_TRUE(wait_until([&] { return ui.status_lbl->text().startsWith(c.failure_prefix); }));
    EXPECT_TRUE(ui.status_lbl->text().contains(outside::kLocalStreamName)) << ui.status_lbl->text().toStdString();
    // After a failure every task button is enabled again, whichever task failed.
    EXPECT_TRUE(ui.install_btn->isEnabled());
    EXPECT_TRUE(ui.addr_btn->isEnabled());
    EXPECT_TRUE(ui.start_btn->isEnabled());
  }
  // The failed start leaves RTMP streaming off and the RTMP URL field as StreamWindow set it.
  EXPECT_FALSE(sw->_media_streaming);
  EXPECT_EQ(ui.rtmp_url_edit->text(), "rtmp://192.0.2.7:1935/live/stream");
}

TEST(StreamControls, LocalInstallAddressStartStop) {
  FakeLocalStream local;
  local.server_result = {{"message", "nginx up"}};
  local.info.push_url = "rtmp://127.0.0.1:1935/live/abc";
  local.info.play_url = "https://play.example/abc.m3u8";
  local.info.mode = "tunnel";
  local.info.message = "公网不通，已启动隧道";
  ScopedComponent reg(outside::kLocalStreamName, &local);
  StreamWindow sw;
  const LocalStreamWidgets& ui = sw->_local_stream_ui;

  sw->_on_local_stream_install();
  ASSERT_TRUE(wait_until([&] { return ui.install_btn->isEnabled(); }));
  // The ready text joins fixed port numbers with the message from server_result.
  EXPECT_EQ(ui.status_lbl->text(), "本机服务就绪：RTMP 1935 / HLS 8888，nginx up");
  EXPECT_TRUE(local.last_download);
  EXPECT_EQ(local.server_starts, 1);

  sw->_on_local_stream_address();
  ASSERT_TRUE(wait_until([&] { return ui.install_btn->isEnabled(); }));
  EXPECT_EQ(ui.status_lbl->text(), "公网不通，已启动隧道  [tunnel] https://play.example/abc.m3u8");
  EXPECT_EQ(ui.play_url_edit->text(), "https://play.example/abc.m3u8");
  EXPECT_EQ(ui.rtmp_url_edit->text(), "rtmp://127.0.0.1:1935/live/abc");
  // The address task asked for a public address first and allowed a tunnel.
  EXPECT_TRUE(local.last_prefer_public && local.last_allow_tunnel);

  // Copy trims the field: only the bare URL reaches the clipboard.
  ui.play_url_edit->setText("  https://play.example/abc.m3u8 ");
  sw->_on_local_stream_copy();
  EXPECT_EQ(QApplication::clipboard()->text(), "https://play.example/abc.m3u8");
  EXPECT_EQ(ui.status_lbl->text(), "播放地址已复制");

  sw->_running = true;
  sw->_on_local_stream_start();
  // The start is asynchronous, so the test waits for the streaming flag.
  ASSERT_TRUE(wait_until([&] { return sw->_media_streaming.load(); }));
  EXPECT_EQ(ui.status_lbl->text(), "开始向本机 RTMP 服务推流  [tunnel] https://play.example/abc.m3u8");
  EXPECT_FALSE(ui.start_btn->isEnabled());
  EXPECT_TRUE(ui.stop_btn->isEnabled());
  // StreamWindow's RTMP getter reads rmtp_url_edit, so the RTMP stream now pushes to the local
  // server's push URL.
  EXPECT_EQ(sw->_get_rtmp_settings().url, "rtmp://127.0.0.1:1935/live/abc");

  sw->_on_local_stream_stop();
  EXPECT_FALSE(sw->_media_streaming);
  EXPECT_TRUE(ui.start_btn->isEnabled());
  EXPECT_FALSE(ui.stop_btn->isEnabled());
  // Stopping ends only the push: the status says the service and tunnel are kept, and the RTMP
  // label shows the stopped text.
  EXPECT_EQ(ui.status_lbl->text(), "已停止推流；本机服务/隧道保留，方便再次开始");
  EXPECT_EQ(sw->_rtmp_status_lbl->text(), t("stream_stopped"));
}

TEST(StreamControls, LocalInfoTexts) {
  StreamWindow sw;
  const LocalStreamWidgets& ui = sw->_local_stream_ui;
  ui.play_url_edit->setText("old play");
  outside::LocalStreamInfo empty;
  // Info with no fields gives a generic status and leaves both URL fields unchanged.
  sw->_set_local_stream_info(empty);
  EXPECT_EQ(ui.status_lbl->text(), "本机外网推流地址已生成");
  EXPECT_EQ(ui.play_url_edit->text(), "old play");
  EXPECT_EQ(ui.rtmp_url_edit->text(), "rtmp://192.0.2.7:1935/live/stream");
  outside::LocalStreamInfo play_only;
  play_only.play_url = "http://p";
  play_only.mode = "public";
  sw->_set_local_stream_info(play_only);
  // With an empty message the status starts directly with the two spaces before the mode.
  EXPECT_EQ(ui.status_lbl->text(), "  [public] http://p");
  ui.play_url_edit->setText("   ");
  // Copy of a blank play URL copies nothing and asks for an address first.
  sw->_on_local_stream_copy();
  EXPECT_EQ(ui.status_lbl->text(), "请先获取外网地址");
}

TEST(StreamControls, WindowGoesWhileTaskRuns) {
  FakeLocalStream local;
  local.install_error = "slow failure";
  ScopedComponent reg(outside::kLocalStreamName, &local);
  {
    StreamWindow sw;
    sw->_on_local_stream_install();
  }  // the window is gone before the completion can run
  // The install still runs once after the window is gone.
  ASSERT_TRUE(testing::wait_until([&] { return local.installs == 1; }));
  // Events are pumped so that the completion would run now; the test only checks that installs
  // stays 1.
  testing::pump_events(200);  // its completion comes to nothing
  EXPECT_EQ(local.installs, 1);
}

}  // namespace
}  // namespace velm
