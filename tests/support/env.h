#pragma once
// Small helpers for tests: scoped environment variables, console capture, event-loop waits.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/console.h"

namespace velm::testing {

// Sets (or unsets, with std::nullopt) an environment variable and restores it afterwards.
class ScopedEnv final {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Captures console lines for the lifetime of this object.
class ConsoleCapture final {
 public:
  ConsoleCapture() {
    previous_ = set_console_sink([this](const QString& l) {
      std::lock_guard<std::mutex> lock(m_);
      lines_ << l;
    });
  }
  ~ConsoleCapture() { set_console_sink(previous_); }
  QStringList lines() const {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    lines_.clear();
  }

 private:
  mutable std::mutex m_;
  QStringList lines_;
  ConsoleSink previous_;
};

// How long a test waits for something it expects to happen: generous, because the wait ends as
// soon as the event comes and the limit only matters on a machine so loaded that a run of tests
// crawls (a failing test still ends well within ctest's time-out for it).
constexpr int kEventWaitMs = 60000;

// Runs the event loop until `done` gives true or `timeout_ms` passes; returns `done()`.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = kEventWaitMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

// The clock the window reads (mono_now), moved by the test only, so that "within the second"
// holds however slowly the machine runs; restored when the test ends.
class ScopedTestClock final {
 public:
  explicit ScopedTestClock(double start) : now_(start), old_(set_clock_for_tests([this] { return now_.load(); })) {}
  ~ScopedTestClock() { set_clock_for_tests(old_); }
  ScopedTestClock(const ScopedTestClock&) = delete;
  ScopedTestClock& operator=(const ScopedTestClock&) = delete;
  void advance(double seconds) { now_ = now_.load() + seconds; }

 private:
  std::atomic<double> now_;
  ClockSource old_;
};

// Runs the event loop for `ms` milliseconds.
inline void pump_events(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
}

}  // namespace velm::testing
