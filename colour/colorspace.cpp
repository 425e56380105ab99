#include "colour/colorspace.h"

#include <algorithm>
#include <cmath>

TConvertColorProc ConvertColorHook = DefaultConvertColor;

namespace {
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
    if (k == 0) k = 1;
    d[0] = static_cast<uint8_t>(r * 255 / k);
    d[1] = static_cast<uint8_t>(g * 255 / k);
    d[2] = static_cast<uint8_t>(b * 255 / k);
    d[3] = static_cast<uint8_t>(k);
  }
}

uint8_t LabChannel(double v) {
  if (v <= 0) return 0;
  if (v >= 1) return 255;
  return static_cast<uint8_t>(std::trunc(std::sqrt(v) * 256));
}

void LabToRgb(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 3, d += 3) {
    double Lv = s[0] * 100.0 / 255.0;
    int a = static_cast<int8_t>(s[1]), b = static_cast<int8_t>(s[2]);
    if (a == -128) a = 128;
    if (b == -128) b = 128;
    double a2 = (a + 127) / 255.0 * 200.0 - 100.0;
    double b2 = (b + 127) / 255.0 * 200.0 - 100.0;
    double fy = (Lv + 16.0) / 116.0;
    double X, Y, Z;
    if (Lv < 7.9996) {
      Y = Lv / 903.3;
      X = a2 / 3893.5 + Y;
      Z = Y - b2 / 1557.4;
    } else {
      X = std::pow(a2 / 500.0 + fy, 3);
      Y = fy * fy * fy;
      Z = std::pow(fy - b2 / 200.0, 3);
    }
    double r = 2.69 * X - 1.276 * Y - 0.414 * Z;
    double g = -1.022 * X + 1.978 * Y + 0.044 * Z;
    double bl = 0.061 * X - 0.224 * Y + 1.163 * Z;
    d[0] = LabChannel(bl);
    d[1] = LabChannel(g);
    d[2] = LabChannel(r);
  }
}

double Linear(double c) {
  c /= 255.0;
  c = c > 0.03928 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92;
  return c * 100.0;
}
double LabF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }

void RgbToLab(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 3, d += 3) {
    double b = Linear(s[0]), g = Linear(s[1]), r = Linear(s[2]);
    double X = 0.4124 * r + 0.3576 * g + 0.1805 * b;
    double Y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    double Z = 0.0193 * r + 0.1192 * g + 0.9505 * b;
    double fX = LabF(X), fY = LabF(Y), fZ = LabF(Z);
    double L = std::clamp((116.0 * fY - 16.0) / 550.0 * 255.0, 0.0, 255.0);
    double A = std::clamp((fX - fY) * 500.0 / 200.0 * 128.0, -128.0, 127.0);
    double B = std::clamp((fY - fZ) * 200.0 / 500.0 * 128.0, -128.0, 127.0);
    d[0] = static_cast<uint8_t>(std::trunc(L));
    d[1] = static_cast<uint8_t>(static_cast<int8_t>(std::trunc(A)));
    d[2] = static_cast<uint8_t>(static_cast<int8_t>(std::trunc(B)));
  }
}
}  // namespace

void DefaultConvertColor(const uint8_t* src, int srcKind, uint8_t* dst, int dstKind, int count) {
  if (srcKind == cckCMYK && dstKind == cckRGB) CmykToRgb(src, dst, count);
  else if (srcKind == cckRGB && dstKind == cckCMYK) RgbToCmyk(src, dst, count);
  else if (srcKind == cckCIELab && dstKind == cckRGB) LabToRgb(src, dst, count);
  else if (srcKind == cckRGB && dstKind == cckCIELab) RgbToLab(src, dst, count);
}
