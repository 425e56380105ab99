// Loads every file of the real-file corpus (../shared/corpus) whose reader is built. Good
// files must load and match their reference decode (ref/<name>.png, 8-bit RGBA) within the
// tolerance of their format; files in bad/ must not crash, and the formats' own rules below
// say which of them must be refused or must match a reference. Prints a match table per
// format. The formats' test files hold no corpus loops of their own: this is the one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "formats/lzw/lzw.h"
#include "imageio/formatrecord.h"
#include "imageio/imageio.h"
#include "imageio/registry.h"
#include "imageio/stream.h"
#include "tests/support/interop.h"

namespace fs = std::filesystem;

namespace {

struct Rgba {
  int w = 0, h = 0;
  std::vector<uint8_t> px;  // r, g, b, a
  // From the record after the load.
  int paramsHeight = 0;
  int samplesPerPixel = 0;
  bool missingFrame = false;  // a GIF without the wanted image
};

bool ReaderBuilt(const std::string& fileName) {
  const TFormatKind* kind = PvFindKind(FileExtension(fileName));
  return kind && (kind->Load || kind->OwnFrame);
}

// The references of icons and cursors show their largest entry (the first of equals).
int LargestIconEntry(const std::string& file) {
  std::vector<uint8_t> f = ReadWholeFile(file);
  if (f.size() < 6) return 0;
  const int count = f[4] | (f[5] << 8);
  int best = 0, bestArea = -1;
  for (int i = 0; i < count && 6 + 16 * (i + 1) <= static_cast<int>(f.size()); ++i) {
    const int w = f[6 + 16 * i] ? f[6 + 16 * i] : 256, h = f[7 + 16 * i] ? f[7 + 16 * i] : 256;
    if (w * h > bestArea) {
      bestArea = w * h;
      best = i;
    }
  }
  return best;
}

// Our decode of a file as RGBA (alpha 255 where the image has no alpha channel).
bool Decode(const std::string& file, Rgba& out, bool& aborted) {
  TImageIO io;
  const std::string ext = FileExtension(file);
  if (ext == ".ico") io.Params.IcoImageIndex = LargestIconEntry(file);
  if (ext == ".cur") io.Params.CurImageIndex = LargestIconEntry(file);
  io.LoadFromFile(file);
  aborted = io.Aborted;
  out.paramsHeight = io.Params.Height;
  out.samplesPerPixel = io.Params.SamplesPerPixel;
  out.missingFrame = io.Params.FileType == ftGIF
                         ? io.Params.GifImageCount <= io.Params.GifImageIndex
                         : false;
  TRgbaImage pic;
  if (!PictureOf(*io.Image(), pic)) return false;
  out.w = pic.w;
  out.h = pic.h;
  out.px = std::move(pic.px);
  return true;
}

struct Result {
  std::string file;
  std::string status;
  bool ok;
};

// Largest channel difference; colour is ignored where both sides are fully transparent.
int Compare(const Rgba& a, const Rgba& b) {
  if (a.w != b.w || a.h != b.h) return 1000;
  int worst = 0;
  for (int y = 0; y < a.h; ++y) {
    for (int x = 0; x < a.w; ++x) {
      const uint8_t* p = &a.px[(static_cast<size_t>(y) * a.w + x) * 4];
      const uint8_t* q = &b.px[(static_cast<size_t>(y) * b.w + x) * 4];
      worst = std::max(worst, std::abs(p[3] - q[3]));
      if (p[3] == 0 && q[3] == 0) continue;
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(p[c] - q[c]));
    }
  }
  return worst;
}

