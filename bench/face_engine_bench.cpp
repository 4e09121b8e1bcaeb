// The face engine on the CPU with its real networks: a whole frame at 1280x720 and 1920x1080 with
// one face (following, and with detection), its parts (detection, landmarks, replacement) on one
// and two threads, whole clips (a normal one and a face going out of focus) with their detections
// per 100 frames, the point jitter on a still face, the smallest face found in a 720p frame, and
// the measurements the bars for faces are chosen from.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/face_engine/face_finder.h"
#include "components/face_engine/face_mesh.h"
#include "components/face_engine/face_pipeline.h"
#include "components/face_engine/face_tracker.h"
#include "support/face_clips.h"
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

// Clips made by ffmpeg from the portrait at 1280x720, 150 frames each, run through the engine from
// its first frame: 0, normal footage (the face drifting slowly across the frame and nearer, with
// mild sensor noise); 1, the face going out of focus (blur rising to sigma 10 on a 220 px face over
// 30 frames and staying, strong sensor noise). Counters per frame: wall time, detector time, the
// frames on which the detector ran and those with the face shown (per 100 frames), and how often
// the face came or went in one pass.
void BM_Clip(benchmark::State& state) {
  Engine& e = engine();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  // The clips are files, read frame by frame (a whole one would hold 400 MB); frame_ms times the
  // engine's calls alone (the benchmark's own time holds the decoding too).
  static std::string clips[2];
  const int kind = static_cast<int>(state.range(0));
  if (clips[kind].empty()) {
    const std::string file = e.dir.filePath(kind == 0 ? "normal.avi" : "blur.avi").toStdString();
    const std::string filter =
        kind == 0 ? "[0:v]scale=w='trunc(512*(1+0.001*n)/2)*2':h=-2:eval=frame[s];color=c=gray:s=1280x720:r=15[bg];"
                    "[bg][s]overlay=x='300+2*n':y=60:shortest=1,noise=alls=4:allf=t:all_seed=3"
                  : velm::testing::blur_ramp_filter(1126, 0, -40, 10.0, 30, 25, 9);
    std::string error;
    if (!velm::testing::make_clip(file, {kData + "/astronaut.jpg"}, filter, 150, &error))
      return state.SkipWithError(error.c_str());
    clips[kind] = file;
  }
  velm::FrameParams p;
  double wall = 0, det_ms = 0;
  int n = 0, detected = 0, shown = 0, changes = 0;
  for (auto _ : state) {
    e.pipe->reset_tracking();
    int last = -1;
    velm::testing::each_frame(clips[kind], [&](int, const cv::Mat& f) {
      const double w0 = clock_ms(CLOCK_MONOTONIC);
      auto out = e.pipe->process_image(f, p);
      wall += clock_ms(CLOCK_MONOTONIC) - w0;
      benchmark::DoNotOptimize(out);
      const FrameTimings t = e.pipe->last_timings();
      det_ms += t.detect_ms;
      detected += t.detected;
      const int face = out && out->faces > 0;
      shown += face;
      if (last >= 0 && face != last) ++changes;
      last = face;
      ++n;
    });
  }
  state.counters["frame_ms"] = wall / n;
  state.counters["detect_ms"] = det_ms / n;
  state.counters["detections_per_100"] = 100.0 * detected / n;
  state.counters["shown_per_100"] = 100.0 * shown / n;
  state.counters["changes_per_pass"] = static_cast<double>(changes) / state.iterations();
}
BENCHMARK(BM_Clip)->Arg(0)->Arg(1)->ArgName("blur")->Iterations(3)->Unit(benchmark::kMillisecond);

