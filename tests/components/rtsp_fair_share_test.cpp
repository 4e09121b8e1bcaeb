// The RTSP server's connections and sessions shared fairly between addresses: which slot a
// newcomer takes when every one is taken, and, against the real server on loopback, a host with
// many addresses that holds every slot by asking something every few seconds while viewers play:
// a new viewer from another address gets in and plays, and the viewers that played play on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "components/rtsp_server/gst_rtsp_server.h"
#include "streaming/stream_window.h"
#include "support/env.h"
#include "support/rtsp_clients.h"

namespace velm {
namespace {

using rtsp::GstRtspServer;
using rtsp::Holding;
using rtsp::ListenConfig;
using rtsp::ServerLimits;
using rtsp::slot_to_take;
using testing::FrameCounter;
using testing::FramePusher;
using testing::RtspConnection;
using testing::rtsp_request;
using testing::rtsp_url;
using testing::wait_until;

// ---------------------------------------------------------------------------------------------
// The choice alone.

struct TakeCase {
  const char* name;
  std::vector<Holding> held;
  std::string newcomer;
  int taken;  // index into held, -1: refused
};

Holding quiet(const char* address, std::int64_t quiet_since, std::int64_t began = 0) {
  return {address, false, began, quiet_since};
}
Holding player(const char* address, std::int64_t began) { return {address, true, began, 1000}; }

TEST(RtspFairShare, SlotTakenFromTheAddressHoldingMost) {
  const std::vector<TakeCase> cases = {
      {"nothing held", {}, "n", -1},
      {"the newcomer's address holds most", {quiet("a", 1), quiet("n", 2), quiet("n", 3)}, "n", -1},
      {"tied with the address holding most", {quiet("a", 1), quiet("a", 2), quiet("n", 3), quiet("n", 4)}, "n", -1},
      {"one address, newcomer from another", {quiet("a", 5), quiet("a", 2), quiet("a", 9)}, "n", 1},
      {"the fullest address, not the quietest slot in all",
       {quiet("b", 1), quiet("a", 7), quiet("a", 4), quiet("a", 6)}, "n", 2},
      {"one fewer than the fullest still takes a quiet slot", {quiet("a", 3), quiet("a", 2), quiet("n", 1)}, "n", 1},
      {"several fullest: the quietest of all theirs",
       {quiet("a", 5), quiet("a", 6), quiet("b", 8), quiet("b", 2), quiet("c", 1)}, "n", 3},
      {"a quiet slot before any player", {player("a", 1), quiet("a", 9), player("a", 2)}, "n", 1},
      {"a quiet slot of another fullest address before a player",
       {player("a", 1), player("a", 2), quiet("b", 50), player("b", 3)}, "n", 2},
      {"all play: the one that began last", {player("a", 4), player("a", 9), player("a", 2)}, "n", 1},
      {"all play, newcomer one fewer: refused (it would hold as many)",
       {player("a", 1), player("a", 2), player("n", 3)}, "n", -1},
      {"all play, newcomer two fewer: taken",
       {player("a", 1), player("a", 2), player("a", 5), player("n", 3)}, "n", 2},
      {"players from many single addresses keep theirs", {player("a", 1), player("b", 2), player("c", 3)}, "n", -1},
  };
  for (const TakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slot_to_take(c.held, c.newcomer), c.taken);
  }
}

// ---------------------------------------------------------------------------------------------
// A host with many addresses against the real server.

// Connections from each of `addresses` (`per_address` from each, the first `sessions_per_address`
// of them setting up a UDP session they never play), each asking OPTIONS, or GET_PARAMETER of its
// session, every `every_ms`. A connection the server closes or refuses is opened again, and a
// session it ends set up again, a quarter second later: every slot it loses it tries to take back.
class KeepAliveHost final {
 public:
  KeepAliveHost(int port, std::vector<std::string> addresses, int per_address, int sessions_per_address, int every_ms)
      : port_(port), every_(every_ms) {
    for (const std::string& a : addresses)
      for (int i = 0; i < per_address; ++i) slots_.push_back(Slot{a, i < sessions_per_address, nullptr, {}, 0, {}});
    thread_ = std::thread([this] { run(); });
  }
  ~KeepAliveHost() {
    quit_ = true;
    thread_.join();
  }
  KeepAliveHost(const KeepAliveHost&) = delete;
  KeepAliveHost& operator=(const KeepAliveHost&) = delete;

  int connections() const { return connections_; }  // held now
  int sessions() const { return sessions_; }        // held now
  int refused() const { return refused_; }          // connections answered 503, SETUPs refused
  int lost() const { return lost_; }                // connections or sessions it held and lost

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    std::string from;
    bool wants_session;
    std::unique_ptr<RtspConnection> conn;
    QByteArray session;
    int cseq;
    Clock::time_point next;
  };

