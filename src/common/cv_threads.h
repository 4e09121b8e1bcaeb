#pragma once
// Thread counts for OpenCV's parallel loops, scoped to the calling thread. cv::setNumThreads is
// process-wide; these scopes limit only the loops started on one thread while they live and leave
// OpenCV's shared pool as it is for every other thread.
#include <functional>

namespace velm {

// OpenCV loops started on this thread while the scope lives run on this thread alone (nested
// scopes are fine). Use it where a thread's calls are too short to pay for waking the pool.
class CvSerialScope final {
 public:
  CvSerialScope();
  ~CvSerialScope();
  CvSerialScope(const CvSerialScope&) = delete;
  CvSerialScope& operator=(const CvSerialScope&) = delete;
};

// True while OpenCV loops started on this thread run on it alone.
bool cv_serial_here();

// Runs fn(0) .. fn(n - 1) on at most `threads` threads, the caller's among them, and returns when
// all are done. Each call's own OpenCV loops run serially on the thread that makes the call. The
// threads come from a pool of that size kept for the process (not OpenCV's).
void run_on_threads(int n, int threads, const std::function<void(int)>& fn);

}  // namespace velm
