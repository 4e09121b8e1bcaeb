#pragma once
// The voice-conversion module. The window never loads it: the voice worker uses it only when
// something else in the process already bound it (Registry::find_bound).
#include <QObject>
#include <vector>

namespace velm::outside {

inline constexpr const char* kRvcName = "rvc";

class VoiceConversionModule {
 public:
  virtual ~VoiceConversionModule() = default;
  // Converts one block of mono float samples; the result replaces the block. Throws on failure.
  virtual std::vector<float> infer(const std::vector<float>& block, int sample_rate, double semitones) = 0;
};

}  // namespace velm::outside

#define VELM_RVC_IID "org.velmora.VoiceConversionModule/1"
Q_DECLARE_INTERFACE(velm::outside::VoiceConversionModule, VELM_RVC_IID)
