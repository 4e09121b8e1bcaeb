// The voice worker's per-block work: level and gate, pitch shift, gain and clipping, on blocks of
// the default 150 ms (2400 samples) and the extremes of the block-length setting.
#include <benchmark/benchmark.h>
#include <cmath>
#include <vector>

#include "voice/voice_dsp.h"

namespace {

std::vector<float> voice_like(int n) {
  std::vector<float> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    x[i] = static_cast<float>(0.4 * std::sin(0.11 * i) + 0.2 * std::sin(0.037 * i + 1.0));
  return x;
}

// Gate, pitch shift and volume for one block; arguments: samples, semitones.
void BM_VoiceBlock(benchmark::State& state) {
  const std::vector<float> x = voice_like(static_cast<int>(state.range(0)));
  velm::VoiceBlockParams p;
  p.threshold = -30;
  p.pitch = static_cast<int>(state.range(1));
  p.gain = velm::voice_gain(12);
  for (auto _ : state) {
    std::vector<float> y = velm::voice_process_block(x, p);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VoiceBlock)
    ->ArgNames({"samples", "semitones"})
    ->Args({2400, 0})
    ->Args({2400, 5})
    ->Args({2400, -7})
    ->Args({2400, 12})
    ->Args({800, 5})
    ->Args({32000, 5})
    ->Unit(benchmark::kMicrosecond);

// A gated block: the level alone, then a block of zeros.
void BM_VoiceBlockGated(benchmark::State& state) {
  const std::vector<float> x(2400, 0.0f);
  velm::VoiceBlockParams p;
  p.pitch = 5;
  for (auto _ : state) {
    std::vector<float> y = velm::voice_process_block(x, p);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_VoiceBlockGated)->Unit(benchmark::kMicrosecond);

}  // namespace
