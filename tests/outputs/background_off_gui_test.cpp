// The "ai" background never builds or runs a segmentation network on the window's thread. The
// pictures the worker does not segment (split views, the raw frame while comparing, the first
// frames after "AI" is switched on) go to the hand-out's own segmentation thread: the window shows
// them uncut until that thread has a mask and never waits for it, also while a build takes long,
// after a build is refused (tried again only after a pause) and with a FIFO in the model's place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QObject>
#include <QStatusBar>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/halvane.h"
#include "app/process_worker.h"
#include "components/model_reader/tflite_model.h"
#include "components/segmentation/selfie_segmenter.h"
#include "face_panels/face_records.h"
#include "outputs/background_compositor.h"
#include "outputs/segmentation_thread.h"
#include "outside/lang.h"
#include "outside/registry.h"
#include "outside/segmentation.h"
#include "support/env.h"
#include "support/gui_watchdog.h"
#include "support/window_env.h"

namespace velm {
namespace {

using outside::Registry;
using testing::kEventWaitMs;
using testing::wait_until;

// How the fake module's build goes.
enum class Build {
  Held,     // takes until the test lets it finish, then gives a segmenter
  Throws,   // is refused with a ModelError
  Null,     // gives no segmenter
  FromFifo  // the real segmenter built from a FIFO in the model's place
};

const char* build_name(Build b) {
  switch (b) {
    case Build::Held: return "held build";
    case Build::Throws: return "refused build";
    case Build::Null: return "no segmenter";
    case Build::FromFifo: return "FIFO model";
  }
  return "?";
}

// A segmentation module whose segmenters cut along a vertical line: the left half of the network's
// own 8x6 mask is person, the right half background. It records where its networks were built,
// run and freed.
class FakeSegModule final : public QObject, public outside::SegmentationModule {
  Q_OBJECT
  Q_INTERFACES(velm::outside::SegmentationModule)
 public:
  struct Seg final : outside::PersonSegmenter {
    FakeSegModule* owner;
    explicit Seg(FakeSegModule* o) : owner(o) {}
    ~Seg() override { owner->note_thread(); }
    cv::Mat process(const cv::Mat& rgb) override { return cv::Mat(rgb.size(), CV_32F, cv::Scalar(1)); }
    cv::Mat mask_for_bgr(const cv::Mat&) override {
      owner->note_thread();
      ++owner->masking;
      while (owner->hold_masks) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --owner->masking;
      cv::Mat m(6, 8, CV_32F, cv::Scalar(0));
      m.colRange(0, 4).setTo(1.0);
      return m;
    }
  };

  FakeSegModule(Build b, std::string fifo) : build_(b), fifo_(std::move(fifo)) {}

  std::unique_ptr<outside::PersonSegmenter> create(int model_selection) override {
    note_thread();
    ++creates;
    EXPECT_EQ(model_selection, 1);
    switch (build_) {
      case Build::Held: {
        building = true;
        std::unique_lock<std::mutex> lock(m_);
        released_.wait(lock, [this] { return let_go_; });
        building = false;
        return std::make_unique<Seg>(this);
      }
      case Build::Throws:
        throw tflite::ModelError("operator 0 (MAX_POOL_2D): refused for the test");
      case Build::Null:
        return nullptr;
      case Build::FromFifo:
        try {
          return std::make_unique<segmentation::SelfieSegmenter>(fifo_);
        } catch (const tflite::ModelError& e) {
          std::lock_guard<std::mutex> lock(m_);
          refusal_ = e.what();
          throw;
        }
    }
    return nullptr;
  }

  void let_go() {
    {
      std::lock_guard<std::mutex> lock(m_);
      let_go_ = true;
    }
    released_.notify_all();
  }
  std::string refusal() {
    std::lock_guard<std::mutex> lock(m_);
    return refusal_;
  }
  void note_thread() {
    if (std::this_thread::get_id() == gui_) ran_on_gui = true;
  }

  std::atomic<int> creates{0};
  std::atomic<bool> building{false};
  std::atomic<bool> ran_on_gui{false};
  std::atomic<bool> hold_masks{false};  // while set, a mask being made is not given back
  std::atomic<int> masking{0};          // masks being made now

