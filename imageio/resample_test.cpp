#include "imageio/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "imageio/bitmap.h"
#include "imageio/byteorder.h"

namespace {

// A picture whose sample at (x, y) is f(x, y) in every channel of every format.
template <typename F>
void Paint(TPvBitmap& b, int32_t w, int32_t h, TPvPixelFormat pf, F f) {
  b.Allocate(w, h, pf);
  if (pf == pv8p)
    for (int i = 0; i < 256; ++i) b.Palette()[i] = TPvRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b.Scanline(y);
    for (int32_t x = 0; x < w; ++x) {
      const int v = f(x, y);
      switch (pf) {
        case pv1g:
          if (v) row[x >> 3] |= uint8_t(0x80 >> (x & 7)); else row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
          break;
        case pv16g: PutLE16(row + 2 * x, uint32_t(v)); break;
        case pv32f: { float fv = float(v); std::memcpy(row + 4 * x, &fv, 4); break; }
        case pv24RGB: row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = uint8_t(v); break;
        case pv48RGB:
          for (int c = 0; c < 3; ++c) Samples48(row)[3 * x + c] = uint16_t(v + c);
          break;
        default: row[x] = uint8_t(v); break;
      }
    }
  }
}

double Sample(TPvBitmap& b, int32_t x, int32_t y, int channel = 0) {
  const uint8_t* row = b.Scanline(y);
  switch (b.PixelFormat()) {
    case pv16g: return GetLE16(row + 2 * x);
    case pv32f: { float f; std::memcpy(&f, row + 4 * x, 4); return f; }
    case pv24RGB: return row[3 * x + channel];
    case pv48RGB: return Samples48(row)[3 * x + channel];
    default: return row[x];
  }
}

const TPvResampleFilter kFilters[] = {rfFastLinear, rfBicubic, rfLanczos3, rfBox};

// A flat picture stays flat whatever the filter, the format and the sizes (weights sum to
// one, borders included), and each format comes out in its filtered form.
TEST(Resample, FlatPicturesStayFlatInEveryFormat) {
  struct {
    TPvPixelFormat in, out;
    int value;
    double expect;
  } formats[] = {{pv8g, pv8g, 77, 77},        {pv16g, pv16g, 40000, 40000}, {pv24RGB, pv24RGB, 200, 200},
                 {pv32f, pv32f, 3, 3},        {pv8p, pv24RGB, 9, 9},        {pv1g, pv8g, 1, 255},
                 {pv48RGB, pv48RGB, 50001, 50001}};
  struct { int32_t w, h, nw, nh; } sizes[] = {{9, 7, 4, 3}, {9, 7, 20, 15}, {300, 5, 1, 1}, {1, 1, 5, 3},
                                             {113, 157, 40, 200}, {5, 40, 5, 3}};
  for (auto f : formats)
    for (auto s : sizes)
      for (TPvResampleFilter filter : kFilters) {
        SCOPED_TRACE(std::to_string(f.in) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) + "->" +
                     std::to_string(s.nw) + "x" + std::to_string(s.nh) + " filter " + std::to_string(filter));
        TPvBitmap src, dst;
        Paint(src, s.w, s.h, f.in, [&](int, int) { return f.value; });
        PvResample(src, nullptr, dst, nullptr, s.nw, s.nh, filter);
        ASSERT_EQ(dst.PixelFormat(), f.out);
        ASSERT_EQ(dst.Width(), s.nw);
        ASSERT_EQ(dst.Height(), s.nh);
        for (int32_t y = 0; y < s.nh; ++y)
          for (int32_t x = 0; x < s.nw; ++x) ASSERT_NEAR(Sample(dst, x, y), f.expect, f.in == pv32f ? 1e-5 : 0);
      }
}

// The box filter at an integer reduction is the mean of each block, rounded: the weights,
// the row bookkeeping of both the shrinking and the enlarging passes are exact. 16-bit
// samples (gray and colour) keep their low byte.
TEST(Resample, BoxReductionIsTheBlockMean) {
  for (TPvPixelFormat pf : {pv8g, pv16g, pv48RGB}) {
    for (int block : {2, 3}) {
      const int32_t w = 12 * block, h = 5 * block;
      TPvBitmap src, dst;
      auto f = [&](int x, int y) { return pf != pv8g ? 1000 + 37 * x + 101 * y : (x * 7 + y * 13) % 256; };
      Paint(src, w, h, pf, f);
      PvResample(src, nullptr, dst, nullptr, w / block, h / block, rfBox);
      for (int32_t y = 0; y < h / block; ++y)
        for (int32_t x = 0; x < w / block; ++x) {
          double sum = 0;
          for (int dy = 0; dy < block; ++dy)
            for (int dx = 0; dx < block; ++dx) sum += f(x * block + dx, y * block + dy);
          ASSERT_EQ(Sample(dst, x, y), std::floor(sum / (block * block) + 0.5)) << pf << " " << block << " at " << x << "," << y;
        }
    }
  }
  // Enlarging with the box repeats pixels.
  TPvBitmap src, dst;
  Paint(src, 3, 2, pv8g, [](int x, int y) { return 10 * x + 100 * y; });
  PvResample(src, nullptr, dst, nullptr, 6, 6, rfBox);
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 6; ++x) ASSERT_EQ(Sample(dst, x, y), 10 * (x / 2) + 100 * (y / 3));
}

