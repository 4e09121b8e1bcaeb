#pragma once
// The engine's view of the two face networks: a detector that finds face boxes with six key points
// and a landmarker that places 468 points on a face crop. The engine talks to this small interface
// only, so that tests can hand it scripted faces; the real networks sit behind make_real_face_nets.
#include <array>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace velm::faceeng {

// A face the detector found, in image coordinates. Key points: right eye, left eye, nose tip,
// mouth, right ear, left ear (the person's own right and left).
struct FoundFace {
  cv::Rect2f box;
  std::array<cv::Point2f, 6> keypoints;
  float score = 0.f;
};

// 468 face points in image coordinates and the landmarker's confidence that a face is there.
struct FacePoints {
  std::vector<cv::Point2f> points;
  float score = 0.f;
};

// A square face crop: centre, side length and the face's roll in radians (the crop turned by this
// angle shows the face upright).
struct FaceCrop {
  cv::Point2f center;
  float size = 0.f;
  float angle = 0.f;
};

class FaceNets {
 public:
  virtual ~FaceNets() = default;
  // Faces above `threshold`, best first. Not thread-safe: one caller at a time.
  virtual std::vector<FoundFace> detect(const cv::Mat& bgr, float threshold) = 0;
  virtual FacePoints landmarks(const cv::Mat& bgr, const FaceCrop& crop) = 0;
};

// Makes a set of nets; throws std::runtime_error with a reason when it cannot.
using FaceNetsFactory = std::function<std::unique_ptr<FaceNets>()>;

// True when this build holds the network runner (the model reader library).
bool real_face_nets_built();
// The networks from the model files in `model_dir`, each run on `threads` threads. Throws
// std::runtime_error naming the missing file or the reason.
std::unique_ptr<FaceNets> make_real_face_nets(const std::string& model_dir, int threads = 1);

}  // namespace velm::faceeng
