#include "imageio/bitmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "imageio/imageview.h"
#include "imageio/orientation.h"

namespace {

void SetRGB(TPvBitmap& b, int x, int y, uint8_t r, uint8_t g, uint8_t bl) {
  uint8_t* p = b.Scanline(y) + 3 * x;
  p[0] = bl; p[1] = g; p[2] = r;
}

enum class Store { Memory, File, Platform };

// The image tests run in every storage: in memory, with every image file-backed, and on the
// viewer's image (platform-bitmap storage, its scratch images and alpha channels in files).
class BitmapTest : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    saved_ = PvDefaultMemoryThreshold;
    PvDefaultMemoryThreshold = GetParam() == Store::Memory ? -1 : 0;
  }
  void TearDown() override { PvDefaultMemoryThreshold = saved_; }
  bool OnPlatform() const { return GetParam() == Store::Platform; }
  // Whether the storage keeps the format as it is (a platform bitmap has no 16-bit gray
  // or float layout).
  bool Holds(TPvPixelFormat pf) const { return !OnPlatform() || (pf != pv16g && pf != pv32f); }
  TPvBitmap& NewImage() {
    if (OnPlatform()) {
      views_.push_back(std::make_unique<TImageView>());
      return views_.back()->Bitmap();
    }
    images_.push_back(std::make_unique<TPvBitmap>());
    return *images_.back();
  }
  int64_t saved_ = -1;
  std::vector<std::unique_ptr<TImageView>> views_;
  std::vector<std::unique_ptr<TPvBitmap>> images_;
};

TEST_P(BitmapTest, AllocateSizesAndRowLength) {
  TPvBitmap& b = NewImage();
  b.Allocate(0, 10, pv24RGB);
  EXPECT_EQ(b.Width(), 0);
  EXPECT_EQ(b.RowLen(), 0);
  // A platform bitmap holds 16-bit gray as 8-bit gray.
  struct { int w; TPvPixelFormat pf; int rowLen; TPvPixelFormat platformPf; int platformRowLen; } cases[] = {
      {100, pv24RGB, 300, pv24RGB, 300}, {101, pv24RGB, 304, pv24RGB, 304}, {33, pv1g, 8, pv1g, 8},
      {1, pv16g, 4, pv8g, 4}, {3, pv16g, 8, pv8g, 4}, {5, pv8p, 8, pv8p, 8}};
  for (auto& c : cases) {
    b.Allocate(c.w, 2, c.pf);
    TPvPixelFormat pf = OnPlatform() ? c.platformPf : c.pf;
    EXPECT_EQ(b.PixelFormat(), pf) << c.w;
    EXPECT_EQ(b.RowLen(), OnPlatform() ? c.platformRowLen : c.rowLen) << c.w;
    EXPECT_EQ(b.BitCount(), PixelFormatBits(pf));
    EXPECT_TRUE(b.HasPixels());
  }
  EXPECT_EQ(b.Location(), GetParam() == Store::Memory ? pvMemory
                          : GetParam() == Store::File ? pvFile : pvPlatformBitmap);
  if (Holds(pv32f)) {
    b.Allocate(3, 2, pv32f);
    EXPECT_EQ(b.RowLen(), 12);
  } else {
    try {
      b.Allocate(3, 2, pv32f);
      ADD_FAILURE() << "pv32f accepted by a platform bitmap";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "pv32f pixel format not allowed when Location=pvPlatformBitmap");
    }
    // The size and format stay recorded, without pixels.
    EXPECT_EQ(b.Width(), 3);
    EXPECT_EQ(b.Height(), 2);
    EXPECT_EQ(b.PixelFormat(), pv32f);
    EXPECT_FALSE(b.HasPixels());
    EXPECT_EQ(b.Scanline(0), nullptr);
    b.Allocate(3, 2, pv24RGB);  // and the image is usable again
    EXPECT_TRUE(b.HasPixels());
  }
}

