// The hand-out's banded sharpening (strength 2) on 1 to 8 threads at 720p and 1080p: wall time
// and the process's CPU time per frame, to see how many threads still pay for themselves.
#include <benchmark/benchmark.h>
#include <ctime>
#include <opencv2/core.hpp>

#include "app/handout_ops.h"
#include "support/paired_times.h"

namespace {

using velm::bench::clock_ms;

// Args: height, threads.
void BM_SharpenThreads(benchmark::State& state) {
  const int h = int(state.range(0)), threads = int(state.range(1));
  cv::Mat f(h, h * 16 / 9, CV_8UC3);
  cv::randu(f, cv::Scalar::all(0), cv::Scalar::all(255));
  velm::sharpen_on(f, 2, threads);
  const double c0 = clock_ms(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) benchmark::DoNotOptimize(velm::sharpen_on(f, 2, threads).data);
  state.counters["cpu_ms"] = (clock_ms(CLOCK_PROCESS_CPUTIME_ID) - c0) / double(state.iterations());
}
BENCHMARK(BM_SharpenThreads)
    ->ArgNames({"h", "threads"})
    ->ArgsProduct({{720, 1080}, {1, 2, 3, 4, 6, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace
