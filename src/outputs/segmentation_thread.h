#pragma once
// Person segmentation away from the window's thread. A segmenter is built when first needed, on the
// thread that runs it, and a module that fails to make one is asked again only after a pause. The
// processing worker segments its results with one; the hand-out gives the pictures the worker
// does not segment (split views, the raw frame while comparing, the first frames after "AI" is
// switched on) to a SegmentationThread of its own, and cuts them with the newest mask that thread
// has made, never waiting for one.
#include <QThread>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>

#include "outside/segmentation.h"

namespace velm {

// A person segmenter (landscape model) made from a module on first use, on the calling thread.
// Not thread-safe: one thread uses it.
class SegmenterOnDemand final {
 public:
  // How long a module that failed is left alone before it is asked for a segmenter again.
  static constexpr double kRetryAfterSeconds = 1.0;

  // The network's mask for an 8-bit BGR picture (mask_for_bgr), or empty: while no segmenter could
  // be made (a failed build is tried again after kRetryAfterSeconds, not for every picture), or
  // when the segmenter gives none. A segmenter that fails is dropped and counts as a failed build.
  // A module other than the last one gets a segmenter of its own.
  cv::Mat mask_for(outside::SegmentationModule* module, const cv::Mat& bgr);

 private:
  outside::SegmentationModule* module_ = nullptr;  // the module seg_ came from
  std::unique_ptr<outside::PersonSegmenter> seg_;
  double failed_at_ = -1e9;  // monotonic seconds of the last failure
};

// Why person segmentation cannot run, for the window to say so: the last failure to make a
// segmenter (or to load the segmentation component), and the number of the run of failures it
// belongs to, which rises when a failure follows a success or the start, or fails for another
// reason (retries that fail alike keep it). `run` 0: nothing failed yet.
struct SegmentationFailure {
  std::uint64_t run = 0;
  std::string why;
};
SegmentationFailure segmentation_failure();
// Any thread: a failure to load the component or to make a segmenter, and a segmenter made.
void note_segmentation_failure(const std::string& why);
void note_segmentation_success();

// A thread that segments the newest picture it was offered, one at a time. Created by start_new()
// without a parent; after stop() it deletes itself once its thread has finished (unless its owner
// deleted it first), so a network still being built or run is never waited for by the window.
class SegmentationThread final : public QThread {
  Q_OBJECT
 public:
  static SegmentationThread* start_new();
  ~SegmentationThread() override;
  SegmentationThread(const SegmentationThread&) = delete;
  SegmentationThread& operator=(const SegmentationThread&) = delete;

  // Any thread: `frame` (8-bit BGR; its pixels are shared, not copied, and must not change) is
  // the next picture to segment with a segmenter from `module`; it replaces a picture not yet
  // taken. Returns at once.
  void offer(outside::SegmentationModule* module, const cv::Mat& frame);
  // Any thread: the mask (CV_32F at the segmenter's own size) of the newest picture of `size`
  // segmented so far, or empty when the newest mask is of another size or there is none.
  cv::Mat newest_mask(cv::Size size) const;
  // Drops the newest mask and the picture not yet taken; a picture being segmented now leaves no
  // mask either.
  void forget();
  // Ends the thread after the picture it is on (a build or run under way is not interrupted).
  void stop();
  // Waits up to `ms` for every such thread still running; true when none runs (at exit).
  static bool wait_all(int ms);
  // Masks made by all such threads since the program started; for tests and measurements.
  static long long masks_made();

 protected:
  void run() override;

 private:
  SegmentationThread();

  mutable std::mutex m_;  // guards everything below but seg_
  std::condition_variable wake_;
  outside::SegmentationModule* module_ = nullptr;
  cv::Mat pending_;
  bool stopping_ = false;
  uint64_t generation_ = 0;  // raised by forget(): masks of pictures taken before are not kept
  cv::Mat mask_;
  cv::Size mask_size_;
  SegmenterOnDemand seg_;  // this thread only
};

// For a std::unique_ptr owning a started thread: stops it and deletes it once it has ended, which
// an idle thread does at once; one still building or running a network after kWaitMs is let go
// and deletes itself when it ends.
struct SegmentationThreadStop {
  static constexpr int kWaitMs = 200;
  void operator()(SegmentationThread* t) const;
};
using SegmentationThreadPtr = std::unique_ptr<SegmentationThread, SegmentationThreadStop>;

}  // namespace velm
