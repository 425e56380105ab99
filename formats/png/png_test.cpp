/*
 * Tests the PNG codec in both directions. Reading is checked against reference copies from the
 * corpus, hand-built files and damaged streams. Writing is checked by round trips through the
 * reader, by the multithreaded image-data writer and by external checkers. Every round trip
 * follows the same path: Encode feeds WritePngStream into a memory stream, ParseChunks splits the
 * bytes into chunks, Inflate undoes the zlib data, and Decode runs ReadPngStream. In Encode and
 * Decode a failure shows only as the progress record's abort flag turning true. Source pictures
 * come from formulas (SourcePixel, SourceAlpha), so Expected can recompute any pixel a reader must
 * return without storing the source. Tests that need the corpus folder skip when it is absent.
 */
#include "formats/png/png.h"
#include "formats/png/png_idat.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/sizes.h"
#include "tests/support/streams.h"
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "colour/pixel.h"
#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"

namespace fs = std::filesystem;

namespace {

// The png folder of the corpus. Tests that read real files check for it first and skip rather than
// fail when it does not exist.
const std::string kCorpus = std::string(PV_CORPUS_DIR) + "/png";

using TempDir = TTempDir;  // a fresh folder, removed with its files

using Bytes = std::vector<uint8_t>;

// Reads four bytes as a big-endian unsigned value, the order PNG uses for chunk lengths and header
// fields; bytes 00 00 0B 13 give 2835.
uint32_t BE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The chunks of a PNG file: data of each chunk type (first one), IDAT concatenated.
struct Chunks {
  // ParseChunks fills this with emplace, which never overwrites, so a type that occurs twice keeps
  // its first chunk's data here; IDAT data is additionally gathered whole into Idat.
  std::map<std::string, Bytes> First;
  Bytes Idat;
  bool Has(const std::string& t) const { return First.count(t) != 0; }
  const Bytes& operator[](const std::string& t) const { return First.at(t); }
  // The header accessors read the fixed IHDR layout: width at byte 0, height at 4, depth at 8,
  // colour type at 9, interlace method at 12; at() throws when the file had no IHDR.
  int Width() const { return static_cast<int>(BE32(First.at("IHDR").data())); }
  int Height() const { return static_cast<int>(BE32(First.at("IHDR").data() + 4)); }
  int Depth() const { return First.at("IHDR")[8]; }
  int ColorType() const { return First.at("IHDR")[9]; }
  int Interlace() const { return First.at("IHDR")[12]; }
};

// Starts after the 8-byte signature without checking it. Each chunk costs 12 bytes besides its
// data (length, type, CRC), and CRCs are not checked. A chunk whose data would run past the end
// stops the walk, so a cut file yields just the chunks before the cut.
Chunks ParseChunks(const Bytes& f) {
  Chunks c;
  size_t pos = 8;
  while (pos + 12 <= f.size()) {
    const uint32_t len = BE32(&f[pos]);
    if (pos + 12 + len > f.size()) break;
    const std::string type(reinterpret_cast<const char*>(&f[pos + 4]), 4);
    Bytes data(f.begin() + pos + 8, f.begin() + pos + 8 + len);
    if (type == "IDAT") c.Idat.insert(c.Idat.end(), data.begin(), data.end());
    // The data is moved only after the IDAT copy above has used it.
    c.First.emplace(type, std::move(data));
    pos += 12 + len;
  }
  return c;
}

// Inflates a zlib stream through a 64 KiB window, keeping each window's output. The loop ends at
// the first return other than Z_OK: at the end of the stream, on bad data, or when input runs out
// first. Whatever came out by then is returned.
Bytes Inflate(const Bytes& in) {
  Bytes out;
  z_stream z{};
  inflateInit(&z);
  // zlib declares next_in without const unless ZLIB_CONST is defined; inflate only reads through
  // it.
  z.next_in = const_cast<Bytes::value_type*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  uint8_t buf[65536];
  int rc;
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  } while (rc == Z_OK);
  inflateEnd(&z);
  return out;
}

// Everything one read produces. Aborted is the flag the reader sets through the progress record,
// so a test sees failure there rather than as a return value.
struct Decoded {
  TPvBitmap Image;
  std::unique_ptr<TPvMask> Mask;
  TIOParams Params;
  bool Aborted = false;
};

// composite and paramsOnly pass straight to ReadPngStream; ParamsOnlyTakesTheFileBackground is the
// only caller that sets them.
void Decode(TStream& s, Decoded& d, bool composite = false, bool paramsOnly = false) {
  TProgressRec progress;
  progress.AbortedRef = &d.Aborted;
  ReadPngStream(s, d.Image, d.Params, composite, d.Mask, paramsOnly, progress);
}

void DecodeBytes(const Bytes& b, Decoded& d) {
  TMemoryStream s(b.data(), b.size());
  Decode(s, d);
}

// Writes into memory with a local abort flag and copies the flag out when asked. The bytes written
// so far come back even after an abort.
Bytes Encode(TPvBitmap& img, TIOParams& params, const TPvMask* mask, bool* aborted = nullptr) {
  TMemoryStream s;
  bool flag = false;
  TProgressRec progress;
  progress.AbortedRef = &flag;
  WritePngStream(s, img, params, mask, progress);
  if (aborted) *aborted = flag;
  return s.Data();
}

// 8-bit red-green-blue output, the writer's plainest case.
void SetRgb8(TIOParams& p) {
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 3;
}
// Default parameters apart from 8 bits and 3 samples, so the filter, compression and background
// are the writer's defaults.
Bytes EncodeRgb8(TPvBitmap& img) {
  TIOParams p;
  SetRgb8(p);
  return Encode(img, p, nullptr);
}

Bytes ReadFile(const std::string& p) { return ReadWholeFile(p); }
void WriteFile(const std::string& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                           static_cast<std::streamsize>(b.size()));
}

// Reads the alpha a reader returned. No mask counts as opaque, a 1-bit mask turns a set bit into
// 255, and an 8-bit mask gives its level unchanged.
int MaskAt(const TPvMask* m, int x, int y) {
  if (!m) return 255;
  if (m->BitsPerPixel == 1) return m->GetPixel(x, y) ? 255 : 0;
  return m->GetPixel(x, y);
}

// ---- Source images for the writer ----

// kFew15 and kFew255: that many colours where SourceAlpha is opaque, a colour of its own
// elsewhere.
enum TKind { kMany, kFew3, kFew5, kFew15, kFew255, kGrey, kGrey17, kGrey85, kBits, kBlackWhite };
// kFullMask is an all-255 mask whose Full flag MakeMask leaves untouched. kPartialMask carries
// SourceAlpha's levels. kClearOrOpaqueMask turns every level under 255 into 0, leaving only what a
// palette with one transparent entry can hold.
enum TAlpha { kNoMask, kFullMask, kPartialMask, kClearOrOpaqueMask };

// Pixels with (x+y)%3 == 0 are opaque; the rest take (40x+7y)&255, for example 40 at (1,0) and 7
// at (0,1).
int SourceAlpha(int x, int y) { return (x + y) % 3 == 0 ? 255 : (x * 40 + y * 7) & 255; }

// Deterministic colour of each kind at (x,y). kFew3 and kFew5 draw from the first three or all
// five fixed colours. The grey kinds give equal channels.
TPvRGB SourcePixel(TKind k, int x, int y) {
  static const TPvRGB few[5] = {MakeRGB(200, 10, 30), MakeRGB(0, 128, 255), MakeRGB(17, 17, 17),
                                MakeRGB(250, 240, 5), MakeRGB(3, 2, 1)};
  switch (k) {
    case kMany: return MakeRGB((x * 37 + y * 11) & 255, (x * 5 + y * 71) & 255, (x * y * 3) & 255);
    case kFew3: return few[(x + 2 * y) % 3];
    case kFew5: return few[(x + 2 * y) % 5];
    case kFew15:
    case kFew255: {
      if (SourceAlpha(x, y) != 255) return MakeRGB(77, 77, 77);
      // Worked case for kFew15 at opaque (4,1): (4+113)/3 = 39, 39 % 15 = 9, giving red 9, green
      // 246, blue 63. With 15 colours plus the transparent entry the palette needs all 16 4-bit
      // slots; with 255 colours it needs all 256.
      const int i = (x + y * 113) / 3 % (k == kFew15 ? 15 : 255);
      return MakeRGB(static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7));
    }
    case kGrey: { uint8_t v = (x * 29 + y * 13) & 255; return MakeRGB(v, v, v); }
    // kGrey17 gives only multiples of 17, which 4-bit grey holds exactly (15 * 17 = 255); kGrey85
    // gives multiples of 85 for 2-bit grey.
    case kGrey17: { uint8_t v = ((x + 3 * y) % 16) * 17; return MakeRGB(v, v, v); }
    case kGrey85: { uint8_t v = ((x + y) % 4) * 85; return MakeRGB(v, v, v); }
    case kBits:
    // Two of every five pixels along (3x+y) are white, the rest black, for both the 1-bit and the
    // 24-bit source.
    case kBlackWhite: { uint8_t v = ((x * 3 + y) % 5) < 2 ? 255 : 0; return MakeRGB(v, v, v); }
  }
  return {};
}

