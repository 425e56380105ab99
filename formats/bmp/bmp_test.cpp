/*
 * Tests the BMP reader and writer by building bitmap files byte by byte, reading them through
 * ReadBMP, and comparing the decoded pixels with expected 0xRRGGBB words. MakeBmp assembles a file
 * from a BmpFields description. Loaded runs one read and keeps the image, the record, the abort
 * flag and every progress percentage. Write tests run WriteBMP into a memory stream, check header
 * fields at fixed offsets, and read the result back. Interop tests shell out to ImageMagick and
 * Pillow, writing every file first and then decoding the whole batch in one tool run per tool.
 */
#include "formats/bmp/bmp.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/sizes.h"
#include "tests/support/streams.h"
#include "tests/support/tools.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "colour/pixel.h"
#include "formats/jpeg/jpeg.h"
#include "formats/png/png.h"
#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"
#include "imageio/workcopy.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using Pixels = std::vector<uint32_t>;  // 0xRRGGBB, rows top-down

// Stores the low byte first (little-endian) and drops bits above 16. For example, 0x1234 becomes
// 0x34, 0x12.
void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Two little-endian halves, low half first, so 0x11223344 becomes the bytes 44 33 22 11.
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v);
  Put16(b, v >> 16);
}
// Little-endian read of two bytes. The caller must keep at + 1 inside b, because operator[] is not
// checked.
uint32_t Get16(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8); }
// Combines two little-endian halves; needs four bytes from at onward.
uint32_t Get32(const Bytes& b, size_t at) { return Get16(b, at) | (Get16(b, at + 2) << 16); }

// A bitmap file put together field by field.
struct BmpFields {
  // A value of 12 selects the short core layout with 16-bit width and height in MakeBmp. Any other
  // value gets the 40-byte field block, which is then padded with zeros or cut to this size.
  uint32_t headerSize = 40;
  // In a 12-byte header only the low 16 bits of each are written.
  int32_t width = 0, height = 0;  // negative height: top-down
  uint16_t bitCount = 24;
  // Written unchanged. The tests use the standard codes: 1 RLE8, 2 RLE4, 3 bit fields, 4 JPEG, 5
  // PNG and 6 bit fields with alpha.
  uint32_t compression = 0;
  // Written unchanged and not tied to palette.size(), so a case can claim more or fewer colours
  // than it supplies.
  uint32_t coloursUsed = 0;
  // Pixels per metre; the core header has no place for them.
  int32_t ppmX = 0, ppmY = 0;
  // Each entry is written as B, G, R, followed by a zero byte unless the header is the 12-byte
  // core form.
  std::vector<uint32_t> palette = {};  // 0xRRGGBB
  Bytes afterHeader = {};            // bytes between header and palette (masks of a 40-byte header)
  Bytes headerTail = {};             // bytes 40.. of a longer header
  // Copied verbatim after the palette; its length is also stored as the image-size field.
  Bytes pixels = {};
};

// Builds the DIB header, any extra bytes and the palette first, then prepends the 14-byte file
// header. Its total size and pixel offset are computed from what was built, so the offset always
// points just past the palette. Example: a 40-byte header, no palette and 8 pixel bytes give an
// offset of 54 and a size of 62.
Bytes MakeBmp(const BmpFields& s) {
  Bytes h;
  Put32(h, s.headerSize);
  if (s.headerSize == 12) {
    Put16(h, static_cast<uint32_t>(s.width));
    Put16(h, static_cast<uint32_t>(s.height));
    // Plane count, always 1.
    Put16(h, 1);
    Put16(h, s.bitCount);
  } else {
    Put32(h, static_cast<uint32_t>(s.width));
    Put32(h, static_cast<uint32_t>(s.height));
    Put16(h, 1);
    Put16(h, s.bitCount);
    Put32(h, s.compression);
    Put32(h, static_cast<uint32_t>(s.pixels.size()));
    Put32(h, static_cast<uint32_t>(s.ppmX));
    Put32(h, static_cast<uint32_t>(s.ppmY));
    Put32(h, s.coloursUsed);
    // The last 40-byte field (important colours) is always 0 here.
    Put32(h, 0);
    // headerTail lands at byte 40, where longer headers keep their masks. The resize then fills
    // the rest with zeros: a 108-byte header with a 12-byte tail gains 56 zero bytes.
    h.insert(h.end(), s.headerTail.begin(), s.headerTail.end());
    h.resize(s.headerSize, 0);
  }
  // These bytes sit between the header and the palette and push the pixel offset along with them.
  h.insert(h.end(), s.afterHeader.begin(), s.afterHeader.end());
  for (uint32_t c : s.palette) {
    h.push_back(static_cast<uint8_t>(c));
    h.push_back(static_cast<uint8_t>(c >> 8));
    h.push_back(static_cast<uint8_t>(c >> 16));
    // Core headers use 3-byte palette entries; all other headers use 4.
    if (s.headerSize != 12) h.push_back(0);
  }
  Bytes f = {'B', 'M'};
  // File size is 14 plus header, extras and palette, plus the pixel bytes.
  Put32(f, static_cast<uint32_t>(14 + h.size() + s.pixels.size()));
  Put32(f, 0);
  // Pixel data offset, equal to everything before the pixels.
  Put32(f, static_cast<uint32_t>(14 + h.size()));
  f.insert(f.end(), h.begin(), h.end());
  f.insert(f.end(), s.pixels.begin(), s.pixels.end());
  return f;
}

// Converts each scanline to RGB with RowToRGB, whatever the pixel format, and packs the rows
// top-down as 0xRRGGBB. This lets 1-bit and 24-bit images be compared the same way.
Pixels ImagePixels(TPvBitmap& img) {
  Pixels out;
  // At least one element, so row.data() points at storage even for a zero-width image.
  std::vector<TPvRGB> row(static_cast<size_t>(std::max(img.Width(), 1)));
  for (int32_t y = 0; y < img.Height(); ++y) {
    RowToRGB(img.Scanline(y), img.PixelFormat(), img.Width(), img.Palette(), row.data());
    for (int32_t x = 0; x < img.Width(); ++x)
      out.push_back((row[x].r << 16) | (row[x].g << 8) | row[x].b);
  }
  return out;
}

// One read of a byte buffer.
struct Loaded {
  // Left as it was when the read aborts before touching it, which MalformedFiles relies on.
  TPvBitmap image;
  TIOParams params;
  // Set by ReadBMP through AbortedRef; a read that reaches the end leaves it false.
  bool aborted = false;
  // Every percentage OnProgress reported, in call order.
  std::vector<int> percents;

  // Reads at once. Read can be called again on the same object to see what a later failed or
  // header-only read leaves behind.
  explicit Loaded(const Bytes& file, bool headerOnly = false) { Read(file, headerOnly); }
  void Read(const Bytes& file, bool headerOnly = false) {
    TMemoryStream s(file.data(), file.size());
    TProgressRec p;
    p.AbortedRef = &aborted;
    // Captures this, so the recorded percentages belong to this object.
    p.OnProgress = [this](void*, int pc) { percents.push_back(pc); };
    // Passes the buffer length as the byte count; headerOnly asks for the record without pixel
    // data.
    ReadBMP(s, image, params, static_cast<int64_t>(file.size()), false, headerOnly, p);
  }
  Pixels pixels() { return ImagePixels(image); }
};

// The record fields a writer variant sets: depth, samples, header and compression.
template <class TVariant>
void SetWriteFields(TIOParams& params, const TVariant& v) {
  // Works for any variant struct with bps, spp, version and comp members, as in both writer
  // tables.
  params.BitsPerSample = v.bps;
  params.SamplesPerPixel = v.spp;
  params.BmpVersion = v.version;
  params.BmpCompression = v.comp;
}

// One write of an image with the given record settings.
Bytes Write(TPvBitmap& img, TIOParams& params, bool* abortedOut = nullptr) {
  // A fresh memory stream per call, so each result holds exactly one file.
  TMemoryStream s;
  bool aborted = false;
  TProgressRec p;
  p.AbortedRef = &aborted;
  WriteBMP(s, img, params, p);
  // The flag is copied out only when the caller asks for it.
  if (abortedOut) *abortedOut = aborted;
  return s.Data();
}

// px must hold w * h words, row-major and top row first; each word is split into its three
// channels.
void FillImage(TPvBitmap& img, int32_t w, int32_t h, const Pixels& px) {
  img.Allocate(w, h, pv24RGB);
  for (int32_t y = 0; y < h; ++y) {
    // pv24RGB rows are addressed as TPvRGB triples.
    auto* row = reinterpret_cast<TPvRGB*>(img.Scanline(y));
    for (int32_t x = 0; x < w; ++x) {
      uint32_t c = px[static_cast<size_t>(y) * w + x];
      row[x] = MakeRGB(c >> 16, c >> 8, c);
    }
  }
}

