// What a host on the network can take of the RTSP server, against the real server on loopback:
// floods of idle connections (from a process of their own, from other loopback addresses), many
// sessions on one connection, a UDP receiver that never answers, and DESCRIBE after DESCRIBE.
// Players keep playing, new players are served and the window's own work goes on throughout.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "app/halvane.h"
#include "app/model_load_worker.h"
#include "common/dialogs.h"
#include "components/rtsp_server/gst_rtsp_server.h"
#include "face_panels/face_records.h"
#include "outside/lang.h"
#include "streaming/stream_window.h"
#include "support/env.h"
#include "support/private_pulse.h"
#include "support/rtsp_clients.h"
#include "support/stderr_capture.h"
#include "support/window_env.h"

namespace velm {
namespace {

using rtsp::GstRtspServer;
using rtsp::ListenConfig;
using rtsp::ServerLimits;
using testing::FrameCounter;
using testing::FramePusher;
using testing::RtspConnection;
using testing::rtsp_request;
using testing::rtsp_url;
using testing::wait_until;

// The soft limit of open files for the scope (the hard limit is left alone).
class ScopedSoftFileLimit final {
 public:
  explicit ScopedSoftFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit r = saved_;
    r.rlim_cur = std::min(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  ~ScopedSoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedSoftFileLimit(const ScopedSoftFileLimit&) = delete;
  ScopedSoftFileLimit& operator=(const ScopedSoftFileLimit&) = delete;

 private:
  rlimit saved_{};
};

// velm_conn_flood running beside the test; its summary once it has ended.
class Flood final {
 public:
  Flood(const char* from, int port, int count, int per_second, int hold_ms) {
    proc_.start(QStringLiteral(VELM_CONN_FLOOD),
                {from, "127.0.0.1", QString::number(port), QString::number(count), QString::number(per_second),
                 QString::number(hold_ms)});
    proc_.waitForStarted(10000);
  }
  ~Flood() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();
      proc_.waitForFinished(3000);
    }
  }
  bool running() const { return proc_.state() != QProcess::NotRunning; }
  // "opened" ... "open_at_end" as numbers; empty when it did not end within the wait.
  std::map<std::string, int> report() {
    std::map<std::string, int> r;
    if (proc_.state() != QProcess::NotRunning && !proc_.waitForFinished(testing::kEventWaitMs)) return r;
    for (const QByteArray& field : proc_.readAllStandardOutput().trimmed().split(' ')) {
      const int eq = field.indexOf('=');
      if (eq > 0) r[field.left(eq).toStdString()] = field.mid(eq + 1).toInt();
    }
    return r;
  }

 private:
  QProcess proc_;
};

outside::RtspStartOptions start_options() { return outside::RtspStartOptions{}; }

QByteArray session_of(const QByteArray& reply) { return RtspConnection::header(reply, "Session").split(';').value(0); }

// DESCRIBE, then a SETUP of the video to a UDP receiver on `rx` (a new session), then a PLAY of
// the session it gave. The SETUP's reply.
QByteArray play_over_udp(RtspConnection& c, const QByteArray& base, testing::UdpReceiver& rx, int cseq) {
  c.send(rtsp_request("DESCRIBE " + base, cseq, "Accept: application/sdp\r\n"));
  EXPECT_EQ(c.status().toStdString(), "RTSP/1.0 200 OK");
  const QByteArray p = QByteArray::number(rx.rtp_port());
  c.send(rtsp_request("SETUP " + base + "/stream=0", cseq + 1,
                      "Transport: RTP/AVP;unicast;client_port=" + p + "-" + QByteArray::number(rx.rtp_port() + 1) +
                          "\r\n"));
  const QByteArray reply = c.reply();
  if (!session_of(reply).isEmpty()) {
    c.send(rtsp_request("PLAY " + base, cseq + 2, "Session: " + session_of(reply) + "\r\n"));
    EXPECT_EQ(c.status().toStdString(), "RTSP/1.0 200 OK");
  }
  return reply;
}

// A receiver of our own over UDP: its control connection, its two UDP sockets, its session and
// the port of the server's RTCP it reports to.
struct UdpPlayer {
  RtspConnection control;
  testing::UdpReceiver rx;
  QByteArray session;
  int server_rtcp = 0;
  int cseq = 10;
  explicit UdpPlayer(int port) : control(port) {}
  // DESCRIBE, SETUP and PLAY; the status line of the SETUP's reply.
  QByteArray play(const QByteArray& base) {
    const QByteArray reply = play_over_udp(control, base, rx, 1);
    session = session_of(reply);
    const QByteArray transport = RtspConnection::header(reply, "Transport");
    const int at = transport.indexOf("server_port=");
    if (at >= 0) server_rtcp = transport.mid(at + 12).split('-').value(1).split(';').value(0).toInt();
    return reply.left(reply.indexOf("\r\n"));
  }
  // GET_PARAMETER on its session, as players ask: the status line of the reply ("RTSP/1.0 454
  // Session Not Found" once the server has ended the session).
  QByteArray ask(const QByteArray& base) {
    control.send(rtsp_request("GET_PARAMETER " + base, ++cseq, "Session: " + session + "\r\n"));
    return control.status(10000);
  }
};

// Receiver reports from a thread of their own every 300 ms, each by its function, so the gaps
// between a receiver's reports never include the waits of the test's own requests.
class Reporter final {
 public:
  explicit Reporter(std::vector<std::function<void()>> reports)
      : thread_([this, reports = std::move(reports)] {
          while (!quit_) {
            for (const auto& r : reports) r();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
          }
        }) {}
  ~Reporter() {
    quit_ = true;
    thread_.join();
  }
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

