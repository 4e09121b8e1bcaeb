#pragma once
// The local RTMP/HLS server with its public play address (a public address or port mapping
// first, a tunnel when that fails).
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace velm::outside {

inline constexpr const char* kLocalStreamName = "lib.brann_stream_local";

struct LocalStreamInfo {
  QString push_url;
  QString play_url;
  QString mode;
  QString message;
};

// What ensure_installed returns (the window adds "server" to it), and what start_server and
// check_server return ("message" optional; check_server adds "state").
using LocalInstallResult = QVariantMap;
using LocalServerInfo = QVariantMap;

class LocalStreamModule {
 public:
  virtual ~LocalStreamModule() = default;
  // Each throws std::exception with a message on failure.
  virtual LocalInstallResult ensure_installed(bool download) = 0;
  virtual LocalServerInfo start_server() = 0;
  virtual LocalStreamInfo addresses(bool prefer_public, bool allow_tunnel) = 0;
  // Looks at the running server without changing anything, within a few seconds: "state" is
  // "answering", "silent" (it runs but does not answer), "headless" (it answers, but its master
  // process has gone) or "gone" (nothing of it runs); "message" says it in words.
  virtual LocalServerInfo check_server() = 0;
};

}  // namespace velm::outside

#define VELM_LOCAL_STREAM_IID "org.velmora.LocalStreamModule/2"
Q_DECLARE_INTERFACE(velm::outside::LocalStreamModule, VELM_LOCAL_STREAM_IID)
