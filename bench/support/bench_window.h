#pragma once
// Pieces shared by the benchmarks that drive a main window: a private application root, the
// window itself with its frame timer held still, the GUI thread's own CPU time, and the timing of
// two steps back to back in alternating order.
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>

#include "app/halvane.h"
#include "app/startup.h"

namespace velm::bench {

// CPU time of the calling thread in milliseconds: what that thread itself spent, without the time
// other processes on a loaded machine took from it.
inline double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

inline double seconds_of(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A main window over a private application root, its frame timer stopped.
struct BenchWindow {
  QTemporaryDir dir;
  std::unique_ptr<Halvane> w;
  BenchWindow() {
    ::setenv("APPDATA", dir.path().toUtf8().constData(), 1);
    VELM_DIR = dir.path();
    DFM_DIR = dir.filePath("dfm_models");
    OUT_DIR = dir.filePath("output");
    w = std::make_unique<Halvane>();
    w->_timer->stop();
  }
};

// Sums of two steps timed back to back, the order swapped on every call, so load and clock
// changes hit both alike.
struct PairedTimes {
  double first = 0.0, second = 0.0;  // seconds
  bool first_leads = true;
  // Runs both once; gives the seconds both took together.
  double run(const std::function<void()>& a, const std::function<void()>& b) {
    double ta, tb;
    if (first_leads) {
      ta = seconds_of(a);
      tb = seconds_of(b);
    } else {
      tb = seconds_of(b);
      ta = seconds_of(a);
    }
    first_leads = !first_leads;
    first += ta;
    second += tb;
    return ta + tb;
  }
};

}  // namespace velm::bench
