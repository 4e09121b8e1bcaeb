// A run start on a 1080p and a 720p video file, measured in CPU time of the GUI thread: the start
// handler itself and the longest single pass of the event loop until the run is active (the pass
// that takes the opened source and starts the run). The opening and the first decode happen on the
// opener's thread; wall_ms is the whole time until the run is active, gui_cpu_ms the GUI thread's
// own CPU time in it.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <opencv2/videoio.hpp>

#include "sources/source_records.h"
#include "support/bench_window.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
using velm::bench::thread_cpu_ms;

struct World : velm::bench::BenchWindow {
  QString video(int width, int height) {
    const QString path = dir.path() + QString("/clip_%1x%2.mp4").arg(width).arg(height);
    if (QFile::exists(path)) return path;
    cv::VideoWriter vw(path.toStdString(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0, cv::Size(width, height));
    cv::Mat f(height, width, CV_8UC3);
    for (int i = 0; i < 30; ++i) {
      cv::randu(f, cv::Scalar::all(0), cv::Scalar::all(255));
      vw.write(f);
    }
    return path;
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

// Args: width, height.
void BM_RunStartGuiThread(benchmark::State& state) {
  World& world_ = world();
  velm::Halvane& w = *world_.w;
  const velm::SourceChoice src{"file", world_.video(int(state.range(0)), int(state.range(1))), true};
  w._get_src = [src] { return src; };
  double handler_sum = 0.0, slice_max_sum = 0.0, wall_sum = 0.0, worst = 0.0, cpu_sum = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    w._on_start();
    const double handler = thread_cpu_ms() - c0;
    double slice_max = 0.0;
    while (w._source_opening()) {
      // Sleeps until an event comes, so only the GUI thread's real work counts as CPU time.
      const double s0 = thread_cpu_ms();
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
      slice_max = std::max(slice_max, thread_cpu_ms() - s0);
    }
    cpu_sum += thread_cpu_ms() - c0;
    const double wall = ms_since(t0);
    if (!w._running) {
      state.SkipWithError("the run did not start");
      break;
    }
    state.SetIterationTime(std::max(handler, slice_max) / 1e3);
    handler_sum += handler;
    slice_max_sum += slice_max;
    wall_sum += wall;
    worst = std::max(worst, std::max(handler, slice_max));
    state.PauseTiming();
    w._on_stop();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    state.ResumeTiming();
  }
  const double n = std::max<double>(1.0, static_cast<double>(state.iterations()));
  state.counters["handler_ms"] = handler_sum / n;
  state.counters["longest_pass_ms"] = slice_max_sum / n;
  state.counters["worst_gui_ms"] = worst;
  state.counters["wall_ms"] = wall_sum / n;
  state.counters["gui_cpu_ms"] = cpu_sum / n;  // GUI-thread CPU from the click until the run is active
}
BENCHMARK(BM_RunStartGuiThread)
    ->ArgNames({"w", "h"})
    ->Args({1920, 1080})->Args({1280, 720})
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
