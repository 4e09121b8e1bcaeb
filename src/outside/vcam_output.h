#pragma once
// The virtual-camera output: opens a camera device of a given size and takes BGR frames.
#include <QObject>
#include <QString>
#include <memory>
#include <opencv2/core.hpp>

namespace velm::outside {

inline constexpr const char* kVcamOutputName = "velm.vcam_output";

class VirtualCamera {
 public:
  virtual ~VirtualCamera() = default;
  // A text naming the device, shown to the operator.
  virtual QString device() const = 0;
  // Hands one 8-bit BGR frame of the opened size to the device. Throws on failure.
  virtual void send(const cv::Mat& bgr) = 0;
  // Releases the device; never throws.
  virtual void close() noexcept = 0;
};

class VirtualCameraModule {
 public:
  virtual ~VirtualCameraModule() = default;
  // True when a device exists that a camera could be opened on.
  virtual bool available() = 0;
  // Opens a camera of width x height at `fps` taking BGR frames. `backend` is empty for the
  // component's default choice, else "obs" or "unitycapture". Throws std::exception with a
  // message on failure.
  virtual std::unique_ptr<VirtualCamera> open(int width, int height, double fps, const QString& backend) = 0;
};

}  // namespace velm::outside

#define VELM_VCAM_IID "org.velmora.VirtualCameraModule/1"
Q_DECLARE_INTERFACE(velm::outside::VirtualCameraModule, VELM_VCAM_IID)
