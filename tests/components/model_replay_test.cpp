// Every saved fuzz input (the seed corpora and the files that once crashed a loader) through every
// way the program loads a model, without libFuzzer: each is accepted or refused with a ModelError,
// and nothing else escapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <typeinfo>

#include "components/model_reader/face_nets.h"
#include "components/model_reader/tflite_model.h"
#include "fuzz/entries.h"

namespace velm::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = VELM_FUZZ_DIR;

std::vector<uint8_t> bytes_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() != ".md") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

const char* outcome_name(Outcome o) { return o == Outcome::Accepted ? "accepted" : "refused"; }

// Runs one input through one entry; a failure names the file, the entry and what escaped.
Outcome replay(const Target& t, const fs::path& file) {
  const std::vector<uint8_t> b = bytes_of(file);
  try {
    return t.run(b.data(), b.size());
  } catch (const std::exception& e) {
    ADD_FAILURE() << file.filename() << " through " << t.name << ": " << typeid(e).name() << " escaped: " << e.what();
  } catch (...) {
    ADD_FAILURE() << file.filename() << " through " << t.name << ": a non-standard exception escaped";
  }
  return Outcome::Refused;
}

TEST(ModelReplay, EverySavedInputIsAcceptedOrRefusedByEveryEntry) {
  std::vector<fs::path> inputs = files_under(kFuzzDir / "corpus");
  const std::vector<fs::path> crashes = files_under(kFuzzDir / "regressions");
  ASSERT_GE(crashes.size(), 30u);
  inputs.insert(inputs.end(), crashes.begin(), crashes.end());
  for (const fs::path& f : inputs)
    for (const Target& t : targets()) replay(t, f);
}

// The seeds reach past the checks: each is a model its own target loads (the builder's seed of an
// operator the builder does not know excepted).
TEST(ModelReplay, SeedsAreLoadedByTheirTarget) {
  for (const Target& t : targets()) {
    const std::vector<fs::path> seeds = files_under(kFuzzDir / "corpus" / t.name);
    EXPECT_FALSE(seeds.empty()) << t.name;
    for (const fs::path& f : seeds) {
      const bool unknown = f.stem() == "unknown_operator" && std::string(t.name) != "reader";
      EXPECT_EQ(outcome_name(replay(t, f)), std::string(unknown ? "refused" : "accepted"))
          << f.filename() << " through " << t.name;
    }
  }
}

// One changed integer in a model file is the simplest corruption: every 4-byte field of every
// builder seed set to each of a few hostile values, and every byte to 0xff, goes through the
// reader and the builder and is accepted or refused, nothing else.
TEST(ModelReplay, EveryOneIntegerPatchOfASeedIsAcceptedOrRefused) {
  const Target& builder = targets()[1];
  ASSERT_EQ(std::string(builder.name), "builder");
  const int32_t values[] = {0, -1, 2, 3, 4096, 65536, INT32_MAX, INT32_MIN};
  size_t runs = 0, accepted = 0;
  for (const fs::path& f : files_under(kFuzzDir / "corpus" / "builder")) {
    const std::vector<uint8_t> seed = bytes_of(f);
    auto run = [&](const std::vector<uint8_t>& b, size_t at) {
      ++runs;
      try {
        accepted += builder.run(b.data(), b.size()) == Outcome::Accepted;
      } catch (const std::exception& e) {
        ADD_FAILURE() << f.filename() << " patched at " << at << ": " << typeid(e).name() << " escaped: " << e.what();
      }
    };
    for (size_t at = 0; at + 4 <= seed.size(); at += 4)
      for (int32_t v : values) {
        std::vector<uint8_t> b = seed;
        std::memcpy(b.data() + at, &v, 4);
        if (b != seed) run(b, at);
      }
    for (size_t at = 0; at < seed.size(); ++at) {
      std::vector<uint8_t> b = seed;
      b[at] = 0xff;
      if (b != seed) run(b, at);
    }
  }
  EXPECT_GT(runs, 10000u);
  EXPECT_GT(accepted, 0u);  // patched weights and names still make models
}

