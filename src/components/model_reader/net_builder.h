#pragma once
// Runs a read .tflite model on XNNPACK: the model's operators become one XNNPACK subgraph (NHWC,
// 32-bit floats) that is planned once, when the network is built. Every index, shape and option
// the subgraph is built from is checked against the operator's own arithmetic first, so a model
// that XNNPACK would run past a buffer is refused with a ModelError instead.
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "tflite_model.h"

namespace velm::tflite {

class Network {
 public:
  // Throws ModelError, e.g. "operator X is not supported". `threads` is the number of threads one
  // run uses (1: the caller's thread only, no pool).
  explicit Network(const Model& model, int threads = 1);
  static Network from_file(const std::string& path, int threads = 1);
  Network(Network&&) noexcept;
  Network& operator=(Network&&) noexcept;
  ~Network();

  // The model's input shape, NHWC (e.g. 1, 144, 256, 3).
  const std::vector<int>& input_shape() const { return input_shape_; }
  int input_height() const { return input_shape_.size() == 4 ? input_shape_[1] : 0; }
  int input_width() const { return input_shape_.size() == 4 ? input_shape_[2] : 0; }
  const std::vector<std::vector<int>>& output_shapes() const { return output_shapes_; }
  int threads() const;

  // Runs on an NCHW float blob of the input's size (cv::dnn::blobFromImage); one Mat per model
  // output, holding the values in the model's order with the model's shape.
  std::vector<cv::Mat> forward(const cv::Mat& nchw_blob);
  // Same, from an image of the input size: CV_32FC(C) values as the model wants them.
  std::vector<cv::Mat> forward_image(const cv::Mat& hwc_float);

  // Without copies: write the NHWC input into input_data(), call run(), read output_data(i).
  // The output buffers are overwritten by the next run.
  float* input_data();
  void run();
  const float* output_data(size_t i) const;

  struct Impl;  // the runtime and its buffers, inside net_builder.cpp

 private:
  std::unique_ptr<Impl> impl_;
  std::vector<int> input_shape_;
  std::vector<std::vector<int>> output_shapes_;
};

}  // namespace velm::tflite
