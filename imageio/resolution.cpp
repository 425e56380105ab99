/*
 * Converts pixels per metre and dots per inch both ways exactly in integers, rounding halves to
 * even and clamping to int32.
 */
#include "imageio/resolution.h"

#include <algorithm>

int64_t RoundDivHalfEven(int64_t n, int64_t d) {
  int64_t q = n / d, r = n % d;
  // Truncating division leaves a negative remainder; moving it into [0, d) lets one half test
  // serve both signs, so -7/2 gives -4.
  if (r < 0) {
    r += d;
    --q;
  }
  if (2 * r > d || (2 * r == d && (q & 1))) ++q;
  return q;
}

int32_t DpiFromPixelsPerMetre(int64_t ppm, int32_t fallback) {
  // ppm x 0.0254 in integers: 2.54 has no exact binary form.
  const int64_t dpi = RoundDivHalfEven(ppm * 254, 10000);
  if (dpi == 0) return fallback;
  return static_cast<int32_t>(std::clamp<int64_t>(dpi, INT32_MIN, INT32_MAX));
}

int32_t PixelsPerMetreFromDpi(int32_t dpi) {
  const int64_t ppm = RoundDivHalfEven(static_cast<int64_t>(dpi) * 10000, 254);
  return static_cast<int32_t>(std::clamp<int64_t>(ppm, INT32_MIN, INT32_MAX));
}
