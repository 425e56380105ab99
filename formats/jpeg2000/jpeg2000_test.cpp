/*
 * Tests the JPEG 2000 reader and writer: signature probes, the option string, colour conversion,
 * decoding of files made directly with the OpenJPEG library, encoding checked by decoding again,
 * the TImageIO stream and file entry points, and agreement with outside decoders. Most tests
 * follow one path: build pixels or codec components, turn them into bytes in memory with Write or
 * Encode, then decode them with Read or OpjDecode and compare samples. The TRun helper holds the
 * parameter record and progress record each codec call needs, and its Aborted flag is how every
 * test sees a failure. Interop and corpus tests skip themselves when their tools or files are
 * absent.
 */
#include "formats/jpeg2000/jpeg2000.h"

#include <gtest/gtest.h>
#include <openjpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "colour/pixel.h"
#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// ------------------------------------------------------------------------------------
// Helpers

struct TRun {
  // Set by the codec through Progress.AbortedRef, so a test reads run.Aborted after a call to
  // learn whether it failed.
  bool Aborted = false;
  TProgressRec Progress;
  TIOParams Params{nullptr};
  // AbortedRef points at this object's own Aborted field, so each TRun is used where it was built
  // and not passed around by value.
  TRun() { Progress.AbortedRef = &Aborted; }
};

void Read(const Bytes& file, TPvBitmap& img, TRun& run, std::unique_ptr<TPvMask>* mask = nullptr,
          bool paramsOnly = false) {
  // The stream wraps the caller's bytes, so the reader sees the file from position 0.
  TMemoryStream s(file.data(), file.size());
  // With paramsOnly set, only the header fields reach run.Params; the mask pointer may be null
  // when the caller does not want opacity.
  ReadJ2kStream(s, img, run.Params, paramsOnly, run.Progress, mask);
}

// Returns whatever bytes reached the memory stream, so a failed write can return an empty or
// partial file and the caller must also check run.Aborted.
Bytes Write(TPvBitmap& img, TRun& run, TJ2kCodecFormat format) {
  TMemoryStream s;
  WriteJ2kStream(s, img, run.Params, format, run.Progress);
  return s.Data();
}

// A photo-like test image: smooth gradients with some noise, so every bit plane matters.
void MakeImage(TPvBitmap& img, int32_t w, int32_t h, unsigned seed = 1) {
  // The state starts from the seed, so the same seed always gives the same picture.
  img.Allocate(w, h, pv24RGB);
  uint32_t r = seed * 2654435761u + 12345;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* p = img.Scanline(y);
    for (int32_t x = 0; x < w; ++x, p += 3) {
      r = r * 1103515245u + 12345u;
      // (r >> 16) & 15 is 0..15, so the noise n lies in -8..7 and ByteClamp keeps edge values
      // inside 0..255.
      const int n = static_cast<int>((r >> 16) & 15) - 8;
      // Dividing by max(w - 1, 1) makes the ramp reach 255 at the last column and avoids dividing
      // by zero when w is 1.
      p[0] = ByteClamp(x * 255 / std::max(w - 1, 1) + n);
      p[1] = ByteClamp(y * 255 / std::max(h - 1, 1) + n);
      p[2] = ByteClamp((x + y) * 127 / std::max(w + h - 2, 1) + 64 + n);
    }
  }
}

void MakeBilevel(TPvBitmap& img, int32_t w, int32_t h) {
  img.Allocate(w, h, pv1g);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* p = img.Scanline(y);
    // Clearing the whole row, padding bits included, makes rows comparable byte for byte.
    std::memset(p, 0, static_cast<size_t>(img.RowLen()));
    for (int32_t x = 0; x < w; ++x)
      if ((x * 7 + y * 3) % 5 < 2) p[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
  }
}

// Components for a file made directly with the codec (the fixtures below).
struct TComp {
  // dx and dy are the component's sampling steps; prec is its bit depth.
  int dx = 1, dy = 1, prec = 8;
  bool sgnd = false;
  // A nonzero alpha is copied into the codec component's alpha field, which marks that component
  // as opacity.
  int alpha = 0;
  std::function<int32_t(int x, int y)> value;  // at component coordinates
};

// Encodes components with OpenJPEG itself, lossless, as JP2 or a code stream.
Bytes Encode(int w, int h, const std::vector<TComp>& comps, OPJ_COLOR_SPACE cs, bool jp2,
             int tile = 0) {
  // Each component gets the ceiling of the image size over its step, e.g. w = 11 with dx = 2 gives
  // (11 + 1) / 2 = 6 columns.
  std::vector<opj_image_cmptparm_t> cp(comps.size());
  for (size_t i = 0; i < comps.size(); ++i) {
    // Zeroing first leaves every field not set below at zero.
    std::memset(&cp[i], 0, sizeof cp[i]);
    cp[i].dx = static_cast<OPJ_UINT32>(comps[i].dx);
    cp[i].dy = static_cast<OPJ_UINT32>(comps[i].dy);
    cp[i].w = static_cast<OPJ_UINT32>((w + comps[i].dx - 1) / comps[i].dx);
    cp[i].h = static_cast<OPJ_UINT32>((h + comps[i].dy - 1) / comps[i].dy);
    cp[i].prec = static_cast<OPJ_UINT32>(comps[i].prec);
    cp[i].sgnd = comps[i].sgnd;
  }
  opj_image_t* img = opj_image_create(static_cast<OPJ_UINT32>(comps.size()), cp.data(), cs);
  // The image area is set explicitly to w by h, so subsampled components still cover the full
  // picture.
  img->x1 = static_cast<OPJ_UINT32>(w);
  img->y1 = static_cast<OPJ_UINT32>(h);
  for (size_t i = 0; i < comps.size(); ++i) {
    img->comps[i].alpha = static_cast<OPJ_UINT16>(comps[i].alpha);
    // Samples are stored row-major at component coordinates, so value(x, y) sees the sampled grid,
    // not pixel positions.
    for (OPJ_UINT32 y = 0; y < cp[i].h; ++y)
      for (OPJ_UINT32 x = 0; x < cp[i].w; ++x)
        img->comps[i].data[y * cp[i].w + x] = comps[i].value(static_cast<int>(x), static_cast<int>(y));
  }
  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  // Three resolution levels keep the 1x1 and tiny images of these tests encodable.
  p.numresolution = 3;
  if (tile > 0) {
    p.tile_size_on = OPJ_TRUE;
    p.cp_tdx = p.cp_tdy = tile;
  }
  opj_codec_t* codec = opj_create_compress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_TRUE(opj_setup_encoder(codec, &p, img));
  // The default stream here writes to a file, so the bytes go through a temporary file and are
  // read back whole.
  TTempDir tmp;
  const std::string path = tmp / "f.bin";
  opj_stream_t* s = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
  EXPECT_TRUE(opj_start_compress(codec, img, s) && opj_encode(codec, s) && opj_end_compress(codec, s));
  opj_stream_destroy(s);
  opj_destroy_codec(codec);
  opj_image_destroy(img);
  return ReadFileBytes(path);
}

