/*
 * Tests the WBMP reader and writer: how rows are decoded, multi-byte and older one-byte sizes,
 * refused headers, cut files, pictures without pixels, round trips, saving and loading through the
 * TImageIO dispatcher, and exchange with ImageMagick (skipped when it is not installed). Load and
 * Save run ReadWBMP and WriteWBMP over memory streams and pass the abort flag back through
 * AbortedRef. FillPattern writes the bits of Pattern, and Bit reads them back, so each check
 * compares decoded pixels with Pattern.
 */
#include "formats/wbmp/wbmp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"
#include "tests/support/tools.h"

namespace fs = std::filesystem;

namespace {
using Bytes = std::vector<uint8_t>;

// aborted starts false, so it shows only what the single load into this record decided.
struct Loaded {
  TPvBitmap image;
  TIOParams params;
  bool aborted = false;
};

// The progress record points its abort flag at out.aborted, which is how a refused file shows up
// in the test.
void Load(const Bytes& file, Loaded& out, bool headerOnly = false) {
  TMemoryStream s(file.data(), file.size());
  TProgressRec p;
  p.AbortedRef = &out.aborted;
  ReadWBMP(s, out.image, out.params, headerOnly, p);
}

// ab starts false, so a caller's flag ends up true only when WriteWBMP set it.
Bytes Save(TPvBitmap& image, bool* aborted = nullptr) {
  TMemoryStream s;
  bool ab = false;
  TProgressRec p;
  p.AbortedRef = &ab;
  WriteWBMP(s, image, p);
  if (aborted) *aborted = ab;
  return s.Data();
}

// Most significant bit first. For x = 9 this reads byte 1 shifted by 7 − 1 = 6, so a byte of 0x40
// gives 1.
int Bit(TPvBitmap& img, int x, int y) { return (img.Scanline(y)[x >> 3] >> (7 - (x & 7))) & 1; }

// A bilevel pattern that differs in every row and column.
int Pattern(int x, int y) { return ((x * 7 + y * 3) % 5 < 2) ^ ((x / 3 + y) & 1); }

// Clearing the whole row first leaves the padding bits after the last pixel at 0. For x = 10 the
// loop sets 0x80 >> 2 = 0x20 in byte 1.
void FillPattern(TPvBitmap& img, int w, int h) {
  img.Allocate(w, h, pv1g);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.Scanline(y);
    std::fill(row, row + img.RowLen(), 0);
    for (int x = 0; x < w; ++x)
      if (Pattern(x, y)) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
  }
}

// The process id and the counter keep names apart across test processes running at once and across
// calls.
std::string TempName(const std::string& suffix) {
  static int n = 0;
  return (fs::temp_directory_path() / ("pvwbmp_" + std::to_string(getpid()) + "_" + std::to_string(n++) + suffix)).string();
}

void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

// Header 0,0,10,2 and two bytes a row. 0x80 0x40 sets pixels 0 and 9 of row 0, and 0x01 0xC0 sets
// pixels 7, 8 and 9 of row 1. The length is 4 + 2 × 2 = 8, so the multi-byte reading of the sizes
// is kept.
TEST(WBMP, ReadsRowsMostSignificantBitFirstOneIsWhite) {
  // 10 x 2: two bytes a row, no padding between rows.
  Loaded l;
  // The colour map is filled beforehand so that the checks at the end show the reader emptied it.
  l.params.ColorMap.resize(4);
  l.params.ColorMapCount = 4;
  Load({0, 0, 10, 2, 0x80, 0x40, 0x01, 0xC0}, l);
  ASSERT_FALSE(l.aborted);
  ASSERT_EQ(l.image.PixelFormat(), pv1g);
  ASSERT_EQ(l.image.Width(), 10);
  ASSERT_EQ(l.image.Height(), 2);
  const int row0[10] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const int row1[10] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1};
  for (int x = 0; x < 10; ++x) {
    EXPECT_EQ(Bit(l.image, x, 0), row0[x]) << x;
    EXPECT_EQ(Bit(l.image, x, 1), row1[x]) << x;
  }
  // White in a 1-bit image is white on screen.
  EXPECT_EQ(l.image.GetPixel(0, 0).r, 255);
  EXPECT_EQ(l.image.GetPixel(1, 0).r, 0);
  EXPECT_EQ(l.params.BitsPerSample, 1);
  EXPECT_EQ(l.params.SamplesPerPixel, 1);
  EXPECT_EQ(l.params.Width, 10);
  EXPECT_EQ(l.params.Height, 2);
  EXPECT_EQ(l.params.DpiX, ScreenDpiX);
  EXPECT_EQ(l.params.DpiY, ScreenDpiY);
  EXPECT_EQ(l.params.ColorMapCount, 0);
  EXPECT_TRUE(l.params.ColorMap.empty());
}

