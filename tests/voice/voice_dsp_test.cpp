/*
 * Tests the voice signal steps one function at a time: block length, block level in decibels, the
 * gate, the pitch shift, the gain with clipping, and the whole block path that chains them. Small
 * helpers build the test signals and measure the results. The sine's frequency comes from the
 * tone's sign changes. The square wave's RMS equals its amplitude, so its level is known exactly.
 * The pitch-shift cases check one resampling rule: a block is squeezed or stretched to
 * 2^(-semitones/12) of its length, then cut or zero-filled back to its own size.
 */
#include "voice/voice_dsp.h"

#include <gtest/gtest.h>
#include <cmath>
#include <vector>

namespace velm {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The 0.3 radian phase keeps the first sample off zero, so the sign-change count in tone_hz does
// not depend on how a sample exactly at zero is treated.
std::vector<float> sine(std::size_t n, double hz, double amp = 1.0) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(amp * std::sin(2 * kPi * hz * i / VOICE_SAMPLE_RATE + 0.3));
  return x;
}

// Period of 16 samples, 8 at +amp then 8 at -amp. Every sample has magnitude amp, so the RMS is
// exactly amp: 0.01 gives -40 dB and 1.0 gives 0 dB.
std::vector<float> square(std::size_t n, float amp) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = (i / 8) % 2 ? -amp : amp;
  return x;
}

// Frequency of a tone over samples [0, len): half the sign changes per second.
double tone_hz(const std::vector<float>& x, std::size_t len) {
  int crossings = 0;
  for (std::size_t i = 1; i < len; ++i)
    if ((x[i - 1] < 0) != (x[i] < 0)) ++crossings;
  // Two crossings make one cycle. For example, 800 crossings over 16000 samples (one second) give
  // 400 Hz.
  return crossings / 2.0 / (static_cast<double>(len) / VOICE_SAMPLE_RATE);
}

// Returns one past the last non-zero sample, or 0 for an all-zero block. The shifted tests use it
// to see where the zero-filled tail begins.
std::size_t nonzero_prefix(const std::vector<float>& x) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i] != 0.0f) last = i + 1;
  return last;
}

TEST(VoiceDsp, BlockLengthIsSixteenSamplesPerMillisecond) {
  // At 16 samples per millisecond, 50 ms is 800 samples and 1230 ms is 19680.
  const std::pair<int, int> cases[] = {{50, 800}, {150, 2400}, {2000, 32000}, {60, 960}, {1230, 19680}};
  for (auto [ms, samples] : cases) EXPECT_EQ(voice_block_length(ms), samples) << ms;
}

TEST(VoiceDsp, LevelOfBlocks) {
  struct Case {
    const char* what;
    std::vector<float> x;
    double db;
    double tol;
  } cases[] = {
      {"silence", std::vector<float>(2400, 0.0f), -180.0, 1e-9},
      {"empty block", {}, -180.0, 1e-9},
      {"full-scale sine", sine(16000, 400.0), -3.0103, 0.01},
      {"constant 0.5", std::vector<float>(800, 0.5f), -6.0206, 1e-3},
      {"full-scale square", square(2400, 1.0f), 0.0, 1e-6},
      {"square at -40 dB", square(2400, 0.01f), -40.0, 1e-3},
  };
  // Silence and an empty block both give the -180 dB floor. 16000 samples of a 400 Hz sine hold
  // whole cycles, so the RMS is 1/sqrt(2), which is -3.0103 dB. A constant 0.5 gives 20*log10(0.5)
  // = -6.0206 dB.
  for (const Case& c : cases) EXPECT_NEAR(_rms_db(c.x), c.db, c.tol) << c.what;
}

TEST(VoiceDsp, GateClosesOnlyStrictlyBelowTheThreshold) {
  struct Case {
    double level;
    int threshold;
    bool closes;
  } cases[] = {
      {-30.0, -30, false},      {-30.000001, -30, true}, {-29.9, -30, false},
      {-180.0, -60, true},      {-60.0, -60, false},     {-60.5, -60, true},
      {0.0, 0, false},          {-0.0001, 0, true},      {-180.0, 0, true},
  };
  // Equal to the threshold keeps the gate open. Even -0.0001 under 0 dB closes it.
  for (const Case& c : cases)
    EXPECT_EQ(gate_closes(c.level, c.threshold), c.closes) << c.level << " vs " << c.threshold;
}

