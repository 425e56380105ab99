// TIFF writer: the directory it writes (a small parser below reads it back), the choices of
// depth, photometric interpretation and compression, the EXIF-only structure, and files that
// libtiff (tiffinfo, tiffcp), ImageMagick and Pillow read to the pixels we wrote.
#include "formats/tiff/tiff_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "colour/cms.h"
#include "colour/colorspace.h"
#include "formats/jpeg/jpeg.h"
#include "formats/lzw/lzw.h"
#include "imageio/lzwhooks.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tifftags.h"
#include "imageio/bitmap.h"
#include "imageio/byteorder.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"
#include "tests/support/files.h"
#include "tests/support/tools.h"

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------------ reading our files back

struct TTagValue {
  // Type is the TIFF field type code as stored. The parser multiplies its byte size by Count to
  // decide whether the values sit inside the entry or elsewhere, and which of V or Text gets
  // filled.
  uint16_t Type = 0;
  uint32_t Count = 0;
  std::vector<uint64_t> V;  // SHORT/LONG/BYTE values; RATIONAL as numerator, denominator pairs
  std::string Text;         // ASCII without the NUL, UNDEFINED bytes
  // Kept raw so a test can tell whether a value was stored inline. For a single LONG such as one
  // strip offset, Field equals the value itself; for anything over 4 bytes it is the offset of the
  // data.
  uint32_t Field = 0;       // the entry's value/offset field as stored
};
using TIfd = std::map<uint16_t, TTagValue>;

// Ok stays false unless the directory, every entry and every out-of-line value lie inside the
// bytes. At is where the directory was read from, and Next is the link that follows its entries (0
// for the last directory).
struct TParsed {
  bool Ok = false;
  std::vector<uint16_t> Order;  // tags in file order
  TIfd Tags;
  uint32_t At = 0, Next = 0;
};

// Reads one classic little-endian directory with 12-byte entries and 32-bit offsets: a 2-byte
// count n, n entries, then a 4-byte link. For example, n = 3 needs at + 2 + 36 + 4 bytes. Any
// value that would run past b aborts the parse with Ok false, never with a partial directory.
TParsed ParseIfd(const TBytes& b, uint32_t at) {
  TParsed r;
  r.At = at;
  // The 2ull widens the sum to 64 bits, so an offset near 2^32 cannot wrap around and slip past
  // the size check.
  if (at + 2ull > b.size()) return r;
  const uint16_t n = GetLE16(&b[at]);
  // Makes sure all n entries and the 4-byte link fit before any entry is read; 12ull keeps the
  // product in 64 bits.
  if (at + 2ull + 12ull * n + 4 > b.size()) return r;
  for (uint16_t i = 0; i < n; ++i) {
    const uint8_t* e = &b[at + 2 + 12 * i];
    TTagValue t;
    const uint16_t tag = GetLE16(e);
    t.Type = GetLE16(e + 2);
    t.Count = GetLE32(e + 4);
    t.Field = GetLE32(e + 8);
    // Computed in 64 bits because Count is a 32-bit field and can make the product exceed 32 bits.
    const uint64_t size = static_cast<uint64_t>(TiffTypeSize(t.Type)) * t.Count;
    // Values that fit in 4 bytes live in the entry's own value field; larger ones must lie wholly
    // inside b at offset Field, or d is null and the parse fails.
    const uint8_t* d = size <= 4 ? e + 8 : (t.Field + size <= b.size() ? &b[t.Field] : nullptr);
    if (!d) return r;
    // Only SHORT, LONG, BYTE and the two rational types become numbers. A rational adds two values
    // each, so value k of a rational tag is V[2k] over V[2k+1].
    for (uint32_t k = 0; k < t.Count; ++k) {
      switch (t.Type) {
        case tftShort: t.V.push_back(GetLE16(d + 2 * k)); break;
        case tftLong: t.V.push_back(GetLE32(d + 4 * k)); break;
        case tftRational:
        case tftSRational:
          // SRATIONAL parts are kept as their unsigned 32-bit patterns; a test casts to int32_t to
          // recover the sign, as the EXIF test does with -700000.
          t.V.push_back(GetLE32(d + 8 * k));
          t.V.push_back(GetLE32(d + 8 * k + 4));
          break;
        case tftByte: t.V.push_back(d[k]); break;
        default: break;
      }
    }
    // ASCII and UNDEFINED values become Text of exactly Count bytes. Only ASCII loses one trailing
    // NUL, so UNDEFINED data keeps its embedded zeros, such as the 8-byte code in front of a
    // UserComment.
    if (t.Type == tftAscii || t.Type == tftUndefined) {
      t.Text.assign(reinterpret_cast<const char*>(d), t.Count);
      if (t.Type == tftAscii && !t.Text.empty() && t.Text.back() == '\0') t.Text.pop_back();
    }
    // Order keeps file order so tests can check that entries are sorted by tag. A repeated tag
    // would appear twice in Order, while Tags keeps only its last entry.
    r.Order.push_back(tag);
    r.Tags[tag] = t;
  }
  // The link follows the n entries; 0 means no further directory.
  r.Next = GetLE32(&b[at + 2 + 12 * n]);
  r.Ok = true;
  return r;
}

// Accepts only a little-endian classic header ("II", version 42). A big-endian file or a BigTIFF
// (version 43) gives a TParsed with Ok false, which is why the BigTIFF tests check their headers
// by hand. The first directory's offset is at byte 4.
TParsed ParseFile(const TBytes& b) {
  if (b.size() < 8 || b[0] != 'I' || b[1] != 'I' || GetLE16(&b[2]) != 42) return {};
  return ParseIfd(b, GetLE32(&b[4]));
}

// Returns all ones (~0ull) when the tag is missing or has fewer than i + 1 values. Tests compare
// against ~0ull to assert that a tag is absent, as the fax test does for T4Options and T6Options.
uint64_t Val(const TParsed& p, uint16_t tag, size_t i = 0) {
  auto it = p.Tags.find(tag);
  return it == p.Tags.end() || i >= it->second.V.size() ? ~0ull : it->second.V[i];
}
bool Has(const TParsed& p, uint16_t tag) { return p.Tags.count(tag) != 0; }

// ------------------------------------------------------------------ pictures

// Pixels as 0xAARRGGBB.
using TPixels = std::vector<uint32_t>;

enum TPicture { pBilevel, pTwo, pGrey, pFew, pMany, pSmooth };

// A picture of the kind: bilevel (black and white), two colours, grey (every level), few colours (at
// most 4), many colours (more than 256), smooth (gentle gradients, for JPEG).
// The colours a reader that takes inks by the plain formula (as libtiff, ImageMagick and
// Pillow do without a profile) sees in the inks our writer makes of px: those go through
// the press profile, which the tools do not have.
TPixels InksByFormula(const TPixels& px) {
  const TSrgbToCmyk toInks(std::vector<uint8_t>{});
  TPixels out(px.size());
  for (size_t i = 0; i < px.size(); ++i) {
    // Pixels are 0xAARRGGBB, so the lowest byte is blue. The converter takes blue, green, red in
    // that order, and back[2] is red again when the pixel is repacked.
    const uint8_t bgr[3] = {uint8_t(px[i]), uint8_t(px[i] >> 8), uint8_t(px[i] >> 16)};
    uint8_t inks[4], back[3];
    toInks.Row(bgr, inks, 1);
    DefaultConvertColor(inks, cckCMYK, back, cckRGB, 1);
    // The alpha byte is carried over unchanged; only the colour goes through the inks and back.
    out[i] = (px[i] & 0xFF000000u) | uint32_t{back[2]} << 16 | uint32_t{back[1]} << 8 | back[0];
  }
  return out;
}

