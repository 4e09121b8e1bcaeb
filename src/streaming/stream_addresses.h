#pragma once
// This machine's LAN address and the RTSP client addresses built from it. Plain functions
// without state: the LAN address is worked out anew at every request.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "app/startup.h"

namespace velm {

// This machine's IPv4 address on the local network, or "127.0.0.1". Never fails.
QString _get_lan_ip();

// "rtsp://" + host + ":" + port + "/" + path. An empty or blank host gives the LAN address; the
// path loses its slashes at both ends and is RTSP_DEFAULT_PATH when nothing is left. The port is
// written as given, without a range check.
QString _rtsp_client_url(const QString& host = QString(), int port = RTSP_DEFAULT_PORT,
                         const QString& path = RTSP_DEFAULT_PATH);

// The normalised client address for a typed address: only text beginning with rtsp:// (any
// letter case) is read for host, port and path; anything else gives the default address. The
// hosts "127.0.0.1", "localhost" and "0.0.0.0" are replaced by the LAN address.
QString _resolve_rtsp_urls(const QString& url = QString());

// --- How the LAN address is found -----------------------------------------------------------

// The address the system would send from towards the wider network: the local address of a UDP
// socket connected to a private address (a UDP connect sends nothing). Absent on any failure.
std::optional<QString> routed_local_address();
// IPv4 addresses of the interfaces that are up, in the system's order (loopback included).
QStringList interface_ipv4_addresses();
// The rule: the routed address when it is non-empty and does not begin with "127."; else the
// first interface address beginning with "192.168.", "10." or "172."; else "127.0.0.1".
// `interface_addresses` is asked only when the routed address is not usable.
QString choose_lan_ip(const std::optional<QString>& routed,
                      const std::function<QStringList()>& interface_addresses);
// The real lookup: choose_lan_ip(routed_local_address(), interface_ipv4_addresses).
QString lan_ip_from_system();

// Where _get_lan_ip takes its answer from (tests inject one). An empty function restores the
// system lookup. Returns the previous source. GUI thread only.
using LanIpSource = std::function<QString()>;
LanIpSource set_lan_ip_source(LanIpSource source);

// Installs a LAN address source for the lifetime of this object.
class ScopedLanIpSource final {
 public:
  explicit ScopedLanIpSource(LanIpSource s) : previous_(set_lan_ip_source(std::move(s))) {}
  ~ScopedLanIpSource() { set_lan_ip_source(std::move(previous_)); }
  ScopedLanIpSource(const ScopedLanIpSource&) = delete;
  ScopedLanIpSource& operator=(const ScopedLanIpSource&) = delete;

 private:
  LanIpSource previous_;
};

}  // namespace velm
