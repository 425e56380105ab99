/*
 * Converts between TPvRGB (fields blue, green, red) and TColor (red in the low byte), searches
 * palettes, and reduces images to one bit per pixel. TwoColorToBilevel maps each source row
 * through RowToRGB into the matching output row. BilevelWorkingCopy wraps it and adds a one-colour
 * case found by SingleColour. The picture tests read pv24RGB rows in place under a read access
 * scope.
 */
#include "colour/pixel.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "imageio/bitmap.h"

TPvRGB MakeRGB(uint8_t red, uint8_t green, uint8_t blue) { return TPvRGB{blue, green, red}; }

TColor TPvRGBToTColor(TPvRGB c) {
  // Example: MakeRGB(1, 2, 3) packs to 0x030201, with red in the lowest byte.
  return static_cast<TColor>(c.r) | (static_cast<TColor>(c.g) << 8) | (static_cast<TColor>(c.b) << 16);
}

// Colour constants of a windowing system have no meaning here: the high byte is dropped
// and the low three bytes are the colour.
TPvRGB TColorToTPvRGB(TColor c) {
  return TPvRGB{static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
}

void SwapPaletteRB(TPvRGB* pal, int count) {
  for (int i = 0; i < count; ++i) SwapBytes(pal[i].b, pal[i].r);
}

int NearestPaletteIndex(const TPvRGB* pal, int count, TPvRGB c) {
  // 1000 exceeds the largest L1 distance, 3 x 255 = 765, so entry 0 is always taken first, and a
  // count of 0 returns 0. Example: 0, 1, 0 against 10,0,0 / 0,0,10 / 0,10,0 gives distances 11,
  // 11, 9, hence 2.
  int best = 1000, result = 0;
  for (int i = 0; i < count; ++i) {
    int d = std::abs(c.r - pal[i].r) + std::abs(c.g - pal[i].g) + std::abs(c.b - pal[i].b);
    if (d < best) {
      best = d;
      result = i;
    }
  }
  return result;
}

void InvertBilevel(TPvBitmap& bmp) {
  int32_t h = bmp.Height(), rl = bmp.RowLen();
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = bmp.Scanline(y);
    for (int32_t i = 0; i < rl; ++i) row[i] = static_cast<uint8_t>(~row[i]);
  }
}

namespace {
// round((r*21 + g*71 + b*8) / 100) with halves to even, as a byte.
uint8_t RoundedGrey(TPvRGB c) {
  int n = c.r * 21 + c.g * 71 + c.b * 8;
  // Example: n = 150 has q 1 and remainder 50, and odd q rounds up to 2; n = 250 stays 2.
  int q = n / 100, rem = n % 100;
  if (rem > 50 || (rem == 50 && (q & 1))) ++q;
  return static_cast<uint8_t>(q);
}
}  // namespace

std::unique_ptr<TPvBitmap> TwoColorToBilevel(TPvBitmap& src, TPvRGB& a, TPvRGB& b) {
  const int32_t W = src.Width(), H = src.Height();
  const TPvPixelFormat pf = src.PixelFormat();
  auto out = std::make_unique<TPvBitmap>();
  out->Allocate(W, H, pv1g);
  // Counts the distinct colours seen. Once a third colour raises it to 3, the current row is
  // finished, the scan stops and the result is nullptr.
  int count = 0;
  std::unique_ptr<TPvRGB[]> rgb(new TPvRGB[W > 0 ? W : 1]);
  for (int32_t y = 0; y < H && count <= 2; ++y) {
    // One row of each image at a time: read the source row first.
    RowToRGB(src.Scanline(y), pf, W, src.Palette(), rgb.get());
    uint8_t* d = out->Scanline(y);
    for (int32_t x = 0; x < W; ++x) {
      const TPvRGB c = rgb[x];
      if (count == 0) {
        a = c;
        count = 1;
      } else if (!(c == a) && (count < 2 || !(c == b))) {
        if (count == 1) b = c;
        ++count;
      }
      uint8_t m = static_cast<uint8_t>(0x80 >> (x & 7));
      // Bit 7 is the leftmost pixel. Each pixel's bit is set or cleared explicitly, and any colour
      // other than a gets 1.
      if (c == a) d[x >> 3] &= static_cast<uint8_t>(~m);
      else d[x >> 3] |= m;
    }
  }
  if (count != 2) return nullptr;
  // Example: white then black gives a white and b black. RoundedGrey 0 < 255, so the bits flip and
  // the pair swaps, leaving black as 0. On equal grey, the first colour met stays a.
  if (RoundedGrey(b) < RoundedGrey(a)) {
    InvertBilevel(*out);
    std::swap(a, b);
  }
  return out;
}

