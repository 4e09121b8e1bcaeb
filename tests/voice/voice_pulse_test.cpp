// The voice worker on a real sound server: a private PulseAudio with a null sink, reached through
// PortAudio's "pulse" device. Skipped when the server cannot be started here.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <chrono>
#include <cmath>
#include <algorithm>
#include <memory>

#include "app/halvane.h"
#include "outside/lang.h"
#include "support/env.h"
#include "support/private_pulse.h"
#include "support/window_env.h"
#include "voice/audio_devices.h"
#include "voice/voice_tab.h"
#include "voice/voice_worker.h"

namespace velm {
namespace {

using testing::PrivatePulse;
using testing::ScopedEnv;
using testing::wait_until;

// The voice tab's lists without asking the audio library or the GPU tools.
VoiceTabSources quiet_tab_sources() {
  VoiceTabSources s;
  s.audio_devices = [] { return AudioDeviceLists{}; };
  s.gpus = [] { return QStringList{"CPU"}; };
  return s;
}

class VoicePulse : public ::testing::Test {
 protected:
  void SetUp() override {
    QString why;
    if (!pulse_.start(&why)) GTEST_SKIP() << "private PulseAudio unavailable: " << why.toStdString();
    server_ = std::make_unique<ScopedEnv>("PULSE_SERVER", pulse_.server().toStdString());
    home_ = std::make_unique<ScopedEnv>("HOME", pulse_.folder().toStdString());
    const AudioDeviceLists lists = _enum_audio_devices();
    for (const AudioDeviceEntry& e : lists.inputs)
      if (e.name == "pulse") inp_ = e.index;
    for (const AudioDeviceEntry& e : lists.outputs)
      if (e.name == "pulse") out_ = e.index;
    ASSERT_GE(inp_, 0) << "PortAudio lists no \"pulse\" input (is libasound2-plugins installed?)";
    ASSERT_GE(out_, 0) << "PortAudio lists no \"pulse\" output";
  }
  void TearDown() override {
    home_.reset();
    server_.reset();
  }

  VoiceSettings settings(int sample_ms) const {
    VoiceSettings s;
    s.inp = inp_;
    s.out = out_;
    s.gpu = 0;
    s.mode = QStringLiteral("Pitch Convert");
    s.sample_ms = sample_ms;
    s.threshold = -40;
    s.volume = 10;
    s.pitch = 3;
    s.latency = 0;
    s.model = QString();
    return s;
  }

  PrivatePulse pulse_;
  std::unique_ptr<ScopedEnv> server_, home_;
  int inp_ = -1, out_ = -1;
};

TEST_F(VoicePulse, WorkerRunsFullDuplexBlocksUntilTheFlagClears) {
  // The tone outlasts the test: the blocks read while it plays are what is checked.
  pulse_.play_tone(testing::kEventWaitMs / 1000.0);
  PortAudioVoiceAudio audio;
  // 20 blocks of 50 ms, about a second of audio; a stalled stream gives up after the common wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testing::kEventWaitMs);
  int checks = 0;
  bool converting = false, ended = false;
  VoiceWorkerHooks h;
  h.running = [&] { return checks++ < 20 && std::chrono::steady_clock::now() < deadline; };
  h.on_converting = [&] { converting = true; };
  h.on_end = [&] { ended = true; };
  const VoiceRunSummary sum = run_voice_worker(settings(50), audio, h);
  EXPECT_EQ(sum.failure, VoiceFailure::none) << sum.error.toStdString();
  EXPECT_TRUE(converting);
  EXPECT_TRUE(ended);
  EXPECT_EQ(sum.blocks, 20);  // ended at the first check that found the flag cleared
  EXPECT_EQ(checks, 21);
  // The tone played into the sink comes back through its monitor, so not every block is gated.
  EXPECT_LT(sum.gated, sum.blocks);
}

TEST_F(VoicePulse, StartAndStopHandlersRunTheVoiceChanger) {
  testing::WindowEnv env;
  ScopedVoiceTabSources lists(quiet_tab_sources());
  Halvane w;
  QPushButton start, stop;
  QLabel status;
  stop.setEnabled(false);
  w._voice_start_btn = &start;
  w._voice_stop_btn = &stop;
  w._voice_status_lbl = &status;
  const VoiceSettings s = settings(150);
  w._get_voice_settings = [s] { return s; };

  w._on_voice_start();
  ASSERT_NE(w._voice_thread, nullptr);
  ASSERT_TRUE(wait_until([&] { return status.text() == t("voice_converting"); })) << status.text().toStdString();
  testing::pump_events(1000);
  EXPECT_TRUE(w._voice_converting.load()) << status.text().toStdString();
  EXPECT_EQ(status.text(), t("voice_converting"));
  w._on_voice_stop();
  EXPECT_TRUE(wait_until([&] { return w._voice_thread == nullptr; }));
  testing::pump_events(50);
  EXPECT_EQ(status.text(), t("stream_stopped"));
  EXPECT_TRUE(start.isEnabled());
  EXPECT_FALSE(stop.isEnabled());
}

// Rapid start and stop on the real audio library: PortAudio is initialised once, one worker runs
// at a time, and none is left once the window is gone.
TEST_F(VoicePulse, RapidStartAndStopKeepsOneWorkerAndLeavesNone) {
  testing::WindowEnv env;
  ScopedVoiceTabSources lists(quiet_tab_sources());
  auto w = std::make_unique<Halvane>();
  QPushButton start, stop;
  QLabel status;
  w->_voice_start_btn = &start;
  w->_voice_stop_btn = &stop;
  w->_voice_status_lbl = &status;
  const VoiceSettings s = settings(50);
  w->_get_voice_settings = [s] { return s; };
  int most = 0;
  for (int i = 0; i < 40; ++i) {
    w->_on_voice_start();
    testing::pump_events(i % 4 == 0 ? 30 : 2);
    most = std::max(most, voice_workers_running());
    w->_on_voice_stop();
  }
  w->_on_voice_start();
  ASSERT_TRUE(wait_until([&] { return status.text() == t("voice_converting"); })) << status.text().toStdString();
  testing::pump_events(300);
  EXPECT_EQ(status.text(), t("voice_converting"));
  EXPECT_LE(most, 1);
  w.reset();
  EXPECT_TRUE(voice_workers_wait_all(testing::kEventWaitMs));
  EXPECT_EQ(voice_workers_running(), 0);
  shutdown_voice_audio();
}

TEST_F(VoicePulse, AnOutputThatCannotOpenIsReported) {
  // An output device number PortAudio does not have.
  testing::WindowEnv env;
  ScopedVoiceTabSources lists(quiet_tab_sources());
  Halvane w;
  QPushButton start, stop;
  QLabel status;
  w._voice_start_btn = &start;
  w._voice_stop_btn = &stop;
  w._voice_status_lbl = &status;
  VoiceSettings s = settings(150);
  s.out = 9999;
  w._get_voice_settings = [s] { return s; };
  w._on_voice_start();
  ASSERT_TRUE(wait_until([&] { return w._voice_thread == nullptr; }));
  testing::pump_events(50);
  EXPECT_TRUE(status.text().startsWith(QStringLiteral("❌ "))) << status.text().toStdString();
  EXPECT_TRUE(status.text().contains("Invalid device")) << status.text().toStdString();
  EXPECT_FALSE(w._voice_converting.load());
  EXPECT_FALSE(start.isEnabled());
  EXPECT_TRUE(stop.isEnabled());
}

}  // namespace
}  // namespace velm
