#include "formats/metafile/metafile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/stream.h"

namespace fs = std::filesystem;

namespace {

// Little-endian byte builder for fixtures.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u16(uint32_t v) { b.push_back(v & 0xFF); b.push_back((v >> 8) & 0xFF); return *this; }
  Bytes& u32(uint32_t v) { u16(v & 0xFFFF); return u16(v >> 16); }
  Bytes& i16(int v) { return u16(static_cast<uint16_t>(v)); }
  Bytes& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Bytes& raw(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); return *this; }
};

// A placeable WMF of w x h logical units at 96 per inch (one unit = one pixel) whose
// window covers the picture, with the given records (function, parameters).
struct WmfRec { uint16_t fn; std::vector<int> params; };
std::vector<uint8_t> Wmf(int w, int h, const std::vector<WmfRec>& recs, int objects = 8) {
  Bytes f;
  f.u32(0x9AC6CDD7).u16(0).i16(0).i16(0).i16(w).i16(h).u16(96).u32(0);
  uint16_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum ^= static_cast<uint16_t>(f.b[i] | (f.b[i + 1] << 8));
  f.u16(sum);
  f.u16(1).u16(9).u16(0x0300).u32(0).u16(objects).u32(0).u16(0);
  for (const WmfRec& r : recs) {
    f.u32(static_cast<uint32_t>(3 + r.params.size())).u16(r.fn);
    for (int p : r.params) f.i16(p);
  }
  f.u32(3).u16(0);
  return f.b;
}

// An EMF whose frame is w x h pixels at 96 dpi (reference device 96 dpi, so one logical unit
// is one pixel in MM_TEXT), with the given raw records.
std::vector<uint8_t> Emf(int w, int h, const std::vector<std::vector<uint8_t>>& recs,
                         uint16_t handles = 8, int boundsTop = 0) {
  Bytes f;
  // 1 inch = 2540 hundredths of a millimetre = 96 pixels.
  const int fw = static_cast<int>(int64_t{w} * 2540 / 96), fh = static_cast<int>(int64_t{h} * 2540 / 96);
  f.u32(1).u32(108).i32(0).i32(boundsTop).i32(w - 1).i32(boundsTop + h - 1).i32(0).i32(0).i32(fw).i32(fh);
  f.u32(0x464D4520).u32(0x10000).u32(0).u32(0).u16(handles).u16(0).u32(0).u32(0).u32(0);
  f.i32(960).i32(960).i32(254).i32(254);  // 960 pixels in 254 mm: 96 dpi
  f.u32(0).u32(0).u32(0).i32(0).i32(0);
  for (const auto& r : recs) f.raw(r);
  f.u32(14).u32(20).u32(0).u32(0).u32(20);
  return f.b;
}

std::vector<uint8_t> EmfRec(uint32_t type, const std::vector<int32_t>& fields) {
  Bytes r;
  r.u32(type).u32(static_cast<uint32_t>(8 + 4 * fields.size()));
  for (int32_t v : fields) r.i32(v);
  return r.b;
}

fs::path WriteTemp(const std::string& name, const std::vector<uint8_t>& data) {
  fs::path p = fs::temp_directory_path() / ("pv_metafile_test_" + std::to_string(::getpid()));
  fs::create_directories(p);
  p /= name;
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                           static_cast<std::streamsize>(data.size()));
  return p;
}

struct Loaded {
  TImageIO io;
  void Load(const std::string& name, const std::vector<uint8_t>& data, int w = -1, int h = -1) {
    ImportMetafile(io, WriteTemp(name, data).string(), w, h, true);
  }
  TPvRGB Px(int x, int y) { return io.Image()->GetPixel(x, y); }
  int Alpha(int x, int y) { return io.Image()->AlphaChannel()->GetPixel(x, y).g; }
};

constexpr uint32_t kRed = 0x0000FF;  // records store red in the lowest byte

// Solid brush of colour c (WMF CREATEBRUSHINDIRECT), selected into slot order.
WmfRec WmfBrush(uint32_t c) { return {0x02FC, {0, int(c & 0xFFFF), int(c >> 16), 0}}; }
WmfRec WmfNullPen() { return {0x02FA, {5, 0, 0, 0, 0}}; }
WmfRec WmfSelect(int i) { return {0x012D, {i}}; }

}  // namespace

