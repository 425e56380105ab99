/*
 * Checks the PCX reader, writer and line encoder against files assembled byte by byte, against
 * each other and against outside tools. MakePcx lays out a 128-byte header from PcxFields, appends
 * the data unchanged and optionally the 256-colour trailer, so each test states only the fields it
 * varies. Read and Write wrap a memory stream and a progress record whose abort flag the tests
 * inspect afterwards. Malformed inputs must end with that flag set. Good inputs, and every file
 * the writer makes, must decode without it to the expected or original pixels.
 */
#include "formats/pcx/pcx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "colour/pixel.h"
#include "imageio/bitmap.h"
#include "imageio/byteorder.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"
#include "tests/support/files.h"
#include "tests/support/interop.h"
#include "tests/support/process.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A PCX file put together field by field: header, data as given, optional 256-colour trailer.
struct PcxFields {
  // Defaults describe a raw, one-plane, 8-bit file; any other manufacturer byte is refused (see
  // the "manufacturer" case).
  uint8_t manufacturer = 10, version = 5, encoding = 0, bpp = 8, planes = 1;
  // The header stores the window inclusively, as x0 + w - 1, so w and h may be chosen to make a
  // window that ends before it starts.
  int x0 = 0, y0 = 0, w = 1, h = 1;
  int bytesPerLine = -1;  // -1: as the pixels need, rounded up to even
  uint16_t dpiX = 72, dpiY = 72;
  std::vector<uint32_t> map16 = {};  // 0xRRGGBB header colours
  Bytes data = {};
  std::vector<uint32_t> trailer = {};  // 256-colour palette, empty for none
};

// Field offsets follow the PCX header layout. Bytes this function never sets stay zero.
Bytes MakePcx(const PcxFields& f) {
  Bytes b(128, 0);
  b[0] = f.manufacturer;
  b[1] = f.version;
  b[2] = f.encoding;
  b[3] = f.bpp;
  PutLE16(&b[4], static_cast<uint32_t>(f.x0));
  PutLE16(&b[6], static_cast<uint32_t>(f.y0));
  PutLE16(&b[8], static_cast<uint32_t>(f.x0 + f.w - 1));
  PutLE16(&b[10], static_cast<uint32_t>(f.y0 + f.h - 1));
  PutLE16(&b[12], f.dpiX);
  PutLE16(&b[14], f.dpiY);
  // Up to 16 colours, three bytes each, fill the header map from offset 16; more than 16 would run
  // into the planes byte at 65.
  for (size_t i = 0; i < f.map16.size(); ++i) {
    b[16 + 3 * i] = static_cast<uint8_t>(f.map16[i] >> 16);
    b[17 + 3 * i] = static_cast<uint8_t>(f.map16[i] >> 8);
    b[18 + 3 * i] = static_cast<uint8_t>(f.map16[i]);
  }
  b[65] = f.planes;
  // Bytes per line are per plane and ignore f.planes. w = 3 at 4 bits: (12 + 7) / 8 = 2, already
  // even, so 2. At 8 bits: 3, rounded up to 4.
  const int bpl = f.bytesPerLine >= 0 ? f.bytesPerLine : ((f.w * f.bpp + 7) / 8 + 1) / 2 * 2;
  PutLE16(&b[66], static_cast<uint32_t>(bpl));
  // Palette info is always 1 here; the writer's own output is checked for 0 below.
  PutLE16(&b[68], 1);
  b.insert(b.end(), f.data.begin(), f.data.end());
  if (!f.trailer.empty()) {
    // The marker byte 12 precedes 768 palette bytes. Entries not given are black, so the trailer
    // is always 769 bytes.
    b.push_back(12);
    for (int i = 0; i < 256; ++i) {
      const uint32_t c = i < static_cast<int>(f.trailer.size()) ? f.trailer[i] : 0;
      b.push_back(static_cast<uint8_t>(c >> 16));
      b.push_back(static_cast<uint8_t>(c >> 8));
      b.push_back(static_cast<uint8_t>(c));
    }
  }
  return b;
}

