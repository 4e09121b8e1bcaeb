#include "streaming/stream_addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdexcept>

namespace velm {
namespace {

bool is_ipv4(const QString& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.toLatin1().constData(), &a) == 1;
}

TEST(RtspAddress, NormalisesTypedAddresses) {
  ScopedLanIpSource lan([] { return QString("192.168.5.9"); });
  const QString def = "rtsp://192.168.5.9:8554/live";
  struct Case {
    const char* typed;
    QString expected;
  } cases[] = {
      {"", def},
      {"   ", def},
      // Loopback and any-address hosts get the LAN address; port and path stay.
      {"rtsp://127.0.0.1:9000/cam", "rtsp://192.168.5.9:9000/cam"},
      {"rtsp://localhost:9000/cam", "rtsp://192.168.5.9:9000/cam"},
      {"rtsp://0.0.0.0:9000/cam", "rtsp://192.168.5.9:9000/cam"},
      {"rtsp://127.0.0.1", def},
      // The host comparison is exact.
      {"rtsp://LOCALHOST:9000/cam", "rtsp://LOCALHOST:9000/cam"},
      {"rtsp://127.0.0.2:1/a", "rtsp://127.0.0.2:1/a"},
      // A full address is kept; the scheme may be in any case.
      {"rtsp://10.1.2.3:554/x", "rtsp://10.1.2.3:554/x"},
      {"RTSP://10.1.2.3:554/x", "rtsp://10.1.2.3:554/x"},
      {"Rtsp://cam.local/x", "rtsp://cam.local:8554/x"},
      {"  rtsp://h:1/p  ", "rtsp://h:1/p"},
      // Missing or empty parts take the defaults.
      {"rtsp://h", "rtsp://h:8554/live"},
      {"rtsp://h/", "rtsp://h:8554/live"},
      {"rtsp://h:80///", "rtsp://h:80/live"},
      {"rtsp://h//a/b//", "rtsp://h:8554/a/b"},
      {"rtsp://h:0554/x", "rtsp://h:554/x"},
      {"rtsp://h:70000/x", "rtsp://h:70000/x"},  // no range check
      {"rtsp://h:99999999999999999999/x", "rtsp://h:8554/x"},
      // A colon followed by letters: neither port nor path is taken.
      {"rtsp://h:abc/x", "rtsp://h:8554/live"},
      {"rtsp://h:554x/y", "rtsp://h:554/live"},
      // The rest of the text after host and port is the path, query included.
      {"rtsp://h:554/live?x=1", "rtsp://h:554/live?x=1"},
      // Blank host: the LAN address.
      {"rtsp://   :554/x", "rtsp://192.168.5.9:554/x"},
      // Not an rtsp:// address from its first character: the default address.
      {"h:554/x", def},
      {"rtsp://:554/x", def},
      {"http://h:554/x", def},
      {"xrtsp://h/x", def},
      {"rtsp:/h/x", def},
      {"\x01\x02 garbage ☃", def},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_resolve_rtsp_urls(QString::fromUtf8(c.typed)), c.expected) << c.typed;
}

TEST(RtspAddress, ClientUrlFromParts) {
  ScopedLanIpSource lan([] { return QString("10.0.0.7"); });
  struct Case {
    QString host;
    int port;
    QString path;
    QString expected;
  } cases[] = {
      {"", 8554, "live", "rtsp://10.0.0.7:8554/live"},
      {"   ", 1, "p", "rtsp://10.0.0.7:1/p"},
      {"  h  ", 1, "/p/", "rtsp://h:1/p"},
      {"h", 8554, "", "rtsp://h:8554/live"},
      {"h", 8554, "///", "rtsp://h:8554/live"},
      {"h", 0, "a/b", "rtsp://h:0/a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(_rtsp_client_url(c.host, c.port, c.path), c.expected) << c.host.toStdString();
  EXPECT_EQ(_rtsp_client_url(), "rtsp://10.0.0.7:8554/live");
  EXPECT_EQ(_rtsp_client_url("cam"), "rtsp://cam:8554/live");
}

TEST(RtspAddress, WithoutNetworkLoopbackStaysLoopback) {
  ScopedLanIpSource lan([] { return QString("127.0.0.1"); });
  EXPECT_EQ(_resolve_rtsp_urls(""), "rtsp://127.0.0.1:8554/live");
  EXPECT_EQ(_resolve_rtsp_urls("rtsp://localhost:9/a"), "rtsp://127.0.0.1:9/a");
}

TEST(RtspAddress, LanAddressAskedAnewForAReplacedHost) {
  int calls = 0;
  ScopedLanIpSource lan([&] { return QString("10.0.0.%1").arg(++calls); });
  // The first answer is the default host; the loopback host asks again and takes the new answer.
  EXPECT_EQ(_resolve_rtsp_urls("rtsp://localhost:9/a"), "rtsp://10.0.0.2:9/a");
  EXPECT_EQ(calls, 2);
}

TEST(LanAddress, ChoiceRule) {
  struct Case {
    std::optional<QString> routed;
    QStringList interfaces;
    QString expected;
    bool interfaces_asked;
  } cases[] = {
      {QString("192.168.1.7"), {"10.0.0.1"}, "192.168.1.7", false},
      {QString("203.0.113.4"), {}, "203.0.113.4", false},  // a public own address is fine
      {QString("127.0.1.1"), {"127.0.0.1", "8.8.8.8", "172.40.0.1", "10.0.0.5"}, "172.40.0.1", true},
      {QString(""), {"10.9.9.9"}, "10.9.9.9", true},
      {std::nullopt, {"169.254.1.1", "192.168.0.2"}, "192.168.0.2", true},
      {std::nullopt, {"127.0.0.1"}, "127.0.0.1", true},
      {std::nullopt, {}, "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    bool asked = false;
    const QString got = choose_lan_ip(c.routed, [&] {
      asked = true;
      return c.interfaces;
    });
    EXPECT_EQ(got, c.expected) << c.routed.value_or("<none>").toStdString();
    EXPECT_EQ(asked, c.interfaces_asked) << c.routed.value_or("<none>").toStdString();
  }
  EXPECT_EQ(choose_lan_ip(std::nullopt, []() -> QStringList { throw std::runtime_error("x"); }),
            "127.0.0.1");
}

TEST(LanAddress, NeverFailsWhateverTheSource) {
  {
    ScopedLanIpSource lan([] { return QString(); });
    EXPECT_EQ(_get_lan_ip(), "127.0.0.1");
  }
  {
    ScopedLanIpSource lan([]() -> QString { throw std::runtime_error("boom"); });
    EXPECT_EQ(_get_lan_ip(), "127.0.0.1");
  }
}

TEST(LanAddress, RealLookupGivesAnIpv4Address) {
  const QString ip = _get_lan_ip();
  EXPECT_TRUE(is_ipv4(ip)) << ip.toStdString();
  EXPECT_EQ(ip, lan_ip_from_system());
  if (const auto routed = routed_local_address()) {
    EXPECT_TRUE(is_ipv4(*routed));
  }
  for (const QString& a : interface_ipv4_addresses()) EXPECT_TRUE(is_ipv4(a)) << a.toStdString();
}

}  // namespace
}  // namespace velm
