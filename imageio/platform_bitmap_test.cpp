/*
 * Exercises the platform bitmap alone and as storage behind the image type. The first tests fill a
 * bitmap with a position-based pattern that every format holds exactly, then check row padding,
 * bottom-up row order, resizing and format changes. The rest move pixels between TPvBitmap and
 * TPvPlatformBitmap: Assign, CopyToPlatformBitmap, an encapsulated holder that the image follows
 * as the holder changes, conversions checked against the same conversion in memory, and MoveTo
 * across every pair of locations. PvDefaultMemoryThreshold and the per-image MemoryThreshold
 * decide whether an image lands in memory or in a file, and ThresholdScope restores the
 * process-wide value after each use.
 */
#include "imageio/platform_bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "imageio/bitmap.h"

namespace {

// A colour every format can hold exactly: palette entries for the indexed formats, colours
// with the low bits clear for 15 and 16 bits.
TPvRGB Pattern(const TPvPlatformBitmap& b, int x, int y) {
  // With a palette, picks entry (3x + 5y + 1) mod n so that neighbours differ; for a 1-bit bitmap
  // at (1, 0) that is 4 mod 2, entry 0. The entry's b, g and r fields go into TPvRGB in that
  // order.
  int n = b.PaletteCount();
  if (n > 0) {
    TPvPaletteEntry e = b.PaletteEntry((x * 3 + y * 5 + 1) % n);
    return TPvRGB{e.b, e.g, e.r};
  }
  // Without a palette, the first and last channels keep only their top five bits and the middle
  // one its top four, so the colour fits 5-5-5 and 5-6-5 alike; at (2, 1) the channels are 80, 32
  // and 48.
  return TPvRGB{uint8_t((x * 40) & 0xF8), uint8_t((y * 24 + 8) & 0xF0), uint8_t(((x + y) * 16) & 0xF8)};
}

// Each pixel goes through SetPixelRGB, so each format does its own packing.
void FillPattern(TPvPlatformBitmap& b) {
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) b.SetPixelRGB(x, y, Pattern(b, x, y));
}

// Keeps the process-wide threshold for the life of a test.
struct ThresholdScope {
  // Restoring in the destructor keeps a threshold of 0 set by one pass from making the images of
  // later tests file-backed.
  explicit ThresholdScope(int64_t t) : saved(PvDefaultMemoryThreshold) { PvDefaultMemoryThreshold = t; }
  ~ThresholdScope() { PvDefaultMemoryThreshold = saved; }
  int64_t saved;
};

// pfDevice is left out: a device bitmap holds no pixel rows to address.
const TPvPlatformFormat kAddressable[] = {pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit};

TEST(PlatformBitmap, RowsArePaddedAndBottomUp) {
  // Row lengths are the packed pixel bytes rounded up to a multiple of 4: 33 one-bit pixels take 5
  // bytes, padded to 8; 101 three-byte pixels take 303, padded to 304; 3 two-byte pixels take 6,
  // padded to 8. Only the indexed formats carry a palette, of 2, 16 or 256 entries.
  struct { TPvPlatformFormat f; int w; int rowLen; int palette; } cases[] = {
      {pf1bit, 33, 8, 2},  {pf4bit, 9, 8, 16},     {pf8bit, 5, 8, 256}, {pf15bit, 3, 8, 0},
      {pf16bit, 2, 4, 0},  {pf24bit, 101, 304, 0}, {pf32bit, 3, 12, 0}, {pfDevice, 7, 0, 0}};
  for (auto& c : cases) {
    TPvPlatformBitmap b(c.w, 3, c.f);
    EXPECT_EQ(b.RowLen(), c.rowLen) << int(c.f);
    EXPECT_EQ(b.PaletteCount(), c.palette) << int(c.f);
    // A device bitmap keeps its size but has no rows, so Scanline gives null.
    if (c.f == pfDevice) {
      EXPECT_FALSE(b.HasPixels());
      EXPECT_EQ(b.Scanline(0), nullptr);
      EXPECT_EQ(b.Width(), 7);
      continue;
    }
    // Rows are stored bottom-up: Bits points at the last of the three rows, and row 0 lies two row
    // lengths beyond it.
    EXPECT_EQ(b.Bits(), b.Scanline(2));
    EXPECT_EQ(b.Scanline(0), b.Bits() + 2 * c.rowLen);
  }
  // A new 1-bit bitmap starts with a palette that Monochrome accepts.
  EXPECT_TRUE(TPvPlatformBitmap(2, 2, pf1bit).Monochrome());
}

