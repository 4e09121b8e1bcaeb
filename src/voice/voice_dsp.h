#pragma once
// Signal processing of the voice changer: one block of mono samples at a time, no state kept
// between blocks. Samples are 32-bit floats in [-1, 1] at 16000 Hz.
#include <cstddef>
#include <vector>

namespace velm {

namespace outside {
class VoiceConversionModule;
}

inline constexpr int VOICE_SAMPLE_RATE = 16000;

// Samples in one block of `sample_ms` milliseconds: 16000 * sample_ms / 1000, truncated.
int voice_block_length(int sample_ms);

// Level of a block in dB: 20 * log10(rms + 1e-9). An all-zero (or empty) block gives -180.
double _rms_db(const float* x, std::size_t n);
double _rms_db(const std::vector<float>& x);

// The noise gate closes for a level strictly below the threshold; a level at it passes.
bool gate_closes(double level_db, int threshold_db);

// Pitch shift of one block by resampling: the block is played `2^(semitones/12)` times faster
// and kept at its length (silence appended when squeezed, the end dropped when stretched).
// Semitones 0 gives the block unchanged.
std::vector<float> _pitch_shift(const std::vector<float>& x, int semitones);

// Output gain of the volume setting in tenths (10 keeps the level).
double voice_gain(int volume);
// Multiplies every sample by `gain` and clips it to [-1, 1], in place.
void apply_gain_and_clip(std::vector<float>& x, double gain);

// What one block goes through, fixed for a run.
struct VoiceBlockParams {
  int threshold = -30;                          // gate level, dB
  int pitch = 0;                                // semitones, for the shift and the conversion
  double gain = 1.0;                            // output gain
  outside::VoiceConversionModule* convert = nullptr;  // the conversion, when the run uses one
};

// How a block was treated.
enum class BlockPath { gated, converted, shifted };

// One block from input to output: gate (a block of zeros of the input's length), else the
// conversion (its whole result; a conversion that throws falls back to the pitch shift) or the
// pitch shift, then gain and clipping. `path` tells which road the block took.
std::vector<float> voice_process_block(const std::vector<float>& x, const VoiceBlockParams& p,
                                       BlockPath* path = nullptr);

}  // namespace velm
