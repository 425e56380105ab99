// Converts one file to TIFF with a chosen compression, the way a batch run with that
// setting does it: load with the reader picked by the source's extension, set the record's
// TiffCompression, save. Used by bench/tiffwrite.sh.
#include <cstdio>
#include <cstring>
#include <exception>

#include "formats/lzw/lzw.h"
#include "imageio/imageio.h"

int main(int argc, char** argv) {
  static const struct {
    const char* Name;
    TIOTiffCompression Value;
  } kNames[] = {{"none", iotcNone}, {"packbits", iotcPackBits}, {"lzw", iotcLZW},
                {"mh", iotcCCITT1D}, {"g3", iotcG3Fax1D},       {"g3-2d", iotcG3Fax2D},
                {"g4", iotcG4Fax},   {"jpeg", iotcJPEG}};
  if (argc != 4) {
    std::fprintf(stderr, "usage: pvtiffwrite SOURCE TARGET.tif none|packbits|lzw|mh|g3|g3-2d|g4|jpeg\n");
    return 2;
  }
  int c = -1;
  for (const auto& n : kNames)
    if (std::strcmp(argv[3], n.Name) == 0) c = n.Value;
  if (c < 0) {
    std::fprintf(stderr, "pvtiffwrite: unknown compression %s\n", argv[3]);
    return 2;
  }
  PvInstallLzwCoders();
  try {
    TImageIO io;
    io.LoadFromFile(argv[1]);
    if (io.Aborted) {
      std::fprintf(stderr, "pvtiffwrite: cannot read %s\n", argv[1]);
      return 1;
    }
    io.Params.TiffCompression = static_cast<TIOTiffCompression>(c);
    io.SaveToFile(argv[2]);
    if (io.Aborted) {
      std::fprintf(stderr, "pvtiffwrite: cannot write %s\n", argv[2]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pvtiffwrite: %s\n", e.what());
    return 1;
  }
  return 0;
}
