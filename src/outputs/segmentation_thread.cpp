/*
 * Runs person segmentation away from the window's thread and keeps one process-wide record of
 * segmentation failures. SegmenterOnDemand builds a segmenter from a module lazily, drops it on
 * any exception, and refuses to rebuild until kRetryAfterSeconds have passed. SegmentationThread
 * holds one pending picture under a mutex: offer() replaces it and wakes run(), which takes it,
 * segments it outside the lock and publishes the mask only if forget() has not raised the
 * generation meanwhile. The window reads the failure record through segmentation_failure().
 */
#include "outputs/segmentation_thread.h"

#include <atomic>
#include <utility>

#include "common/clock.h"
#include "common/cv_threads.h"
#include "common/live_threads.h"

namespace velm {

namespace {
std::mutex g_failure_m;
SegmentationFailure g_failure;
bool g_failing = false;
}  // namespace

SegmentationFailure segmentation_failure() {
  std::lock_guard<std::mutex> lock(g_failure_m);
  return g_failure;
}

void note_segmentation_failure(const std::string& why) {
  std::lock_guard<std::mutex> lock(g_failure_m);
  // A new run starts at the first failure, after a success, or when the reason changes; the same
  // reason repeated keeps the number.
  if (!g_failing || why != g_failure.why) ++g_failure.run;
  g_failing = true;
  g_failure.why = why;
}

void note_segmentation_success() {
  std::lock_guard<std::mutex> lock(g_failure_m);
  g_failing = false;
}

cv::Mat SegmenterOnDemand::mask_for(outside::SegmentationModule* module, const cv::Mat& bgr) {
  if (!module || bgr.empty()) return cv::Mat();
  // Decided before the try, so the catch blocks can tell a failed build from a failed run.
  const bool building = !seg_ || module != module_;
  try {
    if (module != module_) {
      seg_.reset();
      module_ = module;
      // A different module gets a build at once, not held off by the previous module's failure
      // time.
      failed_at_ = -1e9;
    }
    if (!seg_) {
      if (mono_now() - failed_at_ < kRetryAfterSeconds) return cv::Mat();
      seg_ = module->create(1);
      if (!seg_) {
        failed_at_ = mono_now();
        note_segmentation_failure("the segmentation module made no segmenter");
        return cv::Mat();
      }
      note_segmentation_success();
    }
    return seg_->mask_for_bgr(bgr);
  } catch (const std::exception& e) {
    seg_.reset();
    failed_at_ = mono_now();
    note_segmentation_failure(building ? e.what() : std::string("segmentation failed: ") + e.what());
    return cv::Mat();
  } catch (...) {
    seg_.reset();
    failed_at_ = mono_now();
    note_segmentation_failure(building ? "the segmentation model could not be built" : "segmentation failed");
    return cv::Mat();
  }
}

namespace {
std::atomic<long long> g_masks_made{0};
LiveThreads& live_segmentation_threads() {
  static LiveThreads* live = new LiveThreads;  // never destroyed: threads may outlive main's scope
  return *live;
}
}  // namespace

SegmentationThread::SegmentationThread() : QThread(nullptr) { live_segmentation_threads().add(this); }

SegmentationThread::~SegmentationThread() {
  stop();
  wait();
  live_segmentation_threads().remove(this);
}

SegmentationThread* SegmentationThread::start_new() {
  auto* t = new SegmentationThread;
  connect(t, &QThread::finished, t, &QObject::deleteLater);
  t->start();
  return t;
}

void SegmentationThread::offer(outside::SegmentationModule* module, const cv::Mat& frame) {
  {
    std::lock_guard<std::mutex> lock(m_);
    module_ = module;
    // Overwrites any picture run() has not taken yet; only the newest one waits.
    pending_ = frame;
  }
  wake_.notify_one();
}

cv::Mat SegmentationThread::newest_mask(cv::Size size) const {
  std::lock_guard<std::mutex> lock(m_);
  return mask_size_ == size ? mask_ : cv::Mat();
}

void SegmentationThread::forget() {
  std::lock_guard<std::mutex> lock(m_);
  // run() compares this with the generation it took its picture under.
  ++generation_;
  pending_.release();
  mask_.release();
  mask_size_ = cv::Size();
}

void SegmentationThread::stop() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stopping_ = true;
    pending_.release();
  }
  wake_.notify_one();
}

void SegmentationThreadStop::operator()(SegmentationThread* t) const {
  t->stop();
  // The deletion queued by `finished` goes with the object.
  if (t->wait(kWaitMs)) delete t;
}

bool SegmentationThread::wait_all(int ms) { return live_segmentation_threads().wait_all(ms); }

long long SegmentationThread::masks_made() { return g_masks_made.load(); }

void SegmentationThread::run() {
  // OpenCV's loops of the segmenter's preparation stay on this thread, as on the worker's.
  CvSerialScope serial;
  for (;;) {
    outside::SegmentationModule* module;
    cv::Mat frame;
    uint64_t generation;
    {
      std::unique_lock<std::mutex> lock(m_);
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      module = module_;
      frame = std::move(pending_);
      // Leaves pending_ empty, so the wait predicate blocks until the next offer or stop.
      pending_.release();
      generation = generation_;
    }
    cv::Mat mask = seg_.mask_for(module, frame);
    if (mask.empty()) continue;
    ++g_masks_made;
    std::lock_guard<std::mutex> lock(m_);
    // A forget() during segmentation leaves this mask unpublished, though it was already counted
    // in masks_made.
    if (generation != generation_) continue;
    mask_ = std::move(mask);
    mask_size_ = frame.size();
  }
}

}  // namespace velm