// kBits builds a 1-bit grey bitmap; every other kind builds 24-bit RGB.
void MakeSource(TKind k, int w, int h, TPvBitmap& img) {
  if (k == kBits) {
    img.Allocate(w, h, pv1g);
    for (int y = 0; y < h; ++y) {
      uint8_t* row = img.Scanline(y);
      // The row is cleared first because the loop below only sets bits; padding bits past the last
      // pixel stay zero.
      std::memset(row, 0, img.RowLen());
      // Bits fill each byte from its high end: x = 10 sets 0x20 in byte 1.
      for (int x = 0; x < w; ++x)
        if (SourcePixel(k, x, y).r) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
    return;
  }
  img.Allocate(w, h, pv24RGB);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.Scanline(y);
    for (int x = 0; x < w; ++x) {
      TPvRGB c = SourcePixel(k, x, y);
      // This bitmap's 24-bit rows store blue, then green, then red.
      row[3 * x] = c.b;
      row[3 * x + 1] = c.g;
      row[3 * x + 2] = c.r;
    }
  }
}

// Returns null for kNoMask, so Encode then gets no mask at all, unlike kFullMask.
std::unique_ptr<TPvMask> MakeMask(TAlpha a, int w, int h) {
  if (a == kNoMask) return nullptr;
  auto m = std::make_unique<TPvMask>();
  m->Allocate(w, h, 8);
  m->Fill(255);
  if (a == kPartialMask || a == kClearOrOpaqueMask) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int v = SourceAlpha(x, y);
        // Reads as (a == kPartialMask || v == 255) ? v : 0. For clear-or-opaque, a level of 40
        // becomes 0 while 255 stays.
        m->Scanline(y)[x] = static_cast<uint8_t>(a == kPartialMask || v == 255 ? v : 0);
      }
    // Only masks that actually hold levels under 255 drop the Full flag.
    m->Full = false;
  }
  return m;
}

// Bps and Spp are what the parameters request. ColorType and Depth are what IHDR must show, and
// the two can differ.
struct WriteCase {
  const char* Name;
  TKind Kind;
  int Bps, Spp;
  bool Interlaced;
  TAlpha Alpha;
  int ColorType, Depth;  // expected in the file
};

// Depths PNG lacks are written wider: 3 and 6 bits become 8. Alpha levels between clear and opaque
// force colour type 6 even for palette and bilevel sources. A 1-bit source with clear pixels needs
// three palette entries (black, white, transparent), which takes 2 bits.
const WriteCase kWriteCases[] = {
    {"rgb", kMany, 8, 3, false, kNoMask, 2, 8},
    {"rgb_interlaced", kMany, 8, 3, true, kNoMask, 2, 8},
    {"rgb_full_mask", kMany, 8, 3, false, kFullMask, 2, 8},
    {"rgba", kMany, 8, 4, false, kPartialMask, 6, 8},
    {"rgba_interlaced", kMany, 8, 4, true, kPartialMask, 6, 8},
    {"palette", kFew5, 8, 1, false, kNoMask, 3, 8},
    {"palette_alpha", kFew5, 8, 1, false, kClearOrOpaqueMask, 3, 8},
    {"palette_alpha_levels_as_rgba", kFew5, 8, 1, false, kPartialMask, 6, 8},
    {"palette_alpha_interlaced", kFew5, 8, 1, true, kClearOrOpaqueMask, 3, 8},
    {"palette_4bit", kFew5, 4, 1, false, kNoMask, 3, 4},
    {"palette_3bit_as_8", kFew5, 3, 1, false, kNoMask, 3, 8},  // an 8-colour GIF's depth
    {"palette_6bit_alpha_as_8", kFew5, 6, 1, false, kClearOrOpaqueMask, 3, 8},
    {"palette_2bit", kFew3, 2, 1, true, kNoMask, 3, 2},
    {"palette_2bit_alpha", kFew3, 2, 1, false, kClearOrOpaqueMask, 3, 2},
    {"palette_4bit_alpha", kFew5, 4, 1, true, kClearOrOpaqueMask, 3, 4},
    // Every entry but the transparent one taken: the colour under transparent pixels takes none.
    {"palette_4bit_alpha_15_colours", kFew15, 4, 1, false, kClearOrOpaqueMask, 3, 4},
    {"palette_alpha_255_colours", kFew255, 8, 1, false, kClearOrOpaqueMask, 3, 8},
    {"gray", kGrey, 8, 1, false, kNoMask, 0, 8},
    {"gray_interlaced", kGrey, 8, 1, true, kNoMask, 0, 8},
    {"gray_16", kGrey, 16, 1, false, kNoMask, 0, 16},
    {"gray_4bit", kGrey17, 4, 1, false, kNoMask, 0, 4},
    {"gray_3bit_as_8", kGrey, 3, 1, false, kNoMask, 0, 8},  // a grey 8-colour GIF's depth
    {"gray_2bit_interlaced", kGrey85, 2, 1, true, kNoMask, 0, 2},
    {"bilevel", kBits, 1, 1, false, kNoMask, 0, 1},
    // Transparency needs a palette with a transparent entry, alpha levels an alpha channel.
    {"bilevel_alpha", kBits, 1, 1, false, kClearOrOpaqueMask, 3, 2},
    {"bilevel_alpha_levels_as_rgba", kBits, 1, 1, false, kPartialMask, 6, 8},
    {"bilevel_interlaced", kBits, 1, 1, true, kNoMask, 0, 1},
    {"bilevel_from_rgb_spp3", kBlackWhite, 1, 3, false, kNoMask, 0, 1},
};

// What a reader must get back from a written case: colour and alpha.
void Expected(const WriteCase& c, TIOParams& p, int x, int y, TPvRGB& rgb, int& alpha) {
  // Opaque pixels, and every case without levels under 255, keep the source colour at alpha 255.
  // Type 6 output carries the source level as is. Other outputs with transparency return any pixel
  // under 255 fully clear in the background colour, the writer's palette entry 0.
  rgb = SourcePixel(c.Kind, x, y);
  alpha = 255;
  if (c.Alpha != kPartialMask && c.Alpha != kClearOrOpaqueMask) return;
  const int a = SourceAlpha(x, y);
  if (c.ColorType == 6) {
    alpha = a;
  } else if (a < 255) {
    rgb = p.PngBackground;
    alpha = 0;
  }
}

struct Written {
  Bytes File;
  int W, H;
};

// The caller's p is filled here so Expected later sees the same PngBackground.
// RoundTripsEveryOutputKind looks for (1, 99, 201) as palette entry 0.
Written WriteCaseFile(const WriteCase& c, int w, int h, TIOParams& p) {
  TPvBitmap img;
  MakeSource(c.Kind, w, h, img);
  auto mask = MakeMask(c.Alpha, w, h);
  p.BitsPerSample = c.Bps;
  p.SamplesPerPixel = c.Spp;
  p.PngInterlaced = c.Interlaced;
  p.PngBackground = MakeRGB(1, 99, 201);
  return {Encode(img, p, mask.get()), w, h};
}

