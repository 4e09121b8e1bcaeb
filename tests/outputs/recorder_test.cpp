// The MP4 recorder with a real ffmpeg child and real faults: a filesystem that fills up, a save
// folder removed mid-recording, a folder that cannot be written, a window killed with SIGKILL
// during a recording and one ended with SIGTERM.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/halvane.h"
#include "app/quit_signals.h"
#include "outputs/recorder.h"
#include "outside/lang.h"
#include "common/child_process.h"
#include "support/env.h"
#include "support/paced.h"
#include "support/test_children.h"
#include "streaming/stream_window.h"
#include "support/window_env.h"

namespace velm {
namespace {

using testing::pump_events;
using testing::wait_until;
using testing::WindowEnv;

cv::Mat numbered(int w, int h, int i) {
  cv::Mat f(h, w, CV_8UC3, cv::Scalar((i * 7) % 256, (i * 13) % 256, (i * 29) % 256));
  return f;
}

cv::Mat noise(int w, int h, int seed) {
  cv::Mat f(h, w, CV_8UC3);
  cv::RNG rng(static_cast<std::uint64_t>(seed) + 1);
  rng.fill(f, cv::RNG::UNIFORM, 0, 256);
  return f;
}

struct Played {
  int frames = 0;
  cv::Size size;
};

Played play(const QString& path) {
  Played p;
  cv::VideoCapture cap(path.toStdString(), cv::CAP_FFMPEG);
  cv::Mat f;
  while (cap.read(f)) {
    ++p.frames;
    p.size = f.size();
  }
  return p;
}

RecorderConfig config_for(const QString& path, cv::Size size) {
  RecorderConfig c;
  c.program = QStringLiteral("ffmpeg");
  c.path = path;
  c.size = size;
  c.fps = 15.5;
  return c;
}

// A size-limited tmpfs mounted for the test; unavailable without the right to mount.
class SmallFilesystem final {
 public:
  SmallFilesystem(const QString& dir, const QString& options) : dir_(dir) {
    QDir().mkpath(dir);
    mounted_ = QProcess::execute("mount", {"-t", "tmpfs", "-o", options, "tmpfs", dir}) == 0;
  }
  ~SmallFilesystem() {
    if (mounted_) QProcess::execute("umount", {"-l", dir_});
  }
  bool mounted() const { return mounted_; }