namespace {
bool SingleColour(TPvBitmap& image, TPvRGB& c) {
  const int32_t w = image.Width(), h = image.Height();
  if (w <= 0 || h <= 0) return false;
  std::vector<TPvRGB> row(static_cast<size_t>(w));
  for (int32_t y = 0; y < h; ++y) {
    RowToRGB(image.Scanline(y), image.PixelFormat(), w, image.Palette(), row.data());
    if (y == 0) c = row[0];
    for (const TPvRGB& p : row)
      if (!(p == c)) return false;
  }
  return true;
}
}  // namespace

TPvWorkingCopy BilevelWorkingCopy(TPvBitmap& image, TPvRGB* colours) {
  if (image.PixelFormat() == pv1g) return TPvWorkingCopy(image, pv1g);
  TPvRGB a, b;
  std::unique_ptr<TPvBitmap> two = TwoColorToBilevel(image, a, b);
  if (!two && colours && SingleColour(image, a)) {
    // One colour: black or white as plain bits; any other colour as bits 0 with that
    // colour in both entries.
    const bool white = a == TPvRGB{255, 255, 255};
    const bool black = a == TPvRGB{0, 0, 0};
    two = std::make_unique<TPvBitmap>();
    two->Allocate(image.Width(), image.Height(), pv1g);
    // White sets every bit so it maps to entry 1, white, below; every other colour leaves bits 0.
    for (int32_t y = 0; y < two->Height(); ++y)
      std::memset(two->Scanline(y), white ? 0xFF : 0, two->RowLen());
    if (white || black) {
      a = TPvRGB{0, 0, 0};
      b = TPvRGB{255, 255, 255};
    } else {
      b = a;
    }
  }
  // Three or more colours, an empty image, or one colour without colours fall back here.
  if (!two) return TPvWorkingCopy(image, pv1g);
  if (colours) {
    colours[0] = a;
    colours[1] = b;
  }
  return TPvWorkingCopy(image, std::move(two));
}

namespace {
// True when every pixel of a pv24RGB image passes the test.
template <typename Test>
bool EveryRGBPixel(TPvBitmap& image, Test test) {
  const int32_t w = image.Width(), h = image.Height();
  TPvAccessScope access(image, iaRead);
  for (int32_t y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const TPvRGB*>(image.Scanline(y));
    for (int32_t x = 0; x < w; ++x)
      if (!test(row[x])) return false;
  }
  return true;
}
}  // namespace

bool IsBlackAndWhitePicture(TPvBitmap& image) {
  const TPvPixelFormat pf = image.PixelFormat();
  if (pf == pv1g) return true;
  if (pf != pv24RGB) return false;
  const TPvRGB black{0, 0, 0}, white{255, 255, 255};
  return EveryRGBPixel(image, [&](TPvRGB c) { return c == black || c == white; });
}

bool IsGreyPicture(TPvBitmap& image) {
  const TPvPixelFormat pf = image.PixelFormat();
  if (pf == pv1g || pf == pv8g || pf == pv16g) return true;
  if (pf != pv24RGB) return false;
  return EveryRGBPixel(image, [](TPvRGB c) { return c.r == c.g && c.g == c.b; });
}
