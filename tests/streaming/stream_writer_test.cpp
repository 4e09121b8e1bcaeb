// The RTMP push end to end: the dispatch starts a child, the writer feeds it, stops and restarts
// are bounded, and a child that ends by itself is reported once on the GUI thread.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <opencv2/core.hpp>

#include "common/child_process.h"
#include "common/pipe_child.h"
#include "outside/lang.h"
#include "streaming/push_address.h"
#include "streaming/stream_window.h"
#include "support/env.h"
#include "support/stream_fakes.h"

namespace velm {
namespace {

using testing::ConsoleCapture;
using testing::FakeToolLocator;
using testing::ScopedComponent;
using testing::StreamWindow;
using testing::wait_until;

const QString kProc = "_media_ffmpeg_proc", kQueue = "_media_rtmp_queue", kThread = "_media_rtmp_thread",
              kSize = "_media_stream_size", kFlag = "_media_streaming";

cv::Mat frame_of(int w, int h, int seed) {
  cv::Mat m(h, w, CV_8UC3);
  cv::randu(m, cv::Scalar::all(seed % 7), cv::Scalar::all(200 + seed % 50));
  return m;
}

QStringList lines_starting(const QStringList& lines, const QString& prefix) {
  QStringList out;
  for (const QString& l : lines)
    if (l.startsWith(prefix)) out << l;
  return out;
}

// A push to a real RTMP receiver on loopback: the receiver records what arrives and the file
// holds the frames at the pushed size.
TEST(StreamWriter, RealFfmpegPushReachesLoopbackReceiver) {
  const std::string ffmpeg = find_program("ffmpeg");
  const std::string ffprobe = find_program("ffprobe");
  ASSERT_FALSE(ffmpeg.empty());
  ASSERT_FALSE(ffprobe.empty());
  QTemporaryDir dir;
  const int port = testing::free_loopback_port();
  const QString url = QString("rtmp://127.0.0.1:%1/live/stream").arg(port);
  const QString recorded = dir.filePath("recorded.flv");
  PipeChildPtr receiver = PipeChild::spawn({ffmpeg, "-hide_banner", "-loglevel", "error", "-listen", "1", "-i",
                                            url.toStdString(), "-frames:v", "10", "-c", "copy", "-y",
                                            recorded.toStdString()});
  ASSERT_TRUE(wait_until([&] { return testing::tcp_port_listening(port) || !receiver->running(); }));
  ASSERT_TRUE(receiver->running());

  FakeToolLocator locator(QString::fromStdString(ffmpeg));
  ScopedComponent reg(outside::kToolLocatorName, &locator);
  StreamWindow sw;
  sw->_local_stream_ui.rtmp_url_edit->setText(url);
  sw->_running = true;
  ConsoleCapture console;
  sw->_on_rtmp_start();
  ASSERT_TRUE(sw->_media_streaming);
  // Frames until the receiver has its ten (ffmpeg may take seconds to start on a busy machine).
  QElapsedTimer pushing;
  pushing.start();
  for (int i = 0; receiver->running() && pushing.elapsed() < testing::kEventWaitMs; ++i) {
    sw->_push_media_frame(frame_of(160, 120, i));
    testing::pump_events(20);
  }
  ASSERT_TRUE(receiver->wait_for(testing::kEventWaitMs));
  EXPECT_EQ(receiver->exit_code(), 0);
  sw->_on_rtmp_stop();
  EXPECT_TRUE(console.lines().contains(QString("[RTMP] ffmpeg → %1  (160x120 20fps)").arg(mask_push_address(url))));

  const ChildResult probe = run_child({ffprobe, "-v", "error", "-count_frames", "-select_streams", "v:0",
                                       "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                                       "csv=p=0", recorded.toStdString()},
                                      testing::kEventWaitMs);
  ASSERT_TRUE(probe.exited) << probe.err;
  EXPECT_EQ(QString::fromStdString(probe.out).trimmed(), "h264,160,120,10");
}

// The payload reaches the child's input whole, in order and in row order, also for a frame that
// is a view into a larger picture.
TEST(StreamWriter, FramesArriveWholeAndInOrder) {
  QTemporaryDir dir;
  const QString sink = dir.filePath("sink.raw");
  FakeToolLocator locator(testing::write_script(dir.path(), "ffmpeg", QString("exec cat > '%1'").arg(sink)));
  ScopedComponent reg(outside::kToolLocatorName, &locator);
  StreamWindow sw;
  sw->_running = true;
  sw->_on_rtmp_start();
  cv::Mat big = frame_of(100, 80, 3);
  std::vector<cv::Mat> sent;
  for (int i = 0; i < 5; ++i) {
    cv::Mat f = (i == 2) ? big(cv::Rect(10, 5, 64, 48)) : frame_of(64, 48, i);
    sent.push_back(f.clone());
    sw->_push_media_frame(f);
    ASSERT_TRUE(wait_until([&] { return sw->_media_rtmp_queue.size() == 0; }));
  }
  const qint64 want = 5LL * 64 * 48 * 3;
  ASSERT_TRUE(wait_until([&] { return QFileInfo(sink).size() == want; }));
  sw->_on_rtmp_stop();
  QFile f(sink);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray all = f.readAll();
  for (int i = 0; i < 5; ++i) {
    const QByteArray part = all.mid(i * 64 * 48 * 3, 64 * 48 * 3);
    EXPECT_EQ(part, QByteArray(reinterpret_cast<const char*>(sent[i].data), 64 * 48 * 3)) << "frame " << i;
  }
}

// A child that ends by itself while the push is on: one console line, one report, made on the
// GUI thread, and the push is off with no child left.
TEST(StreamWriter, ChildExitIsReportedOnceOnGuiThread) {
  QTemporaryDir dir;
  FakeToolLocator locator(testing::write_script(dir.path(), "ffmpeg", "exit 3"));
  ScopedComponent reg(outside::kToolLocatorName, &locator);
  StreamWindow sw;
  sw->_running = true;
  ConsoleCapture console;
  sw->_on_rtmp_start();
  const int before = sw.rtmp_start->changes;
  sw->_push_media_frame(frame_of(64, 48, 1));
  ASSERT_TRUE(wait_until([&] { return !sw->_media_streaming && sw->_rtmp_start_btn->isEnabled(); }));
  testing::pump_events(700);
  EXPECT_EQ(lines_starting(console.lines(), "[Stream] ffmpeg 退出码"), QStringList{"[Stream] ffmpeg 退出码 3"});
  EXPECT_EQ(sw->_rtmp_status_lbl->text(), "❌ ffmpeg 退出码 3");
  EXPECT_FALSE(sw->_rtmp_stop_btn->isEnabled());
  EXPECT_FALSE(sw->_media_ffmpeg_proc);
  EXPECT_GT(sw.rtmp_start->changes, before);
  EXPECT_FALSE(sw.rtmp_start->touched_off_gui);
  EXPECT_FALSE(sw.rtmp_stop->touched_off_gui);
  // A later frame starts nothing: the push is off.
  sw->_push_media_frame(frame_of(64, 48, 2));
  EXPECT_FALSE(sw->_media_ffmpeg_proc);
}

// A child that never reads: the writer blocks in a write, the queue fills, further frames are
// dropped at once, and the stop still returns with the slot idle.
TEST(StreamWriter, FullQueueDropsAndStopReturns) {
  QTemporaryDir dir;
  FakeToolLocator locator(testing::write_script(dir.path(), "ffmpeg", "exec sleep 60"));
  ScopedComponent reg(outside::kToolLocatorName, &locator);
  StreamWindow sw;
  sw->_running = true;
  ConsoleCapture console;
  sw->_on_rtmp_start();
  sw->_push_media_frame(frame_of(1280, 720, 0));
  // The writer takes it and stays blocked in its write.
  ASSERT_TRUE(wait_until([&] { return sw->_media_rtmp_queue.size() == 0; }));
  for (int i = 1; i < 12; ++i) {
    sw->_push_media_frame(frame_of(1280, 720, i));
    EXPECT_LE(sw->_media_rtmp_queue.size(), 3u);
  }
  EXPECT_EQ(sw->_media_rtmp_queue.size(), 3u);
  const PipeChildPtr child = sw->_media_ffmpeg_proc.load();
  ASSERT_TRUE(child);
  sw->_on_rtmp_stop();
  EXPECT_TRUE(child->exit_code().has_value());
  EXPECT_FALSE(sw->_media_ffmpeg_proc);
  EXPECT_EQ(sw->_media_rtmp_thread.load(), nullptr);
  EXPECT_EQ(sw->_media_stream_size, (SizePair{0, 0}));
  EXPECT_EQ(sw->_rtmp_status_lbl->text(), t("stream_stopped"));
  ASSERT_TRUE(wait_until([&] { return sw->_media_writers_alive.load() == 0; }));
  EXPECT_TRUE(lines_starting(console.lines(), "[Stream] ffmpeg 退出码").isEmpty());
}

// A new frame size restarts the child; the push stays on and the kill is not taken for an exit.
TEST(StreamWriter, SizeChangeRestartsChildAndKeepsPushOn) {
  QTemporaryDir dir;
  FakeToolLocator locator(testing::write_script(dir.path(), "ffmpeg", "exec cat > /dev/null"));
  ScopedComponent reg(outside::kToolLocatorName, &locator);
  StreamWindow sw;
  sw->_running = true;
  ConsoleCapture console;
  sw->_on_rtmp_start();
  for (int i = 0; i < 5; ++i) {
    sw->_push_media_frame(frame_of(64, 48, i));
    testing::pump_events(10);
  }
  const PipeChildPtr first = sw->_media_ffmpeg_proc.load();
  ASSERT_TRUE(first);
  for (int i = 0; i < 5; ++i) {
    sw->_push_media_frame(frame_of(32, 24, i));
    testing::pump_events(10);
  }
  ASSERT_TRUE(wait_until([&] {
    const PipeChildPtr now = sw->_media_ffmpeg_proc.load();
    return now && now != first && first->exit_code().has_value();
  }));
  testing::pump_events(800);  // no exit report comes late
  const PipeChildPtr second = sw->_media_ffmpeg_proc.load();
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->exit_code().has_value());
  EXPECT_TRUE(second->running());
  EXPECT_TRUE(sw->_media_streaming);
  EXPECT_EQ(sw->_media_stream_size, (SizePair{32, 24}));
  EXPECT_EQ(sw->_rtmp_status_lbl->text(), tf("stream_active", mask_push_address(sw->_get_rtmp_settings().url)));
  EXPECT_TRUE(lines_starting(console.lines(), "[Stream] ffmpeg 退出码").isEmpty());
  EXPECT_EQ(lines_starting(console.lines(), "[RTMP] ffmpeg → ").size(), 2);
  sw->_on_rtmp_stop();
}

// A writer stuck in a write past the stop's 0.3 s: the stop returns and forgets it, the thread
// is not destroyed while it runs, and once its write fails it ends without serving the slot
// again or reporting anything.
TEST(StreamWriter, WriterOutlivingStopIsRetiredNotDestroyed) {
  StreamWindow sw;
  ConsoleCapture console;
  const PipeChildPtr stuck = PipeChild::spawn({"sleep", "60"});  // never reads its input
  sw->_media_streaming = true;
  sw->_media_ffmpeg_proc.store(stuck);
  std::atomic<int> fails{0};
  sw->_ensure_stream_writer(kQueue, kThread, kProc, kFlag, [&](const QString&) { ++fails; });
  QPointer<QThread> writer = sw->_media_rtmp_thread.load();
  ASSERT_TRUE(writer);
  sw->_media_rtmp_queue.try_put_frame(frame_of(1280, 720, 1));  // larger than the pipe holds
  ASSERT_TRUE(wait_until([&] { return sw->_media_rtmp_queue.size() == 0; }));
  // The slot now records another child, so the stop does not end the one the writer is stuck on.
  sw->_media_ffmpeg_proc.store(PipeChild::spawn({"sleep", "60"}));
  sw->_stop_media_stream(kProc, kQueue, kThread, kSize);
  EXPECT_EQ(sw->_media_rtmp_thread.load(), nullptr);
  testing::pump_events(100);
  ASSERT_TRUE(writer);  // still running, so still there
  EXPECT_TRUE(writer->isRunning());
  sw->_media_streaming = true;  // a new push: the retired writer must not serve it
  stuck->kill_now();
  ASSERT_TRUE(wait_until([&] { return writer.isNull(); }));
  EXPECT_EQ(sw->_media_writers_alive.load(), 0);
  EXPECT_EQ(fails, 0);
  EXPECT_TRUE(lines_starting(console.lines(), "[Stream] ffmpeg 退出码").isEmpty());
  EXPECT_EQ(sw->_media_rtmp_queue.size(), 1u);  // the stop's end marker, untouched
  sw->_media_streaming = false;
}

// The stop with nothing running leaves one end marker; a writer started later takes it and ends
// without a word, and the next frame's writer start replaces it.
TEST(StreamWriter, EndMarkerEndsWriterSilently) {
  StreamWindow sw;
  ConsoleCapture console;
  sw->_media_stream_size = {640, 480};
  sw->_stop_media_stream(kProc, kQueue, kThread, kSize);
  sw->_stop_media_stream(kProc, kQueue, kThread);
  EXPECT_EQ(sw->_media_rtmp_queue.size(), 1u);
  EXPECT_EQ(sw->_media_stream_size, (SizePair{0, 0}));

  sw->_media_streaming = true;
  sw->_media_ffmpeg_proc.store(PipeChild::spawn({"sleep", "30"}));
  std::atomic<int> fails{0};
  EXPECT_TRUE(sw->_ensure_stream_writer(kQueue, kThread, kProc, kFlag, [&](const QString&) { ++fails; }));
  QThread* first = sw->_media_rtmp_thread.load();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(sw->_ensure_stream_writer(kQueue, kThread, kProc, kFlag, [&](const QString&) { ++fails; }));
  ASSERT_TRUE(wait_until([&] { return sw->_media_rtmp_thread.load() == nullptr; }));
  EXPECT_EQ(sw->_media_rtmp_queue.size(), 0u);
  EXPECT_EQ(fails, 0);
  EXPECT_TRUE(console.lines().isEmpty());
  EXPECT_TRUE(sw->_media_ffmpeg_proc.load()->running());
  EXPECT_TRUE(sw->_ensure_stream_writer(kQueue, kThread, kProc, kFlag, [&](const QString&) { ++fails; }));
  EXPECT_NE(sw->_media_rtmp_thread.load(), nullptr);
  sw->_media_streaming = false;
  sw->_stop_media_stream(kProc, kQueue, kThread, kSize);
}

// A switched-off push never reports the child that its stop kills.
TEST(StreamWriter, SwitchOffIsNotAnExit) {
  QTemporaryDir dir;
  FakeToolLocator locator(testing::write_script(dir.path(), "ffmpeg", "exec cat > /dev/null"));
  ScopedComponent reg(outside::kToolLocatorName, &locator);
  StreamWindow sw;
  sw->_running = true;
  ConsoleCapture console;
  sw->_on_rtmp_start();
  sw->_push_media_frame(frame_of(64, 48, 1));
  testing::pump_events(50);
  sw->_on_rtmp_stop();
  testing::pump_events(700);
  EXPECT_TRUE(lines_starting(console.lines(), "[Stream] ffmpeg 退出码").isEmpty());
  EXPECT_EQ(sw->_rtmp_status_lbl->text(), t("stream_stopped"));
  EXPECT_TRUE(sw->_rtmp_start_btn->isEnabled());
}

// A program that cannot be started: the push reports it and goes off.
TEST(StreamWriter, StartFailureReportsAndSwitchesOff) {
  FakeToolLocator locator("/nonexistent/velm/ffmpeg");
  ScopedComponent reg(outside::kToolLocatorName, &locator);
  StreamWindow sw;
  sw->_running = true;
  sw->_on_rtmp_start();
  sw->_push_media_frame(frame_of(64, 48, 1));
  EXPECT_FALSE(sw->_media_streaming);
  EXPECT_TRUE(sw->_rtmp_status_lbl->text().startsWith("❌ ffmpeg 启动失败: ")) << sw->_rtmp_status_lbl->text().toStdString();
  EXPECT_LE(sw->_rtmp_status_lbl->text().size(), 122);
  EXPECT_TRUE(sw->_rtmp_start_btn->isEnabled());
  EXPECT_FALSE(sw->_rtmp_stop_btn->isEnabled());
}

}  // namespace
}  // namespace velm
