/*
 * Drives the window's voice start and stop handlers against a scripted fake audio library. Each
 * test puts a ScopedFakeVoiceAudio in place before it builds a VoiceWindow, so the workers the
 * window starts open the fake. Being declared first, the fake is also torn down last, after the
 * window has ended its worker. VoiceWindow replaces the tab's buttons, label and settings getter
 * with objects the test owns. The tests then check the buttons, the label text, the converting
 * flag and the shared log of opens, reads, closes and opening threads. Together these cover
 * refusals, failures, restarts and the window's teardown.
 */
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <memory>

#include "app/halvane.h"
#include "fake_voice_audio.h"
#include "outside/lang.h"
#include "support/env.h"
#include "support/window_env.h"
#include "voice/voice_tab.h"

namespace velm {
namespace {

using testing::FakeAudioScript;
using testing::ScopedFakeVoiceAudio;
using testing::WindowEnv;
using testing::pump_events;
using testing::wait_until;

// Valid settings except for the two devices: 50 ms blocks, pitch 0, volume 10 and a -60 threshold.
// A null or -1 device lets a test exercise the refusal.
VoiceSettings devices(std::optional<int> inp, std::optional<int> out) {
  VoiceSettings s;
  s.inp = inp;
  s.out = out;
  s.gpu = 0;
  s.mode = QStringLiteral("Pitch Convert");
  s.sample_ms = 50;
  s.threshold = -60;
  s.volume = 10;
  s.pitch = 0;
  s.latency = 0;
  s.model = QString();
  return s;
}

// A window whose voice tab is replaced by widgets the test owns and a settings getter it sets.
struct VoiceWindow {
  // Declared first, so the temporary folders and globals exist before the window is built and are
  // restored only after it is gone.
  WindowEnv env;
  ScopedVoiceTabSources tab_lists{[] {
    VoiceTabSources s;
    s.audio_devices = [] { return AudioDeviceLists{}; };
    s.gpus = [] { return QStringList{"CPU"}; };
    return s;
  }()};
  // Held by pointer so a test can destroy the window while its worker still runs.
  std::unique_ptr<Halvane> w = std::make_unique<Halvane>();
  QPushButton start, stop;
  QLabel status;
  VoiceSettings settings;
  // Counts how often the start handler reads the settings. A start that is ignored must leave it
  // unchanged.
  int getter_calls = 0;