// A pattern with runs and at most `colours` colours.
Pixels Pattern(int32_t w, int32_t h, int colours) {
  // Callers pass colours between 2 and 16, which keeps every index inside this table.
  static const uint32_t kColours[16] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00,
                                        0x00FFFF, 0xFF00FF, 0x808080, 0x800000, 0x008000, 0x000080,
                                        0x808000, 0x008080, 0x800080, 0xC0C0C0};
  Pixels p;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      // In the left third the colour depends only on the row, giving one long run per row. Further
      // right the index (x * 7 + y * 3) / 5 changes every pixel or two: for y = 0, x = 3 gives 4,
      // x = 4 gives 5 and x = 5 gives 7.
      int i = (x < w / 3) ? (y % colours) : ((x * 7 + y * 3) / 5) % colours;
      p.push_back(kColours[i]);
    }
  return p;
}

using TempDir = TTempDir;  // a fresh folder, removed with its files

// Whole file as bytes. A file that cannot be opened yields an empty vector, which later counts as
// "could not read".
Bytes ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
void WriteFile(const std::string& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}
// True only when the command exits with status 0. All output is discarded through a POSIX shell
// redirect.
bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }


// Takes the first three bytes of each step (3 for RGB, 4 for RGBA, ignoring the fourth). A
// trailing partial pixel is dropped, and empty input gives no pixels.
Pixels RawToPixels(const Bytes& b, int step) {
  Pixels out;
  for (size_t i = 0; i + step <= b.size(); i += step) out.push_back((b[i] << 16) | (b[i + 1] << 8) | b[i + 2]);
  return out;
}

// Decodes files with ImageMagick or Pillow, all in one run of a shell or of Python; an
// entry is empty when the tool could not read that file.
std::vector<Pixels> ToolDecodeAll(bool pillow, const std::vector<std::string>& files,
                                  const std::string& outDir, bool rgba = false) {
  // Counts calls so each batch gets its own file prefix (dec0_, dec1_, ...). A later call in the
  // same folder then never picks up an earlier call's output.
  static int batch = 0;
  const std::string prefix = outDir + "/dec" + std::to_string(batch++) + "_";
  std::string cmd;
  if (pillow) {
    // The Python script gets the prefix as argv[1] and the files after it. Each readable file
    // becomes raw RGB bytes in prefix + index; exceptions are swallowed, so a failed file simply
    // has no output.
    cmd = std::string(kPython) +
          " -c \"import sys\nfrom PIL import Image\nfor i, f in enumerate(sys.argv[2:]):\n"
          "  try: open(sys.argv[1] + str(i), 'wb').write(Image.open(f).convert('RGB').tobytes())\n"
          "  except Exception: pass\" '" + prefix + "'";
    for (auto& f : files) cmd += " '" + f + "'";
  } else {
    // One ImageMagick call per file, joined by ';' so one failure does not stop the rest. Output
    // is raw 8-bit RGB or RGBA.
    for (size_t i = 0; i < files.size(); ++i)
      cmd += std::string(kMagick) + " '" + files[i] + "' -depth 8 " + (rgba ? "rgba" : "rgb") + ":'" +
             prefix + std::to_string(i) + "' 2>/dev/null;";
  }
  // The exit status is ignored; success is judged per file by whether its output exists.
  Shell(cmd);
  std::vector<Pixels> out;
  for (size_t i = 0; i < files.size(); ++i)
    out.push_back(RawToPixels(ReadFile(prefix + std::to_string(i)), rgba ? 4 : 3));
  return out;
}

// Largest absolute difference in any of the three channels. 256, above any real difference, marks
// vectors of different length. Example: 0x102030 against 0x0F2032 gives 2.
int MaxChannelDiff(const Pixels& a, const Pixels& b) {
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i)
    for (int s = 0; s < 24; s += 8)
      worst = std::max(worst, std::abs(static_cast<int>((a[i] >> s) & 255) - static_cast<int>((b[i] >> s) & 255)));
  return worst;
}

Bytes Rgb24Rows(const Pixels& px, int w, int h, bool bottomUp) {
  Bytes out;
  // Row length rounded up to whole 4-byte words: w = 3 gives 9 bytes, padded to 12.
  const size_t rl = (static_cast<size_t>(w) * 3 + 3) / 4 * 4;
  for (int i = 0; i < h; ++i) {
    // Bottom-up files store the last picture row first.
    int y = bottomUp ? h - 1 - i : i;
    size_t start = out.size();
    for (int x = 0; x < w; ++x) {
      uint32_t c = px[y * w + x];
      // BMP stores each pixel as B, G, R.
      out.insert(out.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)});
    }
    // Fills the row padding with zeros.
    out.resize(start + rl, 0);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- reading