// Builds w × h opaque pixels, each kind a fixed formula of x and y, so an expected picture can
// always be rebuilt from its kind and size. For example, pGrey at (1, 1) is (7 + 13) & 255 = 20,
// giving 0xFF141414.
TPixels Picture(TPicture kind, int w, int h) {
  TPixels px(static_cast<size_t>(w) * h);
  static const uint32_t few[4] = {0x102030, 0xF0E010, 0x20C040, 0x8000FF};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t c = 0;
      switch (kind) {
        // White where (3x + 5y + xy) mod 7 is below 3, otherwise black. (0, 0) gives 0, so white;
        // (1, 0) gives 3, so black. Only pure black and pure white occur.
        case pBilevel: c = ((x * 3 + y * 5 + x * y) % 7 < 3) ? 0xFFFFFF : 0; break;
        // The same pattern in two colours that are not grey, so only a palette (1-bit in the
        // table's cases) keeps them exactly.
        case pTwo: c = ((x * 3 + y * 5 + x * y) % 7 < 3) ? 0xF0E010 : 0x102030; break;
        case pGrey: {
          // Steps of 7 across and 13 down, wrapped at 256. Since 7 is odd, a row of 256 pixels
          // reaches every grey level.
          const uint32_t g = (x * 7 + y * 13) & 255;
          c = g * 0x010101;
          break;
        }
        // Each colour covers two columns and the sequence shifts by one per row. At most four
        // colours appear, which fits a 2-bit palette.
        case pFew: c = few[(x / 2 + y) % 4]; break;
        // Each channel has its own formula, so colours differ from pixel to pixel; large pictures
        // have more than 256 of them and cannot become a palette.
        case pMany: c = ((x * 37 + y * 11) & 255) << 16 | ((x * 5 + y * 71) & 255) << 8 | ((x * y + 3 * x) & 255); break;
        case pSmooth:
          // Red rises across the width, green down the height, and blue stays at 128. max(1, w -
          // 1) keeps a picture one pixel wide from dividing by zero. With w = 23, x = 22 gives red
          // 22 × 255 / 22 = 255.
          c = ((x * 255 / std::max(1, w - 1)) << 16) | ((y * 255 / std::max(1, h - 1)) << 8) | 128;
          break;
      }
      // Every pixel is opaque here; tests that need transparency overwrite the top byte
      // afterwards.
      px[static_cast<size_t>(y) * w + x] = 0xFF000000 | c;
    }
  return px;
}

// Stores the pixels in a 1-bit (pv1g) or 24-bit (pv24RGB) bitmap. The 24-bit rows hold blue,
// green, red for each pixel, which is why the structure test expects a strip's first byte to equal
// the scanline's byte 2.
void Fill(TPvBitmap& img, int w, int h, const TPixels& px, bool bilevel) {
  img.Allocate(w, h, bilevel ? pv1g : pv24RGB);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.Scanline(y);
    for (int x = 0; x < w; ++x) {
      const uint32_t c = px[static_cast<size_t>(y) * w + x];
      if (bilevel) {
        // Any colour other than black sets the bit, most significant bit first: pixel x is byte
        // x/8, mask 0x80 >> (x mod 8), so x = 10 is byte 1, mask 0x20. Both branches write the
        // bit, so nothing depends on what Allocate left in the row.
        if (c & 0xFFFFFF) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        else row[x >> 3] &= static_cast<uint8_t>(~(0x80 >> (x & 7)));
      } else {
        row[3 * x] = static_cast<uint8_t>(c);
        row[3 * x + 1] = static_cast<uint8_t>(c >> 8);
        row[3 * x + 2] = static_cast<uint8_t>(c >> 16);
      }
    }
  }
}

// An 8-bit mask from the pixels' alpha bytes.
std::unique_ptr<TPvMask> MaskOf(int w, int h, const TPixels& px) {
  auto m = std::make_unique<TPvMask>();
  m->Allocate(w, h, 8);
  m->Full = true;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m->SetPixel(x, y, static_cast<int>(px[static_cast<size_t>(y) * w + x] >> 24));
  return m;
}

struct TWritten {
  TBytes Bytes;
  bool Aborted = false;
};

// Writes one image into memory and returns the bytes together with the abort flag. The EXPECT also
// checks, on every call, that WriteTIFF reports one image. The flag is reached through AbortedRef,
// so the local must outlive the call.
TWritten Write(TPvBitmap& img, TIOParams& params, const TPvMask* mask = nullptr) {
  TMemoryStream s;
  bool aborted = false;
  TProgressRec progress;
  progress.AbortedRef = &aborted;
  EXPECT_EQ(WriteTIFF(s, &img, progress, params, mask), 1);
  return {s.Data(), aborted};
}

// Fills in what the record asks for: depth, sample count, compression and photometric. It also
// sets the LZW proc each time, so an LZW request finds a coder unless the test clears it
// afterwards.
void Settings(TIOParams& p, int bits, int samples, TIOTiffCompression c,
              TIOTiffPhotometric photo = iotpRGB) {
  p.BitsPerSample = bits;
  p.SamplesPerPixel = samples;
  p.TiffCompression = c;
  p.TiffPhotometric = photo;
  p.TiffLzwCompressProc = TiffLzwCompress;
}

// ------------------------------------------------------------------ independent tools

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
// Both tools are looked up at fixed paths; the tool tests skip when either is missing.
bool HaveLibtiffTools() { return fs::exists("/usr/bin/tiffinfo") && fs::exists("/usr/bin/tiffcp"); }

// Repacks the tools' raw 8-bit output, which is R, G, B, A per pixel, into 0xAARRGGBB. A trailing
// partial pixel is dropped.
TPixels RawRgba(const TBytes& b) {
  TPixels out;
  for (size_t i = 0; i + 4 <= b.size(); i += 4)
    out.push_back(static_cast<uint32_t>(b[i + 3]) << 24 | b[i] << 16 | b[i + 1] << 8 | b[i + 2]);
  return out;
}

// What the tools make of a set of files, each decoded in one run per tool.
struct TToolResults {
  std::vector<std::string> TiffinfoErr;  // tiffinfo -D standard error ("" = clean)
  std::vector<TPixels> Tiffcp;           // libtiff's decode (tiffcp -c none), read by ImageMagick
  std::vector<TPixels> Magick, Pillow;   // empty entries: the tool could not read the file
};

// Builds one shell script for every file and one Python run for every file, so each tool starts
// once per call rather than once per file. File i's results go to t<i>.info, .cperr, .cp, .im and
// .pil in dir and are read back by the same names, so index i of each result vector matches
// files[i].
TToolResults RunTools(const std::vector<std::string>& files, const TTempDir& dir) {
  TToolResults r;
  std::string sh;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string n = dir / ("t" + std::to_string(i));
    // tiffinfo -D reads every strip. Only its standard error is kept, and an empty .info file
    // means libtiff raised no complaint.
    sh += "/usr/bin/tiffinfo -D '" + files[i] + "' >/dev/null 2>'" + n + ".info';";
    if (HaveMagick()) {
      // tiffcp rewrites the file uncompressed, which exercises libtiff's decoders, and ImageMagick
      // turns that plain copy into raw RGBA. The && skips the conversion when tiffcp fails,
      // leaving no .cp file.
      sh += "/usr/bin/tiffcp -c none '" + files[i] + "' '" + n + ".cp.tif' 2>'" + n + ".cperr' && " +
            "/usr/bin/convert '" + n + ".cp.tif' -depth 8 rgba:'" + n + ".cp' 2>/dev/null;";
      sh += "/usr/bin/convert '" + files[i] + "' -depth 8 rgba:'" + n + ".im' 2>/dev/null;";
    }
  }
  const std::string script = dir / "run.sh";
  WriteFileBytes(script, TBytes(sh.begin(), sh.end()));
  // The script's exit status is ignored; whether each tool succeeded shows only in which output
  // files exist.
  Shell("/bin/sh '" + script + "'");
  if (HavePillow()) {
    std::string py =
        "import sys\nfrom PIL import Image\n"
        "for i, f in enumerate(sys.argv[2:]):\n"
        "  try:\n"
        "    im = Image.open(f)\n"
        // Pillow clips 16-bit grey to 8 bits instead of scaling it.
        "    if im.mode.startswith('I;16'): im = im.point(lambda v: v / 256).convert('L')\n"
        "    open(sys.argv[1] + 't' + str(i) + '.pil', 'wb').write(im.convert('RGBA').tobytes())\n"
        "  except Exception as e: sys.stderr.write(f + ': ' + str(e) + '\\n')\n";
    WriteFileBytes(dir / "dec.py", TBytes(py.begin(), py.end()));
    // The directory goes first, with a trailing slash, so the script's sys.argv[1] + 't' + i
    // builds the same t<i> names as the shell part.
    std::string cmd = "/usr/bin/python3 '" + (dir / "dec.py") + "' '" + dir.Path() + "/'";
    for (auto& f : files) cmd += " '" + f + "'";
    Shell(cmd);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string n = dir / ("t" + std::to_string(i));
    // A missing .info file yields "?" rather than an empty text, so a file that tiffinfo never
    // produced output for cannot pass as clean.
    const TBytes err = fs::exists(n + ".info") ? ReadFileBytes(n + ".info") : TBytes{'?'};
    TBytes cperr = fs::exists(n + ".cperr") ? ReadFileBytes(n + ".cperr") : TBytes{};
    std::string e(err.begin(), err.end());
    // tiffcp's complaints are appended, so TiffinfoErr[i] is empty only when both libtiff tools
    // stayed quiet.
    e.append(cperr.begin(), cperr.end());
    r.TiffinfoErr.push_back(e);
    // A missing output file gives an empty TPixels, which the tests treat as "could not read".
    auto load = [&](const std::string& f) { return fs::exists(f) ? RawRgba(ReadFileBytes(f)) : TPixels{}; };
    r.Tiffcp.push_back(load(n + ".cp"));
    r.Magick.push_back(load(n + ".im"));
    r.Pillow.push_back(load(n + ".pil"));
  }
  return r;
}

