// Files of several images (animations, pages, icon entries) converted by pictavert-cli and
// read back by Pillow and ImageMagick: every image arrives, in order, with its delay, the
// loop count, its own compression and resolution, and its pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tools.h"

namespace fs = std::filesystem;

namespace {
const std::string kCli = PV_CLI_BINARY;

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TProcessResult Cli(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kCli};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

// The sources, made by Pillow:
// - anim.gif: 3 frames of 24 x 16 (the second leaves a transparent hole and is disposed
//   of to the background), delays 100, 200, 300 ms, loop count 2;
// - pages.tif: a 1-bit page in G4 at 200 dpi, an RGB page in LZW at 72 dpi, a 30 x 10
//   grey page in PackBits at 150 dpi;
// - anim.webp: 3 lossless frames of 20 x 12, delays 100, 150, 250 ms, looping for ever;
// - icon.ico: entries of 16, 32 and 48 pixels, each a different picture;
// - wide.png: a 60 x 30 picture.
const char* kMakeSources = R"(
import sys
from PIL import Image, ImageDraw
d = sys.argv[1]
frames = []
for i, c in enumerate([(200, 0, 0), (0, 160, 0), (0, 0, 220)]):
    im = Image.new('RGBA', (24, 16), c + (255,))
    ImageDraw.Draw(im).rectangle([2 + i * 4, 3, 9 + i * 4, 10], fill=(255, 255, 0, 255))
    if i == 1:
        ImageDraw.Draw(im).rectangle([14, 2, 20, 8], fill=(0, 0, 0, 0))
    frames.append(im)
frames[0].save(d + '/anim.gif', save_all=True, append_images=frames[1:], duration=[100, 200, 300],
               loop=2, disposal=[1, 2, 1])
bw = Image.new('1', (64, 48), 1)
ImageDraw.Draw(bw).ellipse([8, 8, 40, 40], fill=0)
rgb = Image.new('RGB', (40, 30))
rgb.putdata([(x * 6, y * 8, (x + y) * 3) for y in range(30) for x in range(40)])
grey = Image.new('L', (30, 10))
grey.putdata([(x * 8 + y) % 256 for y in range(10) for x in range(30)])
bw.save(d + '/p0.tif', compression='group4', dpi=(200, 200))
rgb.save(d + '/p1.tif', compression='tiff_lzw', dpi=(72, 72))
grey.save(d + '/p2.tif', compression='packbits', dpi=(150, 150))
wframes = []
for i in range(3):
    im = Image.new('RGBA', (20, 12), (30 * i, 100, 200 - 40 * i, 255))
    ImageDraw.Draw(im).line([0, i, 19, 11 - i], fill=(255, 255, 255, 255))
    wframes.append(im)
wframes[0].save(d + '/anim.webp', save_all=True, append_images=wframes[1:], duration=[100, 150, 250],
                loop=0, lossless=True)
icons = []
for s in (16, 32, 48):
    im = Image.new('RGBA', (s, s), (0, 0, 0, 0))
    ImageDraw.Draw(im).ellipse([1, 1, s - 2, s - 2], fill=(s * 5, 255 - s * 5, 90, 255))
    icons.append(im)
icons[2].save(d + '/icon.ico', sizes=[(16, 16), (32, 32), (48, 48)], append_images=icons[:2])
Image.new('RGB', (60, 30), (10, 120, 230)).save(d + '/wide.png')
)";

// Describes a file as Pillow reads it: one line per image with its size, its delay, the
// loop count, the TIFF compression and resolution and a digest of its pixels (colours
// counted only where alpha is not 0). Icons list their entries by size.
const char* kDescribe = R"(
import sys, hashlib
from PIL import Image
im = Image.open(sys.argv[1])
def digest(f):
    f = f.convert('RGBA')
    px = bytes(b for p in f.getdata() for b in ((p[0], p[1], p[2], 255) if p[3] else (0, 0, 0, 0)))
    return hashlib.md5(px).hexdigest()[:12]
if im.format == 'ICO':
    for s in sorted(im.ico.sizes()):
        print('%dx%d %s' % (s[0], s[1], digest(im.ico.getimage(s))))
    sys.exit(0)
for i in range(getattr(im, 'n_frames', 1)):
    im.seek(i)
    im.load()
    dpi = im.info.get('dpi')
    print('%dx%d delay=%s loop=%s comp=%s dpi=%s %s' % (im.size[0], im.size[1], im.info.get('duration'),
          im.info.get('loop'), im.info.get('compression'), round(dpi[0]) if dpi else None, digest(im)))
)";

struct TPagesFixture : ::testing::Test {
  TTempDir dir;
  std::string src, out;

