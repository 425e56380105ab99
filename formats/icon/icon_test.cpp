// Icon and cursor reading and icon writing: hand-built directories for the cases that
// matter, round trips through our writer, and interop with ImageMagick and Pillow.
#include "formats/icon/icon.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "colour/pixel.h"
#include "imageio/bitmap.h"
#include "imageio/byteorder.h"
#include "imageio/imageio.h"
#include "imageio/stream.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

struct TEntrySpec {
  int W, H, Bits;
  std::vector<TPvRGB> Palette;  // written as 4-byte entries
  // Pixel values top-down: palette index, or 0xRRGGBB for 24 bits, 0xAARRGGBB for 32.
  std::vector<uint32_t> Pixels;
  std::vector<uint8_t> And;  // 1 = transparent, top-down; empty: all opaque
  uint16_t HotX = 0, HotY = 0;
  int EntryWidthByte = -1;  // override of the directory's width byte
};

TBytes DibEntry(const TEntrySpec& e) {
  TBytes d(40, 0);
  PutLE32(d.data(), 40);
  PutLE32(d.data() + 4, e.W);
  PutLE32(d.data() + 8, e.H * 2);
  PutLE16(d.data() + 12, 1);
  PutLE16(d.data() + 14, e.Bits);
  for (TPvRGB c : e.Palette) d.insert(d.end(), {c.b, c.g, c.r, 0});
  const size_t xorLen = (e.W * e.Bits + 31) / 32 * 4, andLen = (e.W + 31) / 32 * 4;
  for (int y = e.H - 1; y >= 0; --y) {
    TBytes row(xorLen, 0);
    for (int x = 0; x < e.W; ++x) {
      const uint32_t v = e.Pixels[y * e.W + x];
      switch (e.Bits) {
        case 1: row[x / 8] |= (v & 1) << (7 - x % 8); break;
        case 4: row[x / 2] |= (v & 15) << (x % 2 ? 0 : 4); break;
        case 8: row[x] = static_cast<uint8_t>(v); break;
        case 24: row[3 * x] = v & 255; row[3 * x + 1] = (v >> 8) & 255; row[3 * x + 2] = (v >> 16) & 255; break;
        case 32: PutLE32(&row[4 * x], v); break;
      }
    }
    d.insert(d.end(), row.begin(), row.end());
  }
  for (int y = e.H - 1; y >= 0; --y) {
    TBytes row(andLen, 0);
    for (int x = 0; x < e.W && !e.And.empty(); ++x) row[x / 8] |= e.And[y * e.W + x] << (7 - x % 8);
    d.insert(d.end(), row.begin(), row.end());
  }
  return d;
}

TBytes IconFile(int type, const std::vector<TEntrySpec>& entries) {
  TBytes f(6 + 16 * entries.size(), 0);
  PutLE16(f.data() + 2, type);
  PutLE16(f.data() + 4, static_cast<uint32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const TEntrySpec& e = entries[i];
    TBytes data = DibEntry(e);
    uint8_t* p = f.data() + 6 + 16 * i;
    p[0] = static_cast<uint8_t>(e.EntryWidthByte >= 0 ? e.EntryWidthByte : e.W);
    p[1] = static_cast<uint8_t>(e.H);
    p[2] = e.Bits <= 8 ? static_cast<uint8_t>(1 << e.Bits) : 0;
    PutLE16(p + 4, type == 2 ? e.HotX : 1);
    PutLE16(p + 6, type == 2 ? e.HotY : e.Bits);
    PutLE32(p + 8, static_cast<uint32_t>(data.size()));
    PutLE32(p + 12, static_cast<uint32_t>(f.size()));
    f.insert(f.end(), data.begin(), data.end());
  }
  return f;
}

const TPvRGB kBlack = {0, 0, 0}, kWhite = {255, 255, 255}, kRed = {0, 0, 255}, kBlue = {255, 0, 0};

