// Face detection and landmarks on a real portrait, and on pictures without a face.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/model_reader/face_nets.h"

namespace velm::face {
namespace {

const std::string kModels = VELM_MODEL_DIR;

cv::Mat astronaut() { return cv::imread(std::string(VELM_TEST_DATA_DIR) + "/astronaut.jpg"); }

// The face in the 512x512 portrait, drawn by hand around brows, cheeks and chin.
const cv::Rect2f kFace(170, 70, 115, 115);

cv::Point2f centre(const cv::Rect2f& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

void expect_face(const Detection& d, const cv::Rect2f& face) {
  EXPECT_GT(d.score, 0.75f);
  // The box lies on the face: large overlap, centres close.
  EXPECT_GT(iou(d.box, face), 0.5f) << d.box;
  EXPECT_LT(cv::norm(centre(d.box) - centre(face)), face.width * 0.2);
  const auto& k = d.keypoints;
  for (const cv::Point2f& p : k) EXPECT_TRUE(d.box.contains(p) || cv::norm(p - centre(d.box)) < d.box.width) << p;
  // Right eye (on the image's left) and left eye level, above the nose, above the mouth.
  EXPECT_LT(k[0].x, k[1].x);
  EXPECT_LT(std::abs(k[0].y - k[1].y), face.height * 0.15);
  EXPECT_LT(std::max(k[0].y, k[1].y), k[2].y);
  EXPECT_LT(k[2].y, k[3].y);
  EXPECT_GT(k[2].x, k[0].x);
  EXPECT_LT(k[2].x, k[1].x);
  // Ears outside the eyes.
  EXPECT_LT(k[4].x, k[0].x);
  EXPECT_GT(k[5].x, k[1].x);
}

class Detector : public ::testing::TestWithParam<bool> {};

TEST_P(Detector, FindsTheOneFaceInThePortrait) {
  const bool full = GetParam();
  auto det = FaceDetector::create(kModels + (full ? "/face_detection_full_range.tflite" : "/face_detection_short_range.tflite"), full);
  EXPECT_EQ(det->input_size(), full ? 192 : 128);
  EXPECT_EQ(det->anchor_count(), full ? 2304u : 896u);
  const cv::Mat img = astronaut();
  ASSERT_FALSE(img.empty());
  const auto faces = det->detect(img, 0.5f);
  ASSERT_EQ(faces.size(), 1u);
  expect_face(faces[0], kFace);

  // A wide frame (letterboxed top and bottom), the portrait placed right of centre; the
  // short-range model wants the face larger in the frame.
  const cv::Size frame = full ? cv::Size(1280, 720) : cv::Size(640, 512);
  const cv::Point at = full ? cv::Point(600, 100) : cv::Point(100, 0);
  cv::Mat wide(frame, CV_8UC3, cv::Scalar(40, 40, 40));
  img.copyTo(wide(cv::Rect(at, img.size())));
  const auto in_wide = det->detect(wide, 0.5f);
  ASSERT_EQ(in_wide.size(), 1u);
  expect_face(in_wide[0], cv::Rect2f(kFace.x + at.x, kFace.y + at.y, kFace.width, kFace.height));

  // No face: a flat picture and noise.
  EXPECT_TRUE(det->detect(cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128)), 0.5f).empty());
  cv::Mat noise(480, 640, CV_8UC3);
  cv::RNG(3).fill(noise, cv::RNG::UNIFORM, 0, 256);
  EXPECT_TRUE(det->detect(noise, 0.5f).empty());
  EXPECT_TRUE(det->detect(cv::Mat(), 0.5f).empty());
}

INSTANTIATE_TEST_SUITE_P(Ranges, Detector, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FullRange" : "ShortRange"; });

TEST(FaceDetector, WrongModelIsRefusedWithAReason) {
  try {
    FaceDetector::create(kModels + "/face_detection_short_range.tflite", true);
    FAIL() << "took the short-range model for the full-range one";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("not a full-range face detector"), std::string::npos) << e.what();
  }
  EXPECT_THROW(FaceDetector::create(kModels + "/selfie_segmentation_landscape.tflite", false), std::runtime_error);
  EXPECT_THROW(FaceDetector::create(kModels + "/missing.tflite", false), std::runtime_error);
  EXPECT_THROW(FaceLandmarker::create(kModels + "/face_detection_full_range.tflite"), std::runtime_error);
}

TEST(FaceLandmarker, PointsLieOnTheFaceAlsoWhenTurned) {
  auto lm = FaceLandmarker::create(kModels + "/face_landmark.tflite");
  const cv::Mat img = astronaut();
  const cv::Point2f c = centre(kFace);
  const Landmarks upright = lm->run(img, c, kFace.width * 1.5f, 0.f);
  ASSERT_EQ(upright.points.size(), 468u);
  EXPECT_GT(upright.score, 0.9f);
  const cv::Rect2f loose(kFace.x - 15, kFace.y - 30, kFace.width + 30, kFace.height + 45);
  for (const cv::Point2f& p : upright.points) EXPECT_TRUE(loose.contains(p)) << p;
  // Point 1 is the nose tip, 152 the chin, 10 the top of the forehead: in that order downwards.
  EXPECT_LT(upright.points[10].y, upright.points[1].y);
  EXPECT_LT(upright.points[1].y, upright.points[152].y);

  // The portrait turned by 30 degrees about the face centre: told the angle, the landmarker
  // finds the same points, turned.
  const double deg = 30.0;
  const cv::Mat rot = cv::getRotationMatrix2D(c - cv::Point2f(0.5f, 0.5f), -deg, 1.0);  // clockwise on screen
  cv::Mat turned;
  cv::warpAffine(img, turned, rot, img.size());
  const float angle = static_cast<float>(deg * CV_PI / 180.0);
  const Landmarks t = lm->run(turned, c, kFace.width * 1.5f, angle);
  ASSERT_EQ(t.points.size(), 468u);
  EXPECT_GT(t.score, 0.9f);
  double worst = 0;
  for (size_t i = 0; i < 468; ++i) {
    const cv::Point2f d = upright.points[i] - c;
    const cv::Point2f want(c.x + d.x * std::cos(angle) - d.y * std::sin(angle), c.y + d.x * std::sin(angle) + d.y * std::cos(angle));
    worst = std::max(worst, cv::norm(t.points[i] - want));
  }
  EXPECT_LT(worst, 6.0);
}

TEST(FaceLandmarker, NoFaceGivesALowScore) {
  auto lm = FaceLandmarker::create(kModels + "/face_landmark.tflite");
  EXPECT_LT(lm->run(cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128)), {320, 240}, 200, 0).score, 0.1f);
  cv::Mat noise(480, 640, CV_8UC3);
  cv::RNG(5).fill(noise, cv::RNG::UNIFORM, 0, 256);
  EXPECT_LT(lm->run(noise, {320, 240}, 200, 0).score, 0.1f);
  // The portrait's background, away from the face.
  EXPECT_LT(lm->run(astronaut(), {440, 120}, 120, 0).score, 0.5f);
  EXPECT_TRUE(lm->run(cv::Mat(), {0, 0}, 10, 0).points.empty());
}

}  // namespace
}  // namespace velm::face
