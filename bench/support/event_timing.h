#pragma once
// The GUI thread's events as they are handed out, timed: the benchmark main's application calls
// the hook after each outermost event of the GUI thread (events sent from inside another are part
// of it) with that event's wall and CPU time in milliseconds, its type and its receiver's class.
#include <functional>

class QEvent;
class QObject;

namespace velm::bench {

// Called after the event was handled; the receiver may be gone by then, only its class is given.
inline std::function<void(double wall_ms, double cpu_ms, int event_type, const char* receiver_class)> gui_event_hook;

}  // namespace velm::bench
