// Converts one file to another through the image library, the way a batch run does it:
// load with the reader picked by the source's extension, save with the writer picked by the
// target's. Used by the benchmark scripts to time our code against other tools.
#include <cstdio>
#include <exception>

#include "imageio/imageio.h"
#include "imageio/lzwhooks.h"

#include "formats/lzw/lzw.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pvconvert SOURCE TARGET\n");
    return 2;
  }
  PvInstallLzwCoders();
  try {
    TImageIO io;
    io.LoadFromFile(argv[1]);
    if (io.Aborted) {
      std::fprintf(stderr, "pvconvert: cannot read %s\n", argv[1]);
      return 1;
    }
    io.SaveToFile(argv[2]);
    if (io.Aborted) {
      std::fprintf(stderr, "pvconvert: cannot write %s\n", argv[2]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pvconvert: %s\n", e.what());
    return 1;
  }
  return 0;
}