TEST(VoiceDsp, GateOnRealBlocks) {
  struct Case {
    const char* what;
    std::vector<float> x;
    int threshold;
    bool gated;
  } cases[] = {
      {"silence at -60", std::vector<float>(2400, 0.0f), -60, true},
      {"rms 1.0 at 0", square(2400, 1.0f), 0, false},
      {"rms 0.999 at 0", square(2400, 0.999f), 0, true},
      {"-40 dB at -60", square(2400, 0.01f), -60, false},
      {"-40 dB at -39", square(2400, 0.01f), -39, true},
      {"-40 dB at -41", square(2400, 0.01f), -41, false},
  };
  for (const Case& c : cases) {
    VoiceBlockParams p;
    p.threshold = c.threshold;
    // The path starts at the opposite of most outcomes, so the check proves voice_process_block
    // wrote it.
    BlockPath path = BlockPath::shifted;
    const std::vector<float> y = voice_process_block(c.x, p, &path);
    EXPECT_EQ(path == BlockPath::gated, c.gated) << c.what;
    ASSERT_EQ(y.size(), c.x.size()) << c.what;
    if (c.gated) {
      EXPECT_EQ(nonzero_prefix(y), 0u) << c.what;
    } else {
      // Default parameters are pitch 0 and gain 1, so an open gate must pass the block through bit
      // for bit. The "rms 0.999 at 0" case is gated because 20*log10(0.999) is about -0.0087 dB.
      EXPECT_EQ(y, c.x) << c.what;  // pitch 0, gain 1: unchanged
    }
  }
}

TEST(VoiceDsp, PitchShiftZeroReturnsTheBlockUnchanged) {
  const std::vector<float> x = sine(2400, 123.0, 0.7);
  EXPECT_EQ(_pitch_shift(x, 0), x);
}

// A block of ones keeps its ones for the first new_len samples: the squeezed length shows.
TEST(VoiceDsp, PitchShiftSqueezedLengthIsTruncated) {
  const std::vector<float> ones(2400, 1.0f);
  // The squeezed length is 2400 / 2^(semi/12), truncated. For +1 that is 2400/1.0595 = 2265.3, so
  // 2265; for +7 it is 2400/1.4983 = 1601.7, so 1601. Downward shifts stretch past 2400 and are
  // cut back to it, so every sample stays 1.
  const std::pair<int, std::size_t> cases[] = {{12, 1200}, {1, 2265}, {24, 600}, {7, 1601}, {-1, 2400}, {-12, 2400}};
  for (auto [semi, len] : cases) {
    const std::vector<float> y = _pitch_shift(ones, semi);
    ASSERT_EQ(y.size(), 2400u) << semi;
    EXPECT_EQ(nonzero_prefix(y), len) << semi;
    for (std::size_t i = 0; i < len; ++i) ASSERT_FLOAT_EQ(y[i], 1.0f) << semi << " at " << i;
  }
}

// A ramp is interpolated exactly: output i is the ramp at position i * (old_len-1)/(new_len-1).
TEST(VoiceDsp, PitchShiftInterpolatesLinearlyAtEvenlySpacedPositions) {
  std::vector<float> ramp(2400);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 4096.0f;
  struct Case {
    int semi;
    std::size_t new_len;
  } cases[] = {{12, 1200}, {-12, 4800}, {1, 2265}, {-1, 2542}, {5, 1797}};
  for (const Case& c : cases) {
    const std::vector<float> y = _pitch_shift(ramp, c.semi);
    const std::size_t keep = std::min<std::size_t>(c.new_len, 2400);
    const double step = 2399.0 / static_cast<double>(c.new_len - 1);
    for (std::size_t i = 0; i < keep; ++i)
      ASSERT_NEAR(y[i], i * step / 4096.0, 1e-5) << c.semi << " at " << i;
  }
  // The last squeezed position is the last sample itself.
  EXPECT_FLOAT_EQ(_pitch_shift(ramp, 12)[1199], ramp.back());
}

TEST(VoiceDsp, PitchShiftOfTinyBlocks) {
  // +12 halves a one-sample block to length 0, so the output is all zeros. Three samples halve to
  // one position, which reads sample 0. A stretched single sample is cut back to itself.
  EXPECT_EQ(_pitch_shift({0.5f}, 12), std::vector<float>({0.0f}));              // no position left
  EXPECT_EQ(_pitch_shift({0.5f, 0.2f, 0.1f}, 12), std::vector<float>({0.5f, 0.0f, 0.0f}));  // one: position 0
  EXPECT_EQ(_pitch_shift({0.25f}, -12), std::vector<float>({0.25f}));
  EXPECT_TRUE(_pitch_shift({}, 5).empty());
}

