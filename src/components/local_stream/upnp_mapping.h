#pragma once
// The public address by UPnP: find the gateway, map a TCP port to this machine, read the
// gateway's external address. The whole step has a time limit; a gateway that does not answer
// in time counts as none.
#include <QString>

#include "components/local_stream/server_config.h"

namespace velm::local_stream {

struct UpnpResult {
  bool ok = false;
  QString external_ip;  // set when ok
  QString gateway;      // the root description address, when a gateway was found
  QString lan_address;  // this machine's address towards the gateway, when known
  QString detail;       // what happened, in a few words (the failure when not ok)
};

// Maps TCP `port` (outside and inside alike) to this machine within `c.upnp_limit_ms`.
UpnpResult map_port_by_upnp(const ServerConfig& c, int port);

// The default gateway finder: SSDP discovery on the local network, waiting `limit_ms`.
QString discover_gateway_ssdp(int limit_ms);

// The same, quiet when there is no network: `why` then says so and nothing is searched.
struct GatewaySearch {
  QString root;  // the gateway's root description address, or empty
  QString why;   // why nothing was searched, or empty
};
GatewaySearch search_gateway_ssdp(int limit_ms);

// Empty when a datagram to `group`:`port` has a route out of this machine, else the reason.
// Sends nothing.
QString multicast_route_problem(const char* group, int port);

// False for addresses that viewers on the internet cannot reach: private, shared (carrier NAT),
// loopback, link-local, unspecified, multicast and malformed IPv4 addresses.
bool is_public_ipv4(const QString& address);

}  // namespace velm::local_stream
