#pragma once
// Face detection (short- and full-range detectors) and the 468-point face landmark network, read
// from their .tflite files and run on XNNPACK.
//
// Coordinates are continuous image coordinates: pixel (i, j) covers [i, i+1) x [j, j+1).
#include <array>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "components/model_reader/net_builder.h"

namespace velm::face {

struct Detection {  // in the coordinates of the image passed to detect()
  cv::Rect2f box;
  std::array<cv::Point2f, 6> keypoints;  // right eye, left eye, nose tip, mouth, right ear, left ear (model order)
  float score = 0.f;
};

class FaceDetector {  // not thread-safe; one per thread/pipeline
 public:
  // Throws std::runtime_error with a clear reason. full_range true: face_detection_full_range.tflite
  // (192x192), false: short range (128x128). `threads`: threads one detection uses.
  static std::unique_ptr<FaceDetector> create(const std::string& model_path, bool full_range, int threads = 1);

  // Letterboxes the BGR image to the model input, runs it, decodes boxes and key points from the
  // anchors, merges overlapping boxes (weighted non-maximum suppression); sorted by score, at
  // most kMaxDetections. An anchor whose score, box or key points are not finite, or lie far
  // outside the model's input, is left out.
  std::vector<Detection> detect(const cv::Mat& bgr, float threshold);
  static constexpr size_t kMaxDetections = 32;

  int input_size() const { return size_; }
  size_t anchor_count() const { return anchors_.size(); }

 private:
  FaceDetector(tflite::Network net, std::vector<cv::Point2f> anchors, int size);

  tflite::Network net_;
  std::vector<cv::Point2f> anchors_;  // anchor centres, 0..1 of the model input
  int size_;
  cv::Mat letterbox_, rgb_;
};

struct Landmarks {
  std::vector<cv::Point2f> points;  // 468 points in image coordinates (empty on failure)
  std::vector<float> depth;         // each point's depth in image pixels, smaller nearer the camera
  float score = 0.f;                // face presence, 0..1 (sigmoid of the model's face flag)
};

class FaceLandmarker {
 public:
  static std::unique_ptr<FaceLandmarker> create(const std::string& model_path, int threads = 1);

  // Crops a square of side `size` centred on `center`, rotated by `angle` radians (the face
  // upright in the crop), resizes it to 192x192, runs the net and maps the points back to image
  // coordinates. `angle` is the direction of the face's eye line in the image (atan2(dy, dx), y
  // down, from the eye on the image's left to the eye on its right): 0 for an upright face.
  // Points that are not finite, or lie far outside the crop or the image, give no points and
  // score 0: the network's output is not trusted blindly.
  Landmarks run(const cv::Mat& bgr, cv::Point2f center, float size, float angle);

  // Crop pixel (continuous) -> image point, for the last run's crop.
  static cv::Point2f crop_to_image(cv::Point2f p, cv::Point2f center, float size, float angle, int crop);

 private:
  explicit FaceLandmarker(tflite::Network net);

  tflite::Network net_;
  cv::Mat crop_, rgb_;
};

// Intersection over union of two boxes.
float iou(const cv::Rect2f& a, const cv::Rect2f& b);

}  // namespace velm::face
