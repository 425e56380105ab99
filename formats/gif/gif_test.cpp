#include "formats/gif/gif.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/sizes.h"
#include "tests/support/tools.h"
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "colour/pixel.h"
#include "formats/lzw/lzw.h"
#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Building GIF files by hand ---------------------------------------------------------

void Put16(Bytes& b, int v) {
  b.push_back(static_cast<uint8_t>(v & 0xFF));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void PutTable(Bytes& b, const std::vector<TPvRGB>& t) {
  for (const TPvRGB& c : t) {
    b.push_back(c.r);
    b.push_back(c.g);
    b.push_back(c.b);
  }
}

// Size field of a table of n entries (n a power of two, 2..256).
int SizeField(size_t n) {
  int f = 0;
  while ((2u << f) < n) ++f;
  return f;
}

Bytes Header(int w, int h, const std::vector<TPvRGB>& global, int bg = 0, const char* version = "GIF89a",
             int aspect = 0) {
  Bytes b(version, version + 6);
  Put16(b, w);
  Put16(b, h);
  b.push_back(static_cast<uint8_t>(global.empty() ? 0 : (0x80 | SizeField(global.size()))));
  b.push_back(static_cast<uint8_t>(bg));
  b.push_back(static_cast<uint8_t>(aspect));
  PutTable(b, global);
  return b;
}

void PutGce(Bytes& b, int flags, int delay, int transparent) {
  Bytes g{0x21, 0xF9, 4, static_cast<uint8_t>(flags)};
  Put16(g, delay);
  g.push_back(static_cast<uint8_t>(transparent));
  g.push_back(0);
  b.insert(b.end(), g.begin(), g.end());
}

void PutComment(Bytes& b, const std::vector<std::string>& blocks) {
  b.push_back(0x21);
  b.push_back(0xFE);
  for (const std::string& s : blocks) {
    b.push_back(static_cast<uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  b.push_back(0);
}

// An image descriptor, an optional local table and the LZW data of the indices.
void PutImage(Bytes& b, int left, int top, int w, int h, const Bytes& indices,
              const std::vector<TPvRGB>& local = {}, bool interlaced = false, int bits = 2) {
  b.push_back(0x2C);
  Put16(b, left);
  Put16(b, top);
  Put16(b, w);
  Put16(b, h);
  b.push_back(static_cast<uint8_t>((local.empty() ? 0 : (0x80 | SizeField(local.size()))) |
                                   (interlaced ? 0x40 : 0)));
  PutTable(b, local);
  TMemoryStream s;
  GifLzwCompress(s, h, w, bits, indices.data(), interlaced);
  b.insert(b.end(), s.Data().begin(), s.Data().end());
}

const TPvRGB kBlack{0, 0, 0}, kWhite{255, 255, 255};
TPvRGB Rgb(int r, int g, int b) { return MakeRGB(static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)); }

std::vector<TPvRGB> Table4() { return {Rgb(10, 20, 30), Rgb(200, 0, 0), Rgb(0, 200, 0), Rgb(0, 0, 200)}; }

// ---- Reading -------------------------------------------------------------------------------

// Every test here gets the real coders; the hooks are put back afterwards.
class Gif : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {GifLzwDecompressHook, GifLzwCompressHook, TiffLzwDecompressHook, TiffLzwCompressHook};
    PvInstallLzwCoders();
  }
  void TearDown() override {
    std::tie(GifLzwDecompressHook, GifLzwCompressHook, TiffLzwDecompressHook, TiffLzwCompressHook) = saved_;
  }
  std::tuple<TGifLzwDecompressProc, TGifLzwCompressProc, TTiffLzwDecompressProc, TTiffLzwCompressProc> saved_;
};

struct TLoaded {
  TPvBitmap Image;
  TIOParams Params;
  std::unique_ptr<TPvMask> Mask;
  bool Aborted = false;
  int32_t Count = -1;

  // Colour of a pixel, whatever the format.
  TPvRGB At(int x, int y) { return Image.GetPixel(x, y); }
  int MaskAt(int x, int y) { return Mask ? Mask->GetPixel(x, y) : -1; }
};

// prepare, when given, sets record fields before the read.
std::unique_ptr<TLoaded> Load(const Bytes& file, int index = 0, bool paramsOnly = false,
                              void (*prepare)(TIOParams&) = nullptr) {
  auto r = std::make_unique<TLoaded>();
  r->Params.GifImageIndex = index;
  if (prepare) prepare(r->Params);
  TMemoryStream s(file.data(), file.size());
  TProgressRec p;
  p.AbortedRef = &r->Aborted;
  ReadGIF(s, r->Image, r->Count, false, r->Mask, paramsOnly, p, r->Params);
  return r;
}

std::string Hex(const TPvRGB& c) {
  char b[16];
  std::snprintf(b, sizeof b, "#%02x%02x%02x", c.r, c.g, c.b);
  return b;
}

}  // namespace

