// Loading model files: the reader alone and the reader plus the XNNPACK network, for the shipped
// models and for files of up to 10 MB made to cost as much as the reader's limits let them (the
// biggest constants, the most operators and tensors, and refused files that reference one table or
// buffer over and over). A load must stay well under a second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "components/model_reader/net_builder.h"
#include "components/model_reader/tflite_model.h"
#include "support/tflite_writer.h"

namespace {

using namespace velm::fbwrite;
namespace tfl = velm::tflite;
using Spec = velm::fbwrite::ModelSpec;

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}


// One convolution whose filter fills about 9.4 MB of float32 (or 4.7 MB of float16 behind DEQUANTIZE).
std::vector<uint8_t> big_filter(bool half) {
  Spec s;
  const int x = s.tensor({1, 8, 8, 4096});
  const std::vector<int32_t> wshape = {64, 3, 3, 4096};
  const size_t n = 64 * 3 * 3 * 4096;
  int w;
  if (half) {
    const int w16 = s.tensor(wshape, raw(std::vector<uint16_t>(n, 0x3c00)), 1);
    w = s.tensor(wshape);
    s.ops.push_back({6, {w16}, {w}, nullptr});
  } else {
    w = s.tensor(wshape, raw(std::vector<float>(n, 0.5f)));
  }
  const int y = s.tensor({1, 6, 6, 64});
  s.ops.push_back({3, {x, w, -1}, {y}, conv_options()});
  s.inputs = {x};
  s.outputs = {y};
  return s.bytes();
}

// The most operators the reader takes: a chain of ADD and RELU on small tensors.
std::vector<uint8_t> most_operators() {
  Spec s;
  const int x = s.tensor({1, 4, 4, 8});
  int t = x;
  for (int i = 0; i < tfl::kMaxOperators; ++i) {
    const int y = s.tensor({1, 4, 4, 8});
    if (i % 2) {
      s.ops.push_back({0, {t, x}, {y}, nullptr});
    } else {
      s.ops.push_back({19, {t}, {y}, nullptr});
    }
    t = y;
  }
  s.inputs = {x};
  s.outputs = {t};
  return s.bytes();
}

// The most tensors the reader takes, each with a 580-byte name: 10 MB of tensor tables.
std::vector<uint8_t> most_tensors() {
  Spec s;
  const int x = s.tensor({1, 4, 4, 8});
  const int y = s.tensor({1, 4, 4, 8});
  s.ops.push_back({19, {x}, {y}, nullptr});
  while (s.tensors.size() < static_cast<size_t>(tfl::kMaxTensors)) s.tensor({1, 2, 3, 4}, {}, 0, std::string(580, 'n'));
  s.inputs = {x};
  s.outputs = {y};
  return s.bytes();
}

// One tensor table with a 9 MB name, or one 9 MB buffer, referenced by every tensor entry.
std::vector<uint8_t> shared(bool buffer) {
  Spec s;
  const int x = s.tensor({1, 4, 4, 8});
  const int y = s.tensor({1, 4, 4, 8});
  s.ops.push_back({19, {x}, {y}, nullptr});
  const int big = buffer ? s.tensor({2359296}, raw(std::vector<float>(2359296, 1.f)))
                         : s.tensor({1}, {}, 0, std::string(9 << 20, 'n'));
  s.inputs = {x};
  s.outputs = {y};
  return s.bytes([big](std::vector<FbP> tabs) {
    tabs.resize(static_cast<size_t>(tfl::kMaxTensors), tabs[big]);
    return tabs;
  });
}

const std::map<std::string, std::vector<uint8_t>>& files() {
  static const std::map<std::string, std::vector<uint8_t>> all = [] {
    std::map<std::string, std::vector<uint8_t>> f;
    for (const char* m : {"face_detection_full_range", "face_landmark", "selfie_segmentation_landscape"})
      f[m] = file_bytes(std::string(VELM_MODEL_DIR) + "/" + m + ".tflite");
    f["big_filter_f32"] = big_filter(false);
    f["big_filter_f16"] = big_filter(true);
    f["most_operators"] = most_operators();
    f["most_tensors"] = most_tensors();
    f["shared_name_refused"] = shared(false);
    f["shared_buffer_refused"] = shared(true);
    return f;
  }();
  return all;
}

void BM_Read(benchmark::State& state, const std::string& name) {
  const std::vector<uint8_t>& b = files().at(name);
  bool ok = true;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(tfl::Model::read(b));
    } catch (const tfl::ModelError&) {
      ok = false;
    }
  }
  state.counters["MB"] = static_cast<double>(b.size()) / 1e6;
  state.SetLabel(ok ? "read" : "refused");
}

void BM_Load(benchmark::State& state, const std::string& name) {
  const std::vector<uint8_t>& b = files().at(name);
  bool ok = true;
  for (auto _ : state) {
    try {
      tfl::Network net(tfl::Model::read(b));
      benchmark::DoNotOptimize(net.input_data());
    } catch (const tfl::ModelError&) {
      ok = false;
    }
  }
  state.counters["MB"] = static_cast<double>(b.size()) / 1e6;
  state.SetLabel(ok ? "built" : "refused");
}

const bool registered = [] {
  for (const char* n : {"face_detection_full_range", "face_landmark", "selfie_segmentation_landscape",
                        "big_filter_f32", "big_filter_f16", "most_operators", "most_tensors", "shared_name_refused",
                        "shared_buffer_refused"}) {
    benchmark::RegisterBenchmark((std::string("Read/") + n).c_str(), BM_Read, std::string(n))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Load/") + n).c_str(), BM_Load, std::string(n))
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