// Decodes a file with OpenJPEG itself: every component's precision and samples.
struct TDecoded {
  // One entry per component in both vectors; both stay empty when the header or decode fails,
  // which callers check through Prec's size.
  std::vector<int> Prec;
  std::vector<std::vector<int32_t>> Data;
  OPJ_COLOR_SPACE Space = OPJ_CLRSPC_UNKNOWN;
};
TDecoded OpjDecode(const Bytes& file, bool jp2) {
  TTempDir tmp;
  const std::string path = tmp / "f.bin";
  WriteFileBytes(path, file);
  TDecoded d;
  opj_codec_t* codec = opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  opj_dparameters_t dp;
  opj_set_default_decoder_parameters(&dp);
  opj_setup_decoder(codec, &dp);
  opj_stream_t* s = opj_stream_create_default_file_stream(path.c_str(), OPJ_TRUE);
  opj_image_t* img = nullptr;
  // Samples are copied only after a full decode; on failure d keeps its empty vectors and unknown
  // colour space.
  if (opj_read_header(s, codec, &img) && opj_decode(codec, s, img)) {
    d.Space = img->color_space;
    for (OPJ_UINT32 i = 0; i < img->numcomps; ++i) {
      d.Prec.push_back(static_cast<int>(img->comps[i].prec));
      // Copies w times h samples, the component's own size, which is smaller than the image for
      // subsampled components.
      d.Data.emplace_back(img->comps[i].data,
                          img->comps[i].data + size_t{img->comps[i].w} * img->comps[i].h);
    }
  }
  // img stays null when the header read fails before creating it, so it is destroyed only if set.
  if (img) opj_image_destroy(img);
  opj_stream_destroy(s);
  opj_destroy_codec(codec);
  return d;
}

TPvRGB Px(TPvBitmap& img, int x, int y) {
  // Returns the three bytes in memory order; TPvRGB brace lists in this file give blue, green and
  // red in that order, as the YCbCr cases with red last show.
  const uint8_t* p = img.Scanline(y) + 3 * x;
  return TPvRGB{p[0], p[1], p[2]};
}
// Bits are packed most significant first, so pixel 0 is the top bit of byte 0.
bool Bit(TPvBitmap& img, int x, int y) { return (img.Scanline(y)[x >> 3] >> (7 - (x & 7))) & 1; }

// A binary PNM file (P5/P6, any maxval) as 8-bit samples, taking the top 8 bits as we do.
struct TPnm {
  // Max is the PNM maxval, which sets both the sample width and the bit depth Top8 scales from.
  int W = 0, H = 0, Channels = 0, Max = 0;
  std::vector<int> Samples;  // raw values
  // Counts the bits Max needs, then shifts to 8: maxval 4095 gives 12 bits and a right shift of 4,
  // maxval 15 gives 4 bits and a left shift of 4, so 15 becomes 240.
  int Top8(size_t i) const {
    int bits = 0;
    while ((1 << bits) <= Max) ++bits;
    return bits >= 8 ? Samples[i] >> (bits - 8) : Samples[i] << (8 - bits);
  }
};
bool ReadPnm(const std::string& path, TPnm& out) {
  const Bytes f = ReadFileBytes(path);
  // Only binary gray (P5) and colour (P6) files are read; anything else is reported as not read.
  if (f.size() < 2 || f[0] != 'P' || (f[1] != '5' && f[1] != '6')) return false;
  out.Channels = f[1] == '6' ? 3 : 1;
  size_t pos = 2;
  int fields[3];
  for (int& v : fields) {
    // Before each of the width, height and maxval fields, whitespace and '#' comments up to the
    // newline are skipped.
    while (pos < f.size() && (std::isspace(f[pos]) || f[pos] == '#')) {
      if (f[pos] == '#')
        while (pos < f.size() && f[pos] != '\n') ++pos;
      else
        ++pos;
    }
    v = 0;
    while (pos < f.size() && std::isdigit(f[pos])) v = v * 10 + (f[pos++] - '0');
  }
  // Skips the one whitespace byte that ends the header before the binary samples.
  ++pos;
  out.W = fields[0];
  out.H = fields[1];
  out.Max = fields[2];
  const size_t n = static_cast<size_t>(out.W) * out.H * out.Channels;
  // Maxvals above 255 use two bytes per sample, most significant byte first.
  const int bytes = out.Max > 255 ? 2 : 1;
  // A file too short for all W times H times Channels samples is rejected rather than read past
  // its end.
  if (f.size() < pos + n * bytes) return false;
  out.Samples.resize(n);
  for (size_t i = 0; i < n; ++i)
    out.Samples[i] = bytes == 2 ? (f[pos + 2 * i] << 8) | f[pos + 2 * i + 1] : f[pos + i];
  return true;
}

bool HaveTool(const char* name) {
  // command -v exits with 0 only when the shell finds the program.
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}
// Output is discarded; only the exit status is returned.
int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Largest difference between our pv24RGB image and a PNM decode of the same file.
int MaxDiff(TPvBitmap& img, const TPnm& pnm) {
  // 1000 is above any 8-bit difference, so a size mismatch always fails an equality check with 0.
  if (img.Width() != pnm.W || img.Height() != pnm.H) return 1000;
  int worst = 0;
  for (int y = 0; y < pnm.H; ++y)
    for (int x = 0; x < pnm.W; ++x) {
      // A bilevel image is compared as black or white per pixel.
      const TPvRGB c = img.PixelFormat() == pv1g ? (Bit(img, x, y) ? TPvRGB{255, 255, 255} : TPvRGB{0, 0, 0})
                                                 : Px(img, x, y);
      const size_t i = (static_cast<size_t>(y) * pnm.W + x) * pnm.Channels;
      // A one-channel PNM uses the same sample for all three wanted values.
      const int want[3] = {pnm.Top8(i), pnm.Top8(i + (pnm.Channels == 3 ? 1 : 0)),
                           pnm.Top8(i + (pnm.Channels == 3 ? 2 : 0))};
      if (img.PixelFormat() == pv1g) {
        // One-bit samples: any set bit is white.
        worst = std::max(worst, ((want[0] != 0) != (c.r != 0)) ? 255 : 0);
        continue;
      }
      // The worst channel difference over the whole image is returned.
      worst = std::max({worst, std::abs(want[0] - c.r), std::abs(want[1] - c.g), std::abs(want[2] - c.b)});
    }
  return worst;
}

// The corpus directory comes from the build; tests that use it skip when it is missing.
const std::string kCorpus = std::string(PV_CORPUS_DIR) + "/jp2";

// ------------------------------------------------------------------------------------
// Signatures and the option string

TEST(J2kProbe, SignaturesAtTheStreamPosition) {
  // A complete signature box for JP2, and for the code stream SOC followed by the start of SIZ,
  // which the probe needs both of.
  const Bytes jp2 = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A, 0, 0};
  const Bytes j2k = {0xFF, 0x4F, 0xFF, 0x51, 0, 0x29};
  struct Case {
    Bytes data;
    int64_t at;
    bool isJp2, isJ2k;
  } cases[] = {
      {jp2, 0, true, false},
      {j2k, 0, false, true},
      {Bytes{0x00}, 0, false, false},
      {Bytes{0xFF, 0x4F, 0xFF, 0x52}, 0, false, false},  // SOC without SIZ
      {Bytes(jp2.begin(), jp2.begin() + 11), 0, false, false},  // cut signature box
  };
  // Each probe is checked to restore the stream position, so probes can run one after another on
  // the same stream.
  for (const Case& c : cases) {
    TMemoryStream s(c.data.data(), c.data.size());
    EXPECT_EQ(IsJP2Stream(s), c.isJp2);
    EXPECT_EQ(IsJ2kStream(s), c.isJ2k);
    EXPECT_EQ(s.Position(), 0);
  }
  // A JP2 preceded by another byte is not a JP2 at that position, but is one after it.
  Bytes shifted = {0x42};
  // The probes look at the current position, not at the start of the stream.
  shifted.insert(shifted.end(), jp2.begin(), jp2.end());
  TMemoryStream s(shifted.data(), shifted.size());
  EXPECT_FALSE(IsJP2Stream(s));
  s.Seek(1);
  EXPECT_TRUE(IsJP2Stream(s));
  EXPECT_EQ(s.Position(), 1);
}