  void SetUp() override {
    if (!HavePillow() || !HaveMagick()) GTEST_SKIP() << "Pillow or ImageMagick is missing";
    src = dir.Path() + "/src";
    out = dir.Path() + "/out";
    fs::create_directories(src);
    std::string err;
    ASSERT_TRUE(RunPillow(kMakeSources, {src}, &err)) << err;
    const TProcessResult tiffcp = RunProgram({"/usr/bin/tiffcp", src + "/p0.tif", src + "/p1.tif",
                                              src + "/p2.tif", src + "/pages.tif"});
    if (tiffcp.ExitCode != 0) GTEST_SKIP() << "tiffcp is missing";
  }

  // Pillow's lines for a file; empty when it cannot read it.
  std::vector<std::string> Describe(const std::string& file) {
    std::vector<uint8_t> raw;
    if (!CaptureCommand(std::string(kPython) + " -c " + ShellQuote(std::string("from PIL import Image\n") + kDescribe) +
                            " " + ShellQuote(file),
                        raw))
      return {};
    std::vector<std::string> lines;
    std::istringstream in(std::string(raw.begin(), raw.end()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // ImageMagick's list of the images in a file: each image's own size.
  std::vector<std::string> MagickSizes(const std::string& file) {
    std::vector<uint8_t> raw;
    if (!CaptureCommand("/usr/bin/identify -format '%wx%h\\n' " + ShellQuote(file), raw)) return {};
    std::vector<std::string> sizes;
    std::istringstream in(std::string(raw.begin(), raw.end()));
    for (std::string line; std::getline(in, line);) sizes.push_back(line);
    return sizes;
  }
};

// Only the fields a row compares: "size", "delay", "loop", "comp", "dpi", "pixels".
std::string Field(const std::string& line, const std::string& name) {
  std::istringstream in(line);
  std::string word;
  int i = 0;
  while (in >> word) {
    if (name == "size" && i == 0) return word;
    if (name == "pixels" && in.peek() == EOF) return word;
    if (word.rfind(name + "=", 0) == 0) return word.substr(name.size() + 1);
    ++i;
  }
  return "";
}

TEST_F(TPagesFixture, EveryImageReachesTargetsOfSeveralImages) {
  struct TCase {
    const char* source;
    const char* target;
    std::vector<std::string> set;     // --set settings
    std::vector<std::string> same;    // fields each image keeps from the source's image
    std::map<std::string, std::vector<std::string>> expect;  // fields the output's images have
  };
  const std::vector<TCase> cases = {
      {"anim.gif", "gif", {}, {"size", "delay", "loop", "pixels"}, {}},
      {"anim.gif", "tif", {}, {"size", "pixels"}, {}},
      {"anim.gif", "webp", {"WebpLossless=yes"}, {"size", "delay", "pixels"}, {{"loop", {"2", "2", "2"}}}},
      {"pages.tif", "tif", {}, {"size", "comp", "dpi", "pixels"}, {}},
      // Pillow shows GIF frames on the logical screen, which holds the largest page.
      {"pages.tif", "gif", {}, {}, {{"size", {"64x48", "64x48", "64x48"}}}},
      {"anim.webp", "webp", {"WebpLossless=yes"}, {"size", "delay", "loop", "pixels"}, {}},
      {"anim.webp", "gif", {}, {"size", "delay", "pixels"}, {{"loop", {"0", "0", "0"}}}},
      {"anim.webp", "tif", {}, {"size", "pixels"}, {}},
      {"icon.ico", "ico", {}, {"size", "pixels"}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> ." + c.target);
    std::vector<std::string> args = {"-t", c.target, "-o", out, "-e", "overwrite", "-q"};
    for (const std::string& s : c.set) args.insert(args.end(), {"--set", s});
    args.push_back(src + "/" + c.source);
    const TProcessResult r = Cli(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    const std::string stem = fs::path(c.source).stem().string();
    const std::string output = out + "/" + stem + "." + c.target;
    const std::vector<std::string> from = Describe(src + "/" + c.source);
    const std::vector<std::string> to = Describe(output);
    ASSERT_EQ(from.size(), 3u);
    ASSERT_EQ(to.size(), from.size());
    // ImageMagick finds every image at its own size (a GIF frame's, not the screen's).
    std::vector<std::string> sizes;
    for (const std::string& line : from) sizes.push_back(Field(line, "size"));
    EXPECT_EQ(MagickSizes(output), sizes);
    for (size_t i = 0; i < from.size(); ++i) {
      SCOPED_TRACE("image " + std::to_string(i) + ": " + from[i] + " / " + to[i]);
      for (const std::string& f : c.same) EXPECT_EQ(Field(to[i], f), Field(from[i], f)) << f;
      for (const auto& [f, values] : c.expect) EXPECT_EQ(Field(to[i], f), values[i]) << f;
    }
  }
}

TEST_F(TPagesFixture, TargetsOfOneImageTakeTheChosenImageOrEveryImage) {
  const std::vector<std::string> frames = Describe(src + "/pages.tif");
  ASSERT_EQ(frames.size(), 3u);
  // Without --all-images: the image the index chooses, and the line says which.
  TProcessResult r = Cli({"-t", "png", "-o", out, "--set", "TiffImageIndex=1", src + "/pages.tif"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_TRUE(Contains(r.Out + r.Err, "(image 2 of 3)")) << r.Out << r.Err;
  EXPECT_EQ(FolderEntries(out), std::vector<std::string>({"pages.png"}));
  EXPECT_EQ(Field(Describe(out + "/pages.png")[0], "pixels"), Field(frames[1], "pixels"));

  // With it: every image, numbered from 0, each under the existing-file rule (the taken
  // name is renamed, the others are written as they are).
  fs::remove_all(out);
  fs::create_directories(out);
  WriteFileBytes(out + "/pages-1.png", {'o', 'l', 'd'});
  r = Cli({"-t", "png", "-o", out, "-e", "rename", "--all-images", "-j", "2", src + "/pages.tif"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(FolderEntries(out),
            std::vector<std::string>({"Rename_pages-1.png", "pages-0.png", "pages-1.png", "pages-2.png"}));
  EXPECT_EQ(ReadFileBytes(out + "/pages-1.png"), TBytes({'o', 'l', 'd'}));
  const char* written[] = {"pages-0.png", "Rename_pages-1.png", "pages-2.png"};
  for (int i = 0; i < 3; ++i) {
    const std::vector<std::string> d = Describe(out + "/" + written[i]);
    ASSERT_EQ(d.size(), 1u) << written[i];
    EXPECT_EQ(Field(d[0], "pixels"), Field(frames[static_cast<size_t>(i)], "pixels")) << written[i];
  }

  // A source of one image is written under its own name, --all-images or not.
  r = Cli({"-t", "bmp", "-o", out, "--all-images", src + "/wide.png"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_TRUE(fs::exists(out + "/wide.bmp"));
}

TEST_F(TPagesFixture, APageThatCannotBeReadFailsTheWholeFile) {
  // The third directory's compression becomes one no reader knows.
  std::string err;
  ASSERT_TRUE(RunPillow(R"(
import sys, struct
b = bytearray(open(sys.argv[1], 'rb').read())
e = '<' if b[:2] == b'II' else '>'
ifd = struct.unpack(e + 'I', b[4:8])[0]
for page in range(3):
    n = struct.unpack(e + 'H', b[ifd:ifd + 2])[0]
    if page == 2:
        for k in range(n):
            at = ifd + 2 + 12 * k
            if struct.unpack(e + 'H', b[at:at + 2])[0] == 259:
                b[at + 8:at + 10] = struct.pack(e + 'H', 9999)
    ifd = struct.unpack(e + 'I', b[ifd + 2 + 12 * n:ifd + 6 + 12 * n])[0]
open(sys.argv[2], 'wb').write(b)
)",
                        {src + "/pages.tif", src + "/bad.tif"}, &err))
      << err;
  fs::create_directories(out);
  WriteFileBytes(out + "/bad.tif", {'o', 'l', 'd'});
  const TProcessResult r = Cli({"-t", "tif", "-o", out, "-e", "overwrite", src + "/bad.tif"});
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_TRUE(Contains(r.Out + r.Err, "image 2")) << r.Out << r.Err;
  // The existing file stays as it was and no work file is left behind.
  EXPECT_EQ(FolderEntries(out), std::vector<std::string>({"bad.tif"}));
  EXPECT_EQ(ReadFileBytes(out + "/bad.tif"), TBytes({'o', 'l', 'd'}));
}

TEST_F(TPagesFixture, APictureBecomesAnIconOfTheUsualSizesFittedNotStretched) {
  const TProcessResult r = Cli({"-t", "ico", "-o", out, src + "/wide.png"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  const std::vector<std::string> entries = Describe(out + "/wide.ico");
  std::vector<std::string> sizes;
  for (const std::string& e : entries) sizes.push_back(Field(e, "size"));
  EXPECT_EQ(sizes, std::vector<std::string>({"16x16", "24x24", "32x32", "48x48", "64x64", "256x256"}));
  // The 60 x 30 picture fills the middle half of each square; above and below it is clear.
  std::string err;
  ASSERT_TRUE(RunPillow(R"(
import sys
im = Image.open(sys.argv[1])
for s in sorted(im.ico.sizes()):
    e = im.ico.getimage(s).convert('RGBA')
    n = s[0]
    top, mid, low = e.getpixel((n // 2, n // 4 - 1)), e.getpixel((n // 2, n // 2)), e.getpixel((n // 2, n * 3 // 4))
    assert top[3] == 0 and low[3] == 0, (s, top, low)
    assert mid == (10, 120, 230, 255), (s, mid)
)",
                        {out + "/wide.ico"}, &err))
      << err;
}
}  // namespace
