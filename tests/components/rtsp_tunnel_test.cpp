// Requests that never end, against the real server on loopback beside a playing viewer: a
// tunnel over HTTP (GET answered, then a POST whose base64 carries an endless request line, fast
// or slow) and a plain connection with an endless header. Every one is ended, both halves of a
// tunnel together; new viewers are answered all along; afterwards the server's threads are idle,
// its descriptors are back and the log has gained no more than a few lines.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "components/rtsp_server/gst_rtsp_server.h"
#include "streaming/stream_window.h"
#include "support/env.h"
#include "support/loopback_connect.h"
#include "support/rtsp_clients.h"
#include "support/stderr_capture.h"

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
using testing::StderrCapture;
using testing::wait_until;

// ---------------------------------------------------------------------------------------------
// Whether a connection is sending a request beyond the sane size: what it sent since its last
// answer against 64 kB and 4 kB a second besides.

struct MeterStep {
  std::int64_t ms;
  std::int64_t taken;  // bytes read from the connection so far, in all
  bool answered;       // an answer went out at this point
  bool over;           // expected after this step
};
struct MeterCase {
  const char* name;
  std::vector<MeterStep> steps;
};

TEST(RequestMeter, ARequestBeyondTheSaneSizeWithoutAnAnswer) {
  const ServerLimits limits;  // 64 kB a request, 4 kB a second besides
  const MeterCase cases[] = {
      {"a 60 kB request, answered, then another", {{100, 60000, false, false}, {150, 60000, true, false},
                                                   {300, 120000, false, false}}},
      {"70 kB at once, no answer", {{100, 70000, false, true}}},
      {"an endless line at 8 kB/s: within 64 kB and 4 kB/s for a while, then not",
       {{10000, 80000, false, false}, {15000, 120000, false, false}, {40000, 320000, false, true}}},
      {"a player's receiver reports over TCP, 200 B every 5 s for an hour, never answered",
       {{5000, 200, false, false}, {1800000, 72000, false, false}, {3600000, 144000, false, false}}},
      {"megabytes, but each request answered", {{1000, 60000, true, false}, {2000, 120000, true, false},
                                               {3000, 1000000, true, false}}},
      {"a socket that cannot tell", {{100, -1, false, false}}},
  };
  for (const MeterCase& c : cases) {
    SCOPED_TRACE(c.name);
    rtsp::RequestMeter meter(0);
    for (const MeterStep& st : c.steps) {
      if (st.answered) meter.answered(st.taken, st.ms);
      EXPECT_EQ(meter.over(limits, st.taken, st.ms), st.over) << "at " << st.ms << " ms, " << st.taken << " bytes";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Against the real server.

// The CPU time (clock ticks) each thread of this process has used so far, with its name.
struct ThreadTime {
  std::string name;
  long ticks = 0;
};
std::map<int, ThreadTime> thread_times() {
  std::map<int, ThreadTime> times;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return times;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string stat;
    std::getline(f, stat);
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    times[std::atoi(e->d_name)] = {stat.substr(open + 1, close - open - 1), utime + stime};
  }
  ::closedir(d);
  return times;
}

// The thread of this process that worked most over `ms` milliseconds from now (the event loop
// runs meanwhile), and the share of a core it took, in percent.
struct Busiest {
  std::string name;
  long percent = 0;
};
Busiest busiest_thread_over(int ms) {
  const auto before = thread_times();
  QElapsedTimer t;
  t.start();
  testing::pump_events(ms);
  const auto after = thread_times();
  const long window_ticks = std::max(1L, long(t.elapsed() * ::sysconf(_SC_CLK_TCK) / 1000));
  Busiest most;
  long most_ticks = -1;
  for (const auto& [tid, a] : after) {
    const auto b = before.find(tid);
    const long used = a.ticks - (b == before.end() ? 0 : b->second.ticks);
    if (used > most_ticks) {
      most_ticks = used;
      most.name = a.name;
    }
  }
  most.percent = 100 * most_ticks / window_ticks;
  return most;
}

// One TCP connection of the attacker, non-blocking.
class Wire final {
 public:
  Wire(const char* from, int port) : fd_(testing::connect_from(from, "127.0.0.1", port)) {
    pollfd p{fd_, POLLOUT, 0};
    connected_ = fd_ >= 0 && ::poll(&p, 1, 10000) == 1 && !(p.revents & (POLLERR | POLLHUP));
  }
  ~Wire() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  bool connected() const { return connected_; }
  // Sends what the socket takes of `bytes` within `wait_ms`; the count, or -1 once the server
  // has closed the connection.
  qint64 send_some(const QByteArray& bytes, int wait_ms) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return 0;
    const ssize_t n = ::send(fd_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n < 0) closed_ = true;
    return n < 0 ? -1 : n;
  }
  // Reads what has come within `wait_ms`; notes when the server has closed the connection.
  void read_some(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (closed_ || ::poll(&p, 1, wait_ms) <= 0) return;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
    else if (n > 0 && got_.size() < 65536) got_.append(chunk, int(n));
  }
  bool closed() const { return closed_; }
  const QByteArray& got() const { return got_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  QByteArray got_;
};

enum class Kind { TunnelFast, TunnelSlow, PlainFast };

// What one attempt of the attacker saw.
struct Outcome {
  QByteArray opened;  // the status line of the answer to the tunnel's GET
  QByteArray answer;  // the first status line the server sent for the endless request
  bool closed = false;  // the server closed every connection of the attempt
  qint64 sent = 0;
  qint64 ms = 0;
};

// The first status line in `bytes` (after the header of an HTTP answer, when told), or "".
QByteArray status_after(const QByteArray& bytes, bool skip_http_header) {
  int from = 0;
  if (skip_http_header) {
    const int end = bytes.indexOf("\r\n\r\n");
    if (end < 0) return {};
    from = end + 4;
  }
  const int eol = bytes.indexOf("\r\n", from);
  return eol < 0 ? QByteArray() : bytes.mid(from, eol - from);
}

// One attempt: the endless request of `kind`, sent until the server has closed the attempt's
// connections, `stop` is set or `limit_ms` has passed. `sent`, when given, follows the bytes sent.
Outcome attack(Kind kind, int port, int attempt, const std::atomic<bool>& stop, int limit_ms,
               std::atomic<qint64>* sent = nullptr) {
  Outcome o;
  QElapsedTimer t;
  t.start();
  const QByteArray url = rtsp_url(port).toLatin1();
  const bool tunnel = kind != Kind::PlainFast;
  const QByteArray cookie = "velmtunnel" + QByteArray::number(attempt);
  std::unique_ptr<Wire> get, body;
  QByteArray head, stream;
  if (tunnel) {
    get = std::make_unique<Wire>("127.0.0.2", port);
    if (!get->connected()) return o;
    get->send_some("GET /live HTTP/1.0\r\nx-sessioncookie: " + cookie +
                       "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n",
                   5000);
    while (!get->closed() && !get->got().contains("\r\n\r\n") && t.elapsed() < limit_ms) get->read_some(100);
    o.opened = get->got().left(get->got().indexOf("\r\n"));
    if (!o.opened.contains(" 200 ")) return o;
    head = "POST /live HTTP/1.0\r\nx-sessioncookie: " + cookie +
           "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
           "Content-Length: 2147483648\r\nExpires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n";
    // A request line that never ends, in base64 (whole groups of three, so the pieces join).
    QByteArray line = "OPTIONS " + url + "/";
    while (line.size() % 3) line += 'a';
    head += line.toBase64();
    stream = QByteArray(kind == Kind::TunnelFast ? 48 * 1024 : 96, 'a').toBase64();
  } else {
    head = "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\nX-Endless: ";
    stream = QByteArray(64 * 1024, 'a');
  }
  body = std::make_unique<Wire>("127.0.0.2", port);
  if (!body->connected()) return o;
  Wire& reply_side = tunnel ? *get : *body;
  bool head_sent = false;
  while (!stop && t.elapsed() < limit_ms) {
    const QByteArray& next = head_sent ? stream : head;
    const qint64 n = body->send_some(next, 50);
    if (n > 0) o.sent += n;
    if (sent) *sent = o.sent;
    if (n > 0 && !head_sent) {
      head_sent = n == next.size();
      if (!head_sent) head = head.mid(int(n));
    }
    reply_side.read_some(0);
    if (tunnel) body->read_some(0);
    if (body->closed() && reply_side.closed()) break;
    if (body->closed() || reply_side.closed()) {  // the other half has a moment to follow
      QElapsedTimer other;
      other.start();
      while (!(body->closed() && reply_side.closed()) && other.elapsed() < 10000) {
        body->read_some(20);
        reply_side.read_some(20);
      }
      break;
    }
    if (kind == Kind::TunnelSlow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  o.answer = status_after(reply_side.got(), tunnel);
  o.closed = body->closed() && reply_side.closed();
  o.ms = t.elapsed();
  return o;
}

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::TunnelFast: return "a tunnel whose POST sends an endless request line as fast as it can";
    case Kind::TunnelSlow: return "a tunnel whose POST sends an endless request line at 1.3 kB/s";
    case Kind::PlainFast: return "a plain connection that sends an endless header as fast as it can";
  }
  return "";
}

// The attacks one after another beside a viewer over UDP; the attacker comes again as soon as an
// attempt has been ended, for a few seconds each (a slow one once: it ends by the idle time).
// Meanwhile a new connection asks OPTIONS every 300 ms. Every attempt must be ended by the
// server (a fast one with "400 Bad Request", the slow one as an idle connection), every new
// viewer must be answered, the viewer must go on playing; afterwards no thread of the process
// may keep working, the server holds only the viewer and the log has gained a few lines at most.
TEST(RtspTunnel, EndlessRequestsNeverStopTheServerAnswering) {
  ServerLimits limits;
  limits.idle_connection_s = 2;
  const int port = testing::free_loopback_port();
  GstRtspServer server(ListenConfig{"127.0.0.1", port, "/live"}, limits);
  server.start(outside::RtspStartOptions{});
  FramePusher pusher([&](const cv::Mat& m) { server.push_frame(m); },
                     [](int i) { return testing::moving_picture(160, 120, i); });
  FrameCounter viewer(rtsp_url(port), "udp", 160, 120);
  ASSERT_TRUE(wait_until([&] { return viewer.frames() >= 10; })) << viewer.errors().toStdString();
  ASSERT_TRUE(wait_until([&] { return server.client_count() == 1; }));
  const int descriptors_before = rtsp::descriptors_open();

  StderrCapture log;
  struct Row {
    Kind kind;
    int run_ms;  // how long the attacker comes again and again
    int limit_ms;  // how long one attempt may last
  };
  const Row rows[] = {{Kind::TunnelFast, 5000, 15000}, {Kind::PlainFast, 5000, 15000}, {Kind::TunnelSlow, 0, 15000}};
  std::vector<std::string> failures, record;
  int probes = 0, unanswered = 0;
  qint64 slowest_probe = 0;
  const int frames_at_start = viewer.frames();
  int attempt = 0;
  for (const Row& row : rows) {
    std::atomic<bool> stop{false}, done{false};
    std::vector<Outcome> outcomes;
    std::thread attacker([&] {
      QElapsedTimer t;
      t.start();
      do {
        outcomes.push_back(attack(row.kind, port, ++attempt, stop, row.limit_ms));
      } while (!stop && t.elapsed() < row.run_ms && outcomes.back().closed);
      done = true;
    });
    // New viewers ask while the attacker is at work (and at least for a second).
    QElapsedTimer t;
    t.start();
    bool attacking = true;
    while (attacking || t.elapsed() < 1000) {
      RtspConnection probe(port);
      QElapsedTimer asked;
      asked.start();
      const bool asked_it = probe.connected() && probe.send(rtsp_request("OPTIONS " + rtsp_url(port).toLatin1(), 1));
      const QByteArray status = asked_it ? probe.status(10000) : QByteArray("not sent");
      ++probes;
      slowest_probe = std::max(slowest_probe, asked.elapsed());
      if (!status.startsWith("RTSP/1.0 200")) {
        ++unanswered;
        break;  // the server has stopped answering: the rest would only wait
      }
      testing::pump_events(300);
      viewer.frames();
      attacking = !done;
    }
    stop = true;
    attacker.join();
    for (const Outcome& o : outcomes) {
      record.push_back(std::string(kind_name(row.kind)) + ": GET " + o.opened.toStdString() + "; answer \"" +
                       o.answer.toStdString() + "\"; " + std::to_string(o.sent) + " bytes sent; " +
                       (o.closed ? "closed by the server after " : "still open after ") + std::to_string(o.ms) +
                       " ms");
      if (!o.closed) failures.push_back("not ended: " + record.back());
      if (row.kind == Kind::TunnelFast || row.kind == Kind::PlainFast) {
        if (o.closed && o.answer != "RTSP/1.0 400 Bad Request") failures.push_back("not answered: " + record.back());
      }
      if (row.kind != Kind::PlainFast && !o.opened.contains(" 200 ")) failures.push_back("no tunnel: " + record.back());
    }
    if (unanswered) break;
  }
  // After it: only the viewer is held, no thread keeps working, the descriptors are back.
  const bool let_go = wait_until([&] { return server.client_count() == 1; }, 20000);
  testing::pump_events(1000);
  const Busiest busiest = busiest_thread_over(3000);
  const int descriptors_after = rtsp::descriptors_open();
  const int frames_gained = viewer.frames() - frames_at_start;
  log.stop();

  std::cout << "  " << probes << " new viewers asked OPTIONS, " << unanswered << " unanswered, the slowest answer in "
            << slowest_probe << " ms; the viewer gained " << frames_gained << " frames\n";
  for (const std::string& r : record) std::cout << "  " << r << "\n";
  std::cout << "  afterwards: " << server.client_count() << " connection(s) held, busiest thread \"" << busiest.name
            << "\" " << busiest.percent << " % of a core over 3 s; descriptors " << descriptors_before << " -> " << descriptors_after
            << "; the log gained " << log.lines() << " lines" << std::endl;
  if (log.lines()) std::cout << "  its first lines:\n" << log.first_lines() << std::endl;
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(unanswered, 0) << "a new viewer got no answer to OPTIONS within 10 s";
  EXPECT_TRUE(let_go) << server.client_count() << " connections still held";
  EXPECT_LE(busiest.percent, 25) << "thread \"" << busiest.name << "\" kept working";
  EXPECT_LE(descriptors_after, descriptors_before + 2);
  EXPECT_LE(log.lines(), 3) << log.first_lines();
  EXPECT_GE(frames_gained, 60) << viewer.errors().toStdString();
}

// The server stops while a tunnel's endless request is being read (its size limit set out of
// reach, so only the stop can end it): the stop ends it, both halves of the tunnel, and leaves no
// thread working and nothing in the log; started again, the server answers.
TEST(RtspTunnel, StopWhileAnEndlessRequestIsReadLeavesNothingBehind) {
  ServerLimits limits;
  limits.request_bytes = 1 << 30;
  const int port = testing::free_loopback_port();
  GstRtspServer server(ListenConfig{"127.0.0.1", port, "/live"}, limits);
  server.start(outside::RtspStartOptions{});
  StderrCapture log;
  std::atomic<bool> stop{false};
  std::atomic<qint64> sent{0};
  Outcome o;
  std::thread attacker([&] { o = attack(Kind::TunnelFast, port, 1, stop, 30000, &sent); });
  const bool reading = wait_until([&] { return sent > 4 * 1024 * 1024; }, 30000);
  server.stop();
  attacker.join();
  const Busiest busiest = busiest_thread_over(2000);
  log.stop();
  std::cout << "  tunnel: GET " << o.opened.toStdString() << "; " << o.sent << " bytes sent; "
            << (o.closed ? "closed by the stop after " : "still open after ") << o.ms << " ms; busiest thread \""
            << busiest.name << "\" " << busiest.percent << " % of a core afterwards; the log gained "
            << log.lines() << " lines" << std::endl;
  EXPECT_TRUE(reading) << "the server never read 4 MB of the request";
  EXPECT_TRUE(o.closed);
  EXPECT_LE(busiest.percent, 25) << "thread \"" << busiest.name << "\" kept working";
  EXPECT_LE(log.lines(), 3) << log.first_lines();
  server.start(outside::RtspStartOptions{});
  RtspConnection probe(port);
  probe.send(rtsp_request("OPTIONS " + rtsp_url(port).toLatin1(), 1));
  EXPECT_EQ(probe.status().toStdString(), "RTSP/1.0 200 OK");
}

}  // namespace
}  // namespace velm
