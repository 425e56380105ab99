// Resizing, turning and flipping through pictavert-cli, checked against ImageMagick and
// read back with independent decoders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tools.h"

namespace fs = std::filesystem;

namespace {
const std::string kCli = PV_CLI_BINARY;

TProcessResult Cli(std::vector<std::string> args) {
  args.insert(args.begin(), kCli);
  return RunProgram(args);
}

bool Magick(const std::string& args) {
  std::vector<uint8_t> out;
  return CaptureCommand(std::string(kMagick) + " " + args, out);
}

// Peak signal-to-noise ratio of the colours, in dB (0 when the sizes differ).
double Psnr(const TRgbaImage& a, const TRgbaImage& b) {
  if (a.w != b.w || a.h != b.h || a.w == 0) return 0;
  double sum = 0;
  for (int y = 0; y < a.h; ++y)
    for (int x = 0; x < a.w; ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = a.At(x, y)[c] - b.At(x, y)[c];
        sum += d * d;
      }
  const double mse = sum / (3.0 * a.w * a.h);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::string Size(const TRgbaImage& i) { return std::to_string(i.w) + "x" + std::to_string(i.h); }

}  // namespace

// A detailed picture, shrunk by each filter: the sizes are ImageMagick's and Lanczos is
// close to ImageMagick's Lanczos; a large JPEG goes through the decoder's reduction first
// and stays close to ImageMagick's Lanczos of the full decode.
TEST(Resize, QualityAgainstImageMagickLanczos) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  TTempDir t;
  const std::string png = t / "in/plasma.png", jpg = t / "jpg/big.jpg";
  fs::create_directories(t / "in");
  fs::create_directories(t / "jpg");
  ASSERT_TRUE(Magick("-seed 7 -size 800x600 plasma:fractal -depth 8 " + ShellQuote(png)));
  ASSERT_TRUE(Magick("-seed 3 -size 1600x1200 plasma:fractal -depth 8 -quality 92 " + ShellQuote(jpg)));
  const struct {
    std::string source, geometry, filter;
    double minDb;
  } cases[] = {
      {png, "50%", "lanczos", 50},   {png, "640x480", "lanczos", 50}, {png, "50%", "bicubic", 42},
      {png, "50%", "bilinear", 40},  {png, "50%", "box", 40},         {png, "120%", "lanczos", 45},
      {jpg, "25%", "lanczos", 42},   {jpg, "640x480", "lanczos", 42},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.geometry + " " + c.filter);
    const std::string out = t / ("out" + std::to_string(n)), ref = t / ("ref" + std::to_string(n++) + ".png");
    TProcessResult r = Cli({"-q", "-t", "png", "-o", out, "--resize", c.geometry, "--filter", c.filter, c.source});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    ASSERT_TRUE(Magick(ShellQuote(c.source) + " -filter Lanczos -resize " + c.geometry + " -depth 8 " + ShellQuote(ref)));
    TRgbaImage ours, theirs;
    const std::string name = fs::path(c.source).stem().string() + ".png";
    ASSERT_TRUE(ExternalDecode("pillow", out + "/" + name, ours) || ExternalDecode("magick", out + "/" + name, ours));
    ASSERT_TRUE(ExternalDecode("magick", ref, theirs));
    EXPECT_EQ(Size(ours), Size(theirs));
    const double db = Psnr(ours, theirs);
    EXPECT_GE(db, c.minDb);
    RecordProperty(c.geometry + "_" + c.filter + (c.source == jpg ? "_jpeg" : "") + "_dB", std::to_string(db));
  }
}

