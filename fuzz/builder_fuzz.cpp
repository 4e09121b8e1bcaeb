// libFuzzer target: model files through velm::fuzz::build_network (see entries.h).
#include "fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velm::fuzz::build_network(data, size);
  return 0;
}
