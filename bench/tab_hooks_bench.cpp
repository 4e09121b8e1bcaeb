// Per-frame work of the background and streaming tabs: the background preview hook (one byte
// copy and one smooth scaling into the preview box) and the RTSP getter (a LAN address lookup,
// normalisation and the rewrite of its field), which run once per processed frame while on.
#include <QLineEdit>
#include <QWidget>
#include <benchmark/benchmark.h>
#include <memory>
#include <opencv2/core.hpp>

#include "outputs/background_tab.h"
#include "streaming/media_tab.h"
#include "streaming/stream_addresses.h"

namespace {

void BM_BgPreviewFrame(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  velm::BackgroundTabHandles tab = velm::_build_bg_tab();
  std::unique_ptr<QWidget> page(tab.page);
  page->resize(360, 300);
  cv::Mat f(h, w, CV_8UC3);
  cv::randu(f, 0, 255);
  for (auto _ : state) tab.set_preview_frame(f);
}
BENCHMARK(BM_BgPreviewFrame)->ArgNames({"w", "h"})->Args({1280, 720})->Args({1920, 1080})
    ->Unit(benchmark::kMicrosecond);

void BM_RtspGetter(benchmark::State& state) {
  velm::MediaTabHandles tab = velm::_build_media_tab();
  std::unique_ptr<QWidget> page(tab.page);
  tab.rtsp_url_edit->setText("rtsp://localhost:8554/live");
  for (auto _ : state) {
    velm::RtspSettings s = tab.get_rtsp_settings();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_RtspGetter)->Unit(benchmark::kMicrosecond);

void BM_LanAddress(benchmark::State& state) {
  for (auto _ : state) {
    QString ip = velm::_get_lan_ip();
    benchmark::DoNotOptimize(ip);
  }
}
BENCHMARK(BM_LanAddress)->Unit(benchmark::kMicrosecond);

}  // namespace
