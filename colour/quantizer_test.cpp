#include "colour/quantizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "imageio/bitmap.h"

namespace {

using TPixelFn = std::function<TPvRGB(int x, int y)>;

TPvRGB RGB(int r, int g, int b) {
  return TPvRGB{static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)};
}

void Build(TPvBitmap& img, int w, int h, const TPixelFn& fn) {
  img.Allocate(w, h, pv24RGB);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.Scanline(y);
    for (int x = 0; x < w; ++x) {
      TPvRGB c = fn(x, y);
      row[3 * x] = c.b;
      row[3 * x + 1] = c.g;
      row[3 * x + 2] = c.r;
    }
  }
}

// A photo-like test card: gradients on each channel plus pseudo-random noise.
void BuildCard(TPvBitmap& img, int w, int h, uint32_t seed) {
  img.Allocate(w, h, pv24RGB);
  uint32_t s = seed;
  auto clamp = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.Scanline(y);
    for (int x = 0; x < w; ++x) {
      s = (s * 1103515245u + 12345u) & 0x7fffffffu;
      const int n = static_cast<int>((s >> 16) % 33) - 16;
      const int halfNoise = n >= 0 ? n / 2 : -((1 - n) / 2);  // floor(n / 2)
      row[3 * x + 2] = clamp(x * 256 / w + n);
      row[3 * x + 1] = clamp(y * 256 / h + halfNoise);
      row[3 * x] = clamp((x + y) * 128 / (w + h) + 64 - n);
    }
  }
}

std::vector<TPvRGB> Pixels(TPvBitmap& img) {
  std::vector<TPvRGB> out;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) out.push_back(img.GetPixel(x, y));
  return out;
}

std::string Hex(const TPvRGB* pal, int n) {
  std::string s;
  char buf[8];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x%02x%02x", pal[i].r, pal[i].g, pal[i].b);
    s += buf;
  }
  return s;
}

int L1(TPvRGB a, TPvRGB b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

// Every quantizer test runs once in memory and once with every image file-backed, which
// keeps only the last row handed out valid.
class QuantizerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    saved_ = PvDefaultMemoryThreshold;
    PvDefaultMemoryThreshold = GetParam() ? 0 : -1;
  }
  void TearDown() override { PvDefaultMemoryThreshold = saved_; }
  int64_t saved_ = -1;
};

TEST_P(QuantizerTest, ModeChoiceAtItsEdges) {
  const TPixelFn distinct = [](int x, int y) { return RGB(x % 256, y + x / 256, 7); };
  const TPixelFn fourGreys = [](int x, int y) { int v = 60 * ((x + y) % 4); return RGB(v, v, v); };
  const TPixelFn allGreys = [](int x, int y) { int v = (x + 16 * y) % 256; return RGB(v, v, v); };
  const TPixelFn card = nullptr;  // BuildCard below
  struct Case {
    const char* what;
    int w, h;
    const TPixelFn* fn;
    int n;
    TPvQuantizerMode mode;
    int size;
  } cases[] = {
      {"256 colours, N 256", 16, 16, &distinct, 256, TPvQuantizerMode::ExactList, 256},
      {"257 colours, N 256", 257, 1, &distinct, 256, TPvQuantizerMode::NeuralNet, 256},
      {"4 greys, N 256", 9, 7, &fourGreys, 256, TPvQuantizerMode::GreyRamp, 256},
      {"4 greys, N 255", 9, 7, &fourGreys, 255, TPvQuantizerMode::ExactList, 4},
      {"256 greys, N 255", 16, 16, &allGreys, 255, TPvQuantizerMode::NeuralNet, 255},
      {"card, N 127", 40, 30, &card, 127, TPvQuantizerMode::BoxSplit, -1},
      {"card, N 128", 40, 30, &card, 128, TPvQuantizerMode::NeuralNet, 128},
      {"300-pixel card, N 128", 20, 15, &card, 128, TPvQuantizerMode::NeuralNet, 128},
      {"no pixels, N 16", 0, 5, &distinct, 16, TPvQuantizerMode::ExactList, 0},
      {"no pixels, N 256", 0, 0, &distinct, 256, TPvQuantizerMode::GreyRamp, 256},
  };
  for (const Case& c : cases) {
    TPvBitmap img;
    if (*c.fn)
      Build(img, c.w, c.h, *c.fn);
    else
      BuildCard(img, c.w, c.h, 7);
    TPvRGB pal[256];
    std::fill(pal, pal + 256, RGB(1, 2, 3));
    TPvQuantizer q(img, pal, c.n);
    EXPECT_EQ(q.Mode(), c.mode) << c.what;
    if (c.size >= 0) {
      EXPECT_EQ(q.PaletteSize(), c.size) << c.what;
    }
    EXPECT_LE(q.PaletteSize(), 256) << c.what;
    // Entries past those written are left alone; every pixel maps into the written ones.
    for (int i = q.PaletteSize(); i < 256; ++i) ASSERT_EQ(pal[i], RGB(1, 2, 3)) << c.what << " " << i;
    for (TPvRGB px : Pixels(img)) {
      int idx = q.PaletteIndexOf(px);
      ASSERT_GE(idx, 0) << c.what;
      ASSERT_LT(idx, q.PaletteSize()) << c.what;
    }
  }
}