TEST(Metafile, CircleLeavesCornersTransparentAndBackground) {
  Loaded l;
  l.io.SetBackground(0x00FF00);  // green behind the drawing
  l.Load("circle.wmf", Wmf(40, 40, {WmfBrush(kRed), WmfSelect(0), WmfNullPen(), WmfSelect(1),
                                    {0x0418, {40, 40, 0, 0}}}));
  ASSERT_FALSE(l.io.Aborted);
  TPvBitmap& img = *l.io.Image();
  ASSERT_EQ(img.PixelFormat(), pv24RGB);
  ASSERT_EQ(img.Width(), 40);
  ASSERT_EQ(img.Height(), 40);
  EXPECT_EQ(l.Px(0, 0), (TPvRGB{0, 255, 0}));
  EXPECT_EQ(l.Px(20, 20), (TPvRGB{0, 0, 255}));
  EXPECT_EQ(l.Alpha(0, 0), 0);
  EXPECT_EQ(l.Alpha(39, 39), 0);
  EXPECT_EQ(l.Alpha(20, 20), 255);
  EXPECT_FALSE(img.AlphaChannel()->Full);
  // The record describes the rendered picture.
  const TIOParams& p = l.io.Params;
  EXPECT_EQ(p.FileType, ftWMF);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.Width, 40);
  EXPECT_EQ(p.Height, 40);
  EXPECT_EQ(p.DpiX, ScreenDpiX);
  EXPECT_EQ(p.DpiY, ScreenDpiY);
  EXPECT_EQ(p.ColorMapCount, 0);
}

TEST(Metafile, FullCoverAndKeyColour) {
  // A rectangle past every edge covers the whole picture: alpha 255 everywhere, Full.
  Loaded full;
  full.Load("full.wmf", Wmf(9, 7, {WmfBrush(0x123456), WmfSelect(0), {0x041B, {20, 20, -5, -5}}}));
  EXPECT_TRUE(full.io.Image()->AlphaChannel()->Full);
  EXPECT_EQ(full.Alpha(8, 6), 255);
  // Drawing the key colour itself (red 3, green 2, blue 1) leaves those pixels transparent.
  Loaded key;
  key.Load("key.emf", Emf(10, 10, {EmfRec(39, {1, 0, 0x010203, 0}), EmfRec(37, {1}),
                                   EmfRec(37, {int32_t(0x80000008)}),
                                   EmfRec(43, {0, 0, 5, 10})}));
  EXPECT_EQ(key.Alpha(2, 5), 0);
  EXPECT_EQ(key.Px(2, 5), (TPvRGB{1, 2, 3}));
  EXPECT_EQ(key.Alpha(7, 5), 0);
  EXPECT_EQ(key.io.Params.FileType, ftEMF);
}

TEST(Metafile, PictureSizeRules) {
  struct Case { int ownW, ownH, w, h, wantW, wantH; } cases[] = {
      {400, 100, 200, -1, 200, 50},     // height derived
      {400, 100, -1, 50, 200, 50},      // width derived
      {400, 100, 30, 70, 30, 70},       // stretched to the request
      {400, 100, -1, -1, 400, 100},     // own size
      {40000, 10000, -1, -1, 16000, 4000},  // scaled down to 16000 keeping proportions
      {1000, 30000, -1, -1, 533, 16000},
  };
  for (const Case& c : cases) {
    Loaded l;
    l.Load("size.emf", Emf(c.ownW, c.ownH, {EmfRec(43, {0, 0, 10, 10})}), c.w, c.h);
    SCOPED_TRACE(std::to_string(c.ownW) + "x" + std::to_string(c.ownH));
    EXPECT_FALSE(l.io.Aborted);
    EXPECT_EQ(l.io.Image()->Width(), c.wantW);
    EXPECT_EQ(l.io.Image()->Height(), c.wantH);
    EXPECT_EQ(l.io.Params.Width, c.wantW);
  }
}

