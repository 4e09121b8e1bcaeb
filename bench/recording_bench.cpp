// What recording a 1080p frame costs the GUI thread. Before: OpenCV's MP4 writer encodes each
// frame synchronously on the calling thread. After: the recorder takes a frame reference and its
// writer thread feeds the ffmpeg child. Frames are handed over at a paced 30 per second (as a run
// delivers them), so the encoder keeps up and the figure is the hand-over alone; the unpaced
// variant shows the cost when frames come faster than the encoder can take them.
#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>
#include <vector>

#include "outputs/recorder.h"

namespace {

using namespace velm;
using Clock = std::chrono::steady_clock;

// Camera-like frames: a smooth gradient with a moving block and a little sensor noise.
std::vector<cv::Mat> frames_1080p() {
  std::vector<cv::Mat> frames;
  cv::RNG rng(7);
  cv::Mat base(1080, 1920, CV_8UC3);
  for (int y = 0; y < base.rows; ++y)
    base.row(y).setTo(cv::Scalar(y * 200 / base.rows, 80, 255 - y * 200 / base.rows));
  for (int i = 0; i < 8; ++i) {
    cv::Mat f = base.clone();
    cv::rectangle(f, {200 + i * 40, 300, 600, 400}, cv::Scalar(200, 100, 50), -1);
    cv::Mat grain(f.size(), CV_8UC3);
    rng.fill(grain, cv::RNG::UNIFORM, 0, 6);
    f += grain;
    frames.push_back(f);
  }
  return frames;
}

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

}  // namespace
