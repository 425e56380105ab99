/*
 * Tests the JPEG reader and writer end to end: pictures are filled through a callback, encoded
 * into memory with WriteJpegStream, decoded back with ReadJpegStream, then compared pixel by pixel
 * or through the parameter record the reader fills. TRun bundles that record with a progress
 * record whose abort pointer targets TRun's own flag, so each test reads success or failure from
 * run.aborted. Segments walks a datastream's COM and APPn segments so marker lists and IPTC
 * buffers can be compared byte for byte. Some tests build datastreams directly with the codec's
 * compressor; others check our pixels against djpeg, ImageMagick or Pillow and skip when none is
 * installed.
 */
#include "formats/jpeg/jpeg.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/sizes.h"
#include "tests/support/streams.h"
#include "tests/support/tools.h"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

#include "colour/colorspace.h"
#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

using TempDir = TTempDir;  // a fresh folder, removed with its files

void WriteFile(const std::string& p, const Bytes& b) {
  // Writes the whole buffer in one call on a temporary stream, which is closed at the end of the
  // statement, so the file is complete before any tool reads it.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                           static_cast<std::streamsize>(b.size()));
}

// True only when the path exists and the process may execute it, so tool-based checks can skip
// instead of failing when the program is absent.
bool Have(const char* tool) { return access(tool, X_OK) == 0; }

void Fill(TPvBitmap& img, int w, int h, const std::function<TPvRGB(int, int)>& f) {
  // Allocates 24-bit RGB storage first, so every scanline can be treated as an array of w TPvRGB
  // values.
  img.Allocate(w, h, pv24RGB);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<TPvRGB*>(img.Scanline(y));
    for (int x = 0; x < w; ++x) row[x] = f(x, y);
  }
}

TPvRGB Rgb(int r, int g, int b) {
  // Each channel is cast to a byte, so out-of-range ints wrap instead of clamping; callers here
  // pass only 0..255.
  TPvRGB c;
  c.r = static_cast<uint8_t>(r);
  c.g = static_cast<uint8_t>(g);
  c.b = static_cast<uint8_t>(b);
  return c;
}

// A smooth, colourful test picture.
TPvRGB Picture(int x, int y) { return Rgb((x * 7 + y) & 255, (y * 5) & 255, (x * 3 + y * 2) & 255); }

// Parameter and progress records for one encode or decode, plus the flag the codec raises on abort
// or failure.
struct TRun {
  TIOParams params;
  bool aborted = false;
  TProgressRec progress;
  // The progress record holds a pointer to this object's own flag, so a TRun must stay where it
  // was built: a copy would still point at the original's flag.
  TRun() { progress.AbortedRef = &aborted; }
};

// Encodes into a fresh memory stream and returns its bytes; failure is reported only through
// run.aborted, which this overload leaves to the caller.
Bytes Encode(TPvBitmap& img, TRun& run) {
  TMemoryStream s;
  WriteJpegStream(s, img, run.params, run.progress);
  return s.Data();
}

// Convenience form for the usual case: only colour space and quality are set, and an abort is
// flagged as a test failure here instead of in each caller.
Bytes Encode(TPvBitmap& img, TIOJpegColorSpace cs, int quality = 95) {
  TRun run;
  run.params.JpegColorSpace = cs;
  run.params.JpegQuality = quality;
  Bytes b = Encode(img, run);
  EXPECT_FALSE(run.aborted);
  return b;
}

// Wraps the bytes in a read-only memory stream with no separate tables stream; with paramsOnly
// set, only the parameter record is meant to be filled.
void Decode(const Bytes& b, TPvBitmap& img, TRun& run, bool paramsOnly = false) {
  TMemoryStream s(b.data(), b.size());
  ReadJpegStream(s, nullptr, img, 0, paramsOnly, run.progress, run.params);
}

int MaxDiff(TPvBitmap& a, TPvBitmap& b) {
  // Largest absolute difference over any byte of any row, measured over a's size, so b must be at
  // least as large as a; RGB is 3 bytes per pixel.
  int worst = 0;
  for (int y = 0; y < a.Height(); ++y) {
    const uint8_t* pa = a.Scanline(y);
    std::vector<uint8_t> ra(pa, pa + a.Width() * 3);
    const uint8_t* rb = b.Scanline(y);
    for (int i = 0; i < a.Width() * 3; ++i) worst = std::max(worst, std::abs(ra[i] - rb[i]));
  }
  return worst;
}

// A decoded image as red-green-blue bytes, as the tools below produce them.
Bytes RgbBytes(TPvBitmap& img) {
  // Flattens the bitmap row by row into r, g, b triples, the same layout ReadPnmRgb yields, so the
  // two can go straight into the byte-vector MaxDiff.
  Bytes out;
  for (int y = 0; y < img.Height(); ++y) {
    const auto* row = reinterpret_cast<const TPvRGB*>(img.Scanline(y));
    for (int x = 0; x < img.Width(); ++x) out.insert(out.end(), {row[x].r, row[x].g, row[x].b});
  }
  return out;
}

// Reads a binary PPM or PGM (maxval 255) as red-green-blue bytes.
bool ReadPnmRgb(const std::string& path, int& w, int& h, Bytes& rgb) {
  // Reads the four header fields with formatted input, which skips the whitespace between them but
  // not comment lines.
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  f >> magic >> w >> h >> maxval;
  // Consumes the single whitespace byte that separates maxval from the pixel data, so the read
  // below starts at the first sample.
  f.get();
  if (!f || (magic != "P6" && magic != "P5") || maxval != 255) return false;
  const bool grey = magic == "P5";
  // One byte per pixel for P5 greyscale, three for P6 colour; a 2x2 P6 image needs 12 bytes.
  Bytes raw(static_cast<size_t>(w) * h * (grey ? 1 : 3));
  f.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  if (!f) return false;
  if (!grey) {
    rgb = raw;
  } else {
    rgb.clear();
    // Each grey sample becomes an equal r, g, b triple, so grey output from a tool compares
    // directly with our RGB decode.
    for (uint8_t v : raw) rgb.insert(rgb.end(), {v, v, v});
  }
  return true;
}

