#pragma once
// The ways the program loads a model or a picture, each taking the bytes of a file: what the fuzz
// targets drive and what the replay test runs on every saved input. A model file refused with a
// tflite::ModelError (a photograph with the model loader's std::runtime_error, a picture with a
// problem) comes back as Refused; any other exception escapes to the caller.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velm::fuzz {

enum class Outcome { Accepted, Refused };

// The reader alone.
Outcome read_model(const uint8_t* data, size_t size);
// Reader and network builder; a network of little work is also run once on zeros.
Outcome build_network(const uint8_t* data, size_t size);
// Face detector creation (short and full range), then one detection on a small frame.
Outcome create_detector(const uint8_t* data, size_t size);
// Face landmarker creation, then one run on a small frame.
Outcome create_landmarker(const uint8_t* data, size_t size);
// Segmenter creation, then one mask of a small frame.
Outcome create_segmenter(const uint8_t* data, size_t size);
// A face model's photograph: its header, its data, its bound, decoded (what the engine's model
// loader does with a file's bytes); refused with std::runtime_error as the loader refuses it.
Outcome decode_photo(const uint8_t* data, size_t size);
// A picture file as the image source and the background picture read it (from a file).
Outcome read_picture_file(const uint8_t* data, size_t size);

struct Target {
  const char* name;  // as in fuzz/corpus/<name> and the fuzz_<name> program
  Outcome (*run)(const uint8_t*, size_t);
};
const std::vector<Target>& targets();

}  // namespace velm::fuzz