TEST_F(Gif, ReadsTheWantedImageWithItsOwnControlBlock) {
  // Two images: the first with a global table and transparency 3, the second with an
  // 8-entry local table, an offset, a delay, disposal 2 and no transparency.
  std::vector<TPvRGB> local = {Rgb(1, 1, 1), Rgb(2, 2, 2), Rgb(3, 3, 3), Rgb(4, 4, 4),
                               Rgb(5, 5, 5), Rgb(6, 6, 6), Rgb(7, 7, 7), Rgb(8, 8, 8)};
  Bytes f = Header(9, 7, Table4(), 2, "GIF89a", 49);
  PutComment(f, {"first", std::string("cut\0here", 8), ""});
  PutGce(f, 0x05, 10, 3);  // disposal 1, transparent
  PutImage(f, 0, 0, 3, 2, {0, 1, 2, 3, 3, 0});
  PutGce(f, 0x08, 250, 6);  // disposal 2, no transparency
  PutImage(f, 4, 5, 2, 2, {7, 6, 5, 4}, local, false, 3);
  PutComment(f, {"last"});
  f.push_back(0x3B);

  auto a = Load(f, 0);
  ASSERT_FALSE(a->Aborted);
  EXPECT_EQ(a->Params.GifVersion, std::string("GIF89a\0", 7));
  EXPECT_EQ(a->Params.GifScreenWidth, 9);
  EXPECT_EQ(a->Params.GifScreenHeight, 7);
  EXPECT_EQ(a->Params.GifAspectRatio, 49);
  EXPECT_EQ(a->Params.GifBackgroundColor, Rgb(0, 200, 0));
  EXPECT_EQ(a->Count, 2);
  EXPECT_EQ(a->Params.GifImageCount, 2);
  EXPECT_EQ(a->Params.GifComments, (std::vector<std::string>{"first", "cut", "last"}));
  // The first image on its 9 x 7 screen: the rest of the screen is transparent.
  EXPECT_EQ(a->Params.Width, 9);
  EXPECT_EQ(a->Params.Height, 7);
  EXPECT_EQ(a->Image.Width(), 9);
  EXPECT_EQ(a->Image.Height(), 7);
  EXPECT_EQ(a->Params.BitsPerSample, 2) << "three colours and transparency";
  EXPECT_EQ(a->Params.SamplesPerPixel, 1);
  EXPECT_EQ(a->Params.ColorMap, Table4());
  EXPECT_EQ(a->Params.ColorMapCount, 4);
  EXPECT_EQ(a->Params.DpiX, ScreenDpiX);
  EXPECT_TRUE(a->Params.GifTransparent);
  EXPECT_EQ(a->Params.GifTransparentColor, Rgb(0, 0, 200));
  EXPECT_EQ(a->Params.GifDelay, 10);
  EXPECT_EQ(a->Params.GifDisposal, 1);
  ASSERT_EQ(a->Image.PixelFormat(), pv24RGB);
  EXPECT_EQ(a->At(1, 0), Rgb(200, 0, 0));
  EXPECT_EQ(a->At(2, 1), Rgb(10, 20, 30));
  ASSERT_TRUE(a->Mask);
  EXPECT_EQ(a->MaskAt(0, 1), 0);   // index 3
  EXPECT_EQ(a->MaskAt(1, 1), 0);
  EXPECT_EQ(a->MaskAt(2, 1), 255);
  EXPECT_EQ(a->MaskAt(3, 0), 0);
  EXPECT_EQ(a->MaskAt(8, 6), 0);

  auto b = Load(f, 1);
  ASSERT_FALSE(b->Aborted);
  EXPECT_EQ(b->Params.GifLeft, 4);
  EXPECT_EQ(b->Params.GifTop, 5);
  EXPECT_EQ(b->Params.GifDelay, 250);
  EXPECT_EQ(b->Params.GifDisposal, 2);
  EXPECT_FALSE(b->Params.GifTransparent);
  EXPECT_EQ(b->Params.GifTransparentColor, Rgb(7, 7, 7)) << "entry 6 of the local table";
  EXPECT_EQ(b->Params.BitsPerSample, 3) << "seven colours on the screen and transparency";
  EXPECT_EQ(b->Params.ColorMap, local);
  // The second image at (4, 5) over the first, which disposal 1 leaves in place.
  EXPECT_EQ(b->Image.Width(), 9);
  EXPECT_EQ(b->At(4, 5), Rgb(8, 8, 8));
  EXPECT_EQ(b->At(5, 6), Rgb(5, 5, 5));
  for (int y = 5; y < 7; ++y)
    for (int x = 4; x < 6; ++x) EXPECT_EQ(b->MaskAt(x, y), 255);
  EXPECT_EQ(b->At(1, 0), Rgb(200, 0, 0));
  EXPECT_EQ(b->MaskAt(1, 0), 255);
  EXPECT_EQ(b->MaskAt(0, 1), 0);
  EXPECT_EQ(b->MaskAt(3, 3), 0);

  // Past the last image: no pixels, no mask, a failed load, and the count.
  auto c = Load(f, 2);
  EXPECT_TRUE(c->Aborted);
  EXPECT_EQ(c->Count, 2);
  EXPECT_EQ(c->Image.PixelFormat(), pvnull);
  EXPECT_FALSE(c->Mask);

  // Parameters only: the record is filled, no pixels are decoded.
  auto d = Load(f, 1, true);
  EXPECT_FALSE(d->Aborted);
  EXPECT_EQ(d->Image.PixelFormat(), pvnull);
  EXPECT_EQ(d->Params.BitsPerSample, 3);
  EXPECT_EQ(d->Params.Width, 9);
  EXPECT_EQ(d->Params.GifImageCount, 2);
}