int MaxDiff(const Bytes& a, const Bytes& b) {
  // A size mismatch returns 256, more than any byte difference can be, so every tolerance check
  // fails on it.
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// The COM and APPn segments of a datastream, in order, up to the first scan.
struct TSegment {
  // The marker's second byte, for example 0xE1 for APP1 or 0xFE for COM.
  uint8_t type;
  // The segment's bytes after its two-byte length field.
  Bytes payload;
  bool operator==(const TSegment&) const = default;
};
std::vector<TSegment> Segments(const Bytes& b) {
  std::vector<TSegment> out;
  // Skips the two-byte SOI marker; parsing stops at the first byte that is not 0xFF, so fill bytes
  // or junk end the list early.
  size_t p = 2;  // after SOI
  while (p + 4 <= b.size() && b[p] == 0xFF) {
    const uint8_t type = b[p + 1];
    // The big-endian length counts its own two bytes, so a segment spans 2 + len bytes from its
    // marker; len 16 means 14 payload bytes.
    const size_t len = (b[p + 2] << 8) | b[p + 3];
    // Stops at the start-of-scan marker, a length too small to cover itself, or a segment running
    // past the end of the data.
    if (type == 0xDA || len < 2 || p + 2 + len > b.size()) break;
    if ((type >= 0xE0 && type <= 0xEF) || type == 0xFE)
      out.push_back({type, Bytes(b.begin() + p + 4, b.begin() + p + 2 + len)});
    // Every segment is skipped over, but only APP0..APP15 and COM are kept.
    p += 2 + len;
  }
  return out;
}

// The corpus root comes from the PV_CORPUS_DIR macro set at build time; tests using it skip when
// their files are absent.
std::string CorpusDir() { return std::string(PV_CORPUS_DIR) + "/jpeg"; }

Bytes ReadBytes(const std::string& p) { return ReadWholeFile(p); }

}  // namespace

// ---- Start of the datastream ----

TEST(Jpeg, JunkBeforeTheDatastream) {
  // A 5x4 picture keeps the encoded stream small, so the junk lengths dominate the search offsets
  // tested below.
  TPvBitmap small;
  Fill(small, 5, 4, Picture);
  const Bytes jpeg = Encode(small, iojcYCbCr);
  // Offsets 0..99 must be found; at 100 junk bytes the start lies beyond the search range and both
  // FindJpegStart and PvProbeJPEG report -1.
  for (int junk : {0, 1, 57, 99, 100}) {
    Bytes b(static_cast<size_t>(junk), 0xFF);  // FF bytes: the search must not stop early
    b.insert(b.end(), jpeg.begin(), jpeg.end());
    TMemoryStream s(b.data(), b.size());
    s.Seek(0);
    EXPECT_EQ(FindJpegStart(s), junk < 100 ? junk : -1) << junk;
    // The search must put the stream back where it was, so a later reader starts from the same
    // place.
    EXPECT_EQ(s.Position(), 0) << junk;
    EXPECT_EQ(PvProbeJPEG(s), junk < 100 ? junk : -1) << junk;

    TRun run;
    TPvBitmap img;
    Decode(b, img, run);
    // Decoding also skips the junk, and fails cleanly with an empty image once the start is out of
    // reach.
    EXPECT_EQ(run.aborted, junk >= 100) << junk;
    EXPECT_EQ(img.Width(), junk < 100 ? 5 : 0) << junk;
  }
}

// ---- Colour spaces ----

TEST(Jpeg, ColourSpacesRoundTripOverSizes) {
  // Each colour space with the sample count the reader must report and whether the decoded pixels
  // come back grey.
  struct Case {
    TIOJpegColorSpace cs;
    int samples;
    bool grey;
  } cases[] = {{iojcYCbCr, 3, false}, {iojcGrayScale, 1, true}, {iojcRGB, 3, false},
               {iojcCMYK, 4, false}, {iojcYCbCrK, 4, false}};
  for (const Case& c : cases) {
    for (auto [sw, sh] : SweepSizes()) {
      const int sz[2] = {sw, sh};
      // The trace names the space and size, so a failing assertion deep in the loops says which
      // case broke.
      SCOPED_TRACE(testing::Message() << int(c.cs) << " " << sz[0] << "x" << sz[1]);
      // Flat colour areas: nearly lossless at quality 100 whatever the space.
      TPvBitmap src;
      // An 8x8 checkerboard of two flat colours, aligned with the codec's 8-pixel blocks.
      Fill(src, sz[0], sz[1], [](int x, int y) {
        return (x / 8 + y / 8) % 2 ? Rgb(200, 100, 50) : Rgb(40, 160, 220);
      });
      // Chroma subsampling smears colour across the edges of the 8-pixel squares in YCbCr
      // and YCCK; away from them every space keeps the colours. CMYK passes the integer
      // formula, which loses up to one level.
      const bool subsampled = c.cs == iojcYCbCr || c.cs == iojcYCbCrK;
      // Positions 2..5 inside each 8-pixel square: x = 10 is inner (10 % 8 = 2), x = 7 is on an
      // edge.
      auto inner = [](int v) { return v % 8 >= 2 && v % 8 <= 5; };
      const Bytes b = Encode(src, c.cs, 100);
      TRun run;
      TPvBitmap img;
      Decode(b, img, run);
      ASSERT_FALSE(run.aborted);
      ASSERT_EQ(img.PixelFormat(), pv24RGB);
      ASSERT_EQ(img.Width(), sz[0]);
      ASSERT_EQ(img.Height(), sz[1]);
      EXPECT_EQ(run.params.JpegColorSpace, c.cs);
      EXPECT_EQ(run.params.SamplesPerPixel, c.samples);
      EXPECT_EQ(run.params.BitsPerSample, 8);
      EXPECT_EQ(run.params.Width, sz[0]);
      EXPECT_EQ(run.params.JpegFrameHeight, sz[1]);
      for (int y = 0; y < img.Height(); ++y) {
        const auto* got = reinterpret_cast<const TPvRGB*>(img.Scanline(y));
        for (int x = 0; x < img.Width(); ++x) {
          const TPvRGB want = src.GetPixel(x, y);
          if (c.grey) {
            ASSERT_TRUE(got[x].r == got[x].g && got[x].g == got[x].b) << x << "," << y;
            // Expected grey uses integer luma weights; for (200, 100, 50) that gives (59800 +
            // 58700 + 5700) / 1000 = 124, for (40, 160, 220) it gives 129.
            const int lum = (299 * want.r + 587 * want.g + 114 * want.b) / 1000;
            ASSERT_NEAR(got[x].g, lum, 8) << x << "," << y;
          } else if (!subsampled || (inner(x) && inner(y))) {
            const int tol = 4;
            ASSERT_NEAR(got[x].r, want.r, tol) << x << "," << y;
            ASSERT_NEAR(got[x].g, want.g, tol) << x << "," << y;
            ASSERT_NEAR(got[x].b, want.b, tol) << x << "," << y;
          }
        }
      }
    }
  }
}

