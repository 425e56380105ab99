/*
 * Tests for the WebP reader and writer: round trips through WriteWebpStream and the load path of
 * TImageIO, exchange with libwebp's command-line tools, Pillow and ImageMagick in both directions,
 * animation frames composed on the canvas, damaged input, failing writes, and TIFF strips and
 * tiles compressed with WebP. Encode turns a red-first RGBA test picture into the writer's bitmap
 * and mask through ToBitmap, and returns the bytes, or an empty buffer when the abort flag was
 * set. Load reads bytes back through PvLoadWEBP with the mask folded into alpha. Tests that need
 * an outside program skip themselves, or skip only that part, when it is absent, so coverage
 * depends on what is installed.
 */
#include "formats/webp/webp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"
#include "tests/support/files.h"
#include "tests/support/interop.h"
#include "tests/support/sizes.h"
#include "tests/support/streams.h"
#include "tests/support/tools.h"

namespace {

constexpr const char* kCwebp = "/usr/bin/cwebp";
constexpr const char* kDwebp = "/usr/bin/dwebp";
constexpr const char* kImg2webp = "/usr/bin/img2webp";
constexpr const char* kWebpmux = "/usr/bin/webpmux";
constexpr const char* kTiffcp = "/usr/bin/tiffcp";

// Expands to a bare if statement, so it belongs at the top of a test body; GTEST_SKIP returns from
// the test.
#define SKIP_WITHOUT(program) \
  if (!HaveProgram(program)) GTEST_SKIP() << program << " is not installed"
#define SKIP_WITHOUT_PILLOW \
  if (!HavePillow()) GTEST_SKIP() << "Pillow is not installed"

// A picture as the writer gets it: blue-green-red rows and an 8-bit mask.
void ToBitmap(const TRgbaImage& p, TPvBitmap& img, TPvMask& mask) {
  img.Allocate(p.w, p.h, pv24RGB);
  mask.Allocate(p.w, p.h, 8);
  mask.Fill(255);
  for (int y = 0; y < p.h; ++y) {
    uint8_t* row = img.Scanline(y);
    uint8_t* m = mask.Scanline(y);
    for (int x = 0; x < p.w; ++x) {
      const uint8_t* s = p.At(x, y);
      // The source is red first and the bitmap row is blue, green, red, so red s[0] lands at
      // offset 3x+2.
      row[3 * x] = s[2];
      row[3 * x + 1] = s[1];
      row[3 * x + 2] = s[0];
      // Alpha goes to a separate 8-bit mask; Encode passes it on only when alpha is asked for.
      m[x] = s[3];
    }
  }
  mask.Full = false;
}

// An empty buffer means the writer aborted, which is why callers assert that the file is not
// empty; without params an empty local record is used.
TBytes Encode(const TRgbaImage& p, bool alpha, const TWebpSettings& settings,
              TIOParams* params = nullptr) {
  TPvBitmap img;
  TPvMask mask;
  ToBitmap(p, img, mask);
  TIOParams own;
  TMemoryStream out;
  bool aborted = false;
  TProgressRec progress;
  // The writer reports failure only through this flag; it stays false unless the writer sets it.
  progress.AbortedRef = &aborted;
  // With alpha false the mask ToBitmap built is not passed, so the file gets no alpha.
  WriteWebpStream(out, img, params ? *params : own, alpha ? &mask : nullptr, settings, progress);
  if (aborted) return {};
  return out.Data();
}

// Loads through the I/O component's frame, as a file load does (alpha from the mask).
struct TLoaded {
  TRgbaImage Picture;
  bool Aborted = false;
  bool Truncated = false;
};
// index picks the animation frame through WebpImageIndex before loading; only the record fields
// copied below reach the caller's params, and the rest keep their defaults.
TLoaded Load(const TBytes& file, TIOParams* params = nullptr, int32_t index = 0) {
  TImageIO io;
  io.Params.Settings.Set("WebpImageIndex", index);
  TMemoryStream s(file.data(), file.size());
  // lrMaskToAlpha folds the loaded mask into the picture's fourth channel, so Picture is RGBA as
  // the tests compare it.
  io.LoadFromStreamWith(s, PvLoadWEBP, ftUnknown, lrMaskToAlpha);
  TLoaded r;
  r.Aborted = io.Aborted;
  r.Truncated = io.SourceTruncated;
  PictureOf(*io.Image(), r.Picture);
  if (params) {
    params->Width = io.Params.Width;
    params->Height = io.Params.Height;
    params->SamplesPerPixel = io.Params.SamplesPerPixel;
    params->WebpImageCount = io.Params.WebpImageCount;
    params->IccProfile = io.Params.IccProfile;
    params->XmpPacket = io.Params.XmpPacket;
    params->ExifHasData = io.Params.ExifHasData;
    params->ExifMake = io.Params.ExifMake;
    params->ExifModel = io.Params.ExifModel;
  }
  return r;
}

// What dwebp decodes (as PAM: red, green, blue, alpha).
bool Dwebp(const std::string& file, TRgbaImage& out) {
  std::vector<uint8_t> pam;
  if (!CaptureCommand(std::string(kDwebp) + " -quiet -pam " + ShellQuote(file) + " -o -", pam))
    return false;
  // The PAM header is searched for only in the first 200 bytes, which is enough for the short
  // header dwebp writes.
  const std::string head(pam.begin(), pam.begin() + std::min<size_t>(pam.size(), 200));
  const size_t end = head.find("ENDHDR\n");
  if (end == std::string::npos) return false;
  int w = 0, h = 0;
  // Width and height are read only if they are the first two header lines after P7.
  if (std::sscanf(head.c_str(), "P7\nWIDTH %d\nHEIGHT %d", &w, &h) != 2) return false;
  out.w = w;
  out.h = h;
  // Pixels start just past "ENDHDR\n", which is 7 bytes long, hence end + 7.
  out.px.assign(pam.begin() + static_cast<std::ptrdiff_t>(end + 7), pam.end());
  // The body must be exactly 4 bytes per pixel; for 73 x 41 that is 11972 bytes, otherwise false.
  return out.px.size() == static_cast<size_t>(w) * h * 4;
}

// Over the pixels of a that are not fully transparent (the colour under those is nobody's).
double Psnr(const TRgbaImage& a, const TRgbaImage& b) {
  // b must hold at least as many samples as a, since it is indexed by a's positions.
  double sum = 0;
  int64_t samples = 0;
  for (size_t i = 0; i < a.px.size(); i += 4) {
    if (a.px[i + 3] == 0) continue;
    for (int c = 0; c < 3; ++c) sum += std::pow(a.px[i + c] - b.px[i + c], 2);
    samples += 3;
  }
  const double mse = samples ? sum / static_cast<double>(samples) : 0;
  // Identical colour, or no pixel that is not fully transparent, gives mse 0 and the value 99; an
  // mse of 1 gives 10 * log10(65025), about 48.1 dB.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The largest absolute alpha difference over the pixels both pictures hold; 0 means alpha came
// back exactly.
int AlphaDiff(const TRgbaImage& a, const TRgbaImage& b) {
  int worst = 0;
  for (size_t i = 3; i < a.px.size() && i < b.px.size(); i += 4)
    worst = std::max(worst, std::abs(a.px[i] - b.px[i]));
  return worst;
}

// A photograph's kind of content, which lossy coding is made for: smooth shading, a few
// edges, and with alpha a soft ramp to fully clear.
TRgbaImage PhotoLike(int w, int h, bool withAlpha) {
  TRgbaImage img;
  img.w = w;
  img.h = h;
  img.px.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.At(x, y);
      // The disc is the squared distance from the centre under h*h/9, a radius of about h/3; for h
      // = 64 the bound is 455.
      const bool disc = (x - w / 2) * (x - w / 2) + (y - h / 2) * (y - h / 2) < h * h / 9;
      p[0] = static_cast<uint8_t>(disc ? 230 : 128 + 90 * std::sin(x / 9.0));
      p[1] = static_cast<uint8_t>(disc ? 40 : 128 + 90 * std::cos(y / 7.0));
      // Blue is a diagonal ramp from 0 at the top left corner toward 255 at the far corner.
      p[2] = static_cast<uint8_t>((x + y) * 255 / (w + h));
      // max(1, w - 1) keeps a one-pixel-wide picture from dividing by zero; for w = 96, x = 0
      // gives 0 (fully clear) and x = 95 gives 255.
      p[3] = withAlpha ? static_cast<uint8_t>(x * 255 / std::max(1, w - 1)) : 255;
    }
  }
  return img;
}

