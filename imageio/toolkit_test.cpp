// The small pieces every format stands on: byte order, size limits, resolution units and
// the writer's working copy.
#include <gtest/gtest.h>

#include <cstdint>

#include "imageio/bitmap.h"
#include "imageio/byteorder.h"
#include "imageio/limits.h"
#include "imageio/resolution.h"
#include "imageio/workcopy.h"

TEST(ByteOrder, GettersAndPuttersAgreeInBothOrders) {
  uint8_t b[4];
  // The bytes 44 33 22 11 read back as 0x11223344 little-endian and as 0x44332211 big-endian.
  PutLE32(b, 0x11223344);
  EXPECT_EQ(b[0], 0x44);
  EXPECT_EQ(GetLE32(b), 0x11223344u);
  EXPECT_EQ(GetBE32(b), 0x44332211u);
  PutBE16(b, 0xABCD);
  EXPECT_EQ(b[0], 0xAB);
  EXPECT_EQ(GetBE16(b), 0xABCD);
  EXPECT_EQ(GetLE16(b), 0xCDAB);
  // The bool picks the order: with true the high byte 0x01 lands first, and with false the low
  // byte 0x02 does.
  PutU32(b, 0x01020304, true);
  EXPECT_EQ(b[0], 1);
  PutU16(b, 0x0102, false);
  EXPECT_EQ(b[0], 2);
}

TEST(ByteOrder, EndianReaderNeverReadsOutsideItsSpan) {
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  TEndianReader le(data, sizeof data, false), be(data, sizeof data, true);
  uint32_t v32 = 0;
  uint16_t v16 = 0;
  // Offset 2 takes bytes 3, 4, 5 and 6; little-endian puts the last one, 6, in the top byte.
  ASSERT_TRUE(le.U32(2, v32));
  EXPECT_EQ(v32, 0x06050403u);
  ASSERT_TRUE(be.U16(4, v16));
  EXPECT_EQ(v16, 0x0506);
  EXPECT_FALSE(le.U32(3, v32));           // one byte past the end
  EXPECT_FALSE(le.U16(UINT64_MAX, v16));  // offsets that would wrap
  EXPECT_EQ(le.Span(UINT64_MAX - 1, 4), nullptr);
  // A range that ends exactly at the six-byte end is accepted; the same length moved one byte on
  // is rejected.
  EXPECT_NE(le.Span(0, 6), nullptr);
  EXPECT_EQ(le.Span(1, 6), nullptr);
}

TEST(Limits, ImageSizeAgainstTheDataThatMustFillIt) {
  int64_t bytes = 0;
  ASSERT_TRUE(PvImageBytes(3, 2, 24, bytes));
  EXPECT_EQ(bytes, 24);  // rows of 9 bytes padded to 12
  EXPECT_FALSE(PvImageBytes(0, 5, 8, bytes));
  EXPECT_FALSE(PvImageBytes(5, -1, 8, bytes));
  EXPECT_FALSE(PvImageBytes(INT32_MAX, INT32_MAX, 64, bytes));  // does not fit 62 bits
  // Small images load whatever the file holds; large ones need data behind them.
  EXPECT_TRUE(PvPlausibleImage(kPvSmallImageBytes, 0));
  EXPECT_FALSE(PvPlausibleImage(kPvSmallImageBytes + 1000, 0));
  // An image of 1 << 30 bytes passes when exactly that size divided by kPvMaxExpansion stands
  // behind it.
  EXPECT_TRUE(PvPlausibleImage(int64_t{1} << 30, (int64_t{1} << 30) / kPvMaxExpansion));
  // A 60000 x 60000 image at 24 bits, about 10.8 GB, backed by 100 bytes is refused.
  EXPECT_FALSE(PvPlausibleImage(60000, 60000, 24, 100));
}

