// The networks on XNNPACK against the earlier cv::dnn runner, paired: in each round every runner
// runs once on the same input, one after the other, the rounds led by each runner in turn, so all
// see the same machine load. For the full-range face detector, the face landmarker and the
// landscape segmentation: median ms of each, the ratio XNNPACK / cv::dnn on one thread, XNNPACK on
// two threads, and the process CPU time per wall time of the two-thread runs (1 means no thread
// burns time waiting).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/model_reader/net_builder.h"
#include "support/dnn_net.h"
#include "support/paired_times.h"

namespace {

using velm::tflite::Model;
using velm::tflite::Network;
using velm::bench::DnnNetwork;

using velm::bench::clock_ms;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The portrait at the network's input size, as an NCHW blob in the model's value range.
cv::Mat input_blob(const Network& net, double lo, double hi) {
  const cv::Mat bgr = cv::imread(std::string(VELM_TEST_DATA_DIR) + "/astronaut.jpg");
  cv::Mat small;
  cv::resize(bgr, small, cv::Size(net.input_width(), net.input_height()), 0, 0, cv::INTER_AREA);
  return cv::dnn::blobFromImage(small, (hi - lo) / 255.0, cv::Size(), cv::Scalar::all(-lo * 255.0 / (hi - lo)), true,
                                false, CV_32F);
}

float max_diff(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b) {
  float m = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    m = std::max(m, static_cast<float>(cv::norm(a[i].reshape(1, 1), b[i].reshape(1, 1), cv::NORM_INF)));
  return m;
}

// args: rounds
void run_pair(benchmark::State& state, const char* file, double lo, double hi) {
  const Model m = Model::read_file(std::string(VELM_MODEL_DIR) + "/" + file);
  cv::setNumThreads(1);
  DnnNetwork old_net(m);
  Network one(m, 1), two(m, 2);
  const cv::Mat blob = input_blob(one, lo, hi);
  const float diff = max_diff(old_net.forward(blob), one.forward(blob));
  for (int i = 0; i < 10; ++i) old_net.forward(blob), one.forward(blob), two.forward(blob);
  // The three ways: cv::dnn, XNNPACK on one thread, XNNPACK on two threads (the last one's CPU
  // time is measured too). Round r starts at way r % 3, so each leads in turn.
  constexpr int kTwo = 2;
  const std::function<void()> ways[3] = {
      [&] { benchmark::DoNotOptimize(old_net.forward(blob)); },
      [&] { benchmark::DoNotOptimize(one.forward(blob)); },
      [&] { benchmark::DoNotOptimize(two.forward(blob)); },
  };
  std::vector<double> times[3];
  double two_wall = 0, two_cpu = 0;
  for (auto _ : state) {
    for (int64_t r = 0; r < state.range(0); ++r) {
      for (int64_t k = 0; k < 3; ++k) {
        const int i = static_cast<int>((r + k) % 3);
        const double c0 = i == kTwo ? clock_ms(CLOCK_PROCESS_CPUTIME_ID) : 0.0;
        const double t0 = clock_ms(CLOCK_MONOTONIC);
        ways[i]();
        const double w = clock_ms(CLOCK_MONOTONIC) - t0;
        if (i == kTwo) {
          two_cpu += clock_ms(CLOCK_PROCESS_CPUTIME_ID) - c0;
          two_wall += w;
        }
        times[i].push_back(w);
      }
    }
  }
  cv::setNumThreads(-1);
  const double o = median(times[0]), a = median(times[1]), b = median(times[kTwo]);
  state.counters["cvdnn_ms"] = o;
  state.counters["xnn_ms"] = a;
  state.counters["xnn_2t_ms"] = b;
  state.counters["ratio"] = a / o;
  state.counters["ratio_2t"] = b / o;
  state.counters["cpu_per_wall_2t"] = two_cpu / two_wall;
  state.counters["max_diff"] = diff;
}

void BM_FullRangeDetector(benchmark::State& s) { run_pair(s, "face_detection_full_range.tflite", -1, 1); }
void BM_Landmarks(benchmark::State& s) { run_pair(s, "face_landmark.tflite", 0, 1); }
void BM_LandscapeSegmentation(benchmark::State& s) { run_pair(s, "selfie_segmentation_landscape.tflite", 0, 1); }

BENCHMARK(BM_FullRangeDetector)->Arg(300)->ArgName("rounds")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Landmarks)->Arg(600)->ArgName("rounds")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LandscapeSegmentation)->Arg(300)->ArgName("rounds")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
