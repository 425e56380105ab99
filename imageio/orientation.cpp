// Turning a picture upright by its EXIF/TIFF orientation tag.
#include "imageio/orientation.h"

#include <cstring>
#include <vector>

#include "imageio/bitmap.h"

// Turns the image (and mask) upright for orientations 2..8.
bool PvApplyOrientation(TPvBitmap& image, TPvMask* mask, uint32_t orientation) {
  if (orientation < 2 || orientation > 8) return false;
  const int32_t w = image.Width(), h = image.Height();
  const TPvPixelFormat pf = image.PixelFormat();
  // Bytes per pixel for the byte-aligned formats. 0 marks pv1g, which is handled bit by bit, and
  // any other format is refused just below.
  const int bytes = pf == pv24RGB ? 3 : pf == pv16g ? 2 : pf == pv8g ? 1 : 0;  // 0: bits
  if (w <= 0 || h <= 0 || (bytes == 0 && pf != pv1g)) return false;
  // Orientations 5..8 transpose the picture, so a 4x3 image with orientation 6 becomes 3x4.
  const bool swap = orientation >= 5;
  const int32_t nw = swap ? h : w, nh = swap ? w : h;
  // Where destination pixel (x, y) comes from.
  auto source = [&](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
    switch (orientation) {
      case 2: sx = w - 1 - x; sy = y; break;
      case 3: sx = w - 1 - x; sy = h - 1 - y; break;
      case 4: sx = x; sy = h - 1 - y; break;
      case 5: sx = y; sy = x; break;
      // With w=4 and h=3, destination (0, 0) takes source (0, 2), the bottom-left pixel.
      case 6: sx = y; sy = h - 1 - x; break;
      case 7: sx = w - 1 - y; sy = h - 1 - x; break;
      default: sx = w - 1 - y; sy = x; break;  // 8
    }
  };
  const int32_t rowLen = image.RowLen();
  // The rows are copied out first, because Allocate below replaces the pixels they are read from.
  std::vector<uint8_t> src(static_cast<size_t>(rowLen) * h);
  {
    TPvAccessScope scope(image, iaRead);
    for (int32_t y = 0; y < h; ++y) std::memcpy(&src[static_cast<size_t>(y) * rowLen], image.Scanline(y), rowLen);
  }
  image.Allocate(nw, nh, pf);
  TPvAccessScope scope(image, iaWrite);
  for (int32_t y = 0; y < nh; ++y) {
    uint8_t* row = image.Scanline(y);
    for (int32_t x = 0; x < nw; ++x) {
      int32_t sx, sy;
      source(x, y, sx, sy);
      const uint8_t* s = &src[static_cast<size_t>(sy) * rowLen];
      if (bytes) {
        std::memcpy(row + bytes * x, s + bytes * sx, bytes);
      } else {
        // Bits run from the most significant end. At x=10 that is byte 1 with mask 0x20.
        const bool bit = s[sx >> 3] & (0x80 >> (sx & 7));
        const uint8_t m = static_cast<uint8_t>(0x80 >> (x & 7));
        // Each bit is set or cleared explicitly, so the result does not depend on what Allocate
        // left in the row.
        row[x >> 3] = bit ? (row[x >> 3] | m) : (row[x >> 3] & static_cast<uint8_t>(~m));
      }
    }
  }
  // The mask is turned only when it is 8-bit and matches the old size; any other mask is left as
  // it was.
  if (mask && mask->Width == w && mask->Height == h && mask->BitsPerPixel == 8) {
    // The old mask is copied whole, because Allocate replaces the mask's pixels before they are
    // read.
    TPvMask old = *mask;
    const bool full = old.Full;
    mask->Allocate(nw, nh, 8);
    for (int32_t y = 0; y < nh; ++y)
      for (int32_t x = 0; x < nw; ++x) {
        int32_t sx, sy;
        source(x, y, sx, sy);
        mask->Scanline(y)[x] = old.Scanline(sy)[sx];
      }
    // The bounds are reset to cover the whole new image, and Full is restored from the saved
    // value.
    mask->X1 = mask->Y1 = 0;
    mask->X2 = nw - 1;
    mask->Y2 = nh - 1;
    mask->Full = full;
  }
  return true;
}