TEntrySpec Solid(int w, int h, int bits, uint32_t value) {
  TEntrySpec e{w, h, bits, {}, std::vector<uint32_t>(w * h, value), {}};
  if (bits <= 8) {
    e.Palette.assign(1u << bits, kBlack);
    e.Palette[0] = kBlack;
    if (e.Palette.size() > 1) e.Palette[1] = kWhite;
    if (e.Palette.size() > 2) e.Palette[2] = kRed;
    if (e.Palette.size() > 3) e.Palette[3] = kBlue;
  }
  return e;
}

struct TLoaded {
  std::unique_ptr<TImageIO> IO = std::make_unique<TImageIO>();
  TPvRGB Px(int x, int y) { return IO->Image()->GetPixel(x, y); }
  int Alpha(int x, int y) {
    TPvBitmap* img = IO->Image();
    return img->HasAlphaChannel() ? img->AlphaChannel()->GetPixel(x, y).g : 255;
  }
};

void Load(TTempDir& dir, const TBytes& bytes, const std::string& name, TLoaded& out) {
  WriteFileBytes(dir / name, bytes);
  out.IO->LoadFromFile(dir / name);
}

}  // namespace

TEST(IconRead, TransparencyOfEachDepth) {
  TTempDir dir;
  // 8 bits with an AND mask on the corners: those pixels take the background, alpha 0.
  TEntrySpec e8 = Solid(4, 3, 8, 2);
  e8.And.assign(12, 0);
  e8.And[0] = e8.And[11] = 1;
  // 32 bits: the alpha bytes win over a conflicting AND mask.
  TEntrySpec e32 = Solid(3, 2, 32, 0x80102030);
  e32.And.assign(6, 1);
  // 32 bits whose alpha bytes are all zero: an old-style icon; its AND mask holds the
  // transparency.
  TEntrySpec e32old = Solid(3, 2, 32, 0x00102030);
  e32old.And = {1, 0, 0, 0, 0, 0};
  // 24 bits with an AND mask: the masked pixel is transparent.
  TEntrySpec e24 = Solid(3, 2, 24, 0x405060);
  e24.And = {0, 0, 0, 0, 0, 1};

  TLoaded a;
  Load(dir, IconFile(1, {e8}), "a.ico", a);
  ASSERT_FALSE(a.IO->Aborted);
  EXPECT_EQ(a.Px(0, 0), kWhite);  // IcoBackground
  EXPECT_EQ(a.Alpha(0, 0), 0);
  EXPECT_EQ(a.Px(1, 0), kRed);
  EXPECT_EQ(a.Alpha(1, 0), 255);
  EXPECT_EQ(a.Alpha(3, 2), 0);

  TLoaded b;
  Load(dir, IconFile(1, {e32}), "b.ico", b);
  EXPECT_EQ(b.Px(2, 1), MakeRGB(0x10, 0x20, 0x30));
  EXPECT_EQ(b.Alpha(2, 1), 0x80);
  EXPECT_EQ(b.IO->Params.SamplesPerPixel, 4);

  TLoaded c;
  Load(dir, IconFile(1, {e32old}), "c.ico", c);
  EXPECT_EQ(c.Alpha(0, 0), 0);
  EXPECT_EQ(c.Alpha(1, 0), 255);

  TLoaded d;
  Load(dir, IconFile(1, {e24}), "d.ico", d);
  EXPECT_EQ(d.Px(0, 0), MakeRGB(0x40, 0x50, 0x60));
  EXPECT_EQ(d.Alpha(0, 0), 255);
  EXPECT_EQ(d.Alpha(2, 1), 0);
}

