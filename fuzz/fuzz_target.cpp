// The libFuzzer program. It is run through a link named fuzz_NAME (fuzz_gif, fuzz_detect,
// ...) and drives that target; pv_fuzz_replay --list names them all.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_loaders.h"

namespace {
std::string gTarget;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string self = *argc > 0 ? (*argv)[0] : "";
  const size_t slash = self.rfind('/');
  if (slash != std::string::npos) self.erase(0, slash + 1);
  if (self.rfind("fuzz_", 0) != 0) {
    std::fprintf(stderr, "run this program as fuzz_NAME (a link made by the build)\n");
    std::exit(2);
  }
  gTarget = self.substr(5);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!PvFuzzOne(gTarget, data, size)) {
    std::fprintf(stderr, "no fuzz target named %s\n", gTarget.c_str());
    std::abort();
  }
  return 0;
}