TEST_P(BitmapTest, NewPixelsArePaddingIncludedZero) {
  // Writers store whole rows: memory used before must not reach a file through the row
  // padding. Each size is allocated after a block of that size was dirtied and freed; the
  // largest takes the large-block path.
  for (int w : {37, 1001, 3001}) {
    const int h = w == 3001 ? 2000 : 5;
    for (int round = 0; round < 2; ++round) {
      TPvBitmap& b = NewImage();
      b.Allocate(w, h, pv24RGB);
      bool zero = true;
      for (int y = 0; y < h && zero; ++y) {
        const uint8_t* row = b.Scanline(y);
        for (int x = 0; x < b.RowLen(); ++x) zero = zero && row[x] == 0;
      }
      EXPECT_TRUE(zero) << w << " x " << h;
      for (int y = 0; y < h; ++y) std::memset(b.Scanline(y), 0xA5, static_cast<size_t>(b.RowLen()));
      images_.clear();
      views_.clear();
    }
  }
}

TEST(BitmapMemory, ScanlineZeroIsLastBlockRow) {
  TPvBitmap b;
  b.MemoryThreshold = INT64_MAX;
  b.Allocate(4, 3, pv8g);
  ASSERT_EQ(b.Location(), pvMemory);
  EXPECT_EQ(b.Scanline(0) - b.Scanline(2), 2 * b.RowLen());
}

TEST_P(BitmapTest, GrayConversionsFromRGB) {
  TPvBitmap& b = NewImage();
  b.Allocate(3, 1, pv24RGB);
  SetRGB(b, 0, 0, 255, 0, 0);
  SetRGB(b, 1, 0, 0, 255, 0);
  SetRGB(b, 2, 0, 255, 255, 255);
  TPvBitmap& w = NewImage();
  w.Assign(b);
  b.SetPixelFormat(pv8g);
  const uint8_t* r = b.Scanline(0);
  // (21 R + 71 G + 8 B) div 100
  EXPECT_EQ(r[0], 53);
  EXPECT_EQ(r[1], 181);
  EXPECT_EQ(r[2], 255);
  w.SetPixelFormat(pv16g);
  const uint8_t* r16 = w.Scanline(0);
  if (Holds(pv16g)) {
    EXPECT_EQ(r16[4] | (r16[5] << 8), 65280);
  } else {
    ASSERT_EQ(w.PixelFormat(), pv8g);
    EXPECT_EQ(r16[0], 53);
    EXPECT_EQ(r16[2], 255);
  }
}

TEST_P(BitmapTest, GrayWidensAndNarrowsExactly) {
  if (!Holds(pv16g)) GTEST_SKIP() << "no 16-bit gray in a platform bitmap";
  TPvBitmap& b = NewImage();
  b.Allocate(1, 1, pv8g);
  b.Scanline(0)[0] = 200;
  b.SetPixelFormat(pv16g);
  const uint8_t* p = b.Scanline(0);
  EXPECT_EQ(p[0] | (p[1] << 8), 51200);
  b.SetPixelFormat(pv8g);
  EXPECT_EQ(b.Scanline(0)[0], 200);
}

TEST_P(BitmapTest, BilevelToPaletteAndBack) {
  TPvBitmap& b = NewImage();
  b.Allocate(9, 2, pv1g);
  std::memset(b.Scanline(0), 0xA5, 4);
  std::memset(b.Scanline(1), 0x00, 4);
  b.SetPixelFormat(pv8p);
  EXPECT_EQ(b.Palette()[0], (TPvRGB{0, 0, 0}));
  EXPECT_EQ(b.Palette()[1], (TPvRGB{255, 255, 255}));
  const uint8_t* r = b.Scanline(0);
  const uint8_t want[9] = {1, 0, 1, 0, 0, 1, 0, 1, 1};
  for (int x = 0; x < 9; ++x) EXPECT_EQ(r[x], want[x]) << x;
  b.SetPixelFormat(pv24RGB);
  EXPECT_EQ(b.GetPixel(0, 0), (TPvRGB{255, 255, 255}));
  EXPECT_EQ(b.GetPixel(1, 0), (TPvRGB{0, 0, 0}));
}

