// The MP4 recorder with a real ffmpeg child and real faults: an encoder held back (stopped, or a
// stand-in that reads nothing until the test lets it), a filesystem that fills up, a save folder
// removed mid-recording, a folder that cannot be written, a window killed with SIGKILL during a
// recording or while its file is being finished, and one ended with SIGTERM.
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
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <iostream>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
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

// A frame that says which hand-over it is: the left half's level gives i mod 16, the right
// half's i / 16 (mod 16), in steps of 16 that the encoder keeps apart.
cv::Mat indexed(int w, int h, int i) {
  cv::Mat f(h, w, CV_8UC3);
  f(cv::Rect(0, 0, w / 2, h)).setTo(cv::Scalar::all(8 + 16 * (i % 16)));
  f(cv::Rect(w / 2, 0, w - w / 2, h)).setTo(cv::Scalar::all(8 + 16 * ((i / 16) % 16)));
  return f;
}
// The hand-over a played frame of indexed() shows, read from the middle of each half.
int index_of(const cv::Mat& f) {
  const auto level = [&f](int x0) {
    const cv::Scalar m = cv::mean(f(cv::Rect(x0 + f.cols / 8, f.rows / 4, f.cols / 4, f.rows / 2)));
    return static_cast<int>(std::lround(((m[0] + m[1] + m[2]) / 3 - 8) / 16));
  };
  return level(0) + 16 * level(f.cols / 2);
}

std::vector<cv::Mat> frames_of(const QString& path) {
  std::vector<cv::Mat> all;
  cv::VideoCapture cap(path.toStdString(), cv::CAP_FFMPEG);
  cv::Mat f;
  while (cap.read(f)) all.push_back(f.clone());
  return all;
}

// The clock read just before and just after each hand-over: the recorder's own reading of the
// moment lies between, however the machine delays the test.
struct HandOvers {
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> before, after;
  // Calls `hand` (one hand-over) between two readings of the clock.
  template <typename F>
  auto operator()(F&& hand) {
    before.push_back(Clock::now());
    auto r = hand();
    after.push_back(Clock::now());
    return r;
  }
  int count() const { return static_cast<int>(before.size()); }
  static double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
  // The least and the most time there can have been from the first hand-over to the last.
  double shortest() const { return secs(before.back() - after.front()); }
  double longest() const { return secs(after.back() - before.front()); }
  // The slots hand-over i can have gone to at `fps`.
  long long lowest_slot(int i, double fps) const { return std::llround(std::max(0.0, secs(before[i] - after[0])) * fps); }
  long long highest_slot(int i, double fps) const { return std::llround(secs(after[i] - before[0]) * fps); }
};

// A file lasts as long as the recording did: its length (by ffprobe) is the time from the first
// hand-over to the last, within two frames of the file's rate.
#define EXPECT_SPANS_THE_HAND_OVERS(seconds, hand_overs, fps)                                               \
  do {                                                                                                    \
    const double file_s_ = (seconds), fps_ = (fps);                                                       \
    EXPECT_GE(file_s_, (hand_overs).shortest() - 2 / fps_) << "handed over in " << (hand_overs).longest() << " s"; \
    EXPECT_LE(file_s_, (hand_overs).longest() + 2 / fps_) << "handed over in " << (hand_overs).shortest() << " s"; \
  } while (0)

// Every played frame k of a file of indexed() frames (`shown[k]` is the index it shows) shows a
// hand-over that can have been the latest by the time of slot k (`handed[i]` is the index the i-th
// hand-over showed). Gives how many frames did not.
int frames_out_of_time(const std::vector<int>& shown, const HandOvers& h, const std::vector<int>& handed, double fps) {
  int wrong = 0;
  for (int k = 0; k < static_cast<int>(shown.size()); ++k) {
    const int seen = shown[k];
    bool fits = false;
    // Hand-over i shows in slot k when its slot is k at the latest and the next one's is later.
    for (int i = 0; i < h.count() && !fits; ++i) {
      const bool next_later = i + 1 == h.count() || h.highest_slot(i + 1, fps) > k;
      fits = handed[i] == seen && h.lowest_slot(i, fps) <= k && next_later;
    }
    if (!fits) {
      ++wrong;
      ADD_FAILURE() << "frame " << k << " shows hand-over picture " << seen << ", not one of its time";
      if (wrong > 5) break;
    }
  }
  return wrong;
}
int frames_out_of_time(const std::vector<cv::Mat>& shown, const HandOvers& h, const std::vector<int>& handed,
                       double fps) {
  std::vector<int> seen;
  for (const cv::Mat& f : shown) seen.push_back(index_of(f));
  return frames_out_of_time(seen, h, handed, fps);
}

// The index each played frame of a file of indexed() frames shows, read as the file plays (large
// files are not held whole).
std::vector<int> shown_indices(const QString& path) {
  std::vector<int> seen;
  cv::VideoCapture cap(path.toStdString(), cv::CAP_FFMPEG);
  cv::Mat f;
  while (cap.read(f)) seen.push_back(index_of(f));
  return seen;
}