// Each crash input is refused, for the reason the file was made to show.
TEST(ModelReplay, CrashInputsAreRefusedWithTheirReason) {
  const std::map<std::string, std::string> reasons = {
      {"concat_axis_7", "operator 1 (CONCATENATION): has an axis of 7 (-4 to 3 allowed)"},
      {"concat_axis_minus9", "operator 1 (CONCATENATION): has an axis of -9"},
      {"conv_dilation_overflow", "operator 0 (CONV_2D): has a dilation of 1073741824 (1 to 32 allowed)"},
      {"conv_output_not_4d", "operator 0 (CONV_2D): its output [1, 2] is not 4-dimensional"},
      {"conv_stride_negative", "operator 0 (CONV_2D): has a stride of -2"},
      {"conv_stride_overflow", "operator 0 (CONV_2D): has a stride of 1073741824"},
      {"depthwise_output_not_4d", "operator 0 (DEPTHWISE_CONV_2D): its output [2] is not 4-dimensional"},
      {"dequantize_output_256_gib", "tensor 2 \"t2\" has a shape of too many elements: [1, 65536, 65536, 16]"},
      {"dequantize_output_larger_than_input",
       "operator 0 (DEQUANTIZE): turns a constant of shape [2, 1, 1, 2] into an output of shape [2, 3, 3, 2]"},
      {"dequantize_output_minus1", "operator 0 (DEQUANTIZE): output 0 names tensor -1, which does not exist"},
      {"detector_heads_huge", "has a shape of too many elements: [1, 40000, 40000, 2]"},
      {"detector_heads_mismatch", "not a face detector (outputs must be boxes [1,896,16] and scores [1,896,1])"},
      {"filter_channels_after_dequantize", "operator 1 (CONV_2D): has a filter for 3 channels on an input of 2"},
      {"filter_dimension_negative", "tensor 1 \"t1\" has a dimension of -1 in its shape [-1, 3, 3, 4]"},
      {"filter_dimension_zero", "tensor 1 \"t1\" has a dimension of 0 in its shape [0, 3, 3, 4]"},
      {"filter_shape_wraps_to_zero", "has a shape of too many elements: [4, 1073741824, 1073741824, 4]"},
      {"hard_swish_without_input", "operator 0 (HARD_SWISH): has 0 inputs where it takes 1"},
      {"logistic_without_input", "operator 0 (LOGISTIC): has 0 inputs where it takes 1"},
      {"max_pool_output_not_4d", "operator 0 (MAX_POOL_2D): its output [1, 8] is not 4-dimensional"},
      {"model_input_minus1", "the model's inputs name tensor -1, which does not exist"},
      {"model_output_minus1", "the model's outputs name tensor -1, which does not exist"},
      {"pad_huge", "has a shape of too many elements: [1, 2147483003, 3, 2]"},
      {"pad_negative", "has a dimension of -2 in its shape [1, -2, 3, 2]"},
      {"pool_window_negative", "operator 0 (AVERAGE_POOL_2D): has a window height of -7"},
      {"relu6_without_input", "operator 0 (RELU6): has 0 inputs where it takes 1"},
      {"relu_input_minus1", "operator 0 (RELU): lacks input 0"},
      {"relu_without_input", "operator 0 (RELU): has 0 inputs where it takes 1"},
      {"resize_bilinear_without_input", "operator 0 (RESIZE_BILINEAR): has 0 inputs where it takes 2"},
      {"shared_buffer_amplified", "refers to the same data over and over"},
      {"shared_name_amplified", "refers to the same data over and over"},
      {"transpose_conv_output_not_4d", "operator 0 (Convolution2DTransposeBias): its output [4, 4] is not 4-dimensional"},
      {"transpose_conv_short_options", "operator 0 (Convolution2DTransposeBias): has 4 bytes of options where it needs 12"},
      {"transpose_conv_stride_overflow", "operator 0 (Convolution2DTransposeBias): has a stride of 1073741824"},
      {"max_pool_window_1024_over_64",
       "operator 0 (MAX_POOL_2D): its window 1024x1024 is larger than its input [1, 64, 64, 1] padded by at most its "
       "own size on each side"},
      {"average_pool_window_4096_over_64", "operator 0 (AVERAGE_POOL_2D): its window 4096x4096 is larger than its input"},
      {"depthwise_9x9_over_512_eight_times",
       "operator 0 (DEPTHWISE_CONV_2D): asks for 21233664 window positions (output pixels x window), more than "
       "16777216 for one operator"},
  };
  // Valid models that crashed the network builder: they build now.
  const std::vector<std::string> builds = {"unused_gate_outputs", "unused_head_outputs", "unused_relu_output"};
  const std::vector<fs::path> crashes = files_under(kFuzzDir / "regressions");
  size_t checked = 0;
  for (const fs::path& f : crashes) {
    SCOPED_TRACE(f.filename().string());
    if (std::find(builds.begin(), builds.end(), f.stem().string()) != builds.end()) {
      const std::vector<uint8_t> b = bytes_of(f);
      EXPECT_EQ(outcome_name(build_network(b.data(), b.size())), std::string("accepted"));
      ++checked;
      continue;
    }
    const auto it = reasons.find(f.stem().string());
    if (it == reasons.end()) continue;  // found by the fuzzer: the replay above covers it
    // The reader refuses all but the detector's, which the detector's own checks refuse; each
    // refusal names the file first.
    std::string what;
    try {
      tflite::Model::read_file(f.string());
      face::FaceDetector::create(f.string(), false);
    } catch (const tflite::ModelError& e) {
      what = e.what();
    }
    EXPECT_NE(what.find(it->second), std::string::npos) << what;
    EXPECT_EQ(what.rfind(f.string() + ": ", 0), 0u) << what;
    ++checked;
  }
  EXPECT_EQ(checked, reasons.size() + builds.size()) << "a crash input listed here is missing from fuzz/regressions";
}

// The real model files pass through the entries that load them, and the loaders that do not
// take them refuse them with a reason.
TEST(ModelReplay, RealModelsLoadThroughTheirEntries) {
  const fs::path dir = VELM_MODEL_DIR;
  const std::map<std::string, std::string> own = {
      {"face_detection_full_range.tflite", "detector"}, {"face_detection_short_range.tflite", "detector"},
      {"face_landmark.tflite", "landmarker"}, {"selfie_segmentation.tflite", "segmenter"},
      {"selfie_segmentation_landscape.tflite", "segmenter"}};
  for (const auto& [file, target] : own) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(fs::exists(dir / file));
    for (const Target& t : targets()) {
      const std::string name = t.name;
      const bool loads = name == "reader" || name == "builder" || name == target;
      EXPECT_EQ(outcome_name(replay(t, dir / file)), std::string(loads ? "accepted" : "refused")) << name;
    }
  }
}

}  // namespace
}  // namespace velm::fuzz