 private:
  const Build build_;
  const std::string fifo_;
  const std::thread::id gui_ = std::this_thread::get_id();
  std::mutex m_;
  std::condition_variable released_;
  bool let_go_ = false;
  std::string refusal_;
};

// The picture the hand-out cuts.
enum class Picture { Split, Compare, FirstFrames };

const char* picture_name(Picture p) {
  switch (p) {
    case Picture::Split: return "split view";
    case Picture::Compare: return "compare button";
    case Picture::FirstFrames: return "first frames after AI";
  }
  return "?";
}

cv::Mat solid(int w, int h, cv::Scalar c) { return cv::Mat(h, w, CV_8UC3, c); }

// The display frame the hand-out makes for `result` in that picture (no rotation, scaling or
// sharpening).
cv::Mat display_for(Picture p, const cv::Mat& raw, const cv::Mat& result) {
  if (p == Picture::Split) {
    cv::Mat both;
    cv::hconcat(raw, result, both);
    return both;
  }
  return p == Picture::Compare ? raw : result;
}

// Cut along the fake's mask: the left half kept, the right half black.
bool cut_along_fake_mask(const cv::Mat& shown, const cv::Mat& display) {
  return shown.size() == display.size() && shown.at<cv::Vec3b>(2, 1) == display.at<cv::Vec3b>(2, 1) &&
         shown.at<cv::Vec3b>(shown.rows - 3, shown.cols - 2) == cv::Vec3b(0, 0, 0);
}

// Registers a module under the segmentation component's name for the scope.
struct ScopedSegmentation {
  explicit ScopedSegmentation(QObject* module) {
    Registry::instance().register_component(outside::kSegmentationName, module);
  }
  ~ScopedSegmentation() { Registry::instance().unregister_component(outside::kSegmentationName); }
};

// One row of the table: frames handed out in that picture with a module whose build goes that way.
void hand_out_while_building(Build build, Picture picture, const std::string& fifo) {
  testing::ScopedTestClock clock(1000.0);
  FakeSegModule module(build, fifo);
  ScopedSegmentation registered(&module);
  ProcessWorker worker(nullptr);  // not started: it has no mask for any result yet
  const cv::Mat raw = solid(64, 48, cv::Scalar(40, 160, 90));
  const cv::Mat result = solid(64, 48, cv::Scalar(200, 100, 30));
  const cv::Mat display = display_for(picture, raw, result);
  auto w = std::make_unique<Halvane>();
  // Whatever happens below, the window and its segmentation thread are gone before the module.
  struct Cleanup {
    std::unique_ptr<Halvane>& w;
    FakeSegModule& module;
    ~Cleanup() {
      w.reset();
      module.let_go();
      EXPECT_TRUE(SegmentationThread::wait_all(kEventWaitMs));
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  } cleanup{w, module};
  // Lets a held build finish, and opens the FIFO for writing (its reader then sees an empty file),
  // when one hand-out has run for the watchdog's limit.
  testing::GuiWatchdog watchdog([&module, &fifo] {
    module.let_go();
    if (!fifo.empty()) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  });

  w->_worker = &worker;
  w->_get_swp = [] {
    SwapperSettings s;
    s.sharpen = 0;
    return s;
  };
  w->_get_bg_settings = [] {
    BackgroundSettings s;
    s.mode = QStringLiteral("ai");
    return s;
  };
  w->_get_view = [picture] { return ViewMode(picture == Picture::Split ? "h_split" : "merged"); };
  w->_show_orig = picture == Picture::Compare;
  w->_orig_frame = raw;
  // Counts the window thread's timer ticks that come while a network is being built.
  int ticks_while_building = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ticks_while_building += module.building ? 1 : 0; });
  timer.start(5);
  auto hand_out = [&] {
    watchdog.run([&] { w->_on_result(result, 1, 10.0); });
    QCoreApplication::processEvents();
  };
  auto shown_uncut = [&] { return cv::norm(w->_preview->_last_bgr, display, cv::NORM_INF) == 0.0; };

