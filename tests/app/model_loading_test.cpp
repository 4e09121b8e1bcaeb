// Loading a face model: the request, the loader thread and the report, on fake engines.
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QWidget>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

#include "app/model_load_worker.h"
#include "app/model_loading.h"
#include "common/dialogs.h"
#include "outside/lang.h"
#include "outside/registry.h"
#include "support/env.h"
#include "support/fake_engine.h"

using namespace velm;
using velm::testing::ScopedFakeEngine;
using velm::testing::wait_until;

namespace {

// An engine whose loads wait until the test opens the gate of their path, then give its result.
class GatedPipeline;
// Shared by the test thread and every loader thread, with the mutex guarding both maps: `open`
// holds the result a path's load will return once the test releases it, and `started` counts how
// many loads of a path have begun.
struct Gates {
  std::mutex m;
  std::condition_variable cv;
  std::map<QString, bool> open;     // path -> load result, present once opened
  std::map<QString, int> started;   // path -> loads begun
  // The result is stored under the lock before waking all waiters, so a waiting load's predicate
  // sees it; releasing a path that no load has started yet also counts, and a later load of that
  // path then returns at once.
  void release(const QString& path, bool result) {
    std::lock_guard<std::mutex> lock(m);
    open[path] = result;
    cv.notify_all();
  }
  // Reads through `operator[]`, so a path never loaded reads 0 (and gets a zero entry).
  int begun(const QString& path) {
    std::lock_guard<std::mutex> lock(m);
    return started[path];
  }
};

// A pipeline whose loads block until the test opens their path's gate; every instance points at
// the same `Gates`, which must outlive any call into it.
class GatedPipeline final : public FacePipeline {
 public:
  GatedPipeline(QString dev, Gates* g) : dev_(std::move(dev)), g_(g) {}
  QString _device_name() const override { return dev_; }
  // Counts the start before waiting so the test can tell the load is blocked inside it; the wait
  // drops the mutex while blocked, and the predicate covers gates opened before the load began as
  // well as spurious wakeups; `last_` is written under the same lock that `get_model_info` reads
  // it under.
  bool load_dfm_model(const QString& path) override {
    std::unique_lock<std::mutex> lock(g_->m);
    ++g_->started[path];
    g_->cv.wait(lock, [&] { return g_->open.count(path) > 0; });
    last_ = path;
    return g_->open[path];
  }
  // Gives "info of " plus the path last loaded, the text the tests then expect in the info label
  // after a successful load.
  QString get_model_info() override {
    std::lock_guard<std::mutex> lock(g_->m);
    return "info of " + last_;
  }
  bool has_morph() override { return true; }
  bool is_ready() override { return false; }
  std::optional<FaceOutput> process_image(const cv::Mat& f, const FrameParams&) override { return FaceOutput{f, 0}; }