// 0x81 0x48 decodes as 1 × 128 + 72 = 200, giving 25 bytes a row. The length is 5 + 3 × 25 = 80,
// which matches the file.
TEST(WBMP, MultiByteSizesAndHeaderOnly) {
  // 200 = 0x81 0x48, 3 rows of 25 bytes.
  Bytes f = {0, 0, 0x81, 0x48, 3};
  for (int y = 0; y < 3; ++y)
    for (int i = 0; i < 25; ++i) f.push_back(static_cast<uint8_t>(i * 11 + y));
  Loaded l;
  Load(f, l);
  ASSERT_FALSE(l.aborted);
  ASSERT_EQ(l.image.Width(), 200);
  ASSERT_EQ(l.image.Height(), 3);
  // 24 × 11 + 2 = 266 wraps to 10 in a byte, on both sides of the comparison.
  EXPECT_EQ(l.image.Scanline(2)[24], static_cast<uint8_t>(24 * 11 + 2));

  Loaded h;
  Load(f, h, true);
  EXPECT_FALSE(h.aborted);
  EXPECT_EQ(h.params.Width, 200);
  // With headerOnly the reader returns before it allocates anything.
  EXPECT_EQ(h.image.PixelFormat(), pvnull);  // the image is not touched
}

TEST(WBMP, MalformedHeadersAbortAndLeaveTheImage) {
  // "width overflows" passes INT32_MAX at the fifth byte, and the "six-byte integer" still has its
  // top bit set after five bytes. 0x83 0xFF 0x7F decodes as 65535, which is refused as implausible
  // for 12 bytes. A one-byte reading of these sizes does not fit the length either.
  const struct { const char* what; Bytes bytes; } cases[] = {
      {"type 1", {1, 0, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"extension header", {0, 0x80, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"empty", {}},
      {"header cut", {0, 0, 8}},
      {"width continues past the end", {0, 0, 0x81}},
      {"width overflows 32 bits", {0, 0, 0x9F, 0xFF, 0xFF, 0xFF, 0x7F, 1, 0}},
      {"six-byte integer", {0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 1, 0}},
      {"65535 x 65535 in 24 bytes", {0, 0, 0x83, 0xFF, 0x7F, 0x83, 0xFF, 0x7F, 0, 0, 0, 0}},
      {"zero width, a billion rows", {0, 0, 0, 0x83, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"zero height", {0, 0, 8, 0}},
  };
  for (const auto& c : cases) {
    Loaded l;
    // A picture is loaded beforehand, so the checks prove that a refused file leaves it untouched.
    FillPattern(l.image, 3, 3);
    Load(c.bytes, l);
    EXPECT_TRUE(l.aborted) << c.what;
    EXPECT_EQ(l.image.Width(), 3) << c.what;
    EXPECT_EQ(Bit(l.image, 0, 0), Pattern(0, 0)) << c.what;
  }
}

TEST(WBMP, TruncatedFileLoadsWithMissingRowsBlack) {
  Loaded l;
  // 16 × 3 needs 4 + 6 = 10 bytes but gets 7. Row 0 gets 0xFF 0xFF, row 1 only 0xF0 (its first 4
  // pixels), and row 2 is never read, so it stays black.
  Load({0, 0, 16, 3, 0xFF, 0xFF, 0xF0}, l);  // one and a half rows of three
  ASSERT_FALSE(l.aborted);
  ASSERT_EQ(l.image.Height(), 3);
  for (int x = 0; x < 16; ++x) {
    EXPECT_EQ(Bit(l.image, x, 0), 1);
    EXPECT_EQ(Bit(l.image, x, 1), x < 4 ? 1 : 0);
    EXPECT_EQ(Bit(l.image, x, 2), 0);
  }
}

TEST(WBMP, WritesHeaderAndRowsOfABilevelImage) {
  TPvBitmap img;
  FillPattern(img, 8, 8);
  Bytes f = Save(img);
  // An 8-pixel row takes one byte with no padding, so the file is the 4-byte header and 8 row
  // bytes.
  ASSERT_EQ(f.size(), 4u + 8u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0, 0, 8, 8}));
  for (int y = 0; y < 8; ++y) EXPECT_EQ(f[4 + y], img.Scanline(y)[0]) << y;
}

TEST(WBMP, RoundTripSizeSweep) {
  // Widths 127 and 128 sit on each side of the one-byte to two-byte change. Widths 1 to 9 cover
  // every count of bits in the last byte, including a full byte. Heights step through 1, 5 and 9.
  std::vector<std::pair<int, int>> sizes = {{113, 157}, {127, 128}, {255, 255}, {200, 9}};
  for (int w = 1; w <= 9; ++w)
    for (int h = 1; h <= 9; h += 4) sizes.push_back({w, h});
  for (auto [w, h] : sizes) {
    TPvBitmap img;
    FillPattern(img, w, h);
    // ab starts true, so the assertion proves that Save wrote false into it.
    bool ab = true;
    Bytes f = Save(img, &ab);
    ASSERT_FALSE(ab);
    Loaded l;
    Load(f, l);
    ASSERT_FALSE(l.aborted) << w << "x" << h;
    ASSERT_EQ(l.image.Width(), w);
    ASSERT_EQ(l.image.Height(), h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(Bit(l.image, x, y), Pattern(x, y)) << w << "x" << h << " at " << x << "," << y;
  }
}

TEST(WBMP, ImagesWithoutPixels) {
  // A file that declares a zero width or height is refused; an image without pixels still
  // writes as a bare header instead of crashing the writer.
  for (Bytes f : {Bytes{0, 0, 0, 5}, Bytes{0, 0, 5, 0}, Bytes{0, 0, 0, 0x88, 0x10}}) {
    Loaded l;
    Load(f, l);
    EXPECT_TRUE(l.aborted);
  }
  TPvBitmap empty;
  empty.Allocate(0, 5, pv1g);
  bool ab = true;
  Bytes out = Save(empty, &ab);
  EXPECT_FALSE(ab);
  // A width of 0 makes the writer set the height to 0, giving the header 0,0,0,0 and nothing after
  // it.
  EXPECT_EQ(out.size(), 4u);  // type, fixed header, width and height: no rows
}

TEST(WBMP, LargeImagesAreWrittenWhole) {
  // A colour image: converted to black and white and written whole; the caller's image stays
  // as it is.
  TPvBitmap img;
  img.Allocate(600, 300, pv24RGB);
  for (int y = 0; y < 300; ++y) {
    TPvRGB* row = reinterpret_cast<TPvRGB*>(img.Scanline(y));
    for (int x = 0; x < 600; ++x) {
      // The two levels lie far apart, so the conversion to black and white must give the pattern
      // back.
      uint8_t v = Pattern(x, y) ? 230 : 20;
      row[x] = {v, static_cast<uint8_t>(v - 10), v};
    }
  }
  Bytes f = Save(img);
  // 600 = 4 × 128 + 88 is 0x84 0x58, and 300 = 2 × 128 + 44 is 0x82 0x2C.
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), (Bytes{0, 0, 0x84, 0x58, 0x82, 0x2C}));
  EXPECT_EQ(img.Width(), 600);
  EXPECT_EQ(img.PixelFormat(), pv24RGB);
  Loaded l;
  Load(f, l);
  ASSERT_EQ(l.image.Width(), 600);
  ASSERT_EQ(l.image.Height(), 300);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 600; ++x) ASSERT_EQ(Bit(l.image, x, y), Pattern(x, y)) << x << "," << y;
}

