#pragma once
// What the local streaming server needs to know about its surroundings: ports, folders, programs,
// how the gateway is found, and how long each step may take. The shipped values come from
// default_config(); tests build their own with free ports, a temporary folder and a gateway on
// loopback.
#include <QString>
#include <QStringList>
#include <functional>

namespace velm::local_stream {

// The gateway finder: the address of the gateway's root description, or empty when none was
// found within `limit_ms`. Throws nothing.
using GatewayFinder = std::function<QString(int limit_ms)>;

struct ServerConfig {
  QString state_dir;      // configuration, pid file, logs, HLS fragments, stream key
  QString settings_file;  // tunnel settings (JSON): {"tunnel_host": "user@host", "tunnel_port": 8080}
  int rtmp_port = 1935;
  int http_port = 8888;
  QString listen_host;  // empty: every address (viewers on other machines); tests use "127.0.0.1"
  QString app = QStringLiteral("live");
  QString nginx_program;  // absolute path
  QString rtmp_module = QStringLiteral("/usr/lib/nginx/modules/ngx_rtmp_module.so");
  QString ssh_program;  // absolute path; empty when none was found
  GatewayFinder find_gateway;          // empty: SSDP discovery on the local network
  std::function<QString()> lan_address;  // empty: from the network interfaces

  // Time limits (milliseconds).
  int check_limit_ms = 10000;    // nginx -t
  int start_limit_ms = 10000;    // nginx start until both ports answer
  int discovery_limit_ms = 2000; // SSDP answers
  int upnp_limit_ms = 6000;      // the whole UPnP step
  int tunnel_settle_ms = 8000;   // a tunnel that stays up this long counts as started
  int ssh_connect_timeout_s = 6;
  int lock_limit_ms = 15000;     // waiting for another window's server start
};

// $XDG_STATE_HOME (else ~/.local/state) + /velmora/local-server, $XDG_CONFIG_HOME (else
// ~/.config) + /velmora/local-stream.json, nginx and ssh from PATH or the system folders.
ServerConfig default_config();

// The absolute path of `name` in the absolute entries of PATH, then in `extra_dirs`; empty when
// none holds an executable file of that name.
QString find_executable(const QString& name, const QStringList& extra_dirs);

}  // namespace velm::local_stream
