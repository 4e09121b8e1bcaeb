// The run core on a real window: start for every source kind and its refusals, the frame tick on a
// generated video and on pictures, the stop order, the close, and results of stopped workers.
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <memory>
#include <sys/stat.h>

#include "app/halvane.h"
#include "app/process_worker.h"
#include "app/run_fixtures.h"
#include "app/run_sources.h"
#include "app/source_opener.h"
#include "common/clock.h"
#include "common/dialogs.h"
#include "face_panels/face_records.h"
#include "outside/lang.h"
#include "sources/screen_grabber.h"
#include "sources/source_records.h"
#include "support/env.h"
#include "support/fake_screen_grabber.h"
#include "support/window_env.h"

namespace velm {
namespace {

using testing::ConsoleCapture;
using testing::ScopedTestClock;
using testing::FakePipeline;
using testing::WindowEnv;
using testing::wait_until;

// A window whose frame timer is held still, so each test drives the tick itself, with the source
// getter, the video label and slider, and the status bar's messages under the test's control.
struct RunWindow {
  WindowEnv env;
  ScopedRecordingDialogs boxes;
  Halvane w;
  SourceChoice src;
  QPointer<QSlider> slider;
  QPointer<QLabel> label;
  int slider_signals = 0;
  QStringList messages;

  RunWindow() {
    w._timer->stop();
    w._get_src = [this] { return src; };
    slider = new QSlider(Qt::Horizontal, &w);
    label = new QLabel(&w);
    w._frame_sl = slider;
    w._frame_lbl = label;
    QObject::connect(slider, &QSlider::valueChanged, [this] { ++slider_signals; });
    QObject::connect(w.statusBar(), &QStatusBar::messageChanged, [this](const QString& m) {
      if (!m.isEmpty()) messages << m;
    });
    env.engine()->script.ready = true;
  }
  ~RunWindow() { w._on_stop(); }

  // A start, then the event loop until a camera or video file has been opened (or refused).
  void start() {
    w._on_start();
    EXPECT_TRUE(wait_until([&] { return !w._source_opening(); }));
  }
  void use_file(const QString& path, bool loop) { src = SourceChoice{"file", path, loop}; }
  std::shared_ptr<FakePipeline> engine() { return env.engine()->created().back(); }
  size_t engine_count() { return env.engine()->created().size(); }
  // One tick, then waits until the worker has taken `calls` frames in all.
  bool tick_and_take(int calls) {
    w._tick();
    return wait_until([&] { return engine()->process_calls() == calls; });
  }
  std::vector<RecordingDialogs::Entry> shown() { return boxes->entries(); }
};

QString frame_text(int cur, int total) { return tf("label_frame_n", cur, total); }

void expect_idle_look(Halvane& w) {
  EXPECT_FALSE(w._running);
  EXPECT_EQ(w._worker, nullptr);
  EXPECT_TRUE(w.start_btn->isEnabled());
  EXPECT_FALSE(w.stop_btn->isEnabled());
}

TEST(RunStart, VideoFileStartSetsFieldsButtonsAndTexts) {
  RunWindow r;
  QTemporaryDir dir;
  const QString video = dir.path() + "/clip.mp4";
  ASSERT_TRUE(testing::write_test_video(video, 5));
  r.use_file(video, false);
  r.w._paused = true;

  r.start();

  ASSERT_TRUE(r.w._running);
  ASSERT_NE(r.w._worker, nullptr);
  EXPECT_TRUE(r.w._worker->isRunning());
  EXPECT_EQ(r.w._src_type, "file");
  EXPECT_FALSE(r.w._loop);
  EXPECT_FALSE(r.w._paused);
  EXPECT_EQ(r.w._file_total, 5);
  ASSERT_TRUE(r.w._cap && r.w._cap->isOpened());
  EXPECT_EQ(r.w._cap->getBackendName(), "FFMPEG");
  EXPECT_EQ(r.slider->minimum(), 0);
  EXPECT_EQ(r.slider->maximum(), 4);
  EXPECT_EQ(r.label->text(), frame_text(0, 5));
  EXPECT_FALSE(r.w.start_btn->isEnabled());
  EXPECT_TRUE(r.w.stop_btn->isEnabled());
  EXPECT_EQ(r.w.status_lbl->text(), t("status_running"));
  EXPECT_EQ(r.w.status_lbl->styleSheet(), "color:#55cc55;font-size:11px;");
  EXPECT_EQ(r.w.statusBar()->currentMessage(), t("status_pipeline_started"));
  EXPECT_TRUE(r.shown().empty());
  ASSERT_NE(r.w._pipeline, nullptr);  // created for the run, without a model

  // A second start while running changes nothing and shows nothing.
  ProcessWorker* first = r.w._worker;
  r.messages.clear();
  r.use_file(dir.path() + "/other.mp4", true);
  r.start();
  EXPECT_EQ(r.w._worker, first);
  EXPECT_FALSE(r.w._loop);
  EXPECT_TRUE(r.messages.isEmpty());
  EXPECT_TRUE(r.shown().empty());
}

TEST(FrameTick, VideoWithoutLoopingPlaysToItsEndThenStops) {
  RunWindow r;
  QTemporaryDir dir;
  const QString video = dir.path() + "/clip.mp4";
  ASSERT_TRUE(testing::write_test_video(video, 4));
  r.use_file(video, false);
  r.start();
  ASSERT_TRUE(r.w._running);

  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(r.tick_and_take(i));
    EXPECT_EQ(testing::video_index_of(r.w._orig_frame), i - 1);
    EXPECT_EQ(r.label->text(), frame_text(i, 4));
    EXPECT_EQ(r.slider->value(), std::min(i, 3));  // the slider clamps to 0 .. total - 1
  }
  EXPECT_EQ(r.slider_signals, 0);

