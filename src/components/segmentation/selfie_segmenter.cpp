/*
 * Builds a selfie segmentation network after checking its shapes, then turns a colour frame into a
 * person mask in three stages. preprocess shrinks the frame into a float blob, run_network copies
 * out the input-sized mask, and upscale stretches it back to the frame's size. coarse_ and small_
 * are reused on every call, so one segmenter runs one frame at a time.
 */
#include "components/segmentation/selfie_segmenter.h"

#include <algorithm>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace velm::segmentation {

std::string model_file_name(int model_selection) {
  switch (model_selection) {
    case 0: return "selfie_segmentation.tflite";
    case 1: return "selfie_segmentation_landscape.tflite";
    default: throw std::invalid_argument("unknown segmentation model selection " + std::to_string(model_selection));
  }
}

namespace {

tflite::Network build(const std::string& path) {
  tflite::Network net = tflite::Network::from_file(path);
  const std::vector<int>& in = net.input_shape();
  // Index 0 is the batch and index 3 the channels, so the input is read as one three-channel
  // picture in NHWC order.
  if (in[0] != 1 || in[3] != 3 || net.output_shapes().size() != 1)
    throw tflite::ModelError(path + ": not a segmentation model (it needs one RGB input and one mask output)");
  const std::vector<int>& out = net.output_shapes()[0];
  // The output must match the input's height and width with one channel, so that run_network can
  // read it as an input-sized mask.
  if (out.size() != 4 || out[1] != in[1] || out[2] != in[2] || out[3] != 1)
    throw tflite::ModelError(path + ": not a segmentation model (its output is not one mask of the input size)");
  return net;
}

}  // namespace

SelfieSegmenter::SelfieSegmenter(const std::string& model_path) : net_(build(model_path)) {}

cv::Mat SelfieSegmenter::preprocess(const cv::Mat& rgb, bool bgr_in) {
  if (rgb.type() != CV_8UC3) throw std::invalid_argument("the segmenter needs an 8-bit colour frame");
  // Area averaging when shrinking keeps thin edges from aliasing. OpenCV averages whole-number
  // factors much faster than fractional ones, so a frame is first shrunk by the largest whole
  // factor that divides it exactly (1920x1080 by 5 to 384x216), then by the rest.
  const cv::Size size = input_size();
  const cv::Mat* src = &rgb;
  if (rgb.cols > size.width && rgb.rows > size.height) {
    // k starts at the smallest whole ratio: 1920x1080 into 256x144 gives min(7, 7) = 7. 7 does not
    // divide 1920, but 6 divides both sides, so the frame goes to 320x180 first.
    for (int k = std::min(rgb.cols / size.width, rgb.rows / size.height); k >= 2; --k) {
      // A factor that lands exactly on the input size is passed over, because the final resize
      // makes that same step.
      if (rgb.cols % k != 0 || rgb.rows % k != 0 || (rgb.cols / k == size.width && rgb.rows / k == size.height)) continue;
      cv::resize(rgb, coarse_, cv::Size(rgb.cols / k, rgb.rows / k), 0, 0, cv::INTER_AREA);
      src = &coarse_;
      break;
    }
  }
  // A frame no wider than the input is enlarged, and area averaging only suits shrinking.
  cv::resize(*src, small_, size, 0, 0, src->cols > size.width ? cv::INTER_AREA : cv::INTER_LINEAR);
  return cv::dnn::blobFromImage(small_, 1.0 / 255.0, cv::Size(), cv::Scalar(), bgr_in, false, CV_32F);
}

cv::Mat SelfieSegmenter::run_network(const cv::Mat& blob) {
  const std::vector<cv::Mat> outs = net_.forward(blob);
  // Wraps the first output's floats as an input-sized single-channel image and clones it, so the
  // mask owns its data once outs is gone.
  return cv::Mat(net_.input_height(), net_.input_width(), CV_32F, const_cast<uchar*>(outs[0].ptr())).clone();
}

cv::Mat SelfieSegmenter::upscale(const cv::Mat& mask, cv::Size size) {
  cv::Mat out;
  cv::resize(mask, out, size, 0, 0, cv::INTER_LINEAR);
  return out;
}

cv::Mat SelfieSegmenter::process(const cv::Mat& rgb) {
  if (rgb.empty()) return cv::Mat();
  return upscale(run_network(preprocess(rgb)), rgb.size());
}

cv::Mat SelfieSegmenter::mask_for_bgr(const cv::Mat& bgr) {
  if (bgr.empty()) return cv::Mat();
  return run_network(preprocess(bgr, true));
}

}  // namespace velm::segmentation