struct Decoded {
  TPvBitmap image;
  TIOParams params;
  bool aborted = false;
};

// The whole buffer length is passed as dataLength, which puts the trailer palette in the last 768
// bytes.
void Read(const Bytes& bytes, Decoded& d, bool headerOnly = false) {
  TMemoryStream s(bytes.data(), bytes.size());
  TProgressRec progress;
  progress.AbortedRef = &d.aborted;
  ReadPCX(s, d.image, d.params, headerOnly, progress, static_cast<int64_t>(bytes.size()));
}


// White is the default background; the writer must not set the abort flag on any input these tests
// give it.
Bytes Write(TPvBitmap& image, TIOParams& params, TPvRGB background = MakeRGB(255, 255, 255)) {
  TMemoryStream s;
  bool aborted = false;
  TProgressRec progress;
  progress.AbortedRef = &aborted;
  WritePCX(s, image, params, background, progress);
  EXPECT_FALSE(aborted);
  return s.Data();
}

// Sixteen header colours; a pixel value k decodes to kMap[k] in the tests below.
const std::vector<uint32_t> kMap = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0x111111, 0x222222, 0x333333,
                                    0x444444, 0x555555, 0x666666, 0x777777, 0x888888, 0x999999, 0xAAAAAA,
                                    0xBBBBBB, 0xFFFFFF};

}  // namespace

// Worked case, 1 bit in 4 planes, 2 bytes a plane. The planes give pixel 0 the bits 1, 0, 1, 1 and
// pixel 1 the bits 0, 1, 1, 0. So pixel 0 is 1 + 4 + 8 = 13 (0xAAAAAA) and pixel 1 is 2 + 4 = 6
// (0x333333).
TEST(PcxRead, EveryLayoutRawAndRunLength) {
  struct Case {
    const char* name;
    PcxFields f;
    TPvPixelFormat pf;
    int bps, spp, mapCount;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"1 bit: bit 1 is white, the header map is ignored",
       {.bpp = 1, .w = 3, .map16 = {0xFF0000, 0x00FF00}, .data = {0xA0, 0}}, pv1g, 1, 1, 2,
       {0xFFFFFF, 0x000000, 0xFFFFFF}},
      {"2 bits: four pixels a byte from the header map",
       {.bpp = 2, .w = 4, .map16 = kMap, .data = {0x1B, 0}}, pv24RGB, 2, 1, 4,
       {0x000000, 0xFF0000, 0x00FF00, 0x0000FF}},
      {"4 bits: high nibble first", {.bpp = 4, .w = 3, .map16 = kMap, .data = {0x1F, 0x20}}, pv24RGB, 4, 1, 16,
       {0xFF0000, 0xFFFFFF, 0x00FF00}},
      {"8 bits: the trailer palette", {.w = 2, .data = {1, 2}, .trailer = {0, 0x123456, 0xABCDEF}}, pv24RGB, 8, 1,
       256, {0x123456, 0xABCDEF}},
      {"1 bit in 4 planes: plane k gives bit k", {.bpp = 1, .planes = 4, .w = 2, .map16 = kMap,
       .data = {0x80, 0, 0x40, 0, 0xC0, 0, 0x80, 0}}, pv24RGB, 4, 1, 16, {0xAAAAAA, 0x333333}},
      {"1 bit in 3 planes", {.bpp = 1, .planes = 3, .w = 1, .map16 = kMap, .data = {0x80, 0, 0, 0, 0x80, 0}},
       pv24RGB, 4, 1, 16, {0x222222}},
      {"8 bits in 3 planes: red, green, blue lines", {.planes = 3, .w = 2, .data = {1, 2, 3, 4, 5, 6}}, pv24RGB,
       8, 3, 0, {0x010305, 0x020406}},
      {"8 bits in 4 planes: the fourth is left out", {.planes = 4, .w = 1, .bytesPerLine = 1, .data = {1, 2, 3, 4}},
       pv24RGB, 8, 3, 0, {0x010203}},
      {"RLE runs cross line ends", {.encoding = 1, .w = 2, .h = 2, .data = {0xC3, 7, 8}, .trailer = {0, 0, 0, 0, 0, 0, 0, 0x0000FF, 0x00FF00}},
       pv24RGB, 8, 1, 256, {0x0000FF, 0x0000FF, 0x0000FF, 0x00FF00}},
      {"window origin 5, 7", {.bpp = 1, .x0 = 5, .y0 = 7, .w = 1, .h = 1, .data = {0x80, 0}}, pv1g, 1, 1, 2, {0xFFFFFF}},
  };
  // In the RLE case 0xC3, 7 yields three 7s over a 2-byte line, so row 0 is 7, 7 and row 1 is 7,
  // 8: runs are not cut at line ends.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcxFields f = c.f;
    // A one-plane 8-bit file needs its trailer to load, so cases without one get a one-entry
    // palette, the rest black.
    if (f.bpp == 8 && f.planes == 1 && f.trailer.empty()) f.trailer = {0};
    Decoded d;
    Read(MakePcx(f), d);
    ASSERT_FALSE(d.aborted);
    EXPECT_EQ(d.image.PixelFormat(), c.pf);
    EXPECT_EQ(d.params.BitsPerSample, c.bps);
    EXPECT_EQ(d.params.SamplesPerPixel, c.spp);
    EXPECT_EQ(d.params.ColorMapCount, c.mapCount);
    EXPECT_EQ(PixelsRGB(d.image), c.want);
  }
}