// Largest difference of any channel (alpha included); 256 when the sizes differ.
int MaxDiff(const TPixels& a, const TPixels& b) {
  if (a.size() != b.size()) return 256;
  int worst = 0;
  // Compares the four bytes of each pixel separately (shifts 0, 8, 16 and 24). For example,
  // 0xFF102030 against 0xFF102233 gives 3.
  for (size_t i = 0; i < a.size(); ++i)
    for (int s = 0; s < 32; s += 8)
      worst = std::max(worst, std::abs(static_cast<int>((a[i] >> s) & 255) - static_cast<int>((b[i] >> s) & 255)));
  return worst;
}

// JPEG data inside a file, decoded by our JPEG reader; false when it does not read.
bool DecodeJpeg(const TBytes& file, uint64_t at, uint64_t len, TPvBitmap& img) {
  // A range running past the end is rejected before the stream is built; the stream then holds
  // only those len bytes, starting at at.
  if (at + len > file.size()) return false;
  TMemoryStream s(file.data() + at, len);
  TIOParams p;
  bool aborted = false;
  TProgressRec progress;
  progress.AbortedRef = &aborted;
  // A failed decode shows only through the abort flag, whose inverse is the result.
  ReadJpegStream(s, nullptr, img, false, false, progress, p);
  return !aborted;
}

// The single JPEG strip of a file, decoded by our JPEG reader.
TPixels DecodeJpegStrip(const TBytes& file) {
  // Uses only the first strip's offset and byte count (value 0), so it suits files written as one
  // strip. A parse or decode failure gives an empty vector, which then fails the caller's size
  // comparison.
  TParsed d = ParseFile(file);
  TPvBitmap img;
  if (!d.Ok || !DecodeJpeg(file, Val(d, ttStripOffsets), Val(d, ttStripByteCounts), img)) return {};
  TPixels out;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) {
      const TPvRGB c = img.GetPixel(x, y);
      // Decoded pixels are marked opaque to match Picture's output.
      out.push_back(0xFF000000u | c.r << 16 | c.g << 8 | c.b);
    }
  return out;
}

class TiffWrite : public ::testing::Test {
 protected:
  // Installs the LZW coders before every test. The test that clears the hook restores it itself,
  // so later tests still find it.
  void SetUp() override { PvInstallLzwCoders(); }
};

}  // namespace

// ------------------------------------------------------------------ structure

TEST_F(TiffWrite, DefaultRgbSaveIsUncompressedWithStripsOfAboutHalfAMegabyte) {
  // A 1000 x 1000 colour image (RowLen 3000): k = 5 strips of 200 rows.
  TPvBitmap img;
  Fill(img, 1000, 1000, Picture(pMany, 1000, 1000), false);
  TIOParams p;
  p.DpiX = 300;
  p.DpiY = 150;
  TWritten w = Write(img, p);
  ASSERT_FALSE(w.Aborted);
  TParsed d = ParseFile(w.Bytes);
  ASSERT_TRUE(d.Ok);
  EXPECT_TRUE(std::is_sorted(d.Order.begin(), d.Order.end()));
  // The directory starts at an even offset.
  EXPECT_EQ(d.At % 2, 0u);
  // A single image: the directory's link to a next one is 0.
  EXPECT_EQ(d.Next, 0u);
  EXPECT_EQ(Val(d, ttCompression), 1u);
  EXPECT_EQ(Val(d, ttPhotometric), 2u);
  EXPECT_EQ(Val(d, ttSamplesPerPixel), 3u);
  EXPECT_EQ(d.Tags[ttBitsPerSample].V, (std::vector<uint64_t>{8, 8, 8}));
  // 200 rows × 3000 bytes = 600,000 bytes per strip, and five such strips cover the 1000 rows
  // exactly.
  EXPECT_EQ(Val(d, ttRowsPerStrip), 200u);
  ASSERT_EQ(d.Tags[ttStripOffsets].Count, 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Val(d, ttStripByteCounts, i), 200u * 3000);
  // Resolution is a RATIONAL, 300/1 for 300; ResolutionUnit 2 means inches.
  EXPECT_EQ(Val(d, ttXResolution, 0), 300u);
  EXPECT_EQ(Val(d, ttXResolution, 1), 1u);
  EXPECT_EQ(Val(d, ttYResolution, 0), 150u);
  EXPECT_EQ(Val(d, ttResolutionUnit), 2u);
  EXPECT_EQ(Val(d, ttNewSubfileType), 0u);
  // With no pages named in the record, PageNumber is written as 0 of 0.
  EXPECT_EQ(d.Tags[ttPageNumber].V, (std::vector<uint64_t>{0, 0}));
  EXPECT_FALSE(Has(d, ttPredictor));
  EXPECT_FALSE(Has(d, ttT4Options));
  EXPECT_FALSE(Has(d, ttColorMap));
  // The strips hold the rows as red, green, blue.
  const uint32_t off = static_cast<uint32_t>(Val(d, ttStripOffsets, 1));
  const uint8_t* px = img.Scanline(200);
  EXPECT_EQ(w.Bytes[off], px[2]);
  EXPECT_EQ(w.Bytes[off + 1], px[1]);
  EXPECT_EQ(w.Bytes[off + 2], px[0]);
}

// Five RGB pixels make 15 bytes in one strip. With a count of 1, the single LONG offset sits in
// the entry's own field, so Field equals the value.
TEST_F(TiffWrite, OneRowImageHasOneStripInline) {
  TPvBitmap img;
  Fill(img, 5, 1, Picture(pMany, 5, 1), false);
  TIOParams p;
  TParsed d = ParseFile(Write(img, p).Bytes);
  ASSERT_TRUE(d.Ok);
  EXPECT_EQ(Val(d, ttRowsPerStrip), 1u);
  EXPECT_EQ(d.Tags[ttStripOffsets].Count, 1u);
  EXPECT_EQ(d.Tags[ttStripOffsets].Field, Val(d, ttStripOffsets));
  EXPECT_EQ(Val(d, ttStripByteCounts), 15u);
}