bool WritePicture(const TRgbaImage& p, const std::string& file) {
  return WritePngWithPillow(p, file, true);
}

TEST(WebpRoundTrip, LosslessKeepsEveryPixelAndAlpha) {
  TWebpSettings lossless;
  lossless.Lossless = true;
  // Every size SweepSizes gives is tried with and without alpha, and each pairing is named in the
  // trace.
  for (const auto& [w, h] : SweepSizes()) {
    for (const bool alpha : {false, true}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (alpha ? " alpha" : ""));
      const TRgbaImage src = TestPicture(w, h, alpha);
      const TBytes file = Encode(src, alpha, lossless);
      ASSERT_FALSE(file.empty());
      TIOParams p;
      const TLoaded got = Load(file, &p);
      ASSERT_FALSE(got.Aborted);
      // Colour under fully transparent pixels included.
      EXPECT_EQ(got.Picture.px, src.px);
      // Three samples without alpha and four with it, so the reader reports alpha only when the
      // file has it.
      EXPECT_EQ(p.SamplesPerPixel, alpha ? 4 : 3);
      EXPECT_EQ(p.WebpImageCount, 1);
    }
  }
}

TEST(WebpRoundTrip, LossyKeepsTheQualityAskedForAndAlpha) {
  const TRgbaImage src = PhotoLike(96, 64, true);
  // Higher quality: a larger file closer to the source; alpha stays exact at every quality;
  // the effort changes the work, never whether the file decodes.
  struct Case { int Quality, Effort; double MinPsnr; } cases[] = {
      {20, 0, 24}, {80, 4, 30}, {95, 6, 30}};
  // Starting at zero means the first case only has to produce some bytes and a PSNR above zero;
  // each later case must give a strictly larger file and a strictly higher PSNR.
  size_t lastSize = 0;
  double lastPsnr = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("quality " + std::to_string(c.Quality));
    TWebpSettings s;
    s.Quality = c.Quality;
    s.Effort = c.Effort;
    const TBytes file = Encode(src, true, s);
    ASSERT_FALSE(file.empty());
    const TLoaded got = Load(file);
    ASSERT_FALSE(got.Aborted);
    const double psnr = Psnr(src, got.Picture);
    EXPECT_GE(psnr, c.MinPsnr);
    // Even at quality 20 alpha must come back exact, as a lossy file keeps it.
    EXPECT_EQ(AlphaDiff(src, got.Picture), 0);
    EXPECT_GT(file.size(), lastSize);
    EXPECT_GT(psnr, lastPsnr);
    lastSize = file.size();
    lastPsnr = psnr;
  }
}