// Stored RGB and CMYK bypass the codec's colour transform; their byte order must still come
// out right in other decoders.
TEST(Jpeg, ChannelOrderAgreesWithIndependentDecoders) {
  // Pillow is the only decoder used here; without it the test skips instead of failing.
  if (!HavePillow()) GTEST_SKIP() << "Pillow for /usr/bin/python3 not installed";
  TempDir dir;
  // Red, blue and green areas; only their centres are compared, away from the colour
  // smearing of subsampled chroma at their edges.
  TPvBitmap src;
  // Three flat quadrants: red top left, blue top right, green across the bottom half; the sampled
  // points (16,16), (48,16) and (32,48) are their centres.
  Fill(src, 64, 64, [](int x, int y) {
    return y < 32 ? (x < 32 ? Rgb(230, 20, 20) : Rgb(20, 20, 230)) : Rgb(20, 230, 20);
  });
  for (TIOJpegColorSpace cs : {iojcRGB, iojcYCbCr, iojcCMYK, iojcYCbCrK}) {
    SCOPED_TRACE(int(cs));
    const std::string jpg = dir / "order.jpg", raw = dir / "order.rgb";
    WriteFile(jpg, Encode(src, cs, 100));
    // Pillow converts the file to RGB and writes the raw bytes, 3 per pixel, row by row, with no
    // header, so they index as (y * 64 + x) * 3.
    const std::string cmd = "/usr/bin/python3 -c \"from PIL import Image; "
                            "open('" + raw + "','wb').write(Image.open('" + jpg +
                            "').convert('RGB').tobytes())\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const Bytes theirs = ReadBytes(raw);
    ASSERT_EQ(theirs.size(), 64u * 64 * 3);
    for (auto [x, y] : {std::pair{16, 16}, std::pair{48, 16}, std::pair{32, 48}}) {
      const TPvRGB want = src.GetPixel(x, y);
      const uint8_t* got = &theirs[(static_cast<size_t>(y) * 64 + x) * 3];
      EXPECT_NEAR(got[0], want.r, 6) << x << "," << y;
      EXPECT_NEAR(got[1], want.g, 6) << x << "," << y;
      EXPECT_NEAR(got[2], want.b, 6) << x << "," << y;
    }
  }
}

TEST(Jpeg, CmykValuesFollowTheRowConverter) {
  TPvBitmap src;
  // One flat colour, so every stored CMYK sample is the same across the row and the first and last
  // columns can be checked alike.
  Fill(src, 16, 16, [](int, int) { return Rgb(200, 100, 50); });
  const Bytes b = Encode(src, iojcCMYK, 100);
  // Decode the stored samples with the codec alone.
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, b.data(), b.size());
  jpeg_read_header(&cinfo, TRUE);
  EXPECT_EQ(cinfo.jpeg_color_space, JCS_CMYK);
  // The Adobe marker is what tells decoders how to interpret four-component data, so a CMYK file
  // must carry it.
  EXPECT_TRUE(cinfo.saw_Adobe_marker);
  jpeg_start_decompress(&cinfo);
  std::vector<uint8_t> row(16 * 4);
  JSAMPROW r = row.data();
  // Only the first row is read; abort then releases the decoder without reading the rest.
  jpeg_read_scanlines(&cinfo, &r, 1);
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  // These fit max-normalised channels: for (200, 100, 50) the maximum is 200, 100 * 255 / 200 =
  // 127 and 50 * 255 / 200 = 63 after truncation, and the fourth sample holds 200.
  const int want[4] = {255, 127, 63, 200};
  for (int x : {0, 15})
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(row[x * 4 + k], want[k], 1) << x << " " << k;

  TRun run;
  TPvBitmap img;
  Decode(b, img, run);
  const TPvRGB last = img.GetPixel(15, 15);  // the last column goes through the converter too
  // Back through the converter, 127 * 200 / 255 = 99 and 63 * 200 / 255 = 49 after truncation, the
  // one-level loss the round-trip test allows.
  EXPECT_NEAR(last.r, 200, 2);
  EXPECT_NEAR(last.g, 99, 2);
  EXPECT_NEAR(last.b, 49, 2);
}

TEST(Jpeg, DecodingOptions) {
  TPvBitmap src;
  // A large progressive image so all four scale denominators give whole sizes: 1600 and 1200
  // divide by 8.
  Fill(src, 1600, 1200, Picture);
  TRun w;
  w.params.JpegProgressive = true;
  w.params.JpegQuality = 50;
  const Bytes prog = Encode(src, w);
  ASSERT_FALSE(w.aborted);
  struct Case {
    TIOJpegScale scale;
    int reqW, reqH;
    // Expected scale denominator for the requested size.
    int denom;
  } cases[] = {{iojsAuto, 400, 300, 4}, {iojsAuto, 401, 300, 2}, {iojsAuto, 200, 150, 8},
               {iojsAuto, 1600, 1201, 1}, {iojsAuto, 0, 300, 1}, {iojsFull, 10, 10, 1},
               {iojsHalf, 0, 0, 2}, {iojsQuarter, 0, 0, 4}, {iojsEighth, 0, 0, 8},
               {TIOJpegScale(9), 0, 0, 1}};
  // Auto picks the largest reduction still covering the request: 400x300 gets 4, but 401x300 gets
  // 2 because a quarter is only 400 wide; 1600x1201 needs full size, a zero dimension means no
  // reduction, and an unknown scale value 9 falls back to 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.scale) << " " << c.reqW << "x" << c.reqH);
    TRun run;
    run.params.JpegScale = c.scale;
    run.params.Width = c.reqW;
    run.params.Height = c.reqH;
    TPvBitmap img;
    Decode(prog, img, run);
    ASSERT_FALSE(run.aborted);
    EXPECT_EQ(run.params.JpegScaleUsed, c.denom);
    EXPECT_EQ(img.Width(), 1600 / c.denom);
    // The reader writes the decoded size back into the record while the frame fields keep the
    // stored size, so callers can tell scaled output from the file's true size.
    EXPECT_EQ(run.params.Height, 1200 / c.denom);
    EXPECT_EQ(run.params.JpegFrameWidth, 1600);
    EXPECT_EQ(run.params.JpegFrameHeight, 1200);
    EXPECT_TRUE(run.params.JpegProgressive);
  }
  // Parameters only: the record is filled, the image is not touched.
  TRun run;
  run.params.JpegScale = iojsHalf;
  TPvBitmap untouched;
  Fill(untouched, 3, 3, Picture);
  Decode(prog, untouched, run, true);
  EXPECT_FALSE(run.aborted);
  // Half of 1600 is reported even though no pixels are decoded, and the 3x3 bitmap keeps its size.
  EXPECT_EQ(run.params.Width, 800);
  EXPECT_EQ(untouched.Width(), 3);

  // Every DCT method decodes; the fast and float ones stay close to the accurate one.
  TPvBitmap reference;
  TRun r0;
  Decode(prog, reference, r0);
  // Fast integer and float DCT are compared to the default-method decode; 24 levels is the largest
  // byte difference allowed.
  for (TIOJpegDCTMethod m : {iojdIntegerFast, iojdFloat}) {
    TRun r;
    r.params.JpegDCTMethod = m;
    TPvBitmap img;
    Decode(prog, img, r);
    EXPECT_LE(MaxDiff(reference, img), 24) << int(m);
  }
}

