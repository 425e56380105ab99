// 16-bit colour through pictavert-cli: sources written by ImageMagick and the AVIF, HEIF and
// JPEG XL tools, converted and read back with ImageMagick at 16 bits a sample.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tools.h"

namespace fs = std::filesystem;

namespace {
const std::string kCli = PV_CLI_BINARY;
constexpr int kW = 37, kH = 23;

TProcessResult Cli(std::vector<std::string> args) {
  args.insert(args.begin(), kCli);
  return RunProgram(args);
}

bool Shell(const std::string& cmd) {
  std::vector<uint8_t> out;
  return CaptureCommand(cmd, out);
}

// The file's red, green, blue and alpha samples at 16 bits (big-endian words turned into
// numbers), as ImageMagick decodes them (a JPEG XL file through djxl's 16-bit PNG); empty
// when it cannot.
std::vector<uint16_t> Decode16(const std::string& file) {
  std::string from = file;
  if (fs::path(file).extension() == ".jxl") {
    from = file + ".djxl.png";
    if (!Shell("/usr/bin/djxl --quiet " + ShellQuote(file) + " " + ShellQuote(from))) return {};
  }
  std::vector<uint8_t> raw;
  if (!CaptureCommand(std::string(kMagick) + " " + ShellQuote(from) + " -depth 16 -endian MSB rgba:-", raw))
    return {};
  std::vector<uint16_t> v(raw.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint16_t>(raw[2 * i] << 8 | raw[2 * i + 1]);
  return v;
}

// Index of the first sample where a and b differ, or -1 (sizes differing: 0).
long FirstDifference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return -1;
}

std::string Converted(const std::string& dir, const std::string& source, const std::string& ext) {
  return dir + "/" + fs::path(source).stem().string() + "." + ext;
}

uint8_t Narrow(uint16_t v) { return static_cast<uint8_t>((v * 255u + 32767u) / 65535u); }
}  // namespace

// Every 16-bit RGB source kind to every target that holds 16 bits: all 16 bits of every
// sample arrive (noise uses the low bits, so an 8-bit step anywhere shows).
TEST(DeepColour, SixteenBitsTravelToDeepTargets) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  TTempDir t;
  const std::string noise = "-seed 5 -size " + std::to_string(kW) + "x" + std::to_string(kH) +
                            " xc: +noise Random -depth 16 ";
  const struct {
    const char* name;
    const char* options;
  } sources[] = {
      {"png.png", ""},
      {"raw.tif", "-compress none"},
      {"lzw.tif", "-compress lzw"},
      {"deflate_predictor.tif", "-compress zip -define tiff:predictor=2"},
      {"planar.tif", "-interlace plane -compress lzw"},
      {"p6.ppm", ""},
      {"pam.pam", ""},
  };
  const struct {
    const char* ext;
    std::vector<std::string> set;
  } targets[] = {
      {"png", {}},
      {"tif", {}},
      {"tif", {"--set", "TiffCompression=LZW"}},
      {"tif", {"--set", "TiffCompression=PackBits"}},
      {"ppm", {}},
      {"pam", {}},
      {"jp2", {}},
      {"jxl", {"--set", "JxlLossless=yes", "--set", "JxlEffort=1"}},
  };
  std::vector<std::string> files;
  std::vector<std::vector<uint16_t>> wanted;
  for (const auto& s : sources) {
    files.push_back(t / ("in/" + std::string(s.name)));
    fs::create_directories(t / "in");
    ASSERT_TRUE(Shell(std::string(kMagick) + " " + noise + s.options + " " + ShellQuote(files.back()))) << s.name;
    wanted.push_back(Decode16(files.back()));
    ASSERT_EQ(wanted.back().size(), size_t{4} * kW * kH) << s.name;
  }
  int n = 0;
  for (const auto& tg : targets) {
    // One run converts every source kind to the target.
    const std::string out = t / ("out" + std::to_string(n++));
    std::vector<std::string> args = {"-q", "-t", tg.ext, "-o", out};
    args.insert(args.end(), tg.set.begin(), tg.set.end());
    args.push_back(t / "in");
    const TProcessResult r = Cli(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i] + " -> " + tg.ext + (tg.set.empty() ? "" : " " + tg.set[1]));
      EXPECT_EQ(FirstDifference(Decode16(Converted(out, files[i], tg.ext)), wanted[i]), -1);
    }
  }
}

// A target of 8-bit samples gets each 16-bit sample rounded to the nearest 8-bit level, and
// samples below 16 bits (PPM maximum values 1023 and 4095, binary and plain) are scaled to
// the nearest 16-bit level.
TEST(DeepColour, RoundingToEightBitsAndScalingToSixteen) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  TTempDir t;
  const std::string src = t / "src.png";
  ASSERT_TRUE(Shell(std::string(kMagick) + " -seed 9 -size 37x23 xc: +noise Random -depth 16 " + ShellQuote(src)));
  const std::vector<uint16_t> deep = Decode16(src);
  ASSERT_EQ(deep.size(), size_t{4} * kW * kH);
  for (const char* ext : {"bmp", "tga", "pcx"}) {
    SCOPED_TRACE(ext);
    const std::string out = t / (std::string("o") + ext);
    const TProcessResult r = Cli({"-q", "-t", ext, "-o", out, src});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    std::vector<uint16_t> want = deep;
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint16_t>(Narrow(deep[i]) * 257);
    EXPECT_EQ(FirstDifference(Decode16(Converted(out, src, ext)), want), -1);
  }

  for (const int maxval : {1023, 4095}) {
    for (const bool plain : {false, true}) {
      SCOPED_TRACE(std::to_string(maxval) + (plain ? " plain" : " binary"));
      std::string body = (plain ? "P3\n" : "P6\n") + std::to_string(kW) + " " + std::to_string(kH) + "\n" +
                         std::to_string(maxval) + "\n";
      std::vector<uint16_t> want;
      for (int i = 0; i < kW * kH; ++i) {
        for (int c = 0; c < 3; ++c) {
          const int v = (i * 37 + c * 11 + i * i) % (maxval + 1);
          if (plain) {
            body += std::to_string(v) + (c == 2 ? "\n" : " ");
          } else {
            body += static_cast<char>(v >> 8);
            body += static_cast<char>(v & 255);
          }
          want.push_back(static_cast<uint16_t>((v * 65535 + maxval / 2) / maxval));
        }
        want.push_back(65535);
      }
      const std::string ppm = t / "scaled.ppm", out = t / ("s" + std::to_string(maxval) + (plain ? "p" : "b"));
      WriteFileBytes(ppm, TBytes(body.begin(), body.end()));
      const TProcessResult r = Cli({"-q", "-t", "png", "-o", out, ppm});
      ASSERT_EQ(r.ExitCode, 0) << r.Err;
      EXPECT_EQ(FirstDifference(Decode16(out + "/scaled.png"), want), -1);
    }
  }
}

