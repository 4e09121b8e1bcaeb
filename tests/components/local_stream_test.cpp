// The local streaming component against a real nginx on loopback (free ports, a temporary state
// folder), a fake UPnP gateway on loopback and a stand-in ssh that records its arguments.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPluginLoader>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/child_process.h"
#include "components/local_stream/local_stream_module.h"
#include "components/local_stream/nginx_setup.h"
#include "components/local_stream/process_tools.h"
#include "components/local_stream/upnp_mapping.h"
#include "support/env.h"
#include "support/local_server_env.h"
#include "support/loopback_http.h"

namespace velm {
namespace {

using local_stream::LocalServer;
using local_stream::ServerConfig;
using testing::FakeGateway;
using testing::ServerCleanup;

// Publishes `seconds` of a generated 320x240 picture to `url` with ffmpeg, as fast as it goes,
// with a key frame every second of stream time.
ChildResult publish(const QString& url, int seconds) {
  // With 20 frames a second and a group size of 20, each second of stream time starts with a key
  // frame, so 4 seconds give 80 frames in 4 groups, each a point where nginx can cut an HLS
  // segment. Without -re, ffmpeg encodes faster than real time, and the run is bounded by
  // kEventWaitMs.
  return run_child({find_program("ffmpeg"), "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=320x240:rate=20", "-t", std::to_string(seconds), "-c:v", "libx264", "-preset",
                    "ultrafast", "-g", "20", "-pix_fmt", "yuv420p", "-f", "flv", url.toStdString()},
                   testing::kEventWaitMs);
}

// Start, publish, fetch the playlist and a segment over HTTP, play it with ffprobe.
TEST(LocalStream, StartPublishAndPlayOverHttp) {
  // The cleanup object is declared after the temporary folder, so its destructor runs first, while
  // the state folder still exists.
  QTemporaryDir dir;
  const ServerConfig c = testing::test_server_config(dir.path());
  ServerCleanup cleanup(c);
  LocalServer server(c);

  // With no argument, the check only inspects the local nginx and module, and its message says so.
  const QVariantMap installed = server.ensure_installed();
  EXPECT_TRUE(installed.value("message").toString().contains("nothing is downloaded"));
  const QVariantMap started = server.start_server();
  EXPECT_TRUE(started.value("started").toBool());
  EXPECT_TRUE(started.value("message").toString().startsWith("server started"));
  // running_pid must be set right after a start, or nothing below has a server to talk to.
  ASSERT_TRUE(server.running_pid());

  // The key: made once, 32 hex digits, readable by the owner only.
  const QString key = server.stream_key();
  // The anchors make the match cover the whole key, so a longer key or one with upper-case digits
  // fails.
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(key).hasMatch());
  struct stat st {};
  // Masking with 0777 keeps only the permission bits, so file type bits do not upset the 0600
  // comparison.
  ASSERT_EQ(::stat(QFile::encodeName(local_stream::server_files(c).key_file).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Publishing goes to the loopback RTMP port, with the key as the stream name under the live
  // application.
  EXPECT_EQ(server.push_url(), QString("rtmp://127.0.0.1:%1/live/%2").arg(c.rtmp_port).arg(key));

  // Four seconds of video is enough for the playlist below to list at least one finished segment.
  const ChildResult pushed = publish(server.push_url(), 4);
  ASSERT_TRUE(pushed.exited && pushed.exit_code == 0) << pushed.err;

  // The playlist is named after the stream key, so a viewer needs the key to find it.
  const QByteArray playlist_path = "/hls/" + key.toLatin1() + ".m3u8";
  const testing::HttpReply list = testing::http_get(c.http_port, playlist_path);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.value("content-type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(list.headers.value("access-control-allow-origin"), "*");
  EXPECT_TRUE(list.body.startsWith("#EXTM3U"));
  // The segment names come from the playlist body and are fetched relative to /hls/.
  const QStringList segs = testing::hls_segments(list.body);
  ASSERT_FALSE(segs.isEmpty()) << list.body.toStdString();

  const testing::HttpReply seg = testing::http_get(c.http_port, "/hls/" + segs.first().toLatin1());
  ASSERT_EQ(seg.status, 200);
  EXPECT_EQ(seg.headers.value("content-type"), "video/mp2t");
  EXPECT_EQ(seg.headers.value("access-control-allow-origin"), "*");
  // MPEG-TS packets are 188 bytes long, so a larger body holds more than a single packet.
  ASSERT_GT(seg.body.size(), 188);
  EXPECT_EQ(static_cast<unsigned char>(seg.body.at(0)), 0x47);  // MPEG-TS sync byte

  // ffprobe plays the HLS address over HTTP, the same way an outside viewer would.
  // -analyzeduration is given in microseconds, which is one second here, and csv=p=0 prints just
  // "codec,width,height".
  const ChildResult probe =
      run_child({find_program("ffprobe"), "-v", "error", "-analyzeduration", "1000000", "-select_streams", "v:0",
                 "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                 server.play_url("127.0.0.1").toStdString()},
                testing::kEventWaitMs);
  ASSERT_TRUE(probe.exited) << probe.err;
  // Only the first output line is compared, so any trailing lines do not matter.
  EXPECT_EQ(QString::fromStdString(probe.out).trimmed().split('\n').value(0), "h264,320,240");

  // Anything outside the HLS folder is not served.
  EXPECT_EQ(testing::http_get(c.http_port, "/").status, 404);
  // Dividing by 100 accepts any 4xx answer, because a path that climbs out of the folder may be
  // refused with a code other than 404.
  EXPECT_EQ(testing::http_get(c.http_port, "/hls/../stream.key").status / 100, 4);
}

// A second start (another window, another object) finds the running server and reuses it.
TEST(LocalStream, SecondStartReusesRunningServer) {
  // Each call uses a fresh LocalServer, so the second one can only learn of the first server from
  // the shared state folder.
  QTemporaryDir dir;
  const ServerConfig c = testing::test_server_config(dir.path());
  ServerCleanup cleanup(c);
  // The second object must report the first one's pid, with started false, instead of launching
  // another nginx.
  const QVariantMap first = LocalServer(c).start_server();
  const QVariantMap second = LocalServer(c).start_server();
  EXPECT_TRUE(first.value("started").toBool());
  EXPECT_FALSE(second.value("started").toBool());
  EXPECT_EQ(second.value("pid"), first.value("pid"));
  EXPECT_TRUE(second.value("message").toString().startsWith("server found running"));
  // Both objects read the same key, so the key is kept in the state folder and is not made anew
  // for each object.
  EXPECT_EQ(LocalServer(c).stream_key(), LocalServer(c).stream_key());
}

// A pid file that names no server of ours (an ended process, a live process that is not our
// nginx, text that is no pid) is replaced by a fresh start.
TEST(LocalStream, StalePidFileIsReplaced) {
  // The shell prints its own pid and exits, which gives a pid whose process has ended by the time
  // it is used.
  const ChildResult gone = run_child({"/bin/sh", "-c", "echo $$"}, testing::kEventWaitMs);
  // There are three kinds of stale content: an ended process, the test process itself (alive but
  // not nginx), and text that does not parse as a pid.
  const QByteArray cases[] = {QByteArray::fromStdString(gone.out).trimmed(), QByteArray::number(::getpid()),
                              "not a pid"};
  for (const QByteArray& stale : cases) {
    QTemporaryDir dir;
    const ServerConfig c = testing::test_server_config(dir.path());
    ServerCleanup cleanup(c);
    // The state folder does not exist before a first start, so it is created here to hold the
    // planted pid file.
    QDir().mkpath(c.state_dir);
    QFile f(local_stream::server_files(c).pid_file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(stale + "\n");
    f.close();
    const QVariantMap r = LocalServer(c).start_server();
    EXPECT_TRUE(r.value("started").toBool()) << stale.toStdString();
    // The new pid must never be the test's own, which shows the live but foreign pid was not taken
    // as the server.
    EXPECT_NE(r.value("pid").toLongLong(), ::getpid());
    EXPECT_TRUE(LocalServer(c).running_pid()) << stale.toStdString();
  }
}

// A port held by another program: a clear error naming the port, and no server left behind.
TEST(LocalStream, PortTakenByAnotherProgram) {
  // Each pass blocks one port, first the RTMP port and then the HLS port, each in its own fresh
  // state folder.
  for (const bool rtmp : {true, false}) {
    QTemporaryDir dir;
    const ServerConfig c = testing::test_server_config(dir.path());
    ServerCleanup cleanup(c);
    const int port = rtmp ? c.rtmp_port : c.http_port;
    // Binding and listening on loopback holds the port for the whole pass, until the close at its
    // end.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    // start_server is expected to throw; if it returns normally, that is recorded as a failure.
    try {
      LocalServer(c).start_server();
      ADD_FAILURE() << "start_server succeeded with port " << port << " taken";
    } catch (const std::exception& e) {
      const QString msg = QString::fromUtf8(e.what());
      // The message must name the port number and its role, for example "port 1935 (RTMP)", so the
      // user knows which one to free.
      EXPECT_TRUE(msg.contains(QString("port %1 (%2)").arg(port).arg(rtmp ? "RTMP" : "HLS"))) << e.what();
      EXPECT_TRUE(msg.contains("in use by another program")) << e.what();
    }
    // A failed start must leave no pid file, or a later start could take it for a running server.
    EXPECT_FALSE(QFile::exists(local_stream::server_files(c).pid_file));
    ::close(fd);
  }
}

// Something missing or unusable: the error names the packages and the install command, and
// nothing is downloaded, whatever `download` says.
TEST(LocalStream, MissingPiecesNameTheInstallCommand) {
  QTemporaryDir dir;
  // The file has a .so name but holds plain text, so it can stand in for a module nginx cannot
  // load.
  const QString not_a_module = dir.filePath("not_a_module.so");
  QFile junk(not_a_module);
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a shared object");
  junk.close();
  struct Case {
    const char* what;
    QString nginx, module, packages;
  };
  const ServerConfig base = testing::test_server_config(dir.path());
  // When only the module is missing, just the module package is named. When nginx is missing or
  // the module cannot be loaded, both packages are named.
  const Case cases[] = {
      {"no nginx", QString(), base.rtmp_module, "nginx libnginx-mod-rtmp"},
      {"no module", base.nginx_program, dir.filePath("missing/ngx_rtmp_module.so"), "libnginx-mod-rtmp"},
      {"unusable module", base.nginx_program, not_a_module, "nginx libnginx-mod-rtmp"},
  };
  for (const Case& k : cases) {
    ServerConfig c = base;
    c.nginx_program = k.nginx;
    c.rtmp_module = k.module;
    // The module implementation is built straight from the config, without the plugin loader.
    local_stream::LocalStreamModuleImpl module(c);
    try {
      // Passing true still must not download anything; only the error with the install command is
      // expected.
      module.ensure_installed(true);
      ADD_FAILURE() << k.what << ": no error";
    } catch (const std::exception& e) {
      const QString msg = QString::fromUtf8(e.what());
      EXPECT_TRUE(msg.contains("sudo apt-get install -y --no-install-recommends " + k.packages)) << k.what << ": " << e.what();
    }
  }
}

// This test checks only the generated config text, with a plain config, so no nginx is started.
TEST(LocalStream, ConfigurationAllowsPublishingFromLoopbackOnly) {
  ServerConfig c;
  c.state_dir = "/state";
  c.rtmp_port = 1935;
  c.http_port = 8888;
  const QString text = local_stream::nginx_config_text(c, QString());
  // Only loopback may publish, while anyone may play, so the stream key cannot be pushed to from
  // other hosts.
  EXPECT_TRUE(text.contains("allow publish 127.0.0.1;\n      deny publish all;\n      allow play all;"));
  // RTMP listens on loopback only, while HTTP listens on every address so that viewers can reach
  // the playlist.
  EXPECT_TRUE(text.contains("    listen 127.0.0.1:1935;\n"));
  EXPECT_TRUE(text.contains("    listen 8888;\n"));
  // The HLS folder is derived from the state folder: "/state" gives "/state/hls".
  EXPECT_TRUE(text.contains("hls_path /state/hls;"));
  // An empty second argument leaves out the user line; a non-empty one is written as "user
  // <value>;".
  EXPECT_FALSE(text.contains("user "));
  EXPECT_TRUE(local_stream::nginx_config_text(c, "alice staff").contains("\nuser alice staff;\n"));
}

// The UPnP step against a fake gateway on loopback: the mapping asked for, and the outcome for
// each answer the gateway can give.
TEST(LocalStream, UpnpStepAgainstFakeGateway) {
  struct Case {
    const char* what;
    QByteArray external_ip;
    int add_error;
    QByteArray mapped_client;
    QString mode, message_part;
  };
  const Case cases[] = {
      {"mapped", "203.0.113.7", 0, "127.0.0.1", "UPnP", "mapped by the UPnP gateway"},
      {"already ours", "203.0.113.7", 718, "127.0.0.1", "UPnP", "mapped by the UPnP gateway"},
      {"taken by another", "203.0.113.7", 718, "192.168.1.50", "LAN", "maps TCP port"},
      {"refused", "203.0.113.7", 501, "127.0.0.1", "LAN", "refused to map"},
      {"private outside", "192.168.0.1", 0, "127.0.0.1", "LAN", "is not public"},
  };
  for (const Case& k : cases) {
    QTemporaryDir dir;
    FakeGateway gw;
    gw.external_ip = k.external_ip;
    gw.add_mapping_error = k.add_error;
    gw.mapped_client = k.mapped_client;
    ServerConfig c = testing::test_server_config(dir.path());
    const QString root = gw.root_url();
    // The lambda ignores its int argument and always returns the fake gateway's root, so gateway
    // discovery never leaves loopback.
    c.find_gateway = [root](int) { return root; };
    ServerCleanup cleanup(c);
    LocalServer server(c);
    // The second argument allows the tunnel step; no tunnel host is written here, so a LAN result
    // reports that none is set.
    const outside::LocalStreamInfo info = server.addresses(true, true);
    EXPECT_EQ(info.mode, k.mode) << k.what << ": " << info.message.toStdString();
    EXPECT_TRUE(info.message.contains(k.message_part)) << k.what << ": " << info.message.toStdString();
    EXPECT_EQ(info.push_url, server.push_url());
    if (k.mode == "UPnP") {
      EXPECT_EQ(info.play_url, server.play_url("203.0.113.7")) << k.what;
    } else {
      EXPECT_EQ(info.play_url, server.play_url("192.0.2.7")) << k.what;
      EXPECT_TRUE(info.message.contains("SSH tunnel: no tunnel host set")) << info.message.toStdString();
      EXPECT_TRUE(info.message.contains(c.settings_file)) << info.message.toStdString();
    }
    const QList<FakeGateway::Call> calls = gw.calls();
    // The fake gateway records every SOAP action; the mapping request is looked up by its action
    // name.
    const auto add = std::find_if(calls.begin(), calls.end(), [](const auto& x) { return x.action == "AddPortMapping"; });
    ASSERT_NE(add, calls.end()) << k.what;
    const QByteArray port = QByteArray::number(c.http_port);
    // External and internal ports are both the HLS port, so outside viewers use the same port
    // number as on the LAN.
    EXPECT_EQ(testing::xml_value(add->body, "NewExternalPort"), port);
    EXPECT_EQ(testing::xml_value(add->body, "NewInternalPort"), port);
    EXPECT_EQ(testing::xml_value(add->body, "NewInternalClient"), "127.0.0.1");
    EXPECT_EQ(testing::xml_value(add->body, "NewProtocol"), "TCP");
  }
}

// A gateway that never answers and no tunnel: "LAN", within the step's time limit.
TEST(LocalStream, SilentGatewayGivesLanWithinLimit) {
  QTemporaryDir dir;
  // In Hold mode the fake gateway never answers, so only the step's own time limit ends the UPnP
  // attempt.
  FakeGateway gw(FakeGateway::Mode::Hold);
  ServerConfig c = testing::test_server_config(dir.path());
  const QString root = gw.root_url();
  c.find_gateway = [root](int) { return root; };
  // 500 ms appears in the message as "0.5 s", which shows the limit is converted to seconds.
  c.upnp_limit_ms = 500;
  ServerCleanup cleanup(c);
  LocalServer server(c);
  const outside::LocalStreamInfo info = server.addresses(true, true);
  EXPECT_EQ(info.mode, "LAN");
  // The message must give both the UPnP reason and what the LAN fallback means for viewers.
  EXPECT_TRUE(info.message.contains("UPnP: no UPnP answer within 0.5 s")) << info.message.toStdString();
  EXPECT_TRUE(info.message.contains("Viewers outside this network cannot reach it")) << info.message.toStdString();
  EXPECT_EQ(info.play_url, server.play_url("192.0.2.7"));
}

// Accepted destinations are a host, or user@host, built from letters, digits, dots, underscores
// and hyphens. Rejected are a leading hyphen (which ssh would read as an option), spaces or shell
// characters, an empty user or host, more than one @, and a trailing hyphen.
TEST(LocalStream, DestinationChecks) {
  const std::pair<const char*, bool> cases[] = {
      {"relay.example.org", true}, {"viewer@relay.example.org", true}, {"203.0.113.9", true},
      {"a_b.c@h-1", true},         {"-oProxyCommand=x", false},        {"user@-host", false},
      {"host name", false},        {"host;rm", false},                 {"", false},
      {"@host", false},            {"a@b@c", false},                   {"host-", false},
  };
  for (const auto& [d, ok] : cases) EXPECT_EQ(local_stream::valid_destination(d), ok) << d;
}

// Writes a stand-in ssh that appends its arguments (one per line, then a blank line) to `record`
// and then runs `then`.
QString stand_in_ssh(const QString& dir, const QString& record, const QString& then) {
  // QString::arg with two strings fills every %1 with the record path and %2 with the trailing
  // command, so the record path appears in both printf lines.
  return testing::write_script(dir, "ssh",
                               QString("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '%1'; done\n"
                                       "printf '\\n' >> '%1'\n%2")
                                   .arg(record, then));
}

// No gateway, a tunnel host set: ssh gets the expected argument vector, the play address is on
// that host, and a second call reuses the running tunnel.
TEST(LocalStream, TunnelStartsDetachedAndIsReused) {
  QTemporaryDir dir;
  ServerConfig c = testing::test_server_config(dir.path());
  const QString record = dir.filePath("ssh-args.txt");
  c.ssh_program = stand_in_ssh(dir.path(), record, "sleep 60");
  // From these settings: ssh_port 2222 becomes "-p 2222", and tunnel_port 8080 becomes the remote
  // end of the -R forward.
  testing::write_tunnel_settings(c, R"({"tunnel_host": "viewer@relay.example.org", "tunnel_port": 8080, "ssh_port": 2222})");
  ServerCleanup cleanup(c);
  LocalServer server(c);

  const outside::LocalStreamInfo info = server.addresses(true, true);
  EXPECT_EQ(info.mode, "SSH tunnel") << info.message.toStdString();
  // The play address uses the host without its user part, plus the tunnel port, not the local HLS
  // port.
  EXPECT_EQ(info.play_url, QString("http://relay.example.org:8080/hls/%1.m3u8").arg(server.stream_key()));
  EXPECT_TRUE(info.message.contains("UPnP: no UPnP gateway answered")) << info.message.toStdString();
  EXPECT_TRUE(info.message.contains("SSH tunnel to relay.example.org started")) << info.message.toStdString();

  // The stand-in ends its record with a blank line once it has written every argument.
  QFile f(record);
  ASSERT_TRUE(testing::wait_until([&] {
    if (!f.open(QIODevice::ReadOnly)) return false;
    const bool whole = f.readAll().endsWith("\n\n");
    f.close();
    return whole;
  }));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // A record ending in "\n\n" splits into the arguments followed by two empty strings, which is
  // why the expected list ends with "", "".
  const QStringList args = QString::fromUtf8(f.readAll()).split('\n');
  // "--" comes before the destination, so a destination starting with a hyphen could not be read
  // as an ssh option.
  const QStringList want = {"-N", "-T", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o",
                            "ConnectTimeout=6", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3",
                            "-p", "2222", "-R", QString("0.0.0.0:8080:127.0.0.1:%1").arg(c.http_port), "--",
                            "viewer@relay.example.org", "", ""};
  EXPECT_EQ(args, want);
  f.close();

  // Detached: its own session, so it outlives the window.
  const std::optional<qint64> pid = local_stream::read_pid_file(QDir(c.state_dir).filePath("tunnel.pid"));
  ASSERT_TRUE(pid);
  // A session id different from the test's shows the tunnel was started in a new session.
  EXPECT_NE(::getsid(static_cast<pid_t>(*pid)), ::getsid(0));

  const outside::LocalStreamInfo again = server.addresses(true, true);
  EXPECT_EQ(again.mode, "SSH tunnel");
  EXPECT_TRUE(again.message.contains("already running")) << again.message.toStdString();
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // No argument is empty, so "\n\n" appears only at the end of each run's record, and one match
  // means ssh ran once.
  EXPECT_EQ(f.readAll().count("\n\n"), 1);  // started once

  // stop_tunnel reads the same pid file; after it returns true, the recorded process must be gone.
  EXPECT_TRUE(local_stream::stop_tunnel(c, testing::kEventWaitMs));
  EXPECT_FALSE(local_stream::process_alive(*pid));
}

// A tunnel that fails, or settings that must not reach ssh: "LAN" with the reason.
TEST(LocalStream, TunnelFailuresFallBackToLan) {
  struct Case {
    const char* what;
    QByteArray settings;
    QString then;
    bool ssh_runs;
    QString message_part;
  };
  // The first case runs ssh, which fails at once and whose error output is quoted in the message.
  // The other cases are refused while the settings are checked, before ssh is run: a host starting
  // with a hyphen, a port above 65535, and text that is not a JSON object.
  const Case cases[] = {
      {"forward refused", R"({"tunnel_host": "relay.example.org", "tunnel_port": 8080})",
       "echo 'Error: remote port forwarding failed for listen port 8080' >&2; exit 255", true,
       "ended at once: Error: remote port forwarding failed for listen port 8080"},
      {"option as host", R"({"tunnel_host": "-oProxyCommand=touch /tmp/x", "tunnel_port": 8080})", "", false,
       "is not a valid host name"},
      {"bad port", R"({"tunnel_host": "relay.example.org", "tunnel_port": 70000})", "", false,
       "is not a port number"},
      {"not json", "tunnel_host=relay", "", false, "is not a JSON object"},
  };
  for (const Case& k : cases) {
    QTemporaryDir dir;
    ServerConfig c = testing::test_server_config(dir.path());
    const QString record = dir.filePath("ssh-args.txt");
    c.ssh_program = stand_in_ssh(dir.path(), record, k.then);
    c.tunnel_settle_ms = testing::kEventWaitMs;  // the failing tunnel's end is waited for
    testing::write_tunnel_settings(c, k.settings);
    ServerCleanup cleanup(c);
    const outside::LocalStreamInfo info = LocalServer(c).addresses(true, true);
    EXPECT_EQ(info.mode, "LAN") << k.what;
    EXPECT_TRUE(info.message.contains(k.message_part)) << k.what << ": " << info.message.toStdString();
    EXPECT_EQ(QFile::exists(record), k.ssh_runs) << k.what;
  }
  // The tunnel not allowed: ssh is not run even with a host set.
  QTemporaryDir dir;
  ServerConfig c = testing::test_server_config(dir.path());
  const QString record = dir.filePath("ssh-args.txt");
  c.ssh_program = stand_in_ssh(dir.path(), record, "sleep 60");
  testing::write_tunnel_settings(c, R"({"tunnel_host": "relay.example.org", "tunnel_port": 8080})");
  ServerCleanup cleanup(c);
  // With the second argument false, the tunnel step is skipped even though a host is set.
  const outside::LocalStreamInfo info = LocalServer(c).addresses(true, false);
  EXPECT_EQ(info.mode, "LAN");
  EXPECT_TRUE(info.message.contains("SSH tunnel: not allowed"));
  EXPECT_FALSE(QFile::exists(record));
}

TEST(LocalStream, PublicAddressRanges) {
  const std::pair<const char*, bool> cases[] = {
      {"203.0.113.7", true}, {"8.8.8.8", true},       {"10.1.2.3", false},   {"172.16.0.1", false},
      {"172.32.0.1", true},  {"192.168.1.1", false},  {"100.64.0.1", false}, {"100.128.0.1", true},
      {"127.0.0.1", false},  {"169.254.1.1", false},  {"0.0.0.0", false},    {"224.0.0.1", false},
      {"", false},           {"300.1.1.1", false},
  };
  for (const auto& [a, pub] : cases) EXPECT_EQ(local_stream::is_public_ipv4(a), pub) << a;
}

// The loadable component: found by its name, offering the interface, with the shipped ports.
TEST(LocalStream, PluginLoadsAndChecksInstallation) {
  QTemporaryDir dir;
  // Pointing XDG_STATE_HOME at the temporary folder makes the plugin's state path resolve under
  // it, as state/velmora/local-server.
  testing::ScopedEnv state("XDG_STATE_HOME", dir.filePath("state").toStdString());
  // The file name is the interface's component name plus ".so", looked up in the component folder
  // fixed at build time.
  QPluginLoader loader(QDir(VELM_COMPONENT_DIR).filePath(QString(outside::kLocalStreamName) + ".so"));
  QObject* obj = loader.instance();
  ASSERT_TRUE(obj) << loader.errorString().toStdString();
  auto* module = qobject_cast<outside::LocalStreamModule*>(obj);
  ASSERT_TRUE(module);
  // The installation check writes nginx-check.conf, which is used below to read the plugin's
  // default ports.
  const QVariantMap r = module->ensure_installed(true);
  EXPECT_TRUE(r.value("message").toString().contains("installed"));
  EXPECT_TRUE(QFile::exists(dir.filePath("state/velmora/local-server/nginx-check.conf")));
  const QString conf = QString::fromUtf8([&] {
    QFile f(dir.filePath("state/velmora/local-server/nginx-check.conf"));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }());
  // The plugin's default ports are 1935 for RTMP on loopback and 8888 for HLS.
  EXPECT_TRUE(conf.contains("    listen 127.0.0.1:1935;\n"));
  EXPECT_TRUE(conf.contains("    listen 8888;\n"));
}

}  // namespace
}  // namespace velm
