// The local streaming server against what the network and a crash can do to it: a flood of
// connections from a second loopback address, a master killed with its workers left behind, the
// README's stop command in every state, the LAN address on machines with many interfaces, and
// the gateway search on a machine without any network (a network namespace of the test's own).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/child_process.h"
#include "components/local_stream/lan_address.h"
#include "components/local_stream/nginx_setup.h"
#include "components/local_stream/process_tools.h"
#include "support/env.h"
#include "support/local_server_env.h"
#include "support/loopback_connect.h"
#include "support/loopback_http.h"

namespace velm {
namespace {

using local_stream::LocalServer;
using local_stream::ServerConfig;
using testing::connect_from;
using testing::ServerCleanup;

// True when a blocking connect from `from` to `to`:`port` is accepted within 2 s.
bool accepts(const char* from, const char* to, int port) {
  const int fd = connect_from(from, to, port);
  if (fd < 0) return false;
  pollfd p{fd, POLLOUT, 0};
  int err = -1;
  socklen_t len = sizeof err;
  const bool ok = ::poll(&p, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  ::close(fd);
  return ok;
}

// Keeps `target` connections that send nothing open from 127.0.0.2 to the port, opening a new
// one for each the server closes, until stopped (at most `limit_s` seconds and `max_opened`
// connections in all).
class IdleFlood final {
 public:
  IdleFlood(int port, int target, int limit_s = 120, int max_opened = 40000)
      : thread_([=] { run(port, target, limit_s, max_opened); }) {}
  ~IdleFlood() { stop(); }
  void stop() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int open_now() const { return open_.load(); }
  int opened() const { return opened_.load(); }
  int closed_by_server() const { return closed_.load(); }
  int refused() const { return refused_.load(); }

 private:
  void run(int port, int target, int limit_s, int max_opened) {
    std::vector<pollfd> fds;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    while (!quit_ && std::chrono::steady_clock::now() < end) {
      while (int(fds.size()) < target && opened_ < max_opened) {
        const int fd = connect_from("127.0.0.2", "127.0.0.1", port);
        if (fd < 0) {
          ++refused_;
          break;
        }
        ++opened_;
        fds.push_back({fd, POLLIN | POLLRDHUP, 0});
      }
      open_ = int(fds.size());
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size();) {
        if (fds[i].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) {
          ::close(fds[i].fd);
          ++closed_;
          fds[i] = fds.back();
          fds.pop_back();
        } else {
          ++i;
        }
      }
    }
    for (const pollfd& p : fds) ::close(p.fd);
    open_ = 0;
  }

  std::atomic<bool> quit_{false};
  std::atomic<int> open_{0}, opened_{0}, closed_{0}, refused_{0};
  std::thread thread_;
};

// A real-time push of `seconds` of a generated picture.
std::vector<std::string> push_argv(const QString& url, int seconds) {
  return {find_program("ffmpeg"), "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
          "testsrc=size=320x240:rate=20", "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast",
          "-g", "20", "-pix_fmt", "yuv420p", "-f", "flv", url.toStdString()};
}

// RTMP is offered on loopback only, whatever address HTTP listens on; HTTP closes idle
// connections soon and limits each address.
TEST(LocalStreamHardening, ConfigurationKeepsRtmpOnLoopback) {
  ServerConfig c;
  c.state_dir = "/state";
  c.rtmp_port = 1935;
  c.http_port = 8888;
  const QString text = local_stream::nginx_config_text(c, QString());
  EXPECT_TRUE(text.contains("    listen 127.0.0.1:1935;\n")) << text.toStdString();
  EXPECT_FALSE(text.contains("    listen 1935;\n"));
  EXPECT_TRUE(text.contains("    listen 8888;\n"));
  for (const char* line : {"client_header_timeout 5s;", "send_timeout 10s;", "keepalive_timeout 10s;",
                           "limit_conn per_address 16;", "worker_connections 8192;"})
    EXPECT_TRUE(text.contains(line)) << line;
}

// With HTTP on every address, a second host reaches HLS but not RTMP; a flood of idle
// connections and of readers that never read, from that host, leaves the push and a viewer on
// this machine working.
TEST(LocalStreamHardening, FloodFromSecondAddressLeavesPushAndViewerWorking) {
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  const rlim_t want = std::min<rlim_t>(nofile.rlim_max, 8192);
  if (nofile.rlim_cur < want) {
    nofile.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  constexpr int kIdle = 1500;
  if (want < kIdle + 600) GTEST_SKIP() << "too few file descriptors for the flood: " << want;
  QTemporaryDir dir;
  ServerConfig c = testing::test_server_config(dir.path());
  c.listen_host.clear();  // HTTP on every address, as shipped
  ServerCleanup cleanup(c);
  LocalServer server(c);
  ASSERT_TRUE(server.start_server().value("started").toBool());

  EXPECT_TRUE(accepts("127.0.0.2", "127.0.0.2", c.http_port));
  EXPECT_FALSE(accepts("127.0.0.2", "127.0.0.2", c.rtmp_port)) << "RTMP reachable from another address";
  EXPECT_TRUE(accepts("127.0.0.1", "127.0.0.1", c.rtmp_port));

  // A large file for readers that never read.
  const QString big = QDir(local_stream::server_files(c).hls_dir).filePath("big.ts");
  {
    QFile f(big);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(8 * 1024 * 1024, 'G'));
  }

  IdleFlood flood(c.http_port, kIdle);
  ASSERT_TRUE(testing::wait_until([&] { return flood.open_now() >= kIdle; }, testing::kEventWaitMs))
      << flood.open_now();

  // 200 readers from the same address that ask for the large file and never read.
  std::vector<int> readers;
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_from("127.0.0.2", "127.0.0.1", c.http_port, 2048);
    if (fd >= 0) readers.push_back(fd);
  }
  ASSERT_TRUE(testing::wait_until([&] {
    int ready = 0;
    for (int fd : readers) {
      pollfd p{fd, POLLOUT, 0};
      ready += ::poll(&p, 1, 0) == 1;
    }
    return ready == int(readers.size());
  }, testing::kEventWaitMs));
  const QByteArray get = "GET /hls/big.ts HTTP/1.1\r\nHost: flood\r\n\r\n";
  for (int fd : readers) ASSERT_EQ(::send(fd, get.constData(), size_t(get.size()), MSG_NOSIGNAL), get.size());

