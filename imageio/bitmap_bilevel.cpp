// Conversion of the raster image to 1 bit: thresholds and ordered dither.
#include <algorithm>
#include <cstring>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/bitmap_samples.h"
#include "imageio/byteorder.h"

using namespace pvsamples;

namespace {
// 8 x 8 ordered-dither matrix, rows indexed by x mod 8.
constexpr uint8_t kDither[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};
}  // namespace

namespace {
// 8-bit level of every pixel of a row, as the bilevel conversions see it.
void RowLevels(const uint8_t* s, TPvPixelFormat sf, int32_t W, const TPvRGB* pal, int* out) {
  switch (sf) {
    case pv8p: for (int32_t x = 0; x < W; ++x) out[x] = L8(pal[s[x]]); break;
    case pv8g: for (int32_t x = 0; x < W; ++x) out[x] = s[x]; break;
    case pv16g: for (int32_t x = 0; x < W; ++x) out[x] = GetLE16(s + 2 * x) >> 8; break;
    case pv24RGB: for (int32_t x = 0; x < W; ++x) out[x] = L8(TPvRGB{s[3 * x], s[3 * x + 1], s[3 * x + 2]}); break;
    case pv32f: for (int32_t x = 0; x < W; ++x) out[x] = static_cast<uint8_t>(TruncF(LoadF(s + 4 * x) * 255.0)); break;
    default: for (int32_t x = 0; x < W; ++x) out[x] = 0; break;
  }
}
}  // namespace

// nearWhiteIsWhite: with the ordered dither, a 24-bit pixel whose three channels are all at
// least 251 always becomes white (the rule of the platform-bitmap conversion).
void TPvBitmap::ToBilevelFrom(TPvBitmap& src, TPvPixelFormat sf, bool nearWhiteIsWhite) {
  TPvAccessScope sa(src, iaRead);
  TPvAccessScope da(*this, iaWrite);
  const int32_t W = width_, H = height_;
  const TPvRGB* pal = src.palette_.get();
  if (sf == pv1g) {
    for (int32_t y = 0; y < H; ++y) std::memcpy(Scanline(y), src.Scanline(y), static_cast<size_t>(rowLen_));
    return;
  }
  std::vector<int> lv(static_cast<size_t>(W));
  if (ConvertToBWMethod == 0) {
    for (int32_t y = 0; y < H; ++y) {
      const uint8_t* s = src.Scanline(y);
      uint8_t* d = Scanline(y);
      std::memset(d, 0, static_cast<size_t>(rowLen_));
      if (sf == pv32f) {
        for (int32_t x = 0; x < W; ++x) {
          int level = TruncF(LoadF(s + 4 * x) * 64.0);
          if (level > kDither[x & 7][y & 7]) SetBit(d, x, true);
        }
        continue;
      }
      RowLevels(s, sf, W, pal, lv.data());
      for (int32_t x = 0; x < W; ++x) {
        int level = lv[x] >> 2;
        if (nearWhiteIsWhite && s[3 * x] >= 251 && s[3 * x + 1] >= 251 && s[3 * x + 2] >= 251) level = 64;
        if (level > kDither[x & 7][y & 7]) d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      }
    }
    return;
  }
  // Threshold at the luminance of the mean colour: per-row channel means, averaged.
  std::vector<TPvRGB> rgb(static_cast<size_t>(W));
  int64_t sr = 0, sg = 0, sb = 0;
  for (int32_t y = 0; y < H; ++y) {
    RowToRGB(src.Scanline(y), sf, W, pal, rgb.data());
    int64_t r = 0, g = 0, b = 0;
    for (int32_t x = 0; x < W; ++x) { r += rgb[x].r; g += rgb[x].g; b += rgb[x].b; }
    sr += r / W; sg += g / W; sb += b / W;
  }
  TPvRGB mean{static_cast<uint8_t>(sb / H), static_cast<uint8_t>(sg / H), static_cast<uint8_t>(sr / H)};
  int T = L8(mean);
  for (int32_t y = 0; y < H; ++y) {
    const uint8_t* s = src.Scanline(y);
    RowLevels(s, sf, W, pal, lv.data());
    uint8_t* d = Scanline(y);
    std::memset(d, 0, static_cast<size_t>(rowLen_));
    // A pixel at the mean itself (every pixel of a one-colour picture) goes to the side of
    // its own luminance: a dark red field stays black, not white.
    for (int32_t x = 0; x < W; ++x)
      if (lv[x] > T || (lv[x] == T && T >= 128)) d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
  }
}
