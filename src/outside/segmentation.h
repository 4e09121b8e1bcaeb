#pragma once
// Person segmentation for background replacement.
#include <QObject>
#include <memory>
#include <opencv2/core.hpp>

namespace velm::outside {

inline constexpr const char* kSegmentationName = "mediapipe.selfie_segmentation";

class PersonSegmenter {
 public:
  virtual ~PersonSegmenter() = default;
  // Given a frame-sized 8-bit RGB image: a single-channel CV_32F mask of the same size, higher
  // values meaning person, or an empty Mat when there is none. Throws on failure.
  virtual cv::Mat process(const cv::Mat& rgb) = 0;
};

class SegmentationModule {
 public:
  virtual ~SegmentationModule() = default;
  // model_selection 1 is the landscape model.
  virtual std::unique_ptr<PersonSegmenter> create(int model_selection) = 0;
};

}  // namespace velm::outside

#define VELM_SEGMENTATION_IID "org.velmora.SegmentationModule/1"
Q_DECLARE_INTERFACE(velm::outside::SegmentationModule, VELM_SEGMENTATION_IID)