 private:
  QString dev_;
  Gates* g_;
  QString last_;
};

// Stands in for the registered face engine component; each pipeline it makes shares its gates, and
// `created` keeps only weak pointers so the test can see whether a dropped pipeline has been freed
// without keeping it alive itself.
class GatedEngine final : public QObject, public outside::FaceEngineModule {
  Q_OBJECT
  Q_INTERFACES(velm::outside::FaceEngineModule)
 public:
  Gates gates;
  std::vector<std::weak_ptr<FacePipeline>> created;
  QStringList get_available_devices() override { return {"CPU", "CUDA:0"}; }
  FacePipelinePtr create_pipeline(const QString& device) override {
    auto p = std::make_shared<GatedPipeline>(device, &gates);
    created.push_back(p);
    return p;
  }
};

// Holds the widgets and the state a model load works on, and wires the report callback back into
// `model_load_report` as the application would.
class ModelLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    info_.setText(t("swap_not_loaded"));
    btn_.setText(t("swap_load_btn"));
  }
  // Built afresh on each call; the tests read `pipeline_` and `lw_` after a request to see what it
  // set, and `morph_calls_` records each value given to the morph control.
  ModelLoadFields fields() {
    return {&window_,
            &window_,
            &status_,
            pipeline_,
            lw_,
            turns_,
            &btn_,
            &info_,
            [this](bool on) { morph_calls_.push_back(on); },
            [this](bool ok, const QString& msg) {
              // Recorded before the report is applied, so `reports_` counts every report that
              // reaches the panel, including ones delivered while another request runs.
              reports_.emplace_back(ok, msg);
              model_load_report(fields(), ok, msg);
            }};
  }
  // `running` false means the processing is stopped, which is when a device switch is allowed.
  void request(const QString& device, const QString& path, bool running = false) {
    model_load_request(fields(), device, path, running);
  }
  // The panel's resting state: the load button is enabled and shows its load text again.
  bool idle() { return btn_.isEnabled() && btn_.text() == t("swap_load_btn"); }
  bool wait_reports(std::size_t n) { return wait_until([&] { return reports_.size() >= n; }); }

  QWidget window_;
  QStatusBar status_;
  QPushButton btn_;
  QLabel info_;
  FacePipelinePtr pipeline_;
  QPointer<ModelLoadWorker> lw_;
  ModelLoadTurns turns_;
  std::vector<bool> morph_calls_;
  std::vector<std::pair<bool, QString>> reports_;
  // Records message boxes instead of showing them, so each test can check kind, title and text.
  ScopedRecordingDialogs dialogs_;
};

}  // namespace

// Drives the worker alone through three scripted outcomes: a successful load, a load returning
// false, and a load that throws. `DirectConnection` runs the slot on the emitting thread, which is
// how the test checks the report comes from the worker's own thread and arrives exactly once.
TEST(ModelLoadWorkerTest, ReportsOnceFromItsOwnThread) {
  ScopedFakeEngine engine;
  struct Case {
    const char* name;
    bool result, throws;
    bool ok;
    QString msg;
  } cases[] = {
      {"loaded", true, false, true, "fake model"},
      {"refused", false, false, false, "加载失败"},
      {"error", true, true, false, "fake load error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->script.load_result = c.result;
    engine->script.load_throws = c.throws;
    auto p = make_face_pipeline("CPU");
    std::weak_ptr<FacePipeline> alive = p;
    auto* w = new ModelLoadWorker(p, "/models/a.dfm");
    // Dropping the test's reference leaves the worker as the only owner; `alive` not having
    // expired after the run shows the worker held the pipeline.
    p.reset();  // the loader keeps the engine
    std::vector<std::pair<bool, QString>> got;
    Qt::HANDLE thread = nullptr;
    QObject::connect(w, &ModelLoadWorker::load_done, w, [&](bool ok, QString msg) {
      got.emplace_back(ok, msg);
      thread = QThread::currentThreadId();
    }, Qt::DirectConnection);
    w->start();
    ASSERT_TRUE(w->wait(velm::testing::kEventWaitMs));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, c.ok);
    EXPECT_EQ(got[0].second, c.msg);
    EXPECT_NE(thread, QThread::currentThreadId());
    EXPECT_FALSE(alive.expired());
    // After the delete no worker is left for `wait_all` to wait on, so a zero timeout returns
    // true.
    delete w;
    EXPECT_TRUE(ModelLoadWorker::wait_all(0));
  }
  // The last case's engine still saw exactly one load of the path, even though that load threw.
  engine->script.load_throws = false;
  EXPECT_EQ(engine->created().back()->loads(), std::vector<QString>{"/models/a.dfm"});
}

// An empty path stops the request before anything starts: one warning box, no engine created, and
// the panel keeps its texts.
TEST_F(ModelLoadingTest, EmptyPathWarnsAndChangesNothing) {
  ScopedFakeEngine engine;
  request("CPU", "");
  const auto e = dialogs_->entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, "warning");
  EXPECT_EQ(e[0].title, t("dialog_hint"));
  EXPECT_EQ(e[0].text, t("status_model_not_ready"));
  EXPECT_TRUE(idle());
  EXPECT_EQ(info_.text(), t("swap_not_loaded"));
  EXPECT_EQ(pipeline_, nullptr);
  EXPECT_TRUE(engine->created().empty());
}