// The interpolating filters go through the source samples where output and source pixel
// centres meet (an odd enlargement factor puts every third output centre on a source
// centre), and a linear ramp stays linear under the triangle filter.
TEST(Resample, InterpolatingFiltersKeepSourceSamples) {
  TPvBitmap src;
  Paint(src, 10, 8, pv8g, [](int x, int y) { return (x * 41 + y * 67) % 251; });
  for (TPvResampleFilter filter : {rfFastLinear, rfBicubic, rfLanczos3}) {
    TPvBitmap dst;
    PvResample(src, nullptr, dst, nullptr, 30, 24, filter);
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t x = 0; x < 10; ++x) ASSERT_EQ(Sample(dst, 3 * x + 1, 3 * y + 1), (x * 41 + y * 67) % 251) << filter;
  }
  TPvBitmap ramp, dst;
  Paint(ramp, 64, 1, pv16g, [](int x, int) { return 1000 * x; });
  PvResample(ramp, nullptr, dst, nullptr, 32, 1, rfFastLinear);
  for (int32_t x = 2; x < 30; ++x) EXPECT_NEAR(Sample(dst, x, 0), 2000 * x + 500, 1) << x;
}

// A red disc on a transparent background whose hidden pixels are black or green: edges keep
// the disc's colour, the alpha is scaled, and the hidden colour never shows.
TEST(Resample, TransparentPixelsLendNoColourToEdges) {
  for (TPvResampleFilter filter : kFilters) {
    for (uint8_t hiddenGreen : {uint8_t(0), uint8_t(255)}) {
      TPvBitmap src, alpha, dst, dstAlpha;
      src.Allocate(40, 40, pv24RGB);
      alpha.Allocate(40, 40, pv8g);
      for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 40; ++x) {
          const bool inside = (x - 20) * (x - 20) + (y - 20) * (y - 20) < 15 * 15;
          uint8_t* p = src.Scanline(y) + 3 * x;
          p[0] = 0;
          p[1] = inside ? 0 : hiddenGreen;
          p[2] = inside ? 255 : 0;
          alpha.Scanline(y)[x] = inside ? 255 : 0;
        }
      for (int32_t size : {13, 27, 61}) {
        PvResample(src, &alpha, dst, &dstAlpha, size, size, filter);
        ASSERT_EQ(dstAlpha.Width(), size);
        int partly = 0;
        for (int32_t y = 0; y < size; ++y)
          for (int32_t x = 0; x < size; ++x) {
            const int a = dstAlpha.Scanline(y)[x];
            if (a == 0) continue;
            partly += a < 255;
            const uint8_t* p = dst.Scanline(y) + 3 * x;
            ASSERT_TRUE(p[2] >= 250 && p[1] <= 3 && p[0] <= 3)
                << "filter " << filter << " size " << size << " at " << x << "," << y << " alpha " << a << ": "
                << int(p[2]) << "," << int(p[1]) << "," << int(p[0]);
          }
        if (filter != rfBox || size < 40) {
          EXPECT_GT(partly, 0);  // the edge is soft (enlarging, the box repeats pixels)
        }
        EXPECT_EQ(dstAlpha.Scanline(0)[0], 0);
        EXPECT_EQ(dstAlpha.Scanline(size / 2)[size / 2], 255);
      }
    }
  }
}

// File-backed pictures hand out one row address at a time; the result is the same as in
// memory. An alpha channel of bits counts set bits as opaque.
TEST(Resample, FileBackedPicturesAndBitAlpha) {
  auto make = [](TPvBitmap& b, int64_t threshold) {
    b.MemoryThreshold = threshold;
    Paint(b, 57, 43, pv24RGB, [](int x, int y) { return (x * x + 3 * y) % 256; });
    TPvBitmap* a = b.AlphaChannel();
    for (int32_t y = 0; y < 43; ++y)
      for (int32_t x = 0; x < 57; ++x) a->Scanline(y)[x] = uint8_t(x < 30 ? 255 : 4 * y);
  };
  TPvBitmap mem, file;
  make(mem, INT64_MAX);
  make(file, 0);
  ASSERT_TRUE(file.IsFileBacked());
  for (auto size : {std::pair{20, 15}, std::pair{90, 70}}) {
    PvResampleImage(mem, size.first, size.second, rfLanczos3);
    PvResampleImage(file, size.first, size.second, rfLanczos3);
    ASSERT_TRUE(file.HasAlphaChannel());
    for (int32_t y = 0; y < size.second; ++y) {
      std::string a(reinterpret_cast<char*>(mem.Scanline(y)), size_t(3 * size.first));
      ASSERT_EQ(a, std::string(reinterpret_cast<char*>(file.Scanline(y)), size_t(3 * size.first))) << y;
      for (int32_t x = 0; x < size.first; ++x) ASSERT_EQ(mem.AlphaAt(x, y), file.AlphaAt(x, y));
    }
  }

  TPvBitmap src, bits, dst, dstAlpha;
  Paint(src, 8, 8, pv8g, [](int, int) { return 100; });
  Paint(bits, 8, 8, pv1g, [](int x, int) { return x < 4; });
  PvResample(src, &bits, dst, &dstAlpha, 2, 2, rfBox);
  EXPECT_EQ(dstAlpha.Scanline(0)[0], 255);
  EXPECT_EQ(dstAlpha.Scanline(1)[1], 0);
  EXPECT_EQ(Sample(dst, 0, 0), 100);
}

// Nearest-pixel scaling keeps the format, bits included.
TEST(Resample, NoFilterKeepsTheFormat) {
  TPvBitmap src, dst;
  Paint(src, 4, 2, pv1g, [](int x, int) { return x & 1; });
  PvResample(src, nullptr, dst, nullptr, 8, 1, rfNone);
  ASSERT_EQ(dst.PixelFormat(), pv1g);
  EXPECT_EQ(dst.Scanline(0)[0], 0x33);
}

}  // namespace