TEST(Metafile, ZeroSizeAbortsAndZeroRequestDoesNothing) {
  Loaded l;
  l.io.Image()->Allocate(3, 2, pv24RGB);
  l.Load("empty.wmf", Wmf(0, 50, {}));
  EXPECT_TRUE(l.io.Aborted);
  EXPECT_EQ(l.io.FailReason, "the metafile gives its picture no size");
  EXPECT_EQ(l.io.Image()->Width(), 3);  // untouched
  Loaded z;
  z.io.Params.FileType = 77;
  z.Load("zero.wmf", Wmf(10, 10, {}), 0, 5);
  EXPECT_EQ(z.io.Params.FileType, 77);
  // Not a metafile at all, or one cut inside its header: a failed load that says why.
  struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  } const bad[] = {
      {"text.wmf", {'h', 'e', 'l', 'l', 'o'}, "damaged, or not a Windows metafile"},
      {"empty.emf", {}, "the file ends before its header"},
      {"cut.wmf", {1, 0, 9, 0, 0, 3}, "the file ends before its header"},
      {"cut.emf", {1, 0, 0, 0, 88, 0, 0, 0}, "the file ends before its header"},
  };
  for (const auto& b : bad) {
    TImageIO io;
    ASSERT_NO_THROW(ImportMetafile(io, WriteTemp(b.name, b.bytes).string(), -1, -1, true)) << b.name;
    EXPECT_TRUE(io.Aborted) << b.name;
    EXPECT_EQ(io.FailReason, b.reason) << b.name;
  }
}

TEST(Metafile, CutRecordsLoadAndSayTheSourceIsTruncated) {
  // Whole files are whole; a file cut inside or before its end record draws what it holds
  // and is noted as cut short (a cut header fails, see above).
  const std::vector<uint8_t> wmf = Wmf(12, 8, {WmfBrush(kRed), WmfSelect(0), {0x041B, {6, 6, 0, 0}}});
  const std::vector<uint8_t> emf = Emf(12, 8, {EmfRec(43, {0, 0, 6, 6}), EmfRec(43, {2, 2, 9, 9})});
  const struct { const char* name; const std::vector<uint8_t>& whole; size_t keep; bool truncated; } cases[] = {
      {"w.wmf", wmf, wmf.size(), false}, {"w.wmf", wmf, wmf.size() - 3, true}, {"w.wmf", wmf, 40 + 10, true},
      {"e.emf", emf, emf.size(), false}, {"e.emf", emf, emf.size() - 20, true}, {"e.emf", emf, 108 + 12, true},
  };
  for (const auto& c : cases) {
    TImageIO io;
    io.LoadFromFile(WriteTemp(c.name, std::vector<uint8_t>(c.whole.begin(), c.whole.begin() + c.keep)).string());
    EXPECT_FALSE(io.Aborted) << c.name << " " << c.keep;
    EXPECT_EQ(io.SourceTruncated, c.truncated) << c.name << " " << c.keep;
    EXPECT_EQ(io.Image()->Width(), 12) << c.name << " " << c.keep;
  }
}

TEST(Metafile, DispatchLoadsBothKinds) {
  TImageIO io;
  io.LoadFromFile(WriteTemp("d.emf", Emf(12, 8, {EmfRec(43, {0, 0, 6, 6})})).string());
  EXPECT_FALSE(io.Aborted);
  EXPECT_EQ(io.Image()->Width(), 12);
  EXPECT_TRUE(io.Image()->HasAlphaChannel());
  io.LoadFromFile(WriteTemp("d.wmf", Wmf(5, 6, {{0x041B, {3, 3, 0, 0}}})).string());
  EXPECT_EQ(io.Params.FileType, ftWMF);
  EXPECT_EQ(io.Image()->Height(), 6);
}