// A PNG file built by hand: IHDR, the extra chunks in order, one IDAT of the raw rows
// (filter bytes included), IEND.
Bytes MakePng(uint32_t w, uint32_t h, int depth, int colorType, const Bytes& raw,
              const std::vector<std::pair<std::string, Bytes>>& extra = {}) {
  // PNG signature. The chunk helper writes length, then type and data, then a CRC taken over type
  // and data together, as PNG requires.
  Bytes f = {137, 80, 78, 71, 13, 10, 26, 10};
  auto be32 = [](Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  };
  auto chunk = [&](const std::string& type, const Bytes& data) {
    be32(f, static_cast<uint32_t>(data.size()));
    Bytes td(type.begin(), type.end());
    td.insert(td.end(), data.begin(), data.end());
    f.insert(f.end(), td.begin(), td.end());
    be32(f, static_cast<uint32_t>(crc32(0, td.data(), static_cast<uInt>(td.size()))));
  };
  Bytes ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  // Compression, filter and interlace bytes are all 0, so rows are read in order and each raw row
  // must begin with its own filter byte.
  ihdr.insert(ihdr.end(), {static_cast<uint8_t>(depth), static_cast<uint8_t>(colorType), 0, 0, 0});
  chunk("IHDR", ihdr);
  for (const auto& [type, data] : extra) chunk(type, data);
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  Bytes z(n);
  // Level-9 zlib stream of the raw rows; n is the bound on entry and the compressed size on
  // return, hence the resize after.
  compress2(z.data(), &n, raw.data(), static_cast<uLong>(raw.size()), 9);
  z.resize(n);
  chunk("IDAT", z);
  chunk("IEND", {});
  return f;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reading real files

// What tests/corpus_test.cpp does not look at: the record against the file's own chunks, the
// colours under fully transparent pixels, and the alpha of gray files below 8 bits whose
// tRNS key the reference decoder drops (recomputed here from the key).
TEST(PngRead, RealFilesRecordAndTransparentColours) {
  // The corpus is optional; without it this test is skipped rather than failed.
  if (!fs::is_directory(kCorpus)) GTEST_SKIP() << "no corpus at " << kCorpus;
  int files = 0;
  for (const auto& e : fs::directory_iterator(kCorpus)) {
    if (e.path().extension() != ".png") continue;
    const std::string name = e.path().filename().string();
    // Only PNG files with a decoded copy under ref/ are compared. The original goes through
    // TImageIO and the copy through ReadPngStream directly.
    const std::string ref = kCorpus + "/ref/" + name + ".png";
    if (!fs::exists(ref)) continue;
    SCOPED_TRACE(name);
    ++files;
    TImageIO io;
    io.LoadFromFile(e.path().string());
    ASSERT_FALSE(io.Aborted);
    TPvBitmap& img = *io.Image();
    Decoded r;
    TFileStream rs(ref, fmOpenRead);
    Decode(rs, r);
    ASSERT_FALSE(r.Aborted);
    ASSERT_EQ(img.Width(), r.Image.Width());
    ASSERT_EQ(img.Height(), r.Image.Height());

    // Record fields come from the file's header and palette.
    const Chunks ch = ParseChunks(ReadFile(e.path().string()));
    EXPECT_EQ(io.Params.BitsPerSample, ch.Depth());
    // Samples per pixel indexed by PNG colour type: 0 grey 1, 2 RGB 3, 3 palette 1, 4 grey with
    // alpha 2, 6 RGBA 4. Types 1 and 5 do not exist in PNG.
    static const int kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
    EXPECT_EQ(io.Params.SamplesPerPixel, kSamples[ch.ColorType()]);
    EXPECT_EQ(io.Params.PngInterlaced, ch.Interlace() == 1);
    // PLTE holds three bytes per entry; non-palette files must report no colour map.
    EXPECT_EQ(io.Params.ColorMapCount,
              ch.ColorType() == 3 ? static_cast<int>(ch["PLTE"].size() / 3) : 0);
    // Only 1-bit grey files load as 1-bit bitmaps; every other file must not.
    EXPECT_EQ(img.PixelFormat() == pv1g, ch.Depth() == 1 && ch.ColorType() == 0);
    ASSERT_TRUE(img.HasAlphaChannel());

    // The reference decoder drops the tRNS key of gray files below 8 bits; for those the
    // expected alpha is recomputed from the key.
    int grayKey = -1;
    if (ch.ColorType() == 0 && ch.Has("tRNS") && ch.Depth() < 8) {
      // The gray key is stored as two big-endian bytes and scaled to the 8-bit level the reference
      // shows. A 2-bit key of 2 gives 2 * 255 / 3 = 170, so reference pixels of 170 are expected
      // clear and all others opaque.
      const int v = (ch["tRNS"][0] << 8) | ch["tRNS"][1];
      grayKey = v * 255 / ((1 << ch.Depth()) - 1);
    }
    // 16-bit colour stays 16-bit (the reference keeps the high bytes); its alpha is rounded
    // to 8 bits where the reference drops the low byte.
    EXPECT_EQ(img.PixelFormat() == pv48RGB, ch.Depth() == 16 && (ch.ColorType() == 2 || ch.ColorType() == 6));
    const bool deep = img.PixelFormat() == pv48RGB;
    int bad = 0;
    for (int y = 0; y < img.Height() && bad < 5; ++y)
      for (int x = 0; x < img.Width() && bad < 5; ++x) {
        TPvRGB got = img.GetPixel(x, y);
        const TPvRGB want = r.Image.GetPixel(x, y);
        if (deep) {
          // For 48-bit images the high byte of each 16-bit sample is compared, since the reference
          // keeps only those.
          const uint16_t* s = Samples48(img.Scanline(y)) + 3 * x;
          got = TPvRGB{uint8_t(s[0] >> 8), uint8_t(s[1] >> 8), uint8_t(s[2] >> 8)};
        }
        int wantAlpha = MaskAt(r.Mask.get(), x, y);
        if (grayKey >= 0) wantAlpha = want.r == grayKey ? 0 : 255;
        const int gotAlpha = img.AlphaAt(x, y);
        // Deep images may differ by 1 in alpha: the loader rounds the 16-bit alpha while the
        // reference drops the low byte.
        if (!(got == want) || std::abs(gotAlpha - wantAlpha) > (deep ? 1 : 0)) {
          ++bad;
          ADD_FAILURE() << "pixel " << x << "," << y << " got " << int(got.r) << ","
                        << int(got.g) << "," << int(got.b) << "/" << gotAlpha << " want "
                        << int(want.r) << "," << int(want.g) << "," << int(want.b) << "/"
                        << wantAlpha;
        }
      }
  }
  // Fails when the corpus folder exists but no file had a reference, so an empty comparison cannot
  // pass silently.
  EXPECT_GT(files, 0);
}

TEST(PngRead, BrokenStreamsAbort) {
  TPvBitmap img;
  MakeSource(kMany, 40, 30, img);
  const Bytes good = EncodeRgb8(img);
  {
    Decoded d;
    DecodeBytes(good, d);
    ASSERT_FALSE(d.Aborted);
  }
  // Every truncation, wherever it cuts, is bad data.
  for (size_t cut = 0; cut < good.size(); cut += 5) {
    Decoded d;
    DecodeBytes(Bytes(good.begin(), good.begin() + cut), d);
    EXPECT_TRUE(d.Aborted) << "cut at " << cut;
  }
  // A byte changed inside IDAT breaks its CRC.
  Bytes crc = good;
  static const char kIdat[] = "IDAT";
  // Finds the first IDAT type bytes; at[10] is six bytes into that chunk's data, so the CRC no
  // longer matches.
  const auto at = std::search(crc.begin(), crc.end(), kIdat, kIdat + 4);
  ASSERT_NE(at, crc.end());
  at[10] ^= 0x55;
  Decoded d;
  DecodeBytes(crc, d);
  EXPECT_TRUE(d.Aborted);
  EXPECT_EQ(d.Image.Width(), 40) << "the header was read before the damage";
}

TEST(PngRead, OneBitPalettes) {
  // 10 x 3 pixels, one bit each: rows of two bytes after the filter byte.
  const Bytes raw = {0, 0xA5, 0x80, 0, 0x0F, 0x40, 0, 0xFF, 0xC0};
  const Bytes blackWhite = {0, 0, 0, 255, 255, 255}, whiteBlack = {255, 255, 255, 0, 0, 0},
              redBlue = {255, 0, 0, 0, 0, 255};
  struct Case {
    const char* Name;
    Bytes Plte, Trns;
    TPvPixelFormat Format;
  } cases[] = {
      {"black-white", blackWhite, {}, pv1g},
      {"black-white, index 1 transparent", blackWhite, {255, 0}, pv1g},
      {"white-black", whiteBlack, {}, pv24RGB},
      {"red-blue, index 0 half transparent", redBlue, {128}, pv24RGB},
  };
  // A black-then-white palette loads as 1-bit grey, with or without tRNS; any other two-colour
  // palette loads as 24-bit RGB.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::pair<std::string, Bytes>> extra = {{"PLTE", c.Plte}};
    if (!c.Trns.empty()) extra.push_back({"tRNS", c.Trns});
    Decoded d;
    DecodeBytes(MakePng(10, 3, 1, 3, raw, extra), d);
    ASSERT_FALSE(d.Aborted);
    EXPECT_EQ(d.Image.PixelFormat(), c.Format);
    EXPECT_EQ(d.Params.BitsPerSample, 1);
    EXPECT_EQ(d.Params.ColorMapCount, 2);
    ASSERT_TRUE(d.Mask);
    // The mask exists in every case but is marked Full only when no tRNS is present.
    EXPECT_EQ(d.Mask->Full, c.Trns.empty());
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 10; ++x) {
        // Worked case: pixel (9,1) reads raw[5] = 0x40, shifts by 6 and gets bit 1.
        const int bit = (raw[y * 3 + 1 + x / 8] >> (7 - x % 8)) & 1;
        EXPECT_EQ(d.Image.GetPixel(x, y), MakeRGB(c.Plte[3 * bit], c.Plte[3 * bit + 1], c.Plte[3 * bit + 2]))
            << x << "," << y;
        // Entries past the end of tRNS are opaque. In the red-blue case only index 0 has a level
        // (128); index 1 reads 255.
        EXPECT_EQ(MaskAt(d.Mask.get(), x, y), bit < static_cast<int>(c.Trns.size()) ? c.Trns[bit] : 255)
            << x << "," << y;
      }
  }
}