// ---- Resolution ----

TEST(Jpeg, JfifDensity) {
  TPvBitmap src;
  Fill(src, 8, 8, Picture);
  const Bytes base = Encode(src, iojcYCbCr);
  // Bytes 0..1 are SOI, 2..3 the APP0 marker, 4..5 its length and 6..10 the JFIF identifier; units
  // sit at 13, X density at 14..15 and Y at 16..17, big-endian.
  ASSERT_EQ(std::string(base.begin() + 6, base.begin() + 10), "JFIF");
  struct Case {
    int unit, x, y, dpiX, dpiY;
  } cases[] = {{1, 72, 72, 72, 72}, {2, 28, 28, 71, 71}, {0, 1, 2, 0, 0}, {1, 300, 150, 300, 150},
               {3, 50, 50, 7, 7}};
  // Unit 1 is dots per inch and passes through; unit 2 is dots per centimetre, so 28 * 2.54 =
  // 71.12 gives 71; unit 0 gives an aspect ratio only and yields 0; unit 3 is unknown and keeps
  // the preset 7.
  for (const Case& c : cases) {
    Bytes b = base;
    b[13] = static_cast<uint8_t>(c.unit);
    b[14] = static_cast<uint8_t>(c.x >> 8);
    b[15] = static_cast<uint8_t>(c.x);
    b[16] = static_cast<uint8_t>(c.y >> 8);
    b[17] = static_cast<uint8_t>(c.y);
    TRun run;
    run.params.SetDpiX(7);  // an unknown unit leaves the resolution alone
    run.params.SetDpiY(7);
    TPvBitmap img;
    Decode(b, img, run);
    EXPECT_EQ(run.params.DpiX, c.dpiX) << c.unit;
    EXPECT_EQ(run.params.DpiY, c.dpiY) << c.unit;
  }
  // No JFIF header (stored RGB is written with an Adobe marker instead): no density.
  TRun run;
  run.params.SetDpiX(7);
  TPvBitmap img;
  Decode(Encode(src, iojcRGB), img, run);
  // With no JFIF header both densities read as 0, overriding the preset 7.
  EXPECT_EQ(run.params.DpiX, 0);
  EXPECT_EQ(run.params.DpiY, 0);

  // Writing: the record's resolution, or the screen's when it is 0, in dots per inch.
  for (int dpi : {0, 300}) {
    TRun w;
    w.params.DpiX = dpi;
    // DpiX 0 with DpiY 0 stands for no resolution; 300 with 200 checks that the two axes are
    // written separately.
    w.params.DpiY = dpi ? 200 : 0;
    const Bytes b = Encode(src, w);
    // The written unit is always 1, dots per inch.
    EXPECT_EQ(b[13], 1);
    EXPECT_EQ((b[14] << 8) | b[15], dpi ? 300 : ScreenDpiX);
    EXPECT_EQ((b[16] << 8) | b[17], dpi ? 200 : ScreenDpiY);
  }
}

// ---- Markers and IPTC ----

TEST(Jpeg, MarkersComeBackInOrder) {
  const std::string files[] = {"exif_BlueSquare.jpg", "exif_olympus-d320l.jpg", "imrs_cat.jpg",
                               "pil_iptc.jpg", "pil_jpeg_ff00_header.jpg", "pil_hopper.jpg"};
  int tested = 0;
  for (const std::string& name : files) {
    const std::string path = CorpusDir() + "/" + name;
    if (!fs::exists(path)) continue;
    SCOPED_TRACE(name);
    ++tested;
    const Bytes original = ReadBytes(path);
    std::vector<TSegment> want = Segments(original);
    ASSERT_FALSE(want.empty());
    // A leading APP0 is dropped from the expected list before comparing with what the reader
    // keeps.
    if (want.front().type == 0xE0) want.erase(want.begin());

    TRun run;
    TPvBitmap img;
    Decode(original, img, run);
    ASSERT_FALSE(run.aborted);
    std::vector<TSegment> got;
    // The reader's marker list is compared in order, type and payload, against the raw segments of
    // the file.
    for (int i = 0; i < run.params.JpegMarkers.Count(); ++i) {
      const uint8_t* d = run.params.JpegMarkers.MarkerData(i);
      got.push_back({run.params.JpegMarkers.MarkerType(i),
                     Bytes(d, d + run.params.JpegMarkers.MarkerLength(i))});
    }
    EXPECT_EQ(got, want);

    // Saved again: the codec's own JFIF header, then the list without APP14.
    const Bytes saved = Encode(img, run);
    std::vector<TSegment> out = Segments(saved);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front().type, 0xE0);
    EXPECT_EQ(std::string(out.front().payload.begin(), out.front().payload.begin() + 4), "JFIF");
    out.erase(out.begin());
    // APP14 segments are removed from the expectation: the rewritten file must contain every other
    // kept segment in the same order.
    std::erase_if(want, [](const TSegment& s) { return s.type == 0xEE; });
    EXPECT_EQ(out, want);
  }
  if (tested == 0) GTEST_SKIP() << "corpus not found at " << CorpusDir();
}