// Metafile references come from other renderers (antialiased, other fonts): the sizes
// must agree within 2 pixels and the pictures, laid on white and averaged in grey over a
// 16 x 16 grid, must differ by less than the tolerance on average.
int CompareDrawing(const Rgba& a, const Rgba& b) {
  if (std::abs(a.w - b.w) > 2 || std::abs(a.h - b.h) > 2) return 1000;
  auto grid = [](const Rgba& im) {
    std::vector<double> sum(256, 0), n(256, 0);
    for (int y = 0; y < im.h; ++y)
      for (int x = 0; x < im.w; ++x) {
        const uint8_t* p = &im.px[(static_cast<size_t>(y) * im.w + x) * 4];
        const double al = p[3] / 255.0;
        const int k = (y * 16 / im.h) * 16 + x * 16 / im.w;
        sum[k] += (p[0] + p[1] + p[2]) / 3.0 * al + 255 * (1 - al);
        n[k] += 1;
      }
    for (int k = 0; k < 256; ++k) sum[k] = n[k] ? sum[k] / n[k] : 255;
    return sum;
  };
  const std::vector<double> ga = grid(a), gb = grid(b);
  double diff = 0;
  for (int k = 0; k < 256; ++k) diff += std::abs(ga[k] - gb[k]) / 256;
  return static_cast<int>(diff + 0.5);
}

bool IsMetafile(const std::string& fmt) { return fmt == "wmf" || fmt == "emf"; }

}  // namespace

// Largest channel difference accepted per format (for metafiles: of CompareDrawing).
int Tolerance(const std::string& fmt, const Rgba& ours) {
  // CMYK JPEG: our integer ink formula and the reference decoder round differently.
  if (fmt == "jpeg" && ours.samplesPerPixel == 4) return 2;
  if (IsMetafile(fmt)) return 40;
  return 0;
}

// What a format's files promise beyond "good files match, bad files do not crash".
struct FormatRules {
  const char* fmt;
  bool goodWithoutRefRefused;  // no independent decoder reads them: refusing is right
  bool badRefused;             // every bad file is refused
  bool badMatchesRef;          // a bad file that loads, where a reference exists, matches it
  bool loadIsWhole;            // whatever loads has pixels and the record's height
};
const FormatRules kRules[] = {
    // 12-bit samples, which only our codec's twelve-bit build would read.
    {"jpeg", true, false, true, true},
    {"gif", false, false, true, true},
    {"png", false, true, false, false},
    {"wbmp", false, true, false, false},
};
const FormatRules* RulesOf(const std::string& fmt) {
  for (const FormatRules& r : kRules)
    if (fmt == r.fmt) return &r;
  return nullptr;
}

// Bad files whose sizes or offsets cannot be right: they must be refused, not read leniently.
bool MustBeRefused(const std::string& fmt, const std::string& name) {
  static const char* const kBmp[] = {"bmpsuite-b_badwidth.bmp", "bmpsuite-b_reallybig.bmp",
                                     "imrs_Bad_height.bmp", "gdk_bug777315.bmp"};
  if (fmt == "bmp")
    for (const char* n : kBmp)
      if (name == n) return true;
  return false;
}