TEST(PngRead, SizesTheFileCannotHoldAreRefused) {
  // A 20000 x 20000 RGB header over a few bytes of data: no 1.2 GB image is made.
  Decoded d;
  // 20000 * 20000 * 3 bytes would be 1.2 GB, yet the IDAT holds a few compressed bytes. The reader
  // must refuse before allocating, leaving width 0.
  DecodeBytes(MakePng(20000, 20000, 8, 2, Bytes(100, 0)), d);
  EXPECT_TRUE(d.Aborted);
  EXPECT_EQ(d.Image.Width(), 0);
  // A large image whose rows deflate as far as deflate goes is a real image.
  Decoded ok;
  // 4000 all-zero rows of 18001 bytes compress near deflate's limit of roughly 1032 to 1: about 70
  // KB of data for 72 MB of rows. The size check must still accept this real image.
  DecodeBytes(MakePng(6000, 4000, 8, 2, Bytes(size_t{4000} * (1 + 18000), 0)), ok);
  EXPECT_FALSE(ok.Aborted);
  EXPECT_EQ(ok.Image.Width(), 6000);
}

TEST(PngRead, StreamExceptionsPassToTheCaller) {
  // Throws on any read once the stream is past byte 40, beyond the 8-byte signature and the
  // 25-byte IHDR chunk. The exception must reach the caller instead of being turned into an abort.
  struct Failing : TMemoryStream {
    using TMemoryStream::TMemoryStream;
    size_t Read(void* buf, size_t n) override {
      if (Position() > 40) throw EPvError("disk gone");
      return TMemoryStream::Read(buf, n);
    }
  };
  TPvBitmap img;
  MakeSource(kMany, 20, 20, img);
  const Bytes good = EncodeRgb8(img);
  Failing s(good.data(), good.size());
  Decoded d;
  EXPECT_THROW(Decode(s, d), EPvError);
}

TEST(PngRead, ProgressCanStopTheRead) {
  TPvBitmap img;
  MakeSource(kMany, 10, 50, img);
  const Bytes file = EncodeRgb8(img);
  TMemoryStream s(file.data(), file.size());
  Decoded d;
  TProgressRec progress;
  progress.AbortedRef = &d.Aborted;
  int calls = 0, last = -1;
  // Sets the abort flag from inside the callback once half the image is reported done.
  progress.OnProgress = [&](void*, int percent) {
    ++calls;
    last = percent;
    if (percent >= 50) d.Aborted = true;
  };
  ReadPngStream(s, d.Image, d.Params, false, d.Mask, false, progress);
  EXPECT_TRUE(d.Aborted);
  // With 50 rows, a callback per row at 2-point steps gives 2, 4 … 50, exactly 25 calls. The read
  // must make no call after the one that sets the flag.
  EXPECT_EQ(calls, 25);
  EXPECT_EQ(last, 50);
}

TEST(PngRead, ResolutionFromPhys) {
  TPvBitmap img;
  MakeSource(kMany, 3, 3, img);
  // pHYs stores pixels per metre, dpi / 0.0254 rounded: 72 gives 2834.6, stored as 2835; 96 gives
  // 3779.5, stored as 3780. Y is set to twice X to show the axes are kept apart.
  struct Case { int Dpi; uint32_t Ppm; } cases[] = {{72, 2835}, {96, 3780}, {300, 11811}};
  for (const auto& c : cases) {
    TIOParams p;
    SetRgb8(p);
    p.SetDpiX(c.Dpi);
    p.SetDpiY(c.Dpi * 2);
    const Bytes f = Encode(img, p, nullptr);
    const Chunks ch = ParseChunks(f);
    ASSERT_TRUE(ch.Has("pHYs"));
    // The first four pHYs bytes hold X; byte 8 is the unit.
    EXPECT_EQ(BE32(ch["pHYs"].data()), c.Ppm);
    EXPECT_EQ(ch["pHYs"][8], 1) << "unit metre";
    Decoded d;
    DecodeBytes(f, d);
    EXPECT_EQ(d.Params.DpiX, c.Dpi);
    EXPECT_EQ(d.Params.DpiY, c.Dpi * 2);
  }
  // No pHYs chunk: the screen's resolution.
  const std::string plain = kCorpus + "/pngsuite_basn0g08.png";
  if (!fs::exists(plain)) GTEST_SKIP() << "no corpus";
  ASSERT_FALSE(ParseChunks(ReadFile(plain)).Has("pHYs"));
  Decoded d;
  // A value no reader would produce, so the test fails if the reader leaves the field as it was.
  d.Params.SetDpiX(1);
  TFileStream s(plain, fmOpenRead);
  Decode(s, d);
  EXPECT_EQ(d.Params.DpiX, ScreenDpiX);
  EXPECT_EQ(d.Params.DpiY, ScreenDpiY);
}

TEST(PngRead, ParamsOnlyTakesTheFileBackground) {
  if (!fs::is_directory(kCorpus)) GTEST_SKIP() << "no corpus";
  // Each of these files carries bKGD; its colour type picks how the expected colour is read.
  for (const char* name : {"pngsuite_bgwn6a08.png", "pngsuite_bgyn6a16.png", "pngsuite_tbwn3p08.png"}) {
    SCOPED_TRACE(name);
    const std::string path = kCorpus + "/" + name;
    const Chunks ch = ParseChunks(ReadFile(path));
    ASSERT_TRUE(ch.Has("bKGD"));
    TPvRGB want;
    const Bytes& b = ch["bKGD"];
    if (ch.ColorType() == 3) {
      const Bytes& pal = ch["PLTE"];
      // For palette files bKGD is one index into PLTE.
      want = MakeRGB(pal[3 * b[0]], pal[3 * b[0] + 1], pal[3 * b[0] + 2]);
    } else {
      const int lo = ch.Depth() == 16 ? 0 : 1;  // 16-bit samples: their high bytes
      // This branch reads three 2-byte big-endian samples at offsets 0, 2 and 4, as an RGB bKGD
      // holds them.
      want = MakeRGB(b[lo], b[2 + lo], b[4 + lo]);
    }
    Decoded d;
    d.Params.PngBackground = MakeRGB(7, 7, 7);
    // The preset background and image size prove that a params-only read takes the colour from the
    // file and leaves the bitmap alone.
    d.Image.Allocate(2, 2, pv24RGB);
    TFileStream s(path, fmOpenRead);
    Decode(s, d, true, true);
    EXPECT_FALSE(d.Aborted);
    EXPECT_EQ(d.Params.PngBackground, want);
    EXPECT_EQ(d.Params.Width, ch.Width());
    EXPECT_EQ(d.Image.Width(), 2) << "the image is not touched";
    EXPECT_FALSE(d.Mask);
  }
}

TEST(PngProbe, SignatureOnly) {
  // The other signature differs only in its fourth byte; stream c holds only the first 3 bytes. A
  // probe must leave the position at 0, which is checked for a and c.
  const Bytes png = {137, 80, 78, 71, 13, 10, 26, 10, 0};
  const Bytes other = {137, 80, 78, 70, 13, 10, 26, 10, 0};
  TMemoryStream a(png.data(), png.size()), b(other.data(), other.size()), c(png.data(), 3);
  a.Seek(0);
  EXPECT_TRUE(IsPngStream(a));
  EXPECT_EQ(a.Position(), 0);
  EXPECT_FALSE(IsPngStream(b));
  EXPECT_FALSE(IsPngStream(c));
  EXPECT_EQ(c.Position(), 0);
}