// A red disc on a transparent background whose hidden colour is black: the shrunk disc's
// soft edge is red, never darkened.
TEST(Resize, AlphaEdgesKeepTheirColour) {
  if (!HaveMagick() || !HavePillow()) GTEST_SKIP() << "ImageMagick or Pillow is not installed";
  TTempDir t;
  const std::string disc = t / "disc.png";
  ASSERT_TRUE(Magick("-size 400x400 xc:'rgba(0,0,0,0)' -fill red -draw 'circle 200,200 200,60' -depth 8 " + ShellQuote(disc)));
  for (const char* filter : {"lanczos", "bilinear"}) {
    const std::string out = t / filter;
    TProcessResult r = Cli({"-q", "-t", "png", "-o", out, "--resize", "73x73", "--filter", filter, disc});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    TRgbaImage img;
    ASSERT_TRUE(ExternalDecode("pillow", out + "/disc.png", img));
    ASSERT_EQ(Size(img), "73x73");
    int soft = 0;
    for (int y = 0; y < img.h; ++y)
      for (int x = 0; x < img.w; ++x) {
        const uint8_t* p = img.At(x, y);
        if (p[3] == 0) continue;
        soft += p[3] < 255;
        ASSERT_TRUE(p[0] >= 250 && p[1] <= 3 && p[2] <= 3)
            << filter << " at " << x << "," << y << ": " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]) << "," << int(p[3]);
      }
    EXPECT_GT(soft, 20) << filter;
  }
}

// Turns and mirrors give ImageMagick's pixels; the geometry applies to the picture as
// saved (after the turn), and a JPEG turned upright by its orientation tag is resized upright.
TEST(Resize, TurnsAndFlipsAfterTheOrientationRule) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  TTempDir t;
  const std::string src = t / "in/p.png";
  fs::create_directories(t / "in");
  ASSERT_TRUE(Magick("-size 37x23 gradient:red-blue -fill lime -draw 'rectangle 2,3 9,7' -depth 8 " + ShellQuote(src)));
  const struct {
    std::vector<std::string> ours;
    std::string magick;
  } cases[] = {
      {{"--rotate", "90"}, "-rotate 90"},          {{"--rotate", "180"}, "-rotate 180"},
      {{"--rotate", "270"}, "-rotate 270"},        {{"--flip", "h"}, "-flop"},
      {{"--flip", "v"}, "-flip"},                  {{"--rotate", "90", "--flip", "v"}, "-rotate 90 -flip"},
      {{"--resize", "20x", "--rotate", "90"}, "-rotate 90 -filter Lanczos -resize 20x"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.magick);
    const std::string out = t / ("o" + std::to_string(n)), ref = t / ("r" + std::to_string(n++) + ".png");
    std::vector<std::string> args = {"-q", "-t", "png", "-o", out};
    args.insert(args.end(), c.ours.begin(), c.ours.end());
    args.push_back(src);
    TProcessResult r = Cli(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    ASSERT_TRUE(Magick(ShellQuote(src) + " " + c.magick + " " + ShellQuote(ref)));
    TRgbaImage ours, theirs;
    ASSERT_TRUE(ExternalDecode("magick", out + "/p.png", ours));
    ASSERT_TRUE(ExternalDecode("magick", ref, theirs));
    ASSERT_EQ(Size(ours), Size(theirs));
    if (c.ours[0] == "--resize") {
      EXPECT_GE(Psnr(ours, theirs), 40);
    } else {
      EXPECT_EQ(ours.px, theirs.px);
    }
  }

  const std::string sideways = std::string(PV_CORPUS_DIR) + "/jpeg/exif_landscape_6.jpg";  // 450x600, tag 6
  if (!fs::exists(sideways)) GTEST_SKIP() << "corpus not found";
  TProcessResult r = Cli({"-q", "--auto-orient", "--resize", "300x", "--rotate", "180", "-t", "png", "-o", t / "up", sideways});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  TRgbaImage up;
  ASSERT_TRUE(ExternalDecode("magick", t / "up/exif_landscape_6.png", up));
  EXPECT_EQ(Size(up), "300x225");
  // A quarter reduction of a sideways JPEG: decoded at a reduced size, turned, then filtered.
  r = Cli({"-q", "--auto-orient", "--resize", "25%", "-t", "png", "-o", t / "quarter", sideways});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  ASSERT_TRUE(ExternalDecode("magick", t / "quarter/exif_landscape_6.png", up));
  EXPECT_EQ(Size(up), "150x113");
}

