// Turning a picture upright by its EXIF/TIFF orientation tag.
#include "imageio/orientation.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "imageio/bitmap.h"

namespace {

// Where destination pixel (x, y) of the turned picture comes from, for a w x h source.
void SourceOf(uint32_t orientation, int32_t w, int32_t h, int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
  switch (orientation) {
    case 2: sx = w - 1 - x; sy = y; break;
    case 3: sx = w - 1 - x; sy = h - 1 - y; break;
    case 4: sx = x; sy = h - 1 - y; break;
    case 5: sx = y; sy = x; break;
    case 6: sx = y; sy = h - 1 - x; break;
    case 7: sx = w - 1 - y; sy = h - 1 - x; break;
    default: sx = w - 1 - y; sy = x; break;  // 8
  }
}

// Moves the pixels of an image of any format (the palette stays).
void Turn(TPvBitmap& image, uint32_t orientation) {
  const int32_t w = image.Width(), h = image.Height();
  const TPvPixelFormat pf = image.PixelFormat();
  const bool swap = orientation >= 5;
  const int32_t nw = swap ? h : w, nh = swap ? w : h;
  const int bits = PixelFormatBits(pf), bpp = bits / 8;
  const int32_t rowLen = image.RowLen();
  std::vector<uint8_t> src(static_cast<size_t>(rowLen) * h);
  {
    TPvAccessScope scope(image, iaRead);
    for (int32_t y = 0; y < h; ++y) std::memcpy(&src[static_cast<size_t>(y) * rowLen], image.Scanline(y), rowLen);
  }
  std::vector<TPvRGB> palette;
  if (pf == pv8p) palette.assign(image.Palette(), image.Palette() + 256);
  image.Allocate(nw, nh, pf);
  if (pf == pv8p) std::copy(palette.begin(), palette.end(), image.Palette());
  TPvAccessScope scope(image, iaWrite);
  for (int32_t y = 0; y < nh; ++y) {
    uint8_t* row = image.Scanline(y);
    for (int32_t x = 0; x < nw; ++x) {
      int32_t sx, sy;
      SourceOf(orientation, w, h, x, y, sx, sy);
      const uint8_t* s = &src[static_cast<size_t>(sy) * rowLen];
      if (bits >= 8) {
        std::memcpy(row + static_cast<size_t>(x) * bpp, s + static_cast<size_t>(sx) * bpp, bpp);
      } else {
        const bool bit = s[sx >> 3] & (0x80 >> (sx & 7));
        const uint8_t m = static_cast<uint8_t>(0x80 >> (x & 7));
        row[x >> 3] = bit ? (row[x >> 3] | m) : (row[x >> 3] & static_cast<uint8_t>(~m));
      }
    }
  }
}

}  // namespace

bool PvApplyOrientation(TPvBitmap& image, TPvMask* mask, uint32_t orientation) {
  if (orientation < 2 || orientation > 8) return false;
  const int32_t w = image.Width(), h = image.Height();
  const TPvPixelFormat pf = image.PixelFormat();
  if (w <= 0 || h <= 0 || pf == pvnull || !image.HasPixels()) return false;
  const bool swap = orientation >= 5;
  const int32_t nw = swap ? h : w, nh = swap ? w : h;
  // The alpha channel turns with the picture (a new allocation would drop it).
  std::unique_ptr<TPvBitmap> alpha;
  if (image.HasAlphaChannel()) {
    alpha = std::make_unique<TPvBitmap>();
    alpha->Assign(*image.AlphaChannel());
    Turn(*alpha, orientation);
  }
  Turn(image, orientation);
  if (alpha) image.AlphaChannel()->AssignImage(*alpha);
  if (mask && mask->Width == w && mask->Height == h && mask->BitsPerPixel == 8) {
    TPvMask old = *mask;
    const bool full = old.Full;
    mask->Allocate(nw, nh, 8);
    for (int32_t y = 0; y < nh; ++y)
      for (int32_t x = 0; x < nw; ++x) {
        int32_t sx, sy;
        SourceOf(orientation, w, h, x, y, sx, sy);
        mask->Scanline(y)[x] = old.Scanline(sy)[sx];
      }
    mask->X1 = mask->Y1 = 0;
    mask->X2 = nw - 1;
    mask->Y2 = nh - 1;
    mask->Full = full;
  }
  return true;
}