TEST_P(BitmapTest, OrderedDitherOfMidGrayIsHalf) {
  TPvBitmap& b = NewImage();
  b.Allocate(16, 16, pv8g);
  b.Fill(128);
  b.ConvertToBWMethod = 0;
  b.SetPixelFormat(pv1g);
  int white = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) white += b.GetPixel(x, y).r == 255;
  EXPECT_EQ(white, 128);
  // Exactly the matrix entries below 32 are white: (0,0) entry 0, (0,1) entry 32.
  EXPECT_EQ(b.GetPixel(0, 0).r, 255);
  EXPECT_EQ(b.GetPixel(0, 1).r, 0);
}

TEST_P(BitmapTest, ThresholdOfUniformImageFollowsItsLuminance) {
  // One colour everywhere: the mean is the colour itself, so its own luminance decides.
  const struct {
    uint32_t colour;
    int expected;
  } cases[] = {{0x000080, 0}, {0x336699, 0}, {0xC0C0C0, 255}, {0xFFFFFF, 255}, {0x000000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.colour);
    TPvBitmap& b = NewImage();
    b.Allocate(5, 3, pv24RGB);
    b.Fill(c.colour);
    b.SetPixelFormat(pv1g);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) EXPECT_EQ(b.GetPixel(x, y).r, c.expected);
  }
}

TEST_P(BitmapTest, ThresholdSplitsAtMeanLuminance) {
  TPvBitmap& b = NewImage();
  b.Allocate(4, 1, pv8g);
  uint8_t* r = b.Scanline(0);
  r[0] = 10; r[1] = 20; r[2] = 200; r[3] = 250;  // mean 120
  b.SetPixelFormat(pv1g);
  EXPECT_EQ(b.Scanline(0)[0] & 0xF0, 0x30);
}

TEST_P(BitmapTest, AlphaAtCreatesOpaqueChannel) {
  TPvBitmap& b = NewImage();
  b.Allocate(3, 2, pv24RGB);
  EXPECT_FALSE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaAt(2, 1), 255);
  ASSERT_TRUE(b.HasAlphaChannel());
  TPvBitmap* a = b.AlphaChannel();
  EXPECT_EQ(a->PixelFormat(), pv8g);
  EXPECT_TRUE(a->Full);
  EXPECT_EQ(a->AlphaChannel(), nullptr);
  b.SetPixelFormat(pv8g);
  EXPECT_EQ(b.AlphaChannel(), a);
}

TEST_P(BitmapTest, MaskRoundTripAndNullMask) {
  TPvMask m;
  m.Allocate(10, 3, 8);
  m.SetPixel(2, 1, 77);
  m.SetPixel(20, 1, 5);  // outside: ignored
  EXPECT_EQ(m.GetPixel(2, 1), 77);
  EXPECT_EQ(m.GetPixel(-1, 0), 0);
  EXPECT_EQ(m.X1, 2);
  TPvBitmap& b = NewImage();
  b.Allocate(10, 3, pv24RGB);
  b.AlphaChannel()->CopyFromTPvMask(&m);
  EXPECT_EQ(b.AlphaAt(2, 1), 77);
  EXPECT_FALSE(b.AlphaChannel()->Full);
  TPvMask back;
  b.AlphaChannel()->CopyToTPvMask(back);
  EXPECT_EQ(back.BitsPerPixel, 8);
  EXPECT_EQ(back.GetPixel(2, 1), 77);
  b.AlphaChannel()->CopyFromTPvMask(nullptr);
  EXPECT_EQ(b.AlphaAt(2, 1), 255);
  EXPECT_TRUE(b.AlphaChannel()->Full);
}

TEST_P(BitmapTest, ResizeCentresContent) {
  TPvBitmap& b = NewImage();
  b.Allocate(4, 4, pv8g);
  b.Fill(9);
  b.Resize(8, 4, 1, 255, 1, 0);
  ASSERT_EQ(b.Width(), 8);
  for (int y = 0; y < 4; ++y) {
    const uint8_t* r = b.Scanline(y);
    const uint8_t want[8] = {1, 1, 9, 9, 9, 9, 1, 1};
    for (int x = 0; x < 8; ++x) EXPECT_EQ(r[x], want[x]) << x << "," << y;
  }
  // Shrinking back with the right alignment keeps the right-hand columns.
  b.Resize(3, 2, 0, 255, 2, 2);
  ASSERT_EQ(b.Width(), 3);
  ASSERT_EQ(b.Height(), 2);
  const uint8_t* r = b.Scanline(0);
  EXPECT_EQ(r[0], 9);
  EXPECT_EQ(r[1], 1);
  EXPECT_EQ(r[2], 1);
}