TEST(BmpRead, DepthsHeadersAndRowOrder) {
  const uint32_t R = 0xFF0000, G = 0x00FF00, B = 0x0000FF, K = 0x000000, W = 0xFFFFFF;
  // 16-bit masks right after a 40-byte header, then an ignorable palette.
  Bytes masks565;
  // Red, green and blue masks for 5-6-5, as three little-endian words.
  Put32(masks565, 0xF800);
  Put32(masks565, 0x07E0);
  Put32(masks565, 0x001F);
  struct Case {
    const char* name;
    BmpFields fields;
    int w, h;
    // Top-down expectations traced through the pixel bytes. For 16-bit 5-5-5, 0x7FFF has every
    // field at 31, giving white, and 0x001F gives pure blue. In the 108-byte case 0xF81F holds red
    // 31, green 0 and blue 31, giving 0xFF00FF. In the 4-bit case byte 0x12 gives indices 1 and 2,
    // and 0x0F gives 0. In the core case the bottom row 0x80 sets pixel 0 only, so the picture's
    // bottom row reads W, K.
    Pixels want;
    // The header version the reader reports: 12 bytes gives iobvOS2v1, 40 gives iobvWindows3, 64
    // gives iobvOS2v2, and 108 gives iobvOther.
    TIOBmpVersion version;
    // BitsPerSample and SamplesPerPixel as the record reports them: 5 for 16-bit files, and 1
    // sample for palette files.
    int bps, spp;
  } cases[] = {
      {"24 bottom-up, padded rows",
       {.width = 3, .height = 2, .bitCount = 24,
        .pixels = Rgb24Rows({R, G, B, K, W, R}, 3, 2, true)},
       3, 2, {R, G, B, K, W, R}, iobvWindows3, 8, 3},
      {"24 top-down",
       {.width = 3, .height = -2, .bitCount = 24,
        .pixels = Rgb24Rows({R, G, B, K, W, R}, 3, 2, false)},
       3, 2, {R, G, B, K, W, R}, iobvWindows3, 8, 3},
      {"32 ignores the fourth byte",
       {.width = 2, .height = 1, .bitCount = 32, .pixels = {1, 2, 3, 0xAA, 4, 5, 6, 0x55}},
       2, 1, {0x030201, 0x060504}, iobvWindows3, 8, 3},
      {"16 without bit fields is 5-5-5",
       {.width = 2, .height = 1, .bitCount = 16, .pixels = {0xFF, 0x7F, 0x1F, 0x00}},
       2, 1, {0xFFFFFF, 0x0000FF}, iobvWindows3, 5, 3},  // 31 widens to 255
      {"16 with 5-6-5 masks before the palette",
       {.width = 2, .height = 1, .bitCount = 16, .compression = 3, .coloursUsed = 2,
        .palette = {0x123456, 0x654321}, .afterHeader = masks565,
        .pixels = {0xFF, 0xFF, 0xE0, 0x07}},
       2, 1, {0xFFFFFF, 0x00FF00}, iobvWindows3, 5, 3},
      {"16 with masks inside a 108-byte header",
       {.headerSize = 108, .width = 1, .height = 1, .bitCount = 16, .compression = 3,
        .headerTail = masks565, .pixels = {0x1F, 0xF8, 0, 0}},
       1, 1, {0xFF00FF}, iobvOther, 5, 3},
      {"8 with palette, odd width",
       {.width = 3, .height = 2, .bitCount = 8, .coloursUsed = 3, .palette = {R, G, B},
        .pixels = {2, 1, 0, 0, 0, 1, 2, 0}},
       3, 2, {R, G, B, B, G, R}, iobvWindows3, 8, 1},
      {"8 index past the palette takes entry 0",
       {.width = 2, .height = 1, .bitCount = 8, .coloursUsed = 2, .palette = {G, B},
        .pixels = {1, 200, 0, 0}},
       2, 1, {B, G}, iobvWindows3, 8, 1},
      {"4, high nibble left, odd width",
       {.width = 3, .height = 1, .bitCount = 4, .coloursUsed = 3, .palette = {R, G, B},
        .pixels = {0x12, 0x0F, 0, 0}},
       3, 1, {G, B, R}, iobvWindows3, 4, 1},
      {"core header, 3-byte palette",
       {.headerSize = 12, .width = 2, .height = 2, .bitCount = 1, .palette = {K, W},
        .pixels = {0x80, 0, 0, 0, 0x40, 0, 0, 0}},
       2, 2, {K, W, W, K}, iobvOS2v1, 1, 1},
      {"64-byte header",
       {.headerSize = 64, .width = 1, .height = 1, .bitCount = 24, .pixels = {1, 2, 3, 0}},
       1, 1, {0x030201}, iobvOS2v2, 8, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reads a fresh file into a fresh Loaded.
    Loaded l(MakeBmp(c.fields));
    EXPECT_FALSE(l.aborted);
    ASSERT_EQ(l.image.Width(), c.w);
    ASSERT_EQ(l.image.Height(), c.h);
    EXPECT_EQ(l.params.Width, c.w);
    EXPECT_EQ(l.params.Height, c.h);
    // In this table only the 1-bit black-and-white case loads as pv1g; 16-bit and palette files
    // all become pv24RGB.
    EXPECT_EQ(l.image.PixelFormat(), c.bps == 1 ? pv1g : pv24RGB);
    EXPECT_EQ(l.pixels(), c.want);
    EXPECT_EQ(l.params.BmpVersion, c.version);
    EXPECT_EQ(l.params.BitsPerSample, c.bps);
    EXPECT_EQ(l.params.SamplesPerPixel, c.spp);
    // Progress before every row, from 0.
    ASSERT_FALSE(l.percents.empty());
    // A row-by-row progress report starts at 0 before the first row.
    EXPECT_EQ(l.percents.front(), 0);
  }
}

TEST(BmpRead, OneBitPalettes) {
  // Bit 7 of the single byte is pixel 0, so pixel 0 has index 1 and pixel 1 has index 0.
  const Bytes rows = {0x80, 0, 0, 0};  // one row: pixel 0 set, pixel 1 clear
  struct Case {
    std::vector<uint32_t> palette;
    // Each expectation follows from pixel 0 taking palette entry 1 and pixel 1 taking entry 0. A
    // white-then-black palette still loads as pv1g, with the bits inverted.
    Pixels want;
    TPvPixelFormat pf;
  } cases[] = {
      {{0xFFFFFF, 0x000000}, {0x000000, 0xFFFFFF}, pv1g},  // white, black: inverted
      {{0x000000, 0xFFFFFF}, {0xFFFFFF, 0x000000}, pv1g},  // black, white: as stored
      {{0x0000FF, 0xFFFF00}, {0xFFFF00, 0x0000FF}, pv24RGB},  // other colours are kept
      {{0x0000FF}, {0x0000FF, 0x0000FF}, pv24RGB},  // one entry: index 1 takes entry 0
  };
  for (auto& c : cases) {
    const int n = static_cast<int>(c.palette.size());
    // coloursUsed equals the number of entries supplied, so the whole palette fits before the
    // pixels.
    Loaded l(MakeBmp({.width = 2, .height = 1, .bitCount = 1, .coloursUsed = static_cast<uint32_t>(n),
                      .palette = c.palette, .pixels = rows}));
    EXPECT_EQ(l.image.PixelFormat(), c.pf);
    EXPECT_EQ(l.pixels(), c.want);
    // The record keeps the palette as it stood in the file, even a single entry.
    ASSERT_EQ(l.params.ColorMapCount, n);
    // Compared through TPvRGBToTColor so that the entry is checked as one colour value.
    EXPECT_EQ(TPvRGBToTColor(l.params.ColorMap[0]),
              TPvRGBToTColor(MakeRGB(c.palette[0] >> 16, c.palette[0] >> 8, c.palette[0])));
  }
}

TEST(BmpRead, ResolutionPaletteCountAndHeaderOnly) {
  struct Case {
    int32_t ppm;
    int32_t dpi;  // 0: the default resolution
  } dpis[] = {{3780, 96}, {0, 0}, {1, 0}, {2500, 64}, {7500, 190}, {2835, 72}};
  for (auto& d : dpis) {
    Loaded l(MakeBmp({.width = 1, .height = 1, .ppmX = d.ppm, .ppmY = 3780, .pixels = {0, 0, 0, 0}}));
    EXPECT_EQ(l.params.DpiX, d.dpi ? d.dpi : ScreenDpiX) << d.ppm;
    // ppmY is 3780 in every case, so the vertical value stays 96.
    EXPECT_EQ(l.params.DpiY, 96);
  }
  // Colours used above 256 count as 0, which means 2^bitcount.
  std::vector<uint32_t> pal(300, 0x010203);
  // The 300 entries all fit before the pixels, yet the count is capped at 2^8 = 256.
  Loaded big(MakeBmp({.width = 1, .height = 1, .bitCount = 8, .coloursUsed = 300,
                      .palette = pal, .pixels = {0, 0, 0, 0}}));
  EXPECT_EQ(big.params.ColorMapCount, 256);
  // Header only: the record is filled, the image is not touched.
  Loaded h(MakeBmp({.width = 1, .height = 1, .pixels = {1, 2, 3, 0}}));
  // A 7 x 5 4-bit file with coloursUsed 0 implies 2^4 = 16 colours. The header-only read must
  // report that without replacing the 1 x 1 image read before it.
  h.Read(MakeBmp({.width = 7, .height = 5, .bitCount = 4, .coloursUsed = 0,
                  .palette = std::vector<uint32_t>(16, 0), .pixels = Bytes(20, 0)}),
         true);
  EXPECT_FALSE(h.aborted);
  EXPECT_EQ(h.params.Width, 7);
  EXPECT_EQ(h.params.Height, 5);
  EXPECT_EQ(h.params.ColorMapCount, 16);
  EXPECT_EQ(h.image.Width(), 1);
  // Stored bytes 1, 2, 3 are B, G, R, hence 0x030201.
  EXPECT_EQ(h.pixels(), Pixels{0x030201});
}

TEST(BmpRead, RunLengthCodes) {
  const uint32_t P0 = 0x112233, P1 = 0xFF0000, P2 = 0x00FF00, P3 = 0x0000FF;
  struct Case {
    const char* name;
    uint16_t bits;
    Bytes data;
    // The RLE data begin with the bottom row, but want lists rows top-down. Rows or pixels the
    // codes never reach keep palette entry 0 (P0).
    Pixels want;  // 5 x 3, rows top-down
  } cases[] = {
      {"RLE8 runs, absolute with pad, delta, end of line and bitmap",
       8,
       {2, 1, 0, 3, 2, 3, 1, 0,  // bottom row: 1 1 2 3 1 (absolute block of 3 + pad)
        0, 0,                    // end of line
        0, 2, 2, 1,              // delta: 2 right, 1 row up -> top row, x = 2
        1, 3, 0, 1},             // one pixel, end of bitmap
       {P0, P0, P3, P0, P0,      //
        P0, P0, P0, P0, P0,      // middle row skipped: palette entry 0
        P1, P1, P2, P3, P1}},
      {"RLE8 pixels past the right edge are dropped",
       8,
       {4, 1, 3, 2, 0, 0, 0, 7, 3, 3, 3, 3, 3, 3, 3, 0, 0, 1},
       {P0, P0, P0, P0, P0, P3, P3, P3, P3, P3, P1, P1, P1, P1, P2}},
      {"RLE4 runs alternate nibbles, absolute pads to words",
       4,
       {5, 0x12, 0, 0,              // bottom: 1 2 1 2 1
        0, 5, 0x32, 0x10, 0x30, 0,  // middle: 3 2 1 0 3 (3 bytes + pad)
        0, 1},
       {P0, P0, P0, P0, P0, P3, P2, P1, P0, P3, P1, P2, P1, P2, P1}},
      {"data that end early keep the rest",
       8,
       {5, 2, 0},
       {P0, P0, P0, P0, P0, P0, P0, P0, P0, P0, P2, P2, P2, P2, P2}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compression 1 is RLE8 and 2 is RLE4; all cases share a 5 x 3 image and a four-entry palette.
    // In the edge case, run 4 of index 1 and run 3 of index 2 leave room for only one 2. The
    // absolute block of seven 3s fills five pixels, then its odd length is padded with one byte
    // before end-of-bitmap (0, 1). In the short case, run 5 of index 2 is followed by one stray
    // byte.
    Loaded l(MakeBmp({.width = 5, .height = 3, .bitCount = c.bits,
                      .compression = c.bits == 8 ? 1u : 2u, .coloursUsed = 4,
                      .palette = {P0, P1, P2, P3}, .pixels = c.data}));
    EXPECT_FALSE(l.aborted);
    // Both RLE8 and RLE4 files report the single value iobcRLE.
    EXPECT_EQ(l.params.BmpCompression, iobcRLE);
    EXPECT_EQ(l.pixels(), c.want);
  }
}

TEST(BmpRead, MalformedFiles) {
  // 4 x 4 with every index 1 (green). Offsets that patched overwrites: 0 signature, 10 pixel
  // offset, 14 header size, 18 width, 22 height, 28 bit count.
  Bytes good = MakeBmp({.width = 4, .height = 4, .bitCount = 8, .coloursUsed = 2,
                        .palette = {0xFF0000, 0x00FF00}, .pixels = Bytes(16, 1)});
  // Copies the good file and overwrites bytes starting at the given offset.
  auto patched = [&](size_t at, std::initializer_list<uint8_t> v) {
    Bytes b = good;
    std::copy(v.begin(), v.end(), b.begin() + at);
    return b;
  };
  struct Case {
    const char* name;
    Bytes file;
    // Whether the read must report abort; several damaged files are still expected to load in
    // part.
    bool aborted;
  } cases[] = {
      {"bad signature", patched(0, {'B', 'A'}), true},
      {"empty", {}, true},
      {"header cut", Bytes(good.begin(), good.begin() + 30), true},
      {"header size 5", patched(14, {5, 0, 0, 0}), true},
      {"header size past the end", patched(14, {0, 0, 1, 0}), true},
      {"negative width", patched(18, {0xFC, 0xFF, 0xFF, 0xFF}), true},
      {"height -2^31", patched(22, {0, 0, 0, 0x80}), true},
      {"pixel offset past the end", patched(10, {0, 0, 1, 0}), true},
      {"absurd size for the data", patched(18, {0, 0, 0, 1}), true},
      {"largest width and height", patched(18, {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F}), true},
      {"pixels cut short: partial image", Bytes(good.begin(), good.end() - 6), false},
      {"RLE8 delta leaving the image", [] {
         return MakeBmp({.width = 2, .height = 2, .bitCount = 8, .compression = 1,
                         .coloursUsed = 1, .palette = {0xFF}, .pixels = {0, 2, 255, 255, 1, 0, 0, 0, 1, 0}});
       }(), false},
      {"RLE8 absolute block cut", [] {
         return MakeBmp({.width = 2, .height = 2, .bitCount = 8, .compression = 1,
                         .coloursUsed = 1, .palette = {0xFF}, .pixels = {0, 200, 0}});
       }(), false},
      {"unsupported depth", patched(28, {2, 0}), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The object first holds a 1 x 1 image of 0x090909 and a colour map of 3, so a failing read
    // can be seen to leave them unchanged.
    Loaded l(MakeBmp({.width = 1, .height = 1, .pixels = {9, 9, 9, 0}}));
    l.params.SetColorMapCount(3);
    l.Read(c.file);
    EXPECT_EQ(l.aborted, c.aborted);
    // Only the bad-signature case has 'A' as its second byte, so only that case checks the
    // untouched state.
    if (c.aborted && c.file.size() >= 2 && c.file[1] == 'A') {
      // A wrong signature leaves the image and the record as they were.
      EXPECT_EQ(l.pixels(), Pixels{0x090909});
      EXPECT_EQ(l.params.ColorMapCount, 3);
    }
  }
  // The partial image keeps the rows that were there; the missing ones are black.
  Loaded cut(Bytes(good.begin(), good.end() - 6));
  Pixels want(16, 0x00FF00);
  for (int i : {0, 1, 2, 3, 6, 7}) want[i] = 0;  // the top row and half the next are missing
  EXPECT_EQ(cut.pixels(), want);
}

TEST(BmpRead, AbortFromProgressStopsReading) {
  // Each 24-bit row of 2 pixels is 6 bytes padded to 8, so 4 rows take 32 bytes of 0x7F.
  Bytes file = MakeBmp({.width = 2, .height = 4, .bitCount = 24, .pixels = Bytes(32, 0x7F)});
  TMemoryStream s(file.data(), file.size());
  TPvBitmap img;
  TIOParams params;
  bool aborted = false;
  int calls = 0;
  TProgressRec p;
  p.AbortedRef = &aborted;
  p.OnProgress = [&](void*, int) {
    // Sets the abort flag on the second report. Since progress comes before each row, only one row
    // is read.
    if (++calls == 2) aborted = true;
  };
  ReadBMP(s, img, params, static_cast<int64_t>(file.size()), false, false, p);
  EXPECT_EQ(calls, 2);
  // Only the bottom row was read.
  EXPECT_EQ(ImagePixels(img), (Pixels{0, 0, 0, 0, 0, 0, 0x7F7F7F, 0x7F7F7F}));
}

// ---------------------------------------------------------------- writing

TEST(BmpWrite, RunLengthEncoders) {
  struct Case {
    const char* name;
    bool four;
    Bytes row;
    Bytes want;
  } cases[] = {
      {"300 equal", false, Bytes(300, 7), {255, 7, 45, 7, 0, 0}},
      {"no repeats", false, {0, 1, 2, 3}, {0, 4, 0, 1, 2, 3, 0, 0}},
      {"odd absolute block padded", false, {5, 6, 7, 8, 8}, {0, 3, 5, 6, 7, 0, 2, 8, 0, 0}},
      {"single and pair", false, {1, 2, 2, 3, 4}, {1, 1, 2, 2, 1, 3, 1, 4, 0, 0}},
      {"RLE4 run in both nibbles", true, {9, 9, 9}, {3, 0x99, 0, 0}},
      {"RLE4 pair, single", true, {1, 2, 3, 3, 4}, {2, 0x12, 2, 0x33, 1, 0x40, 0, 0}},
      {"RLE4 absolute odd count, odd bytes padded", true, {1, 2, 3, 4, 5},
       {0, 5, 0x12, 0x34, 0x50, 0, 0, 0}},
      {"RLE4 absolute even bytes, no pad", true, {1, 2, 3, 4}, {0, 4, 0x12, 0x34, 0, 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    if (c.four) EncodeRLE4Row(c.row.data(), static_cast<int32_t>(c.row.size()), out);
    else EncodeRLE8Row(c.row.data(), static_cast<int32_t>(c.row.size()), out);
    EXPECT_EQ(out, c.want);
  }
  // More than 255 literal pixels are split; every piece decodes back to the row.
  Bytes row(600);
  // Neighbouring values always differ, so the 600 pixels can only be coded as literal blocks,
  // which must be split at 255.
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i % 7);
  for (bool four : {false, true}) {
    Bytes out, decoded;
    if (four) {
      // RLE4 takes 4-bit indices; these values are below 7, so the mask changes nothing.
      for (auto& v : row) v &= 15;
      EncodeRLE4Row(row.data(), 600, out);
    } else {
      EncodeRLE8Row(row.data(), 600, out);
    }
    // A small decoder. A nonzero first byte repeats the second byte, or alternates its high and
    // low nibbles for RLE4. 0 followed by 3 or more is an absolute block, whose bytes are rounded
    // to an even count: five RLE4 pixels use 3 bytes and a pad. Any other escape must be the final
    // pair.
    for (size_t i = 0; i + 1 < out.size();) {
      uint8_t a = out[i], b = out[i + 1];
      i += 2;
      if (a) {
        for (int k = 0; k < a; ++k) decoded.push_back(four ? ((k & 1) ? b & 15 : b >> 4) : b);
      } else if (b >= 3) {
        int bytes = four ? (b + 1) / 2 : b;
        for (int k = 0; k < b; ++k)
          decoded.push_back(four ? ((k & 1) ? out[i + k / 2] & 15 : out[i + k / 2] >> 4) : out[i + k]);
        i += bytes + (bytes & 1);
      } else {
        EXPECT_EQ(i, out.size()) << "end of line only at the end";
      }
    }
    EXPECT_EQ(decoded, row) << four;
  }
}

TEST(BmpWrite, RoundTripsEveryDepthHeaderAndCompression) {
  struct Variant {
    int bps, spp;
    TIOBmpVersion version;
    TIOBmpCompression comp;
    // wantBits and wantComp are the bit count and compression field expected in the file. 24-bit
    // output stays uncompressed even when RLE is asked for, the 12-byte header never carries RLE,
    // and iobvOther gets a 40-byte header.
    uint32_t headerSize, wantBits, wantComp;
  } variants[] = {
      {8, 3, iobvWindows3, iobcUncompressed, 40, 24, 0},
      {8, 3, iobvOS2v1, iobcUncompressed, 12, 24, 0},
      {8, 3, iobvOS2v2, iobcRLE, 64, 24, 0},
      {8, 1, iobvWindows3, iobcUncompressed, 40, 8, 0},
      {8, 1, iobvWindows3, iobcRLE, 40, 8, 1},
      {8, 1, iobvOther, iobcRLE, 40, 8, 1},
      {8, 1, iobvOS2v1, iobcRLE, 12, 8, 0},
      {4, 1, iobvWindows3, iobcUncompressed, 40, 4, 0},
      {4, 1, iobvOS2v2, iobcRLE, 64, 4, 2},
      {4, 1, iobvOS2v1, iobcUncompressed, 12, 4, 0},
  };
  // Every width and height pair from SweepSizes is tried with every variant.
  const auto& sizes = SweepSizes();
  for (auto& v : variants) {
    for (auto [w, h] : sizes) {
      SCOPED_TRACE(testing::Message() << v.bps << "x" << v.spp << " header " << v.headerSize
                                      << " comp " << int(v.comp) << " " << w << "x" << h);
      // At most 16 colours, so the 4-bit palette can hold the picture exactly.
      Pixels src = Pattern(w, h, 16);
      TPvBitmap img;
      FillImage(img, w, h, src);
      TIOParams params;
      SetWriteFields(params, v);
      params.SetDpiX(300);
      params.SetDpiY(72);
      // Starts true, so the check sees the value Write stores.
      bool aborted = true;
      Bytes file = Write(img, params, &aborted);
      ASSERT_FALSE(aborted);
      ASSERT_GE(file.size(), 30u);
      EXPECT_EQ(Get32(file, 2), file.size());
      EXPECT_EQ(Get32(file, 14), v.headerSize);
      const uint32_t offset = Get32(file, 10);
      // Palette files carry the full 2^bits entries, 3 bytes each in a core header and 4
      // otherwise. An 8-bit 40-byte file therefore has its pixels at 14 + 40 + 1024 = 1078.
      const uint32_t paletteBytes = v.wantBits <= 8 ? (1u << v.wantBits) * (v.headerSize == 12 ? 3 : 4) : 0;
      EXPECT_EQ(offset, 14 + v.headerSize + paletteBytes);
      if (v.headerSize == 12) {
        EXPECT_EQ(Get16(file, 24), v.wantBits);
      } else {
        EXPECT_EQ(Get16(file, 28), v.wantBits);
        EXPECT_EQ(Get32(file, 30), v.wantComp);
        EXPECT_EQ(Get32(file, 34), file.size() - offset);
        // 300 dpi times 39.37 inches per metre is about 11811 pixels per metre; 72 dpi is 2835.
        EXPECT_EQ(Get32(file, 38), 11811u);  // 300 dpi
        EXPECT_EQ(Get32(file, 42), 2835u);   // 72 dpi
        // Colours used is 2^bits for palette files and 0 for 24-bit.
        EXPECT_EQ(Get32(file, 46), v.wantBits <= 8 ? 1u << v.wantBits : 0u);
        // Colours important is 2^bits at every depth, including 2^24 for 24-bit.
        EXPECT_EQ(Get32(file, 50), 1u << v.wantBits);
      }
      if (v.wantComp == 0) {
        // Uncompressed rows are padded to 32 bits: 5 pixels at 4 bits is 20 bits, giving a 4-byte
        // row.
        const uint32_t rowLen = (w * v.wantBits + 31) / 32 * 4;
        EXPECT_EQ(file.size() - offset, static_cast<size_t>(rowLen) * h);
      } else {
        // RLE data end with the end-of-bitmap code 0, 1.
        EXPECT_EQ(file[file.size() - 2], 0);
        EXPECT_EQ(file[file.size() - 1], 1);
      }
      Loaded back(file);
      EXPECT_FALSE(back.aborted);
      EXPECT_EQ(back.pixels(), src);
      if (v.wantBits <= 8) {
        // The writer leaves the full palette size in the record it was given.
        EXPECT_EQ(params.ColorMapCount, 1 << v.wantBits);
      }
    }
  }
}

TEST(BmpWrite, OneBit) {
  // A pv1g image is written as it is with the palette black, white.
  TPvBitmap bw;
  bw.Allocate(10, 3, pv1g);
  // Row 1 gets alternating bits (0xA5), the others stay all 0.
  for (int y = 0; y < 3; ++y) std::memset(bw.Scanline(y), y == 1 ? 0xA5 : 0x00, bw.RowLen());
  TIOParams params;
  params.BitsPerSample = 1;
  params.SamplesPerPixel = 1;
  Bytes file = Write(bw, params);
  EXPECT_EQ(Get16(file, 28), 1u);
  // Palette entries start at 14 + 40 = 54. Read as a 32-bit word, B, G, R, 0 gives 0x00RRGGBB.
  EXPECT_EQ(Get32(file, 54), 0x000000u);
  EXPECT_EQ(Get32(file, 58), 0xFFFFFFu);
  // 10 pixels at 1 bit fill 2 bytes, padded to 4, over 3 rows gives 12 bytes after the 62-byte
  // header and palette.
  EXPECT_EQ(file.size(), 62u + 4 * 3);
  Loaded back(file);
  EXPECT_EQ(back.pixels(), ImagePixels(bw));

  // Two colours: the darker is entry 0; the pixels keep their colours through the palette.
  Pixels two;
  // Every third pixel is dark blue, the rest yellow.
  for (int i = 0; i < 12; ++i) two.push_back(i % 3 ? 0xFFFF00 : 0x0000A0);
  TPvBitmap img;
  FillImage(img, 4, 3, two);
  file = Write(img, params);
  EXPECT_EQ(Get32(file, 54), 0x0000A0u);
  EXPECT_EQ(Get32(file, 58), 0xFFFF00u);
  EXPECT_EQ(params.ColorMapCount, 2);
  Loaded b2(file);
  for (size_t i = 0; i < two.size(); ++i)
    EXPECT_EQ(b2.pixels()[i], two[i]);

  // Many colours: a thresholded copy, palette black, white; the image itself is unchanged.
  Pixels many = Pattern(5, 5, 16);
  FillImage(img, 5, 5, many);
  file = Write(img, params);
  EXPECT_EQ(Get32(file, 54), 0x000000u);
  EXPECT_EQ(Get32(file, 58), 0xFFFFFFu);
  // Thresholding works on a copy; img still holds its 16 colours.
  EXPECT_EQ(ImagePixels(img), many);
}

TEST(BmpWrite, GreyPictureGetsTheGreyRamp) {
  // An 8-bit grey file loads as a grey 24-bit image and is written back with the ramp.
  std::vector<uint32_t> ramp;
  // A full grey ramp: entry i is i in every channel.
  for (uint32_t i = 0; i < 256; ++i) ramp.push_back(i * 0x010101);
  Bytes px;
  // Indices 0, 6, 12, ... 234 across 8 x 5 pixels.
  for (int i = 0; i < 40; ++i) px.push_back(static_cast<uint8_t>(i * 6));
  Loaded l(MakeBmp({.width = 8, .height = 5, .bitCount = 8, .palette = ramp, .pixels = px}));
  ASSERT_FALSE(l.aborted);
  // Written with the record the read produced.
  Bytes file = Write(l.image, l.params);
  EXPECT_EQ(Get16(file, 28), 8u);
  // The ramp is written as 256 four-byte entries starting at offset 54.
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(Get32(file, 54 + 4 * i), i * 0x010101) << i;
  Loaded back(file);
  EXPECT_EQ(back.pixels(), l.pixels());
}

TEST(BmpWrite, TwentyFourBitRowsAndColoursImportant) {
  TPvBitmap img;
  Pixels src = Pattern(101, 3, 16);
  FillImage(img, 101, 3, src);
  TIOParams params;  // defaults: 8 bits x 3 samples, 40-byte header
  Bytes file = Write(img, params);
  // 101 pixels times 3 bytes is 303, padded to 304, for 3 rows after 54 header bytes.
  EXPECT_EQ(file.size(), 54u + 304 * 3);
  // Colours important is 2^24 for 24-bit output, and colours used (next) is 0.
  EXPECT_EQ(Get32(file, 50), 16777216u);
  EXPECT_EQ(Get32(file, 46), 0u);
  // A pv1g image is written as 24-bit when the record asks for it.
  TPvBitmap bw;
  bw.Allocate(9, 2, pv1g);
  // 9 pixels per row: the top row starts with four set bits, the next with four clear.
  std::memset(bw.Scanline(0), 0xF0, bw.RowLen());
  std::memset(bw.Scanline(1), 0x0F, bw.RowLen());
  Loaded back(Write(bw, params));
  EXPECT_EQ(back.image.PixelFormat(), pv24RGB);
  EXPECT_EQ(back.pixels(), ImagePixels(bw));
}

TEST(BmpWrite, ShortWriteAndCancelLeaveHeaderPlaceholders) {
  TPvBitmap img;
  FillImage(img, 20, 20, Pattern(20, 20, 16));
  for (size_t limit : {size_t(5), size_t(60), size_t(500)}) {
    TIOParams params;
    TShortWriteStream s(limit);
    bool aborted = false;
    TProgressRec p;
    p.AbortedRef = &aborted;
    WriteBMP(s, img, params, p);
    EXPECT_TRUE(aborted) << limit;
    // Below 14 bytes the file header and its size field are not all there.
    if (s.Data().size() >= 14) {
      // The size field is still the 0 placeholder because the write never completed.
      EXPECT_EQ(Get32(s.Data(), 2), 0u) << limit;
    }
  }
  // Cancel from the progress handler after a few rows.
  TIOParams params;
  TMemoryStream s;
  bool aborted = false;
  std::vector<int> seen;
  TProgressRec p;
  p.AbortedRef = &aborted;
  p.OnProgress = [&](void*, int pc) {
    seen.push_back(pc);
    // Aborts on the third report. Progress is 0, 5, 10 for a 20-row image, reported before each
    // row, so exactly two rows are written.
    if (seen.size() == 3) aborted = true;
  };
  WriteBMP(s, img, params, p);
  EXPECT_EQ(seen, (std::vector<int>{0, 5, 10}));
  EXPECT_EQ(Get32(s.Data(), 2), 0u);
  EXPECT_EQ(Get16(s.Data(), 28), 0u);
  // 54 header bytes plus two rows of 20 x 3 = 60 bytes, already a multiple of 4. The bit count at
  // 28 stays 0 as well.
  EXPECT_EQ(s.Data().size(), 54u + 2 * 60);
}

TEST(BmpIO, LoadAndSaveThroughTheDispatcher) {
  TempDir dir;
  Pixels src = Pattern(13, 7, 16);
  TPvBitmap img;
  FillImage(img, 13, 7, src);
  TIOParams params;
  // An 8-bit, one-sample RLE file from the 13 x 7 pattern.
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 1;
  params.BmpCompression = iobcRLE;
  WriteFile(dir / "a.rle", Write(img, params));

  TImageIO io;
  // Loaded through the dispatcher, which reports ftBMP and RLE compression for this file.
  io.LoadFromFile(dir / "a.rle");
  ASSERT_FALSE(io.Aborted);
  EXPECT_EQ(io.Params.FileType, ftBMP);
  EXPECT_EQ(io.Params.BmpCompression, iobcRLE);
  EXPECT_EQ(ImagePixels(*io.Image()), src);
  // Saving with the record from the load keeps 8 bits and compression 1.
  io.SaveToFile(dir / "b.dib");
  ASSERT_FALSE(io.Aborted);
  Bytes b = ReadFile(dir / "b.dib");
  EXPECT_EQ(Get16(b, 28), 8u);
  EXPECT_EQ(Get32(b, 30), 1u);

  // Two signature bytes that do not match BMP, then two zeros.
  WriteFile(dir / "bad.bmp", {'B', 'A', 0, 0});
  io.LoadFromFile(dir / "bad.bmp");
  EXPECT_TRUE(io.Aborted);
  // A failed load still leaves the file type and the file name in the record.
  EXPECT_EQ(io.Params.FileType, ftBMP);
  EXPECT_EQ(io.Params.FileName, dir / "bad.bmp");
}

// ---------------------------------------------------------------- interop

namespace {
// A 41 x 27 test picture as a binary PPM: few colours with runs on the left, a smooth
// ramp on the right.
void WritePicture(const std::string& path, bool fewColours) {
  // Pattern with 12 colours; in the many-colours version the right half is replaced by a ramp.
  const int w = 41, h = 27;
  Pixels p = Pattern(w, h, 12);
  if (!fewColours)
    for (int y = 0; y < h; ++y)
      for (int x = w / 2; x < w; ++x) p[y * w + x] = ((x * 6) << 16) | ((y * 9) << 8) | ((x + y) * 3);
  // Binary PPM header: magic, width and height, maximum value; raw RGB bytes follow.
  std::string head = "P6\n41 27\n255\n";
  Bytes b(head.begin(), head.end());
  for (uint32_t c : p) b.insert(b.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
  WriteFile(path, b);
}

std::string Describe(const Bytes& f) {
  // Below 34 bytes the compression field at 30 cannot be read. A core header keeps its bit count
  // at 24 and has no compression field.
  if (f.size() < 34) return "short";
  uint32_t hs = Get32(f, 14);
  return "header " + std::to_string(hs) + " bits " + std::to_string(hs == 12 ? Get16(f, 24) : Get16(f, 28)) +
         " compression " + std::to_string(hs == 12 ? 0 : Get32(f, 30));
}
}  // namespace

TEST(BmpInterop, ReadsWhatImageMagickWrites) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick (/usr/bin/convert) is not installed";
  TempDir dir;
  WritePicture(dir / "few.ppm", true);
  WritePicture(dir / "many.ppm", false);
  struct Case {
    const char* src;
    const char* options;
    const char* out;
    int tolerance;
  } cases[] = {
      {"many", "", "BMP3:", 0},
      {"many", "", "BMP2:", 0},
      {"many", "", "BMP:", 0},
      {"few", "-type palette", "BMP3:", 0},
      {"few", "-type palette -compress RLE", "BMP3:", 0},
      {"few", "-type palette -compress RLE", "BMP:", 0},
      {"few", "-colors 12 -type palette", "BMP3:", 0},
      {"few", "-colors 12 -type palette -compress RLE", "BMP3:", 0},
      {"few", "-type palette", "BMP2:", 0},
      {"few", "-colors 12 -type palette", "BMP2:", 0},
      {"few", "-type bilevel", "BMP3:", 0},
      {"few", "-type bilevel", "BMP2:", 0},
      {"few", "-type grayscale", "BMP3:", 0},
      {"few", "-depth 4 -type palette", "BMP3:", 0},
      {"many", "-define bmp:subtype=RGB565", "BMP:", 7},
      {"many", "-define bmp:subtype=RGB555", "BMP:", 7},
      {"many", "-alpha set", "BMP:", 0},
      {"many", "-alpha set", "BMP3:", 0},
  };
  std::string script;
  std::vector<std::string> files;
  for (auto& c : cases) {
    files.push_back(dir / ("im" + std::to_string(files.size()) + ".bmp"));
    // One shell line converts every case, each call separated by ';'.
    script += std::string(kMagick) + " " + (dir / c.src) + ".ppm " + c.options + " " + c.out + files.back() + ";";
  }
  Shell(script);
  // Our decoding is compared with ImageMagick's own decoding of the same file, not with the source
  // picture, so colour reduction by the tool is not counted against the reader.
  std::vector<Pixels> theirs = ToolDecodeAll(false, files, dir / "");
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].options) + " " + cases[i].out);
    Bytes bytes = ReadFile(files[i]);
    SCOPED_TRACE(Describe(bytes));
    // The tool must have read the file, or there is nothing to compare against.
    ASSERT_EQ(theirs[i].size(), 41u * 27);
    Loaded ours(bytes);
    EXPECT_FALSE(ours.aborted);
    EXPECT_LE(MaxChannelDiff(ours.pixels(), theirs[i]), cases[i].tolerance);
  }
}