// One resolution of 0 makes both axes report the screen resolution, even the nonzero 300. With
// headerOnly no image is allocated, so its format stays pvnull.
TEST(PcxRead, ResolutionVersionAndHeaderOnly) {
  Decoded d;
  Read(MakePcx({.version = 3, .bpp = 1, .w = 9, .h = 4, .dpiX = 300, .dpiY = 0}), d, true);
  EXPECT_FALSE(d.aborted);
  EXPECT_EQ(d.params.DpiX, ScreenDpiX);
  EXPECT_EQ(d.params.DpiY, ScreenDpiY);
  EXPECT_EQ(d.params.PcxVersion, 3);
  EXPECT_EQ(d.params.Width, 9);
  EXPECT_EQ(d.params.Height, 4);
  EXPECT_EQ(d.image.PixelFormat(), pvnull);
  Decoded e;
  Read(MakePcx({.bpp = 1, .dpiX = 300, .dpiY = 150, .data = {0, 0}}), e);
  EXPECT_EQ(e.params.DpiX, 300);
  EXPECT_EQ(e.params.DpiY, 150);
}

// Each file is wrong in one field or too short. The reader must set the abort flag instead of
// crashing or allocating for sizes the data cannot fill.
TEST(PcxRead, HostileFilesAbortWithoutCrashing) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The file should be 128 + 2 + 769 bytes; cut to 628, it has no room for the header, the data
  // and a 768-byte palette.
  Bytes shortTrailer = MakePcx({.w = 2, .data = {1, 2}});
  shortTrailer.resize(128 + 500);
  const Case cases[] = {
      {"manufacturer", MakePcx({.manufacturer = 11, .bpp = 1, .data = {0, 0}})},
      {"bits per pixel above 8", MakePcx({.bpp = 16, .data = {0, 0}})},
      {"encoding 2", MakePcx({.encoding = 2, .bpp = 1, .data = {0, 0}})},
      {"xmax before xmin", MakePcx({.bpp = 1, .x0 = 10, .w = -3, .data = {0, 0}})},
      {"bytes per line below the width", MakePcx({.bpp = 8, .planes = 3, .w = 100, .bytesPerLine = 10})},
      {"4 bits in 2 planes", MakePcx({.bpp = 4, .planes = 2, .w = 2, .data = {0, 0, 0, 0}})},
      {"the 256-colour palette past the end", shortTrailer},
      {"60000 x 60000 in a small file", MakePcx({.encoding = 1, .planes = 3, .w = 60000, .h = 60000, .data = {0xFF, 0}})},
      {"the header alone", Bytes(60, 10)},
  };
  for (const Case& c : cases) {
    Decoded d;
    Read(c.bytes, d);
    EXPECT_TRUE(d.aborted) << c.name;
  }
  // Data that ends early: the rows decoded stay, the rest is black, and the load fails.
  Decoded t;
  // 0xC6, 9 gives six 9s: row 0's red, green and blue lines, so two 0x090909 pixels. 0xC2, 4 fills
  // only row 1's red line, giving 0x040000, and row 2 gets nothing, so it stays black.
  Read(MakePcx({.encoding = 1, .planes = 3, .w = 2, .h = 3, .bytesPerLine = 2, .data = {0xC6, 9, 0xC2, 4}}), t);
  EXPECT_TRUE(t.aborted);
  EXPECT_EQ(PixelsRGB(t.image), (std::vector<uint32_t>{0x090909, 0x090909, 0x040000, 0x040000, 0, 0}));
}