TEST(WebpRoundTrip, ConvertsThroughTheImageComponent) {
  // PNG with alpha -> WebP at the defaults, by extension as a batch run saves -> dwebp: 30 dB
  // or better, alpha kept.
  SKIP_WITHOUT(kDwebp);
  TTempDir dir;
  const TRgbaImage src = PhotoLike(120, 90, true);
  ASSERT_TRUE(WritePicture(src, dir / "src.png"));
  TImageIO io;
  io.LoadFromFile(dir / "src.png");
  ASSERT_FALSE(io.Aborted);
  // The format comes from the extension and the writer settings from the loaded record, as in a
  // batch save; no TWebpSettings is passed here.
  io.SaveToFile(dir / "out.webp");
  ASSERT_FALSE(io.Aborted) << io.FailReason;
  TRgbaImage theirs;
  ASSERT_TRUE(Dwebp(dir / "out.webp", theirs));
  EXPECT_GE(Psnr(src, theirs), 30);
  // Zero alpha difference even though the colour is lossy.
  EXPECT_EQ(AlphaDiff(src, theirs), 0);
}

TEST(WebpRoundTrip, MetadataTravels) {
  // The ICC profile, EXIF group and XMP packet go into their chunks and come back; webpmux
  // and Pillow see them.
  TIOParams params;
  params.IccProfile.assign(560, 0);
  // A profile of 560 bytes, byte i being i * 7 wrapped to 8 bits, so a cut or shifted profile
  // fails the comparison.
  for (size_t i = 0; i < params.IccProfile.size(); ++i) params.IccProfile[i] = static_cast<uint8_t>(i * 7);
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
  params.XmpPacket.assign(xmp.begin(), xmp.end());
  params.ExifHasData = true;
  params.ExifMake = "Pictavert";
  params.ExifModel = "Test camera";
  const TBytes file = Encode(TestPicture(16, 8, false), false, TWebpSettings{}, &params);
  ASSERT_FALSE(file.empty());
  TIOParams got;
  ASSERT_FALSE(Load(file, &got).Aborted);
  EXPECT_EQ(got.IccProfile, params.IccProfile);
  EXPECT_EQ(got.XmpPacket, params.XmpPacket);
  EXPECT_TRUE(got.ExifHasData);
  EXPECT_EQ(got.ExifMake, "Pictavert");
  EXPECT_EQ(got.ExifModel, "Test camera");

  TTempDir dir;
  WriteFileBytes(dir / "m.webp", file);
  // webpmux and Pillow checks run only when present, and their absence does not skip the round
  // trip above.
  if (HaveProgram(kWebpmux)) {
    std::vector<uint8_t> info;
    ASSERT_TRUE(CaptureCommand(std::string(kWebpmux) + " -info " + ShellQuote(dir / "m.webp"), info));
    const std::string text(info.begin(), info.end());
    EXPECT_NE(text.find("Size of the ICC profile data: 560"), std::string::npos) << text;
    EXPECT_NE(text.find("EXIF metadata"), std::string::npos) << text;
    EXPECT_NE(text.find("Size of the XMP metadata: " + std::to_string(xmp.size())), std::string::npos)
        << text;
  }
  if (HavePillow()) {
    EXPECT_TRUE(RunPillow("im = Image.open(sys.argv[1])\n"
                          "assert len(im.info['icc_profile']) == 560\n"
                          "assert im.getexif()[0x010F] == 'Pictavert', im.getexif()\n"
                          "assert b'xmpmeta' in im.info['xmp']\n",
                          {dir / "m.webp"}));
  }
}