  r.messages.clear();
  r.w._tick();  // no frame left: the run stops from the tick
  expect_idle_look(r.w);
  EXPECT_EQ(r.w._cap, nullptr);
  EXPECT_EQ(r.messages.last(), t("status_stopped"));
  EXPECT_EQ(r.engine()->process_calls(), 4);
}

TEST(FrameTick, LoopingVideoRewindsOnATickWithoutAFrame) {
  RunWindow r;
  QTemporaryDir dir;
  const QString video = dir.path() + "/clip.mp4";
  ASSERT_TRUE(testing::write_test_video(video, 3));
  r.use_file(video, true);
  r.start();
  ASSERT_TRUE(r.w._loop);

  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(r.tick_and_take(i));
  const cv::Mat last = r.w._orig_frame;
  r.w._tick();  // end reached: rewinds, hands nothing over
  EXPECT_TRUE(r.w._running);
  EXPECT_EQ(r.w._orig_frame.data, last.data);
  ASSERT_TRUE(r.tick_and_take(4));
  EXPECT_EQ(testing::video_index_of(r.w._orig_frame), 0);
  EXPECT_EQ(r.label->text(), frame_text(1, 3));
  EXPECT_EQ(r.slider->value(), 1);
  EXPECT_EQ(r.slider_signals, 0);
}

TEST(FrameTick, PausedVideoHandsNothingOverAndMirrorReadsLive) {
  RunWindow r;
  QTemporaryDir dir;
  const QString video = dir.path() + "/clip.mp4";
  ASSERT_TRUE(testing::write_test_video(video, 4, 64, 48));
  r.use_file(video, false);
  bool mirror = false;
  r.w._is_flip = [&] { return mirror; };
  r.start();

  ASSERT_TRUE(r.tick_and_take(1));
  // The fixture marks the top-left corner red; the frame is used as captured.
  EXPECT_GT(r.w._orig_frame.at<cv::Vec3b>(2, 2)[2], 200);
  const QString label_before = r.label->text();
  const cv::Mat before = r.w._orig_frame;

  r.w._paused = true;
  r.w._tick();
  r.w._tick();
  EXPECT_EQ(r.w._orig_frame.data, before.data);
  EXPECT_EQ(r.label->text(), label_before);
  EXPECT_EQ(r.engine()->process_calls(), 1);

  r.w._paused = false;
  mirror = true;
  ASSERT_TRUE(r.tick_and_take(2));
  EXPECT_EQ(testing::video_index_of(r.w._orig_frame), 1);  // the pause did not skip a frame
  EXPECT_GT(r.w._orig_frame.at<cv::Vec3b>(2, 61)[2], 200);  // now mirrored: red on the right
  EXPECT_LT(r.w._orig_frame.at<cv::Vec3b>(2, 2)[2], 100);
}

TEST(FrameTick, NothingHappensWithoutAnActiveRunOrWorker) {
  RunWindow r;
  QTemporaryDir dir;
  const QString video = dir.path() + "/clip.mp4";
  ASSERT_TRUE(testing::write_test_video(video, 3));
  r.use_file(video, false);
  r.w._tick();
  EXPECT_TRUE(r.w._orig_frame.empty());

  r.start();
  ProcessWorker* w = r.w._worker;
  r.w._worker = nullptr;  // an active flag without a worker
  r.w._tick();
  EXPECT_TRUE(r.w._orig_frame.empty());
  EXPECT_EQ(r.label->text(), frame_text(0, 3));
  r.w._worker = w;
}

// The record and flag the tick hands the worker follow the view, the pass-through box and the
// output panel's super-resolution switch.
TEST(FrameTick, ParametersAndPassThroughFollowTheOutputSwitches) {
  struct Case {
    const char* view;
    bool box;
    bool superres;
    bool engine_called;
    bool debug_swapped;
  } cases[] = {
      {"merged", false, false, true, false},
      {"swapped", false, true, true, true},
      {"source", false, false, false, false},
      {"swapped", true, false, false, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(::testing::Message() << cs.view << " box " << cs.box << " superres " << cs.superres);
    RunWindow r;
    QTemporaryDir dir;
    const QString video = dir.path() + "/clip.mp4";
    ASSERT_TRUE(testing::write_test_video(video, 3));
    r.use_file(video, false);
    r.w._get_view = [&] { return QString(cs.view); };
    r.w._get_passthru = [&] { return cs.box; };
    r.w._get_vcam_settings = [&] {
      VcamSettings v;
      v.superres = cs.superres;
      return v;
    };
    r.w._get_det = [] {
      DetectorSettings d;
      d.max_faces = 4;
      return d;
    };
    r.start();
    if (cs.engine_called) {
      ASSERT_TRUE(r.tick_and_take(1));
      const FrameParams p = r.engine()->params_seen().at(0);
      EXPECT_EQ(p.max_faces, 4);
      EXPECT_EQ(p.superres, cs.superres ? "cf" : "none");
      EXPECT_EQ(p.debug_return.has_value(), cs.debug_swapped);
    } else {
      r.w._tick();
      testing::pump_events(100);
      EXPECT_EQ(r.engine()->process_calls(), 0);
      EXPECT_FALSE(r.w._orig_frame.empty());
    }
  }
}

TEST(FrameTick, ImageFolderInOrderWithACopyPerTick) {
  RunWindow r;
  QTemporaryDir dir;
  ASSERT_TRUE(testing::write_test_image(dir.path() + "/b.png", 40, 30, 160));
  ASSERT_TRUE(testing::write_test_image(dir.path() + "/A.png", 40, 30, 60));
  ASSERT_TRUE(testing::write_test_image(dir.path() + "/a.bmp", 40, 30, 90));
  {
    QFile f(dir.path() + "/notes.txt");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  ASSERT_EQ(::mkfifo(QFile::encodeName(dir.path() + "/z.png").constData(), 0600), 0);
  r.src = SourceChoice{"image", dir.path(), false};
  r.start();
  ASSERT_TRUE(r.w._running);
  EXPECT_EQ(r.w._img_list, (QStringList{dir.path() + "/A.png", dir.path() + "/a.bmp", dir.path() + "/b.png"}));
  EXPECT_EQ(r.w._img_idx, 0);
  EXPECT_EQ(r.w._cap, nullptr);
  EXPECT_EQ(r.w._file_total, 0);
  // The first picture is read off the GUI thread; ticks hand nothing over until it is there.
  ASSERT_TRUE(wait_until([&] { return !r.w._img_frame.empty(); }));

  ASSERT_TRUE(r.tick_and_take(1));
  EXPECT_NE(r.w._orig_frame.data, r.w._img_frame.data);
  EXPECT_EQ(r.w._orig_frame.at<cv::Vec3b>(0, 0)[0], 60);

  // Stepping to the next picture: the ticks ask for it and hand it over once it is read.
  r.w._img_idx = 2;
  r.w._img_frame = cv::Mat();
  ASSERT_TRUE(wait_until([&] {
    r.w._tick();
    return r.engine()->process_calls() >= 2;
  }));
  EXPECT_EQ(r.w._orig_frame.at<cv::Vec3b>(0, 0)[0], 160);
}

TEST(FrameTick, UndecodablePictureStartsARunThatHandsNothingOver) {
  RunWindow r;
  QTemporaryDir dir;
  const QString bad = dir.path() + "/broken.png";
  {
    QFile f(bad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a picture");
  }
  r.src = SourceChoice{"image", bad, false};
  r.start();
  ASSERT_TRUE(r.w._running);
  EXPECT_EQ(r.w._img_list, QStringList{bad});
  EXPECT_TRUE(r.w._img_frame.empty());
  r.w._tick();
  r.w._tick();
  testing::pump_events(50);
  EXPECT_TRUE(r.w._orig_frame.empty());
  EXPECT_EQ(r.engine()->process_calls(), 0);

  // Once the file can be read, the next ticks read it and hand it over.
  ASSERT_TRUE(testing::write_test_image(bad, 20, 10, 70));
  ASSERT_TRUE(wait_until([&] {
    r.w._tick();
    return r.engine()->process_calls() >= 1;
  }));
  EXPECT_EQ(r.w._orig_frame.cols, 20);
}

TEST(FrameTick, ScreenSourceHandsOverGrabbedFramesAtItsRate) {
  RunWindow r;
  ScopedTestClock clock(100.0);
  auto made = std::make_shared<std::vector<testing::FakeScreenGrabber*>>();
  // The stop frees the grabber: its open and close are read from a journal that outlives it.
  auto journal = std::make_shared<std::vector<std::string>>();
  const auto old = set_screen_grabber_factory_for_tests([made, journal] {
    auto g = std::make_unique<testing::FakeScreenGrabber>();
    g->journal = journal;
    made->push_back(g.get());
    return g;
  });
  r.src = SourceChoice{"screen", QString(), false};
  r.w._get_scr_settings = [] {
    ScreenSettings s;
    s.target = ScreenTarget::monitor(1, "screen 1");
    s.fps = 0;  // taken as 1 frame per second
    return s;
  };
  r.w._is_flip = [] { return true; };  // screen frames are used as grabbed
  r.start();
  set_screen_grabber_factory_for_tests(old);
  ASSERT_TRUE(r.w._running);
  ASSERT_EQ(made->size(), 1u);
  testing::FakeScreenGrabber* g = made->at(0);
  EXPECT_EQ(g->open_calls, 1);
  EXPECT_EQ(r.w._cap, nullptr);
  EXPECT_DOUBLE_EQ(r.w._scr_interval, 1.0);
  EXPECT_DOUBLE_EQ(r.w._last_scr_time, 0.0);
  EXPECT_EQ(r.w._file_total, 0);

  ASSERT_TRUE(r.tick_and_take(1));
  EXPECT_EQ(r.w._orig_frame.cols, 720);
  EXPECT_EQ(r.w._orig_frame.rows, 480);
  EXPECT_EQ(r.w._orig_frame.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
  clock.advance(0.5);
  r.w._tick();  // within the second: no grab, nothing handed over
  testing::pump_events(50);
  EXPECT_EQ(g->regions.size(), 1u);
  EXPECT_EQ(r.engine()->process_calls(), 1);
  clock.advance(0.6);  // past the second: the next tick grabs again
  ASSERT_TRUE(r.tick_and_take(2));
  EXPECT_EQ(g->regions.size(), 2u);

  r.w._on_stop();
  EXPECT_EQ(*journal, (std::vector<std::string>{"open", "close"}));
  EXPECT_EQ(r.w._scr_grabber, nullptr);
}

// Every refusal: its box, no run, buttons unchanged.
TEST(RunStart, RefusalsShowTheirBoxAndLeaveTheWindowIdle) {
  QTemporaryDir dir;
  QDir(dir.path()).mkdir("empty");
  const QString fifo = dir.path() + "/pipe.mp4";
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  {
    QFile f(dir.path() + "/junk.mp4");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("junk");
  }
  struct Case {
    const char* name;
    SourceChoice src;
    const char* kind;
    const char* title;
    QString text;
  } cases[] = {
      {"file, empty path", {"file", QString(), true}, "warning", "dialog_hint", t("status_select_video")},
      {"image, empty path", {"image", QString(), false}, "warning", "dialog_hint", t("status_select_image")},
      {"image folder without pictures", {"image", dir.path() + "/empty", false}, "warning", "dialog_hint",
       t("status_no_image")},
      {"no camera entry", {"camera", -1, false}, "critical", "dialog_error", t("status_video_open_failed")},
      {"missing video", {"file", dir.path() + "/missing.mp4", false}, "critical", "dialog_error",
       t("status_video_open_failed")},
      {"video path is a FIFO", {"file", fifo, false}, "critical", "dialog_error", t("status_video_open_failed")},
      {"screen grabber fails", {"screen", QString(), false}, "critical", "dialog_error",
       tf("status_screen_init_failed", "no display here")},
      {"video path is a folder", {"file", dir.path(), false}, "critical", "dialog_error",
       t("status_video_open_failed")},
      {"file that is no video", {"file", dir.path() + "/junk.mp4", false}, "critical", "dialog_error",
       t("status_video_open_failed")},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    RunWindow r;
    const auto old = set_screen_grabber_factory_for_tests([] {
      auto g = std::make_unique<testing::FakeScreenGrabber>();
      g->open_error = "no display here";
      return g;
    });
    r.src = cs.src;
    r.start();
    set_screen_grabber_factory_for_tests(old);
    const auto boxes = r.shown();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, cs.kind);
    EXPECT_EQ(boxes[0].title, t(cs.title));
    EXPECT_EQ(boxes[0].text, cs.text);
    expect_idle_look(r.w);
    EXPECT_EQ(r.w._cap, nullptr);
    EXPECT_EQ(r.w._scr_grabber, nullptr);
    EXPECT_EQ(r.w._src_type, cs.src.kind);
    EXPECT_EQ(r.w.statusBar()->currentMessage(), t("status_init_hint"));
  }
}

TEST(RunStart, MissingVideoStillResetsSliderAndLabel) {
  RunWindow r;
  r.slider->setRange(0, 99);
  r.label->setText("old");
  r.use_file("/nonexistent/clip.mp4", false);
  r.start();
  EXPECT_EQ(r.slider->maximum(), 0);
  EXPECT_EQ(r.label->text(), frame_text(0, 0));
  EXPECT_EQ(r.w._file_total, 0);
}

TEST(RunStart, EngineThatCannotBeCreatedLeavesTheRunInPassThrough) {
  RunWindow r;
  ConsoleCapture console;
  r.env.engine()->script.create_throws = true;
  QTemporaryDir dir;
  const QString video = dir.path() + "/clip.mp4";
  ASSERT_TRUE(testing::write_test_video(video, 3));
  r.use_file(video, false);
  r.start();
  ASSERT_TRUE(r.w._running);
  EXPECT_EQ(r.w._pipeline, nullptr);
  EXPECT_TRUE(r.shown().empty());
  EXPECT_TRUE(console.lines().isEmpty());
}

TEST(RunStart, TheEngineIsKeptAcrossRuns) {
  RunWindow r;
  r.w._get_mdl = [] { return ModelChoice{"CUDA:0", "/models/x.dfm"}; };
  QTemporaryDir dir;
  const QString video = dir.path() + "/clip.mp4";
  ASSERT_TRUE(testing::write_test_video(video, 3));
  r.use_file(video, true);
  r.start();
  const FacePipelinePtr first = r.w._pipeline;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->_device_name(), "CUDA:0");
  EXPECT_TRUE(r.engine()->loads().empty());  // no model is loaded by a start
  r.w._on_stop();
  r.start();
  EXPECT_EQ(r.w._pipeline, first);
  EXPECT_EQ(r.env.engine()->created().size(), 1u);
}

TEST(RunStop, StopsInOrderAndResetsTheWindow) {
  RunWindow r;
  QTemporaryDir dir;
  const QString video = dir.path() + "/clip.mp4";
  ASSERT_TRUE(testing::write_test_video(video, 3));
  r.use_file(video, true);

  // Widgets of the streaming tab and the output panel as the window builder stores them.
  auto* rtmp_start = new QPushButton(&r.w);
  auto* rtmp_stop = new QPushButton(&r.w);
  auto* rtmp_status = new QLabel(&r.w);
  auto* rtsp_start = new QPushButton(&r.w);
  auto* rtsp_stop = new QPushButton(&r.w);
  auto* rtsp_status = new QLineEdit(&r.w);
  r.w._rtmp_start_btn = rtmp_start;
  r.w._rtmp_stop_btn = rtmp_stop;
  r.w._rtmp_status_lbl = rtmp_status;
  r.w._rtsp_start_btn = rtsp_start;
  r.w._rtsp_stop_btn = rtsp_stop;
  r.w._rtsp_status_edit = rtsp_status;
  r.w._fps_out = new QLabel("12 fps", &r.w);
  r.w._lat_out = new QLabel("30 ms", &r.w);
  r.w._face_out = new QLabel("2", &r.w);
  auto* rec_btn = new QPushButton(&r.w);
  rec_btn->setCheckable(true);
  r.w._rec_btn = rec_btn;

  r.start();
  ASSERT_TRUE(r.tick_and_take(1));
  rtmp_start->setEnabled(false);
  rtsp_start->setEnabled(false);
  r.w._media_streaming = true;
  r.w._rtsp_streaming = true;
  r.w._rtsp_stopping = true;
  r.w.fps_hdr->setText("30 fps");
  r.w.res_lbl->setText("64x48");

  // An open recording: the writer must be gone before the record button is released.
  const QString rec = dir.path() + "/rec.mp4";
  RecorderConfig rc;
  rc.program = "ffmpeg";
  rc.path = rec;
  rc.size = cv::Size(64, 48);
  // Wired as the window wires its own: the recorder reports its file over through the event loop.
  const quint64 serial = ++r.w._rec_serial;
  Halvane* win = &r.w;
  r.w._video_writer = Recorder::start(rc, [win, serial] {
    QMetaObject::invokeMethod(win, [win, serial] { win->_on_recording_over(serial); }, Qt::QueuedConnection);
  }, nullptr);
  ASSERT_NE(r.w._video_writer, nullptr);
  ASSERT_TRUE(r.w._video_writer->push(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(9))));
  r.w._recording = true;
  r.w._rec_count = 7;
  r.w._rec_path = rec;
  rec_btn->setChecked(true);
  bool writer_gone_at_release = false;
  QObject::connect(rec_btn, &QPushButton::toggled, [&](bool on) {
    if (!on) writer_gone_at_release = r.w._video_writer == nullptr;
  });

  QPointer<ProcessWorker> worker = r.w._worker;
  r.messages.clear();
  r.w._on_stop();

  expect_idle_look(r.w);
  EXPECT_TRUE(worker.isNull() || worker->isFinished());
  EXPECT_EQ(r.w._cap, nullptr);
  EXPECT_FALSE(r.w._media_streaming);
  EXPECT_FALSE(r.w._rtsp_streaming);
  EXPECT_FALSE(r.w._rtsp_stopping);
  EXPECT_TRUE(rtmp_start->isEnabled());
  EXPECT_FALSE(rtmp_stop->isEnabled());
  EXPECT_EQ(rtmp_status->text(), t("stream_stopped"));
  EXPECT_TRUE(rtsp_start->isEnabled());
  EXPECT_FALSE(rtsp_stop->isEnabled());
  EXPECT_EQ(rtsp_status->text(), "Stopped");
  EXPECT_EQ(r.w.status_lbl->text(), t("status_stopped_dot"));
  EXPECT_EQ(r.w.status_lbl->styleSheet(), "color:#606080;font-size:11px;");
  EXPECT_EQ(r.w.fps_hdr->text(), "");
  EXPECT_EQ(r.w.res_lbl->text(), "");
  EXPECT_EQ(r.w._fps_out->text(), t("label_fps_out_empty"));
  EXPECT_EQ(r.w._lat_out->text(), t("label_latency_empty"));
  EXPECT_EQ(r.w._face_out->text(), tf("label_face_count_n", 0));
  EXPECT_EQ(r.w._video_writer, nullptr);
  EXPECT_FALSE(rec_btn->isChecked());
  EXPECT_TRUE(writer_gone_at_release);
  EXPECT_EQ(r.w._preview->text(), t("preview_waiting_frame"));
  // The file is finished in the background: the stop says so, and the summary follows, counting
  // the frames that reached the file (one), not the counter's 7.
  EXPECT_EQ(r.messages, (QStringList{tf("status_recording_finishing", rec), tf("status_stopped_rec_finishing", rec)}));
  EXPECT_EQ(r.w.statusBar()->currentMessage(), tf("status_stopped_rec_finishing", rec));
  ASSERT_TRUE(testing::wait_until([&] { return r.w._rec_finishing.empty(); }));
  EXPECT_EQ(r.messages.last(), tf("status_recording_done", 1, rec));
  EXPECT_EQ(r.w._rec_count, 1);
  // What a stop keeps.
  EXPECT_NE(r.w._pipeline, nullptr);
  EXPECT_FALSE(r.w._orig_frame.empty());
  EXPECT_EQ(r.w._src_type, "file");

  // A second stop does nothing.
  r.messages.clear();
  r.w._on_stop();
  EXPECT_TRUE(r.messages.isEmpty());
}

TEST(RunStop, CloseStopsAnActiveRunThenCloses) {
  RunWindow r;
  QTemporaryDir dir;
  const QString video = dir.path() + "/clip.mp4";
  ASSERT_TRUE(testing::write_test_video(video, 3));
  r.use_file(video, true);
  r.w.show();
  r.start();
  ASSERT_TRUE(r.w._running);
  EXPECT_TRUE(r.w.close());
  EXPECT_FALSE(r.w._running);
  EXPECT_EQ(r.w._worker, nullptr);
  EXPECT_EQ(r.w.statusBar()->currentMessage(), t("status_stopped"));
  EXPECT_FALSE(r.w.isVisible());

  // Closing while idle only closes.
  r.w.show();
  r.messages.clear();
  EXPECT_TRUE(r.w.close());
  EXPECT_TRUE(r.messages.isEmpty());
}

// A worker still in the engine when the stop's 3000 ms wait ends is let go, not destroyed: it
// lives until its thread has finished, while the next run goes on with a worker of its own.
TEST(RunStop, WorkerOutlastingTheWaitLivesUntilItsThreadEnds) {
  RunWindow r;
  QTemporaryDir dir;
  const QString video = dir.path() + "/clip.mp4";
  ASSERT_TRUE(testing::write_test_video(video, 5));
  r.use_file(video, true);

  // Held in the engine past the stop's wait, and until the next run has taken a frame.
  r.env.engine()->script.hold_call = 1;
  r.start();
  ASSERT_TRUE(r.tick_and_take(1));
  QPointer<ProcessWorker> old = r.w._worker;
  r.w._on_stop();
  EXPECT_EQ(r.w._worker, nullptr);
  ASSERT_FALSE(old.isNull());
  EXPECT_TRUE(old->isRunning());

  r.start();
  ASSERT_NE(r.w._worker, old.data());
  ASSERT_TRUE(r.tick_and_take(2));
  EXPECT_FALSE(old.isNull());
  r.env.engine()->script.release_held_call();
  ASSERT_TRUE(wait_until([&] { return old.isNull(); }));  // finished, then deleted
  EXPECT_TRUE(r.w._running);
}

// A result that a worker delivers after its run stopped never reaches the hand-out: neither right
// after the stop nor during a later run. A worker that outlasts the stop's wait lives until its
// thread has finished.
TEST(RunStop, ResultsOfStoppedWorkersAreDropped) {
  RunWindow r;
  QTemporaryDir dir;
  const QString video = dir.path() + "/clip.mp4";
  ASSERT_TRUE(testing::write_test_video(video, 5));
  r.use_file(video, true);

  // Right after a stop: the frame in hand is finished during the stop's wait.
  r.env.engine()->script.process_delay_ms = 150;
  r.start();
  ASSERT_TRUE(r.tick_and_take(1));
  r.w._on_stop();
  testing::pump_events(100);
  EXPECT_TRUE(r.w._preview->_last_bgr.empty());

  // A worker still in the engine after the stop's wait: its frame is held there until the next
  // run shows a frame of its own, and only then finished.
  r.env.engine()->script.process_delay_ms = 0;
  r.env.engine()->script.hold_call = 2;
  r.start();
  ASSERT_TRUE(r.tick_and_take(2));
  QPointer<ProcessWorker> old = r.w._worker;
  r.w._on_stop();
  ASSERT_FALSE(old.isNull());
  EXPECT_TRUE(old->isRunning());

  r.start();
  ASSERT_TRUE(r.tick_and_take(3));
  const cv::Mat current = r.w._orig_frame;
  ASSERT_TRUE(wait_until([&] { return !r.w._preview->_last_bgr.empty(); }));
  const cv::Mat shown = r.w._preview->_last_bgr.clone();
  EXPECT_FALSE(old.isNull());
  r.env.engine()->script.release_held_call();
  ASSERT_TRUE(wait_until([&] { return old.isNull(); }));  // finished, then deleted
  testing::pump_events(50);
  // The hand-out sharpens its picture; the middle of the uniform frame keeps the engine's value.
  cv::Mat want;
  cv::bitwise_not(current, want);
  const auto mid = [](const cv::Mat& m) { return m.at<cv::Vec3b>(m.rows / 2, m.cols / 2); };
  EXPECT_EQ(mid(shown), mid(want));
  EXPECT_EQ(mid(r.w._preview->_last_bgr), mid(want));
}

// ---- Opening a camera or video file off the GUI thread ------------------------------------------

// Open descriptors of this process that point at `path` (FFmpeg holds the file while a capture is
// open on it).
int open_descriptors_on(const QString& path) {
  const QString want = QFileInfo(path).canonicalFilePath();
  int n = 0;
  for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
    if (fd.symLinkTarget() == want) ++n;
  return n;
}

// A capture factory that really opens the video and then holds its opening until the test lets it
// go: the slow source of a start. Files other than `slow_path` open at once.
struct SlowOpening {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> entered{0};
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  QString slow_path;

  explicit SlowOpening(QString path) : slow_path(std::move(path)) {
    capture_factory_hook() = [g = gate, slow = slow_path](const SourceOpenRequest& req) {
      std::unique_ptr<cv::VideoCapture> cap = open_video_file(req.path);
      if (req.path == slow) {
        ++g->entered;
        std::unique_lock<std::mutex> lock(g->m);
        g->cv.wait(lock, [&] { return g->open; });
      }
      return cap;
    };
  }
  ~SlowOpening() {
    release();
    capture_factory_hook() = nullptr;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(gate->m);
      gate->open = true;
    }
    gate->cv.notify_all();
  }
  bool wait_entered() { return wait_until([&] { return gate->entered.load() > 0; }); }
};

TEST(RunStartOpening, WindowStaysLiveWhileTheSourceOpensThenTheRunStartsAsBefore) {
  RunWindow r;
  QTemporaryDir dir;
  const QString video = dir.path() + "/clip.mp4";
  ASSERT_TRUE(testing::write_test_video(video, 5));
  r.use_file(video, false);
  r.slider->setRange(0, 99);
  r.label->setText("old");
  SlowOpening slow(video);

  r.w._on_start();
  ASSERT_TRUE(slow.wait_entered());

  // The opening is under way: the run buttons show it, nothing else has changed yet.
  EXPECT_TRUE(r.w._source_opening());
  EXPECT_FALSE(r.w._running);
  EXPECT_EQ(r.w._worker, nullptr);
  EXPECT_FALSE(r.w.start_btn->isEnabled());
  EXPECT_TRUE(r.w.stop_btn->isEnabled());
  EXPECT_EQ(r.slider->maximum(), 99);
  EXPECT_EQ(r.label->text(), "old");
  EXPECT_TRUE(r.messages.isEmpty());

  // The GUI thread goes on handling events: queued calls, timers and the idle frame tick.
  int queued = 0, timed = 0;
  QMetaObject::invokeMethod(&r.w, [&] { ++queued; }, Qt::QueuedConnection);
  QTimer::singleShot(20, &r.w, [&] { ++timed; });
  ASSERT_TRUE(wait_until([&] { return queued == 1 && timed == 1; }));
  r.w._tick();
  EXPECT_EQ(r.engine_count(), 0u);  // no run yet: no engine made, no frame handed over
  EXPECT_TRUE(r.w._orig_frame.empty());
  EXPECT_TRUE(r.w._source_opening());

  slow.release();
  ASSERT_TRUE(wait_until([&] { return !r.w._source_opening(); }));

  // From here on, everything as a start that opened at once.
  ASSERT_TRUE(r.w._running);
  EXPECT_EQ(r.w._file_total, 5);
  EXPECT_EQ(r.slider->maximum(), 4);
  EXPECT_EQ(r.label->text(), frame_text(0, 5));
  EXPECT_FALSE(r.w.start_btn->isEnabled());
  EXPECT_TRUE(r.w.stop_btn->isEnabled());
  EXPECT_EQ(r.w.status_lbl->text(), t("status_running"));
  EXPECT_EQ(r.messages, QStringList{t("status_pipeline_started")});
  EXPECT_TRUE(r.shown().empty());
  ASSERT_TRUE(r.w._cap);
  EXPECT_EQ(r.w._cap->getBackendName(), "FFMPEG");
  EXPECT_EQ(r.w._cap->get(cv::CAP_PROP_POS_FRAMES), 0.0);

  // The first frame, read while opening, is the first one handed over; the rest follow in order.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(r.tick_and_take(i));
    EXPECT_EQ(testing::video_index_of(r.w._orig_frame), i - 1);
    EXPECT_EQ(r.label->text(), frame_text(i, 5));
  }
}

