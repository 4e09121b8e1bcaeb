#pragma once
// The GUI thread's events as they are handed out, timed: the benchmark main's application calls
// the hook after each outermost event of the GUI thread (events sent from inside another are part
// of it) with that event's wall and CPU time in milliseconds.
#include <functional>

namespace velm::bench {

inline std::function<void(double wall_ms, double cpu_ms)> gui_event_hook;

}  // namespace velm::bench
