/*
 * Gets a public address by UPnP. map_port_by_upnp runs map_port_now on a detached thread and waits
 * at most upnp_limit_ms for it. map_port_now finds a gateway (the configured finder, or an SSDP
 * search that first checks for a multicast route), reads the gateway's description and maps the
 * TCP port. It then reads the external address and accepts it only when is_public_ipv4 passes.
 * Every outcome, success or failure, comes back as an UpnpResult whose detail says what happened.
 */
#include "components/local_stream/upnp_mapping.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace velm::local_stream {

namespace {

// The UPnP error 718: the port is mapped already (perhaps by us, earlier).
constexpr int kConflictInMappingEntry = 718;

// When the library gives no text for a code, the bare number is shown instead.
QString upnp_error_text(int code) {
  const char* s = strupnperror(code);
  return s ? QString::fromLatin1(s) : QStringLiteral("error %1").arg(code);
}

// Owns the URLs the library allocates: set filled only after a fill call succeeds, so that each
// early return frees them exactly when they were filled.
struct IgdUrls {
  UPNPUrls urls{};
  IGDdatas data{};
  bool filled = false;
  ~IgdUrls() {
    if (filled) FreeUPNPUrls(&urls);
  }
};

// Only the SSDP path yields a reason for finding nothing; an injected finder just returns an empty
// root.
UpnpResult map_port_now(const GatewayFinder& finder, int discovery_ms, int port) {
  UpnpResult r;
  QString why;
  if (finder) {
    r.gateway = finder(discovery_ms);
  } else {
    const GatewaySearch found = search_gateway_ssdp(discovery_ms);
    r.gateway = found.root;
    why = found.why;
  }
  if (r.gateway.isEmpty()) {
    r.detail = QStringLiteral("no UPnP gateway answered") + (why.isEmpty() ? QString() : " (" + why + ')');
    return r;
  }
  IgdUrls igd;
  char lan[64] = {};
  // Only a return of 1 counts as a usable description here.
  igd.filled = UPNP_GetIGDFromUrl(r.gateway.toUtf8().constData(), &igd.urls, &igd.data, lan, sizeof lan) == 1;
  if (!igd.filled || !igd.urls.controlURL || !*igd.urls.controlURL) {
    r.detail = QStringLiteral("the gateway's description could not be read");
    return r;
  }
  r.lan_address = QString::fromLatin1(lan);
  const QByteArray p = QByteArray::number(port);
  const char* service = igd.data.first.servicetype;
  // The outside and inside ports are the same, the remote host is left open and the lease is "0".
  int rc = UPNP_AddPortMapping(igd.urls.controlURL, service, p.constData(), p.constData(), lan,
                               "Velmora HLS", "TCP", nullptr, "0");
  if (rc == kConflictInMappingEntry) {
    // Taken: fine when the mapping already points at this machine's port.
    char client[40] = {}, inner[8] = {}, desc[80] = {}, enabled[8] = {}, lease[16] = {};
    const int q = UPNP_GetSpecificPortMappingEntry(igd.urls.controlURL, service, p.constData(), "TCP", nullptr,
                                                   client, inner, desc, enabled, lease);
    // The taken port counts as ours only when both the client address and the inner port match;
    // any other owner, or a failed query, ends the step.
    if (q == UPNPCOMMAND_SUCCESS && QString::fromLatin1(client) == r.lan_address && QByteArray(inner) == p)
      rc = UPNPCOMMAND_SUCCESS;
    else {
      r.detail = QStringLiteral("the gateway already maps TCP port %1 to another machine").arg(port);
      return r;
    }
  }
  if (rc != UPNPCOMMAND_SUCCESS) {
    r.detail = QStringLiteral("the gateway refused to map TCP port %1 (%2)").arg(port).arg(upnp_error_text(rc));
    return r;
  }
  char ext[64] = {};
  rc = UPNP_GetExternalIPAddress(igd.urls.controlURL, service, ext);
  if (rc != UPNPCOMMAND_SUCCESS || !*ext) {
    r.detail = QStringLiteral("the gateway did not give its external address");
    return r;
  }
  const QString external = QString::fromLatin1(ext).trimmed();
  // A private or carrier-NAT address on the gateway's outside means viewers still could not reach
  // the mapped port.
  if (!is_public_ipv4(external)) {
    r.detail = QStringLiteral("the gateway's external address %1 is not public (another router or the "
                              "provider's NAT is in front of it)")
                   .arg(external);
    return r;
  }
  r.ok = true;
  r.external_ip = external;
  r.detail = QStringLiteral("TCP port %1 mapped by the UPnP gateway").arg(port);
  return r;
}

}  // namespace