// A model photograph by number: 0, the demo portrait as it is; 1, the same photograph dim with
// strong contrast (warm hard light: deep shadows, the top far below white); 2, the same turned by
// 25 degrees in space (a photograph whose far side is filled from the mirror image), made here by
// the same turn the look tests' photographs have.
cv::Mat model_photo(int kind, FaceNets& nets) {
  cv::Mat photo = cv::imread(kData + "/grace_hopper.jpg", cv::IMREAD_COLOR);
  if (kind == 1) {
    cv::Mat lut(1, 256, CV_8UC3);
    for (int v = 0; v < 256; ++v) {
      const double x = v / 255.0, y = 0.66 * std::pow(x, 2.6);
      lut.at<cv::Vec3b>(0, v) = cv::Vec3b(cv::saturate_cast<uchar>(255 * y * 0.7), cv::saturate_cast<uchar>(255 * y * 0.9),
                                          cv::saturate_cast<uchar>(255 * y));
    }
    cv::LUT(photo, lut, photo);
  }
  if (kind == 2) {
    // The face's points turned about the vertical axis, the photograph warped along (a flat
    // stand-in for the look tests' turned heads, enough for the far side to be seen edge-on).
    const std::vector<cv::Point2f> pts = largest_face(nets, photo, 0.5f).points;
    if (pts.size() != static_cast<std::size_t>(kMeshPoints)) return {};
    const FacePose pose = fit_pose(pts);
    const float a = 25.f * static_cast<float>(CV_PI) / 180.f;
    const cv::Matx33f turn(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a));
    FacePose turned = pose;
    turned.rotation = pose.rotation * turn;
    std::vector<cv::Point2f> to;
    for (std::size_t i = 0; i < kAverageFace.size(); ++i) to.push_back(pts[i] - pose.project(kAverageFace[i]) + turned.project(kAverageFace[i]));
    cv::Mat map_x(photo.size(), CV_32F), map_y(photo.size(), CV_32F);
    for (int y = 0; y < photo.rows; ++y)
      for (int x = 0; x < photo.cols; ++x) map_x.at<float>(y, x) = static_cast<float>(x), map_y.at<float>(y, x) = static_cast<float>(y);
    for (const auto& t : face_triangles()) {
      if (std::max({t[0], t[1], t[2]}) >= kMeshPoints) continue;
      const cv::Point2f d[3] = {to[t[0]], to[t[1]], to[t[2]]}, s[3] = {pts[t[0]], pts[t[1]], pts[t[2]]};
      map_triangle(d, s, map_x, map_y, nullptr);
    }
    cv::Mat out;
    cv::remap(photo, out, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    photo = out;
  }
  return photo;
}

