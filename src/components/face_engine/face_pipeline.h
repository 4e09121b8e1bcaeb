#pragma once
// The engine behind the FacePipeline contract: loads a face model apart from the frames and swaps
// it in whole, follows faces over the frames and replaces them.
#include <mutex>
#include <string>

#include "components/face_engine/face_model.h"
#include "components/face_engine/face_nets_seam.h"
#include "components/face_engine/face_replacer.h"
#include "components/face_engine/face_tracker.h"
#include "outside/face_engine.h"

namespace velm::faceeng {

struct FrameTimings {
  bool detected = false;
  double detect_ms = 0, landmarks_ms = 0, replace_ms = 0, total_ms = 0;
};

class FaceEnginePipeline final : public FacePipeline {
 public:
  // `factory` makes a set of nets; the loader and the frames each get their own set, made on
  // first use. Nothing heavy happens here.
  FaceEnginePipeline(QString device, FaceNetsFactory factory);

  QString _device_name() const override { return device_; }
  bool load_dfm_model(const QString& path) override;
  QString get_model_info() override;
  bool has_morph() override { return true; }
  bool is_ready() override;
  std::optional<FaceOutput> process_image(const cv::Mat& frame, const FrameParams& params) override;

  // The model frames use now (none before the first good load).
  std::shared_ptr<const FaceModel> model();
  // Where the time of the last frame went.
  FrameTimings last_timings();
  // Forgets the followed faces: the next frame detects anew.
  void reset_tracking();

 private:
  cv::Mat no_face_frame(const cv::Mat& frame, const std::string& action);

  const QString device_;
  const FaceNetsFactory factory_;

  std::mutex model_mu_;  // guards model_ and info_
  std::shared_ptr<const FaceModel> model_;
  std::string info_ = "no model loaded";

  std::mutex load_mu_;  // one load at a time; guards load_nets_
  std::unique_ptr<FaceNets> load_nets_;

  std::mutex frame_mu_;  // one frame at a time; guards everything below
  std::unique_ptr<FaceNets> frame_nets_;
  FaceTracker tracker_;
  FaceReplacer replacer_;
  cv::Mat last_output_;
  FrameTimings timings_;
};

}  // namespace velm::faceeng