TEST_F(Gif, EarlierImagesAreComposedByTheirDisposal) {
  // A 4 x 1 screen. Image 0 covers it with colour 1; image 1 puts colour 2 on pixels 1-2
  // with the disposal under test; image 2 puts colour 3 on pixel 2 only. Loading image 2
  // shows what the disposal of image 1 left below it.
  struct Case {
    int disposal;
    std::vector<int> alpha;  // of the four pixels
    std::vector<TPvRGB> colour;  // where opaque
  } cases[] = {
      {0, {255, 255, 255, 255}, {Rgb(200, 0, 0), Rgb(0, 200, 0), Rgb(0, 0, 200), Rgb(200, 0, 0)}},
      {1, {255, 255, 255, 255}, {Rgb(200, 0, 0), Rgb(0, 200, 0), Rgb(0, 0, 200), Rgb(200, 0, 0)}},
      {2, {255, 0, 255, 255}, {Rgb(200, 0, 0), kBlack, Rgb(0, 0, 200), Rgb(200, 0, 0)}},
      {3, {255, 255, 255, 255}, {Rgb(200, 0, 0), Rgb(200, 0, 0), Rgb(0, 0, 200), Rgb(200, 0, 0)}},
  };
  for (const Case& c : cases) {
    Bytes f = Header(4, 1, Table4());
    PutImage(f, 0, 0, 4, 1, {1, 1, 1, 1});
    PutGce(f, c.disposal << 2, 0, 0);
    PutImage(f, 1, 0, 2, 1, {2, 2});
    PutGce(f, 0, 0, 0);
    PutImage(f, 2, 0, 1, 1, {3});
    f.push_back(0x3B);
    auto r = Load(f, 2);
    ASSERT_FALSE(r->Aborted) << "disposal " << c.disposal;
    ASSERT_EQ(r->Image.Width(), 4);
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(r->MaskAt(x, 0), c.alpha[x]) << "disposal " << c.disposal << ", pixel " << x;
      if (c.alpha[x]) {
        EXPECT_EQ(r->At(x, 0), c.colour[x]) << "disposal " << c.disposal << ", pixel " << x;
      }
    }
  }

  // Transparent pixels of a later image leave the earlier one showing; an image reaching
  // past the screen is cut to it; an empty image draws nothing.
  Bytes f = Header(3, 2, Table4());
  PutImage(f, 0, 0, 3, 2, {1, 1, 1, 1, 1, 1});
  PutImage(f, 0, 0, 0, 0, {});
  PutGce(f, 1, 0, 0);
  PutImage(f, 1, 1, 4, 3, {0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2});
  f.push_back(0x3B);
  auto r = Load(f, 2);
  ASSERT_FALSE(r->Aborted);
  ASSERT_EQ(r->Image.Width(), 3);
  ASSERT_EQ(r->Image.Height(), 2);
  EXPECT_EQ(r->At(1, 1), Rgb(200, 0, 0)) << "index 0 is transparent";
  EXPECT_EQ(r->At(2, 1), Rgb(0, 200, 0));
  EXPECT_EQ(r->At(2, 0), Rgb(200, 0, 0));
  EXPECT_TRUE(r->Mask->Full);

  // A first image larger than the screen grows it; a screen the file cannot fill is not
  // allocated and the image loads alone.
  Bytes g = Header(2, 2, Table4());
  PutImage(g, 1, 0, 3, 3, {1, 2, 3, 1, 2, 3, 1, 2, 3});
  g.push_back(0x3B);
  auto grown = Load(g);
  ASSERT_FALSE(grown->Aborted);
  EXPECT_EQ(grown->Image.Width(), 4);
  EXPECT_EQ(grown->Image.Height(), 3);
  EXPECT_EQ(grown->MaskAt(0, 0), 0);
  EXPECT_EQ(grown->At(3, 2), Rgb(0, 0, 200));
  Bytes huge = Header(65535, 65535, Table4());
  PutImage(huge, 5, 5, 2, 1, {1, 2});
  huge.push_back(0x3B);
  auto alone = Load(huge);
  ASSERT_FALSE(alone->Aborted);
  EXPECT_EQ(alone->Image.Width(), 2);
  EXPECT_EQ(alone->Image.Height(), 1);
  EXPECT_EQ(alone->Params.Width, 2);
}

TEST_F(Gif, BilevelTableAndInterlace) {
  struct Case {
    std::vector<TPvRGB> table;
    TPvPixelFormat format;
  } cases[] = {{{kBlack, kWhite}, pv1g}, {{kWhite, kBlack}, pv24RGB}, {{kBlack, Rgb(255, 255, 254)}, pv24RGB}};
  const int w = 13, h = 11;
  Bytes px(w * h);
  for (int i = 0; i < w * h; ++i) px[i] = static_cast<uint8_t>((i * 7 / 5) % 2);
  for (const Case& c : cases)
    for (bool interlaced : {false, true}) {
      Bytes f = Header(w, h, c.table, 0, "GIF87a");
      PutImage(f, 0, 0, w, h, px, {}, interlaced);
      f.push_back(0x3B);
      auto r = Load(f);
      ASSERT_FALSE(r->Aborted);
      EXPECT_EQ(r->Params.GifInterlaced, interlaced);
      ASSERT_EQ(r->Image.PixelFormat(), c.format) << Hex(c.table[0]) << Hex(c.table[1]);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ASSERT_EQ(r->At(x, y), c.table[px[y * w + x]]) << x << "," << y;
    }
}

TEST_F(Gif, TransparencyIntoTheMask) {
  // No control block, flag clear, flag set: only the last marks pixels.
  struct Case {
    int flags;  // -1: no control block
    bool transparent;
  } cases[] = {{-1, false}, {0x00, false}, {0x01, true}};
  Bytes px = {0, 1, 2, 1, 1, 3};
  for (const Case& c : cases) {
    Bytes f = Header(3, 2, Table4());
    if (c.flags >= 0) PutGce(f, c.flags, 0, 1);
    PutImage(f, 0, 0, 3, 2, px);
    f.push_back(0x3B);
    auto r = Load(f);
    ASSERT_TRUE(r->Mask);
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(r->MaskAt(i % 3, i / 3), c.transparent && px[i] == 1 ? 0 : 255) << c.flags << " " << i;
  }
}

