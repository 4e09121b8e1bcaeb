// The result hand-out on the GUI thread at 720p and 1080p against its floor, the sharpening alone
// (one GaussianBlur with sigma 3 and one addWeighted over the whole frame, as the look asks for).
// Every iteration times the hand-out and the floor back to back on the same frame with the same
// OpenCV thread count, in alternating order, so load and clock changes hit both alike. Counters:
// handout_ms and floor_ms (means per iteration) and ratio = handout / floor. Cases: the defaults
// (merged view, sharpening 2) on 1, 2 and 8 threads, then the side-by-side view and scaling to
// 1080p on 2 threads; the embedded preview is about 940x800. Last the side-by-side view with the
// "ai" background.
#include <QApplication>
#include <QComboBox>
#include <QThread>
#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>

#include "app/halvane.h"
#include "app/handout_ops.h"
#include "outside/registry.h"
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

// The hand-out with the "ai" background in the side-by-side view, which the processing worker does
// not segment, with the real segmentation component (landscape model), against the same floor on
// 2 threads. Counters as above, and handout_cpu_ms: the window thread's own CPU time per hand-out
// (what other processes on a loaded machine take does not count), max_ms: the longest single
// hand-out, the longest the window's thread was held by one frame.
void BM_HandoutAiSplitVsFloor(benchmark::State& state) {
  Window& win = window();
  const QStringList saved_path = velm::outside::Registry::instance().search_path();
  velm::outside::Registry::instance().set_search_path({VELM_COMPONENT_DIR});
  const auto saved_bg = win.w->_get_bg_settings;
  win.w->_get_bg_settings = [] {
    velm::BackgroundSettings s;
    s.mode = QStringLiteral("ai");
    return s;
  };
  const int before = cv::getNumThreads();
  cv::setNumThreads(2);
  win.output_combo(0)->setCurrentIndex(3);
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const cv::Mat result = noise_frame(w, h);
  win.w->_orig_frame = noise_frame(w, h);
  double max_ms = 0.0, cpu_ms = 0.0;
  const auto handout = [&] {
    const double cpu0 = velm::bench::thread_cpu_ms();
    const double ms = 1e3 * velm::bench::seconds_of([&] { win.w->_on_result(result, 1, 20.0); });
    cpu_ms += velm::bench::thread_cpu_ms() - cpu0;
    max_ms = std::max(max_ms, ms);
  };
  const auto floor = [&] {
    cv::Mat out = velm::sharpen_reference(result, 2);
    benchmark::DoNotOptimize(out.data);
  };
  // First-use costs (loading the component, building the network) out of the timed part.
  for (int i = 0; i < 20; ++i) {
    handout();
    QThread::msleep(10);
  }
  max_ms = cpu_ms = 0.0;
  velm::bench::PairedTimes t;
  for (auto _ : state) state.SetIterationTime(t.run(handout, floor));
  velm::bench::report_pair(state, t, "handout_ms", "floor_ms");
  state.counters["max_ms"] = max_ms;
  const auto n = std::max<benchmark::IterationCount>(state.iterations(), 1);
  state.counters["handout_cpu_ms"] = cpu_ms / static_cast<double>(n);
  win.output_combo(0)->setCurrentIndex(0);
  cv::setNumThreads(before);
  win.w->_get_bg_settings = saved_bg;
  velm::outside::Registry::instance().set_search_path(saved_path);
}
BENCHMARK(BM_HandoutAiSplitVsFloor)
    ->ArgNames({"w", "h"})
    ->Args({1280, 720})->Args({1920, 1080})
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
