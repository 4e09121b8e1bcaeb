#pragma once
// The voice worker: a full-duplex audio stream read and written block by block, each block gated,
// converted or pitch-shifted and scaled. The audio library sits behind a small interface so tests
// can run the worker on scripted blocks; the real one is PortAudio.
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "common/records.h"

namespace velm {

namespace outside {
class VoiceConversionModule;
}

// A started full-duplex stream, one channel each way, 32-bit floats. read/write/close throw
// std::runtime_error with the library's text; destroying an open stream stops and closes it.
class DuplexStream {
 public:
  virtual ~DuplexStream() = default;
  virtual void read(float* x, int frames) = 0;          // one whole block, blocking
  virtual void write(const float* y, int frames) = 0;   // blocking
  virtual void close() = 0;                              // stop and close
};

// An audio library for one worker run. ready() makes it ready (false: not available); open()
// opens and starts a duplex stream or throws std::runtime_error.
class VoiceAudio {
 public:
  virtual ~VoiceAudio() = default;
  virtual bool ready() = 0;
  virtual std::unique_ptr<DuplexStream> open(int input_device, int output_device, int sample_rate,
                                             int frames_per_buffer) = 0;
};

// PortAudio: ready() initialises the library once for the whole process (the first call that
// needs it); shutdown_voice_audio() terminates it when no worker runs any more.
class PortAudioVoiceAudio final : public VoiceAudio {
 public:
  PortAudioVoiceAudio() = default;
  ~PortAudioVoiceAudio() override;
  PortAudioVoiceAudio(const PortAudioVoiceAudio&) = delete;
  PortAudioVoiceAudio& operator=(const PortAudioVoiceAudio&) = delete;
  bool ready() override;
  std::unique_ptr<DuplexStream> open(int input_device, int output_device, int sample_rate,
                                     int frames_per_buffer) override;

 private:
  bool initialised_ = false;
};

// PortAudio's initialisation count and its list of open streams are not guarded by the library:
// every initialise, terminate, open and close in the process (voice workers and the device
// listing alike) goes through this one lock.
std::mutex& portaudio_mutex();

// Terminates PortAudio if a worker initialised it. Only when no voice worker runs.
void shutdown_voice_audio();

// The audio library each worker run gets; tests install their own. Returns the previous one.
using VoiceAudioFactory = std::function<std::unique_ptr<VoiceAudio>()>;
VoiceAudioFactory set_voice_audio_factory(VoiceAudioFactory factory);
std::unique_ptr<VoiceAudio> make_voice_audio();

class ScopedVoiceAudio final {
 public:
  explicit ScopedVoiceAudio(VoiceAudioFactory f) : previous_(set_voice_audio_factory(std::move(f))) {}
  ~ScopedVoiceAudio() { set_voice_audio_factory(std::move(previous_)); }
  ScopedVoiceAudio(const ScopedVoiceAudio&) = delete;
  ScopedVoiceAudio& operator=(const ScopedVoiceAudio&) = delete;

 private:
  VoiceAudioFactory previous_;
};

// Why a run ended on its own.
enum class VoiceFailure {
  none,
  audio_library,  // the audio library is not available
  stream,         // the stream could not be opened, read, written or closed
};

// What the worker tells its owner, from the worker thread.
struct VoiceWorkerHooks {
  std::function<bool()> running;                        // read before each block
  std::function<void()> on_converting;                  // the stream is about to open
  std::function<void(VoiceFailure, const QString& error)> on_failure;
  std::function<void()> on_end;                         // clears the run flag: the last step
  std::function<outside::VoiceConversionModule*()> find_conversion;  // already-loaded module
};

// How a run went.
struct VoiceRunSummary {
  int blocks = 0;     // blocks read and written
  int gated = 0;      // of which gated
  int converted = 0;  // of which the conversion changed
  VoiceFailure failure = VoiceFailure::none;
  QString error;      // the error's own text (stream failures)
};

// The status text of a failure: the audio library's translated text, or "❌ " and the error.
QString voice_failure_text(VoiceFailure kind, const QString& error);

// Settings the worker uses, with the tab's defaults for fields a record lacks.
struct VoiceRunConfig {
  int inp = -1, out = -1;
  int block = 2400;
  int threshold = -30;
  int pitch = 0;
  double gain = 1.0;
  QString mode = QStringLiteral("AI Convert");
  QString model;
};
VoiceRunConfig voice_run_config(const VoiceSettings& s);

// The conversion is used only in "AI Convert" with a model path and a module already loaded.
bool voice_wants_conversion(const VoiceRunConfig& c);

// One run of the worker on the calling thread, until `running` gives false or the audio fails.
VoiceRunSummary run_voice_worker(const VoiceSettings& settings, VoiceAudio& audio,
                                 const VoiceWorkerHooks& hooks);

// The conversion module named "rvc" when something in the process already bound it.
outside::VoiceConversionModule* find_loaded_conversion();

}  // namespace velm

#include "voice/voice_link.h"

namespace velm {

// Body of the "VoiceWorker" thread for start number `run` of the window behind `link`: runs on
// the PortAudio (or test) audio until the window's flag is cleared, a newer start replaces it, the
// window goes away, or the audio fails. Status texts reach the window through its _run_on_ui.
void _voice_worker(VoiceSettings settings, std::shared_ptr<VoiceLink::Shared> link, std::uint64_t run);

// Voice worker threads of the whole process: how many still run, and a bounded wait for all of
// them (before the program leaves main).
int voice_workers_running();
bool voice_workers_wait_all(int ms);

}  // namespace velm
