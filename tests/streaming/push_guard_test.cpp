// What the RTMP push refuses before any child starts (addresses that are not RTMP push addresses,
// HEVC encoders), the stream key kept out of what the window shows and prints, the order after a
// child fails by itself, and the sound-source listing kept off the GUI thread.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <opencv2/core.hpp>

#include "common/child_process.h"
#include "common/pipe_child.h"
#include "outside/lang.h"
#include "streaming/audio_source.h"
#include "streaming/push_address.h"
#include "streaming/stream_window.h"
#include "support/env.h"
#include "support/stream_fakes.h"

namespace velm {
namespace {

using testing::ConsoleCapture;
using testing::FakeToolLocator;
using testing::ScopedAudioCache;
using testing::ScopedComponent;
using testing::StreamWindow;
using testing::wait_until;

cv::Mat frame_of(int w, int h) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(40, 90, 140)); }

QStringList lines_with(const QStringList& lines, const QString& part) {
  QStringList out;
  for (const QString& l : lines)
    if (l.contains(part)) out << l;
  return out;
}

// The window's push settings, read from the address field as the tab's getter does.
void use_settings(StreamWindow& sw, const QString& vcodec, const QString& audio = "none") {
  QLineEdit* url_edit = sw->_local_stream_ui.rtmp_url_edit;
  sw->_get_rtmp_settings = [url_edit, vcodec, audio] {
    RtmpSettings s;
    s.vcodec = vcodec;
    s.audio = audio;
    s.url = url_edit->text().trimmed();
    return s;
  };
}

TEST(PushAddress, AcceptsOnlyRtmpAddressesWithAHost) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"rtmp://127.0.0.1:1935/live/stream", true},
      {"  rtmp://live.example.net/app/key  ", true},  // trimmed
      {"rtmps://live.example.net:443/app/key", true},
      {"rtmp://[::1]:1935/live/s", true},
      {"rtmp://user:pw@host/live/s", true},
      {"rtmp://host", true},
      {"/tmp/existing.flv", false},                    // a file path
      {"-report", false},                              // an ffmpeg option
      {"file:/tmp/x.flv", false},
      {"http://127.0.0.1/live/s", false},
      {"rtmpt://host/live/s", false},
      {"RTMP://host/live/s", false},                   // ffmpeg's protocol names are lower case
      {"rtmp://", false},
      {"rtmp:///live/s", false},                       // no host
      {"rtmp://:1935/live/s", false},
      {"rtmp://user@/live/s", false},
      {"rtmp://[]/live/s", false},
      {"rtmp://host/live/my key", false},              // white space inside
      {"rtmp://host/live/s\n-y", false},               // a control character inside
      {"rtmp://host/live/s\t", true},                  // trailing white space is trimmed
      {"rtmp://host/li\x7fve", false},
      {"rtmp://host/live/s\xe2\x80\xa8x", false},      // a line separator
      {"", false},
  };
  for (const auto& c : cases) {
    const std::optional<QString> problem = push_address_problem(QString::fromUtf8(c.url));
    EXPECT_EQ(!problem.has_value(), c.ok) << c.url;
    if (problem) {
      EXPECT_TRUE(problem->startsWith("推流地址无效")) << problem->toStdString();
    }
  }
}

TEST(PushAddress, HevcEncodersCannotFeedFlv) {
  for (const char* codec : {"libx265", "hevc_nvenc"}) {
    const std::optional<QString> problem = push_encoder_problem(codec);
    ASSERT_TRUE(problem.has_value()) << codec;
    EXPECT_TRUE(problem->contains("HEVC") && problem->contains(codec)) << problem->toStdString();
  }
  EXPECT_EQ(push_encoder_problem("libx264"), std::nullopt);
  EXPECT_EQ(push_encoder_problem("h264_nvenc"), std::nullopt);
}

TEST(PushAddress, MaskHidesEverythingAfterTheApplication) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"rtmp://host/live/key", "rtmp://host/live/••••"},
      {"rtmp://127.0.0.1:1935/live/stream", "rtmp://127.0.0.1:1935/live/••••"},
      {"rtmps://a.example:443/app/k1/k2?token=x", "rtmps://a.example:443/app/••••"},
      {"rtmp://host/app?key=secret", "rtmp://host/app?••••"},
      {"rtmp://host?key=secret", "rtmp://host?••••"},
      {"rtmp://user:secret@host/live/key", "rtmp://user:••••@host/live/••••"},
      {"rtmp://host/live", "rtmp://host/live"},
      {"rtmp://host/live/", "rtmp://host/live/"},
      {"rtmp://host", "rtmp://host"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_push_address(QString::fromUtf8(c.url)), QString::fromUtf8(c.shown)) << c.url;
}

