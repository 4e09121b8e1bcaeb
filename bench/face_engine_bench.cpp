// The face engine on the CPU with its real networks: a whole frame at 1280x720 and 1920x1080 with
// one face (following, and with detection), its parts (detection, landmarks, replacement) on one
// and two threads, the point jitter on a still face, and the smallest face found in a 720p frame.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <cmath>
#include <ctime>
#include <fstream>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/face_engine/face_finder.h"
#include "components/face_engine/face_mesh.h"
#include "components/face_engine/face_pipeline.h"
#include "components/face_engine/face_tracker.h"
#include "support/paired_times.h"

namespace {

using namespace velm::faceeng;

const std::string kData = VELM_TEST_DATA_DIR;
const std::string kModels = VELM_MODEL_DIR;

cv::Mat portrait() { return cv::imread(kData + "/astronaut.jpg", cv::IMREAD_COLOR); }

// The portrait scaled to `scale` in the middle of a grey frame.
cv::Mat frame_with_face(cv::Size size, double scale) {
  cv::Mat f(size, CV_8UC3, cv::Scalar(90, 95, 100));
  cv::Mat p;
  cv::resize(portrait(), p, cv::Size(), scale, scale, cv::INTER_AREA);
  const cv::Rect r((size.width - p.cols) / 2, (size.height - p.rows) / 2, p.cols, p.rows);
  p.copyTo(f(r & cv::Rect(0, 0, size.width, size.height)));
  return f;
}

cv::Size size_for(int height) { return height == 720 ? cv::Size(1280, 720) : cv::Size(1920, 1080); }

struct Engine {
  QTemporaryDir dir;
  std::unique_ptr<FaceEnginePipeline> pipe;
  std::string error;
  Engine() {
    if (!real_face_nets_built()) {
      error = "no face network runner in this build";
      return;
    }
    pipe = std::make_unique<FaceEnginePipeline>("CPU", [] { return make_real_face_nets(kModels); });
    const std::string model = dir.filePath("camera.dfm").toStdString();
    std::ifstream in(kData + "/camera.jpg", std::ios::binary);
    std::ofstream(model, std::ios::binary) << in.rdbuf();
    try {
      pipe->load_dfm_model(QString::fromStdString(model));
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
};

Engine& engine() {
  static Engine e;
  return e;
}

using velm::bench::clock_ms;

// args: frame height, OpenCV threads, detect on every frame (0/1). cpu_per_wall: the process's CPU
// time during the engine's calls over their wall time (above 1 only by work on other threads).
void BM_ProcessImage(benchmark::State& state) {
  Engine& e = engine();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  cv::setNumThreads(static_cast<int>(state.range(1)));
  const cv::Mat frame = frame_with_face(size_for(static_cast<int>(state.range(0))), state.range(0) / 720.0);
  const bool detect = state.range(2) != 0;
  velm::FrameParams p;
  e.pipe->reset_tracking();
  e.pipe->process_image(frame, p);
  double det = 0, lm = 0, rep = 0;
  int n = 0, detected = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    if (detect) {
      state.PauseTiming();
      e.pipe->reset_tracking();
      state.ResumeTiming();
    }
    const double c0 = clock_ms(CLOCK_PROCESS_CPUTIME_ID), w0 = clock_ms(CLOCK_MONOTONIC);
    auto out = e.pipe->process_image(frame, p);
    cpu += clock_ms(CLOCK_PROCESS_CPUTIME_ID) - c0;
    wall += clock_ms(CLOCK_MONOTONIC) - w0;
    benchmark::DoNotOptimize(out);
    const FrameTimings t = e.pipe->last_timings();
    det += t.detect_ms, lm += t.landmarks_ms, rep += t.replace_ms;
    detected += t.detected;
    ++n;
  }
  state.counters["detect_ms"] = det / n;
  state.counters["landmarks_ms"] = lm / n;
  state.counters["replace_ms"] = rep / n;
  state.counters["detected_share"] = static_cast<double>(detected) / n;
  state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0;
  cv::setNumThreads(-1);
}
BENCHMARK(BM_ProcessImage)
    ->ArgsProduct({{720, 1080}, {1, 2}, {0, 1}})
    ->ArgNames({"height", "threads", "detect"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// The point jitter on a still face: the same frame with fresh sensor-like noise each time; the
// mean over points of each point's standard deviation over time, smoothed (what the replacement
// uses) and raw (the landmarker alone).
void BM_StillFaceJitter(benchmark::State& state) {
  if (!real_face_nets_built()) return state.SkipWithError("no face network runner in this build");
  auto nets = make_real_face_nets(kModels);
  const cv::Mat clean = frame_with_face(cv::Size(1280, 720), 1.0);
  double smooth_px = 0, raw_px = 0;
  for (auto _ : state) {
    FaceTracker tracker;
    velm::FrameParams p;
    cv::RNG rng(7);
    const int frames = 90, settle = 15;
    std::vector<std::vector<cv::Point2f>> smooth, raw;
    FaceCrop fixed;
    for (int i = 0; i < frames; ++i) {
      cv::Mat noise(clean.size(), CV_16SC3), f;
      rng.fill(noise, cv::RNG::NORMAL, 0, 3);
      clean.convertTo(f, CV_16SC3);
      f += noise;
      f.convertTo(f, CV_8UC3);
      const auto& faces = tracker.update(*nets, f, p);
      if (faces.empty()) return state.SkipWithError("face lost");
      if (i == settle) fixed = faces[0].crop, fixed.size = faces[0].crop.size;
      if (i > settle) {
        smooth.push_back(faces[0].points);
        raw.push_back(nets->landmarks(f, crop_from_points(faces[0].points, kLandmarkCropScale)).points);
      }
    }
    auto jitter = [](const std::vector<std::vector<cv::Point2f>>& seq) {
      double sum = 0;
      const std::size_t n = seq[0].size();
      for (std::size_t k = 0; k < n; ++k) {
        cv::Point2d m(0, 0);
        for (const auto& s : seq) m += cv::Point2d(s[k]);
        m *= 1.0 / seq.size();
        double v = 0;
        for (const auto& s : seq) v += std::pow(cv::norm(cv::Point2d(s[k]) - m), 2);
        sum += std::sqrt(v / seq.size());
      }
      return sum / n;
    };
    smooth_px = jitter(smooth);
    raw_px = jitter(raw);
  }
  state.counters["jitter_px"] = smooth_px;
  state.counters["raw_jitter_px"] = raw_px;
}
BENCHMARK(BM_StillFaceJitter)->Iterations(1)->Unit(benchmark::kMillisecond);

// The smallest face (width of the detector's box, pixels) found in a 1280x720 frame by the
// detector's views of it, with the frame scaled to 640 for detection (the default) and at its own
// size.
void BM_SmallestFace720p(benchmark::State& state) {
  if (!real_face_nets_built()) return state.SkipWithError("no face network runner in this build");
  auto nets = make_real_face_nets(kModels);
  const int window = static_cast<int>(state.range(0));
  double smallest = 0;
  for (auto _ : state) {
    smallest = 0;
    for (double scale = 1.0; scale > 0.08; scale *= 0.93) {
      const cv::Mat f = frame_with_face(cv::Size(1280, 720), scale);
      const auto found = detect_all_views(*nets, f, 0.5f, window);
      if (found.empty()) break;
      const FacePoints pts = landmarks_from_detection(*nets, f, found[0]);
      if (pts.points.empty()) break;
      smallest = found[0].box.width;
    }
  }
  state.counters["smallest_face_px"] = smallest;
}
BENCHMARK(BM_SmallestFace720p)->Arg(640)->Arg(0)->ArgName("fixed_window")->Iterations(1)->Unit(benchmark::kMillisecond);

// The landmarker's face score on real faces and on crops without a face, the figures the bar
// that accepts a face (kMinLandmarkScore) and the bar that trusts a followed face
// (kSureLandmarkScore) are chosen from. Faces: the three test portraits at four sizes (the
// smallest face about 25 pixels), darkened, blurred, noisy and compressed, the crop turned a little. Without a face: crops of their backgrounds, clothes and hair at the landmark crop's
// size, each at least a face away from the face, and the portraits' heads seen from behind
// (the hair above the face, the face's box moved up by its height).
void BM_LandmarkScores(benchmark::State& state) {
  if (!real_face_nets_built()) return state.SkipWithError("no face network runner in this build");
  auto nets = make_real_face_nets(kModels);
  double face_min = 1, face_mean = 0, other_max = 0, other_mean = 0;
  int faces = 0, others = 0;
  static constexpr float kBars[4] = {0.5f, 0.9f, 0.97f, 0.99f};
  int faces_above[4] = {}, others_above[4] = {};
  std::string worst;
  for (auto _ : state) {
    for (const char* name : {"astronaut.jpg", "camera.jpg", "grace_hopper.jpg"}) {
      const cv::Mat photo = cv::imread(kData + "/" + name, cv::IMREAD_COLOR);
      for (double scale : {0.25, 0.6, 1.0, 1.5}) {
        cv::Mat img;
        cv::resize(photo, img, cv::Size(), scale, scale, cv::INTER_AREA);
        const FacePoints face = largest_face(*nets, img, 0.5f);
        if (face.points.empty()) continue;
        // The face as found, darkened, blurred, noisy and heavily compressed; the crop turned a
        // little off the face's roll.
        std::vector<cv::Mat> looks(5);
        looks[0] = img;
        img.convertTo(looks[1], -1, 0.4);
        cv::GaussianBlur(img, looks[2], cv::Size(0, 0), 2.0);
        cv::Mat noise(img.size(), CV_16SC3);
        cv::RNG(3).fill(noise, cv::RNG::NORMAL, 0, 12);
        img.convertTo(looks[3], CV_16SC3);
        looks[3] += noise;
        looks[3].convertTo(looks[3], CV_8UC3);
        std::vector<std::uint8_t> jpg;
        cv::imencode(".jpg", img, jpg, {cv::IMWRITE_JPEG_QUALITY, 8});
        looks[4] = cv::imdecode(jpg, cv::IMREAD_COLOR);
        for (const cv::Mat& look : looks)
          for (float turn : {-0.25f, 0.f, 0.25f}) {
            FaceCrop c = crop_from_points(face.points, kLandmarkCropScale);
            c.angle += turn * 0.5f;
            const float s = nets->landmarks(look, c).score;
            face_min = std::min<double>(face_min, s), face_mean += s, ++faces;
            for (int b = 0; b < 4; ++b) faces_above[b] += s >= kBars[b];
          }
        const cv::Rect2f fb = cv::boundingRect(face.points);
        const float side = std::max(fb.width, fb.height) * kLandmarkCropScale;
        const cv::Point2f fc(fb.x + fb.width / 2, fb.y + fb.height / 2);
        std::vector<cv::Point2f> centres;
        for (float y = side / 2; y < img.rows - side / 4; y += side / 2)
          for (float x = side / 2; x < img.cols - side / 4; x += side / 2)
            if (cv::norm(cv::Point2f(x, y) - fc) > std::max(fb.width, fb.height) * 1.2f) centres.emplace_back(x, y);
        centres.emplace_back(fc.x, fc.y - fb.height);
        for (const auto& q : centres) {
          const float s = nets->landmarks(img, FaceCrop{q, side, 0.f}).score;
          if (s > other_max)
            worst = std::string(name) + " x" + std::to_string(scale).substr(0, 4) + " at " +
                    std::to_string(cvRound(q.x)) + "," + std::to_string(cvRound(q.y)) + " side " +
                    std::to_string(cvRound(side));
          other_max = std::max<double>(other_max, s), other_mean += s, ++others;
          for (int b = 0; b < 4; ++b) others_above[b] += s >= kBars[b];
        }
      }
    }
  }
  state.counters["faces"] = faces;
  state.counters["face_min"] = face_min;
  state.counters["face_mean"] = face_mean / std::max(1, faces);
  state.counters["others"] = others;
  state.counters["other_max"] = other_max;
  state.counters["other_mean"] = other_mean / std::max(1, others);
  for (int b = 0; b < 4; ++b) {
    const std::string bar = std::to_string(kBars[b]).substr(0, 4);
    state.counters["faces_above_" + bar] = faces_above[b];
    state.counters["others_above_" + bar] = others_above[b];
  }
  state.SetLabel("highest without a face: " + worst);
}
BENCHMARK(BM_LandmarkScores)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
