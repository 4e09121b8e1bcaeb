#pragma once
// A first look at an image file's bytes before decoding: its kind, its size in pixels where the
// header tells it, and whether a JPEG or PNG file ends where its format says it should.
#include <cstdint>
#include <string>
#include <vector>

namespace velm::faceeng {

struct ImageProbe {
  std::string kind;        // "jpeg", "png" or "" (another format, left to the decoder)
  int width = 0, height = 0;  // 0 when the header gave no size
  bool complete = true;    // false for a JPEG without its end marker or a PNG without IEND
};

ImageProbe probe_image(const std::vector<std::uint8_t>& bytes);

// Decodes a JPEG file's data and tells what is wrong with it: empty when it decodes cleanly,
// else the decoder's message. Data that ends before the picture does is wrong even when an end
// marker follows (the decoder would fill the rest with grey).
std::string jpeg_data_problem(const std::vector<std::uint8_t>& bytes);

}  // namespace velm::faceeng
