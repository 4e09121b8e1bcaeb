// The voice worker's audio on PortAudio: a blocking full-duplex stream, one channel each way.
#include <portaudio.h>

#include <mutex>
#include <string>

#include "voice/voice_worker.h"

namespace velm {
// One mutex for every PortAudio call that initialises or terminates the library or opens, starts,
// stops, aborts or closes a stream. It is a function-local static, so it is built on first use
// from whichever thread gets there first.
std::mutex& portaudio_mutex() {
  static std::mutex m;
  return m;
}

namespace {

// Builds the exception text from PortAudio's text for the code, then the host's own message in
// parentheses (only for paUnanticipatedHostError, and only when that message is non-empty), then
// the numeric code in brackets.
std::runtime_error pa_error(const char* what, PaError e) {
  std::string text = std::string(what) + ": " + Pa_GetErrorText(e);
  if (e == paUnanticipatedHostError) {
    const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
    if (host && host->errorText && *host->errorText) text += std::string(" (") + host->errorText + ")";
  }
  text += " [PaErrorCode " + std::to_string(e) + "]";
  return std::runtime_error(text);
}

// Owns one opened and started stream. The destructor aborts and closes it unless close() has
// already taken it, so the stream is released once whichever way the object ends. Copying is
// deleted so two objects can never close the same stream.
class PortAudioDuplex final : public DuplexStream {
 public:
  explicit PortAudioDuplex(PaStream* s) : s_(s) {}
  ~PortAudioDuplex() override {
    if (!s_) return;
    std::lock_guard<std::mutex> lock(portaudio_mutex());
    Pa_AbortStream(s_);
    Pa_CloseStream(s_);
  }
  PortAudioDuplex(const PortAudioDuplex&) = delete;
  PortAudioDuplex& operator=(const PortAudioDuplex&) = delete;

  // A blocking read of `frames` mono samples. An input overflow (samples lost before this read) is
  // accepted and every other error throws. Reads and writes run without the mutex.
  void read(float* x, int frames) override {
    const PaError e = Pa_ReadStream(s_, x, static_cast<unsigned long>(frames));
    if (e != paNoError && e != paInputOverflowed) throw pa_error("Error reading stream", e);
  }
  void write(const float* y, int frames) override {
    const PaError e = Pa_WriteStream(s_, y, static_cast<unsigned long>(frames));
    if (e != paNoError && e != paOutputUnderflowed) throw pa_error("Error writing stream", e);
  }
  // s_ is cleared before stopping, so the destructor does nothing afterwards even when stop or
  // close throws. Both calls always run before any error is reported, and a stop error is reported
  // ahead of a close error.
  void close() override {
    if (!s_) return;
    PaStream* s = s_;
    s_ = nullptr;
    std::lock_guard<std::mutex> lock(portaudio_mutex());
    const PaError stop = Pa_StopStream(s);
    const PaError close = Pa_CloseStream(s);
    if (stop != paNoError) throw pa_error("Error stopping stream", stop);
    if (close != paNoError) throw pa_error("Error closing stream", close);
  }

 private:
  PaStream* s_;
};

// Mono float32 parameters for one direction, using the device's default high latency. An index
// with no device info throws as an invalid device.
PaStreamParameters channel(int device, bool input) {
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  if (!info) throw pa_error("Error opening stream", paInvalidDevice);
  PaStreamParameters p{};
  p.device = device;
  p.channelCount = 1;
  p.sampleFormat = paFloat32;
  p.suggestedLatency = input ? info->defaultHighInputLatency : info->defaultHighOutputLatency;
  p.hostApiSpecificStreamInfo = nullptr;
  return p;
}

}  // namespace

// PortAudio is initialised once for the process, by the first worker that needs it, and
// terminated only when the program ends (after every worker): initialising and terminating it
// on each worker's own thread is not allowed by the library.
static bool g_pa_initialised = false;  // guarded by portaudio_mutex()

PortAudioVoiceAudio::~PortAudioVoiceAudio() = default;

// initialised_ remembers success for this instance, so later calls skip the lock. A failed
// Pa_Initialize leaves the global flag false, so the next call on any instance tries again.
bool PortAudioVoiceAudio::ready() {
  if (initialised_) return true;
  std::lock_guard<std::mutex> lock(portaudio_mutex());
  if (!g_pa_initialised) g_pa_initialised = Pa_Initialize() == paNoError;
  initialised_ = g_pa_initialised;
  return initialised_;
}

// Does nothing when the library was never initialised. Resetting the flag lets a later ready()
// initialise it again.
void shutdown_voice_audio() {
  std::lock_guard<std::mutex> lock(portaudio_mutex());
  if (!g_pa_initialised) return;
  Pa_Terminate();
  g_pa_initialised = false;
}

// Both indices are range-checked against the device count before their info is read, all under the
// lock. If starting fails, the opened stream is closed before the throw so it is not left open.
std::unique_ptr<DuplexStream> PortAudioVoiceAudio::open(int input_device, int output_device,
                                                        int sample_rate, int frames_per_buffer) {
  std::lock_guard<std::mutex> lock(portaudio_mutex());
  if (input_device < 0 || input_device >= Pa_GetDeviceCount() || output_device < 0 ||
      output_device >= Pa_GetDeviceCount())
    throw pa_error("Error opening stream", paInvalidDevice);
  const PaStreamParameters in = channel(input_device, true);
  const PaStreamParameters out = channel(output_device, false);
  PaStream* s = nullptr;
  PaError e = Pa_OpenStream(&s, &in, &out, sample_rate, static_cast<unsigned long>(frames_per_buffer),
                            paNoFlag, nullptr, nullptr);
  if (e != paNoError) throw pa_error("Error opening stream", e);
  e = Pa_StartStream(s);
  if (e != paNoError) {
    Pa_CloseStream(s);
    throw pa_error("Error starting stream", e);
  }
  return std::make_unique<PortAudioDuplex>(s);
}

}  // namespace velm
