// libFuzzer target: model files through velm::fuzz::create_segmenter (see entries.h).
#include "fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velm::fuzz::create_segmenter(data, size);
  return 0;
}