TEST(WebpInterop, WeReadWhatToolsWriteAsDwebpDecodesIt) {
  SKIP_WITHOUT(kDwebp);
  TTempDir dir;
  const TRgbaImage src = TestPicture(73, 41, true);
  ASSERT_TRUE(WritePicture(src, dir / "src.png"));
  const std::string in = ShellQuote(dir / "src.png");
  // Each command ends just before its output path, which the loop appends.
  struct Case { std::string Name, Command, Needs; } cases[] = {
      {"cwebp lossy", std::string(kCwebp) + " -quiet " + in + " -o ", kCwebp},
      {"cwebp lossless", std::string(kCwebp) + " -quiet -lossless " + in + " -o ", kCwebp},
      {"cwebp no alpha", std::string(kCwebp) + " -quiet -noalpha -q 60 -m 6 " + in + " -o ", kCwebp},
      {"Pillow lossy", std::string(kPython) +
           " -c \"import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], quality=70)\" " + in + " ",
       kPython},
      {"Pillow lossless", std::string(kPython) +
           " -c \"import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], lossless=True)\" " + in + " ",
       kPython},
      {"ImageMagick", std::string(kMagick) + " " + in + " -quality 85 ", kMagick},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Cases whose program is missing are skipped one by one; the Python cases also need Pillow.
    if (!HaveProgram(c.Needs) || (c.Needs == kPython && !HavePillow())) continue;
    const std::string out = dir / "t.webp";
    std::vector<uint8_t> ignored;
    ASSERT_TRUE(CaptureCommand(c.Command + ShellQuote(out), ignored));
    TRgbaImage theirs;
    ASSERT_TRUE(Dwebp(out, theirs));
    const TLoaded ours = Load(ReadFileBytes(out));
    ASSERT_FALSE(ours.Aborted);
    EXPECT_EQ(ours.Picture.w, theirs.w);
    // Pixels must match dwebp exactly, lossy files included, since both decode through libwebp.
    EXPECT_EQ(ours.Picture.px, theirs.px);
  }
}