TEST(RunStartOpening, StopDuringTheOpeningEndsItAndReleasesTheCapture) {
  RunWindow r;
  QTemporaryDir dir;
  const QString video = dir.path() + "/clip.mp4";
  ASSERT_TRUE(testing::write_test_video(video, 5));
  r.use_file(video, false);
  SlowOpening slow(video);

  r.w._on_start();
  ASSERT_TRUE(slow.wait_entered());
  EXPECT_GE(open_descriptors_on(video), 1);  // the capture holds the file
  QPointer<SourceOpener> opener = r.w._opener;
  ASSERT_FALSE(opener.isNull());

  r.w._on_stop();
  expect_idle_look(r.w);
  EXPECT_FALSE(r.w._source_opening());

  slow.release();
  ASSERT_TRUE(wait_until([&] { return opener.isNull(); }));  // finished, then deleted
  EXPECT_EQ(open_descriptors_on(video), 0);
  testing::pump_events(50);
  expect_idle_look(r.w);
  EXPECT_EQ(r.w._cap, nullptr);
  EXPECT_EQ(r.engine_count(), 0u);  // no run began: no engine was made for it
  EXPECT_TRUE(r.shown().empty());
  EXPECT_TRUE(r.messages.isEmpty());

  // Closing the window while a source opens gives the opening up the same way.
  SlowOpening slow_again(video);
  r.w.show();
  r.w._on_start();
  ASSERT_TRUE(slow_again.wait_entered());
  opener = r.w._opener;
  EXPECT_TRUE(r.w.close());
  EXPECT_FALSE(r.w._source_opening());
  slow_again.release();
  ASSERT_TRUE(wait_until([&] { return opener.isNull(); }));
  EXPECT_EQ(open_descriptors_on(video), 0);
  testing::pump_events(50);
  expect_idle_look(r.w);
  EXPECT_TRUE(r.messages.isEmpty());
}

