#pragma once
// The SSH tunnel: a reverse forward from a port on a host the user names to this machine's HLS
// port, run by OpenSSH with an argument vector, detached so it outlives the window, and reused
// while it runs.
#include <QString>
#include <QStringList>
#include <optional>

#include "components/local_stream/server_config.h"

namespace velm::local_stream {

struct TunnelSettings {
  QString destination;  // "host" or "user@host", as written in the settings file
  QString host;         // the host part: viewers use it in the play address
  int remote_port = 0;  // the port on that host
  int ssh_port = 0;     // 0: ssh's default
};

// Reads the settings file. Absent file or absent host: std::nullopt with `why` saying so; a
// value that does not pass the checks: std::nullopt with `why` naming it.
std::optional<TunnelSettings> read_tunnel_settings(const QString& settings_file, QString* why);

// A destination ssh takes as a host and never as an option: letters, digits, '.', '-' and '_'
// (user) and a host name or IPv4 address, neither starting with '-'.
bool valid_destination(const QString& destination);

// ssh's arguments (after the program) for forwarding `s.remote_port` on the host to
// 127.0.0.1:`local_port`.
QStringList tunnel_arguments(const TunnelSettings& s, int local_port, int connect_timeout_s);

struct TunnelResult {
  bool ok = false;
  bool reused = false;
  qint64 pid = 0;
  QString detail;
};

// Reuses the tunnel recorded in the state folder when it still runs with the same arguments;
// else stops a recorded one that no longer fits and starts a new one, which counts as up when it
// is still running after `c.tunnel_settle_ms`.
TunnelResult ensure_tunnel(const ServerConfig& c, const TunnelSettings& s);

// Ends the recorded tunnel (and its process group); for tests and tools. True when none runs.
bool stop_tunnel(const ServerConfig& c, int limit_ms);

}  // namespace velm::local_stream