TEST(WBMP, OneByteSizesOfOlderWritersStillRead) {
  // Sizes from 128 to 255 in one byte each: the multi-byte reading would get other sizes that
  // do not fit the file's length. Sizes below 128 read the same either way.
  const struct { int w, h; } cases[] = {{200, 100}, {255, 255}, {130, 1}, {9, 250}};
  for (const auto& c : cases) {
    TPvBitmap img;
    FillPattern(img, c.w, c.h);
    // For 200 × 100, the byte 0xC8 has its top bit set, so a multi-byte reading gives 72 × 128 +
    // 100 = 9316 as the width. The one-byte length 4 + 25 × 100 = 2504 matches the file instead.
    Bytes f = {0, 0, static_cast<uint8_t>(c.w), static_cast<uint8_t>(c.h)};
    const int rowBytes = (c.w + 7) / 8;
    for (int y = 0; y < c.h; ++y) f.insert(f.end(), img.Scanline(y), img.Scanline(y) + rowBytes);
    Loaded l;
    Load(f, l);
    ASSERT_FALSE(l.aborted) << c.w << "x" << c.h;
    ASSERT_EQ(l.image.Width(), c.w);
    ASSERT_EQ(l.image.Height(), c.h);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) ASSERT_EQ(Bit(l.image, x, y), Pattern(x, y)) << c.w << "x" << c.h;
  }
}

