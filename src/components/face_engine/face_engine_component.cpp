// The face engine component. This build offers the CPU device and no model format yet: every
// load reports failure and the engine never turns ready, so the window passes frames through.
#include <QObject>
#include <QtPlugin>
#include <stdexcept>

#include "outside/face_engine.h"

namespace velm {
namespace {

class CpuPipeline final : public FacePipeline {
 public:
  explicit CpuPipeline(QString device) : device_(std::move(device)) {}
  QString _device_name() const override { return device_; }
  bool load_dfm_model(const QString&) override { return false; }
  QString get_model_info() override { return QStringLiteral("no model loaded"); }
  bool has_morph() override { return false; }
  bool is_ready() override { return false; }
  std::optional<FaceOutput> process_image(const cv::Mat& frame, const FrameParams&) override {
    return FaceOutput{frame, 0};
  }

 private:
  QString device_;
};

}  // namespace

class FaceEngineComponent final : public QObject, public outside::FaceEngineModule {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID VELM_FACE_ENGINE_IID)
  Q_INTERFACES(velm::outside::FaceEngineModule)

 public:
  QStringList get_available_devices() override { return {"CPU"}; }
  FacePipelinePtr create_pipeline(const QString& device_name) override {
    if (device_name != "CPU") throw std::runtime_error("unsupported device: " + device_name.toStdString());
    return std::make_shared<CpuPipeline>(device_name);
  }
};

}  // namespace velm

#include "face_engine_component.moc"
