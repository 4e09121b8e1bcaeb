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
  explicit DnnNetwork(const Model& model);

  // Runs on an NCHW float blob (cv::dnn::blobFromImage); one Mat per model output, holding the
  // values in the model's order with the model's shape.
  std::vector<cv::Mat> forward(const cv::Mat& nchw_blob);

 private:
  cv::dnn::Net net_;
  std::vector<std::string> output_names_;
  std::vector<std::vector<int>> output_shapes_;
};

}  // namespace velm::bench