// A lone byte of 192 or more needs the 0xC1 prefix, since it would otherwise read as a count. Runs
// longer than 63 split: 64 threes give 0xFF, 3 and then a bare 3; 126 zeros give two full runs.
TEST(PcxWrite, RunLengthLines) {
  struct Case {
    Bytes in, want;
  };
  const Case cases[] = {
      {{200}, {0xC1, 200}},
      {{5, 5, 5, 7}, {0xC3, 5, 7}},
      {{191, 192}, {191, 0xC1, 192}},
      {Bytes(64, 3), {0xFF, 3, 3}},
      {Bytes(126, 0), {0xFF, 0, 0xFF, 0}},
  };
  for (const Case& c : cases) {
    Bytes out;
    EncodePcxLine(c.in.data(), c.in.size(), out);
    EXPECT_EQ(out, c.want);
  }
}

// For each layout, both compressions and several widths: the header bytes must match the layout
// and the file must decode back to the source pixels. Odd widths exercise the padding of each
// line.
TEST(PcxWrite, FourLayoutsRoundTripWithTheirHeaders) {
  struct Case {
    const char* name;
    int bps, spp;
    TPvPixelFormat pf;
    int colours;  // distinct colours of the picture, so that the layout holds it
    uint8_t bpp, planes;
  };
  const Case cases[] = {
      {"1 bit", 1, 1, pv1g, 2, 1, 1},
      // Readers take a 1-bit file as black and white: two other colours need a palette.
      {"1-bit record, two other colours: 8 bits", 1, 1, pv24RGB, 2, 8, 1},
      // A 4-bit record: its 16 colours as 8-bit indices, the variant every reader takes.
      {"4-bit record: 8 bits", 4, 1, pv24RGB, 16, 8, 1},
      {"8 bits and the trailer", 8, 1, pv24RGB, 200, 8, 1},
      {"24 bits in 3 planes", 8, 3, pv24RGB, 0, 8, 3},
  };
  for (const Case& c : cases) {
    for (int comp : {0, 1}) {
      for (int w : {1, 2, 3, 5, 8, 9, 113}) {
        SCOPED_TRACE(std::string(c.name) + (comp ? " RLE " : " raw ") + std::to_string(w));
        // Only the widest case gets many rows, so the other cases stay cheap.
        const int h = w == 113 ? 157 : 3;
        TPvBitmap src;
        src.Allocate(w, h, c.pf);
        for (int y = 0; y < h; ++y) {
          uint8_t* row = src.Scanline(y);
          if (c.pf == pv1g) {
            // A pv1g row is filled byte by byte with a varying pattern, so its bits differ between
            // rows and along the row.
            for (int i = 0; i < src.RowLen(); ++i) row[i] = static_cast<uint8_t>(i * 37 + y * 11);
            continue;
          }
          auto* px = reinterpret_cast<TPvRGB*>(row);
          for (int x = 0; x < w; ++x) {
            // With a colour count, k cycles, so the picture has no more colours than the layout
            // holds. With a count of 0 (24-bit), k keeps growing along the row.
            const int k = c.colours ? (x + y * 3) % c.colours : x * 5 + y;
            px[x] = MakeRGB(static_cast<uint8_t>(k * 7), static_cast<uint8_t>(k * 13), static_cast<uint8_t>(k * 3));
          }
        }
        TIOParams params;
        params.BitsPerSample = c.bps;
        params.SamplesPerPixel = c.spp;
        params.PcxCompression = comp ? iopcRLE : iopcNone;
        params.DpiX = 300;
        params.DpiY = 200;
        const Bytes out = Write(src, params);
        ASSERT_GE(out.size(), 128u);
        EXPECT_EQ(out[2], comp);
        EXPECT_EQ(out[3], c.bpp);
        EXPECT_EQ(out[65], c.planes);
        // PCX line lengths are even whatever the width.
        EXPECT_EQ(GetLE16(&out[66]) % 2, 0);
        EXPECT_EQ(GetLE16(&out[12]), 300);
        if (c.bpp == 8 && c.planes == 1) {
          // The 8-bit one-plane layout ends in the marker and its 768 palette bytes.
          EXPECT_EQ(out[out.size() - 769], 12);
        }
        Decoded back;
        Read(out, back);
        ASSERT_FALSE(back.aborted);
        EXPECT_EQ(PixelsRGB(back.image), PixelsRGB(src));
      }
    }
  }
}

