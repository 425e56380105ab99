// A file converted in a run comes out as it does when converted alone: nothing the reader
// of an earlier file left in the parameter record may change its pixels, transparency or
// geometry. Pairs of tricky sources, in both orders, go through pictavert-cli to every
// built target; each output is decoded and compared with the output of the file alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "formats/lzw/lzw.h"
#include "imageio/imageio.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tools.h"

namespace fs = std::filesystem;

namespace {
const std::string kCli = PV_CLI_BINARY;

// Sources that leave something behind in the record: a transparent colour, a frame
// offset, a grey or CMYK colour space, one bit a pixel, a palette, 16 bits a sample. Made
// by ImageMagick.
const struct {
  const char* name;
  std::vector<std::string> make;  // ImageMagick arguments before the output name
} kSources[] = {
    {"transparent.gif", {"-size", "8x6", "xc:red", "-fill", "blue", "-draw", "rectangle 2,1 5,4", "-transparent", "blue"}},
    {"offset.gif", {"-size", "6x4", "xc:green", "-repage", "10x8+3+2"}},
    {"gray.jpg", {"-size", "8x6", "gradient:white-black", "-colorspace", "Gray", "-type", "Grayscale"}},
    {"cmyk.jpg", {"-size", "8x6", "gradient:yellow-blue", "-colorspace", "CMYK"}},
    {"bilevel.png", {"-size", "8x6", "xc:white", "-fill", "black", "-draw", "rectangle 0,0 3,5", "-type", "Bilevel"}},
    {"palette.bmp", {"-size", "8x6", "gradient:red-green", "-colors", "5", "-type", "Palette", "-compress", "None"}},
    {"deep.png", {"-size", "8x6", "gradient:red-blue", "-depth", "16"}},
    {"photo.png", {"-size", "9x7", "gradient:orange-purple", "-type", "TrueColor"}},
};
const char* kTargets[] = {"bmp", "gif", "jpg", "png", "wbmp"};

// An output as our own reader decodes it: size, then every pixel's colour and alpha.
std::vector<int> Decode(const std::string& file) {
  TImageIO io;
  io.LoadFromFile(file);
  if (io.Aborted) return {-1};
  TPvBitmap& img = *io.Image();
  std::vector<int> v = {img.Width(), img.Height(), img.HasAlphaChannel()};
  for (int32_t y = 0; y < img.Height(); ++y) {
    for (int32_t x = 0; x < img.Width(); ++x) {
      const TPvRGB c = img.GetPixel(x, y);
      v.insert(v.end(), {c.r, c.g, c.b});
      if (img.HasAlphaChannel()) v.push_back(img.AlphaAt(x, y));
    }
  }
  return v;
}

std::string Stem(const std::string& name) { return name.substr(0, name.find('.')); }
}  // namespace

TEST(AsIfAlone, EveryPairInBothOrdersToEveryTarget) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  PvInstallLzwCoders();
  TTempDir t;
  for (const auto& s : kSources) {
    std::vector<std::string> argv = {kMagick};
    argv.insert(argv.end(), s.make.begin(), s.make.end());
    argv.push_back(t / ("in/" + std::string(s.name)));
    fs::create_directories(t / "in");
    TProcessResult r = RunProgram(argv);
    ASSERT_EQ(r.ExitCode, 0) << s.name << ": " << r.Err;
  }
  int compared = 0;
#ifdef PV_SANITIZED
  // Every other target under the sanitizers, where each run of the program is slow.
  constexpr size_t kTargetStep = 2;
#else
  constexpr size_t kTargetStep = 1;
#endif
  for (size_t ti = 0; ti < std::size(kTargets); ti += kTargetStep) {
    const char* target = kTargets[ti];
    // Each source alone.
    std::map<std::string, std::vector<int>> alone;
    bool built = true;
    for (const auto& s : kSources) {
      const std::string out = t / (std::string("alone/") + target);
      TProcessResult r = RunProgram({kCli, "-e", "overwrite", "-t", target, "-o", out, t / ("in/" + std::string(s.name))});
      if (r.Err.find("cannot write ." + std::string(target)) != std::string::npos) {
        built = false;
        break;
      }
      ASSERT_EQ(r.ExitCode, 0) << s.name << " -> " << target << ": " << r.Err;
      alone[s.name] = Decode(out + "/" + Stem(s.name) + "." + target);
      ASSERT_NE(alone[s.name], std::vector<int>{-1}) << s.name << " -> " << target;
    }
    if (!built) continue;
    // Every ordered pair: the second file after the first, and the first before it.
    for (const auto& a : kSources) {
      for (const auto& b : kSources) {
        if (&a == &b) continue;
        const std::string out = t / (std::string("pair/") + target);
        TProcessResult r = RunProgram({kCli, "-e", "overwrite", "-t", target, "-o", out,
                                       t / ("in/" + std::string(a.name)), t / ("in/" + std::string(b.name))});
        ASSERT_EQ(r.ExitCode, 0) << a.name << ", " << b.name << " -> " << target << ": " << r.Err;
        for (const char* name : {a.name, b.name}) {
          EXPECT_EQ(Decode(out + "/" + Stem(name) + "." + target), alone[name])
              << name << " in the list " << a.name << ", " << b.name << " -> " << target;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 0) << "no target is built";
}
