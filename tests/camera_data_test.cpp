// Camera data and the orientation rule through pictavert-cli: sources tagged by exiftool,
// outputs read back by exiftool (the tags) and Pillow or ImageMagick (the pixels as stored,
// never turned by the decoder), the upright reference made by ImageMagick's -auto-orient.
#include <gtest/gtest.h>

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
constexpr const char* kExiftool = "/usr/bin/exiftool";

TProcessResult Cli(std::vector<std::string> args) {
  args.insert(args.begin(), kCli);
  return RunProgram(args);
}

bool Shell(const std::string& cmd) {
  std::vector<uint8_t> out;
  return CaptureCommand(cmd, out);
}

// The value exiftool -j -n prints for a tag ("200", "\"TestCam\"", "\"200 0\""); empty
// when the file has no such tag.
std::string TagValue(const std::string& json, const std::string& tag) {
  const std::string key = "\"" + tag + "\": ";
  const size_t at = json.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return json.substr(from, json.find_first_of(",\n}", from) - from);
}

// exiftool's JSON for the files (words for the shell, already quoted).
std::string ExifJson(const std::string& files, const std::string& tags) {
  std::vector<uint8_t> out;
  CaptureCommand(std::string(kExiftool) + " -j -n " + tags + " " + files, out);
  return std::string(out.begin(), out.end());
}

// The colours at the centres of the picture's four quarters, as near as a lossy codec or
// a palette allows.
void ExpectSameQuarters(const TRgbaImage& got, const TRgbaImage& want, const std::string& what) {
  ASSERT_EQ(got.w, want.w) << what;
  ASSERT_EQ(got.h, want.h) << what;
  for (const auto& [fx, fy] : {std::pair{1, 1}, std::pair{3, 1}, std::pair{1, 3}, std::pair{3, 3}}) {
    const uint8_t* g = got.At(got.w * fx / 4, got.h * fy / 4);
    const uint8_t* w = want.At(want.w * fx / 4, want.h * fy / 4);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(g[c], w[c], 48) << what << " quarter " << fx << "," << fy;
  }
}

bool HaveTools() { return HaveProgram(kExiftool) && HaveMagick() && HavePillow(); }

// The fixtures: a 40 x 20 picture of four coloured quarters stored sideways (orientation 6:
// shown turned a quarter clockwise), as JPEG, TIFF (the TIFF's own orientation tag) and PNG
// (an eXIf chunk), each with make, ISO 200 (one value), a lens model the program does not
// interpret, and a GPS position; a TIFF with its orientation tag alone; and the JPEG as
// ImageMagick converts it to PNG (its eXIf chunk after the image data).
bool MakeSources(const TTempDir& t) {
  const std::string m = kMagick;
  const std::string tags = std::string(kExiftool) +
                           " -q -overwrite_original -Make=TestCam -Model=M1 -ISO=200 -Orientation#=6"
                           " -GPSLatitude=48.8584 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E"
                           " -LensModel=Lens50 ";
  fs::create_directories(t / "src");
  return Shell(m + " -size 20x10 xc:red -size 20x10 xc:lime +append \\( -size 20x10 xc:blue -size 20x10 xc:white"
                   " +append \\) -append -type TrueColor " + ShellQuote(t / "stored.png")) &&
         Shell(m + " " + ShellQuote(t / "stored.png") + " -quality 95 " + ShellQuote(t / "src/q.jpg")) &&
         Shell(m + " " + ShellQuote(t / "stored.png") + " -compress none " + ShellQuote(t / "src/q.tif")) &&
         Shell(m + " " + ShellQuote(t / "stored.png") + " " + ShellQuote(t / "src/q.png")) &&
         Shell(m + " " + ShellQuote(t / "stored.png") + " -orient RightTop -compress none " +
               ShellQuote(t / "src/plain.tif")) &&
         Shell(tags + ShellQuote(t / "src/q.jpg") + " " + ShellQuote(t / "src/q.tif") + " " +
               ShellQuote(t / "src/q.png")) &&
         Shell(m + " " + ShellQuote(t / "src/q.jpg") + " -auto-orient " + ShellQuote(t / "upright.png")) &&
         Shell(m + " " + ShellQuote(t / "src/q.jpg") + " " + ShellQuote(t / "src/im.png"));
}