// ---------------------------------------------------------------------------------------
// Writing

TEST(PngWrite, RoundTripsEveryOutputKind) {
  for (const WriteCase& c : kWriteCases) {
    // Every output kind at every sweep size.
    for (auto [sw, sh] : SweepSizes()) {
      const int sz[2] = {sw, sh};
      SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(sz[0]) + "x" + std::to_string(sz[1]));
      TIOParams p;
      const Written wr = WriteCaseFile(c, sz[0], sz[1], p);
      const Chunks ch = ParseChunks(wr.File);
      ASSERT_TRUE(ch.Has("IHDR"));
      // A single pixel has no alpha level between clear and opaque: it stays a palette.
      if (!(c.Spp == 1 && c.ColorType == 6 && wr.W * wr.H == 1)) {
        EXPECT_EQ(ch.ColorType(), c.ColorType);
        EXPECT_EQ(ch.Depth(), c.Depth);
      }
      EXPECT_EQ(ch.Interlace(), c.Interlaced ? 1 : 0);
      EXPECT_TRUE(ch.Has("IEND"));
      // tRNS of one zero byte makes entry 0 clear and every later entry opaque. PLTE entry 0 must
      // be WriteCaseFile's background, and bKGD must name index 0.
      if (c.ColorType == 3 && c.Alpha == kClearOrOpaqueMask) {
        // Entry 0 is the background, and the only transparent one.
        ASSERT_TRUE(ch.Has("tRNS"));
        EXPECT_EQ(ch["tRNS"], Bytes{0});
        EXPECT_EQ(ch["PLTE"][0], 1);
        EXPECT_EQ(ch["PLTE"][1], 99);
        EXPECT_EQ(ch["PLTE"][2], 201);
        EXPECT_EQ(ch["bKGD"], Bytes{0});
      }
      Decoded d;
      DecodeBytes(wr.File, d);
      ASSERT_FALSE(d.Aborted);
      ASSERT_EQ(d.Image.Width(), wr.W);
      ASSERT_EQ(d.Image.Height(), wr.H);
      // Every case with depth 1 in the table has colour type 0, the only output read back as
      // 1-bit.
      EXPECT_EQ(d.Image.PixelFormat(), c.Depth == 1 ? pv1g : pv24RGB);
      int bad = 0;
      for (int y = 0; y < wr.H && bad < 3; ++y)
        for (int x = 0; x < wr.W && bad < 3; ++x) {
          TPvRGB want;
          int wantAlpha;
          Expected(c, p, x, y, want, wantAlpha);
          const TPvRGB got = d.Image.GetPixel(x, y);
          const int gotAlpha = MaskAt(d.Mask.get(), x, y);
          if (!(got == want) || gotAlpha != wantAlpha) {
            ++bad;
            ADD_FAILURE() << "pixel " << x << "," << y << " got " << int(got.r) << ","
                          << int(got.g) << "," << int(got.b) << "/" << gotAlpha;
          }
        }
    }
  }
}

TEST(PngWrite, SourceIsNotChanged) {
  for (TPvPixelFormat pf : {pv8g, pv24RGB}) {
    TPvBitmap img;
    MakeSource(kMany, 9, 7, img);
    // The reference pixels are taken after the format change, so only what Encode does is checked.
    if (pf != pv24RGB) img.SetPixelFormat(pf);
    std::vector<TPvRGB> before;
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 9; ++x) before.push_back(img.GetPixel(x, y));
    for (int bps : {1, 8}) {
      TIOParams p;
      p.BitsPerSample = bps;
      p.SamplesPerPixel = 1;
      Encode(img, p, nullptr);
      // Encode is run at 1 and 8 bits on the same bitmap; neither may change its format or its
      // pixels.
      EXPECT_EQ(img.PixelFormat(), pf);
      size_t i = 0;
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x) EXPECT_EQ(img.GetPixel(x, y), before[i++]);
    }
  }
}

TEST(PngWrite, Gray16WidensLevelsBy257) {
  TPvBitmap img;
  MakeSource(kGrey, 11, 4, img);
  TIOParams p;
  p.BitsPerSample = 16;
  p.SamplesPerPixel = 1;
  // With no filter the raw bytes are the samples themselves.
  p.PngFilter = iopfNone;  // the rows' bytes as they are
  const Bytes raw = Inflate(ParseChunks(Encode(img, p, nullptr)).Idat);
  // 11 pixels of two bytes each after a filter byte: 23 bytes per row.
  ASSERT_EQ(raw.size(), size_t{4} * (1 + 22));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 11; ++x) {
      // Widening by 257 puts the 8-bit level in both bytes: 200 becomes 51400, bytes 0xC8 0xC8.
      EXPECT_EQ(raw[y * 23 + 1 + 2 * x], SourcePixel(kGrey, x, y).r);
      EXPECT_EQ(raw[y * 23 + 2 + 2 * x], SourcePixel(kGrey, x, y).r);
    }
}

TEST(PngWrite, FilterAndCompressionLevel) {
  TPvBitmap img;
  MakeSource(kMany, 64, 32, img);
  // ZlibLevelBits is FLEVEL, the top two bits of the zlib header's second byte. The expectations
  // follow zlib's rule: level 1 gives 0, 2 to 5 give 1, 6 gives 2, 7 to 9 give 3. RowFilter -1
  // means the row filter bytes are not checked, as for the out-of-range setting 7 and for
  // adaptive.
  struct Case { int Filter; int Level; int RowFilter; int ZlibLevelBits; } cases[] = {
      {iopfNone, 5, 0, 1}, {iopfSub, 9, 1, 3}, {iopfPaeth, 9, 4, 3}, {iopfPaeth, 1, 4, 0},
      {iopfNone, 6, 0, 2}, {7, 5, -1, 1}, {iopfAdaptive, 5, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Filter) + "/" + std::to_string(c.Level));
    TIOParams p;
    SetRgb8(p);
    p.PngFilter = static_cast<TIOPngFilter>(c.Filter);
    p.PngCompression = c.Level;
    const Bytes f = Encode(img, p, nullptr);
    const Chunks ch = ParseChunks(f);
    ASSERT_GE(ch.Idat.size(), 2u);
    EXPECT_EQ(ch.Idat[1] >> 6, c.ZlibLevelBits);
    const Bytes raw = Inflate(ch.Idat);
    ASSERT_EQ(raw.size(), size_t{32} * (1 + 64 * 3));
    if (c.RowFilter >= 0) {
      // Each row is 193 bytes, 1 + 64 * 3, with its filter byte first.
      for (int y = 0; y < 32; ++y) EXPECT_EQ(raw[y * 193], c.RowFilter) << "row " << y;
    }
    Decoded d;
    DecodeBytes(f, d);
    EXPECT_FALSE(d.Aborted);
    EXPECT_EQ(d.Image.GetPixel(63, 31), SourcePixel(kMany, 63, 31));
  }
}

// By default the codec picks each row's filter: a smooth gradient gets filtered rows and a
// smaller file than with no filter, and it decodes to the same pixels.
TEST(PngWrite, DefaultFilterIsAdaptive) {
  TPvBitmap img;
  // A smooth gradient, where Sub and Up predictions leave small differences that compress far
  // better than the raw samples.
  img.Allocate(96, 48, pv24RGB);
  for (int y = 0; y < 48; ++y) {
    uint8_t* row = static_cast<uint8_t*>(img.Scanline(y));
    for (int x = 0; x < 96; ++x) {
      row[3 * x] = static_cast<uint8_t>(x * 2 + y);
      row[3 * x + 1] = static_cast<uint8_t>(y * 5);
      row[3 * x + 2] = static_cast<uint8_t>(x + y * 3);
    }
  }
  TIOParams def, none;
  SetRgb8(def);
  SetRgb8(none);
  none.PngFilter = iopfNone;
  const Bytes adaptive = Encode(img, def, nullptr), plain = Encode(img, none, nullptr);
  EXPECT_LT(adaptive.size(), plain.size());
  const Bytes raw = Inflate(ParseChunks(adaptive).Idat);
  ASSERT_EQ(raw.size(), size_t{48} * (1 + 96 * 3));
  int filtered = 0;
  // Counts rows whose filter byte is not None.
  for (int y = 0; y < 48; ++y) filtered += raw[y * (1 + 96 * 3)] != 0;
  EXPECT_GT(filtered, 0);
  Decoded d;
  DecodeBytes(adaptive, d);
  ASSERT_FALSE(d.Aborted);
  for (int y = 0; y < 48; y += 7)
    for (int x = 0; x < 96; x += 5) EXPECT_EQ(d.Image.GetPixel(x, y), img.GetPixel(x, y));
}