// Stops a process (SIGSTOP) for as long as it lives, and lets it go on at the end.
class HeldProcess final {
 public:
  explicit HeldProcess(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~HeldProcess() { release(); }
  void release() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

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

// What waits for the encoder is bounded far beyond these recordings: they check what becomes of
// every picture, held back or not, and a machine too busy to let the encoder take a picture within
// the usual half second would leave some out. The bound itself is checked with its usual value.
constexpr int kFarQueueMs = 60000;
const int kUsualQueueMs = RecorderConfig{}.max_queued_ms;

RecorderConfig config_for(const QString& path, cv::Size size) {
  RecorderConfig c;
  c.program = QStringLiteral("ffmpeg");
  c.path = path;
  c.size = size;
  c.fps = 15.5;
  c.max_queued_ms = kFarQueueMs;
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
  // (made BGR). The file keeps to the hand-over times: frames that a stall of the machine sends
  // in a burst share a slot, so each picture is held a while and the checks are on what the file
  // shows in turn, not on single frames.
  HandOvers handed;
  testing::at_rate(c.fps, 120, [&](int i) {
    cv::Mat f = numbered(161, 121, i);
    if (i >= 40) f = numbered(320, 240, 40);
    if (i >= 80) f = cv::Mat(121, 161, CV_8UC1, cv::Scalar(9));
    EXPECT_TRUE(handed([&] { return r->push(f); })) << i;
    return true;
  });
  const Recorder::Outcome o = r->finish();
  EXPECT_EQ(o.failure, RecordFailure::none);
  EXPECT_EQ(o.dropped, 0);
  // The child took a frame for each slot from the first hand-over to the last, and every one of
  // them is in the file and plays.
  EXPECT_EQ(r->written(), o.frames);
  EXPECT_GE(o.frames, std::llround(handed.shortest() * c.fps) + 1);
  EXPECT_LE(o.frames, std::llround(handed.longest() * c.fps) + 1);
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
// keep their times, so the file still lasts as long as the recording.
TEST(Recorder, AnEncoderSlowToStartCostsTheFileNothing) {
  QTemporaryDir dir;
  const QString path = dir.filePath("rec.mp4");
  RecorderConfig c = config_for(path, {96, 64});
  c.fps = 20;
  c.program = testing::write_script(dir.path(), "slow-ffmpeg", "sleep 1.5\nexec ffmpeg \"$@\"");
  std::unique_ptr<Recorder> r = Recorder::start(c, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  HandOvers handed;
  testing::at_rate(c.fps, 60, [&](int i) { return handed([&] { return r->push(numbered(96, 64, i)); }); });
  const Recorder::Outcome o = r->finish();
  ASSERT_EQ(o.failure, RecordFailure::none);
  EXPECT_EQ(r->written(), o.frames);
  EXPECT_SPANS_THE_HAND_OVERS(probe_timing(path).seconds, handed, c.fps);
}

// ---- What the encoder reads -----------------------------------------------------------------
// A stand-in for ffmpeg that runs the real one with the same arguments and input and, once it has
// ended but before it is reaped, writes how many bytes it read in all (its /proc/PID/io "rchar")
// to the file that VELM_REC_READ_COUNT names. Its exit status is the real one's.
const char* kReadCountFile = "VELM_REC_READ_COUNT";

int counted_encoder() {
  const char* out = std::getenv(kReadCountFile);
  QFile cmdline("/proc/self/cmdline");
  if (!out || !cmdline.open(QIODevice::ReadOnly)) return 2;
  QList<QByteArray> args = cmdline.readAll().split('\0');
  if (!args.isEmpty() && args.last().isEmpty()) args.removeLast();
  if (args.isEmpty()) return 2;
  args[0] = QByteArray::fromStdString(find_program("ffmpeg"));
  std::vector<char*> argv;
  for (QByteArray& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) return 2;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  QFile io(QStringLiteral("/proc/%1/io").arg(pid));
  QFile count(QString::fromLocal8Bit(out));
  if (io.open(QIODevice::ReadOnly) && count.open(QIODevice::WriteOnly)) {
    for (const QByteArray& line : io.readAll().split('\n'))
      if (line.startsWith("rchar:")) count.write(line.mid(6).trimmed());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
const testing::RegisterChildBody kCountedEncoder("counted-encoder", counted_encoder);

// A stand-in for ffmpeg that runs the real one with the same arguments and hands it its input at
// no more than VELM_REC_THROTTLE bytes a second: an encoder that takes only so many pictures a
// second, as on a machine kept busy. Its exit status is the real one's; the end of its input
// reaches the real one, which finishes the file.
const char* kThrottleVariable = "VELM_REC_THROTTLE";

int throttled_encoder() {
  const char* rate_text = std::getenv(kThrottleVariable);
  QFile cmdline("/proc/self/cmdline");
  if (!rate_text || !cmdline.open(QIODevice::ReadOnly)) return 2;
  const double rate = std::atof(rate_text);
  QList<QByteArray> args = cmdline.readAll().split('\0');
  if (!args.isEmpty() && args.last().isEmpty()) args.removeLast();
  if (args.isEmpty() || rate <= 0) return 2;
  args[0] = QByteArray::fromStdString(find_program("ffmpeg"));
  std::vector<char*> argv;
  for (QByteArray& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int feed[2];
  if (::pipe(feed) != 0) return 2;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(feed[0], 0);
    ::close(feed[0]);
    ::close(feed[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) return 2;
  ::close(feed[0]);
  std::signal(SIGPIPE, SIG_IGN);
  const auto start = std::chrono::steady_clock::now();
  double passed = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(0, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Each chunk goes on once the rate allows it.
    passed += static_cast<double>(n);
    std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(passed / rate)));
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(feed[1], buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += w;
    }
  }
  ::close(feed[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
const testing::RegisterChildBody kThrottledEncoder("throttled-encoder", throttled_encoder);

// The stand-in above in `dir`, taking about `pictures` 1080p pictures a second.
QString throttled_ffmpeg(const QString& dir, double pictures) {
  const double bytes = pictures * (1920 * 1080 * 3 / 2 + 64);
  return testing::write_script(dir, "throttled-ffmpeg",
                               QString("export %1=%2 %3=throttled-encoder\nexec '%4' \"$@\"")
                                   .arg(kThrottleVariable, QString::number(bytes, 'f', 0), testing::kTestChildVariable,
                                        QCoreApplication::applicationFilePath()));
}

// How far a recording is behind its hand-overs, read from its own counters after each one: the
// file's time handed over since the first reading and not yet sent to the child (what was behind
// then is not counted), and the longest the writer went without
// sending a picture (how long the child took for one, at the most).
struct Lag {
  using Clock = std::chrono::steady_clock;
  explicit Lag(double rate) : fps(rate) {}
  double fps;
  std::optional<Clock::time_point> first, last_sent_at;
  int last_written = -1, written_before = 0;
  double most = 0, longest_wait = 0, wait_now = 0, now = 0;
  void after_hand_over(const Recorder& r) {
    const Clock::time_point t = Clock::now();
    const int written = r.written();
    if (!first) {
      first = t;
      written_before = written;
    }
    now = std::chrono::duration<double>(t - *first).count() - (written - written_before) / fps;
    most = std::max(most, now);
    if (written != last_written) {
      if (last_sent_at) longest_wait = std::max(longest_wait, std::chrono::duration<double>(t - *last_sent_at).count());
      last_sent_at = t;
      last_written = written;
    }
    wait_now = last_sent_at ? std::chrono::duration<double>(t - *last_sent_at).count() : 0;
  }
  // The most a recording bounded to `bound_s` of waiting pictures can be behind: the bound, the
  // picture being handed to the child and the one before it (each as slow as the slowest the
  // child took, the one it is taking now included), and a frame or two of rounding.
  double allowed(double bound_s) const { return bound_s + 2 * std::max(longest_wait, wait_now) + 3 / fps; }
};

// Hands `r` its first two pictures (`i` counts them) and waits until its child has taken the
// first and begun the file: how long a busy machine takes to start the encoder is not what the
// bound on the waiting pictures is about. False when it never begins.
bool until_encoding(Recorder& r, const QString& path, cv::Size size, int& i) {
  r.push(indexed(size.width, size.height, i++));
  r.push(indexed(size.width, size.height, i++));
  return wait_until([&] { return r.written() > 0 && QFileInfo(path).size() > 0; });
}

// An encoder that takes about five pictures a second of a 1080p recording at 30 (a stand-in
// throttles its input): pictures it cannot take in time are left out instead of waiting, so the
// recording is never more than about half a second (and the picture being handed over) behind,
// and a stop finishes the file once the encoder has taken what was waiting. The
// file still lasts as long as the recording, shows its pictures in order and plays to its end.
TEST(Recorder, AnEncoderTakingFivePicturesASecondKeepsTheRecordingWithinHalfASecond) {
  QTemporaryDir dir;
  const QString path = dir.filePath("rec.mp4");
  RecorderConfig c = config_for(path, {1920, 1080});
  c.fps = 30;
  c.gop = 15;
  c.program = throttled_ffmpeg(dir.path(), 5);
  c.max_queued_ms = kUsualQueueMs;
  std::unique_ptr<Recorder> r = Recorder::start(c, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  HandOvers handed;
  int i = 0;
  ASSERT_TRUE(handed([&] { return until_encoding(*r, path, {1920, 1080}, i); }));
  Lag lag(c.fps);  // from here on: the child has begun
  testing::at_rate(c.fps, 180, [&](int) {
    handed([&] { return r->push(indexed(1920, 1080, i++)); });
    lag.after_hand_over(*r);
    return true;
  });
  const int waiting = r->queued();
  const double left = lag.now;
  const auto stop = std::chrono::steady_clock::now();
  r->end();
  ASSERT_TRUE(r->wait_done(-1));
  const double finishing = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
  const Recorder::Outcome o = r->finish();
  ASSERT_EQ(o.failure, RecordFailure::none);
  const double allowed = lag.allowed(kUsualQueueMs / 1000.0);
  std::cout << "  behind at most " << lag.most << " s (allowed " << allowed << "), " << waiting << " pictures and "
            << left << " s left at the stop, finished in " << finishing << " s, " << o.dropped << " left out" << std::endl;
  EXPECT_LE(lag.most, allowed);
  EXPECT_LE(left, allowed);
  // The stop hands over only what was waiting (the most the child took for a picture, each, and
  // for the last one it had): nothing more was kept back.
  EXPECT_LE(finishing, (waiting + 1) * lag.longest_wait + 1.0);
  EXPECT_GT(o.dropped, 0);
  const std::vector<int> shown = shown_indices(path);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(static_cast<int>(shown.size()), o.frames);
  EXPECT_SPANS_THE_HAND_OVERS(probe_timing(path).seconds, handed, c.fps);
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
}

// Pictures at half the file's rate at 1080p, as from a 15 fps source or a machine too busy for
// the face at 30: each reaches the encoder once, with its time, and ffmpeg itself shows it for
// both of its frames. What the encoder reads is what the distinct pictures hold (a repeat costs
// the pipe nothing), and the file still lasts the time recorded and plays to its end.
TEST(Recorder, PicturesAtHalfTheRateReachTheEncoderOnceEach) {
  QTemporaryDir dir;
  const QString path = dir.filePath("rec.mp4"), read_count = dir.filePath("read");
  const cv::Size size(1920, 1080);
  RecorderConfig c = config_for(path, size);
  c.fps = 30;
  c.program = testing::write_script(dir.path(), "counted-ffmpeg",
                                    QString("export %1='%2' %3=counted-encoder\nexec '%4' \"$@\"")
                                        .arg(kReadCountFile, read_count, testing::kTestChildVariable,
                                             QCoreApplication::applicationFilePath()));
  std::unique_ptr<Recorder> r = Recorder::start(c, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  HandOvers handed;
  std::vector<int> pictures;
  int last_taken = -1;
  testing::at_rate(c.fps / 2, 60, [&](int i) {
    // A machine too busy to encode 1080p in time leaves some out (the picture before stands in).
    if (handed([&] { return r->push(indexed(size.width, size.height, i)); })) last_taken = i;
    pictures.push_back(last_taken);
    return true;
  });
  const Recorder::Outcome o = r->finish();
  ASSERT_EQ(o.failure, RecordFailure::none);

  const Timing file = probe_timing(path);
  EXPECT_NEAR(file.rate, c.fps, 0.01);
  EXPECT_SPANS_THE_HAND_OVERS(file.seconds, handed, c.fps);
  const std::vector<int> shown = shown_indices(path);
  EXPECT_EQ(static_cast<int>(shown.size()), o.frames);
  EXPECT_EQ(frames_out_of_time(shown, handed, pictures, c.fps), 0);
  // Pictures that a stall of the test's clock put in one slot count once: the one shown.
  std::vector<int> distinct = shown;
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_GE(distinct.size(), 20u);

  QFile count(read_count);
  ASSERT_TRUE(count.open(QIODevice::ReadOnly)) << "the stand-in wrote no count";
  const long long read = count.readAll().toLongLong();
  const long long picture = static_cast<long long>(size.area()) * 3 / 2;  // 4:2:0
  const long long pictures_read = static_cast<long long>(distinct.size()) * picture;
  // All of every picture shown, and nothing twice: besides them, only the stream's framing and
  // ffmpeg's own small reads (well under a tenth of a picture).
  EXPECT_GE(read, pictures_read);
  EXPECT_LE(read, pictures_read + picture / 10) << "read " << double(read) / picture << " pictures' worth for "
                                                << distinct.size() << " pictures";
}

// One picture handed over again and again (the window's fill-missing, or a still source) stands
// for many frames: it still reaches the file fragment by fragment while the recording goes on,
// so a kill would cost no more than the fragment being made.
TEST(Recorder, APictureHeldLongReachesTheFileFragmentByFragment) {
  QTemporaryDir dir;
  const QString path = dir.filePath("rec.mp4");
  RecorderConfig c = config_for(path, {320, 240});
  c.fps = 20;
  c.gop = 5;  // fragments of a quarter of a second
  std::unique_ptr<Recorder> r = Recorder::start(c, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  const cv::Mat held = noise(320, 240, 1);
  const double seconds = testing::at_rate(c.fps, 60, [&](int) { return r->push(held); });
  // Recording still, the file holds all but its last second: the fragment being made, the part of
  // the picture not yet sent (less than a fragment) and the picture ffmpeg reads ahead of its
  // encoding.
  EXPECT_TRUE(wait_until([&] { return count_fragment_frames(path) >= std::lround((seconds - 1) * c.fps); }))
      << count_fragment_frames(path) << " frames in the file after " << seconds << " s";
  EXPECT_FALSE(r->done());
  const Recorder::Outcome o = r->finish();
  EXPECT_EQ(o.failure, RecordFailure::none);
  EXPECT_EQ(o.frames, count_fragment_frames(path));
  EXPECT_EQ(play(path).frames, o.frames);
}

// The encoder is held back (stopped) for the last half of a recording and until well after its
// end, with the frames handed out at a steady clock meanwhile: every frame still has its time in
// the file, which lasts from the first hand-over to the last. (Stamped when the encoder read
// them, the frames of the hold would all land where the encoder woke up.)
TEST(Recorder, AnEncoderHeldBackLeavesEveryFrameAtItsHandOverTime) {
  QTemporaryDir dir;
  const QString path = dir.filePath("rec.mp4");
  RecorderConfig c = config_for(path, {160, 120});
  c.fps = 20;
  std::unique_ptr<Recorder> r = Recorder::start(c, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  HandOvers handed;
  std::vector<int> pictures;
  std::unique_ptr<HeldProcess> hold;
  testing::at_rate(c.fps, 60, [&](int i) {
    if (i == 30) hold = std::make_unique<HeldProcess>(r->child_pid());
    pictures.push_back(i);
    EXPECT_TRUE(handed([&] { return r->push(indexed(160, 120, i)); })) << i;
    return true;
  });
  // The end is asked for while the encoder is still held; it goes on a while later.
  std::thread release([&hold] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    hold->release();
  });
  const Recorder::Outcome o = r->finish();
  release.join();
  ASSERT_EQ(o.failure, RecordFailure::none);
  const Timing file = probe_timing(path);
  EXPECT_NEAR(file.rate, c.fps, 0.01);
  EXPECT_SPANS_THE_HAND_OVERS(file.seconds, handed, c.fps);
  const std::vector<cv::Mat> shown = frames_of(path);
  EXPECT_EQ(static_cast<int>(shown.size()), o.frames);
  EXPECT_EQ(frames_out_of_time(shown, handed, pictures, c.fps), 0);
}

// With the encoder held, the queue fills: the pictures that find no room are not recorded (the
// console says so) but their time is, so the picture before them stands for it and the file
// still lasts as long as the recording.
TEST(Recorder, AFullQueueKeepsTheTimeOfThePicturesItCannotHold) {
  QTemporaryDir dir;
  const QString path = dir.filePath("rec.mp4");
  RecorderConfig c = config_for(path, {320, 240});
  c.fps = 20;
  c.max_queued_bytes = 3 * 320 * 240 * 3;  // three frames
  std::unique_ptr<Recorder> r = Recorder::start(c, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  HandOvers handed;
  std::vector<int> pictures;
  int last_taken = -1;
  std::unique_ptr<HeldProcess> hold;
  testing::at_rate(c.fps, 40, [&](int i) {
    if (i == 10) hold = std::make_unique<HeldProcess>(r->child_pid());
    if (handed([&] { return r->push(indexed(320, 240, i)); })) last_taken = i;
    pictures.push_back(last_taken);  // what the file is to show for this hand-over
    return true;
  });
  hold->release();
  const Recorder::Outcome o = r->finish();
  ASSERT_EQ(o.failure, RecordFailure::none);
  EXPECT_GT(o.dropped, 10);
  EXPECT_EQ(o.dropped + r->accepted(), 40);
  EXPECT_SPANS_THE_HAND_OVERS(probe_timing(path).seconds, handed, c.fps);
  EXPECT_EQ(frames_out_of_time(frames_of(path), handed, pictures, c.fps), 0);
}

// Recordings that share a queue budget hold no more than it together (and a frame each, which an
// empty queue always takes): one whose encoder is held fills it, and another still moves on a
// frame at a time, its file as long as its recording.
TEST(Recorder, RecordingsSharingABudgetHoldNoMoreThanItTogether) {
  QTemporaryDir dir;
  constexpr std::size_t kFrame = 320 * 240 * 3;
  auto budget = std::make_shared<QueueBudget>(4 * kFrame);
  RecorderConfig held_config = config_for(dir.filePath("held.mp4"), {320, 240});
  held_config.budget = budget;
  RecorderConfig free_config = config_for(dir.filePath("free.mp4"), {320, 240});
  free_config.budget = budget;
  std::unique_ptr<Recorder> held = Recorder::start(held_config, nullptr, nullptr);
  std::unique_ptr<Recorder> open = Recorder::start(free_config, nullptr, nullptr);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(open, nullptr);
  HeldProcess hold(held->child_pid());
  int refused = 0;
  testing::at_rate(20, 20, [&](int i) {
    if (!held->push(noise(320, 240, i))) ++refused;
    EXPECT_LE(budget->used(), 4 * kFrame) << i;
    return true;
  });
  // Beyond the budget the writer holds the picture it is sending (and the pipe part of the one
  // before it), and the next one, whose hand-over decides how long the first lasts.
  EXPECT_GE(refused, 20 - 4 - 3);
  HandOvers handed;
  testing::at_rate(20, 30, [&](int i) {
    handed([&] { return open->push(noise(320, 240, 100 + i)); });
    EXPECT_LE(budget->used(), 5 * kFrame) << i;
    return true;
  });
  const Recorder::Outcome other = open->finish();
  EXPECT_EQ(other.failure, RecordFailure::none);
  EXPECT_GE(open->accepted(), 1);
  EXPECT_SPANS_THE_HAND_OVERS(probe_timing(dir.filePath("free.mp4")).seconds, handed, free_config.fps);
  hold.release();
  EXPECT_EQ(held->finish().failure, RecordFailure::none);
  EXPECT_EQ(budget->used(), 0u);
}

// An encoder that takes nothing for the stall limit is given up: the recording fails, says why,
// and the owner hears of it once.
TEST(Recorder, AStalledEncoderEndsTheRecording) {
  QTemporaryDir dir;
  const QString path = dir.filePath("rec.mp4");
  RecorderConfig c = config_for(path, {320, 240});
  c.stall_ms = 300;
  std::atomic<int> overs{0};
  std::unique_ptr<Recorder> r = Recorder::start(c, [&overs] { ++overs; }, nullptr);
  ASSERT_NE(r, nullptr);
  HeldProcess hold(r->child_pid());
  testing::at_rate(20, 200, [&](int i) {
    r->push(noise(320, 240, i));
    return !r->failed();
  });
  ASSERT_TRUE(wait_until([&] { return overs.load() == 1; }));
  EXPECT_TRUE(r->done());
  EXPECT_FALSE(r->push(noise(320, 240, 0)));
  const Recorder::Outcome o = r->finish();
  EXPECT_EQ(o.failure, RecordFailure::encoder_stalled);
  EXPECT_EQ(overs.load(), 1);
}

// Given up while its encoder is held, a recording ends at once: the encoder is killed and the file
// keeps the fragments it had completed, all of them playable.
TEST(Recorder, AbandonedRecordingKeepsItsCompleteFragments) {
  QTemporaryDir dir;
  const QString path = dir.filePath("rec.mp4");
  // Frames of noise large enough that the encoder's output goes to the file fragment by fragment.
  RecorderConfig c = config_for(path, {320, 240});
  c.fps = 20;
  c.gop = 5;
  std::unique_ptr<Recorder> r = Recorder::start(c, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  testing::at_rate(c.fps, 30, [&](int i) { return r->push(noise(320, 240, i)); });
  ASSERT_TRUE(wait_until([&] { return count_fragment_frames(path) >= 10; }));
  HeldProcess hold(r->child_pid());
  const int before = count_fragment_frames(path);
  testing::at_rate(c.fps, 20, [&](int i) { return r->push(noise(320, 240, 30 + i)); });
  r->end();
  EXPECT_FALSE(r->wait_done(200));  // the encoder is held: the file cannot be finished
  r->abandon();
  ASSERT_TRUE(r->wait_done(testing::kEventWaitMs));
  const Recorder::Outcome o = r->finish();
  EXPECT_EQ(o.failure, RecordFailure::none);
  EXPECT_GE(o.frames, before);
  EXPECT_EQ(o.frames, count_fragment_frames(path));
  EXPECT_GE(play(path).frames, o.frames);
}

// The child reads timed pictures (the writer has placed them) and holds the file's rate by
// repeating each for its slots, encoded into fragments of mp4v.
TEST(Recorder, ArgumentsAskForTimedPicturesHeldAtTheFilesRateInFragmentsOfMp4v) {
  RecorderConfig c = config_for("/v/rec.mp4", {640, 360});
  c.gop = 15;
  const std::vector<std::string> a = recorder_args(c);
  // Nothing stamps frames by the clock: a file never depends on when the encoder reads.
  EXPECT_EQ(std::find(a.begin(), a.end(), "-use_wallclock_as_timestamps"), a.end());
  auto after = [&a](const std::string& key) {
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == key) return a[i + 1];
    return std::string();
  };
  EXPECT_EQ(a.front(), "ffmpeg");
  EXPECT_EQ(a.back(), "/v/rec.mp4");
  EXPECT_EQ(after("-f"), "matroska");
  EXPECT_EQ(after("-i"), "pipe:0");
  EXPECT_EQ(after("-fps_mode"), "cfr");
  EXPECT_EQ(after("-r"), "15.5");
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

// A stand-in for ffmpeg, first on PATH, that reads nothing until the test opens its gate and then
// is the real ffmpeg: while the gate is shut the recorder's pipe stays full and its frames queue.
class GatedEncoder final {
 public:
  explicit GatedEncoder(const QString& dir)
      : gate_(QDir(dir).filePath("gate")),
        real_(QString::fromStdString(find_program("ffmpeg"))),
        path_("PATH", (dir + ":" + QString::fromLocal8Bit(qgetenv("PATH"))).toStdString()) {
    QDir().mkpath(dir);
    testing::write_script(dir, "ffmpeg",
                          QString("while [ ! -e '%1' ]; do sleep 0.02; done\nexec '%2' \"$@\"").arg(gate_, real_));
  }
  ~GatedEncoder() { open(); }
  void open() {
    QFile f(gate_);
    f.open(QIODevice::WriteOnly);
  }

 private:
  QString gate_, real_;
  testing::ScopedEnv path_;
};

struct WindowRecording : ::testing::Test {
  WindowEnv env;
  std::unique_ptr<Halvane> w = std::make_unique<Halvane>();
  WindowRecording() { w->_rec_queue_ms = kFarQueueMs; }  // as config_for()
  QString status() const { return w->statusBar()->currentMessage(); }
  void set_save_dir(const QString& dir) { w->_get_save_dir = [dir] { return dir; }; }
};

// The window hands out 20 results a second for the 2 s before the recording and its first 2 s,
// then 8 a second: the file keeps the rate the first frame found (20) and lasts as long as the
// results took to come, where frames played back to back at that rate would last 3.2 s of 5.
TEST_F(WindowRecording, TheFileLastsAsLongAsTheRecordingWhenTheRateDrops) {
  set_save_dir(env.path("rec"));
  int i = 0;
  HandOvers recorded;  // the results handed out while recording
  auto result = [&](int) {
    if (w->_recording) recorded([&] { w->_on_result(numbered(160, 120, i++), 1, 1.0); return true; });
    else w->_on_result(numbered(160, 120, i++), 1, 1.0);
    return true;
  };
  testing::at_rate(20, 40, result);
  w->_rec_btn->setChecked(true);
  const QString path = *w->_rec_path;
  const double rate = 0.5 * static_cast<double>(w->_frame_ts.size());  // what the first frame finds
  testing::at_rate(20, 40, result);
  testing::at_rate(8, 25, result);
  w->_rec_btn->setChecked(false);
  ASSERT_TRUE(wait_until([&] { return w->_rec_finishing.empty(); }));
  ASSERT_EQ(status(), tf("status_recording_done", w->_rec_count, path));
  const Timing file = probe_timing(path);
  EXPECT_NEAR(file.rate, rate, 0.01);
  // The last frame shows for one frame of the file's rate; each hand-over goes to the nearest
  // frame of the file (half a frame either way).
  EXPECT_GE(file.seconds, recorded.shortest() + 0.5 / rate - 1e-3) << "recorded in " << recorded.longest() << " s";
  EXPECT_LE(file.seconds, recorded.longest() + 1.5 / rate + 1e-3) << "recorded in " << recorded.shortest() << " s";
  EXPECT_NEAR(w->_rec_count, file.seconds * rate, 0.5);
  std::cout << "  recorded " << recorded.shortest() << " s at " << rate << " fps: the file lasts " << file.seconds
            << " s" << std::endl;
}

// The record button's stop gives the window back while the encoder has read nothing yet: the
// writer still holds the frames, the status bar says the file is being finished, and the summary
// follows once the encoder is let go, with every hand-over in the file at its time.
TEST_F(WindowRecording, StopReturnsWhileTheEncoderIsHeldAndTheSummaryFollows) {
  GatedEncoder encoder(env.path("bin"));
  set_save_dir(env.path("rec"));
  w->_rec_btn->setChecked(true);
  const QString path = *w->_rec_path;
  HandOvers handed;
  std::vector<int> pictures;
  testing::at_rate(30, 45, [&](int i) {
    pictures.push_back(i);
    handed([&] { w->_on_result(indexed(320, 240, i), 1, 1.0); return true; });
    return true;
  });
  w->_rec_btn->setChecked(false);
  // Back from the stop with the encoder still held: nothing can have reached the file.
  EXPECT_FALSE(QFileInfo::exists(path));
  EXPECT_EQ(w->_video_writer, nullptr);
  EXPECT_EQ(w->_rec_btn->text(), t("output_record_btn"));
  EXPECT_EQ(status(), tf("status_recording_finishing", path));
  ASSERT_EQ(w->_rec_finishing.size(), 1u);
  EXPECT_GT(w->_rec_finishing.begin()->second->queued(), 30);
  // The window goes on meanwhile.
  pump_events(100);
  EXPECT_EQ(status(), tf("status_recording_finishing", path));
  encoder.open();
  ASSERT_TRUE(wait_until([&] { return w->_rec_finishing.empty(); }));
  const std::vector<cv::Mat> shown = frames_of(path);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(status(), tf("status_recording_done", static_cast<int>(shown.size()), path));
  EXPECT_EQ(w->_rec_count, static_cast<int>(shown.size()));
  EXPECT_EQ(count_fragment_frames(path), static_cast<int>(shown.size()));
  EXPECT_SPANS_THE_HAND_OVERS(probe_timing(path).seconds, handed, 30.0);
  EXPECT_EQ(frames_out_of_time(shown, handed, pictures, 30.0), 0);
}

// When the encoder falls behind, pictures are left out of the file (the picture before stands for
// their time): the summary in the status bar says how many beside the frames in the file, in
// either language.
TEST_F(WindowRecording, PicturesLeftOutAreCountedInTheSummary) {
  set_save_dir(env.path("rec"));
  for (const char* lang : {"zh", "en"}) {
    SCOPED_TRACE(lang);
    set_language(lang);
    GatedEncoder encoder(env.path(QStringLiteral("bin-") + lang));
    // Room for three waiting pictures in all: with the encoder held, most of the rest are left out.
    w->_rec_queue_budget = std::make_shared<QueueBudget>(3 * 320 * 240 * 3);
    w->_rec_btn->setChecked(true);
    const QString path = *w->_rec_path;
    int i = 0;
    testing::at_rate(30, 30, [&](int) {
      w->_on_result(indexed(320, 240, i++), 1, 1.0);
      return true;
    });
    const int left_out = 30 - w->_rec_count;  // the button counts the results the recording took
    EXPECT_GT(left_out, 15);
    w->_rec_btn->setChecked(false);
    encoder.open();
    ASSERT_TRUE(wait_until([&] { return w->_rec_finishing.empty(); }));
    const int frames = count_fragment_frames(path);
    EXPECT_GT(frames, 0);
    EXPECT_EQ(status(), tf("status_recording_done_left_out", frames, left_out, path));
  }
}

// With the encoder held, pictures that would wait longer than half a second of the file are left
// out (the newest wait): the summary says how many, no fewer than the pictures the recording
// refused and no more than those missing from the file.
TEST_F(WindowRecording, PicturesLeftOutForTimeAreCountedInTheSummary) {
  set_save_dir(env.path("rec"));
  w->_rec_queue_ms = kUsualQueueMs;
  w->_rec_btn->setChecked(true);
  const QString path = *w->_rec_path;
  int i = 0;
  const auto hand_out = [&](int) {
    w->_on_result(indexed(320, 240, i++), 1, 1.0);
    return true;
  };
  testing::at_rate(30, 5, hand_out);
  // Once the encoder has taken pictures it is stopped for the next second and a half.
  ASSERT_TRUE(wait_until([&] { return w->_video_writer && w->_video_writer->written() > 0; }));
  HeldProcess hold(w->_video_writer->child_pid());
  testing::at_rate(30, 45, hand_out);
  const int refused = i - w->_rec_count;
  w->_rec_btn->setChecked(false);
  hold.release();
  ASSERT_TRUE(wait_until([&] { return w->_rec_finishing.empty(); }));
  std::vector<int> shown = shown_indices(path);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), i - 1);  // the newest picture waited
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  const int missing = i - static_cast<int>(shown.size());
  EXPECT_GT(missing, 15);
  bool said = false;
  for (int n = std::max(1, refused); n <= missing && !said; ++n)
    said = status() == tf("status_recording_done_left_out", count_fragment_frames(path), n, path);
  EXPECT_TRUE(said) << status().toStdString() << " (" << refused << " refused, " << missing << " missing)";
}

// A new recording can start while the last one's file is still being finished: it gets a file of
// its own (the first file does not exist yet, its encoder being held), and both complete.
TEST_F(WindowRecording, ANewRecordingStartsWhileTheLastIsStillBeingFinished) {
  GatedEncoder encoder(env.path("bin"));
  set_save_dir(env.path("rec"));
  QStringList paths;
  for (int k = 0; k < 2; ++k) {
    w->_rec_btn->setChecked(true);
    paths << *w->_rec_path;
    testing::at_rate(30, 10, [&](int i) {
      w->_on_result(indexed(320, 240, 16 * k + i), 1, 1.0);
      return true;
    });
    w->_rec_btn->setChecked(false);
    EXPECT_EQ(status(), tf("status_recording_finishing", paths.last()));
  }
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_EQ(w->_rec_finishing.size(), 2u);
  encoder.open();
  ASSERT_TRUE(wait_until([&] { return w->_rec_finishing.empty(); }));
  for (int k = 0; k < 2; ++k) {
    const std::vector<cv::Mat> shown = frames_of(paths[k]);
    ASSERT_FALSE(shown.empty()) << k;
    for (const cv::Mat& f : shown) EXPECT_EQ(index_of(f) / 16, k) << k;  // its own pictures only
    EXPECT_EQ(count_fragment_frames(paths[k]), static_cast<int>(shown.size())) << k;
  }
}

// Counts the close events a widget gets.
struct CloseEvents final : QObject {
  int count = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Close) ++count;
    return false;
  }
};

// Closing the window during a recording stops the run at once and takes the window off the screen;
// the close is put off (the program goes on) until the file is complete, then the window closes.
TEST_F(WindowRecording, ClosingLeavesTheScreenAtOnceAndClosesOnceTheFileIsComplete) {
  GatedEncoder encoder(env.path("bin"));
  set_save_dir(env.path("rec"));
  CloseEvents closes;
  w->installEventFilter(&closes);
  w->show();
  w->_running = true;  // a run whose results the test hands out itself
  w->_rec_btn->setChecked(true);
  const QString path = *w->_rec_path;
  testing::at_rate(30, 30, [&](int i) {
    w->_on_result(indexed(320, 240, i), 1, 1.0);
    return true;
  });
  testing::ConsoleCapture console;
  EXPECT_FALSE(w->close());  // put off
  EXPECT_FALSE(w->isVisible());
  EXPECT_FALSE(w->_running);
  EXPECT_EQ(w->_rec_finishing.size(), 1u);
  EXPECT_TRUE(console.lines().contains(QString("[Rec] finishing %1 before the window closes").arg(path)))
      << console.lines().join('\n').toStdString();
  pump_events(100);
  EXPECT_EQ(closes.count, 1);
  encoder.open();
  // The file that completes closes the window, this time for good.
  ASSERT_TRUE(wait_until([&] { return closes.count == 2; }));
  EXPECT_TRUE(w->_rec_finishing.empty());
  EXPECT_FALSE(w->_close_after_recordings);
  const int frames = count_fragment_frames(path);
  EXPECT_GT(frames, 0);
  EXPECT_EQ(play(path).frames, frames);
  EXPECT_EQ(status(), tf("status_recording_done", frames, path));
  w->removeEventFilter(&closes);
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
// second and a half of results has been handed out and has gone to ffmpeg, and goes on handing
// results out (in the mode "close" it closes the window instead). In the mode "kill-finishing" it stops its encoder instead (SIGSTOP), hands out
// another second of results, presses the record button's stop and prints "finishing <seconds>",
// the file's time still waiting for the encoder.

const char* kChildMode = "VELM_REC_CHILD_MODE";
const char* kChildDir = "VELM_REC_CHILD_DIR";
constexpr int kReadyFrames = 45;  // at 30 a second
// Frames of the file that have gone to ffmpeg when the child says it is ready (the first results'
// times vary a little on a loaded machine; the file has a frame for each of its 1/30 s).
constexpr int kReadyWritten = kReadyFrames - 5;

int recording_child() {
  const char* mode_text = std::getenv(kChildMode);
  const char* dir_text = std::getenv(kChildDir);
  if (!mode_text || !dir_text) return 2;
  const QString mode = QString::fromLocal8Bit(mode_text);
  const QString dir = QString::fromLocal8Bit(dir_text);
  WindowEnv env;
  auto w = std::make_unique<Halvane>();
  w->_get_save_dir = [dir] { return dir; };
  Halvane* window = w.get();
  QuitSignals quit([window](int) {
    window->close();
    QCoreApplication::quit();
  });
  w->show();
  w->_running = true;  // a run whose results this child delivers itself
  w->_rec_btn->setChecked(true);
  int i = 0;
  testing::at_rate(30, kReadyFrames, [&](int) {
    w->_on_result(numbered(96, 64, i++), 1, 1.0);
    return true;
  });
  if (!wait_until([&] { return w->_video_writer && w->_video_writer->written() >= kReadyWritten; })) return 3;
  const pid_t encoder = w->_video_writer->child_pid();
  std::printf("ready %d %s\n", int(encoder), w->_rec_path->toLocal8Bit().constData());
  std::fflush(stdout);
  QTimer feed;
  if (mode == "kill-finishing") {
    ::kill(encoder, SIGSTOP);
    testing::at_rate(30, 30, [&](int) {
      w->_on_result(numbered(96, 64, i++), 1, 1.0);
      return true;
    });
    w->_rec_btn->setChecked(false);
    if (w->_rec_finishing.empty()) return 4;
    // The encoder stopped, the pipe took at most its own size of what came since: the rest (far
    // more) waits for it, however quickly the writer moved.
    std::printf("finishing %.3f\n", w->_rec_finishing.begin()->second->behind_seconds());
    std::fflush(stdout);
  } else if (mode == "close") {
    // Closed by its close button: the event loop ends by itself once the file is complete.
    QTimer::singleShot(0, window, [window] { window->close(); });
  } else {
    QObject::connect(&feed, &QTimer::timeout, [&] { w->_on_result(numbered(96, 64, i++), 1, 1.0); });
    feed.start(33);
  }
  QCoreApplication::exec();
  feed.stop();
  std::printf("ended\n");
  std::fflush(stdout);
  w.reset();  // as the launcher's window goes: it waits for the file being finished
  std::printf("window gone\n");
  std::fflush(stdout);
  return 0;
}
const testing::RegisterChildBody kRecordingChild("recording", recording_child);

struct ChildRun {
  QProcess proc;
  pid_t encoder = -1;
  QString file;
  QByteArray out;

  // Starts the child in `mode` and waits for its line that begins with `until`.
  bool start(const char* mode, const QString& dir, const QByteArray& until = "ready ") {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(testing::kTestChildVariable, "recording");
    e.insert(kChildMode, mode);
    e.insert(kChildDir, dir);
    e.insert("QT_QPA_PLATFORM", "offscreen");
    proc.setProcessEnvironment(e);
    proc.setProcessChannelMode(QProcess::SeparateChannels);
    proc.start(QCoreApplication::applicationFilePath(), QStringList());
    if (!proc.waitForStarted(testing::kEventWaitMs)) return false;
    const bool seen = wait_until([&] {
      proc.waitForReadyRead(50);
      out += proc.readAllStandardOutput();
      return out.contains("ready ") && out.contains(until) && out.mid(out.indexOf(until)).contains('\n');
    });
    if (!seen) return false;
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
  // The encoder read what the window had handed over and finished the file with it.
  const int frames = count_fragment_frames(child.file);
  EXPECT_GE(frames, kReadyWritten);
  EXPECT_EQ(play(child.file).frames, frames);
}

// Killed while its file is being finished (the encoder held, frames still queued), the window
// leaves a file that plays up to its last fragment: the encoder, let go, reads what reached the
// pipe and completes the file.
TEST(RecordingSignals, AWindowKilledWhileItsFileIsBeingFinishedLeavesItPlayable) {
  QTemporaryDir dir;
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ChildRun child;
  ASSERT_TRUE(child.start("kill-finishing", dir.path(), "finishing ")) << child.proc.readAllStandardError().toStdString();
  // The file's time still waiting for the encoder: most of the second handed over since it stopped.
  EXPECT_GT(child.out.mid(child.out.indexOf("finishing ") + 10).split('\n').first().toDouble(), 0.5);
  ::kill(static_cast<pid_t>(child.proc.processId()), SIGKILL);
  child.proc.waitForFinished(testing::kEventWaitMs);
  ::kill(child.encoder, SIGCONT);
  EXPECT_TRUE(wait_for_adopted(child.encoder));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  const int frames = count_fragment_frames(child.file);
  EXPECT_GE(frames, kReadyWritten);
  EXPECT_EQ(play(child.file).frames, frames);
}

// A program recording 1080p at 30 for five seconds to an encoder that takes about five pictures
// a second, then killed (SIGKILL, by itself, once it has said how far it had handed over): it
// prints "kill <seconds handed over> <seconds it may have been behind> <encoder pid> <file>".
int slow_recording_child() {
  const char* dir_text = std::getenv(kChildDir);
  if (!dir_text) return 2;
  const QString dir = QString::fromLocal8Bit(dir_text);
  RecorderConfig c = config_for(QDir(dir).filePath("rec.mp4"), {1920, 1080});
  c.fps = 30;
  c.gop = 15;
  c.program = throttled_ffmpeg(dir, 5);
  c.max_queued_ms = kUsualQueueMs;
  std::unique_ptr<Recorder> r = Recorder::start(c, nullptr, nullptr);
  if (!r) return 3;
  const std::chrono::steady_clock::time_point first = std::chrono::steady_clock::now();
  int i = 0;
  if (!until_encoding(*r, c.path, {1920, 1080}, i)) return 3;
  Lag lag(c.fps);  // from here on: the child has begun
  std::chrono::steady_clock::time_point last;
  testing::at_rate(c.fps, 150, [&](int) {
    r->push(indexed(1920, 1080, i++));
    last = std::chrono::steady_clock::now();
    lag.after_hand_over(*r);
    return true;
  });
  std::printf("kill %.4f %.4f %d %s\n", std::chrono::duration<double>(last - first).count(), lag.allowed(kUsualQueueMs / 1000.0),
              int(r->child_pid()), c.path.toLocal8Bit().constData());
  std::fflush(stdout);
  ::raise(SIGKILL);
  return 4;
}
const testing::RegisterChildBody kSlowRecordingChild("slow-recording", slow_recording_child);

// Killed while its encoder takes only about five pictures a second, the program leaves a file
// that plays to within about half a second (and the picture being handed over) of the kill: the
// encoder, outliving it, finishes the file with what had reached it, and no more was waiting.
TEST(RecordingSignals, AKilledRecordingOfASlowEncoderEndsWithinASecondOfTheKill) {
  QTemporaryDir dir;
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  QProcess proc;
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  e.insert(testing::kTestChildVariable, "slow-recording");
  e.insert(kChildDir, dir.path());
  proc.setProcessEnvironment(e);
  proc.start(QCoreApplication::applicationFilePath(), QStringList());
  ASSERT_TRUE(proc.waitForStarted(testing::kEventWaitMs));
  ASSERT_TRUE(proc.waitForFinished(testing::kEventWaitMs));
  const QList<QByteArray> parts = proc.readAllStandardOutput().split('\n').first().split(' ');
  ASSERT_EQ(parts.value(0), "kill") << proc.readAllStandardError().toStdString();
  EXPECT_EQ(proc.exitStatus(), QProcess::CrashExit);
  const double handed = parts.value(1).toDouble(), allowed = parts.value(2).toDouble();
  const pid_t encoder = parts.value(3).toInt();
  const QString file = QString::fromLocal8Bit(parts.value(4));
  EXPECT_TRUE(wait_for_adopted(encoder));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  const double seconds = probe_timing(file).seconds;
  std::cout << "  killed after " << handed << " s handed over: the file lasts " << seconds << " s (allowed "
            << allowed << " s short)" << std::endl;
  EXPECT_GE(seconds, handed - allowed);
  const int frames = count_fragment_frames(file);
  EXPECT_GT(frames, 0);
  EXPECT_EQ(play(file).frames, frames);
}

// Closed during a recording, the real event loop goes on until the file is complete and then ends
// by itself (the window closing for good is the last one).
TEST(RecordingSignals, ClosingTheWindowEndsTheProgramOnceTheFileIsComplete) {
  QTemporaryDir dir;
  ChildRun child;
  ASSERT_TRUE(child.start("close", dir.path())) << child.proc.readAllStandardError().toStdString();
  ASSERT_TRUE(child.proc.waitForFinished(testing::kEventWaitMs));
  EXPECT_EQ(child.proc.exitCode(), 0);
  const QByteArray out = child.out + child.proc.readAllStandardOutput();
  const int finishing = out.indexOf("[Rec] finishing"), done = out.indexOf("ended\n");
  EXPECT_GE(finishing, 0) << out.toStdString();
  EXPECT_GT(done, finishing) << out.toStdString();
  const int frames = count_fragment_frames(child.file);
  EXPECT_GE(frames, kReadyWritten);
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
  const QByteArray out = child.out + child.proc.readAllStandardOutput();
  EXPECT_TRUE(out.contains("ended\n")) << out.toStdString();
  EXPECT_TRUE(out.contains("window gone\n")) << out.toStdString();
  // The window waited for the encoder, which has ended with it (nothing left to adopt), and the
  // file is complete: every frame it holds plays.
  EXPECT_NE(::kill(child.encoder, 0), 0);
  const int frames = count_fragment_frames(child.file);
  EXPECT_GE(frames, kReadyWritten);
  EXPECT_EQ(play(child.file).frames, frames);
}

}  // namespace
}  // namespace velm
