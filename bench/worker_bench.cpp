// The processing worker's own cost: the latency it adds between push_frame and the delivery of
// frame_ready on the GUI thread (engine time excluded), and the pass-through copy.
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <opencv2/core.hpp>
#include <thread>

#include "app/process_worker.h"
#include "common/clock.h"

namespace {

// An engine that takes a fixed time per frame and records how long each call really took.
class SleepEngine final : public velm::FacePipeline {
 public:
  explicit SleepEngine(int ms) : ms_(ms) {}
  QString _device_name() const override { return "CPU"; }
  bool load_dfm_model(const QString&) override { return true; }
  QString get_model_info() override { return {}; }
  bool has_morph() override { return false; }
  bool is_ready() override { return true; }
  std::optional<velm::FaceOutput> process_image(const cv::Mat& frame, const velm::FrameParams&) override {
    const double t0 = velm::mono_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
    last_s.store(velm::mono_now() - t0);
    return velm::FaceOutput{frame, 1};
  }
  std::atomic<double> last_s{0.0};

 private:
  int ms_;
};

// One frame at a time: push, wait on the GUI thread's event loop for frame_ready, subtract the
// engine's own time. The reported time per iteration is the added latency.
// With `tick_phase` the GUI thread first idles a pseudo-random 0..32 ms (not timed), as frames
// from the 33 ms tick meet the worker at any point of its 5 ms idle wait; without it every push
// follows a result at once, the worst phase.
void run_round_trips(benchmark::State& state, const std::shared_ptr<SleepEngine>& engine,
                     bool passthru, const cv::Mat& frame, bool tick_phase = false) {
  velm::ProcessWorker w(engine);
  QEventLoop loop;
  double received_at = 0.0;
  QObject::connect(&w, &velm::ProcessWorker::frame_ready, &loop, [&](cv::Mat, int, double) {
    received_at = velm::mono_now();
    loop.quit();
  });
  w.start();
  QTimer guard;  // never hang the benchmark on a lost result
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, [&] { loop.exit(1); });

  double engine_total_ms = 0.0;
  unsigned seed = 12345;
  for (auto _ : state) {
    if (tick_phase) {
      seed = seed * 1103515245u + 12345u;
      std::this_thread::sleep_for(std::chrono::microseconds((seed >> 8) % 33000));
    }
    w.set_params(velm::FrameParams{}, passthru);
    const double pushed_at = velm::mono_now();
    w.push_frame(frame);
    guard.start(5000);
    if (loop.exec() != 0) {
      state.SkipWithError("no result within 5 s");
      break;
    }
    guard.stop();
    const double engine_s = (engine && !passthru) ? engine->last_s.load() : 0.0;
    engine_total_ms += engine_s * 1000.0;
    state.SetIterationTime(received_at - pushed_at - engine_s);
  }
  w.stop_worker();
  w.wait();
  state.counters["engine_ms"] = benchmark::Counter(engine_total_ms / double(state.iterations()));
}

void BM_WorkerAddedLatency(benchmark::State& state) {
  auto engine = std::make_shared<SleepEngine>(int(state.range(0)));
  const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(10, 20, 30));
  run_round_trips(state, engine, false, frame);
}
BENCHMARK(BM_WorkerAddedLatency)->Arg(20)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(60);

void BM_WorkerAddedLatencyTickPhase(benchmark::State& state) {
  auto engine = std::make_shared<SleepEngine>(int(state.range(0)));
  const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(10, 20, 30));
  run_round_trips(state, engine, false, frame, true);
}
BENCHMARK(BM_WorkerAddedLatencyTickPhase)->Arg(20)->Arg(50)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(60);

// Pass-through end to end: copy plus mailbox plus delivery.
void BM_WorkerPassThroughRoundTrip(benchmark::State& state) {
  const cv::Mat frame(int(state.range(1)), int(state.range(0)), CV_8UC3, cv::Scalar(10, 20, 30));
  run_round_trips(state, nullptr, true, frame);
}
BENCHMARK(BM_WorkerPassThroughRoundTrip)->Args({1280, 720})->Args({1920, 1080})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(200);

// The pass-through copy alone.
void BM_PassThroughCopy(benchmark::State& state) {
  const cv::Mat frame(int(state.range(1)), int(state.range(0)), CV_8UC3, cv::Scalar(10, 20, 30));
  const velm::FrameParams params;
  for (auto _ : state) {
    velm::FrameResult r = velm::process_taken_frame(nullptr, frame, params, true);
    benchmark::DoNotOptimize(r.result.data);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.total() * frame.elemSize()));
}
BENCHMARK(BM_PassThroughCopy)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

}  // namespace