// A picture of several deflate segments: each filter gives the same bytes on one thread
// and on several, the zlib stream is whole (its checksum holds), and the file decodes to
// the source pixels.
TEST(PngWrite, ImageDataSameBytesForAnyThreadCount) {
  // A row is 2101 bytes with its filter byte, so 300 rows make 630300 bytes. At 262144 bytes per
  // segment, whole rows divide into three segments of about 124 rows.
  const int w = 700, h = 300;  // 2100-byte rows: three segments
  ASSERT_GT(static_cast<size_t>(h) * (w * 3 + 1), 2 * kPngSegmentBytes);
  TPvBitmap img;
  MakeSource(kMany, w, h, img);
  // The writer takes samples in file order, so these rows are built red, green, blue straight from
  // the formula.
  std::vector<Bytes> rows(h, Bytes(w * 3));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const TPvRGB c = SourcePixel(kMany, x, y);
      rows[y][3 * x] = c.r;
      rows[y][3 * x + 1] = c.g;
      rows[y][3 * x + 2] = c.b;
    }
  for (int filter : {0, 1, 4, kPngAdaptive}) {
    SCOPED_TRACE(filter);
    Bytes out[2];
    for (int t = 0; t < 2; ++t) {
      TMemoryStream s;
      bool aborted = false;
      TProgressRec progress;
      progress.AbortedRef = &aborted;
      // Pixel size 3, level 5; the first run compresses on the caller's thread, the second on up
      // to 3 threads.
      TPngIdatWriter writer(s, progress, w * 3, 3, filter, 5, t == 0 ? 1 : 3);
      for (const Bytes& r : rows) ASSERT_TRUE(writer.AddRow(r.data()));
      ASSERT_TRUE(writer.Finish());
      out[t] = s.Data();
    }
    EXPECT_EQ(out[0], out[1]);
    // The chunks follow a signature in a file; ParseChunks skips eight bytes.
    Bytes file(8, 0);
    file.insert(file.end(), out[0].begin(), out[0].end());
    const Chunks ch = ParseChunks(file);
    ASSERT_TRUE(ch.Has("IEND"));
    z_stream z{};
    ASSERT_EQ(inflateInit(&z), Z_OK);
    // The buffer is one byte larger than the rows. Getting Z_STREAM_END with exactly the rows
    // produced shows the joined segments form one stream that ends where the data ends and passes
    // inflate's checksum test.
    Bytes raw(static_cast<size_t>(h) * (w * 3 + 1) + 1);
    z.next_in = const_cast<Bytes::value_type*>(ch.Idat.data());
    z.avail_in = static_cast<uInt>(ch.Idat.size());
    z.next_out = raw.data();
    z.avail_out = static_cast<uInt>(raw.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.total_out, raw.size() - 1);
    inflateEnd(&z);
  }
  // Through the writer and back through the reader, with each filter setting.
  for (int f : {iopfNone, iopfSub, iopfPaeth, iopfAdaptive}) {
    SCOPED_TRACE(f);
    TIOParams p;
    SetRgb8(p);
    p.PngFilter = static_cast<TIOPngFilter>(f);
    Decoded d;
    DecodeBytes(Encode(img, p, nullptr), d);
    ASSERT_FALSE(d.Aborted);
    ASSERT_EQ(d.Image.Width(), w);
    for (int y = 0; y < h; y += 3)
      for (int x = 0; x < w; x += 7) ASSERT_EQ(d.Image.GetPixel(x, y), SourcePixel(kMany, x, y));
  }
}

// Every filter at every pixel size gives rows that the decoder's unfiltering turns back
// into the rows written (bytes at 0 and 255 reach the sums' limits and Paeth's ties), and a
// thread that compressed at other levels in between writes the same bytes again.
TEST(PngWrite, ImageDataFiltersUndoToTheRows) {
  // The Paeth predictor from the PNG standard: ties prefer left, then up, then upper-left.
  auto paeth = [](int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
  };
  // One thread, with 8 filler bytes prepended so ParseChunks can read the result.
  auto write = [](const std::vector<Bytes>& rows, size_t bpp, int filter, int level) {
    TMemoryStream s;
    bool aborted = false;
    TProgressRec progress;
    progress.AbortedRef = &aborted;
    TPngIdatWriter writer(s, progress, rows[0].size(), static_cast<int>(bpp), filter, level, 1);
    for (const Bytes& r : rows) EXPECT_TRUE(writer.AddRow(r.data()));
    EXPECT_TRUE(writer.Finish());
    Bytes file(8, 0);  // ParseChunks skips a signature
    const Bytes& data = s.Data();
    file.insert(file.end(), data.begin(), data.end());
    return file;
  };
  uint32_t seed = 7;
  for (size_t bpp : {1, 2, 3, 4, 6, 8}) {
    // 23 pixels per row; pixel sizes 6 and 8 are the sizes of 16-bit RGB and RGBA.
    const size_t n = 23 * bpp;
    std::vector<Bytes> rows(6, Bytes(n));
    for (size_t y = 0; y < rows.size(); ++y)
      for (size_t i = 0; i < n; ++i) {
        // A fixed linear congruential sequence. Rows 2 and 3 take bit 16 to choose 0 or 255; rows
        // 4 and 5 take the byte above bit 15.
        seed = seed * 1103515245u + 12345u;
        // Smooth rows, rows of extremes and noise.
        rows[y][i] = y < 2 ? static_cast<uint8_t>(i * 3 + y) : y < 4 ? ((seed >> 16) & 1 ? 255 : 0)
                                                                     : static_cast<uint8_t>(seed >> 16);
      }
    for (int filter : {0, 1, 2, 3, 4, kPngAdaptive}) {
      SCOPED_TRACE(testing::Message() << "bpp " << bpp << " filter " << filter);
      const Bytes file = write(rows, bpp, filter, 6);
      const Bytes raw = Inflate(ParseChunks(file).Idat);
      ASSERT_EQ(raw.size(), rows.size() * (n + 1));
      // The row above the first row counts as zeros, as PNG requires.
      Bytes prev(n, 0), cur(n);
      for (size_t y = 0; y < rows.size(); ++y) {
        const uint8_t* f = &raw[y * (n + 1)];
        if (filter != kPngAdaptive) {
          EXPECT_EQ(f[0], filter);
        }
        for (size_t i = 0; i < n; ++i) {
          // a is the byte one pixel to the left, b the byte above, c the byte above-left. Bytes
          // before the first pixel count as 0.
          const int a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
          const int pred = f[0] == 0 ? 0 : f[0] == 1 ? a : f[0] == 2 ? b : f[0] == 3 ? (a + b) / 2 : paeth(a, b, c);
          // The cast wraps the sum modulo 256, which undoes the writer's filtering.
          cur[i] = static_cast<uint8_t>(f[1 + i] + pred);
        }
        ASSERT_EQ(cur, rows[y]) << "row " << y;
        prev = cur;
      }
      // Only at 3-byte pixels: files at levels 1 and 9 are written and thrown away, then a new
      // level-6 file must equal the first.
      if (bpp == 3) {
        write(rows, bpp, filter, 1);
        write(rows, bpp, filter, 9);
        EXPECT_EQ(write(rows, bpp, filter, 6), file);
      }
    }
  }
}