 private:
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

std::string figures(const std::map<std::string, int>& r) {
  std::string s;
  for (const auto& [k, v] : r) s += k + "=" + std::to_string(v) + " ";
  return s;
}

// A host floods port 8554 with idle connections, far more than a desktop's 1024 open files,
// while a viewer plays. The viewer keeps playing, a new viewer from another address is served,
// and the window loads a model and saves a snapshot during the flood; the server answers the
// excess with 503 and closes it without taking it, closes the share it took once idle, and never
// holds more than the address's share. The process keeps the desktop limit of 1024 throughout:
// the bounds alone must hold, whatever the start-up could raise. How fast the closes come is the
// machine's doing: the flood holds each connection until the server closes it (up to a limit far
// past the idle time), and what is checked is how each was closed.
TEST(RtspNetworkGuard, IdleFloodLeavesViewersAndTheWindowWorking) {
  testing::WindowEnv env;
  ScopedRecordingDialogs dialogs;
  QDir().mkpath(DFM_DIR);
  const QString model = QDir(DFM_DIR).filePath("flood.dfm");
  QFile(model).open(QIODevice::WriteOnly);
  auto window = std::make_unique<Halvane>();
  const QString shots = env.path("shots");
  window->_get_save_dir = [shots] { return shots; };
  window->_get_mdl = [model] { return ModelChoice{QStringLiteral("CPU"), model}; };

  ScopedSoftFileLimit desktop(1024);
  const int port = testing::free_loopback_port();
  GstRtspServer server(ListenConfig{"127.0.0.1", port, "/live"});
  server.start(start_options());
  FramePusher pusher([&](const cv::Mat& m) { server.push_frame(m); },
                     [](int i) { return testing::moving_picture(320, 240, i); });
  FrameCounter viewer(rtsp_url(port), "tcp", 320, 240);
  ASSERT_TRUE(wait_until([&] { return viewer.frames() >= 10; })) << viewer.errors().toStdString();

  const int kFlood = 1100;
  Flood flood("127.0.0.2", port, kFlood, 200, 20000);
  const int start_frames = viewer.frames();
  int least_in_two_seconds = 1 << 30, most_clients = 0, most_descriptors = 0, seconds = 0;
  std::unique_ptr<FrameCounter> newcomer;
  QElapsedTimer t;
  t.start();
  int window_start = viewer.frames();
  qint64 window_began = 0;
  while (flood.running() && t.elapsed() < testing::kEventWaitMs) {
    testing::pump_events(100);
    most_clients = std::max(most_clients, server.client_count());
    most_descriptors = std::max(most_descriptors, rtsp::descriptors_open());
    if (t.elapsed() - window_began >= 2000) {
      least_in_two_seconds = std::min(least_in_two_seconds, viewer.frames() - window_start);
      window_start = viewer.frames();
      window_began = t.elapsed();
      ++seconds;
    }
    const rtsp::NetworkCounts seen = server.network_counts();
    if (!newcomer && seen.refused_address + seen.refused_all + seen.refused_descriptors >= kFlood * 9 / 10) {
      // Once most of the flood has come (the rest still coming, and the address's share held):
      // a new viewer, a model load and a snapshot.
      newcomer = std::make_unique<FrameCounter>(rtsp_url(port), "tcp", 320, 240);
      window->_on_load();
      window->_on_result(testing::moving_picture(320, 240, 1), 1, 1.0);
      window->_on_save();
    }
  }
  const std::map<std::string, int> r = flood.report();
  ASSERT_FALSE(r.empty());
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(wait_until([&] { return newcomer->frames() >= 20; })) << newcomer->errors().toStdString();
  ASSERT_TRUE(wait_until([&] { return window->_load_btn->isEnabled(); }));
  EXPECT_EQ(window->statusBar()->currentMessage(), tf("status_model_loaded", QString("fake model")));
  const QStringList saved = QDir(shots).entryList({"frame_*.png"}, QDir::Files);
  EXPECT_EQ(saved.size(), 1);
  const rtsp::NetworkCounts c = server.network_counts();

  std::cout << "\n  flood: " << figures(r) << "\n  server: accepted=" << c.accepted
            << " refused_address=" << c.refused_address << " refused_all=" << c.refused_all
            << " refused_descriptors=" << c.refused_descriptors << " closed_idle=" << c.closed_idle
            << "\n  most connections held at once: " << most_clients << "; most descriptors open: " << most_descriptors
            << " of 1024\n  viewer: +" << viewer.frames() - start_frames << " frames during the flood, at least "
            << least_in_two_seconds << " in every 2 s; newcomer: " << newcomer->frames() << " frames\n"
            << std::endl;
  EXPECT_EQ(r.at("opened") + r.at("failed"), kFlood);
  EXPECT_LE(most_clients, ServerLimits{}.connections_per_address + 2);  // the flood's share, two viewers
  EXPECT_GE(c.refused_address, 1000);
  EXPECT_GE(r.at("answered_503"), 900);       // answered, not left hanging
  EXPECT_EQ(r.at("answered_open_at_end"), 0);  // and closed once answered, never held
  EXPECT_GE(c.closed_idle, ServerLimits{}.connections_per_address);  // the share it took, closed once idle
  EXPECT_LT(most_descriptors, 512);
  // The flood lasts until its share is closed as idle (5 s), so at least two windows were seen.
  EXPECT_GE(seconds, 2);
  EXPECT_GT(least_in_two_seconds, 0);  // pictures came in every 2 s of the flood
  EXPECT_TRUE(pusher.failure().empty()) << pusher.failure();
  ModelLoadWorker::wait_all(testing::kEventWaitMs);
}

// Floods from several addresses at once: no more connections are held than the server takes
// in all, and once they are closed for doing nothing a new player is served again.
TEST(RtspNetworkGuard, ConnectionsBoundedInAllAndIdleOnesClosed) {
  ServerLimits limits;
  limits.connections = 12;
  limits.connections_per_address = 4;
  limits.idle_connection_s = 2;
  const int port = testing::free_loopback_port();
  GstRtspServer server(ListenConfig{"127.0.0.1", port, "/live"}, limits);
  server.start(start_options());
  FramePusher pusher([&](const cv::Mat& m) { server.push_frame(m); },
                     [](int i) { return testing::moving_picture(160, 120, i); });
  FrameCounter viewer(rtsp_url(port), "tcp", 160, 120);  // holds a session: never idle
  ASSERT_TRUE(wait_until([&] { return viewer.frames() >= 5; })) << viewer.errors().toStdString();

  std::vector<std::unique_ptr<Flood>> floods;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"})
    floods.push_back(std::make_unique<Flood>(from, port, 10, 100, 30000));  // until the server closes them all
  int most = 0;
  while (std::any_of(floods.begin(), floods.end(), [](const auto& f) { return f->running(); })) {
    most = std::max(most, server.client_count());
    testing::pump_events(20);
  }
  int answered = 0;
  for (auto& f : floods) answered += f->report()["answered_503"];
  const rtsp::NetworkCounts c = server.network_counts();
  std::cout << "  most connections held: " << most << " (limit 12); refused: " << c.refused_address
            << " for their address, " << c.refused_all << " in all; answered 503: " << answered << std::endl;
  EXPECT_LE(most, limits.connections);
  EXPECT_GT(c.refused_all, 0);
  EXPECT_GT(c.refused_address, 0);
  // Answered, not left hanging: each flood waited until the server had closed all it opened.
  EXPECT_EQ(answered, c.refused_all + c.refused_address);

  // A connection that sets up nothing is closed after the idle time; the viewer plays on.
  RtspConnection idle(port);
  ASSERT_TRUE(idle.connected());
  idle.send(rtsp_request("OPTIONS " + rtsp_url(port).toLatin1(), 1));
  EXPECT_TRUE(idle.status().startsWith("RTSP/1.0 200"));
  QElapsedTimer t;
  t.start();
  EXPECT_TRUE(idle.closed_by_server(testing::kEventWaitMs));
  EXPECT_GE(t.elapsed(), 1500);  // not before its time
  const int before = viewer.frames();
  EXPECT_TRUE(wait_until([&] { return viewer.frames() >= before + 10; })) << viewer.errors().toStdString();

  RtspConnection newcomer(port);
  newcomer.send(rtsp_request("DESCRIBE " + rtsp_url(port).toLatin1(), 1, "Accept: application/sdp\r\n"));
  EXPECT_EQ(newcomer.status().toStdString(), "RTSP/1.0 200 OK");
}

// Taking connections never leaves the program short of open files, whatever the connection
// limits allow: with a soft limit of 400 above what is open now, the server stops short of the
// reserve, and files and a thread can still be opened mid-flood.
TEST(RtspNetworkGuard, DescriptorReserveIsNeverTaken) {
  ServerLimits limits;
  limits.connections = 5000;
  limits.connections_per_address = 5000;
  limits.descriptor_reserve = 200;
  const int port = testing::free_loopback_port();
  GstRtspServer server(ListenConfig{"127.0.0.1", port, "/live"}, limits);
  server.start(start_options());
  FramePusher pusher([&](const cv::Mat& m) { server.push_frame(m); },
                     [](int i) { return testing::moving_picture(160, 120, i); });
  const int soft = rtsp::descriptors_open() + 400;
  ScopedSoftFileLimit low{rlim_t(soft)};
  Flood flood("127.0.0.2", port, 600, 400, 30000);  // until the server closes them all
  int most = 0;
  bool opened_files = false, thread_ran = false;
  while (flood.running()) {
    most = std::max(most, rtsp::descriptors_open());
    if (!opened_files && server.network_counts().refused_descriptors > 0) {
      // The program's own work once the server has reached the reserve.
      QTemporaryDir dir;
      std::vector<std::unique_ptr<QFile>> files;
      for (int i = 0; i < 100; ++i) {
        files.push_back(std::make_unique<QFile>(dir.filePath(QString::number(i))));
        if (!files.back()->open(QIODevice::WriteOnly)) break;
      }
      opened_files = files.size() == 100 && files.back()->isOpen();
      std::unique_ptr<QThread> th(QThread::create([&] { thread_ran = true; }));
      th->start();
      th->wait();
    }
    testing::pump_events(10);
  }
  const auto r = flood.report();
  const rtsp::NetworkCounts c = server.network_counts();
  std::cout << "  soft limit " << soft << ", most descriptors open " << most << "; taken " << c.accepted
            << ", refused for the reserve " << c.refused_descriptors << "; flood: " << figures(r) << std::endl;
  ASSERT_FALSE(r.empty());
  EXPECT_GT(c.refused_descriptors, 0);
  EXPECT_GE(r.at("answered_503"), c.refused_descriptors * 9 / 10);
  EXPECT_LE(most, soft - limits.descriptor_reserve + 8);
  EXPECT_TRUE(opened_files);
  EXPECT_TRUE(thread_ran);
}

// SETUP and PLAY again and again on one connection, each a new session with a UDP receiver of
// its own: only the connection's share of sessions is set up, the rest are refused, and the
// server as a whole sets up no more than its own bound.
TEST(RtspNetworkGuard, SessionsBoundedPerConnectionAndInAll) {
  ServerLimits limits;
  limits.sessions = 3;
  const int port = testing::free_loopback_port();
  GstRtspServer server(ListenConfig{"127.0.0.1", port, "/live"}, limits);
  server.start(start_options());
  FramePusher pusher([&](const cv::Mat& m) { server.push_frame(m); },
                     [](int i) { return testing::moving_picture(160, 120, i); });
  const QByteArray base = rtsp_url(port).toLatin1();

  // Each SETUP without a session asks for a new one; the ones given are played.
  auto setups = [&](RtspConnection& c, std::vector<std::unique_ptr<testing::UdpReceiver>>& receivers, int n) {
    std::vector<std::string> statuses;
    for (int i = 0; i < n; ++i) {
      receivers.push_back(std::make_unique<testing::UdpReceiver>());
      const QByteArray reply = play_over_udp(c, base, *receivers.back(), 1 + 3 * i);
      statuses.push_back(reply.left(reply.indexOf("\r\n")).toStdString());
    }
    return statuses;
  };
  std::vector<std::unique_ptr<testing::UdpReceiver>> first_rx, second_rx;
  RtspConnection first(port), second(port);
  const std::vector<std::string> a = setups(first, first_rx, 8);
  const std::vector<std::string> b = setups(second, second_rx, 2);
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[0], "RTSP/1.0 200 OK");
  EXPECT_EQ(a[1], "RTSP/1.0 200 OK");
  for (size_t i = 2; i < a.size(); ++i) EXPECT_EQ(a[i], "RTSP/1.0 453 Not Enough Bandwidth") << i;
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], "RTSP/1.0 200 OK");
  EXPECT_EQ(b[1], "RTSP/1.0 503 Service Unavailable");
  EXPECT_EQ(server.session_count(), 3);

  // The stream goes to the three receivers of those sessions and to no other.
  auto receiving = [](std::vector<std::unique_ptr<testing::UdpReceiver>>& rx) {
    int n = 0;
    for (auto& r : rx) n += r->packets() > 0 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return receiving(first_rx) == 2 && receiving(second_rx) == 1; }));
  testing::pump_events(500);
  EXPECT_EQ(receiving(first_rx), 2);
  EXPECT_EQ(receiving(second_rx), 1);
  EXPECT_EQ(server.network_counts().refused_sessions, 6);
}