TEST(BmpInterop, ReadsWhatPillowWrites) {
  if (!HavePillow()) GTEST_SKIP() << "Pillow for /usr/bin/python3 is not installed";
  TempDir dir;
  WritePicture(dir / "src.ppm", false);
  const char* modes[] = {"im.convert('1')", "im.convert('L')", "im.quantize(256)",
                         "im.quantize(16)", "im.quantize(2)", "im", "im.convert('RGBA')",
                         "im.convert('P', palette=Image.ADAPTIVE, colors=4)"};
  // One run of Python writes every file; a second one decodes them.
  std::string cmd = std::string(kPython) + " -c \"import sys\nfrom PIL import Image\n"
                    "im = Image.open(sys.argv[1])\n";
  std::vector<std::string> files;
  for (const char* m : modes) {
    files.push_back(dir / ("pil" + std::to_string(files.size()) + ".bmp"));
    cmd += std::string("(") + m + ").save('" + files.back() + "')\n";
  }
  // The source PPM becomes sys.argv[1] for the program above.
  cmd += "\" '" + (dir / "src.ppm") + "'";
  ASSERT_TRUE(Shell(cmd));
  std::vector<Pixels> theirs = ToolDecodeAll(true, files, dir / "");
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(modes[i]);
    Bytes bytes = ReadFile(files[i]);
    SCOPED_TRACE(Describe(bytes));
    ASSERT_EQ(theirs[i].size(), 41u * 27);
    Loaded ours(bytes);
    EXPECT_FALSE(ours.aborted);
    // Pillow's decoding of each file must match ours exactly.
    EXPECT_EQ(MaxChannelDiff(ours.pixels(), theirs[i]), 0);
  }
}