TEST(IconRead, OneBitIcons) {
  TTempDir dir;
  // A transparent pixel whose XOR bit is 0 shows white on a white background, black on any
  // other.
  TEntrySpec e = Solid(2, 1, 1, 0);
  e.Pixels = {0, 1};
  e.And = {1, 0};
  TLoaded white;
  Load(dir, IconFile(1, {e}), "w.ico", white);
  EXPECT_EQ(white.IO->Image()->PixelFormat(), pv1g);
  EXPECT_EQ(white.Px(0, 0), kWhite);
  EXPECT_EQ(white.Alpha(0, 0), 0);
  EXPECT_EQ(white.Px(1, 0), kWhite);

  TLoaded grey;
  grey.IO->Params.IcoBackground = MakeRGB(9, 9, 9);
  Load(dir, IconFile(1, {e}), "g.ico", grey);
  EXPECT_EQ(grey.Px(0, 0), kBlack);

  // A two-colour palette that is not black and white keeps its colours.
  TEntrySpec coloured = e;
  coloured.Palette = {kBlue, kRed};
  coloured.And.clear();
  TLoaded c;
  Load(dir, IconFile(1, {coloured}), "c.ico", c);
  EXPECT_EQ(c.Px(0, 0), kBlue);
  EXPECT_EQ(c.Px(1, 0), kRed);
}

TEST(IconRead, DirectoryIndexAndCursors) {
  TTempDir dir;
  TEntrySpec big = Solid(3, 3, 32, 0xFF0000FF);
  big.EntryWidthByte = 0;  // a width byte of 0 stands for 256 (the header says 3 here)
  const TBytes three = IconFile(1, {Solid(16, 16, 4, 1), Solid(32, 32, 8, 2), big});

  TLoaded first;
  Load(dir, three, "three.ico", first);
  ASSERT_FALSE(first.IO->Aborted);
  EXPECT_EQ(first.IO->Image()->Width(), 16);
  const TIOParams& p = first.IO->Params;
  EXPECT_EQ(p.IcoSizes[0], (TIOIcoSize{16, 16}));
  EXPECT_EQ(p.IcoSizes[1], (TIOIcoSize{32, 32}));
  EXPECT_EQ(p.IcoSizes[2], (TIOIcoSize{256, 3}));
  EXPECT_EQ(p.IcoSizes[3], (TIOIcoSize{0, 0}));
  EXPECT_EQ(p.IcoBitCounts[0], 4);
  EXPECT_EQ(p.IcoBitCounts[1], 8);
  EXPECT_EQ(p.IcoBitCounts[2], 32);

  TLoaded second;
  second.IO->Params.IcoImageIndex = 1;
  Load(dir, three, "three.ico", second);
  EXPECT_EQ(second.IO->Image()->Width(), 32);
  EXPECT_EQ(second.Px(5, 5), kRed);

  // An index past the directory fails instead of keeping the previous picture.
  TLoaded past;
  past.IO->Params.IcoImageIndex = 5;
  Load(dir, three, "three.ico", past);
  EXPECT_TRUE(past.IO->Aborted);

  // Cursors: the hot spot of the chosen entry.
  TEntrySpec cur = Solid(4, 4, 8, 1);
  cur.HotX = 3;
  cur.HotY = 7;
  TLoaded c;
  Load(dir, IconFile(2, {Solid(2, 2, 1, 0), cur}), "x.cur", c);
  EXPECT_EQ(c.IO->Params.CurHotSpotX, 0);
  TLoaded c2;
  c2.IO->Params.CurImageIndex = 1;
  Load(dir, IconFile(2, {Solid(2, 2, 1, 0), cur}), "x.cur", c2);
  ASSERT_FALSE(c2.IO->Aborted);
  EXPECT_EQ(c2.IO->Params.CurHotSpotX, 3);
  EXPECT_EQ(c2.IO->Params.CurHotSpotY, 7);
  EXPECT_EQ(c2.Px(0, 0), kWhite);
}