TEST(WebpInterop, AnimationFramesAreTheCanvasAtThatFrame) {
  // Frames that move and cover each other partly, with transparency: each frame we read is
  // the canvas Pillow shows after it (both compose with libwebp's animation decoder).
  SKIP_WITHOUT_PILLOW;
  TTempDir dir;
  // Four 48 x 32 frames on a clear background: a rectangle that moves right and down each frame
  // and a half-transparent ellipse that grows; each frame is also saved as PNG for img2webp.
  ASSERT_TRUE(RunPillow(
      "from PIL import ImageDraw\n"
      "frames = []\n"
      "for i in range(4):\n"
      "    im = Image.new('RGBA', (48, 32), (0, 0, 0, 0))\n"
      "    d = ImageDraw.Draw(im)\n"
      "    d.rectangle([4 + 8 * i, 2 + 4 * i, 20 + 8 * i, 18 + 4 * i], fill=(200, 40 * i, 90, 255))\n"
      "    d.ellipse([0, 0, 12 + 6 * i, 10], fill=(20, 220, 60 * i, 128))\n"
      "    frames.append(im)\n"
      "    im.save(sys.argv[1] + '/f%d.png' % i)\n"
      "frames[0].save(sys.argv[1] + '/pil.webp', save_all=True, append_images=frames[1:], duration=80,\n"
      "               lossless=True)\n",
      {dir.Path()}));
  std::vector<std::string> files = {"pil.webp"};
  if (HaveProgram(kImg2webp)) {
    std::vector<uint8_t> ignored;
    // -mixed lets img2webp choose lossy or lossless per frame, so this file can mix both kinds.
    std::string cmd = std::string(kImg2webp) + " -loop 0 -mixed";
    for (int i = 0; i < 4; ++i) cmd += " " + ShellQuote(dir / ("f" + std::to_string(i) + ".png"));
    ASSERT_TRUE(CaptureCommand(cmd + " -o " + ShellQuote(dir / "img2webp.webp"), ignored));
    files.push_back("img2webp.webp");
  }
  // Pillow's canvas after each frame, all in one process.
  std::vector<std::string> wants;
  for (const std::string& name : files) {
    ASSERT_TRUE(RunPillow("im = Image.open(sys.argv[1])\n"
                          "for i in range(4):\n"
                          "    im.seek(i)\n"
                          "    im.convert('RGBA').save(sys.argv[1] + '.%d.png' % i)\n",
                          {dir / name}));
    // The expected canvases are listed file by file, four frames each, so file k's frame f is at k
    // * 4 + f below.
    for (int frame = 0; frame < 4; ++frame) wants.push_back(dir / (name + "." + std::to_string(frame) + ".png"));
  }
  const std::vector<TRgbaImage> decoded = DecodeAllWithPillow(wants);
  for (size_t k = 0; k < files.size(); ++k) {
    const std::string& name = files[k];
    SCOPED_TRACE(name);
    const TBytes file = ReadFileBytes(dir / name);
    for (int frame = 0; frame < 4; ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      const TRgbaImage& want = decoded[k * 4 + static_cast<size_t>(frame)];
      ASSERT_GT(want.w, 0);
      TIOParams p;
      const TLoaded ours = Load(file, &p, frame);
      ASSERT_FALSE(ours.Aborted);
      EXPECT_EQ(p.WebpImageCount, 4);
      // Exact match of all four channels, with the frame chosen by index through Load.
      EXPECT_EQ(MaxChannelDiff(ours.Picture, want, true), 0);
    }
    // No fifth frame: a failed load, not the previous picture.
    EXPECT_TRUE(Load(file, nullptr, 4).Aborted);
  }
}