TEST(Jpeg, IptcBufferForms) {
  TPvIPTCInfoList list;
  EXPECT_FALSE(list.UserChanged);
  // An empty list gives an empty buffer even in Photoshop form, so no header is written for
  // nothing.
  EXPECT_TRUE(list.SaveToBuffer(true).empty());
  const Bytes caption = {'H', 'i', '!'};
  Bytes big(40000);
  // A patterned payload over 32767 bytes, so its dataset needs the extended length form.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  list.AddItem(2, 0, 2, Bytes{0, 4}.data());  // a record version of its own: not written
  list.AddItem(2, 120, 3, caption.data());
  list.AddItem(2, 25, 0, nullptr);  // empty: not written
  list.AddItem(2, 202, static_cast<int32_t>(big.size()), big.data());
  EXPECT_TRUE(list.UserChanged);

  const Bytes ps = list.SaveToBuffer(true);
  // The fixed 22-byte start of the Photoshop form: the identifier with its NUL, the 8BIM
  // signature, resource id 0x0404 and an empty padded name; a 4-byte big-endian size follows.
  const Bytes head = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0,
                      '8', 'B', 'I', 'M', 4, 4, 0, 0};
  ASSERT_GE(ps.size(), 26u);
  EXPECT_EQ(Bytes(ps.begin(), ps.begin() + 22), head);
  // Caption dataset: 5-byte header + 3 data bytes; the 40000-byte dataset: 5-byte header + 4
  // length bytes + data, so 8 + 40009 = 40017 bytes.
  const uint32_t total = 3 + 5 + 40000 + 9;  // odd: one pad byte follows
  EXPECT_EQ(uint32_t(ps[22] << 24 | ps[23] << 16 | ps[24] << 8 | ps[25]), total);
  EXPECT_EQ(ps.size(), 26 + total + 1);
  EXPECT_EQ(Bytes(ps.begin() + 26, ps.begin() + 34), (Bytes{0x1C, 2, 120, 0, 3, 'H', 'i', '!'}));
  // The extended header: 0x80 0x04 says four length bytes follow, and 0x00009C40 is 40000.
  EXPECT_EQ(Bytes(ps.begin() + 34, ps.begin() + 43),
            (Bytes{0x1C, 2, 202, 0x80, 0x04, 0, 0, 0x9C, 0x40}));

  const Bytes plain = list.SaveToBuffer(false);
  // The plain form starts with a version dataset of its own (record 2, dataset 0, value 0 2) in
  // place of the one added with 0 4.
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 7), (Bytes{0x1C, 2, 0, 0, 2, 0, 2}));
  EXPECT_EQ(plain.size(), 7 + total + 1);

  for (const Bytes* b : {&ps, &plain}) {
    TPvIPTCInfoList back;
    // A stale item that loading must replace, checking that LoadFromBuffer clears the list first.
    back.AddItem(9, 9, 1, caption.data());
    back.LoadFromBuffer(b->data(), static_cast<int32_t>(b->size()));
    EXPECT_FALSE(back.UserChanged);
    // In the plain form the written version dataset is read back as item 0, so the caption moves
    // to index 1.
    const int first = b == &plain ? 1 : 0;  // the version dataset is read like any other
    ASSERT_EQ(back.Count(), first + 2);
    EXPECT_EQ(back.DatasetNumber(first), 120);
    EXPECT_EQ(Bytes(back.ItemData(first), back.ItemData(first) + 3), caption);
    EXPECT_EQ(back.RecordNumber(first + 1), 2);
    ASSERT_EQ(back.ItemLength(first + 1), 40000);
    EXPECT_EQ(Bytes(back.ItemData(first + 1), back.ItemData(first + 1) + 40000), big);
  }
}

TEST(Jpeg, IptcParseStopsAtWhatDoesNotFit) {
  // Raw buffers with the number of datasets the parser must keep before it stops.
  struct Case {
    Bytes data;
    int count;
  } cases[] = {
      {{0x1C, 2, 5, 0, 2, 'a', 'b'}, 1},
      {{9, 9, 0x1C, 2, 5, 0, 2, 'a', 'b', 0x1C, 2, 6, 0, 0}, 2},  // junk before, empty dataset
      {{0x1C, 2, 5, 0, 3, 'a', 'b'}, 0},                          // data passes the end
      {{0x1C, 2, 5, 0, 1, 'a', 0x1C, 2}, 1},                      // header cut short
      {{0x1C, 2, 5, 0x80, 4, 0, 0}, 0},                           // long header cut short
      {{0x1C, 2, 5, 0x80, 4, 0xFF, 0xFF, 0xFF, 0xFF, 1}, 0},      // huge long length
      {{0x1C, 2, 5, 0, 1, 'a', 0, 0x1C, 2, 6, 0, 0}, 1},          // stops at a non-0x1C byte
  };
  for (const Case& c : cases) {
    TPvIPTCInfoList list;
    // Each parse stops at the first dataset that does not fit, keeping only the datasets before
    // it.
    list.LoadFromBuffer(c.data.data(), static_cast<int32_t>(c.data.size()));
    EXPECT_EQ(list.Count(), c.count) << testing::PrintToString(c.data);
  }
}