TEST(IconRead, BitmapUnderAnIconNameAndHostileDirectories) {
  TTempDir dir;
  // A BMP file named .ico loads as a bitmap.
  TPvBitmap img;
  img.Allocate(3, 2, pv24RGB);
  img.Fill(0x123456);
  TImageIO w(&img);
  w.SaveToFile(dir / "real.bmp");
  fs::copy_file(dir / "real.bmp", dir / "fake.ico");
  TLoaded bmp;
  bmp.IO->LoadFromFile(dir / "fake.ico");
  EXPECT_FALSE(bmp.IO->Aborted);
  EXPECT_EQ(bmp.IO->Image()->Width(), 3);

  TBytes good = IconFile(1, {Solid(8, 8, 8, 1)});
  struct TCase {
    const char* what;
    TBytes bytes;
  };
  std::vector<TCase> cases;
  TBytes past = good;
  PutLE32(past.data() + 6 + 12, 1u << 30);  // data offset past the file
  cases.push_back({"offset past the end", past});
  TBytes many = good;
  PutLE16(many.data() + 4, 1000);  // a thousand entries in a file that holds one
  cases.push_back({"directory longer than the file", many});
  TBytes hugeHeader = good;
  PutLE32(hugeHeader.data() + 22 + 4, 0x7FFFFFFF);  // header width, the entry says 8
  PutLE32(hugeHeader.data() + 22 + 8, 0x7FFFFFFE);
  cases.push_back({"header size disagrees with the entry", hugeHeader});
  TBytes shortData = good;
  shortData.resize(shortData.size() - 100);
  cases.push_back({"rows cut short", shortData});
  cases.push_back({"header only", TBytes(good.begin(), good.begin() + 6)});
  for (const TCase& c : cases) {
    TLoaded l;
    Load(dir, c.bytes, "bad.ico", l);
    SCOPED_TRACE(c.what);
    // Either a clean failure or a picture no larger than the data allows.
    if (!l.IO->Aborted) {
      EXPECT_LE(l.IO->Image()->Width(), 256);
    }
  }
  TLoaded cut;
  Load(dir, shortData = TBytes(good.begin(), good.end() - 100), "cut.ico", cut);
  EXPECT_TRUE(cut.IO->Aborted);
}

namespace {
// A test picture: a colour gradient with a soft alpha ramp and a transparent corner.
void Gradient(TPvBitmap& img, int w, int h, bool alpha) {
  img.Allocate(w, h, pv24RGB);
  for (int y = 0; y < h; ++y) {
    TPvRGB* r = reinterpret_cast<TPvRGB*>(img.Scanline(y));
    for (int x = 0; x < w; ++x) r[x] = MakeRGB(x * 255 / w, y * 255 / h, 100);
  }
  if (!alpha) return;
  TPvBitmap* a = img.AlphaChannel();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) a->Scanline(y)[x] = static_cast<uint8_t>(x < 2 && y < 2 ? 0 : 55 + x * 200 / w);
  a->Full = false;
}
}  // namespace

