/*
 * Converts rows of pixels, stored blue, green, red, to and from 4-byte CMYK-style samples or
 * 3-byte CIELab samples. DefaultConvertColor picks the routine from the pair of kinds, and
 * ConvertColorHook holds it from start-up. The CMYK pair scales the channels by the brightest one.
 * The Lab pair passes through linear sRGB and XYZ, using the transfer-curve and Lab-function
 * helpers in matching inverse pairs.
 */
#include "colour/colorspace.h"

#include <algorithm>
#include <cmath>

TConvertColorProc ConvertColorHook = DefaultConvertColor;

namespace {
// Each channel is the sample times k over 255, truncated, and sample 0 becomes red (d[2]).
// Example: 255, 127, 63, 200 gives red 200, green 127 * 200 / 255 = 99 and blue 49, so a round
// trip through RgbToCmyk can lose a unit.
void CmykToRgb(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 4, d += 3) {
    int k = s[3];
    d[2] = static_cast<uint8_t>(s[0] * k / 255);
    d[1] = static_cast<uint8_t>(s[1] * k / 255);
    d[0] = static_cast<uint8_t>(s[2] * k / 255);
  }
}

void RgbToCmyk(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 3, d += 4) {
    int b = s[0], g = s[1], r = s[2];
    int k = std::max({r, g, b});
    // k is the brightest channel, and each channel is scaled to 255 over it, so red 200, green
    // 100, blue 50 gives 255, 127, 63, 200. Black has nothing to divide by, so k becomes 1 and
    // black is stored as 0, 0, 0, 1.
    if (k == 0) k = 1;
    d[0] = static_cast<uint8_t>(r * 255 / k);
    d[1] = static_cast<uint8_t>(g * 255 / k);
    d[2] = static_cast<uint8_t>(b * 255 / k);
    d[3] = static_cast<uint8_t>(k);
  }
}

// CIE L*a*b* against sRGB with the D65 white point, as TIFF's CIELab (L scaled to 0..255,
// a and b as signed bytes) is read and written by other programs.
constexpr double kWhiteX = 0.95047, kWhiteY = 1.0, kWhiteZ = 1.08883;
constexpr double kDelta = 6.0 / 29.0;

double SrgbToLinear(uint8_t v) {
  const double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
uint8_t LinearToSrgb(double c) {
  c = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(std::max(c, 0.0), 1 / 2.4) - 0.055;
  return static_cast<uint8_t>(std::lround(std::clamp(c, 0.0, 1.0) * 255.0));
}
double LabF(double t) {
  return t > kDelta * kDelta * kDelta ? std::cbrt(t) : t / (3 * kDelta * kDelta) + 4.0 / 29.0;
}
double LabFInverse(double f) { return f > kDelta ? f * f * f : 3 * kDelta * kDelta * (f - 4.0 / 29.0); }

void LabToRgb(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 3, d += 3) {
    // L arrives as 0..255 and a, b as signed bytes. An L byte of 255 gives L 100, so fy is 1 and Y
    // equals the white point's 1.
    const double L = s[0] * 100.0 / 255.0;
    const double a = static_cast<int8_t>(s[1]), b = static_cast<int8_t>(s[2]);
    const double fy = (L + 16.0) / 116.0;
    const double X = kWhiteX * LabFInverse(fy + a / 500.0);
    const double Y = kWhiteY * LabFInverse(fy);
    const double Z = kWhiteZ * LabFInverse(fy - b / 200.0);
    d[2] = LinearToSrgb(3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z);
    d[1] = LinearToSrgb(-0.9692660 * X + 1.8760108 * Y + 0.0415560 * Z);
    d[0] = LinearToSrgb(0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z);
  }
}

void RgbToLab(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 3, d += 3) {
    const double b = SrgbToLinear(s[0]), g = SrgbToLinear(s[1]), r = SrgbToLinear(s[2]);
    const double X = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
    const double Y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double Z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
    const double fx = LabF(X / kWhiteX), fy = LabF(Y / kWhiteY), fz = LabF(Z / kWhiteZ);
    const double L = 116.0 * fy - 16.0;
    // Each value is clamped to its byte range before rounding, and a and b pass through int8_t so
    // negatives are kept as two's-complement bytes. Example: sRGB red has L 53.24, stored as
    // 135.76 rounded to 136.
    d[0] = static_cast<uint8_t>(std::lround(std::clamp(L * 255.0 / 100.0, 0.0, 255.0)));
    d[1] = static_cast<uint8_t>(static_cast<int8_t>(std::lround(std::clamp(500.0 * (fx - fy), -128.0, 127.0))));
    d[2] = static_cast<uint8_t>(static_cast<int8_t>(std::lround(std::clamp(200.0 * (fy - fz), -128.0, 127.0))));
  }
}
}  // namespace

void DefaultConvertColor(const uint8_t* src, int srcKind, uint8_t* dst, int dstKind, int count) {
  if (srcKind == cckCMYK && dstKind == cckRGB) CmykToRgb(src, dst, count);
  else if (srcKind == cckRGB && dstKind == cckCMYK) RgbToCmyk(src, dst, count);
  else if (srcKind == cckCIELab && dstKind == cckRGB) LabToRgb(src, dst, count);
  else if (srcKind == cckRGB && dstKind == cckCIELab) RgbToLab(src, dst, count);
}
