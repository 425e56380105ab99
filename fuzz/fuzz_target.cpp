// libFuzzer entry point for one reader, chosen at build time by PV_FUZZ_FORMAT.
#include "fuzz/fuzz_loaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PvFuzzOne(PV_FUZZ_FORMAT, data, size);
  return 0;
}