TEST_F(TiffWrite, DepthPhotometricAndCompressionFollowTheRecordAndThePicture) {
  // Each row lists what the record asks for a 23 × 11 picture (bits, samples, compression,
  // photometric). It then gives the file's expected BitsPerSample, SamplesPerPixel, Photometric (0
  // WhiteIsZero, 1 BlackIsZero, 2 RGB, 3 palette, 5 separated, 6 YCbCr, 8 CIELab) and Compression
  // (1 none, 3 and 4 fax, 5 LZW, 7 JPEG, 32773 PackBits), and what the record holds afterwards.
  // Fax codings come out as WhiteIsZero.
  struct Case {
    const char* what;
    TPicture pic;
    bool bilevelImage;
    int bits, samples;
    TIOTiffCompression asked;
    TIOTiffPhotometric photoAsked;
    // expected
    int bitsOut, samplesOut, photometric, compression;
    TIOTiffCompression recordCompression;
    TIOTiffPhotometric recordPhoto;
  } cases[] = {
      {"grey image, 8 bits", pGrey, false, 8, 1, iotcNone, iotpRGB, 8, 1, 1, 1, iotcNone, iotpBlackIsZero},
      {"colour image, 8 bits", pMany, false, 8, 1, iotcNone, iotpRGB, 8, 1, 3, 1, iotcNone, iotpPalette},
      {"grey image, 16 bits", pGrey, false, 16, 1, iotcLZW, iotpRGB, 16, 1, 1, 5, iotcLZW, iotpBlackIsZero},
      {"colour image, 16 bits becomes 8", pFew, false, 16, 1, iotcNone, iotpRGB, 8, 1, 3, 1, iotcNone, iotpPalette},
      {"palette, 3 bits written with 4", pFew, false, 3, 1, iotcPackBits, iotpPalette, 4, 1, 3, 32773, iotcPackBits, iotpPalette},
      {"palette, 6 bits written with 8", pFew, false, 6, 1, iotcNone, iotpPalette, 8, 1, 3, 1, iotcNone, iotpPalette},
      {"palette asks G4: uncompressed", pFew, false, 4, 1, iotcG4Fax, iotpPalette, 4, 1, 3, 1, iotcNone, iotpPalette},
      {"palette asks JPEG: uncompressed", pFew, false, 8, 1, iotcJPEG, iotpPalette, 8, 1, 3, 1, iotcNone, iotpPalette},
      {"palette keeps LZW", pFew, false, 2, 1, iotcLZW, iotpPalette, 2, 1, 3, 5, iotcLZW, iotpPalette},
      {"24-bit asks G4: uncompressed", pMany, false, 8, 3, iotcG4Fax, iotpRGB, 8, 3, 2, 1, iotcG4Fax, iotpRGB},
      {"24-bit JPEG is YCbCr", pSmooth, false, 8, 3, iotcJPEG, iotpRGB, 8, 3, 6, 7, iotcJPEG, iotpRGB},
      {"CMYK", pMany, false, 8, 4, iotcNone, iotpSeparated, 8, 4, 5, 1, iotcNone, iotpSeparated},
      {"CIELab", pMany, false, 8, 3, iotcLZW, iotpCIELab, 8, 3, 8, 5, iotcLZW, iotpCIELab},
      {"16-bit colour becomes 8-bit RGB", pMany, false, 16, 3, iotcNone, iotpRGB, 8, 3, 2, 1, iotcNone, iotpRGB},
      {"grey photometric with 3 samples is RGB", pMany, false, 8, 3, iotcNone, iotpBlackIsZero, 8, 3, 2, 1, iotcNone, iotpRGB},
      {"palette photometric with 3 samples is RGB", pMany, false, 8, 3, iotcNone, iotpPalette, 8, 3, 2, 1, iotcNone, iotpRGB},
      {"YCbCr without JPEG is RGB", pMany, false, 8, 3, iotcPackBits, iotpYCbCr, 8, 3, 2, 32773, iotcPackBits, iotpRGB},
      {"bilevel", pBilevel, true, 1, 1, iotcNone, iotpRGB, 1, 1, 1, 1, iotcNone, iotpBlackIsZero},
      {"bilevel asks palette: grey", pBilevel, true, 1, 1, iotcPackBits, iotpPalette, 1, 1, 1, 32773, iotcPackBits, iotpBlackIsZero},
      {"bilevel asks JPEG: uncompressed", pBilevel, true, 1, 1, iotcJPEG, iotpRGB, 1, 1, 1, 1, iotcJPEG, iotpBlackIsZero},
      {"black and white picture saved with 1 bit", pBilevel, false, 1, 1, iotcG4Fax, iotpRGB, 1, 1, 0, 4, iotcG4Fax, iotpBlackIsZero},
      {"two colours with 1 bit: 1-bit palette", pTwo, false, 1, 1, iotcLZW, iotpRGB, 1, 1, 3, 5, iotcLZW, iotpPalette},
      {"two colours asking for fax: black and white", pTwo, false, 1, 1, iotcG3Fax2D, iotpRGB, 1, 1, 0, 3, iotcG3Fax2D, iotpBlackIsZero},
      {"odd sample count", pMany, false, 8, 2, iotcNone, iotpBlackIsZero, 8, 3, 2, 1, iotcNone, iotpRGB},
      {"no depth at all", pMany, false, 0, 0, iotcNone, iotpRGB, 8, 3, 2, 1, iotcNone, iotpRGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPvBitmap img;
    Fill(img, 23, 11, Picture(c.pic, 23, 11), c.bilevelImage);
    TIOParams p;
    Settings(p, c.bits, c.samples, c.asked, c.photoAsked);
    TWritten w = Write(img, p);
    EXPECT_FALSE(w.Aborted);
    TParsed d = ParseFile(w.Bytes);
    ASSERT_TRUE(d.Ok);
    // BitsPerSample carries one value per sample, so its count equals SamplesPerPixel.
    EXPECT_EQ(d.Tags[ttBitsPerSample].Count, static_cast<uint32_t>(c.samplesOut));
    EXPECT_EQ(Val(d, ttBitsPerSample), static_cast<uint64_t>(c.bitsOut));
    EXPECT_EQ(Val(d, ttSamplesPerPixel), static_cast<uint64_t>(c.samplesOut));
    EXPECT_EQ(Val(d, ttPhotometric), static_cast<uint64_t>(c.photometric));
    EXPECT_EQ(Val(d, ttCompression), static_cast<uint64_t>(c.compression));
    // A ColorMap appears exactly when the photometric is palette, with 3 × 2^bits SHORTs: 4 bits
    // give 48, three tables of 16.
    EXPECT_EQ(Has(d, ttColorMap), c.photometric == 3);
    if (c.photometric == 3) {
      EXPECT_EQ(d.Tags[ttColorMap].Count, 3u << c.bitsOut);
    }
    // A predictor is expected only for LZW on RGB; the table's LZW grey, palette and CIELab cases
    // must have none.
    EXPECT_EQ(Has(d, ttPredictor), c.compression == 5 && c.photometric == 2);
    // The record learns what was written; fallbacks of the compression stay unrecorded.
    EXPECT_EQ(p.BitsPerSample, c.bitsOut);
    EXPECT_EQ(p.SamplesPerPixel, c.compression == 7 ? 3 : c.samplesOut);
    // "24-bit asks G4" writes compression 1 but the record keeps iotcG4Fax. "palette asks G4"
    // records iotcNone, since palette images report their compression back.
    EXPECT_EQ(p.TiffCompression, c.recordCompression);
    EXPECT_EQ(p.TiffPhotometric, c.recordPhoto);
  }
}

// The codes are 2 (Modified Huffman), 3 (T.4) and 4 (T.6). T4Options bit 0 marks 2-D coding, so
// T.4 1-D writes 0 and 2-D writes 1, and only T.6 carries T6Options. ~0 as an expectation means
// the tag must be absent, matching Val's result for a missing tag.
TEST_F(TiffWrite, FaxFilesCarryTheirOptions) {
  struct Case {
    TIOTiffCompression c;
    uint64_t compression;
    uint64_t t4, t6;  // ~0: absent
  } cases[] = {
      {iotcCCITT1D, 2, ~0ull, ~0ull},
      {iotcG3Fax1D, 3, 0, ~0ull},
      {iotcG3Fax2D, 3, 1, ~0ull},
      {iotcG4Fax, 4, ~0ull, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compression);
    TPvBitmap img;
    Fill(img, 40, 9, Picture(pBilevel, 40, 9), true);
    TIOParams p;
    Settings(p, 1, 1, c.c);
    TParsed d = ParseFile(Write(img, p).Bytes);
    ASSERT_TRUE(d.Ok);
    EXPECT_EQ(Val(d, ttCompression), c.compression);
    EXPECT_EQ(Val(d, ttPhotometric), 0u);
    // Every fax file states fill order 1 (most significant bit first), chunky planar configuration
    // (1) and CleanFaxData 0.
    EXPECT_EQ(Val(d, ttFillOrder), 1u);
    EXPECT_EQ(Val(d, ttPlanarConfig), 1u);
    EXPECT_EQ(Val(d, ttCleanFaxData), 0u);
    EXPECT_EQ(Val(d, ttT4Options), c.t4);
    EXPECT_EQ(Val(d, ttT6Options), c.t6);
  }
}

// Both the global hook and the record's proc are cleared, so no coder is reachable. The hook is
// restored right after the write, before any ASSERT could return early and leave it cleared for
// later tests.
TEST_F(TiffWrite, WithoutAnLzwCoderLzwIsWrittenUncompressed) {
  TTiffLzwCompressProc saved = TiffLzwCompressHook;
  TiffLzwCompressHook = nullptr;
  TPvBitmap img;
  Fill(img, 9, 4, Picture(pMany, 9, 4), false);
  TIOParams p;
  Settings(p, 8, 3, iotcLZW);
  p.TiffLzwCompressProc = nullptr;
  TParsed d = ParseFile(Write(img, p).Bytes);
  TiffLzwCompressHook = saved;
  ASSERT_TRUE(d.Ok);
  EXPECT_EQ(Val(d, ttCompression), 1u);
  EXPECT_FALSE(Has(d, ttPredictor));
  // 9 × 4 pixels × 3 bytes = 108 bytes: the strip is raw.
  EXPECT_EQ(Val(d, ttStripByteCounts), 9u * 4 * 3);
}

TEST_F(TiffWrite, TextFieldsPositionsPagesAndIptc) {
  TPvBitmap img;
  Fill(img, 3, 3, Picture(pMany, 3, 3), false);
  TIOParams p;
  p.TiffDocumentName = "doc";
  p.TiffImageDescription = "a picture";
  p.TiffPageName = "p1";
  p.TiffXPos = 12;
  p.TiffPageNumber = 2;
  p.TiffPageCount = 7;
  const char caption[] = "hello";
  p.IptcInfo.AddItem(2, 120, 5, reinterpret_cast<const uint8_t*>(caption));
  TParsed d = ParseFile(Write(img, p).Bytes);
  ASSERT_TRUE(d.Ok);
  EXPECT_EQ(d.Tags[ttDocumentName].Text, "doc");
  // ASCII counts include the terminating NUL, so "doc" has count 4.
  EXPECT_EQ(d.Tags[ttDocumentName].Count, 4u);
  EXPECT_EQ(d.Tags[ttImageDescription].Text, "a picture");
  EXPECT_EQ(d.Tags[ttPageName].Text, "p1");
  // XPosition 12 comes back as 120000/10000, and a YPosition left unset adds no entry.
  EXPECT_EQ(d.Tags[ttXPosition].V, (std::vector<uint64_t>{120000, 10000}));
  EXPECT_FALSE(Has(d, ttYPosition));
  EXPECT_EQ(d.Tags[ttPageNumber].V, (std::vector<uint64_t>{2, 7}));
  const std::vector<uint8_t> iptc = p.IptcInfo.SaveToBuffer(false);
  // IPTC is stored as LONGs, so its byte length is rounded up to whole 4-byte words: 10 bytes give
  // a count of 3.
  ASSERT_EQ(d.Tags[ttIPTC].Type, tftLong);
  ASSERT_EQ(d.Tags[ttIPTC].Count, (iptc.size() + 3) / 4);
  // Empty texts add no entry.
  TIOParams q;
  TParsed e = ParseFile(Write(img, q).Bytes);
  EXPECT_FALSE(Has(e, ttDocumentName) || Has(e, ttImageDescription) || Has(e, ttPageName) || Has(e, ttIPTC));
}

TEST_F(TiffWrite, RationalsKeepSixDecimalsWhileTheyFit) {
  struct Case {
    double v;
    int64_t num;
    uint32_t den;
  } cases[] = {
      {300, 300000000, 1000000},   {0.5, 500000, 1000000},      {2147.48364, 2147483640, 1000000},
      {2147.5, 214750000, 100000}, {1e9, 1000000000, 1},         {1e12, 4294967295ll, 1},
      {-0.7, -700000, 1000000},    {1.0 / 3, 333333, 1000000},   {0, 0, 1000000},
  };
  // Traces: 2147.48364 × 1e6 = 2,147,483,640 is just at the limit and keeps 1,000,000. 2147.5 ×
  // 1e6 passes the limit, so the denominator drops to 100,000 and the numerator becomes
  // 214,750,000. 1e9 needs denominator 1. 1e12 saturates at 4,294,967,295. 1/3 rounds to 333,333.
  for (const Case& c : cases) {
    int64_t n;
    uint32_t d;
    TiffRationalOf(c.v, n, d);
    EXPECT_EQ(n, c.num) << c.v;
    EXPECT_EQ(d, c.den) << c.v;
  }
}

TEST_F(TiffWrite, ShortWritesAndEmptyImagesSetTheAbortFlag) {
  // A stream that takes only the first n bytes.
  class TShort : public TMemoryStream {
   public:
    explicit TShort(size_t n) : left_(n) {}
    // Accepts at most left_ bytes in all and returns the shorter count, so the writer sees a short
    // write.
    size_t Write(const void* b, size_t n) override {
      const size_t k = std::min(n, left_);
      left_ -= k;
      return TMemoryStream::Write(b, k);
    }
   private:
    size_t left_;
  };
  TPvBitmap img;
  Fill(img, 50, 40, Picture(pMany, 50, 40), false);
  for (TIOTiffCompression c : {iotcNone, iotcLZW, iotcPackBits}) {
    TIOParams whole;
    Settings(whole, 8, 3, c);
    // The whole file's size is measured first, so the cut points below can be placed relative to
    // its end.
    const size_t size = Write(img, whole).Bytes.size();
    // Cut in the header, the resolution values, the strip, the directory, its last byte.
    for (size_t n : {size_t{0}, size_t{7}, size_t{30}, size / 2, size - 20, size - 1}) {
      TShort s(n);
      bool aborted = false;
      TProgressRec progress;
      progress.AbortedRef = &aborted;
      TIOParams p;
      Settings(p, 8, 3, c);
      WriteTIFF(s, &img, progress, p);
      EXPECT_TRUE(aborted) << n << " bytes, compression " << int(c);
    }
  }
  TPvBitmap empty;
  TMemoryStream s;
  bool aborted = false;
  TProgressRec progress;
  progress.AbortedRef = &aborted;
  TIOParams p;
  // An image without pixels must abort before anything is written: the stream stays empty.
  WriteTIFF(s, &empty, progress, p);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(s.Size(), 0);
}

TEST_F(TiffWrite, ProgressIsReportedBeforeEachRowAndAnAbortStopsTheRows) {
  TPvBitmap img;
  Fill(img, 10, 20, Picture(pMany, 10, 20), false);
  TIOParams p;
  std::vector<int> seen;
  bool aborted = false;
  TProgressRec progress;
  progress.AbortedRef = &aborted;
  // Aborting on the seventh report must stop the row loop.
  progress.OnProgress = [&](void*, int pc) {
    seen.push_back(pc);
    if (seen.size() == 7) aborted = true;
  };
  TMemoryStream s;
  WriteTIFF(s, &img, progress, p);
  // 20 rows give reports in steps of 5 percent before each row, so the seventh report, 30, comes
  // before row 6 (counting from 0), and no later report follows.
  EXPECT_EQ(seen, (std::vector<int>{0, 5, 10, 15, 20, 25, 30}));
  // The rows stopped: no directory was written after the partial strip.
  EXPECT_EQ(GetLE32(s.Data().data() + 4), 0u);
}

TEST_F(TiffWrite, AnImageWithTransparencyGetsAnAlphaSample) {
  const int w = 7, h = 5;
  TPixels px = Picture(pMany, w, h);
  // Alpha (i × 40) mod 256 starts at 0 and varies from pixel to pixel, so the mask is not entirely
  // opaque.
  for (size_t i = 0; i < px.size(); ++i) px[i] = (px[i] & 0xFFFFFF) | static_cast<uint32_t>((i * 40) & 255) << 24;
  TPvBitmap img;
  Fill(img, w, h, px, false);
  auto mask = MaskOf(w, h, px);
  for (TIOTiffCompression c : {iotcNone, iotcLZW, iotcJPEG, iotcG4Fax}) {
    SCOPED_TRACE(int(c));
    TIOParams p;
    Settings(p, 1, 1, c);  // whatever the record asks, the alpha survives
    TWritten wr = Write(img, p, mask.get());
    TParsed d = ParseFile(wr.Bytes);
    ASSERT_TRUE(d.Ok);
    EXPECT_EQ(Val(d, ttSamplesPerPixel), 4u);
    // ExtraSamples 2 marks unassociated alpha.
    EXPECT_EQ(Val(d, ttExtraSamples), 2u);
    EXPECT_EQ(Val(d, ttPhotometric), 2u);
    // With alpha, only LZW is kept; the JPEG and G4 requests are written uncompressed.
    EXPECT_EQ(Val(d, ttCompression), c == iotcLZW ? 5u : 1u);
    if (c == iotcNone) {
      const uint8_t* data = &wr.Bytes[Val(d, ttStripOffsets)];
      for (int i = 0; i < w * h; ++i) {
        // Uncompressed RGBA: red first (px >> 16), alpha fourth.
        EXPECT_EQ(data[4 * i], (px[i] >> 16) & 255);
        EXPECT_EQ(data[4 * i + 3], px[i] >> 24);
      }
    }
  }
  // An entirely opaque mask changes nothing.
  for (auto& c : px) c |= 0xFF000000;
  auto opaque = MaskOf(w, h, px);
  TIOParams p;
  TParsed d = ParseFile(Write(img, p, opaque.get()).Bytes);
  EXPECT_EQ(Val(d, ttSamplesPerPixel), 3u);
  EXPECT_FALSE(Has(d, ttExtraSamples));
}

// ------------------------------------------------------------------ EXIF-only structure

TEST_F(TiffWrite, ExifOnlyStructureHoldsTheCameraTagsAndTheThumbnail) {
  TIOParams p;
  p.ExifHasData = true;
  p.ExifMake = "Maker";
  p.ExifModel = "M1";
  p.ExifImageDescription = "desc";
  // 300.7 comes back below as 300/1.
  p.SetExifXResolution(300.7);
  p.SetExifYResolution(72);
  p.SetExifOrientation(6);
  p.ExifExposureTime = 0.004;
  p.ExifFNumber = 2.8;
  p.ExifExposureBiasValue = -0.7;
  p.ExifISOSpeedRatings = {200, 0};
  p.ExifFlash = 16;
  // 70000 does not fit a SHORT, so PixelXDimension must come back as a LONG.
  p.ExifPixelXDimension = 70000;
  p.ExifExifVersion = "0230";
  p.ExifFileSource = 3;
  // The 8-byte code is stored in front of the comment text in the UNDEFINED UserComment, giving 12
  // bytes in all.
  p.ExifUserCommentCode = std::string("ASCII\0\0\0", 8);
  p.ExifUserComment = "nice";
  p.ExifDateTimeOriginal = "2020:01:02 03:04:05";
  p.ExifThumbnail = std::make_unique<TPvBitmap>();
  Fill(*p.ExifThumbnail, 16, 12, Picture(pSmooth, 16, 12), false);

  // After a marker header in the same stream: offsets count from the structure's start.
  TMemoryStream s;
  // A 6-byte marker header comes first, and the parse starts at byte 6, so every offset in the
  // structure must count from there.
  s.Write("Exif\0\0", 6);
  bool aborted = false;
  TProgressRec progress;
  progress.AbortedRef = &aborted;
  ASSERT_TRUE(WriteTiffExifOnly(s, p, progress));
  EXPECT_FALSE(aborted);
  TBytes b(s.Data().begin() + 6, s.Data().end());
  TParsed d = ParseFile(b);
  ASSERT_TRUE(d.Ok);
  EXPECT_TRUE(std::is_sorted(d.Order.begin(), d.Order.end()));
  // No image tags: this structure has no pixels.
  EXPECT_FALSE(Has(d, ttImageWidth) || Has(d, ttStripOffsets) || Has(d, ttCompression));
  EXPECT_EQ(d.Tags[ttMake].Text, "Maker");
  EXPECT_EQ(d.Tags[ttImageDescription].Text, "desc");
  EXPECT_EQ(d.Tags[ttXResolution].V, (std::vector<uint64_t>{300, 1}));
  EXPECT_EQ(Val(d, ttOrientation), 6u);
  EXPECT_FALSE(Has(d, ttWhitePoint));  // absent values are not invented
  ASSERT_TRUE(Has(d, ttExifIFD));
  TParsed e = ParseIfd(b, static_cast<uint32_t>(Val(d, ttExifIFD)));
  ASSERT_TRUE(e.Ok);
  // The EXIF directory also starts at an even offset.
  EXPECT_EQ(e.At % 2, 0u);
  EXPECT_TRUE(std::is_sorted(e.Order.begin(), e.Order.end()));
  // 0.004 s is written by the six-decimal rule as 4000/1000000.
  EXPECT_EQ(e.Tags[ttExposureTime].V, (std::vector<uint64_t>{4000, 1000000}));
  EXPECT_EQ(e.Tags[ttExposureBiasValue].Type, tftSRational);
  EXPECT_EQ(static_cast<int32_t>(e.Tags[ttExposureBiasValue].V[0]), -700000);
  EXPECT_EQ(e.Tags[ttISOSpeedRatings].V, (std::vector<uint64_t>{200}));  // one value read, one written
  EXPECT_EQ(Val(e, ttFlash), 16u);
  EXPECT_EQ(e.Tags[ttPixelXDimension].Type, tftLong);
  EXPECT_EQ(Val(e, ttPixelXDimension), 70000u);
  EXPECT_EQ(e.Tags[ttExifVersion].Text, "0230");
  // FileSource 3 is one UNDEFINED byte.
  EXPECT_EQ(e.Tags[ttFileSource].Text, "\x03");
  EXPECT_EQ(e.Tags[ttUserComment].Text, std::string("ASCII\0\0\0nice", 12));
  EXPECT_EQ(e.Tags[ttDateTimeOriginal].Text, "2020:01:02 03:04:05");
  EXPECT_FALSE(Has(e, ttMeteringMode));
  // The second directory: the thumbnail as a JPEG.
  ASSERT_NE(d.Next, 0u);
  TParsed t = ParseIfd(b, d.Next);
  ASSERT_TRUE(t.Ok);
  // Compression 6 in the second directory goes with the JPEGInterchangeFormat offset and length
  // that locate the thumbnail's JPEG.
  EXPECT_EQ(Val(t, ttCompression), 6u);
  TPvBitmap back;
  EXPECT_TRUE(DecodeJpeg(b, Val(t, ttJPEGInterchangeFormat), Val(t, ttJPEGInterchangeFormatLength), back));
  EXPECT_EQ(back.Width(), 16);
  EXPECT_EQ(back.Height(), 12);

  // Without EXIF data: the description and the record's resolution.
  TIOParams q;
  q.TiffImageDescription = "plain";
  q.DpiX = 96;
  q.DpiY = 97;
  TMemoryStream s2;
  ASSERT_TRUE(WriteTiffExifOnly(s2, q, progress));
  TParsed f = ParseFile(s2.Data());
  ASSERT_TRUE(f.Ok);
  // Without EXIF data there are only four entries, in tag order.
  EXPECT_EQ(f.Order, (std::vector<uint16_t>{ttImageDescription, ttXResolution, ttYResolution, ttResolutionUnit}));
  EXPECT_EQ(Val(f, ttYResolution), 97u);
}

TEST_F(TiffWrite, AnImageFileWithExifDataHasItsExifDirectory) {
  TPvBitmap img;
  Fill(img, 6, 6, Picture(pMany, 6, 6), false);
  TIOParams p;
  p.ExifHasData = true;
  p.ExifModel = "cam";
  p.TiffImageDescription = "not this one";
  p.ExifImageDescription = "this one";
  p.SetDpiX(240);
  p.SetDpiY(240);
  p.ExifFNumber = 4;
  const TBytes bytes = Write(img, p).Bytes;
  TParsed d = ParseFile(bytes);
  ASSERT_TRUE(d.Ok);
  // With EXIF data present, the EXIF description is written instead of TiffImageDescription.
  EXPECT_EQ(d.Tags[ttImageDescription].Text, "this one");
  EXPECT_EQ(Val(d, ttXResolution), 240u);
  EXPECT_EQ(Val(d, ttImageWidth), 6u);
  TParsed e = ParseIfd(bytes, static_cast<uint32_t>(Val(d, ttExifIFD)));
  ASSERT_TRUE(e.Ok);
  // FNumber 4 comes back as 4000000/1000000.
  EXPECT_EQ(e.Tags[ttFNumber].V, (std::vector<uint64_t>{4000000, 1000000}));
}

// ------------------------------------------------------------------ independent readers

namespace {
// Tolerance is the largest channel difference allowed between a tool's decode and the expected
// pixels. -1 skips the pixel comparison and keeps only libtiff's error check.
struct TVariant {
  const char* Name;
  TPicture Pic;
  bool BilevelImage;
  int Bits, Samples;
  TIOTiffPhotometric Photo;
  TIOTiffCompression Compression;
  bool Alpha;
  int Tolerance;  // 0: lossless
};

// CMYK allows 3 levels because its expectations come from InksByFormula, and JPEG allows 4 against
// our own decode of the strip.
const TVariant kVariants[] = {
    {"bilevel none", pBilevel, true, 1, 1, iotpBlackIsZero, iotcNone, false, 0},
    {"bilevel PackBits", pBilevel, true, 1, 1, iotpBlackIsZero, iotcPackBits, false, 0},
    {"bilevel LZW", pBilevel, true, 1, 1, iotpBlackIsZero, iotcLZW, false, 0},
    {"bilevel MH", pBilevel, true, 1, 1, iotpBlackIsZero, iotcCCITT1D, false, 0},
    {"bilevel T.4 1-D", pBilevel, true, 1, 1, iotpBlackIsZero, iotcG3Fax1D, false, 0},
    {"bilevel T.4 2-D", pBilevel, true, 1, 1, iotpBlackIsZero, iotcG3Fax2D, false, 0},
    {"bilevel T.6", pBilevel, true, 1, 1, iotpBlackIsZero, iotcG4Fax, false, 0},
    {"two-colour RGB as T.6", pBilevel, false, 1, 1, iotpRGB, iotcG4Fax, false, 0},
    {"two colours as 1-bit palette", pTwo, false, 1, 1, iotpRGB, iotcNone, false, 0},
    {"two colours as 1-bit palette LZW", pTwo, false, 1, 1, iotpRGB, iotcLZW, false, 0},
    {"grey 8 none", pGrey, false, 8, 1, iotpBlackIsZero, iotcNone, false, 0},
    {"grey 8 LZW", pGrey, false, 8, 1, iotpBlackIsZero, iotcLZW, false, 0},
    {"grey 8 PackBits", pGrey, false, 8, 1, iotpBlackIsZero, iotcPackBits, false, 0},
    {"grey 16 none", pGrey, false, 16, 1, iotpBlackIsZero, iotcNone, false, 0},
    {"grey 16 LZW", pGrey, false, 16, 1, iotpBlackIsZero, iotcLZW, false, 0},
    {"palette 8 none", pFew, false, 8, 1, iotpPalette, iotcNone, false, 0},
    {"palette 8 LZW", pFew, false, 8, 1, iotpPalette, iotcLZW, false, 0},
    {"palette 4 PackBits", pFew, false, 4, 1, iotpPalette, iotcPackBits, false, 0},
    {"palette 2 none", pFew, false, 2, 1, iotpPalette, iotcNone, false, 0},
    {"palette 2 LZW", pFew, false, 2, 1, iotpPalette, iotcLZW, false, 0},
    {"RGB none", pMany, false, 8, 3, iotpRGB, iotcNone, false, 0},
    {"RGB LZW", pMany, false, 8, 3, iotpRGB, iotcLZW, false, 0},
    {"RGB PackBits", pMany, false, 8, 3, iotpRGB, iotcPackBits, false, 0},
    {"RGB JPEG", pSmooth, false, 8, 3, iotpRGB, iotcJPEG, false, 4},
    {"RGBA none", pMany, false, 8, 4, iotpRGB, iotcNone, true, 0},
    {"RGBA LZW", pMany, false, 8, 4, iotpRGB, iotcLZW, true, 0},
    {"RGBA PackBits", pMany, false, 8, 4, iotpRGB, iotcPackBits, true, 0},
    {"CMYK none", pMany, false, 8, 4, iotpSeparated, iotcNone, false, 3},
    {"CMYK LZW", pMany, false, 8, 4, iotpSeparated, iotcLZW, false, 3},
    {"CIELab", pMany, false, 8, 3, iotpCIELab, iotcNone, false, -1},  // libtiff checks only
};
}  // namespace

TEST_F(TiffWrite, IndependentReadersSeeThePixelsWeWrote) {
  if (!HaveLibtiffTools()) GTEST_SKIP() << "libtiff's tools (tiffinfo, tiffcp) are not installed";
  const bool pillow = HavePillow(), magick = HaveMagick();
  TTempDir dir;
  struct TFile {
    const TVariant* V;
    int W, H;
    TPixels Want;
    std::string Path;
  };
  std::vector<TFile> files;
  // Sizes start at 1 × 1 and mix odd widths and heights, so packed rows end mid-byte: width 9 at 1
  // bit takes 2 bytes with 7 bits unused.
  std::vector<std::pair<int, int>> sizes = {{1, 1}, {2, 3}, {3, 2}, {4, 5}, {5, 4}, {6, 7},
                                            {7, 6}, {8, 9}, {9, 8}, {113, 157}};
  for (const TVariant& v : kVariants) {
    std::vector<std::pair<int, int>> these = sizes;
    // Several strips: fax rows start afresh in each (1728 x 4900 bits is about 1 MB), and
    // colour strips end in the middle of the picture.
    if (v.BilevelImage && v.Compression != iotcNone) these.push_back({1728, 4900});
    if (v.Samples >= 3 && v.Compression != iotcJPEG) these.push_back({700, 400});
    for (auto [w, h] : these) {
      TPixels px = Picture(v.Pic, w, h);
      if (v.Alpha)
        for (size_t i = 0; i < px.size(); ++i) px[i] = (px[i] & 0xFFFFFF) | static_cast<uint32_t>((i * 29 + 7) & 255) << 24;
      TPvBitmap img;
      Fill(img, w, h, px, v.BilevelImage);
      // Variants without alpha pass a null mask, so no alpha sample is written.
      auto mask = v.Alpha ? MaskOf(w, h, px) : nullptr;
      TIOParams p;
      Settings(p, v.Bits, v.Samples, v.Compression, v.Photo);
      TWritten wr = Write(img, p, mask.get());
      EXPECT_FALSE(wr.Aborted) << v.Name;
      // A JPEG strip is judged against our own decode of it: the tools must find the same
      // JPEG picture in the file (chroma subsampling of tiny pictures is not the point).
      if (v.Compression == iotcJPEG) px = DecodeJpegStrip(wr.Bytes);
      if (v.Photo == iotpSeparated) px = InksByFormula(px);
      const std::string path = dir / ("f" + std::to_string(files.size()) + ".tif");
      WriteFileBytes(path, wr.Bytes);
      files.push_back({&v, w, h, px, path});
    }
  }
  std::vector<std::string> paths;
  for (auto& f : files) paths.push_back(f.Path);
  // All files go to the tools in one call, and the results come back indexed like files.
  TToolResults r = RunTools(paths, dir);
  for (size_t i = 0; i < files.size(); ++i) {
    const TFile& f = files[i];
    SCOPED_TRACE(std::string(f.V->Name) + " " + std::to_string(f.W) + "x" + std::to_string(f.H));
    // libtiff's raw reading of a one-row YCbCr JPEG strip complains about its own buffer
    // (files that libtiff writes itself do the same); the decoders below read it fine.
    if (!(f.V->Compression == iotcJPEG && f.H == 1)) {
      EXPECT_EQ(r.TiffinfoErr[i], "");
    }
    // CIELab (Tolerance -1) stops here, after the libtiff check.
    if (f.V->Tolerance < 0) continue;
    const int tol = f.V->Tolerance;
    struct {
      const char* Tool;
      bool Ran;
      const TPixels& Got;
    } decodes[] = {{"tiffcp", magick, r.Tiffcp[i]}, {"ImageMagick", magick, r.Magick[i]}, {"Pillow", pillow, r.Pillow[i]}};
    for (auto& d : decodes) {
      if (!d.Ran) continue;
      // A size mismatch, including an empty result, is reported as unreadable rather than as a
      // difference of 256.
      if (d.Got.size() != f.Want.size()) {
        ADD_FAILURE() << d.Tool << " could not read it";
        continue;
      }
      EXPECT_LE(MaxDiff(d.Got, f.Want), tol) << d.Tool;
    }
  }
}

// ------------------------------------------------------------------ our own reader

TEST_F(TiffWrite, CorpusFilesReadBackAfterAWriteWithTheirOwnCompression) {
  const std::string folder = std::string(PV_CORPUS_DIR) + "/tiff";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no corpus at " << folder;
  TTempDir dir;
  int checked = 0;
  for (auto& e : fs::directory_iterator(folder)) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".tif" && ext != ".tiff")) continue;
    SCOPED_TRACE(e.path().filename().string());
    TImageIO in;
    in.LoadFromFile(e.path().string());
    // Files our reader cannot load are skipped, not failed.
    if (in.Aborted) continue;  // not a good file for this reader
    TPvBitmap& a = *in.Image();
    // The file's own compression and photometric, read into the record, go with it into
    // SaveToFile, so the write uses them.
    const TIOTiffCompression c = in.Params.TiffCompression;
    const TIOTiffPhotometric photo = in.Params.TiffPhotometric;
    const std::string out = dir / "rt.tif";
    in.SaveToFile(out);
    ASSERT_FALSE(in.Aborted);
    TImageIO back;
    back.LoadFromFile(out);
    ASSERT_FALSE(back.Aborted);
    TPvBitmap& b = *back.Image();
    ASSERT_EQ(b.Width(), a.Width());
    ASSERT_EQ(b.Height(), a.Height());
    // JPEG strips are coded again, so they are judged by their mean difference
    // (ImageMagick's own re-coding of the detailed 100 x 100 CMYK photo at quality 75 is 6.7
    // levels off on average).
    const bool jpeg = c == iotcJPEG || c == iotcOldJPEG;
    int worst = 0;
    int64_t sum = 0;
    for (int y = 0; y < a.Height(); ++y)
      for (int x = 0; x < a.Width(); ++x) {
        const TPvRGB pa = a.GetPixel(x, y), pb = b.GetPixel(x, y);
        const int d[4] = {std::abs(pa.r - pb.r), std::abs(pa.g - pb.g), std::abs(pa.b - pb.b),
                          std::abs(a.AlphaAt(x, y) - b.AlphaAt(x, y))};
        for (int k : d) {
          worst = std::max(worst, k);
          sum += k;
        }
      }
    if (jpeg) {
      // Mean difference over all four channels of every pixel, sum / (4 × width × height), must be
      // at most 8 levels.
      EXPECT_LE(static_cast<double>(sum) / (4.0 * a.Width() * a.Height()), 8.0);
    } else {
      // CMYK and CIELab pass through a colour conversion each way: CMYK through the press
      // profile, where colours outside its gamut move (up to 15 levels on the CMYK photo
      // whose JPEG strips are written again as LZW); Lab's a and b in whole units can move a
      // dark channel by a few levels.
      const int tolerance = photo == iotpSeparated ? 16 : photo == iotpCIELab ? 6 : 0;
      EXPECT_LE(worst, tolerance) << "compression " << int(c);
    }
    ++checked;
  }
  // At least one corpus file must have been checked, or the test has proved nothing.
  EXPECT_GT(checked, 0);
}