// The dispatcher's JPEG rows: APP13 parsed on load, rebuilt on save only when edited.
TEST(Jpeg, IptcThroughTheComponent) {
  const std::string path = CorpusDir() + "/pil_iptc.jpg";
  if (!fs::exists(path)) GTEST_SKIP() << "corpus not found";
  TempDir dir;
  // Loading goes through the general component so its own JPEG handling of APP13 and IPTC is what
  // gets tested.
  TImageIO io;
  io.LoadFromFile(path);
  ASSERT_FALSE(io.Aborted);
  EXPECT_EQ(io.Params.FileType, ftJPEG);
  // IndexOf returns -1 when no marker of that type is in the list.
  const int app13 = io.Params.JpegMarkers.IndexOf(0xED);
  ASSERT_GE(app13, 0);
  const Bytes original(io.Params.JpegMarkers.MarkerData(app13),
                       io.Params.JpegMarkers.MarkerData(app13) +
                           io.Params.JpegMarkers.MarkerLength(app13));
  ASSERT_GT(io.Params.IptcInfo.Count(), 0);
  EXPECT_FALSE(io.Params.IptcInfo.UserChanged);

  // Reads the saved file back and returns the first APP13 payload, or an empty vector when there
  // is none.
  auto app13Of = [](const std::string& file) {
    for (const TSegment& s : Segments(ReadWholeFile(file)))
      if (s.type == 0xED) return s.payload;
    return Bytes{};
  };
  // Unchanged: copied as loaded.
  io.SaveToFile(dir / "same.jpg");
  ASSERT_FALSE(io.Aborted);
  // With UserChanged still false the loaded APP13 bytes must come out unchanged.
  EXPECT_EQ(app13Of(dir / "same.jpg"), original);

  // Edited: rebuilt from the list, and read back the same.
  const Bytes keyword = {'k', 'e', 'y'};
  io.Params.IptcInfo.AddItem(2, 25, 3, keyword.data());
  const int n = io.Params.IptcInfo.Count();
  io.SaveToFile(dir / "edited.jpg");
  // After an edit the written APP13 must equal a fresh Photoshop-form build of the list.
  EXPECT_EQ(app13Of(dir / "edited.jpg"), io.Params.IptcInfo.SaveToBuffer(true));
  TImageIO again;
  again.LoadFromFile(dir / "edited.jpg");
  ASSERT_EQ(again.Params.IptcInfo.Count(), n);
  EXPECT_EQ(again.Params.IptcInfo.DatasetNumber(n - 1), 25);

  // Emptied: the marker goes.
  io.Params.IptcInfo.Clear();
  io.SaveToFile(dir / "none.jpg");
  EXPECT_TRUE(app13Of(dir / "none.jpg").empty());
  // Saving an empty list also removes APP13 from the record's marker list, not only from the file.
  EXPECT_EQ(io.Params.JpegMarkers.IndexOf(0xED), -1);

  // A list made from scratch for a file that had no APP13 adds one.
  TImageIO fresh;
  // A 4x4 image with no loaded markers: the APP13 must come from the IPTC list alone; the
  // upper-case extension must still choose the JPEG writer.
  fresh.Image()->Allocate(4, 4, pv24RGB);
  fresh.Params.IptcInfo.AddItem(2, 120, 3, keyword.data());
  fresh.SaveToFile(dir / "new.JPG");
  EXPECT_EQ(app13Of(dir / "new.JPG"), fresh.Params.IptcInfo.SaveToBuffer(true));
}

// ---- Failures ----

TEST(Jpeg, TruncatedAndEmptyData) {
  TPvBitmap src;
  Fill(src, 64, 64, Picture);
  const Bytes full = Encode(src, iojcYCbCr);
  // Half the datastream: the reader still fills the full 64-row image and only counts warnings.
  Bytes cut(full.begin(), full.begin() + static_cast<long>(full.size() / 2));
  TRun run;
  TPvBitmap img;
  Decode(cut, img, run);
  EXPECT_FALSE(run.aborted);
  EXPECT_EQ(img.Height(), 64);
  EXPECT_GT(run.params.JpegWarningCount, 0);
  // The code of the codec's last message, whatever kind it was.
  EXPECT_GT(run.params.JpegWarningCode, 0);
  // Whatever the last message was, its code must be in the known range: an out-of-range code maps
  // to Corrupted.
  EXPECT_NE(JpegMessageText(run.params.JpegWarningCode), "Corrupted");

  TRun whole;
  Decode(full, img, whole);
  EXPECT_EQ(whole.params.JpegWarningCount, 0);

  // No data, a bare SOI with one more byte, and a 30-byte prefix all fail before any pixel is
  // allocated.
  for (const Bytes& b : {Bytes{}, Bytes{0xFF, 0xD8, 0xFF}, Bytes(full.begin(), full.begin() + 30)}) {
    TRun r;
    TPvBitmap untouched;
    Decode(b, untouched, r);
    EXPECT_TRUE(r.aborted) << b.size();
    EXPECT_EQ(untouched.Width(), 0) << b.size();
  }
}

TEST(Jpeg, CodecMessageTexts) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {JMSG_NOMESSAGE, "Bogus message code ?"},
      {JERR_BAD_PROGRESSION, "Invalid progressive parameters Ss=? Se=? Ah=? Al=?"},
      {JERR_DAC_VALUE, "Bogus DAC value 0x?"},
      {JERR_INPUT_EMPTY, "Empty input file"},
      {JERR_NO_IMAGE, "JPEG datastream contains no image"},
      {JERR_NO_SOI, "Not a JPEG file: starts with 0x? 0x?"},
      {JERR_OUT_OF_MEMORY, "Insufficient memory (case ?)"},
      {-1, "Corrupted"},
      {JMSG_LASTMSGCODE + 5, "Corrupted"},
  };
  for (const Case& c : cases) EXPECT_EQ(JpegMessageText(c.code), c.text) << c.code;
}

TEST(Jpeg, WriteErrorsAreRaised) {
  TPvBitmap src;
  Fill(src, 8, 8, Picture);
  TRun run;
  // A marker length field counts its own two bytes, so a 65535-byte payload cannot fit in one
  // segment.
  Bytes huge(65535, 'x');  // more than a segment can hold
  run.params.JpegMarkers.AddMarker(0xE5, huge.data(), 65535);
  TMemoryStream s;
  try {
    WriteJpegStream(s, src, run.params, run.progress);
    // Reached only if the writer returned instead of throwing.
    FAIL() << "no exception";
  } catch (const EPvJpegException& e) {
    EXPECT_EQ(e.Code(), JERR_BAD_LENGTH);
    EXPECT_EQ(std::string(e.what()), JpegMessageText(JERR_BAD_LENGTH));
  }
  // The abort flag is raised as well as the exception.
  EXPECT_TRUE(run.aborted);

  // Nothing to write.
  TRun empty;
  TPvBitmap none;
  TMemoryStream s2;
  // An unallocated bitmap: the writer aborts and writes no bytes at all.
  WriteJpegStream(s2, none, empty.params, empty.progress);
  EXPECT_TRUE(empty.aborted);
  EXPECT_EQ(s2.Size(), 0);
}

