/*
 * Sizes an image with 4-byte-padded rows, refusing any side, row or total the raster image cannot
 * address.
 */
#include "imageio/limits.h"

bool PvImageBytes(int64_t width, int64_t height, int bitsPerPixel, int64_t& bytes) {
  if (width <= 0 || height <= 0 || bitsPerPixel <= 0) return false;
  constexpr int64_t kMax = int64_t{1} << 62;
  // Row bits fit easily: width < 2^31 and bitsPerPixel <= 64.
  if (width > INT32_MAX || height > INT32_MAX || bitsPerPixel > 64) return false;
  // Width 5 at 24 bits gives 120 bits, which round up to 128 bits, or 16 bytes.
  const int64_t rowLen = (width * bitsPerPixel + 31) / 32 * 4;
  if (rowLen > INT32_MAX) return false;
  if (rowLen > kMax / height) return false;
  bytes = rowLen * height;
  return true;
}
