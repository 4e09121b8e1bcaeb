// The whole frame path of a run in the real window: a clip made by ffmpeg is decoded by the frame
// tick, the real face engine (the build's component, a photograph as the face model) processes it
// on the worker, and the hand-out feeds the outputs. The outputs are switched on one by one:
//   0 previews     the embedded preview of the shown window
//   1 + recording  the record button (a real ffmpeg child writing MP4)
//   2 + RTSP       the RTSP server component with one real ffmpeg client on loopback
//   3 + AI         the "ai" background (the real segmentation component)
// Per level, over a few seconds of steady running: the process's CPU time per frame, the GUI
// thread's wall time per frame (median and p99; its events' times added up between two results),
// the worker's wall time per frame, the GUI thread's longest single event (wall and CPU), and
// gui_ai_ratio = median GUI wall per frame with the AI background / without it (level 2), taken
// after the level-3 figures from windows that switch the AI background off and on in turn.
// Run it under Xvfb with QT_QPA_PLATFORM=xcb for real painting:
//   xvfb-run -a -s "-screen 0 1920x1080x24" env QT_QPA_PLATFORM=xcb build/bench/bench_pipeline
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <ctime>
#include <string>
#include <memory>
#include <vector>

#include "app/halvane.h"
#include "app/process_worker.h"
#include "app/startup.h"
#include "outputs/background_compositor.h"
#include "outside/face_engine.h"
#include "outside/registry.h"
#include "sources/source_records.h"
#include "streaming/stream_records.h"
#include "streaming/stream_window.h"
#include "support/event_timing.h"
#include "support/paired_times.h"

namespace {

using namespace velm;

using velm::bench::clock_ms;

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// Spends a QEventLoop for `ms` milliseconds (a bounded wait that keeps the window running).
void run_loop_for(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the loop until `done` holds or `ms` passed; true when it holds.
bool loop_until(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) run_loop_for(20);
  return done();
}

// The GUI thread's work per frame: the wall and CPU time of its outermost events, added up
// between two results, and the longest single event.
struct BusyMeter {
  double frame_wall = 0, frame_cpu = 0;  // event time since the last result
  double max_wall = 0, max_cpu = 0;      // longest single event
  long long results = 0, counted = 0;
  std::vector<double> per_frame_wall, per_frame_cpu;
  bool measuring = false;

  int max_type = 0;            // type and receiver class of the longest event (by CPU time)
  std::string max_receiver;

  void on_event(double w, double c, int type, const char* receiver) {
    if (!measuring) return;
    frame_wall += w;
    frame_cpu += c;
    max_wall = std::max(max_wall, w);
    if (c > max_cpu) {
      max_cpu = c;
      max_type = type;
      max_receiver = receiver;
    }
    if (results > counted) {
      const double k = static_cast<double>(results - counted);
      for (long long i = counted; i < results; ++i) {
        per_frame_wall.push_back(frame_wall / k);
        per_frame_cpu.push_back(frame_cpu / k);
      }
      counted = results;
      frame_wall = frame_cpu = 0;
    }
  }
  void reset(bool on) {
    measuring = on;
    frame_wall = frame_cpu = max_wall = max_cpu = 0;
    counted = results;
    per_frame_wall.clear();
    per_frame_cpu.clear();
  }
};

struct World {
  QTemporaryDir dir;
  QStringList saved_path;
  std::unique_ptr<Halvane> w;
  BusyMeter meter;
  int height = 0;
  int rtsp_port = testing::free_loopback_port();
  std::unique_ptr<QProcess> rtsp_client;
  long long faces = 0;
  std::function<BackgroundSettings()> bg_getter;
  std::string error;

  World() {
    ::setenv("APPDATA", dir.path().toUtf8().constData(), 1);
    ::setenv("VELM_RTSP_PORT", std::to_string(rtsp_port).c_str(), 1);
    VELM_DIR = dir.path();
    DFM_DIR = dir.filePath("dfm_models");
    OUT_DIR = dir.filePath("output");
    QDir().mkpath(DFM_DIR);
    QDir().mkpath(OUT_DIR);
    saved_path = outside::Registry::instance().search_path();
    outside::Registry::instance().set_search_path({VELM_COMPONENT_DIR});
    Halvane::_camera_scan_hook = [](QComboBox*, QPushButton*) {};
    w = std::make_unique<Halvane>();
    w->resize(1600, 960);
    w->show();
    bg_getter = w->_get_bg_settings;
    const QString model = dir.filePath("dfm_models/astronaut.dfm");
    QFile::copy(VELM_TEST_DATA_DIR "/astronaut.jpg", model);
    try {
      w->_pipeline = make_face_pipeline("CPU");
      w->_pipeline->load_dfm_model(model);
      if (!w->_pipeline->is_ready()) error = "the face engine is not ready after loading the model";
    } catch (const std::exception& e) {
      error = std::string("face engine: ") + e.what();
    }
    w->_get_rtsp_settings = [port = rtsp_port] {
      RtspSettings s;
      s.client_url = QStringLiteral("rtsp://127.0.0.1:%1/live").arg(port);
      s.audio = QStringLiteral("none");
      return s;
    };
    bench::gui_event_hook = [this](double wall, double cpu, int type, const char* receiver) {
      meter.on_event(wall, cpu, type, receiver);
    };
  }

