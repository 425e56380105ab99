// Loads one file through the image library and discards it: the decode half of a
// conversion, for the benchmark scripts.
#include <cstdio>
#include <exception>

#include "imageio/imageio.h"

#include "formats/formats.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pvload SOURCE\n");
    return 2;
  }
  PvInstallFormats();
  try {
    TImageIO io;
    io.LoadFromFile(argv[1]);
    if (io.Aborted) {
      std::fprintf(stderr, "pvload: cannot read %s\n", argv[1]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pvload: %s\n", e.what());
    return 1;
  }
  return 0;
}