// J2kOptionString writes the rate and the progression, and ParseJ2kOptions turns the text into the
// encoder's compression ratio and progression number.
TEST(J2kOptions, StringFromTheRecordAndWhatTheEncoderGets) {
  struct Case {
    double rate;
    int prg;
    const char* text;
    double ratio;
    int progression;
  } cases[] = {
      {1.0, iojkLRCP, "rate=1 prg=lrcp", 0, 0},
      {0.25, iojkRLCP, "rate=0.25 prg=rlcp", 4, 1},
      {0.1, 7, "rate=0.1", 10, -1},
      {1.0 / 3, iojkLRCP, "rate=0.333333333333333 prg=lrcp", 3.000000000000003, 0},
      {2.5, iojkLRCP, "rate=2.5 prg=lrcp", 0, 0},
      {0, iojkRLCP, "rate=0 prg=rlcp", 0, 1},
      {1e-20, iojkLRCP, "rate=1e-20 prg=lrcp", 1e20, 0},
  };
  // The cases show the ratio is 1 / rate for rates below 1 and 0 (lossless) for rates of 1 or more
  // and for 0; e.g. rate 0.25 gives ratio 4 and progression 1 for RLCP.
  for (const Case& c : cases) {
    TIOParams p(nullptr);
    p.J2kRate = c.rate;
    p.J2kProgression = static_cast<TIOJ2kProgression>(c.prg);
    const std::string s = J2kOptionString(p);
    EXPECT_EQ(s, c.text);
    const TJ2kEncoderOptions o = ParseJ2kOptions(s);
    // The tolerance scales with the ratio, so a ratio of 0 must match exactly; an out-of-range
    // progression like 7 leaves prg out of the string and parses as -1.
    EXPECT_NEAR(o.Ratio(), c.ratio, c.ratio * 1e-9) << s;
    EXPECT_EQ(o.Progression, c.progression) << s;
  }
  // The record's defaults, and a comma as decimal separator in a stored setting.
  TIOParams defaults(nullptr);
  EXPECT_EQ(J2kOptionString(defaults), "rate=1 prg=lrcp");
  // A comma is accepted as the decimal point, and text that is not a number falls back to rate 1.
  EXPECT_DOUBLE_EQ(ParseJ2kOptions("rate=0,5 prg=rlcp").Rate, 0.5);
  EXPECT_DOUBLE_EQ(ParseJ2kOptions("rate=abc").Rate, 1.0);
}

TEST(J2kRead, YCbCrThroughTheTables) {
  struct Case {
    int y, cb, cr;
    TPvRGB bgr;
  } cases[] = {
      {128, 128, 128, {128, 128, 128}},
      {0, 128, 255, {0, 0, 178}},        // red 1.402 x 127 = 178; green below 0
      {100, 0, 128, {0, 144, 100}},      // blue 100 - 227 clamps; green 100 + 44
      {255, 255, 255, {255, 120, 255}},  // red and blue clamped at the top
      {60, 200, 50, {188, 91, 0}},
  };
  for (const Case& c : cases) {
    uint8_t bgr[3];
    // The function writes blue, green, red into bgr, which is why bgr[0] is compared with the
    // case's b field.
    J2kYCbCrToBGR(c.y, c.cb, c.cr, bgr);
    EXPECT_EQ(bgr[0], c.bgr.b) << c.y << " " << c.cb << " " << c.cr;
    EXPECT_EQ(bgr[1], c.bgr.g) << c.y << " " << c.cb << " " << c.cr;
    EXPECT_EQ(bgr[2], c.bgr.r) << c.y << " " << c.cb << " " << c.cr;
  }
}

// ------------------------------------------------------------------------------------
// Reading files made by the codec directly

