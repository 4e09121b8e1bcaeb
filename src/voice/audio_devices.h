#pragma once
// The voice tab's device and GPU lists, asked once while the tab is built. The audio library and
// the GPU query sit behind small seams so tests can hand in their own answers.
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velm {

struct AudioDeviceEntry {
  int index = -1;  // the device's index in the audio library's full device list
  QString name;
  bool operator==(const AudioDeviceEntry& o) const { return index == o.index && name == o.name; }
};

struct AudioDeviceLists {
  std::vector<AudioDeviceEntry> inputs;   // ascending index
  std::vector<AudioDeviceEntry> outputs;  // ascending index
};

// What the audio library reports: its host APIs in order and its full device list.
struct AudioHostApi {
  std::optional<QString> name;  // absent when the library gives none
};
struct AudioDeviceInfo {
  int host_api = -1;
  QString name;
  int max_input_channels = 0;
  int max_output_channels = 0;
};
struct AudioInventory {
  std::vector<AudioHostApi> host_apis;
  std::vector<AudioDeviceInfo> devices;
};

// An audio library that can be asked for its inventory. inventory() throws on any failure.
class AudioPlatform {
 public:
  virtual ~AudioPlatform() = default;
  virtual AudioInventory inventory() = 0;
};

// PortAudio: initialised for the listing and terminated right after.
class PortAudioPlatform final : public AudioPlatform {
 public:
  AudioInventory inventory() override;
};

// The host API to list: the first whose upper-cased name contains "MME", else 0.
int pick_host_api(const std::vector<AudioHostApi>& apis);
// The input and output devices of the picked host API, each in ascending device index.
AudioDeviceLists split_devices(const AudioInventory& inv);

// The devices of one host API of `platform`; two empty lists on any failure. Never fails.
AudioDeviceLists _enum_audio_devices(AudioPlatform& platform);
// The same with PortAudio.
AudioDeviceLists _enum_audio_devices();

// Where the GPU names come from.
struct GpuQuery {
  // Appends the CUDA device names in ordinal order; may throw part-way, keeping what it added.
  // This build has no CUDA device query: by default it adds nothing.
  std::function<void(QStringList&)> cuda_names;
  // The nvidia-smi program; empty: "nvidia-smi" looked up in the absolute PATH entries.
  QString nvidia_smi;
  int timeout_ms = 5000;
};

// The GPU names of an `nvidia-smi --query-gpu=name --format=csv,noheader` output: trimmed,
// non-empty lines in order; undecodable bytes are dropped.
QStringList parse_gpu_names(const std::string& output);

// GPU names for the voice tab's choice; the last entry is always "CPU". Never fails.
QStringList _enum_gpus(const GpuQuery& query);
QStringList _enum_gpus();

}  // namespace velm
