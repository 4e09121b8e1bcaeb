#pragma once
// The native RTSP server is started and stopped off the GUI thread, each call on a thread of its
// own. The server is one per process, so its starts and stops take turns: each runs after every
// one asked for before it, in the order the window asked.
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "common/live_threads.h"

namespace velm {

class JobLane final {
 public:
  JobLane() = default;
  JobLane(const JobLane&) = delete;
  JobLane& operator=(const JobLane&) = delete;

  // Runs `job` on a new thread named `name` once every job queued before it has ended. A job
  // catches its own failures; one that throws still hands the turn on.
  void queue(const QString& name, std::function<void()> job);
  // True when no job is waiting or running.
  bool idle() const;
  // Waits up to `ms` in all for every job's thread; true when none runs any more.
  bool wait_all(int ms) { return live_.wait_all(ms); }

 private:
  mutable std::mutex m_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;     // the ticket the next job gets
  std::uint64_t serving_ = 0;  // the ticket whose job may run now
  LiveThreads live_;
};

// One start of the server, under way on the lane. A stop that comes before it has been shown
// abandons it: its result is then dropped, and the stop, queued behind it, stops what it started.
struct RtspStartTask {
  std::atomic<bool> abandoned{false};
};

// The lane of the native RTSP server's starts and stops.
JobLane& rtsp_lane();

// For the program's exit: waits up to `ms` for the RTSP server's start and stop threads.
bool rtsp_threads_wait_all(int ms);

}  // namespace velm
