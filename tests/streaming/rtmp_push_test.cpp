// The RTMP push with the real ffmpeg into a real nginx RTMP server on loopback, checked on what
// the server recorded: the picture size, the sound track of each sound source, and a duration
// that follows the wall clock whatever rate the frames are handed out at.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/child_process.h"
#include "streaming/audio_source.h"
#include "streaming/rtmp_server.h"
#include "streaming/stream_window.h"
#include "support/env.h"
#include "support/private_pulse.h"
#include "support/stream_fakes.h"

namespace velm {
namespace {

using testing::ConsoleCapture;
using testing::FakeToolLocator;
using testing::PrivatePulse;
using testing::PrivateRtmpServer;
using testing::ScopedAudioCache;
using testing::ScopedComponent;
using testing::ScopedEnv;
using testing::StreamWindow;

class RtmpPush : public ::testing::Test {
 protected:
  void SetUp() override {
    ffmpeg_ = find_program("ffmpeg");
    ASSERT_FALSE(ffmpeg_.empty());
    ASSERT_FALSE(find_program("ffprobe").empty());
    QString why;
    ASSERT_TRUE(server_.start(&why)) << why.toStdString();
    locator_ = std::make_unique<FakeToolLocator>(QString::fromStdString(ffmpeg_));
    reg_ = std::make_unique<ScopedComponent>(outside::kToolLocatorName, locator_.get());
    sw_ = std::make_unique<StreamWindow>();
    (*sw_)->_running = true;
  }
  void TearDown() override {
    sw_.reset();
    reg_.reset();
  }

  Halvane& w() { return *sw_->w; }

  void use(const QString& stream, const QString& audio = "none", int fps = 20) {
    const QString url = server_.url(stream);
    w()._get_rtmp_settings = [url, audio, fps] {
      RtmpSettings s;
      s.audio = audio;
      s.fps = fps;
      s.url = url;
      return s;
    };
  }

  // Hands out frames of w x h at `rate` a second, as the frame hand-out does, with the event loop
  // running in between: first until the server records stream `name` (ffmpeg may take seconds to
  // start on a busy machine; at most the common wait), then for `seconds`. Gives the wall time of that second part; the
  // time of the first part goes to `startup` when given.
  double hand_out(const QString& name, int width, int height, double seconds, double rate,
                  double* startup = nullptr) {
    QElapsedTimer t;
    t.start();
    qint64 timed_from = -1;
    for (int i = 0;; ++i) {
      while (t.nsecsElapsed() < static_cast<qint64>(i * 1e9 / rate)) testing::pump_events(1);
      if (timed_from < 0 && QFileInfo(server_.recording(name)).size() > 0) timed_from = t.nsecsElapsed();
      if (timed_from >= 0 && t.nsecsElapsed() - timed_from >= static_cast<qint64>(seconds * 1e9)) break;
      if (timed_from < 0 && t.elapsed() > testing::kEventWaitMs) {
        ADD_FAILURE() << "the server recorded nothing within " << testing::kEventWaitMs / 1000
                      << " s: " << server_.log().toStdString();
        break;
      }
      cv::Mat f(height, width, CV_8UC3, cv::Scalar(i % 250, 80, 160));
      cv::putText(f, std::to_string(i), {4, height / 2}, cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar::all(255), 2);
      w()._push_media_frame(f);
      EXPECT_TRUE(w()._media_streaming) << "push failed: " << w()._rtmp_status_lbl->text().toStdString();
      if (!w()._media_streaming) break;
    }
    if (startup) *startup = timed_from / 1e9;
    return timed_from < 0 ? 0.0 : (t.nsecsElapsed() - timed_from) / 1e9;
  }