TEST_P(BitmapTest, ResizeOfBilevelAndAlphaFollows) {
  TPvBitmap& b = NewImage();
  b.Allocate(3, 1, pv1g);
  b.Fill(1);
  b.AlphaChannel();
  b.Resize(6, 2, 0, 7, 2, 0);
  EXPECT_EQ(b.Scanline(0)[0] & 0xFC, 0x1C);  // the last two bits are row padding
  EXPECT_EQ(b.AlphaChannel()->Width(), 6);
  EXPECT_EQ(b.AlphaAt(0, 0), 7);
  EXPECT_EQ(b.AlphaAt(5, 0), 255);
  EXPECT_EQ(b.AlphaAt(5, 1), 7);
}

TEST_P(BitmapTest, CopyRectClipsAndExpandsBits) {
  TPvBitmap& s = NewImage();
  TPvBitmap& d = NewImage();
  s.Allocate(4, 4, pv1g);
  s.Fill(1);
  d.Allocate(3, 3, pv24RGB);
  d.Fill(0x0000FF);
  s.CopyRectTo(d, 0, 0, 4, 4, -1, 1);  // dx < 0 shrinks the rectangle by one column
  EXPECT_EQ(d.GetPixel(0, 0), (TPvRGB{0, 0, 255}));
  EXPECT_EQ(d.GetPixel(0, 1), (TPvRGB{255, 255, 255}));
  EXPECT_EQ(d.GetPixel(2, 2), (TPvRGB{255, 255, 255}));
  TPvBitmap& g = NewImage();
  g.Allocate(2, 2, pv8g);
  g.Fill(5);
  g.CopyRectTo(d, 0, 0, 2, 2, 0, 0);  // unsupported pair: nothing copied
  EXPECT_EQ(d.GetPixel(0, 0), (TPvRGB{0, 0, 255}));
}

TEST_P(BitmapTest, FillSetsFullPerFormat) {
  TPvBitmap& b = NewImage();
  struct { TPvPixelFormat pf; double v; bool full; } cases[] = {
      {pv1g, 1, true}, {pv1g, 0, false}, {pv8g, 255, true}, {pv8g, 254, false},
      {pv16g, 65535, true}, {pv24RGB, 0xFFFFFF, true}, {pv24RGB, 0xFFFEFF, false}, {pv32f, 1.0, true}};
  for (auto& c : cases) {
    if (!Holds(c.pf)) continue;
    b.Allocate(3, 2, c.pf);
    EXPECT_EQ(b.Fill(c.v), c.full) << int(c.pf) << " " << c.v;
  }
  b.Allocate(3, 2, pv8g);
  b.Fill(255);
  b.Full = false;
  b.SyncFull();
  EXPECT_TRUE(b.Full);
}

TEST_P(BitmapTest, AssignCopiesPixelsPaletteAndAlpha) {
  TPvBitmap& s = NewImage();
  s.Allocate(7, 5, pv8p);
  for (int i = 0; i < 256; ++i) s.Palette()[i] = TPvRGB{uint8_t(i), uint8_t(255 - i), 3};
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) s.Scanline(y)[x] = uint8_t(x * 10 + y);
  s.AlphaChannel()->Fill(42);
  TPvBitmap& d = NewImage();
  d.Assign(s);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) EXPECT_EQ(d.GetPixel(x, y), s.Palette()[x * 10 + y]);
  EXPECT_EQ(d.AlphaAt(6, 4), 42);
  TPvBitmap& e = NewImage();
  e.AssignImage(s);
  EXPECT_FALSE(e.HasAlphaChannel());
  TPvRGB out{1, 2, 3};
  e.PaletteEntry(256, out);
  EXPECT_EQ(out, (TPvRGB{1, 2, 3}));
  e.PaletteEntry(5, out);
  EXPECT_EQ(out, (TPvRGB{5, 250, 3}));
}

