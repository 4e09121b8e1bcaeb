#pragma once
// The program's earlier runner, kept for the benchmarks only: builds an OpenCV network from a read
// .tflite model, layer by layer. Tensors of four dimensions
// live in OpenCV's NCHW order inside the network; the network's outputs come back in the model's
// own (NHWC) order and shape.
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "components/model_reader/tflite_model.h"

namespace velm::bench {

using tflite::Model;
using tflite::ModelError;

class DnnNetwork {
 public:
  // Throws ModelError, e.g. "operator X is not supported".
  explicit DnnNetwork(const Model& model, bool opencl = false);
  static DnnNetwork from_file(const std::string& path, bool opencl = false);

  // The model's input shape, NHWC (e.g. 1, 144, 256, 3).
  const std::vector<int>& input_shape() const { return input_shape_; }
  int input_height() const { return input_shape_.size() == 4 ? input_shape_[1] : 0; }
  int input_width() const { return input_shape_.size() == 4 ? input_shape_[2] : 0; }
  const std::vector<std::vector<int>>& output_shapes() const { return output_shapes_; }

  // Runs on an NCHW float blob (cv::dnn::blobFromImage); one Mat per model output, holding the
  // values in the model's order with the model's shape.
  std::vector<cv::Mat> forward(const cv::Mat& nchw_blob);
  // Same, from an image of the input size: CV_32FC(C) values as the model wants them.
  std::vector<cv::Mat> forward_image(const cv::Mat& hwc_float);

  cv::dnn::Net& net() { return net_; }

 private:
  cv::dnn::Net net_;
  std::vector<int> input_shape_;
  std::vector<std::string> output_names_;
  std::vector<std::vector<int>> output_shapes_;
};

}  // namespace velm::bench