TEST(J2kRead, ColourModelsPrecisionsAndSampling) {
  // Odd sizes make the 2x2-sampled components end with a partly covered column and row.
  const int w = 11, h = 7;
  // A full first component and two sampled 2x2.
  const std::vector<TComp> sub2x2 = {{1, 1, 8, false, 0, [](int x, int y) { return x * 20 + y; }},
                                     {2, 2, 8, false, 0, [](int x, int y) { return 200 - x * 30 - y; }},
                                     {2, 2, 8, false, 0, [](int x, int y) { return 7 + x + y * 40; }}};
  // Each ramp stays below mod, so the component values fit their precision.
  auto ramp = [](int mul, int add, int mod) {
    return [=](int x, int y) { return (x * mul + y * 3 + add) % mod; };
  };
  struct Case {
    const char* name;
    std::vector<TComp> comps;
    OPJ_COLOR_SPACE cs;
    bool jp2;
    int bits, spp;
    std::function<TPvRGB(int x, int y)> want;
  } cases[] = {
      {"8-bit RGB JP2", {{1, 1, 8, false, 0, ramp(5, 0, 256)}, {1, 1, 8, false, 0, ramp(9, 7, 256)},
                         {1, 1, 8, false, 0, ramp(13, 1, 256)}},
       OPJ_CLRSPC_SRGB, true, 8, 3,
       [](int x, int y) { return TPvRGB{static_cast<uint8_t>((x * 13 + y * 3 + 1) % 256),
                                        static_cast<uint8_t>((x * 9 + y * 3 + 7) % 256),
                                        static_cast<uint8_t>((x * 5 + y * 3) % 256)}; }},
      {"12-bit gray code stream", {{1, 1, 12, false, 0, ramp(301, 5, 4096)}}, OPJ_CLRSPC_UNSPECIFIED,
       false, 12, 1,
       [](int x, int y) {
         // 12-bit samples keep their top 8 bits: dividing by 16 maps 4095 to 255.
         const uint8_t v = static_cast<uint8_t>(((x * 301 + y * 3 + 5) % 4096) / 16);
         return TPvRGB{v, v, v};
       }},
      {"4-bit gray spreads over the whole range (15 is 255)", {{1, 1, 4, false, 0, ramp(1, 0, 16)}},
       OPJ_CLRSPC_GRAY, true, 4, 1,
       [](int x, int y) {
         // Multiplying by 17 spreads 0..15 over 0..255.
         const uint8_t v = static_cast<uint8_t>(((x + y * 3) % 16) * 17);
         return TPvRGB{v, v, v};
       }},
      {"signed 8-bit gray moves to unsigned", {{1, 1, 8, true, 0, [](int x, int) { return x * 20 - 100; }}},
       OPJ_CLRSPC_GRAY, true, 8, 1,
       [](int x, int) {
         // Signed samples are shifted up by half the range, so -100 becomes 28.
         const uint8_t v = static_cast<uint8_t>(x * 20 - 100 + 128);
         return TPvRGB{v, v, v};
       }},
      {"YCbCr, chroma at half resolution",
       {{1, 1, 8, false, 0, [](int x, int) { return 100 + x; }},
        {2, 2, 8, false, 0, [](int x, int y) { return 128 + 10 * x - 5 * y; }},
        {2, 2, 8, false, 0, [](int x, int y) { return 128 - 8 * x + 12 * y; }}},
       OPJ_CLRSPC_SYCC, true, 8, 3,
       [](int x, int y) {
         uint8_t bgr[3];
         // Chroma is taken from sample (x / 2, y / 2) with no interpolation, so each chroma sample
         // covers a 2x2 block of pixels.
         J2kYCbCrToBGR(100 + x, 128 + 10 * (x / 2) - 5 * (y / 2), 128 - 8 * (x / 2) + 12 * (y / 2), bgr);
         return TPvRGB{bgr[0], bgr[1], bgr[2]};
       }},
      {"RGB JP2 with the green and blue components sampled 2x2",
       sub2x2,
       OPJ_CLRSPC_SRGB, true, 8, 3,
       [](int x, int y) {
         // Each sampled component is repeated over its 2x2 block, while the full-size first
         // component ends last in the brace list, i.e. red.
         return TPvRGB{static_cast<uint8_t>(7 + x / 2 + (y / 2) * 40),
                       static_cast<uint8_t>(200 - (x / 2) * 30 - y / 2),
                       static_cast<uint8_t>(x * 20 + y)};
       }},
      // A code stream names no colour space: subsampled second and third components are
      // chroma, as opj_decompress and Pillow take them.
      {"code stream with the second and third components sampled 2x2 is YCbCr",
       sub2x2,
       OPJ_CLRSPC_SRGB, false, 8, 3,
       [](int x, int y) {
         uint8_t bgr[3];
         // Here the first component is luma and the sampled ones are Cb and Cr, though the same
         // components were read as RGB from the JP2 above.
         J2kYCbCrToBGR(x * 20 + y, 200 - (x / 2) * 30 - y / 2, 7 + x / 2 + (y / 2) * 40, bgr);
         return TPvRGB{bgr[0], bgr[1], bgr[2]};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases are lossless, so every pixel must match exactly.
    const Bytes file = Encode(w, h, c.comps, c.cs, c.jp2);
    TPvBitmap img;
    TRun run;
    // An impossible value, so the check below proves the reader replaced it.
    run.Params.BitsPerSample = 99;
    Read(file, img, run);
    ASSERT_FALSE(run.Aborted) << run.Params.J2kError;
    EXPECT_TRUE(run.Params.J2kError.empty());
    ASSERT_EQ(img.PixelFormat(), pv24RGB);
    ASSERT_EQ(img.Width(), w);
    ASSERT_EQ(img.Height(), h);
    EXPECT_EQ(run.Params.Width, w);
    EXPECT_EQ(run.Params.Height, h);
    EXPECT_EQ(run.Params.BitsPerSample, c.bits);
    EXPECT_EQ(run.Params.SamplesPerPixel, c.spp);
    // These files carry no resolution, and the reader reports screen resolution.
    EXPECT_EQ(run.Params.DpiX, ScreenDpiX);
    EXPECT_EQ(run.Params.DpiY, ScreenDpiY);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const TPvRGB got = Px(img, x, y), want = c.want(x, y);
        ASSERT_TRUE(got == want) << x << "," << y << ": " << int(got.r) << " " << int(got.g) << " "
                                 << int(got.b) << " want " << int(want.r) << " " << int(want.g) << " "
                                 << int(want.b);
      }
  }
}

TEST(J2kRead, OneBitGrayIsBilevel) {
  const int w = 19, h = 5;
  // A one-bit component holds 0 or 1; the lambda's bool converts to those values.
  const Bytes file = Encode(w, h, {{1, 1, 1, false, 0, [](int x, int y) { return (x + y) % 3 == 0; }}},
                            OPJ_CLRSPC_GRAY, false);
  TPvBitmap img;
  TRun run;
  Read(file, img, run);
  ASSERT_FALSE(run.Aborted);
  // One-bit gray is read as a packed bilevel bitmap, not as 24-bit colour.
  ASSERT_EQ(img.PixelFormat(), pv1g);
  EXPECT_EQ(run.Params.BitsPerSample, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) EXPECT_EQ(Bit(img, x, y), (x + y) % 3 == 0) << x << "," << y;
}

TEST(J2kRead, OpacityGoesToTheMask) {
  const int w = 9, h = 4;
  auto colour = [](int x, int y) { return x * 10 + y; };
  struct Case {
    const char* name;
    std::vector<TComp> comps;
    OPJ_COLOR_SPACE cs;
    bool jp2;
    int alphaPrec;
  } cases[] = {
      {"JP2 channel definition", {{1, 1, 8, false, 0, colour}, {1, 1, 8, false, 0, colour},
                                  {1, 1, 8, false, 0, colour}, {1, 1, 8, false, 1, [](int x, int) { return x * 25; }}},
       OPJ_CLRSPC_SRGB, true, 8},
      {"fourth component of a code stream", {{1, 1, 8, false, 0, colour}, {1, 1, 8, false, 0, colour},
                                             {1, 1, 8, false, 0, colour}, {1, 1, 8, false, 0, [](int x, int) { return x * 25; }}},
       OPJ_CLRSPC_UNSPECIFIED, false, 8},
      {"gray with 1-bit opacity", {{1, 1, 8, false, 0, colour}, {1, 1, 1, false, 1, [](int x, int) { return x % 2; }}},
       OPJ_CLRSPC_GRAY, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three ways to mark opacity: a JP2 component with the alpha flag, an unflagged fourth
    // component of a code stream, and a one-bit flagged component.
    const Bytes file = Encode(w, h, c.comps, c.cs, c.jp2);
    TPvBitmap img;
    TRun run;
    std::unique_ptr<TPvMask> mask;
    Read(file, img, run, &mask);
    ASSERT_FALSE(run.Aborted) << run.Params.J2kError;
    // The mask is only made when opacity is found, and Full false means it holds transparency.
    ASSERT_TRUE(mask);
    EXPECT_FALSE(mask->Full);
    for (int x = 0; x < w; ++x) {
      // A one-bit opacity of 1 becomes 255; 8-bit opacity is taken as is, e.g. x = 4 gives 100.
      const int want = c.alphaPrec == 1 ? (x % 2) * 255 : x * 25;
      EXPECT_EQ(mask->GetPixel(x, 2), want) << x;
      EXPECT_EQ(Px(img, x, 2).r, x * 10 + 2);
    }
  }
  // Without opacity no mask is made.
  const Bytes plain = Encode(w, h, {{1, 1, 8, false, 0, colour}}, OPJ_CLRSPC_GRAY, true);
  // A gray JP2 with a single component has nothing to use as opacity.
  TPvBitmap img;
  TRun run;
  std::unique_ptr<TPvMask> mask;
  Read(plain, img, run, &mask);
  EXPECT_FALSE(run.Aborted);
  EXPECT_FALSE(mask);
}

TEST(J2kRead, BrokenAndHostileStreamsAbortWithAReason) {
  // good is a code stream, so its SIZ marker segment starts right after the two-byte SOC.
  const Bytes good = Encode(64, 48, {{1, 1, 8, false, 0, [](int x, int y) { return x ^ y; }}},
                            OPJ_CLRSPC_GRAY, false);
  // A code stream whose header claims 60000 x 60000 pixels in a few bytes: SIZ of good with
  // the size fields changed.
  Bytes huge = good;
  // The existing comment gives the claimed size; both dimension fields get the same four
  // big-endian bytes.
  const uint8_t big[4] = {0, 0, 0xEA, 0x60};
  std::memcpy(&huge[8], big, 4);
  std::memcpy(&huge[12], big, 4);
  // The same image cut into 1 x 1 tiles: more tiles than the file has bytes for their headers.
  Bytes tiny = good;
  // Overwriting the tile size fields with 1 gives one tile per pixel, 3072 tiles for 64 x 48.
  const uint8_t one[4] = {0, 0, 0, 1};
  std::memcpy(&tiny[24], one, 4);
  std::memcpy(&tiny[28], one, 4);
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"not JPEG 2000", Bytes{'G', 'I', 'F', '8', '9', 'a'}},
      {"tiles beyond its data", tiny},
      {"signature only", Bytes{0xFF, 0x4F, 0xFF, 0x51}},
      {"header only", Bytes(good.begin(), good.begin() + 60)},
      {"size beyond its data", huge},
      {"JP2 signature and nothing else", Bytes{0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPvBitmap img;
    // A 3x2 image is set up first, so the test can see that a failed read leaves it unchanged.
    img.Allocate(3, 2, pv24RGB);
    TRun run;
    Read(c.data, img, run);
    EXPECT_TRUE(run.Aborted);
    EXPECT_FALSE(run.Params.J2kError.empty());
    EXPECT_EQ(img.Width(), 3) << "the image is left alone";
    // Both size attacks must be caught by the check on claimed size against data, before any
    // decode work on that size.
    if (c.data == huge || c.data == tiny) {
      EXPECT_EQ(run.Params.J2kError, "the image is larger than its data can hold");
    }
  }
  // Cut in the middle of the data: no crash; whatever is decodable may be shown.
  for (size_t cut : {good.size() / 2, good.size() - 3}) {
    // No result is checked; the read only has to return.
    TPvBitmap img;
    TRun run;
    // The cast to long is for iterator arithmetic, which takes a signed offset.
    Read(Bytes(good.begin(), good.begin() + static_cast<long>(cut)), img, run);
  }
}

TEST(J2kRead, UnsupportedColourModelAborts) {
  auto v = [](int x, int) { return x; };
  Bytes cmyk = Encode(8, 8, {{1, 1, 8, false, 0, v}, {1, 1, 8, false, 0, v}, {1, 1, 8, false, 0, v},
                             {1, 1, 8, false, 0, v}},
                      OPJ_CLRSPC_SRGB, true);
  // The colour box (colr) says CMYK (enumerated colour space 12) instead of sRGB.
  const uint8_t colr[] = {'c', 'o', 'l', 'r', 1};
  // The search includes the method byte 1 (enumerated colour), so it finds the enumerated colr
  // box.
  auto at = std::search(cmyk.begin(), cmyk.end(), colr, colr + sizeof colr);
  ASSERT_NE(at, cmyk.end());
  // After the four letters come the method, precedence and approximation bytes, then the four-byte
  // big-endian enumerated colour space, whose last byte is at offset 10.
  at[10] = 12;
  TPvBitmap img;
  TRun run;
  Read(cmyk, img, run);
  EXPECT_TRUE(run.Aborted);
  EXPECT_EQ(run.Params.J2kError, "unsupported colour model");
}

TEST(J2kRead, ParamsOnlyAndProgress) {
  const Bytes file = Encode(40, 30, {{1, 1, 8, false, 0, [](int x, int y) { return x + y; }}},
                            OPJ_CLRSPC_GRAY, true);
  {
    TPvBitmap img;
    TRun run;
    // With paramsOnly set, only the header is read and no pixels are allocated, hence pvnull.
    Read(file, img, run, nullptr, true);
    EXPECT_FALSE(run.Aborted);
    EXPECT_EQ(run.Params.Width, 40);
    EXPECT_EQ(run.Params.Height, 30);
    EXPECT_EQ(run.Params.SamplesPerPixel, 1);
    EXPECT_EQ(img.PixelFormat(), pvnull);
  }
  // A handler that aborts at 50 % stops the row loop there.
  TPvBitmap img;
  // The handler sets run.Aborted, the same flag the codec watches through AbortedRef.
  TRun run;
  std::vector<int> seen;
  run.Progress.OnProgress = [&](void*, int pc) {
    seen.push_back(pc);
    // The codec must check the flag after each report, as the last value seen is exactly 50.
    if (pc >= 50) run.Aborted = true;
  };
  Read(file, img, run);
  EXPECT_TRUE(run.Aborted);
  ASSERT_FALSE(seen.empty());
  // The row loop reports 0 before the first row.
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), 50);
}

