#pragma once
// Steps run at a rate by the clock, as the window hands out its results: for tests of outputs
// that keep to the clock, where a burst of calls is a burst and not a stretch of time.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

namespace velm::testing {

// Calls `step(i)` for i = 0 .. `count` - 1, call i not before i / `per_second` seconds after the
// first, with the event loop running in between; a step that gives false ends the run early.
// Gives the seconds from the first call to the last one made.
inline double at_rate(double per_second, int count, const std::function<bool(int)>& step) {
  QElapsedTimer t;
  t.start();
  qint64 last = 0;
  for (int i = 0; i < count; ++i) {
    const qint64 due = static_cast<qint64>(i * 1e9 / per_second);
    while (t.nsecsElapsed() < due) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      if (due - t.nsecsElapsed() > 2000000) QThread::usleep(500);
    }
    last = t.nsecsElapsed();
    if (!step(i)) break;
  }
  return last / 1e9;
}

}  // namespace velm::testing
