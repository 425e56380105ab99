/*
 * Tests the Targa reader and writer using files assembled byte by byte with MakeTga, decoded
 * through Read, and images written with Write and read back. The case tables cover every image
 * type and depth, both origins, run-length packets across rows, the extension area, broken or cut
 * files, the row coder, a round trip for each write depth, and the header probe. The interop tests
 * compare against external tools and are skipped when Pillow is missing.
 */
#include "formats/targa/targa.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

// A Targa file put together field by field.
struct TgaFields {
  // The defaults describe a 1x1, uncompressed, 24-bit, top-left image without a map; each case
  // changes only the fields it tests.
  uint8_t mapType = 0, type = 2;
  uint16_t mapFirst = 0, mapLength = 0;
  uint8_t mapBits = 0;
  uint16_t w = 1, h = 1;
  uint8_t depth = 24, descriptor = 0x20;
  std::string id = {};
  Bytes map = {};
  Bytes data = {};
  Bytes extension = {};  // 495 bytes, or empty; with it (or footer set) the version-2 footer
  bool footer = false;
};

// Lays out header, ID, map and data in that order, then the optional extension area and footer;
// the origin fields stay zero. With footer set but no extension area, the footer's offset is 0,
// which the reader takes as having no extension area.
Bytes MakeTga(const TgaFields& f) {
  Bytes b(18, 0);
  // The ID length is the string's byte count, so an ID with an embedded zero, such as "pic\0", is
  // stored in full.
  b[0] = static_cast<uint8_t>(f.id.size());
  b[1] = f.mapType;
  b[2] = f.type;
  PutLE16(&b[3], f.mapFirst);
  PutLE16(&b[5], f.mapLength);
  b[7] = f.mapBits;
  PutLE16(&b[12], f.w);
  PutLE16(&b[14], f.h);
  b[16] = f.depth;
  b[17] = f.descriptor;
  for (char c : f.id) b.push_back(static_cast<uint8_t>(c));
  for (const Bytes* part : {&f.map, &f.data})
    for (uint8_t v : *part) b.push_back(v);
  if (!f.extension.empty() || f.footer) {
    const size_t ext = f.extension.empty() ? 0 : b.size();
    b.insert(b.end(), f.extension.begin(), f.extension.end());
    Bytes foot(26, 0);
    PutLE32(&foot[0], static_cast<uint32_t>(ext));
    std::memcpy(&foot[8], "TRUEVISION-XFILE.", 18);
    b.insert(b.end(), foot.begin(), foot.end());
  }
  return b;
}

struct Decoded {
  TPvBitmap image;
  TIOParams params;
  std::unique_ptr<TPvMask> mask;
  bool aborted = false;
};

// The progress record writes its abort flag into d.aborted, so a refused header shows up as
// aborted being true.
void Read(const Bytes& bytes, Decoded& d) {
  TMemoryStream s(bytes.data(), bytes.size());
  TProgressRec progress;
  progress.AbortedRef = &d.aborted;
  ReadTGA(s, d.image, d.params, false, d.mask, false, progress);
}


// Row-major values; the vector is empty when there is no mask, so an empty expectation means no
// mask was made.
std::vector<int> MaskValues(const TPvMask* m) {
  std::vector<int> v;
  if (!m) return v;
  for (int y = 0; y < m->Height; ++y)
    for (int x = 0; x < m->Width; ++x) v.push_back(m->GetPixel(x, y));
  return v;
}

Bytes Write(TPvBitmap& image, TIOParams& params, const TPvMask* mask = nullptr) {
  TMemoryStream s;
  bool aborted = false;
  TProgressRec progress;
  progress.AbortedRef = &aborted;
  WriteTGA(s, image, params, mask, progress);
  // Every write in these tests is expected to finish without aborting.
  EXPECT_FALSE(aborted);
  return s.Data();
}

}  // namespace