// With default params the writer gives three planes of 4 bytes each (3 rounded to even) and
// palette info 0. Each plane's line is encoded on its own: red 1, 4, 200, pad 0 becomes 1, 4,
// 0xC1, 200, 0, because 200 is at least 192.
TEST(PcxWrite, ThreePixelWideColourLinesEndInOnePaddingByte) {
  TPvBitmap src;
  src.Allocate(3, 1, pv24RGB);
  auto* px = reinterpret_cast<TPvRGB*>(src.Scanline(0));
  px[0] = MakeRGB(1, 2, 3);
  px[1] = MakeRGB(4, 5, 6);
  px[2] = MakeRGB(200, 8, 9);
  TIOParams params;
  const Bytes out = Write(src, params);
  EXPECT_EQ(GetLE16(&out[66]), 4);
  EXPECT_EQ(GetLE16(&out[68]), 0);
  EXPECT_EQ(Bytes(out.begin() + 128, out.end()), (Bytes{1, 4, 0xC1, 200, 0, 2, 5, 8, 0, 3, 6, 9, 0}));
}

// Saving goes through TImageIO and loading through LoadWithImageIO, so the alpha channel passes
// through the whole save path, not WritePCX alone.
TEST(PcxWrite, TransparencyIsComposedOntoTheBackground) {
  TTempDir dir;
  TImageIO io;
  TPvBitmap& img = *io.Image();
  img.Allocate(2, 1, pv24RGB);
  auto* px = reinterpret_cast<TPvRGB*>(img.Scanline(0));
  px[0] = px[1] = MakeRGB(10, 20, 30);
  // Pixel 0 becomes fully transparent, so it is written as the white background; pixel 1 keeps its
  // colour.
  img.AlphaChannel()->Scanline(0)[0] = 0;
  io.Params.BitsPerSample = 8;
  io.Params.SamplesPerPixel = 3;
  io.SaveToFile(dir / "x.pcx");  // white background
  ASSERT_FALSE(io.Aborted);
  TRgbaImage back;
  bool aborted;
  ASSERT_TRUE(LoadWithImageIO(dir / "x.pcx", back, aborted));
  EXPECT_EQ(std::vector<uint8_t>(back.px.begin(), back.px.begin() + 8), (std::vector<uint8_t>{255, 255, 255, 255, 10, 20, 30, 255}));
}

