// Person segmentation per frame on one thread: pre-processing (shrink, scale, planar blob), the
// network, and up-scaling the mask to the frame; the whole process() call; and the face networks.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/model_reader/face_nets.h"
#include "components/segmentation/selfie_segmenter.h"

namespace {

using velm::segmentation::SelfieSegmenter;

// Fills a w x h frame with a flat colour and pastes the portrait, scaled to h x h, centred across
// the width. For example, at 1280x720 the square is 720x720 at x = (1280 - 720) / 2 = 280. The
// result is converted to RGB because imread returns BGR. The function needs w >= h for the
// rectangle to fit.
cv::Mat frame_rgb(int w, int h) {
  cv::Mat img = cv::imread(VELM_TEST_DATA_DIR "/astronaut.jpg");
  cv::Mat frame(h, w, CV_8UC3, cv::Scalar(90, 120, 150));
  cv::resize(img, img, cv::Size(h, h));
  img.copyTo(frame(cv::Rect((w - h) / 2, 0, h, h)));
  cv::cvtColor(frame, frame, cv::COLOR_BGR2RGB);
  return frame;
}

SelfieSegmenter& segmenter() {
  // A single segmenter is shared by every benchmark here and is built on the first call.
  static SelfieSegmenter s(VELM_MODEL_DIR "/selfie_segmentation_landscape.tflite");
  return s;
}

// Every benchmark calls this first, so each one runs on one OpenCV thread whatever order they run
// in.
void one_thread() { cv::setNumThreads(1); }

void BM_SegPreprocess(benchmark::State& state) {
  one_thread();
  const cv::Mat rgb = frame_rgb(int(state.range(0)), int(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(segmenter().preprocess(rgb).data);
}
BENCHMARK(BM_SegPreprocess)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_SegNetwork(benchmark::State& state) {
  one_thread();
  const cv::Mat blob = segmenter().preprocess(frame_rgb(1280, 720));
  segmenter().run_network(blob);  // first run allocates
  for (auto _ : state) benchmark::DoNotOptimize(segmenter().run_network(blob).data);
}
BENCHMARK(BM_SegNetwork)->Unit(benchmark::kMillisecond);

void BM_SegUpscale(benchmark::State& state) {
  one_thread();
  // The mask comes from a real network pass, so upscale works on the network's own output size.
  const cv::Mat small = segmenter().run_network(segmenter().preprocess(frame_rgb(1280, 720)));
  const cv::Size size(int(state.range(0)), int(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(SelfieSegmenter::upscale(small, size).data);
}
BENCHMARK(BM_SegUpscale)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_SegProcess(benchmark::State& state) {
  one_thread();
  const cv::Mat rgb = frame_rgb(int(state.range(0)), int(state.range(1)));
  segmenter().process(rgb);
  for (auto _ : state) benchmark::DoNotOptimize(segmenter().process(rgb).data);
}
BENCHMARK(BM_SegProcess)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_FaceDetect(benchmark::State& state) {
  one_thread();
  // An argument of 0 picks the short-range model and 1 the full-range one; the same flag goes to
  // create().
  const bool full = state.range(0) != 0;
  auto det = velm::face::FaceDetector::create(
      full ? VELM_MODEL_DIR "/face_detection_full_range.tflite" : VELM_MODEL_DIR "/face_detection_short_range.tflite", full);
  cv::Mat bgr;
  cv::cvtColor(frame_rgb(1280, 720), bgr, cv::COLOR_RGB2BGR);
  // A warm-up detection with the same threshold as the timed calls.
  det->detect(bgr, 0.5f);
  for (auto _ : state) benchmark::DoNotOptimize(det->detect(bgr, 0.5f).size());
}
BENCHMARK(BM_FaceDetect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FaceLandmarks(benchmark::State& state) {
  one_thread();
  auto lm = velm::face::FaceLandmarker::create(VELM_MODEL_DIR "/face_landmark.tflite");
  cv::Mat bgr;
  cv::cvtColor(frame_rgb(1280, 720), bgr, cv::COLOR_RGB2BGR);
  // A warm-up call with the same arguments as the timed ones.
  lm->run(bgr, {640, 180}, 240, 0.1f);
  for (auto _ : state) benchmark::DoNotOptimize(lm->run(bgr, {640, 180}, 240, 0.1f).score);
}
BENCHMARK(BM_FaceLandmarks)->Unit(benchmark::kMillisecond);

}  // namespace
