// A flood of idle TCP connections for tests, from a process of its own so that its sockets do not
// count against the descriptors of the process under test:
//   velm_conn_flood FROM TO PORT COUNT PER_SECOND HOLD_MS
// opens COUNT connections from loopback address FROM to TO:PORT, PER_SECOND a second, sends
// nothing, reads what comes, and keeps each open until the server closes it or HOLD_MS after the
// last one was opened; once the server has closed every one it stops at once, so a generous
// HOLD_MS costs nothing when the server does its part. Then it prints one line:
//   opened=N failed=N answered_503=N closed_by_server=N closed_within_1s=N max_open=N open_at_end=N
//   answered_open_at_end=N
// (max_open: the most connections the server held open at once; answered_open_at_end: those
// answered 503 but not closed by the end). A connection can be open here that the server never
// took: when its queue of connections to take is full, the kernel finishes the handshake on this
// side only and may give up on it later without a word.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/loopback_connect.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Conn {
  int fd = -1;
  Clock::time_point opened;
  bool established = false;
  bool answered = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s FROM TO PORT COUNT PER_SECOND HOLD_MS\n", argv[0]);
    return 2;
  }
  const char* from = argv[1];
  const char* to = argv[2];
  const int port = std::atoi(argv[3]), count = std::atoi(argv[4]), rate = std::max(1, std::atoi(argv[5]));
  const auto hold = std::chrono::milliseconds(std::atoi(argv[6]));
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }

  std::vector<Conn> conns;
  conns.reserve(size_t(count));
  int failed = 0, answered = 0, closed = 0, closed_soon = 0, open_now = 0, max_open = 0;
  const auto start = Clock::now();
  auto last_open = start;
  int made = 0;
  for (;;) {
    const auto now = Clock::now();
    // Open the connections that are due.
    while (made < count && now - start >= std::chrono::microseconds(int64_t(made) * 1000000 / rate)) {
      ++made;
      const int fd = velm::testing::connect_from(from, to, port);
      if (fd < 0) {
        ++failed;
        continue;
      }
      conns.push_back({fd, now});
      last_open = now;
    }
    if (made >= count && now - last_open >= hold) break;
    if (made >= count && std::none_of(conns.begin(), conns.end(), [](const Conn& c) { return c.fd >= 0; })) break;
    // Watch them: established, answered, closed.
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (conns[i].fd < 0) continue;
      fds.push_back({conns[i].fd, short(conns[i].established ? POLLIN : POLLOUT), 0});
      which.push_back(i);
    }
    ::poll(fds.data(), fds.size(), 10);
    for (size_t k = 0; k < fds.size(); ++k) {
      Conn& c = conns[which[k]];
      if (!fds[k].revents) continue;
      if (!c.established) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          ::close(c.fd);
          c.fd = -1;
          ++failed;
          continue;
        }
        c.established = true;
        max_open = std::max(max_open, ++open_now);
        continue;
      }
      // Everything that has come, and the close right behind an answer.
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::recv(c.fd, buf, sizeof buf - 1, 0)) > 0) {
        buf[n] = 0;
        if (!c.answered && std::strstr(buf, " 503 ")) {
          c.answered = true;
          ++answered;
        }
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      ++closed;
      if (Clock::now() - c.opened < std::chrono::seconds(1)) ++closed_soon;
      ::close(c.fd);
      c.fd = -1;
      --open_now;
    }
  }
  const auto answered_open =
      std::count_if(conns.begin(), conns.end(), [](const Conn& c) { return c.fd >= 0 && c.answered; });
  std::printf("opened=%zu failed=%d answered_503=%d closed_by_server=%d closed_within_1s=%d max_open=%d "
              "open_at_end=%d answered_open_at_end=%d\n",
              conns.size(), failed, answered, closed, closed_soon, max_open, open_now, int(answered_open));
  std::fflush(stdout);
  for (Conn& c : conns)
    if (c.fd >= 0) ::close(c.fd);
  return 0;
}
