// pictavert-cli end to end: the real program on real files in a temporary folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/interop.h"
#include "tests/support/process.h"
#include "tests/support/tools.h"
#include "formats/lzw/lzw.h"
#include "imageio/imageio.h"

namespace fs = std::filesystem;

namespace {
const std::string kCli = PV_CLI_BINARY;

// A 12 x 3 WBMP whose rows depend on seed (bits past the right edge clear, so a conversion
// to WBMP gives the same bytes back).
TBytes Wbmp(uint8_t seed) {
  TBytes b = {0, 0, 12, 3};
  for (int y = 0; y < 3; ++y) {
    b.push_back(static_cast<uint8_t>(seed * 37 + y));
    b.push_back(static_cast<uint8_t>((seed + y * 5) & 0xF0));
  }
  return b;
}
const TBytes kBadWbmp = {1, 0, 8, 1, 0xAA};

TProcessResult Cli(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv = {kCli};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, input);
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Pixels as ImageMagick decodes them: one byte a pixel, 0 or 255.
bool MagickGray(const std::string& file, const std::string& crop, std::string& out) {
  std::string cmd = std::string(kMagick) + " wbmp:'" + file + "' " + crop + " -depth 8 gray:-";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return false;
  out.clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return pclose(f) == 0;
}

// A source picture, written by our own writer with settings its reader finds again.
struct TSource {
  const char* name;
  int seed;
  std::function<void(TIOParams&)> set;
};

// Writes each source into folder as a (40 + seed) x 30 picture whose pixels depend on seed.
void WriteSources(const std::string& folder, const std::vector<TSource>& sources) {
  PvInstallLzwCoders();  // for GIF sources
  fs::create_directories(folder);
  for (const TSource& f : sources) {
    TImageIO io;
    io.Image()->Allocate(40 + f.seed, 30, pv24RGB);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < (40 + f.seed) * 3; ++x) io.Image()->Scanline(y)[x] = static_cast<uint8_t>(x * f.seed + y * 3);
    if (f.set) f.set(io.Params);
    io.SaveToFile(folder + "/" + f.name);
    EXPECT_FALSE(io.Aborted) << f.name;
  }
}

// Width and height as ImageMagick reads them, as "WxH".
std::string MagickSize(const std::string& file) {
  std::string cmd = std::string(kMagick) + " wbmp:'" + file + "' -format %wx%h info:";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  char buf[64] = {};
  if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
  pclose(f);
  return buf;
}
}  // namespace

