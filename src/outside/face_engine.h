#pragma once
// The face engine: device list and FacePipeline objects that load .dfm models and process frames.
// Bound by name ("core.face_pipeline") on first use.
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>

#include "common/frame_params.h"

namespace velm {

// The engine's answer for one frame: the processed image and the number of faces.
struct FaceOutput {
  cv::Mat image;
  int faces = 0;
};

// One face engine. Calls may overlap from the GUI thread, a model loader and the processing
// worker; the engine makes that safe.
class FacePipeline {
 public:
  virtual ~FacePipeline() = default;
  virtual QString _device_name() const = 0;
  // True when the model at `path` was loaded. May throw.
  virtual bool load_dfm_model(const QString& path) = 0;
  virtual QString get_model_info() = 0;
  virtual bool has_morph() = 0;
  virtual bool is_ready() = 0;
  // The processed frame and face count; std::nullopt when the engine gave no such pair
  // (the caller treats that as a failure). May throw. `frame` is left unchanged.
  virtual std::optional<FaceOutput> process_image(const cv::Mat& frame, const FrameParams& params) = 0;
};
using FacePipelinePtr = std::shared_ptr<FacePipeline>;

namespace outside {
inline constexpr const char* kFaceEngineName = "core.face_pipeline";

class FaceEngineModule {
 public:
  virtual ~FaceEngineModule() = default;
  virtual QStringList get_available_devices() = 0;
  // A new engine without a model for `device_name`. May throw.
  virtual FacePipelinePtr create_pipeline(const QString& device_name) = 0;
};
}  // namespace outside

// Bind-and-call helpers; a bind failure throws outside::BindError.
QStringList get_available_devices();
FacePipelinePtr make_face_pipeline(const QString& device_name);

}  // namespace velm

#define VELM_FACE_ENGINE_IID "org.velmora.FaceEngineModule/1"
Q_DECLARE_INTERFACE(velm::outside::FaceEngineModule, VELM_FACE_ENGINE_IID)