  // Every hand-out returns at once and shows the picture uncut while there is no mask.
  for (int i = 0; i < 6; ++i) {
    hand_out();
    ASSERT_FALSE(watchdog.rescued()) << "a hand-out held the window";
    EXPECT_TRUE(shown_uncut());
  }
  ASSERT_TRUE(wait_until([&] { return module.creates.load() >= 1; }));
  if (build == Build::Held) {
    // The build runs on: the window's timer keeps firing and frames keep passing uncut.
    EXPECT_TRUE(wait_until([&] { return ticks_while_building >= 5; }));
    hand_out();
    EXPECT_TRUE(shown_uncut());
    EXPECT_EQ(module.creates.load(), 1);
    // Once built, the masks made on the segmentation thread cut the next frames.
    module.let_go();
    EXPECT_TRUE(wait_until([&] {
      hand_out();
      return cut_along_fake_mask(w->_preview->_last_bgr, display);
    }));
  } else {
    // A refused build is not tried again for every frame, only after a pause.
    for (int i = 0; i < 6; ++i) hand_out();
    testing::pump_events(50);
    EXPECT_EQ(module.creates.load(), 1);
    EXPECT_TRUE(shown_uncut());
    clock.advance(SegmenterOnDemand::kRetryAfterSeconds + 0.1);
    EXPECT_TRUE(wait_until([&] {
      hand_out();
      return module.creates.load() >= 2;
    }));
    EXPECT_EQ(module.creates.load(), 2);
    EXPECT_TRUE(shown_uncut());
  }
  if (build == Build::FromFifo) {
    // The reader refused the FIFO without waiting for a writer, naming the file.
    EXPECT_NE(module.refusal().find(fifo + ": not a regular file"), std::string::npos) << module.refusal();
  }
  EXPECT_FALSE(watchdog.rescued()) << "a hand-out held the window";
  EXPECT_FALSE(module.ran_on_gui) << "a network was built or run on the window's thread";
}

TEST(BackgroundOffGuiThread, NoNetworkIsBuiltOrRunOnTheWindowsThread) {
  testing::WindowEnv env;
  const QString fifo = env.path("selfie_segmentation_landscape.tflite");
  ASSERT_EQ(::mkfifo(fifo.toStdString().c_str(), 0600), 0);
  for (const Build build : {Build::Held, Build::Throws, Build::Null, Build::FromFifo})
    for (const Picture picture : {Picture::Split, Picture::Compare, Picture::FirstFrames}) {
      SCOPED_TRACE(std::string(build_name(build)) + ", " + picture_name(picture));
      hand_out_while_building(build, picture, build == Build::FromFifo ? fifo.toStdString() : std::string());
    }
}

// A segmentation model that is refused (or a module that makes no segmenter) is said in the status
// bar with the reason, once for the run of failed builds (the retries after each pause say
// nothing new); the frames pass uncut.
TEST(BackgroundOffGuiThread, ARefusedSegmentationIsSaidInTheStatusBar) {
  testing::WindowEnv env;
  for (const Build build : {Build::Throws, Build::Null}) {
    SCOPED_TRACE(build_name(build));
    testing::ScopedTestClock clock(1000.0);
    FakeSegModule module(build, std::string());
    ScopedSegmentation registered(&module);
    auto w = std::make_unique<Halvane>();
    w->_get_bg_settings = [] {
      BackgroundSettings s;
      s.mode = QStringLiteral("ai");
      return s;
    };
    const cv::Mat frame = solid(64, 48, cv::Scalar(200, 100, 30));
    const QString said = tf("status_bg_ai_unavailable", build == Build::Throws
                                                            ? QString("operator 0 (MAX_POOL_2D): refused for the test")
                                                            : QString("the segmentation module made no segmenter"));
    ASSERT_TRUE(wait_until([&] {
      EXPECT_EQ(cv::norm(w->_apply_bg_replace(frame), frame, cv::NORM_INF), 0.0);
      return w->statusBar()->currentMessage() == said;
    }));
    // Tried again after the pause, refused again: nothing new to say.
    w->statusBar()->clearMessage();
    clock.advance(SegmenterOnDemand::kRetryAfterSeconds + 0.1);
    ASSERT_TRUE(wait_until([&] {
      w->_apply_bg_replace(frame);
      return module.creates.load() >= 2;
    }));
    for (int i = 0; i < 3; ++i) w->_apply_bg_replace(frame);
    EXPECT_EQ(w->statusBar()->currentMessage(), "");
    w.reset();
    EXPECT_TRUE(SegmentationThread::wait_all(kEventWaitMs));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// A started worker without an engine (its results are copies of the frames) feeding a window with
// no sharpening whose background mode is `mode`. The window, the worker and their threads are gone
// before the module.
struct WorkerWindow {
  explicit WorkerWindow(FakeSegModule& m) : module(m) {
    QObject::connect(&worker, &ProcessWorker::frame_ready, &ctx, [this](cv::Mat r, int, double) { results.push_back(r); });
    worker.start();
    w->_worker = &worker;
    w->_get_swp = [] {
      SwapperSettings s;
      s.sharpen = 0;
      return s;
    };
    w->_get_bg_settings = [this] {
      BackgroundSettings s;
      s.mode = mode;
      return s;
    };
    w->_orig_frame = solid(64, 48, cv::Scalar(40, 160, 90));
  }
  ~WorkerWindow() {
    module.hold_masks = false;
    module.let_go();
    w.reset();
    worker.stop_worker();
    EXPECT_TRUE(worker.wait(kEventWaitMs));
    EXPECT_TRUE(SegmentationThread::wait_all(kEventWaitMs));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // A result of the worker's, for the test to hand out; the worker segments it while the hand-out
  // asks for masks.
  cv::Mat next_result() {
    const size_t n = results.size();
    worker.push_frame(solid(64, 48, cv::Scalar(200, 100, 30)));
    EXPECT_TRUE(wait_until([&] { return results.size() > n; }));
    return results.back();
  }

  FakeSegModule& module;
  ProcessWorker worker{nullptr};
  std::vector<cv::Mat> results;
  QObject ctx;
  std::unique_ptr<Halvane> w = std::make_unique<Halvane>();
  QString mode = QStringLiteral("ai");
};

// The segmentation thread's masks serve only the run of frames it is given: after frames cut with
// the worker's masks, or with the mode left, a return to a picture the worker does not segment is
// shown uncut until the thread has a mask of the new frames, never cut with an old one.
TEST(BackgroundOffGuiThread, OldMasksAreNotUsedForLaterFrames) {
  testing::WindowEnv env;
  FakeSegModule module(Build::Held, std::string());
  module.let_go();
  ScopedSegmentation registered(&module);
  WorkerWindow ww(module);
  const std::unique_ptr<Halvane>& w = ww.w;
  const cv::Mat raw = w->_orig_frame;
  for (const char* between : {"worker's masks", "mode none"}) {
    SCOPED_TRACE(between);
    // Comparing: the thread's mask cuts the raw frame.
    w->_show_orig = true;
    const cv::Mat r = ww.next_result();
    ASSERT_TRUE(wait_until([&] {
      w->_on_result(r, 1, 10.0);
      return cut_along_fake_mask(w->_preview->_last_bgr, raw);
    }));
    // Frames that do not go to the thread.
    w->_show_orig = false;
    if (std::string(between) == "mode none") {
      ww.mode = QStringLiteral("none");
      w->_on_result(ww.next_result(), 1, 10.0);
      ww.mode = QStringLiteral("ai");
    } else {
      w->_on_result(ww.next_result(), 1, 10.0);  // tells the worker the fit
      const long long own = frames_cut_with_own_masks();
      const cv::Mat segmented = ww.next_result();
      ASSERT_TRUE(wait_until([&] { return ww.worker.frames_done() >= static_cast<long long>(ww.results.size()); }));
      w->_on_result(segmented, 1, 10.0);
      ASSERT_TRUE(cut_along_fake_mask(w->_preview->_last_bgr, segmented));
      EXPECT_EQ(frames_cut_with_own_masks(), own);  // cut with the worker's mask
    }
    // Back to comparing while the thread has no mask of the new frames: shown uncut.
    const cv::Mat later = ww.next_result();
    module.hold_masks = true;
    w->_show_orig = true;
    w->_on_result(later, 1, 10.0);
    EXPECT_EQ(cv::norm(w->_preview->_last_bgr, raw, cv::NORM_INF), 0.0);
    module.hold_masks = false;
  }
  EXPECT_FALSE(module.ran_on_gui);
}

// Switching the mode from "ai" to "none" while a network is at work (the worker's running, the
// segmentation thread's being built) waits for neither: the next hand-out returns at once with the
// very frame, and no network is built, run or freed on the window's thread.
TEST(BackgroundOffGuiThread, SwitchingAiOffWaitsForNoNetwork) {
  testing::WindowEnv env;
  for (const bool worker_busy : {true, false}) {
    SCOPED_TRACE(worker_busy ? "the worker's network running" : "the segmentation thread's network being built");
    FakeSegModule module(Build::Held, std::string());
    if (worker_busy) module.let_go();
    ScopedSegmentation registered(&module);
    WorkerWindow ww(module);
    const std::unique_ptr<Halvane>& w = ww.w;
    testing::GuiWatchdog watchdog([&module] {
      module.let_go();
      module.hold_masks = false;
    });
    if (worker_busy) {
      // The worker segments once the hand-out has asked for masks; its next network run is held.
      w->_on_result(ww.next_result(), 1, 10.0);
      module.hold_masks = true;
      ww.worker.push_frame(solid(64, 48, cv::Scalar(200, 100, 30)));
      ASSERT_TRUE(wait_until([&] { return module.masking.load() > 0; }));
    } else {
      // While comparing, the raw frame goes to the segmentation thread, whose build is held.
      w->_show_orig = true;
      w->_on_result(ww.next_result(), 1, 10.0);
      ASSERT_TRUE(wait_until([&] { return module.building.load(); }));
    }
    ww.mode = QStringLiteral("none");
    w->_show_orig = false;
    const cv::Mat shown = ww.results.back();
    for (int i = 0; i < 3; ++i) {
      watchdog.run([&] { w->_on_result(shown, 1, 10.0); });
      ASSERT_FALSE(watchdog.rescued()) << "switching the background off waited for a network";
      EXPECT_EQ(w->_preview->_last_bgr.data, shown.data) << "the frame was not passed through as it is";
    }
    EXPECT_FALSE(module.ran_on_gui) << "a network was built, run or freed on the window's thread";
  }
}

}  // namespace
}  // namespace velm

#include "background_off_gui_test.moc"
