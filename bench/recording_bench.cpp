// What recording costs.
// - The GUI thread per frame at 1080p. Before: OpenCV's MP4 writer encodes each frame synchronously
//   on the calling thread. After: the recorder takes a frame reference and its writer thread feeds
//   the ffmpeg child. Frames are handed over at a paced 30 per second (as a run delivers them), so
//   the encoder keeps up and the figure is the hand-over alone; the unpaced variant shows the cost
//   when frames come faster than the encoder can take them.
// - The encoder (BM_EncoderCpu, 1080p, a file of 30 frames a second, pictures handed over at 30
//   and at 15 a second): the ffmpeg child's CPU per second recorded, the writer's, what the child
//   read, the pictures left out, and the time from the end until the file is complete. It drives
//   the recorder only through calls that earlier commits have as well, so
//   `bench/compare-old COMMIT bench_recording --take bench/recording_bench.cpp` measures an
//   earlier recorder the same way, alternated with today's.
// - At the stop (BM_StopHold, 720p and 1080p): how long the window's thread is held when a
//   recording is stopped, and how long until its file is complete, after a few seconds of results
//   handed out through the window at 30 a second.
// - The length of the file against the time recorded (BM_FileLength): ten-second recordings;
//   meant to be run beside a load several times the cores.
#include <QDir>
#include <QCoreApplication>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "outputs/recorder.h"
#include "outputs/recording_files.h"
#include "support/bench_window.h"
#include "support/paced.h"