TEST(PcxInterop, ReadsWhatTheToolsWrite) {
  // The interop tests run only where Pillow is importable.
  if (!HavePillow()) GTEST_SKIP() << "Pillow for /usr/bin/python3 is not installed";
  TTempDir dir;
  const std::string src = dir / "src.png";
  ASSERT_TRUE(WritePngWithPillow(TestPicture(37, 23, false), src, false));
  // Pillow supplies a PPM for netpbm and 200- and 16-colour PNGs, so the tools write palette files
  // of 8 and 4 bits as well as 24-bit files.
  ASSERT_TRUE(RunPillow("im = Image.open(sys.argv[1])\nim.save(sys.argv[2])\nim.quantize(200).save(sys.argv[3])\n"
                        "im.quantize(16).save(sys.argv[4])\n",
                        {src, dir / "src.ppm", dir / "q256.png", dir / "q16.png"}));
  // Runs a shell pipeline with its error output discarded; netpbm's tools are chained through the
  // shell.
  auto sh = [](const std::string& cmd) { return std::vector<std::string>{"/bin/sh", "-c", cmd + " 2>/dev/null"}; };
  const std::string np = "/usr/bin/ppmtopcx";
  ExpectWeReadWhatToolsWrite(dir.Path(), src, {
      {"ImageMagick 24-bit", {kMagick, src, dir / "im24.pcx"}, "", "im24.pcx"},
      {"ImageMagick 256 colours", {kMagick, dir / "q256.png", "-type", "Palette", dir / "im8.pcx"}, "", "im8.pcx"},
      {"ImageMagick 16 colours", {kMagick, dir / "q16.png", "-type", "Palette", dir / "im4.pcx"}, "", "im4.pcx"},
      {"ImageMagick 1 bit", {kMagick, src, "-monochrome", dir / "im1.pcx"}, "", "im1.pcx"},
      {"Pillow RGB", {}, "im.convert('RGB').save(o)", "pil24.pcx"},
      {"Pillow palette", {}, "im.convert('P').save(o)", "pil8.pcx"},
      {"Pillow gray", {}, "im.convert('L').save(o)", "pilL.pcx"},
      {"Pillow 1 bit", {}, "im.convert('1').save(o)", "pil1.pcx"},
      {"netpbm ppmtopcx", sh("ppmtopcx " + (dir / "src.ppm") + " > " + (dir / "np.pcx")), "", "np.pcx", np},
      {"netpbm ppmtopcx 16 colours",
       sh("pnmquant 16 " + (dir / "src.ppm") + " | ppmtopcx > " + (dir / "np16.pcx")), "", "np16.pcx", np},
  });
}

// Writes each layout, given as bits per sample and samples per pixel, from the named Pillow
// conversion of the source, and checks that the listed readers decode it.
TEST(PcxInterop, ToolsReadWhatWeWrite) {
  if (!HavePillow()) GTEST_SKIP() << "Pillow for /usr/bin/python3 is not installed";
  TTempDir dir;
  ASSERT_TRUE(WritePngWithPillow(TestPicture(41, 19, false), dir / "src.png", false));
  const std::vector<std::string> all = {"pillow", "magick", "/usr/bin/pcxtoppm"};
  ExpectToolsReadWhatWeWrite(dir.Path(), dir / "src.png", {
      {"x24.pcx", "im", 8, 3, all},
      {"x8.pcx", "im.quantize(200).convert('RGB')", 8, 1, all},
      {"x4.pcx", "im.quantize(16).convert('RGB')", 4, 1, all},
      // ImageMagick reads 1-bit files with bit 1 as black; Pillow and netpbm, as we, as white.
      {"x1.pcx", "im.convert('1')", 1, 1, {"pillow", "/usr/bin/pcxtoppm"}},
  });
}
