// Files other programs write, converted to PNG by pictavert-cli (the path the window takes
// too) and compared with an independent decode of the same file: narrow samples, BigTIFF,
// subsampled and grey-with-alpha JPEG 2000, four-plane PCX, standard and offset metafiles,
// and JPEG 2000 files cut short or whole.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/interop.h"
#include "tests/support/process.h"
#include "tests/support/tools.h"

namespace {

const std::string kCli = PV_CLI_BINARY;
const std::string kOpjCompress = "/usr/bin/opj_compress";
const std::string kOpjDecompress = "/usr/bin/opj_decompress";

// Little-endian bytes for hand-made files.
struct TLe {
  TBytes b;
  TLe& u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); return *this; }
  TLe& u16(uint32_t v) { return u8(v).u8(v >> 8); }
  TLe& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
};

// A 5-5-5 value of three 5-bit channels.
uint32_t Rgb555(uint32_t r, uint32_t g, uint32_t b) { return (r << 10) | (g << 5) | b; }

// An uncompressed 16-bit true-colour Targa, 8 x 2, bottom-up: every 5-bit level of each
// channel appears (the top values 31 must come out as 255).
TBytes Targa16() {
  TLe f;
  f.u8(0).u8(0).u8(2).u16(0).u16(0).u8(0).u16(0).u16(0).u16(8).u16(2).u8(16).u8(0);
  for (uint32_t i = 0; i < 16; ++i) f.u16(Rgb555(31 - i, i * 2, i < 8 ? 31 : 16));
  return f.b;
}

// An 8-bit colour-mapped Targa whose map has 16-bit entries, 4 x 2.
TBytes Targa16Map() {
  TLe f;
  f.u8(0).u8(1).u8(1).u16(0).u16(4).u8(16).u16(0).u16(0).u16(4).u16(2).u8(8).u8(0x20);
  f.u16(Rgb555(31, 31, 31)).u16(Rgb555(31, 0, 16)).u16(Rgb555(1, 15, 30)).u16(Rgb555(0, 0, 0));
  for (uint32_t i = 0; i < 8; ++i) f.u8(i & 3);
  return f.b;
}

// A standard metafile (no placeable header) whose window is 2880 x 1440 twips from (100, 50):
// 192 x 96 pixels at 96 dpi; the red rectangle fills the window's top-left quarter.
TBytes StandardWmf() {
  TLe f;
  f.u16(1).u16(9).u16(0x0300).u32(0).u16(2).u32(8).u16(0);
  auto rec = [&](uint16_t fn, std::vector<int> params) {
    f.u32(static_cast<uint32_t>(3 + params.size())).u16(fn);
    for (int p : params) f.u16(static_cast<uint32_t>(p));
  };
  rec(0x020C, {1440, 2880});                   // SetWindowExt (y, x), before the origin
  rec(0x020B, {50, 100});                      // SetWindowOrg (y, x)
  rec(0x02FC, {0, 0x00FF, 0, 0});              // CreateBrushIndirect: solid red
  rec(0x012D, {0});
  rec(0x02FA, {5, 0, 0, 0, 0});                // CreatePenIndirect: no outline
  rec(0x012D, {1});
  rec(0x041B, {50 + 720, 100 + 1440, 50, 100});  // Rectangle: bottom, right, top, left
  rec(0x0000, {});
  const size_t words = f.b.size() / 2;
  for (int i = 0; i < 4; ++i) f.b[6 + i] = static_cast<uint8_t>(words >> (8 * i));
  return f.b;
}

// An enhanced metafile whose bounds and frame start at (100, 50) (100 x 80 pixels at 96 dpi):
// the red rectangle fills the top-left quarter of the bounds.
TBytes OffsetEmf() {
  TLe f;
  const uint32_t l = 100, t = 50, w = 100, h = 80;
  f.u32(1).u32(108).u32(l).u32(t).u32(l + w - 1).u32(t + h - 1);
  f.u32(l * 2540 / 96).u32(t * 2540 / 96).u32((l + w) * 2540 / 96).u32((t + h) * 2540 / 96);
  f.u32(0x464D4520).u32(0x10000).u32(0).u32(6).u16(3).u16(0).u32(0).u32(0).u32(0);
  f.u32(960).u32(960).u32(254).u32(254).u32(0).u32(0).u32(0).u32(0).u32(0);
  f.u32(39).u32(24).u32(1).u32(0).u32(0x0000FF).u32(0);         // CreateBrushIndirect
  f.u32(37).u32(12).u32(1);                                     // SelectObject
  f.u32(38).u32(28).u32(2).u32(5).u32(0).u32(0).u32(0);         // CreatePen: PS_NULL
  f.u32(37).u32(12).u32(2);
  f.u32(43).u32(24).u32(l).u32(t).u32(l + w / 2).u32(t + h / 2);  // Rectangle
  f.u32(14).u32(20).u32(0).u32(0).u32(20);                      // EOF
  const size_t bytes = f.b.size();
  for (int i = 0; i < 4; ++i) f.b[48 + i] = static_cast<uint8_t>(bytes >> (8 * i));
  return f.b;
}