TEST(RunStartOpening, ASecondStartAbandonsTheFirstOpening) {
  RunWindow r;
  QTemporaryDir dir;
  const QString first = dir.path() + "/first.mp4";
  const QString second = dir.path() + "/second.mp4";
  ASSERT_TRUE(testing::write_test_video(first, 5));
  ASSERT_TRUE(testing::write_test_video(second, 7));
  SlowOpening slow(first);

  r.use_file(first, false);
  r.w._on_start();
  ASSERT_TRUE(slow.wait_entered());
  QPointer<SourceOpener> abandoned = r.w._opener;

  // The source panel's start buttons start again while the first source still opens.
  r.use_file(second, true);
  r.w._on_start_capture();
  ASSERT_TRUE(wait_until([&] { return !r.w._source_opening(); }));
  ASSERT_TRUE(r.w._running);
  EXPECT_EQ(r.w._file_total, 7);
  EXPECT_TRUE(r.w._loop);
  ProcessWorker* worker = r.w._worker;

  slow.release();
  ASSERT_TRUE(wait_until([&] { return abandoned.isNull(); }));
  EXPECT_EQ(open_descriptors_on(first), 0);
  EXPECT_GE(open_descriptors_on(second), 1);
  testing::pump_events(50);
  EXPECT_EQ(r.w._worker, worker);
  EXPECT_EQ(r.w._file_total, 7);
  EXPECT_EQ(r.slider->maximum(), 6);
  EXPECT_EQ(r.messages, QStringList{t("status_pipeline_started")});
  EXPECT_TRUE(r.shown().empty());
}


}  // namespace
}  // namespace velm
