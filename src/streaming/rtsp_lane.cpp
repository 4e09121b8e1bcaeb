/*
 * Runs queued jobs one at a time, in ticket order, each on its own QThread. queue draws a ticket
 * under the mutex, and the new thread waits on turn_ until serving_ reaches that ticket. It then
 * runs the job, advances serving_ and wakes all waiters.
 */
#include "streaming/rtsp_lane.h"

#include <QObject>
#include <QThread>

namespace velm {

void JobLane::queue(const QString& name, std::function<void()> job) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(m_);
    ticket = next_++;
  }
  QThread* th = QThread::create([this, ticket, job = std::move(job)] {
    {
      std::unique_lock<std::mutex> lock(m_);
      turn_.wait(lock, [&] { return serving_ == ticket; });
    }
    // Any exception is swallowed so that serving_ still advances; without this, every later ticket
    // would wait forever.
    try {
      job();
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      ++serving_;
    }
    turn_.notify_all();
  });
  th->setObjectName(name);
  live_.add(th);
  QObject::connect(th, &QObject::destroyed, [this, th] { live_.remove(th); });
  QObject::connect(th, &QThread::finished, th, &QObject::deleteLater);
  th->start();
}

bool JobLane::idle() const {
  std::lock_guard<std::mutex> lock(m_);
  return serving_ == next_;
}

JobLane& rtsp_lane() {
  static JobLane* lane = new JobLane;  // never destroyed: its threads may outlive main's scope
  return *lane;
}

bool rtsp_threads_wait_all(int ms) { return rtsp_lane().wait_all(ms); }

}  // namespace velm
