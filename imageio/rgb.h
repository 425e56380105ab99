// Basic colour types shared by the whole image library.
#pragma once
#include <cstdint>

// One 24-bit pixel or palette entry, stored blue, green, red.
struct TPvRGB {
  uint8_t b = 0;
  uint8_t g = 0;
  uint8_t r = 0;
  friend bool operator==(const TPvRGB&, const TPvRGB&) = default;
};
static_assert(sizeof(TPvRGB) == 3, "TPvRGB must be three packed bytes");

// A platform colour value: red in the lowest byte, then green, then blue.
using TColor = uint32_t;