TEST(BmpInterop, ToolsReadWhatWeWrite) {
  const bool im = HaveMagick(), pil = HavePillow();
  if (!im && !pil) GTEST_SKIP() << "neither ImageMagick nor Pillow is installed";
  TempDir dir;
  struct Variant {
    int bps, spp;
    TIOBmpVersion version;
    TIOBmpCompression comp;
    bool twoColours;
  } variants[] = {
      {8, 3, iobvWindows3, iobcUncompressed, false}, {8, 3, iobvOS2v1, iobcUncompressed, false},
      {8, 3, iobvOS2v2, iobcUncompressed, false},    {8, 1, iobvWindows3, iobcUncompressed, false},
      {8, 1, iobvWindows3, iobcRLE, false},          {8, 1, iobvOS2v2, iobcRLE, false},
      {8, 1, iobvOS2v1, iobcUncompressed, false},    {8, 1, iobvOS2v2, iobcUncompressed, false},
      {4, 1, iobvWindows3, iobcUncompressed, false}, {4, 1, iobvOS2v2, iobcUncompressed, false},
      {4, 1, iobvWindows3, iobcRLE, false},          {4, 1, iobvOS2v1, iobcUncompressed, false},
      {1, 1, iobvWindows3, iobcUncompressed, true},  {1, 1, iobvOS2v1, iobcUncompressed, true},
      {1, 1, iobvWindows3, iobcUncompressed, false},
  };
  // Write every file first, then let each tool decode them all in one run.
  struct Written {
    const Variant* v;
    int w, h;
    Pixels want;
    std::string file, what;
  };
  std::vector<Written> written;
  for (auto& v : variants)
    for (auto [w, h] : {std::pair{37, 23}, std::pair{1, 1}, std::pair{300, 5}}) {
      Pixels src = Pattern(w, h, v.twoColours ? 2 : 16);
      if (v.twoColours)
        for (auto& c : src) c = c ? 0xF0E010 : 0x102030;
      TPvBitmap img;
      FillImage(img, w, h, src);
      TIOParams params;
      SetWriteFields(params, v);
      Bytes bytes = Write(img, params);
      std::string file = dir / ("ours" + std::to_string(written.size()) + ".bmp");
      WriteFile(file, bytes);
      const std::string what = Describe(bytes) + " " + std::to_string(w) + "x" + std::to_string(h);
      // What the file should show: the picture itself, except that a picture without
      // exactly two colours becomes black and white in a 1-bit file.
      Loaded ours(bytes);
      // The file must show the source itself except in 1-bit files. There, only a picture of
      // exactly two colours survives; a 1 x 1 has just one colour, so its expected pixels are
      // whatever our reader gets back from the file.
      const bool exact = v.bps != 1 || (v.twoColours && w * h > 1);
      if (v.bps != 1) {
        EXPECT_EQ(ours.pixels(), src) << what;
      }
      written.push_back({&v, w, h, exact ? src : ours.pixels(), file, what});
    }
  std::vector<std::string> files;
  for (auto& f : written) files.push_back(f.file);
  // Index 0 holds ImageMagick results, index 1 Pillow; a slot stays empty when that tool is
  // absent.
  std::vector<Pixels> byTool[2];
  if (im) byTool[0] = ToolDecodeAll(false, files, dir / "");
  if (pil) byTool[1] = ToolDecodeAll(true, files, dir / "");
  for (size_t i = 0; i < written.size(); ++i) {
    const Written& f = written[i];
    SCOPED_TRACE(f.what);
    // Known faults of the tools: ImageMagick 6 takes the palette of a 64-byte header as
    // 3-byte entries; Pillow 9.4 decodes RLE4 wrongly.
    const bool wrong[2] = {f.v->version == iobvOS2v2 && f.v->bps <= 8 && f.v->spp == 1,
                           f.v->bps == 4 && f.v->comp == iobcRLE};
    int decoders = 0;
    for (int t : {0, 1}) {
      if (byTool[t].empty() || wrong[t]) continue;
      const char* tool = t ? "Pillow" : "ImageMagick";
      // A wrong pixel count means the tool produced no usable output for this file.
      if (byTool[t][i].size() != static_cast<size_t>(f.w) * f.h) {
        ADD_FAILURE() << tool << " cannot read it";
        continue;
      }
      ++decoders;
      EXPECT_EQ(MaxChannelDiff(byTool[t][i], f.want), 0) << tool;
    }
    // At least one tool must have checked each file.
    EXPECT_GT(decoders, 0);
  }
}