// ------------------------------------------------------------------ through the dispatcher

TEST_F(TiffWrite, EveryTiffExtensionSavesATiffThatKeepsTheAlphaChannelAndFaxIsG3) {
  TTempDir dir;
  const int w = 6, h = 4;
  TPixels px = Picture(pMany, w, h);
  // Pixel 5 gets alpha 0, so the mask is not opaque and every TIFF extension must write the fourth
  // sample.
  px[5] = px[5] & 0xFFFFFF;  // one transparent pixel
  // .g3f and .g3n save as ordinary TIFF with the record's LZW, unlike .fax below.
  for (const char* ext : {".tif", ".tiff", ".g3f", ".g3n"}) {
    SCOPED_TRACE(ext);
    TImageIO io;
    Fill(*io.Image(), w, h, px, false);
    io.Image()->AlphaChannel()->CopyFromTPvMask(MaskOf(w, h, px).get());
    io.Params.TiffCompression = iotcLZW;
    const std::string path = dir / (std::string("out") + ext);
    io.SaveToFile(path);
    EXPECT_FALSE(io.Aborted);
    const TBytes b = ReadFileBytes(path);
    TParsed d = ParseFile(b);
    ASSERT_TRUE(d.Ok);
    EXPECT_EQ(Val(d, ttImageWidth), static_cast<uint64_t>(w));
    EXPECT_EQ(Val(d, ttSamplesPerPixel), 4u);
    EXPECT_EQ(Val(d, ttExtraSamples), 2u);
    EXPECT_EQ(Val(d, ttCompression), 5u);
  }
  // A .fax file is a G3 fax: the picture on white made black and white, whatever the
  // compression setting, which is put back for the next file.
  TImageIO io;
  Fill(*io.Image(), w, h, px, false);
  io.Image()->AlphaChannel()->CopyFromTPvMask(MaskOf(w, h, px).get());
  io.Params.TiffCompression = iotcLZW;
  io.SaveToFile(dir / "out.fax");
  EXPECT_FALSE(io.Aborted);
  TParsed d = ParseFile(ReadFileBytes(dir / "out.fax"));
  ASSERT_TRUE(d.Ok);
  // The .fax file has one 1-bit sample and compression 3 (T.4); the alpha is not written.
  EXPECT_EQ(Val(d, ttSamplesPerPixel), 1u);
  EXPECT_EQ(Val(d, ttBitsPerSample), 1u);
  EXPECT_EQ(Val(d, ttCompression), 3u);
  // The record's compression is LZW again after the save.
  EXPECT_EQ(io.Params.TiffCompression, iotcLZW);
}