// The 100 ms delay keeps the load running long enough to check the loading state right after the
// request; both morph values are tried so the callback is seen to pass on what the engine reports.
TEST_F(ModelLoadingTest, SuccessRestoresThePanelAndSwitchesTheMorphControl) {
  for (bool morph : {true, false}) {
    SCOPED_TRACE(morph ? "model with morph" : "model without morph");
    ScopedFakeEngine engine;
    engine->script.morph = morph;
    engine->script.load_delay_ms = 100;
    pipeline_.reset();
    morph_calls_.clear();
    reports_.clear();

    request("CPU", "/models/one.dfm");
    EXPECT_FALSE(btn_.isEnabled());
    EXPECT_EQ(btn_.text(), t("status_loading"));
    EXPECT_EQ(info_.text(), t("status_loading_model"));
    ASSERT_NE(pipeline_, nullptr);
    EXPECT_EQ(pipeline_->_device_name(), "CPU");

    ASSERT_TRUE(wait_reports(1));
    EXPECT_TRUE(idle());
    EXPECT_EQ(info_.text(), "fake model");
    EXPECT_EQ(status_.currentMessage(), tf("status_model_loaded", QString("fake model")));
    EXPECT_EQ(morph_calls_, std::vector<bool>{morph});
    EXPECT_TRUE(dialogs_->entries().empty());
    EXPECT_EQ(engine->created().at(0)->loads(), std::vector<QString>{"/models/one.dfm"});
    ASSERT_TRUE(wait_until([&] { return lw_.isNull(); })) << "a finished loader is released";
  }
}

// With no engine held, a successful report turns the morph control on.
TEST_F(ModelLoadingTest, ReportWithoutAnEngineEnablesTheMorphControl) {
  model_load_report(fields(), true, "loaded elsewhere");
  EXPECT_EQ(morph_calls_, std::vector<bool>{true});
  EXPECT_EQ(info_.text(), "loaded elsewhere");
}

// A refused load and a thrown error both end with one critical box carrying the failure text, and
// the morph control is left as it was.
TEST_F(ModelLoadingTest, FailedLoadsShowTheirTextAndKeepTheEngine) {
  struct Case {
    const char* name;
    bool result, throws;
    QString text;
  } cases[] = {{"refused", false, false, "加载失败"}, {"error", true, true, "fake load error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedFakeEngine engine;
    engine->script.load_result = c.result;
    engine->script.load_throws = c.throws;
    pipeline_.reset();
    reports_.clear();
    dialogs_->clear();
    morph_calls_.clear();
    request("CPU", "/models/bad.dfm");
    ASSERT_TRUE(wait_reports(1));
    EXPECT_TRUE(idle());
    EXPECT_EQ(info_.text(), c.text);
    EXPECT_EQ(status_.currentMessage(), tf("status_model_failed", c.text));
    const auto e = dialogs_->entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].kind, "critical");
    EXPECT_EQ(e[0].title, t("status_load_failed_title"));
    EXPECT_EQ(e[0].text, c.text);
    EXPECT_TRUE(morph_calls_.empty()) << "the morph control is left as it was";
    EXPECT_NE(pipeline_, nullptr) << "the engine stays";
  }
}

// A failure to create the engine is reported inside the request itself, so `reports_` is checked
// without waiting and no loader exists.
TEST_F(ModelLoadingTest, EngineThatCannotBeCreatedReportsInitFailure) {
  {
    ScopedFakeEngine engine;
    engine->script.create_throws = true;
    request("CPU", "/models/one.dfm");
    ASSERT_EQ(reports_.size(), 1u) << "reported at once, without a loader";
    EXPECT_EQ(info_.text(), "初始化失败: fake engine cannot be created");
    EXPECT_EQ(pipeline_, nullptr);
    EXPECT_TRUE(lw_.isNull());
    EXPECT_TRUE(idle());
  }
  // No engine component at all.
  auto& reg = outside::Registry::instance();
  const QStringList path = reg.search_path();
  QTemporaryDir empty;
  reg.set_search_path({empty.path()});
  request("CPU", "/models/one.dfm");
  // The search path is restored before the assertions, so a failed assertion cannot leave the
  // registry empty for later tests.
  reg.set_search_path(path);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(info_.text(), "初始化失败: component not found: core.face_pipeline");
  const auto e = dialogs_->entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].kind, "critical");
  EXPECT_EQ(e[1].text, info_.text());
  EXPECT_EQ(status_.currentMessage(), tf("status_model_failed", info_.text()));
}

