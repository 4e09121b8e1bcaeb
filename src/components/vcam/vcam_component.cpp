// The virtual-camera output component: v4l2loopback output nodes under /dev.
#include <QObject>
#include <QtPlugin>

#include "components/vcam/v4l2loopback_output.h"
#include "outside/vcam_output.h"

namespace velm {

class VcamOutputComponent final : public QObject, public outside::VirtualCameraModule {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID VELM_VCAM_IID)
  Q_INTERFACES(velm::outside::VirtualCameraModule)

 public:
  bool available() override { return output_.available(); }
  std::unique_ptr<outside::VirtualCamera> open(int width, int height, double fps, const QString& backend) override {
    // Hands back the concrete camera as the interface type; a failure arrives as the
    // std::runtime_error that V4l2LoopbackOutput::open throws, and nothing here catches it.
    return output_.open(width, height, fps, backend);
  }

 private:
  // Built with its defaults, so the component scans /dev and makes the real system calls through
  // system_v4l2_io().
  vcam::V4l2LoopbackOutput output_;
};

}  // namespace velm

#include "vcam_component.moc"
