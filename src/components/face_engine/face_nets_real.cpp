// The real networks: the detector and the landmarker of the model reader library.
#include <filesystem>
#include <stdexcept>

#include "components/face_engine/face_nets_seam.h"
#include "components/model_reader/face_nets.h"

namespace velm::faceeng {
namespace {

// Owns the detector and the landmarker and turns their results into the seam's types; the engine
// sees it only through FaceNets.
class RealFaceNets final : public FaceNets {
 public:
  RealFaceNets(std::unique_ptr<velm::face::FaceDetector> det, std::unique_ptr<velm::face::FaceLandmarker> lm)
      : det_(std::move(det)), lm_(std::move(lm)) {}

  std::vector<FoundFace> detect(const cv::Mat& bgr, float threshold) override {
    std::vector<FoundFace> out;
    // Each detection's box, six key points and score are copied in the detector's own order.
    for (const auto& d : det_->detect(bgr, threshold)) out.push_back({d.box, d.keypoints, d.score});
    return out;
  }

  FacePoints landmarks(const cv::Mat& bgr, const FaceCrop& crop) override {
    velm::face::Landmarks l = lm_->run(bgr, crop.center, crop.size, crop.angle);
    return {std::move(l.points), l.score};
  }

 private:
  std::unique_ptr<velm::face::FaceDetector> det_;
  std::unique_ptr<velm::face::FaceLandmarker> lm_;
};

// Joins `dir` and `name`, and throws naming the whole path when no regular file is there, so a
// missing model file is reported before either network is created.
std::string model_file(const std::string& dir, const char* name) {
  const std::string path = (std::filesystem::path(dir) / name).string();
  if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("model file missing: " + path);
  return path;
}

}  // namespace

bool real_face_nets_built() { return true; }

std::unique_ptr<FaceNets> make_real_face_nets(const std::string& model_dir, int threads) {
  auto det = velm::face::FaceDetector::create(model_file(model_dir, "face_detection_full_range.tflite"),
                                              /*full_range=*/true, threads);
  auto lm = velm::face::FaceLandmarker::create(model_file(model_dir, "face_landmark.tflite"), threads);
  // Either create may hand back null; then nothing is returned, and the one already built is freed
  // with its unique_ptr.
  if (!det || !lm) throw std::runtime_error("the face networks could not be built");
  return std::make_unique<RealFaceNets>(std::move(det), std::move(lm));
}

}  // namespace velm::faceeng
