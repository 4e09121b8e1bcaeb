// The result hand-out on the GUI thread at 720p and 1080p: defaults (merged view, sharpening 2),
// the side-by-side view, scaling to 1080p, with the embedded preview about 940x800; and, in the
// same run, the sharpening alone, which is the floor of the default hand-out.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>
#include <opencv2/core/utility.hpp>

#include "app/halvane.h"
#include "app/handout_ops.h"
#include "app/startup.h"

namespace {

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
void BM_OnResult(benchmark::State& state) {
  Window& win = window();
  cv::setNumThreads(static_cast<int>(state.range(4)));
  win.output_combo(0)->setCurrentIndex(static_cast<int>(state.range(2)));
  win.output_combo(2)->setCurrentIndex(static_cast<int>(state.range(3)));
  const cv::Mat result = noise_frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  win.w->_orig_frame = noise_frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) win.w->_on_result(result, 1, 20.0);
  win.output_combo(0)->setCurrentIndex(0);
  win.output_combo(2)->setCurrentIndex(0);
  cv::setNumThreads(-1);
}
BENCHMARK(BM_OnResult)
    ->ArgNames({"w", "h", "view", "scale", "threads"})
    ->Args({1280, 720, 0, 0, 1})->Args({1280, 720, 0, 0, 2})
    ->Args({1920, 1080, 0, 0, 1})->Args({1920, 1080, 0, 0, 2})
    ->Args({1280, 720, 3, 0, 2})->Args({1920, 1080, 3, 0, 2})
    ->Args({1280, 720, 0, 3, 2})->Args({1920, 1080, 0, 3, 2})
    ->Unit(benchmark::kMillisecond);

void BM_SharpenFloor(benchmark::State& state) {
  cv::setNumThreads(static_cast<int>(state.range(2)));
  const cv::Mat f = noise_frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    cv::Mat out = velm::sharpen(f, 2);
    benchmark::DoNotOptimize(out.data);
  }
  cv::setNumThreads(-1);
}
BENCHMARK(BM_SharpenFloor)
    ->ArgNames({"w", "h", "threads"})
    ->Args({1280, 720, 1})->Args({1280, 720, 2})->Args({1920, 1080, 1})->Args({1920, 1080, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