TEST(Resolution, OneRoundingRuleBothWays) {
  // 3780 pixels a metre is 96.01 dpi and 2835 is 72.01; both round to the whole number.
  EXPECT_EQ(DpiFromPixelsPerMetre(3780, 96), 96);
  EXPECT_EQ(DpiFromPixelsPerMetre(2835, 96), 72);
  EXPECT_EQ(DpiFromPixelsPerMetre(0, 123), 123);  // unset
  // 96 / 0.0254 = 3779.5 rounds up to 3780, and 300 gives 11811.02.
  EXPECT_EQ(PixelsPerMetreFromDpi(96), 3780);
  EXPECT_EQ(PixelsPerMetreFromDpi(300), 11811);
  for (int dpi : {1, 72, 96, 150, 300, 600, 1200, 2400})
    EXPECT_EQ(DpiFromPixelsPerMetre(PixelsPerMetreFromDpi(dpi), 0), dpi) << dpi;
  // Halves go to the even neighbour: 2.5 to 2, 3.5 to 4, and -2.5 to -2.
  EXPECT_EQ(RoundDivHalfEven(5, 2), 2);
  EXPECT_EQ(RoundDivHalfEven(7, 2), 4);
  EXPECT_EQ(RoundDivHalfEven(-5, 2), -2);
  EXPECT_DOUBLE_EQ(DpiFromDotsPerCm(DotsPerCmFromDpi(300)), 300);
}

TEST(WorkingCopy, ConvertsACopyAndLeavesTheImage) {
  TPvBitmap img;
  img.Allocate(5, 3, pv8g);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) img.Scanline(y)[x] = static_cast<uint8_t>(x * 50);
  {
    // Asking for the format the image already has wraps the image itself, with no copy.
    TPvWorkingCopy same(img, pv8g);
    EXPECT_FALSE(same.IsCopy());
    EXPECT_EQ(same.Get(), &img);
  }
  TPvWorkingCopy rgb(img, pv24RGB);
  ASSERT_TRUE(rgb.IsCopy());
  EXPECT_EQ(rgb->PixelFormat(), pv24RGB);
  EXPECT_EQ(img.PixelFormat(), pv8g);
  // Pixel 4 starts at byte 12 of a row of three-byte pixels; its grey, 4 * 50 = 200, shows in the
  // first sample.
  EXPECT_EQ(rgb->Scanline(2)[3 * 4], 200);
}

TEST(WorkingCopy, ClearPixelsTakeAShownColourForTheQuantizer) {
  // Row 0: clear, red, clear; row 1: green, clear (alpha 100 < 128), blue.
  TPvBitmap img;
  img.Allocate(3, 2, pv24RGB);
  const TPvRGB red{0, 0, 255}, green{0, 255, 0}, blue{255, 0, 0}, grey{9, 9, 9};
  const TPvRGB colours[2][3] = {{grey, red, grey}, {green, grey, blue}};
  const uint8_t alpha[2][3] = {{0, 255, 0}, {255, 100, 200}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) reinterpret_cast<TPvRGB*>(img.Scanline(y))[x] = colours[y][x];
  auto rows = [&](int32_t y) { return alpha[y]; };
  // With clearBelow 128, the alphas 0, 0 and 100 are clear. The first shown pixel in row order is
  // red at (1, 0), so every clear pixel becomes red.
  TPvWorkingCopy shown = PvWithoutClearColours(img, rows, false, 128);
  ASSERT_TRUE(shown.IsCopy());
  const TPvRGB want[2][3] = {{red, red, red}, {green, red, blue}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(reinterpret_cast<TPvRGB*>(shown->Scanline(y))[x], want[y][x]) << x << "," << y;
      EXPECT_EQ(reinterpret_cast<TPvRGB*>(img.Scanline(y))[x], colours[y][x]) << "the image is left alone";
    }
  // Nothing below the threshold, or 1-bit rows with every bit set: the image itself.
  EXPECT_FALSE(PvWithoutClearColours(img, rows, false, 0).IsCopy());
  // 0xE0 sets the top three bits, one for each pixel of the three-pixel rows, so every pixel is
  // opaque.
  const uint8_t opaqueBits[1] = {0xE0};
  EXPECT_FALSE(PvWithoutClearColours(img, [&](int32_t) { return opaqueBits; }, true, 128).IsCopy());
}