TEST_F(Gif, MalformedFiles) {
  Bytes px(16 * 16);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i % 4);
  Bytes good = Header(16, 16, Table4());
  PutImage(good, 0, 0, 16, 16, px);
  good.push_back(0x3B);
  const size_t dataAt = 13 + 12 + 10;  // code size byte of the image
  auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + n); };
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes huge = Header(65535, 65535, Table4());
  PutImage(huge, 0, 0, 1, 1, {0});
  huge[13 + 12 + 5] = huge[13 + 12 + 6] = huge[13 + 12 + 7] = huge[13 + 12 + 8] = 0xFF;
  Bytes zero = with(13 + 12 + 5, 0);
  zero[13 + 12 + 6] = 0;
  // 2306 x 23359 pixels (54 M, 160 MB decoded, below 64 M indices) from a few bytes of data.
  Bytes tall = Header(16, 16, Table4());
  PutImage(tall, 0, 0, 1, 1, {0});
  tall[13 + 12 + 5] = 0x02;
  tall[13 + 12 + 6] = 0x09;
  tall[13 + 12 + 7] = 0x3F;
  tall[13 + 12 + 8] = 0x5B;
  struct Case {
    const char* name;
    Bytes file;
    bool aborted;
    bool pixels;  // an image was allocated
  } cases[] = {
      {"no signature", with(0, 'J'), true, false},
      {"shorter than the header", cut(10), true, false},
      {"ends after the header and table", cut(13 + 12), true, false},
      {"ends inside the descriptor", cut(13 + 12 + 5), true, false},
      {"code size 1", with(dataAt, 1), true, false},
      {"code size 12", with(dataAt, 12), true, false},
      {"image larger than the file could hold", huge, true, false},
      {"decoded image far larger than the data could hold", tall, true, false},
      {"zero-sized image", zero, true, false},
      {"truncated data", cut(dataAt + 20), false, true},
      {"no trailer", cut(good.size() - 1), false, true},
      {"no block terminator and no trailer", cut(good.size() - 2), false, true},
  };
  for (const Case& c : cases) {
    auto r = Load(c.file);
    EXPECT_EQ(r->Aborted, c.aborted) << c.name;
    EXPECT_EQ(r->Image.PixelFormat() != pvnull, c.pixels) << c.name;
  }
  // Truncated data keeps the pixels decoded so far.
  auto r = Load(cut(dataAt + 20));
  EXPECT_EQ(r->At(1, 0), Table4()[1]);
  EXPECT_EQ(r->At(3, 0), Table4()[3]);

  // No decompressor anywhere: the load fails.
  GifLzwDecompressHook = nullptr;
  auto none = Load(good, 0, false, [](TIOParams& p) { p.GifLzwDecompressProc = nullptr; });
  EXPECT_TRUE(none->Aborted);
  PvInstallLzwCoders();

  // Random damage never crashes or hangs.
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    Bytes b = good;
    int n = 1 + rng() % 6;
    for (int k = 0; k < n; ++k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    if (rng() % 3 == 0) b.resize(rng() % b.size());
    Load(b, static_cast<int>(rng() % 2));
  }
}

// ---- Writing -------------------------------------------------------------------------------

namespace {

struct TWritten {
  Bytes File;
  bool Aborted = false;
};

TWritten Save(TPvBitmap& image, TIOParams& params) {
  TWritten w;
  TMemoryStream s;
  TProgressRec p;
  p.AbortedRef = &w.Aborted;
  WriteGIF(s, image, params, p);
  w.File = s.Data();
  return w;
}

// A pv24RGB image of w x h with `colours` distinct colours.
void MakeRGBImage(TPvBitmap& img, int w, int h, int colours) {
  img.Allocate(w, h, pv24RGB);
  for (int y = 0; y < h; ++y) {
    TPvRGB* row = reinterpret_cast<TPvRGB*>(img.Scanline(y));
    for (int x = 0; x < w; ++x) {
      int k = (x * 3 + y * 5) % colours;
      row[x] = Rgb(k * 37 % 256, k * 11 % 256, 255 - k);
    }
  }
}

// The offset of the byte after the global table.
size_t AfterTable(const Bytes& f) { return 13 + 3 * (2u << (f[10] & 7)); }

}  // namespace

TEST_F(Gif, WrittenLayout) {
  struct Case {
    int bits;
    bool alpha;
    bool transparentFlag;
    int tableEntries;
    uint8_t gcePacked;
  } cases[] = {
      // The transparent flag of the record alone gives no transparent index: it would hide a
      // colour the picture uses.
      {8, false, false, 256, 8}, {8, false, true, 256, 8}, {8, true, false, 256, 9},
      {4, false, false, 16, 8},  {2, true, false, 4, 9},   {1, false, false, 2, 8},
  };
  for (const Case& c : cases) {
    TPvBitmap img;
    MakeRGBImage(img, 10, 6, 3);
    if (c.alpha) {
      img.AlphaChannel()->Scanline(2)[4] = 0;
      img.AlphaChannel()->Scanline(5)[9] = 254;
    }
    TIOParams params;
    params.BitsPerSample = c.bits;
    params.SamplesPerPixel = 1;  // a palette depth, as a GIF load leaves it
    params.GifTransparent = c.transparentFlag;
    params.GifComments = {"hello", "", std::string(300, 'x')};
    TWritten w = Save(img, params);
    ASSERT_FALSE(w.Aborted);
    const Bytes& f = w.File;
    std::string what = std::to_string(c.bits) + (c.alpha ? " alpha" : "");
    EXPECT_EQ(std::string(f.begin(), f.begin() + 6), "GIF89a");
    EXPECT_EQ(f[6] | f[7] << 8, 10);
    EXPECT_EQ(f[8] | f[9] << 8, 6);
    EXPECT_EQ(f[10], 0x80 | (c.bits - 1) << 4 | (c.bits - 1)) << what;
    EXPECT_EQ(f[12], 0);
    size_t p = 13 + 3 * c.tableEntries;
    ASSERT_EQ(AfterTable(f), p) << what;
    const int transparentIndex = (1 << c.bits) - 1;
    EXPECT_EQ((Bytes{f.begin() + p, f.begin() + p + 4}), (Bytes{0x21, 0xF9, 4, c.gcePacked})) << what;
    if (c.alpha) {
      EXPECT_EQ(f[p + 6], transparentIndex) << what;
    }
    EXPECT_EQ(f[p + 7], 0);
    EXPECT_EQ(f[p + 8], 0x2C);
    EXPECT_EQ(f[p + 17], 0) << "no local table, not interlaced";
    EXPECT_EQ(f[p + 18], std::max(c.bits, 2)) << "code size byte";
    // The file ends with the comment block and the trailer.
    Bytes tail = {0x21, 0xFE, 5, 'h', 'e', 'l', 'l', 'o', 255};
    auto at = std::search(f.begin(), f.end(), tail.begin(), tail.end());
    ASSERT_NE(at, f.end()) << what;
    size_t q = (at - f.begin()) + tail.size() + 255;
    EXPECT_EQ(f[q], 45);
    EXPECT_EQ(q + 1 + 45 + 2, f.size());
    EXPECT_EQ(f[f.size() - 2], 0);
    EXPECT_EQ(f.back(), 0x3B);

    // Read back: the same colours, and the alpha pixels transparent.
    auto r = Load(f);
    ASSERT_FALSE(r->Aborted) << what;
    EXPECT_EQ(r->Params.GifComments,
              (std::vector<std::string>{"hello", std::string(255, 'x'), std::string(45, 'x')}));
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 10; ++x) {
        // Alpha 254 is opaque enough to keep its colour.
        bool clear = c.alpha && y == 2 && x == 4;
        if (c.bits > 1) {
          ASSERT_EQ(r->MaskAt(x, y), clear ? 0 : 255) << what << " " << x << "," << y;
        }
        if (!clear && c.bits >= 2) {
          ASSERT_EQ(r->At(x, y), img.GetPixel(x, y)) << what << " " << x << "," << y;
        }
      }
  }
  // Without comments there is no comment block (an empty one is refused by giflib): the
  // image data's terminator and the trailer end the file.
  TPvBitmap img;
  MakeRGBImage(img, 3, 3, 2);
  TIOParams params;
  TWritten w = Save(img, params);
  ASSERT_FALSE(w.Aborted);
  const Bytes comment = {0x21, 0xFE};
  EXPECT_EQ(std::search(w.File.begin(), w.File.end(), comment.begin(), comment.end()), w.File.end());
  EXPECT_EQ((Bytes{w.File.end() - 2, w.File.end()}), (Bytes{0, 0x3B}));
}

