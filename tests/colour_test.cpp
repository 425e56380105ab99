// Colour profiles through pictavert-cli: profiles travel byte for byte into targets that hold
// one, pictures are made sRGB for the others, CMYK becomes sRGB through its press profile.
// Oracles: Little CMS's own jpgicc, exiftool for the profiles, Pillow for the pixels;
// ImageMagick makes the fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/interop.h"
#include "tests/support/process.h"
#include "tests/support/tools.h"

namespace fs = std::filesystem;

namespace {
const std::string kCli = PV_CLI_BINARY;
const char* const kJpgicc = "/usr/bin/jpgicc";
const char* const kExiftool = "/usr/bin/exiftool";
const char* const kSrgb = "/usr/share/color/icc/colord/sRGB.icc";
const char* const kAdobeRgb = "/usr/share/color/icc/colord/AdobeRGB1998.icc";
const char* const kPressCmyk = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

TProcessResult Cli(std::vector<std::string> args) {
  args.insert(args.begin(), kCli);
  return RunProgram(args);
}

// Skips the test unless every tool and profile is installed.
#define NEED(path)                                                         \
  do {                                                                     \
    if (!fs::exists(path)) {                                               \
      GTEST_SKIP() << path << " is not installed";                         \
    }                                                                      \
  } while (0)

// The source picture: a photo-like PNG taken as sRGB, then in the profile's colours
// (ImageMagick converts the numbers to the profile's and embeds it).
std::string Fixture(const TTempDir& t, const std::string& name, const std::string& profile) {
  const std::string png = t / "plain.png";
  if (!fs::exists(png)) {
    EXPECT_TRUE(WritePngWithPillow(PhotoLikePicture(96, 64, false), png, false));
  }
  const std::string out = t / name;
  std::vector<uint8_t> ignored;
  EXPECT_TRUE(CaptureCommand(std::string(kMagick) + " " + ShellQuote(png) + " -profile " + ShellQuote(kSrgb) + " -profile " + ShellQuote(profile) +
                                 " -quality 95 " + ShellQuote(out),
                             ignored));
  return out;
}

// The embedded profiles as exiftool extracts them (empty where there is none), with one run
// of exiftool for all the files.
std::vector<std::vector<uint8_t>> ProfilesOf(const std::vector<std::string>& files) {
  std::string cmd = std::string(kExiftool) + " -q -b -icc_profile -w! %d%f.%e.icc";
  for (const std::string& f : files) cmd += " " + ShellQuote(f);
  std::vector<uint8_t> ignored;
  CaptureCommand(cmd, ignored);
  std::vector<std::vector<uint8_t>> out;
  for (const std::string& f : files) {
    const std::string icc = f + ".icc";
    out.push_back(fs::exists(icc) ? ReadFileBytes(icc) : std::vector<uint8_t>());
    fs::remove(icc);
  }
  return out;
}
std::vector<uint8_t> ProfileOf(const std::string& file) { return ProfilesOf({file})[0]; }

// What jpgicc makes of a JPEG: its colours in sRGB (input profile: the embedded one, else
// inputProfile), decoded by Pillow.
TRgbaImage JpgiccSrgb(const TTempDir& t, const std::string& jpeg, const std::string& inputProfile = "") {
  const std::string out = t / (fs::path(jpeg).stem().string() + ".jpgicc.jpg");
  std::vector<std::string> argv = {kJpgicc, "-q", "100"};
  if (!inputProfile.empty()) argv.push_back("-i" + inputProfile);
  argv.insert(argv.end(), {jpeg, out});
  EXPECT_EQ(RunProgram(argv).ExitCode, 0) << jpeg;
  TRgbaImage img;
  std::string err;
  EXPECT_TRUE(ExternalDecode("pillow", out, img, &err)) << err;
  return img;
}

TRgbaImage Decoded(const std::string& file) {
  TRgbaImage img;
  std::string err;
  EXPECT_TRUE(ExternalDecode("pillow", file, img, &err)) << file << ": " << err;
  return img;
}

// Mean absolute difference of the red, green and blue samples (1000 when sizes differ).
double MeanDiff(const TRgbaImage& a, const TRgbaImage& b) {
  if (a.w != b.w || a.h != b.h || a.w == 0) return 1000;
  double sum = 0;
  for (size_t i = 0; i < a.px.size(); ++i)
    if (i % 4 != 3) sum += std::abs(int(a.px[i]) - int(b.px[i]));
  return sum / (double(a.w) * a.h * 3);
}
}  // namespace

