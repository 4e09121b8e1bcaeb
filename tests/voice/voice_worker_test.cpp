/*
 * Drives run_voice_worker with a scripted FakeVoiceAudio and logging hooks, then checks the
 * written blocks, the run summary and the event order. WorkerRun wires the hooks: running allows a
 * set number of blocks, on_converting records how many streams were open, and find_conversion
 * looks in the registry. LoadedRvc puts a FakeRvc there for as long as it lives. Further tests
 * cover voice_run_config defaults, failure texts and a real PortAudio device check.
 */
#include "voice/voice_worker.h"

#include <QObject>
#include <gtest/gtest.h>
#include <cmath>
#include <stdexcept>

#include "fake_voice_audio.h"
#include "outside/lang.h"
#include "outside/registry.h"
#include "outside/rvc.h"
#include "voice/voice_dsp.h"

namespace velm {
namespace {

using testing::FakeAudioLog;
using testing::FakeAudioScript;
using testing::FakeVoiceAudio;

// A conversion module: halves the block's length (every other sample, negated) or fails.
class FakeRvc final : public QObject, public outside::VoiceConversionModule {
  Q_OBJECT
  Q_INTERFACES(velm::outside::VoiceConversionModule)
 public:
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  double last_semitones = 0;
  int last_rate = 0;
  // Counts the call and records rate and semitones before it may throw, so failed calls still
  // count. Otherwise 800 inputs give 400 outputs: samples 0, 2, 4 and so on, with their sign
  // flipped.
  std::vector<float> infer(const std::vector<float>& b, int rate, double semitones) override {
    ++calls;
    last_rate = rate;
    last_semitones = semitones;
    if (fail) throw std::runtime_error("model failed");
    std::vector<float> y;
    for (std::size_t i = 0; i < b.size(); i += 2) y.push_back(-b[i]);
    return y;
  }
};

// Registers the fake under "rvc" as if something had loaded it.
struct LoadedRvc {
  FakeRvc rvc;
  // Registration lasts as long as this object; the destructor unregisters kRvcName, so a dropped
  // LoadedRvc leaves no module for the next case.
  LoadedRvc() { outside::Registry::instance().register_component(outside::kRvcName, &rvc); }
  ~LoadedRvc() { outside::Registry::instance().unregister_component(outside::kRvcName); }
};

// 50 ms gives 800-frame blocks at 16000 Hz, threshold -60 is the tab's lowest, and volume 10 means
// a gain of 10 / 10 = 1.0.
VoiceSettings tab_settings() {
  VoiceSettings s;
  s.inp = 3;
  s.out = 4;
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

// Block n continues from position n*frames, so consecutive blocks form one sine wave; amplitude
// 0.5 lets a gain of 2 reach but not pass 1.0.
void tone(float* x, int frames, int n) {
  for (int i = 0; i < frames; ++i) x[i] = static_cast<float>(0.5 * std::sin(0.05 * (i + n * frames) + 0.3));
}

struct WorkerRun {
  std::shared_ptr<FakeAudioLog> log = std::make_shared<FakeAudioLog>();
  VoiceRunSummary sum;
  std::vector<std::string> events;  // hooks in the order they were called
  int blocks_allowed = 4;
  int running_calls = 0;

  void go(const VoiceSettings& s, const FakeAudioScript& script) {
    FakeVoiceAudio audio(script, log);
    VoiceWorkerHooks h;
    // Returns true for the first blocks_allowed calls: with 4, calls 0 to 3 pass and the fifth
    // check stops the worker after four blocks.
    h.running = [this] { return running_calls++ < blocks_allowed; };
    // Tags the event with the open count, so "converting@0" means the hook fired before the stream
    // was opened.
    h.on_converting = [this] { events.push_back("converting@" + std::to_string(log->opens.load())); };
    h.on_failure = [this](VoiceFailure k, const QString& e) {
      events.push_back(std::string(k == VoiceFailure::audio_library ? "no-lib" : "fail:") + e.toStdString());
    };
    h.on_end = [this] { events.push_back("end"); };
    h.find_conversion = [] { return find_loaded_conversion(); };
    sum = run_voice_worker(s, audio, h);
  }
};

// Frames are sample_ms * 16000 / 1000: 50 gives 800, 150 gives 2400, 2000 gives 32000. Every read
// and every written block has that length.
TEST(VoiceWorker, StreamIsOpenedOnTheChosenDevicesWithTheBlockLength) {
  const std::pair<int, int> cases[] = {{50, 800}, {150, 2400}, {2000, 32000}};
  for (auto [ms, frames] : cases) {
    VoiceSettings s = tab_settings();
    s.sample_ms = ms;
    s.inp = 7;
    s.out = 2;
    WorkerRun r;
    r.blocks_allowed = 2;
    r.go(s, {});
    EXPECT_EQ(r.log->inp, 7);
    EXPECT_EQ(r.log->out, 2);
    EXPECT_EQ(r.log->rate, 16000);
    EXPECT_EQ(r.log->frames, frames) << ms;
    EXPECT_EQ(r.log->read_lengths, std::vector<int>(2, frames)) << ms;
    for (const auto& w : r.log->written_copy()) EXPECT_EQ(static_cast<int>(w.size()), frames) << ms;
  }
}

// Five allowed checks give five written blocks and one close with no stream left open; without a
// failure only converting and end are logged.
TEST(VoiceWorker, RunsUntilTheFlagClearsThenClosesTheStream) {
  WorkerRun r;
  r.blocks_allowed = 5;
  FakeAudioScript script;
  script.fill = tone;
  r.go(tab_settings(), script);
  EXPECT_EQ(r.sum.blocks, 5);
  EXPECT_EQ(r.log->written_copy().size(), 5u);
  EXPECT_EQ(r.log->closes, 1);
  EXPECT_EQ(r.log->streams_open, 0);
  EXPECT_EQ(r.sum.failure, VoiceFailure::none);
  EXPECT_EQ(r.events, (std::vector<std::string>{"converting@0", "end"}));
}

// Silent blocks 0 and 2 count as gated and are written as zeros, while in Raw Sound the tone
// blocks pass unchanged at gain 1.0.
TEST(VoiceWorker, QuietBlocksAreWrittenAsZerosAndTheOthersPassAtPitchZero) {
  WorkerRun r;
  r.blocks_allowed = 4;
  FakeAudioScript script;
  script.fill = [](float* x, int frames, int n) {
    if (n % 2) tone(x, frames, n);  // blocks 1 and 3 carry a tone, 0 and 2 stay silent
  };
  VoiceSettings s = tab_settings();
  s.mode = QStringLiteral("Raw Sound");
  r.go(s, script);
  const auto written = r.log->written_copy();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(r.sum.gated, 2);
  for (int n = 0; n < 4; ++n) {
    std::vector<float> want(800, 0.0f);
    if (n % 2) tone(want.data(), 800, n);
    EXPECT_EQ(written[n], want) << n;
  }
}

// Gain is volume / 10, so 0, 20 and 5 give 0.0, 2.0 and 0.5. The worker must match
// apply_gain_and_clip on the same tone.
TEST(VoiceWorker, VolumeZeroPlaysSilenceAndTwentyDoublesWithClipping) {
  for (int volume : {0, 20, 5}) {
    WorkerRun r;
    r.blocks_allowed = 1;
    FakeAudioScript script;
    script.fill = tone;
    VoiceSettings s = tab_settings();
    s.volume = volume;
    r.go(s, script);
    std::vector<float> want(800);
    tone(want.data(), 800, 0);
    apply_gain_and_clip(want, volume / 10.0);
    ASSERT_EQ(r.log->written_copy().size(), 1u);
    EXPECT_EQ(r.log->written_copy()[0], want) << volume;
  }
}

// Which road a loud block takes for each mode, model path and loaded module.
TEST(VoiceWorker, ConversionIsUsedOnlyInAiConvertWithAModelAndALoadedModule) {
  // A block is converted only with AI Convert mode, a model path, a loaded module and an infer
  // that returns; every other case plays _pitch_shift at 5 semitones.
  struct Case {
    const char* mode;
    const char* model;
    bool loaded;
    bool fails;
    bool converted;
  } cases[] = {
      {"AI Convert", "/m/voice.pth", true, false, true},
      {"AI Convert", "", true, false, false},
      {"AI Convert", "/m/voice.pth", false, false, false},
      {"AI Convert", "/m/voice.pth", true, true, false},
      {"Pitch Convert", "/m/voice.pth", true, false, false},
      {"Raw Sound", "/m/voice.pth", true, false, false},
      {"Something else", "/m/voice.pth", true, false, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<LoadedRvc> loaded;
    // Created per case and destroyed at the end of the loop body, which unregisters the module
    // before the next case.
    if (c.loaded) loaded = std::make_unique<LoadedRvc>();
    if (loaded) loaded->rvc.fail = c.fails;
    WorkerRun r;
    r.blocks_allowed = 3;
    FakeAudioScript script;
    script.fill = tone;
    VoiceSettings s = tab_settings();
    s.mode = QString::fromUtf8(c.mode);
    s.model = QString::fromUtf8(c.model);
    s.pitch = 5;
    r.go(s, script);
    const auto written = r.log->written_copy();
    ASSERT_EQ(written.size(), 3u) << c.mode << c.model;
    for (int n = 0; n < 3; ++n) {
      std::vector<float> x(800);
      tone(x.data(), 800, n);
      std::vector<float> want;
      if (c.converted) {
        for (std::size_t i = 0; i < x.size(); i += 2) want.push_back(-x[i]);  // all of it is played
      } else {
        want = _pitch_shift(x, 5);
      }
      EXPECT_EQ(written[n], want) << c.mode << " " << c.model << " block " << n;
    }
    // A throwing infer is no run failure: that block falls back to the pitch shift, and the next
    // block calls infer again.
    EXPECT_EQ(r.sum.converted, c.converted ? 3 : 0) << c.mode << c.model;
    EXPECT_EQ(r.sum.failure, VoiceFailure::none);
    if (c.loaded && c.fails) {
      EXPECT_EQ(loaded->rvc.calls, 3);  // tried again on every block
    }
    if (c.loaded && c.converted) {
      EXPECT_EQ(loaded->rvc.last_rate, 16000);
      EXPECT_EQ(loaded->rvc.last_semitones, 5.0);
    }
    if (c.loaded && !c.converted && !c.fails) {
      EXPECT_EQ(loaded->rvc.calls, 0) << c.mode << c.model;
    }
  }
}

// The module is registered while block 0 is read, yet infer is never called. So the lookup happens
// before the first read and its result holds for the whole run.
TEST(VoiceWorker, AModuleLoadedAfterTheStartIsNotSeenDuringTheRun) {
  std::unique_ptr<LoadedRvc> loaded;
  WorkerRun r;
  r.blocks_allowed = 3;
  FakeAudioScript script;
  script.fill = [&loaded](float* x, int frames, int n) {
    tone(x, frames, n);
    if (n == 0) loaded = std::make_unique<LoadedRvc>();
  };
  VoiceSettings s = tab_settings();
  s.mode = QStringLiteral("AI Convert");
  s.model = QStringLiteral("/m/voice.pth");
  r.go(s, script);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->rvc.calls, 0);
  EXPECT_EQ(r.sum.converted, 0);
}

// Only running and find_conversion are set; a throwing lookup leaves the run without failure, and
// block 1 is the tone shifted by -3 semitones.
TEST(VoiceWorker, ALookupThatThrowsLeavesThePitchShift) {
  WorkerRun r;
  r.blocks_allowed = 2;
  FakeAudioScript script;
  script.fill = tone;
  VoiceSettings s = tab_settings();
  s.mode = QStringLiteral("AI Convert");
  s.model = QStringLiteral("/m/voice.pth");
  s.pitch = -3;
  FakeVoiceAudio audio(script, r.log);
  VoiceWorkerHooks h;
  int left = 2;
  h.running = [&left] { return left-- > 0; };
  h.find_conversion = []() -> outside::VoiceConversionModule* { throw std::runtime_error("lookup"); };
  const VoiceRunSummary sum = run_voice_worker(s, audio, h);
  EXPECT_EQ(sum.failure, VoiceFailure::none);
  EXPECT_EQ(sum.blocks, 2);
  std::vector<float> x(800);
  tone(x.data(), 800, 1);
  EXPECT_EQ(r.log->written_copy()[1], _pitch_shift(x, -3));
}

// A library that is not ready ends before on_converting. A failed open, read or write reports its
// text as a stream failure: fail_read_at 2 lets two blocks finish, fail_write_at 1 lets one.
TEST(VoiceWorker, FailuresEndTheRunCloseTheStreamAndReport) {
  struct Case {
    const char* what;
    FakeAudioScript script;
    VoiceFailure kind;
    std::string error;
    int blocks;
    std::vector<std::string> events;
  };
  FakeAudioScript no_lib;
  no_lib.ready = false;
  FakeAudioScript no_open;
  no_open.open_error = "Error opening stream: Invalid device";
  FakeAudioScript bad_read;
  bad_read.fail_read_at = 2;
  FakeAudioScript bad_write;
  bad_write.fail_write_at = 1;
  const Case cases[] = {
      {"library missing", no_lib, VoiceFailure::audio_library, "", 0, {"no-lib", "end"}},
      {"open fails", no_open, VoiceFailure::stream, "Error opening stream: Invalid device", 0,
       {"converting@0", "fail:Error opening stream: Invalid device", "end"}},
      {"read fails", bad_read, VoiceFailure::stream, "Error reading stream: fake read failure", 2,
       {"converting@0", "fail:Error reading stream: fake read failure", "end"}},
      {"write fails", bad_write, VoiceFailure::stream, "Error writing stream: fake write failure", 1,
       {"converting@0", "fail:Error writing stream: fake write failure", "end"}},
  };
  for (const Case& c : cases) {
    WorkerRun r;
    r.blocks_allowed = 10;
    r.go(tab_settings(), c.script);
    EXPECT_EQ(r.sum.failure, c.kind) << c.what;
    EXPECT_EQ(r.sum.error.toStdString(), c.error) << c.what;
    EXPECT_EQ(r.sum.blocks, c.blocks) << c.what;
    EXPECT_EQ(r.events, c.events) << c.what;
    EXPECT_EQ(r.log->streams_open, 0) << c.what;  // closed whenever it was opened
  }
}

// Stream failures show the error after a cross mark and a space; the library failure ignores the
// error and uses t("voice_no_audio_lib"), which must differ from the key itself.
TEST(VoiceWorker, FailureTexts) {
  EXPECT_EQ(voice_failure_text(VoiceFailure::stream, "Error opening stream: Invalid device [PaErrorCode -9996]"),
            QStringLiteral("❌ Error opening stream: Invalid device [PaErrorCode -9996]"));
  EXPECT_EQ(voice_failure_text(VoiceFailure::audio_library, QString()), t("voice_no_audio_lib"));
  EXPECT_NE(t("voice_no_audio_lib"), QStringLiteral("voice_no_audio_lib"));
}

// Unset fields take the tab's defaults: block 2400 is 150 ms at 16000 Hz, gain 1.0 is volume 10 /
// 10, no model means no conversion, and unset devices give -1.
TEST(VoiceWorker, MissingFieldsTakeTheTabDefaults) {
  VoiceSettings s;
  s.inp = 1;
  s.out = 2;
  const VoiceRunConfig c = voice_run_config(s);
  EXPECT_EQ(c.block, 2400);
  EXPECT_EQ(c.threshold, -30);
  EXPECT_EQ(c.pitch, 0);
  EXPECT_DOUBLE_EQ(c.gain, 1.0);
  EXPECT_EQ(c.mode, "AI Convert");
  EXPECT_TRUE(c.model.isEmpty());
  EXPECT_FALSE(voice_wants_conversion(c));
  EXPECT_EQ(voice_run_config(VoiceSettings{}).inp, -1);
}

// PortAudio refuses device numbers it does not have with its own text.
TEST(VoiceWorker, PortAudioRefusesAnUnknownDevice) {
  // Skipped when PortAudio cannot initialise; otherwise device numbers far beyond any real list
  // must throw a runtime_error containing "Invalid device".
  PortAudioVoiceAudio audio;
  if (!audio.ready()) GTEST_SKIP() << "PortAudio cannot be initialised here";
  try {
    audio.open(100000, 100001, 16000, 800);
    FAIL() << "opened a device that does not exist";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid device"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace velm

#include "voice_worker_test.moc"