  std::string ffmpeg_;
  PrivateRtmpServer server_;
  std::unique_ptr<FakeToolLocator> locator_;
  std::unique_ptr<ScopedComponent> reg_;
  std::unique_ptr<StreamWindow> sw_;
};

// Encoders refuse odd sizes: the push leaves out the odd last column and row.
TEST_F(RtmpPush, OddFrameSizesArePushedCroppedToEven) {
  use("odd");
  w()._on_rtmp_start();
  hand_out("odd", 161, 121, 1.5, 20);
  EXPECT_TRUE(w()._media_ffmpeg_proc);
  w()._on_rtmp_stop();
  server_.stop();
  const testing::ProbeResult r = testing::probe_recording(server_.recording("odd"));
  EXPECT_EQ(r.streams, QStringList{"video h264 160x120"});
  EXPECT_GT(r.video_frames, 0);
}

// Frames handed out more slowly than the stream's rate: the received stream lasts as long as the
// push did (frames are stamped by the clock and repeated up to the stream's rate), instead of
// playing the frames back to back at the stream's rate.
TEST_F(RtmpPush, ReceivedDurationFollowsTheWallClock) {
  use("clock", "none", 30);
  w()._on_rtmp_start();
  double startup = 0;
  const double wall = hand_out("clock", 160, 120, 4.0, 10, &startup);
  // The stop ends ffmpeg at once: first the server records what was handed out (the whole push
  // but its first moments; ffmpeg goes at its own pace on a busy machine).
  EXPECT_TRUE(testing::wait_until([&] { return testing::flv_video_seconds(server_.recording("clock")) >= 0.85 * wall; }))
      << testing::flv_video_seconds(server_.recording("clock")) << " s recorded of " << wall;
  w()._on_rtmp_stop();
  server_.stop();
  const testing::ProbeResult r = testing::probe_recording(server_.recording("clock"));
  ASSERT_EQ(r.streams, QStringList{"video h264 160x120"});
  // Frame-rate stamping would give 40 frames at 30 a second: 1.3 s. The recording covers the push
  // after the server took it, and at most the time ffmpeg took to get there besides.
  EXPECT_GT(r.duration, 0.85 * wall) << "wall " << wall;
  EXPECT_LT(r.duration, wall + startup + 0.5) << "wall " << wall << ", start-up " << startup;
  // The output keeps the stream's rate by repeating frames.
  EXPECT_NEAR(r.video_frames / r.duration, 30.0, 3.0) << r.video_frames << " frames in " << r.duration << " s";
}

// "mic" and "system" each find their PulseAudio source and put a sound track into the stream.
TEST_F(RtmpPush, SoundSourcesReachTheStream) {
  PrivatePulse pulse;
  QString why;
  if (!pulse.start(&why, {"module-null-source source_name=vmic"}))
    GTEST_SKIP() << "private PulseAudio unavailable: " << why.toStdString();
  ScopedEnv server("PULSE_SERVER", pulse.server().toStdString());
  ScopedAudioCache cache(std::nullopt);

  // What the real ffmpeg prints for this server parses into its two sources.
  EXPECT_EQ(list_audio_sources(QString::fromStdString(ffmpeg_), testing::kEventWaitMs), (QStringList{"vsink.monitor", "vmic"}));

  const struct {
    const char* mode;
    const char* source;
  } cases[] = {{"mic", "'vmic'"}, {"system", "'vsink.monitor'"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ConsoleCapture console;
    use(c.mode, c.mode);
    w()._on_rtmp_start();
    ASSERT_TRUE(testing::wait_until([] { return audio_listing_done(); }));
    hand_out(c.mode, 160, 120, 2.0, 20);
    EXPECT_TRUE(console.lines().contains(QString("[Stream] 音频源 → ") + c.source)) << console.lines().join('\n').toStdString();
    w()._on_rtmp_stop();
  }
  server_.stop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const testing::ProbeResult r = testing::probe_recording(server_.recording(c.mode));
    EXPECT_TRUE(r.streams.contains("video h264 160x120")) << r.streams.join(';').toStdString();
    EXPECT_TRUE(r.streams.contains("audio aac")) << r.streams.join(';').toStdString();
  }
}

}  // namespace
}  // namespace velm
