#pragma once
// A local streaming server set up for a test: a temporary state folder, free loopback ports, no
// gateway (unless the test gives one), short time limits, and everything it started stopped by
// process id at the end.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "components/local_stream/local_server.h"
#include "components/local_stream/ssh_tunnel.h"
#include "streaming/stream_window.h"
#include "support/env.h"

namespace velm::testing {

inline local_stream::ServerConfig test_server_config(const QString& dir) {
  local_stream::ServerConfig c = local_stream::default_config();
  c.state_dir = QDir(dir).filePath(QStringLiteral("state/velmora/local-server"));
  c.settings_file = QDir(dir).filePath(QStringLiteral("config/velmora/local-stream.json"));
  c.rtmp_port = free_loopback_port();
  do c.http_port = free_loopback_port();
  while (c.http_port == c.rtmp_port);
  c.listen_host = QStringLiteral("127.0.0.1");
  c.find_gateway = [](int) { return QString(); };  // never SSDP on the network
  c.lan_address = [] { return QStringLiteral("192.0.2.7"); };
  c.upnp_limit_ms = kEventWaitMs;  // the fake gateways answer: a slow answer is still one
  c.tunnel_settle_ms = 400;
  return c;
}

// Writes the tunnel settings file.
inline void write_tunnel_settings(const local_stream::ServerConfig& c, const QByteArray& json) {
  QDir().mkpath(QFileInfo(c.settings_file).absolutePath());
  QFile f(c.settings_file);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(json);
}

// Stops the server and the tunnel that `config` names, whatever the test did.
class ServerCleanup final {
 public:
  explicit ServerCleanup(local_stream::ServerConfig c) : c_(std::move(c)) {}
  ~ServerCleanup() {
    local_stream::LocalServer(c_).stop_server();
    local_stream::stop_tunnel(c_, kEventWaitMs);
  }
  ServerCleanup(const ServerCleanup&) = delete;
  ServerCleanup& operator=(const ServerCleanup&) = delete;

 private:
  local_stream::ServerConfig c_;
};

}  // namespace velm::testing