TEST(WebpInterop, ToolsReadWhatWeWrite) {
  // Lossless files with alpha: every independent decoder gets our pixels back exactly.
  TTempDir dir;
  const TRgbaImage src = TestPicture(57, 33, true);
  TWebpSettings lossless;
  lossless.Lossless = true;
  TIOParams params;
  // An ICC profile makes the file carry metadata chunks the outside decoders must step over.
  params.IccProfile.assign(300, 9);
  WriteFileBytes(dir / "ours.webp", Encode(src, true, lossless, &params));
  if (HaveProgram(kDwebp)) {
    TRgbaImage theirs;
    ASSERT_TRUE(Dwebp(dir / "ours.webp", theirs));
    EXPECT_EQ(MaxChannelDiff(theirs, src, true), 0);
  }
  if (HaveProgram(kWebpmux)) {
    std::vector<uint8_t> info;
    // Only the command's success is checked, i.e. that webpmux parses the file.
    EXPECT_TRUE(CaptureCommand(std::string(kWebpmux) + " -info " + ShellQuote(dir / "ours.webp"), info));
  }
  for (const char* decoder : {"pillow", "magick"}) {
    SCOPED_TRACE(decoder);
    // Each decoder is skipped alone when it is missing.
    if (std::string(decoder) == "pillow" ? !HavePillow() : !HaveMagick()) continue;
    TRgbaImage theirs;
    std::string err;
    ASSERT_TRUE(ExternalDecode(decoder, dir / "ours.webp", theirs, &err)) << err;
    EXPECT_EQ(MaxChannelDiff(theirs, src, true), 0);
  }
}

TEST(WebpRead, DamagedFiles) {
  const TRgbaImage src = TestPicture(64, 64, false);
  const TBytes lossy = Encode(src, false, TWebpSettings{});
  ASSERT_FALSE(lossy.empty());

  // Cut in the middle: the rows decoded are kept and the source counts as truncated.
  {
    // Two thirds of a 64 x 64 lossy file; the reader should keep the rows it decoded before the
    // cut.
    const TBytes cut(lossy.begin(), lossy.begin() + static_cast<std::ptrdiff_t>(lossy.size() * 2 / 3));
    const TLoaded got = Load(cut);
    EXPECT_TRUE(got.Truncated);
    // The width is asserted first so the memcmp below cannot run past a narrower picture.
    ASSERT_EQ(got.Picture.w, 64);
    const TLoaded whole = Load(lossy);
    // Only the first 8 rows (64 pixels * 4 bytes * 8) are compared, as rows decoded before the
    // cut.
    EXPECT_EQ(std::memcmp(got.Picture.px.data(), whole.Picture.px.data(), 64 * 4 * 8), 0);
  }
  // An extended header that promises a 16000 x 16000 canvas in a 40-byte file: refused
  // before anything that size is allocated.
  {
    TBytes f = {'R', 'I', 'F', 'F', 32, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0,
                0x10, 0, 0, 0, 0x7F, 0x3E, 0, 0x7F, 0x3E, 0,
                'A', 'L', 'P', 'H', 2, 0, 0, 0, 0, 0};
    TImageIO io;
    TMemoryStream s(f.data(), f.size());
    io.LoadFromStreamWith(s, PvLoadWEBP, ftUnknown, lrMaskToAlpha);
    EXPECT_TRUE(io.Aborted);
    // The image left behind must be no larger than 64 x 64, so no buffer of the canvas size was
    // kept.
    EXPECT_LE(static_cast<int64_t>(io.Image()->Width()) * io.Image()->Height(), 64 * 64);
  }
  // A RIFF size too small for its own header (the bytes after it would be copied past the
  // end of the file's buffer): refused.
  EXPECT_TRUE(Load(ReadFileBytes(std::string(PV_SOURCE_DIR) + "/fuzz/regress/webp/riff-size-0.webp")).Aborted);
  // Not WebP, or the picture's chunk overwritten: refused.
  for (size_t from : {size_t{8}, size_t{20}}) {
    TBytes bad = lossy;
    // i * 37 wrapped to a byte gives a fixed pattern, so a failure repeats.
    for (size_t i = from; i < bad.size(); ++i) bad[i] = static_cast<uint8_t>(i * 37);
    EXPECT_TRUE(Load(bad).Aborted) << from;
  }
  // A still picture has no second frame.
  EXPECT_TRUE(Load(lossy, nullptr, 1).Aborted);
}

