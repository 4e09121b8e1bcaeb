// How the RTMP push keeps to real time: frames are handed out at one rate (25 a second) into a
// push at another (20 a second) for a minute (VELM_DRIFT_SECONDS to change it), through the
// window's own dispatch, the real ffmpeg and a real nginx RTMP server on loopback. Each frame
// carries its hand-out time in a row of black and white blocks; the server's recording is decoded
// afterwards and each frame's place on the stream's timeline is set against the time it carries.
// Reported: the push's wall time and the recorded duration; the start-up lag (frames handed out
// while ffmpeg starts and connects are not carried); after the start-up, the wall time against the
// stream time with their gap in percent, and the delay (stream time minus hand-out time) at the
// start and the end with its growth per minute. VELM_DRIFT_DUMP=1 prints every frame.
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <vector>

#include "app/halvane.h"
#include "app/startup.h"
#include "common/child_process.h"
#include "streaming/rtmp_server.h"
#include "outside/registry.h"
#include "outside/tool_locator.h"

namespace {

using namespace velm;

constexpr int kWidth = 320, kHeight = 240, kBits = 24, kBlock = kWidth / kBits;
constexpr double kHandOutRate = 25.0;
constexpr int kStreamFps = 20;

cv::Mat stamped_frame(int ms) {
  cv::Mat f(kHeight, kWidth, CV_8UC3, cv::Scalar(90, 110, 130));
  for (int b = 0; b < kBits; ++b)
    f(cv::Rect(b * kBlock, 0, kBlock, kBlock * 2)).setTo(cv::Scalar::all((ms >> b) & 1 ? 255 : 0));
  return f;
}

int read_stamp(const unsigned char* bgr) {
  int ms = 0;
  for (int b = 0; b < kBits; ++b) {
    const unsigned char* px = bgr + (kBlock * kWidth + b * kBlock + kBlock / 2) * 3;
    if (px[1] > 128) ms |= 1 << b;
  }
  return ms;
}

// The ffmpeg locator, answering with the ffmpeg on PATH.
class PathToolLocator final : public QObject, public outside::ToolLocatorModule {
  Q_OBJECT
  Q_INTERFACES(velm::outside::ToolLocatorModule)
 public:
  QString _resolve_tool(const QString& name) override { return QString::fromStdString(find_program(name.toStdString())); }
};

double seconds_from_env() {
  const char* s = std::getenv("VELM_DRIFT_SECONDS");
  return s ? std::atof(s) : 60.0;
}

void BM_PushKeepsToRealTime(benchmark::State& state) {
  const double seconds = seconds_from_env();
  for (auto _ : state) {
    testing::PrivateRtmpServer server;
    QString why;
    if (!server.start(&why)) {
      state.SkipWithError(why.toStdString().c_str());
      return;
    }
    const QString ffmpeg = QString::fromStdString(find_program("ffmpeg"));
    PathToolLocator locator;
    outside::Registry::instance().register_component(outside::kToolLocatorName, &locator);
    set_console_sink([](const QString&) {});
    QTemporaryDir dir;
    ::setenv("APPDATA", dir.path().toUtf8().constData(), 1);
    VELM_DIR = dir.path();
    DFM_DIR = dir.filePath("dfm_models");
    OUT_DIR = dir.filePath("output");
    auto sw = std::make_unique<Halvane>();
    sw->_running = true;
    const QString url = server.url("drift");
    sw->_get_rtmp_settings = [url] {
      RtmpSettings s;
      s.audio = "none";
      s.fps = kStreamFps;
      s.url = url;
      return s;
    };

    QElapsedTimer clock;
    sw->_on_rtmp_start();
    clock.start();
    const int frames = static_cast<int>(seconds * kHandOutRate);
    double last_handout = 0;
    for (int i = 0; i < frames && sw->_media_streaming; ++i) {
      while (clock.nsecsElapsed() < static_cast<qint64>(i * 1e9 / kHandOutRate)) testing::pump_events(1);
      last_handout = clock.nsecsElapsed() / 1e9;
      sw->_push_media_frame(stamped_frame(static_cast<int>(last_handout * 1000)));
    }
    testing::pump_events(1500);
    const bool failed = !sw->_media_streaming;
    sw->_on_rtmp_stop();
    sw->_running = false;
    server.stop();
    outside::Registry::instance().unregister_component(outside::kToolLocatorName);
    if (failed) {
      state.SkipWithError("the push failed");
      return;
    }
    const testing::ProbeResult r = testing::probe_recording(server.recording("drift"));

    // The recorded frames in order, each at its place on the stream's timeline (cfr: index / fps),
    // against the hand-out time it carries: their difference is the delay the stream adds, which
    // must not grow.
    const int strip = kBlock * 2;
    const ChildResult dec = run_child({ffmpeg.toStdString(), "-v", "error", "-i", server.recording("drift").toStdString(),
                                       "-vf", "crop=" + std::to_string(kWidth) + ":" + std::to_string(strip) + ":0:0",
                                       "-f", "rawvideo", "-pix_fmt", "bgr24", "pipe:1"},
                                      120000);
    const std::size_t bytes = static_cast<std::size_t>(kWidth) * strip * 3;
    std::vector<std::pair<double, double>> delays;  // (hand-out time, delay), seconds
    for (std::size_t k = 0; (k + 1) * bytes <= dec.out.size(); ++k) {
      const double stamp = read_stamp(reinterpret_cast<const unsigned char*>(dec.out.data() + k * bytes)) / 1000.0;
      delays.emplace_back(stamp, static_cast<double>(k) / kStreamFps - stamp);
    }
    if (std::getenv("VELM_DRIFT_DUMP"))
      for (std::size_t k = 0; k < delays.size(); ++k) std::fprintf(stderr, "%zu %.3f %.3f\n", k, delays[k].first, delays[k].second);
    // The first frames wait in the queue while ffmpeg starts and connects: a start-up lag, measured
    // apart. The drift is measured on the frames after the first five seconds.
    auto mean_delay = [&](double from, double to) {
      double sum = 0;
      int n = 0;
      for (const auto& d : delays)
        if (d.first >= from && d.first < to) sum += d.second, ++n;
      return n ? sum / n : 0.0;
    };
    const double first = delays.empty() ? 0 : delays.front().first;
    const double last = delays.empty() ? 0 : delays.back().first;
    double sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0;
    std::pair<double, double> steady_first{-1, 0};
    for (std::size_t k = 0; k < delays.size(); ++k) {
      const auto& d = delays[k];
      if (d.first < first + 5) continue;
      if (steady_first.first < 0) steady_first = {d.first, static_cast<double>(k) / kStreamFps};
      sx += d.first, sy += d.second, sxx += d.first * d.first, sxy += d.first * d.second, ++n;
    }
    const double slope = n > 1 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0.0;
    // Wall time between the first steady frame and the last, against the stream time between them.
    const double steady_wall = last - steady_first.first;
    const double steady_stream = (delays.size() - 1.0) / kStreamFps - steady_first.second;
    state.counters["startup_lag_ms"] = -1000 * mean_delay(first + 5, first + 15);
    state.counters["steady_wall_s"] = steady_wall;
    state.counters["steady_stream_s"] = steady_stream;
    state.counters["steady_gap_pct"] = steady_wall > 0 ? 100.0 * (steady_stream - steady_wall) / steady_wall : 0;
    state.counters["delay_first10_ms"] = 1000 * mean_delay(first + 5, first + 15);
    state.counters["delay_last10_ms"] = 1000 * mean_delay(last - 10, last + 1);
    state.counters["delay_growth_ms_per_min"] = 1000 * 60 * slope;
    state.counters["wall_s"] = last_handout;
    state.counters["received_s"] = r.duration;
    state.counters["gap_pct"] = 100.0 * (r.duration - last_handout) / last_handout;
    state.counters["frames"] = r.video_frames;
    state.counters["frames_per_s"] = r.duration > 0 ? r.video_frames / r.duration : 0;
  }
}
BENCHMARK(BM_PushKeepsToRealTime)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

#include "stream_drift_bench.moc"
