#include "app/process_worker.h"

#include <QObject>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <opencv2/core.hpp>
#include <thread>
#include <vector>

#include "app/handout_ops.h"
#include "common/cv_threads.h"
#include "outputs/background_compositor.h"
#include "outside/segmentation.h"
#include "support/env.h"
#include "support/fake_engine.h"

namespace velm {
namespace {

using testing::ConsoleCapture;
using testing::FakePipeline;
using testing::ScopedFakeEngine;
using testing::pump_events;
using testing::wait_until;

cv::Mat frame_of(int value, int w = 64, int h = 48) {
  return cv::Mat(h, w, CV_8UC3, cv::Scalar(value, value / 2, 255 - value));
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(cv::Mat(a != b).reshape(1)) == 0;
}

bool is_inverse_of(const cv::Mat& out, const cv::Mat& in) {
  cv::Mat inv;
  cv::bitwise_not(in, inv);
  return same_pixels(out, inv);
}

// Collects frame_ready emissions on the GUI thread.
struct Collector {
  std::vector<FrameResult> got;
  QObject ctx;
  explicit Collector(ProcessWorker& w) {
    QObject::connect(&w, &ProcessWorker::frame_ready, &ctx,
                     [this](cv::Mat r, int n, double ms) { got.push_back({r, n, ms}); });
  }
  // Pushes `f` to the running worker and waits for its one result.
  bool next(ProcessWorker& w, const cv::Mat& f) {
    const size_t before = got.size();
    w.push_frame(f);
    return wait_until([&] { return got.size() == before + 1; });
  }
};

std::shared_ptr<FakePipeline> make_fake(ScopedFakeEngine& eng, bool ready) {
  eng->script.ready = ready;
  eng->create_pipeline("CPU");
  return eng->created().back();
}

// Stops the worker and waits for its thread; the tests assert the thread does end.
bool stop_and_join(ProcessWorker& w, int ms = testing::kEventWaitMs) {
  w.stop_worker();
  return w.wait(ms);
}

TEST(ProcessWorker, NewerFrameReplacesOneNotYetTaken) {
  ScopedFakeEngine eng;
  auto pl = make_fake(eng, true);
  ProcessWorker w(pl);
  Collector c(w);
  const cv::Mat first = frame_of(10), second = frame_of(200);
  w.set_params(FrameParams{}, false);
  w.push_frame(first);
  w.push_frame(second);  // before the thread runs: the first frame is dropped
  w.start();
  ASSERT_TRUE(wait_until([&] { return !c.got.empty(); }));
  pump_events(60);
  ASSERT_TRUE(stop_and_join(w));
  pump_events(10);
  ASSERT_EQ(c.got.size(), 1u);
  EXPECT_TRUE(is_inverse_of(c.got[0].result, second));
  EXPECT_EQ(c.got[0].n, 1);
  EXPECT_GT(c.got[0].ms, 0.0);
  EXPECT_EQ(pl->process_calls(), 1);
}

TEST(ProcessWorker, EngineRunsOnWorkerThreadWithRecordCurrentAtTake) {
  ScopedFakeEngine eng;
  auto pl = make_fake(eng, true);
  eng->script.faces = 3;
  ProcessWorker w(pl);
  Collector c(w);
  w.start();

  FrameParams a;
  a.threshold = 0.25;
  a.debug_return = "swapped";
  w.set_params(a, false);
  ASSERT_TRUE(c.next(w, frame_of(1)));

  FrameParams b;
  b.threshold = 0.75;
  w.set_params(b, false);
  ASSERT_TRUE(c.next(w, frame_of(2)));
  ASSERT_TRUE(stop_and_join(w));

  const auto seen = pl->params_seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_DOUBLE_EQ(seen[0].threshold, 0.25);
  EXPECT_EQ(seen[0].debug_return, std::optional<std::string>("swapped"));
  EXPECT_DOUBLE_EQ(seen[1].threshold, 0.75);
  EXPECT_FALSE(seen[1].debug_return.has_value());
  for (const auto& id : pl->process_threads()) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(c.got[1].n, 3);
}

// Every way a frame is passed through: an independent copy, no faces, no time, no engine call.
TEST(ProcessWorker, PassThroughCases) {
  enum class Engine { None, NotReady, Ready };
  struct Case {
    const char* name;
    Engine engine;
    bool flag;
    bool ready_asked;
  } cases[] = {
      {"flag set, ready engine", Engine::Ready, true, false},
      {"flag set, engine not ready", Engine::NotReady, true, false},
      {"no engine", Engine::None, false, false},
      {"engine not ready", Engine::NotReady, false, true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    ScopedFakeEngine eng;
    std::shared_ptr<FakePipeline> pl;
    if (cs.engine != Engine::None) pl = make_fake(eng, cs.engine == Engine::Ready);
    ProcessWorker w(pl);
    Collector c(w);
    w.start();
    const cv::Mat in = frame_of(77);
    w.set_params(FrameParams{}, cs.flag);
    ASSERT_TRUE(c.next(w, in));
    ASSERT_TRUE(stop_and_join(w));
    const FrameResult& r = c.got[0];
    EXPECT_NE(r.result.data, in.data);
    EXPECT_TRUE(same_pixels(r.result, in));
    EXPECT_EQ(r.n, 0);
    EXPECT_EQ(r.ms, 0.0);
    if (pl) {
      EXPECT_EQ(pl->process_calls(), 0);
      EXPECT_EQ(pl->ready_calls() > 0, cs.ready_asked);
    }
  }
}

// A failed engine call: one "[Worker]" line, the taken frame itself, 0 faces, a measured time;
// the next frame is processed normally.
TEST(ProcessWorker, EngineFailuresFallBackToTheInputFrame) {
  struct Case {
    const char* name;
    bool throws;
    bool wrong_shape;
    QString line;  // exact line, or empty: any line after the tag
  } cases[] = {
      {"engine throws", true, false, "[Worker]fake engine failure"},
      {"engine gives no pair", false, true, ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    ScopedFakeEngine eng;
    auto pl = make_fake(eng, true);
    eng->script.process_throws = cs.throws;
    eng->script.wrong_shape = cs.wrong_shape;
    eng->script.process_delay_ms = 5;
    ConsoleCapture console;
    ProcessWorker w(pl);
    Collector c(w);
    w.start();
    const cv::Mat in = frame_of(40);
    w.set_params(FrameParams{}, false);
    ASSERT_TRUE(c.next(w, in));

    eng->script.process_throws = false;
    eng->script.wrong_shape = false;
    const cv::Mat next = frame_of(90);
    ASSERT_TRUE(c.next(w, next));
    ASSERT_TRUE(stop_and_join(w));

    EXPECT_EQ(c.got[0].result.data, in.data);
    EXPECT_EQ(c.got[0].n, 0);
    EXPECT_GT(c.got[0].ms, 0.0);
    const QStringList lines = console.lines();
    ASSERT_EQ(lines.size(), 1);
    if (cs.line.isEmpty()) {
      EXPECT_TRUE(lines[0].startsWith("[Worker]")) << lines[0].toStdString();
      EXPECT_GT(lines[0].size(), QString("[Worker]").size());
    } else {
      EXPECT_EQ(lines[0], cs.line);
    }
    EXPECT_TRUE(is_inverse_of(c.got[1].result, next));
    EXPECT_EQ(c.got[1].n, 1);
  }
}

TEST(ProcessWorker, StopWhileIdleEndsTheThread) {
  ScopedFakeEngine eng;
  ProcessWorker w(make_fake(eng, true));
  w.start();
  pump_events(20);
  EXPECT_TRUE(stop_and_join(w));
  EXPECT_TRUE(w.isFinished());
}

TEST(ProcessWorker, StopDuringAFrameStillEmitsItsResultAndDropsTheWaitingOne) {
  ScopedFakeEngine eng;
  auto pl = make_fake(eng, true);
  eng->script.process_delay_ms = 150;
  ProcessWorker w(pl);
  Collector c(w);
  w.start();
  const cv::Mat in = frame_of(123);
  w.set_params(FrameParams{}, false);
  w.push_frame(in);
  ASSERT_TRUE(wait_until([&] { return pl->process_calls() == 1; }));
  w.push_frame(frame_of(5));  // still waiting in the mailbox when the loop ends
  w.stop_worker();
  ASSERT_TRUE(w.wait(testing::kEventWaitMs));
  ASSERT_TRUE(wait_until([&] { return !c.got.empty(); }));
  pump_events(20);
  ASSERT_EQ(c.got.size(), 1u);
  EXPECT_TRUE(is_inverse_of(c.got[0].result, in));
  EXPECT_EQ(pl->process_calls(), 1);
}

TEST(ProcessWorker, DestroyingARunningWorkerWaitsForItsThread) {
  ScopedFakeEngine eng;
  auto pl = make_fake(eng, true);
  eng->script.process_delay_ms = 50;
  auto w = std::make_unique<ProcessWorker>(pl);
  w->start();
  w->push_frame(frame_of(3));
  ASSERT_TRUE(wait_until([&] { return pl->process_calls() == 1; }));
  w.reset();  // must not abort on a running QThread
  SUCCEED();
}

// A segmenter whose mask says which frame it was made for: a 4x3 mask filled with the frame's
// first byte / 255. It records the thread it ran on and whether OpenCV's loops were serial there.
struct FakeSegmentation final : outside::SegmentationModule {
  struct Seg final : outside::PersonSegmenter {
    FakeSegmentation* owner;
    explicit Seg(FakeSegmentation* o) : owner(o) {}
    cv::Mat process(const cv::Mat& rgb) override { return cv::Mat(rgb.size(), CV_32F, cv::Scalar(0.5)); }
    cv::Mat mask_for_bgr(const cv::Mat& bgr) override {
      std::lock_guard<std::mutex> g(owner->m);
      owner->threads.push_back(std::this_thread::get_id());
      owner->serial.push_back(cv_serial_here());
      if (owner->fail) throw std::runtime_error("segmentation failed");
      return cv::Mat(3, 4, CV_32F, cv::Scalar(bgr.data[0] / 255.0));
    }
  };
  std::unique_ptr<outside::PersonSegmenter> create(int model_selection) override {
    std::lock_guard<std::mutex> g(m);
    selections.push_back(model_selection);
    if (refuse) return nullptr;
    return std::make_unique<Seg>(this);
  }
  std::mutex m;
  std::vector<int> selections;
  std::vector<std::thread::id> threads;
  std::vector<bool> serial;
  bool refuse = false, fail = false;
};

// While a mask source is set, each result comes with the mask the worker made for it on its own
// thread, with OpenCV's loops kept there; without one there is none.
TEST(ProcessWorker, PersonMasksComeWithTheirResultsWhileAsked) {
  ScopedFakeEngine eng;
  auto pl = make_fake(eng, true);
  FakeSegmentation seg;
  ProcessWorker w(pl);
  Collector c(w);
  w.start();
  w.set_params(FrameParams{}, false);

  ASSERT_TRUE(c.next(w, frame_of(40)));
  EXPECT_TRUE(w.take_mask(c.got[0].result).empty());

  w.set_mask_source(&seg);
  for (int v : {60, 90}) ASSERT_TRUE(c.next(w, frame_of(v)));
  // The engine inverts the frame; the mask describes the result it made.
  const cv::Mat m1 = w.take_mask(c.got[1].result).mask, m2 = w.take_mask(c.got[2].result).mask;
  ASSERT_EQ(m1.size(), cv::Size(4, 3));
  EXPECT_FLOAT_EQ(m1.at<float>(0, 0), c.got[1].result.data[0] / 255.0f);
  EXPECT_FLOAT_EQ(m2.at<float>(0, 0), c.got[2].result.data[0] / 255.0f);
  EXPECT_TRUE(w.take_mask(c.got[2].result).empty());  // taken once

  w.set_mask_source(nullptr);
  ASSERT_TRUE(c.next(w, frame_of(120)));
  EXPECT_TRUE(w.take_mask(c.got[3].result).empty());
  ASSERT_TRUE(stop_and_join(w));

  std::lock_guard<std::mutex> g(seg.m);
  EXPECT_EQ(seg.selections, std::vector<int>{1});  // one segmenter, landscape model
  ASSERT_EQ(seg.threads.size(), 2u);
  for (size_t i = 0; i < seg.threads.size(); ++i) {
    EXPECT_NE(seg.threads[i], std::this_thread::get_id());
    EXPECT_TRUE(seg.serial[i]);
  }
}

// With a fit for the results' size the worker also makes the selection the hand-out cuts with:
// the mask turned and scaled to the display frame, cut at the fit's precision. Results of another
// size, and masks far behind the newest, come without one.
TEST(ProcessWorker, MasksComeWithTheirSelectionWhenTheFitIsKnown) {
  ScopedFakeEngine eng;
  auto pl = make_fake(eng, true);
  FakeSegmentation seg;
  ProcessWorker w(pl);
  Collector c(w);
  w.start();
  w.set_params(FrameParams{}, false);
  const MaskFit fit{cv::Size(64, 48), 1, cv::Size(96, 128), 0.5};
  w.set_mask_source(&seg, fit);
  // Results whose first byte is 130 and 120: masks just above and just below the precision.
  for (int v : {125, 135}) ASSERT_TRUE(c.next(w, frame_of(v)));
  for (size_t i = 0; i < 2; ++i) {
    const PersonMask m = w.take_mask(c.got[i].result);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.fit, fit);
    ASSERT_EQ(m.select.size(), cv::Size(96, 128));
    const cv::Mat want = person_selection(rotate_by_index(m.mask, 1), fit.display, 0.5);
    EXPECT_EQ(cv::norm(m.select, want, cv::NORM_INF), 0.0);
    EXPECT_EQ(m.select.at<uchar>(0, 0) > 128, c.got[i].result.data[0] / 255.0 > 0.5);
  }

  ASSERT_TRUE(c.next(w, frame_of(60, 32, 24)));
  const PersonMask other = w.take_mask(c.got.back().result);
  EXPECT_FALSE(other.empty());
  EXPECT_TRUE(other.select.empty());
  EXPECT_FALSE(other.fit.known());

  // Twelve results not taken: the four oldest keep their masks but not their frame-sized selections.
  const size_t first = c.got.size();
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(c.next(w, frame_of(100 + i)));
  for (size_t i = 0; i < 12; ++i) {
    const PersonMask m = w.take_mask(c.got[first + i].result);
    ASSERT_FALSE(m.empty()) << i;
    EXPECT_EQ(m.select.empty(), i < 4) << i;
  }
  ASSERT_TRUE(stop_and_join(w));
}

// Taking the mask of a later result drops the older ones not taken; a result the worker never
// segmented has none. A failing or refusing segmenter leaves results without masks and the
// worker running.
TEST(ProcessWorker, MasksNotTakenAreDroppedAndFailuresLeaveNone) {
  ScopedFakeEngine eng;
  auto pl = make_fake(eng, true);
  FakeSegmentation seg;
  ProcessWorker w(pl);
  Collector c(w);
  w.set_mask_source(&seg);
  w.start();
  w.set_params(FrameParams{}, false);
  for (int v : {10, 20, 30}) ASSERT_TRUE(c.next(w, frame_of(v)));
  EXPECT_FALSE(w.take_mask(c.got[2].result).empty());
  EXPECT_TRUE(w.take_mask(c.got[0].result).empty());
  EXPECT_TRUE(w.take_mask(c.got[1].result).empty());
  EXPECT_TRUE(w.take_mask(frame_of(10)).empty());

  // Stopping the masks drops those not taken (and with them the results they hold).
  for (int v : {35, 40}) ASSERT_TRUE(c.next(w, frame_of(v)));
  w.set_mask_source(nullptr);
  EXPECT_TRUE(w.take_mask(c.got.back().result).empty());
  w.set_mask_source(&seg);

  {
    std::lock_guard<std::mutex> g(seg.m);
    seg.fail = true;
  }
  ASSERT_TRUE(c.next(w, frame_of(50)));
  EXPECT_TRUE(w.take_mask(c.got.back().result).empty());
  ASSERT_TRUE(stop_and_join(w));

  FakeSegmentation refusing;
  refusing.refuse = true;
  ProcessWorker w2(pl);
  Collector c2(w2);
  w2.set_mask_source(&refusing);
  w2.start();
  w2.set_params(FrameParams{}, false);
  ASSERT_TRUE(c2.next(w2, frame_of(70)));
  EXPECT_TRUE(w2.take_mask(c2.got[0].result).empty());
  ASSERT_TRUE(stop_and_join(w2));
}

}  // namespace
}  // namespace velm
