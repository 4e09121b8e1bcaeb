#pragma once
// Clocks in milliseconds and the timing of two steps back to back in alternating order, with the
// counters such a pair reports.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>

namespace velm::bench {

// The reading of clock `id` in milliseconds.
inline double clock_ms(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// CPU time of the calling thread in milliseconds: what that thread itself spent, without the time
// other processes on a loaded machine took from it.
inline double thread_cpu_ms() { return clock_ms(CLOCK_THREAD_CPUTIME_ID); }

inline double seconds_of(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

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

// Means per iteration of both steps in milliseconds, as `a_ms` and `b_ms`, and first / second as
// `ratio`.
inline void report_pair(benchmark::State& s, const PairedTimes& t, const char* a_ms, const char* b_ms,
                        const char* ratio = "ratio") {
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(s.iterations(), 1));
  s.counters[a_ms] = 1e3 * t.first / n;
  s.counters[b_ms] = 1e3 * t.second / n;
  s.counters[ratio] = t.second > 0 ? t.first / t.second : 0.0;
}

}  // namespace velm::bench