// The codec's own compressor, set up for width x height pixels of `components` samples, for
// crafting datastreams our writer does not make; destroyed with the object.
struct TRawCompressor {
  jpeg_compress_struct c{};
  jpeg_error_mgr err;
  // Sets size, component count and input colour space before jpeg_set_defaults, which bases its
  // choices on them.
  TRawCompressor(int width, int height, int components, J_COLOR_SPACE space) {
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = components;
    c.in_color_space = space;
    jpeg_set_defaults(&c);
  }
  // The object owns the codec state; copying is deleted so it is destroyed only once.
  ~TRawCompressor() { jpeg_destroy_compress(&c); }
  TRawCompressor(const TRawCompressor&) = delete;
  TRawCompressor& operator=(const TRawCompressor&) = delete;
};

TEST(Jpeg, TablesStream) {
  TPvBitmap src;
  Fill(src, 16, 16, Picture);
  const Bytes full = Encode(src, iojcYCbCr);
  TPvBitmap reference;
  TRun r0;
  Decode(full, reference, r0);

  // Split into a tables-only datastream and an abbreviated image datastream.
  TRawCompressor raw(16, 16, 3, JCS_EXT_BGR);
  jpeg_compress_struct& c = raw.c;
  unsigned char* tbuf = nullptr;
  unsigned long tlen = 0;
  // Quality 95 matches the Encode default, so the split streams should decode identically to the
  // combined one.
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_mem_dest(&c, &tbuf, &tlen);
  // Writes only the quantization and Huffman tables into the first memory buffer.
  jpeg_write_tables(&c);
  Bytes tables(tbuf, tbuf + tlen);
  unsigned char* ibuf = nullptr;
  unsigned long ilen = 0;
  jpeg_mem_dest(&c, &ibuf, &ilen);
  // The image datastream leaves the tables out and depends on the tables stream.
  jpeg_suppress_tables(&c, TRUE);
  jpeg_start_compress(&c, FALSE);
  for (int y = 0; y < 16; ++y) {
    JSAMPROW row = src.Scanline(y);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes image(ibuf, ibuf + ilen);
  // jpeg_mem_dest buffers are allocated with malloc and owned by the caller, so they are released
  // with free after copying.
  std::free(tbuf);
  std::free(ibuf);

  TMemoryStream ts(tables.data(), tables.size()), is(image.data(), image.size());
  TRun run;
  TPvBitmap img;
  // The tables stream is passed separately and read before the abbreviated image.
  ReadJpegStream(is, &ts, img, 0, false, run.progress, run.params);
  ASSERT_FALSE(run.aborted);
  // A difference of 0 shows the split pair decodes exactly like the full file.
  EXPECT_EQ(MaxDiff(reference, img), 0);

  // Without the tables the image cannot be decoded: a plain failure.
  TMemoryStream alone(image.data(), image.size());
  TRun r2;
  ReadJpegStream(alone, nullptr, img, 0, false, r2.progress, r2.params);
  EXPECT_TRUE(r2.aborted);

  // A broken tables stream is raised.
  Bytes bad = tables;
  // Bytes 0..1 are SOI and 2..3 the DQT marker; byte 6 is the first table's precision and index
  // byte.
  ASSERT_EQ(bad[3], 0xDB);
  bad[6] = 0x0F;  // quantization table 15: there are only 4
  TMemoryStream bs(bad.data(), bad.size()), is2(image.data(), image.size());
  TRun r3;
  // A broken tables stream throws, unlike the missing-table case above, which only sets the abort
  // flag.
  EXPECT_THROW(ReadJpegStream(is2, &bs, img, 0, false, r3.progress, r3.params),
               EPvJpegException);
  EXPECT_TRUE(r3.aborted);
}

TEST(Jpeg, AbortFromProgressAndShortWrites) {
  TPvBitmap src;
  Fill(src, 40, 40, Picture);
  const Bytes b = Encode(src, iojcYCbCr);
  TRun run;
  int calls = 0;
  // The callback raises the abort flag itself once progress reaches 50 percent, and counts every
  // call.
  run.progress.OnProgress = [&](void*, int percent) {
    ++calls;
    if (percent >= 50) run.aborted = true;
  };
  TPvBitmap img;
  Decode(b, img, run);
  EXPECT_TRUE(run.aborted);
  // The exact call count is pinned, so changing how often progress is reported changes this test.
  EXPECT_EQ(calls, 20);

  // A stream that takes only the first 100 bytes.
  TShortWriteStream shortStream(100);
  TRun w;
  WriteJpegStream(shortStream, src, w.params, w.progress);
  EXPECT_TRUE(w.aborted);
}

TEST(Jpeg, StreamHeaderLeavesTheStreamAfterTheData) {
  TImageIO io;
  Fill(*io.Image(), 21, 13, Picture);
  TMemoryStream s;
  // Two leading bytes check that the header is placed where the stream stands, not at offset 0.
  s.Write("ab", 2);
  SaveToStreamJpeg(io, s, true);
  ASSERT_FALSE(io.Aborted);
  const int64_t end = s.Position();
  s.Write("tail", 4);
  EXPECT_EQ(std::string(s.Data().begin() + 2, s.Data().begin() + 7), std::string("JFIF\0", 5));
  // The header holds "JFIF\0" at offsets 2..6 and a little-endian 32-bit length at 10..13; the
  // length equals end - 2 - 12, the data after the 12-byte header.
  const uint32_t len = s.Data()[10] | s.Data()[11] << 8 | s.Data()[12] << 16 | s.Data()[13] << 24;
  EXPECT_EQ(len, end - 2 - 12);

  TImageIO reader;
  reader.Params.FileName = "old";
  s.Seek(2);
  // Reading from offset 2 must consume the header and exactly the stated data, so "tail" is left
  // unread at position end.
  LoadFromStreamJpeg(reader, s);
  ASSERT_FALSE(reader.Aborted);
  EXPECT_EQ(reader.Image()->Width(), 21);
  EXPECT_EQ(s.Position(), end);
  // A stream load clears the file name left from before.
  EXPECT_TRUE(reader.Params.FileName.empty());

  // Without a header the data is read from where the stream stands.
  TImageIO plainWriter, plainReader;
  Fill(*plainWriter.Image(), 5, 6, Picture);
  TMemoryStream p;
  SaveToStreamJpeg(plainWriter, p, false);
  // Without the header the first byte is the 0xFF of the SOI marker.
  EXPECT_EQ(p.Data()[0], 0xFF);
  p.Seek(0);
  LoadFromStreamJpeg(plainReader, p);
  EXPECT_FALSE(plainReader.Aborted);
  EXPECT_EQ(plainReader.Image()->Height(), 6);
}

// ---- Other tools ----

// What we write, other decoders read to the same pixels as ours (same codec family).
TEST(Jpeg, OurFilesReadByOtherTools) {
  TempDir dir;
  TImageIO io;
  // An odd 113x157 size so partial blocks at both edges are compared too.
  Fill(*io.Image(), 113, 157, Picture);
  struct Case {
    TIOJpegColorSpace cs;
    bool progressive;
  } cases[] = {{iojcYCbCr, false}, {iojcGrayScale, false}, {iojcYCbCr, true}, {iojcRGB, false}};
  int tools = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.cs) << " " << c.progressive);
    const std::string jpg = dir / "ours.jpg";
    io.Params.JpegColorSpace = c.cs;
    io.Params.JpegProgressive = c.progressive;
    io.SaveToFile(jpg);
    ASSERT_FALSE(io.Aborted);
    TImageIO back;
    back.LoadFromFile(jpg);
    ASSERT_FALSE(back.Aborted);
    const Bytes ours = RgbBytes(*back.Image());
    int w, h;
    Bytes theirs;
    if (Have("/usr/bin/djpeg")) {
      // djpeg writes PPM for colour and PGM for grey; ReadPnmRgb accepts both and expands grey.
      ASSERT_EQ(std::system(("/usr/bin/djpeg -outfile " + dir / "d.pnm" + " " + jpg).c_str()), 0);
      ASSERT_TRUE(ReadPnmRgb(dir / "d.pnm", w, h, theirs));
      // An exact match is required, not a tolerance.
      EXPECT_EQ(MaxDiff(theirs, ours), 0) << "djpeg";
      ++tools;
    }
    if (Have("/usr/bin/convert")) {
      ASSERT_EQ(std::system(("/usr/bin/convert " + jpg + " -depth 8 ppm:" + dir / "m.ppm").c_str()), 0);
      ASSERT_TRUE(ReadPnmRgb(dir / "m.ppm", w, h, theirs));
      EXPECT_EQ(MaxDiff(theirs, ours), 0) << "ImageMagick";
      ++tools;
    }
    if (HavePillow()) {
      const std::string cmd = "/usr/bin/python3 -c \"from PIL import Image; Image.open('" + jpg +
                              "').convert('RGB').save('" + dir / "p.ppm" + "')\"";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      ASSERT_TRUE(ReadPnmRgb(dir / "p.ppm", w, h, theirs));
      EXPECT_EQ(MaxDiff(theirs, ours), 0) << "Pillow";
      ++tools;
    }
  }
  // The test counts as skipped only when none of the three decoders exists.
  if (tools == 0) GTEST_SKIP() << "no djpeg, ImageMagick or Pillow";
}

