// Run by the local-stream tests inside a network namespace of their own that has no network:
// brings loopback up, starts the local server from the state folder given as the only argument,
// asks for the addresses with the real gateway search, prints the message the streaming tab
// would show, and stops the server again.
#include <QCoreApplication>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "components/local_stream/local_server.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  QCoreApplication app(argc, argv);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &r) != 0) return 3;
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &r) != 0) return 3;
  ::close(fd);

  velm::local_stream::ServerConfig c = velm::local_stream::default_config();
  c.state_dir = QString::fromLocal8Bit(argv[1]);
  c.settings_file = c.state_dir + QStringLiteral("/no-settings.json");
  c.listen_host = QStringLiteral("127.0.0.1");
  c.discovery_limit_ms = 1000;
  c.upnp_limit_ms = 4000;
  velm::local_stream::LocalServer server(c);
  int rc = 0;
  try {
    const velm::outside::LocalStreamInfo info = server.addresses(true, false);
    std::printf("%s\n", info.message.toUtf8().constData());
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    rc = 4;
  }
  server.stop_server();
  return rc;
}