// Device context: mapping, clipping, saved states, hatches, bitmaps, text.
TEST(Metafile, DeviceContextDrawing) {
  // EMF: anisotropic mapping of a 1000-unit window onto 100 pixels, then a rectangle
  // (100,100)-(500,500) lands on pixels 10..49.
  Loaded map;
  map.Load("map.emf", Emf(100, 100, {EmfRec(17, {8}), EmfRec(9, {1000, 1000}), EmfRec(11, {100, 100}),
                                     EmfRec(39, {1, 0, int32_t(kRed), 0}), EmfRec(37, {1}),
                                     EmfRec(37, {int32_t(0x80000008)}), EmfRec(43, {100, 100, 500, 500})}));
  EXPECT_EQ(map.Alpha(9, 30), 0);
  EXPECT_EQ(map.Px(10, 10), (TPvRGB{0, 0, 255}));
  EXPECT_EQ(map.Px(49, 49), (TPvRGB{0, 0, 255}));
  EXPECT_EQ(map.Alpha(50, 30), 0);

  // A frame that misses the drawing (bounds 20 pixels above it): the bounds are shown.
  Loaded bounds;
  bounds.Load("bounds.emf", Emf(10, 10, {EmfRec(43, {0, -20, 10, -10})}, 8, -20));
  EXPECT_EQ(bounds.Px(5, 5), (TPvRGB{255, 255, 255}));
  EXPECT_EQ(bounds.Px(0, 0), (TPvRGB{0, 0, 0}));

  // Clip rectangle, then SaveDC / brush change / RestoreDC: the restored brush is red.
  Loaded clip;
  clip.Load("clip.wmf", Wmf(20, 20, {WmfBrush(kRed), WmfSelect(0), WmfNullPen(), WmfSelect(1),
                                     {0x0416, {15, 10, 5, 0}},  // intersect (0,5)-(10,15)
                                     {0x001E, {}}, WmfBrush(0xFF0000), WmfSelect(2),
                                     {0x0127, {-1}}, {0x041B, {20, 20, 0, 0}}}));
  EXPECT_EQ(clip.Px(5, 10), (TPvRGB{0, 0, 255}));
  EXPECT_EQ(clip.Alpha(5, 4), 0);
  EXPECT_EQ(clip.Alpha(12, 10), 0);

  // A monochrome brush: dark pixels in the text colour, light ones in the background colour.
  Bytes mono;
  mono.u32(93).u32(112).u32(1).u32(0).u32(32).u32(48).u32(80).u32(32);
  mono.u32(40).i32(8).i32(8).u16(1).u16(1).u32(0).u32(32).i32(0).i32(0).u32(2).u32(0);
  mono.u32(0).u32(0xFFFFFF);  // palette: black, white
  for (int y = 0; y < 8; ++y) mono.u32(0xF0);  // left half white, right half black
  Loaded brush;
  brush.Load("mono.emf", Emf(8, 8, {mono.b, EmfRec(37, {1}), EmfRec(37, {int32_t(0x80000008)}),
                                    EmfRec(24, {int32_t(kRed)}), EmfRec(25, {0x00FF00}),
                                    EmfRec(43, {0, 0, 8, 8})}));
  EXPECT_EQ(brush.Px(1, 1), (TPvRGB{0, 255, 0}));
  EXPECT_EQ(brush.Px(6, 1), (TPvRGB{0, 0, 255}));

  // Hatched brush with a transparent background: some pixels drawn, some not.
  Loaded hatch;
  hatch.Load("hatch.wmf", Wmf(16, 16, {{0x0102, {1}}, {0x02FC, {2, 0, 0, 4}}, WmfSelect(0),
                                       WmfNullPen(), WmfSelect(1), {0x041B, {16, 16, 0, 0}}}));
  int drawn = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) drawn += hatch.Alpha(x, y) == 255;
  EXPECT_GT(drawn, 16);
  EXPECT_LT(drawn, 128);
}

TEST(Metafile, StretchDibitsThroughTheBmpReader) {
  // A 2 x 2 24-bit DIB (bottom-up: blue, green / red, white) stretched over 4 x 4 pixels.
  Bytes dib;
  dib.u32(40).i32(2).i32(2).u16(1).u16(24).u32(0).u32(16).i32(0).i32(0).u32(0).u32(0);
  const size_t bmiLen = dib.b.size();
  dib.raw({255, 0, 0, 0, 255, 0, 0, 0});        // bottom row: blue, green (+pad)
  dib.raw({0, 0, 255, 255, 255, 255, 0, 0});    // top row: red, white (+pad)
  Bytes r;
  const uint32_t off = 80;
  r.u32(81).u32(off + static_cast<uint32_t>(dib.b.size()));
  r.i32(0).i32(0).i32(3).i32(3);                 // bounds
  r.i32(0).i32(0).i32(0).i32(0).i32(2).i32(2);   // xDest yDest xSrc ySrc cxSrc cySrc
  r.u32(off).u32(bmiLen).u32(off + bmiLen).u32(16);
  r.u32(0).u32(0xCC0020).i32(4).i32(4);
  r.raw(dib.b);
  Loaded l;
  l.Load("dib.emf", Emf(4, 4, {r.b}));
  EXPECT_EQ(l.Px(0, 0), (TPvRGB{0, 0, 255}));
  EXPECT_EQ(l.Px(3, 0), (TPvRGB{255, 255, 255}));
  EXPECT_EQ(l.Px(0, 3), (TPvRGB{255, 0, 0}));
  EXPECT_EQ(l.Px(3, 3), (TPvRGB{0, 255, 0}));
  EXPECT_TRUE(l.io.Image()->AlphaChannel()->Full);
}