// A UDP session whose receiver sends no RTCP ends within the session time-out, even while its
// connection keeps asking GET_PARAMETER; a receiver that reports, and a real player over UDP,
// play on past the time-out. Which session ended is told by the server's answer to each
// receiver's GET_PARAMETER (454 for a session it ended), not by the order of the ends. The
// time-out is well above the gaps between a real player's reports (ffmpeg reports after each
// 280 kB it receives: about every half second here, the longest gap 1.9 s at load 45).
TEST(RtspNetworkGuard, UdpReceiverThatSendsNoRtcpIsEnded) {
  ServerLimits limits;
  limits.session_timeout_s = 20;
  const int timeout_ms = limits.session_timeout_s * 1000;
  const int port = testing::free_loopback_port();
  GstRtspServer server(ListenConfig{"127.0.0.1", port, "/live"}, limits);
  server.start(start_options());
  FramePusher pusher([&](const cv::Mat& m) { server.push_frame(m); },
                     [](int i) { return testing::moving_picture(320, 240, i); });
  const QByteArray base = rtsp_url(port).toLatin1();
  FrameCounter player(rtsp_url(port), "udp", 320, 240);
  ASSERT_TRUE(wait_until([&] { return player.frames() >= 5; })) << player.errors().toStdString();
  UdpPlayer silent(port), reporting(port);
  ASSERT_EQ(silent.play(base).toStdString(), "RTSP/1.0 200 OK");
  ASSERT_EQ(reporting.play(base).toStdString(), "RTSP/1.0 200 OK");
  ASSERT_GT(reporting.server_rtcp, 0);
  Reporter reports({[&] { reporting.rx.report(reporting.server_rtcp); }});

  // Both ask every half second until the silent one's session has gone and for half a time-out
  // more; the silent one's packets are taken one round after its end (what was on its way has
  // come by then).
  QElapsedTimer t;
  t.start();
  qint64 ended_at = -1;
  int silent_at_end = -1, reporting_at_end = 0, player_at_end = 0;
  std::vector<std::string> reporting_refused;
  while ((ended_at < 0 || t.elapsed() < ended_at + timeout_ms / 2) && t.elapsed() < 3 * timeout_ms) {
    const QByteArray s = silent.ask(base), r = reporting.ask(base);
    if (!r.startsWith("RTSP/1.0 200")) reporting_refused.push_back(std::to_string(t.elapsed()) + " ms: " + r.toStdString());
    if (ended_at >= 0 && silent_at_end < 0) {
      silent_at_end = silent.rx.packets();
      reporting_at_end = reporting.rx.packets();
      player_at_end = player.frames();
    }
    if (ended_at < 0 && s.startsWith("RTSP/1.0 454")) ended_at = t.elapsed();
    testing::pump_events(500);
    reporting.rx.packets();
    player.frames();
  }
  std::cout << "  silent receiver's session ended after " << ended_at << " ms (time-out " << timeout_ms
            << "), with " << silent_at_end << " packets; since: reporting receiver +"
            << reporting.rx.packets() - reporting_at_end << " packets, player +" << player.frames() - player_at_end
            << " frames; ended as silent " << server.network_counts().ended_silent << std::endl;
  ASSERT_GE(ended_at, 0) << "the silent receiver's session was never ended";
  EXPECT_GT(silent_at_end, 0);  // it played
  EXPECT_EQ(silent.rx.packets(), silent_at_end);  // and got nothing more once it had ended
  EXPECT_TRUE(reporting_refused.empty()) << reporting_refused.front();
  EXPECT_GT(reporting.rx.packets(), reporting_at_end);
  EXPECT_GE(player.frames(), player_at_end + 20) << player.errors().toStdString();
  EXPECT_EQ(server.network_counts().ended_silent, 1);
}