// A refused push starts no child and writes nothing: not at the start button, and not when the
// address is changed to something else before the first frame.
TEST(PushGuard, RefusedAddressOrEncoderStartsNothing) {
  const std::string ffmpeg = find_program("ffmpeg");
  ASSERT_FALSE(ffmpeg.empty());
  FakeToolLocator locator(QString::fromStdString(ffmpeg));
  ScopedComponent reg(outside::kToolLocatorName, &locator);
  QTemporaryDir dir;
  const QString existing = dir.filePath("existing.flv");
  {
    QFile f(existing);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("precious");
  }
  // ffmpeg's -report would write its log into the working folder.
  const QString cwd = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));

  const struct {
    QString url;
    const char* vcodec;
    const char* message;
  } cases[] = {
      {existing, "libx264", "推流地址无效"},
      {"-report", "libx264", "推流地址无效"},
      {"rtmp://127.0.0.1:1/live/s -y", "libx264", "推流地址无效"},
      {"rtmp://127.0.0.1:1/live/s", "libx265", "FLV 推流不支持 HEVC"},
      {"rtmp://127.0.0.1:1/live/s", "hevc_nvenc", "FLV 推流不支持 HEVC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.toStdString() + " / " + c.vcodec);
    for (bool change_after_start : {false, true}) {
      StreamWindow sw;
      sw->_running = true;
      use_settings(sw, c.vcodec);
      QLineEdit* field = sw->_local_stream_ui.rtmp_url_edit;
      ConsoleCapture console;
      if (change_after_start) {
        // Armed with an address and encoder that pass; the child would start with the first frame.
        use_settings(sw, "libx264");
        field->setText("rtmp://127.0.0.1:1/live/s");
        sw->_on_rtmp_start();
        ASSERT_TRUE(sw->_media_streaming);
        use_settings(sw, c.vcodec);
      }
      field->setText(c.url);
      if (!change_after_start) {
        sw->_on_rtmp_start();
        EXPECT_TRUE(sw.rtmp_start->isEnabled());
        EXPECT_FALSE(sw.rtmp_stop->isEnabled());
      }
      for (int i = 0; i < 5; ++i) sw->_push_media_frame(frame_of(64, 48));
      testing::pump_events(50);
      EXPECT_FALSE(sw->_media_streaming);
      EXPECT_FALSE(sw->_media_ffmpeg_proc);
      EXPECT_TRUE(sw->_rtmp_status_lbl->text().startsWith(QString("❌ ") + c.message))
          << sw->_rtmp_status_lbl->text().toStdString();
      EXPECT_EQ(console.lines().size(), 1) << console.lines().join('\n').toStdString();
      EXPECT_TRUE(console.lines().value(0).startsWith(QString("[RTMP] ") + c.message));
      EXPECT_TRUE(sw.rtmp_start->isEnabled());
      EXPECT_EQ(field->text(), c.url);  // the field keeps what was typed
    }
  }
  QFile f(existing);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("precious"));
  EXPECT_EQ(QDir(dir.path()).entryList({"ffmpeg-*.log"}, QDir::Files), QStringList());
  QDir::setCurrent(cwd);
}

// The label, the console and the local-server status never show the stream key; the address
// field keeps it.
TEST(PushGuard, StreamKeyIsMaskedWhereverTheAddressIsShown) {
  QTemporaryDir dir;
  const QString program = testing::write_script(dir.path(), "ffmpeg", "exec cat > /dev/null");
  FakeToolLocator locator(program);
  ScopedComponent reg(outside::kToolLocatorName, &locator);
  StreamWindow sw;
  sw->_running = true;
  const QString url = "rtmp://192.0.2.7:1935/live/topsecret-key";
  const QString shown = "rtmp://192.0.2.7:1935/live/••••";
  QLineEdit* field = sw->_local_stream_ui.rtmp_url_edit;
  field->setText(url);
  ConsoleCapture console;
  sw->_on_rtmp_start();
  EXPECT_EQ(sw->_rtmp_status_lbl->text(), tf("stream_waiting", shown));
  sw->_push_media_frame(frame_of(64, 48));
  ASSERT_TRUE(sw->_media_ffmpeg_proc);
  EXPECT_EQ(sw->_rtmp_status_lbl->text(), tf("stream_active", shown));
  EXPECT_TRUE(console.lines().contains(QString("[RTMP] ffmpeg → %1  (64x48 20fps)").arg(shown)));

  outside::LocalStreamInfo info;
  info.push_url = url;
  info.play_url = "http://192.0.2.7:8888/hls/x.m3u8";
  info.mode = "lan";
  info.message = "推流地址 " + url;
  sw->_set_local_stream_info(info);
  const QString local = sw->_local_stream_ui.status_lbl->text();
  EXPECT_TRUE(local.contains(shown)) << local.toStdString();

  sw->_on_rtmp_stop();
  EXPECT_EQ(field->text(), url);
  for (const QString& text : console.lines() + QStringList{local, sw->_rtmp_status_lbl->text()})
    EXPECT_FALSE(text.contains("topsecret")) << text.toStdString();
}