// One table: each source kind to each kind of target, with the default rule and the two
// flags. Targets that record an orientation (JPEG, TIFF) keep the stored pixels and the
// tag; the others get the picture upright and orientation 1 in the camera data they carry.
TEST(CameraData, TravelsAndTheOrientationRuleHolds) {
  if (!HaveTools()) GTEST_SKIP() << "exiftool, ImageMagick or Pillow missing";
  TTempDir t;
  ASSERT_TRUE(MakeSources(t));
  TRgbaImage stored, upright;
  ASSERT_TRUE(ExternalDecode("pillow", t / "stored.png", stored));
  ASSERT_TRUE(ExternalDecode("pillow", t / "upright.png", upright));
  ASSERT_EQ(upright.w, 20);  // the reference really is turned

  struct TCase {
    const char* Source;
    const char* Target;
    const char* Flag;  // "" for the default rule
    bool Upright;
    int Orientation;  // the written tag; 0: none
    bool Camera;      // make, ISO, lens and GPS expected
  } cases[] = {
      {"q.jpg", "png", "", true, 1, true},
      {"q.jpg", "tif", "", false, 6, true},
      {"q.jpg", "jpg", "--auto-orient", true, 1, true},
      {"q.jpg", "png", "--keep-orientation", false, 6, true},
      {"q.jpg", "webp", "", true, 1, true},
      {"q.jpg", "gif", "", true, 0, false},
      {"q.tif", "jpg", "", false, 6, true},
      {"q.tif", "png", "", true, 1, true},
      {"q.tif", "tif", "", false, 6, true},
      {"q.png", "tif", "", false, 6, true},
      {"q.png", "jpg", "--auto-orient", true, 1, true},
      {"q.png", "bmp", "--keep-orientation", false, 0, false},
      // A TIFF's own orientation tag, without camera data.
      {"plain.tif", "jpg", "", false, 6, false},
      {"plain.tif", "gif", "", true, 0, false},
      {"im.png", "jpg", "", false, 6, true},
  };
  // Every conversion first, then one exiftool and one Pillow process for all the outputs.
  std::vector<std::string> files, pillowFiles;
  int n = 0;
  for (const TCase& c : cases) {
    const std::string out = t / ("out" + std::to_string(n++));
    std::vector<std::string> args = {"-q", "-t", c.Target, "-o", out, t / ("src/" + std::string(c.Source))};
    if (*c.Flag) args.insert(args.begin(), c.Flag);
    const TProcessResult r = Cli(args);
    ASSERT_EQ(r.ExitCode, 0) << c.Source << " -> " << c.Target << ": " << r.Err;
    const std::string source = c.Source;
    files.push_back(out + "/" + source.substr(0, source.find('.')) + "." + c.Target);
    if (std::string(c.Target) != "tif") pillowFiles.push_back(files.back());
  }
  std::string all;
  for (const std::string& f : files) all += " " + ShellQuote(f);
  const std::string json = ExifJson(all, "-EXIF:Orientation -EXIF:ISO -EXIF:Make -GPSLatitude -GPSLongitude -LensModel");
  const std::vector<TRgbaImage> decoded = DecodeAllWithPillow(pillowFiles);
  ASSERT_EQ(decoded.size(), pillowFiles.size());

  size_t nextPillow = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const TCase& c = cases[i];
    const std::string what = std::string(c.Source) + " -> " + c.Target + " " + c.Flag;
    // Pillow decodes TIFF through libtiff's RGBA reader, which turns the picture by its
    // orientation tag: ImageMagick gives the stored pixels there.
    TRgbaImage got;
    if (std::string(c.Target) == "tif") ASSERT_TRUE(ExternalDecode("magick", files[i], got)) << what;
    else got = decoded[nextPillow++];
    ExpectSameQuarters(got, c.Upright ? upright : stored, what);

    // This file's object of exiftool's list.
    const size_t from = json.find("\"SourceFile\": \"" + files[i] + "\"");
    ASSERT_NE(from, std::string::npos) << what << "\n" << json;
    const std::string tags = json.substr(from, json.find("\"SourceFile\"", from + 1) - from);
    EXPECT_EQ(TagValue(tags, "Orientation"), c.Orientation ? std::to_string(c.Orientation) : "")
        << what << "\n" << tags;
    if (!c.Camera) {
      EXPECT_EQ(TagValue(tags, "ISO"), "") << what;
      continue;
    }
    EXPECT_EQ(TagValue(tags, "ISO"), "200") << what << "\n" << tags;  // one value, not "200 0"
    EXPECT_EQ(TagValue(tags, "Make"), "\"TestCam\"") << what;
    EXPECT_EQ(TagValue(tags, "LensModel"), "\"Lens50\"") << what;
    EXPECT_NEAR(std::atof(TagValue(tags, "GPSLatitude").c_str()), 48.8584, 1e-4) << what << "\n" << tags;
    EXPECT_NEAR(std::atof(TagValue(tags, "GPSLongitude").c_str()), 2.2945, 1e-4) << what;
  }
}

// A camera's maker note (a Nikon one, which carries its own TIFF header and so survives
// moving) goes into a TIFF file and from there back into a JPEG, readable all the way.
TEST(CameraData, MakerNoteTravelsThroughTiff) {
  const std::string photo = std::string(PV_CORPUS_DIR) + "/jpeg/exif_DSCN0010.jpg";
  if (!fs::exists(photo)) GTEST_SKIP() << "corpus not found";
  if (!HaveProgram(kExiftool)) GTEST_SKIP() << "exiftool missing";
  TTempDir t;
  ASSERT_EQ(Cli({"-q", "-t", "tif", "-o", t / "tif", photo}).ExitCode, 0);
  ASSERT_EQ(Cli({"-q", "-t", "jpg", "-o", t / "jpg", t / "tif/exif_DSCN0010.tif"}).ExitCode, 0);
  const std::string tags = "-Nikon:Quality -Nikon:WhiteBalance -EXIF:ISO -GPSLatitude";
  const std::string want = ExifJson(ShellQuote(photo), tags);
  for (const std::string& file : {t / "tif/exif_DSCN0010.tif", t / "jpg/exif_DSCN0010.jpg"}) {
    const std::string got = ExifJson(ShellQuote(file), tags);
    for (const char* tag : {"Quality", "WhiteBalance", "ISO", "GPSLatitude"})
      EXPECT_EQ(TagValue(got, tag), TagValue(want, tag)) << file << " " << tag << "\n" << got;
  }
  EXPECT_NE(TagValue(want, "Quality"), "");
}

}  // namespace
