/*
 * Turns one mono block into its output with no state kept between calls. voice_process_block
 * measures the block's level and zeroes it when the gate closes. Otherwise it runs the conversion
 * module, or linear-resampling pitch shift when there is no module or the module throws, and
 * finally applies gain with clipping to [-1, 1].
 */
#include "voice/voice_dsp.h"

#include <algorithm>
#include <cmath>

#include "outside/rvc.h"

namespace velm {

int voice_block_length(int sample_ms) {
  // 16000 * ms / 1000 is 16 * ms exactly; widened so no setting can overflow.
  return static_cast<int>(static_cast<long long>(VOICE_SAMPLE_RATE) * sample_ms / 1000);
}

// The sum is kept in double. The 1e-9 keeps log10 finite, so silence gives -180 dB and a
// full-scale square block (rms 1) gives about 0 dB.
double _rms_db(const float* x, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  const double rms = n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
  return 20.0 * std::log10(rms + 1e-9);
}

double _rms_db(const std::vector<float>& x) { return _rms_db(x.data(), x.size()); }

bool gate_closes(double level_db, int threshold_db) { return level_db < threshold_db; }

// Worked example, semitones 12: factor 2, so old_len 8 gives new_len 4 at positions 0, 7/3, 14/3
// and 7, and out[4..7] stay zero. With -12: factor 0.5 gives new_len 16 and step 7/15, and only
// the first 8 positions (0 up to 49/15) are kept.
std::vector<float> _pitch_shift(const std::vector<float>& x, int semitones) {
  if (semitones == 0) return x;
  const double factor = std::pow(2.0, semitones / 12.0);
  const std::size_t old_len = x.size();
  const auto new_len = static_cast<std::size_t>(static_cast<double>(old_len) / factor);

  std::vector<float> out(old_len, 0.0f);
  const std::size_t keep = std::min(new_len, old_len);
  if (keep == 0) return out;
  // new_len positions evenly spaced over [0, old_len - 1], both ends included; only the first
  // `keep` of them are needed.
  const double last = static_cast<double>(old_len - 1);
  const double step = new_len > 1 ? last / static_cast<double>(new_len - 1) : 0.0;
  for (std::size_t i = 0; i < keep; ++i) {
    // The final position is set exactly to old_len - 1 rather than i * step, so rounding cannot
    // miss the end. The branch below then copies the last sample, since there is no neighbour to
    // interpolate with.
    const double p = (new_len > 1 && i == new_len - 1) ? last : static_cast<double>(i) * step;
    const auto i0 = static_cast<std::size_t>(p);
    if (i0 + 1 >= old_len) {
      out[i] = x[old_len - 1];
      continue;
    }
    const double a = x[i0], b = x[i0 + 1];
    out[i] = static_cast<float>(a + (b - a) * (p - static_cast<double>(i0)));
  }
  return out;
}

// For example, volume 10 gives 1.0, 20 gives 2.0 and 0 silences the output.
double voice_gain(int volume) { return volume / 10.0; }

void apply_gain_and_clip(std::vector<float>& x, double gain) {
  for (float& v : x) v = static_cast<float>(std::clamp(static_cast<double>(v) * gain, -1.0, 1.0));
}

std::vector<float> voice_process_block(const std::vector<float>& x, const VoiceBlockParams& p,
                                       BlockPath* path) {
  // A gated block returns before the conversion is tried and skips the gain. The same pitch value
  // drives both the conversion and the fallback shift.
  if (gate_closes(_rms_db(x), p.threshold)) {
    if (path) *path = BlockPath::gated;
    return std::vector<float>(x.size(), 0.0f);
  }
  std::vector<float> y;
  BlockPath taken = BlockPath::shifted;
  bool converted = false;
  if (p.convert) {
    try {
      y = p.convert->infer(x, VOICE_SAMPLE_RATE, p.pitch);
      converted = true;
      taken = BlockPath::converted;
    } catch (...) {
      // The block is pitch-shifted instead; the next block tries the conversion again.
    }
  }
  if (!converted) y = _pitch_shift(x, p.pitch);
  apply_gain_and_clip(y, p.gain);
  if (path) *path = taken;
  return y;
}

}  // namespace velm