// ------------------------------------------------------------------------------------
// Writing

TEST(J2kWrite, LosslessRoundTripsBothForms) {
  // 1x1 and 2x3 test the smallest images; 113x157 covers sizes that are not multiples of any block
  // size.
  const int sizes[][2] = {{1, 1}, {2, 3}, {9, 7}, {113, 157}};
  for (TJ2kCodecFormat format : {j2kFormatJP2, j2kFormatCodeStream}) {
    for (auto [w, h] : sizes) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (format == j2kFormatJP2 ? " jp2" : " j2k"));
      TPvBitmap src;
      MakeImage(src, w, h);
      TRun wr;
      const Bytes file = Write(src, wr, format);
      ASSERT_FALSE(wr.Aborted);
      // The written form must match the requested one, as both probes would see it.
      TMemoryStream probe(file.data(), file.size());
      EXPECT_EQ(IsJP2Stream(probe), format == j2kFormatJP2);
      EXPECT_EQ(IsJ2kStream(probe), format == j2kFormatCodeStream);
      TPvBitmap back;
      TRun rd;
      Read(file, back, rd);
      ASSERT_FALSE(rd.Aborted) << rd.Params.J2kError;
      ASSERT_EQ(back.Width(), w);
      ASSERT_EQ(back.Height(), h);
      for (int y = 0; y < h; ++y)
        ASSERT_EQ(std::memcmp(back.Scanline(y), src.Scanline(y), static_cast<size_t>(w) * 3), 0) << y;
    }
  }
}