// ------------------------------------------------------------------ BigTIFF

TEST(TiffWriteBig, FilesThatCouldPassFourGibibytesAreWrittenAsBigTiff) {
  // 30000² × 4 is 3.6e9 bytes, so classic; 40000 × 30000 × 4 is 4.8e9, so big. 65536² at 1 byte is
  // 2^32, exactly 4 GiB, so big. At 1 bit, 100000² is 1.25e9 bytes (classic) and 200000² is 5e9
  // (big).
  struct TCase {
    int64_t W, H;
    int Bits, Samples;
    bool Big;
  } cases[] = {
      {1000, 1000, 8, 3, false},   {30000, 30000, 8, 4, false},  // 3.6 GB of samples
      {40000, 30000, 8, 4, true},  {65536, 65536, 8, 1, true},   // 4.8 GB; exactly 4 GiB
      {100000, 100000, 1, 1, false}, {200000, 200000, 1, 1, true},
      {65535, 65535, 8, 1, true},  // 4 GiB less 128 KiB: no room left for the directory
      {1, INT32_MAX, 16, 4, true}, {INT32_MAX, INT32_MAX, 16, 4, true},
  };
  // The last case, INT32_MAX² at 8 bytes per pixel, is about 2^65 bytes, beyond any 64-bit count,
  // and must still answer true.
  for (const TCase& c : cases)
    EXPECT_EQ(TiffNeedsBig(c.W, c.H, c.Bits, c.Samples), c.Big) << c.W << "x" << c.H << "x" << c.Bits * c.Samples;
}