TEST(IconWrite, DefaultsListsAndRoundTrips) {
  TTempDir dir;
  // With the default record: 16, 24, 32, 48, 64 and 256 pixels of 32 bits, the last one a
  // PNG.
  TPvBitmap opaque;
  Gradient(opaque, 40, 30, false);
  TImageIO w(&opaque);
  w.SaveToFile(dir / "d.ico");
  ASSERT_FALSE(w.Aborted);
  TBytes f = ReadFileBytes(dir / "d.ico");
  ASSERT_GE(f.size(), 6u + 6 * 16);
  EXPECT_EQ(GetLE16(f.data() + 4), 6);
  const int sides[6] = {16, 24, 32, 48, 64, 0};
  for (int i = 0; i < 6; ++i) {
    const uint8_t* e = f.data() + 6 + 16 * i;
    EXPECT_EQ(e[0], sides[i]);
    EXPECT_EQ(e[1], sides[i]);
    EXPECT_EQ(GetLE16(e + 6), 32);
  }
  EXPECT_EQ(f[GetLE32(f.data() + 6 + 5 * 16 + 12) + 1], 'P');

  // An icon read with three images saves the same three, sizes and depths; a picture with
  // at most 255 colours comes back exactly.
  const TBytes three = IconFile(1, {Solid(16, 16, 4, 1), Solid(32, 32, 8, 2), Solid(48, 48, 32, 0xFF00FF00)});
  TLoaded in;
  Load(dir, three, "in.ico", in);
  in.IO->SaveToFile(dir / "out.ico");
  ASSERT_FALSE(in.IO->Aborted);
  TBytes o = ReadFileBytes(dir / "out.ico");
  ASSERT_EQ(GetLE16(o.data() + 4), 3);
  const int sizes[3] = {16, 32, 48}, depths[3] = {4, 8, 32};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(o[6 + 16 * i], sizes[i]);
    EXPECT_EQ(GetLE16(o.data() + 6 + 16 * i + 6), depths[i]);
  }
  // The next picture, of another format, is written with the default list again.
  TPvBitmap other;
  Gradient(other, 10, 10, false);
  TImageIO ow(&other);
  ow.SaveToFile(dir / "other.bmp");
  in.IO->LoadFromFile(dir / "other.bmp");
  in.IO->SaveToFile(dir / "other.ico");
  TBytes oi = ReadFileBytes(dir / "other.ico");
  EXPECT_EQ(GetLE16(oi.data() + 4), 6);
  EXPECT_EQ(oi[6], 16);

  TLoaded back;
  Load(dir, o, "back.ico", back);
  EXPECT_EQ(back.Px(3, 3), kWhite);
  EXPECT_EQ(back.Alpha(3, 3), 255);

  // Partial alpha is kept: 32-bit images, alpha exact at the picture's own size.
  TPvBitmap soft;
  Gradient(soft, 20, 10, true);
  TImageIO sw(&soft);
  sw.Params.IcoSizes[0] = {20, 10};
  sw.Params.IcoBitCounts[0] = 8;
  sw.SaveToFile(dir / "soft.ico");
  TLoaded s;
  s.IO->LoadFromFile(dir / "soft.ico");
  ASSERT_FALSE(s.IO->Aborted);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) {
      ASSERT_EQ(s.Alpha(x, y), soft.AlphaChannel()->Scanline(y)[x]) << x << "," << y;
      if (s.Alpha(x, y)) {
        ASSERT_EQ(s.Px(x, y), soft.GetPixel(x, y)) << x << "," << y;
      }
    }

  // 256-pixel images are stored as PNG and read back exactly.
  TPvBitmap large;
  Gradient(large, 256, 256, true);
  TImageIO lw(&large);
  lw.Params.IcoSizes[0] = {256, 256};
  lw.Params.IcoBitCounts[0] = 32;
  lw.SaveToFile(dir / "large.ico");
  TBytes lf = ReadFileBytes(dir / "large.ico");
  EXPECT_EQ(lf[6], 0);
  EXPECT_EQ(lf[GetLE32(lf.data() + 18) + 1], 'P');
  TLoaded l;
  l.IO->LoadFromFile(dir / "large.ico");
  ASSERT_FALSE(l.IO->Aborted);
  EXPECT_EQ(l.IO->Image()->Width(), 256);
  EXPECT_EQ(l.Alpha(200, 100), large.AlphaChannel()->Scanline(100)[200]);
  EXPECT_EQ(l.Px(200, 100), large.GetPixel(200, 100));
}

TEST(IconWrite, AnEightBitEntryKeeps255ColoursBesideTransparency) {
  // 255 grey levels where opaque, white under the transparent pixels: entry 0 is for the
  // transparent ones, so their colour takes none of the other 255.
  TTempDir dir;
  TPvBitmap pic;
  pic.Allocate(32, 16, pv24RGB);
  auto clearAt = [](int x, int y) { return (x + y * 32) % 5 == 4; };
  int k = 0;
  for (int y = 0; y < 16; ++y) {
    TPvRGB* row = reinterpret_cast<TPvRGB*>(pic.Scanline(y));
    uint8_t* a = pic.AlphaChannel()->Scanline(y);
    for (int x = 0; x < 32; ++x) {
      const auto v = static_cast<uint8_t>(clearAt(x, y) ? 0 : k++ % 255);
      row[x] = clearAt(x, y) ? kWhite : TPvRGB{v, v, v};
      a[x] = clearAt(x, y) ? 0 : 255;
    }
  }
  pic.AlphaChannel()->SyncFull();
  TImageIO w(&pic);
  w.Params.IcoSizes[0] = {32, 16};
  w.Params.IcoBitCounts[0] = 8;
  w.SaveToFile(dir / "c.ico");
  ASSERT_FALSE(w.Aborted);
  TLoaded back;
  back.IO->LoadFromFile(dir / "c.ico");
  ASSERT_FALSE(back.IO->Aborted);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      ASSERT_EQ(back.Alpha(x, y), clearAt(x, y) ? 0 : 255) << x << "," << y;
      if (!clearAt(x, y)) {
        ASSERT_EQ(back.Px(x, y), pic.GetPixel(x, y)) << x << "," << y;
      }
    }
}

