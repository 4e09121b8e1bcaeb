#include "voice/audio_devices.h"

#include <QStandardPaths>
#include <cstdlib>
#include <dlfcn.h>
#include <portaudio.h>
#include <stdexcept>

#include "common/child_process.h"
#include "common/nested_hold.h"
#include "voice/voice_worker.h"

namespace velm {
namespace {

// The sound libraries under PortAudio (ALSA, JACK) write their own complaints to the terminal
// while PortAudio asks them for devices: missing cards, a JACK server that is not running. Those
// are expected answers of a listing, so for its duration both libraries' error reporters are
// turned into no-ops, and JACK is told not to start a server of its own. The hooks are looked up
// in the libraries PortAudio already loaded; a library that is not there is left alone.
using AlsaErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
using AlsaSetHandler = int (*)(AlsaErrorHandler);
using JackCallback = void (*)(const char*);
using JackSetFunction = void (*)(JackCallback);

void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}
void jack_quiet(const char*) {}

class QuietSoundLibraries final {
 public:
  QuietSoundLibraries() {
    hold().take([] {
      ::setenv("JACK_NO_START_SERVER", "1", 0);
      if (auto set = alsa_setter()) set(alsa_quiet);
      // JACK keeps its reporters in two exported pointers; they are saved here and put back after.
      for (Jack& j : jack()) {
        j.current = reinterpret_cast<JackCallback*>(::dlsym(RTLD_DEFAULT, j.variable));
        j.set = reinterpret_cast<JackSetFunction>(::dlsym(RTLD_DEFAULT, j.setter));
        if (j.current && j.set) {
          j.saved = *j.current;
          j.set(jack_quiet);
        }
      }
    });
  }
  ~QuietSoundLibraries() {
    hold().give_back([] {
      if (auto set = alsa_setter()) set(nullptr);  // ALSA's own reporter again
      for (Jack& j : jack())
        if (j.current && j.set && j.saved) j.set(j.saved);
    });
  }
  QuietSoundLibraries(const QuietSoundLibraries&) = delete;
  QuietSoundLibraries& operator=(const QuietSoundLibraries&) = delete;

