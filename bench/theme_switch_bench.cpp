// The theme switch on the GUI thread of a shown main window: the switch itself, then the events it
// leaves behind (polish, layout, paint), until the event queue is empty again. One iteration is
// one switch; the cases alternate dark and light.
#include <QApplication>
#include <benchmark/benchmark.h>
#include <chrono>

#include "support/bench_window.h"
#include <algorithm>


namespace {

using Clock = std::chrono::steady_clock;
using velm::bench::thread_cpu_ms;

struct Window : velm::bench::BenchWindow {
  Window() {
    w->resize(1500, 860);
    w->show();
    settle();
  }
  static void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
};

Window& window() {
  static Window* win = new Window();
  return *win;
}

// Arg: 0 = the switch alone, 1 = the switch and the events it leaves behind.
void BM_ThemeSwitch(benchmark::State& state) {
  Window& win = window();
  const bool with_events = state.range(0) != 0;
  double cpu = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    win.w->_toggle_theme();
    if (with_events) Window::settle();
    cpu += thread_cpu_ms() - c0;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!with_events) {
      state.PauseTiming();
      Window::settle();
      state.ResumeTiming();
    }
  }
  state.counters["gui_cpu_ms"] = cpu / std::max<double>(1.0, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ThemeSwitch)->ArgName("with_events")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