TEST(TgaRead, TypesDepthsAndOrigins) {
  struct Case {
    const char* name;
    TgaFields f;
    TPvPixelFormat pf;
    std::vector<uint32_t> want;
    std::vector<int> alpha;  // empty: no mask
  };
  // The expected values list a pixel's three stored bytes last to first, so data 1,2,3 is
  // 0x030201. In the 16-bit case 0xFC1F splits into red 11111, green 00000 and blue 11111. In the
  // map case index 2 is set and index 1 keeps the cube colour 0x1C1C7C.
  const Case cases[] = {
      {"24 bits, bottom-left: the first stored row is the last", {.w = 1, .h = 2, .descriptor = 0, .data = {1, 2, 3, 4, 5, 6}},
       pv24RGB, {0x060504, 0x030201}, {}},
      {"24 bits, top-left", {.w = 1, .h = 2, .data = {1, 2, 3, 4, 5, 6}}, pv24RGB, {0x030201, 0x060504}, {}},
      {"right to left", {.w = 2, .descriptor = 0x30, .data = {1, 2, 3, 4, 5, 6}}, pv24RGB, {0x060504, 0x030201}, {}},
      {"16 bits: 5-5-5, the top bit ignored", {.depth = 16, .data = {0x1F, 0xFC}}, pv24RGB, {0xFF00FF}, {}},
      {"16 bits: levels widen by repetition (16 is 132)", {.w = 2, .depth = 16, .data = {0x10, 0x00, 0x01, 0x40}},
       pv24RGB, {0x000084, 0x840008}, {}},
      {"32 bits with 8 alpha bits", {.w = 2, .depth = 32, .descriptor = 0x28, .data = {1, 2, 3, 0, 4, 5, 6, 200}},
       pv24RGB, {0x030201, 0x060504}, {0, 200}},
      {"32 bits without alpha bits", {.depth = 32, .data = {1, 2, 3, 0}}, pv24RGB, {0x030201}, {}},
      {"8-bit map from index 2, cube colours before it",
       {.mapType = 1, .type = 1, .mapFirst = 2, .mapLength = 1, .mapBits = 24, .w = 2, .depth = 8, .map = {1, 2, 3}, .data = {2, 1}},
       pv24RGB, {0x030201, 0x1C1C7C}, {}},
      {"16-bit map entries", {.mapType = 1, .type = 1, .mapLength = 1, .mapBits = 16, .depth = 8, .map = {0xE0, 0x03}, .data = {0}},
       pv24RGB, {0x00FF00}, {}},
      {"32-bit map entries", {.mapType = 1, .type = 1, .mapLength = 1, .mapBits = 32, .depth = 8, .map = {7, 8, 9, 0}, .data = {0}},
       pv24RGB, {0x090807}, {}},
      {"8-bit gray", {.type = 3, .w = 2, .depth = 8, .data = {0, 77}}, pv24RGB, {0, 0x4D4D4D}, {}},
      {"16-bit gray with alpha", {.type = 3, .depth = 16, .descriptor = 0x28, .data = {90, 30}}, pv24RGB, {0x5A5A5A}, {30}},
      {"1 bit: set bits white", {.type = 3, .w = 3, .depth = 1, .data = {0xA0}}, pv1g, {0xFFFFFF, 0, 0xFFFFFF}, {}},
      {"4 bits: high nibble first",
       {.mapType = 1, .type = 1, .mapLength = 2, .mapBits = 24, .w = 3, .depth = 4, .map = {0, 0, 0, 9, 9, 9}, .data = {0x10, 0x10}},
       pv24RGB, {0x090909, 0, 0x090909}, {}},
      {"RLE: 0x83 gives four equal pixels", {.type = 10, .w = 4, .data = {0x83, 1, 2, 3}}, pv24RGB,
       {0x030201, 0x030201, 0x030201, 0x030201}, {}},
      {"RLE packets cross rows", {.type = 10, .w = 2, .h = 2, .data = {0x82, 1, 2, 3, 0x00, 4, 5, 6}}, pv24RGB,
       {0x030201, 0x030201, 0x030201, 0x060504}, {}},
      {"RLE colour-mapped and gray",
       {.mapType = 1, .type = 9, .mapLength = 1, .mapBits = 24, .w = 3, .depth = 8, .map = {5, 5, 5}, .data = {0x01, 0, 0, 0x00, 0}},
       pv24RGB, {0x050505, 0x050505, 0x050505}, {}},
      {"RLE 32 bits keeps the run's alpha", {.type = 10, .w = 2, .depth = 32, .descriptor = 0x28, .data = {0x81, 1, 2, 3, 9}},
       pv24RGB, {0x030201, 0x030201}, {9, 9}},
      {"RLE data past the image is left out", {.type = 11, .w = 1, .depth = 8, .data = {0xFF, 7, 0xFF, 8}}, pv24RGB,
       {0x070707}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d;
    // Each case gets a new Decoded, so no mask or record value carries over from the previous
    // case.
    Read(MakeTga(c.f), d);
    ASSERT_FALSE(d.aborted);
    EXPECT_EQ(d.image.PixelFormat(), c.pf);
    EXPECT_EQ(PixelsRGB(d.image), c.want);
    EXPECT_EQ(MaskValues(d.mask.get()), c.alpha);
  }
}

TEST(TgaRead, RecordFromHeaderIdAndExtensionArea) {
  Bytes ext(495, 0);
  PutLE16(&ext[0], 495);
  std::memcpy(&ext[2], "An Author", 9);
  // The month comes first, matching the order of the area's fields.
  const uint16_t when[] = {2, 29, 2024, 13, 14, 15};  // 29 February 2024, 13:14:15
  for (int i = 0; i < 6; ++i) PutLE16(&ext[367 + 2 * i], when[i]);
  std::memcpy(&ext[379], "Job", 3);
  ext[471] = 10;
  ext[472] = 20;
  ext[473] = 30;
  // These ratios decode as 3/2 = 1.5 for aspect and 18/10 = 1.8 for gamma.
  PutLE16(&ext[474], 3);
  PutLE16(&ext[476], 2);
  PutLE16(&ext[478], 18);
  PutLE16(&ext[480], 10);
  TgaFields f{.type = 10, .w = 2, .id = std::string("pic\0", 4), .data = {0x81, 1, 2, 3}, .extension = ext};
  Decoded d;
  // Set beforehand to show that a true-colour file leaves it alone.
  d.params.TgaGrayLevel = true;
  Read(MakeTga(f), d);
  ASSERT_FALSE(d.aborted);
  EXPECT_EQ(d.params.TgaDescription, "pic");
  EXPECT_EQ(d.params.TgaAuthor, "An Author");
  EXPECT_EQ(d.params.TgaImageName, "Job");
  EXPECT_EQ(d.params.TgaBackground, MakeRGB(10, 20, 30));
  EXPECT_DOUBLE_EQ(d.params.TgaAspectRatio, 1.5);
  EXPECT_DOUBLE_EQ(d.params.TgaGamma, 1.8);
  EXPECT_TRUE(d.params.TgaCompressed);
  EXPECT_TRUE(d.params.TgaGrayLevel);  // unchanged by a true-colour file
  int y, mo, da, h, mi, s;
  FieldsFromDate(d.params.TgaDate, y, mo, da, h, mi, s);
  EXPECT_EQ(std::vector<int>({y, mo, da, h, mi, s}), std::vector<int>({2024, 2, 29, 13, 14, 15}));
  EXPECT_EQ(d.params.BitsPerSample, 8);
  EXPECT_EQ(d.params.SamplesPerPixel, 3);

  // An impossible date keeps today; a file without footer gets the defaults back.
  PutLE16(&ext[369], 30);
  f.extension = ext;
  Decoded bad;
  Read(MakeTga(f), bad);
  EXPECT_DOUBLE_EQ(bad.params.TgaDate, CurrentDate());
  f.extension.clear();
  // Reuses d, so the defaults can only come from ResetExtensionParams and not from a new record.
  Read(MakeTga(f), d);
  EXPECT_DOUBLE_EQ(d.params.TgaAspectRatio, 1.0);
  EXPECT_DOUBLE_EQ(d.params.TgaGamma, 2.2);
  EXPECT_EQ(d.params.TgaAuthor, "");
  EXPECT_DOUBLE_EQ(d.params.TgaDate, CurrentDate());
}

TEST(TgaRead, HostileFiles) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool aborted;
  };
  // A refused header aborts; data cut short, and a footer that points nowhere, still load.
  const Case cases[] = {
      {"image type 4", MakeTga({.type = 4, .data = {1, 2, 3}}), true},
      {"depth 7", MakeTga({.depth = 7, .data = {1}}), true},
      {"zero height", MakeTga({.h = 0}), true},
      {"60000 x 60000 in a small file", MakeTga({.type = 10, .w = 60000, .h = 60000, .data = {0xFF, 1, 2, 3}}), true},
      {"colour map past the end", MakeTga({.mapType = 1, .type = 1, .mapLength = 256, .mapBits = 24, .depth = 8, .map = {1, 2, 3}}), true},
      {"the header cut", Bytes{0, 0, 2, 0}, true},
      {"pixel data cut: loads", MakeTga({.w = 2, .h = 2, .data = {1, 2, 3, 4, 5, 6, 7}}), false},
      {"RLE packet cut: loads", MakeTga({.type = 10, .w = 2, .h = 2, .data = {0x03, 1, 2, 3}}), false},
      {"footer pointing past the end", [] {
         Bytes b = MakeTga({.data = {1, 2, 3}, .footer = true});
         // Overwrites the footer's first four bytes, its extension offset, with a value past the
         // end.
         PutLE32(&b[b.size() - 26], 0xFFFFFFF0u);
         return b;
       }(), false},
  };
  for (const Case& c : cases) {
    Decoded d;
    Read(c.bytes, d);
    EXPECT_EQ(d.aborted, c.aborted) << c.name;
  }
  Decoded cut;
  // A bottom-up 2x2 file with one byte missing: the first stored row fills the bottom row, and the
  // cut second row leaves the top row black.
  Read(MakeTga({.w = 2, .h = 2, .descriptor = 0, .data = {1, 2, 3, 4, 5, 6, 7}}), cut);
  EXPECT_EQ(PixelsRGB(cut.image), (std::vector<uint32_t>{0, 0, 0x030201, 0x060504}));
}

