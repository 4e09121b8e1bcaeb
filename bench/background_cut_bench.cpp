// The "ai" background's per-frame work on the GUI thread, at 720p and 1080p, the two ways timed
// alternately in one process: the frame-sized path (colour conversion, network, mask scaled up
// as reals, 7x7 blur and compare at the frame's size, background built, masked copy) against
// the mask-sized one with the network already run elsewhere (blur and threshold at the mask's
// size, one 8-bit mask scaled up, one selecting pass). Also the network's own share.
#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/handout_ops.h"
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

// How close the hand-out's cut is to the frame-sized one on the picture it shows: the reference
// runs the network on the sharpened frame (the default sharpening, 2) and cuts at the frame's
// size; the hand-out's cut uses the worker's mask, made from the result before sharpening, blurred
// and cut at the mask's size and scaled up once. Reported: the share of pixels that land on the
// other side of the cut over both photographs, and the share from the mask-sized cut alone (the
// network run on the sharpened frame, as the reference does), and the share of pixels that differ
// more than 4 pixels away from the reference's outline. Figures, not timings.
void BM_AiCutAgainstFrameSizedOnSharpened(benchmark::State& state) {
  const cv::Size size(int(state.range(0)), int(state.range(1)));
  const char* photos[] = {"astronaut.jpg", "grace_hopper.jpg"};
  double differing = 0, mask_sized_only = 0, pixels = 0;
  double off_outline = 0;  // differing pixels more than 4 pixels away from the reference's outline
  const auto differing_mask = [](const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
    return cv::Mat(diff > 0);
  };
  const auto differing_pixels = [&](const cv::Mat& a, const cv::Mat& b) {
    return double(cv::countNonZero(differing_mask(a, b)));
  };
  for (auto _ : state) {
    differing = mask_sized_only = off_outline = pixels = 0;
    for (const char* name : photos) {
      const cv::Mat photo = cv::imread(std::string(VELM_TEST_DATA_DIR "/") + name);
      cv::Mat result(size, CV_8UC3, cv::Scalar(40, 160, 90)), p;
      cv::resize(photo, p, cv::Size(size.height * photo.cols / photo.rows, size.height));
      p.copyTo(result(cv::Rect((size.width - p.cols) / 2, 0, p.cols, p.rows)));
      const cv::Mat shown = velm::sharpen(result, 2);
      cv::Mat rgb;
      cv::cvtColor(shown, rgb, cv::COLOR_BGR2RGB);
      const cv::Mat reference = velm::segmentation_composite(shown, segmenter().process(rgb),
                                                             cv::Mat::zeros(size, CV_8UC3), 0.25);
      const cv::Mat sel = velm::person_selection(segmenter().mask_for_bgr(result), size, 0.25);
      const cv::Mat cut = velm::select_by_mask(shown, sel, cv::Mat());
      const cv::Mat differs = differing_mask(reference, cut);
      differing += cv::countNonZero(differs);
      // The reference's outline, widened to 4 pixels on each side.
      cv::Mat person, outline;
      cv::cvtColor(reference, person, cv::COLOR_BGR2GRAY);
      person = person > 0;
      cv::morphologyEx(person, outline, cv::MORPH_GRADIENT, cv::Mat::ones(3, 3, CV_8U));
      cv::dilate(outline, outline, cv::Mat::ones(9, 9, CV_8U));
      off_outline += cv::countNonZero(differs & ~outline);
      mask_sized_only += differing_pixels(reference, velm::segmentation_cut(shown, segmenter().mask_for_bgr(shown), cv::Mat(), 0.25));
      pixels += double(size.area());
    }
  }
  state.counters["pixels_differing_pct"] = 100.0 * differing / std::max(pixels, 1.0);
  state.counters["mask_sized_cut_alone_pct"] = 100.0 * mask_sized_only / std::max(pixels, 1.0);
  state.counters["off_outline_pct"] = 100.0 * off_outline / std::max(pixels, 1.0);
}
BENCHMARK(BM_AiCutAgainstFrameSizedOnSharpened)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
