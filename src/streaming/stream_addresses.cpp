#include "streaming/stream_addresses.h"

#include <QRegularExpression>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velm {
namespace {

LanIpSource& lan_source() {
  // Function-local static, built on first use and empty until set_lan_ip_source installs
  // something.
  static LanIpSource source;
  return source;
}

// Every "/" at either end removed.
QString strip_slashes(const QString& s) {
  // "//live/" gives "live", and "///" gives an empty string, which the callers replace with
  // RTSP_DEFAULT_PATH.
  int b = 0, e = s.size();
  while (b < e && s[b] == '/') ++b;
  while (e > b && s[e - 1] == '/') --e;
  return s.mid(b, e - b);
}

// A private address that only serves to pick the outgoing interface; nothing is sent to it.
constexpr const char* kRouteProbeAddress = "10.254.254.254";
constexpr int kRouteProbePort = 80;

}  // namespace

std::optional<QString> routed_local_address() {
  // SOCK_CLOEXEC keeps the descriptor out of child processes; the socket is closed on every path
  // after this check.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<QString> result;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kRouteProbePort);
  // A UDP connect only selects a route. getsockname then reports the local address the system
  // picked. If any step fails, the result stays absent.
  if (::inet_pton(AF_INET, kRouteProbeAddress, &to.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0 &&
        ::inet_ntop(AF_INET, &me.sin_addr, text, sizeof text))
      result = QString::fromLatin1(text);
  }
  ::close(fd);
  return result;
}

QStringList interface_ipv4_addresses() {
  QStringList out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    // Interfaces that are down are skipped. Loopback stays in the list, but the
    // "192.168."/"10."/"172." test never picks it.
    if (!(it->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out << QString::fromLatin1(text);
  }
  ::freeifaddrs(list);
  return out;
}

QString choose_lan_ip(const std::optional<QString>& routed,
                      const std::function<QStringList()>& interface_addresses) {
  if (routed && !routed->isEmpty() && !routed->startsWith("127.")) return *routed;
  try {
    const QStringList all = interface_addresses ? interface_addresses() : QStringList();
    for (const QString& a : all) {
      // The test is on the text alone: every "172." address counts.
      if (a.startsWith("192.168.") || a.startsWith("10.") || a.startsWith("172.")) return a;
    }
  } catch (...) {
  }
  return "127.0.0.1";
}

QString lan_ip_from_system() {
  return choose_lan_ip(routed_local_address(), interface_ipv4_addresses);
}

LanIpSource set_lan_ip_source(LanIpSource source) {
  // Moves the current source out before the new one is assigned, so the caller gets back exactly
  // what was installed.
  LanIpSource previous = std::move(lan_source());
  lan_source() = std::move(source);
  return previous;
}

QString _get_lan_ip() {
  try {
    const QString ip = lan_source() ? lan_source()() : lan_ip_from_system();
    if (!ip.isEmpty()) return ip;
  } catch (...) {
  }
  return "127.0.0.1";
}

QString _rtsp_client_url(const QString& host, int port, const QString& path) {
  QString h = (host.isEmpty() ? _get_lan_ip() : host).trimmed();
  if (h.isEmpty()) h = _get_lan_ip();
  QString p = strip_slashes(path.isEmpty() ? RTSP_DEFAULT_PATH : path);
  if (p.isEmpty()) p = RTSP_DEFAULT_PATH;
  return "rtsp://" + h + ":" + QString::number(port) + "/" + p;
}

QString _resolve_rtsp_urls(const QString& url) {
  const QString text = url.trimmed();
  QString host = _get_lan_ip();
  int port = RTSP_DEFAULT_PORT;
  QString path = RTSP_DEFAULT_PATH;
  if (!text.isEmpty()) {
    static const QRegularExpression re(QStringLiteral("rtsp://([^/:]+)(?::(\\d+))?(?:/(.*))?"),
                                       QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m =
        re.match(text, 0, QRegularExpression::NormalMatch, QRegularExpression::AnchoredMatchOption);
    if (m.hasMatch()) {
      host = m.captured(1);
      if (m.capturedStart(2) >= 0) {
        // A digit run too long for a port number keeps the default port.
        bool ok = false;
        // toInt fails on "99999999999" and the default port stays. "70000" is accepted and written
        // as it is.
        const int typed = m.captured(2).toInt(&ok, 10);
        if (ok) port = typed;
      }
      if (m.capturedStart(3) >= 0 && !m.captured(3).isEmpty()) {
        path = strip_slashes(m.captured(3));
        if (path.isEmpty()) path = RTSP_DEFAULT_PATH;
      }
    }
  }
  if (host == "127.0.0.1" || host == "localhost" || host == "0.0.0.0") host = _get_lan_ip();
  return _rtsp_client_url(host, port, path);
}

}  // namespace velm