// Three ffmpeg readers over UDP on one host report under one SSRC (the server's own plus one):
// each is heard by the port its reports come from, so all three play on past the session
// time-out and none is ended. A reader that was not heard would be ended one time-out after it
// began; the time-out is well above the gaps between ffmpeg's reports (see above), also on a
// busy machine.
TEST(RtspNetworkGuard, ThreeUdpPlayersOnOneHostOutliveTheTimeout) {
  ServerLimits limits;
  limits.session_timeout_s = 20;
  const int port = testing::free_loopback_port();
  GstRtspServer server(ListenConfig{"127.0.0.1", port, "/live"}, limits);
  server.start(start_options());
  FramePusher pusher([&](const cv::Mat& m) { server.push_frame(m); },
                     [](int i) { return testing::moving_picture(320, 240, i); });
  std::vector<std::unique_ptr<FrameCounter>> players;
  for (int i = 0; i < 3; ++i) players.push_back(std::make_unique<FrameCounter>(rtsp_url(port), "udp", 320, 240));
  auto all_at_least = [&](const std::vector<int>& floor) {
    for (size_t i = 0; i < players.size(); ++i)
      if (players[i]->frames() < floor[i]) return false;
    return true;
  };
  ASSERT_TRUE(wait_until([&] { return all_at_least({5, 5, 5}); }))
      << players[0]->errors().toStdString() << players[1]->errors().toStdString() << players[2]->errors().toStdString();
  // Past the time-out (and the sweep's half second), then what each receives over half a
  // time-out more.
  QElapsedTimer t;
  t.start();
  const int timeout_ms = limits.session_timeout_s * 1000;
  while (t.elapsed() < timeout_ms + 2000) {
    testing::pump_events(200);
    for (auto& p : players) p->frames();
  }
  std::vector<int> mid, gained;
  for (auto& p : players) mid.push_back(p->frames());
  t.restart();
  while (t.elapsed() < timeout_ms / 2) {
    testing::pump_events(200);
    for (auto& p : players) p->frames();
  }
  std::cout << "  frames over the half time-out after the first:";
  for (size_t i = 0; i < players.size(); ++i) {
    gained.push_back(players[i]->frames() - mid[i]);
    std::cout << " " << gained.back();
  }
  std::cout << "; ended " << server.network_counts().ended_silent << std::endl;
  for (size_t i = 0; i < players.size(); ++i)
    EXPECT_GE(gained[i], 40) << "player " << i << " " << players[i]->errors().toStdString();
  EXPECT_EQ(server.network_counts().ended_silent, 0);
}