 private:
  QString dir_;
  bool mounted_ = false;
};

TEST(Recorder, EveryFrameReachesAFragmentedFileAtTheFirstFramesSize) {
  QTemporaryDir dir;
  const QString path = dir.filePath("rec.mp4");
  RecorderConfig c = config_for(path, {161, 121});
  c.fps = 40;
  std::unique_ptr<Recorder> r = Recorder::start(c, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  // A second each of frames of the first size, of another size (scaled by the writer) and grey
  // (made BGR). The file keeps to the clock: a frame that reaches the encoder too soon after
  // another is dropped (a stall of the machine sends several at once), so each picture is held a
  // while and the checks are on what the file shows in turn, not on single frames.
  testing::at_rate(c.fps, 120, [&](int i) {
    cv::Mat f = numbered(161, 121, i);
    if (i >= 40) f = numbered(320, 240, 40);
    if (i >= 80) f = cv::Mat(121, 161, CV_8UC1, cv::Scalar(9));
    EXPECT_TRUE(r->push(f)) << i;
    return true;
  });
  const Recorder::Outcome o = r->finish();
  EXPECT_EQ(o.failure, RecordFailure::none);
  EXPECT_EQ(o.dropped, 0);
  EXPECT_EQ(r->written(), 120);  // the child took every frame
  // The file holds as many frames as the clock gave (about one for each frame, at this pace), and
  // every one of them plays.
  EXPECT_GT(o.frames, 90);
  EXPECT_EQ(count_fragment_frames(path), o.frames);
  std::vector<cv::Mat> shown;
  {
    cv::VideoCapture cap(path.toStdString(), cv::CAP_FFMPEG);
    cv::Mat f;
    while (cap.read(f)) shown.push_back(f.clone());
  }
  ASSERT_EQ(static_cast<int>(shown.size()), o.frames);
  for (const cv::Mat& f : shown) EXPECT_EQ(f.size(), cv::Size(161, 121));
  // The scaled frames show, then the grey ones, which end the file.
  const cv::Vec3b scaled = numbered(1, 1, 40).at<cv::Vec3b>(0, 0);
  auto near = [](const cv::Mat& f, cv::Vec3b c) { return cv::norm(cv::mean(f) - cv::Scalar(c[0], c[1], c[2])) < 6.0; };
  auto is_grey = [&](const cv::Mat& f) { return near(f, {9, 9, 9}); };
  const auto first_scaled = std::find_if(shown.begin(), shown.end(), [&](const cv::Mat& f) { return near(f, scaled); });
  ASSERT_NE(first_scaled, shown.end());
  EXPECT_TRUE(std::none_of(shown.begin(), first_scaled, is_grey));
  const auto first_grey = std::find_if(first_scaled, shown.end(), is_grey);
  ASSERT_NE(first_grey, shown.end());
  EXPECT_TRUE(std::all_of(first_grey, shown.end(), is_grey));
  EXPECT_EQ(r->finish().frames, o.frames);  // finishing again changes nothing
  EXPECT_FALSE(r->push(numbered(161, 121, 0)));
}

// How far a recording's length may stray from the time its frames took to come. The encoder
// stamps a frame when it reads it: on a quiet machine that keeps the length within a frame, but
// a machine loaded several times over its cores (load 40 to 56 on 8 here) delays the encoder's
// reads, and the writer's, by up to 0.2 s at either end.
constexpr double kClockSlack = 0.3;

// What ffprobe reads of a recording: its length in seconds and its frame rate.
struct Timing {
  double seconds = 0;
  double rate = 0;
};

Timing probe_timing(const QString& path) {
  const ChildResult p = run_child({find_program("ffprobe"), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "format=duration:stream=r_frame_rate", "-of", "default=nw=1", path.toStdString()},
                                  testing::kEventWaitMs);
  Timing t;
  for (const QString& line : QString::fromStdString(p.out).split('\n')) {
    if (line.startsWith("duration=")) t.seconds = line.mid(9).toDouble();
    if (line.startsWith("r_frame_rate=")) {
      const QStringList q = line.mid(13).split('/');
      if (q.size() == 2 && q[1].toDouble() > 0) t.rate = q[0].toDouble() / q[1].toDouble();
    }
  }
  return t;
}

// A child that takes its time to start, as on a busy machine: the frames handed over meanwhile
// keep their spacing, so the file still lasts as long as the recording.
TEST(Recorder, AnEncoderSlowToStartCostsTheFileNothing) {
  QTemporaryDir dir;
  const QString path = dir.filePath("rec.mp4");
  RecorderConfig c = config_for(path, {96, 64});
  c.fps = 20;
  c.program = testing::write_script(dir.path(), "slow-ffmpeg", "sleep 1.5\nexec ffmpeg \"$@\"");
  std::unique_ptr<Recorder> r = Recorder::start(c, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  const double handed = testing::at_rate(c.fps, 60, [&](int i) { return r->push(numbered(96, 64, i)); });
  ASSERT_EQ(r->finish().failure, RecordFailure::none);
  EXPECT_EQ(r->written(), 60);
  // Read as they came in, the frames of the first 1.5 s would be stamped together and dropped.
  EXPECT_NEAR(probe_timing(path).seconds, handed + 1 / c.fps, kClockSlack) << "handed over in " << handed << " s";
}

TEST(Recorder, ArgumentsAskForFragmentsOfMp4vTimedByTheClock) {
  RecorderConfig c = config_for("/v/rec.mp4", {640, 360});
  c.gop = 15;
  const std::vector<std::string> a = recorder_args(c);
  // Stamped when read (an input option), held at the file's rate (an output option).
  const std::vector<std::string> stamped{"-use_wallclock_as_timestamps", "1"}, held{"-fps_mode", "cfr", "-r", "15.5"};
  const auto input = std::find(a.begin(), a.end(), "-i");
  EXPECT_NE(std::search(a.begin(), input, stamped.begin(), stamped.end()), input);
  EXPECT_NE(std::search(input, a.end(), held.begin(), held.end()), a.end());
  auto after = [&a](const std::string& key) {
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == key) return a[i + 1];
    return std::string();
  };
  EXPECT_EQ(a.front(), "ffmpeg");
  EXPECT_EQ(a.back(), "/v/rec.mp4");
  EXPECT_EQ(after("-f"), "rawvideo");
  EXPECT_EQ(after("-s"), "640x360");
  EXPECT_EQ(after("-framerate"), "15.5");
  EXPECT_EQ(after("-i"), "pipe:0");
  EXPECT_EQ(after("-c:v"), "mpeg4");
  EXPECT_EQ(after("-tag:v"), "mp4v");
  EXPECT_EQ(after("-g"), "15");
  EXPECT_EQ(after("-movflags"), "+frag_keyframe+empty_moov+default_base_moof");
}

TEST(Recorder, AFragmentCutShortIsNotCounted) {
  QTemporaryDir dir;
  const QString path = dir.filePath("rec.mp4");
  RecorderConfig c = config_for(path, {64, 48});
  c.gop = 10;
  c.fps = 40;
  std::unique_ptr<Recorder> r = Recorder::start(c, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  testing::at_rate(c.fps, 30, [&](int i) { return r->push(noise(64, 48, i)); });
  const int whole = r->finish().frames;
  ASSERT_GE(whole, 21);  // three fragments at least
  ASSERT_EQ(count_fragment_frames(path), whole);
  // Cut the file inside the media data of its last fragment: only the whole fragments count.
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const qint64 last_mdat = f.readAll().lastIndexOf("mdat");
  f.close();
  ASSERT_GT(last_mdat, 0);
  ASSERT_TRUE(QFile::resize(path, last_mdat + 100));
  const int cut = count_fragment_frames(path);
  EXPECT_GT(cut, 0);
  EXPECT_LT(cut, whole);
  EXPECT_GE(play(path).frames, cut);  // every counted frame still plays
  EXPECT_EQ(count_fragment_frames(dir.filePath("missing.mp4")), -1);
}

// Hand-made box layouts, sizes at the edges of 64 bits among them: a box claiming more than its
// parent holds ends the walk at that box, never wraps the position, and what came before stands.
QByteArray be(std::uint64_t v, int bytes) {
  QByteArray out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
QByteArray box(const char* type, const QByteArray& body) { return be(8 + body.size(), 4) + type + body; }
// A box in the 64-bit size form, claiming `size` bytes whatever its body holds.
QByteArray large_box(const char* type, std::uint64_t size, const QByteArray& body) {
  return be(1, 4) + type + be(size, 8) + body;
}
QByteArray trun(std::uint32_t samples) { return box("trun", be(0, 4) + be(samples, 4)); }
QByteArray fragment(std::uint32_t samples) {
  return box("moof", box("traf", trun(samples))) + box("mdat", QByteArray(8, 'x'));
}

TEST(Recorder, BoxSizesAtTheEdgesAreRefusedNotWrapped) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    QByteArray bytes;
    int frames;
  } cases[] = {
      {"two whole fragments", fragment(5) + fragment(7), 12},
      {"64-bit size of exactly the box", fragment(5) + large_box("free", 16, {}) + fragment(7), 12},
      {"last mdat to the end of the file (size 0)",
       box("moof", box("traf", trun(3))) + be(0, 4) + "mdat" + QByteArray(20, 'x'), 3},
      {"64-bit size below its own header", fragment(5) + large_box("free", 15, {}) + fragment(7), 5},
      {"64-bit size 2^63 - 1", fragment(5) + large_box("free", kMax, QByteArray(32, 'x')) + fragment(7), 5},
      {"64-bit size 2^63 - 9", fragment(5) + large_box("free", kMax - 8, {}) + fragment(7), 5},
      {"64-bit size 2^63", fragment(5) + large_box("free", kMax + 1, {}) + fragment(7), 5},
      {"64-bit size 2^64 - 1", fragment(5) + large_box("free", ~std::uint64_t{0}, {}) + fragment(7), 5},
      {"32-bit size 2^32 - 1", fragment(5) + be(0xFFFFFFFFu, 4) + "free" + fragment(7), 5},
      {"32-bit size below its header", fragment(5) + be(7, 4) + "free" + fragment(7), 5},
      {"huge traf inside a moof", box("moof", large_box("traf", kMax, trun(9))) + box("mdat", "x"), 0},
      {"huge trun inside a traf",
       box("moof", box("traf", trun(4) + large_box("trun", kMax, be(0, 4) + be(9, 4)))) + box("mdat", "x"), 4},
      {"sample counts past what an int holds",
       box("moof", box("traf", trun(0xFFFFFFFFu) + trun(0xFFFFFFFFu) + trun(0xFFFFFFFFu))) + box("mdat", "x") +
           fragment(0xFFFFFFFFu),
       std::numeric_limits<int>::max()},
  };
  QTemporaryDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir.filePath("boxes.mp4");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(c.bytes), c.bytes.size());
    f.close();
    EXPECT_EQ(count_fragment_frames(path), c.frames);
  }
}

// A filesystem that fills up: the recording ends at once, says why and counts what is in the
// file. Without the right to mount, an encoder whose output cannot be written stands in.
TEST(Recorder, AFullDiskEndsTheRecordingWithWhatReachedTheFile) {
  QTemporaryDir dir;
  SmallFilesystem fs(dir.filePath("small"), "size=2m");
  std::atomic<int> failures{0};
  RecorderConfig c = config_for(dir.filePath("small/rec.mp4"), {320, 240});
  if (!fs.mounted()) c.program = QStringLiteral("false");  // ends at once: every write fails
  c.fps = 30;
  std::unique_ptr<Recorder> r = Recorder::start(c, [&failures] { ++failures; }, nullptr);
  ASSERT_NE(r, nullptr);
  // Frames at the file's rate until the disk is full (2 MB takes a few seconds of noise).
  testing::at_rate(c.fps, 60 * 30, [&](int i) {
    r->push(noise(320, 240, i));
    return !r->failed();
  });
  ASSERT_TRUE(wait_until([&] { return r->failed(); }));
  // The owner hears of it once (the callback runs just after the failure is marked).
  EXPECT_TRUE(wait_until([&] { return failures.load() == 1; }));
  EXPECT_FALSE(r->push(noise(320, 240, 0)));
  const Recorder::Outcome o = r->finish();
  EXPECT_EQ(failures.load(), 1);
  if (!fs.mounted()) {
    EXPECT_EQ(o.failure, RecordFailure::encoder);
    GTEST_SKIP() << "no tmpfs mount here: checked with an encoder that cannot write";
  }
  EXPECT_EQ(o.failure, RecordFailure::disk_full);
  EXPECT_GT(o.frames, 0);
  EXPECT_EQ(o.frames, count_fragment_frames(c.path));
  EXPECT_GE(play(c.path).frames, o.frames);  // every counted frame plays
}

struct WindowRecording : ::testing::Test {
  WindowEnv env;
  std::unique_ptr<Halvane> w = std::make_unique<Halvane>();
  QString status() const { return w->statusBar()->currentMessage(); }
  void set_save_dir(const QString& dir) { w->_get_save_dir = [dir] { return dir; }; }
};

// The window hands out 20 results a second for the 2 s before the recording and its first 2 s,
// then 8 a second: the file keeps the rate the first frame found (20) and lasts as long as the
// results took to come, where frames played back to back at that rate would last 3.2 s of 5.
TEST_F(WindowRecording, TheFileLastsAsLongAsTheRecordingWhenTheRateDrops) {
  set_save_dir(env.path("rec"));
  QElapsedTimer clock;
  clock.start();
  int i = 0;
  qint64 first = -1, last = -1;  // when the first and last recorded results were handed out
  auto result = [&](int) {
    if (w->_recording && first < 0) first = clock.nsecsElapsed();
    if (w->_recording) last = clock.nsecsElapsed();
    w->_on_result(numbered(160, 120, i++), 1, 1.0);
    return true;
  };
  testing::at_rate(20, 40, result);
  w->_rec_btn->setChecked(true);
  const QString path = *w->_rec_path;
  const double rate = 0.5 * static_cast<double>(w->_frame_ts.size());  // what the first frame finds
  testing::at_rate(20, 40, result);
  testing::at_rate(8, 25, result);
  w->_rec_btn->setChecked(false);
  const double recorded = (last - first) / 1e9;
  ASSERT_EQ(status(), tf("status_recording_done", w->_rec_count, path));
  const Timing file = probe_timing(path);
  EXPECT_NEAR(file.rate, rate, 0.01);
  // The last frame shows for one frame of the file's rate.
  EXPECT_NEAR(file.seconds, recorded + 1 / rate, kClockSlack) << "recorded " << recorded << " s at " << rate << " fps";
  EXPECT_NEAR(w->_rec_count, file.seconds * rate, 0.5);
  std::cout << "  recorded " << recorded << " s at " << rate << " fps: the file lasts " << file.seconds << " s"
            << std::endl;
}

TEST_F(WindowRecording, ARemovedSaveFolderEndsTheRecordingAndReleasesTheButton) {
  const QString dir = env.path("rec/deep");
  set_save_dir(dir);
  w->_rec_btn->setChecked(true);
  const QString path = *w->_rec_path;
  testing::at_rate(30, 20, [&](int i) {
    w->_on_result(numbered(160, 120, i), 1, 1.0);
    return true;
  });
  ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(path); }));
  ASSERT_TRUE(QDir(env.path("rec")).removeRecursively());
  // Results keep coming until the recording notices.
  testing::at_rate(30, 60 * 30, [&](int i) {
    w->_on_result(numbered(160, 120, i), 1, 1.0);
    return w->_rec_btn->isChecked();
  });
  EXPECT_FALSE(w->_rec_btn->isChecked());
  EXPECT_FALSE(w->_recording);
  EXPECT_EQ(w->_video_writer, nullptr);
  EXPECT_EQ(w->_rec_btn->text(), t("output_record_btn"));
  EXPECT_EQ(status(), tf("status_recording_failed", t("rec_fail_folder_gone"), path, 0));
  EXPECT_EQ(w->_rec_count, 0);
}

