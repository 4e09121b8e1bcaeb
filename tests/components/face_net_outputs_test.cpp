// What the face networks' outputs may be, from network files whose outputs the test sets: points
// and boxes that are NaN, infinite or far away give no face (and so never reach the engine's
// arithmetic); a detector reporting every anchor gives a bounded number of faces.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <opencv2/imgcodecs.hpp>

#include "components/face_engine/face_model.h"
#include "components/face_engine/face_pipeline.h"
#include "components/model_reader/face_nets.h"
#include "support/face_net_files.h"

namespace velm::face {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class NetFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::vector<std::uint8_t>& b) {
    const std::string path = dir_.filePath(QString::fromStdString(name)).toStdString();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return path;
  }
  QTemporaryDir dir_;
  const cv::Mat frame_ = cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 110, 130));
};

std::vector<float> grid_with(int index, float value) {
  std::vector<float> p = testing::grid_points();
  p[static_cast<std::size_t>(index)] = value;
  return p;
}

TEST_F(NetFiles, LandmarksThatAreNotFiniteOrFarAwayGiveNoFace) {
  // The control: a file giving a face on a grid; its points are where the crop puts them.
  auto good = FaceLandmarker::create(write("good.tflite", testing::constant_landmarker(testing::grid_points(), 6.f)));
  const Landmarks lm = good->run(frame_, {320, 240}, 200, 0.f);
  ASSERT_EQ(lm.points.size(), 468u);
  EXPECT_GT(lm.score, 0.99f);
  EXPECT_NEAR(lm.points[0].x, 320 - 100 + 40 * 200 / 192.f, 1e-3);
  struct Case {
    const char* name;
    std::vector<float> points;
    float flag;
  };
  const std::vector<Case> cases = {
      {"x NaN", grid_with(3 * 100, kNaN), 6.f},
      {"y infinite", grid_with(3 * 200 + 1, kInf), 6.f},
      {"x minus infinite", grid_with(3 * 467, -kInf), 6.f},
      {"y 1e30", grid_with(3 * 5 + 1, 1e30f), 6.f},
      {"x three crops away", grid_with(3 * 50, 3 * 192.f), 6.f},
      {"y two crops before", grid_with(3 * 60 + 1, -2 * 192.f), 6.f},
      {"flag NaN", testing::grid_points(), kNaN},
      {"flag infinite", testing::grid_points(), kInf},
  };
  for (const Case& c : cases) {
    auto net = FaceLandmarker::create(write("lm.tflite", testing::constant_landmarker(c.points, c.flag)));
    const Landmarks l = net->run(frame_, {320, 240}, 200, 0.3f);
    EXPECT_TRUE(l.points.empty()) << c.name;
    EXPECT_EQ(l.score, 0.f) << c.name;
  }
  // Good points of a crop asked for far outside the picture, or with a size or place that is not
  // a number, are no face either.
  for (const auto& [centre, size] : {std::pair{cv::Point2f(1e7f, 240), 200.f}, std::pair{cv::Point2f(320, -1e6f), 200.f},
                                     std::pair{cv::Point2f(kNaN, 240), 200.f}, std::pair{cv::Point2f(320, 240), kInf}}) {
    const Landmarks l = good->run(frame_, centre, size, 0.f);
    EXPECT_TRUE(l.points.empty()) << centre << " " << size;
    EXPECT_EQ(l.score, 0.f);
  }
}

TEST_F(NetFiles, DetectionsThatAreNotFiniteOrFarAwayAreLeftOut) {
  // Small boxes on every anchor, all sure: the detector keeps the best kMaxDetections of them.
  const std::array<float, 16> small = {0, 0, 2, 2, -1, 0, 1, 0, 0, 0, 0, 1, -1, 0, 1, 0};
  auto every_anchor = FaceDetector::create(write("all.tflite", testing::constant_detector(small, 6.f)), true);
  const std::vector<Detection> all = every_anchor->detect(frame_, 0.5f);
  EXPECT_EQ(all.size(), 32u);  // FaceDetector::kMaxDetections
  for (const Detection& d : all) {
    EXPECT_TRUE(std::isfinite(d.box.x) && std::isfinite(d.box.width) && d.box.width > 0) << d.box;
    EXPECT_TRUE(cv::Rect2f(0, 0, 640, 480).contains(d.box.tl())) << d.box;
  }
  auto with = [&](int i, float v) {
    std::array<float, 16> b = small;
    b[static_cast<std::size_t>(i)] = v;
    return b;
  };
  struct Case {
    const char* name;
    std::array<float, 16> box;
    float score;
  };
  const std::vector<Case> cases = {
      {"centre NaN", with(0, kNaN), 6.f},
      {"centre far", with(1, 1e9f), 6.f},
      {"width infinite", with(2, kInf), 6.f},
      {"height NaN", with(3, kNaN), 6.f},
      {"width negative", with(2, -4.f), 6.f},
      {"width a million", with(2, 1e6f), 6.f},
      {"key point NaN", with(9, kNaN), 6.f},
      {"key point infinite", with(14, -kInf), 6.f},
      {"key point far", with(4, -1e5f), 6.f},
      {"score NaN", small, kNaN},
  };
  for (const Case& c : cases) {
    auto det = FaceDetector::create(write("det.tflite", testing::constant_detector(c.box, c.score)), true);
    EXPECT_TRUE(det->detect(frame_, 0.5f).empty()) << c.name;
  }
}

// The engine with the real detector and a landmark file that gives NaN: a model photograph shows
// no face, and a frame counts none (and is handed back unchanged).
TEST_F(NetFiles, AnEngineWhoseLandmarksAreNaNFindsNoFace) {
  if (!faceeng::real_face_nets_built()) GTEST_SKIP() << "this build has no face network runner";
  namespace fs = std::filesystem;
  const fs::path bad = fs::path(dir_.path().toStdString()) / "bad_nets";
  fs::create_directories(bad);
  fs::copy_file(fs::path(VELM_MODEL_DIR) / "face_detection_full_range.tflite", bad / "face_detection_full_range.tflite");
  std::vector<float> nan_points = testing::grid_points();
  for (std::size_t i = 0; i < nan_points.size(); i += 7) nan_points[i] = kNaN;
  write("bad_nets/face_landmark.tflite", testing::constant_landmarker(nan_points, 8.f));
  const std::string portrait = std::string(VELM_TEST_DATA_DIR) + "/grace_hopper.jpg";

  auto nets = faceeng::make_real_face_nets(bad.string());
  try {
    faceeng::load_face_model(portrait, *nets);
    ADD_FAILURE() << "a model loaded with NaN face points";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no face found in grace_hopper.jpg");
  }

  // The model loads with the real networks; the frames are then run with the NaN landmarks.
  int made = 0;
  faceeng::FaceEnginePipeline engine("CPU", [&made, bad] {
    return faceeng::make_real_face_nets(made++ == 0 ? std::string(VELM_MODEL_DIR) : bad.string());
  });
  ASSERT_TRUE(engine.load_dfm_model(QString::fromStdString(portrait)));
  const cv::Mat frame = cv::imread(std::string(VELM_TEST_DATA_DIR) + "/astronaut.jpg", cv::IMREAD_COLOR);
  for (int i = 0; i < 3; ++i) {
    const std::optional<FaceOutput> out = engine.process_image(frame, FrameParams{});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->faces, 0);
    EXPECT_EQ(cv::norm(out->image, frame, cv::NORM_INF), 0.0);
  }
}

}  // namespace
}  // namespace velm::face