// A child that ends at once, fed in a fast loop: the failure is reported once, no second child
// is ever started, and none stays recorded once the push is off.
TEST(PushGuard, ChildThatEndsAtOnceStartsNoOther) {
  QTemporaryDir dir;
  const QString count = dir.filePath("count");
  const QString program = testing::write_script(dir.path(), "ffmpeg", QString("echo run >> '%1'\nexit 3").arg(count));
  FakeToolLocator locator(program);
  ScopedComponent reg(outside::kToolLocatorName, &locator);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    QFile::remove(count);
    StreamWindow sw;
    sw->_running = true;
    ConsoleCapture console;
    sw->_on_rtmp_start();
    const cv::Mat f = frame_of(32, 24);
    for (int i = 0; i < 400 && sw->_media_streaming; ++i) {
      sw->_push_media_frame(f);
      if (i % 20 == 0) testing::pump_events(1);
    }
    ASSERT_TRUE(wait_until([&] { return sw->_rtmp_status_lbl->text() == "❌ ffmpeg 退出码 3"; }))
        << sw->_rtmp_status_lbl->text().toStdString();
    // Frames that keep coming after the failure start nothing either.
    for (int i = 0; i < 50; ++i) sw->_push_media_frame(f);
    testing::pump_events(100);
    EXPECT_FALSE(sw->_media_streaming);
    EXPECT_FALSE(sw->_media_ffmpeg_proc);
    EXPECT_EQ(lines_with(console.lines(), "[Stream] ffmpeg 退出码").size(), 1) << console.lines().join('\n').toStdString();
    QFile c(count);
    ASSERT_TRUE(c.open(QIODevice::ReadOnly));
    EXPECT_EQ(c.readAll().count('\n'), 1);
    EXPECT_TRUE(sw.rtmp_start->isEnabled());
    EXPECT_FALSE(sw.rtmp_stop->isEnabled());
  }
}

// The sound-source listing never holds the GUI thread: while ffmpeg has not answered, the push
// waits armed and frames pass on; the child starts with the first frame after the answer.
TEST(PushGuard, SourceListingRunsOffTheGuiThread) {
  QTemporaryDir dir;
  const QString go = dir.filePath("go"), args = dir.filePath("args");
  // The listing waits for the test's go (at most 5 s, so that a listing on the GUI thread
  // shows as a failed check rather than a hang); the push child records its arguments.
  const QString program = testing::write_script(
      dir.path(), "ffmpeg",
      QString("if [ \"$2\" = \"-sources\" ]; then\n"
              "  i=0; while [ ! -f '%1' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
              "  printf 'Auto-detected sources for pulse:\\n  out.monitor [Out] (none)\\n* mic_in [Mic] (none)\\n'\n"
              "  exit 0\n"
              "fi\n"
              "echo \"$@\" > '%2'\n"
              "exec cat > /dev/null")
          .arg(go, args));
  FakeToolLocator locator(program);
  ScopedComponent reg(outside::kToolLocatorName, &locator);
  ScopedAudioCache cache(std::nullopt);
  StreamWindow sw;
  sw->_running = true;
  use_settings(sw, "libx264", "system");
  ConsoleCapture console;
  sw->_on_rtmp_start();
  ASSERT_TRUE(sw->_media_streaming);
  for (int i = 0; i < 3; ++i) sw->_push_media_frame(frame_of(64, 48));
  // Back here while ffmpeg still waits for the go: nothing waited for the listing.
  EXPECT_FALSE(QFile::exists(go));
  EXPECT_FALSE(audio_listing_done());
  EXPECT_FALSE(sw->_media_ffmpeg_proc);
  EXPECT_TRUE(sw->_media_streaming);

  QFile g(go);
  ASSERT_TRUE(g.open(QIODevice::WriteOnly));
  g.close();
  ASSERT_TRUE(wait_until([] { return audio_listing_done(); }));
  sw->_push_media_frame(frame_of(64, 48));
  ASSERT_TRUE(sw->_media_ffmpeg_proc);
  ASSERT_TRUE(wait_until([&] { return QFileInfo(args).size() > 0; }));
  QFile a(args);
  ASSERT_TRUE(a.open(QIODevice::ReadOnly));
  const QString got = QString::fromUtf8(a.readAll());
  EXPECT_TRUE(got.contains("-f pulse -i out.monitor")) << got.toStdString();
  // The console lines keep their order: the sound source, then the child.
  const QStringList lines = console.lines();
  const int source = lines.indexOf("[Stream] 音频源 → 'out.monitor'");
  const int child = lines.indexOf("[RTMP] ffmpeg → rtmp://192.0.2.7:1935/live/••••  (64x48 20fps)");
  EXPECT_GE(source, 0) << lines.join('\n').toStdString();
  EXPECT_GT(child, source) << lines.join('\n').toStdString();
  sw->_on_rtmp_stop();
}

}  // namespace
}  // namespace velm