namespace {

using namespace velm;
using Clock = std::chrono::steady_clock;

// Camera-like frames: a smooth gradient with a moving block and a little sensor noise.
std::vector<cv::Mat> camera_frames(cv::Size size) {
  std::vector<cv::Mat> frames;
  cv::RNG rng(7);
  cv::Mat base(size, CV_8UC3);
  for (int y = 0; y < base.rows; ++y)
    base.row(y).setTo(cv::Scalar(y * 200 / base.rows, 80, 255 - y * 200 / base.rows));
  for (int i = 0; i < 8; ++i) {
    cv::Mat f = base.clone();
    cv::rectangle(f, {size.width / 10 + i * size.width / 48, size.height / 4, size.width / 3, size.height / 3},
                  cv::Scalar(200, 100, 50), -1);
    cv::Mat grain(f.size(), CV_8UC3);
    rng.fill(grain, cv::RNG::UNIFORM, 0, 6);
    f += grain;
    frames.push_back(f);
  }
  return frames;
}

std::vector<cv::Mat> frames_1080p() { return camera_frames({1920, 1080}); }

// Before: cv::VideoWriter::write on the GUI thread.
void BM_GuiThreadCost_VideoWriterSync(benchmark::State& state) {
  QTemporaryDir dir;
  const std::vector<cv::Mat> frames = frames_1080p();
  cv::VideoWriter w(QDir(dir.path()).filePath("sync.mp4").toStdString(),
                    cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0, cv::Size(1920, 1080));
  std::size_t i = 0;
  for (auto _ : state) {
    w.write(frames[i++ % frames.size()]);
  }
  w.release();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuiThreadCost_VideoWriterSync)->Unit(benchmark::kMillisecond)->Iterations(90);

// After: Recorder::push, paced at 30 frames per second; only the push is timed.
void BM_GuiThreadCost_RecorderPush(benchmark::State& state) {
  QTemporaryDir dir;
  const std::vector<cv::Mat> frames = frames_1080p();
  RecorderConfig c;
  c.program = QStringLiteral("ffmpeg");
  c.path = QDir(dir.path()).filePath("rec.mp4");
  c.size = cv::Size(1920, 1080);
  const bool paced = state.range(0) != 0;
  std::unique_ptr<Recorder> rec = Recorder::start(c, nullptr, nullptr);
  if (!rec) {
    state.SkipWithError("ffmpeg did not start");
    return;
  }
  std::size_t i = 0;
  int dropped = 0;
  double push_us_total = 0, push_us_max = 0;  // the push alone, by the wall clock
  auto next = Clock::now();
  for (auto _ : state) {
    if (paced) {
      state.PauseTiming();
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
      state.ResumeTiming();
    }
    const auto t0 = Clock::now();
    if (!rec->push(frames[i++ % frames.size()])) ++dropped;
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    push_us_total += us;
    push_us_max = std::max(push_us_max, us);
  }
  const Recorder::Outcome o = rec->finish();  // after the timed loop
  state.counters["in_file"] = o.frames;
  state.counters["dropped"] = dropped;
  state.counters["push_us_avg"] = push_us_total / double(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["push_us_max"] = push_us_max;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuiThreadCost_RecorderPush)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(150)->UseRealTime();
BENCHMARK(BM_GuiThreadCost_RecorderPush)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(150)->UseRealTime();

// ---- What the encoder costs ------------------------------------------------------------------

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The length of a file by ffprobe, in seconds.
double file_seconds(const QString& path) {
  const ChildResult p = run_child({find_program("ffprobe"), "-v", "error", "-show_entries", "format=duration", "-of",
                                   "default=nw=1:nk=1", path.toStdString()},
                                  60000);
  return QString::fromStdString(p.out).trimmed().toDouble();
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}


double cpu_seconds(const rusage& u) {
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

rusage usage_of(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u;
}

double cpu_seconds_of(int who) { return cpu_seconds(usage_of(who)); }

double system_seconds(const rusage& u) { return u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6; }

// Bytes a process has read so far (its /proc/PID/io "rchar"); -1 when it cannot be read.
double bytes_read_by(pid_t pid) {
  QFile io(QStringLiteral("/proc/%1/io").arg(pid));
  if (!io.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : io.readAll().split('\n'))
    if (line.startsWith("rchar:")) return line.mid(6).trimmed().toDouble();
  return -1;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One 1080p recording of 8 s, the file at 30 frames a second, with pictures handed over at
// `per_second` (camera-like pictures, each a new one) as the window hands its results over.
// The encoder's CPU comes from this process's reaped children: the ffmpeg child is the only one.
void BM_EncoderCpu(benchmark::State& state) {
  const double per_second = static_cast<double>(state.range(0));
  constexpr double kSeconds = 8.0;
  const std::vector<cv::Mat> frames = frames_1080p();
  std::vector<double> enc_per_s, enc_sys_per_s, enc_switches_per_s, enc_ms_per_frame, writer_per_s, read_mb_per_s,
      finish_ms, dropped, in_file, length_err;
  for (auto _ : state) {
    QTemporaryDir dir;
    RecorderConfig c;
    c.program = QStringLiteral("ffmpeg");
    c.path = QDir(dir.path()).filePath("rec.mp4");
    c.size = cv::Size(1920, 1080);
    c.fps = 30;
    c.gop = 15;
    const rusage children0 = usage_of(RUSAGE_CHILDREN);
    const double self0 = cpu_seconds_of(RUSAGE_SELF);
    std::unique_ptr<Recorder> rec = Recorder::start(c, nullptr, nullptr);
    if (!rec) {
      state.SkipWithError("ffmpeg did not start");
      return;
    }
    int left_out = 0;
    std::size_t next = 0;
    const double recorded = velm::testing::at_rate(per_second, static_cast<int>(kSeconds * per_second), [&](int) {
      if (!rec->push(frames[next++ % frames.size()])) ++left_out;
      return true;
    });
    const double read = bytes_read_by(rec->child_pid());  // what it has read by the end
    const auto stop = Clock::now();
    rec->end();
    rec->wait_done(-1);
    const double finishing = std::chrono::duration<double, std::milli>(Clock::now() - stop).count();
    const Recorder::Outcome o = rec->finish();
    rec.reset();
    const rusage children1 = usage_of(RUSAGE_CHILDREN);
    const double encoder = cpu_seconds(children1) - cpu_seconds(children0);
    const double encoder_system = system_seconds(children1) - system_seconds(children0);
    const double switches = double(children1.ru_nvcsw + children1.ru_nivcsw - children0.ru_nvcsw - children0.ru_nivcsw);
    const double writer = cpu_seconds_of(RUSAGE_SELF) - self0;
    state.PauseTiming();
    enc_per_s.push_back(encoder / recorded);
    enc_sys_per_s.push_back(encoder_system / recorded);
    enc_switches_per_s.push_back(switches / recorded);
    enc_ms_per_frame.push_back(1e3 * encoder / std::max(o.frames, 1));
    writer_per_s.push_back(writer / recorded);
    read_mb_per_s.push_back(read / 1e6 / recorded);
    finish_ms.push_back(finishing);
    dropped.push_back(left_out);
    in_file.push_back(o.frames);
    length_err.push_back(file_seconds(c.path) - recorded);
    std::fprintf(stderr,
                 "encoder %.0f pictures/s: ffmpeg %.2f s CPU for %.2f s recorded (%.2f per second, %.2f of it the "
                 "system's, %.1f ms a frame, %.0f context switches a second), writer %.2f per second, read %.0f MB/s, "
                 "%d left out, %d frames, finished %.0f ms after the end, file %+.2f s, load %.1f\n",
                 per_second, encoder, recorded, enc_per_s.back(), enc_sys_per_s.back(), enc_ms_per_frame.back(),
                 enc_switches_per_s.back(), writer_per_s.back(), read_mb_per_s.back(), left_out, o.frames, finishing,
                 length_err.back(), load_average());
    state.ResumeTiming();
  }
  state.counters["enc_cpu_per_s"] = median_of(enc_per_s);
  state.counters["enc_sys_per_s"] = median_of(enc_sys_per_s);
  state.counters["enc_switches_per_s"] = median_of(enc_switches_per_s);
  state.counters["enc_ms_per_frame"] = median_of(enc_ms_per_frame);
  state.counters["writer_cpu_per_s"] = median_of(writer_per_s);
  state.counters["read_MB_per_s"] = median_of(read_mb_per_s);
  state.counters["finish_ms"] = median_of(finish_ms);
  state.counters["left_out"] = median_of(dropped);
  state.counters["frames"] = median_of(in_file);
  state.counters["len_err_s"] = median_of(length_err);
  state.counters["load"] = load_average();
}
BENCHMARK(BM_EncoderCpu)->Arg(30)->Arg(15)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The stop of a recording ------------------------------------------------------------------

struct Recording {
  double fps = 0;         // the file's rate
  double recorded_s = 0;  // from the first hand-over to the last
  double file_s = 0;      // the file's length
  double hold_ms = 0;     // the window's thread held by the stop
  double done_ms = 0;     // from the stop to the summary
};

// A window whose results the benchmark hands out itself, at 30 a second, with a save folder of its own.
struct RecordingWindow : velm::bench::BenchWindow {
  std::vector<cv::Mat> frames;
  int next = 0;
  explicit RecordingWindow(cv::Size size) : frames(camera_frames(size)) {
    const QString out = dir.filePath("rec");
    w->_get_save_dir = [out] { return out; };
  }
  // Hands out `seconds` of results. Gives the time from the first hand-over to the last.
  double hand_out(double seconds) {
    return velm::testing::at_rate(30, static_cast<int>(seconds * 30), [&](int) {
      w->_on_result(frames[next++ % frames.size()], 1, 1.0);
      return true;
    });
  }
};

// The window's own recording, stopped by its record button.
Recording record(RecordingWindow& rw, double seconds) {
  rw.w->_rec_btn->setChecked(true);
  const QString path = *rw.w->_rec_path;
  Recording r;
  r.fps = recording_fps(static_cast<int>(rw.w->_frame_ts.size()));  // what the first result finds
  r.recorded_s = rw.hand_out(seconds);
  const auto t0 = Clock::now();
  rw.w->_rec_btn->setChecked(false);
  r.hold_ms = ms_since(t0);
  while (!rw.w->_rec_finishing.empty()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  r.done_ms = ms_since(t0);
  r.file_s = file_seconds(path);
  return r;
}

struct Figures {
  std::vector<double> hold, done, error;
  void add(const Recording& r) {
    hold.push_back(r.hold_ms);
    done.push_back(r.done_ms);
    error.push_back(r.file_s - r.recorded_s);
  }
  static double max_abs(const std::vector<double>& v) {
    double m = 0;
    for (double x : v) m = std::max(m, std::abs(x));
    return m;
  }
};

void report(const char* label, int i, const Recording& r) {
  std::fprintf(stderr,
               "%s #%d: stop held the window %.0f ms, file complete after %.0f ms, %.2f s file at %.1f fps for "
               "%.2f s recorded (%+.2f s, %+.1f frames), load %.1f\n",
               label, i, r.hold_ms, r.done_ms, r.file_s, r.fps, r.recorded_s, r.file_s - r.recorded_s,
               (r.file_s - r.recorded_s) * r.fps, load_average());
}

// One recording through the window each iteration.
void run_recordings(benchmark::State& state, cv::Size size, double seconds, const char* label) {
  RecordingWindow rw(size);
  Figures figures;
  int i = 0;
  for (auto _ : state) {
    const Recording r = record(rw, seconds);
    report(label, i++, r);
    figures.add(r);
  }
  state.counters["hold_ms"] = median_of(figures.hold);
  state.counters["hold_max_ms"] = *std::max_element(figures.hold.begin(), figures.hold.end());
  state.counters["done_ms"] = median_of(figures.done);
  state.counters["len_err_max_s"] = Figures::max_abs(figures.error);
  state.counters["load"] = load_average();
}

// The window's thread held at the stop after 4 s recordings.
void BM_StopHold(benchmark::State& state) {
  const bool full_hd = state.range(0) == 1080;
  run_recordings(state, full_hd ? cv::Size(1920, 1080) : cv::Size(1280, 720), 4.0, full_hd ? "1080p" : "720p");
}
BENCHMARK(BM_StopHold)->Arg(720)->Arg(1080)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten 10 s recordings at 720p: the file's length against the time recorded.
void BM_FileLength(benchmark::State& state) { run_recordings(state, cv::Size(1280, 720), 10.0, "720p"); }
BENCHMARK(BM_FileLength)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
