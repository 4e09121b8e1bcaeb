/*
 * Returns steady-clock seconds unless a test override is set. The override runs under the same
 * mutex as the swap, so it must not call mono_now or set_clock_for_tests itself.
 */
#include "common/clock.h"

#include <chrono>
#include <mutex>

namespace velm {
namespace {
std::mutex g_clock_mutex;
ClockSource g_override;
}  // namespace

double mono_now() {
  {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    if (g_override) return g_override();
  }
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

ClockSource set_clock_for_tests(ClockSource source) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  ClockSource old = std::move(g_override);
  g_override = std::move(source);
  return old;
}

}  // namespace velm
