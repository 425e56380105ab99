#include "colour/pixel.h"
#include "colour/colorspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <cstring>

#include "imageio/bitmap.h"

TEST(Pixel, GreyLevelAndMakeRGB) {
  EXPECT_EQ(GreyLevel(MakeRGB(255, 255, 255)), 255);
  EXPECT_EQ(GreyLevel(MakeRGB(1, 1, 1)), 1);
  EXPECT_EQ(GreyLevel(MakeRGB(0, 0, 12)), 0);
  TPvRGB c = MakeRGB(1, 2, 3);
  EXPECT_EQ(c.r, 1);
  EXPECT_EQ(c.b, 3);
  EXPECT_EQ(TPvRGBToTColor(c), 0x030201u);
  EXPECT_EQ(TColorToTPvRGB(0x030201u), c);
  EXPECT_EQ(IntClamp(5, 0, 3), 3);
  EXPECT_EQ(ByteClamp(-4), 0);
  EXPECT_EQ(ByteClamp(300), 255);
}

TEST(Pixel, NearestPaletteIndexFirstWins) {
  TPvRGB pal[3] = {MakeRGB(10, 0, 0), MakeRGB(0, 0, 10), MakeRGB(0, 10, 0)};
  EXPECT_EQ(NearestPaletteIndex(pal, 3, MakeRGB(0, 0, 0)), 0);
  EXPECT_EQ(NearestPaletteIndex(pal, 3, MakeRGB(0, 1, 0)), 2);
  EXPECT_EQ(NearestPaletteIndex(pal, 0, MakeRGB(0, 1, 0)), 0);
}

namespace {
std::unique_ptr<TPvBitmap> Make(int w, int h, std::initializer_list<TPvRGB> px) {
  auto b = std::make_unique<TPvBitmap>();
  b->Allocate(w, h, pv24RGB);
  auto it = px.begin();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x, ++it) std::memcpy(b->Scanline(y) + 3 * x, &*it, 3);
  return b;
}
}  // namespace

TEST(Pixel, TwoColorToBilevelOrdersDarkFirst) {
  const TPvRGB K = MakeRGB(0, 0, 0), W = MakeRGB(255, 255, 255), R = MakeRGB(255, 0, 0);
  TPvRGB a, b;
  // White first and black first give the same bits: 1 marks white.
  for (int order = 0; order < 2; ++order) {
    auto src = order ? Make(3, 1, {K, W, K}) : Make(3, 1, {W, K, W});
    auto bl = TwoColorToBilevel(*src, a, b);
    ASSERT_TRUE(bl);
    EXPECT_EQ(a, K);
    EXPECT_EQ(b, W);
    for (int x = 0; x < 3; ++x) EXPECT_EQ(bl->GetPixel(x, 0), src->GetPixel(x, 0));
  }
  EXPECT_FALSE(TwoColorToBilevel(*Make(2, 1, {W, W}), a, b));
  EXPECT_FALSE(TwoColorToBilevel(*Make(3, 1, {W, K, R}), a, b));
}

TEST(Pixel, InvertBilevelIncludesPadding) {
  TPvBitmap b;
  b.Allocate(3, 1, pv1g);
  std::memset(b.Scanline(0), 0, 4);
  InvertBilevel(b);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.Scanline(0)[i], 0xFF);
}

TEST(ColourSpace, CmykRoundTrip) {
  const uint8_t rgb[6] = {50, 100, 200, 0, 0, 0};  // blue, green, red
  uint8_t cmyk[8];
  DefaultConvertColor(rgb, cckRGB, cmyk, cckCMYK, 2);
  const uint8_t want[8] = {255, 127, 63, 200, 0, 0, 0, 1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(cmyk[i], want[i]) << i;
  uint8_t back[3];
  DefaultConvertColor(cmyk, cckCMYK, back, cckRGB, 1);
  EXPECT_EQ(back[2], 200);
  EXPECT_EQ(back[1], 99);
  EXPECT_EQ(back[0], 49);
}

TEST(ColourSpace, LabAndUnhandledPairs) {
  EXPECT_EQ(ConvertColorHook, &DefaultConvertColor);
  uint8_t dst[4] = {7, 7, 7, 7};
  const uint8_t src[4] = {1, 2, 3, 4};
  DefaultConvertColor(src, cckCMYK, dst, cckCIELab, 1);
  for (uint8_t v : dst) EXPECT_EQ(v, 7);
  // White, black and sRGB red (blue, green, red bytes) as CIELab with the D65 white: L* 100,
  // 0 and 53.24 (255, 0, 136 as bytes); red has a* 80.09 and b* 67.20.
  const uint8_t rgb[9] = {255, 255, 255, 0, 0, 0, 0, 0, 255};
  uint8_t lab[9], out[9];
  DefaultConvertColor(rgb, cckRGB, lab, cckCIELab, 3);
  EXPECT_EQ((std::vector<int>{lab[0], lab[1], lab[2], lab[3], lab[4], lab[5]}),
            (std::vector<int>{255, 0, 0, 0, 0, 0}));
  EXPECT_EQ((std::vector<int>{lab[6], static_cast<int8_t>(lab[7]), static_cast<int8_t>(lab[8])}),
            (std::vector<int>{136, 80, 67}));
  DefaultConvertColor(lab, cckCIELab, out, cckRGB, 3);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], rgb[i]) << i;
  // The two directions are inverses up to rounding: every colour of a 16-level cube, taken
  // to Lab, back to a colour and to Lab again, lands within one unit of its first Lab
  // values. (In colour the rounding of a and b to whole units can move a dark channel by
  // more: 0, 170, 170 comes back as 17, 170, 169.)
  int worst = 0;
  for (int c = 0; c < 16 * 16 * 16; ++c) {
    const uint8_t px[3] = {static_cast<uint8_t>((c & 15) * 17), static_cast<uint8_t>((c >> 4 & 15) * 17),
                           static_cast<uint8_t>((c >> 8) * 17)};
    uint8_t l[3], back[3], again[3];
    DefaultConvertColor(px, cckRGB, l, cckCIELab, 1);
    DefaultConvertColor(l, cckCIELab, back, cckRGB, 1);
    DefaultConvertColor(back, cckRGB, again, cckCIELab, 1);
    worst = std::max({worst, std::abs(l[0] - again[0]), std::abs(static_cast<int8_t>(l[1]) - static_cast<int8_t>(again[1])),
                      std::abs(static_cast<int8_t>(l[2]) - static_cast<int8_t>(again[2]))});
  }
  EXPECT_LE(worst, 1);
}