// A tone comes out at its frequency times 2^(semitones/12) over the samples it still fills.
TEST(VoiceDsp, PitchShiftMovesAToneByTheSemitones) {
  const std::size_t n = 32000;
  const double f = 440.0;
  const std::vector<float> x = sine(n, f);
  for (int semi : {12, -12, 1, -1, 7, -5, 24, -24}) {
    const double factor = std::pow(2.0, semi / 12.0);
    const std::vector<float> y = _pitch_shift(x, semi);
    ASSERT_EQ(y.size(), n);
    // An upward shift fills only the first n/factor samples. Measuring over the zero tail would
    // lower the counted frequency.
    const std::size_t filled = semi > 0 ? static_cast<std::size_t>(n / factor) : n;
    EXPECT_NEAR(tone_hz(y, filled), f * factor, f * factor * 0.01) << semi;
    EXPECT_LE(nonzero_prefix(y), filled) << semi;
  }
}

TEST(VoiceDsp, PlusTwelveSqueezesTheBlockIntoItsFirstHalfMinusTwelveStretchesItsFirstHalf) {
  // 2400 samples are 0.15 s, so 200 Hz makes 30 cycles.
  const std::vector<float> x = sine(2400, 200.0);  // 30 cycles per block
  const std::vector<float> up = _pitch_shift(x, 12);
  EXPECT_NEAR(tone_hz(up, 1200), 400.0, 8.0);
  for (std::size_t i = 1200; i < 2400; ++i) ASSERT_EQ(up[i], 0.0f) << i;
  const std::vector<float> down = _pitch_shift(x, -12);
  EXPECT_NEAR(tone_hz(down, 2400), 100.0, 8.0);
  // The stretched block ends where the input's first half ended.
  EXPECT_NEAR(down.back(), x[1199] + (x[1200] - x[1199]) * (2399.0 * 2399.0 / 4799.0 - 1199.0), 1e-4);
}

TEST(VoiceDsp, GainOfTheVolumeSetting) {
  const std::pair<int, double> cases[] = {{0, 0.0}, {10, 1.0}, {20, 2.0}, {7, 0.7}, {15, 1.5}};
  // The gain is the volume setting divided by 10.
  for (auto [vol, gain] : cases) EXPECT_DOUBLE_EQ(voice_gain(vol), gain) << vol;
}

TEST(VoiceDsp, GainScalesAndClips) {
  const std::vector<float> x = {0.3f, -0.3f, 0.6f, -0.7f, 1.0f, -1.0f, 0.0f};
  struct Case {
    double gain;
    std::vector<float> y;
  } cases[] = {
      {0.0, {0, 0, 0, 0, 0, 0, 0}},
      {1.0, {0.3f, -0.3f, 0.6f, -0.7f, 1.0f, -1.0f, 0.0f}},
      {2.0, {0.6f, -0.6f, 1.0f, -1.0f, 1.0f, -1.0f, 0.0f}},
      {0.5, {0.15f, -0.15f, 0.3f, -0.35f, 0.5f, -0.5f, 0.0f}},
  };
  // Each sample is multiplied by the gain and then clipped to [-1, 1]. With gain 2, 0.6 becomes
  // 1.2 and is clipped to 1.0, and -0.7 becomes -1.0.
  for (const Case& c : cases) {
    std::vector<float> y = x;
    apply_gain_and_clip(y, c.gain);
    ASSERT_EQ(y.size(), c.y.size());
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], c.y[i], 1e-6) << c.gain << " at " << i;
  }
}

TEST(VoiceDsp, BlockGoesThroughShiftThenGain) {
  // At amplitude 0.6 the sine is far above the -60 threshold, so the gate stays open and the shift
  // path runs.
  const std::vector<float> x = sine(2400, 300.0, 0.6);
  VoiceBlockParams p;
  p.threshold = -60;
  p.pitch = 12;
  p.gain = 2.0;
  BlockPath path = BlockPath::gated;
  const std::vector<float> y = voice_process_block(x, p, &path);
  EXPECT_EQ(path, BlockPath::shifted);
  std::vector<float> want = _pitch_shift(x, 12);
  apply_gain_and_clip(want, 2.0);
  EXPECT_EQ(y, want);
  float peak = 0;
  for (float v : y) peak = std::max(peak, std::abs(v));
  EXPECT_FLOAT_EQ(peak, 1.0f);  // 0.6 doubled is clipped
}

}  // namespace
}  // namespace velm