// Files that differ from their reference for a known reason, with that reason. maxDiff
// bounds the difference (-1: any amount); a known difference that disappears fails, so the
// row is dropped when the reader changes. magickRef: the file is compared with ImageMagick's
// decode of it instead of its reference, which the reason says is wrong.
struct Known {
  const char* fmt;
  const char* name;
  const char* reason;
  int maxDiff = -1;
  bool magickRef = false;
};
const Known* KnownDifference(const std::string& fmt, const std::string& name) {
  static const char* kBmp16 =
      "16-bit samples are widened by repeating their bits (31 -> 255); the reference rounds v x 255 / 31 (at most 1 apart)";
  constexpr int kBmp16Diff = 1;
  static const char* kBmpRle4 = "the reference decoder gets RLE4 wrong; ImageMagick agrees with ours";
  static const char* kCurAnd =
      "the reference ignores the AND mask of palette cursors; we make the masked pixels transparent";
  static const char* kPcxAlpha = "a fourth 8-bit plane (alpha) is left out: PCX loads carry no transparency";
  static const char* kPnm16 = "16-bit samples keep their high byte; the reference rounds v x 255 / 65535 (at most 1 apart)";
  static const char* kGifScreen =
      "the first image does not cover its logical screen: the reference fills the rest with the "
      "opaque background colour, we leave it transparent as web browsers show it";
  // 16-bit colour is compared at 8 bits, made from it by rounding.
  static const char* kRound16 =
      "16-bit colour made 8-bit by rounding (v x 255 + 32767) / 65535; the reference keeps the high byte (at most 1 apart)";
  static const char* kCmyk =
      "CMYK becomes sRGB through the press profile (colour management); the reference uses the plain ink formula";
  constexpr int kCmykDiff = 64;
  static const Known known[] = {
      {"png", "pngsuite_tbbn0g04.png",
       "the reference drops the tRNS key of gray files below 8 bits; we honour it"},
      {"png", "libpng_gray-1-tRNS.png",
       "the reference drops the tRNS key of gray files below 8 bits; we honour it"},
      {"bmp", "bmpsuite-g_rgb16.bmp", kBmp16, kBmp16Diff},
      {"bmp", "bmpsuite-g_rgb16-565pal.bmp", kBmp16, kBmp16Diff},
      {"bmp", "bmpsuite-g_rgb16bfdef.bmp", kBmp16, kBmp16Diff},
      {"bmp", "bmpsuite-q_rgb16faketrns.bmp", kBmp16, kBmp16Diff},
      {"bmp", "bmpsuite-q_rgb16-231.bmp",
       "the reference widens these 2-, 3- and 1-bit fields by shifting (1 -> 128); ours repeats the "
       "bits so that full intensity stays 255"},
      {"bmp", "bmpsuite-g_pal4rle.bmp", kBmpRle4, 0, true},
      {"bmp", "bmpsuite-q_pal4rlecut.bmp", kBmpRle4},
      {"bmp", "bmpsuite-q_pal8rlecut.bmp",
       "the reference decoder loses the rows after the delta codes; ours keeps them"},
      {"bmp", "bmpsuite-q_rgb32-111110.bmp",
       "the reference takes the bits outside the three masks as an alpha of 0; the file has no "
       "alpha mask and ours is opaque"},
      {"bmp", "bmpsuite-q_rgba32-1010102.bmp",
       "the reference widens the 2-bit alpha by shifting (3 -> 192); ours repeats the bits (3 -> 255)", 63},
      {"gif", "gdk_missing-pixels.gif", kGifScreen},
      {"gif", "gdk_images-combine.gif", kGifScreen},
      {"gif", "gdk_dispose-restore-background.gif", kGifScreen},
      {"gif", "gdk_invalid-colors.gif",
       "index 2 in a black-and-white table loads as its low bit (black); the reference "
       "decoder pads the table with grey levels"},
      {"cur", "awc_OCR_IBEAM.cur", kCurAnd},
      {"cur", "pil_mask_L.cur", kCurAnd},
      {"ico", "imrs_bmp_v5_with_icc.ico",
       "the colour profile sits where the AND rows would be; the reference reads it as a mask, we load the image opaque"},
      {"jp2", "kimg_testcard_cmyk.jp2", "CMYK is not a colour model the JPEG 2000 reader takes: the load fails"},
      {"jp2", "ojd_issue559-eci-091-CIELab.jp2",
       "CIELab is not a colour model the JPEG 2000 reader takes: the load fails"},
      {"jp2", "kimg_testcard_rgb16.jp2",
       "the reference wraps 16-bit samples (white turns black); ours keeps the top 8 bits like opj_decompress"},
      {"jp2", "pil_16bit.cropped.j2k", "the reference rounds 16-bit samples (v / 257); ours keeps the top 8 bits"},
      {"jp2", "pil_9bit.j2k", "the reference wraps the largest 9-bit sample to 0; ours keeps the top 8 bits"},
      {"jp2", "ojd_p0_03.j2k",
       "the reference shifts 4-bit samples (15 -> 240); ours spreads them over the whole range "
       "(15 -> 255) as ImageMagick does",
       0, true},
      {"jp2", "ojd_file9.jp2",
       "the reference shows palette indices; the JP2 palette is applied here, as opj_decompress does"},
      {"jp2", "ojd_issue411-ycc420.jp2",
       "the reference leaves the sub-sampled YCbCr unconverted; ours is within 1 of opj_decompress"},
      {"jp2", "ojd_p0_06.j2k",
       "the reference scrambles the differently sub-sampled components; ours follows each one's sampling"},
      {"jp2", "ojd_p1_01.j2k",
       "a sub-sampled single component is spread over the whole image; the reference keeps its own size"},
      {"jp2", "pil_00r0_gray_l.jp2",
       "a sub-sampled single component is spread over the whole image; the reference keeps its own size"},
      {"tiff", "libtiff_logluv-3c-16b.tiff", "SGI LogLuv compression is not decoded (the load fails with its name)"},
      {"tiff", "libtiff_minisblack-2c-8b-alpha.tiff",
       "the reference drops the associated alpha of grey and alpha; we keep it as the mask"},
      {"tiff", "ltpic_caspian.tif", "64-bit floating-point samples are not decoded"},
      {"tiff", "ltpic_flower-minisblack-24.tif", "24-bit samples are not decoded"},
      {"tiff", "ltpic_flower-separated-planar-16.tif",
       "CMYK goes through the integer ink formula (C x K div 255), which rounds lower than the reference"},
      {"tiff", "ltpic_ladoga.tif", "16-bit grey keeps the high byte; the reference rounds v x 255 / 65535"},
      {"tiff", "ltpic_text.tif", "ThunderScan compression is not decoded (the load fails with its name)"},
      {"tiff", "ltpic_zackthecat.tif",
       "old-style JPEG made of separate tables and no interchange stream is not decoded"},
      {"tiff", "pil_16bit.s.tif", "signed integer samples are not decoded"},
      {"tiff", "pil_hopper.Lab.tif",
       "CIELab: ImageMagick rounds its way from the byte-wide Lab values; ours is within 5 of it", 5},
      {"tiff", "pil_old-style-jpeg-compression.tif",
       "the reference decodes old-style JPEG without smoothing the chroma; our JPEG reader smooths it"},
      {"tiff", "pil_tiff_strip_cmyk_jpeg.tif", kCmyk, kCmykDiff},
      {"jpeg", "pil_pil_sample_cmyk.jpg", kCmyk, kCmykDiff},
      {"png", "libpng_rgb-16-1.8-tRNS.png", kRound16, 1},
      {"png", "ljt_monkey16.png", kRound16, 1},
      {"png", "pngsuite_basi2c16.png", kRound16, 1},
      {"png", "pngsuite_basn2c16.png", kRound16, 1},
      {"png", "pngsuite_basn6a16.png", kRound16, 1},
      {"png", "pngsuite_bgyn6a16.png", kRound16, 1},
      {"png", "pngsuite_oi9n2c16.png", kRound16, 1},
      {"png", "pngsuite_pp0n2c16.png", kRound16, 1},
      {"tiff", "ltpic_flower-rgb-contig-16.tif", kRound16, 1},
      {"tiff", "qtif_indexed_orientation_8.tiff",
       "the reference is turned upright; we keep the stored order unless TiffApplyOrientation is set"},
      {"tiff", "qtif_rgb_orientation_5.tiff",
       "the reference is turned upright; we keep the stored order unless TiffApplyOrientation is set"},
      {"tiff", "tiffrs_gradient-1c-32b-float.tiff", "32-bit floating-point samples are not decoded"},
      {"tiff", "tiffrs_hpredict-1c-12b.tiff", "the predictor is undone for 8- and 16-bit samples only"},
      {"tiff", "tiffrs_int16.tif", "signed integer samples are not decoded"},
      {"tiff", "tiffrs_int16_zstd.tif", "Zstandard compression is not decoded (the load fails with its name)"},
      {"tiff", "tiffrs_predictor-3-rgb-f32.tif", "32-bit floating-point samples are not decoded"},
      {"tiff", "tiffrs_random-fp16-pred2.tiff", "16-bit floating-point samples are not decoded"},
      {"pcx", "kimg_Format_ARGB32.pcx", kPcxAlpha},
      {"pcx", "kimg_dice_rgba.pcx", kPcxAlpha},
      {"pcx", "kimg_mono.pcx",
       "the reference (ImageMagick) reads 1-bit files with bit 1 as black; Pillow and netpbm read it as "
       "white, as we do, and the file's 100% patch then reads black as printed on it"},
      {"pnm", "ljt_monkey16.pgm", kPnm16},
      {"pnm", "pil_16_bit_binary.pgm", kPnm16},
      {"tga", "gdk_gtk-logo-16bpp-top-right.tga", kBmp16, kBmp16Diff},
      {"tga", "kimg_rgb16.tga", kBmp16, kBmp16Diff},
      {"tga", "pil_rgba16.tga", kBmp16, kBmp16Diff},
      {"tga", "kimg_colormapped.tga",
       "the fourth byte of 32-bit colour-map entries is not taken as alpha (the header has no alpha bits)"},
      {"tga", "pil_rgb32rle_top_right.tga",
       "the header declares no alpha bits, so the fourth byte of each pixel is not taken as alpha"},
      {"wmf", "libwmf_p0000001.wmf",
       "a standard metafile carries no size (we take its window in twips); the reference fits the drawing's extent"},
      {"wmf", "pil_drawing.wmf",
       "the circle reaches past the window; the reference fits the drawing's extent instead"},
      {"emf", "e2s_test-009.emf", "the reference renderer draws only the background box of this picture"},
      {"emf", "e2s_test-153.emf", "the reference is cut to the bounds, not to the frame"},
      {nullptr, nullptr, nullptr},
  };
  for (const Known* k = known; k->fmt; ++k)
    if (fmt == k->fmt && name == k->name) return k;
  return nullptr;
}

