#pragma once
// Person segmentation with the selfie segmentation networks, run on the CPU by XNNPACK.
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "components/model_reader/net_builder.h"
#include "outside/segmentation.h"

namespace velm::segmentation {

// The model file for a model selection: 1 the landscape model (256x144), 0 the square one (256x256).
// Throws std::invalid_argument for any other selection.
std::string model_file_name(int model_selection);

class SelfieSegmenter final : public outside::PersonSegmenter {
 public:
  // Reads and builds the network once; throws tflite::ModelError with the reason when the file is
  // missing, corrupt or not the expected kind of model.
  explicit SelfieSegmenter(const std::string& model_path);

  // Frame-sized CV_32F mask in 0..1, higher for person; empty for an empty frame. The frame is
  // 8-bit RGB (three channels).
  cv::Mat process(const cv::Mat& rgb) override;
  // The mask at the network's own size (CV_32F, 0..1) for an 8-bit BGR frame; the colour order is
  // swapped on the shrunk picture, not on the frame.
  cv::Mat mask_for_bgr(const cv::Mat& bgr) override;

  // The three stages of process(), open for measuring.
  cv::Mat preprocess(const cv::Mat& rgb, bool bgr_in = false);  // NCHW float RGB blob of the model's input size
  cv::Mat run_network(const cv::Mat& blob);      // model-sized CV_32F mask
  static cv::Mat upscale(const cv::Mat& mask, cv::Size size);

  cv::Size input_size() const { return {net_.input_width(), net_.input_height()}; }

 private:
  tflite::Network net_;
  cv::Mat coarse_, small_;
};

}  // namespace velm::segmentation