TEST_F(Gif, RoundTripsAtEveryDepth) {
  for (auto [w, h] : SweepSizes())
    for (int bits : {1, 2, 3, 4, 8})
      for (bool interlaced : {false, true}) {
        TPvBitmap img;
        const int colours = bits == 1 ? 2 : std::min(1 << bits, w * h);
        MakeRGBImage(img, w, h, std::max(colours, 1));
        TIOParams params;
        params.BitsPerSample = bits;
        params.SamplesPerPixel = 1;
        params.GifInterlaced = interlaced;
        TWritten out = Save(img, params);
        ASSERT_FALSE(out.Aborted);
        auto r = Load(out.File);
        ASSERT_FALSE(r->Aborted);
        std::string what = std::to_string(w) + "x" + std::to_string(h) + " bits " + std::to_string(bits);
        EXPECT_EQ(r->Params.BitsPerSample, bits) << what;
        EXPECT_EQ(r->Params.GifInterlaced, interlaced);
        ASSERT_EQ(r->Image.Width(), w);
        ASSERT_EQ(r->Image.Height(), h);
        // One bit: a single-colour picture goes through the black and white conversion.
        if (bits == 1 && w * h == 1) continue;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) ASSERT_EQ(r->At(x, y), img.GetPixel(x, y)) << what << " " << x << "," << y;
      }
}

TEST_F(Gif, BilevelSaves) {
  // A two-colour RGB image keeps its two colours, the darker at index 0. A black and white
  // image as it is.
  TPvBitmap img;
  img.Allocate(11, 3, pv24RGB);
  for (int y = 0; y < 3; ++y) {
    TPvRGB* row = reinterpret_cast<TPvRGB*>(img.Scanline(y));
    for (int x = 0; x < 11; ++x) row[x] = (x + y) % 3 ? Rgb(200, 180, 20) : Rgb(20, 0, 90);
  }
  TIOParams params;
  params.BitsPerSample = 1;
  params.SamplesPerPixel = 1;
  TWritten w = Save(img, params);
  ASSERT_FALSE(w.Aborted);
  auto r = Load(w.File);
  EXPECT_EQ((Bytes{w.File.begin() + 13, w.File.begin() + 19}), (Bytes{20, 0, 90, 200, 180, 20}));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 11; ++x) EXPECT_EQ(r->At(x, y), img.GetPixel(x, y)) << x << "," << y;
  // Saved again from what was read: identical bytes.
  TIOParams again;
  again.BitsPerSample = 1;
  again.SamplesPerPixel = 1;
  TWritten w2 = Save(r->Image, again);
  EXPECT_EQ(w2.File, w.File);
}

TEST_F(Gif, NoCompressorFailsBeforeTheImageData) {
  TPvBitmap img;
  MakeRGBImage(img, 4, 4, 4);
  GifLzwCompressHook = nullptr;
  TIOParams params;  // made while no compressor is installed
  ASSERT_EQ(params.GifLzwCompressProc, nullptr);
  params.BitsPerSample = 2;
  params.SamplesPerPixel = 1;
  TWritten w = Save(img, params);
  EXPECT_TRUE(w.Aborted);
  EXPECT_EQ(w.File.size(), 13u + 12 + 8 + 10) << "header, table, control block, descriptor";
  // The record's own field is used when set, whatever the hook.
  params.GifLzwCompressProc = GifLzwCompress;
  EXPECT_FALSE(Save(img, params).Aborted);
}

// ---- Through the I/O component -------------------------------------------------------------