TEST(PlatformBitmap, ResizeKeepsTopLeftInEveryFormat) {
  for (TPvPlatformFormat f : kAddressable) {
    TPvPlatformBitmap b(7, 5, f);
    FillPattern(b);
    // A resize must move Generation on from its old value.
    uint64_t gen = b.Generation();
    b.SetSize(11, 6);
    EXPECT_NE(b.Generation(), gen);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 11; ++x) {
        // The new area holds zero bits: palette entry 0, or black.
        TPvPaletteEntry e0 = b.PaletteEntry(0);
        // Pattern depends only on position and palette, so the old corner can be predicted again
        // after the resize.
        TPvRGB want = (x < 7 && y < 5) ? Pattern(b, x, y) : TPvRGB{e0.b, e0.g, e0.r};
        ASSERT_EQ(b.PixelRGB(x, y), want) << int(f) << " at " << x << "," << y;
      }
    // Shrinking must keep the top-left 3 x 2 of the pattern.
    b.SetSize(3, 2);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) ASSERT_EQ(b.PixelRGB(x, y), Pattern(b, x, y)) << int(f);
    if (f == pf1bit || f == pf4bit) {
      // Shrinking leaves no old pixels in the row padding.
      b.SetSize(8, 2);
      // Pixel 5 held pattern data before the shrink to width 3; after growing back to 8 it must
      // read as palette entry 0.
      TPvPaletteEntry e = b.PaletteEntry(0);
      EXPECT_EQ(b.PixelRGB(5, 0), (TPvRGB{e.b, e.g, e.r})) << int(f);
    }
  }
}

TEST(PlatformBitmap, FormatChangeConvertsPixels) {
  TPvPlatformBitmap b(4, 2, pf24bit);
  // Each channel has its low three bits clear, so both 5- and 6-bit fields hold it exactly.
  const TPvRGB c{0x10, 0x88, 0xF8};  // representable in 5-5-5 and 5-6-5
  b.SetPixelRGB(1, 1, c);
  // The colour must survive the chain 24, 32, 16, 15 and back to 24 bits unchanged.
  for (TPvPlatformFormat f : {pf32bit, pf16bit, pf15bit, pf24bit}) {
    b.SetPixelFormat(f);
    EXPECT_EQ(b.PixelRGB(1, 1), c) << int(f);
  }
  b.SetPixelRGB(2, 0, TPvRGB{200, 200, 200});
  b.SetPixelFormat(pf8bit);  // gray ramp palette: nearest gray
  // Index 200 shows that the ramp's entry i is gray i, so gray 200 maps to itself.
  EXPECT_EQ(b.Scanline(0)[2], 200);
  // Going to 1 bit, gray 200 becomes white and the untouched pixel at (0, 0) stays black.
  b.SetPixelFormat(pf1bit);
  EXPECT_TRUE(b.Monochrome());
  EXPECT_EQ(b.PixelRGB(2, 0), (TPvRGB{255, 255, 255}));
  EXPECT_EQ(b.PixelRGB(0, 0), (TPvRGB{0, 0, 0}));
  // A coloured entry 1 makes the palette no longer black and white.
  b.SetPaletteEntry(1, TPvPaletteEntry{255, 0, 0, 0});
  EXPECT_FALSE(b.Monochrome());
  // The copy must carry the changed palette entry and byte-identical rows, padding included, since
  // the compare spans RowLen x Height.
  TPvPlatformBitmap copy(b);
  EXPECT_EQ(copy.PaletteEntry(1), (TPvPaletteEntry{255, 0, 0, 0}));
  EXPECT_EQ(std::memcmp(copy.Bits(), b.Bits(), size_t(b.RowLen()) * b.Height()), 0);
}

// Builds a 1-row source bitmap from raw row bytes.
TPvPlatformBitmap Source(TPvPlatformFormat f, int w, std::vector<uint8_t> row) {
  // Both rows receive the same bytes; row covers only the pixel bytes, not the padding.
  TPvPlatformBitmap b(w, 2, f);
  std::memcpy(b.Scanline(0), row.data(), row.size());
  std::memcpy(b.Scanline(1), row.data(), row.size());
  return b;
}

