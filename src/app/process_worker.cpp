#include "app/process_worker.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "app/handout_ops.h"
#include "common/clock.h"
#include "common/console.h"
#include "common/cv_threads.h"
#include "common/live_threads.h"
#include "outputs/background_compositor.h"
#include "outputs/segmentation_thread.h"

namespace velm {

FrameResult process_taken_frame(const FacePipelinePtr& pl, const cv::Mat& frame,
                                const FrameParams& params, bool passthru) {
  // The flag is tested first so a frame passed through by it never asks the engine anything.
  if (passthru || !pl || !pl->is_ready()) return FrameResult{frame.clone(), 0, 0.0};

  const double t0 = mono_now();
  FrameResult r;
  try {
    std::optional<FaceOutput> out = pl->process_image(frame, params);
    if (!out) throw std::runtime_error("process_image gave no (image, faces) pair");
    r.result = out->image;
    r.n = out->faces;
  } catch (const std::exception& e) {
    console_line(QStringLiteral("[Worker]") + QString::fromUtf8(e.what()));
    r.result = frame;
    r.n = 0;
  } catch (...) {
    console_line(QStringLiteral("[Worker]unknown error"));
    r.result = frame;
    r.n = 0;
  }
  r.ms = (mono_now() - t0) * 1000.0;
  return r;
}

namespace {
constexpr size_t kMaxMasks = 32;      // each holds its result, as the results queued for the hand-out do
constexpr size_t kMaxSelections = 8;  // frame-sized 8-bit selections kept with the newest masks
LiveThreads& live_workers() {
  static LiveThreads* live = new LiveThreads;  // never destroyed: workers may outlive main's scope
  return *live;
}
}  // namespace

ProcessWorker::ProcessWorker(FacePipelinePtr pipeline) : QThread(nullptr), _pl(std::move(pipeline)) {
  register_metatypes();
  live_workers().add(this);
}

ProcessWorker::~ProcessWorker() {
  stop_worker();
  wait();
  live_workers().remove(this);
}

bool ProcessWorker::wait_all(int ms) { return live_workers().wait_all(ms); }

void ProcessWorker::set_params(FrameParams p, bool pt) {
  std::lock_guard<std::mutex> guard(_lock);
  _params = std::move(p);
  _passthru = pt;
}

void ProcessWorker::push_frame(cv::Mat f) {
  std::lock_guard<std::mutex> guard(_lock);
  _pending = std::move(f);
}

void ProcessWorker::stop_worker() { _active.store(false); }

void ProcessWorker::set_mask_source(outside::SegmentationModule* module, const MaskFit& fit) {
  {
    std::lock_guard<std::mutex> guard(_lock);
    _mask_module = module;
    _mask_fit = fit;
  }
  if (!module) {
    std::lock_guard<std::mutex> guard(_mask_lock);
    _masks.clear();
  }
}

PersonMask ProcessWorker::take_mask(const cv::Mat& result) {
  std::lock_guard<std::mutex> guard(_mask_lock);
  while (!_masks.empty()) {
    MaskEntry e = std::move(_masks.front());
    _masks.pop_front();
    if (e.result.data == result.data && e.result.size() == result.size()) return std::move(e.mask);
  }
  return PersonMask{};
}

// Every failure of the segmentation only leaves this result without a mask: the hand-out then
// hands the picture to its own segmentation thread.
void ProcessWorker::_segment(const cv::Mat& result) {
  outside::SegmentationModule* module;
  MaskFit fit;
  {
    std::lock_guard<std::mutex> guard(_lock);
    module = _mask_module;
    fit = _mask_fit;
  }
  if (!module || result.empty() || result.type() != CV_8UC3) return;
  PersonMask mask;
  mask.mask = _seg.mask_for(module, result);
  if (mask.mask.empty()) return;
  try {
    // The mask scaled up to the picture it cuts: the largest per-pixel step of the cut, done here
    // rather than on the GUI thread.
    if (fit.known() && fit.result == result.size()) {
      mask.select = person_selection(rotate_by_index(mask.mask, fit.rotation), fit.display, fit.precision);
      mask.fit = fit;
    }
    std::lock_guard<std::mutex> guard(_mask_lock);
    // The hand-out takes each result's mask as the result arrives, also when it runs behind the
    // worker by many results; the bound only covers results that never reach it (a run stopping).
    while (_masks.size() >= kMaxMasks) _masks.pop_front();
    _masks.push_back(MaskEntry{result, std::move(mask)});
    // Selections are frame-sized: only the newest few keep theirs (the hand-out makes the
    // selection itself for a mask without one).
    size_t kept = 0;
    for (auto it = _masks.rbegin(); it != _masks.rend(); ++it)
      if (!it->mask.select.empty() && ++kept > kMaxSelections) it->mask.select.release();
  } catch (...) {
  }
}

void ProcessWorker::run() {
  // The engine's calls are many short OpenCV loops; on this thread they run alone. Spread over
  // OpenCV's pool they take about as long and cost twice the CPU in threads waiting for work.
  CvSerialScope serial;
  while (_active.load()) {
    std::optional<cv::Mat> frame;
    FrameParams params;
    bool pt = false;
    {
      std::lock_guard<std::mutex> guard(_lock);
      if (_pending) {
        frame = std::move(_pending);
        _pending.reset();
        params = _params;
        pt = _passthru;
      }
    }
    if (!frame) {
      QThread::msleep(5);
      continue;
    }
    const double t0 = mono_now();
    FrameResult r = process_taken_frame(_pl, *frame, params, pt);
    _segment(r.result);
    emit frame_ready(r.result, r.n, r.ms);
    _busy_ns.fetch_add(static_cast<long long>((mono_now() - t0) * 1e9));
    _frames_done.fetch_add(1);
  }
}

}  // namespace velm