TEST_P(QuantizerTest, GreyRampAndExactListMapExactly) {
  // Grey ramp: the whole ramp, and a grey maps to its own level.
  TPvBitmap grey;
  Build(grey, 3, 2, [](int x, int y) { int v = 100 + x + y; return RGB(v, v, v); });
  TPvRGB pal[256];
  TPvQuantizer g(grey, pal, 256);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(pal[i], RGB(i, i, i));
  for (TPvRGB px : Pixels(grey)) EXPECT_EQ(pal[g.PaletteIndexOf(px)], px);

  // Exact list: colours in order of first appearance, repeats skipped.
  const TPvRGB a = RGB(200, 10, 10), b = RGB(10, 200, 10), c = RGB(10, 10, 200), d = RGB(9, 9, 9);
  const TPvRGB order[] = {a, a, b, a, c, b, d, c};
  TPvBitmap img;
  Build(img, 4, 2, [&](int x, int y) { return order[y * 4 + x]; });
  TPvRGB out[5];
  out[4] = RGB(1, 2, 3);
  TPvQuantizer q(img, out, 4);
  ASSERT_EQ(q.Mode(), TPvQuantizerMode::ExactList);
  const TPvRGB expected[] = {a, b, c, d};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out[i], expected[i]) << i;
    EXPECT_EQ(q.PaletteIndexOf(expected[i]), i);
  }
  EXPECT_EQ(out[4], RGB(1, 2, 3));
  EXPECT_EQ(q.PaletteIndexOf(RGB(1, 1, 1)), -1);
  // One colour too many for N leaves the list.
  TPvQuantizer three(img, out, 3);
  EXPECT_EQ(three.Mode(), TPvQuantizerMode::BoxSplit);
}

TEST_P(QuantizerTest, BoxSplitWorksOnFiveBitCells) {
  // Twenty shades in the black cell and twenty in the white one: one split, two boxes, and
  // the white box sits at 248, the top of the cell grid.
  TPvBitmap twoCells;
  Build(twoCells, 20, 2, [](int x, int y) {
    return y == 0 ? RGB(x % 8, (x / 8) % 8, x % 3) : RGB(248 + x % 8, 255 - (x / 8), 250 + x % 3);
  });
  TPvRGB pal[16];
  TPvQuantizer q(twoCells, pal, 16);
  ASSERT_EQ(q.Mode(), TPvQuantizerMode::BoxSplit);
  ASSERT_EQ(q.PaletteSize(), 2);
  EXPECT_EQ(pal[0], RGB(0, 0, 0));
  EXPECT_EQ(pal[1], RGB(248, 248, 248));
  EXPECT_EQ(q.PaletteIndexOf(RGB(255, 255, 255)), 1);
  for (int x = 0; x < 20; ++x) {
    EXPECT_EQ(q.PaletteIndexOf(twoCells.GetPixel(x, 0)), 0);
    EXPECT_EQ(q.PaletteIndexOf(twoCells.GetPixel(x, 1)), 1);
  }

  // Every colour in one cell: a single box at the cell's corner.
  TPvBitmap oneCell;
  Build(oneCell, 30, 1, [](int x, int) { return RGB(8 + x % 8, 16 + x % 5, 31 - x % 7); });
  TPvQuantizer single(oneCell, pal, 16);
  ASSERT_EQ(single.Mode(), TPvQuantizerMode::BoxSplit);
  EXPECT_EQ(single.PaletteSize(), 1);
  EXPECT_EQ(pal[0], RGB(8, 16, 24));
  for (TPvRGB px : Pixels(oneCell)) EXPECT_EQ(single.PaletteIndexOf(px), 0);

  // A card with white in it: all components on the grid of 8, white maps no higher than 248.
  TPvBitmap card;
  BuildCard(card, 64, 48, 3);
  uint8_t* row5 = card.Scanline(5);  // one row address at a time: the image may be file-backed
  std::fill(row5 + 15, row5 + 18, 255);
  TPvQuantizer boxes(card, pal, 16);
  ASSERT_EQ(boxes.Mode(), TPvQuantizerMode::BoxSplit);
  EXPECT_EQ(boxes.PaletteSize(), 16);
  for (int i = 0; i < boxes.PaletteSize(); ++i)
    EXPECT_TRUE(pal[i].r % 8 == 0 && pal[i].g % 8 == 0 && pal[i].b % 8 == 0) << i;
  TPvRGB white = pal[boxes.PaletteIndexOf(RGB(255, 255, 255))];
  EXPECT_LE(std::max({white.r, white.g, white.b}), 248);
}

