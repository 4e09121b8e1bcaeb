// The ffmpeg argument vector of the RTMP push and the command builder around it.
#include <gtest/gtest.h>

#include <mutex>

#include "app/startup.h"
#include "streaming/ffmpeg_push.h"
#include "support/env.h"
#include "support/stream_fakes.h"

namespace velm {
namespace {

using testing::ConsoleCapture;
using testing::FakeToolLocator;
using testing::ScopedAudioCache;
using testing::ScopedComponent;

// Splitting on single spaces only works because no expected token contains a space; a device name
// with spaces is appended as one whole element instead.
QStringList split(const char* text) { return QString::fromUtf8(text).split(' '); }

// Only codec, frame rate and sound mode are set; every other RtmpSettings field keeps its default,
// and sound defaults to "none", so no second input is expected.
RtmpSettings settings(const QString& vcodec, int fps, const QString& audio = "none") {
  RtmpSettings s;
  s.vcodec = vcodec;
  s.fps = fps;
  s.audio = audio;
  return s;
}

// A loopback URL gives the local profile: 2500k rate and ceiling, a buffer of half that (1250k), a
// key frame every fps frames (20), and preset ultrafast. With no device, "-an" follows "-map 0:v".
// The program path is passed through as the first element.
TEST(FfmpegArgs, LocalExampleExactly) {
  const QString url = "rtmp://127.0.0.1:1935/live/stream";
  const QStringList got = ffmpeg_push_args("/usr/bin/ffmpeg", std::nullopt, url, 1280, 720, settings("libx264", 20), "flv");
  QStringList want{"/usr/bin/ffmpeg"};
  want << split("-y -use_wallclock_as_timestamps 1 -f rawvideo -pixel_format bgr24 -video_size 1280x720 -framerate 20 -i pipe:0 -map 0:v -an "
                "-fps_mode cfr -r 20 -vcodec libx264 -pix_fmt yuv420p -b:v 2500k -maxrate 2500k -bufsize 1250k -g 20 -keyint_min 20 "
                "-bf 0 -preset ultrafast -tune zerolatency -flvflags no_duration_filesize -flush_packets 1 -f flv")
       << url;
  EXPECT_EQ(got, want);
}

// Any other host gives the remote profile: 4000k, buffer 2000k, a key-frame interval of four times
// fps (4 × 20 = 80), and preset veryfast.
TEST(FfmpegArgs, RemoteExampleExactly) {
  const QString url = "rtmp://live.example.net/app/key";
  const QStringList got = ffmpeg_push_args("ffmpeg", std::nullopt, url, 1280, 720, settings("libx264", 20), "flv");
  QStringList want{"ffmpeg"};
  want << split("-y -use_wallclock_as_timestamps 1 -f rawvideo -pixel_format bgr24 -video_size 1280x720 -framerate 20 -i pipe:0 -map 0:v -an "
                "-fps_mode cfr -r 20 -vcodec libx264 -pix_fmt yuv420p -b:v 4000k -maxrate 4000k -bufsize 2000k -g 80 -keyint_min 80 "
                "-bf 0 -preset veryfast -tune zerolatency -flvflags no_duration_filesize -flush_packets 1 -f flv")
       << url;
  EXPECT_EQ(got, want);
}

// Returns the token after the first match of flag, or "<missing>" when the flag is absent or last.
// A lacking flag then fails the comparison with a readable value instead of indexing past the end.
QString after(const QStringList& args, const QString& flag) {
  const int i = args.indexOf(flag);
  return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString("<missing>");
}

TEST(FfmpegArgs, RatesKeyFramesAndPresetsTable) {
  struct Case {
    const char* url;
    const char* vcodec;
    int fps;
    const char* rate;
    const char* buf;
    const char* gop;
    const char* preset;
    const char* tune;
  };
  const Case cases[] = {
      {"rtmp://127.0.0.1:1935/live/s", "libx264", 20, "2500k", "1250k", "20", "ultrafast", "zerolatency"},
      {"rtmp://localhost:1935/live/s", "libx265", 30, "2500k", "1250k", "30", "ultrafast", "zerolatency"},
      {"rtmp://127.0.0.1:19350/live/s", "libx264", 15, "2500k", "1250k", "15", "ultrafast", "zerolatency"},
      {"rtmp://LOCALHOST:1935/live/s", "libx264", 20, "4000k", "2000k", "80", "veryfast", "zerolatency"},
      {"rtmp://192.168.1.20:1935/live/s", "libx265", 25, "4000k", "2000k", "100", "veryfast", "zerolatency"},
      {"rtmp://127.0.0.1:1935/live/s", "h264_nvenc", 60, "2500k", "1250k", "60", "p1", "ll"},
      {"rtmp://example.org/live/s", "hevc_nvenc", 60, "4000k", "2000k", "240", "p1", "ll"},
      {"rtmp://example.org/live/s", "libx264", 60, "4000k", "2000k", "240", "veryfast", "zerolatency"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.vcodec);
    const QStringList a = ffmpeg_push_args("ff", std::nullopt, c.url, 640, 360, settings(c.vcodec, c.fps), "flv");
    EXPECT_EQ(after(a, "-vcodec"), c.vcodec);
    EXPECT_EQ(after(a, "-b:v"), c.rate);
    EXPECT_EQ(after(a, "-maxrate"), c.rate);
    EXPECT_EQ(after(a, "-bufsize"), c.buf);
    EXPECT_EQ(after(a, "-g"), c.gop);
    EXPECT_EQ(after(a, "-keyint_min"), c.gop);
    EXPECT_EQ(after(a, "-preset"), c.preset);
    EXPECT_EQ(after(a, "-tune"), c.tune);
    // A standalone "-zerolatency" token is expected exactly when the codec name contains "nvenc",
    // and never for libx264 or libx265.
    EXPECT_EQ(a.contains("-zerolatency"), QString(c.vcodec).contains("nvenc"));
    EXPECT_EQ(after(a, "-framerate"), QString::number(c.fps));
    EXPECT_EQ(after(a, "-r"), QString::number(c.fps));  // the output held at the chosen rate
    EXPECT_EQ(after(a, "-video_size"), "640x360");
    EXPECT_EQ(a.last(), c.url);
  }
}

// The device name holds spaces and parentheses yet stays one unquoted argument. Sound inserts a
// pulse input right after pipe:0, maps 1:a to AAC at 128k, 44100 Hz, 2 channels, and drops "-an".
// The host "h" counts as remote, hence 4000k.
TEST(FfmpegArgs, SoundSourceAddsSecondInputAndAac) {
  const QString device = "alsa_input.usb-Blue (Yeti) Mic-00.analog-stereo";
  const QStringList a = ffmpeg_push_args("ff", device, "rtmp://h/live/s", 320, 240, settings("libx264", 20, "mic"), "flv");
  QStringList want{"ff"};
  want << split("-y -use_wallclock_as_timestamps 1 -f rawvideo -pixel_format bgr24 -video_size 320x240 -framerate 20 -i pipe:0 "
                "-thread_queue_size 512 -f pulse -i")
       << device
       << split("-map 0:v -map 1:a -c:a aac -b:a 128k -ar 44100 -ac 2 -fps_mode cfr -r 20 -vcodec libx264 -pix_fmt yuv420p -b:v 4000k "
                "-maxrate 4000k -bufsize 2000k -g 80 -keyint_min 80 -bf 0 -preset veryfast -tune zerolatency "
                "-flvflags no_duration_filesize -flush_packets 1 -f flv")
       << "rtmp://h/live/s";
  EXPECT_EQ(a, want);
  EXPECT_FALSE(a.contains("-an"));
}

// Single quotes wrap the text by default. Double quotes are used when the text holds a single
// quote but no double quote. With both kinds present, single quotes wrap it unchanged.
TEST(FfmpegArgs, QuotedLiteralForTheConsole) {
  EXPECT_EQ(quote_literal("mic"), "'mic'");
  EXPECT_EQ(quote_literal("Bob's mic"), "\"Bob's mic\"");
  EXPECT_EQ(quote_literal("a'b\"c"), "'a'b\"c'");
}

// With sound "none" the builder never enumerates sources. The cache stays unset, nothing is
// printed, and the located path leads the vector.
TEST(FfmpegArgs, BuilderWithoutSoundListsNothing) {
  FakeToolLocator locator("/opt/ff/bin/ffmpeg");
  ScopedComponent reg(outside::kToolLocatorName, &locator);
  ScopedAudioCache cache(std::nullopt);
  ConsoleCapture console;
  const QStringList a = _build_ffmpeg_cmd("rtmp://127.0.0.1:1935/live/stream", 1280, 720, settings("libx264", 20, "none"), "flv");
  EXPECT_EQ(a.first(), "/opt/ff/bin/ffmpeg");
  EXPECT_TRUE(a.contains("-an"));
  EXPECT_TRUE(console.lines().isEmpty());
  std::lock_guard<std::mutex> lock(DSHOW_AUDIO_LOCK);
  EXPECT_FALSE(DSHOW_AUDIO_CACHE.has_value());
}

// Each scope seeds the source cache, so no ffmpeg listing runs. An empty list makes "system" fall
// back to video only with one notice. A list holding a monitor makes the builder choose it and
// print it quoted.
TEST(FfmpegArgs, BuilderReportsMissingAndChosenSound) {
  FakeToolLocator locator("/usr/bin/ffmpeg");
  ScopedComponent reg(outside::kToolLocatorName, &locator);
  {
    ScopedAudioCache cache(QStringList{});
    ConsoleCapture console;
    const QStringList a = _build_ffmpeg_cmd("rtmp://x/live/s", 640, 480, settings("libx264", 20, "system"), "flv");
    EXPECT_TRUE(a.contains("-an"));
    EXPECT_EQ(console.lines(), QStringList{"[Stream] 未找到音频设备 (system)，将以纯视频推流"});
  }
  {
    ScopedAudioCache cache(QStringList{"alsa_input.pci-0000_00_1f.3.analog-stereo",
                                       "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor"});
    ConsoleCapture console;
    const QStringList a = _build_ffmpeg_cmd("rtmp://x/live/s", 640, 480, settings("libx264", 20, "system"), "flv");
    // The token after pipe:0 being the queue-size option shows the sound input directly follows
    // the video input.
    EXPECT_EQ(after(a, "pipe:0"), "-thread_queue_size");
    EXPECT_TRUE(a.contains("alsa_output.pci-0000_00_1f.3.analog-stereo.monitor"));
    EXPECT_EQ(console.lines(), QStringList{"[Stream] 音频源 → 'alsa_output.pci-0000_00_1f.3.analog-stereo.monitor'"});
  }
}

// A failing locator makes the builder throw even without sound, and nothing is printed before the
// throw.
TEST(FfmpegArgs, BuilderFailsWithoutLocator) {
  FakeToolLocator locator;  // answers with an error
  ScopedComponent reg(outside::kToolLocatorName, &locator);
  ConsoleCapture console;
  EXPECT_THROW(_build_ffmpeg_cmd("rtmp://x/live/s", 640, 480, settings("libx264", 20, "none"), "flv"), std::exception);
  EXPECT_TRUE(console.lines().isEmpty());
}

}  // namespace
}  // namespace velm