TEST(TiffWriteBig, BigTiffFilesReadLikeTheirPixelsEverywhere) {
  // This test has no fixture, so it installs the LZW coders itself.
  PvInstallLzwCoders();
  // Offsets, counts and the EXIF directory's link are 64-bit fields; several strips make the
  // strip tables arrays outside their entries.
  struct TVariant {
    const char* Name;
    TPicture Pic;
    int W, H, Bits, Samples;
    TIOTiffCompression Compression;
    bool Alpha, Exif;
  } variants[] = {
      {"rgb-lzw-strips", pMany, 700, 400, 8, 3, iotcLZW, false, false},
      {"grey-uncompressed", pGrey, 33, 17, 8, 1, iotcNone, false, true},
      {"rgb-alpha-packbits", pSmooth, 40, 9, 8, 3, iotcPackBits, true, false},
  };
  TTempDir dir;
  std::vector<std::string> paths;
  std::vector<TPixels> wants;
  for (const TVariant& v : variants) {
    SCOPED_TRACE(v.Name);
    TPixels px = Picture(v.Pic, v.W, v.H);
    if (v.Alpha)
      for (size_t i = 0; i < px.size(); ++i) px[i] = (px[i] & 0xFFFFFF) | static_cast<uint32_t>((i * 29 + 7) & 255) << 24;
    TPvBitmap img;
    Fill(img, v.W, v.H, px, false);
    auto mask = v.Alpha ? MaskOf(v.W, v.H, px) : nullptr;
    TIOParams p;
    Settings(p, v.Bits, v.Samples, v.Compression, v.Samples == 1 ? iotpBlackIsZero : iotpRGB);
    if (v.Exif) {
      p.ExifHasData = true;
      p.ExifMake = "Pictavert";
      p.ExifFNumber = 2.8;
    }
    TMemoryStream s;
    bool aborted = false;
    TProgressRec progress;
    progress.AbortedRef = &aborted;
    // true forces BigTIFF even for these small images.
    WriteTIFFAs(s, &img, progress, p, mask.get(), true);
    ASSERT_FALSE(aborted);
    const TBytes& b = s.Data();
    ASSERT_GE(b.size(), 16u);
    // BigTIFF header: version 43, then the offset size 8 at bytes 4 and 5.
    EXPECT_EQ(GetLE16(&b[2]), 43);  // BigTIFF
    EXPECT_EQ(GetLE16(&b[4]), 8);

    // Our reader takes it back, EXIF directory included.
    TMemoryStream in(b.data(), b.size());
    TPvBitmap back;
    TIOParams q;
    std::unique_ptr<TPvMask> backMask;
    int32_t count = 0;
    bool readAborted = false;
    TProgressRec readProgress;
    readProgress.AbortedRef = &readAborted;
    ReadTIFF(in, back, count, TTiffReadOptions{}, backMask, readProgress, q);
    ASSERT_FALSE(readAborted);
    EXPECT_EQ(back.Width(), v.W);
    EXPECT_EQ(back.Height(), v.H);
    // Only the last pixel is compared here; the tools below check every pixel.
    EXPECT_EQ(back.GetPixel(v.W - 1, v.H - 1), img.GetPixel(v.W - 1, v.H - 1));
    if (v.Exif) {
      EXPECT_EQ(q.ExifMake, "Pictavert");
      EXPECT_DOUBLE_EQ(q.ExifFNumber, 2.8);
    }
    paths.push_back(dir / (std::string(v.Name) + ".tif"));
    WriteFileBytes(paths.back(), b);
    wants.push_back(px);
  }
  // The skip comes after our own reader's checks, so those still run without libtiff's tools.
  if (!HaveLibtiffTools()) GTEST_SKIP() << "libtiff's tools (tiffinfo, tiffcp) are not installed";
  const TToolResults r = RunTools(paths, dir);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(variants[i].Name);
    EXPECT_EQ(r.TiffinfoErr[i], "");
    struct {
      const char* Tool;
      bool Ran;
      const TPixels& Got;
    } decodes[] = {{"tiffcp", HaveMagick(), r.Tiffcp[i]}, {"ImageMagick", HaveMagick(), r.Magick[i]},
                   {"Pillow", HavePillow(), r.Pillow[i]}};
    for (auto& d : decodes) {
      if (d.Ran) {
        // These variants are lossless, so every tool must match exactly.
        EXPECT_EQ(MaxDiff(d.Got, wants[i]), 0) << d.Tool;
      }
    }
  }
}
