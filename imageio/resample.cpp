#include "imageio/resample.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imageio/bitmap.h"

void ResamplePlain(TPvBitmap& src, TPvBitmap& dst, int32_t newWidth, int32_t newHeight) {
  const int32_t W = src.Width(), H = src.Height();
  const TPvPixelFormat pf = src.PixelFormat();
  dst.Allocate(newWidth, newHeight, pf);
  if (pf == pvnull || newWidth <= 0 || newHeight <= 0 || W <= 0 || H <= 0) return;
  if (pf == pv8p) std::memcpy(dst.Palette(), src.Palette(), sizeof(TPvRGB) * 256);
  const int bits = PixelFormatBits(pf);
  std::vector<int32_t> xs(static_cast<size_t>(newWidth));
  for (int32_t x = 0; x < newWidth; ++x) xs[x] = static_cast<int32_t>(static_cast<int64_t>(x) * W / newWidth);
  std::vector<uint8_t> row(static_cast<size_t>(src.RowLen()));
  int32_t cached = -1;
  for (int32_t y = 0; y < newHeight; ++y) {
    int32_t sy = static_cast<int32_t>(static_cast<int64_t>(y) * H / newHeight);
    if (sy != cached) {
      std::memcpy(row.data(), src.Scanline(sy), row.size());
      cached = sy;
    }
    uint8_t* d = dst.Scanline(y);
    if (bits == 1) {
      std::memset(d, 0, static_cast<size_t>(dst.RowLen()));
      for (int32_t x = 0; x < newWidth; ++x)
        if ((row[xs[x] >> 3] >> (7 - (xs[x] & 7))) & 1) d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    } else {
      const int bpp = bits / 8;
      for (int32_t x = 0; x < newWidth; ++x) std::memcpy(d + x * bpp, row.data() + xs[x] * bpp, bpp);
    }
  }
}

void ResampleBilinear(TPvBitmap& src, TPvBitmap& dst, int32_t newWidth, int32_t newHeight) {
  const TPvPixelFormat pf = src.PixelFormat();
  if (pf != pv24RGB && pf != pv8g) {
    ResamplePlain(src, dst, newWidth, newHeight);
    return;
  }
  const int32_t W = src.Width(), H = src.Height();
  dst.Allocate(newWidth, newHeight, pf);
  if (newWidth <= 0 || newHeight <= 0 || W <= 0 || H <= 0) return;
  const int ch = pf == pv24RGB ? 3 : 1;
  // Source coordinate of each destination column/row, in 1/256 steps, pixel centres aligned.
  auto coord = [](int32_t i, int32_t from, int32_t to) {
    double c = (i + 0.5) * from / to - 0.5;
    return std::clamp(c, 0.0, static_cast<double>(from - 1));
  };
  std::vector<int32_t> x0(newWidth), fx(newWidth);
  for (int32_t x = 0; x < newWidth; ++x) {
    double c = coord(x, W, newWidth);
    x0[x] = static_cast<int32_t>(c);
    fx[x] = static_cast<int32_t>((c - x0[x]) * 256);
  }
  std::vector<uint8_t> r0(static_cast<size_t>(src.RowLen())), r1(r0.size());
  int32_t c0 = -1, c1 = -1;
  for (int32_t y = 0; y < newHeight; ++y) {
    double cy = coord(y, H, newHeight);
    int32_t y0 = static_cast<int32_t>(cy), y1 = std::min(y0 + 1, H - 1);
    int32_t fy = static_cast<int32_t>((cy - y0) * 256);
    if (c0 != y0) {
      if (c1 == y0) r0 = r1; else std::memcpy(r0.data(), src.Scanline(y0), r0.size());
      c0 = y0;
    }
    if (c1 != y1) {
      std::memcpy(r1.data(), src.Scanline(y1), r1.size());
      c1 = y1;
    }
    uint8_t* d = dst.Scanline(y);
    for (int32_t x = 0; x < newWidth; ++x) {
      int32_t xa = x0[x], xb = std::min(xa + 1, W - 1), f = fx[x];
      for (int c = 0; c < ch; ++c) {
        int top = r0[xa * ch + c] * (256 - f) + r0[xb * ch + c] * f;
        int bot = r1[xa * ch + c] * (256 - f) + r1[xb * ch + c] * f;
        d[x * ch + c] = static_cast<uint8_t>((top * (256 - fy) + bot * fy + 32768) >> 16);
      }
    }
  }
}