  // The push and the viewer, with the flood going on.
  ChildResult pushed;
  std::thread pusher([&] { pushed = run_child(push_argv(server.push_url(), 10), testing::kEventWaitMs); });
  const QByteArray playlist = "/hls/" + server.stream_key().toLatin1() + ".m3u8";
  int fetches = 0, good = 0;
  ASSERT_TRUE(testing::wait_until(
      [&] { return testing::http_get(c.http_port, playlist, 3000).status == 200; }, testing::kEventWaitMs))
      << "no playlist";
  for (int i = 0; i < 25; ++i) {
    const testing::HttpReply list = testing::http_get(c.http_port, playlist, 5000);
    const QStringList segs = testing::hls_segments(list.body);
    ++fetches;
    if (list.status == 200 && !segs.isEmpty() &&
        testing::http_get(c.http_port, "/hls/" + segs.last().toLatin1(), 5000).status == 200)
      ++good;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  pusher.join();

  // What the readers got: a few started receiving the file, the rest were turned away at once.
  int limited = 0, served = 0, silent = 0;
  for (int fd : readers) {
    pollfd p{fd, POLLIN, 0};
    char head[64] = {};
    if (::poll(&p, 1, 2000) == 1 && ::recv(fd, head, sizeof head - 1, MSG_PEEK) > 0) {
      const QByteArray h(head);
      if (h.startsWith("HTTP/1.1 429")) ++limited;
      else if (h.startsWith("HTTP/1.1 200")) ++served;
      else ++silent;
    } else {
      ++silent;
    }
  }
  for (int fd : readers) ::close(fd);
  flood.stop();
  std::cout << "  flood from 127.0.0.2: " << kIdle << " idle connections held open, " << flood.opened()
            << " opened in all, " << flood.closed_by_server() << " closed by the server, " << flood.refused()
            << " could not connect; 200 readers that never read: " << served << " served, " << limited
            << " refused with 429, " << silent << " without an answer; viewer on 127.0.0.1: " << good << "/"
            << fetches << " playlist+fragment fetches good; push exit code " << pushed.exit_code << std::endl;
  EXPECT_TRUE(pushed.exited && pushed.exit_code == 0) << pushed.err;
  EXPECT_EQ(good, fetches);
  EXPECT_LE(served, local_stream::kConnectionsPerAddress);
  EXPECT_GE(limited, int(readers.size()) - local_stream::kConnectionsPerAddress - 1);
  EXPECT_GT(flood.closed_by_server(), 0) << "idle connections are never closed";
}

// The master killed while a push runs: its workers stay behind holding the ports. The next
// start recognises them as ours, stops them and starts a new server; the pid file is only
// replaced by the new server; the push works again.
TEST(LocalStreamHardening, KilledMasterIsReplacedAtTheNextStart) {
  QTemporaryDir dir;
  const ServerConfig c = testing::test_server_config(dir.path());
  ServerCleanup cleanup(c);
  LocalServer server(c);
  const qint64 master = server.start_server().value("pid").toLongLong();
  ASSERT_GT(master, 0);
  const QString pid_file = local_stream::server_files(c).pid_file;

  QProcess push;
  const std::vector<std::string> argv = push_argv(server.push_url(), 60);
  QStringList args;
  for (size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
  push.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  push.start(QString::fromStdString(argv[0]), args);
  ASSERT_TRUE(push.waitForStarted(testing::kEventWaitMs)) << "ffmpeg";
  const QByteArray playlist = "/hls/" + server.stream_key().toLatin1() + ".m3u8";
  ASSERT_TRUE(testing::wait_until(
      [&] { return testing::http_get(c.http_port, playlist, 3000).status == 200; }, testing::kEventWaitMs));

  const QList<qint64> before = local_stream::server_processes(c.state_dir, local_stream::server_files(c).conf);
  ASSERT_TRUE(before.contains(master));
  ASSERT_GE(before.size(), 2);
  ASSERT_EQ(::kill(pid_t(master), SIGKILL), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !local_stream::process_alive(master); }, testing::kEventWaitMs));
  const QList<qint64> orphans = local_stream::server_processes(c.state_dir, local_stream::server_files(c).conf);
  ASSERT_FALSE(orphans.isEmpty()) << "no worker outlived its master";
  EXPECT_EQ(local_stream::read_pid_file(pid_file), master);
  push.kill();
  push.waitForFinished(testing::kEventWaitMs);