// While running, a load on another device is refused but one on the held device goes ahead; while
// stopped, the held engine is replaced by one for the new device.
TEST_F(ModelLoadingTest, DeviceSwitchIsRefusedDuringARunAndDoneWhileStopped) {
  ScopedFakeEngine engine;
  request("CPU", "/models/one.dfm");
  ASSERT_TRUE(wait_reports(1));
  const FacePipelinePtr cpu = pipeline_;
  ASSERT_EQ(info_.text(), "fake model");
  // The first loader's thread ends a moment after its report; then no loader is left.
  ASSERT_TRUE(wait_until([&] { return lw_.isNull(); })) << "a finished loader is released";

  request("CUDA:0", "/models/two.dfm", /*running=*/true);
  const auto e = dialogs_->entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, "warning");
  EXPECT_EQ(e[0].title, t("dialog_hint"));
  EXPECT_EQ(e[0].text, t("status_device_switch"));
  EXPECT_TRUE(idle());
  EXPECT_EQ(info_.text(), "fake model") << "the label shows again what it showed before";
  EXPECT_EQ(pipeline_, cpu);
  EXPECT_EQ(engine->created().size(), 1u);
  EXPECT_TRUE(lw_.isNull()) << "no loader started";

  // The same device during a run loads into the held engine.
  request("CPU", "/models/three.dfm", /*running=*/true);
  ASSERT_TRUE(wait_reports(2));
  EXPECT_EQ(pipeline_, cpu);
  EXPECT_EQ(engine->created().at(0)->loads(), (std::vector<QString>{"/models/one.dfm", "/models/three.dfm"}));

  // Stopped: the held engine is dropped and one for the new device made.
  request("CUDA:0", "/models/two.dfm", /*running=*/false);
  ASSERT_TRUE(wait_reports(3));
  ASSERT_NE(pipeline_, cpu);
  EXPECT_EQ(pipeline_->_device_name(), "CUDA:0");
  EXPECT_EQ(engine->created().size(), 2u);
}

