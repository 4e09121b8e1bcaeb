#pragma once
// Pieces shared by the benchmarks that drive a main window: a private application root, the
// window itself with its frame timer held still; with paired_times.h, the GUI thread's own CPU
// time and the timing of two steps back to back in alternating order.
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>

#include "app/halvane.h"
#include "app/startup.h"
#include "support/paired_times.h"

namespace velm::bench {

// A main window over a private application root, its frame timer stopped.
struct BenchWindow {
  QTemporaryDir dir;
  std::unique_ptr<Halvane> w;
  BenchWindow() {
    ::setenv("APPDATA", dir.path().toUtf8().constData(), 1);
    VELM_DIR = dir.path();
    DFM_DIR = dir.filePath("dfm_models");
    OUT_DIR = dir.filePath("output");
    w = std::make_unique<Halvane>();
    w->_timer->stop();
  }
};

}  // namespace velm::bench