  void run() {
    const QByteArray base = rtsp_url(port_).toLatin1();
    while (!quit_) {
      const auto now = Clock::now();
      for (Slot& s : slots_) {
        if (quit_) break;
        if (now < s.next) continue;
        s.next = now + std::chrono::milliseconds(250);
        if (!s.conn) {
          s.conn = std::make_unique<RtspConnection>(port_, s.from.c_str());
          s.cseq = 0;
          if (!s.conn->connected() || !ask(s, rtsp_request("OPTIONS " + base, ++s.cseq))) {
            s.conn.reset();
            continue;
          }
          ++connections_;
        }
        if (s.wants_session && s.session.isEmpty()) {
          const QByteArray reply =
              s.conn->reply_to(rtsp_request("SETUP " + base + "/stream=0", ++s.cseq,
                                            "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n"));
          if (reply.startsWith("RTSP/1.0 200")) {
            s.session = RtspConnection::header(reply, "Session").split(';').value(0);
            ++sessions_;
          } else if (reply.isEmpty()) {
            drop(s);
            continue;
          } else {
            ++refused_;
          }
        }
        const QByteArray keep = s.session.isEmpty()
                                    ? rtsp_request("OPTIONS " + base, ++s.cseq)
                                    : rtsp_request("GET_PARAMETER " + base, ++s.cseq, "Session: " + s.session + "\r\n");
        if (!ask(s, keep)) {
          drop(s);
          continue;
        }
        s.next = now + std::chrono::milliseconds(every_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Sends a request; true when it was answered 200. A session the server no longer knows is let go.
  bool ask(Slot& s, const QByteArray& request) {
    const QByteArray reply = s.conn->reply_to(request);
    if (reply.startsWith("RTSP/1.0 200")) return true;
    if (reply.startsWith("RTSP/1.0 454") && !s.session.isEmpty()) {
      s.session.clear();
      --sessions_;
      ++lost_;
      return true;
    }
    if (reply.startsWith("RTSP/1.0 503")) ++refused_;
    return false;
  }
  void drop(Slot& s) {
    if (!s.session.isEmpty()) {
      s.session.clear();
      --sessions_;
      ++lost_;
    }
    s.conn.reset();
    --connections_;
    ++lost_;
  }

  const int port_, every_;
  std::vector<Slot> slots_;
  std::atomic<bool> quit_{false};
  std::atomic<int> connections_{0}, sessions_{0}, refused_{0}, lost_{0};
  std::thread thread_;
};

std::vector<std::string> loopback_addresses(int first, int count) {
  std::vector<std::string> v;
  for (int i = 0; i < count; ++i) v.push_back("127.0.0." + std::to_string(first + i));
  return v;
}

struct HoldCase {
  const char* name;
  int addresses, per_address, sessions_per_address;
  bool all_connections, all_sessions;  // what the host manages to hold with the viewers
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class RtspFairShareAgainstAHost : public ::testing::TestWithParam<HoldCase> {};

// Two viewers play over TCP; a host with many loopback addresses takes whatever is left and keeps
// it with a request every two seconds (well within the idle time). Viewers from yet another
// address then come and go, each leaving without TEARDOWN, and one more stays: each gets the
// stream, the last keeps it while the host goes on taking back what it lost, and the two viewers
// play on throughout.
TEST_P(RtspFairShareAgainstAHost, NewViewerFromAnotherAddressPlays) {
  const HoldCase& hc = GetParam();
  const ServerLimits limits;  // as shipped: 64 connections, 8 from an address, 32 sessions
  const int port = testing::free_loopback_port();
  GstRtspServer server(ListenConfig{"127.0.0.1", port, "/live"}, limits);
  server.start(outside::RtspStartOptions{});
  FramePusher pusher([&](const cv::Mat& m) { server.push_frame(m); },
                     [](int i) { return testing::moving_picture(160, 120, i); });
  FrameCounter first(rtsp_url(port), "tcp", 160, 120), second(rtsp_url(port), "tcp", 160, 120);
  ASSERT_TRUE(wait_until([&] { return first.frames() >= 5 && second.frames() >= 5; }))
      << first.errors().toStdString() << second.errors().toStdString();

  KeepAliveHost host(port, loopback_addresses(2, hc.addresses), hc.per_address, hc.sessions_per_address, 2000);
  const int want_connections = hc.all_connections ? limits.connections : hc.addresses * hc.per_address + 2;
  const int want_sessions = hc.all_sessions ? limits.sessions : 2;
  ASSERT_TRUE(wait_until([&] {
    return server.client_count() == want_connections && server.session_count() == want_sessions;
  })) << "held " << server.client_count() << " connections, " << server.session_count() << " sessions";
  const int first_before = first.frames(), second_before = second.frames();

  // A newcomer from an address that holds nothing: it plays over TCP and gets pictures. The
  // session it set up, or the reply that refused it.
  const QByteArray base = rtsp_url(port).toLatin1();
  auto play = [&](RtspConnection& c) -> QByteArray {
    if (!c.connected()) return "not connected";
    const QByteArray described = c.reply_to(rtsp_request("DESCRIBE " + base, 1, "Accept: application/sdp\r\n"));
    if (!described.startsWith("RTSP/1.0 200")) return "DESCRIBE: " + described;
    const QByteArray setup = c.reply_to(rtsp_request("SETUP " + base + "/stream=0", 2,
                                                     "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    if (!setup.startsWith("RTSP/1.0 200")) return "SETUP: " + setup;
    const QByteArray session = RtspConnection::header(setup, "Session").split(';').value(0);
    const QByteArray played = c.reply_to(rtsp_request("PLAY " + base, 3, "Session: " + session + "\r\n"));
    if (!played.startsWith("RTSP/1.0 200")) return "PLAY: " + played;
    if (!wait_until([&] { return c.video_frames(20) >= 20; })) return "no pictures";
    return session;
  };
  // Players that come and go from that address, each leaving without a word (a player killed):
  // what they leave behind never holds the address's share.
  for (int round = 0; round < 4; ++round) {
    RtspConnection gone(port, "127.0.0.100");
    const QByteArray session = play(gone);
    ASSERT_FALSE(session.contains(' ')) << "round " << round << ": " << session.toStdString();
  }
  RtspConnection newcomer(port, "127.0.0.100");
  const QByteArray session = play(newcomer);
  ASSERT_FALSE(session.contains(' ')) << session.toStdString();

  // It keeps playing while the host goes on taking back what it lost, and so do the two viewers.
  const int newcomer_mid = newcomer.video_frames();
  const int lost_mid = host.lost();
  bool asked = false;
  const bool played_on = wait_until([&] {
    if (!asked && newcomer.video_frames() >= newcomer_mid + 40) {
      // A keep-alive of its own, as a player sends one.
      const QByteArray reply =
          newcomer.reply_to(rtsp_request("GET_PARAMETER " + base, 4, "Session: " + session + "\r\n"));
      EXPECT_TRUE(reply.startsWith("RTSP/1.0 200")) << reply.toStdString();
      asked = true;
    }
    return newcomer.video_frames(20) >= newcomer_mid + 150 && first.frames() >= first_before + 150 &&
           second.frames() >= second_before + 150 && host.lost() > lost_mid;
  });
  const int newcomer_end = newcomer.video_frames();
  const rtsp::NetworkCounts c = server.network_counts();
  std::cout << "  " << hc.name << ": host holds " << host.connections() << " connections, " << host.sessions()
            << " sessions; refused " << host.refused() << ", lost " << host.lost() << " (" << lost_mid
            << " when the newcomer played); server displaced " << c.displaced_connections << " connections, "
            << c.displaced_sessions << " sessions; newcomer " << newcomer_mid << " -> " << newcomer_end
            << " frames; viewers +" << first.frames() - first_before << " / +" << second.frames() - second_before
            << " frames; ended " << c.ended_orphaned << " sessions left behind" << std::endl;
  EXPECT_TRUE(played_on) << first.errors().toStdString() << second.errors().toStdString();
  EXPECT_FALSE(newcomer.closed_by_server(0));
  // The host still holds every slot the newcomer and the viewers leave it.
  EXPECT_TRUE(wait_until([&] {
    return (!hc.all_sessions || server.session_count() == limits.sessions) &&
           server.client_count() == (hc.all_connections ? limits.connections : want_connections + 1);
  })) << server.session_count() << " sessions, " << server.client_count() << " connections";
  EXPECT_EQ(c.displaced_connections > 0, hc.all_connections);
  EXPECT_EQ(c.displaced_sessions > 0, hc.all_sessions);
}

INSTANTIATE_TEST_SUITE_P(
    Holds, RtspFairShareAgainstAHost,
    ::testing::Values(
        // 8 connections from each of 8 addresses, asking OPTIONS: every connection.
        HoldCase{"every connection from 8 addresses", 8, 8, 0, true, false},
        // 4 connections and 2 sessions from each of 16 addresses: every connection and session.
        HoldCase{"every connection and session from 16 addresses", 16, 4, 2, true, true},
        // 4 connections from each of 10 addresses, each with a session: every session.
        HoldCase{"every session from 10 addresses", 10, 4, 4, false, true}),
    [](const ::testing::TestParamInfo<HoldCase>& info) {
      switch (info.index) {
        case 0: return std::string("EveryConnection");
        case 1: return std::string("EveryConnectionAndSession");
        default: return std::string("EverySession");
      }
    });

}  // namespace
}  // namespace velm
