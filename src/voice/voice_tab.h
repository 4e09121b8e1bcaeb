#pragma once
// The voice-changer tab: devices, GPU, mode, numeric settings and the voice-conversion model.
// The builder creates the widgets; the window wires the start and stop buttons.
#include <QStringList>
#include <functional>

#include "voice/audio_devices.h"
#include "common/records.h"

class QLabel;
class QPushButton;
class QWidget;

namespace velm {

struct VoiceTabHandles {
  QWidget* page = nullptr;
  std::function<VoiceSettings()> get_voice_settings;
  QPushButton* start_btn = nullptr;
  QPushButton* stop_btn = nullptr;
  QLabel* status_lbl = nullptr;
};

// Where the tab takes its device and GPU lists from.
struct VoiceTabSources {
  std::function<AudioDeviceLists()> audio_devices = [] { return _enum_audio_devices(); };
  std::function<QStringList()> gpus = [] { return _enum_gpus(); };
};

// Builds the tab (GUI thread, once), asking the lists in force once each.
VoiceTabHandles _build_voice_tab();
VoiceTabHandles _build_voice_tab(const VoiceTabSources& sources);

// The lists _build_voice_tab() uses (tests install their own). Returns the previous sources.
VoiceTabSources set_voice_tab_sources(VoiceTabSources sources);

class ScopedVoiceTabSources final {
 public:
  explicit ScopedVoiceTabSources(VoiceTabSources s) : previous_(set_voice_tab_sources(std::move(s))) {}
  ~ScopedVoiceTabSources() { set_voice_tab_sources(std::move(previous_)); }
  ScopedVoiceTabSources(const ScopedVoiceTabSources&) = delete;
  ScopedVoiceTabSources& operator=(const ScopedVoiceTabSources&) = delete;

 private:
  VoiceTabSources previous_;
};

}  // namespace velm