namespace {
// Packs each word as four little-endian bytes, the form of mask fields.
Bytes Le32s(std::initializer_list<uint32_t> v) {
  Bytes b;
  for (uint32_t x : v) Put32(b, x);
  return b;
}
}  // namespace

TEST(BmpRead, BitFieldsTwoBitAndEmbeddedStreams) {
  // 32-bit pixels through their masks, in a 40-byte header (masks after it) and in a V5
  // header (alpha mask too).
  struct Case {
    const char* name;
    BmpFields fields;
    // Traces: A4R4G4B4 bytes 0x21, 0x83 form 0x8321, so alpha 8, red 3, green 2, blue 1. Each
    // nibble is doubled, giving 0x332211 with alpha 0x88. A1R5G5B5 0xFC00 has the alpha bit and
    // red 31. The 2-bit byte 0x1B reads as indices 0, 1, 2, 3, and 0x40 gives index 1.
    Pixels want;
    // Alpha of each pixel in row 0. In the V5 BGRA case, bytes 3, 2, 1, 0x80 form 0x80010203, so
    // the alpha is 0x80.
    std::vector<int> alpha;  // empty: no alpha channel
  } cases[] = {
      {"RGBA bytes, masks after a 40-byte header",
       {.width = 2, .height = 1, .bitCount = 32, .compression = 3,
        .afterHeader = Le32s({0x000000FF, 0x0000FF00, 0x00FF0000}), .pixels = {10, 20, 30, 0, 40, 50, 60, 0}},
       {0x0A141E, 0x28323C}, {}},
      {"BGRA with its alpha mask in a V5 header",
       {.headerSize = 124, .width = 2, .height = 1, .bitCount = 32, .compression = 3,
        .headerTail = Le32s({0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}),
        .pixels = {3, 2, 1, 0x80, 6, 5, 4, 0xFF}},
       {0x010203, 0x040506}, {0x80, 0xFF}},
      {"an alpha mask over zero alpha everywhere is opaque",
       {.headerSize = 124, .width = 1, .height = 1, .bitCount = 32, .compression = 3,
        .headerTail = Le32s({0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}), .pixels = {3, 2, 1, 0}},
       {0x010203}, {}},
      // 16-bit pixels with an alpha field: A4R4G4B4 (4 bits widened by repetition: 0x8 is
      // 0x88) and A1R5G5B5; the row of two pixels is padded to 4 bytes.
      {"A4R4G4B4 in a V5 header",
       {.headerSize = 124, .width = 2, .height = 1, .bitCount = 16, .compression = 3,
        .headerTail = Le32s({0x0F00, 0x00F0, 0x000F, 0xF000}), .pixels = {0x21, 0x83, 0x56, 0xF4}},
       {0x332211, 0x445566}, {0x88, 0xFF}},
      {"A1R5G5B5 in a V5 header",
       {.headerSize = 124, .width = 2, .height = 1, .bitCount = 16, .compression = 3,
        .headerTail = Le32s({0x7C00, 0x03E0, 0x001F, 0x8000}), .pixels = {0x1F, 0x00, 0x00, 0xFC}},
       {0x0000FF, 0xFF0000}, {0x00, 0xFF}},
      {"2-bit palette",
       {.width = 5, .height = 1, .bitCount = 2, .coloursUsed = 4, .palette = {0xFF0000, 0x00FF00, 0x0000FF, 0x123456},
        .pixels = {0x1B, 0x40, 0, 0}},
       {0xFF0000, 0x00FF00, 0x0000FF, 0x123456, 0x00FF00}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l(MakeBmp(c.fields));
    ASSERT_FALSE(l.aborted);
    EXPECT_EQ(l.pixels(), c.want);
    // An alpha channel exists exactly when the case expects one, so alpha that is zero everywhere
    // is dropped.
    ASSERT_EQ(l.image.HasAlphaChannel(), !c.alpha.empty());
    for (size_t x = 0; x < c.alpha.size(); ++x)
      EXPECT_EQ(l.image.AlphaChannel()->Scanline(0)[x], c.alpha[x]);
    // What the writers look at before they keep transparency.
    if (!c.alpha.empty()) {
      EXPECT_TRUE(PvHasTransparency(l.image));
    }
  }

  // Compression 4 and 5: a whole JPEG or PNG stream as the pixel data.
  // A smooth picture, so that the JPEG stream stays close to it.
  Pixels smooth;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      // v runs from 40 to 250, so v, v / 2 and 255 - v all stay inside one byte.
      const uint32_t v = static_cast<uint32_t>(40 + x * 20 + y * 10);
      smooth.push_back((v << 16) | ((v / 2) << 8) | (255 - v));
    }
  TPvBitmap pic;
  FillImage(pic, 8, 8, smooth);
  for (bool jpeg : {false, true}) {
    SCOPED_TRACE(jpeg ? "JPEG" : "PNG");
    TMemoryStream s;
    TIOParams p;
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 3;
    TProgressRec progress;
    if (jpeg) {
      p.JpegQuality = 100;
      WriteJpegStream(s, pic, p, progress);
    } else {
      WritePngStream(s, pic, p, nullptr, progress);
    }
    // Bit count 0 with compression 4 (JPEG) or 5 (PNG). The pixel data are the whole embedded
    // stream.
    Loaded l(MakeBmp({.width = 8, .height = 8, .bitCount = 0, .compression = jpeg ? 4u : 5u, .pixels = s.Data()}));
    ASSERT_FALSE(l.aborted);
    const Pixels got = l.pixels(), want = ImagePixels(pic);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
      for (int sh : {0, 8, 16})
        EXPECT_NEAR(static_cast<int>((got[i] >> sh) & 255), static_cast<int>((want[i] >> sh) & 255), jpeg ? 32 : 0);  // JPEG: chroma subsampling
  }
}

