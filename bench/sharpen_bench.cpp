// The floor of the default hand-out: the sharpening (Gaussian blur, sigma 3, and the weighted sum)
// at 720p and 1080p, with one and two OpenCV threads.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "app/handout_ops.h"

namespace {

cv::Mat noise_frame(int w, int h) {
  cv::Mat f(h, w, CV_8UC3);
  cv::randu(f, 0, 255);
  return f;
}

void BM_Sharpen(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  cv::setNumThreads(static_cast<int>(state.range(2)));
  const cv::Mat f = noise_frame(w, h);
  for (auto _ : state) {
    cv::Mat out = velm::sharpen(f, 2);
    benchmark::DoNotOptimize(out.data);
  }
  cv::setNumThreads(-1);
}
BENCHMARK(BM_Sharpen)->ArgNames({"w", "h", "threads"})
    ->Args({1280, 720, 1})->Args({1280, 720, 2})->Args({1920, 1080, 1})->Args({1920, 1080, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
