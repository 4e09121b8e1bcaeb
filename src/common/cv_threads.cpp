#include "common/cv_threads.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core/parallel/backend/parallel_for.tbb.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace velm {

namespace {

thread_local int t_serial_depth = 0;

// OpenCV's own TBB backend, except that a loop started on a thread inside a CvSerialScope runs on
// that thread alone. OpenCV's parallel_for_ already runs a loop serially when any thread is inside
// another one (its nesting guard is process-wide), so the scoped loops lose nothing by it.
class ScopedTbbBackend final : public cv::parallel::tbb::ParallelForBackend {
 public:
  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
    if (t_serial_depth > 0) {
      body(0, tasks, data);
      return;
    }
    ParallelForBackend::parallel_for(tasks, body, data);
  }
  const char* getName() const override { return "tbb"; }
};

// Put in place while the program is still single-threaded (static initialisation), as OpenCV asks.
const bool kInstalled = [] {
  cv::parallel::setParallelForBackend(std::make_shared<ScopedTbbBackend>());
  return true;
}();

::tbb::task_arena& arena_of(int threads) {
  static std::mutex m;
  static std::map<int, std::unique_ptr<::tbb::task_arena>> arenas;
  std::lock_guard<std::mutex> guard(m);
  std::unique_ptr<::tbb::task_arena>& a = arenas[threads];
  if (!a) a = std::make_unique<::tbb::task_arena>(threads);
  return *a;
}

}  // namespace

CvSerialScope::CvSerialScope() { ++t_serial_depth; }
CvSerialScope::~CvSerialScope() { --t_serial_depth; }

bool cv_serial_here() { return kInstalled && t_serial_depth > 0; }

void run_on_threads(int n, int threads, const std::function<void(int)>& fn) {
  if (n <= 0) return;
  threads = std::max(1, std::min(threads, n));
  if (threads == 1) {
    CvSerialScope serial;
    for (int i = 0; i < n; ++i) fn(i);
    return;
  }
  arena_of(threads).execute([&] {
    ::tbb::parallel_for(::tbb::blocked_range<int>(0, n, 1), [&](const ::tbb::blocked_range<int>& r) {
      CvSerialScope serial;
      for (int i = r.begin(); i < r.end(); ++i) fn(i);
    }, ::tbb::simple_partitioner());
  });
}

}  // namespace velm