namespace {

using TempDir = TTempDir;  // a fresh folder, removed with its files

void WriteFile(const std::string& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

TEST_F(Gif, ThroughTheImageIO) {
  TempDir dir;
  Bytes f = Header(3, 2, Table4(), 2);
  PutImage(f, 0, 0, 3, 2, {0, 1, 2, 3, 0, 1});
  f.push_back(0x3B);
  WriteFile(dir / "a.gif", f);
  Bytes t = Header(3, 2, Table4(), 2);
  PutGce(t, 1, 0, 1);
  PutImage(t, 0, 0, 3, 2, {0, 1, 2, 2, 0, 1});  // three colours, one of them transparent
  t.push_back(0x3B);
  WriteFile(dir / "t.GIF", t);

  TImageIO io;
  io.LoadFromFile(dir / "a.gif");
  ASSERT_FALSE(io.Aborted);
  EXPECT_EQ(io.Params.FileType, ftGIF);
  EXPECT_EQ(io.Background(), TPvRGBToTColor(Rgb(0, 200, 0))) << "the background entry";
  ASSERT_TRUE(io.Image()->HasAlphaChannel()) << "every GIF load leaves an alpha channel";
  EXPECT_EQ(io.Image()->AlphaAt(1, 1), 255);

  io.LoadFromFile(dir / "t.GIF");
  ASSERT_FALSE(io.Aborted);
  EXPECT_EQ(io.Background(), TPvRGBToTColor(Rgb(200, 0, 0))) << "the transparent entry";
  EXPECT_EQ(io.Image()->AlphaAt(1, 0), 0);
  EXPECT_EQ(io.Image()->AlphaAt(1, 1), 255);
  EXPECT_EQ(io.Image()->AlphaAt(2, 1), 0);

  // Saved again: 3 colours + the reserved transparent index 3, marked in the control block.
  io.SaveToFile(dir / "out.gif");
  ASSERT_FALSE(io.Aborted);
  Bytes out = ReadWholeFile(dir / "out.gif");
  size_t p = AfterTable(out);
  EXPECT_EQ(out[p + 3], 9);
  EXPECT_EQ(out[p + 6], 3);
  TImageIO back;
  back.LoadFromFile(dir / "out.gif");
  ASSERT_FALSE(back.Aborted);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(back.Image()->AlphaAt(x, y), io.Image()->AlphaAt(x, y));
      if (io.Image()->AlphaAt(x, y) == 255) {
        EXPECT_EQ(back.Image()->GetPixel(x, y), io.Image()->GetPixel(x, y));
      }
    }

  // A file that cannot be created raises the platform's error.
  try {
    io.SaveToFile(dir / "missing/x.gif");
    FAIL() << "no error raised";
  } catch (const EPvError& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot create file \"" + (dir / "missing/x.gif") + "\". "), std::string::npos)
        << e.what();
  }
}

// ---- Other tools ------------------------------------------------------------------------

namespace {

bool HaveTool(const char* path) { return HaveProgram(path); }
bool Capture(const std::string& cmd, Bytes& out) { return CaptureCommand(cmd, out); }

// Frame `frame` as ImageMagick shows it after coalescing (drawn over the frames before it
// by their disposal methods).
bool MagickRGBA(const std::string& file, int frame, int& w, int& h, Bytes& rgba) {
  TRgbaImage m;
  const std::string frames = file + ".coalesced-%d.png";
  if (std::system((std::string(kMagick) + " " + ShellQuote(file) + " -coalesce " + ShellQuote(frames)).c_str()) != 0)
    return false;
  if (!ExternalDecode("magick", file + ".coalesced-" + std::to_string(frame) + ".png", m)) return false;
  w = m.w;
  h = m.h;
  rgba = std::move(m.px);
  return true;
}

// Loads a file through the I/O component and compares it with RGBA pixels that sit at
// (ox, oy) in a reference of width rw (only the overlap counts). Colour is compared where
// the reference is opaque; transparency must agree. Returns a description of the first
// difference, or "".
std::string Compare(TImageIO& io, const Bytes& ref, int rw, int rh, int ox, int oy) {
  TPvBitmap& img = *io.Image();
  int diffs = 0;
  std::string first;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) {
      int rx = x + ox, ry = y + oy;
      if (rx >= rw || ry >= rh) continue;
      const uint8_t* q = &ref[(static_cast<size_t>(ry) * rw + rx) * 4];
      TPvRGB c = img.GetPixel(x, y);
      int a = img.HasAlphaChannel() ? img.AlphaAt(x, y) : 255;
      bool same = (a == 0) == (q[3] == 0) && (q[3] == 0 || (c.r == q[0] && c.g == q[1] && c.b == q[2]));
      if (!same && diffs++ == 0) {
        char b[160];
        std::snprintf(b, sizeof b, "at %d,%d ours %s alpha %d, reference #%02x%02x%02x alpha %d", x, y,
                      Hex(c).c_str(), a, q[0], q[1], q[2], q[3]);
        first = b;
      }
    }
  return diffs ? std::to_string(diffs) + " pixels differ, first " + first : "";
}

}  // namespace

namespace {

// GIFs made by ImageMagick and by giflib's tools, with what they exercise.
struct TMade {
  std::string Name;
  std::string Command;  // %o: output file, %d: the work folder
  int Frame = 0;
};

std::string Expand(std::string s, const std::string& out, const std::string& dir) {
  for (size_t p; (p = s.find("%o")) != std::string::npos;) s.replace(p, 2, out);
  for (size_t p; (p = s.find("%d")) != std::string::npos;) s.replace(p, 2, dir);
  return s;
}

}  // namespace