TEST_P(QuantizerTest, BoxSplitCutAndPaletteRoundHalvesToEven) {
  // Pixels spread over red cells only; one split (N = 2) of the box 0..32.
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> cells;  // red cell, pixel count
    uint8_t red0, red1;
  } cases[] = {
      // Mean 5: the search starts at round(2.5) = 2, so cell 2 counts towards t and the cut
      // falls after it: {2} and {9, 10} (mean 9.5 -> 10). Starting at 3 would cut after 9.
      {"cut start", {{2, 3}, {9, 1}, {10, 1}}, 16, 80},
      // Mean 5.6 cuts after 5: {1, 5} (mean 3.67 -> 4) and {7, 10}, whose mean 8.5 -> 8.
      {"palette mean", {{1, 1}, {5, 2}, {7, 1}, {10, 1}}, 32, 64},
  };
  for (const Case& c : cases) {
    std::vector<TPvRGB> px;
    for (auto [cell, n] : c.cells)
      for (int i = 0; i < n; ++i) px.push_back(RGB(cell * 8 + i % 8, 0, i % 3));
    TPvBitmap img;
    Build(img, static_cast<int>(px.size()), 1, [&](int x, int) { return px[x]; });
    TPvRGB pal[2];
    TPvQuantizer q(img, pal, 2);
    ASSERT_EQ(q.Mode(), TPvQuantizerMode::BoxSplit) << c.what;
    ASSERT_EQ(q.PaletteSize(), 2) << c.what;
    EXPECT_EQ(pal[0], RGB(c.red0, 0, 0)) << c.what;
    EXPECT_EQ(pal[1], RGB(c.red1, 0, 0)) << c.what;
  }
}

TEST_P(QuantizerTest, OtherPixelFormatsAreReadAsColours) {
  // A one-byte-per-pixel image is read through its colours, never as three-byte pixels; the
  // grey ramp and the exact list are for pv24RGB images only.
  TPvBitmap img;
  img.Allocate(60, 3, pv8g);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 60; ++x) img.Scanline(y)[x] = static_cast<uint8_t>(x * 4 + y);
  struct { int n; TPvQuantizerMode mode; } cases[] = {
      {16, TPvQuantizerMode::BoxSplit}, {256, TPvQuantizerMode::NeuralNet}};
  for (auto& c : cases) {
    TPvRGB pal[256];
    TPvQuantizer q(img, pal, c.n);
    EXPECT_EQ(q.Mode(), c.mode) << c.n;
    for (int i = 0; i < q.PaletteSize(); ++i) {
      ASSERT_EQ(pal[i].r, pal[i].g) << c.n << " " << i;
      ASSERT_EQ(pal[i].g, pal[i].b) << c.n << " " << i;
    }
    const TPvRGB mid = pal[q.PaletteIndexOf(RGB(120, 120, 120))];
    EXPECT_NEAR(mid.g, 120, 12) << c.n;
  }
}

TEST(QuantizerSampling, SampleFactorAndStep) {
  struct { int64_t pixels; int quality; int factor; } factors[] = {
      {1999, -1, 1},      {2000, -1, 2},   {76000, -1, 8},  // 8.5 rounds to even
      {78000, -1, 9},     {12000000, -1, 30}, {0, -1, 1},
      {12000000, 100, 1}, {5, 0, 30},      {5, 50, 15},     {5, 99, 1},
  };
  for (auto& f : factors)
    EXPECT_EQ(PvNeuralSampleFactor(f.pixels, f.quality), f.factor) << f.pixels << " q " << f.quality;
  struct { int64_t pixels; int step; } steps[] = {
      {1920, 499}, {499, 491}, {499 * 491, 487}, {499 * 491 * 487LL, 503}, {3, 499},
  };
  for (auto& s : steps) EXPECT_EQ(PvNeuralStep(s.pixels), s.step) << s.pixels;
}

uint32_t MappingHash(TPvQuantizer& q, TPvBitmap& img) {
  uint32_t h = 2166136261u;
  for (TPvRGB px : Pixels(img)) h = (h ^ static_cast<uint32_t>(q.PaletteIndexOf(px))) * 16777619u;
  return h;
}

