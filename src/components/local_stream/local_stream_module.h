#pragma once
// The component object: the outside interface over a LocalServer. The loadable component uses
// the shipped configuration; tests register one with their own.
#include <QObject>

#include "components/local_stream/local_server.h"
#include "outside/local_stream.h"

namespace velm::local_stream {

class LocalStreamModuleImpl : public QObject, public outside::LocalStreamModule {
  Q_OBJECT
  Q_INTERFACES(velm::outside::LocalStreamModule)

 public:
  explicit LocalStreamModuleImpl(ServerConfig config = default_config());

  // `download` is ignored: nothing is ever downloaded or installed at run time.
  outside::LocalInstallResult ensure_installed(bool download) override;
  outside::LocalServerInfo start_server() override;
  outside::LocalStreamInfo addresses(bool prefer_public, bool allow_tunnel) override;
  outside::LocalServerInfo check_server() override;

  LocalServer& server() { return server_; }

 private:
  LocalServer server_;
};

}  // namespace velm::local_stream