std::shared_ptr<const FaceModel> model_from(const cv::Mat& photo, FaceNets& nets, const QTemporaryDir& dir,
                                            std::string* error) {
  const std::string file = dir.filePath("model.dfm").toStdString();
  std::vector<uchar> bytes;
  cv::imencode(".png", photo, bytes);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  try {
    return load_face_model(file, nets);
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}

// The replacement step alone on one OpenCV thread, at the default settings ("none"), on the same
// frames, points and model photographs (model_photo: 0 plain, 1 dim with strong contrast, 2 turned,
// args model:0/1/2): clip 0, a head-and-shoulders face in a still 1280x720 frame; clip 1, that face
// swaying and zooming (up to 1.6 times) over 60 frames. The points are found once, before the
// timing. Counters: wall and thread CPU time per call, and the face's height on the first frame.
// Earlier engines are measured by building this file against their sources (bench/compare-old
// COMMIT bench_face_engine --take bench/face_engine_bench.cpp).
void BM_Replace(benchmark::State& state) {
  if (!real_face_nets_built()) return state.SkipWithError("no face network runner in this build");
  const int clip = static_cast<int>(state.range(0)), kind = static_cast<int>(state.range(1));
  static std::unique_ptr<FaceNets> nets = make_real_face_nets(kModels);
  const cv::Mat photo = model_photo(kind, *nets);
  if (photo.empty()) return state.SkipWithError("no face on the model photograph");
  QTemporaryDir dir;
  std::string error;
  const std::shared_ptr<const FaceModel> model = model_from(photo, *nets, dir, &error);
  if (!model) return state.SkipWithError(error.c_str());
  // The portrait at 2.2 times, its upper 720 rows in the middle of the frame.
  cv::Mat still(size_for(720), CV_8UC3, cv::Scalar(90, 95, 100)), big;
  cv::resize(portrait(), big, cv::Size(), 2.2, 2.2, cv::INTER_AREA);
  const int w = std::min(big.cols, still.cols), h = std::min(big.rows, still.rows);
  big(cv::Rect(0, 0, w, h)).copyTo(still(cv::Rect((still.cols - w) / 2, 0, w, h)));
  std::vector<cv::Mat> frames;
  for (int i = 0; i < (clip ? 60 : 1); ++i) {
    const double t = i / 59.0;
    cv::Matx23d m = cv::getRotationMatrix2D(cv::Point2f(640, 360), 8.0 * std::sin(2 * CV_PI * 1.5 * t),
                                            1.0 + 0.3 * (1 - std::cos(2 * CV_PI * t)));
    m(0, 2) += 90.0 * std::sin(2 * CV_PI * t);
    cv::Mat f;
    cv::warpAffine(still, f, m, still.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    frames.push_back(std::move(f));
  }
  std::vector<std::vector<cv::Point2f>> points;
  for (const cv::Mat& f : frames) {
    points.push_back(largest_face(*nets, f, 0.5f).points);
    if (points.back().size() != static_cast<std::size_t>(kMeshPoints)) return state.SkipWithError("no face found");
  }
  velm::FrameParams p;
  FaceReplacer replacer;
  cv::setNumThreads(1);
  cv::Mat out;
  // (The first call prepares the model's texture: not timed.)
  frames[0].copyTo(out);
  replacer.replace(model, points[0], p, out);
  double cpu = 0, wall = 0;
  std::size_t k = 0;
  for (auto _ : state) {
    const std::size_t i = k++ % frames.size();
    state.PauseTiming();
    frames[i].copyTo(out);
    state.ResumeTiming();
    const double c0 = velm::bench::thread_cpu_ms(), w0 = clock_ms(CLOCK_MONOTONIC);
    replacer.next_frame();
    replacer.replace(model, points[i], p, out);
    cpu += velm::bench::thread_cpu_ms() - c0;
    wall += clock_ms(CLOCK_MONOTONIC) - w0;
    benchmark::DoNotOptimize(out.data);
  }
  cv::setNumThreads(-1);
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["replace_ms"] = wall / n;
  state.counters["cpu_ms"] = cpu / n;
  state.counters["face_px"] = cv::boundingRect(points[0]).height;
}
BENCHMARK(BM_Replace)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->ArgNames({"clip", "model"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// What a model costs before its first face (model_photo: 0 plain, 1 dim with strong contrast, 2
// turned; on one OpenCV thread; wall time): "load_ms" reading the file, finding the face and its
// points and preparing the model (its masks), with the networks already made; "first_ms" the first
// replacement with it (which prepares its texture) beyond a following one, on a still 720p frame.
void BM_ModelLoad(benchmark::State& state) {
  if (!real_face_nets_built()) return state.SkipWithError("no face network runner in this build");
  static std::unique_ptr<FaceNets> nets = make_real_face_nets(kModels);
  const cv::Mat photo = model_photo(static_cast<int>(state.range(0)), *nets);
  if (photo.empty()) return state.SkipWithError("no face on the model photograph");
  const cv::Mat frame = frame_with_face(size_for(720), 1.0);
  const std::vector<cv::Point2f> points = largest_face(*nets, frame, 0.5f).points;
  if (points.size() != static_cast<std::size_t>(kMeshPoints)) return state.SkipWithError("no face found");
  QTemporaryDir dir;
  velm::FrameParams p;
  cv::setNumThreads(1);
  double load = 0, first = 0;
  for (auto _ : state) {
    std::string error;
    const double l0 = clock_ms(CLOCK_MONOTONIC);
    const std::shared_ptr<const FaceModel> model = model_from(photo, *nets, dir, &error);
    load += clock_ms(CLOCK_MONOTONIC) - l0;
    if (!model) return state.SkipWithError(error.c_str());
    FaceReplacer replacer;
    cv::Mat out = frame.clone();
    const double f0 = clock_ms(CLOCK_MONOTONIC);
    replacer.replace(model, points, p, out);
    const double f1 = clock_ms(CLOCK_MONOTONIC);
    frame.copyTo(out);
    const double f2 = clock_ms(CLOCK_MONOTONIC);
    replacer.next_frame();
    replacer.replace(model, points, p, out);
    first += (f1 - f0) - (clock_ms(CLOCK_MONOTONIC) - f2);
    benchmark::DoNotOptimize(out.data);
  }
  cv::setNumThreads(-1);
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["load_ms"] = load / n;
  state.counters["first_ms"] = first / n;
}
BENCHMARK(BM_ModelLoad)->Arg(0)->Arg(1)->Arg(2)->ArgName("model")->Unit(benchmark::kMillisecond)->MinTime(2.0);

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

// `img` with sensor-like noise of standard deviation `sigma` (seeded).
cv::Mat with_noise(const cv::Mat& img, double sigma, int seed) {
  cv::Mat noise(img.size(), CV_16SC3), out;
  cv::RNG(seed).fill(noise, cv::RNG::NORMAL, 0, sigma);
  img.convertTo(out, CV_16SC3);
  out += noise;
  out.convertTo(out, CV_8UC3);
  return out;
}

// A picture as it is, darkened, blurred, noisy and heavily compressed.
std::vector<cv::Mat> hard_looks(const cv::Mat& img) {
  std::vector<cv::Mat> looks(5);
  looks[0] = img;
  img.convertTo(looks[1], -1, 0.4);
  cv::GaussianBlur(img, looks[2], cv::Size(0, 0), 2.0);
  looks[3] = with_noise(img, 12, 3);
  std::vector<std::uint8_t> jpg;
  cv::imencode(".jpg", img, jpg, {cv::IMWRITE_JPEG_QUALITY, 8});
  looks[4] = cv::imdecode(jpg, cv::IMREAD_COLOR);
  return looks;
}

// The three test portraits at four sizes (the smallest face about 25 pixels), each with the face
// found on it.
void each_portrait_size(FaceNets& nets,
                        const std::function<void(const char*, double, const cv::Mat&, const FacePoints&)>& fn) {
  for (const char* name : {"astronaut.jpg", "camera.jpg", "grace_hopper.jpg"}) {
    const cv::Mat photo = cv::imread(kData + "/" + name, cv::IMREAD_COLOR);
    for (double scale : {0.25, 0.6, 1.0, 1.5}) {
      cv::Mat img;
      cv::resize(photo, img, cv::Size(), scale, scale, cv::INTER_AREA);
      const FacePoints face = largest_face(nets, img, 0.5f);
      if (!face.points.empty()) fn(name, scale, img, face);
    }
  }
}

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
    each_portrait_size(*nets, [&](const char* name, double scale, const cv::Mat& img, const FacePoints& face) {
      // The face as found, darkened, blurred, noisy and heavily compressed; the crop turned a
      // little off the face's roll.
      for (const cv::Mat& look : hard_looks(img))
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
    });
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

// The rule for showing a new face, measured on what the detector finds (at the default threshold
// 0.5, frames scaled to 640 as the engine does): real faces (the three test portraits at four
// sizes, as they are, darkened, blurred, noisy, compressed and out of focus with strong noise),
// the portraits' other finds, and every find in Debian's street clip (vtest.avi: pedestrians seen
// from above, heads of 15-30 px from the back, the side or the front, none to be replaced). Per
// rule, how many finds it would show: "one_pass" the first landmark pass at 0.9 (the rule before),
// "two_pass" both passes at 0.9 (the rule now), "det_0.75" the first pass and a detector score of
// 0.75, "size_32" the first pass and a face of 32 px or more.
void BM_NewFaceRule(benchmark::State& state) {
  if (!real_face_nets_built()) return state.SkipWithError("no face network runner in this build");
  auto nets = make_real_face_nets(kModels);
  static constexpr const char* kRules[4] = {"one_pass", "two_pass", "det_0.75", "size_32"};
  struct Tally {
    int finds = 0;
    int shown[4] = {};
    double best_second = 0;  // the highest second-pass score among finds the first pass let through
  } faces, others, street;
  auto count = [&](Tally& t, FaceNets& n, const cv::Mat& img, const FoundFace& f) {
    const DetectionLandmarks l = landmarks_twice(n, img, f);
    const bool first = l.first.points.size() == 468u && l.first.score >= kMinLandmarkScore;
    const cv::Rect2f b = l.first.points.empty() ? cv::Rect2f() : cv::Rect2f(cv::boundingRect(l.first.points));
    const bool rules[4] = {first, sure_new_face(l), first && f.score >= 0.75f,
                           first && std::max(b.width, b.height) >= 32.f};
    ++t.finds;
    for (int r = 0; r < 4; ++r) t.shown[r] += rules[r];
    if (first) t.best_second = std::max<double>(t.best_second, l.refined.score);
  };
  for (auto _ : state) {
    each_portrait_size(*nets, [&](const char*, double, const cv::Mat& img, const FacePoints& truth) {
      const cv::Rect2f tb = cv::boundingRect(truth.points);
      std::vector<cv::Mat> looks = hard_looks(img);
      // Out of focus: blur of 4.5% of the face's size (sigma 10 on a 220 px face), strong noise.
      cv::Mat blurred;
      cv::GaussianBlur(img, blurred, cv::Size(0, 0), 0.045 * std::max(tb.width, tb.height));
      looks.push_back(with_noise(blurred, 16, 5));
      for (const cv::Mat& look : looks)
        for (const FoundFace& f : detect_all_views(*nets, look, 0.5f, 640)) {
          const cv::Point2f c(f.box.x + f.box.width / 2, f.box.y + f.box.height / 2);
          count(tb.contains(c) ? faces : others, *nets, look, f);
        }
    });
    cv::VideoCapture cap(velm::testing::kSampleVideoDir + "/vtest.avi");
    if (!cap.isOpened()) return state.SkipWithError("no vtest.avi: install opencv-doc (scripts/install-deps)");
    cv::Mat f;
    while (cap.read(f))
      for (const FoundFace& d : detect_all_views(*nets, f, 0.5f, 640)) count(street, *nets, f, d);
  }
  for (const auto& [name, t] : {std::pair{"face", &faces}, std::pair{"other", &others}, std::pair{"street", &street}}) {
    state.counters[std::string(name) + "_finds"] = t->finds;
    for (int r = 0; r < 4; ++r) state.counters[std::string(name) + "_" + kRules[r]] = t->shown[r];
    state.counters[std::string(name) + "_best_second"] = t->best_second;
  }
}
BENCHMARK(BM_NewFaceRule)->Iterations(1)->Unit(benchmark::kMillisecond);

// The signs of a hard cut, measured on a followed face (its points from the crop the previous
// points give, found afresh when the landmarks lose it): from one frame to the next, how alike the
// face's crop looks (look_likeness) and how much its size changes. Following: the animated clip
// away from its cuts, and clips made by ffmpeg (a pan, a zoom, the face going out of focus with
// strong noise). Cuts: the animated clip's three (frames 98, 154, 200) and a cut from a small to a
// twice larger face at the same place ("cuts": those where the landmarks keep a face in the old
// place). The engine takes a likeness below kCutLikeness, or a size change beyond kCutGrowth, for a
// cut.
void BM_CutSigns(benchmark::State& state) {
  if (!real_face_nets_built()) return state.SkipWithError("no face network runner in this build");
  auto nets = make_real_face_nets(kModels);
  QTemporaryDir dir;
  double follow_min_like = 1, follow_max_grow = 1, cut_max_like = -1, cut_min_grow = 10;
  int follow_frames = 0, cuts = 0, cuts_lost = 0;
  auto run = [&](const std::string& file, const std::vector<int>& cut_at) {
    std::vector<cv::Point2f> pts;
    cv::Mat look;
    return velm::testing::each_frame(file, [&](int n, const cv::Mat& frame) {
      FacePoints now;
      if (!pts.empty()) now = nets->landmarks(frame, crop_from_points(pts, kLandmarkCropScale));
      const bool cut = std::find(cut_at.begin(), cut_at.end(), n) != cut_at.end();
      // (The frames right after a cut, where this plain follower's face grows into the new shot's,
      // are neither.)
      const bool settling = std::any_of(cut_at.begin(), cut_at.end(), [&](int c) {
        return n > c && n <= c + 4;
      });
      if (now.points.empty() || now.score < kKeepLandmarkScore) {
        if (cut) ++cuts_lost;  // the landmarks lose the old face at once: no sign needed
        now = largest_face(*nets, frame, 0.5f);
        pts = now.points;
        look = pts.empty() ? cv::Mat() : face_look(frame, crop_from_points(pts, kLandmarkCropScale));
        return;
      }
      const auto side = [](const std::vector<cv::Point2f>& q) {
        const cv::Rect2f b = cv::boundingRect(q);
        return std::max(b.width, b.height);
      };
      const double grow = side(now.points) / side(pts);
      const cv::Mat l = face_look(frame, crop_from_points(now.points, kLandmarkCropScale));
      const double like = look_likeness(look, l);
      const double change = std::max(grow, 1 / grow);
      if (cut) {
        ++cuts;
        cut_max_like = std::max(cut_max_like, like);
        cut_min_grow = std::min(cut_min_grow, change);
      } else if (!settling) {
        ++follow_frames;
        follow_min_like = std::min(follow_min_like, like);
        follow_max_grow = std::max(follow_max_grow, change);
      }
      pts = now.points;
      look = l;
    });
  };
  for (auto _ : state) {
    if (run(velm::testing::kSampleVideoDir + "/Megamind.avi", {98, 154, 200}) == 0)
      return state.SkipWithError("no Megamind.avi: install opencv-doc (scripts/install-deps)");
    const std::string astro = kData + "/astronaut.jpg";
    const std::string bg = "color=c=gray:s=1280x720:r=15";
    const std::vector<std::pair<std::string, std::vector<int>>> made = {
        {"[0:v]null[p];" + bg + "[bg];[bg][p]overlay=x='100+12*n':y=80:shortest=1", {}},
        {"[0:v]scale=w='trunc(384*(1+0.03*n)/2)*2':h=-2:eval=frame[s];" + bg + "[bg];[bg][s]overlay=x=400:y=40:shortest=1",
         {}},
        {velm::testing::blur_ramp_filter(1126, 0, -40, 10.0, 30, 25, 9), {}},
        {"[0:v]split[s0][s1];" + bg + ",trim=end_frame=12[b0];[b0][s0]overlay=x=414:y=176:shortest=1[a];"
         "[s1]scale=1024:1024[big];" + bg + ",trim=end_frame=12[b1];[b1][big]overlay=x=189:y=53:shortest=1[b];"
         "[a][b]concat=n=2:v=1",
         {12}},
    };
    int i = 0;
    for (const auto& [filter, cut_at] : made) {
      std::string error;
      const std::string file = dir.filePath(QString("c%1.avi").arg(i++)).toStdString();
      if (!velm::testing::make_clip(file, {astro}, filter, cut_at.empty() ? 45 : 24, &error))
        return state.SkipWithError(error.c_str());
      run(file, cut_at);
    }
  }
  state.counters["follow_frames"] = follow_frames;
  state.counters["follow_min_likeness"] = follow_min_like;
  state.counters["follow_max_size_change"] = follow_max_grow;
  state.counters["cuts"] = cuts;
  state.counters["cuts_lost_at_once"] = cuts_lost;
  state.counters["cut_max_likeness"] = cut_max_like;
  state.counters["cut_min_size_change"] = cut_min_grow;
}
BENCHMARK(BM_CutSigns)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