// Pinned outputs: the same image must always give the same palette and the same mapping.
TEST_P(QuantizerTest, GoldenBoxSplit) {
  TPvBitmap img;
  BuildCard(img, 40, 30, 7);
  TPvRGB pal[16];
  TPvQuantizer q(img, pal, 16);
  ASSERT_EQ(q.Mode(), TPvQuantizerMode::BoxSplit);
  ASSERT_EQ(q.PaletteSize(), 16);
  EXPECT_EQ(Hex(pal, 16),
            "202050d0208018d070902070d0d0a820886890d090d0889860306890908860d088205860d05888"
            "60887890607840d078");
  EXPECT_EQ(MappingHash(q, img), 0x53178a0eu);
}

TEST_P(QuantizerTest, GoldenNeuralNet) {
  TPvBitmap img;
  BuildCard(img, 48, 40, 7);  // 1920 pixels: every pixel is learnt
  ASSERT_EQ(img.IsFileBacked(), GetParam());
  TPvRGB pal[128];
  TPvQuantizer q(img, pal, 128);
  ASSERT_EQ(q.Mode(), TPvQuantizerMode::NeuralNet);
  EXPECT_EQ(Hex(pal, 128),
      "440b584608594b0a553d0a4f330d502714481b0d47120e4706104e071950111f4e1c29531c3153133953174056104c57"
      "10575a1d555d2959612b64622c72631f7762117b61218463198d6719946716a06a16a86c16b6720ec6750dd9760ce77b"
      "1ce67b2edf7e37eb8448ef8555ed8953dd8a4ccb8346bd7b47af7b44a1774a91785f8c7d7197816fa38774b68874c58c"
      "78d69279e79686e89f97e1a1a6e7a4a9d89dadc996a2bc93a2b19599a88ea09e91a998939f918ea18790ae868fa68086"
      "967e819e7584a26982ac6087b05185ae4c7ca24c76934d768847797d4c7a77627a6c61785d63765563714a5f724b4e64"
      "483d65412e6152285e662b61681d696e197075106885196d93116a9c1a70a61872b01f72b21c79b8117bc8187cd00e7c"
      "db0b7eea0e7def1580e91e87e32686ea2f88e8398cec408cdd4187d34486d64f85e05889df5c90e06098e76a95da7392"
      "e17c98e88897ee8f9bdd989ce2a3a3d5a79fd5b59de3b9a4e9c2a7e2c7acdccdb0d0d9add1e5aecfeeacdaf2afecedb0");
  EXPECT_EQ(MappingHash(q, img), 0x9cf1d6a8u);
  // The mapping is pinned for colours outside the image as well, ties included.
  uint32_t grid = 2166136261u;
  for (int r = 0; r < 256; r += 5)
    for (int g = 0; g < 256; g += 5)
      for (int b = 0; b < 256; b += 5)
        grid = (grid ^ static_cast<uint32_t>(q.PaletteIndexOf(RGB(r, g, b)))) * 16777619u;
  EXPECT_EQ(grid, 0x340688c1u);
  // The green-sorted search finds a nearest entry (city-block distance) for every colour.
  for (TPvRGB px : Pixels(img)) {
    int best = 1000;
    for (int i = 0; i < 128; ++i) best = std::min(best, L1(pal[i], px));
    ASSERT_EQ(L1(pal[q.PaletteIndexOf(px)], px), best);
  }
}

TEST_P(QuantizerTest, RasterConversionToPaletteUsesTheQuantizer) {
  for (bool photo : {false, true}) {
    TPvBitmap img, copy;
    if (photo) {
      BuildCard(img, 50, 40, 5);
      BuildCard(copy, 50, 40, 5);
    } else {
      const TPixelFn few = [](int x, int y) { return RGB(x * 20, y * 30, 99); };
      Build(img, 7, 5, few);
      Build(copy, 7, 5, few);
    }
    TPvRGB pal[256] = {};
    TPvQuantizer q(copy, pal, 256);
    img.SetPixelFormat(pv8p);
    ASSERT_EQ(img.PixelFormat(), pv8p);
    for (int i = 0; i < q.PaletteSize(); ++i) ASSERT_EQ(img.Palette()[i], pal[i]) << i;
    for (int y = 0; y < img.Height(); ++y)
      for (int x = 0; x < img.Width(); ++x) {
        const TPvRGB orig = copy.GetPixel(x, y);
        ASSERT_EQ(img.GetPixel(x, y), pal[q.PaletteIndexOf(orig)]) << x << "," << y;
        if (!photo) {
          ASSERT_EQ(img.GetPixel(x, y), orig);
        }
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, QuantizerTest, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "File" : "Memory"; });

}  // namespace