namespace {
bool Have(const char* path) { return fs::exists(path); }

// RGBA bytes of entry `index` of an icon as a tool decodes it.
bool ImageMagickRgba(const std::string& file, int index, std::string& out) {
  TProcessResult r = RunProgram({"/bin/sh", "-c", "convert '" + file + "[" + std::to_string(index) +
                                                     "]' -depth 8 rgba:- | od -An -v -tu1"});
  out = r.Out;
  return r.ExitCode == 0;
}
bool PillowRgba(const std::string& file, int w, int h, std::string& out) {
  TProcessResult r = RunProgram(
      {"/usr/bin/python3", "-c",
       "import sys\nfrom PIL import Image\nim=Image.open(sys.argv[1])\nim.size=(int(sys.argv[2]),int(sys.argv[3]))\n"
       "im=im.convert('RGBA')\nsys.stdout.write(' '.join(str(b) for b in im.tobytes()))",
       file, std::to_string(w), std::to_string(h)});
  out = r.Out;
  return r.ExitCode == 0;
}
std::vector<int> Numbers(const std::string& s) {
  std::vector<int> v;
  int n = 0;
  bool in = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      in = true;
    } else if (in) {
      v.push_back(n);
      n = 0;
      in = false;
    }
  }
  if (in) v.push_back(n);
  return v;
}
// Our decode of entry `index` as RGBA; colour ignored where fully transparent.
std::vector<int> OurRgba(const std::string& file, int index) {
  TImageIO io;
  io.Params.IcoImageIndex = index;
  io.LoadFromFile(file);
  std::vector<int> v;
  if (io.Aborted) return v;
  TPvBitmap* img = io.Image();
  for (int y = 0; y < img->Height(); ++y)
    for (int x = 0; x < img->Width(); ++x) {
      TPvRGB c = img->GetPixel(x, y);
      v.insert(v.end(), {c.r, c.g, c.b, img->HasAlphaChannel() ? img->AlphaChannel()->GetPixel(x, y).g : 255});
    }
  return v;
}
void ExpectSameRgba(const std::vector<int>& ours, const std::vector<int>& theirs, const std::string& what) {
  ASSERT_EQ(ours.size(), theirs.size()) << what;
  for (size_t i = 0; i < ours.size(); i += 4) {
    ASSERT_EQ(ours[i + 3], theirs[i + 3]) << what << " alpha at pixel " << i / 4;
    if (ours[i + 3] == 0) continue;
    for (int k = 0; k < 3; ++k) ASSERT_EQ(ours[i + k], theirs[i + k]) << what << " pixel " << i / 4;
  }
}
}  // namespace