  const QVariantMap again = LocalServer(c).start_server();
  EXPECT_TRUE(again.value("started").toBool()) << again.value("message").toString().toStdString();
  const qint64 fresh = again.value("pid").toLongLong();
  EXPECT_NE(fresh, master);
  EXPECT_EQ(local_stream::read_pid_file(pid_file), fresh);
  for (qint64 pid : orphans) EXPECT_FALSE(local_stream::process_alive(pid)) << pid;

  const ChildResult pushed = run_child(push_argv(server.push_url(), 3), testing::kEventWaitMs);
  EXPECT_TRUE(pushed.exited && pushed.exit_code == 0) << pushed.err;
}

// The README's stop command in each state: running, master killed with workers left, stopped.
TEST(LocalStreamHardening, ReadmeStopCommandWorksInEveryState) {
  QTemporaryDir dir;
  const ServerConfig c = testing::test_server_config(dir.path());
  ServerCleanup cleanup(c);
  // The test's state folder is $XDG_STATE_HOME/velmora/local-server.
  const QString state_home = dir.filePath("state");
  const std::string script = std::string(VELM_TEST_DATA_DIR) + "/../../scripts/stop-local-server";
  auto stop = [&] {
    return run_child({"/usr/bin/env", "XDG_STATE_HOME=" + state_home.toStdString(), script}, testing::kEventWaitMs);
  };
  auto ours = [&] { return local_stream::server_processes(c.state_dir, local_stream::server_files(c).conf); };

  // A second server of the same kind in another folder must survive every stop.
  QTemporaryDir other_dir;
  const ServerConfig other = testing::test_server_config(other_dir.path());
  ServerCleanup other_cleanup(other);
  const qint64 other_master = LocalServer(other).start_server().value("pid").toLongLong();

  struct Case {
    const char* state;
    bool start, kill_master;
    const char* says;
  };
  const Case cases[] = {
      {"running", true, false, "Stopped the local streaming server"},
      {"master killed, workers left", true, true, "Stopped the local streaming server"},
      {"not running", false, false, "is not running"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.state);
    if (k.start) {
      const qint64 master = LocalServer(c).start_server().value("pid").toLongLong();
      ASSERT_GT(master, 0);
      if (k.kill_master) {
        // The ports answer as soon as the master listens; its worker comes a moment later.
        ASSERT_TRUE(testing::wait_until([&] { return ours().size() >= 2; }, testing::kEventWaitMs));
        ::kill(pid_t(master), SIGKILL);
        ASSERT_TRUE(testing::wait_until([&] { return !local_stream::process_alive(master); }, testing::kEventWaitMs));
      }
      ASSERT_FALSE(ours().isEmpty());
    }
    const ChildResult r = stop();
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.out << r.err;
    EXPECT_NE(r.out.find(k.says), std::string::npos) << r.out;
    EXPECT_TRUE(ours().isEmpty());
    EXPECT_FALSE(testing::tcp_port_listening(c.rtmp_port));
    EXPECT_TRUE(local_stream::process_alive(other_master));
  }
}

// The LAN address with injected interfaces and route tables: the default route's interface
// wins over bridges, virtual cables and VPNs listed before it.
TEST(LocalStreamHardening, LanAddressFollowsTheDefaultRoute) {
  using local_stream::InterfaceAddress;
  const QByteArray header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const QByteArray wifi_default = header +
                                  "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                                  "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n";
  const QByteArray two_defaults = header +
                                  "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                                  "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
  const QByteArray down_default = header + "wlan0\t00000000\t0102A8C0\t0002\t0\t0\t600\t00000000\t0\t0\t0\n";
  const QList<InterfaceAddress> crowd = {
      {"lo", "127.0.0.1", true, true},         {"docker0", "172.17.0.1", true, false},
      {"veth1a2b", "10.200.1.1", true, false}, {"virbr0", "192.168.122.1", true, false},
      {"eth0", "10.0.0.23", true, false},      {"wlan0", "192.168.2.40", true, false},
  };
  struct Case {
    const char* what;
    QList<InterfaceAddress> ifs;
    QByteArray routes;
    QString want;
  };
  const Case cases[] = {
      {"default route on wlan0", crowd, wifi_default, "192.168.2.40"},
      {"lowest metric wins", crowd, two_defaults, "10.0.0.23"},
      {"no default route: first private", crowd, header, "172.17.0.1"},
      {"route that is not up", crowd, down_default, "172.17.0.1"},
      {"empty table", crowd, "", "172.17.0.1"},
      {"default interface down", {{"docker0", "172.17.0.1", true, false}, {"wlan0", "192.168.2.40", false, false}},
       wifi_default, "172.17.0.1"},
      {"default interface public", {{"docker0", "172.17.0.1", true, false}, {"wlan0", "203.0.113.5", true, false}},
       wifi_default, "203.0.113.5"},
      {"link-local only beside a public one",
       {{"eth1", "169.254.3.3", true, false}, {"eth2", "198.51.100.9", true, false}}, header, "198.51.100.9"},
      {"loopback only", {{"lo", "127.0.0.1", true, true}}, wifi_default, ""},
  };
  for (const Case& k : cases) {
    const QString route_if = local_stream::default_route_interface(k.routes);
    EXPECT_EQ(local_stream::pick_lan_address(k.ifs, route_if), k.want) << k.what;
  }
}

// Every saved route-table input: the parser names an interface of the input or none, and never
// fails.
TEST(LocalStreamHardening, RouteTableInputsReplay) {
  const QDir inputs(QString(VELM_TEST_DATA_DIR) + "/fuzz/route_table");
  const QStringList files = inputs.entryList(QDir::Files);
  ASSERT_FALSE(files.isEmpty());
  for (const QString& name : files) {
    QFile f(inputs.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    const QString iface = local_stream::default_route_interface(text);
    if (!iface.isEmpty()) {
      EXPECT_TRUE(text.contains(iface.toLatin1())) << name.toStdString();
      EXPECT_LE(iface.size(), 15) << name.toStdString();
    }
  }
}

// Without any network (a namespace of the test's own with loopback only), the address search
// writes nothing to the terminal; the reason is in the message the streaming tab shows.
TEST(LocalStreamHardening, GatewaySearchWithoutNetworkIsQuiet) {
  const QString unshare = QStandardPaths::findExecutable("unshare");
  if (unshare.isEmpty() || ::geteuid() != 0) GTEST_SKIP() << "needs unshare and root for a network namespace";
  QTemporaryDir dir;
  const QString state = dir.filePath("state/velmora/local-server");
  QDir().mkpath(state);
  const ChildResult r = run_child({unshare.toStdString(), "--net", "--", VELM_UPNP_PROBE, state.toStdString()},
                                  testing::kEventWaitMs);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "") << "written to the terminal";
  EXPECT_NE(r.out.find("UPnP: no UPnP gateway answered (no network to search it on: Network is unreachable)"),
            std::string::npos)
      << r.out;
  ServerConfig c;
  c.state_dir = state;
  EXPECT_TRUE(local_stream::server_processes(state, local_stream::server_files(c).conf).isEmpty());
}

}  // namespace
}  // namespace velm