TEST(Metafile, TextIncludingCjkDraws) {
  // EXTCREATEFONTINDIRECTW (height -24, face "Noto Sans CJK SC"), EXTTEXTOUTW "中文A".
  Bytes font;
  font.u32(82).u32(12 + 92).u32(1).i32(-24).i32(0).i32(0).i32(0).i32(400).u32(0).u32(0);
  std::u16string face = u"Noto Sans CJK SC";
  for (size_t i = 0; i < 32; ++i) font.u16(i < face.size() ? face[i] : 0);
  std::u16string text = u"\u4E2D\u6587A";
  Bytes t;
  const uint32_t offString = 76;
  t.u32(84).u32(offString + 8);
  t.i32(0).i32(0).i32(99).i32(39).u32(1).u32(0).u32(0);  // bounds, graphics mode, scales
  t.i32(4).i32(4).u32(static_cast<uint32_t>(text.size())).u32(offString).u32(0);
  t.i32(0).i32(0).i32(0).i32(0).u32(0);  // rectangle, no advances
  for (char16_t c : text) t.u16(c);
  t.u16(0);
  Loaded l;
  l.Load("text.emf", Emf(100, 40, {font.b, EmfRec(37, {1}), EmfRec(18, {1}), t.b}));
  int ink = 0, left = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 100; ++x) {
      if (l.Alpha(x, y) == 255) {
        ++ink;
        if (x < 30) ++left;  // the two CJK characters come first
      }
    }
  EXPECT_GT(left, 40) << "CJK glyphs were not drawn";
  EXPECT_GT(ink, left);
}

TEST(Metafile, EmfPlusCommentSkippedFallbackDrawn) {
  Bytes c;
  c.u32(70).u32(28).u32(16).u32(0x2B464D45).u32(0x4001).u32(12).u32(0);  // EMF+ header record
  std::map<std::string, int> skipped;
  auto data = Emf(10, 10, {c.b, EmfRec(43, {0, 0, 10, 10})});
  std::string rgb;
  ASSERT_TRUE(RenderMetafile(data.data(), data.size(), 10, 10, 0xFFFFFF, skipped, &rgb));
  EXPECT_EQ(skipped.count("EMF+ records (their EMF fallback drawn)"), 1u);
  EXPECT_EQ(rgb.substr(3 * 55, 3), std::string(3, '\xFF'));  // white brush inside
  EXPECT_EQ(rgb.substr(0, 3), std::string(3, '\0'));         // black pen on the border
}

