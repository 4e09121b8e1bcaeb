/*
 * Passes each call of the outside LocalStreamModule interface to the one LocalServer it owns,
 * built from the configuration given at construction; ensure_installed drops its download flag
 * first.
 */
#include "components/local_stream/local_stream_module.h"

namespace velm::local_stream {

LocalStreamModuleImpl::LocalStreamModuleImpl(ServerConfig config) : server_(std::move(config)) {}

outside::LocalInstallResult LocalStreamModuleImpl::ensure_installed(bool /*download*/) { return server_.ensure_installed(); }

outside::LocalServerInfo LocalStreamModuleImpl::start_server() { return server_.start_server(); }

outside::LocalStreamInfo LocalStreamModuleImpl::addresses(bool prefer_public, bool allow_tunnel) {
  return server_.addresses(prefer_public, allow_tunnel);
}

outside::LocalServerInfo LocalStreamModuleImpl::check_server() { return server_.check_server(); }

}  // namespace velm::local_stream
