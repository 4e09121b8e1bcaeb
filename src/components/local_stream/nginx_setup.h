#pragma once
// The private nginx's files in the state folder, its configuration text, and the stream key.
#include <QString>

#include "components/local_stream/server_config.h"

namespace velm::local_stream {

// HTTP connections one address may hold at once (a player needs two or three).
constexpr int kConnectionsPerAddress = 16;
// A publisher that sends nothing for this long is dropped (a push whose sender hung ends).
constexpr int kDropIdlePublisherSeconds = 10;

struct ServerFiles {
  QString conf;        // the configuration the server runs with
  QString check_conf;  // the same text, for the installation check
  QString pid_file;
  QString error_log;
  QString start_log;   // the output of the start command
  QString hls_dir;     // playlists and fragments, served over HTTP
  QString temp_dir;
  QString key_file;
  QString lock_file;
};
ServerFiles server_files(const ServerConfig& c);

// The configuration text. `run_as` is "user group" when the server is started by root (its
// workers then keep that identity so they can write into the state folder), else empty.
QString nginx_config_text(const ServerConfig& c, const QString& run_as);

// "user group" of the effective ids when running as root, else empty.
QString root_identity();

// The stream key kept in `key_file` (32 hex digits, readable by the owner only), made from the
// system's random source the first time. Throws std::runtime_error when it can be neither read
// nor made.
QString load_or_make_stream_key(const QString& key_file);

}  // namespace velm::local_stream