TEST_F(WindowRecording, AFullDiskIsReportedWithTheFramesInTheFile) {
  SmallFilesystem fs(env.path("small"), "size=2m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  set_save_dir(env.path("small"));
  w->_rec_btn->setChecked(true);
  const QString path = *w->_rec_path;
  // Results at the recording's rate (30 a second: none before it) until the disk is full.
  testing::at_rate(30, 60 * 30, [&](int i) {
    w->_on_result(noise(320, 240, i), 1, 1.0);
    return w->_rec_btn->isChecked();
  });
  wait_until([&] { return !w->_rec_btn->isChecked(); });
  ASSERT_FALSE(w->_rec_btn->isChecked());
  EXPECT_GT(w->_rec_count, 0);
  EXPECT_EQ(w->_rec_count, count_fragment_frames(path));
  EXPECT_EQ(status(), tf("status_recording_failed", t("rec_fail_disk_full"), path, w->_rec_count));
}

TEST_F(WindowRecording, AFolderThatCannotBeWrittenIsReportedWhenRecordingStarts) {
  // A read-only filesystem (root writes everywhere else); without the right to mount, a folder
  // without write permission.
  SmallFilesystem fs(env.path("ro"), "size=1m,ro");
  if (!fs.mounted()) {
    if (::geteuid() == 0) GTEST_SKIP() << "root without mount: no unwritable folder";
    ASSERT_TRUE(QFile::setPermissions(env.path("ro"), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
  }
  set_save_dir(env.path("ro"));
  testing::ConsoleCapture console;
  w->_rec_btn->setChecked(true);
  EXPECT_FALSE(w->_rec_btn->isChecked());
  EXPECT_FALSE(w->_recording);
  EXPECT_EQ(w->_rec_btn->text(), t("output_record_btn"));
  EXPECT_TRUE(status().startsWith(tf("status_recording_failed", t("rec_fail_not_writable"), "", 0).left(12)))
      << status().toStdString();
  EXPECT_TRUE(status().contains(t("rec_fail_not_writable")));
  EXPECT_TRUE(status().contains(env.path("ro")));
  // Results that follow write nothing and print nothing.
  for (int i = 0; i < 5; ++i) w->_on_result(numbered(64, 48, i), 1, 1.0);
  EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('\n').toStdString();
  if (!fs.mounted()) QFile::setPermissions(env.path("ro"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// ---- The window killed or ended by a signal during a recording -------------------------------
// The parent test starts this test binary again as a child running the body below (in one of the
// modes below, through the environment); the child prints "ready <ffmpeg pid> <file>" once a
// second and a half of results has gone to ffmpeg, and goes on handing results out.

const char* kChildMode = "VELM_REC_CHILD_MODE";
const char* kChildDir = "VELM_REC_CHILD_DIR";
constexpr int kReadyFrames = 45;  // at 30 a second

int recording_child() {
  const char* mode = std::getenv(kChildMode);
  const char* dir_text = std::getenv(kChildDir);
  if (!mode || !dir_text) return 2;
  const QString dir = QString::fromLocal8Bit(dir_text);
  WindowEnv env;
  Halvane w;
  w._get_save_dir = [dir] { return dir; };
  QuitSignals quit([&w](int) {
    w.close();
    QCoreApplication::quit();
  });
  w.show();
  w._running = true;  // a run whose results this child delivers itself
  w._rec_btn->setChecked(true);
  int i = 0;
  testing::at_rate(30, kReadyFrames, [&](int) {
    w._on_result(numbered(96, 64, i++), 1, 1.0);
    return true;
  });
  if (!wait_until([&] { return w._video_writer && w._video_writer->written() == kReadyFrames; })) return 3;
  std::printf("ready %d %s\n", int(w._video_writer->child_pid()), w._rec_path->toLocal8Bit().constData());
  std::fflush(stdout);
  QTimer feed;
  QObject::connect(&feed, &QTimer::timeout, [&] { w._on_result(numbered(96, 64, i++), 1, 1.0); });
  feed.start(33);
  QCoreApplication::exec();
  std::printf("ended %d\n", w._rec_count);
  std::fflush(stdout);
  return 0;
}
const testing::RegisterChildBody kRecordingChild("recording", recording_child);

struct ChildRun {
  QProcess proc;
  pid_t encoder = -1;
  QString file;

  bool start(const char* mode, const QString& dir) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(testing::kTestChildVariable, "recording");
    e.insert(kChildMode, mode);
    e.insert(kChildDir, dir);
    e.insert("QT_QPA_PLATFORM", "offscreen");
    proc.setProcessEnvironment(e);
    proc.setProcessChannelMode(QProcess::SeparateChannels);
    proc.start(QCoreApplication::applicationFilePath(), QStringList());
    if (!proc.waitForStarted(testing::kEventWaitMs)) return false;
    QByteArray out;
    const bool ready = wait_until([&] {
      proc.waitForReadyRead(50);
      out += proc.readAllStandardOutput();
      return out.contains("ready ") && out.mid(out.indexOf("ready ")).contains('\n');
    });
    if (!ready) return false;
    const QList<QByteArray> parts = out.mid(out.indexOf("ready ")).split('\n').first().split(' ');
    encoder = parts.value(1).toInt();
    file = QString::fromLocal8Bit(parts.value(2));
    return encoder > 0;
  }
};

// Reaps the (adopted) encoder once it has ended by itself.
bool wait_for_adopted(pid_t pid) {
  return wait_until([pid] {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
  });
}

TEST(RecordingSignals, AKilledWindowLeavesAFilePlayableUpToTheLastFragment) {
  QTemporaryDir dir;
  // The encoder outlives the killed window; this process adopts it to see it end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ChildRun child;
  ASSERT_TRUE(child.start("kill", dir.path())) << child.proc.readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(child.proc.processId()), SIGKILL);
  child.proc.waitForFinished(testing::kEventWaitMs);
  EXPECT_TRUE(wait_for_adopted(child.encoder));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // The encoder read what the window had handed over (a second and a half at 30 a second) and
  // finished the file with it.
  const int frames = count_fragment_frames(child.file);
  EXPECT_GE(frames, kReadyFrames - 5);
  EXPECT_EQ(play(child.file).frames, frames);
}

TEST(RecordingSignals, SigtermEndsTheRunAndCompletesTheFile) {
  QTemporaryDir dir;
  ChildRun child;
  ASSERT_TRUE(child.start("term", dir.path())) << child.proc.readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(child.proc.processId()), SIGTERM);
  ASSERT_TRUE(child.proc.waitForFinished(testing::kEventWaitMs));
  EXPECT_EQ(child.proc.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.proc.exitCode(), 0);
  const QByteArray out = child.proc.readAllStandardOutput();
  ASSERT_TRUE(out.contains("ended ")) << out.toStdString();
  const int counted = out.mid(out.indexOf("ended ") + 6).trimmed().split('\n').first().toInt();
  // The encoder has ended with the window (nothing left to adopt) and the file holds every frame.
  EXPECT_NE(::kill(child.encoder, 0), 0);
  EXPECT_GE(counted, kReadyFrames - 5);
  EXPECT_EQ(count_fragment_frames(child.file), counted);
  EXPECT_EQ(play(child.file).frames, counted);
}

}  // namespace
}  // namespace velm
