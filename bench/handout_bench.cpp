// The result hand-out on the GUI thread at 720p and 1080p against its floor, the sharpening alone
// (one GaussianBlur with sigma 3 and one addWeighted over the whole frame, as the look asks for).
// Every iteration times the hand-out and the floor back to back on the same frame with the same
// OpenCV thread count, in alternating order, so load and clock changes hit both alike. Counters:
// handout_ms and floor_ms (means per iteration) and ratio = handout / floor. Cases: the defaults
// (merged view, sharpening 2) on 1, 2 and 8 threads, then the side-by-side view and scaling to
// 1080p on 2 threads; the embedded preview is about 940x800.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <opencv2/core/utility.hpp>

#include "app/halvane.h"
#include "app/handout_ops.h"
#include "app/startup.h"

namespace {

using Clock = std::chrono::steady_clock;

cv::Mat noise_frame(int w, int h) {
  cv::Mat f(h, w, CV_8UC3);
  cv::randu(f, 0, 255);
  return f;
}

struct Window {
  QTemporaryDir dir;
  std::unique_ptr<velm::Halvane> w;
  Window() {
    ::setenv("APPDATA", dir.path().toUtf8().constData(), 1);
    velm::VELM_DIR = dir.path();
    velm::DFM_DIR = dir.filePath("dfm_models");
    velm::OUT_DIR = dir.filePath("output");
    w = std::make_unique<velm::Halvane>();
    w->_timer->stop();
    w->resize(1500, 860);
    w->_preview->resize(940, 800);
  }
  QComboBox* output_combo(int i) { return w->_left_tabs->widget(3)->findChildren<QComboBox*>().at(i); }
};

Window& window() {
  static Window* win = new Window();
  return *win;
}

double seconds_of(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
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
  double t_handout = 0.0, t_floor = 0.0;
  bool handout_first = true;
  for (auto _ : state) {
    double a, b;
    if (handout_first) {
      a = seconds_of(handout);
      b = seconds_of(floor);
    } else {
      b = seconds_of(floor);
      a = seconds_of(handout);
    }
    handout_first = !handout_first;
    t_handout += a;
    t_floor += b;
    state.SetIterationTime(a + b);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["handout_ms"] = 1e3 * t_handout / n;
  state.counters["floor_ms"] = 1e3 * t_floor / n;
  state.counters["ratio"] = t_floor > 0 ? t_handout / t_floor : 0.0;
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
  double t_ours = 0.0, t_floor = 0.0;
  bool ours_first = true;
  for (auto _ : state) {
    double a, b;
    if (ours_first) {
      a = seconds_of(ours);
      b = seconds_of(floor);
    } else {
      b = seconds_of(floor);
      a = seconds_of(ours);
    }
    ours_first = !ours_first;
    t_ours += a;
    t_floor += b;
    state.SetIterationTime(a + b);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sharpen_ms"] = 1e3 * t_ours / n;
  state.counters["floor_ms"] = 1e3 * t_floor / n;
  state.counters["ratio"] = t_floor > 0 ? t_ours / t_floor : 0.0;
  cv::setNumThreads(before);
}
BENCHMARK(BM_SharpenVsFloor)
    ->ArgNames({"w", "h", "threads"})
    ->Args({1280, 720, 1})->Args({1280, 720, 2})->Args({1280, 720, 8})
    ->Args({1920, 1080, 1})->Args({1920, 1080, 2})->Args({1920, 1080, 8})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
