#pragma once
// A first look at an image file's bytes before decoding: its format and its size in pixels as the
// header declares them (the reader the window core shares), and whether a PNG file holds all its
// chunks; then, for a JPEG file, whether its picture data is all there and sound.
#include <cstdint>
#include <string>
#include <vector>

#include "components/picture_header/picture_header.h"

namespace velm::faceeng {

struct ImageProbe {
  picture::Header header;  // format and declared size (none for a damaged or unsized header)
  bool complete = true;    // false for a PNG whose chunks end before its IEND chunk
};

ImageProbe probe_image(const std::vector<std::uint8_t>& bytes);

// What decoding a JPEG file's picture data tells: nothing wrong (empty `problem`), or the
// decoder's message for what is missing or corrupt. Data that ends before the picture does is
// wrong even when an end marker follows (the decoder would fill the rest with grey); messages that
// only inform (an unknown JFIF revision, stray bytes before a marker) and data after the end
// marker are not.
struct JpegDataCheck {
  std::string problem;     // empty when the data is sound
  bool truncated = false;  // the file itself ends before the picture data does
};
JpegDataCheck check_jpeg_data(const std::vector<std::uint8_t>& bytes);

}  // namespace velm::faceeng
