// The result hand-out on the GUI thread at 720p and 1080p against its floor, the sharpening alone
// (one GaussianBlur with sigma 3 and one addWeighted over the whole frame, as the look asks for).
// Every iteration times the hand-out and the floor back to back on the same frame with the same
// OpenCV thread count, in alternating order, so load and clock changes hit both alike. Counters:
// handout_ms and floor_ms (means per iteration) and ratio = handout / floor. Cases: the defaults
// (merged view, sharpening 2) on 1, 2 and 8 threads, then the side-by-side view and scaling to
// 1080p on 2 threads; the embedded preview is about 940x800.
#include <QApplication>
#include <QComboBox>
#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>

#include "app/halvane.h"
#include "app/handout_ops.h"
#include "support/bench_window.h"

namespace {

cv::Mat noise_frame(int w, int h) {
  cv::Mat f(h, w, CV_8UC3);
  cv::randu(f, 0, 255);
  return f;
}

struct Window : velm::bench::BenchWindow {
  Window() {
    w->resize(1500, 860);
    w->_preview->resize(940, 800);
  }
  QComboBox* output_combo(int i) { return w->_left_tabs->widget(3)->findChildren<QComboBox*>().at(i); }
};

Window& window() {
  static Window* win = new Window();
  return *win;
}

// Args: width, height, view (0 merged, 3 h_split), scale (0 origin, 3 1080p), threads.
void BM_HandoutVsFloor(benchmark::State& state) {
  Window& win = window();
  const int before = cv::getNumThreads();
  cv::setNumThreads(static_cast<int>(state.range(4)));
  win.output_combo(0)->setCurrentIndex(static_cast<int>(state.range(2)));
  win.output_combo(2)->setCurrentIndex(static_cast<int>(state.range(3)));
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const cv::Mat result = noise_frame(w, h);
  win.w->_orig_frame = noise_frame(w, h);
  const auto handout = [&] { win.w->_on_result(result, 1, 20.0); };
  const auto floor = [&] {
    cv::Mat out = velm::sharpen_reference(result, 2);
    benchmark::DoNotOptimize(out.data);
  };
  handout();  // first-use costs (pixmap sizes, buffers) out of the timed part
  floor();
  velm::bench::PairedTimes t;
  for (auto _ : state) state.SetIterationTime(t.run(handout, floor));
  velm::bench::report_pair(state, t, "handout_ms", "floor_ms");
  win.output_combo(0)->setCurrentIndex(0);
  win.output_combo(2)->setCurrentIndex(0);
  cv::setNumThreads(before);
}
BENCHMARK(BM_HandoutVsFloor)
    ->ArgNames({"w", "h", "view", "scale", "threads"})
    ->Args({1280, 720, 0, 0, 1})->Args({1280, 720, 0, 0, 2})->Args({1280, 720, 0, 0, 8})
    ->Args({1920, 1080, 0, 0, 1})->Args({1920, 1080, 0, 0, 2})->Args({1920, 1080, 0, 0, 8})
    ->Args({1280, 720, 3, 0, 2})->Args({1920, 1080, 3, 0, 2})
    ->Args({1280, 720, 0, 3, 2})->Args({1920, 1080, 0, 3, 2})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The sharpening of the hand-out alone against the floor, same pairing.
void BM_SharpenVsFloor(benchmark::State& state) {
  const int before = cv::getNumThreads();
  cv::setNumThreads(static_cast<int>(state.range(2)));
  const cv::Mat f = noise_frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const auto ours = [&] {
    cv::Mat out = velm::sharpen(f, 2);
    benchmark::DoNotOptimize(out.data);
  };
  const auto floor = [&] {
    cv::Mat out = velm::sharpen_reference(f, 2);
    benchmark::DoNotOptimize(out.data);
  };
  velm::bench::PairedTimes t;
  for (auto _ : state) state.SetIterationTime(t.run(ours, floor));
  velm::bench::report_pair(state, t, "sharpen_ms", "floor_ms");
  cv::setNumThreads(before);
}
BENCHMARK(BM_SharpenVsFloor)
    ->ArgNames({"w", "h", "threads"})
    ->Args({1280, 720, 1})->Args({1280, 720, 2})->Args({1280, 720, 8})
    ->Args({1920, 1080, 1})->Args({1920, 1080, 2})->Args({1920, 1080, 8})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
