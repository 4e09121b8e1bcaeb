// The face engine component: offers "CPU" (the networks run on XNNPACK, one thread each) and makes
// engines that find the model files in models/ beside this component.
#include <QObject>
#include <QtPlugin>
#include <dlfcn.h>
#include <filesystem>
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

}  // namespace

class FaceEngineComponent final : public QObject, public outside::FaceEngineModule {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID VELM_FACE_ENGINE_IID)
  Q_INTERFACES(velm::outside::FaceEngineModule)

 public:
  QStringList get_available_devices() override {
    return QStringList{"CPU"};
  }

  FacePipelinePtr create_pipeline(const QString& device_name) override {
    if (device_name != "CPU") throw std::runtime_error("unsupported device: " + device_name.toStdString());
    const std::string dir = component_model_dir();
    return std::make_shared<faceeng::FaceEnginePipeline>(device_name,
                                                         [dir] { return faceeng::make_real_face_nets(dir); });
  }
};

}  // namespace velm

#include "face_engine_component.moc"