TEST(TgaWrite, RunLengthRows) {
  struct Case {
    Bytes px;
    int bpp;
    Bytes want;
  };
  Bytes equal200;
  for (int i = 0; i < 200; ++i) equal200.insert(equal200.end(), {1, 2, 3});
  // 0xC7 is 0x80 | 71, a run of 72, the 200 - 128 pixels left after the first full run.
  const Case cases[] = {
      {equal200, 3, {0xFF, 1, 2, 3, 0xC7, 1, 2, 3}},
      {{'A', 'B', 'B', 'C'}, 1, {0x00, 'A', 0x81, 'B', 0x00, 'C'}},
      {{1, 2, 3, 4, 4}, 1, {0x02, 1, 2, 3, 0x81, 4}},
      {{7}, 1, {0x00, 7}},
  };
  for (const Case& c : cases) {
    Bytes out;
    EncodeTgaRow(c.px.data(), static_cast<int32_t>(c.px.size() / c.bpp), c.bpp, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(TgaWrite, DefaultLayoutAndAlpha) {
  TPvBitmap img;
  img.Allocate(3, 2, pv24RGB);
  img.Fill(0);
  TIOParams params;
  params.TgaAspectRatio = 1.5;
  params.TgaBackground = MakeRGB(10, 20, 30);
  // A default TIOParams asks for run-length coding, which gives type 10; the single ID byte is the
  // zero after an empty description.
  Bytes out = Write(img, params);
  EXPECT_EQ(out[0], 1);    // the ID: one zero byte
  EXPECT_EQ(out[2], 10);   // run-length true colour
  EXPECT_EQ(out[16], 24);
  EXPECT_EQ(out[17], 0x20);
  EXPECT_EQ(out[18], 0);
  ASSERT_GE(out.size(), 26u + 495u);
  EXPECT_EQ(std::string(out.end() - 18, out.end()), std::string("TRUEVISION-XFILE.\0", 18));
  const size_t ext = GetLE32(&out[out.size() - 26]);
  ASSERT_EQ(ext + 495 + 26, out.size());
  EXPECT_EQ(GetLE16(&out[ext]), 495);
  EXPECT_EQ(GetLE16(&out[ext + 474]), 15000);
  EXPECT_EQ(GetLE16(&out[ext + 476]), 10000);
  // Byte 470 is still zero padding, and bytes 471 to 473 hold the background colour.
  EXPECT_EQ(Bytes(&out[ext + 470], &out[ext + 474]), (Bytes{0, 10, 20, 30}));

  TPvMask mask;
  mask.Allocate(3, 2, 8);
  mask.Fill(255);
  // A mask that is not full turns the image into raw 32-bit data with 8 attribute bits.
  mask.Full = false;
  mask.Scanline(1)[2] = 7;
  out = Write(img, params, &mask);
  EXPECT_EQ(out[2], 2);
  EXPECT_EQ(out[16], 32);
  EXPECT_EQ(out[17], 0x28);
  Decoded back;
  Read(out, back);
  // The single 7 is at x=2 of row 1, the last position in row-major order.
  EXPECT_EQ(MaskValues(back.mask.get()), (std::vector<int>{255, 255, 255, 255, 255, 7}));
}

TEST(TgaWrite, EveryDepthRoundTrips) {
  struct Case {
    const char* name;
    int bps, spp;
    bool grayLevel, compressed, withMask;
    TPvPixelFormat pf;
    int colours;  // 0: any; -1: gray
    uint8_t type, depth;
  };
  const Case cases[] = {
      // Black and white: 8-bit grey levels, which every Targa reader takes (few take 1 bit).
      {"1 bit", 1, 1, false, true, false, pv1g, 0, 11, 8},
      // A 1-bit Targa has no colour map, and no other reader takes 4-bit indices.
      {"1-bit record, two other colours: mapped", 1, 1, false, false, false, pv24RGB, 2, 1, 8},
      {"4-bit record: 8-bit indices, RLE", 4, 1, false, true, false, pv24RGB, 16, 9, 8},
      {"8 bits mapped, RLE", 8, 1, false, true, false, pv24RGB, 250, 9, 8},
      {"8 bits mapped, raw", 8, 1, false, false, false, pv24RGB, 250, 1, 8},
      {"8 bits gray, RLE", 8, 1, true, true, false, pv24RGB, -1, 11, 8},
      {"gray record, colour picture: mapped", 8, 1, true, false, false, pv24RGB, 100, 1, 8},
      {"24 bits RLE", 8, 3, false, true, false, pv24RGB, 0, 10, 24},
      {"24 bits raw", 8, 3, false, false, false, pv24RGB, 0, 2, 24},
      {"32 bits with alpha whatever the record", 8, 1, false, true, true, pv24RGB, 0, 2, 32},
  };
  for (const Case& c : cases) {
    // The widths include 113 with a height of 157, so rows exceed a 128-pixel packet and the total
    // crosses packet boundaries.
    for (int w : {1, 2, 3, 5, 9, 113}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(w));
      const int h = w == 113 ? 157 : 2;
      TPvBitmap src;
      src.Allocate(w, h, c.pf);
      TPvMask mask;
      mask.Allocate(w, h, 8);
      mask.Full = false;
      for (int y = 0; y < h; ++y) {
        uint8_t* row = src.Scanline(y);
        // The mask values depend on x and y, so a mask flipped or shifted on the way back would
        // not match.
        for (int x = 0; x < w; ++x) mask.Scanline(y)[x] = static_cast<uint8_t>(x * 3 + y);
        if (c.pf == pv1g) {
          // 1-bit rows are filled with arbitrary byte patterns, which makes the picture black and
          // white by construction.
          for (int i = 0; i < src.RowLen(); ++i) row[i] = static_cast<uint8_t>(i * 37 + y * 11);
          continue;
        }
        auto* px = reinterpret_cast<TPvRGB*>(row);
        for (int x = 0; x < w; ++x) {
          // With a positive colours value, k cycles through that many values so that the picture
          // fits the palette; a negative value makes equal channels, that is a gray picture.
          const int k = c.colours > 0 ? (x / 2 + y * 3) % c.colours : x * 5 + y;
          px[x] = c.colours < 0 ? MakeRGB(k, k, k) : MakeRGB(k * 7, k * 13, k * 3);
        }
      }
      TIOParams params;
      params.BitsPerSample = c.bps;
      params.SamplesPerPixel = c.spp;
      params.TgaGrayLevel = c.grayLevel;
      params.TgaCompressed = c.compressed;
      const Bytes out = Write(src, params, c.withMask ? &mask : nullptr);
      EXPECT_EQ(out[2], c.type);
      EXPECT_EQ(out[16], c.depth);
      Decoded back;
      Read(out, back);
      ASSERT_FALSE(back.aborted);
      EXPECT_EQ(PixelsRGB(back.image), PixelsRGB(src));
      if (c.withMask) {
        EXPECT_EQ(MaskValues(back.mask.get()), MaskValues(&mask));
      }
    }
  }
}

TEST(TgaWrite, DatesAndExtensionTextsSurviveARoundTrip) {
  double date;
  // 23:59:58 is the test's time of day for the round trip further down.
  ASSERT_TRUE(DateFromFields(1999, 12, 31, 23, 59, 58, date));
  double dummy;
  EXPECT_FALSE(DateFromFields(2023, 2, 29, 0, 0, 0, dummy));
  EXPECT_TRUE(DateFromFields(2000, 2, 29, 0, 0, 0, dummy));
  EXPECT_DOUBLE_EQ(dummy, 36585.0);  // days since 30 December 1899
  TPvBitmap img;
  img.Allocate(1, 1, pv24RGB);
  img.Fill(0);
  TIOParams params;
  params.TgaDate = date;
  // 60 characters come back as the 40 that the extension field holds.
  params.TgaAuthor = std::string(60, 'a');
  params.TgaImageName = "name";
  params.TgaDescription = "desc";
  params.TgaGamma = 1.0;
  params.TgaXPos = 5;
  Decoded back;
  Read(Write(img, params), back);
  EXPECT_DOUBLE_EQ(back.params.TgaDate, date);
  EXPECT_EQ(back.params.TgaAuthor, std::string(40, 'a'));
  EXPECT_EQ(back.params.TgaImageName, "name");
  EXPECT_EQ(back.params.TgaDescription, "desc");
  EXPECT_DOUBLE_EQ(back.params.TgaGamma, 1.0);
  EXPECT_EQ(back.params.TgaXPos, 5);
}

TEST(TgaProbe, HeaderTest) {
  struct Case { Bytes bytes; bool want; };
  const Case cases[] = {{MakeTga({}), true},           {MakeTga({.type = 11, .depth = 16}), true},
                        {MakeTga({.type = 5}), false}, {MakeTga({.depth = 12}), false},
                        {MakeTga({.mapType = 2}), false}, {Bytes(10, 0), false}};
  for (const Case& c : cases) {
    TMemoryStream s(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(IsTGA(s), c.want);
    // The position must be 0 again after every probe, including the 10-byte input that is too
    // short for a header.
    EXPECT_EQ(s.Position(), 0);
  }
}

TEST(TgaInterop, ReadsWhatTheToolsWrite) {
  // Needs an external Python with Pillow; without it the test is skipped rather than failed.
  if (!HavePillow()) GTEST_SKIP() << "Pillow for /usr/bin/python3 is not installed";
  TTempDir dir;
  const std::string src = dir / "src.png";
  ASSERT_TRUE(WritePngWithPillow(TestPicture(37, 23, true), src, true));
  ASSERT_TRUE(RunPillow("Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2])", {src, dir / "src.ppm"}));
  // Runs a command line through the shell with its error output discarded, so it can use
  // redirections and pipes.
  auto sh = [](const std::string& cmd) { return std::vector<std::string>{"/bin/sh", "-c", cmd + " 2>/dev/null"}; };
  const std::string np = "/usr/bin/ppmtotga";
  const std::string ppm = dir / "src.ppm";
  // Colours and alpha as Pillow decodes the file.
  ExpectWeReadWhatToolsWrite(dir.Path(), src, {
      {"ImageMagick RGBA RLE", {kMagick, src, "-compress", "RLE", dir / "im32.tga"}, "", "im32.tga", "", "pillow", 0, true},
      {"ImageMagick RGB raw", {kMagick, src, "-alpha", "off", "-compress", "none", dir / "im24.tga"}, "", "im24.tga"},
      {"ImageMagick gray", {kMagick, src, "-alpha", "off", "-colorspace", "gray", dir / "img.tga"}, "", "img.tga"},
      {"ImageMagick palette", {kMagick, src, "-alpha", "off", "-colors", "60", "-type", "Palette", dir / "imp.tga"}, "",
       "imp.tga"},
      {"Pillow RGBA RLE", {}, "im.save(o, compression='tga_rle')", "pil32.tga", "", "pillow", 0, true},
      {"Pillow RGB", {}, "im.convert('RGB').save(o)", "pil24.tga"},
      {"Pillow gray RLE", {}, "im.convert('L').save(o, compression='tga_rle')", "pilL.tga"},
      {"Pillow palette", {}, "im.convert('RGB').quantize(100).save(o)", "pilP.tga"},
      {"Pillow top-left", {}, "im.convert('RGB').save(o, orientation=1)", "piltl.tga"},
      {"netpbm ppmtotga RLE", sh("ppmtotga -rgb " + ppm + " > " + (dir / "np.tga")), "", "np.tga", np},
      {"netpbm ppmtotga mapped", sh("pnmquant 50 " + ppm + " | ppmtotga -cmap -norle > " + (dir / "npm.tga")), "",
       "npm.tga", np},
  });
}

// Writes files with this code and checks that external readers decode the same picture.
TEST(TgaInterop, ToolsReadWhatWeWrite) {
  if (!HavePillow()) GTEST_SKIP() << "Pillow for /usr/bin/python3 is not installed";
  TTempDir dir;
  ASSERT_TRUE(WritePngWithPillow(TestPicture(41, 19, true), dir / "src.png", true));
  const std::vector<std::string> all = {"pillow", "magick", "/usr/bin/tgatoppm"};
  // Changes the record before writing: raw turns run-length coding off, and grayLevels lets a gray
  // picture be written as gray levels while a colour picture still gets a map.
  auto raw = [](TIOParams& p) { p.TgaCompressed = false; };
  auto grayLevels = [](TIOParams& p) { p.TgaGrayLevel = true; };
  ExpectToolsReadWhatWeWrite(dir.Path(), dir / "src.png", {
      {"rle24.tga", "im.convert('RGB')", 8, 3, all},
      {"raw24.tga", "im.convert('RGB')", 8, 3, all, false, raw},
      {"alpha32.tga", "im", 8, 4, all, true},
      {"mapped8.tga", "im.convert('RGB').quantize(200).convert('RGB')", 8, 1, all, false, grayLevels},
      {"gray8.tga", "im.convert('L')", 8, 1, all, false, grayLevels},
  });
}
