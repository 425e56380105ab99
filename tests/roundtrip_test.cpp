// A conversion to a format that can hold the picture keeps every pixel and its alpha. Every
// good BMP, GIF and PNG file of the real-file corpus (../shared/corpus) is loaded as the
// batch loads it and saved to every lossless target that can hold its picture, with the
// record as the load left it. An independent decoder (Pillow; ImageMagick where Pillow
// cannot read the format) must give back our decode of the source: the same pixels and the
// same alpha, colour ignored where both sides are fully transparent. Our decode of the
// sources is checked against their references by the corpus test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "formats/lzw/lzw.h"
#include "imageio/byteorder.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "tests/support/files.h"
#include "tests/support/interop.h"

namespace fs = std::filesystem;

namespace {

const char* const kSourceFormats[] = {"bmp", "gif", "png"};

// What decides whether a target can hold a picture.
struct TPictureFacts {
  int w = 0, h = 0;
  int colours = 0;             // distinct colours of the pixels not fully transparent (counted up to 257)
  bool transparent = false;    // some alpha below 255
  bool softAlpha = false;      // some alpha other than 0 and 255
  bool blackAndWhite = false;  // every pixel opaque black or opaque white
};

TPictureFacts FactsOf(const TRgbaImage& p) {
  TPictureFacts f;
  f.w = p.w;
  f.h = p.h;
  std::set<uint32_t> colours;
  f.blackAndWhite = true;
  for (size_t i = 0; i < p.px.size(); i += 4) {
    const uint8_t* q = &p.px[i];
    const uint32_t rgb = (q[0] << 16) | (q[1] << 8) | q[2];
    f.transparent |= q[3] != 255;
    f.softAlpha |= q[3] != 0 && q[3] != 255;
    f.blackAndWhite &= q[3] == 255 && (rgb == 0 || rgb == 0xFFFFFF);
    if (q[3] != 0 && colours.size() <= 256) colours.insert(rgb);
  }
  f.colours = static_cast<int>(colours.size());
  return f;
}

enum TAlphaKept { akNone, akOnOff, akAll };

// A lossless target and what it can hold. Settings are what a user chooses for the save
// (compression, interlace, the icon's size); the depth comes from the record of the load.
struct TTarget {
  const char* name;
  const char* ext;
  TAlphaKept alpha;       // transparency the files keep
  int maxColours;         // 0: any
  bool clearTakesColour;  // transparent pixels take one of the maxColours (GIF's transparent index)
  int maxSide;            // 0: any
  bool blackAndWhite;     // only black and white pixels
  void (*setup)(TIOParams&, const TPictureFacts&);
};

void NoSetup(TIOParams&, const TPictureFacts&) {}

// An icon of the picture's own size (the default sizes would resample it), of 8 bits.
void IconOfPictureSize(TIOParams& p, const TPictureFacts& f) {
  p.IcoSizes.fill(TIOIcoSize{});
  p.IcoSizes[0] = TIOIcoSize{f.w, f.h};
  p.IcoBitCounts[0] = 8;
}

// Columns: name, extension, transparency kept, most colours, whether transparent pixels
// take one of them, largest side, black and white only, the save's settings.
const TTarget kTargets[] = {
    {"bmp", ".bmp", akNone, 0, false, 0, false,
     [](TIOParams& p, const TPictureFacts&) { p.BmpCompression = iobcUncompressed; }},
    {"bmp-rle", ".bmp", akNone, 0, false, 0, false,
     [](TIOParams& p, const TPictureFacts&) { p.BmpCompression = iobcRLE; }},
    {"gif", ".gif", akOnOff, 256, true, 65535, false, NoSetup},
    {"gif-interlaced", ".gif", akOnOff, 256, true, 65535, false,
     [](TIOParams& p, const TPictureFacts&) { p.GifInterlaced = true; }},
    {"png", ".png", akAll, 0, false, 0, false, NoSetup},
    {"png-interlaced", ".png", akAll, 0, false, 0, false,
     [](TIOParams& p, const TPictureFacts&) { p.PngInterlaced = true; }},
    {"tiff", ".tif", akAll, 0, false, 0, false,
     [](TIOParams& p, const TPictureFacts&) { p.TiffCompression = iotcNone; }},
    {"tiff-lzw", ".tif", akAll, 0, false, 0, false,
     [](TIOParams& p, const TPictureFacts&) { p.TiffCompression = iotcLZW; }},
    {"tiff-packbits", ".tif", akAll, 0, false, 0, false,
     [](TIOParams& p, const TPictureFacts&) { p.TiffCompression = iotcPackBits; }},
    {"pcx", ".pcx", akNone, 0, false, 65536, false,
     [](TIOParams& p, const TPictureFacts&) { p.PcxCompression = iopcNone; }},
    {"pcx-rle", ".pcx", akNone, 0, false, 65536, false,
     [](TIOParams& p, const TPictureFacts&) { p.PcxCompression = iopcRLE; }},
    {"tga", ".tga", akAll, 0, false, 65535, false,
     [](TIOParams& p, const TPictureFacts&) { p.TgaCompressed = false; }},
    {"tga-rle", ".tga", akAll, 0, false, 65535, false,
     [](TIOParams& p, const TPictureFacts&) { p.TgaCompressed = true; }},
    {"pnm", ".ppm", akNone, 0, false, 0, false, NoSetup},
    // 8-bit entries keep index 0 for transparent pixels, with or without transparency.
    {"ico", ".ico", akOnOff, 255, false, 256, false, IconOfPictureSize},
    {"ico-32", ".ico", akAll, 0, false, 256, false,
     [](TIOParams& p, const TPictureFacts& f) {
       IconOfPictureSize(p, f);
       p.IcoBitCounts[0] = 32;
     }},
    {"wbmp", ".wbmp", akNone, 0, false, 0, true, NoSetup},
    // J2kRate 1 (the default) is reversible coding.
    {"jp2", ".jp2", akAll, 0, false, 0, false, [](TIOParams& p, const TPictureFacts&) { p.J2kRate = 1.0; }},
};

bool Fits(const TTarget& t, const TPictureFacts& f) {
  if (t.maxSide && (f.w > t.maxSide || f.h > t.maxSide)) return false;
  if (f.transparent && t.alpha == akNone) return false;
  if (f.softAlpha && t.alpha != akAll) return false;
  if (t.blackAndWhite && !f.blackAndWhite) return false;
  const int colours = f.colours + (f.transparent && t.clearTakesColour ? 1 : 0);
  return !t.maxColours || colours <= t.maxColours;
}

// Files Pillow misreads or cannot read, told by their headers: ImageMagick decodes those.
struct TPillowGap {
  const char* ext;
  bool (*matches)(const TBytes& file);
  const char* reason;
};
const TPillowGap kPillowGaps[] = {
    {".bmp", [](const TBytes& f) { return f.size() >= 34 && GetLE32(&f[30]) == 2; },
     "Pillow misreads RLE4 (bmpsuite's own g_pal4rle.bmp too)"},
    {".pcx", [](const TBytes& f) { return f.size() >= 128 && f[2] == 0; },
     "Pillow takes every PCX as run-length encoded"},
    {".pcx", [](const TBytes& f) { return f.size() >= 128 && f[3] == 4 && f[65] == 1; },
     "Pillow does not read 4 bits in one plane"},
    {".wbmp", [](const TBytes&) { return true; }, "Pillow does not read WBMP"},
    {".jp2",
     [](const TBytes& f) {
       // The SIZ segment: its first component's depth is at 40 bytes past the marker.
       for (size_t i = 0; i + 41 < f.size(); ++i)
         if (f[i] == 0xFF && f[i + 1] == 0x51) return (f[i + 40] & 0x7F) + 1 != 8;
       return false;
     },
     "Pillow reads samples of more than 8 bits in colour files as black, and shifts those of "
     "fewer (a 4-bit 15 reads as 240)"},
};

const TPillowGap* PillowGap(const std::string& ext, const std::string& file) {
  const TBytes bytes = ReadFileBytes(file);
  for (const TPillowGap& g : kPillowGaps)
    if (ext == g.ext && g.matches(bytes)) return &g;
  return nullptr;
}

// Conversions that differ for a known reason that is neither our reader's nor our writer's
// fault. A row that matches again, or that no longer names a conversion, fails: drop it.
struct TKnown {
  const char* fmt;
  const char* file;
  const char* target;
  const char* reason;
};
// Raw (uncompressed) PCX is read only by ImageMagick, which takes bit 1 of a 1-bit PCX as
// black; Pillow and netpbm, which read the run-length file of the same picture, take it as
// white, as the file's palette and our reader do.
// A 16-bit source keeps its 16 bits in these targets; compared at 8 bits ours are rounded
// ((v x 255 + 32767) / 65535) where Pillow keeps the high byte, and a 16-bit JPEG 2000 is
// read by Pillow at its own scale: at most 1 apart.
constexpr const char* kRound16 = "16-bit samples: ours rounded to 8 bits, Pillow's high byte (at most 1 apart)";
constexpr const char* kRawPcx1 =
    "raw 1-bit PCX: ImageMagick, its only independent reader, takes bit 1 as black (Pillow and netpbm "
    "read the run-length file as white)";
const TKnown kKnown[] = {
    {"bmp", "bmpsuite-g_pal1.bmp", "pcx", kRawPcx1},
    {"bmp", "bmpsuite-g_pal1wb.bmp", "pcx", kRawPcx1},
    {"bmp", "imrs_Core_1_Bit.bmp", "pcx", kRawPcx1},
    {"gif", "gdk_animation.gif", "pcx", kRawPcx1},
    {"gif", "gdk_depth1.gif", "pcx", kRawPcx1},
    {"gif", "gdk_dispose-keep.gif", "pcx", kRawPcx1},
    {"gif", "gdk_gif87a.gif", "pcx", kRawPcx1},
    {"gif", "gdk_local-color-table.gif", "pcx", kRawPcx1},
    {"gif", "gdk_no-global-color-table.gif", "pcx", kRawPcx1},
    {"png", "pngsuite_basi0g01.png", "pcx", kRawPcx1},
    {"png", "pngsuite_basn0g01.png", "pcx", kRawPcx1},
    {"png", "libpng_rgb-16-1.8-tRNS.png", "*", kRound16},
    {"png", "ljt_monkey16.png", "*", kRound16},
    {"png", "pngsuite_basi2c16.png", "*", kRound16},
    {"png", "pngsuite_basn2c16.png", "*", kRound16},
    {"png", "pngsuite_basn6a16.png", "*", kRound16},
    {"png", "pngsuite_bgyn6a16.png", "*", kRound16},
    {"png", "pngsuite_oi9n2c16.png", "*", kRound16},
    {"png", "pngsuite_pp0n2c16.png", "*", kRound16},
    {nullptr, nullptr, nullptr, nullptr},
};

const TKnown* KnownDifference(const std::string& fmt, const std::string& file, const std::string& target) {
  for (const TKnown* k = kKnown; k->fmt; ++k)
    if (fmt == k->fmt && file == k->file && (target == k->target || std::string(k->target) == "*")) return k;
  return nullptr;
}

// One conversion: a source saved to one target.
struct TConversion {
  std::string fmt, file, target, out;
  const TRgbaImage* ours = nullptr;
  std::string failure;             // why the save failed, empty when it worked
  const TPillowGap* gap = nullptr;  // why ImageMagick decodes it, null: Pillow does
};

// The first pixel that differs, as "x,y ours r,g,b,a theirs r,g,b,a".
std::string FirstDifference(const TRgbaImage& a, const TRgbaImage& b) {
  if (a.w != b.w || a.h != b.h) {
    return "size " + std::to_string(b.w) + "x" + std::to_string(b.h) + ", ours " + std::to_string(a.w) + "x" +
           std::to_string(a.h);
  }
  for (int y = 0; y < a.h; ++y)
    for (int x = 0; x < a.w; ++x) {
      const uint8_t* p = a.At(x, y);
      const uint8_t* q = b.At(x, y);
      if (p[3] == q[3] && (p[3] == 0 || (p[0] == q[0] && p[1] == q[1] && p[2] == q[2]))) continue;
      char s[96];
      std::snprintf(s, sizeof s, "at %d,%d ours %d,%d,%d,%d theirs %d,%d,%d,%d", x, y, p[0], p[1], p[2], p[3], q[0],
                    q[1], q[2], q[3]);
      return s;
    }
  return "";
}

struct TCell {
  int compared = 0, exact = 0, known = 0;
};

}  // namespace