// Receivers that all report under one SSRC are each kept by the reports from their own RTCP
// port; one whose reports come from another port (its RTP port) is ended as a silent one is.
// The reports come every 300 ms from a thread of their own, far within the time-out; which
// session ended is told by the answers to each receiver's GET_PARAMETER.
TEST(RtspNetworkGuard, ReceiversSharingAnSsrcAreHeardByTheirOwnRtcpPort) {
  ServerLimits limits;
  limits.session_timeout_s = 10;
  const int timeout_ms = limits.session_timeout_s * 1000;
  const int port = testing::free_loopback_port();
  GstRtspServer server(ListenConfig{"127.0.0.1", port, "/live"}, limits);
  server.start(start_options());
  FramePusher pusher([&](const cv::Mat& m) { server.push_frame(m); },
                     [](int i) { return testing::moving_picture(160, 120, i); });
  const QByteArray base = rtsp_url(port).toLatin1();

  struct Row {
    bool from_rtcp_port;
    bool kept;
  };
  const Row rows[] = {{true, true}, {true, true}, {true, true}, {false, false}};
  std::vector<std::unique_ptr<UdpPlayer>> receivers;
  std::vector<std::function<void()>> sends;
  for (size_t i = 0; i < std::size(rows); ++i) {
    receivers.push_back(std::make_unique<UdpPlayer>(port));
    UdpPlayer& r = *receivers.back();
    ASSERT_EQ(r.play(base).toStdString(), "RTSP/1.0 200 OK");
    ASSERT_GT(r.server_rtcp, 0);
    sends.push_back([&r, from_rtp = !rows[i].from_rtcp_port] { r.rx.report(r.server_rtcp, 0x5eed0001, from_rtp); });
  }
  Reporter reports(sends);
  // Every receiver asks every half second, as players do, until every session meant to end has
  // ended and for half a time-out more.
  struct Seen {
    qint64 ended_at = -1;
    int at_end = -1;  // packets one round after the end
    int at_last_end = 0;  // packets when the last meant to end had ended
  };
  std::vector<Seen> seen(receivers.size());
  QElapsedTimer t;
  t.start();
  qint64 all_ended_at = -1;
  while ((all_ended_at < 0 || t.elapsed() < all_ended_at + timeout_ms / 2) && t.elapsed() < 3 * timeout_ms) {
    bool all = true;
    for (size_t i = 0; i < receivers.size(); ++i) {
      Seen& w = seen[i];
      if (w.ended_at >= 0 && w.at_end < 0) w.at_end = receivers[i]->rx.packets();
      if (w.ended_at < 0 && receivers[i]->ask(base).startsWith("RTSP/1.0 454")) w.ended_at = t.elapsed();
      if (!rows[i].kept && w.ended_at < 0) all = false;
    }
    if (all && all_ended_at < 0) {
      all_ended_at = t.elapsed();
      for (size_t i = 0; i < receivers.size(); ++i) seen[i].at_last_end = receivers[i]->rx.packets();
    }
    testing::pump_events(500);
  }
  for (size_t i = 0; i < receivers.size(); ++i) {
    const Seen& w = seen[i];
    const int now = receivers[i]->rx.packets();
    std::cout << "  receiver " << i << (rows[i].from_rtcp_port ? " (RTCP port)" : " (RTP port)") << ": "
              << (w.ended_at < 0 ? std::string("kept") : "ended after " + std::to_string(w.ended_at) + " ms") << ", "
              << now << " packets (" << now - w.at_last_end << " since the last end)" << std::endl;
    if (rows[i].kept) {
      EXPECT_LT(w.ended_at, 0) << "receiver " << i << " was ended";
      EXPECT_GT(now, w.at_last_end) << "receiver " << i;
    } else {
      EXPECT_GE(w.ended_at, 0) << "receiver " << i << " was kept";
      EXPECT_EQ(now, w.at_end) << "receiver " << i << " got packets after its end";
    }
  }
  EXPECT_EQ(server.network_counts().ended_silent, 1);
}

