#pragma once
// The heap a piece of work takes at its peak, counted by the program's own malloc family (which
// the program that links heap_meter.cpp takes over for every library it loads). Unlike a count of
// OpenCV's pixel buffers it also sees what libtiff, libjpeg, libpng, zlib and OpenEXR allocate,
// and unlike the resident size it sees memory that was asked for but never touched.
//
// Only programs of their own link it (the picture probe and the picture benchmark): a test
// program or a sanitizer build keeps its own allocator.
#include <cstddef>
#include <cstdint>

namespace velm::heap_meter {

// False in a sanitizer build, whose own allocator stays in place: then nothing is counted.
bool counting();
// Starts a measurement: the peak and the largest request are counted from the heap in use now.
void reset();
// The most bytes in use at once since reset(), above what was in use at reset().
std::int64_t peak();
// The largest single request since reset(), granted or not.
std::size_t largest_request();

}  // namespace velm::heap_meter
