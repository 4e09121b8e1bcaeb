// Benchmark entry point: an offscreen QApplication exists for benchmarks that touch widgets; it
// can time the GUI thread's events (support/event_timing.h).
#include <QApplication>
#include <QMetaObject>
#include <QThread>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <ctime>

#include "common/allocator.h"
#include "common/metatypes.h"
#include "support/event_timing.h"
#include "support/paired_times.h"

namespace {

using velm::bench::clock_ms;

// Times the GUI thread's outermost events for benchmarks that set velm::bench::gui_event_hook.
class BenchApplication final : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (!velm::bench::gui_event_hook || depth_ > 0 || QThread::currentThread() != thread())
      return QApplication::notify(receiver, event);
    ++depth_;
    const int type = event->type();
    const char* cls = receiver->metaObject()->className();
    const double w0 = clock_ms(CLOCK_MONOTONIC), c0 = clock_ms(CLOCK_THREAD_CPUTIME_ID);
    bool r = false;
    try {
      r = QApplication::notify(receiver, event);
    } catch (...) {
      --depth_;
      throw;
    }
    --depth_;
    if (velm::bench::gui_event_hook)
      velm::bench::gui_event_hook(clock_ms(CLOCK_MONOTONIC) - w0, clock_ms(CLOCK_THREAD_CPUTIME_ID) - c0, type, cls);
    return r;
  }

 private:
  int depth_ = 0;  // GUI thread only
};

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  velm::tune_allocator();  // as the program does
  velm::register_metatypes();
  BenchApplication app(argc, argv);
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return 0;
}