TEST(WebpWrite, ShortWritesAndOversizedPicturesFail) {
  TPvBitmap img;
  TPvMask mask;
  ToBitmap(TestPicture(40, 30, false), img, mask);
  TIOParams params;
  const TBytes whole = Encode(TestPicture(40, 30, false), false, TWebpSettings{});
  // The limits are 0, 12 (inside the 12-byte RIFF header) and one byte less than the whole file
  // Encode made with the same settings, so each write must come up short somewhere.
  for (size_t limit : {size_t{0}, size_t{12}, whole.size() - 1}) {
    TShortWriteStream out(limit);
    bool aborted = false;
    TProgressRec progress;
    progress.AbortedRef = &aborted;
    WriteWebpStream(out, img, params, nullptr, TWebpSettings{}, progress);
    EXPECT_TRUE(aborted) << limit;
  }
  TPvBitmap wide;
  // 16384 pixels is one more than the widest side the header allows (16383).
  wide.Allocate(16384, 1, pv24RGB);
  TMemoryStream out;
  bool aborted = false;
  TProgressRec progress;
  progress.AbortedRef = &aborted;
  WriteWebpStream(out, wide, params, nullptr, TWebpSettings{}, progress);
  EXPECT_TRUE(aborted);
  // Refusal must come before any byte reaches the stream.
  EXPECT_EQ(out.Size(), 0);
}

TEST(WebpTiff, StripsCompressedWithWebpReadAsLibtiffDecodesThem) {
  // Compression 50001 as Pillow and tiffcp write it: RGB and RGBA, one strip and several.
  SKIP_WITHOUT_PILLOW;
  TTempDir dir;
  const TRgbaImage src = TestPicture(70, 45, true);
  ASSERT_TRUE(WritePicture(src, dir / "src.png"));
  // plain.tif is uncompressed and serves only as tiffcp's input; the two Pillow files are
  // WebP-compressed with and without alpha.
  ASSERT_TRUE(RunPillow("im = Image.open(sys.argv[1])\n"
                        "im.save(sys.argv[2] + '/pil_rgba.tif', compression='webp')\n"
                        "im.convert('RGB').save(sys.argv[2] + '/pil_rgb.tif', compression='webp')\n"
                        "im.save(sys.argv[2] + '/plain.tif')\n",
                        {dir / "src.png", dir.Path()}));
  std::vector<std::string> files = {"pil_rgba.tif", "pil_rgb.tif"};
  if (HaveProgram(kTiffcp)) {
    std::vector<uint8_t> ignored;
    // -r 16 gives 16 rows per strip, so 45 rows make three strips (16, 16 and 13 rows).
    ASSERT_TRUE(CaptureCommand(std::string(kTiffcp) + " -c webp -r 16 " + ShellQuote(dir / "plain.tif") +
                                   " " + ShellQuote(dir / "strips.tif"), ignored));
    // 32 x 32 tiles over 70 x 45 make 3 across and 2 down, the right and bottom tiles partly
    // outside the picture.
    ASSERT_TRUE(CaptureCommand(std::string(kTiffcp) + " -c webp -t -w 32 -l 32 " +
                                   ShellQuote(dir / "plain.tif") + " " + ShellQuote(dir / "tiles.tif"),
                               ignored));
    files.push_back("strips.tif");
    files.push_back("tiles.tif");
  }
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    TRgbaImage theirs, ours;
    ASSERT_TRUE(ExternalDecode("pillow", dir / name, theirs));
    bool aborted = true;
    ASSERT_TRUE(LoadWithImageIO(dir / name, ours, aborted));
    EXPECT_FALSE(aborted);
    // Our load must equal Pillow's decode of the same TIFF in every channel.
    EXPECT_EQ(MaxChannelDiff(ours, theirs, true), 0);
  }
}

}  // namespace