  // A clip of `h` lines made by ffmpeg: the photograph, moving slowly, over a moving test picture.
  QString clip(int h) {
    const int wd = h * 16 / 9;
    const QString path = dir.filePath(QString("clip_%1.mp4").arg(h));
    if (QFile::exists(path)) return path;
    const int face = h * 2 / 3;
    QProcess p;
    p.start(QStandardPaths::findExecutable("ffmpeg"),
            {"-hide_banner", "-loglevel", "error", "-y", "-loop", "1", "-framerate", "30", "-i",
             VELM_TEST_DATA_DIR "/astronaut.jpg", "-f", "lavfi", "-i",
             QString("testsrc2=size=%1x%2:rate=30").arg(wd).arg(h), "-filter_complex",
             QString("[0]scale=%1:%1[p];[1][p]overlay=x='(W-w)/2+%2*sin(t)':y='(H-h)/2'").arg(face).arg(h / 20),
             "-t", "4", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", path});
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
      error = "ffmpeg could not make the clip: " + p.readAllStandardError().toStdString();
      return {};
    }
    return path;
  }

  void stop_run() {
    if (!w->_running) return;
    set_level(-1);
    w->_on_stop();
    loop_until([&] { return !w->_running; }, 10000);
    run_loop_for(200);
  }

  bool start_run(int h) {
    if (height == h && w->_running) return true;
    stop_run();
    const QString path = clip(h);
    if (path.isEmpty()) return false;
    const SourceChoice src{"file", path, true};
    w->_get_src = [src] { return src; };
    w->_on_start();
    if (!loop_until([&] { return w->_running && w->_worker; }, 30000)) {
      error = "the run did not start";
      return false;
    }
    QObject::connect(w->_worker, &ProcessWorker::frame_ready, w.get(), [this](cv::Mat, int n, double) {
      ++meter.results;
      faces += n;
    });
    height = h;
    level = -1;
    return true;
  }

  int level = -1;
  // Switches the outputs to `lv` (0..3; -1 all off).
  void set_level(int lv) {
    const bool rec = lv >= 1, rtsp = lv >= 2, ai = lv >= 3;
    if (w->_rec_btn && w->_rec_btn->isChecked() != rec) w->_rec_btn->setChecked(rec);
    if (rtsp && !w->_rtsp_streaming) {
      w->_on_rtsp_start();
      loop_until([&] { return w->_rtsp_native_started.load(); }, 10000);
      rtsp_client = std::make_unique<QProcess>();
      // One client decoding the stream; bounded by -t and killed at the level's end.
      rtsp_client->start(QStandardPaths::findExecutable("ffmpeg"),
                         {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                          QString("rtsp://127.0.0.1:%1/live").arg(rtsp_port), "-an", "-t", "600", "-f", "null", "-"});
      rtsp_client->waitForStarted(5000);
    } else if (!rtsp && w->_rtsp_streaming) {
      if (rtsp_client) {
        rtsp_client->kill();
        rtsp_client->waitForFinished(5000);
        rtsp_client.reset();
      }
      w->_on_rtsp_stop();
      loop_until([&] { return !w->_rtsp_native_started.load(); }, 10000);
    }
    if (ai) {
      w->_get_bg_settings = [] {
        BackgroundSettings s;
        s.mode = QStringLiteral("ai");
        return s;
      };
    } else {
      w->_get_bg_settings = bg_getter;
    }
    level = lv;
  }

  ~World() {
    stop_run();
    w.reset();
    outside::Registry::instance().set_search_path(saved_path);
    Halvane::_camera_scan_hook = nullptr;
  }
};

World& world() {
  static World* w = new World();  // lives to the end: the window holds plugin objects
  return *w;
}

// Rounds of the AI background off and on for gui_ai_ratio.
constexpr int kRatioRounds = 6;

// Args: frame height, level.
void BM_FramePath(benchmark::State& state) {
  World& wd = world();
  if (!wd.error.empty()) return state.SkipWithError(wd.error.c_str());
  const int h = static_cast<int>(state.range(0)), lv = static_cast<int>(state.range(1));
  if (!wd.start_run(h)) return state.SkipWithError(wd.error.c_str());
  wd.set_level(lv);
  for (auto _ : state) {
    run_loop_for(2500);  // settle: encoder start, client connect, first segmentation
    ProcessWorker* worker = wd.w->_worker;
    const long long f0 = worker->frames_done(), faces0 = wd.faces, r0 = wd.meter.results;
    const double busy0 = worker->busy_ms();
    const double cpu0 = clock_ms(CLOCK_PROCESS_CPUTIME_ID), t0 = clock_ms(CLOCK_MONOTONIC);
    const long long gui_own0 = frames_cut_with_own_masks(), gui_sel0 = frames_cut_with_worker_selection();
    wd.meter.reset(true);
    run_loop_for(6000);
    wd.meter.measuring = false;
    const double cpu = clock_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu0, secs = (clock_ms(CLOCK_MONOTONIC) - t0) / 1e3;
    const long long frames = wd.meter.results - r0;
    const long long done = worker->frames_done() - f0;
    if (frames <= 0) {
      state.SkipWithError("no results in the measuring time");
      break;
    }
    state.SetIterationTime(secs);
    const double n = static_cast<double>(frames);
    double gui_sum = 0;
    for (double v : wd.meter.per_frame_wall) gui_sum += v;
    state.counters["fps"] = n / secs;
    state.counters["cpu_ms_per_frame"] = cpu / n;
    state.counters["gui_ms_med"] = percentile(wd.meter.per_frame_wall, 0.5);
    state.counters["gui_ms_p99"] = percentile(wd.meter.per_frame_wall, 0.99);
    state.counters["gui_ms_mean"] = wd.meter.per_frame_wall.empty() ? 0 : gui_sum / wd.meter.per_frame_wall.size();
    state.counters["gui_cpu_ms_med"] = percentile(wd.meter.per_frame_cpu, 0.5);
    state.counters["gui_max_wall_ms"] = wd.meter.max_wall;
    state.counters["gui_max_cpu_ms"] = wd.meter.max_cpu;
    state.SetLabel("longest event: type " + std::to_string(wd.meter.max_type) + " to " + wd.meter.max_receiver);
    state.counters["worker_ms"] = done > 0 ? (worker->busy_ms() - busy0) / static_cast<double>(done) : 0.0;
    // Frames cut with a mask of the window's own segmentation thread while measuring (no mask
    // from the worker).
    state.counters["gui_own_mask"] = static_cast<double>(frames_cut_with_own_masks() - gui_own0);
    // Frames cut along the worker's own selection (the GUI thread only copied through it).
    state.counters["gui_selected"] = static_cast<double>(frames_cut_with_worker_selection() - gui_sel0);
    state.counters["faces"] = static_cast<double>(wd.faces - faces0) / n;
    if (lv == 3) {
      // The ratio compares the AI background off and on in alternating windows of the same run,
      // so a change in the machine's load between two long windows does not count as the AI's.
      std::vector<double> off, on;
      for (int round = 0; round < 2 * kRatioRounds; ++round) {
        const bool ai = round % 2 == 1;
        wd.set_level(ai ? 3 : 2);
        run_loop_for(600);  // the worker's first masks for the new fit; the GUI segments until then
        wd.meter.reset(true);
        run_loop_for(1500);
        wd.meter.measuring = false;
        std::vector<double>& pool = ai ? on : off;
        pool.insert(pool.end(), wd.meter.per_frame_wall.begin(), wd.meter.per_frame_wall.end());
      }
      const auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) sum += x;
        return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
      };
      const double off_med = percentile(off, 0.5), off_mean = mean(off);
      if (off_med > 0) state.counters["gui_ai_ratio"] = percentile(on, 0.5) / off_med;
      if (off_mean > 0) state.counters["gui_ai_ratio_mean"] = mean(on) / off_mean;
    }
  }
  if (lv == 3) wd.stop_run();
}
BENCHMARK(BM_FramePath)
    ->ArgNames({"h", "level"})
    ->Args({720, 0})->Args({720, 1})->Args({720, 2})->Args({720, 3})
    ->Args({1080, 0})->Args({1080, 1})->Args({1080, 2})->Args({1080, 3})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
