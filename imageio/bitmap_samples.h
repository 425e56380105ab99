// Sample helpers shared by the raster image's files (bitmap.cpp: storage and geometry,
// bitmap_convert.cpp: pixel-format conversion, bitmap_bilevel.cpp: conversion to 1 bit).
// Internal to the raster image.
#pragma once
#include <cstdint>
#include <cstring>

#include "imageio/rgb.h"

namespace pvsamples {

inline int L8(const TPvRGB& c) { return (21 * c.r + 71 * c.g + 8 * c.b) / 100; }
inline int L16(const TPvRGB& c) { return (212 * 256 * c.r + 713 * 256 * c.g + 75 * 256 * c.b) / 1000; }
inline float Lf(const TPvRGB& c) {
  long double v = (0.2126L * c.r + 0.7152L * c.g + 0.0722L * c.b) / 255.0L;
  return static_cast<float>(v);
}
// Truncation toward zero, kept inside int32 so that out-of-range floats stay defined;
// the caller stores the result in its own width without clamping.
inline int32_t TruncF(double x) {
  if (!(x == x)) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(x);
}
inline float LoadF(const uint8_t* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}
inline void StoreF(uint8_t* p, float f) { std::memcpy(p, &f, 4); }
inline bool Bit(const uint8_t* row, int32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
inline void SetBit(uint8_t* row, int32_t x, bool on) {
  uint8_t m = static_cast<uint8_t>(0x80 >> (x & 7));
  if (on) row[x >> 3] |= m; else row[x >> 3] &= static_cast<uint8_t>(~m);
}
inline TPvRGB Gray(int g) {
  uint8_t v = static_cast<uint8_t>(g);
  return TPvRGB{v, v, v};
}
inline TPvRGB ColorFromTColor(uint32_t c) {
  return TPvRGB{static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
}

}  // namespace pvsamples