TEST(PlatformStorage, AssignFromEveryPlatformFormat) {
  // 15 bits: v = 0x7C22 -> red 31, green 1, blue 2. 16 bits: v = 0x0FFF -> red 1, green 63,
  // blue 31.
  for (int64_t threshold : {int64_t(1) << 40, int64_t(0)}) {
    // The pass at 0 makes every assigned image file-backed; its results must match the in-memory
    // pass.
    ThresholdScope ts(threshold);
    TPvBitmap img;
    {
      // 0xB0 holds pixels 1, 0, 1, 1 in its high nibble, most significant bit first.
      TPvPlatformBitmap s = Source(pf1bit, 4, {0xB0});
      img.Assign(s);
      ASSERT_EQ(img.PixelFormat(), pv1g);
      EXPECT_EQ(img.IsFileBacked(), threshold == 0);
      EXPECT_EQ(img.Scanline(1)[0] & 0xF0, 0xB0);
    }
    {
      TPvPlatformBitmap s = Source(pf1bit, 4, {0xB0});
      // With coloured entries the bits need a palette: each becomes an 8-bit index, 0xB0 giving 1,
      // 0, 1, 1, and entry 0 arrives as TPvRGB{0, 0, 255}.
      s.SetPaletteEntry(0, {255, 0, 0, 0});
      s.SetPaletteEntry(1, {0, 0, 255, 0});
      img.Assign(s);
      ASSERT_EQ(img.PixelFormat(), pv8p);
      const uint8_t* r = img.Scanline(0);
      EXPECT_EQ(std::vector<uint8_t>(r, r + 4), (std::vector<uint8_t>{1, 0, 1, 1}));
      EXPECT_EQ(img.Palette()[0], (TPvRGB{0, 0, 255}));
      EXPECT_EQ(img.Palette()[1], (TPvRGB{255, 0, 0}));
    }
    {
      // 0x3A, 0xF0 hold the 4-bit indices 3, 10 and 15; the last nibble is padding.
      TPvPlatformBitmap s = Source(pf4bit, 3, {0x3A, 0xF0});
      img.Assign(s);
      ASSERT_EQ(img.PixelFormat(), pv8p);
      const uint8_t* r = img.Scanline(1);
      EXPECT_EQ(std::vector<uint8_t>(r, r + 3), (std::vector<uint8_t>{3, 10, 15}));
      // All 16 entries come across with their fields reordered.
      for (int i = 0; i < 16; ++i) {
        TPvPaletteEntry e = s.PaletteEntry(i);
        EXPECT_EQ(img.Palette()[i], (TPvRGB{e.b, e.g, e.r})) << i;
      }
    }
    {
      TPvPlatformBitmap s = Source(pf8bit, 2, {200, 7});
      // Only entry 200 changes and its fourth field is dropped; pixel 7 keeps the default entry,
      // which reads as gray 7.
      s.SetPaletteEntry(200, {1, 2, 3, 9});
      img.Assign(s);
      ASSERT_EQ(img.PixelFormat(), pv8p);
      EXPECT_EQ(img.Scanline(0)[0], 200);
      EXPECT_EQ(img.GetPixel(0, 0), (TPvRGB{3, 2, 1}));
      EXPECT_EQ(img.GetPixel(1, 1), (TPvRGB{7, 7, 7}));
    }
    // Fields are shifted up without filling their low bits: 5-bit 31, 1 and 2 become 248, 8 and
    // 16, and the 6-bit 63 becomes 252. The fourth byte of a 32-bit pixel is dropped.
    struct { TPvPlatformFormat f; std::vector<uint8_t> row; TPvRGB want; } direct[] = {
        {pf15bit, {0x22, 0x7C}, TPvRGB{16, 8, 248}},
        {pf16bit, {0xFF, 0x0F}, TPvRGB{248, 252, 8}},
        {pf24bit, {1, 2, 3}, TPvRGB{1, 2, 3}},
        {pf32bit, {4, 5, 6, 99}, TPvRGB{4, 5, 6}}};
    for (auto& c : direct) {
      TPvPlatformBitmap s = Source(c.f, 1, c.row);
      img.Assign(s);
      ASSERT_EQ(img.PixelFormat(), pv24RGB) << int(c.f);
      EXPECT_EQ(img.GetPixel(0, 1), c.want) << int(c.f);
    }
    // A device-dependent bitmap gives nothing: the image is left as it was.
    TPvPlatformBitmap dev(5, 5, pfDevice);
    img.Assign(dev);
    EXPECT_EQ(img.PixelFormat(), pv24RGB);
    EXPECT_EQ(img.GetPixel(0, 1), (TPvRGB{4, 5, 6}));
  }
}

