// TIFF reader timing helper for bench/tiff.sh: reads one image of a file through our TIFF
// reader only (LZW coders installed as the application does), and says why a read failed.
// With OUT.rgba it also writes the pixels as 8-bit RGBA (for comparing with other decoders).
#include <cstdio>
#include <vector>
#include <exception>
#include <memory>
#include <string>

#include "formats/formats.h"
#include "formats/tiff/tiff.h"
#include "imageio/bitmap.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: tiffbench IN.tif [OUT.rgba]\n");
    return 2;
  }
  PvInstallFormats();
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
    if (argc == 3) {
      const int w = image.Width(), h = image.Height();
      std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
      std::vector<TPvRGB> row(static_cast<size_t>(w));
      for (int y = 0; y < h; ++y) {
        RowToRGB(image.Scanline(y), image.PixelFormat(), w, image.Palette(), row.data());
        for (int x = 0; x < w; ++x) {
          uint8_t* p = &out[(static_cast<size_t>(y) * w + x) * 4];
          p[0] = row[x].r;
          p[1] = row[x].g;
          p[2] = row[x].b;
          p[3] = mask ? static_cast<uint8_t>(mask->GetPixel(x, y)) : 255;
        }
      }
      TFileStream f(argv[2], fmCreate);
      if (f.Write(out.data(), out.size()) != out.size() || !f.Flush()) return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tiffbench: %s\n", e.what());
    return 1;
  }
  return 0;
}
