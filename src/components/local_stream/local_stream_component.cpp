// The local streaming component as a loadable plugin, with the shipped configuration.
#include <QtPlugin>

#include "components/local_stream/local_stream_module.h"

namespace velm::local_stream {

class LocalStreamComponent final : public LocalStreamModuleImpl {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID VELM_LOCAL_STREAM_IID)
  Q_INTERFACES(velm::outside::LocalStreamModule)
};

}  // namespace velm::local_stream

#include "local_stream_component.moc"