// A white w x h picture with a red top-left quarter: what both metafiles draw.
TRgbaImage RedQuarter(int w, int h) {
  TRgbaImage img;
  img.w = w;
  img.h = h;
  img.px.assign(static_cast<size_t>(w) * h * 4, 255);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      uint8_t* p = img.At(x, y);
      p[1] = p[2] = 0;
    }
  return img;
}

// A 4:2:2 YCbCr code stream with no colour space named: a 16 x 8 luma plane and two 8 x 8
// chroma planes, as raw samples for opj_compress.
const char* kYcc422 =
    "/usr/bin/python3 -c \"import sys; w,h=16,8; "
    "open('ycc.raw','wb').write(bytes((x*13+y*7)%256 for y in range(h) for x in range(w))"
    "+bytes((60+x*20)%256 for y in range(h) for x in range(w//2))"
    "+bytes((200-y*15)%256 for y in range(h) for x in range(w//2)))\" && "
    "opj_compress -i ycc.raw -o src.j2k -F 16,8,3,8,u@1x1:2x1:2x1 -mct 0 -n 2";

// An 8-bit picture with detail for the JPEG 2000 rows.
const char* kPhoto = "convert -size 96x64 gradient:orange-navy -swirl 120 -depth 8 -type truecolor photo.png";

struct TDecodeCase {
  std::string Name;
  std::string Source;                 // the file converted, in the case's folder
  std::string Make;                   // shell command that writes it (empty: Bytes)
  std::function<TBytes()> Bytes;      // the file's bytes when made here
  std::string Program;                // the tool Make needs
  std::string Oracle;                 // "pillow", "magick", "opj", "opj-partial", or "" (Expected)
  std::function<TRgbaImage()> Expected = nullptr;
  int Tolerance = 0;
  bool Alpha = false;
  bool Truncated = false;             // the file's line says "source truncated"
};

const std::vector<TDecodeCase>& Cases() {
  static const std::vector<TDecodeCase> cases = {
      // Narrow samples widen by repeating their bits: 15 of 4 bits is 255, 31 of 5 bits 255.
      {"tiff-grey-4bit", "src.tif",
       "convert -size 16x4 gradient:black-white -depth 4 -type grayscale src.tif", nullptr, "convert",
       "pillow"},
      // Pillow scales 5-bit levels by 255 / 31, rounding down: 16 is 131, not 132.
      {"targa-16bit", "src.tga", "", Targa16, "", "pillow", nullptr, 1},
      {"targa-16bit-map", "src.tga", "", Targa16Map, "", "pillow", nullptr, 1},
      // BigTIFF: ImageMagick's and libtiff's, strips compressed by LZW.
      {"bigtiff-magick", "src.tif", "convert -size 24x16 gradient:red-blue -depth 8 TIFF64:src.tif",
       nullptr, "convert", "pillow"},
      {"bigtiff-tiffcp-lzw", "src.tif",
       "convert -size 24x16 gradient:yellow-purple -depth 8 -type truecolor a.tif && tiffcp -8 -c lzw a.tif src.tif",
       nullptr, "tiffcp", "pillow"},
      // 16 colours in four bit planes, the palette in the header.
      {"pcx-four-planes", "src.pcx",
       "convert rose: -colors 16 -depth 8 a.ppm && ppmtopcx a.ppm > src.pcx", nullptr,
       "ppmtopcx", "pillow"},
      // Subsampled chroma: upsampled and turned into RGB as opj_decompress does.
      {"j2k-ycc-422", "src.j2k", kYcc422, nullptr, "opj_compress", "opj", nullptr, 2},
      {"j2k-grey-alpha", "src.j2k",
       "/usr/bin/python3 -c \"from PIL import Image; im=Image.new('LA',(32,32)); "
       "im.putdata([(x*8,255-y*8) for y in range(32) for x in range(32)]); im.save('src.j2k')\"",
       nullptr, "", "pillow", nullptr, 0, true},
      // Whole files from every common writer are never reported cut; a cut one converts
      // what it holds, as opj_decompress -allow-partial decodes it.
      {"jp2-whole-opj", "src.jp2", std::string(kPhoto) + " && opj_compress -i photo.png -o src.jp2", nullptr,
       "opj_compress", "opj"},
      {"jp2-whole-magick", "src.jp2", std::string(kPhoto) + " && convert photo.png src.jp2", nullptr,
       "convert", "opj"},
      {"jp2-whole-pillow", "src.jp2",
       std::string(kPhoto) + " && /usr/bin/python3 -c \"from PIL import Image; Image.open('photo.png').save('src.jp2')\"",
       nullptr, "convert", "opj"},
      {"jp2-whole-ours", "src.jp2",
       std::string(kPhoto) + " && '" + kCli + "' -q -t jp2 -o ours photo.png && mv ours/photo.jp2 src.jp2",
       nullptr, "convert", "opj"},
      {"jp2-cut-60", "src.jp2",
       std::string(kPhoto) + " && opj_compress -i photo.png -o a.jp2 && head -c $(( $(stat -c %s a.jp2) * 6 / 10 )) a.jp2 > src.jp2",
       nullptr, "opj_compress", "opj-partial", nullptr, 0, false, true},
      {"j2k-cut-90", "src.j2k",
       std::string(kPhoto) + " && opj_compress -i photo.png -o a.j2k && head -c $(( $(stat -c %s a.j2k) * 9 / 10 )) a.j2k > src.j2k",
       nullptr, "opj_compress", "opj-partial", nullptr, 0, false, true},
      // Metafiles: the window records of a standard metafile size it; an enhanced one's
      // bounds away from the origin are where its drawing is.
      {"wmf-standard", "src.wmf", "", StandardWmf, "", "", [] { return RedQuarter(192, 96); }},
      {"emf-offset-bounds", "src.emf", "", OffsetEmf, "", "", [] { return RedQuarter(100, 80); }},
  };
  return cases;
}

