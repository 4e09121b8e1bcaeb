// libFuzzer target: picture files through velm::fuzz::read_picture_file (see entries.h).
#include "fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velm::fuzz::read_picture_file(data, size);
  return 0;
}