// Hostile files load or fail cleanly, drawing at most what they say.
TEST(Metafile, HostileFilesStayBounded) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  {  // a record whose size runs past the end of the file
    auto d = Wmf(10, 10, {{0x041B, {5, 5, 0, 0}}});
    d[22 + 18] = 0xFF; d[22 + 19] = 0xFF; d[22 + 20] = 0xFF;
    files.push_back({"past_end.wmf", d});
  }
  {  // a zero-size record must not loop forever
    Bytes z;
    z.u32(0).u16(0x041B);
    auto d = Wmf(10, 10, {});
    d.insert(d.end() - 6, z.b.begin(), z.b.end());
    files.push_back({"zero_record.wmf", d});
  }
  // an object table of 65535 slots, and an EMF object index of a million
  files.push_back({"objects.wmf", Wmf(10, 10, {WmfBrush(kRed), WmfSelect(60000)}, 65535)});
  files.push_back({"objects.emf", Emf(10, 10, {EmfRec(39, {1000000, 0, 0, 0}), EmfRec(37, {1000000})}, 65535)});
  // a polygon claiming 2^31 points in a small record
  files.push_back({"poly.emf", Emf(10, 10, {EmfRec(3, {0, 0, 9, 9, int32_t(0x80000000), 1, 1, 5, 5})})});
  files.push_back({"polypoly.emf", Emf(10, 10, {EmfRec(8, {0, 0, 9, 9, int32_t(0x7FFFFFFF), -1, 5})})});
  // a 1 x 1 picture with a huge window extent and a huge world transform
  files.push_back({"extent.wmf", Wmf(1, 1, {{0x020C, {32767, 32767}}, {0x0418, {32767, 32767, -32768, -32768}}})});
  files.push_back({"xform.emf", Emf(1, 1, {EmfRec(35, {0x7F000000, 0, 0, 0x7F000000, 0, 0}),
                                          EmfRec(42, {-2000000000, -2000000000, 2000000000, 2000000000})})});
  {  // deep SaveDC nesting and restores past the bottom
    std::vector<WmfRec> recs(5000, WmfRec{0x001E, {}});
    recs.push_back({0x0127, {-30000}});
    recs.push_back({0x0127, {1}});
    files.push_back({"savedc.wmf", Wmf(10, 10, recs)});
  }
  {  // many full-picture fills: the work budget stops them
    std::vector<WmfRec> recs(30000, WmfRec{0x041B, {32767, 32767, 0, 0}});
    files.push_back({"fills.wmf", Wmf(1000, 1000, recs)});
  }
  {  // a DIB whose header claims a huge bitmap
    Bytes r;
    r.u32(81).u32(80 + 40);
    r.i32(0).i32(0).i32(3).i32(3).i32(0).i32(0).i32(0).i32(0).i32(30000).i32(30000);
    r.u32(80).u32(40).u32(120).u32(0).u32(0).u32(0xCC0020).i32(4).i32(4);
    r.u32(40).i32(30000).i32(30000).u16(1).u16(24).u32(0).u32(0).i32(0).i32(0).u32(0).u32(0);
    files.push_back({"dib.emf", Emf(4, 4, {r.b})});
  }
  // glyphs of 32000 logical units, and a dotted line millions of dots long
  files.push_back({"bigtext.wmf", Wmf(100, 100, {{0x02FB, {-32000, 0, 0, 0, 400, 0, 0, 0, 0}}, WmfSelect(0),
                                                 {0x0521, {2, 'A' | ('B' << 8), 0, 0}}})});
  files.push_back({"dashes.emf", Emf(100, 100, {EmfRec(95, {1, 0, 0, 0, 0, 0x10007, 1, 0, 0, 0, 2, 1, 1}),
                                                EmfRec(37, {1}),
                                                EmfRec(4, {0, 0, 99, 99, 2, -2000000000, 5, 2000000000, 5})})});
  {  // a region of 100000 rectangles, filled with a stock brush
    const int n = 100000;
    Bytes r;
    r.u32(71).u32(static_cast<uint32_t>(32 + 32 + 16 * n)).i32(0).i32(0).i32(99).i32(99);
    r.u32(static_cast<uint32_t>(32 + 16 * n)).u32(0x80000004);
    r.u32(32).u32(1).u32(n).u32(16 * n).i32(0).i32(0).i32(100).i32(100);
    for (int i = 0; i < n; ++i) r.i32(i % 100).i32(i / 1000).i32(i % 100 + 1).i32(i / 1000 + 1);
    files.push_back({"region.emf", Emf(100, 100, {r.b})});
  }
  for (auto& [name, data] : files) {
    SCOPED_TRACE(name);
    Loaded l;
    ASSERT_NO_THROW(l.Load(name, data));
    EXPECT_FALSE(l.io.Aborted);
    EXPECT_GT(l.io.Image()->Width(), 0);
  }
}

// Every corpus metafile loads; the records the player did not draw are listed per file.
// (The comparison with the reference pictures is in the corpus test.)
TEST(Metafile, CorpusSkippedRecords) {
  const fs::path root = PV_CORPUS_DIR;
  if (!fs::is_directory(root / "wmf") && !fs::is_directory(root / "emf")) GTEST_SKIP() << "no corpus";
  for (const char* fmt : {"wmf", "emf"}) {
    if (!fs::is_directory(root / fmt)) continue;
    std::vector<fs::path> files;
    for (auto& e : fs::recursive_directory_iterator(root / fmt))
      if (e.is_regular_file() && e.path().extension() == std::string(".") + fmt) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      const std::string name = f.filename().string();
      const bool bad = f.parent_path().filename() == "bad";
      std::ifstream in(f, std::ios::binary);
      std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
      TImageIO io;
      io.LoadFromFile(f.string());
      if (!bad) {
        EXPECT_FALSE(io.Aborted) << name;
      }
      const int w = std::min(io.Image()->Width(), 1024), h = std::min(io.Image()->Height(), 1024);
      std::map<std::string, int> skipped;
      if (w > 0 && h > 0) RenderMetafile(data.data(), data.size(), w, h, 0xFFFFFF, skipped);
      std::string list;
      for (auto& [rec, n] : skipped) list += " " + rec + " x" + std::to_string(n) + ";";
      std::printf("  %s%-36s %dx%d, skipped:%s\n", bad ? "bad/" : "", name.c_str(),
                  io.Image()->Width(), io.Image()->Height(), list.empty() ? " none" : list.c_str());
    }
  }
}
