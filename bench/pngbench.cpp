// PNG codec timing helper for bench/png.sh: decodes a file, or decodes one and encodes it
// again with a given zlib level and row filter, through our PNG reader and writer only.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "formats/png/png.h"
#include "imageio/bitmap.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"

int main(int argc, char** argv) {
  const bool decode = argc == 3 && std::strcmp(argv[1], "decode") == 0;
  const bool encode = argc == 6 && std::strcmp(argv[1], "encode") == 0;
  if (!decode && !encode) {
    std::fprintf(stderr, "usage: pngbench decode IN.png | pngbench encode IN.png OUT.png LEVEL FILTER\n");
    return 2;
  }
  try {
    TPvBitmap image;
    TIOParams params;
    std::unique_ptr<TPvMask> mask;
    bool aborted = false;
    TProgressRec progress;
    progress.AbortedRef = &aborted;
    {
      TFileStream in(argv[2], fmOpenRead);
      ReadPngStream(in, image, params, false, mask, false, progress);
    }
    if (aborted) {
      std::fprintf(stderr, "pngbench: cannot read %s\n", argv[2]);
      return 1;
    }
    if (decode) return 0;
    params.PngCompression = std::atoi(argv[4]);
    params.PngFilter = static_cast<TIOPngFilter>(std::atoi(argv[5]));
    TFileStream out(argv[3], fmCreate);
    WritePngStream(out, image, params, mask.get(), progress);
    if (aborted || !out.Flush()) {
      std::fprintf(stderr, "pngbench: cannot write %s\n", argv[3]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pngbench: %s\n", e.what());
    return 1;
  }
  return 0;
}
