#pragma once
// What the process writes to its standard error (GLib's warnings and criticals among it), for
// tests that must show a path writes nothing there, or only a little.
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace velm::testing {

// What the process writes to its standard error while this lives (GLib's warnings among it):
// descriptor 2 goes into a pipe whose reader counts the lines and keeps the first few.
class StderrCapture final {
 public:
  StderrCapture() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(p[1], 2);
    ::close(p[1]);
    reader_ = std::thread([this, fd = p[0]] {
      char buf[65536];
      for (;;) {
        pollfd w{fd, POLLIN, 0};
        if (::poll(&w, 1, 50) <= 0) {
          if (done_) break;  // given back, and nothing more waits
          continue;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(m_);
        for (ssize_t i = 0; i < n; ++i) {
          if (lines_ < 10) first_ += buf[i];
          if (buf[i] == '\n') ++lines_;
        }
      }
      ::close(fd);
    });
  }
  ~StderrCapture() { stop(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Gives descriptor 2 back; what was written meanwhile has been read when this returns (a child
  // process started meanwhile may still hold the pipe: the reader does not wait for its end).
  void stop() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    done_ = true;
    reader_.join();
  }
  // The lines written so far, and the first ten of them.
  long lines() const {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }
  std::string first_lines() const {
    std::lock_guard<std::mutex> lock(m_);
    return first_;
  }

 private:
  int saved_ = -1;
  std::atomic<bool> done_{false};
  mutable std::mutex m_;
  long lines_ = 0;
  std::string first_;
  std::thread reader_;
};

}  // namespace velm::testing