// A receiver reports, goes quiet until the server has ended its session, then reports again
// under the same SSRC: the media still takes that report for the transport it matched first,
// which belonged to the ended session. The report keeps nothing alive and touches nothing: no
// session comes back, and nothing is written about a session that is not one (under
// AddressSanitizer, a use of the freed session would stop the test).
TEST(RtspNetworkGuard, ReportAfterItsSessionEndedTouchesNothing) {
  ServerLimits limits;
  limits.session_timeout_s = 4;  // far above its reports' gaps while it reports; it stops when told
  const int port = testing::free_loopback_port();
  GstRtspServer server(ListenConfig{"127.0.0.1", port, "/live"}, limits);
  server.start(start_options());
  FramePusher pusher([&](const cv::Mat& m) { server.push_frame(m); },
                     [](int i) { return testing::moving_picture(160, 120, i); });
  const QByteArray base = rtsp_url(port).toLatin1();
  UdpPlayer r(port);
  ASSERT_EQ(r.play(base).toStdString(), "RTSP/1.0 200 OK");
  ASSERT_GT(r.server_rtcp, 0);
  testing::UdpReceiver& rx = r.rx;
  const int server_rtcp = r.server_rtcp;
  constexpr std::uint32_t kSsrc = 0x0badcafe;
  // Reports while it receives, so the media matches the SSRC to its transport.
  ASSERT_TRUE(wait_until([&] {
    rx.report(server_rtcp, kSsrc);
    testing::pump_events(200);
    return rx.packets() > 20;
  }));
  testing::StderrCapture log;
  // Quiet: the session ends and is gone.
  ASSERT_TRUE(wait_until([&] { return server.session_count() == 0; }));
  const int ended = server.network_counts().ended_silent;
  testing::pump_events(500);
  // The late reports.
  for (int i = 0; i < 10; ++i) {
    rx.report(server_rtcp, kSsrc);
    testing::pump_events(100);
  }
  testing::pump_events(1000);
  log.stop();
  std::cout << "  sessions after the late reports: " << server.session_count() << "; ended as silent: " << ended
            << "; the log gained " << log.lines() << " lines" << std::endl;
  EXPECT_EQ(server.session_count(), 0);
  EXPECT_EQ(log.lines(), 0) << log.first_lines();
  // The server serves on.
  RtspConnection newcomer(port);
  newcomer.send(rtsp_request("DESCRIBE " + base, 1, "Accept: application/sdp\r\n"));
  EXPECT_EQ(newcomer.status().toStdString(), "RTSP/1.0 200 OK");
}