TEST(Cli, ConvertsAFolderOfWbmpFilesIntoANewFolder) {
  const fs::path corpus = fs::path(PV_CORPUS_DIR) / "wbmp";
  if (!fs::exists(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  TTempDir t;
  const std::string out = t / "new/out";  // missing: created
  TProcessResult r = Cli({"-t", "wbmp", "-o", out, corpus.string()});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  int n = 0;
  for (const auto& e : fs::directory_iterator(corpus)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    const std::string converted = out + "/" + name;
    ASSERT_TRUE(fs::exists(converted)) << name;
    EXPECT_TRUE(Contains(r.Err, e.path().string() + " -> " + converted)) << r.Err;
    // The same pixels as the source, up to the 255-pixel cut of the larger side.
    std::string ours, theirs;
    ASSERT_TRUE(MagickGray(converted, "", ours)) << name;
    const std::string size = MagickSize(converted), sourceSize = MagickSize(e.path().string());
    ASSERT_FALSE(size.empty()) << name;
    if (sourceSize != size) {
      // Only a source larger than 255 pixels is cut, to 255 on its larger side.
      EXPECT_TRUE(size.rfind("255x", 0) == 0 || size.find("x255") != std::string::npos) << name << " " << size;
    }
    ASSERT_TRUE(MagickGray(e.path().string(), "-crop " + size + "+0+0", theirs)) << name;
    EXPECT_EQ(ours, theirs) << name;
    ++n;
  }
  EXPECT_EQ(n, 5);
  EXPECT_TRUE(Contains(r.Err, "Converted 5 of 5 files")) << r.Err;
}

TEST(Cli, FolderScanSkipsHiddenFilesFoldersAndUnknownNames) {
  TTempDir t;
  for (const char* f : {"a.wbmp", ".hidden.wbmp", "notes.txt", "sub/b.wbmp"}) WriteFileBytes(t / ("in/" + std::string(f)), Wbmp(1));
  fs::create_directories(t / "in/c.wbmp");  // a folder with an image's name
  TProcessResult r = Cli({"-t", "wbmp", "-o", t / "out", t / "in"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(FolderEntries(t / "out"), std::vector<std::string>{"a.wbmp"});
  // With -r the subfolders are scanned too, depth first in name order.
  r = Cli({"-r", "-t", "wbmp", "-o", t / "out2", t / "in"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(FolderEntries(t / "out2"), (std::vector<std::string>{"a.wbmp", "b.wbmp"}));
  EXPECT_LT(r.Err.find("in/a.wbmp"), r.Err.find("sub/b.wbmp"));
}

TEST(Cli, OutputNames) {
  const struct { const char* source; const char* output; } cases[] = {
      {"photo.old.wbmp", "photo.old.wbmp"},
      {"x.y.WBMP", "x.y.wbmp"},  // only the part after the last dot changes
  };
  for (const auto& c : cases) {
    TTempDir t;
    WriteFileBytes(t / c.source, Wbmp(2));
    for (const std::string& folder : {t / "out", t / "out/"}) {
      TProcessResult r = Cli({"-e", "overwrite", "-t", ".WBMP", "-o", folder, t / c.source});
      EXPECT_EQ(r.ExitCode, 0) << r.Err;
      EXPECT_EQ(ReadFileBytes(t / "out/" + c.output), Wbmp(2)) << c.source;
      EXPECT_TRUE(Contains(r.Err, " -> " + t.Path() + "/out/" + c.output)) << r.Err;
      EXPECT_FALSE(Contains(r.Err, "out//")) << r.Err;  // one separator
    }
  }
}

TEST(Cli, ExistingFileRulesWithoutATerminal) {
  const TBytes old = {7, 7, 7};
  const struct {
    const char* rule;
    bool renameTaken;
    const char* writtenAs;
  } cases[] = {
      {"ask", false, "Rename_a.wbmp"},  // no terminal: answers No
      {"rename", false, "Rename_a.wbmp"},
      {"rename", true, "Rename_Rename_a.wbmp"},
      {"ask", true, "Rename_Rename_a.wbmp"},
      {"overwrite", true, "a.wbmp"},
  };
  for (const auto& c : cases) {
    TTempDir t;
    WriteFileBytes(t / "in/a.wbmp", Wbmp(3));
    WriteFileBytes(t / "out/a.wbmp", old);
    if (c.renameTaken) WriteFileBytes(t / "out/Rename_a.wbmp", old);
    TProcessResult r = Cli({"-e", c.rule, "-t", "wbmp", "-o", t / "out", t / "in/a.wbmp"}, "OK\n");
    EXPECT_EQ(r.ExitCode, 0) << c.rule << r.Err;
    EXPECT_EQ(ReadFileBytes(t / "out/" + c.writtenAs), Wbmp(3)) << c.rule;
    for (const char* other : {"a.wbmp", "Rename_a.wbmp"}) {
      if (std::string(other) != c.writtenAs && fs::exists(t / "out/" + other)) {
        EXPECT_EQ(ReadFileBytes(t / "out/" + other), old) << c.rule << " " << other;
      }
    }
    EXPECT_FALSE(Contains(r.Err, "覆盖吗")) << c.rule;  // nobody was asked
  }
}

TEST(Cli, AskOnATerminal) {
  const struct { const char* typed; std::vector<const char*> writtenAs; int questions; } cases[] = {
      {"y\ny\n", {"a.wbmp", "b.wbmp"}, 2},
      {"YES\nno\n", {"a.wbmp", "Rename_b.wbmp"}, 2},
      {"n\n\n", {"Rename_a.wbmp", "Rename_b.wbmp"}, 2},  // an empty answer is no
      {"maybe\nyes\ny\n", {"a.wbmp", "b.wbmp"}, 3},     // asked again
      {"all\n", {"a.wbmp", "b.wbmp"}, 1},                  // answers for the rest of the run
      {"none\n", {"Rename_a.wbmp", "Rename_b.wbmp"}, 1},
      {"", {"Rename_a.wbmp", "Rename_b.wbmp"}, 2},          // end of input
  };
  for (const auto& c : cases) {
    TTempDir t;
    WriteFileBytes(t / "in/a.wbmp", Wbmp(4));
    WriteFileBytes(t / "in/b.wbmp", Wbmp(5));
    WriteFileBytes(t / "out/a.wbmp", {7});
    WriteFileBytes(t / "out/b.wbmp", {7});
    std::string typed = c.typed;
    if (typed.empty()) typed = "\x04";  // Ctrl-D
    TProcessResult r = RunOnTerminal({kCli, "-t", "wbmp", "-o", t / "out", t / "in"}, typed);
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    // The question is English and names the file.
    EXPECT_TRUE(Contains(r.Out, t / "out/a.wbmp already exists. Overwrite it? [y]es, [n]o, all, none: ")) << r.Out;
    int questions = 0;
    for (size_t at = 0; (at = r.Out.find("Overwrite it?", at)) != std::string::npos; ++at) ++questions;
    EXPECT_EQ(questions, c.questions) << c.typed << r.Out;
    EXPECT_EQ(ReadFileBytes(t / "out/" + c.writtenAs[0]), Wbmp(4)) << c.typed;
    EXPECT_EQ(ReadFileBytes(t / "out/" + c.writtenAs[1]), Wbmp(5)) << c.typed;
  }
}

TEST(Cli, ErrorInTheMiddleEndsTheRun) {
  TTempDir t;
  WriteFileBytes(t / "in/a.wbmp", Wbmp(1));
  WriteFileBytes(t / "in/c.wbmp", Wbmp(3));
  TProcessResult r = Cli({"-t", "wbmp", "-o", t / "out", t / "in/a.wbmp", t / "in/gone.wbmp", t / "in/c.wbmp"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(FolderEntries(t / "out"), std::vector<std::string>{"a.wbmp"});
  EXPECT_TRUE(Contains(r.Err, "[2/3] " + t / "in/gone.wbmp: Cannot open file")) << r.Err;
  EXPECT_FALSE(Contains(r.Err, "[3/3]")) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "Converted 1 of 3 files")) << r.Err;
}

TEST(Cli, FailedLoadIsReportedAndNotWritten) {
  TTempDir t;
  WriteFileBytes(t / "in/a.wbmp", Wbmp(1));
  WriteFileBytes(t / "in/b.wbmp", kBadWbmp);
  WriteFileBytes(t / "in/c.wbmp", Wbmp(3));
  TProcessResult r = Cli({"-t", "wbmp", "-o", t / "out", t / "in"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(FolderEntries(t / "out"), (std::vector<std::string>{"a.wbmp", "c.wbmp"}));
  EXPECT_EQ(ReadFileBytes(t / "out/c.wbmp"), Wbmp(3));
  EXPECT_TRUE(Contains(r.Err, "[2/3] " + t / "in/b.wbmp: cannot be read: damaged, or not a Wireless Bitmap file")) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "[3/3] " + t / "in/c.wbmp -> ")) << r.Err;
  // Quiet: the failure only shows in the exit status.
  r = Cli({"-q", "-e", "overwrite", "-t", "wbmp", "-o", t / "out", t / "in"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err, "");
  r = Cli({"-q", "-e", "overwrite", "-t", "wbmp", "-o", t / "out", t / "in/a.wbmp"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Err, "");
}

TEST(Cli, UsageErrors) {
  TTempDir t;
  WriteFileBytes(t / "a.wbmp", Wbmp(1));
  const std::string out = t / "out";
  const struct { std::vector<std::string> args; const char* says; } cases[] = {
      {{"-t", "cur", "-o", out, t / "a.wbmp"}, "read only"},
      {{"-t", ".emf", "-o", out, t / "a.wbmp"}, "read only"},
      {{"-t", "xyz", "-o", out, t / "a.wbmp"}, "valid targets: tif tiff fax gif jpg"},
      {{"-t", "选择格式", "-o", out, t / "a.wbmp"}, "unknown target"},
      {{"-o", out, t / "a.wbmp"}, "-t"},
      {{"-t", "wbmp", t / "a.wbmp"}, "-o"},
      {{"-t", "wbmp", "-o", out}, "no file or folder"},
      {{"-e", "sometimes", "-t", "wbmp", "-o", out, t / "a.wbmp"}, "ask, rename, overwrite or skip"},
      {{"--set", "JpegQuality=101", "-t", "jpg", "-o", out, t / "a.wbmp"}, "invalid value '101' for JpegQuality: use 1..100"},
      {{"--set", "JpegQuality=high", "-t", "jpg", "-o", out, t / "a.wbmp"}, "for JpegQuality"},
      {{"--set", "PngFilter=Up", "-t", "png", "-o", out, t / "a.wbmp"}, "use None|Sub|Paeth|Adaptive"},
      {{"--set", "GifInterlaced=maybe", "-t", "gif", "-o", out, t / "a.wbmp"}, "use yes|no"},
      {{"--set", "Quality=9", "-t", "jpg", "-o", out, t / "a.wbmp"}, "unknown field 'Quality' for --set; known fields: TiffCompression,"},
      {{"--set", "JpegQuality", "-t", "jpg", "-o", out, t / "a.wbmp"}, "--set needs FIELD=VALUE"},
      {{"--set"}, "needs a value"},
      {{"-x", "-t", "wbmp", "-o", out, t / "a.wbmp"}, "unknown option"},
      {{"-t"}, "needs a value"},
      {{"-j", "0", "-t", "wbmp", "-o", out, t / "a.wbmp"}, "invalid number of jobs '0' for -j: use 1 to 256"},
      {{"--jobs=many", "-t", "wbmp", "-o", out, t / "a.wbmp"}, "invalid number of jobs 'many'"},
      {{"--shard", "0/3", "-t", "wbmp", "-o", out, t / "a.wbmp"}, "invalid shard '0/3' for --shard: use K/N"},
      {{"--shard", "4/3", "-t", "wbmp", "-o", out, t / "a.wbmp"}, "invalid shard '4/3'"},
      {{"--shard=a/b", "-t", "wbmp", "-o", out, t / "a.wbmp"}, "invalid shard 'a/b'"},
      {{"--shard", "1/0", "-t", "wbmp", "-o", out, t / "a.wbmp"}, "invalid shard '1/0'"},
      {{"--shard", "1/3x", "-t", "wbmp", "-o", out, t / "a.wbmp"}, "invalid shard '1/3x'"},
      {{"--shard", "-1/3", "-t", "wbmp", "-o", out, t / "a.wbmp"}, "invalid shard '-1/3'"},
      {{"--shard", "3", "-t", "wbmp", "-o", out, t / "a.wbmp"}, "invalid shard '3'"},
      {{"--null", "-t", "wbmp", "-o", out, t / "a.wbmp"}, "--null needs a list"},
      {{"--keep-orientation", "--auto-orient", "-t", "png", "-o", out, t / "a.wbmp"}, "exclude each other"},
      {{"--files-from", t / "no-list", "-t", "wbmp", "-o", out}, "cannot read the list"},
      {{"--report", t / "no/report", "-t", "wbmp", "-o", out, t / "a.wbmp"}, "cannot open the report"},
      {{"--colour", "grey", "-t", "wbmp", "-o", out, t / "a.wbmp"}, "invalid mode 'grey' for --colour: use keep or srgb"},
  };
  for (const auto& c : cases) {
    TProcessResult r = Cli(c.args);
    EXPECT_EQ(r.ExitCode, 2) << c.says;
    EXPECT_TRUE(Contains(r.Err, c.says)) << r.Err;
    EXPECT_TRUE(Contains(r.Err, "--help")) << r.Err;
    EXPECT_FALSE(fs::exists(out)) << c.says;  // nothing created
  }
  for (const char* opt : {"--help", "-h"}) {
    TProcessResult help = Cli({opt});
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_TRUE(Contains(help.Out, "Usage: pictavert-cli -t EXT -o DIR")) << help.Out;
    for (const char* field : {"JpegQuality", "JpegProgressive", "JpegDCTMethod", "JpegSmoothing", "PngCompression",
                              "PngFilter", "PngInterlaced", "GifInterlaced", "BmpCompression", "GifImageIndex",
                              "--skip-existing", "--jobs=N"})
      EXPECT_TRUE(Contains(help.Out, field)) << field;
  }
  for (const char* opt : {"--version", "-V"}) {
    TProcessResult version = Cli({opt});
    EXPECT_EQ(version.ExitCode, 0);
    EXPECT_EQ(version.Out, "pictavert-cli (Pictavert) 2.12\n");
  }
}

TEST(Cli, NothingToConvert) {
  TTempDir t;
  WriteFileBytes(t / "in/readme.txt", {1});
  TProcessResult r = Cli({"-t", "wbmp", "-o", t / "out", t / "in"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_TRUE(Contains(r.Err, "Sorry,The folder you selected has no images.")) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "请先选择要转换的图像.")) << r.Err;
  EXPECT_TRUE(FolderEntries(t / "out").empty());
}

TEST(Cli, SkipExistingResumesARun) {
  for (const std::vector<std::string>& rule : {std::vector<std::string>{"--skip-existing"}, {"-e", "skip"}}) {
    TTempDir t;
    WriteFileBytes(t / "in/a.wbmp", Wbmp(1));
    WriteFileBytes(t / "in/b.wbmp", Wbmp(2));
    WriteFileBytes(t / "out/a.wbmp", {7});
    std::vector<std::string> args = rule;
    for (const std::string& a : {std::string("-t"), std::string("wbmp"), std::string("-o"), t / "out", t / "in"}) args.push_back(a);
    TProcessResult r = Cli(args);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(ReadFileBytes(t / "out/a.wbmp"), TBytes{7});
    EXPECT_EQ(ReadFileBytes(t / "out/b.wbmp"), Wbmp(2));
    EXPECT_TRUE(Contains(r.Err, "[1/2] " + t / "in/a.wbmp: skipped, " + t / "out/a.wbmp exists")) << r.Err;
    EXPECT_TRUE(Contains(r.Err, "Converted 1 of 2 files into " + t / "out" + "; 1 skipped")) << r.Err;
  }
}

TEST(Cli, SetFieldsApplyToEveryFile) {
  // Writer settings the sources cannot carry: each must show in every output file.
  const struct { const char* target; const char* set; bool (*shows)(const TBytes&); } cases[] = {
      {"jpg", "JpegProgressive=yes",
       [](const TBytes& b) {  // a progressive frame header (SOF2)
         for (size_t i = 0; i + 1 < b.size(); ++i)
           if (b[i] == 0xFF && b[i + 1] == 0xC2) return true;
         return false;
       }},
      {"tif", "TiffCompression=PackBits",
       [](const TBytes& b) {  // the Compression entry (259, SHORT, 1) holds 32773
         const uint8_t entry[] = {0x03, 0x01, 0x03, 0x00, 0x01, 0, 0, 0, 0x05, 0x80};
         return std::search(b.begin(), b.end(), std::begin(entry), std::end(entry)) != b.end();
       }},
      {"gif", "GifInterlaced=yes",
       [](const TBytes& b) {  // the image descriptor's interlace flag (one global table of 2 colours)
         for (size_t i = 13; i + 9 < b.size(); ++i)
           if (b[i] == 0x2C) return (b[i + 9] & 0x40) != 0;
         return false;
       }},
  };
  for (const auto& c : cases) {
    TTempDir t;
    WriteFileBytes(t / "in/a.wbmp", Wbmp(1));
    WriteFileBytes(t / "in/b.wbmp", Wbmp(2));
    TProcessResult r = Cli({"--set", c.set, "-t", c.target, "-o", t / "out", t / "in"});
    if (r.ExitCode != 0 && Contains(r.Err, "cannot write")) continue;  // writer not built
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    for (const char* f : {"a", "b"}) {
      const TBytes out = ReadFileBytes(t / "out/" + std::string(f) + "." + c.target);
      EXPECT_TRUE(c.shows(out)) << c.set << " " << f;
    }
    // Without the setting the outputs do not show it.
    r = Cli({"-e", "overwrite", "-t", c.target, "-o", t / "out", t / "in/a.wbmp"});
    EXPECT_FALSE(c.shows(ReadFileBytes(t / "out/a." + std::string(c.target)))) << c.set;
  }
}

TEST(Cli, StopSignalAtTheQuestionWritesNothingForThatFile) {
  // The run waits at the overwrite question for b.wbmp: Ctrl-C typed there, or SIGTERM,
  // is no answer. Nothing is written for b (no Rename_b, no work file), c is not started,
  // and the exit status is 128 + the signal's number.
  for (int sig : {SIGTERM, SIGINT})
  for (const char* jobs : {"1", "4"}) {
    TTempDir t;
    WriteFileBytes(t / "in/a.wbmp", Wbmp(1));
    WriteFileBytes(t / "in/b.wbmp", Wbmp(2));
    WriteFileBytes(t / "in/c.wbmp", Wbmp(3));
    WriteFileBytes(t / "out/b.wbmp", {7});
    TProcessResult r = StopOnTerminal({kCli, "-j", jobs, "-t", "wbmp", "-o", t / "out", t / "in"}, "Overwrite it?", sig);
    EXPECT_EQ(r.ExitCode, 128 + sig) << jobs << r.Out;
    EXPECT_EQ(FolderEntries(t / "out"), (std::vector<std::string>{"a.wbmp", "b.wbmp"})) << jobs << r.Out;
    EXPECT_EQ(ReadFileBytes(t / "out/b.wbmp"), TBytes{7}) << jobs;
    EXPECT_TRUE(Contains(r.Out, std::string("stopped by ") + (sig == SIGINT ? "Ctrl-C" : "SIGTERM") + "; 1 of 3 files converted"))
        << r.Out;
  }
}

TEST(Cli, WriteFailuresNameTheFileAndTheRunGoesOn) {
  TTempDir t;
  WriteFileBytes(t / "in/a.wbmp", Wbmp(1));
  std::vector<uint8_t> big = {0, 0, 0x87, 0x68, 0x87, 0x68};  // 1000 x 1000
  big.resize(6 + 125 * 1000, 0x5A);
  WriteFileBytes(t / "in/big.wbmp", big);
  WriteFileBytes(t / "out/big.wbmp", {7});
  // A file size limit stands in for a full disk: the big output cannot be written.
  TProcessResult r = RunProgram({"/bin/sh", "-c", "ulimit -f 1; exec \"$0\" \"$@\"", kCli, "-e", "overwrite", "-t",
                                 "wbmp", "-o", t / "out", t / "in"});
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "[2/2] " + t / "in/big.wbmp: cannot be written as " + t / "out/big.wbmp: File too large"))
      << r.Err;
  EXPECT_EQ(ReadFileBytes(t / "out/a.wbmp"), Wbmp(1));
  EXPECT_EQ(ReadFileBytes(t / "out/big.wbmp"), TBytes{7});  // the old file is untouched
  EXPECT_EQ(FolderEntries(t / "out"), (std::vector<std::string>{"a.wbmp", "big.wbmp"}));  // no work file left
  EXPECT_TRUE(Contains(r.Err, "Converted 1 of 2 files into " + t / "out" + "; 1 failed")) << r.Err;
}

TEST(Cli, AReaderSaysWhyAFileCannotBeRead) {
  TTempDir t;
  const std::string pam = "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\nabcd";
  WriteFileBytes(t / "in/a.pam.ppm", TBytes(pam.begin(), pam.end()));
  TProcessResult r = Cli({"-t", "png", "-o", t / "out", t / "in/a.pam.ppm"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_TRUE(FolderEntries(t / "out").empty());
  EXPECT_TRUE(Contains(r.Err, "a.pam.ppm: cannot be read: PAM files of the tuple type CMYK are not supported; not converted")) << r.Err;
}

TEST(Cli, JobsGiveTheFilesAndReportOfOneJob) {
  // A mixed folder: readers that leave settings for later saves (interlaced PNG and GIF,
  // progressive JPEG), differing resolutions, a damaged file, and two sources with one
  // output name.
  TTempDir t;
  WriteSources(t / "in", {
      {"a.png", 3, [](TIOParams& p) { p.PngInterlaced = true; p.SetDpiX(300); p.SetDpiY(300); }},
      {"b.jpg", 5, [](TIOParams& p) { p.JpegProgressive = true; p.SetDpiX(72); p.SetDpiY(72); }},
      {"c.gif", 7, [](TIOParams& p) { p.GifInterlaced = true; }},
      {"d.bmp", 9, {}},
      {"e.png", 11, {}},
      {"f.wbmp", 13, {}},
      {"x.bmp", 15, {}},
      {"x.gif", 17, {}},
      {"y.jpg", 19, {}},
  });
  if (HasFailure()) return;
  WriteFileBytes(t / "in/c2.png", {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0});
  for (const char* target : {"png", "jpg", "gif"}) {
    std::vector<TProcessResult> runs;
    for (const char* jobs : {"1", "4"}) {
      const std::string out = t / (std::string("out-") + target + jobs);
      runs.push_back(Cli({"-j", jobs, "-e", "rename", "-t", target, "-o", out, t / "in"}));
      std::string& err = runs.back().Err;
      for (size_t at; (at = err.find(out)) != std::string::npos;) err.replace(at, out.size(), "<out>");
    }
    EXPECT_EQ(runs[0].ExitCode, 1) << runs[0].Err;  // the damaged file
    EXPECT_EQ(runs[1].ExitCode, runs[0].ExitCode);
    // The same lines in the same (list) order.
    EXPECT_EQ(runs[1].Err, runs[0].Err);
    const std::string one = t / (std::string("out-") + target + "1"), four = t / (std::string("out-") + target + "4");
    EXPECT_EQ(FolderEntries(one), FolderEntries(four)) << target;
    EXPECT_TRUE(fs::exists(one + "/Rename_x." + target)) << target;
    for (const std::string& name : FolderEntries(one))
      EXPECT_TRUE(ReadFileBytes(one + "/" + name) == ReadFileBytes(four + "/" + name)) << name << " differs";
  }
}

// A photo stored sideways (orientation 6) comes out upright as PNG, with --auto-orient or by
// default (PNG records no orientation); --keep-orientation leaves the pixels as stored. A
// picture without an orientation is never turned.
TEST(Cli, OrientationRuleForPng) {
  const std::string dir = std::string(PV_CORPUS_DIR) + "/jpeg/";
  const std::string sideways = dir + "exif_landscape_6.jpg", plain = dir + "pil_hopper.jpg";
  if (!fs::exists(sideways) || !fs::exists(plain)) GTEST_SKIP() << "corpus not found";
  auto size = [](const std::string& png) {
    FILE* f = popen(("/usr/bin/convert png:'" + png + "' -format %wx%h info:").c_str(), "r");
    char buf[64] = {};
    if (!f || !fgets(buf, sizeof buf, f)) buf[0] = 0;
    if (f) pclose(f);
    return std::string(buf);
  };
  TTempDir t;
  TProcessResult r = Cli({"--auto-orient", "-q", "-t", "png", "-o", t / "up", sideways, plain});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  r = Cli({"-q", "-t", "png", "-o", t / "default", sideways});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  r = Cli({"--keep-orientation", "-q", "-t", "png", "-o", t / "kept", sideways, plain});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(size(t / "up/exif_landscape_6.png"), "600x450");
  EXPECT_EQ(size(t / "default/exif_landscape_6.png"), "600x450");
  EXPECT_EQ(size(t / "kept/exif_landscape_6.png"), "450x600");
  EXPECT_EQ(size(t / "up/pil_hopper.png"), size(t / "kept/pil_hopper.png"));
  for (const char* flag : {"--auto-orient", "--keep-orientation"}) EXPECT_TRUE(Contains(Cli({"--help"}).Out, flag));
}

// AVIF and HEIC through the whole program: a PNG with alpha written with the run's settings
// and read back by avifdec and heif-convert (30 dB or better, alpha kept within the codec's
// loss), those files converted back to PNG as the tools decode them, and a sideways camera
// photo written with its orientation as the file's rotation, which libheif obeys.
TEST(Cli, AvifAndHeicBothWays) {
  for (const char* tool : {"/usr/bin/avifdec", "/usr/bin/heif-convert"})
    if (!HaveProgram(tool) || !HavePillow()) GTEST_SKIP() << tool << " or Pillow missing";
  TTempDir t;
  const TRgbaImage src = PhotoLikePicture(61, 43, true);
  ASSERT_TRUE(WritePngWithPillow(src, t / "in/pic.png", true));
  TProcessResult r = Cli({"-q", "--set", "AvifQuality=70", "--set", "AvifSpeed=9", "-t", "avif", "-o", t / "out", t / "in"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  r = Cli({"-q", "--set", "HeicQuality=60", "-t", "heic", "-o", t / "out", t / "in"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  struct TCase {
    const char* file;
    std::string decode;  // writes back.png
    int alphaTolerance;
  };
  const TCase cases[] = {{"pic.avif", "/usr/bin/avifdec -d 8 pic.avif back.png", 0},
                         {"pic.heic", "/usr/bin/heif-convert pic.heic back.png", 24}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove(t / "out/back.png");
    std::vector<uint8_t> ignored;
    ASSERT_TRUE(CaptureCommand("cd " + ShellQuote(t / "out") + " && " + c.decode, ignored));
    TRgbaImage back, ours;
    ASSERT_TRUE(ExternalDecode("pillow", t / "out/back.png", back));
    EXPECT_GE(PsnrRGB(back, src), 30.0);
    int alpha = 0;
    for (size_t i = 3; i < src.px.size() && back.px.size() == src.px.size(); i += 4)
      alpha = std::max(alpha, std::abs(back.px[i] - src.px[i]));
    EXPECT_LE(alpha, c.alphaTolerance);
    // Back to PNG through the program: as the tool decodes it.
    r = Cli({"-q", "-t", "png", "-o", t / "png", t / ("out/" + std::string(c.file))});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    ASSERT_TRUE(ExternalDecode("pillow", t / "png/pic.png", ours));
    EXPECT_LE(MaxChannelDiff(ours, back, true), 1);
    fs::remove(t / "png/pic.png");
  }
  const std::string sideways = std::string(PV_CORPUS_DIR) + "/jpeg/exif_landscape_6.jpg";
  if (!fs::exists(sideways)) GTEST_SKIP() << "corpus not found";
  r = Cli({"-q", "-t", "heic", "-o", t / "turned", sideways});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  std::vector<uint8_t> ignored;
  ASSERT_TRUE(CaptureCommand("/usr/bin/heif-convert " + ShellQuote(t / "turned/exif_landscape_6.heic") + " " +
                                 ShellQuote(t / "turned/up.png"), ignored));
  TRgbaImage up;
  ASSERT_TRUE(ExternalDecode("pillow", t / "turned/up.png", up));
  EXPECT_EQ(up.w, 600);
  EXPECT_EQ(up.h, 450);
}

// ---- Lists, reports and shards ----

namespace {
// Checks a report with Python's json module: the file ends at a whole line, every line is
// one object with the report's fields in order and their types. Returns one line per
// object, "index outcome source output bytes_read bytes_written reason" (names without
// their folders, as JSON strings; reason is "-" when null), or lines starting "BAD".
std::string CheckedReport(const std::string& report) {
  static const char* kScript = R"PY(
import json, os, sys
data = open(sys.argv[1], 'rb').read()
if data and not data.endswith(b'\n'):
    print('BAD: the report does not end at a whole line')
keys = ['index', 'source', 'output', 'outcome', 'reason', 'bytes_read', 'bytes_written', 'milliseconds']
for raw in data.split(b'\n')[:-1]:
    try:
        o = json.loads(raw.decode('utf-8'))
    except Exception as e:
        print('BAD:', e, raw)
        continue
    if not isinstance(o, dict) or list(o) != keys:
        print('BAD keys:', raw)
        continue
    ints = all(isinstance(o[k], int) and o[k] >= 0 for k in ('index', 'bytes_read', 'bytes_written'))
    if not ints or not isinstance(o['milliseconds'], (int, float)) or o['milliseconds'] < 0 \
       or o['outcome'] not in ('converted', 'truncated', 'skipped', 'failed') \
       or not all(o[k] is None or isinstance(o[k], str) for k in ('output', 'reason')):
        print('BAD values:', raw)
        continue
    name = lambda p: 'null' if p is None else json.dumps(os.path.basename(p))
    print(o['index'], o['outcome'], name(o['source']), name(o['output']), o['bytes_read'], o['bytes_written'],
          '-' if o['reason'] is None else 'reason')
)PY";
  TProcessResult r = RunProgram({kPython, "-c", kScript, report});
  return r.ExitCode == 0 ? r.Out : "BAD: python3 failed: " + r.Err;
}

bool HavePython() { return RunProgram({kPython, "-c", "import json"}).ExitCode == 0; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}
}  // namespace

// A NUL-separated list on standard input with names a report must escape, a missing file,
// a damaged one, a cut one and one whose output exists: one valid JSON line per file, in
// list order, and the run goes on past the missing file.
TEST(Cli, ReportListsEveryFileOfAListAsJsonLines) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  TBytes cut = Wbmp(6);
  cut.resize(cut.size() - 3);
  const struct { std::string name; TBytes bytes; std::string line; } files[] = {
      {"a\"q\\.wbmp", Wbmp(1), R"(converted "a\"q\\.wbmp" "a\"q\\.wbmp" 10 10 -)"},
      {"new\nline.wbmp", Wbmp(2), R"(converted "new\nline.wbmp" "new\nline.wbmp" 10 10 -)"},
      {"\x01" "ctl\x7f.wbmp", Wbmp(3), R"(converted "\u0001ctl\u007f.wbmp" "\u0001ctl\u007f.wbmp" 10 10 -)"},
      {"\xff\xc3(\xe2\x82\xac.wbmp", Wbmp(4), R"(converted "\ufffd\ufffd(\u20ac.wbmp" "\ufffd\ufffd(\u20ac.wbmp" 10 10 -)"},
      {"missing.wbmp", {}, R"(failed "missing.wbmp" null 0 0 reason)"},
      {"bad.wbmp", kBadWbmp, R"(failed "bad.wbmp" null 5 0 reason)"},
      {"cut.wbmp", cut, R"(truncated "cut.wbmp" "cut.wbmp" 7 10 reason)"},
      {"old.wbmp", Wbmp(5), R"(skipped "old.wbmp" "old.wbmp" 10 0 reason)"},
  };
  for (const char* jobs : {"1", "4"}) {
    TTempDir t;
    std::string list, want;
    int index = 0;
    for (const auto& f : files) {
      if (!f.bytes.empty()) WriteFileBytes(t / ("in/" + f.name), f.bytes);
      list += t / ("in/" + f.name) + '\0';
      want += std::to_string(index++) + " " + f.line + "\n";
    }
    WriteFileBytes(t / "out/old.wbmp", {7});
    TProcessResult r = Cli({"-j", jobs, "--skip-existing", "--files-from", "-", "--null", "--report", t / "report.jsonl",
                            "-t", "wbmp", "-o", t / "out"}, list);
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    EXPECT_TRUE(Contains(r.Err, "[5/8] " + t / "in/missing.wbmp: Cannot open file")) << r.Err;
    EXPECT_EQ(CheckedReport(t / "report.jsonl"), want) << jobs;
    EXPECT_EQ(ReadFileBytes(t / "out/new\nline.wbmp"), Wbmp(2));
    EXPECT_EQ(ReadFileBytes(t / "out/old.wbmp"), TBytes{7});
    EXPECT_EQ(FolderEntries(t / "out").size(), 6u);
  }
}

// A run stopped by SIGTERM leaves a report of whole lines; the same command with
// --skip-existing then finishes the job and appends its lines. A sharded run skips a
// file whose output exists without reading it (here a source damaged since).
TEST(Cli, ReportOfAStoppedRunEndsAtAWholeLineAndTheRunResumes) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  for (const char* jobs : {"1", "4"})
  for (const char* shard : {"", "--shard=1/1"}) {
    TTempDir t;
    WriteFileBytes(t / "in/a.wbmp", Wbmp(1));
    WriteFileBytes(t / "in/c.wbmp", Wbmp(3));
    WriteFileBytes(t / "in/b.wbmp", Wbmp(2));
    WriteFileBytes(t / "out/b.wbmp", TBytes{7});  // the first run stops at its question
    WriteFileBytes(t / "list", {});
    const std::string listText = t / "in/a.wbmp\n" + t / "in/b.wbmp\n" + t / "in/c.wbmp\n";
    WriteFileBytes(t / "list", TBytes(listText.begin(), listText.end()));
    std::vector<std::string> args = {kCli, "-j", jobs, "--skip-existing", "--files-from", t / "list",
                                     "--report", t / "report.jsonl", "-t", "wbmp", "-o", t / "out"};
    const bool sharded = *shard;
    if (sharded) args.push_back(shard);
    // The first run asks about b's existing output on a terminal and is stopped there.
    std::vector<std::string> asking = args;
    asking[3] = "-e";
    asking.insert(asking.begin() + 4, "ask");
    const TProcessResult stopped = StopOnTerminal(asking, "Overwrite it?", SIGTERM);
    EXPECT_EQ(stopped.ExitCode, 128 + SIGTERM) << stopped.Out;
    EXPECT_EQ(CheckedReport(t / "report.jsonl"), "0 converted \"a.wbmp\" \"a.wbmp\" 10 10 -\n") << jobs;
    EXPECT_EQ(ReadFileBytes(t / "out/b.wbmp"), TBytes{7});
    fs::remove(t / "out/b.wbmp");

    fs::remove(t / "in/b.wbmp");
    WriteFileBytes(t / "in/b.wbmp", Wbmp(2));
    if (sharded) WriteFileBytes(t / "in/a.wbmp", kBadWbmp);
    TProcessResult r = RunProgram(args);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(CheckedReport(t / "report.jsonl"),
              std::string("0 converted \"a.wbmp\" \"a.wbmp\" 10 10 -\n") +
                  (sharded ? "0 skipped \"a.wbmp\" \"a.wbmp\" 0 0 reason\n" : "0 skipped \"a.wbmp\" \"a.wbmp\" 10 0 reason\n") +
                  "1 converted \"b.wbmp\" \"b.wbmp\" 10 10 -\n"
                  "2 converted \"c.wbmp\" \"c.wbmp\" 10 10 -\n")
        << jobs << shard;
    EXPECT_EQ(ReadFileBytes(t / "out/a.wbmp"), Wbmp(1));
    EXPECT_EQ(FolderEntries(t / "out"), (std::vector<std::string>{"a.wbmp", "b.wbmp", "c.wbmp"}));
  }
}

// N shards of one list convert disjoint parts whose union is, byte for byte, the files of
// a one-machine run, even where a reader's compression choice (an interlaced PNG, a
// progressive JPEG) would otherwise be handed on to the next file.
TEST(Cli, ShardsConvertDisjointPartsWhoseUnionIsTheWholeRun) {
  TTempDir t;
  const std::vector<TSource> files = {
      {"a.png", 3, [](TIOParams& p) { p.PngInterlaced = true; p.SetDpiX(300); p.SetDpiY(300); }},
      {"b.bmp", 5, {}},
      {"c.jpg", 7, [](TIOParams& p) { p.JpegProgressive = true; }},
      {"d.bmp", 9, {}},
      {"e.gif", 11, [](TIOParams& p) { p.GifInterlaced = true; }},
      {"f.bmp", 13, {}},
      {"g.png", 15, {}},
  };
  WriteSources(t / "in", files);
  if (HasFailure()) return;
  std::string list;
  for (const TSource& f : files) list += t / ("in/" + std::string(f.name)) + "\n";
  list += t / "in/gone.png\n";  // fails in its shard as in the whole run
  WriteFileBytes(t / "list", TBytes(list.begin(), list.end()));
  const int n = static_cast<int>(files.size()) + 1;
  // Eight shards give each file a run of its own.
  const struct { const char* target; std::vector<int> shards; } cases[] = {{"png", {3, 8}}, {"jpg", {3}}};
  for (const auto& [target, shardCounts] : cases) {
    // gone.png, the last file, fails in the run that has it.
    auto run = [&](const std::string& shard, const char* jobs, bool hasGone) {
      const std::string out = t / (std::string(target) + "-" + shard.substr(0, shard.find('/')) + "of" +
                                   shard.substr(shard.find('/') + 1));
      TProcessResult r = Cli({"-q", "-j", jobs, "--shard", shard, "--files-from", t / "list", "--report",
                              out + ".jsonl", "-t", target, "-o", out});
      EXPECT_EQ(r.ExitCode, hasGone ? 1 : 0) << shard << r.Err;
      return out;
    };
    const std::string whole = run("1/1", "1", true);
    std::vector<std::string> names = FolderEntries(whole);
    ASSERT_EQ(names.size(), files.size()) << target;
    for (int shards : shardCounts) {
      std::map<std::string, std::string> owner;  // output name -> the shard's folder
      std::set<int> indices;
      for (int k = 1; k <= shards; ++k) {
        const std::string out =
            run(std::to_string(k) + "/" + std::to_string(shards), k % 2 ? "1" : "3", (n - 1) % shards == k - 1);
        for (const std::string& name : FolderEntries(out)) {
          EXPECT_TRUE(owner.emplace(name, out).second) << name << " in two shards";
          EXPECT_TRUE(ReadFileBytes(out + "/" + name) == ReadFileBytes(whole + "/" + name))
              << target << " " << name << " differs in shard " << k << "/" << shards;
        }
        const TBytes report = fs::exists(out + ".jsonl") ? ReadFileBytes(out + ".jsonl") : TBytes{};
        for (const std::string& line : Lines(std::string(report.begin(), report.end()))) {
          const int index = std::atoi(line.c_str() + std::strlen("{\"index\":"));
          EXPECT_EQ(index % shards, k - 1) << line;
          EXPECT_TRUE(indices.insert(index).second) << line;
        }
      }
      EXPECT_EQ(owner.size(), names.size()) << target << " " << shards;
      EXPECT_EQ(static_cast<int>(indices.size()), n) << target << " " << shards;
    }
  }
  // Two sources with one output name in different shards: both shards say so; in one
  // shard (or one run) the list order names them.
  WriteFileBytes(t / "x/b.wbmp", Wbmp(1));
  int run = 0;
  for (const auto& [shard, clash] : {std::pair{"1/2", true}, {"2/2", true}, {"1/1", false}, {"3/3", false}}) {
    TProcessResult r = Cli({"--shard", shard, "-e", "rename", "-t", "bmp", "-o", t / ("clash" + std::to_string(run++)),
                            t / "in/b.bmp", t / "x/b.wbmp", t / "in/d.bmp"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(Contains(r.Err, "files 0 and 1 of the list (counted from 0) are both written as b.bmp and fall in "
                              "different shards"), clash) << shard << r.Err;
  }
}