  VoiceWindow() {
    stop.setEnabled(false);
    w->_voice_start_btn = &start;
    w->_voice_stop_btn = &stop;
    w->_voice_status_lbl = &status;
    w->_get_voice_settings = [this] {
      ++getter_calls;
      return settings;
    };
  }
  // Clearing the flag asks any worker still running to end. The wait keeps it from outliving the
  // widgets and the fake audio.
  ~VoiceWindow() {
    if (w) {
      w->_voice_converting = false;
      wait_until([this] { return w->_voice_thread == nullptr; });
    }
  }
  bool running_state() const { return !start.isEnabled() && stop.isEnabled(); }
  bool idle_state() const { return start.isEnabled() && !stop.isEnabled(); }
  bool worker_gone() { return wait_until([this] { return w->_voice_thread == nullptr; }); }
};

TEST(VoiceStart, RefusedWithoutAnInputAndAnOutputDevice) {
  const std::pair<std::optional<int>, std::optional<int>> cases[] = {
      {std::nullopt, std::nullopt}, {-1, 3}, {3, -1}, {-1, -1}, {std::nullopt, 3}, {3, std::nullopt}};
  for (auto [inp, out] : cases) {
    // A fresh fake and window for each case, so counts from one case cannot leak into the next.
    ScopedFakeVoiceAudio audio({});
    VoiceWindow v;
    v.settings = devices(inp, out);
    v.w->_on_voice_start();
    EXPECT_EQ(v.status.text(), t("voice_no_audio"));
    EXPECT_FALSE(v.w->_voice_converting.load());
    EXPECT_EQ(v.w->_voice_thread, nullptr);
    EXPECT_TRUE(v.idle_state());
    // The pump gives any queued work a chance to run. A count of zero audio objects then shows
    // that no worker ever started.
    pump_events(30);
    EXPECT_EQ(audio.log->libraries, 0);
  }
}

TEST(VoiceStart, ThePlaceholderRecordOfAnUnbuiltTabIsRefused) {
  ScopedFakeVoiceAudio audio({});
  VoiceWindow v;
  // A default-constructed settings record has no devices and is refused like the cases above.
  v.w->_get_voice_settings = [] { return VoiceSettings{}; };
  v.w->_on_voice_start();
  EXPECT_EQ(v.status.text(), t("voice_no_audio"));
  EXPECT_EQ(v.w->_voice_thread, nullptr);
}

TEST(VoiceStart, StartsTheWorkerOnItsOwnThreadAndStopEndsIt) {
  FakeAudioScript script;
  // The 5 ms reads keep the worker in its loop long enough for the checks that follow.
  script.read_ms = 5;
  ScopedFakeVoiceAudio audio(script);
  VoiceWindow v;
  v.settings = devices(2, 5);
  v.w->_on_voice_start();
  EXPECT_TRUE(v.w->_voice_converting.load());
  EXPECT_TRUE(v.running_state());
  // "starting" is set at once by the handler. "converting" comes later from the worker, once its
  // stream is open.
  EXPECT_EQ(v.status.text(), t("voice_starting"));
  ASSERT_NE(v.w->_voice_thread, nullptr);
  EXPECT_EQ(v.w->_voice_thread->objectName(), "VoiceWorker");
  EXPECT_EQ(v.getter_calls, 1);

  ASSERT_TRUE(wait_until([&] { return audio.log->reads >= 3; }));
  ASSERT_TRUE(wait_until([&] { return v.status.text() == t("voice_converting"); }));
  {
    std::lock_guard<std::mutex> lock(audio.log->m);
    EXPECT_EQ(audio.log->inp, 2);
    EXPECT_EQ(audio.log->out, 5);
    ASSERT_EQ(audio.log->thread_names.size(), 1u);
    EXPECT_EQ(audio.log->thread_names[0], "VoiceWorker");
  }

  // A second start while it runs changes nothing.
  QThread* first = v.w->_voice_thread;
  v.settings = devices(-1, -1);
  v.w->_on_voice_start();
  EXPECT_EQ(v.w->_voice_thread, first);
  // The getter is not called again, so a start during a run returns before it reads the new,
  // invalid devices.
  EXPECT_EQ(v.getter_calls, 1);
  EXPECT_EQ(v.status.text(), t("voice_converting"));
  EXPECT_TRUE(v.running_state());

  v.w->_on_voice_stop();
  EXPECT_FALSE(v.w->_voice_converting.load());
  EXPECT_TRUE(v.idle_state());
  EXPECT_EQ(v.status.text(), t("stream_stopped"));
  ASSERT_TRUE(v.worker_gone());
  EXPECT_EQ(audio.log->opens, 1);
  EXPECT_EQ(audio.log->closes, 1);
  EXPECT_EQ(audio.log->streams_open, 0);
  pump_events(30);
  // After the pump the label still reads "stopped", so the ending worker posts no late status over
  // it.
  EXPECT_EQ(v.status.text(), t("stream_stopped"));  // nothing late from the worker
}

TEST(VoiceStart, WorkerFailuresShowInTheLabelClearTheFlagAndLeaveTheButtons) {
  struct Case {
    const char* what;
    FakeAudioScript script;
    QString text;
  };
  FakeAudioScript no_lib;
  no_lib.ready = false;
  FakeAudioScript no_open;
  // The markup in the message must show as literal text, which the check on the label's PlainText
  // format confirms.
  no_open.open_error = "Error opening stream: Device unavailable <b>[PaErrorCode -9985]</b>";
  FakeAudioScript bad_read;
  // The fourth read, block 3, throws after three good blocks.
  bad_read.fail_read_at = 3;
  const Case cases[] = {
      {"library missing", no_lib, t("voice_no_audio_lib")},
      {"output cannot be opened", no_open,
       QStringLiteral("❌ Error opening stream: Device unavailable <b>[PaErrorCode -9985]</b>")},
      {"read fails", bad_read, QStringLiteral("❌ Error reading stream: fake read failure")},
  };
  for (const Case& c : cases) {
    ScopedFakeVoiceAudio audio(c.script);
    VoiceWindow v;
    v.settings = devices(1, 1);
    v.w->_on_voice_start();
    ASSERT_TRUE(v.worker_gone()) << c.what;
    pump_events(20);
    EXPECT_EQ(v.status.text(), c.text) << c.what;
    EXPECT_EQ(v.status.textFormat(), Qt::PlainText) << c.what;
    EXPECT_FALSE(v.w->_voice_converting.load()) << c.what;
    // A worker failure clears the flag but leaves the buttons in the running state. Only the stop
    // handler puts them back to idle.
    EXPECT_TRUE(v.running_state()) << c.what;  // until stop is pressed
    EXPECT_EQ(audio.log->streams_open, 0) << c.what;

    v.w->_on_voice_stop();
    EXPECT_TRUE(v.idle_state()) << c.what;
    EXPECT_EQ(v.status.text(), t("stream_stopped")) << c.what;
  }
}

TEST(VoiceStart, AMissingAudioLibraryIsReported) {
  // A factory that returns no library gives the same message as a library that reports it is not
  // ready.
  ScopedVoiceAudio none([]() -> std::unique_ptr<VoiceAudio> { return nullptr; });
  VoiceWindow v;
  v.settings = devices(0, 0);
  v.w->_on_voice_start();
  ASSERT_TRUE(v.worker_gone());
  pump_events(20);
  EXPECT_EQ(v.status.text(), t("voice_no_audio_lib"));
  EXPECT_FALSE(v.w->_voice_converting.load());
}

// Stop and start again while the first worker is still inside its block: the first worker ends
// after that block, and neither clears the new run's flag nor writes its label.
TEST(VoiceStart, ARestartWhileTheOldWorkerFinishesItsBlockLeavesOneWorker) {
  FakeAudioScript script;
  // 150 ms reads keep the first worker inside a block while the stop and the new start happen.
  script.read_ms = 150;
  ScopedFakeVoiceAudio audio(script);
  VoiceWindow v;
  v.settings = devices(1, 2);
  v.w->_on_voice_start();
  ASSERT_TRUE(wait_until([&] { return audio.log->reads >= 1; }));
  QThread* first = v.w->_voice_thread;
  v.w->_on_voice_stop();
  v.w->_on_voice_start();
  // The new start waits for the old worker to end: never two workers at once.
  EXPECT_EQ(v.w->_voice_thread, first);
  // The second worker appears only after the first has left its block. By then the first has
  // closed its stream.
  ASSERT_TRUE(wait_until([&] { return v.w->_voice_thread && v.w->_voice_thread != first; }));
  EXPECT_GE(audio.log->closes, 1);  // the old stream closed first
  ASSERT_TRUE(wait_until([&] { return audio.log->opens == 2 && v.status.text() == t("voice_converting"); }));
  pump_events(200);  // and nothing more opens
  EXPECT_EQ(audio.log->opens, 2);
  // Two opens and one stream still open: the old run has ended and only the new one holds a
  // device.
  EXPECT_EQ(audio.log->streams_open, 1);
  EXPECT_TRUE(v.w->_voice_converting.load());
  EXPECT_TRUE(v.running_state());
  EXPECT_EQ(v.status.text(), t("voice_converting"));
  v.w->_on_voice_stop();
  ASSERT_TRUE(v.worker_gone());
  EXPECT_EQ(audio.log->streams_open, 0);
}

// Rapid start and stop: at most one worker thread at any time, the last start wins, and no
// worker is left once the window is gone.
TEST(VoiceStart, RapidStartAndStopRunsOneWorkerAtATimeAndLeavesNoneBehind) {
  FakeAudioScript script;
  script.read_ms = 30;
  ScopedFakeVoiceAudio audio(script);
  auto v = std::make_unique<VoiceWindow>();
  v->settings = devices(1, 2);
  int most = 0;
  // 60 start and stop pairs, with the event loop pumped on every third, so queued worker notices
  // get mixed in among the calls.
  for (int i = 0; i < 60; ++i) {
    v->w->_on_voice_start();
    most = std::max(most, voice_workers_running());
    if (i % 3 == 0) pump_events(5);
    v->w->_on_voice_stop();
    most = std::max(most, voice_workers_running());
  }
  v->w->_on_voice_start();
  ASSERT_TRUE(wait_until([&] { return v->status.text() == t("voice_converting"); }));
  EXPECT_LE(most, 1);
  EXPECT_LE(voice_workers_running(), 1);
  EXPECT_EQ(audio.log->streams_open, 1);
  // Destroying the window must end the last worker. The wait bounds this by the common event wait
  // instead of blocking forever.
  v->w.reset();
  EXPECT_TRUE(voice_workers_wait_all(testing::kEventWaitMs));
  EXPECT_EQ(voice_workers_running(), 0);
  EXPECT_EQ(audio.log->streams_open, 0);
  pump_events(50);
}

// The window going away ends its worker, which never reaches back into it.
TEST(VoiceStart, DestroyingTheWindowEndsTheWorkerWithoutWaitingForever) {
  FakeAudioScript script;
  script.read_ms = 20;
  ScopedFakeVoiceAudio audio(script);
  auto v = std::make_unique<VoiceWindow>();
  v->settings = devices(1, 2);
  v->w->_on_voice_start();
  ASSERT_TRUE(wait_until([&] { return audio.log->reads >= 2; }));
  // The window is destroyed mid-run. The single close shows the worker shut its stream once and
  // then stopped.
  v->w.reset();
  EXPECT_TRUE(wait_until([&] { return audio.log->streams_open == 0; }));
  EXPECT_EQ(audio.log->closes, 1);
  pump_events(50);
}

// Closing the window (as opposed to destroying it) leaves the voice changer running.
TEST(VoiceStart, ClosingTheWindowAndStoppingARunLeaveTheVoiceChangerRunning) {
  FakeAudioScript script;
  script.read_ms = 5;
  ScopedFakeVoiceAudio audio(script);
  VoiceWindow v;
  v.settings = devices(1, 2);
  v.w->_on_voice_start();
  v.w->close();
  // Neither closing the window nor the general stop handler touches the voice run. Reads keep
  // coming and the stream stays open.
  v.w->_on_stop();
  const int before = audio.log->reads;
  ASSERT_TRUE(wait_until([&] { return audio.log->reads >= before + 3; }));
  EXPECT_TRUE(v.w->_voice_converting.load());
  EXPECT_EQ(audio.log->streams_open, 1);
  v.w->_on_voice_stop();
  ASSERT_TRUE(v.worker_gone());
}

// The window's own voice tab: its buttons reach the handlers, and the worker opens the devices
// chosen in the tab.
TEST(VoiceStart, TheTabsButtonsStartAndStopTheWorkerOnTheChosenDevices) {
  FakeAudioScript script;
  script.read_ms = 5;
  ScopedFakeVoiceAudio audio(script);
  WindowEnv env;
  ScopedVoiceTabSources lists([] {
    VoiceTabSources s;
    s.audio_devices = [] {
      AudioDeviceLists d;
      d.inputs = {{3, "Mic"}, {12, "Headset"}};
      d.outputs = {{4, "Speakers"}};
      return d;
    };
    s.gpus = [] { return QStringList{"CPU"}; };
    return s;
  }());
  Halvane w;
  ASSERT_TRUE(w._voice_start_btn && w._voice_stop_btn && w._voice_status_lbl);
  EXPECT_TRUE(w._voice_start_btn->isEnabled());
  EXPECT_FALSE(w._voice_stop_btn->isEnabled());
  w._voice_start_btn->click();
  EXPECT_TRUE(w._voice_converting.load());
  ASSERT_TRUE(wait_until([&] { return audio.log->reads >= 2; }));
  {
    std::lock_guard<std::mutex> lock(audio.log->m);
    EXPECT_EQ(audio.log->inp, 3);
    EXPECT_EQ(audio.log->out, 4);
    // 2400 frames are the tab's default 150 ms at 16 samples per millisecond. Devices 3 and 4 are
    // the first entries of the fixed input and output lists.
    EXPECT_EQ(audio.log->frames, 2400);  // the tab's default 150 ms
  }
  EXPECT_FALSE(w._voice_start_btn->isEnabled());
  w._voice_stop_btn->click();
  EXPECT_FALSE(w._voice_converting.load());
  // The stop click sets the label and flag at once, before the worker has finished ending.
  EXPECT_EQ(w._voice_status_lbl->text(), t("stream_stopped"));
  EXPECT_TRUE(wait_until([&] { return w._voice_thread == nullptr; }));
  EXPECT_EQ(audio.log->streams_open, 0);
}

}  // namespace
}  // namespace velm
