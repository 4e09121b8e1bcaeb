#pragma once
// The processing worker: one thread per run that takes the newest frame from a one-slot mailbox,
// runs the face engine on it and emits the result towards the GUI thread. While the background
// replacement asks for person masks, it also runs the person segmentation on each result, so the
// network stays off the GUI thread; the hand-out picks the mask up with the result.
#include <QThread>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>

#include "app/person_mask.h"
#include "common/frame_params.h"
#include "common/metatypes.h"
#include "outside/face_engine.h"
#include "outside/segmentation.h"
#include "outputs/segmentation_thread.h"

namespace velm {

// What frame_ready carries: the image to hand out, the face count and the processing time in ms
// (0.0 for a frame passed through).
struct FrameResult {
  cv::Mat result;
  int n = 0;
  double ms = 0.0;
};

// Processes one taken frame the way the worker does: a copy of the frame when `passthru` is set,
// when there is no engine or when the engine is not ready (is_ready is not asked when the flag is
// set); otherwise the engine's output, or the frame itself with 0 faces when the engine call fails
// (one "[Worker]" console line). Runs on the calling thread.
FrameResult process_taken_frame(const FacePipelinePtr& pl, const cv::Mat& frame,
                                const FrameParams& params, bool passthru);

class ProcessWorker final : public QThread {
  Q_OBJECT
 public:
  // `pipeline` is the engine the window holds at the run start, or null; it is never replaced.
  explicit ProcessWorker(FacePipelinePtr pipeline);
  // Stops the loop and waits for the thread, so a worker is never destroyed while it runs.
  ~ProcessWorker() override;
  ProcessWorker(const ProcessWorker&) = delete;
  ProcessWorker& operator=(const ProcessWorker&) = delete;

  // GUI thread: the record and pass-through flag for the frames pushed from now on.
  void set_params(FrameParams p, bool pt);
  // GUI thread: puts `f` into the mailbox, replacing (and dropping) a frame not yet taken.
  void push_frame(cv::Mat f);
  // Ends the loop at its next check; does not wait (the caller waits for the thread).
  void stop_worker();
  // Waits up to `ms` for every worker still alive (also those a stop gave up on); true when none
  // runs any more. Called before the program leaves main.
  static bool wait_all(int ms);
  // Frames processed so far and the thread's wall time spent on them, from taking a frame to
  // emitting its result (any thread; for statistics and measurements).
  long long frames_done() const { return _frames_done.load(); }
  double busy_ms() const { return _busy_ns.load() / 1e6; }

  // GUI thread: from the next frame on, segment every result with a person segmenter that this
  // worker creates from `module` (landscape model) on its own thread; null stops it. A module
  // whose segmenter cannot be created is tried again at most once a second; null also drops the
  // masks not taken. With a known `fit`,
  // results of its size also get their selection, so the hand-out only has to copy through it.
  void set_mask_source(outside::SegmentationModule* module, const MaskFit& fit = MaskFit{});
  // GUI thread: the person mask the worker made for `result` (a frame it emitted); empty when there
  // is none. Masks of results emitted earlier are dropped.
  PersonMask take_mask(const cv::Mat& result);

 signals:
  void frame_ready(cv::Mat result, int n, double ms);

 protected:
  void run() override;

 private:
  FacePipelinePtr _pl;
  std::mutex _lock;  // guards _pending, _params and _passthru
  std::optional<cv::Mat> _pending;
  FrameParams _params;
  bool _passthru = false;
  std::atomic<bool> _active{true};
  std::atomic<long long> _frames_done{0};
  std::atomic<long long> _busy_ns{0};

  // Person masks (worker thread side).
  void _segment(const cv::Mat& result);
  outside::SegmentationModule* _mask_module = nullptr;  // guarded by _lock
  MaskFit _mask_fit;                                    // guarded by _lock
  SegmenterOnDemand _seg;                               // worker thread only
  struct MaskEntry {
    cv::Mat result;  // shares the result's pixels, so their address identifies it while the entry lives
    PersonMask mask;
  };
  std::mutex _mask_lock;  // guards _masks
  std::deque<MaskEntry> _masks;
};

}  // namespace velm