TEST(Resize, UsageErrorsAndSizesTooLarge) {
  TTempDir t;
  const std::string out = t / "out";
  WriteFileBytes(t / "a.wbmp", {0, 0, 8, 2, 0xA5, 0x5A});
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--resize", "big"}, "invalid size for --resize: \"big\" is not a size"},
      {{"--resize", "0x10"}, "a side of 0"},
      {{"--resize", "50%%"}, "--resize"},
      {{"--resize", "10x10>>"}, "given twice"},
      {{"--filter", "nearest"}, "invalid filter 'nearest' for --filter: use lanczos, bicubic, bilinear or box"},
      {{"--rotate", "45"}, "invalid turn '45' for --rotate: use 90, 180 or 270"},
      {{"--flip", "x"}, "invalid direction 'x' for --flip: use h (left-right) or v (top-bottom)"},
      {{"--resize"}, "needs a value"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    if (args.size() > 1) args.insert(args.end(), {"-t", "png", "-o", out, t / "a.wbmp"});
    TProcessResult r = Cli(args);
    EXPECT_EQ(r.ExitCode, 2) << c.says;
    EXPECT_NE(r.Err.find(c.says), std::string::npos) << r.Err;
    EXPECT_FALSE(fs::exists(out));
  }
  // A size no picture can have fails the file, and nothing is written.
  TProcessResult r = Cli({"--resize", "999999999x999999999!", "-t", "png", "-o", out, t / "a.wbmp"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err.find("too large"), std::string::npos) << r.Err;
  EXPECT_TRUE(FolderEntries(out).empty());
  // Pixel art stays crisp with the box filter: each pixel becomes a 3x3 block.
  r = Cli({"-q", "--resize", "300%", "--filter", "box", "-t", "wbmp", "-o", t / "art", t / "a.wbmp"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  const TBytes art = ReadFileBytes(t / "art/a.wbmp");
  ASSERT_EQ(art.size(), 4u + 6 * 3);
  EXPECT_EQ(art[2], 24);
  EXPECT_EQ(art[3], 6);
  EXPECT_EQ(art[4], 0xE3);  // 1010 0101 -> 111000111000111111000111 (bit 1 is white)
}

// A JPEG turned on the way to JPEG XL is encoded from its turned pixels: the source's own
// coefficients (stored losslessly when nothing changes) would bring back the unturned picture.
TEST(Resize, TurnedJpegIsNotStoredAsItsSourceCoefficients) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  if (std::system("command -v djxl >/dev/null 2>&1") != 0) GTEST_SKIP() << "djxl is not installed";
  TTempDir t;
  const std::string src = t / "p.jpg";
  ASSERT_TRUE(Magick("-size 40x24 gradient:red-blue -quality 90 " + ShellQuote(src)));
  for (const char* turn : {"0", "90"}) {
    SCOPED_TRACE(turn);
    const std::string out = t / (std::string("o") + turn);
    std::vector<std::string> args = {"-q", "-t", "jxl", "-o", out};
    if (std::string(turn) != "0") args.insert(args.end(), {"--rotate", turn});
    args.push_back(src);
    TProcessResult r = Cli(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const std::string png = out + "/p.png";
    ASSERT_EQ(std::system(("djxl " + ShellQuote(out + "/p.jxl") + " " + ShellQuote(png) + " >/dev/null 2>&1").c_str()), 0);
    TRgbaImage back;
    ASSERT_TRUE(ExternalDecode("magick", png, back));
    EXPECT_EQ(Size(back), std::string(turn) == "0" ? "40x24" : "24x40");
  }
}