TEST(J2kWrite, ComponentsFollowTheRecord) {
  TPvBitmap src;
  MakeImage(src, 17, 5);
  struct Case {
    const char* name;
    TIOJ2kColorSpace cs;
    int bits;
    int comps, prec;
    OPJ_COLOR_SPACE space;
  } cases[] = {
      {"RGB 8", iojkRGB, 8, 3, 8, OPJ_CLRSPC_SRGB},
      {"YCbCr is written as RGB", iojkYCbCr, 8, 3, 8, OPJ_CLRSPC_SRGB},
      {"RGB 16 is x 257", iojkRGB, 16, 3, 16, OPJ_CLRSPC_SRGB},
      {"gray 8 from the gray level", iojkGrayScale, 8, 1, 8, OPJ_CLRSPC_GRAY},
      {"gray 4 is written with 8 bits", iojkGrayScale, 4, 1, 8, OPJ_CLRSPC_GRAY},
      {"RGB 5 (a 16-bit BMP's fields) is written with 8 bits", iojkRGB, 5, 3, 8, OPJ_CLRSPC_SRGB},
      {"gray 12", iojkGrayScale, 12, 1, 12, OPJ_CLRSPC_GRAY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRun run;
    run.Params.J2kColorSpace = c.cs;
    run.Params.BitsPerSample = c.bits;
    // Written as JP2 and decoded by OpenJPEG itself, so the test sees the precision and samples
    // actually stored.
    const TDecoded d = OpjDecode(Write(src, run, j2kFormatJP2), true);
    ASSERT_FALSE(run.Aborted);
    ASSERT_EQ(d.Prec.size(), static_cast<size_t>(c.comps));
    EXPECT_EQ(d.Space, c.space);
    // Samples scale by maxv / 255: for 16 bits maxv is 65535, so v becomes v * 257; gray 4 and RGB
    // 5 are written with 8 bits, so they stay unchanged.
    const int64_t maxv = (int64_t{1} << c.prec) - 1;
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 17; ++x) {
        const TPvRGB px = Px(src, x, y);
        const size_t i = static_cast<size_t>(y) * 17 + x;
        EXPECT_EQ(d.Prec[0], c.prec);
        if (c.comps == 1) {
          // A single gray component holds the bitmap's grey level, not any one channel.
          ASSERT_EQ(d.Data[0][i], GreyLevel(px) * maxv / 255) << x << "," << y;
        } else {
          ASSERT_EQ(d.Data[0][i], px.r * maxv / 255);
          ASSERT_EQ(d.Data[1][i], px.g * maxv / 255);
          ASSERT_EQ(d.Data[2][i], px.b * maxv / 255);
        }
      }
  }
  // A component model outside the three known ones writes nothing.
  TRun bad;
  // 5 is outside the enum's three known values; the writer aborts and the stream stays empty.
  bad.Params.J2kColorSpace = static_cast<TIOJ2kColorSpace>(5);
  EXPECT_TRUE(Write(src, bad, j2kFormatJP2).empty());
  EXPECT_TRUE(bad.Aborted);
}

TEST(J2kWrite, LowDepthsAreWrittenWithEightBits) {
  // Decoders widen samples below 8 bits differently (Pillow 15 -> 240, ImageMagick 15 ->
  // 255): a 16-level grey ramp and a 4-bit palette picture are both written with 8 bits
  // and read back with their own levels.
  TPvBitmap ramp, palette;
  // The ramp steps by 17, so its 16 levels are exactly the 4-bit levels widened to 8 bits.
  ramp.Allocate(16, 2, pv24RGB);
  palette.Allocate(16, 2, pv24RGB);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 16; ++x) {
      const uint8_t v = static_cast<uint8_t>(x * 17);
      reinterpret_cast<TPvRGB*>(ramp.Scanline(y))[x] = TPvRGB{v, v, v};
      reinterpret_cast<TPvRGB*>(palette.Scanline(y))[x] = TPvRGB{static_cast<uint8_t>(x * 13), 200, static_cast<uint8_t>(255 - x)};
    }
  struct Case {
    TPvBitmap* src;
    TIOJ2kColorSpace cs;
    int prec;
  } cases[] = {{&ramp, iojkGrayScale, 8}, {&palette, iojkRGB, 8}};
  for (const Case& c : cases) {
    TRun run;
    run.Params.J2kColorSpace = c.cs;
    // 4 bits are asked for, but the decode below must show precision 8.
    run.Params.BitsPerSample = 4;
    const Bytes file = Write(*c.src, run, j2kFormatJP2);
    ASSERT_FALSE(run.Aborted);
    const TDecoded d = OpjDecode(file, true);
    ASSERT_FALSE(d.Prec.empty());
    EXPECT_EQ(d.Prec[0], c.prec);
    TPvBitmap back;
    TRun rd;
    Read(file, back, rd);
    ASSERT_FALSE(rd.Aborted);
    // Every level must come back the same, which only holds because no widening step happens on
    // either side.
    for (int x = 0; x < 16; ++x) EXPECT_EQ(Px(back, x, 1), Px(*c.src, x, 1)) << "prec " << c.prec << ", x " << x;
  }
}

TEST(J2kWrite, BilevelImagesAreEightBitGray) {
  // Black and white as grey levels 0 and 255: decoders disagree on what a 1-bit 1 is.
  TPvBitmap src;
  // 21 columns leave a partly used last byte in each row.
  MakeBilevel(src, 21, 6);
  TRun run;
  run.Params.BitsPerSample = 8;
  run.Params.J2kColorSpace = iojkRGB;
  const Bytes file = Write(src, run, j2kFormatCodeStream);
  ASSERT_FALSE(run.Aborted);
  // The writer writes its choices back into the record: RGB was asked for, gray is reported.
  EXPECT_EQ(run.Params.BitsPerSample, 8);
  EXPECT_EQ(run.Params.J2kColorSpace, iojkGrayScale);
  const TDecoded d = OpjDecode(file, false);
  ASSERT_EQ(d.Prec, std::vector<int>{8});
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 21; ++x)
      ASSERT_EQ(d.Data[0][static_cast<size_t>(y) * 21 + x], Bit(src, x, y) ? 255 : 0) << x << "," << y;

  // With transparent pixels: 8-bit grey and an opacity component, so the alpha survives.
  TPvBitmap* a = src.AlphaChannel();
  // AlphaChannel gives the bitmap's alpha plane; every third column is made fully transparent.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 21; ++x) a->Scanline(y)[x] = x % 3 ? 255 : 0;
  // Full false marks the alpha as holding transparency; without it the save would treat the
  // picture as opaque.
  a->Full = false;
  TTempDir tmp;
  TImageIO out(&src);
  out.SaveToFile(tmp / "clear.jp2");
  ASSERT_FALSE(out.Aborted);
  TImageIO in;
  in.LoadFromFile(tmp / "clear.jp2");
  ASSERT_FALSE(in.Aborted);
  ASSERT_TRUE(in.Image()->HasAlphaChannel());
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 21; ++x) {
      ASSERT_EQ(in.Image()->AlphaAt(x, y), x % 3 ? 255 : 0) << x << "," << y;
      // The green byte is checked, since for gray pixels all three channels hold the same level.
      ASSERT_EQ(in.Image()->GetPixel(x, y).g, Bit(src, x, y) ? 255 : 0) << x << "," << y;
    }
}

// The progression order is the first byte of the COD marker segment's coding style.
int CodProgression(const Bytes& f) {
  // Stops 6 bytes early so f[i + 5] is always in range; returns -1 when no COD marker is found.
  for (size_t i = 0; i + 6 < f.size(); ++i)
    if (f[i] == 0xFF && f[i + 1] == 0x52) return f[i + 5];
  return -1;
}

TEST(J2kWrite, RateAndProgression) {
  TPvBitmap src;
  MakeImage(src, 128, 96);
  TRun lossless;
  const Bytes full = Write(src, lossless, j2kFormatCodeStream);
  // The default record asks for LRCP, stored as 0.
  EXPECT_EQ(CodProgression(full), 0);  // LRCP
  TRun lossy;
  lossy.Params.J2kRate = 0.1;
  lossy.Params.J2kProgression = iojkRLCP;
  const Bytes small = Write(src, lossy, j2kFormatCodeStream);
  ASSERT_FALSE(lossy.Aborted);
  EXPECT_EQ(CodProgression(small), 1);  // RLCP
  // A tenth of the raw size (with some room for the headers), and still the same picture.
  EXPECT_LE(small.size(), 128u * 96 * 3 / 10 + 200);
  // Rate 0.1 means ratio 10, e.g. 128 * 96 * 3 / 10 = 3686 bytes plus 200 for headers.
  EXPECT_LT(small.size(), full.size());
  TPvBitmap back;
  TRun rd;
  Read(small, back, rd);
  ASSERT_FALSE(rd.Aborted);
  int64_t sum = 0;
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 128 * 3; ++x) sum += std::abs(back.Scanline(y)[x] - src.Scanline(y)[x]);
  // The mean absolute error per sample must stay under 6, so the lossy file is still the same
  // picture.
  EXPECT_LT(static_cast<double>(sum) / (128 * 96 * 3), 6.0);
}

