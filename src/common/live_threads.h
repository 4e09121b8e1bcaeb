#pragma once
// A process-wide record of the threads of one kind that are still alive, so the program can wait
// for all of them before it leaves main (static destruction must not run under a live thread).
// A thread object adds itself when it is made and removes itself when it is destroyed.
#include <QDeadlineTimer>
#include <QThread>
#include <mutex>
#include <set>

namespace velm {

class LiveThreads final {
 public:
  LiveThreads() = default;
  LiveThreads(const LiveThreads&) = delete;
  LiveThreads& operator=(const LiveThreads&) = delete;

  void add(QThread* t) {
    std::lock_guard<std::mutex> lock(m_);
    live_.insert(t);
  }
  void remove(QThread* t) {
    std::lock_guard<std::mutex> lock(m_);
    live_.erase(t);
  }
  // Waits up to `ms` in all for every recorded thread; true when none runs any more.
  bool wait_all(int ms) {
    QDeadlineTimer deadline(ms);
    std::lock_guard<std::mutex> lock(m_);
    bool all = true;
    for (QThread* t : live_) all = t->wait(deadline) && all;
    return all;
  }
  // How many recorded threads still run.
  int running() {
    std::lock_guard<std::mutex> lock(m_);
    int n = 0;
    for (QThread* t : live_) n += t->isRunning() ? 1 : 0;
    return n;
  }

 private:
  std::mutex m_;
  std::set<QThread*> live_;
};

}  // namespace velm
