#pragma once
// Lets a daemon thread of the window reach it only while it exists: the window clears the token
// when it goes, under the token's lock, so a thread holding the lock sees a live window or none.
#include <functional>
#include <mutex>

namespace velm {

class Halvane;

struct WindowLife {
  explicit WindowLife(Halvane* w) : window(w) {}
  std::mutex m;
  Halvane* window;  // cleared by the window's teardown

  // Runs `fn` with the window while it exists (under the lock); false when it is gone.
  bool with_window(const std::function<void(Halvane&)>& fn) {
    std::lock_guard<std::mutex> lock(m);
    if (!window) return false;
    fn(*window);
    return true;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m);
    window = nullptr;
  }
};

}  // namespace velm
