// Benchmark entry point: an offscreen QApplication exists for benchmarks that touch widgets.
#include <QApplication>
#include <benchmark/benchmark.h>
#include <cstdlib>

#include "common/allocator.h"
#include "common/metatypes.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  velm::tune_allocator();  // as the program does
  velm::register_metatypes();
  QApplication app(argc, argv);
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return 0;
}