#ifdef PV_SANITIZED
// Every third source under the sanitizers (the whole table takes minutes there); a known
// difference then may belong to a file that was left out.
constexpr size_t kSourceStep = 3;
#else
constexpr size_t kSourceStep = 1;
#endif

TEST(RoundTrip, LosslessTargetsKeepEveryPixelAndItsAlpha) {
  const fs::path root = PV_CORPUS_DIR;
  if (!fs::is_directory(root)) GTEST_SKIP() << "no corpus at " << root;
  if (!HavePillow()) GTEST_SKIP() << "Pillow for " << kPython << " is not installed";
  PvInstallLzwCoders();
  TTempDir dir;

  // Our decodes of the sources, and every save of them to a target that can hold them.
  std::map<std::string, TRgbaImage> sources;
  std::vector<TConversion> conversions;
  for (const char* fmt : kSourceFormats) {
    if (!fs::is_directory(root / fmt)) continue;
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(root / fmt))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (size_t fi = 0; fi < files.size(); fi += kSourceStep) {
      const fs::path& f = files[fi];
      const std::string name = f.filename().string();
      TRgbaImage ours;
      {
        TImageIO io;
        io.LoadFromFile(f.string());
        if (io.Aborted || !PictureOf(*io.Image(), ours)) continue;
      }
      const TRgbaImage& source = sources[std::string(fmt) + "/" + name] = std::move(ours);
      const TPictureFacts facts = FactsOf(source);
      for (const TTarget& t : kTargets) {
        if (!Fits(t, facts)) continue;
        TConversion c{fmt, name, t.name, dir / (std::string(fmt) + "-" + name + "." + t.name + t.ext), &source, "",
                      nullptr};
        // Each save gets the record its own load left, as in a batch of one file.
        TImageIO io;
        io.LoadFromFile(f.string());
        t.setup(io.Params, facts);
        io.SaveToFile(c.out);
        if (io.Aborted) c.failure = "the save failed" + (io.FailReason.empty() ? "" : ": " + io.FailReason);
        else c.gap = PillowGap(t.ext, c.out);
        conversions.push_back(std::move(c));
      }
    }
  }
  ASSERT_FALSE(conversions.empty()) << "no source in " << root;

  // Their decodes: one Pillow run for all, ImageMagick file by file where Pillow cannot read.
  std::vector<std::string> forPillow;
  for (const TConversion& c : conversions)
    if (c.failure.empty() && !c.gap) forPillow.push_back(c.out);
  std::vector<std::string> pillowErrors;
  const std::vector<TRgbaImage> pillowDecodes = DecodeAllWithPillow(forPillow, &pillowErrors);
  std::map<std::string, size_t> pillowIndex;
  for (size_t i = 0; i < forPillow.size(); ++i) pillowIndex[forPillow[i]] = i;

  std::map<std::string, TCell> cells;  // target + "/" + source format
  std::map<std::string, int> byMagick;  // files ImageMagick decoded, by the reason
  std::set<const TKnown*> used;
  int total = 0, exact = 0, known = 0;
  std::vector<std::string> report;
  for (const TConversion& c : conversions) {
    TRgbaImage theirs;
    std::string why = c.failure;
    if (why.empty() && !c.gap) {
      const size_t i = pillowIndex[c.out];
      theirs = pillowDecodes[i];
      if (theirs.w == 0) why = pillowErrors[i];
    } else if (why.empty()) {
      ++byMagick[c.gap->reason];
      if (!ExternalDecode("magick", c.out, theirs, &why) && why.empty()) why = "ImageMagick cannot read it";
    }
    if (why.empty()) why = FirstDifference(*c.ours, theirs);
    const TKnown* k = KnownDifference(c.fmt, c.file, c.target);
    if (k) used.insert(k);
    TCell& cell = cells[c.target + "/" + c.fmt];
    ++cell.compared;
    ++total;
    const std::string what = c.fmt + "/" + c.file + " -> " + c.target;
    if (why.empty()) {
      ++cell.exact;
      ++exact;
      // A row for every target of a source holds where some of them match.
      if (k && std::string(k->target) != "*") {
        report.push_back(what + ": exact NOW: drop it from the known differences");
        ADD_FAILURE() << what << " matches: drop its known difference (" << k->reason << ")";
      }
    } else if (k) {
      ++cell.known;
      ++known;
      report.push_back(what + ": " + why + " (known: " + k->reason + ")");
    } else {
      report.push_back(what + ": " + why + " FAILS");
      ADD_FAILURE() << what << ": " << why;
    }
  }
  for (const TKnown* k = kKnown; k->fmt; ++k)
    if (!used.count(k) && kSourceStep == 1)
      ADD_FAILURE() << k->fmt << "/" << k->file << " -> " << k->target
                    << " is no conversion of this run: drop its known difference";

  std::printf("\n== round trip: %zu sources, %d conversions, %d exact, %d known differences\n", sources.size(),
              total, exact, known);
  std::printf("  %-15s", "target");
  for (const char* fmt : kSourceFormats) std::printf(" | %-3s files exact known", fmt);
  std::printf("\n");
  for (const TTarget& t : kTargets) {
    std::printf("  %-15s", t.name);
    for (const char* fmt : kSourceFormats) {
      const TCell& cell = cells[std::string(t.name) + "/" + fmt];
      std::printf(" | %9d %5d %5d", cell.compared, cell.exact, cell.known);
    }
    std::printf("\n");
  }
  for (const auto& [reason, n] : byMagick)
    std::printf("  decoded by ImageMagick: %d files (%s)\n", n, reason.c_str());
  for (const std::string& r : report) std::printf("  %s\n", r.c_str());
}