TEST(PlatformStorage, AssignIntoPlatformStorageCopiesTheBitmap) {
  for (TPvPlatformFormat f : {pf1bit, pf24bit}) {
    TPvPlatformBitmap src(9, 4, f);
    FillPattern(src);
    TPvBitmap img;
    // In platform storage, Assign must copy the source into a bitmap the image owns rather than
    // point at it.
    img.MoveTo(pvPlatformBitmap);
    img.Assign(src);
    // The image reports pv1g or pv24RGB while its own bitmap keeps the source's layout.
    EXPECT_EQ(img.PixelFormat(), f == pf1bit ? pv1g : pv24RGB);
    EXPECT_EQ(img.Width(), 9);
    TPvPlatformBitmap* own = img.PlatformBitmap();
    ASSERT_NE(own, &src);
    EXPECT_EQ(own->PixelFormat(), f);
    EXPECT_EQ(std::memcmp(own->Bits(), src.Bits(), size_t(src.RowLen()) * 4), 0);
  }
}

TEST(PlatformStorage, CopyToPlatformBitmapPerFormat) {
  // The copy reshapes the 3 x 3 32-bit target to 1 x 2 in the layout each image format maps to:
  // 16-bit gray keeps the high byte (bytes CD AB give 0xAB) and the float 0.5 (bytes 00 00 00 3F)
  // gives 127.
  struct { TPvPixelFormat pf; std::vector<uint8_t> row; TPvPlatformFormat f; uint8_t first; } cases[] = {
      {pv1g, {0x80}, pf1bit, 0x80},
      {pv8p, {5}, pf8bit, 5},
      {pv8g, {77}, pf8bit, 77},
      {pv16g, {0xCD, 0xAB}, pf8bit, 0xAB},      // high byte of the sample
      {pv24RGB, {1, 2, 3}, pf24bit, 1},
      {pv32f, {0, 0, 0, 0x3F}, pf8bit, 127}};  // 0.5 * 255 truncated
  for (auto& c : cases) {
    TPvBitmap img;
    img.MemoryThreshold = 0;  // file-backed source
    img.Allocate(1, 2, c.pf);
    if (c.pf == pv8p) img.Palette()[5] = TPvRGB{30, 20, 10};
    std::memcpy(img.Scanline(0), c.row.data(), c.row.size());
    TPvPlatformBitmap bmp(3, 3, pf32bit);
    img.CopyToPlatformBitmap(bmp);
    ASSERT_EQ(bmp.PixelFormat(), c.f) << int(c.pf);
    EXPECT_EQ(bmp.Width(), 1);
    EXPECT_EQ(bmp.Height(), 2);
    EXPECT_EQ(bmp.Scanline(0)[0], c.first) << int(c.pf);
    // A palette image passes its own palette, fields reordered; the gray formats get a ramp whose
    // entry i is gray i.
    if (c.pf == pv1g) {
      EXPECT_TRUE(bmp.Monochrome());
    } else if (c.pf == pv8p) {
      EXPECT_EQ(bmp.PaletteEntry(5), (TPvPaletteEntry{10, 20, 30, 0}));
    } else if (c.f == pf8bit) {
      EXPECT_EQ(bmp.PaletteEntry(77), (TPvPaletteEntry{77, 77, 77, 0}));
    }
  }
}