TEST_P(BitmapTest, AllPairsRoundTripThroughRGB) {
  // Gray values survive every gray-capable format and back.
  const TPvPixelFormat fmts[] = {pv8p, pv8g, pv16g, pv24RGB, pv32f};
  for (TPvPixelFormat f : fmts) {
    if (!Holds(f)) continue;
    TPvBitmap& b = NewImage();
    b.Allocate(6, 1, pv8g);
    for (int x = 0; x < 6; ++x) b.Scanline(0)[x] = uint8_t(x * 51);
    b.SetPixelFormat(f);
    EXPECT_EQ(b.PixelFormat(), f);
    for (int x = 0; x < 6; ++x) EXPECT_EQ(b.GetPixel(x, 0).g, x * 51) << int(f) << " " << x;
  }
}

TEST_P(BitmapTest, RGBToPaletteNeedsQuantizerOrWorks) {
  TPvBitmap& b = NewImage();
  b.Allocate(2, 2, pv24RGB);
  b.Fill(0x102030);
  if (!PvQuantizeToPalette) {
    EXPECT_THROW(b.SetPixelFormat(pv8p), std::exception);
    EXPECT_EQ(b.PixelFormat(), pv24RGB);
    EXPECT_EQ(b.GetPixel(1, 1), (TPvRGB{0x10, 0x20, 0x30}));
  } else {
    b.SetPixelFormat(pv8p);
    EXPECT_EQ(b.GetPixel(1, 1), (TPvRGB{0x10, 0x20, 0x30}));
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, BitmapTest,
                         ::testing::Values(Store::Memory, Store::File, Store::Platform),
                         [](const auto& test) {
                           return test.param == Store::Memory ? "Memory"
                                  : test.param == Store::File ? "File" : "Platform";
                         });

TEST(BitmapFile, OneRowAtATimeAndThresholdBoundary) {
  int64_t saved = PvDefaultMemoryThreshold;
  PvDefaultMemoryThreshold = 12;  // a 4 x 3 pv8g image is exactly 12 bytes
  TPvBitmap b;
  b.Allocate(4, 3, pv8g);
  EXPECT_EQ(b.Location(), pvFile);  // equal keeps the starting location
  b.Allocate(4, 2, pv8g);
  EXPECT_EQ(b.Location(), pvMemory);  // below goes to memory
  b.Allocate(4, 3, pv8g);
  EXPECT_EQ(b.Location(), pvMemory);  // equal keeps memory
  b.Allocate(4, 4, pv8g);
  EXPECT_EQ(b.Location(), pvFile);    // above goes to a file
  for (int y = 0; y < 4; ++y) std::memset(b.Scanline(y), 10 + y, 4);
  uint8_t* first = b.Scanline(1);
  uint8_t v1 = first[0];
  b.Scanline(3);
  EXPECT_EQ(v1, 11);
  EXPECT_EQ(b.Scanline(1)[0], 11);
  EXPECT_EQ(b.Scanline(3)[0], 13);
  PvDefaultMemoryThreshold = saved;
}

}  // namespace

TEST(BitmapAlpha, OneBitChannelReadsAsOpaqueOrClear) {
  // A channel copied from a 1-bit mask keeps a bit a pixel; reading it a byte a pixel
  // would give wrong values and run past the row.
  TPvMask m;
  m.Allocate(37, 2, 1);
  m.SetPixel(36, 1, 1);
  m.SetPixel(3, 0, 1);
  TPvBitmap b;
  b.Allocate(37, 2, pv24RGB);
  b.AlphaChannel()->CopyFromTPvMask(&m);
  ASSERT_EQ(b.AlphaChannel()->PixelFormat(), pv1g);
  EXPECT_EQ(b.AlphaAt(36, 1), 255);
  EXPECT_EQ(b.AlphaAt(35, 1), 0);
  EXPECT_EQ(b.AlphaAt(3, 0), 255);
  EXPECT_EQ(b.AlphaAt(37, 0), 255);  // outside the image: opaque
  EXPECT_EQ(b.AlphaAt(0, -1), 255);
}