TEST(BmpRead, UndecodedFilesFailWithTheirReason) {
  // Combinations the reader does not decode: RLE8 coding on 24-bit, compression 9, bit count 3,
  // and RLE4 coding on 16-bit.
  struct Case { uint16_t bitCount; uint32_t compression; } cases[] = {{24, 1}, {8, 9}, {3, 0}, {16, 2}};
  for (const auto& c : cases) {
    const Bytes f = MakeBmp({.width = 2, .height = 1, .bitCount = c.bitCount, .compression = c.compression,
                             .pixels = Bytes(16, 0xFF)});
    TMemoryStream s(f.data(), f.size());
    TPvBitmap img;
    TIOParams params;
    bool aborted = false;
    TProgressRec p;
    p.AbortedRef = &aborted;
    std::string reason;
    // The last argument receives the text that explains the abort.
    ReadBMP(s, img, params, static_cast<int64_t>(f.size()), false, false, p, &reason);
    EXPECT_TRUE(aborted) << c.bitCount << "/" << c.compression;
    // The text must name the compression value from the header.
    EXPECT_NE(reason.find("compression " + std::to_string(c.compression)), std::string::npos) << reason;
  }
}

// Masks and palettes that do not fit before the pixel data, bit-field masks at the edges of
// the pixel word.
TEST(BmpRead, MasksAndPalettesAgainstThePixelData) {
  const uint32_t R = 0xFF0000, G = 0x00FF00, B = 0x0000FF, K = 0x000000, W = 0xFFFFFF;
  struct Case {
    const char* name;
    BmpFields fields;
    Pixels want;
    TPvPixelFormat pf;
    // Traces: the core 8-bit case implies 256 colours but only two fit, so indices 1 and 2 give B
    // and then R from entry 0. In the compression 6 case, 0xF84F holds red 8, green 4 and blue 15,
    // giving 0x8844FF. A mask of 0x1F800 keeps only 0xF800 under a 16-bit pixel. For the word
    // 0x89ABCDEF: a 32-bit red field keeps its top byte 0x89, and the single bit 31 for green is
    // set, giving 0xFF. In the last case the split red mask 0xF0F0 uses its low run, the 0xE
    // nibble of 0xEF, widened to 0xEE.
    int colourMapCount;  // -1: not checked
  } cases[] = {
      // The pixel offset leaves room for part of the palette only: the rest is not taken
      // from the pixel bytes, indices past it take entry 0.
      {"8-bit, four colours claimed, room for two",
       {.width = 3, .height = 1, .bitCount = 8, .coloursUsed = 4, .palette = {G, B}, .pixels = {0, 1, 3, 0}},
       {G, B, G}, pv24RGB, 2},
      {"core header, 256 colours implied, room for two",
       {.headerSize = 12, .width = 2, .height = 1, .bitCount = 8, .palette = {R, B}, .pixels = {1, 2, 0, 0}},
       {B, R}, pv24RGB, 2},
      {"1-bit without room for a palette stays black and white",
       {.width = 2, .height = 1, .bitCount = 1, .pixels = {0x80, 0, 0, 0}}, {W, K}, pv1g, 0},
      // Bit-field files whose masks would have to come out of the pixel data get the masks
      // of uncompressed pixels.
      {"16-bit bit fields without room for masks: 5-5-5",
       {.width = 1, .height = 1, .bitCount = 16, .compression = 3, .pixels = {0xFF, 0x7F, 0, 0}}, {W}, pv24RGB, -1},
      {"32-bit bit fields without room for masks: 8-8-8",
       {.width = 1, .height = 1, .bitCount = 32, .compression = 3, .pixels = {1, 2, 3, 4}}, {0x030201}, pv24RGB, -1},
      {"16-bit, compression 6, four masks after the header",
       {.width = 1, .height = 1, .bitCount = 16, .compression = 6,
        .afterHeader = Le32s({0x0F00, 0x00F0, 0x000F, 0xF000}), .pixels = {0x4F, 0xF8, 0, 0}},
       {0x8844FF}, pv24RGB, -1},
      {"16-bit mask bits above the pixel's 16 are dropped",
       {.width = 1, .height = 1, .bitCount = 16, .compression = 3,
        .afterHeader = Le32s({0x1F800, 0x07E0, 0x001F}), .pixels = {0xFF, 0xFF, 0, 0}},
       {W}, pv24RGB, -1},
      {"core header, 16-bit: 5-5-5",
       {.headerSize = 12, .width = 1, .height = 1, .bitCount = 16, .pixels = {0x1F, 0x7C, 0, 0}}, {0xFF00FF}, pv24RGB, -1},
      // Fields of 32, 1 and 0 bits, at shift 0 and 31; the lowest run of a split mask.
      {"32-bit masks of 32, 1 and 0 bits",
       {.width = 1, .height = 1, .bitCount = 32, .compression = 3,
        .afterHeader = Le32s({0xFFFFFFFF, 0x80000000, 0}), .pixels = {0xEF, 0xCD, 0xAB, 0x89}},
       {0x89FF00}, pv24RGB, -1},
      {"32-bit masks: split, bit 0, top 24 bits",
       {.width = 1, .height = 1, .bitCount = 32, .compression = 3,
        .afterHeader = Le32s({0x0000F0F0, 0x00000001, 0xFFFFFF00}), .pixels = {0xEF, 0xCD, 0xAB, 0x89}},
       {0xEEFF89}, pv24RGB, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l(MakeBmp(c.fields));
    ASSERT_FALSE(l.aborted);
    // A 1-bit file with no palette stays pv1g and black and white; 0x80 makes pixel 0 white.
    EXPECT_EQ(l.image.PixelFormat(), c.pf);
    EXPECT_EQ(l.pixels(), c.want);
    if (c.colourMapCount >= 0) {
      EXPECT_EQ(l.params.ColorMapCount, c.colourMapCount);
    }
  }
}

// A PNG stream inside a BMP file keeps its alpha.
TEST(BmpRead, EmbeddedPngKeepsItsAlpha) {
  TPvBitmap pic;
  FillImage(pic, 3, 1, {0xFF0000, 0x00FF00, 0x0000FF});
  TPvMask mask;
  // An 8-bit mask gives the three pixels alpha 0, 128 and 255.
  mask.Allocate(3, 1, 8);
  const int alpha[3] = {0, 128, 255};
  for (int x = 0; x < 3; ++x) mask.SetPixel(x, 0, alpha[x]);
  TMemoryStream s;
  TIOParams p;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 3;
  TProgressRec progress;
  WritePngStream(s, pic, p, &mask, progress);
  Loaded l(MakeBmp({.width = 3, .height = 1, .bitCount = 0, .compression = 5, .pixels = s.Data()}));
  ASSERT_FALSE(l.aborted);
  // Colour is kept even where alpha is 0.
  EXPECT_EQ(l.pixels(), (Pixels{0xFF0000, 0x00FF00, 0x0000FF}));
  ASSERT_TRUE(l.image.HasAlphaChannel());
  for (int x = 0; x < 3; ++x) EXPECT_EQ(l.image.AlphaChannel()->Scanline(0)[x], alpha[x]) << x;
}
