// Pixel-format conversion of the raster image, and reading rows of any format as colours.
// Conversion to 1 bit is in bitmap_bilevel.cpp.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/bitmap_samples.h"
#include "imageio/byteorder.h"
#include "imageio/stream.h"

using namespace pvsamples;

// Gives pixel x as an 8-bit colour. A set pv1g bit is white. A pv8p pixel with no palette is the
// default colour. pv16g keeps only the high byte, so level 0x80FF reads as gray 128. pv32f is
// scaled by 255 through TruncF. pv48RGB narrows each sample with rounding.
TPvRGB RowPixel(const uint8_t* row, TPvPixelFormat pf, int32_t x, const TPvRGB* palette) {
  switch (pf) {
    case pv1g: return Bit(row, x) ? TPvRGB{255, 255, 255} : TPvRGB{0, 0, 0};
    case pv8p: return palette ? palette[row[x]] : TPvRGB{};
    case pv8g: return Gray(row[x]);
    case pv16g: return Gray(GetLE16(row + 2 * x) >> 8);
    case pv24RGB: return TPvRGB{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
    case pv32f: return Gray(TruncF(LoadF(row + 4 * x) * 255.0));
    case pv48RGB: {
      uint16_t s[3];
      // Copies the six bytes instead of reading through a uint16 pointer, so the read does not
      // depend on how the pixel's address is aligned.
      std::memcpy(s, row + 6 * static_cast<size_t>(x), 6);
      return TPvRGB{PvNarrow16(s[0]), PvNarrow16(s[1]), PvNarrow16(s[2])};
    }
    default: return TPvRGB{};
  }
}

void RowToRGB(const uint8_t* row, TPvPixelFormat pf, int32_t width, const TPvRGB* palette,
              TPvRGB* out) {
  switch (pf) {
    // Copies bytes straight into the output, which relies on TPvRGB being exactly three bytes in
    // the row's blue, green, red order.
    case pv24RGB: std::memcpy(out, row, static_cast<size_t>(width) * 3); return;
    case pv8p:
      for (int32_t x = 0; x < width; ++x) out[x] = palette ? palette[row[x]] : TPvRGB{};
      return;
    case pv8g:
      for (int32_t x = 0; x < width; ++x) out[x] = Gray(row[x]);
      return;
    default:
      // Every other format goes one pixel at a time through RowPixel.
      for (int32_t x = 0; x < width; ++x) out[x] = RowPixel(row, pf, x, palette);
  }
}

// ---------------------------------------------------------------------------------------
// Pixel-format conversion

void TPvBitmap::SetPixelFormat(TPvPixelFormat pf) {
  // Converting to the current format does nothing, and platform-bitmap storage has its own path.
  if (PixelFormat() == pf) return;
  if (location_ == pvPlatformBitmap) {
    SetPixelFormatPlatform(pf);
    return;
  }
  // Emptying the image into tmp lets Allocate start fresh, while tmp keeps the old pixels as the
  // conversion source and as the backup for the catch block.
  TPvBitmap tmp;
  MoveContentTo(tmp);
  TPvPixelFormat old = tmp.pf_;
  // Keeps the storage kind the image had, so the new allocation is made in that same kind of
  // storage.
  location_ = tmp.location_;
  try {
    Allocate(tmp.width_, tmp.height_, pf);
    // When the old format is pvnull, the image has no area, or the target is pvnull, only the
    // allocation happens and no pixels are converted.
    if (old != pvnull && width_ > 0 && height_ > 0 && pf != pvnull) ConvertFrom(tmp, old);
  } catch (...) {
    // Leave the image as it was rather than half converted.
    FreeAll();
    tmp.MoveContentTo(*this);
    throw;
  }
  ConvertToBWMethod = tmp.ConvertToBWMethod;
  // The alpha channel is taken back from tmp unchanged, because conversion rewrites only the
  // colour rows.
  TakeAlphaFrom(tmp);
}

// Writes a gray-ramp palette.
static void GrayRamp(TPvRGB* pal) {
  // Fills all 256 entries, so the palette must already hold 256 colours.
  for (int i = 0; i < 256; ++i) pal[i] = Gray(i);
}

// Conversions from and to pv48RGB. To it: 8-bit colours widen by 257, 16-bit gray keeps its
// levels, floats scale 0..1 to 0..65535 (clamped). From it: 8-bit colours round to the
// nearest level (PvNarrow16), gray levels are the luminance at 16 bits, then narrowed.
void TPvBitmap::ConvertDeep(TPvBitmap& src, TPvPixelFormat sf) {
  TPvAccessScope sa(src, iaRead);
  TPvAccessScope da(*this, iaWrite);
  const TPvPixelFormat df = pf_;
  const TPvRGB* spal = src.palette_.get();
  const int32_t W = width_;
  std::vector<TPvRGB> rgb;
  // The intermediate colour row is only needed when widening a row through RowToRGB.
  if (df == pv48RGB) rgb.resize(static_cast<size_t>(W));
  for (int32_t y = 0; y < height_; ++y) {
    const uint8_t* s = src.Scanline(y);
    uint8_t* d = Scanline(y);
    if (df == pv48RGB) {
      uint16_t* o = Samples48(d);
      if (sf == pv16g) {
        // A 16-bit gray level goes unchanged into all three samples, so 0x1234 gives blue = green
        // = red = 0x1234.
        for (int32_t x = 0; x < W; ++x) o[3 * x] = o[3 * x + 1] = o[3 * x + 2] = GetLE16(s + 2 * x);
      } else if (sf == pv32f) {
        for (int32_t x = 0; x < W; ++x) {
          const double f = std::clamp(static_cast<double>(LoadF(s + 4 * x)), 0.0, 1.0);
          // A NaN survives clamp and fails f == f, so it becomes 0. A value of 0.5 gives 0.5 *
          // 65535 + 0.5 = 32768.
          o[3 * x] = o[3 * x + 1] = o[3 * x + 2] = static_cast<uint16_t>(f == f ? f * 65535 + 0.5 : 0);
        }
      } else {
        RowToRGB(s, sf, W, spal, rgb.data());
        for (int32_t x = 0; x < W; ++x) {
          // Widening repeats the byte, so 200 becomes 200 * 257 = 51400.
          o[3 * x] = PvWiden8(rgb[x].b);
          o[3 * x + 1] = PvWiden8(rgb[x].g);
          o[3 * x + 2] = PvWiden8(rgb[x].r);
        }
      }
      continue;
    }
    const uint16_t* i = Samples48(s);
    for (int32_t x = 0; x < W; ++x) {
      const uint16_t b = i[3 * x], g = i[3 * x + 1], r = i[3 * x + 2];
      // Luminance with weights out of 10000, rounded. White (65535 in each sample) gives exactly
      // 65535, and the largest sum, about 6.6e8, fits in uint32.
      const uint32_t l16 = (2126u * r + 7152u * g + 722u * b + 5000u) / 10000u;
      switch (df) {
        case pv24RGB:
          d[3 * x] = PvNarrow16(b);
          d[3 * x + 1] = PvNarrow16(g);
          d[3 * x + 2] = PvNarrow16(r);
          break;
        // The 16-bit luminance is rounded to 8 bits, so 65535 becomes 255.
        case pv8g: d[x] = PvNarrow16(static_cast<uint16_t>(l16)); break;
        case pv16g: PutLE16(d + 2 * x, l16); break;
        case pv32f: StoreF(d + 4 * x, static_cast<float>(l16 / 65535.0)); break;
        default: break;
      }
    }
  }
}

// Quantizer entry used by pv24RGB -> pv8p. The colour floor sits above the raster image: the
// program sets the hook at start-up (PvInstallQuantizer, through PvInstallFormats).
void (*PvQuantizeToPalette)(TPvBitmap& src, TPvBitmap& dst) = nullptr;

void TPvBitmap::ConvertFrom(TPvBitmap& src, TPvPixelFormat sf) {
  TPvPixelFormat df = pf_;
  if (df == pv1g) {
    ToBilevelFrom(src, sf);
    return;
  }
  // Narrows to a temporary pv24RGB copy first. The recursive call then takes the quantizer branch
  // below.
  if (sf == pv48RGB && df == pv8p) {
    // The quantizer works on 8-bit colours.
    TPvBitmap rgb;
    rgb.Assign(src);
    rgb.SetPixelFormat(pv24RGB);
    ConvertFrom(rgb, pv24RGB);
    return;
  }
  if (sf == pv24RGB && df == pv8p) {
    // Fails with EPvError when no quantizer has been installed, instead of producing a palette.
    if (!PvQuantizeToPalette) throw EPvError("Conversion to a palette needs the colour quantizer");
    PvQuantizeToPalette(src, *this);
    return;
  }
  // Every remaining conversion to or from 48-bit colour goes through ConvertDeep.
  if (sf == pv48RGB || df == pv48RGB) {
    ConvertDeep(src, sf);
    return;
  }
  TPvAccessScope sa(src, iaRead);
  TPvAccessScope da(*this, iaWrite);
  const TPvRGB* spal = src.palette_.get();
  // A bilevel source gets a two-entry black and white palette. Other sources get the gray ramp, so
  // each index equals its gray level.
  if (df == pv8p) {
    if (sf == pv1g) {
      palette_[0] = TPvRGB{0, 0, 0};
      palette_[1] = TPvRGB{255, 255, 255};
    } else {
      GrayRamp(palette_.get());
    }
  }
  const int32_t W = width_;
  for (int32_t y = 0; y < height_; ++y) {
    const uint8_t* s = src.Scanline(y);
    uint8_t* d = Scanline(y);
    switch (sf) {
      case pv1g:
        for (int32_t x = 0; x < W; ++x) {
          // The bit becomes index 0 or 1, which points into the black and white palette set above.
          bool b = Bit(s, x);
          switch (df) {
            case pv8p: d[x] = b; break;
            case pv8g: d[x] = b ? 255 : 0; break;
            case pv16g: PutLE16(d + 2 * x, b ? 65535 : 0); break;
            case pv24RGB: d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = b ? 255 : 0; break;
            case pv32f: StoreF(d + 4 * x, b ? 1.0f : 0.0f); break;
            default: break;
          }
        }
        break;
      case pv8p:
        for (int32_t x = 0; x < W; ++x) {
          TPvRGB c = spal[s[x]];
          switch (df) {
            case pv8g: d[x] = static_cast<uint8_t>(L8(c)); break;
            case pv16g: PutLE16(d + 2 * x, static_cast<uint32_t>(L16(c))); break;
            case pv24RGB: std::memcpy(d + 3 * x, &c, 3); break;
            case pv32f: StoreF(d + 4 * x, Lf(c)); break;
            default: break;
          }
        }
        break;
      case pv8g:
        for (int32_t x = 0; x < W; ++x) {
          uint8_t g = s[x];
          switch (df) {
            case pv8p: d[x] = g; break;
            case pv16g: PutLE16(d + 2 * x, g * 256u); break;
            case pv24RGB: d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = g; break;
            case pv32f: StoreF(d + 4 * x, static_cast<float>(g / 255.0)); break;
            default: break;
          }
        }
        break;
      case pv16g:
        for (int32_t x = 0; x < W; ++x) {
          uint16_t v = GetLE16(s + 2 * x);
          uint8_t h = static_cast<uint8_t>(v >> 8);
          switch (df) {
            // For both 8-bit targets the high byte is kept, so 0x80FF becomes 128.
            case pv8p: case pv8g: d[x] = h; break;
            case pv24RGB: d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = h; break;
            case pv32f: StoreF(d + 4 * x, static_cast<float>(v / 65535.0)); break;
            default: break;
          }
        }
        break;
      case pv24RGB:
        for (int32_t x = 0; x < W; ++x) {
          // A pv24RGB source only reaches the gray and float targets here: conversion to pv8p goes
          // through the quantizer, and to pv48RGB through ConvertDeep.
          TPvRGB c{s[3 * x], s[3 * x + 1], s[3 * x + 2]};
          switch (df) {
            case pv8g: d[x] = static_cast<uint8_t>(L8(c)); break;
            case pv16g: PutLE16(d + 2 * x, static_cast<uint32_t>(L16(c))); break;
            case pv32f: StoreF(d + 4 * x, Lf(c)); break;
            default: break;
          }
        }
        break;
      case pv32f:
        for (int32_t x = 0; x < W; ++x) {
          double f = LoadF(s + 4 * x);
          switch (df) {
            // The float is scaled by 255, or by 65535 for pv16g, and passed through TruncF before
            // the narrowing cast.
            case pv8p: case pv8g: d[x] = static_cast<uint8_t>(TruncF(f * 255)); break;
            case pv16g: PutLE16(d + 2 * x, static_cast<uint32_t>(TruncF(f * 65535))); break;
            case pv24RGB: d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = static_cast<uint8_t>(TruncF(f * 255)); break;
            default: break;
          }
        }
        break;
      default: break;
    }
  }
}