TEST(PlatformStorage, EncapsulatedBitmapFollowsItsHolder) {
  TPvPlatformBitmap holder(4, 3, pf24bit);
  {
    TPvBitmap img;
    // Passing true drops any alpha channel the image had; the image then works on the holder's
    // rows in place.
    img.EncapsulatePlatformBitmap(&holder, true);
    EXPECT_TRUE(img.EncapsulatesPlatformBitmap());
    EXPECT_EQ(img.Width(), 4);
    EXPECT_EQ(img.PixelFormat(), pv24RGB);
    // The rows are the holder's: no copy either way.
    holder.SetPixelRGB(1, 2, TPvRGB{9, 8, 7});
    EXPECT_EQ(img.GetPixel(1, 2), (TPvRGB{9, 8, 7}));
    img.Scanline(0)[0] = 42;
    EXPECT_EQ(holder.Scanline(0)[0], 42);
    // Alpha 5 is set before the holder is resized.
    img.AlphaChannel()->Fill(5);

    holder.SetSize(6, 5);  // behind the image's back
    EXPECT_EQ(img.Width(), 6);
    EXPECT_EQ(img.Height(), 5);
    EXPECT_EQ(img.Scanline(4), holder.Scanline(4));
    // The image picks up the new size on its next query and grows its alpha channel to match; the
    // new alpha area reads 255, and the holder's resize keeps the old top-left pixels.
    EXPECT_EQ(img.AlphaChannel()->Width(), 6);
    EXPECT_EQ(img.AlphaAt(5, 4), 255);
    EXPECT_EQ(img.GetPixel(1, 2), (TPvRGB{9, 8, 7}));

    holder.SetPixelFormat(pf8bit);
    holder.SetPaletteEntry(3, {250, 0, 0, 0});
    holder.Scanline(1)[2] = 3;
    // Row access alone notices the change: the old row addresses are gone.
    EXPECT_EQ(img.Scanline(1), holder.Scanline(1));
    EXPECT_EQ(img.PixelFormat(), pv8p);
    EXPECT_EQ(img.BitCount(), 8);
    EXPECT_EQ(img.RowLen(), 8);

    // A layout the image cannot address is brought to 24 bits.
    holder.SetPixelFormat(pf16bit);
    EXPECT_EQ(img.PixelFormat(), pv24RGB);
    EXPECT_EQ(holder.PixelFormat(), pf24bit);
    EXPECT_EQ(img.RowLen(), holder.RowLen());
  }
  // The image is gone; the bitmap stays with its holder.
  EXPECT_EQ(holder.Width(), 6);
  holder.SetPixelRGB(0, 0, TPvRGB{1, 1, 1});
}

TEST(PlatformStorage, AllocateReshapesEncapsulatedBitmapInPlace) {
  TPvPlatformBitmap holder(4, 3, pf24bit);
  TPvBitmap img;
  img.EncapsulatePlatformBitmap(&holder, true);
  img.AlphaChannel()->Fill(7);

  // 16-bit gray has no platform layout, so the request becomes 8-bit gray with a gray-ramp palette
  // in the holder.
  img.Allocate(4, 3, pv16g);
  EXPECT_EQ(img.PixelFormat(), pv8g);
  EXPECT_EQ(img.BitCount(), 8);
  EXPECT_EQ(holder.PixelFormat(), pf8bit);
  EXPECT_EQ(holder.PaletteEntry(200), (TPvPaletteEntry{200, 200, 200, 0}));
  ASSERT_TRUE(img.HasAlphaChannel());
  EXPECT_EQ(img.AlphaAt(3, 2), 7);  // same size: the alpha channel is kept as it was

  // A new size reshapes the holder itself: 9 x 2 at 1 bit, with the alpha channel resized and the
  // image still wrapping the holder.
  img.Allocate(9, 2, pv1g);
  EXPECT_EQ(holder.Width(), 9);
  EXPECT_TRUE(holder.Monochrome());
  EXPECT_EQ(img.AlphaChannel()->Width(), 9);
  EXPECT_EQ(img.Scanline(1), holder.Scanline(1));
  EXPECT_TRUE(img.EncapsulatesPlatformBitmap());

  // Encapsulating without discarding keeps the alpha channel too.
  TPvPlatformBitmap other(9, 2, pf24bit);
  img.AlphaChannel()->Fill(3);
  img.EncapsulatePlatformBitmap(&other, false);
  EXPECT_EQ(img.AlphaAt(8, 1), 3);
  // Passing true drops the alpha channel.
  img.EncapsulatePlatformBitmap(&holder, true);
  EXPECT_FALSE(img.HasAlphaChannel());
}

