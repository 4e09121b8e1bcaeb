// The frame tick on the GUI thread: one frame from a video file (read, decode, label and slider)
// or from a still image (one copy), record building and the hand-over to the worker, at 720p and
// 1080p.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "app/halvane.h"
#include "app/startup.h"
#include "sources/source_records.h"

namespace {

struct BenchWorld {
  QTemporaryDir dir;
  BenchWorld() {
    qputenv("APPDATA", dir.path().toUtf8());
    velm::VELM_DIR = dir.path();
    velm::DFM_DIR = dir.path() + "/dfm_models";
    velm::OUT_DIR = dir.path() + "/output";
  }
  QString video(int w, int h) {
    const QString path = dir.path() + QString("/clip_%1x%2.mp4").arg(w).arg(h);
    if (QFile::exists(path)) return path;
    cv::VideoWriter vw(path.toStdString(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0, cv::Size(w, h));
    cv::Mat f(h, w, CV_8UC3);
    for (int i = 0; i < 120; ++i) {
      cv::randu(f, cv::Scalar::all(0), cv::Scalar::all(255));
      vw.write(f);
    }
    return path;
  }
  QString image(int w, int h) {
    const QString path = dir.path() + QString("/still_%1x%2.png").arg(w).arg(h);
    cv::Mat f(h, w, CV_8UC3);
    cv::randu(f, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::imwrite(path.toStdString(), f);
    return path;
  }
};

BenchWorld& world() {
  static BenchWorld w;
  return w;
}

void run_ticks(benchmark::State& state, const velm::SourceChoice& src) {
  velm::Halvane win;
  win._timer->stop();
  win._get_src = [src] { return src; };
  win._on_start();
  // A camera or video file opens on a thread of its own; the run begins when it reports back.
  QElapsedTimer opening;
  opening.start();
  while (win._source_opening() && opening.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  if (!win._running) {
    state.SkipWithError("the run did not start");
    return;
  }
  for (auto _ : state) win._tick();
  win._on_stop();
}

void BM_TickVideoFile(benchmark::State& state) {
  const QString path = world().video(int(state.range(0)), int(state.range(1)));
  run_ticks(state, velm::SourceChoice{"file", path, true});
}
BENCHMARK(BM_TickVideoFile)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_TickStillImage(benchmark::State& state) {
  const QString path = world().image(int(state.range(0)), int(state.range(1)));
  run_ticks(state, velm::SourceChoice{"image", path, false});
}
BENCHMARK(BM_TickStillImage)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

}  // namespace
