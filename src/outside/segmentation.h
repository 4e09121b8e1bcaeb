#pragma once
// Person segmentation for background replacement.
#include <QObject>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace velm::outside {

inline constexpr const char* kSegmentationName = "mediapipe.selfie_segmentation";

class PersonSegmenter {
 public:
  virtual ~PersonSegmenter() = default;
  // Given a frame-sized 8-bit RGB image: a single-channel CV_32F mask of the same size, higher
  // values meaning person, or an empty Mat when there is none. Throws on failure.
  virtual cv::Mat process(const cv::Mat& rgb) = 0;
  // Given an 8-bit BGR frame: the same kind of mask, at whatever size the segmenter works in
  // (callers scale it to the frame themselves), or an empty Mat. Throws on failure. By default the
  // frame-sized mask of process().
  virtual cv::Mat mask_for_bgr(const cv::Mat& bgr);
};

inline cv::Mat PersonSegmenter::mask_for_bgr(const cv::Mat& bgr) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return process(rgb);
}

class SegmentationModule {
 public:
  virtual ~SegmentationModule() = default;
  // model_selection 1 is the landscape model.
  virtual std::unique_ptr<PersonSegmenter> create(int model_selection) = 0;
};

}  // namespace velm::outside

#define VELM_SEGMENTATION_IID "org.velmora.SegmentationModule/1"
Q_DECLARE_INTERFACE(velm::outside::SegmentationModule, VELM_SEGMENTATION_IID)