// The file the independent decoder reads for the case: the source itself, or what
// opj_decompress made of it; empty when the case names its expected picture.
std::string ReferenceFile(const TDecodeCase& c, const std::string& dir) {
  if (c.Oracle.empty()) return {};
  if (c.Oracle.rfind("opj", 0) != 0) return dir + "/" + c.Source;
  std::vector<std::string> argv = {kOpjDecompress, "-i", dir + "/" + c.Source, "-o", dir + "/ref.png"};
  if (c.Oracle == "opj-partial") argv.push_back("-allow-partial");
  EXPECT_EQ(RunProgram(argv).ExitCode, 0) << "opj_decompress";
  return dir + "/ref.png";
}

TEST(ReaderDecodes, OtherProgramsFilesConvertLikeTheirDecoders) {
  if (!HavePillow()) GTEST_SKIP() << "needs Pillow";
  TTempDir root;
  struct TRun {
    const TDecodeCase* Case;
    std::string Ours, Theirs;
  };
  std::vector<TRun> runs;
  for (const TDecodeCase& c : Cases()) {
    SCOPED_TRACE(c.Name);
    if (!c.Program.empty() && !HaveProgram("/usr/bin/" + c.Program)) continue;
    if ((c.Oracle == "magick" || c.Make.find("convert ") != std::string::npos) && !HaveMagick()) continue;
    if (c.Oracle.rfind("opj", 0) == 0 && !HaveProgram(kOpjDecompress)) continue;
    const std::string dir = root / c.Name;
    if (c.Bytes) {
      WriteFileBytes(dir + "/" + c.Source, c.Bytes());
    } else {
      WriteFileBytes(dir + "/.keep", {});
      ASSERT_EQ(RunProgram({"/bin/sh", "-c", c.Make}, "", dir).ExitCode, 0) << c.Make;
    }
    const TProcessResult r = RunProgram({kCli, "-t", "png", "-o", dir + "/out", dir + "/" + c.Source});
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    const std::string lines = r.Out + r.Err;
    EXPECT_EQ(lines.find("source truncated") != std::string::npos, c.Truncated) << lines;
    runs.push_back({&c, dir + "/out/" + c.Source.substr(0, c.Source.find('.')) + ".png", ReferenceFile(c, dir)});
  }
  // One Pillow process decodes every output and every reference it reads.
  std::vector<std::string> files;
  for (const TRun& run : runs) {
    files.push_back(run.Ours);
    if (!run.Theirs.empty() && run.Case->Oracle != "magick") files.push_back(run.Theirs);
  }
  std::vector<std::string> errors;
  const std::vector<TRgbaImage> decoded = DecodeAllWithPillow(files, &errors);
  size_t next = 0;
  for (const TRun& run : runs) {
    const TDecodeCase& c = *run.Case;
    SCOPED_TRACE(c.Name);
    const TRgbaImage& ours = decoded[next];
    ASSERT_GT(ours.w, 0) << errors[next];
    ++next;
    TRgbaImage theirs;
    if (c.Oracle.empty()) {
      theirs = c.Expected();
    } else if (c.Oracle == "magick") {
      std::string err;
      ASSERT_TRUE(ExternalDecode("magick", run.Theirs, theirs, &err)) << err;
    } else {
      theirs = decoded[next];
      ASSERT_GT(theirs.w, 0) << errors[next];
      ++next;
    }
    EXPECT_LE(MaxChannelDiff(ours, theirs, c.Alpha), c.Tolerance);
  }
}

}  // namespace
