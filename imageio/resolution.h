// Resolution units of the file formats and the record's dots per inch. One rounding rule for
// every format: to the nearest whole number, halves to even, computed exactly in integers.
#pragma once
#include <cstdint>

// n / d rounded to the nearest integer, halves to even (d > 0).
int64_t RoundDivHalfEven(int64_t n, int64_t d);

// Pixels per metre (BMP, PNG) -> dots per inch; 0 (an unset resolution) gives fallback.
int32_t DpiFromPixelsPerMetre(int64_t ppm, int32_t fallback);
// Dots per inch -> pixels per metre, clamped to the int32 range.
int32_t PixelsPerMetreFromDpi(int32_t dpi);
// Dots per centimetre (TIFF and EXIF resolution unit 3) <-> dots per inch, both as doubles
// since those files store rationals.
inline double DpiFromDotsPerCm(double dpcm) { return dpcm * 2.54; }
inline double DotsPerCmFromDpi(double dpi) { return dpi / 2.54; }