// Data we cannot or should not decode is refused before any pixel is written.
TEST(Jpeg, RefusedData) {
  TPvBitmap small;
  Fill(small, 8, 8, Picture);
  Bytes huge = Encode(small, iojcYCbCr);
  size_t sof = 2;
  while (sof + 9 < huge.size() && !(huge[sof] == 0xFF && huge[sof + 1] == 0xC0)) ++sof;
  ASSERT_LT(sof + 9, huge.size());
  // 0xEA60 is 60000, written into both the height and the width.
  for (size_t i : {sof + 5, sof + 7}) {  // height and width 60000: 10 GB from 1 KB
    huge[i] = 0xEA;
    huge[i + 1] = 0x60;
  }

  // Two components: rows of a width no image row has.
  auto unknown = [](int components) {
    // The 16x8 image with an unknown colour space, so the components carry no colour meaning.
    TRawCompressor raw(16, 8, components, JCS_UNKNOWN);
    jpeg_compress_struct& c = raw.c;
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    jpeg_mem_dest(&c, &buf, &len);
    jpeg_set_colorspace(&c, JCS_UNKNOWN);
    jpeg_start_compress(&c, TRUE);
    // Every sample is 77; the content does not matter, only the component count.
    std::vector<uint8_t> row(16 * components, 77);
    while (c.next_scanline < c.image_height) {
      JSAMPROW r = row.data();
      jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    Bytes b(buf, buf + len);
    std::free(buf);
    return b;
  };

  for (const Bytes& b : {huge, unknown(2)}) {
    TRun run;
    TPvBitmap untouched;
    Fill(untouched, 3, 2, Picture);
    // A 3x2 bitmap filled beforehand: refusal must leave it exactly as it was.
    Decode(b, untouched, run);
    EXPECT_TRUE(run.aborted) << b.size();
    EXPECT_EQ(untouched.Width(), 3) << b.size();
  }
}

TEST(Jpeg, BilevelSourceIsWrittenFromACopy) {
  TPvBitmap src;
  // One bit per pixel: byte 0 of each row holds columns 0..7, so 0xFF makes a row's first eight
  // pixels one value and 0x00 the other.
  src.Allocate(9, 5, pv1g);
  for (int y = 0; y < 5; ++y) src.Scanline(y)[0] = y % 2 ? 0xFF : 0x00;  // columns 0..7
  TRun w;
  w.params.JpegColorSpace = iojcGrayScale;
  w.params.JpegQuality = 100;
  const Bytes b = Encode(src, w);
  ASSERT_FALSE(w.aborted);
  // The caller's bitmap keeps its 1-bit format after encoding, so the writer must have converted a
  // copy.
  EXPECT_EQ(src.PixelFormat(), pv1g);
  TRun r;
  TPvBitmap img;
  Decode(b, img, r);
  ASSERT_EQ(img.Width(), 9);
  for (int y = 0; y < 5; ++y) {
    const TPvRGB want = src.GetPixel(0, y);
    // A tolerance of 40 covers compression ringing at the sharp row-to-row changes.
    EXPECT_NEAR(img.GetPixel(0, y).g, want.g, 40) << y;
  }
  // Rows 0 and 1 really differ, so the per-row checks above cannot pass on a flat image.
  EXPECT_NE(src.GetPixel(0, 0).g, src.GetPixel(0, 1).g);
}