TEST(WBMP, SavesAndLoadsThroughTheDispatcher) {
  std::string path = TempName(".wbmp");
  TImageIO io;
  FillPattern(*io.Image(), 21, 13);
  io.SaveToFile(path);
  ASSERT_FALSE(io.Aborted);
  // 21 pixels need 3 bytes a row, so the file is 4 + 3 × 13 = 43 bytes.
  EXPECT_EQ(fs::file_size(path), 4u + 3u * 13u);
  // The image is replaced with a 1 × 1 colour picture, so the checks that follow pass only if the
  // load replaced it.
  io.Image()->Allocate(1, 1, pv24RGB);
  io.LoadFromFile(path);
  ASSERT_FALSE(io.Aborted);
  EXPECT_EQ(io.Params.FileType, ftWBMP);
  ASSERT_EQ(io.Image()->Width(), 21);
  for (int y = 0; y < 13; ++y)
    for (int x = 0; x < 21; ++x) ASSERT_EQ(Bit(*io.Image(), x, y), Pattern(x, y));
  fs::remove(path);
}

// ---- An independent codec ----

TEST(WBMPInterop, OurFilesReadByImageMagick) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  for (auto [w, h] : {std::pair{200, 150}, std::pair{9, 5}, std::pair{128, 255}}) {
    TPvBitmap img;
    FillPattern(img, w, h);
    std::string path = TempName(".wbmp");
    WriteFile(path, Save(img));
    Bytes gray;
    // ImageMagick prints one 8-bit grey byte per pixel, and values of 128 and up count as white,
    // which is 1 in Pattern.
    ASSERT_TRUE(CaptureCommand(std::string(kMagick) + " wbmp:'" + path + "' -depth 8 gray:-", gray));
    fs::remove(path);
    ASSERT_EQ(gray.size(), static_cast<size_t>(w) * h) << w << "x" << h;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(gray[static_cast<size_t>(y) * w + x] >= 128 ? 1 : 0, Pattern(x, y)) << w << "x" << h << " at " << x << "," << y;
  }
}

TEST(WBMPInterop, ImageMagickFilesReadByUs) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  for (auto [w, h] : {std::pair{300, 140}, std::pair{7, 3}}) {
    // A plain PBM of the pattern (1 = black there), turned into WBMP by ImageMagick.
    std::string pbm = TempName(".pbm"), out = TempName(".wbmp");
    // In a plain PBM 1 is black, so each white pixel of the pattern is written as "0".
    std::string text = "P1\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) text += Pattern(x, y) ? "0 " : "1 ";
      text += "\n";
    }
    WriteFile(pbm, Bytes(text.begin(), text.end()));
    Bytes ignored;
    ASSERT_TRUE(CaptureCommand(std::string(kMagick) + " '" + pbm + "' wbmp:'" + out + "'", ignored));
    TImageIO io;
    // The file made by ImageMagick is read through the dispatcher, as a user's file would be.
    io.LoadFromFile(out);
    fs::remove(pbm);
    fs::remove(out);
    ASSERT_FALSE(io.Aborted);
    ASSERT_EQ(io.Image()->Width(), w);
    ASSERT_EQ(io.Image()->Height(), h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(Bit(*io.Image(), x, y), Pattern(x, y)) << x << "," << y;
  }
}

