// The theme switch on the GUI thread of a shown main window: the switch itself, then the events it
// leaves behind (polish, layout, paint), until the event queue is empty again. One iteration is
// one switch; the cases alternate dark and light.
#include <QApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <algorithm>
#include <memory>

#include "app/halvane.h"
#include "app/startup.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread in milliseconds.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Window {
  QTemporaryDir dir;
  std::unique_ptr<velm::Halvane> w;
  Window() {
    ::setenv("APPDATA", dir.path().toUtf8().constData(), 1);
    velm::VELM_DIR = dir.path();
    velm::DFM_DIR = dir.filePath("dfm_models");
    velm::OUT_DIR = dir.filePath("output");
    w = std::make_unique<velm::Halvane>();
    w->_timer->stop();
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
