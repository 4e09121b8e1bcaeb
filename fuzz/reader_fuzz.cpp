// libFuzzer target: model files through velm::fuzz::read_model (see entries.h).
#include "fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velm::fuzz::read_model(data, size);
  return 0;
}
