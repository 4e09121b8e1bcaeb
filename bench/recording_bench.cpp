// What recording a 1080p frame costs the GUI thread. Before: OpenCV's MP4 writer encodes each
// frame synchronously on the calling thread. After: the recorder takes a frame reference and its
// writer thread feeds the ffmpeg child. Frames are handed over at a paced 30 per second (as a run
// delivers them), so the encoder keeps up and the figure is the hand-over alone; the unpaced
// variant shows the cost when frames come faster than the encoder can take them.
#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <chrono>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>
#include <vector>

#include "outputs/recorder.h"

namespace {

using namespace velm;
using Clock = std::chrono::steady_clock;

std::vector<cv::Mat> frames_1080p() {
  std::vector<cv::Mat> frames;
  cv::RNG rng(7);
  for (int i = 0; i < 8; ++i) {
    cv::Mat f(1080, 1920, CV_8UC3);
    rng.fill(f, cv::RNG::UNIFORM, 0, 64);
    cv::rectangle(f, {200 + i * 40, 300, 600, 400}, cv::Scalar(200, 100, 50), -1);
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
  auto next = Clock::now();
  for (auto _ : state) {
    if (paced) {
      state.PauseTiming();
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
      state.ResumeTiming();
    }
    if (!rec->push(frames[i++ % frames.size()])) ++dropped;
  }
  state.PauseTiming();
  const Recorder::Outcome o = rec->finish();
  state.ResumeTiming();
  state.counters["in_file"] = o.frames;
  state.counters["dropped"] = dropped;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuiThreadCost_RecorderPush)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(150)->UseRealTime();
BENCHMARK(BM_GuiThreadCost_RecorderPush)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(150)->UseRealTime();

}  // namespace