namespace {
// The reference of a file as RGBA: its ref/<name>.png through our PNG reader, or the file
// itself through ImageMagick where the reference is known to be wrong.
bool Reference(const fs::path& file, const fs::path& ref, const Known* known, Rgba& want) {
  if (known && known->magickRef) {
    TRgbaImage m;
    if (!ExternalDecode("magick", file.string(), m)) return false;
    want.w = m.w;
    want.h = m.h;
    want.px = std::move(m.px);
    return true;
  }
  bool refAborted = false;
  return Decode(ref.string(), want, refAborted) && !refAborted;
}
}  // namespace

TEST(Corpus, EveryBuiltReader) {
  const fs::path root = PV_CORPUS_DIR;
  if (!fs::is_directory(root)) GTEST_SKIP() << "no corpus at " << root;
  if (!ReaderBuilt("x.png")) GTEST_SKIP() << "the PNG reader decodes the references";
  PvInstallLzwCoders();
  std::vector<fs::path> dirs;
  for (auto& e : fs::directory_iterator(root))
    if (e.is_directory()) dirs.push_back(e.path());
  std::sort(dirs.begin(), dirs.end());
  for (const fs::path& dir : dirs) {
    const std::string fmt = dir.filename().string();
    const FormatRules* rules = RulesOf(fmt);
    std::vector<fs::path> files;
    for (auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file() && e.path().parent_path().filename() != "ref") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<Result> results;
    int matched = 0, good = 0, bad = 0;
    for (const fs::path& f : files) {
      if (!ReaderBuilt(f.string())) continue;
      const bool isBad = f.parent_path().filename() == "bad";
      const std::string name = f.filename().string();
      Rgba ours;
      bool aborted = false;
      bool have = false;
      std::string error;
      const auto t0 = std::chrono::steady_clock::now();
      try {
        have = Decode(f.string(), ours, aborted);
      } catch (const std::exception& e) {
        error = e.what();
        aborted = true;
      }
      // Reported, not asserted: a reader that takes this long on a small file is looked at.
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const std::string slow = seconds > 1.0 ? " [slow: " + std::to_string(seconds) + " s]" : "";
      const std::string shown = (isBad ? "bad/" : "") + name;
      const fs::path ref = f.parent_path() / "ref" / (name + ".png");
      const Known* known = KnownDifference(fmt, name);

      // Whatever loads is a whole image, and the record describes it; a GIF without the
      // wanted image is a failed load.
      if (!aborted && rules && rules->loadIsWhole) {
        EXPECT_TRUE(have) << fmt << "/" << shown << ": loaded without an image";
        if (have) {
          EXPECT_EQ(ours.h, ours.paramsHeight) << fmt << "/" << shown;
        }
      }
      if (ours.missingFrame) {
        EXPECT_TRUE(aborted) << fmt << "/" << shown << ": no such frame";
      }

      if (isBad) {
        ++bad;
        std::string status = aborted ? "refused" : (have ? "loaded" : "empty");
        bool ok = true;
        if ((rules && rules->badRefused) || MustBeRefused(fmt, name)) {
          ok = aborted;
          if (!ok) status += " (MUST BE REFUSED)";
        } else if (have && !aborted && rules && rules->badMatchesRef && fs::exists(ref)) {
          Rgba want;
          const int d = Reference(f, ref, known, want) ? Compare(ours, want) : 1000;
          status += d == 0 ? ", as its reference" : ", max diff " + std::to_string(d);
          ok = d == 0 || (known && (known->maxDiff < 0 || d <= known->maxDiff));
          if (known) {
            status += std::string(" (known: ") + known->reason + ")";
            if (d == 0 && !known->magickRef) {
              ok = false;
              status += " NOW MATCHES: drop it from the known differences";
            }
          }
        }
        results.push_back({shown, status + slow, ok});
        continue;
      }
      if (!fs::exists(ref)) {
        if (rules && rules->goodWithoutRefRefused)
          results.push_back({shown, aborted ? "refused (no reference)" : "LOADED (must be refused)", aborted});
        continue;
      }
      ++good;
      Rgba want;
      const bool haveRef = Reference(f, ref, known, want);
      std::string status;
      bool ok;
      if (aborted || !have) {
        status = "FAILED TO LOAD" + (error.empty() ? std::string() : ": " + error);
        ok = known && known->maxDiff < 0;
        if (known) status += std::string(" (known: ") + known->reason + ")";
      } else if (!haveRef) {
        status = "no reference decode";
        ok = false;
      } else {
        const int d = IsMetafile(fmt) ? CompareDrawing(ours, want) : Compare(ours, want);
        const int tol = Tolerance(fmt, ours);
        if (d <= tol) {
          status = d == 0 ? "exact" : "within " + std::to_string(d);
          ++matched;
          ok = true;
        } else {
          status = d == 1000 ? "size differs" : "max diff " + std::to_string(d);
          ok = known && (known->maxDiff < 0 || (d != 1000 && d <= known->maxDiff));
        }
        if (known && !known->magickRef) {
          if (d <= tol) {
            ok = false;
            status += " NOW MATCHES: drop it from the known differences";
          } else {
            status += std::string(" (known: ") + known->reason + ")";
          }
        } else if (known) {
          status += std::string(" (against ImageMagick: ") + known->reason + ")";
        }
      }
      results.push_back({shown, status + slow, ok});
    }
    if (results.empty()) continue;
    if (fs::is_directory(dir / "ref")) {
      EXPECT_GT(good, 0) << fmt << ": no file was compared with a reference";
    }
    std::printf("\n== %s: %d of %d good files match, %d bad files, none crashed\n", fmt.c_str(),
                matched, good, bad);
    for (const Result& r : results) {
      std::printf("  %-48s %s\n", r.file.c_str(), r.status.c_str());
      EXPECT_TRUE(r.ok) << fmt << "/" << r.file << ": " << r.status;
    }
  }
}