// Viewers over UDP join and leave the kept media one after another (each new one joins while the
// one before plays, then the one before leaves: by TEARDOWN or by vanishing), after a viewer over
// TCP has come and gone. Every viewer that plays gets frames, and the one playing meanwhile
// never goes without.
TEST(RtspNetworkGuard, UdpViewersJoiningAndLeavingAlwaysGetFrames) {
  const int port = testing::free_loopback_port();
  GstRtspServer server(ListenConfig{"127.0.0.1", port, "/live"});
  server.start(start_options());
  FramePusher pusher([&](const cv::Mat& m) { server.push_frame(m); },
                     [](int i) { return testing::moving_picture(640, 480, i); }, 30);
  {
    FrameCounter tcp(rtsp_url(port), "tcp", 640, 480);
    ASSERT_TRUE(wait_until([&] { return tcp.frames() >= 10; })) << tcp.errors().toStdString();
    tcp.stop();
  }
  constexpr int kRounds = 8;
  constexpr int kWaitMs = 20000;  // a stopped stream stays stopped: far longer than a player's start
  std::unique_ptr<FrameCounter> playing;
  std::vector<std::string> failures;
  for (int round = 0; round < kRounds; ++round) {
    auto joining = std::make_unique<FrameCounter>(rtsp_url(port), "udp", 640, 480);
    const int before = playing ? playing->frames() : 0;
    const bool joined = wait_until([&] { return joining->frames() >= 10; }, kWaitMs);
    if (!joined)
      failures.push_back("round " + std::to_string(round) + ": the joining viewer got " +
                         std::to_string(joining->frames()) + " frames " + joining->errors().toStdString());
    if (playing) {
      const bool kept = wait_until([&] { return playing->frames() >= before + 10; }, kWaitMs);
      if (!kept)
        failures.push_back("round " + std::to_string(round) + ": the playing viewer got " +
                           std::to_string(playing->frames() - before) + " frames meanwhile");
      if (round % 2) playing->stop();
    }
    playing = std::move(joining);
    if (!failures.empty()) break;  // a stream that stopped stays stopped: the next rounds would only wait
  }
  std::cout << "  " << kRounds << " viewers to join and leave; " << failures.size() << " went without frames"
            << std::endl;
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

// Players over TCP and over HTTP tunnelling hold sessions: closing idle connections never cuts
// them, however short the idle time.
TEST(RtspNetworkGuard, PlayersOutliveIdleClosing) {
  ServerLimits limits;
  limits.idle_connection_s = 1;
  const int port = testing::free_loopback_port();
  GstRtspServer server(ListenConfig{"127.0.0.1", port, "/live"}, limits);
  server.start(start_options());
  FramePusher pusher([&](const cv::Mat& m) { server.push_frame(m); },
                     [](int i) { return testing::moving_picture(160, 120, i); });
  FrameCounter tcp(rtsp_url(port), "tcp", 160, 120);
  FrameCounter http(rtsp_url(port), "http", 160, 120);
  ASSERT_TRUE(wait_until([&] { return tcp.frames() >= 5 && http.frames() >= 5; }))
      << tcp.errors().toStdString() << http.errors().toStdString();
  const int t0 = tcp.frames(), h0 = http.frames();
  testing::pump_events(4000);
  EXPECT_TRUE(wait_until([&] { return tcp.frames() >= t0 + 60 && http.frames() >= h0 + 60; }))
      << tcp.frames() - t0 << " / " << http.frames() - h0 << " frames " << tcp.errors().toStdString()
      << http.errors().toStdString();
  EXPECT_EQ(server.network_counts().closed_idle, 0);
}

// DESCRIBE after DESCRIBE, each on a connection of its own, while nobody watches: every one is
// answered, quickly, and the process's memory does not grow with their number.
TEST(RtspNetworkGuard, DescribeLoopKeepsMemoryFlat) {
  ServerLimits limits;
  limits.connections_per_address = 64;  // the loop may outrun the server's noticing each close
  const int port = testing::free_loopback_port();
  GstRtspServer server(ListenConfig{"127.0.0.1", port, "/live"}, limits);
  server.start(start_options());
  FramePusher pusher([&](const cv::Mat& m) { server.push_frame(m); },
                     [](int i) { return testing::moving_picture(160, 120, i); });
  const QByteArray describe = rtsp_request("DESCRIBE " + rtsp_url(port).toLatin1(), 1, "Accept: application/sdp\r\n");
  auto run = [&](int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      RtspConnection c(port);
      c.send(describe);
      ok += c.status() == "RTSP/1.0 200 OK" ? 1 : 0;
    }
    return ok;
  };
  EXPECT_EQ(run(300), 300);  // warm-up: the media is built and kept
  const long before = testing::memory_in_use_kb();
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(run(3000), 3000);
  const long after = testing::memory_in_use_kb();
  std::cout << "  3000 DESCRIBE in " << t.elapsed() << " ms; "
            << (VELM_WITH_ASAN ? "memory in live allocations " : "resident memory ") << before << " kB -> " << after
            << " kB" << std::endl;
  EXPECT_LT(after - before, 2048);
  EXPECT_EQ(server.network_counts().media_built, 1);  // one pipeline, kept, for all of them
}