TEST(PngWrite, BackgroundChunk) {
  TPvBitmap rgb, grey, grey17;
  MakeSource(kMany, 4, 4, rgb);
  MakeSource(kGrey, 4, 4, grey);
  // kGrey17's levels are multiples of 17, so they survive 4-bit grey exactly.
  MakeSource(kGrey17, 4, 4, grey17);  // levels 4-bit grey holds exactly
  // bKGD samples are 16-bit even at 8 bits, so 200 is written as 0, 200. At 16 bits it is 200 *
  // 257 = 0xC8C8. At 4 bits it is (3000 + 127) / 255 = 12, the level rounded to 0 to 15.
  struct Case { TPvBitmap* Img; int Bps, Spp; Bytes Want; } cases[] = {
      {&rgb, 8, 3, {0, 200, 0, 100, 0, 50}},
      {&grey, 8, 1, {0, 200}},
      {&grey, 16, 1, {200, 200}},
      {&grey17, 4, 1, {0, (200 * 15 + 127) / 255}},
  };
  for (const auto& c : cases) {
    TIOParams p;
    p.BitsPerSample = c.Bps;
    p.SamplesPerPixel = c.Spp;
    p.PngBackground = MakeRGB(200, 100, 50);
    const Chunks ch = ParseChunks(Encode(*c.Img, p, nullptr));
    ASSERT_TRUE(ch.Has("bKGD"));
    EXPECT_EQ(ch["bKGD"], c.Want);
  }
  // Palette output names an entry holding the colour nearest to the background.
  TPvBitmap few;
  MakeSource(kFew5, 6, 6, few);
  TIOParams p;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 1;
  p.PngBackground = MakeRGB(0, 120, 250);
  // Of the five palette colours, (0, 128, 255) lies nearest (0, 120, 250), so bKGD must name the
  // entry holding it.
  const Chunks ch = ParseChunks(Encode(few, p, nullptr));
  ASSERT_TRUE(ch.Has("bKGD"));
  const int i = ch["bKGD"][0];
  EXPECT_EQ(ch["PLTE"][3 * i], 0);
  EXPECT_EQ(ch["PLTE"][3 * i + 1], 128);
  EXPECT_EQ(ch["PLTE"][3 * i + 2], 255);
}

TEST(PngWrite, DepthsPngLacksAreWrittenWithTheNearestItHas) {
  TPvBitmap grey, colour;
  MakeSource(kGrey, 5, 5, grey);
  MakeSource(kFew5, 5, 5, colour);
  // 9- to 15-bit grey becomes 16-bit grey; palette indices stay 8-bit whatever the record asks.
  struct Case { TPvBitmap* Img; int Bps; int Depth; int ColourType; } cases[] = {
      {&grey, 12, 16, 0}, {&grey, 9, 16, 0}, {&grey, 15, 16, 0},
      {&colour, 12, 8, 3}, {&colour, 16, 8, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bps);
    TIOParams p;
    p.BitsPerSample = c.Bps;
    p.SamplesPerPixel = 1;
    const Bytes f = Encode(*c.Img, p, nullptr);
    const Chunks ch = ParseChunks(f);
    // Grey from 9 to 15 bits is written at 16 and must read back unchanged. Palette requests above
    // 8 bits stay 8-bit palettes.
    EXPECT_EQ(ch["IHDR"][8], c.Depth);
    EXPECT_EQ(ch["IHDR"][9], c.ColourType);
    Decoded d;
    DecodeBytes(f, d);
    ASSERT_FALSE(d.Aborted);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x) EXPECT_EQ(d.Image.GetPixel(x, y), c.Img->GetPixel(x, y));
  }
}

TEST(PngWrite, ShortWriteAborts) {
  TPvBitmap img;
  // Image data goes out a segment at a time: a picture of several segments.
  MakeSource(kMany, 600, 800, img);
  TIOParams p;
  SetRgb8(p);
  p.PngCompression = 0;  // stored: the first segment's write fails
  // The stream takes 100 bytes and then refuses more; Size() shows nothing more was written.
  TShortWriteStream s(100);
  bool aborted = false;
  TProgressRec progress;
  progress.AbortedRef = &aborted;
  int rows = 0;
  progress.OnProgress = [&](void*, int) { ++rows; };
  WritePngStream(s, img, p, nullptr, progress);
  EXPECT_TRUE(aborted);
  // Each row's progress callback is counted. Fewer than 800 calls shows the writer stopped at the
  // failed write instead of filtering the rest.
  EXPECT_LT(rows, 800) << "the row loop stops";
  EXPECT_EQ(s.Size(), 100);
}

// ---------------------------------------------------------------------------------------
// Through the I/O component

TEST(PngIO, LoadSaveRowsWithBackgroundExchange) {
  if (!fs::is_directory(kCorpus)) GTEST_SKIP() << "no corpus";
  TempDir tmp;
  struct Case { const char* File; int ColorType; bool FullAlpha; } cases[] = {
      {"pngsuite_basn2c08.png", 2, true},   // RGB: alpha channel Full, saved without alpha
      {"pngsuite_basn6a08.png", 6, false},  // RGBA: alpha kept
      {"pngsuite_tp1n3p08.png", 3, false},  // palette + tRNS: palette with entry 0 transparent
      {"pngsuite_basn0g08.png", 0, true},   // gray: grey ramp
      {"pngsuite_basn0g01.png", 0, true},   // 1-bit gray stays 1-bit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    TImageIO io;
    // The component's colour is 0x3264C8, red in the low byte. Loading must copy it into
    // PngBackground over the preset 9,9,9, and saving writes it as bKGD.
    io.SetBackground(0x3264C8);  // red 200, green 100, blue 50
    io.Params.PngBackground = MakeRGB(9, 9, 9);
    io.LoadFromFile(kCorpus + "/" + c.File);
    ASSERT_FALSE(io.Aborted);
    EXPECT_EQ(io.Params.PngBackground, MakeRGB(200, 100, 50));
    EXPECT_EQ(io.Background(), 0x3264C8u);
    EXPECT_EQ(io.Params.FileType, ftPNG);
    ASSERT_TRUE(io.Image()->HasAlphaChannel());
    // Full holds for the RGB and grey files and not for RGBA or palette with tRNS.
    EXPECT_EQ(io.Image()->AlphaChannel()->Full, c.FullAlpha);

    const std::string out = tmp / c.File;
    io.SaveToFile(out);
    ASSERT_FALSE(io.Aborted);
    const Chunks ch = ParseChunks(ReadFile(out));
    const Chunks orig = ParseChunks(ReadFile(kCorpus + "/" + c.File));
    EXPECT_EQ(ch.ColorType(), c.ColorType);
    EXPECT_EQ(ch.Depth(), orig.Depth());
    ASSERT_TRUE(ch.Has("bKGD"));
    if (c.ColorType == 2) {
      // The 8-bit background written as 16-bit samples.
      EXPECT_EQ(ch["bKGD"], (Bytes{0, 200, 0, 100, 0, 50}));
    }
    if (c.ColorType == 3) {
      // The saved palette's entry 0 is the clear one and holds the background colour.
      EXPECT_EQ(ch["tRNS"], Bytes{0});
      EXPECT_EQ(Bytes(ch["PLTE"].begin(), ch["PLTE"].begin() + 3), (Bytes{200, 100, 50}));
    }

    // What we wrote reads back to what we loaded (transparent palette pixels become the
    // background colour).
    TImageIO back;
    back.LoadFromFile(out);
    ASSERT_FALSE(back.Aborted);
    int bad = 0;
    for (int y = 0; y < io.Image()->Height() && bad < 3; ++y)
      for (int x = 0; x < io.Image()->Width() && bad < 3; ++x) {
        const int a = io.Image()->AlphaAt(x, y);
        TPvRGB want = io.Image()->GetPixel(x, y);
        int wantAlpha = a;
        // Pixels under 255 in a palette file must come back fully clear in the background colour,
        // since the palette keeps only clear and opaque.
        if (c.ColorType == 3 && a < 255) {
          want = MakeRGB(200, 100, 50);
          wantAlpha = 0;
        }
        if (!(back.Image()->GetPixel(x, y) == want) || back.Image()->AlphaAt(x, y) != wantAlpha) {
          ++bad;
          ADD_FAILURE() << "pixel " << x << "," << y;
        }
      }
  }
}

// ---------------------------------------------------------------------------------------
// Interop: independent tools read what we write

