/*
 * Tests the window's construction and its small services on the fake environment. A hook set on
 * Halvane::_build_ui_probe records the window's fields at the moment the builder starts, which
 * shows what the constructor sets up before building and what it sets up after. Table-driven cases
 * cover the saved language, the config path under APPDATA, and the output and model folders with
 * their fallback below the home folder. Further tests cover the geometry and the light look,
 * closures handed to the GUI thread, closing during a run, the device list and run_guarded's
 * console lines.
 */
#include "app/halvane.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStatusBar>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "app/guarded_application.h"
#include "outside/registry.h"
#include "support/env.h"
#include "support/window_env.h"
#include "window/styles.h"
#include "window/theme_switch.h"

namespace velm {
namespace {

using testing::ConsoleCapture;
using testing::ScopedEnv;
using testing::WindowEnv;

// What the window looked like when its builder started.
struct BuildSnapshot {
  // Every default is the opposite of what the construction test expects (timer_exists true,
  // running true, queue_size 99, vcam_size (-1, -1) and so on), so a field the probe never writes
  // fails that test instead of passing by chance.
  bool seen = false;
  QString language;
  bool timer_exists = true;
  bool out_dir_exists = false;
  bool fill_missing = true;
  VcamSettings vcam;
  VoiceSettings voice;
  BackgroundSettings bg;
  bool bg_preview_callable = false;
  bool running = true, loop = false, dark = true, recording = true;
  QString src_type;
  double scr_interval = 0;
  SizePair vcam_size{-1, -1}, stream_size{-1, -1};
  bool flags_clear = false;
  bool nothing_owned = false;
  std::size_t queue_size = 99, queue_cap = 0;
};

class ProbeScope {
 public:
  // Installs the static build hook for this scope only; the hook holds a raw pointer to the
  // snapshot, so the destructor must clear it before a window in a later test is built.
  explicit ProbeScope(BuildSnapshot* s) {
    Halvane::_build_ui_probe = [s](Halvane* w) {
      s->seen = true;
      s->language = get_language();
      s->timer_exists = w->_timer != nullptr;
      s->out_dir_exists = QFileInfo(OUT_DIR).isDir();
      s->fill_missing = w->_get_fill_missing();
      s->vcam = w->_get_vcam_settings();
      s->voice = w->_get_voice_settings();
      s->bg = w->_get_bg_settings();
      // Calling the preview setter before the builder proves that its placeholder can already be
      // called; the flag is set only after the call returns.
      w->_set_bg_preview(cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
      s->bg_preview_callable = true;
      s->running = w->_running;
      s->loop = w->_loop;
      s->dark = w->_dark_mode;
      s->recording = w->_recording;
      s->src_type = w->_src_type;
      s->scr_interval = w->_scr_interval;
      s->vcam_size = w->_vcam_size;
      s->stream_size = w->_media_stream_size;
      // True only when every streaming, converting, failure and pause flag is still off.
      s->flags_clear = !w->_media_streaming && !w->_rtsp_streaming && !w->_rtsp_stopping &&
                       !w->_rtsp_native_started && !w->_voice_converting && !w->_vcam_fail &&
                       !w->_paused;
      // True only when no worker, device, writer, frame or buffer is held yet and no navigation
      // label or slider pointer is set.
      s->nothing_owned = !w->_pipeline && !w->_worker && !w->_lw && !w->_cap && !w->_vcam &&
                         !w->_scr_grabber && !w->_video_writer && !w->_mp_seg &&
                         !w->_media_ffmpeg_proc && !w->_media_rtmp_thread && !w->_voice_thread &&
                         !w->_float_win && w->_orig_frame.empty() && w->_img_frame.empty() &&
                         w->_rec_last_frame.empty() && w->_bg_img_cache.empty() &&
                         !w->_rec_path && w->_frame_ts.empty() && w->_img_list.isEmpty() &&
                         w->_bg_img_path_cache.isEmpty() && !w->_frame_lbl && !w->_frame_sl &&
                         !w->_img_idx_lbl && !w->_img_file_lbl && !w->_img_size_lbl;
      s->queue_size = w->_media_rtmp_queue.size();
      s->queue_cap = w->_media_rtmp_queue.capacity();
    };
  }
  ~ProbeScope() { Halvane::_build_ui_probe = nullptr; }
};

// Builds one window with the probe in place and checks the snapshot against the construction
// defaults, then checks the timer, which exists only after the builder.
TEST(HalvaneConstruction, EveryFieldAndPlaceholderIsInPlaceBeforeTheBuilderRuns) {
  WindowEnv env;
  BuildSnapshot s;
  ProbeScope probe(&s);
  Halvane w;
  ASSERT_TRUE(s.seen);
  EXPECT_FALSE(s.timer_exists);  // the timer starts after the builder
  EXPECT_TRUE(s.out_dir_exists); // the output folder exists before the builder
  EXPECT_FALSE(s.fill_missing);
  EXPECT_FALSE(s.vcam.vcam.has_value());
  EXPECT_FALSE(s.vcam.superres.has_value());
  EXPECT_TRUE(s.vcam.vcam_status_lbl.isNull());
  EXPECT_FALSE(s.voice.inp || s.voice.out || s.voice.gpu || s.voice.mode || s.voice.sample_ms ||
               s.voice.threshold || s.voice.volume || s.voice.pitch || s.voice.latency ||
               s.voice.model);
  EXPECT_EQ(s.bg.mode, "none");
  EXPECT_FALSE(s.bg.precision || s.bg.preview || s.bg.bg_path);
  EXPECT_TRUE(s.bg_preview_callable);
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(s.loop);
  EXPECT_FALSE(s.dark);
  EXPECT_FALSE(s.recording);
  EXPECT_EQ(s.src_type, "camera");
  // A screen grab every 1/30 s, about 0.0333 s.
  EXPECT_DOUBLE_EQ(s.scr_interval, 1.0 / 30.0);
  EXPECT_EQ(s.vcam_size, SizePair(0, 0));
  EXPECT_EQ(s.stream_size, SizePair(0, 0));
  EXPECT_TRUE(s.flags_clear);
  EXPECT_TRUE(s.nothing_owned);
  EXPECT_EQ(s.queue_size, 0u);
  EXPECT_EQ(s.queue_cap, 3u);

  // The timer runs from construction on, 33 ms, repeating.
  ASSERT_NE(w._timer, nullptr);
  EXPECT_TRUE(w._timer->isActive());
  // 33 ms gives about 30 ticks per second.
  EXPECT_EQ(w._timer->interval(), 33);
  EXPECT_FALSE(w._timer->isSingleShot());
}

// The saved language is set before the builder and re-applied after it; without one neither.
struct LanguageCase {
  const char* name;
  QByteArray config;  // empty: no file
  QString build_language;
  bool applied;
};

// No file, a file without the key and an unsupported language all build in "zh" and apply nothing;
// a saved "en" or "zh" is used for the build and applied again afterwards, which re-texts both top
// buttons.
TEST(HalvaneConstruction, SavedLanguageIsSetBeforeBuildingAndAppliedAfter) {
  const LanguageCase cases[] = {
      {"no file", QByteArray(), "zh", false},
      {"no language in file", R"({"other": 1})", "zh", false},
      {"foreign language", R"({"language": "fr"})", "zh", false},
      {"english saved", R"({"language": "en"})", "en", true},
      {"chinese saved", R"({"language": "zh"})", "zh", true},
  };
  for (const LanguageCase& c : cases) {
    SCOPED_TRACE(c.name);
    WindowEnv env;
    // An empty config means no file is written, as in the first case.
    if (!c.config.isEmpty()) env.write_config(c.config);
    BuildSnapshot s;
    ProbeScope probe(&s);
    Halvane w;
    EXPECT_EQ(s.language, c.build_language);
    EXPECT_EQ(get_language(), c.build_language);
    EXPECT_EQ(w._config_path, env.config_file());
    // Re-texting names the current look on the theme button; the builder names the other look.
    EXPECT_EQ(w._theme_btn->text(), c.applied ? t("top_light_mode") : t("top_dark_mode"));
    // The builder names the other language; re-texting names the one in force.
    const QString lang_btn =
        c.applied ? (c.build_language == "zh" ? "中文" : "English")
                  : (c.build_language == "zh" ? "English" : "中文");
    EXPECT_EQ(w._lang_btn->text(), lang_btn);
    EXPECT_EQ(w.windowTitle(), t("app_title") + VX);
    EXPECT_EQ(w._left_tabs->tabText(0), t("tab_swap"));
  }
}

struct AppdataCase {
  const char* name;
  std::optional<std::string> appdata;  // nullopt: unset
  QString expected;                    // relative to the temp dir, or a bare name
};

// The config file goes under APPDATA when it is set and under the home folder when it is unset;
// when APPDATA is empty, the path stays a bare relative name, which means the current folder.
TEST(HalvaneConstruction, ConfigPathFollowsAppdata) {
  WindowEnv env;
  const AppdataCase cases[] = {
      {"unset: home folder", std::nullopt, env.path("home/.velmora_config.json")},
      {"set: that folder", env.path("appdata").toStdString(), env.path("appdata/.velmora_config.json")},
      {"empty: current folder", std::string(), ".velmora_config.json"},
  };
  for (const AppdataCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv appdata("APPDATA", c.appdata);
    Halvane w;
    EXPECT_EQ(w._config_path, c.expected);
  }
}

// Whether the output folder is missing or already holds a file, the path is kept, the folder
// exists afterwards, its content survives and the status bar shows the start-up hint.
TEST(HalvaneConstruction, OutputFolderIsCreatedOrAccepted) {
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "exists" : "missing");
    WindowEnv env;
    if (exists) {
      QDir().mkpath(OUT_DIR);
      QFile keep(QDir(OUT_DIR).filePath("keep.png"));
      keep.open(QIODevice::WriteOnly);
      keep.write("x");
    }
    const QString wanted = OUT_DIR;
    Halvane w;
    EXPECT_EQ(OUT_DIR, wanted);
    EXPECT_TRUE(QFileInfo(wanted).isDir());
    EXPECT_EQ(w.statusBar()->currentMessage(), t("status_init_hint"));
    if (exists) {
      EXPECT_TRUE(QFileInfo::exists(QDir(wanted).filePath("keep.png")));
    }
  }
}

// The folder of face models is there after start-up, beside the output folder, with the same
// fallback below the home folder; the model list reads it from the start.
TEST(HalvaneConstruction, ModelFolderIsCreatedBesideTheOutputFolder) {
  // A folder that cannot be made, because a plain file sits at the path or its parent is missing,
  // falls back to home/Velmora/dfm_models; the missing parent is never created.
  struct Case {
    const char* name;
    const char* dfm_rel;     // where the start-up is asked to put it
    const char* prepare;     // "dir": already a folder with a file; "file": a plain file there
    const char* want_rel;    // where it ends up
  } const cases[] = {
      {"missing: created", "root/dfm_models", "", "root/dfm_models"},
      {"existing: accepted, content kept", "root/dfm_models", "dir", "root/dfm_models"},
      {"a plain file in the way: home fallback", "root/dfm_models", "file", "home/Velmora/dfm_models"},
      {"parent missing: home fallback", "root/none/dfm_models", "", "home/Velmora/dfm_models"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowEnv env;
    DFM_DIR = env.path(c.dfm_rel);
    if (QString(c.prepare) == "dir") {
      QDir().mkpath(DFM_DIR);
      QFile keep(QDir(DFM_DIR).filePath("mine.dfm"));
      ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    } else if (QString(c.prepare) == "file") {
      QFile plain(DFM_DIR);
      ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    }
    Halvane w;
    EXPECT_EQ(DFM_DIR, env.path(c.want_rel));
    EXPECT_TRUE(QFileInfo(env.path(c.want_rel)).isDir());
    EXPECT_TRUE(QFileInfo(OUT_DIR).isDir());
    EXPECT_FALSE(QFileInfo::exists(env.path("root/none")));
    if (QString(c.prepare) == "dir") {
      EXPECT_TRUE(QFileInfo::exists(QDir(DFM_DIR).filePath("mine.dfm")));
    }
  }
}

// Each case makes both plain files first, so every asked-for path is blocked; all three end in
// home/Velmora/output, and the status message names both the asked-for folder and the fallback.
TEST(HalvaneConstruction, UncreatableOutputFolderFallsBackToTheHomeFolder) {
  struct Case {
    const char* name;
    QString out_rel;
  } const cases[] = {
      {"parent is a regular file", "root/afile/output"},
      {"output is a regular file", "root/output_file"},
      {"parent missing (one level only)", "root/missing/output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowEnv env;
    QFile plain(env.path("root/afile"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    QFile plain2(env.path("root/output_file"));
    ASSERT_TRUE(plain2.open(QIODevice::WriteOnly));
    plain2.close();
    OUT_DIR = env.path(c.out_rel);
    const QString wanted = OUT_DIR;
    Halvane w;
    const QString fallback = env.path("home/Velmora/output");
    EXPECT_EQ(OUT_DIR, fallback);
    EXPECT_TRUE(QFileInfo(fallback).isDir());
    // The missing parent is not made as a side effect of trying.
    EXPECT_FALSE(QFileInfo::exists(env.path("root/missing")));
    const QString msg = w.statusBar()->currentMessage();
    EXPECT_TRUE(msg.contains(wanted)) << msg.toStdString();
    EXPECT_TRUE(msg.contains(fallback)) << msg.toStdString();
  }
}

// The window opens at 1500x860 and cannot shrink below 1100x760, so a resize to 600x400 ends at
// the minimum; it starts in the light look with the sheet that holds both looks.
TEST(HalvaneConstruction, WindowGeometryTitleAndLightLook) {
  WindowEnv env;
  Halvane w;
  EXPECT_EQ(w.windowTitle(), t("app_title") + VX);
  EXPECT_EQ(w.minimumSize(), QSize(1100, 760));
  EXPECT_EQ(w.size(), QSize(1500, 860));
  EXPECT_EQ(w.styleSheet(), looks_sheet());  // both looks, keyed by the window's look property
  EXPECT_EQ(w.property("look").toString(), "light");
  EXPECT_FALSE(w._dark_mode);
  w.resize(600, 400);
  EXPECT_EQ(w.size(), QSize(1100, 760));
}

// ---- Hand-over to the GUI thread --------------------------------------------------------------

TEST(HalvaneRunOnUi, FromTheGuiThreadRunsAtOnce) {
  WindowEnv env;
  Halvane w;
  std::vector<int> seen;
  // On the GUI thread the closure has run by the time _run_on_ui returns.
  w._run_on_ui([&] { seen.push_back(1); });
  EXPECT_EQ(seen, std::vector<int>{1});
  w.blockSignals(true);  // the fallback path behaves the same
  w._run_on_ui([&] { seen.push_back(2); });
  w.blockSignals(false);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

// Closures handed over from a plain std::thread wait for the GUI thread: the worker is joined
// before any events are processed, so none has run when the join returns. All 40 closures from the
// three hand-overs then run in order 0..39, none of them off the GUI thread.
TEST(HalvaneRunOnUi, FromAWorkerThreadRunsLaterOnTheGuiThreadInOrder) {
  WindowEnv env;
  Halvane w;
  const QThread* gui = QThread::currentThread();
  std::vector<int> order;
  std::atomic<int> off_gui{0};
  std::atomic<bool> returned{false};
  auto hand_over = [&](int from, int to) {
    std::thread worker([&] {
      for (int i = from; i < to; ++i)
        w._run_on_ui([&, i] {
          if (QThread::currentThread() != gui) ++off_gui;
          order.push_back(i);
        });
      returned = true;
    });
    worker.join();
  };
  hand_over(0, 20);
  EXPECT_TRUE(returned);
  EXPECT_TRUE(order.empty());  // nothing ran on the worker, nothing yet on the GUI thread
  w.blockSignals(true);        // emission impossible: still delivered, still in order
  hand_over(20, 30);
  w.blockSignals(false);
  hand_over(30, 40);
  ASSERT_TRUE(testing::wait_until([&] { return order.size() == 40; }));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(off_gui, 0);
}

// Closing while a run is active clears _running; closing again when idle leaves it false.
TEST(HalvaneClose, ClosingStopsAnActiveRunOnly) {
  WindowEnv env;
  Halvane w;
  w.show();
  w._running = true;
  w.close();
  EXPECT_FALSE(w._running);
  w.show();
  w.close();  // idle: nothing to stop
  EXPECT_FALSE(w._running);
}

// The first block takes the fake engine's device list. The second registers a plain QObject under
// the engine's name, which yields only "CPU", then unregisters it so later tests see no stale
// component.
TEST(HalvaneDevices, DeviceListComesFromTheEngineOrFallsBackToCpu) {
  {
    WindowEnv env;
    env.engine()->script.devices = QStringList{"CPU", "CUDA:0"};
    EXPECT_EQ(device_list_or_cpu(), QStringList({"CPU", "CUDA:0"}));
  }
  {
    QObject not_an_engine;
    outside::Registry::instance().register_component(outside::kFaceEngineName, &not_an_engine);
    EXPECT_EQ(device_list_or_cpu(), QStringList({"CPU"}));
    outside::Registry::instance().unregister_component(outside::kFaceEngineName);
  }
}

// A thrown std::exception becomes "[App] " plus its message, and anything else becomes "[App]
// unknown failure"; both make run_guarded return false, while a handler that returns true prints
// nothing.
TEST(GuardedApplication, AFailureInAHandlerBecomesOneConsoleLine) {
  ConsoleCapture cap;
  EXPECT_FALSE(run_guarded([]() -> bool { throw std::runtime_error("boom"); }));
  EXPECT_FALSE(run_guarded([]() -> bool { throw 7; }));
  EXPECT_TRUE(run_guarded([] { return true; }));
  EXPECT_EQ(cap.lines(), QStringList({"[App] boom", "[App] unknown failure"}));
}

}  // namespace
}  // namespace velm
