// Scoped thread counts for OpenCV's loops: a serial scope keeps one thread's loops on that thread
// while other threads keep the pool, and the capped pool runs every index once on few threads.
#include "common/cv_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <set>
#include <thread>
#include <vector>

namespace velm {
namespace {

// The distinct threads one of OpenCV's loops ran its parts on (each part busy a moment, so the
// pool has time to join in).
size_t threads_of_a_loop() {
  std::mutex m;
  std::set<std::thread::id> ids;
  cv::parallel_for_(cv::Range(0, 64), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) {
      volatile double x = 0;
      for (int k = 0; k < 100000; ++k) x = x + k;
    }
    std::lock_guard<std::mutex> g(m);
    ids.insert(std::this_thread::get_id());
  });
  return ids.size();
}

// The most threads seen over repeated loops, stopping at the first loop the pool joined: whether
// the pool's workers pick up one short loop depends on how busy the machine is at that moment.
size_t threads_of_loops() {
  size_t most = 0;
  for (int attempt = 0; attempt < 200 && most < 2; ++attempt) most = std::max(most, threads_of_a_loop());
  return most;
}

TEST(CvThreads, SerialScopeKeepsOnlyThisThreadsLoopsAtHome) {
  if (cv::getNumThreads() < 2) GTEST_SKIP() << "OpenCV runs on one thread here";
  EXPECT_FALSE(cv_serial_here());
  {
    CvSerialScope serial;
    EXPECT_TRUE(cv_serial_here());
    {
      CvSerialScope nested;
      EXPECT_EQ(threads_of_a_loop(), 1u);
    }
    EXPECT_TRUE(cv_serial_here());
    EXPECT_EQ(threads_of_a_loop(), 1u);
    // Another thread meanwhile still has the pool; the process-wide count is untouched.
    size_t other = 0;
    std::thread([&] { other = threads_of_loops(); }).join();
    EXPECT_GT(other, 1u);
  }
  EXPECT_FALSE(cv_serial_here());
  EXPECT_GT(threads_of_loops(), 1u);
}

TEST(CvThreads, RunOnThreadsRunsEachIndexOnceOnAtMostThatManyThreads) {
  for (const int threads : {1, 2, 3}) {
    for (const int n : {0, 1, 5, 17}) {
      std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
      std::mutex m;
      std::set<std::thread::id> ids;
      std::atomic<bool> all_serial{true};
      run_on_threads(n, threads, [&](int i) {
        hits[static_cast<size_t>(i)]++;
        if (!cv_serial_here()) all_serial = false;
        volatile double x = 0;
        for (int k = 0; k < 200000; ++k) x = x + k;
        std::lock_guard<std::mutex> g(m);
        ids.insert(std::this_thread::get_id());
      });
      for (int i = 0; i < n; ++i) EXPECT_EQ(hits[static_cast<size_t>(i)].load(), 1) << threads << " " << n << " " << i;
      EXPECT_LE(ids.size(), static_cast<size_t>(threads));
      EXPECT_TRUE(all_serial);
    }
  }
}

}  // namespace
}  // namespace velm
