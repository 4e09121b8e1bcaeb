// The face engine component: offers "CPU", and "OpenCL" when OpenCV finds a usable OpenCL device,
// and makes engines that find the model files in models/ beside this component.
#include <QObject>
#include <QtPlugin>
#include <dlfcn.h>
#include <filesystem>
#include <opencv2/core/ocl.hpp>
#include <stdexcept>

#include "components/face_engine/face_pipeline.h"
#include "outside/face_engine.h"

namespace velm {
namespace {

// The models folder beside the file this code was loaded from.
std::string component_model_dir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&component_model_dir), &info) && info.dli_fname)
    return (std::filesystem::path(info.dli_fname).parent_path() / "models").string();
  return "models";
}

bool opencl_usable() {
  try {
    if (!cv::ocl::haveOpenCL()) return false;
    cv::ocl::Context ctx = cv::ocl::Context::getDefault(true);
    return ctx.ptr() != nullptr && ctx.ndevices() > 0 && ctx.device(0).available();
  } catch (const cv::Exception&) {
    return false;
  }
}

}  // namespace

class FaceEngineComponent final : public QObject, public outside::FaceEngineModule {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID VELM_FACE_ENGINE_IID)
  Q_INTERFACES(velm::outside::FaceEngineModule)

 public:
  QStringList get_available_devices() override {
    QStringList devices{"CPU"};
    if (opencl_usable()) devices << "OpenCL";
    return devices;
  }

  FacePipelinePtr create_pipeline(const QString& device_name) override {
    bool opencl = false;
    if (device_name == "OpenCL" && opencl_usable()) opencl = true;
    else if (device_name != "CPU") throw std::runtime_error("unsupported device: " + device_name.toStdString());
    const std::string dir = component_model_dir();
    return std::make_shared<faceeng::FaceEnginePipeline>(
        device_name, [dir, opencl] { return faceeng::make_real_face_nets(dir, opencl); });
  }
};

}  // namespace velm

#include "face_engine_component.moc"