// A stream whose writes stop after a number of bytes.
class TShortStream : public TMemoryStream {
 public:
  // limit_ is the largest total size the stream may reach.
  explicit TShortStream(size_t limit) : limit_(limit) {}
  size_t Write(const void* buf, size_t n) override {
    // Bytes left before the limit, 0 once it is reached; with limit 100 and size 90, a 30-byte
    // write stores 10 and returns 10.
    const size_t room = Size() >= static_cast<int64_t>(limit_) ? 0 : limit_ - static_cast<size_t>(Size());
    return TMemoryStream::Write(buf, std::min(n, room));
  }

 private:
  size_t limit_;
};

TEST(J2kWrite, ShortWriteAborts) {
  TPvBitmap src;
  MakeImage(src, 64, 64);
  TRun run;
  TShortStream s(100);
  // A 64x64 photo-like image needs far more than 100 bytes, so a short write must occur and must
  // abort the save.
  WriteJ2kStream(s, src, run.Params, j2kFormatJP2, run.Progress);
  EXPECT_TRUE(run.Aborted);
}

// ------------------------------------------------------------------------------------
// The I/O component: stream operations and file rows

TEST(J2kIO, StreamOperationsWorkAtTheStreamPosition) {
  TPvBitmap src;
  MakeImage(src, 30, 20);
  TImageIO writer(&src);
  TMemoryStream s;
  // A prefix makes the save start at position 4, so the test can check it writes at the current
  // position and leaves the earlier bytes alone.
  s.Write("head", 4);
  SaveToStreamJP2(writer, s);
  EXPECT_FALSE(writer.Aborted);
  const int64_t end = s.Position();
  // A suffix after the file checks that the reader stops inside the stream and does not need the
  // stream to end with the image.
  s.Write("tail", 4);
  EXPECT_EQ(std::memcmp(s.Data().data(), "head", 4), 0);

  // Both loaders are run on the same JP2 bytes, so the code stream loader also accepts a JP2.
  for (auto load : {LoadFromStreamJP2, LoadFromStreamJ2K}) {
    TImageIO reader;
    // A stale name must be cleared, since a stream has no file name.
    reader.Params.FileName = "old";
    int last = -1;
    reader.OnProgress = [&](void*, int pc) { last = pc; };
    s.Seek(4);
    load(reader, s);
    EXPECT_FALSE(reader.Aborted) << reader.Params.J2kError;
    EXPECT_EQ(reader.Params.FileType, load == LoadFromStreamJP2 ? ftJP2 : ftJ2K);
    EXPECT_TRUE(reader.Params.FileName.empty());
    // A finished load reports 100 as its last progress.
    EXPECT_EQ(last, 100);
    ASSERT_EQ(reader.Image()->Width(), 30);
    for (int y = 0; y < 20; ++y)
      ASSERT_EQ(std::memcmp(reader.Image()->Scanline(y), src.Scanline(y), 90), 0);
    // The reader may read ahead but never past the end of the stream.
    EXPECT_LE(s.Position(), end + 4);
  }
}

TEST(J2kIO, FileRowsSaveLoadAndDetect) {
  TTempDir tmp;
  TPvBitmap src;
  MakeImage(src, 25, 14);
  // .jp2 writes the JP2 form; the other three extensions write a code stream.
  for (const char* ext : {".jp2", ".j2k", ".jpc", ".j2c"}) {
    SCOPED_TRACE(ext);
    const std::string path = tmp / (std::string("a") + ext);
    TImageIO out(&src);
    out.SaveToFile(path);
    ASSERT_FALSE(out.Aborted);
    TImageIO in;
    in.LoadFromFile(path);
    ASSERT_FALSE(in.Aborted);
    EXPECT_EQ(in.Params.FileType, std::string(ext) == ".jp2" ? ftJP2 : ftJ2K);
    EXPECT_EQ(in.Params.FileName, path);
    // Detection by the file must agree with the form written.
    EXPECT_EQ(in.DetectFileFormat(path, false), std::string(ext) == ".jp2" ? ftJP2 : ftJ2K);
    for (int y = 0; y < 14; ++y) ASSERT_EQ(std::memcmp(in.Image()->Scanline(y), src.Scanline(y), 75), 0);
  }
  // Either load row reads either form.
  fs::copy_file(tmp / "a.jp2", tmp / "b.j2k");
  // The file holds JP2 content but has a code stream extension; FileType then reports J2K, the row
  // used.
  TImageIO in;
  in.LoadFromFile(tmp / "b.j2k");
  EXPECT_FALSE(in.Aborted);
  EXPECT_EQ(in.Params.FileType, ftJ2K);
  // Opacity becomes the image's alpha channel.
  WriteFileBytes(tmp / "alpha.jp2",
                 Encode(8, 4, {{1, 1, 8, false, 0, [](int, int) { return 9; }},
                               {1, 1, 8, false, 1, [](int x, int) { return x * 50; }}},
                        OPJ_CLRSPC_GRAY, true));
  // 8x4 gray with a flagged opacity component of x * 50, so x = 4 gives 200.
  TImageIO withAlpha;
  withAlpha.LoadFromFile(tmp / "alpha.jp2");
  ASSERT_FALSE(withAlpha.Aborted);
  ASSERT_TRUE(withAlpha.Image()->HasAlphaChannel());
  EXPECT_EQ(withAlpha.Image()->AlphaAt(4, 1), 200);
}

TEST(J2kIO, TransparencyIsWrittenAsAnOpacityComponent) {
  TTempDir tmp;
  TPvBitmap src;
  MakeImage(src, 19, 11);
  // Alpha values x * 13 + y reach at most 18 * 13 + 10 = 244, so they fit a byte.
  TPvBitmap* a = src.AlphaChannel();
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 19; ++x) a->Scanline(y)[x] = static_cast<uint8_t>(x * 13 + y);
  a->Full = false;
  for (const char* ext : {".jp2", ".j2k"}) {
    SCOPED_TRACE(ext);
    const std::string path = tmp / (std::string("soft") + ext);
    TImageIO out(&src);
    out.SaveToFile(path);
    ASSERT_FALSE(out.Aborted);
    TImageIO in;
    in.LoadFromFile(path);
    ASSERT_FALSE(in.Aborted);
    ASSERT_TRUE(in.Image()->HasAlphaChannel());
    for (int y = 0; y < 11; ++y) {
      // Colour bytes and every alpha value must survive both the JP2 and the code stream form.
      ASSERT_EQ(std::memcmp(in.Image()->Scanline(y), src.Scanline(y), 19 * 3), 0) << y;
      for (int x = 0; x < 19; ++x) ASSERT_EQ(in.Image()->AlphaAt(x, y), a->Scanline(y)[x]) << x << "," << y;
    }
  }
  // An opaque picture gets no fourth component.
  TPvBitmap opaque;
  // Passes when the read image has no alpha or has only full alpha.
  MakeImage(opaque, 5, 4);
  TImageIO out(&opaque);
  out.SaveToFile(tmp / "opaque.jp2");
  TImageIO in;
  in.LoadFromFile(tmp / "opaque.jp2");
  EXPECT_FALSE(in.Image()->HasAlphaChannel() && !in.Image()->AlphaChannel()->Full);
}