// Every conversion among the formats a platform bitmap holds gives the pixels the same
// conversion gives in memory, rewrites the bitmap in the target layout and keeps the alpha
// channel; the one difference is the near-white rule of the ordered dither.
TEST(PlatformStorage, ConversionsRewriteTheBitmap) {
  // Every ordered pair of the four formats is tried with both black-and-white methods, 0 and 1.
  const TPvPixelFormat fmts[] = {pv1g, pv8p, pv8g, pv24RGB};
  for (TPvPixelFormat from : fmts)
    for (TPvPixelFormat to : fmts)
      for (uint8_t method : {0, 1}) {
        // Without palette quantizing, 24-bit to pv8p is skipped.
        if (from == to || (to == pv8p && from == pv24RGB && !PvQuantizeToPalette)) continue;
        TPvBitmap mem;
        // The large threshold keeps mem in memory, so it serves as the reference conversion.
        mem.MemoryThreshold = int64_t(1) << 40;
        mem.Allocate(13, 9, pv24RGB);
        for (int y = 0; y < 9; ++y)
          for (int x = 0; x < 13; ++x) {
            uint8_t* p = mem.Scanline(y) + 3 * x;
            // Channels vary with x, y and x·y, so gray, palette and dither results differ across
            // the 13 x 9 picture.
            p[0] = uint8_t(x * 19); p[1] = uint8_t(y * 28); p[2] = uint8_t((x * y * 7) % 256);
          }
        if (from != pv24RGB) {
          // Without quantizing, going through 8-bit gray first gives a gray-ramp palette.
          if (from == pv8p && !PvQuantizeToPalette) {
            mem.SetPixelFormat(pv8g);
            mem.SetPixelFormat(pv8p);  // gray-ramp palette
          } else {
            mem.SetPixelFormat(from);
          }
        }
        TPvPlatformBitmap holder;
        TPvBitmap plat;
        plat.EncapsulatePlatformBitmap(&holder, true);
        // Assign copies mem into the encapsulated holder before both convert.
        plat.Assign(mem);
        // The alpha fill of 66 must survive the conversion.
        plat.AlphaChannel()->Fill(66);
        plat.ConvertToBWMethod = mem.ConvertToBWMethod = method;
        mem.SetPixelFormat(to);
        plat.SetPixelFormat(to);
        std::string what = std::to_string(from) + "->" + std::to_string(to) + " m" + std::to_string(method);
        ASSERT_EQ(plat.PixelFormat(), to) << what;
        // The holder is rewritten in place at 1, 8 or 24 bits, and the image still reads its rows.
        EXPECT_EQ(holder.BitCount(), to == pv1g ? 1 : to == pv24RGB ? 24 : 8) << what;
        EXPECT_EQ(plat.Scanline(3), holder.Scanline(3)) << what;
        EXPECT_EQ(plat.AlphaAt(12, 8), 66) << what;
        for (int y = 0; y < 9; ++y)
          for (int x = 0; x < 13; ++x) {
            ASSERT_EQ(plat.GetPixel(x, y), mem.GetPixel(x, y)) << what << " at " << x << "," << y;
            // The image's view and the holder's own pixels must both match the memory result.
            ASSERT_EQ(holder.PixelRGB(x, y), mem.GetPixel(x, y)) << what << " at " << x << "," << y;
          }
      }
}

TEST(PlatformStorage, DitherTurnsNearWhiteWhite) {
  // (251, 251, 251) has level 251 div 4 = 62, below the matrix's 63 at x = 7, y = 0: the
  // plain dither leaves that pixel black, the platform rule makes it white. (250, 255, 255)
  // does not qualify and stays black there.
  struct { TPvRGB c; bool whiteOnPlatform; } cases[] = {{{251, 251, 251}, true}, {{255, 255, 250}, false}};
  for (auto& c : cases) {
    TPvPlatformBitmap holder;
    TPvBitmap plat, mem;
    plat.EncapsulatePlatformBitmap(&holder, true);
    // Both images get the same uniform 8 x 8 picture and method 0.
    for (TPvBitmap* b : {&plat, &mem}) {
      b->Allocate(8, 8, pv24RGB);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) std::memcpy(b->Scanline(y) + 3 * x, &c.c, 3);
      b->ConvertToBWMethod = 0;
      b->SetPixelFormat(pv1g);
    }
    EXPECT_EQ(mem.GetPixel(7, 0).r, 0);
    EXPECT_EQ(plat.GetPixel(7, 0).r, c.whiteOnPlatform ? 255 : 0);
    EXPECT_TRUE(holder.Monochrome());
  }
}

