/*
 * Runs one voice-changer session. It gets an audio library from a process-wide factory and turns
 * the tab's settings record into a run config. It then reads, processes and writes fixed-size
 * blocks on a duplex stream until the owner's running hook says stop or the audio throws. The
 * factory is shared state behind its own mutex, and tests swap it through set_voice_audio_factory.
 * Hooks fire in a fixed order: on_failure at most once, on_converting before the stream opens, and
 * on_end as the last step on every return path.
 */
#include "voice/voice_worker.h"

#include <mutex>
#include <vector>

#include "outside/lang.h"
#include "outside/registry.h"
#include "outside/rvc.h"
#include "voice/voice_dsp.h"

namespace velm {
namespace {

// Function-local statics create the lock and the factory on first use, whatever order static
// initialisers run in.
std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}

VoiceAudioFactory& factory_in_force() {
  // The default factory gives each run a fresh PortAudio-backed library.
  static VoiceAudioFactory f = [] { return std::make_unique<PortAudioVoiceAudio>(); };
  return f;
}

}  // namespace

VoiceAudioFactory set_voice_audio_factory(VoiceAudioFactory factory) {
  std::lock_guard<std::mutex> lock(factory_mutex());
  // Moving the old factory out before assigning the new one lets the caller restore it later, as
  // ScopedVoiceAudio does in its destructor.
  VoiceAudioFactory previous = std::move(factory_in_force());
  factory_in_force() = std::move(factory);
  return previous;
}

std::unique_ptr<VoiceAudio> make_voice_audio() {
  VoiceAudioFactory f;
  {
    std::lock_guard<std::mutex> lock(factory_mutex());
    // The factory is copied under the lock and called outside it, so a slow factory never holds
    // the lock. An empty factory yields nullptr.
    f = factory_in_force();
  }
  return f ? f() : nullptr;
}

QString voice_failure_text(VoiceFailure kind, const QString& error) {
  switch (kind) {
    case VoiceFailure::none: return QString();
    case VoiceFailure::audio_library: return t("voice_no_audio_lib");
    case VoiceFailure::stream: break;
  }
  // Stream failures, and any value the switch does not list, show the error text after a cross
  // mark.
  return QStringLiteral("❌ ") + error;
}

VoiceRunConfig voice_run_config(const VoiceSettings& s) {
  VoiceRunConfig c;
  // Missing fields take the tab's defaults: device -1, 150 ms per block, threshold -30, pitch 0
  // and volume 10. Block length and gain are then derived by the DSP helpers.
  c.inp = s.inp.value_or(-1);
  c.out = s.out.value_or(-1);
  c.block = voice_block_length(s.sample_ms.value_or(150));
  c.threshold = s.threshold.value_or(-30);
  c.pitch = s.pitch.value_or(0);
  c.gain = voice_gain(s.volume.value_or(10));
  c.mode = s.mode.value_or(QStringLiteral("AI Convert"));
  c.model = s.model.value_or(QString());
  return c;
}

bool voice_wants_conversion(const VoiceRunConfig& c) {
  // Example: the default mode with an empty model path gives false, so params.convert stays null
  // for the run.
  return c.mode == QLatin1String("AI Convert") && !c.model.isEmpty();
}

outside::VoiceConversionModule* find_loaded_conversion() {
  return outside::Registry::instance().find_bound<outside::VoiceConversionModule>(outside::kRvcName);
}

VoiceRunSummary run_voice_worker(const VoiceSettings& settings, VoiceAudio& audio,
                                 const VoiceWorkerHooks& hooks) {
  VoiceRunSummary sum;
  const auto fail = [&](VoiceFailure kind, const QString& error) {
    sum.failure = kind;
    sum.error = error;
    if (hooks.on_failure) hooks.on_failure(kind, error);
  };

  bool ready = false;
  try {
    // A ready() that throws is treated like an unavailable library.
    ready = audio.ready();
  } catch (...) {
    ready = false;
  }
  if (!ready) {
    fail(VoiceFailure::audio_library, QString());
    // on_end still runs on this early return, so the owner's run flag is cleared.
    if (hooks.on_end) hooks.on_end();
    return sum;
  }

  const VoiceRunConfig cfg = voice_run_config(settings);
  VoiceBlockParams params;
  params.threshold = cfg.threshold;
  params.pitch = cfg.pitch;
  params.gain = cfg.gain;
  // The conversion is fixed once per run; a module loaded later is seen at the next start.
  if (voice_wants_conversion(cfg) && hooks.find_conversion) {
    try {
      params.convert = hooks.find_conversion();
    } catch (...) {
      // A lookup that throws leaves conversion off for the whole run.
      params.convert = nullptr;
    }
  }

  if (hooks.on_converting) hooks.on_converting();

  std::unique_ptr<DuplexStream> stream;
  try {
    stream = audio.open(cfg.inp, cfg.out, VOICE_SAMPLE_RATE, cfg.block);
    std::vector<float> x(static_cast<std::size_t>(cfg.block));
    while (hooks.running && hooks.running()) {
      stream->read(x.data(), cfg.block);
      BlockPath path = BlockPath::shifted;
      const std::vector<float> y = voice_process_block(x, params, &path);
      // An empty result writes nothing but is still counted as a block.
      if (!y.empty()) stream->write(y.data(), static_cast<int>(y.size()));
      ++sum.blocks;
      // Only gated and converted blocks get their own counters; every other path shows up only in
      // blocks.
      if (path == BlockPath::gated) ++sum.gated;
      if (path == BlockPath::converted) ++sum.converted;
    }
    stream->close();
  } catch (const std::exception& e) {
    // Dropping the stream stops and closes it if it is still open, before the failure is reported.
    stream.reset();
    fail(VoiceFailure::stream, QString::fromUtf8(e.what()));
  } catch (...) {
    stream.reset();
    fail(VoiceFailure::stream, QStringLiteral("unknown error"));
  }
  if (hooks.on_end) hooks.on_end();
  return sum;
}

}  // namespace velm