TEST_F(Gif, ReadsWhatOtherToolsWrite) {
  if (!HaveTool("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick missing";
  const bool giflib = HaveTool("/usr/bin/giftool") && HaveTool("/usr/bin/gifbuild");
  TempDir dir;
  const std::string im = "/usr/bin/convert ";
  // One photo-like source for all of them.
  ASSERT_EQ(std::system(("/usr/bin/convert -size 97x61 plasma:fractal -seed 5 " + (dir / "src.ppm")).c_str()), 0);
  const std::string photo = (dir / "src.ppm") + " ";
  std::vector<TMade> made = {
      {"87a 256 colours", im + photo + "-colors 256 GIF87:%o"},
      {"89a 2 colours", im + photo + "-colors 2 %o"},
      {"4 colours", im + photo + "-colors 4 %o"},
      {"8 colours", im + photo + "-colors 8 %o"},
      {"16 colours interlaced", im + photo + "-colors 16 -interlace GIF %o"},
      {"32 colours", im + photo + "-colors 32 %o"},
      {"64 colours", im + photo + "-colors 64 %o"},
      {"128 colours interlaced", im + photo + "-colors 128 -interlace Line %o"},
      {"transparent", im + photo + "-colors 50 -fuzz 20% -transparent '#808080' %o"},
      {"animated, second frame, local table, offset",
       im + "-delay 10 " + photo + "-colors 16 \\( -size 40x20 gradient:red-blue -colors 8 -repage +7+9 \\) %o", 1},
      {"animated, third frame", im + "-size 30x20 xc:red xc:lime -size 10x5 xc:blue -set delay 5 %o", 2},
      {"wide", im + "-size 2000x3 gradient:white-black -colors 256 %o"},
  };
  if (giflib) {
    // Rewritten by giflib: giftool re-encodes, gifbuild compiles a text dump.
    made.push_back({"giftool interlaced", im + photo + "-colors 200 %d/s1.gif && /usr/bin/giftool -i yes < %d/s1.gif > %o"});
    made.push_back({"gifbuild transparent", im + photo + "-colors 30 -fuzz 20% -transparent '#808080' %d/s2.gif && "
                                                  "/usr/bin/gifbuild -d %d/s2.gif > %d/s2.txt && /usr/bin/gifbuild %d/s2.txt > %o"});
    made.push_back({"gifbuild round trip of an animation",
                    im + "-delay 10 " + photo + "-colors 16 \\( -size 40x20 gradient:red-blue -colors 4 -repage +3+4 \\) %d/s3.gif && "
                         "/usr/bin/gifbuild -d %d/s3.gif > %d/s3.txt && /usr/bin/gifbuild %d/s3.txt > %o",
                    1});
    made.push_back({"gifbuild 1-bit", im + photo + "-monochrome %d/s4.gif && /usr/bin/gifbuild -d %d/s4.gif > %d/s4.txt && "
                                             "/usr/bin/gifbuild %d/s4.txt > %o"});
  } else {
    std::fprintf(stderr, "giflib tools missing: only ImageMagick's GIFs are read\n");
  }
  int n = 0;
  for (const TMade& m : made) {
    const std::string out = dir / ("m" + std::to_string(n++) + ".gif");
    ASSERT_EQ(std::system(Expand(m.Command, out, dir / "").c_str()), 0) << m.Name;
    int rw, rh;
    Bytes rgba;
    ASSERT_TRUE(MagickRGBA(out, m.Frame, rw, rh, rgba)) << m.Name;
    TImageIO io;
    io.Params.GifImageIndex = m.Frame;
    io.LoadFromFile(out);
    ASSERT_FALSE(io.Aborted) << m.Name;
    ASSERT_EQ(io.Image()->Width(), rw) << m.Name;
    ASSERT_EQ(io.Image()->Height(), rh) << m.Name;
    EXPECT_EQ(Compare(io, rgba, rw, rh, 0, 0), "") << m.Name;
  }
}

TEST_F(Gif, OtherToolsReadWhatWeWrite) {
  if (!HaveTool("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick missing";
  const bool giflib = HaveTool("/usr/bin/gif2rgb");
  if (!giflib) std::fprintf(stderr, "giflib tools missing: only ImageMagick reads our GIFs\n");
  TempDir dir;
  struct Case {
    int w, h, bits, colours;
    bool interlaced, alpha;
  } cases[] = {
      {1, 1, 8, 1, false, false},   {9, 9, 1, 2, false, false},     {113, 157, 2, 4, true, false},
      {113, 157, 4, 16, false, false}, {300, 200, 8, 256, true, false}, {640, 480, 8, 200, false, false},
      {64, 33, 8, 100, false, true}, {50, 50, 3, 7, true, true},
  };
  for (const Case& c : cases) {
    std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " bits " + std::to_string(c.bits);
    TPvBitmap img;
    MakeRGBImage(img, c.w, c.h, c.colours);
    if (c.alpha)
      for (int y = 0; y < c.h; y += 3) {
        // Transparent, then soft edges: below half is clear, from half up opaque.
        img.AlphaChannel()->Scanline(y)[y % c.w] = 0;
        img.AlphaChannel()->Scanline(y)[(y + 1) % c.w] = 127;
        img.AlphaChannel()->Scanline(y)[(y + 2) % c.w] = 128;
      }
    TIOParams params;
    params.BitsPerSample = c.bits;
    params.SamplesPerPixel = 1;
    params.GifInterlaced = c.interlaced;
    TWritten w = Save(img, params);
    ASSERT_FALSE(w.Aborted) << what;
    const std::string file = dir / "w.gif";
    WriteFile(file, w.File);

    // The expected colours: the image's own, which fit the palette.
    auto expect = [&](int x, int y, TPvRGB& c2, bool& clear) {
      clear = c.alpha && img.AlphaAt(x, y) < 128;
      c2 = img.GetPixel(x, y);
    };
    int rw, rh;
    Bytes rgba;
    ASSERT_TRUE(MagickRGBA(file, 0, rw, rh, rgba)) << what;
    ASSERT_EQ(rw, c.w);
    ASSERT_EQ(rh, c.h);
    Bytes rgb;
    if (giflib) {
      ASSERT_TRUE(Capture("/usr/bin/gif2rgb -1 -o /dev/stdout " + file, rgb)) << what;
      ASSERT_EQ(rgb.size(), static_cast<size_t>(c.w) * c.h * 3) << what;
    }
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        TPvRGB e;
        bool clear;
        expect(x, y, e, clear);
        const uint8_t* q = &rgba[(static_cast<size_t>(y) * c.w + x) * 4];
        ASSERT_EQ(q[3] == 0, clear) << what << " ImageMagick alpha at " << x << "," << y;
        if (clear) continue;
        ASSERT_EQ(Rgb(q[0], q[1], q[2]), e) << what << " ImageMagick at " << x << "," << y;
        if (giflib) {
          const uint8_t* g = &rgb[(static_cast<size_t>(y) * c.w + x) * 3];
          ASSERT_EQ(Rgb(g[0], g[1], g[2]), Rgb(q[0], q[1], q[2])) << what << " giflib at " << x << "," << y;
        }
      }
  }
}

TEST_F(Gif, OpaqueAlphaTakesNoEntryAndTwoColoursStay) {
  // Blue and yellow, with an alpha channel that is opaque everywhere: one bit holds them.
  TPvBitmap img;
  img.Allocate(5, 4, pv24RGB);
  for (int y = 0; y < 4; ++y) {
    TPvRGB* row = reinterpret_cast<TPvRGB*>(img.Scanline(y));
    for (int x = 0; x < 5; ++x) row[x] = (x + y) % 2 ? Rgb(255, 255, 0) : Rgb(0, 0, 255);
    std::fill_n(img.AlphaChannel()->Scanline(y), 5, uint8_t{255});
  }
  for (int bits : {1, 8}) {
    TIOParams params;
    params.BitsPerSample = bits;
    params.SamplesPerPixel = 1;
    TWritten w = Save(img, params);
    ASSERT_FALSE(w.Aborted);
    const size_t p = AfterTable(w.File);
    EXPECT_EQ(w.File[10] & 7, bits - 1);
    EXPECT_EQ(w.File[p + 3], 8) << "no transparent index";
    auto r = Load(w.File);
    ASSERT_FALSE(r->Aborted);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(r->At(x, y), img.GetPixel(x, y)) << bits << " at " << x << "," << y;
        EXPECT_EQ(r->MaskAt(x, y), 255);
      }
  }
}

TEST_F(Gif, APictureThatFitsTheTableKeepsEveryColour) {
  // Depth from the record's bits per pixel: 5 bits a sample in three samples (a 16-bit
  // BMP) is a picture of up to 256 colours, not 32. Transparent pixels take the reserved
  // index whatever their colour, so their colour takes no palette entry.
  struct Case {
    int bps, spp, colours;
    bool clear;
  } cases[] = {{5, 3, 64, false}, {8, 1, 255, true}, {4, 1, 15, true}, {8, 3, 256, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bps) + "x" + std::to_string(c.spp) + " bits, " + std::to_string(c.colours) +
                 " colours" + (c.clear ? " and transparent pixels" : ""));
    TPvBitmap img;
    MakeRGBImage(img, 32, 16, c.colours);
    auto clearAt = [&](int x, int y) { return c.clear && (x + y * 32) % 11 == 0; };
    if (c.clear)
      for (int y = 0; y < 16; ++y) {
        TPvRGB* row = reinterpret_cast<TPvRGB*>(img.Scanline(y));
        uint8_t* a = img.AlphaChannel()->Scanline(y);
        for (int x = 0; x < 32; ++x) {
          a[x] = clearAt(x, y) ? 0 : 255;
          if (clearAt(x, y)) row[x] = Rgb(7, 7, 0);  // a colour of its own
        }
      }
    TIOParams params;
    params.BitsPerSample = c.bps;
    params.SamplesPerPixel = c.spp;
    TWritten w = Save(img, params);
    ASSERT_FALSE(w.Aborted);
    auto r = Load(w.File);
    ASSERT_FALSE(r->Aborted);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 32; ++x) {
        if (clearAt(x, y)) {
          EXPECT_EQ(r->MaskAt(x, y), 0) << x << "," << y;
        } else {
          ASSERT_EQ(Hex(r->At(x, y)), Hex(img.GetPixel(x, y))) << x << "," << y;
        }
      }
  }
}

