#pragma once
// Keeps a test from hanging on a call that holds the window's thread: while a call run under the
// watchdog has taken longer than kLimit, it calls `rescue` once (which lets go what the call
// waits for) and records that it had to. The test then fails on rescued() instead of waiting for
// good.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace velm::testing {

class GuiWatchdog final {
 public:
  static constexpr std::chrono::milliseconds kLimit{3000};

  explicit GuiWatchdog(std::function<void()> rescue) : rescue_(std::move(rescue)), t_([this] { watch(); }) {}
  ~GuiWatchdog() {
    done_ = true;
    t_.join();
  }
  GuiWatchdog(const GuiWatchdog&) = delete;
  GuiWatchdog& operator=(const GuiWatchdog&) = delete;

  // Runs one call under watch.
  template <typename F>
  void run(F&& call) {
    since_ = std::chrono::steady_clock::now().time_since_epoch().count();
    busy_ = true;
    call();
    busy_ = false;
  }
  bool rescued() const { return rescued_; }

 private:
  void watch() {
    while (!done_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      if (!busy_ || rescued_ || std::chrono::steady_clock::duration(now - since_) < kLimit) continue;
      rescued_ = true;
      rescue_();
    }
  }
  const std::function<void()> rescue_;
  std::atomic<bool> done_{false}, busy_{false}, rescued_{false};
  std::atomic<std::chrono::steady_clock::rep> since_{0};
  std::thread t_;  // last: it starts once the rest is made
};

}  // namespace velm::testing
