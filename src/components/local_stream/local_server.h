#pragma once
// The local streaming server: a private nginx with its RTMP module, run as the user from a
// configuration in the state folder, found again by its pid file and ports, and the addresses
// to push to and to play from.
#include <QString>
#include <QVariantMap>
#include <mutex>
#include <optional>

#include "components/local_stream/server_config.h"
#include "outside/local_stream.h"

namespace velm::local_stream {

// What one look at our server finds.
struct ServerHealth {
  std::optional<qint64> master;  // our live master, named by the pid file
  QList<qint64> processes;       // every live process of our server (master, worker, ...)
  QList<qint64> stopped;         // those of them that are stopped (by a signal or a debugger)
  std::optional<qint64> unnamed_master;  // a live master of ours that the pid file does not name
  QList<qint64> workers;         // those of them that serve (titled "nginx: worker process")
  bool rtmp_answers = false;     // the RTMP port answers a handshake
  bool http_answers = false;     // the HLS port answers a request
  bool answers() const { return rtmp_answers && http_answers; }
};

class LocalServer final {
 public:
  explicit LocalServer(ServerConfig config);

  // Checks that nginx and its RTMP module are installed and accept the configuration. Never
  // downloads or installs: when something is missing, the error names the Debian packages and
  // the command that installs them.
  QVariantMap ensure_installed();
  // Starts the server, or finds it running and reuses it. "message" says which.
  QVariantMap start_server();
  // The push address, and a play address: by UPnP, else by an SSH tunnel, else on the LAN.
  outside::LocalStreamInfo addresses(bool prefer_public, bool allow_tunnel);

  // Ends the server that the pid file names when it is ours (tests and tools; the window never
  // stops it). True when no server of ours runs afterwards.
  bool stop_server(int limit_ms = 5000);
  // The pid of our running server, when both its ports answer.
  std::optional<qint64> running_pid();
  // Looks at the server's processes and asks both ports at once (each within the answer limit).
  ServerHealth health();
  // The server's state for a watch during a push, never changing anything: "state" is
  // "answering", "silent" (its processes live but a port does not answer), "headless" (the master
  // has ended while a worker still serves both ports) or "gone" (no process of it is left);
  // "message" says it in words.
  QVariantMap check_server();

  QString stream_key();
  QString push_url();
  // The playlist's address on `host` (for example "127.0.0.1").
  QString play_url(const QString& host);
  const ServerConfig& config() const { return config_; }

 private:
  void make_folders();
  // Our nginx master named by the pid file, whatever its ports do.
  std::optional<qint64> our_master();
  QVariantMap start_locked();
  // Stops every process of our server that is still alive; true when none is left.
  bool stop_leftovers(int limit_ms);
  QString lan_address(const QString& hint);

  ServerConfig config_;
  std::mutex mutex_;          // installation check, start, stop
  std::mutex address_mutex_;  // one address search at a time
};

}  // namespace velm::local_stream