// ------------------------------------------------------------------------------------
// Interop with OpenJPEG's tools and ImageMagick

TEST(J2kInterop, WrittenFilesDecodeAlikeElsewhere) {
  const bool opj = HaveTool("opj_decompress");
  // ImageMagick is looked for at one fixed path, which is also the path the command below runs.
  const bool im = fs::exists("/usr/bin/convert");
  if (!opj && !im) GTEST_SKIP() << "neither opj_decompress nor ImageMagick is installed";
  TTempDir tmp;
  TPvBitmap colour, bilevel;
  MakeImage(colour, 83, 61, 7);
  MakeBilevel(bilevel, 45, 13);
  struct Case {
    const char* name;
    TPvBitmap* src;
    TIOJ2kColorSpace cs;
    int bits;
    TJ2kCodecFormat format;
  } cases[] = {
      {"rgb.jp2", &colour, iojkRGB, 8, j2kFormatJP2},
      {"rgb.j2k", &colour, iojkRGB, 8, j2kFormatCodeStream},
      {"rgb16.jp2", &colour, iojkRGB, 16, j2kFormatJP2},
      {"gray.jp2", &colour, iojkGrayScale, 8, j2kFormatJP2},
      {"bilevel.j2k", &bilevel, iojkRGB, 8, j2kFormatCodeStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRun run;
    run.Params.J2kColorSpace = c.cs;
    run.Params.BitsPerSample = c.bits;
    const std::string file = tmp / c.name;
    WriteFileBytes(file, Write(*c.src, run, c.format));
    TPvBitmap ours;
    TRun rd;
    Read(ReadFileBytes(file), ours, rd);
    ASSERT_FALSE(rd.Aborted);
    // Gray output, whether asked for or forced by a bilevel source, is decoded by the tools to
    // PGM, the others to PPM.
    const bool gray = c.cs == iojkGrayScale || c.src->PixelFormat() == pv1g;
    const std::string pnm = tmp / (std::string(c.name) + (gray ? ".pgm" : ".ppm"));
    if (opj) {
      ASSERT_EQ(Shell("opj_decompress -i " + file + " -o " + pnm), 0);
      TPnm d;
      ASSERT_TRUE(ReadPnm(pnm, d));
      // Our decode and the outside decoder must agree exactly, 16-bit files included, since both
      // take the top 8 bits.
      EXPECT_EQ(MaxDiff(ours, d), 0) << "opj_decompress";
    }
    if (im) {
      const std::string out = tmp / (std::string(c.name) + "-im" + (gray ? ".pgm" : ".ppm"));
      ASSERT_EQ(Shell("/usr/bin/convert " + file + " -depth 8 " + out), 0);
      TPnm d;
      ASSERT_TRUE(ReadPnm(out, d));
      EXPECT_EQ(MaxDiff(ours, d), 0) << "ImageMagick";
    }
    // The source itself, for the lossless files.
    if (c.src->PixelFormat() == pv24RGB && !gray) {
      for (int y = 0; y < c.src->Height(); ++y)
        ASSERT_EQ(std::memcmp(ours.Scanline(y), c.src->Scanline(y), static_cast<size_t>(c.src->Width()) * 3), 0);
    }
  }
}

TEST(J2kInterop, FilesFromOpjCompressReadLikeOpjDecompress) {
  if (!HaveTool("opj_compress") || !HaveTool("opj_decompress")) GTEST_SKIP() << "no OpenJPEG tools";
  TTempDir tmp;
  // Sources: an 8-bit colour PPM, a 12-bit gray PGM and raw YCbCr planes with 2x2 chroma.
  TPvBitmap photo;
  // Odd sizes give chroma planes of (97 + 1) / 2 = 49 by (75 + 1) / 2 = 38 samples.
  const int w = 97, h = 75;
  MakeImage(photo, w, h, 3);
  {
    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    // Maxval 4095 makes a 12-bit PGM with two big-endian bytes per sample.
    std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n4095\n";
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const TPvRGB c = Px(photo, x, y);
        ppm += static_cast<char>(c.r);
        ppm += static_cast<char>(c.g);
        ppm += static_cast<char>(c.b);
        const int v = (x * 41 + y * 37) % 4096;
        pgm += static_cast<char>(v >> 8);
        pgm += static_cast<char>(v & 255);
      }
    WriteFileBytes(tmp / "in.ppm", Bytes(ppm.begin(), ppm.end()));
    WriteFileBytes(tmp / "in12.pgm", Bytes(pgm.begin(), pgm.end()));
    Bytes raw;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) raw.push_back(static_cast<uint8_t>(Px(photo, x, y).g));
    for (int plane = 0; plane < 2; ++plane)
      for (int y = 0; y < (h + 1) / 2; ++y)
        for (int x = 0; x < (w + 1) / 2; ++x) raw.push_back(static_cast<uint8_t>(128 + (plane ? x : -y)));
    WriteFileBytes(tmp / "in.raw", raw);
  }
  const std::string dims = std::to_string(w) + "," + std::to_string(h);
  struct Case {
    const char* out;
    std::string args;
    int tolerance;  // opj_decompress turns YCbCr into RGB with its own arithmetic
  } cases[] = {
      {"lossless.jp2", "-i in.ppm", 0},
      {"lossy.jp2", "-i in.ppm -r 20 -I", 0},
      {"levels.j2k", "-i in.ppm -n 3 -p RLCP", 0},
      {"tiles.jp2", "-i in.ppm -t 32,32", 0},
      {"gray12.j2k", "-i in12.pgm", 0},
      {"ycc420.jp2", "-i in.raw -F " + dims + ",3,8,u@1x1:2x2:2x2 -mct 0", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string file = tmp / c.out;
    // The command runs in the temporary directory, so the relative input and output names resolve
    // there.
    ASSERT_EQ(Shell("cd " + tmp.Path() + " && opj_compress " + c.args + " -o " + c.out), 0);
    TPvBitmap ours;
    TRun rd;
    Read(ReadFileBytes(file), ours, rd);
    ASSERT_FALSE(rd.Aborted) << rd.Params.J2kError;
    // Only names starting with gray are decoded as PGM.
    const bool gray = std::string(c.out).find("gray") == 0;
    const std::string pnm = file + (gray ? ".pgm" : ".ppm");
    // YCbCr with sub-sampled chroma: the tool upsamples and converts to RGB itself.
    ASSERT_EQ(Shell("opj_decompress -i " + file + " -o " + pnm + (c.tolerance ? " -upsample" : "")), 0);
    // With a tolerance, -upsample is added above so the tool outputs full-size RGB to compare.
    TPnm d;
    ASSERT_TRUE(ReadPnm(pnm, d));
    // Only the YCbCr case may differ, by at most 2 per channel; every other case must match
    // exactly.
    EXPECT_LE(MaxDiff(ours, d), c.tolerance);
  }
}

TEST(J2kCorpus, BrokenFilesAbortWithoutCrashing) {
  const std::string dir = kCorpus + "/bad";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  // Only regular files are read; subdirectories and other entries are skipped.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    TPvBitmap img;
    TRun run;
    Read(ReadFileBytes(e.path().string()), img, run);
    // Some of these still hold a decodable image; none may crash or hang.
    if (run.Aborted) {
      // Files that abort must give a reason; files that read without aborting are allowed.
      EXPECT_FALSE(run.Params.J2kError.empty()) << e.path();
    }
  }
}

}  // namespace
