// The "ai" background's per-frame work on the GUI thread, at 720p and 1080p, the two ways timed
// alternately in one process: the frame-sized path (colour conversion, network, mask scaled up
// as reals, 7x7 blur and compare at the frame's size, background built, masked copy) against
// the mask-sized one with the network already run elsewhere (blur and threshold at the mask's
// size, one 8-bit mask scaled up, one selecting pass). Also the network's own share.
#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/segmentation/selfie_segmenter.h"
#include "outputs/background_compositor.h"
#include "support/bench_window.h"

namespace {

using velm::segmentation::SelfieSegmenter;

cv::Mat frame_with_person(cv::Size size) {
  const cv::Mat photo = cv::imread(VELM_TEST_DATA_DIR "/astronaut.jpg");
  cv::Mat f(size, CV_8UC3, cv::Scalar(40, 160, 90));
  cv::Mat p;
  cv::resize(photo, p, cv::Size(size.height, size.height));
  p.copyTo(f(cv::Rect((size.width - size.height) / 2, 0, size.height, size.height)));
  return f;
}

SelfieSegmenter& segmenter() {
  static SelfieSegmenter s(VELM_MODEL_DIR "/selfie_segmentation_landscape.tflite");
  return s;
}

// Args: width, height. Reports both ways per frame and the ratio.
void BM_AiCutFrameSizedVsMaskSized(benchmark::State& state) {
  const cv::Size size(int(state.range(0)), int(state.range(1)));
  const cv::Mat frame = frame_with_person(size);
  const cv::Mat small = segmenter().mask_for_bgr(frame);
  velm::bench::PairedTimes t;
  for (auto _ : state) {
    const double s = t.run(
        [&] {
          cv::Mat rgb;
          cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
          const cv::Mat mask = segmenter().process(rgb);
          const cv::Mat bg = cv::Mat::zeros(frame.size(), frame.type());
          benchmark::DoNotOptimize(velm::segmentation_composite(frame, mask, bg, 0.25).data);
        },
        [&] { benchmark::DoNotOptimize(velm::segmentation_cut(frame, small, cv::Mat(), 0.25).data); });
    state.SetIterationTime(s);
  }
  const double n = double(state.iterations());
  state.counters["frame_sized_ms"] = t.first / n * 1e3;
  state.counters["mask_sized_ms"] = t.second / n * 1e3;
  state.counters["speedup"] = t.first / std::max(t.second, 1e-12);
}
BENCHMARK(BM_AiCutFrameSizedVsMaskSized)->Args({1280, 720})->Args({1920, 1080})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The per-pixel work alone, both ways, with the network's masks made beforehand.
void BM_AiCutPixelsOnly(benchmark::State& state) {
  const cv::Size size(int(state.range(0)), int(state.range(1)));
  const cv::Mat frame = frame_with_person(size);
  cv::Mat rgb;
  cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
  const cv::Mat full = segmenter().process(rgb), small = segmenter().mask_for_bgr(frame);
  velm::bench::PairedTimes t;
  for (auto _ : state) {
    const double s = t.run(
        [&] {
          const cv::Mat bg = cv::Mat::zeros(frame.size(), frame.type());
          benchmark::DoNotOptimize(velm::segmentation_composite(frame, full, bg, 0.25).data);
        },
        [&] { benchmark::DoNotOptimize(velm::segmentation_cut(frame, small, cv::Mat(), 0.25).data); });
    state.SetIterationTime(s);
  }
  const double n = double(state.iterations());
  state.counters["frame_sized_ms"] = t.first / n * 1e3;
  state.counters["mask_sized_ms"] = t.second / n * 1e3;
  state.counters["speedup"] = t.first / std::max(t.second, 1e-12);
}
BENCHMARK(BM_AiCutPixelsOnly)->Args({1280, 720})->Args({1920, 1080})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The GUI thread's share of the cut once the worker has segmented the result, alternately: from
// the worker's small mask (blur and threshold at the mask's size, the 8-bit mask scaled up, one
// selecting pass on this thread) against the worker's own frame-sized selection (only the
// selecting pass, shared with the sharpening's three threads).
void BM_AiGuiShareSmallMaskVsWorkerSelection(benchmark::State& state) {
  const cv::Size size(int(state.range(0)), int(state.range(1)));
  const cv::Mat frame = frame_with_person(size);
  const cv::Mat small = segmenter().mask_for_bgr(frame);
  const cv::Mat sel = velm::person_selection(small, size, 0.25);
  velm::bench::PairedTimes t;
  for (auto _ : state) {
    const double s = t.run(
        [&] { benchmark::DoNotOptimize(velm::segmentation_cut(frame, small, cv::Mat(), 0.25).data); },
        [&] { benchmark::DoNotOptimize(velm::select_by_mask(frame, sel, cv::Mat(), 3).data); });
    state.SetIterationTime(s);
  }
  const double n = double(state.iterations());
  state.counters["small_mask_ms"] = t.first / n * 1e3;
  state.counters["worker_selection_ms"] = t.second / n * 1e3;
  state.counters["speedup"] = t.first / std::max(t.second, 1e-12);
}
BENCHMARK(BM_AiGuiShareSmallMaskVsWorkerSelection)->Args({1280, 720})->Args({1920, 1080})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
