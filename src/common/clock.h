#pragma once
// Monotonic time in seconds for every interval the window measures (frame rates, rate limits,
// processing times). Tests can replace the source.
#include <functional>

namespace velm {

double mono_now();

// Replaces the clock (an empty function restores the real one). Returns the previous override.
using ClockSource = std::function<double()>;
ClockSource set_clock_for_tests(ClockSource source);

}  // namespace velm
