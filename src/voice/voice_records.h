#pragma once
// The voice changer's settings record, read from the voice tab by its getter.
#include <QString>
#include <optional>

namespace velm {

// The voice tab's getter sets all ten fields. A default-constructed record is the empty record
// the window gives before the tab exists: no field is set, and a missing device reads as "not
// chosen" (value_or(-1) is below 0).
struct VoiceSettings {
  std::optional<int> inp;         // input device index (-1: none to choose)
  std::optional<int> out;         // output device index (-1: none to choose)
  std::optional<int> gpu;         // position in the GPU choice ("CPU" last); nothing reads it
  std::optional<QString> mode;    // "AI Convert", "Pitch Convert" or "Raw Sound"
  std::optional<int> sample_ms;   // block length in ms, 50..2000
  std::optional<int> threshold;   // noise-gate level in dB, -60..0
  std::optional<int> volume;      // output gain in tenths, 0..20 (10 keeps the level)
  std::optional<int> pitch;       // semitones, -24..24
  std::optional<int> latency;     // extra delay in ms, 0..500; nothing reads it
  std::optional<QString> model;   // voice-conversion model path, trimmed; empty when blank

  // True when no field is set.
  bool empty() const {
    return !inp && !out && !gpu && !mode && !sample_ms && !threshold && !volume && !pitch &&
           !latency && !model;
  }
};

}  // namespace velm