TEST(BitmapMemory, AvailableMemoryIsMemAvailableWithinTheControlGroup) {
  const std::string meminfo = "MemTotal:  16000000 kB\nMemFree:     100000 kB\nMemAvailable:  8000000 kB\n";
  const struct { const char* info; const char* limit; const char* usage; int64_t bytes; } cases[] = {
      {meminfo.c_str(), "", "", 8000000LL * 1024},               // no control group limit
      {meminfo.c_str(), "max\n", "123\n", 8000000LL * 1024},     // cgroup v2 without a limit
      {meminfo.c_str(), "1073741824\n", "73741824\n", 1000000000},  // the limit is tighter
      {meminfo.c_str(), "9223372036854771712\n", "5000\n", 8000000LL * 1024},  // v1 "no limit"
      {meminfo.c_str(), "1000\n", "5000\n", 0},                  // over the limit already
      {"MemTotal: 5 kB\n", "", "", 0},                           // a kernel without MemAvailable
  };
  for (const auto& c : cases) EXPECT_EQ(PvAvailableMemory(c.info, c.limit, c.usage), c.bytes) << c.limit;
}

// 16-bit colour in every storage (the viewer's image leaves its platform bitmap for it):
// narrowing rounds to the nearest 8-bit level, widening repeats the byte, and the
// orientation turns, copies and fills keep all 16 bits.
TEST_P(BitmapTest, SixteenBitColour) {
  TPvBitmap& b = NewImage();
  const uint16_t values[] = {0, 128, 129, 32767, 32768, 40000, 65407, 65408, 65535};
  const int32_t n = static_cast<int32_t>(std::size(values));
  b.Allocate(n, 2, pv48RGB);
  ASSERT_EQ(b.PixelFormat(), pv48RGB);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < n; ++x)
      for (int c = 0; c < 3; ++c) Samples48(b.Scanline(y))[3 * x + c] = static_cast<uint16_t>(values[x] ^ (y * 0x0101 + c));
  auto sample = [&](TPvBitmap& img, int32_t x, int32_t y, int c) { return Samples48(img.Scanline(y))[3 * x + c]; };

  // Turned a quarter and back, and flipped: every sample where it belongs.
  ASSERT_TRUE(PvApplyOrientation(b, nullptr, 6));
  EXPECT_EQ(b.Width(), 2);
  EXPECT_EQ(sample(b, 0, 0, 2), values[0] ^ (1 * 0x0101 + 2));  // bottom-left comes to the top-left
  ASSERT_TRUE(PvApplyOrientation(b, nullptr, 8));
  ASSERT_EQ(b.Width(), n);
  for (int32_t x = 0; x < n; ++x) EXPECT_EQ(sample(b, x, 1, 1), values[x] ^ (0x0101 + 1)) << x;

  TPvBitmap copy;
  copy.Allocate(n, 1, pv48RGB);
  b.CopyRectTo(copy, 0, 1, n, 1, 0, 0);
  for (int32_t x = 0; x < n; ++x) EXPECT_EQ(sample(copy, x, 0, 0), values[x] ^ 0x0101) << x;

  b.FillRect(0, 1, n - 1, 1, 0x00FF8000);  // a TColor: blue 255, green 128, red 0
  EXPECT_EQ(sample(b, 3, 1, 0), 65535);
  EXPECT_EQ(sample(b, 3, 1, 1), 128 * 257);
  EXPECT_EQ(sample(b, 3, 1, 2), 0);

  b.SetPixelFormat(pv24RGB);
  ASSERT_EQ(b.PixelFormat(), pv24RGB);
  for (int32_t x = 0; x < n; ++x)
    for (int c = 0; c < 3; ++c) {
      const uint16_t v = static_cast<uint16_t>(values[x] ^ c);
      EXPECT_EQ(b.Scanline(0)[3 * x + c], std::lround(v * 255.0 / 65535)) << x << " " << c;
    }
  b.SetPixelFormat(pv48RGB);
  ASSERT_EQ(b.PixelFormat(), pv48RGB);
  EXPECT_EQ(sample(b, n - 1, 0, 0), 65535);
  EXPECT_EQ(sample(b, 1, 0, 0), 0);
  EXPECT_EQ(sample(b, 2, 0, 0), 257);
}
