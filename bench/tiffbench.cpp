// TIFF reader timing helper for bench/tiff.sh: reads one image of a file through our TIFF
// reader only (LZW coders installed as the application does), and says why a read failed.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "formats/lzw/lzw.h"
#include "formats/tiff/tiff.h"
#include "imageio/bitmap.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tiffbench IN.tif\n");
    return 2;
  }
  PvInstallLzwCoders();
  try {
    TPvBitmap image;
    TIOParams params;
    std::unique_ptr<TPvMask> mask;
    bool aborted = false;
    TProgressRec progress;
    progress.AbortedRef = &aborted;
    int32_t count = 0;
    std::string reason;
    TFileStream in(argv[1], fmOpenRead);
    ReadTIFF(in, image, count, TTiffReadOptions{}, mask, progress, params, &reason);
    if (aborted) {
      std::fprintf(stderr, "tiffbench: cannot read %s: %s\n", argv[1], reason.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tiffbench: %s\n", e.what());
    return 1;
  }
  return 0;
}
