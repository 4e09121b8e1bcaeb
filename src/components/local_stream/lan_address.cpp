/*
 * Reads this machine's IPv4 interface addresses with getifaddrs and the kernel route table from
 * /proc/net/route, finds the interface of the default route, and hands both to pick_lan_address,
 * which falls back through less preferred addresses. The parsing and picking functions take their
 * inputs as arguments, so only system_interfaces and system_lan_address touch the system.
 */
#include "components/local_stream/lan_address.h"

#include <QFile>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits>
#include <net/if.h>
#include <netinet/in.h>

#include "components/local_stream/upnp_mapping.h"

namespace velm::local_stream {

namespace {

constexpr unsigned kRouteUp = 0x1;  // RTF_UP

// Rejects down and loopback interfaces, plus loopback (127.x), link-local (169.254.x), unspecified
// and empty addresses.
bool usable(const InterfaceAddress& a) {
  return a.up && !a.loopback && !a.address.startsWith(QLatin1String("127.")) &&
         !a.address.startsWith(QLatin1String("169.254.")) && a.address != QLatin1String("0.0.0.0") &&
         !a.address.isEmpty();
}

// An interface name as the kernel gives it: 1 to 15 visible ASCII characters. Anything else is
// not taken (the other interfaces are used instead).
bool plausible_name(const QByteArray& name) {
  if (name.isEmpty() || name.size() > 15) return false;
  for (const char c : name)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

}  // namespace

QList<InterfaceAddress> system_interfaces() {
  QList<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    // Only IPv4 entries are kept; an interface with several IPv4 addresses gives one entry per
    // address.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text))
      continue;
    InterfaceAddress a;
    a.name = QString::fromLocal8Bit(it->ifa_name ? it->ifa_name : "");
    a.address = QString::fromLatin1(text);
    a.up = (it->ifa_flags & IFF_UP) != 0;
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    out << a;
  }
  ::freeifaddrs(list);
  return out;
}

QString default_route_interface(const QByteArray& route_table) {
  QString best;
  qulonglong best_metric = std::numeric_limits<qulonglong>::max();
  const QList<QByteArray> lines = route_table.split('\n');
  // Columns used: 0 interface, 1 destination (hex), 3 flags (hex), 6 metric (decimal), 7 mask
  // (hex). E.g. "eth0 00000000 00000000 0003 0 0 100 00000000" is a default route: destination and
  // mask are 0, flags 3 include the up bit, metric 100.
  for (int i = 1; i < lines.size(); ++i) {  // the first line names the columns
    const QList<QByteArray> f = lines[i].simplified().split(' ');
    if (f.size() < 8) continue;
    bool ok_dest = false, ok_flags = false, ok_metric = false, ok_mask = false;
    const qulonglong dest = f[1].toULongLong(&ok_dest, 16);
    const qulonglong flags = f[3].toULongLong(&ok_flags, 16);
    const qulonglong metric = f[6].toULongLong(&ok_metric, 10);
    const qulonglong mask = f[7].toULongLong(&ok_mask, 16);
    if (!ok_dest || !ok_flags || !ok_metric || !ok_mask) continue;
    if (dest != 0 || mask != 0 || !(flags & kRouteUp) || !plausible_name(f[0])) continue;
    // Only a strictly lower metric replaces the best, so on equal metrics the earlier line keeps
    // it.
    if (best.isEmpty() || metric < best_metric) {
      best = QString::fromLatin1(f[0]);
      best_metric = metric;
    }
  }
  return best;
}

QString pick_lan_address(const QList<InterfaceAddress>& interfaces, const QString& route_interface) {
  if (!route_interface.isEmpty()) {
    for (const InterfaceAddress& a : interfaces)
      if (a.name == route_interface && usable(a)) return a.address;
  }
  for (const InterfaceAddress& a : interfaces)
    if (usable(a) && !is_public_ipv4(a.address)) return a.address;
  for (const InterfaceAddress& a : interfaces)
    if (usable(a)) return a.address;
  return QString();
}

QString system_lan_address() {
  QByteArray table;
  QFile f(QStringLiteral("/proc/net/route"));
  // An unreadable table stays empty, so default_route_interface finds no route interface and the
  // picking falls back to the other interfaces.
  if (f.open(QIODevice::ReadOnly)) table = f.read(256 * 1024);
  return pick_lan_address(system_interfaces(), default_route_interface(table));
}

}  // namespace velm::local_stream