// The media kept between connections is let go once nobody has connected for the linger time;
// the next viewer gets a new one and plays.
TEST(RtspNetworkGuard, KeptMediaLetGoAfterItsLingerAndBuiltAgain) {
  ServerLimits limits;
  limits.media_linger_s = 1;
  const int port = testing::free_loopback_port();
  GstRtspServer server(ListenConfig{"127.0.0.1", port, "/live"}, limits);
  server.start(start_options());
  FramePusher pusher([&](const cv::Mat& m) { server.push_frame(m); },
                     [](int i) { return testing::moving_picture(160, 120, i); });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      FrameCounter viewer(rtsp_url(port), "tcp", 160, 120);
      ASSERT_TRUE(wait_until([&] { return viewer.frames() >= 10; })) << viewer.errors().toStdString();
    }
    ASSERT_TRUE(wait_until([&] { return server.client_count() == 0; }));
    testing::pump_events(2500);  // past the linger: the media is let go
  }
  EXPECT_EQ(server.network_counts().media_built, 3);
}

// With sound the media ends with its last viewer, and a DESCRIBE that comes while it is being
// torn down gets a fresh one: DESCRIBE after DESCRIBE, each on a connection of its own, is
// answered every time.
TEST(RtspNetworkGuard, DescribeLoopWithSoundIsAnsweredEveryTime) {
  testing::PrivatePulse pulse;
  QString why;
  if (!pulse.start(&why)) {
    std::cout << "[  SKIPPED ] private PulseAudio unavailable: " << why.toStdString() << std::endl;
    GTEST_SKIP() << "private PulseAudio unavailable: " << why.toStdString();
  }
  testing::ScopedEnv sound("PULSE_SERVER", pulse.server().toStdString());
  ServerLimits limits;
  limits.connections_per_address = 64;
  const int port = testing::free_loopback_port();
  GstRtspServer server(ListenConfig{"127.0.0.1", port, "/live"}, limits);
  outside::RtspStartOptions options;
  options.audio = "system";
  server.start(options);
  FramePusher pusher([&](const cv::Mat& m) { server.push_frame(m); },
                     [](int i) { return testing::moving_picture(160, 120, i); });
  const QByteArray describe = rtsp_request("DESCRIBE " + rtsp_url(port).toLatin1(), 1, "Accept: application/sdp\r\n");
  std::map<std::string, int> answers;
  for (int i = 0; i < 150; ++i) {
    RtspConnection c(port);
    c.send(describe);
    ++answers[c.status().toStdString()];
  }
  std::string seen;
  for (const auto& [k, v] : answers) seen += k + ": " + std::to_string(v) + "; ";
  EXPECT_EQ(answers["RTSP/1.0 200 OK"], 150) << seen;
}

}  // namespace
}  // namespace velm