// CMYK JPEGs with a press profile, and without one (then the default press profile reads
// them), come out as jpgicc makes them sRGB; converted by two jobs at once, sharing the
// cached transform.
TEST(Colour, CmykJpegBecomesSrgbThroughItsPressProfile) {
  NEED(kJpgicc);
  NEED(kSrgb);
  NEED(kPressCmyk);
  if (!HaveMagick() || !HavePillow()) GTEST_SKIP() << "ImageMagick and Pillow needed";
  TTempDir t;
  const std::string withProfile = Fixture(t, "press.jpg", kPressCmyk);
  // The same inks without their profile: the reader falls back to the default one.
  std::vector<uint8_t> ignored;
  ASSERT_TRUE(CaptureCommand(std::string(kMagick) + " " + ShellQuote(withProfile) + " -strip " +
                                 ShellQuote(t / "bare.jpg"),
                             ignored));
  ASSERT_TRUE(ProfileOf(t / "bare.jpg").empty());
  TProcessResult r = Cli({"-q", "-j", "2", "-t", "png", "-o", t / "out", withProfile, t / "bare.jpg"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  const struct {
    const char* out;
    TRgbaImage want;
  } cases[] = {
      {"press.png", JpgiccSrgb(t, withProfile)},
      {"bare.png", JpgiccSrgb(t, t / "bare.jpg", kPressCmyk)},
  };
  for (const auto& c : cases) {
    const TRgbaImage got = Decoded(t / (std::string("out/") + c.out));
    EXPECT_LT(MeanDiff(got, c.want), 3.0) << c.out;
    // An RGB picture carries no CMYK profile.
    EXPECT_TRUE(ProfileOf(t / (std::string("out/") + c.out)).empty()) << c.out;
  }
  // The plain formula is far off: the test would catch a reader that ignored the profile.
  const TRgbaImage plain = Decoded(withProfile);  // Pillow's formula
  EXPECT_GT(MeanDiff(plain, cases[0].want), 6.0);
}

// An Adobe RGB photo: into BMP (no profile there) its pixels become sRGB as jpgicc makes
// them; into PNG its pixels and profile stay as they are, unless --colour srgb asks for sRGB.
TEST(Colour, AdobeRgbPhotoByTarget) {
  NEED(kJpgicc);
  NEED(kAdobeRgb);
  NEED(kSrgb);
  NEED(kExiftool);
  if (!HaveMagick() || !HavePillow()) GTEST_SKIP() << "ImageMagick and Pillow needed";
  TTempDir t;
  const std::string photo = Fixture(t, "adobe.jpg", kAdobeRgb);
  const std::vector<uint8_t> profile = ProfileOf(photo);
  ASSERT_FALSE(profile.empty());
  const TRgbaImage asSrgb = JpgiccSrgb(t, photo);
  const TRgbaImage asStored = Decoded(photo);
  ASSERT_GT(MeanDiff(asSrgb, asStored), 3.0);  // the two readings differ enough to tell apart

  ASSERT_EQ(Cli({"-q", "-t", "bmp", "-o", t / "bmp", photo}).ExitCode, 0);
  EXPECT_LT(MeanDiff(Decoded(t / "bmp/adobe.bmp"), asSrgb), 2.0);

  ASSERT_EQ(Cli({"-q", "-t", "png", "-o", t / "png", photo}).ExitCode, 0);
  EXPECT_EQ(MaxChannelDiff(Decoded(t / "png/adobe.png"), asStored, false), 0);
  EXPECT_EQ(ProfileOf(t / "png/adobe.png"), profile);

  ASSERT_EQ(Cli({"-q", "--colour", "srgb", "-t", "png", "-o", t / "srgb", photo}).ExitCode, 0);
  EXPECT_LT(MeanDiff(Decoded(t / "srgb/adobe.png"), asSrgb), 2.0);
  EXPECT_TRUE(ProfileOf(t / "srgb/adobe.png").empty());
}

// The profile travels byte for byte from every kind of source that holds one into every
// target that holds one, and into none of the others.
TEST(Colour, ProfileTravelsBetweenFormats) {
  NEED(kAdobeRgb);
  NEED(kSrgb);
  NEED(kExiftool);
  if (!HaveMagick() || !HavePillow()) GTEST_SKIP() << "ImageMagick and Pillow needed";
  TTempDir t;
  // Sources: ImageMagick writes JPEG, PNG, TIFF and version 5 BMP with the profile; our
  // own writer the JP2 (ImageMagick's puts no profile there).
  std::vector<std::string> sources;
  for (const char* name : {"s_jpg.jpg", "s_png.png", "s_tif.tif", "s_bmp.bmp"})
    sources.push_back(Fixture(t, name, kAdobeRgb));
  ASSERT_EQ(Cli({"-q", "-t", "jp2", "-o", t.Path(), t / "s_png.png"}).ExitCode, 0);
  sources.push_back(t / "s_png.jp2");
  const std::vector<uint8_t> profile = ProfileOf(sources[0]);
  ASSERT_FALSE(profile.empty());
  const std::vector<std::vector<uint8_t>> read = ProfilesOf(sources);
  for (size_t i = 0; i < sources.size(); ++i) ASSERT_EQ(read[i], profile) << sources[i];

  const struct {
    const char* target;
    bool holds;
  } targets[] = {{"jpg", true}, {"png", true},  {"tif", true},  {"jp2", true},
                 {"webp", true}, {"bmp", false}, {"gif", false}, {"ppm", false}};
  std::vector<std::string> outputs;
  std::vector<bool> holds;
  for (const auto& target : targets) {
    const std::string out = t / (std::string("to_") + target.target);
    std::vector<std::string> args = {"-q", "-e", "rename", "-t", target.target, "-o", out};
    args.insert(args.end(), sources.begin(), sources.end());
    ASSERT_EQ(Cli(args).ExitCode, 0) << target.target;
    EXPECT_EQ(FolderEntries(out).size(), sources.size()) << target.target;
    for (const std::string& name : FolderEntries(out)) {
      outputs.push_back(out + "/" + name);
      holds.push_back(target.holds);
    }
  }
  const std::vector<std::vector<uint8_t>> got = ProfilesOf(outputs);
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (holds[i]) EXPECT_EQ(got[i], profile) << outputs[i];
    else EXPECT_TRUE(got[i].empty()) << outputs[i];
  }
}

// A damaged profile is dropped with a note on the file's line; the picture is still converted.
TEST(Colour, DamagedProfileIsIgnoredWithANote) {
  NEED(kAdobeRgb);
  NEED(kSrgb);
  NEED(kExiftool);
  if (!HaveMagick() || !HavePillow()) GTEST_SKIP() << "ImageMagick and Pillow needed";
  TTempDir t;
  TBytes jpeg = ReadFileBytes(Fixture(t, "adobe.jpg", kAdobeRgb));
  // The profile's signature ("acsp", 36 bytes into the profile) spoilt in the APP2 chunk.
  const std::string tag = "ICC_PROFILE";
  auto at = std::search(jpeg.begin(), jpeg.end(), tag.begin(), tag.end());
  ASSERT_NE(at, jpeg.end());
  const size_t signature = static_cast<size_t>(at - jpeg.begin()) + 14 + 36;
  ASSERT_EQ(std::string(jpeg.begin() + signature, jpeg.begin() + signature + 4), "acsp");
  jpeg[signature] = 'x';
  WriteFileBytes(t / "damaged.jpg", jpeg);
  for (const char* target : {"png", "bmp"}) {
    TProcessResult r = Cli({"-t", target, "-o", t / target, t / "damaged.jpg"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(r.Err.find("(damaged colour profile ignored)"), std::string::npos) << r.Err;
    const std::string out = t / (std::string(target) + "/damaged." + target);
    EXPECT_TRUE(ProfileOf(out).empty());
    // The numbers are kept as they are: nothing says what else they would mean.
    EXPECT_EQ(MaxChannelDiff(Decoded(out), Decoded(t / "damaged.jpg"), false), 0) << target;
  }
}
