#pragma once
// A hold that many scopes, on any threads, may take at once: the first to take it runs `first`,
// the last to give it back runs `last`, each under the hold's lock, so a setting changed for the
// holders is changed once and put back once. Used to quiet a library's own reporting while calls
// that are expected to fail run.
#include <functional>
#include <mutex>

namespace velm {

class NestedHold final {
 public:
  NestedHold() = default;
  NestedHold(const NestedHold&) = delete;
  NestedHold& operator=(const NestedHold&) = delete;

  void take(const std::function<void()>& first) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_++ == 0 && first) first();
  }
  void give_back(const std::function<void()>& last) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_ > 0 && --depth_ == 0 && last) last();
  }

 private:
  std::mutex mutex_;
  int depth_ = 0;
};

}  // namespace velm