TEST(PlatformStorage, FloatIsRefusedAndLeavesTheImage) {
  TPvPlatformBitmap holder;
  TPvBitmap img;
  img.EncapsulatePlatformBitmap(&holder, true);
  img.Allocate(3, 2, pv8g);
  img.Fill(9);
  // Float has no platform layout: the change throws and the image stays 8-bit gray with its
  // values.
  EXPECT_THROW(img.SetPixelFormat(pv32f), std::runtime_error);
  EXPECT_EQ(img.PixelFormat(), pv8g);
  EXPECT_EQ(img.GetPixel(2, 1).g, 9);
  // pv16g asked of the platform storage gives pv8g.
  img.SetPixelFormat(pv24RGB);
  // Through 24 bits and back, gray 9 is still 9.
  img.SetPixelFormat(pv16g);
  EXPECT_EQ(img.PixelFormat(), pv8g);
  EXPECT_EQ(img.GetPixel(2, 1).g, 9);

  TPvBitmap f;
  f.Allocate(2, 2, pv32f);
  f.Fill(0.5);
  // Moving a float image there throws as well, leaving it in memory; 0.5 still reads as 127.
  EXPECT_THROW(f.MoveTo(pvPlatformBitmap), std::runtime_error);
  EXPECT_EQ(f.Location(), pvMemory);
  EXPECT_EQ(f.GetPixel(1, 1).g, 127);
}

TEST(PlatformStorage, MoveToBetweenAllLocations) {
  const TPvLocation locs[] = {pvMemory, pvFile, pvPlatformBitmap};
  // All nine pairs are tried, each location to itself included.
  for (TPvLocation from : locs)
    for (TPvLocation to : locs) {
      TPvBitmap img;
      // Threshold 0 makes the allocation file-backed, which is how pvFile is reached.
      img.MemoryThreshold = from == pvFile ? 0 : int64_t(1) << 40;
      img.MoveTo(from);
      img.Allocate(5, 3, pv8p);
      ASSERT_EQ(img.Location(), from);
      // Entry i is {i, 1, 255 - i} and pixel (x, y) holds index x + 10y, at most 24, so each
      // expected colour follows from its position.
      for (int i = 0; i < 256; ++i) img.Palette()[i] = TPvRGB{uint8_t(i), 1, uint8_t(255 - i)};
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) img.Scanline(y)[x] = uint8_t(x + 10 * y);
      img.AlphaChannel()->Scanline(2)[4] = 17;
      // The target's threshold is set before the move so that a move to pvFile lands in a file.
      img.MemoryThreshold = to == pvFile ? 0 : int64_t(1) << 40;
      img.MoveTo(to);
      std::string what = std::to_string(from) + "->" + std::to_string(to);
      ASSERT_EQ(img.Location(), to) << what;
      EXPECT_EQ(img.IsFileBacked(), to == pvFile) << what;
      ASSERT_EQ(img.PixelFormat(), pv8p) << what;
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
          ASSERT_EQ(img.GetPixel(x, y), (TPvRGB{uint8_t(x + 10 * y), 1, uint8_t(255 - x - 10 * y)})) << what;
      EXPECT_EQ(img.AlphaAt(4, 2), 17) << what;
      if (to == pvPlatformBitmap) {
        TPvPlatformBitmap* b = img.PlatformBitmap();
        // Entry 12 is TPvRGB{12, 1, 243}, reordered into the platform entry.
        EXPECT_EQ(b->PaletteEntry(12), (TPvPaletteEntry{243, 1, 12, 0})) << what;
        // A moved image owns its bitmap instead of wrapping a holder's.
        EXPECT_FALSE(img.EncapsulatesPlatformBitmap());
      }
    }
  // 16-bit gray moving into a platform bitmap keeps the high bytes.
  TPvBitmap g;
  g.Allocate(2, 1, pv16g);
  // The sample 0xC234 is stored low byte first; only 0xC2 survives as pv8g.
  g.Scanline(0)[0] = 0x34; g.Scanline(0)[1] = 0xC2;
  g.MoveTo(pvPlatformBitmap);
  EXPECT_EQ(g.PixelFormat(), pv8g);
  EXPECT_EQ(g.Scanline(0)[0], 0xC2);
}

}  // namespace