// 16-bit RGBA: the colour keeps 16 bits, the alpha travels at 8 bits (rounded), in PNG, TIFF
// and PAM.
TEST(DeepColour, AlphaBesideSixteenBitColour) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  TTempDir t;
  const std::string src = t / "rgba.png";
  ASSERT_TRUE(Shell(std::string(kMagick) + " -seed 2 -size 37x23 xc: +noise Random -channel A -fx 'i/w' +channel "
                  "-depth 16 " + ShellQuote(src)));
  const std::vector<uint16_t> in = Decode16(src);
  ASSERT_EQ(in.size(), size_t{4} * kW * kH);
  std::vector<uint16_t> want = in;
  for (size_t i = 3; i < want.size(); i += 4) want[i] = static_cast<uint16_t>(Narrow(in[i]) * 257);
  for (const char* ext : {"png", "tif", "pam"}) {
    SCOPED_TRACE(ext);
    const std::string out = t / (std::string("o") + ext);
    const TProcessResult r = Cli({"-q", "-t", ext, "-o", out, src});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(FirstDifference(Decode16(Converted(out, src, ext)), want), -1);
  }
}

// 10- and 12-bit AVIF, HEIC and JPEG XL files written by their own tools, converted to PNG,
// are what those tools' decoders write as 16-bit PNG: exactly for avifdec and djxl (both
// libraries scale to 16 bits themselves), in the file's own bits for heif-convert (which
// leaves the bits below them zero where we repeat the sample there).
TEST(DeepColour, TenAndTwelveBitFilesLikeTheirDecoders) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  TTempDir t;
  const std::string src = t / "src.png";
  ASSERT_TRUE(Shell(std::string(kMagick) + " -seed 4 -size 64x48 plasma:fractal -depth 16 " + ShellQuote(src)));
  const struct {
    std::string name, encoder, encode, decoder, decode;
    int bits;  // the top bits compared
  } cases[] = {
      {"a10.avif", "/usr/bin/avifenc", "-d 10 -s 8", "/usr/bin/avifdec", "-d 16", 16},
      {"a12.avif", "/usr/bin/avifenc", "-d 12 -s 8", "/usr/bin/avifdec", "-d 16", 16},
      {"h10.heic", "/usr/bin/heif-enc", "-b 10 -o", "/usr/bin/heif-convert", "", 10},
      {"h12.heic", "/usr/bin/heif-enc", "-b 12 -o", "/usr/bin/heif-convert", "", 12},
      {"j16.jxl", "/usr/bin/cjxl", "-d 1 --quiet", "/usr/bin/djxl", "--quiet", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!HaveProgram(c.encoder) || !HaveProgram(c.decoder)) {
      ADD_FAILURE() << c.encoder << " or " << c.decoder << " is not installed";
      continue;
    }
    const std::string file = t / c.name, ref = t / (c.name + ".ref.png"), out = t / ("o" + c.name);
    // heif-enc takes -o before the output; avifenc and cjxl take input then output.
    const bool heif = c.encoder.find("heif") != std::string::npos;
    ASSERT_TRUE(Shell(c.encoder + " " + (heif ? c.encode + " " + ShellQuote(file) + " " + ShellQuote(src)
                                            : c.encode + " " + ShellQuote(src) + " " + ShellQuote(file))));
    ASSERT_TRUE(Shell(c.decoder + " " + c.decode + " " + ShellQuote(file) + " " + ShellQuote(ref)));
    const TProcessResult r = Cli({"-q", "-t", "png", "-o", out, file});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    std::vector<uint16_t> theirs = Decode16(ref), ours = Decode16(Converted(out, file, "png"));
    ASSERT_FALSE(theirs.empty());
    // The reference really is deeper than 8 bits (the low byte is not a copy of the high).
    bool deep = false;
    for (uint16_t v : theirs) deep = deep || (v >> 8) != (v & 255);
    EXPECT_TRUE(deep);
    for (std::vector<uint16_t>* v : {&theirs, &ours})
      for (uint16_t& s : *v) s = static_cast<uint16_t>(s >> (16 - c.bits));
    EXPECT_EQ(FirstDifference(ours, theirs), -1);
    if (c.bits < 16) {
      // Below the file's bits: the sample repeated (full scale stays full scale).
      const std::vector<uint16_t> full = Decode16(Converted(out, file, "png"));
      for (size_t i = 0; i < full.size(); i += 97)
        ASSERT_EQ(full[i] & ((1u << (16 - c.bits)) - 1), full[i] >> c.bits) << i;
    }
  }
}
