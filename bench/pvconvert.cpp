// Converts one file to another through the image library, the way a batch run does it:
// load with the reader picked by the source's extension, save with the writer picked by the
// target's. Used by the benchmark scripts to time our code against other tools. An optional
// third argument names the TIFF compression to write (none, packbits, lzw, mh, g3, g3-2d,
// g4, jpeg), set over what the reader left, as a run's setting would be.
#include <cstdio>
#include <cstring>
#include <exception>

#include "imageio/imageio.h"
#include "imageio/lzwhooks.h"

#include "formats/formats.h"

int main(int argc, char** argv) {
  static const struct {
    const char* Name;
    TIOTiffCompression Value;
  } kTiffCompressions[] = {{"none", iotcNone}, {"packbits", iotcPackBits}, {"lzw", iotcLZW},
                           {"mh", iotcCCITT1D}, {"g3", iotcG3Fax1D},       {"g3-2d", iotcG3Fax2D},
                           {"g4", iotcG4Fax},   {"jpeg", iotcJPEG}};
  int tiffCompression = -1;
  if (argc == 4) {
    for (const auto& c : kTiffCompressions)
      if (std::strcmp(argv[3], c.Name) == 0) tiffCompression = c.Value;
  }
  if ((argc != 3 && argc != 4) || (argc == 4 && tiffCompression < 0)) {
    std::fprintf(stderr, "usage: pvconvert SOURCE TARGET [none|packbits|lzw|mh|g3|g3-2d|g4|jpeg]\n");
    return 2;
  }
  PvInstallFormats();
  try {
    TImageIO io;
    io.LoadFromFile(argv[1]);
    if (io.Aborted) {
      std::fprintf(stderr, "pvconvert: cannot read %s\n", argv[1]);
      return 1;
    }
    if (tiffCompression >= 0) io.Params.TiffCompression = static_cast<TIOTiffCompression>(tiffCompression);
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
