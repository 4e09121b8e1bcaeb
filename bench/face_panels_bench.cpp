// Per-frame work of the face panels: the four getters and the FrameParams they make (once per
// tick), the swapper getter read again by the result hand-out, and the snapshot hook, idle on
// nearly every frame and converting on a request.
#include <QPushButton>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>

#include "face_panels/face_panels.h"
#include "face_panels/frame_params_build.h"
#include "face_panels/panel_parts.h"

namespace {

struct Panels {
  Panels()
      : det(velm::_panel_detector()),
        aln(velm::_panel_aligner()),
        swp(velm::_panel_swapper({"CPU"}, tmp.filePath("absent"))),
        mrg(velm::_panel_merger()) {}
  ~Panels() {
    delete det.page;
    delete aln.page;
    delete swp.page;
    delete mrg.page;
  }
  QTemporaryDir tmp;
  velm::DetectorPanelHandles det;
  velm::AlignerPanelHandles aln;
  velm::SwapperPanelHandles swp;
  velm::MergerPanelHandles mrg;
};

void BM_FrameParamsFromPanels(benchmark::State& state) {
  Panels p;
  for (auto _ : state) {
    velm::FrameParams fp = velm::build_frame_params(p.det.get(), p.aln.get(), p.swp.get(), p.mrg.get(),
                                                    false, "swapped");
    benchmark::DoNotOptimize(fp);
  }
}
BENCHMARK(BM_FrameParamsFromPanels);

void BM_SwapperGetter(benchmark::State& state) {
  Panels p;
  for (auto _ : state) {
    velm::SwapperSettings s = p.swp.get();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SwapperGetter);

void BM_FaceSnapIdle(benchmark::State& state) {
  Panels p;
  const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(10, 20, 30));
  for (auto _ : state) p.swp.set_face_snap(frame);
}
BENCHMARK(BM_FaceSnapIdle);

void BM_FaceSnapTaken(benchmark::State& state) {
  Panels p;
  auto* add = velm::find_role<QPushButton>(p.swp.page, "add_face_btn");
  const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(10, 20, 30));
  for (auto _ : state) {
    add->click();
    p.swp.set_face_snap(frame);
  }
}
BENCHMARK(BM_FaceSnapTaken);

}  // namespace
