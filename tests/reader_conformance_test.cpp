// Every reader through the shared checks (tests/support/conformance.h): a file cut inside its
// header is refused, a header-only read fills the record as a full read does and leaves the
// image alone, and a load through the component reports progress that ends at 100.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "formats/avif/avif.h"
#include "formats/bmp/bmp.h"
#include "formats/gif/gif.h"
#include "formats/heic/heic.h"
#include "formats/icon/icon.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg2000/jpeg2000.h"
#include "formats/jxl/jxl.h"
#include "formats/metafile/metafile.h"
#include "formats/pcx/pcx.h"
#include "formats/png/png.h"
#include "formats/pnm/pnm.h"
#include "formats/targa/targa.h"
#include "formats/tiff/tiff.h"
#include "formats/wbmp/wbmp.h"
#include "formats/webp/webp.h"
#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/status.h"
#include "imageio/stream.h"
#include "tests/support/conformance.h"
#include "tests/support/files.h"

namespace {

using TReadProc = std::function<void(TStream&, TPvBitmap&, TIOParams&, bool, TProgressRec&)>;

// Where the bytes of a sample file stop being header: every shorter cut must be refused.
using THeaderEnd = std::function<size_t(const TBytes&)>;

// The first position of pattern in file at or after from; the file's size when absent.
size_t Find(const TBytes& file, const std::string& pattern, size_t from = 0) {
  const auto it = std::search(file.begin() + static_cast<std::ptrdiff_t>(std::min(from, file.size())),
                              file.end(), pattern.begin(), pattern.end(),
                              [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  return static_cast<size_t>(it - file.begin());
}

size_t Fixed(size_t n, const TBytes&) { return n; }

// A standard (non-placeable) metafile: a 1440 x 720 twip window and one filled rectangle.
TBytes SampleWmf() {
  TBytes f;
  auto u16 = [&](uint32_t v) { f.push_back(v & 0xFF); f.push_back((v >> 8) & 0xFF); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
  auto rec = [&](uint16_t fn, std::initializer_list<int> params) {
    u32(static_cast<uint32_t>(3 + params.size()));
    u16(fn);
    for (int p : params) u16(static_cast<uint16_t>(p));
  };
  u16(1);  // in memory
  u16(9);  // header words
  u16(0x0300);
  u32(0);  // file size in words, set below
  u16(1);  // objects
  u32(8);  // largest record
  u16(0);
  rec(0x020B, {0, 0});                              // SetWindowOrg
  rec(0x020C, {720, 1440});                         // SetWindowExt (y, x)
  rec(0x02FC, {0, 0x00FF, 0x0000, 0});              // CreateBrushIndirect: solid red
  rec(0x012D, {0});                                 // SelectObject
  rec(0x041B, {360, 720, 0, 0});                    // Rectangle
  rec(0x0000, {});                                  // end of the records
  const size_t words = f.size() / 2;
  for (int i = 0; i < 4; ++i) f[6 + i] = static_cast<uint8_t>(words >> (8 * i));
  return f;
}

// An enhanced metafile: a 40 x 20 pixel frame at 96 dpi and one filled rectangle.
TBytes SampleEmf() {
  TBytes f;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](uint32_t v) { f.push_back(v & 0xFF); f.push_back((v >> 8) & 0xFF); };
  auto u32s = [&](std::initializer_list<uint32_t> v) {
    for (uint32_t x : v) u32(x);
  };
  u32s({1, 108, 0, 0, 39, 19});                        // type, size, bounds in pixels
  u32s({0, 0, 40 * 2540 / 96, 20 * 2540 / 96});        // frame in 0.01 mm
  u32s({0x464D4520, 0x10000, 0, 5});                   // signature, version, bytes, records
  u16(2);                                              // handles
  u16(0);
  u32s({0, 0, 0});                                     // no description, no palette
  u32s({960, 960, 254, 254});                          // a 96 dpi reference device
  u32s({0, 0, 0, 0, 0});
  u32s({39, 24, 1, 0, 0x0000FF, 0});                   // CreateBrushIndirect: solid red
  u32s({37, 12, 1});                                   // SelectObject
  u32s({43, 24, 0, 0, 20, 10});                        // Rectangle
  u32s({14, 20, 0, 0, 20});                            // EOF
  const size_t bytes = f.size();
  for (int i = 0; i < 4; ++i) f[48 + i] = static_cast<uint8_t>(bytes >> (8 * i));
  return f;
}

// The metafiles have their own load frame: it plays the records into the component's image.
void ReadMetafile(TStream& s, TPvBitmap& image, TIOParams& params, bool headerOnly, TProgressRec& pr) {
  TPvBitmap scratch;
  TImageIO io(headerOnly ? &scratch : &image);
  ImportMetafileStream(io, s, "", -1, -1, false);
  params.Width = io.Params.Width;
  params.Height = io.Params.Height;
  params.BitsPerSample = io.Params.BitsPerSample;
  params.SamplesPerPixel = io.Params.SamplesPerPixel;
  params.SetDpiX(io.Params.DpiX);
  params.SetDpiY(io.Params.DpiY);
  if (io.Aborted) pr.Abort();
}

// A cursor is an icon with type 2 and hot spots where the icon has planes and bits.
TBytes CursorOf(TBytes ico) {
  if (ico.size() < 22) return {};
  ico[2] = 2;
  return ico;
}

struct TRow {
  std::string Extension;
  std::function<TBytes()> Sample;
  THeaderEnd HeaderEnd;
  TReadProc Read;
};

const TRow kRows[] = {
    {".bmp", [] { return ConformanceSample(".bmp"); }, [](const TBytes& f) { return Fixed(14 + 40, f); },
     [](TStream& s, TPvBitmap& image, TIOParams& p, bool headerOnly, TProgressRec& pr) {
       ReadBMP(s, image, p, 0, false, headerOnly, pr);
     }},
    // Everything up to the image data: header, colour table, control block, descriptor.
    {".gif", [] { return ConformanceSample(".gif"); },
     [](const TBytes& f) {
       size_t header = 13 + (size_t{3} << ((f[10] & 7) + 1));
       while (header < f.size() && f[header] != 0x2C) ++header;
       return header + 10;
     },
     [](TStream& s, TPvBitmap& image, TIOParams& p, bool headerOnly, TProgressRec& pr) {
       int32_t count = 0;
       std::unique_ptr<TPvMask> mask;
       ReadGIF(s, image, count, false, mask, headerOnly, pr, p);
     }},
    // Everything before the scan: the markers, the tables, the frame and scan headers.
    {".jpg", [] { return ConformanceSample(".jpg"); }, [](const TBytes& f) { return Find(f, "\xFF\xDA"); },
     [](TStream& s, TPvBitmap& image, TIOParams& p, bool headerOnly, TProgressRec& pr) {
       ReadJpegStream(s, nullptr, image, 0, headerOnly, pr, p);
     }},
    // Every chunk is checked: a cut anywhere, up to the last byte, is refused.
    {".png", [] { return ConformanceSample(".png"); }, [](const TBytes& f) { return f.size(); },
     [](TStream& s, TPvBitmap& image, TIOParams& p, bool headerOnly, TProgressRec& pr) {
       std::unique_ptr<TPvMask> mask;
       ReadPngStream(s, image, p, false, mask, headerOnly, pr);
     }},
    // Type, fixed header, a one-byte width and a one-byte height.
    {".wbmp", [] { return ConformanceSample(".wbmp"); }, [](const TBytes& f) { return Fixed(4, f); },
     [](TStream& s, TPvBitmap& image, TIOParams& p, bool headerOnly, TProgressRec& pr) {
       ReadWBMP(s, image, p, headerOnly, pr);
     }},
    // The directory is written after the strips: every byte up to its end is structure, but
    // for the next directory's offset at the very end (a missing one ends the chain).
    {".tif", [] { return ConformanceSample(".tif"); }, [](const TBytes& f) { return f.size() - 4; },
     [](TStream& s, TPvBitmap& image, TIOParams& p, bool headerOnly, TProgressRec& pr) {
       int32_t count = 0;
       std::unique_ptr<TPvMask> mask;
       TTiffReadOptions opt;
       opt.ParamsOnly = headerOnly;
       ReadTIFF(s, image, count, opt, mask, pr, p);
     }},
    {".pcx", [] { return ConformanceSample(".pcx"); }, [](const TBytes& f) { return Fixed(128, f); },
     [](TStream& s, TPvBitmap& image, TIOParams& p, bool headerOnly, TProgressRec& pr) {
       ReadPCX(s, image, p, headerOnly, pr, s.Size() - s.Position());
     }},
    {".tga", [] { return ConformanceSample(".tga"); }, [](const TBytes& f) { return Fixed(18, f); },
     [](TStream& s, TPvBitmap& image, TIOParams& p, bool headerOnly, TProgressRec& pr) {
       std::unique_ptr<TPvMask> mask;
       ReadTGA(s, image, p, false, mask, headerOnly, pr);
     }},
    // "P6", the width, the height and the maximum value, each with the space after it.
    {".ppm", [] { return ConformanceSample(".ppm"); },
     [](const TBytes& f) { return Find(f, "255") + 4; },
     [](TStream& s, TPvBitmap& image, TIOParams& p, bool headerOnly, TProgressRec& pr) {
       ReadPNM(s, image, p, headerOnly, pr);
     }},
    // The directory and the first image's bitmap header.
    {".ico", [] { return ConformanceSample(".ico"); }, [](const TBytes& f) { return Fixed(6 + 16 + 40, f); },
     [](TStream& s, TPvBitmap& image, TIOParams& p, bool headerOnly, TProgressRec& pr) {
       std::unique_ptr<TPvMask> mask;
       ReadICO(s, image, p, false, mask, pr, headerOnly);
     }},
    {".cur", [] { return CursorOf(ConformanceSample(".ico")); }, [](const TBytes& f) { return Fixed(6 + 16 + 40, f); },
     [](TStream& s, TPvBitmap& image, TIOParams& p, bool headerOnly, TProgressRec& pr) {
       std::unique_ptr<TPvMask> mask;
       ReadCUR(s, image, p, false, mask, pr, headerOnly);
     }},
    // The code stream's main header: up to its first tile-part (SOT).
    {".jp2", [] { return ConformanceSample(".jp2"); }, [](const TBytes& f) { return Find(f, "\xFF\x90", Find(f, "jp2c")); },
     [](TStream& s, TPvBitmap& image, TIOParams& p, bool headerOnly, TProgressRec& pr) {
       std::unique_ptr<TPvMask> mask;
       ReadJ2kStream(s, image, p, headerOnly, pr, &mask);
     }},
    {".j2k", [] { return ConformanceSample(".j2k"); }, [](const TBytes& f) { return Find(f, "\xFF\x90"); },
     [](TStream& s, TPvBitmap& image, TIOParams& p, bool headerOnly, TProgressRec& pr) {
       std::unique_ptr<TPvMask> mask;
       ReadJ2kStream(s, image, p, headerOnly, pr, &mask);
     }},
    // RIFF header, VP8X chunk, ALPH chunk header: the features need all of it.
    {".webp", [] { return ConformanceSample(".webp"); }, [](const TBytes& f) { return Fixed(20, f); },
     [](TStream& s, TPvBitmap& image, TIOParams& p, bool headerOnly, TProgressRec& pr) {
       std::unique_ptr<TPvMask> mask;
       ReadWebpStream(s, image, p, mask, headerOnly, pr);
     }},
    // The boxes before the coded data: file type and the metadata that describes the image.
    {".avif", [] { return ConformanceSample(".avif"); }, [](const TBytes& f) { return Find(f, "mdat") - 4; },
     [](TStream& s, TPvBitmap& image, TIOParams& p, bool headerOnly, TProgressRec& pr) {
       std::unique_ptr<TPvMask> mask;
       ReadAvifStream(s, image, p, TAvifSettings{}, mask, headerOnly, pr);
     }},
    {".heic", [] { return ConformanceSample(".heic"); }, [](const TBytes& f) { return Find(f, "mdat") - 4; },
     [](TStream& s, TPvBitmap& image, TIOParams& p, bool headerOnly, TProgressRec& pr) {
       std::unique_ptr<TPvMask> mask;
       ReadHeicStream(s, image, p, THeicSettings{}, mask, headerOnly, pr);
     }},
    // The signature and the size header of the code stream.
    {".jxl", [] { return ConformanceSample(".jxl"); }, [](const TBytes& f) { return Fixed(4, f); },
     [](TStream& s, TPvBitmap& image, TIOParams& p, bool headerOnly, TProgressRec& pr) {
       std::unique_ptr<TPvMask> mask;
       PvFinish(pr, ReadJxlStream(s, s.Size() - s.Position(), image, p, headerOnly, pr, &mask));
     }},
    // The standard header (9 words) and the window records that give the picture its size.
    {".wmf", SampleWmf, [](const TBytes& f) { return Fixed(18, f); }, ReadMetafile},
    {".emf", SampleEmf, [](const TBytes& f) { return Fixed(88, f); }, ReadMetafile},
};

void PrintTo(const TRow& row, std::ostream* os) { *os << row.Extension; }

class ReaderConformance : public testing::TestWithParam<TRow> {};

TEST_P(ReaderConformance, TruncationHeaderOnlyAndProgress) {
  const TRow& row = GetParam();
  const TBytes file = row.Sample();
  if (file.empty()) GTEST_SKIP() << "no " << row.Extension << " writer in this build";
  CheckReaderConformance({row.Extension, file, row.HeaderEnd(file), row.Read});
}

INSTANTIATE_TEST_SUITE_P(EveryReader, ReaderConformance, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<TRow>& test) {
                           return test.param.Extension.substr(1);
                         });

}  // namespace
