// The "ai" background's per-frame work on the GUI thread, at 720p and 1080p, the two ways timed
// alternately in one process: the frame-sized path (colour conversion, network, mask scaled up
// as reals, 7x7 blur and compare at the frame's size, background built, masked copy) against
// the mask-sized one with the network already run elsewhere (blur and threshold at the mask's
// size, one 8-bit mask scaled up, one selecting pass). Also the network's own share.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "app/handout_ops.h"
#include "components/segmentation/selfie_segmenter.h"
#include "outputs/background_compositor.h"
#include "support/paired_times.h"

namespace {

using velm::segmentation::SelfieSegmenter;

// A green frame with the photograph `photo` from the test data scaled to the frame's height,
// its aspect kept, in the middle.
cv::Mat frame_with_person(cv::Size size, const char* photo = "astronaut.jpg") {
  const cv::Mat picture = cv::imread(std::string(VELM_TEST_DATA_DIR "/") + photo);
  cv::Mat f(size, CV_8UC3, cv::Scalar(40, 160, 90));
  cv::Mat p;
  cv::resize(picture, p, cv::Size(size.height * picture.cols / picture.rows, size.height));
  p.copyTo(f(cv::Rect((size.width - p.cols) / 2, 0, p.cols, p.rows)));
  return f;
}

// The frame sizes every case here runs at: 720p and 1080p.
void frame_sizes(benchmark::internal::Benchmark* b) { b->Args({1280, 720})->Args({1920, 1080}); }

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
  velm::bench::report_pair(state, t, "frame_sized_ms", "mask_sized_ms", "speedup");
}
BENCHMARK(BM_AiCutFrameSizedVsMaskSized)->Apply(frame_sizes)->UseManualTime()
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
  velm::bench::report_pair(state, t, "frame_sized_ms", "mask_sized_ms", "speedup");
}
BENCHMARK(BM_AiCutPixelsOnly)->Apply(frame_sizes)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The GUI thread's share of the cut once the worker has segmented the result, alternately: from
// the worker's small mask (blur and threshold at the mask's size, the 8-bit mask scaled up, one
// selecting pass on this thread) against the worker's own frame-sized selection (only the
// selecting pass, shared over the sharpening's threads).
void BM_AiGuiShareSmallMaskVsWorkerSelection(benchmark::State& state) {
  const cv::Size size(int(state.range(0)), int(state.range(1)));
  const cv::Mat frame = frame_with_person(size);
  const cv::Mat small = segmenter().mask_for_bgr(frame);
  const cv::Mat sel = velm::person_selection(small, size, 0.25);
  const int threads = velm::sharpen_threads();
  velm::bench::PairedTimes t;
  for (auto _ : state) {
    const double s = t.run(
        [&] { benchmark::DoNotOptimize(velm::segmentation_cut(frame, small, cv::Mat(), 0.25).data); },
        [&] { benchmark::DoNotOptimize(velm::select_by_mask(frame, sel, cv::Mat(), threads).data); });
    state.SetIterationTime(s);
  }
  velm::bench::report_pair(state, t, "small_mask_ms", "worker_selection_ms", "speedup");
}
BENCHMARK(BM_AiGuiShareSmallMaskVsWorkerSelection)->Apply(frame_sizes)->UseManualTime()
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
  for (auto _ : state) {
    differing = mask_sized_only = off_outline = pixels = 0;
    for (const char* name : photos) {
      const cv::Mat result = frame_with_person(size, name);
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
      mask_sized_only += cv::countNonZero(differing_mask(
          reference, velm::segmentation_cut(shown, segmenter().mask_for_bgr(shown), cv::Mat(), 0.25)));
      pixels += double(size.area());
    }
  }
  state.counters["pixels_differing_pct"] = 100.0 * differing / std::max(pixels, 1.0);
  state.counters["mask_sized_cut_alone_pct"] = 100.0 * mask_sized_only / std::max(pixels, 1.0);
  state.counters["off_outline_pct"] = 100.0 * off_outline / std::max(pixels, 1.0);
}
BENCHMARK(BM_AiCutAgainstFrameSizedOnSharpened)->Apply(frame_sizes)->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
