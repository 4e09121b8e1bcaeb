// The person segmentation component: the selfie segmentation networks from the models/ folder
// beside this component's own file.
#include <QObject>
#include <QtPlugin>
#include <dlfcn.h>
#include <string>

#include "components/segmentation/selfie_segmenter.h"
#include "outside/segmentation.h"

namespace velm {

namespace {

// The folder holding this component's file.
std::string own_dir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_dir), &info) == 0 || !info.dli_fname)
    throw std::runtime_error("cannot find the segmentation component's own folder");
  const std::string file = info.dli_fname;
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

}  // namespace

class SegmentationComponent final : public QObject, public outside::SegmentationModule {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID VELM_SEGMENTATION_IID)
  Q_INTERFACES(velm::outside::SegmentationModule)

 public:
  std::unique_ptr<outside::PersonSegmenter> create(int model_selection) override {
    const std::string file = segmentation::model_file_name(model_selection);
    return std::make_unique<segmentation::SelfieSegmenter>(own_dir() + "/models/" + file);
  }
};

}  // namespace velm

#include "segmentation_component.moc"
