// libFuzzer target: picture files through velm::fuzz::decode_photo (see entries.h).
#include "fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velm::fuzz::decode_photo(data, size);
  return 0;
}