// Loads A and B are gated so their finishing order is chosen by the test: the newest request's
// report alone changes the panel.
TEST_F(ModelLoadingTest, OnlyTheNewestRequestDecidesWhatThePanelShows) {
  GatedEngine engine;
  outside::Registry::instance().register_component(outside::kFaceEngineName, &engine);
  // Releasing every gate and waiting for all loaders in the destructor lets blocked threads finish
  // even when an assertion returns early, before the engine they point into is destroyed.
  struct Cleanup {  // also when an assertion ends the test early: no loader stays blocked
    GatedEngine& e;
    ~Cleanup() {
      for (const char* p : {"/models/a.dfm", "/models/b.dfm", "/models/c.dfm", "/models/d.dfm"})
        e.gates.release(p, false);
      ModelLoadWorker::wait_all(velm::testing::kEventWaitMs);
      outside::Registry::instance().unregister_component(outside::kFaceEngineName);
    }
  } cleanup{engine};

  // A starts, then B on another device replaces the engine while A still loads.
  request("CPU", "/models/a.dfm");
  QPointer<ModelLoadWorker> a = lw_;
  // Waiting until A is blocked inside its load makes B's request arrive mid-load.
  ASSERT_TRUE(wait_until([&] { return engine.gates.begun("/models/a.dfm") == 1; }));
  request("CUDA:0", "/models/b.dfm");
  QPointer<ModelLoadWorker> b = lw_;
  ASSERT_NE(a, b);
  ASSERT_EQ(engine.created.size(), 2u);
  EXPECT_FALSE(engine.created[0].expired()) << "the running loader keeps the dropped engine";

  // B finishes first and decides; A finishes later and its report is dropped.
  engine.gates.release("/models/b.dfm", true);
  ASSERT_TRUE(wait_reports(1));
  EXPECT_EQ(info_.text(), "info of /models/b.dfm");
  engine.gates.release("/models/a.dfm", false);
  ASSERT_TRUE(wait_until([&] { return a.isNull() && b.isNull(); })) << "both loaders are released";
  EXPECT_TRUE(engine.created[0].expired()) << "the dropped engine goes with its last loader";
  // Gives any queued report from A the chance to be delivered before checking that it changed
  // nothing.
  velm::testing::pump_events(50);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_TRUE(reports_[0].first);
  EXPECT_EQ(info_.text(), "info of /models/b.dfm");
  EXPECT_TRUE(dialogs_->entries().empty()) << "the superseded failure shows no box";
  EXPECT_EQ(status_.currentMessage(), tf("status_model_loaded", QString("info of /models/b.dfm")));
  EXPECT_TRUE(idle());

  // Same device twice: the second request decides even when the first reports last.
  request("CUDA:0", "/models/c.dfm");
  ASSERT_TRUE(wait_until([&] { return engine.gates.begun("/models/c.dfm") == 1; }));
  request("CUDA:0", "/models/d.dfm");
  engine.gates.release("/models/d.dfm", true);
  ASSERT_TRUE(wait_reports(2));
  engine.gates.release("/models/c.dfm", true);
  EXPECT_TRUE(ModelLoadWorker::wait_all(velm::testing::kEventWaitMs));
  velm::testing::pump_events(50);
  EXPECT_EQ(reports_.size(), 2u);
  EXPECT_EQ(engine.created.size(), 2u) << "no new engine for the same device";
}

// A report left undelivered in the queue when a new request paints its loading texts must not
// overwrite that new state.
TEST_F(ModelLoadingTest, ReportArrivingWhileARequestPaintsDoesNotLeaveTheNewLoadUnshown) {
  GatedEngine engine;
  outside::Registry::instance().register_component(outside::kFaceEngineName, &engine);
  struct Cleanup {
    GatedEngine& e;
    ~Cleanup() {
      for (const char* p : {"/models/a.dfm", "/models/b.dfm", "/models/c.dfm"}) e.gates.release(p, false);
      ModelLoadWorker::wait_all(velm::testing::kEventWaitMs);
      outside::Registry::instance().unregister_component(outside::kFaceEngineName);
    }
  } cleanup{engine};

  // A finishes and its report waits in the queue, undelivered, when B is requested.
  request("CPU", "/models/a.dfm");
  engine.gates.release("/models/a.dfm", true);
  // A's thread has ended and its report is queued, but no events have run, so nothing is recorded
  // yet.
  ASSERT_TRUE(ModelLoadWorker::wait_all(velm::testing::kEventWaitMs));
  ASSERT_TRUE(reports_.empty());
  request("CPU", "/models/b.dfm");
  // The request itself delivered A's pending report, yet B's loading state is what remains shown.
  ASSERT_EQ(reports_.size(), 1u) << "A reported while B painted its texts";
  EXPECT_FALSE(btn_.isEnabled()) << "B is loading: the button stays disabled";
  EXPECT_EQ(info_.text(), t("status_loading_model"));
  engine.gates.release("/models/b.dfm", true);
  ASSERT_TRUE(wait_reports(2));
  EXPECT_EQ(info_.text(), "info of /models/b.dfm");
  EXPECT_TRUE(idle());

  // A refused switch whose paint delivers a pending report leaves that report's text.
  request("CPU", "/models/c.dfm");
  engine.gates.release("/models/c.dfm", true);
  ASSERT_TRUE(ModelLoadWorker::wait_all(velm::testing::kEventWaitMs));
  // The refused switch delivers C's pending report, so the label shows C's info rather than the
  // text from before the switch.
  request("CUDA:0", "/models/x.dfm", /*running=*/true);
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_EQ(info_.text(), "info of /models/c.dfm");
  EXPECT_TRUE(idle());
}

#include "model_loading_test.moc"