TEST(IconInterop, ReadsWhatImageMagickAndPillowWrite) {
  if (!Have("/usr/bin/convert") || !Have("/usr/bin/python3")) GTEST_SKIP() << "ImageMagick or Python missing";
  TTempDir dir;
  // A source picture with soft alpha.
  TPvBitmap src;
  Gradient(src, 300, 280, true);
  TImageIO w(&src);
  w.SaveToFile(dir / "src.png");
  TProcessResult im = RunProgram({"/usr/bin/convert", dir / "src.png", "-define", "icon:auto-resize=256,48,32,16",
                                  dir / "im.ico"});
  ASSERT_EQ(im.ExitCode, 0) << im.Err;
  TProcessResult pil = RunProgram({"/usr/bin/python3", "-c",
                                   "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).save(sys.argv[2], "
                                   "sizes=[(16,16),(32,32),(48,48),(256,256)])",
                                   dir / "src.png", dir / "pil.ico"});
  ASSERT_EQ(pil.ExitCode, 0) << pil.Err;
  const int imSizes[] = {256, 48, 32, 16};
  for (int i = 0; i < 4; ++i) {
    std::string ref;
    ASSERT_TRUE(PillowRgba(dir / "im.ico", imSizes[i], imSizes[i], ref));
    ExpectSameRgba(OurRgba(dir / "im.ico", i), Numbers(ref), "ImageMagick entry " + std::to_string(i));
  }
  TBytes pf = ReadFileBytes(dir / "pil.ico");
  for (int i = 0; i < GetLE16(pf.data() + 4); ++i) {
    const int s = pf[6 + 16 * i] ? pf[6 + 16 * i] : 256;
    std::string ref;
    ASSERT_TRUE(ImageMagickRgba(dir / "pil.ico", i, ref));
    ExpectSameRgba(OurRgba(dir / "pil.ico", i), Numbers(ref), "Pillow entry " + std::to_string(i));
    (void)s;
  }
}

TEST(IconInterop, ToolsReadWhatWeWrite) {
  if (!Have("/usr/bin/convert") || !Have("/usr/bin/python3")) GTEST_SKIP() << "ImageMagick or Python missing";
  TTempDir dir;
  TPvBitmap src;
  Gradient(src, 256, 256, true);
  src.AlphaChannel()->Fill(255);  // opaque, so every depth holds the picture's alpha
  src.AlphaChannel()->Scanline(0)[0] = 0;
  TImageIO w(&src);
  const int sizes[] = {256, 48, 32, 16, 16};
  const int depths[] = {32, 32, 24, 8, 4};
  w.Params.IcoSizes.fill({});
  for (int i = 0; i < 5; ++i) {
    w.Params.IcoSizes[i] = {sizes[i], sizes[i]};
    w.Params.IcoBitCounts[i] = depths[i];
  }
  w.SaveToFile(dir / "ours.ico");
  ASSERT_FALSE(w.Aborted);
  TProcessResult ident = RunProgram({"/usr/bin/identify", dir / "ours.ico"});
  ASSERT_EQ(ident.ExitCode, 0) << ident.Err;
  EXPECT_EQ(std::count(ident.Out.begin(), ident.Out.end(), '\n'), 5) << ident.Out;
  for (int i = 0; i < 5; ++i) {
    std::string im;
    ASSERT_TRUE(ImageMagickRgba(dir / "ours.ico", i, im));
    const std::vector<int> ours = OurRgba(dir / "ours.ico", i);
    ExpectSameRgba(ours, Numbers(im), "ImageMagick entry " + std::to_string(i));
    if (i < 4) {  // Pillow picks an entry by size: the first of the two 16-pixel ones
      std::string pil;
      ASSERT_TRUE(PillowRgba(dir / "ours.ico", sizes[i], sizes[i], pil));
      ExpectSameRgba(ours, Numbers(pil), "Pillow entry " + std::to_string(i));
    }
  }
  // The full-size entry is the picture itself.
  const std::vector<int> full = OurRgba(dir / "ours.ico", 0);
  for (int y = 0; y < 256; y += 37)
    for (int x = 0; x < 256; x += 41) {
      const TPvRGB c = src.GetPixel(x, y);
      const size_t i = (static_cast<size_t>(y) * 256 + x) * 4;
      if (full[i + 3]) {
        EXPECT_EQ((std::vector<int>{full[i], full[i + 1], full[i + 2]}), (std::vector<int>{c.r, c.g, c.b}));
      }
    }
}
