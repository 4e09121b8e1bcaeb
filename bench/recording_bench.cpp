// What recording costs the GUI thread.
// - Per frame at 1080p. Before: OpenCV's MP4 writer encodes each frame synchronously on the calling
//   thread. After: the recorder takes a frame reference and its writer thread feeds the ffmpeg
//   child. Frames are handed over at a paced 30 per second (as a run delivers them), so the
//   encoder keeps up and the figure is the hand-over alone; the unpaced variant shows the cost when
//   frames come faster than the encoder can take them.
// - At the stop (BM_StopHold, 720p and 1080p): how long the window's thread is held when a
//   recording is stopped, the earlier recorder (its blocking finish, support/paced_recorder.h) and
//   the window's own recording (finished in the background) alternated in one process, after a few
//   seconds of results handed out through the window at 30 a second.
// - The length of the file against the time recorded (BM_FileLength): ten-second recordings, both
//   ways alternated; meant to be run beside a load several times the cores.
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
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "outputs/recorder.h"
#include "outputs/recording_files.h"
#include "support/bench_window.h"
#include "support/paced.h"
#include "support/paced_recorder.h"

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

// ---- The stop of a recording, old and new ---------------------------------------------------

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
  // Hands out `seconds` of results; `also` gets each frame as it is handed out. Gives the time
  // from the first hand-over to the last.
  template <typename F>
  double hand_out(double seconds, F&& also) {
    return velm::testing::at_rate(30, static_cast<int>(seconds * 30), [&](int) {
      const cv::Mat& f = frames[next++ % frames.size()];
      also(f);
      w->_on_result(f, 1, 1.0);
      return true;
    });
  }
};

// Before: the earlier recorder beside the window (its record button up), finished on the
// window's thread as the stop did then.
Recording record_old(RecordingWindow& rw, double seconds) {
  RecorderConfig c;
  c.program = QStringLiteral("ffmpeg");
  c.path = free_file_path(rw.dir.filePath("rec"), "old.mp4");
  c.size = rw.frames.front().size();
  c.fps = recording_fps(static_cast<int>(rw.w->_frame_ts.size()));
  c.gop = std::max(1, int(std::lround(c.fps / 2)));
  QDir().mkpath(rw.dir.filePath("rec"));
  std::unique_ptr<velm::bench::PacedRecorder> rec = velm::bench::PacedRecorder::start(c);
  Recording r;
  if (!rec) return r;
  r.fps = c.fps;
  r.recorded_s = rw.hand_out(seconds, [&rec](const cv::Mat& f) { rec->push(f); });
  const auto t0 = Clock::now();
  const int frames = rec->finish();
  rw.w->statusBar()->showMessage(QString::number(frames));
  r.hold_ms = ms_since(t0);
  r.done_ms = r.hold_ms;
  r.file_s = file_seconds(c.path);
  return r;
}

// After: the window's own recording, stopped by its record button.
Recording record_new(RecordingWindow& rw, double seconds) {
  rw.w->_rec_btn->setChecked(true);
  const QString path = *rw.w->_rec_path;
  Recording r;
  r.fps = recording_fps(static_cast<int>(rw.w->_frame_ts.size()));  // what the first result finds
  r.recorded_s = rw.hand_out(seconds, [](const cv::Mat&) {});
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
  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  static double max_abs(const std::vector<double>& v) {
    double m = 0;
    for (double x : v) m = std::max(m, std::abs(x));
    return m;
  }
};

void report(const char* way, const char* label, int i, const Recording& r) {
  std::fprintf(stderr,
               "%s %s #%d: stop held the window %.0f ms, file complete after %.0f ms, %.2f s file at %.1f fps for "
               "%.2f s recorded (%+.2f s, %+.1f frames), load %.1f\n",
               label, way, i, r.hold_ms, r.done_ms, r.file_s, r.fps, r.recorded_s, r.file_s - r.recorded_s,
               (r.file_s - r.recorded_s) * r.fps, load_average());
}

// Both ways alternated, each iteration one recording of each (which one goes first swaps).
void run_both(benchmark::State& state, cv::Size size, double seconds, const char* label) {
  RecordingWindow rw(size);
  Figures old_way, new_way;
  bool old_first = true;
  int i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == old_first) {
        const Recording r = record_old(rw, seconds);
        report("old", label, i, r);
        old_way.add(r);
      } else {
        const Recording r = record_new(rw, seconds);
        report("new", label, i, r);
        new_way.add(r);
      }
    }
    old_first = !old_first;
    ++i;
  }
  state.counters["old_hold_ms"] = Figures::median(old_way.hold);
  state.counters["old_hold_max_ms"] = *std::max_element(old_way.hold.begin(), old_way.hold.end());
  state.counters["new_hold_ms"] = Figures::median(new_way.hold);
  state.counters["new_hold_max_ms"] = *std::max_element(new_way.hold.begin(), new_way.hold.end());
  state.counters["new_done_ms"] = Figures::median(new_way.done);
  state.counters["old_len_err_max_s"] = Figures::max_abs(old_way.error);
  state.counters["new_len_err_max_s"] = Figures::max_abs(new_way.error);
  state.counters["load"] = load_average();
}

// The window's thread held at the stop after 4 s recordings.
void BM_StopHold(benchmark::State& state) {
  const bool full_hd = state.range(0) == 1080;
  run_both(state, full_hd ? cv::Size(1920, 1080) : cv::Size(1280, 720), 4.0, full_hd ? "1080p" : "720p");
}
BENCHMARK(BM_StopHold)->Arg(720)->Arg(1080)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten 10 s recordings at 720p each way: the file's length against the time recorded.
void BM_FileLength(benchmark::State& state) { run_both(state, cv::Size(1280, 720), 10.0, "720p"); }
BENCHMARK(BM_FileLength)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