TEST_F(Gif, TheLoopCountOfTheLoopingExtension) {
  // The application extension before the image: its id, then sub-blocks; only id
  // "NETSCAPE2.0" (or "ANIMEXTS1.0") with sub-block 1 holds a loop count. Cut or odd
  // extensions leave the count unknown (-1) and the image is still read.
  auto file = [](const Bytes& extension) {
    Bytes b = Header(2, 1, Table4());
    b.insert(b.end(), extension.begin(), extension.end());
    PutImage(b, 0, 0, 2, 1, {1, 2});
    b.push_back(0x3B);
    return b;
  };
  auto app = [](const char* id, const Bytes& subBlocks) {
    Bytes b(id, id + 11);
    b.insert(b.begin(), {0x21, 0xFF, 11});
    b.insert(b.end(), subBlocks.begin(), subBlocks.end());
    return b;
  };
  const struct {
    const char* name;
    Bytes extension;
    int loop;
  } cases[] = {
      {"none", {}, -1},
      {"for ever", app("NETSCAPE2.0", {3, 1, 0, 0, 0}), 0},
      {"seven times", app("NETSCAPE2.0", {3, 1, 7, 0, 0}), 7},
      {"the other id", app("ANIMEXTS1.0", {3, 1, 0x34, 0x12, 0}), 0x1234},
      {"a longer sub-block", app("NETSCAPE2.0", {5, 1, 9, 0, 0xAA, 0xBB, 2, 0xCC, 0xDD, 0}), 9},
      {"sub-block 2 (buffering)", app("NETSCAPE2.0", {5, 2, 0, 0, 1, 0, 0}), -1},
      {"a short sub-block", app("NETSCAPE2.0", {2, 1, 5, 0}), -1},
      {"another application", app("XMP DataXMP", {3, 1, 4, 0, 0}), -1},
  };
  for (const auto& c : cases) {
    auto r = Load(file(c.extension));
    EXPECT_FALSE(r->Aborted) << c.name;
    EXPECT_EQ(r->Params.LoopCount, c.loop) << c.name;
    EXPECT_EQ(r->At(1, 0), Table4()[2]) << c.name;
  }
  // Cut inside the extension: refused as a file without its image, never read past the end.
  const Bytes whole = app("NETSCAPE2.0", {3, 1, 7, 0, 0});
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    Bytes b = Header(2, 1, Table4());
    b.insert(b.end(), whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_TRUE(Load(b)->Aborted) << cut;
  }
}