QString multicast_route_problem(const char* group, int port) {
  // SOCK_CLOEXEC keeps the probe socket out of any child process started meanwhile.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return QStringLiteral("socket: ") + QString::fromLocal8Bit(std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, group, &a.sin_addr);
  // A datagram socket's connect only chooses the route: nothing is sent.
  QString why;
  // A failure here (for example no route to the group) is reported with errno's text.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    why = QStringLiteral("no network to search it on: ") + QString::fromLocal8Bit(std::strerror(errno));
  ::close(fd);
  return why;
}

GatewaySearch search_gateway_ssdp(int limit_ms) {
  GatewaySearch g;
  // The discovery library writes its socket failures to the terminal; without a route to the
  // search group there is nothing to search, and the reason goes to the caller instead.
  g.why = multicast_route_problem("239.255.255.250", 1900);
  if (!g.why.isEmpty()) return g;
  g.root = discover_gateway_ssdp(limit_ms);
  return g;
}

QString discover_gateway_ssdp(int limit_ms) {
  int error = 0;
  // No interface or daemon path is given, so the search uses the default interface and a local
  // port the system picks.
  UPNPDev* devices = upnpDiscover(limit_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  if (!devices) return QString();
  IgdUrls igd;
  char lan[64] = {};
  const int found = UPNP_GetValidIGD(devices, &igd.urls, &igd.data, lan, sizeof lan);
  igd.filled = found != 0;
  QString root;
  // Only a return of 1 yields a root; other nonzero results still filled the URLs, which igd frees
  // on return.
  if (found == 1 && igd.urls.rootdescURL) root = QString::fromUtf8(igd.urls.rootdescURL);
  freeUPNPDevlist(devices);
  return root;
}

bool is_public_ipv4(const QString& address) {
  in_addr a{};
  if (::inet_pton(AF_INET, address.toLatin1().constData(), &a) != 1) return false;
  const uint32_t v = ntohl(a.s_addr);
  auto in = [v](uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
           in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xE0000000, 4) ||
           in(0xF0000000, 4));
}

UpnpResult map_port_by_upnp(const ServerConfig& c, int port) {
  // The step runs on a thread of its own so that a gateway that stops answering cannot hold the
  // caller past the limit; such a thread ends when the library's own socket time-outs end it.
  auto promise = std::make_shared<std::promise<UpnpResult>>();
  std::future<UpnpResult> result = promise->get_future();
  // The finder, the limit and the port are copied into the thread, because it can outlive the
  // caller and `c`.
  std::thread([promise, finder = c.find_gateway, discovery = c.discovery_limit_ms, port] {
    try {
      promise->set_value(map_port_now(finder, discovery, port));
    } catch (...) {
      UpnpResult r;
      r.detail = QStringLiteral("the UPnP step failed");
      promise->set_value(r);
    }
  }).detach();
  if (result.wait_for(std::chrono::milliseconds(c.upnp_limit_ms)) != std::future_status::ready) {
    UpnpResult r;
    // Shown in seconds with up to three significant digits: 2500 ms gives "2.5 s".
    r.detail = QStringLiteral("no UPnP answer within %1 s").arg(c.upnp_limit_ms / 1000.0, 0, 'g', 3);
    return r;
  }
  return result.get();
}

}  // namespace velm::local_stream