TEST(PngInterop, WrittenFilesPassIndependentReaders) {
  // Each checker is looked for separately; the test runs with whichever exists and skips only when
  // both are missing.
  const bool havePil = std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0;
  const bool havePngcheck = std::system("command -v pngcheck >/dev/null 2>&1") == 0;
  if (!havePil && !havePngcheck) GTEST_SKIP() << "neither Pillow nor pngcheck is installed";
  TempDir tmp;
  for (const WriteCase& c : kWriteCases) {
    TIOParams p;
    // Every output kind at 37 x 23, with a raw RGBA file of what Expected says a reader must
    // return.
    const Written wr = WriteCaseFile(c, 37, 23, p);
    WriteFile(tmp / (std::string(c.Name) + ".png"), wr.File);
    Bytes rgba;
    for (int y = 0; y < wr.H; ++y)
      for (int x = 0; x < wr.W; ++x) {
        TPvRGB rgb;
        int a;
        Expected(c, p, x, y, rgb, a);
        rgba.insert(rgba.end(), {rgb.r, rgb.g, rgb.b, static_cast<uint8_t>(a)});
      }
    WriteFile(tmp / (std::string(c.Name) + ".rgba"), rgba);
  }
  if (havePngcheck) {
    // pngcheck -q prints only problems; exit status 0 means every file passed.
    EXPECT_EQ(std::system(("cd " + tmp.Path() + " && pngcheck -q *.png").c_str()), 0);
  } else {
    std::printf("pngcheck not installed: only Pillow checks the files\n");
  }
  if (havePil) {
    const std::string script = tmp / "check.py";
    // Pillow's verify() leaves an image unusable, so the script opens each file again before
    // loading it. 16-bit grey is divided by 256 so its levels land on 8-bit ones. A mismatch
    // prints the first differing byte, or -1 when the lengths differ.
    std::ofstream(script) << R"(import glob, sys
from PIL import Image
bad = 0
for f in sorted(glob.glob(sys.argv[1] + '/*.png')):
    Image.open(f).verify()
    im = Image.open(f)
    im.load()
    if im.mode in ('I', 'I;16', 'I;16B'):
        im = im.point(lambda v: v / 256).convert('L')
    got = im.convert('RGBA').tobytes()
    want = open(f[:-4] + '.rgba', 'rb').read()
    if got != want:
        bad += 1
        diff = next(i for i in range(min(len(got), len(want))) if got[i] != want[i]) if len(got) == len(want) else -1
        print('MISMATCH', f, im.mode, 'first byte', diff)
sys.exit(1 if bad else 0)
)";
    EXPECT_EQ(std::system(("/usr/bin/python3 " + script + " " + tmp.Path()).c_str()), 0);
  } else {
    std::printf("Pillow not installed: only pngcheck checks the files\n");
  }
}

// A full-colour source asked for one sample per pixel must become a palette at the requested
// depth. At depth 2 only four entries exist, one of them clear when masked, hence the loosest
// limit.
TEST(PngWrite, QuantizedColourImagesStayClose) {
  // Colour images written as palettes go through the quantizer: opaque pixels come back as
  // palette colours near their own (loose bounds on the mean channel error; one mid-grey
  // for everything would score about 64 on this image).
  struct Case { int Bps; TAlpha Alpha; int Depth; double MeanLimit; } cases[] = {
      {8, kNoMask, 8, 20}, {8, kClearOrOpaqueMask, 8, 20}, {4, kNoMask, 4, 36}, {2, kClearOrOpaqueMask, 2, 60},
  };
  for (const auto& c : cases) {
    TPvBitmap img;
    MakeSource(kMany, 64, 48, img);
    auto mask = MakeMask(c.Alpha, 64, 48);
    TIOParams p;
    p.BitsPerSample = c.Bps;
    p.SamplesPerPixel = 1;
    const Bytes f = Encode(img, p, mask.get());
    const Chunks ch = ParseChunks(f);
    EXPECT_EQ(ch.ColorType(), 3);
    EXPECT_EQ(ch.Depth(), c.Depth);
    Decoded d;
    DecodeBytes(f, d);
    ASSERT_FALSE(d.Aborted);
    double sum = 0;
    int n = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        // Pixels under 255 are left out because their colour becomes the background.
        if (MaskAt(mask.get(), x, y) < 255) continue;
        const TPvRGB a = d.Image.GetPixel(x, y), b = SourcePixel(kMany, x, y);
        sum += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
        ++n;
      }
    // The mean error per channel over opaque pixels.
    EXPECT_LT(sum / n / 3, c.MeanLimit) << "depth " << c.Bps;
  }
}

TEST(PngWrite, OneBitKeepsTheTwoColoursOfThePicture) {
  // Blue and yellow: a one-bit palette; black and white stays one-bit grey; one colour alone
  // (a one-entry palette file) keeps it; with transparent pixels (a two-colour GIF with a
  // transparent index) a palette keeps them transparent.
  struct Case { TPvRGB Dark, Light; int ColourType; bool Clear = false; } cases[] = {
      {MakeRGB(0, 0, 255), MakeRGB(255, 255, 0), 3}, {MakeRGB(0, 0, 0), MakeRGB(255, 255, 255), 0},
      {MakeRGB(0, 0, 255), MakeRGB(0, 0, 255), 3}, {MakeRGB(0, 0, 0), MakeRGB(255, 0, 0), 3, true}};
  for (const auto& c : cases) {
    TPvBitmap img;
    img.Allocate(9, 3, pv24RGB);
    for (int y = 0; y < 3; ++y) {
      TPvRGB* row = reinterpret_cast<TPvRGB*>(img.Scanline(y));
      // One pixel in three is Dark. In the third case both colours are the same, so the picture
      // has one colour.
      for (int x = 0; x < 9; ++x) row[x] = (x + y) % 3 ? c.Light : c.Dark;
    }
    TPvMask mask;
    mask.Allocate(9, 3, 8);
    mask.Fill(255);
    if (c.Clear) {
      // Five pixels of row 1 (columns 0, 2, 4, 6, 8) are made clear.
      for (int x = 0; x < 9; x += 2) mask.Scanline(1)[x] = 0;
      mask.Full = false;
    }
    TIOParams p;
    p.BitsPerSample = 1;
    p.SamplesPerPixel = 1;
    const Bytes f = Encode(img, p, c.Clear ? &mask : nullptr);
    const Chunks ch = ParseChunks(f);
    // With clear pixels two colours plus the transparent entry do not fit in 1 bit, so the depth
    // is checked only without them.
    if (!c.Clear) {
      EXPECT_EQ(ch["IHDR"][8], 1);
    }
    EXPECT_EQ(ch["IHDR"][9], c.ColourType);
    Decoded d;
    DecodeBytes(f, d);
    ASSERT_FALSE(d.Aborted);
    if (c.Clear) {
      ASSERT_TRUE(d.Mask);
    }
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 9; ++x) {
        // With no mask read back, every pixel counts as opaque; the source mask is all 255 except
        // in the clear case.
        const int a = d.Mask ? d.Mask->Scanline(y)[x] : 255;
        EXPECT_EQ(a, mask.Scanline(y)[x]) << x << "," << y;
        if (a) {
          EXPECT_EQ(d.Image.GetPixel(x, y), img.GetPixel(x, y));
        }
      }
  }
}

TEST(PngWrite, AlphaLevelsSurviveAPaletteOutput) {
  TPvBitmap img;
  MakeSource(kFew5, 6, 4, img);
  TPvMask mask;
  mask.Allocate(6, 4, 8);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) mask.Scanline(y)[x] = static_cast<uint8_t>((x * 51 + y * 17) % 256);
  mask.Full = false;
  TIOParams p;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 1;
  const Bytes f = Encode(img, p, &mask);
  Decoded d;
  DecodeBytes(f, d);
  ASSERT_FALSE(d.Aborted);
  ASSERT_TRUE(d.Mask);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      EXPECT_EQ(d.Mask->Scanline(y)[x], mask.Scanline(y)[x]) << x << "," << y;
      // Colour is compared only where alpha is above 0.
      if (mask.Scanline(y)[x]) {
        EXPECT_EQ(d.Image.GetPixel(x, y), img.GetPixel(x, y));
      }
    }
}

TEST(PngWrite, GreyLevelsALowDepthCannotHoldKeepThemInAPalette) {
  // Levels that are not multiples of 17 would move by up to 8 as 4-bit grey.
  TPvBitmap img;
  img.Allocate(4, 2, pv24RGB);
  // None of these levels is a multiple of 17: as 4-bit grey, 10 would become 17. Four levels fit a
  // 4-bit palette exactly, so the writer must choose colour type 3 and return every pixel
  // unchanged.
  const uint8_t levels[] = {10, 50, 90, 200};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      const uint8_t v = levels[(x + y) % 4];
      reinterpret_cast<TPvRGB*>(img.Scanline(y))[x] = MakeRGB(v, v, v);
    }
  TIOParams p;
  p.BitsPerSample = 4;
  p.SamplesPerPixel = 1;
  const Bytes f = Encode(img, p, nullptr);
  EXPECT_EQ(ParseChunks(f)["IHDR"][9], 3);
  Decoded d;
  DecodeBytes(f, d);
  ASSERT_FALSE(d.Aborted);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(d.Image.GetPixel(x, y), img.GetPixel(x, y));
}