 private:
  struct Jack {
    const char* variable;
    const char* setter;
    JackCallback* current = nullptr;
    JackSetFunction set = nullptr;
    JackCallback saved = nullptr;
  };
  static AlsaSetHandler alsa_setter() {
    return reinterpret_cast<AlsaSetHandler>(::dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"));
  }
  static NestedHold& hold() {
    static NestedHold h;
    return h;
  }
  static Jack (&jack())[2] {
    static Jack j[2] = {{"jack_error_callback", "jack_set_error_function"},
                        {"jack_info_callback", "jack_set_info_function"}};
    return j;
  }
};

// Pa_Initialize / Pa_Terminate around one listing; PortAudio counts the pairs, so a stream
// opened elsewhere keeps the library alive. The session holds the process's PortAudio lock, so a
// listing never runs beside a voice worker's open or close.
class PortAudioSession final {
 public:
  PortAudioSession() : lock_(portaudio_mutex()) {
    const PaError e = Pa_Initialize();
    if (e != paNoError) throw std::runtime_error(Pa_GetErrorText(e));
  }
  ~PortAudioSession() { Pa_Terminate(); }
  PortAudioSession(const PortAudioSession&) = delete;
  PortAudioSession& operator=(const PortAudioSession&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

// Appends the code point of a valid UTF-8 sequence at `i` and returns its length, or 0 when the
// bytes there do not form one (overlong forms, surrogates and values above U+10FFFF included).
int decode_one(const std::string& s, size_t i, QString& out) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  int len;
  char32_t cp;
  if (c < 0x80) {
    out += QChar(c);
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  out += QString::fromUcs4(&cp, 1);
  return len;
}

// "nvidia-smi" on the program search path; relative and empty PATH entries are skipped, as in
// the start-up GPU discovery, so a program in the working folder is never picked up.
QString find_nvidia_smi() { return QString::fromStdString(find_program("nvidia-smi")); }

QString utf8_dropping_invalid(const std::string& s) {
  QString out;
  size_t i = 0;
  while (i < s.size()) {
    const int n = decode_one(s, i, out);
    i += n > 0 ? static_cast<size_t>(n) : 1;
  }
  return out;
}

}  // namespace

AudioInventory PortAudioPlatform::inventory() {
  const QuietSoundLibraries quiet;
  PortAudioSession session;
  AudioInventory inv;
  const PaHostApiIndex apis = Pa_GetHostApiCount();
  if (apis < 0) throw std::runtime_error(Pa_GetErrorText(apis));
  for (PaHostApiIndex i = 0; i < apis; ++i) {
    const PaHostApiInfo* info = Pa_GetHostApiInfo(i);
    if (!info) throw std::runtime_error("host API query failed");
    AudioHostApi a;
    if (info->name) a.name = QString::fromUtf8(info->name);
    inv.host_apis.push_back(a);
  }
  const PaDeviceIndex devices = Pa_GetDeviceCount();
  if (devices < 0) throw std::runtime_error(Pa_GetErrorText(devices));
  for (PaDeviceIndex i = 0; i < devices; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (!info) throw std::runtime_error("device query failed");
    inv.devices.push_back({info->hostApi, QString::fromUtf8(info->name ? info->name : ""),
                           info->maxInputChannels, info->maxOutputChannels});
  }
  return inv;
}

int pick_host_api(const std::vector<AudioHostApi>& apis) {
  for (size_t i = 0; i < apis.size(); ++i)
    if (apis[i].name && apis[i].name->toUpper().contains("MME")) return static_cast<int>(i);
  return 0;
}

AudioDeviceLists split_devices(const AudioInventory& inv) {
  const int api = pick_host_api(inv.host_apis);
  AudioDeviceLists lists;
  for (size_t i = 0; i < inv.devices.size(); ++i) {
    const AudioDeviceInfo& d = inv.devices[i];
    if (d.host_api == api && d.max_input_channels > 0)
      lists.inputs.push_back({static_cast<int>(i), d.name});
  }
  for (size_t i = 0; i < inv.devices.size(); ++i) {
    const AudioDeviceInfo& d = inv.devices[i];
    if (d.host_api == api && d.max_output_channels > 0)
      lists.outputs.push_back({static_cast<int>(i), d.name});
  }
  return lists;
}

AudioDeviceLists _enum_audio_devices(AudioPlatform& platform) {
  try {
    return split_devices(platform.inventory());
  } catch (...) {
    return {};
  }
}

AudioDeviceLists _enum_audio_devices() {
  PortAudioPlatform pa;
  return _enum_audio_devices(pa);
}

QStringList parse_gpu_names(const std::string& output) {
  const QString text = utf8_dropping_invalid(output).trimmed();
  QStringList names;
  // Lines end at CR, LF or CR LF.
  QString line;
  auto flush = [&] {
    const QString n = line.trimmed();
    if (!n.isEmpty()) names << n;
    line.clear();
  };
  for (int i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == '\r') {
      flush();
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      flush();
    } else {
      line += c;
    }
  }
  flush();
  return names;
}

QStringList _enum_gpus(const GpuQuery& query) {
  QStringList gpus;
  try {
    if (query.cuda_names) query.cuda_names(gpus);
  } catch (...) {
    // Names added before the failure stay.
  }
  if (gpus.isEmpty()) {
    try {
      const QString program = query.nvidia_smi.isEmpty()
                                  ? find_nvidia_smi() : query.nvidia_smi;
      if (!program.isEmpty()) {
        const ChildResult r = run_child(
            {program.toStdString(), "--query-gpu=name", "--format=csv,noheader"}, query.timeout_ms);
        if (r.started && !r.timed_out && r.exited && r.exit_code == 0) gpus = parse_gpu_names(r.out);
      }
    } catch (...) {
      gpus.clear();
    }
  }
  gpus << "CPU";
  return gpus;
}

QStringList _enum_gpus() { return _enum_gpus(GpuQuery{}); }

}  // namespace velm
