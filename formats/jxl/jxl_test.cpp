/*
 * Tests of the JPEG XL reader and writer, checked against cjxl and djxl, ImageMagick, Pillow and
 * libjxl's own encoder; each test is skipped when a tool or corpus file it needs is not there.
 * ReadJxl and WriteJxl run the stream functions on memory streams with a TRun's progress record
 * and settings, and the tests judge success by the Aborted flag that record points to. ToRgba
 * turns the pictures this code reads or writes into the RGBA layout the external decoders give, so
 * that MaxDiff and MeanDiff100 can compare them sample by sample.
 */
#include "formats/jxl/jxl.h"

#include <gtest/gtest.h>
#include <jxl/encode.h>
#include <jxl/encode_cxx.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "formats/jpeg/jpeg.h"
#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tools.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kCjxl = "/usr/bin/cjxl";
constexpr const char* kDjxl = "/usr/bin/djxl";
// The corpus is found relative to the source directory; tests that need one of its photos skip, or
// skip that case, when it is not there.
const std::string kCorpus = std::string(PV_SOURCE_DIR) + "/../shared/corpus/jpeg/";

bool HaveJxlTools() { return HaveProgram(kCjxl) && HaveProgram(kDjxl); }

// Progress points at this object's own Aborted, so a copy would still report into the original's
// flag; each test builds its TRun where it uses it.
struct TRun {
  bool Aborted = false;
  TProgressRec Progress;
  TIOParams Params{nullptr};
  TRun() { Progress.AbortedRef = &Aborted; }
};

// The whole buffer is the file (dataLength is the stream's size) and the read goes past the
// header; the outcome is left in run.Aborted, and the caller must check it.
void ReadJxl(const TBytes& file, TPvBitmap& img, TRun& run, std::unique_ptr<TPvMask>* mask = nullptr) {
  TMemoryStream s(file.data(), file.size());
  PvFinish(run.Progress, ReadJxlStream(s, s.Size(), img, run.Params, false, run.Progress, mask));
}

// The bytes are returned even when the write aborted; callers check run.Aborted before using them.
TBytes WriteJxl(TPvBitmap& img, TRun& run, const TPvMask* mask = nullptr) {
  TMemoryStream s;
  PvFinish(run.Progress, WriteJxlStream(s, img, mask, run.Params, run.Progress));
  return s.Data();
}

// Our picture as RGBA, as the decoders of tests/support/tools.h give theirs.
TRgbaImage ToRgba(TPvBitmap& img, const TPvMask* mask) {
  TRgbaImage out;
  out.w = img.Width();
  out.h = img.Height();
  out.px.resize(static_cast<size_t>(out.w) * out.h * 4);
  for (int y = 0; y < out.h; ++y) {
    const uint8_t* row = img.Scanline(y);
    for (int x = 0; x < out.w; ++x) {
      uint8_t* p = out.At(x, y);
      switch (img.PixelFormat()) {
        case pv24RGB: p[0] = row[3 * x + 2], p[1] = row[3 * x + 1], p[2] = row[3 * x]; break;
        case pv8g: p[0] = p[1] = p[2] = row[x]; break;
        case pv16g: p[0] = p[1] = p[2] = row[2 * x + 1]; break;
        case pv48RGB:
          for (int c = 0; c < 3; ++c) p[c] = PvNarrow16(Samples48(row)[3 * x + 2 - c]);
          break;
        case pv1g: p[0] = p[1] = p[2] = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0; break;
        default: ADD_FAILURE() << "pixel format " << int(img.PixelFormat());
      }
      p[3] = mask ? mask->Scanline(y)[x] : 255;
    }
  }
  return out;
}

// Largest difference of any sample.
int MaxDiff(const TRgbaImage& a, const TRgbaImage& b) {
  // Pictures of different sizes give 1 << 20, far above any sample difference (at most 255), so
  // every tolerance check fails.
  if (a.w != b.w || a.h != b.h) return 1 << 20;
  int d = 0;
  for (size_t i = 0; i < a.px.size(); ++i) d = std::max(d, std::abs(a.px[i] - b.px[i]));
  return d;
}

// Mean difference of the samples (a lossy coder's error), in hundredths.
int MeanDiff100(const TRgbaImage& a, const TRgbaImage& b) {
  // An empty picture is refused too, which keeps the division from being by zero. For example, a
  // mean error of 8 per sample gives 800.
  if (a.w != b.w || a.h != b.h || a.px.empty()) return 1 << 20;
  int64_t sum = 0;
  for (size_t i = 0; i < a.px.size(); ++i) sum += std::abs(a.px[i] - b.px[i]);
  return static_cast<int>(sum * 100 / static_cast<int64_t>(a.px.size()));
}

// Success is judged only by djxl's exit code.
bool Djxl(const std::string& in, const std::string& out) {
  return RunProgram({kDjxl, in, out}).ExitCode == 0;
}

// The PNG is written next to the input file, and Pillow's error text is dropped.
bool DjxlRgba(const std::string& file, TRgbaImage& out) {
  const std::string png = file + ".djxl.png";
  std::string err;
  return Djxl(file, png) && ExternalDecode("pillow", png, out, &err);
}

// A photo-like picture: gradients with noise.
void MakePicture(TPvBitmap& img, int32_t w, int32_t h, TPvMask* mask = nullptr) {
  img.Allocate(w, h, pv24RGB);
  if (mask) mask->Allocate(w, h, 8), mask->Full = false;
  uint32_t r = 12345;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* p = img.Scanline(y);
    for (int32_t x = 0; x < w; ++x, p += 3) {
      r = r * 1103515245u + 12345u;
      const int n = static_cast<int>((r >> 16) & 7);
      p[0] = static_cast<uint8_t>(x * 255 / std::max(w, 2) + n);
      p[1] = static_cast<uint8_t>(y * 255 / std::max(h, 2));
      p[2] = static_cast<uint8_t>((x + y) * 7 + n);
      if (mask) mask->Scanline(y)[x] = static_cast<uint8_t>((x * 255 / std::max(w, 2) + p[1]) / 2);
    }
  }
}

// ------------------------------------------------------------------------------------

// Files made by cjxl read as djxl decodes them: lossless, lossy, with alpha, 16-bit, and
// a recompressed JPEG.
TEST(Jxl, CjxlFilesReadAsDjxlDecodesThem) {
  if (!HaveJxlTools() || !HaveMagick() || !HavePillow()) GTEST_SKIP() << "cjxl, djxl, ImageMagick or Pillow missing";
  TTempDir dir;
  struct Case {
    const char* name;
    std::string magick;  // ImageMagick's arguments making the source PNG, or a JPEG to take
    std::vector<std::string> cjxl;
    int tolerance;  // djxl writes more than 8 bits of colour as 16 bits; we round to 8
  };
  const Case cases[] = {
      {"rgb-lossless", "-size 61x37 gradient:red-blue -depth 8", {"-d", "0"}, 0},
      {"rgb-lossy", "-size 61x37 plasma:fractal -depth 8", {"-d", "2"}, 0},
      {"rgba-lossy", "-size 33x20 gradient:green-yellow -alpha set -channel A -fx i/w +channel -depth 8",
       {"-d", "1"}, 0},
      {"rgba-lossless", "-size 33x20 gradient:green-yellow -alpha set -channel A -fx j/h +channel -depth 8",
       {"-d", "0"}, 0},
      {"grey-lossless", "-size 21x9 gradient:black-white -colorspace gray -depth 8", {"-d", "0"}, 0},
      {"rgb16-lossless", "-size 19x17 gradient:red-cyan -depth 16", {"-d", "0"}, 1},
      {"jpeg-recompressed", kCorpus + "exif_DSCN0010.jpg", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = c.magick;
    // A case naming a .jpg is handed to cjxl as it is, and a missing corpus JPEG skips only that
    // case. The others are made by ImageMagick through the shell, which splits the argument string
    // at spaces.
    if (c.magick.find(".jpg") == std::string::npos) {
      src = dir / (std::string(c.name) + ".png");
      ASSERT_EQ(RunProgram({"/bin/sh", "-c", std::string(kMagick) + " " + c.magick + " " + src}).ExitCode, 0);
    } else if (!fs::exists(src)) {
      continue;
    }
    const std::string jxl = dir / (std::string(c.name) + ".jxl");
    // The case's options go after the input and output paths.
    std::vector<std::string> argv = {kCjxl, src, jxl};
    argv.insert(argv.end(), c.cjxl.begin(), c.cjxl.end());
    ASSERT_EQ(RunProgram(argv).ExitCode, 0);
    TRgbaImage want;
    ASSERT_TRUE(DjxlRgba(jxl, want));
    TPvBitmap img;
    std::unique_ptr<TPvMask> mask;
    TRun run;
    ReadJxl(ReadFileBytes(jxl), img, run, &mask);
    ASSERT_FALSE(run.Aborted);
    // mask stays empty for files without alpha, and ToRgba then makes every pixel opaque.
    EXPECT_LE(MaxDiff(ToRgba(img, mask.get()), want), c.tolerance);
  }
}

// 16-bit grey stays 16-bit, sample for sample as djxl writes it.
TEST(Jxl, SixteenBitGreyKeepsEverySample) {
  if (!HaveJxlTools() || !HaveMagick()) GTEST_SKIP() << "cjxl, djxl or ImageMagick missing";
  TTempDir dir;
  ASSERT_EQ(RunProgram({kMagick, "-size", "23x11", "gradient:black-white", "-colorspace", "gray", "-depth",
                        "16", dir / "g.png"})
                .ExitCode,
            0);
  ASSERT_EQ(RunProgram({kCjxl, dir / "g.png", dir / "g.jxl", "-d", "0"}).ExitCode, 0);
  ASSERT_TRUE(Djxl(dir / "g.jxl", dir / "g.pgm"));
  const TBytes pgm = ReadFileBytes(dir / "g.pgm");
  // A 16-bit PGM header with maxval 65535; the samples after it are big-endian, two bytes each.
  const std::string head = "P5\n23 11\n65535\n";
  ASSERT_EQ(std::string(pgm.begin(), pgm.begin() + head.size()), head);
  TPvBitmap img;
  TRun run;
  ReadJxl(ReadFileBytes(dir / "g.jxl"), img, run);
  ASSERT_FALSE(run.Aborted);
  ASSERT_EQ(img.PixelFormat(), pv16g);
  EXPECT_EQ(run.Params.BitsPerSample, 16);
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 23; ++x) {
      const uint8_t* p = pgm.data() + head.size() + 2 * (y * 23 + x);
      const uint8_t* q = img.Scanline(y) + 2 * x;
      // The PGM sample is big-endian and ours little-endian, so the bytes are put together in
      // opposite orders.
      ASSERT_EQ((p[0] << 8) | p[1], q[0] | (q[1] << 8)) << x << "," << y;
    }
}

// Our files are read by djxl: lossless exactly (colour, alpha, black and white), lossy
// close on average, over sizes that catch row and group edges.
TEST(Jxl, OurFilesReadByDjxl) {
  if (!HaveJxlTools() || !HavePillow()) GTEST_SKIP() << "djxl or Pillow missing";
  TTempDir dir;
  struct Case {
    const char* name;
    bool lossless, alpha, bilevel;
  };
  const Case cases[] = {{"lossless", true, false, false},
                        {"lossless-alpha", true, true, false},
                        {"bilevel", true, false, true},
                        {"lossy-alpha", false, true, false}};
  // 1x1 is the smallest picture; the other sizes put edges of rows and groups at different places.
  const int sizes[][2] = {{1, 1}, {13, 7}, {113, 157}, {260, 3}};
  for (const Case& c : cases)
    for (const auto& sz : sizes) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(sz[0]) + "x" + std::to_string(sz[1]));
      TPvBitmap img;
      TPvMask mask;
      MakePicture(img, sz[0], sz[1], c.alpha ? &mask : nullptr);
      // The colour picture is made bilevel, and ToRgba then reads its bits, so the expected
      // picture is whatever that conversion kept.
      if (c.bilevel) img.SetPixelFormat(pv1g);
      TRun run;
      // Lossy cases keep the default distance of TJxlSettings.
      run.Params.JxlLossless = c.lossless;
      run.Params.JxlEffort = 3;
      const TBytes file = WriteJxl(img, run, c.alpha ? &mask : nullptr);
      ASSERT_FALSE(run.Aborted);
      WriteFileBytes(dir / "t.jxl", file);
      TRgbaImage got;
      ASSERT_TRUE(DjxlRgba(dir / "t.jxl", got));
      const TRgbaImage want = ToRgba(img, c.alpha ? &mask : nullptr);
      // Lossless cases must match djxl exactly, alpha included.
      if (c.lossless)
        EXPECT_EQ(MaxDiff(got, want), 0);
      else
        EXPECT_LE(MeanDiff100(got, want), 800);  // swapped channels or lost rows give tens
    }
}

// A JPEG converted through the real load frame is stored as its own coefficients: djxl and
// our JPEG writer both give its bytes back, and the file is smaller than the JPEG.
TEST(Jxl, JpegRecompressionGivesTheJpegBack) {
  // The photos are listed before the tool check, and a missing photo skips the whole test,
  // including the photos after it.
  const std::string photos[] = {kCorpus + "exif_DSCN0010.jpg", kCorpus + "exif_landscape_6.jpg"};
  if (!HaveJxlTools()) GTEST_SKIP() << "djxl missing";
  TTempDir dir;
  for (const std::string& photo : photos) {
    if (!fs::exists(photo)) GTEST_SKIP() << photo << " missing";
    SCOPED_TRACE(photo);
    const TBytes jpeg = ReadFileBytes(photo);
    TImageIO io;
    io.LoadFromFile(photo);
    ASSERT_FALSE(io.Aborted);
    // Recompression needs the load to mark the pixels as untouched, so the test stops here if it
    // does not.
    ASSERT_TRUE(io.Params.PixelsUntouched);
    {
      TFileStream out(dir / "p.jxl", fmCreate);
      io.SaveToStreamWith(out, PvSaveJXL);
    }
    ASSERT_FALSE(io.Aborted);
    const TBytes jxl = ReadFileBytes(dir / "p.jxl");
    // The stored coefficients must make a file no larger than 90% of the JPEG.
    EXPECT_LE(static_cast<double>(jxl.size()), 0.9 * static_cast<double>(jpeg.size()));
    ASSERT_TRUE(Djxl(dir / "p.jxl", dir / "djxl.jpg"));
    // djxl must rebuild the original JPEG byte for byte.
    EXPECT_TRUE(ReadFileBytes(dir / "djxl.jpg") == jpeg);

    // And back through our reader and our JPEG writer.
    TImageIO back;
    TMemoryStream in(jxl.data(), jxl.size());
    back.LoadFromStreamWith(in, PvLoadJXL, ftJXL, lrMaskToAlpha);
    ASSERT_FALSE(back.Aborted);
    EXPECT_TRUE(back.Params.JxlHasJpegReconstruction);
    TMemoryStream again;
    back.SaveToStreamWith(again, PvSaveJPEG);
    // Going through this code's JXL reader and JPEG writer must give the identical bytes as well.
    EXPECT_TRUE(again.Data() == jpeg);
  }
}

// Whatever changes the pixels, or says not to, gives a pixel encode without reconstruction
// data; so does a source file that changed since it was read.
TEST(Jxl, RecompressionOnlyForUntouchedJpegs) {
  const std::string photo = kCorpus + "exif_landscape_6.jpg";
  if (!fs::exists(photo)) GTEST_SKIP() << photo << " missing";
  TTempDir dir;
  struct Case {
    const char* name;
    // Both hooks get the path of the working copy, which is the file actually loaded.
    std::function<void(TImageIO&, const std::string& copy)> before;  // before the load
    std::function<void(TImageIO&, const std::string& copy)> after;   // between load and save
  };
  auto none = [](TImageIO&, const std::string&) {};
  const Case cases[] = {
      {"pixels changed", none, [](TImageIO& io, const std::string&) { io.Params.PixelsChanged(); }},
      {"transcoding off", none, [](TImageIO& io, const std::string&) { io.Params.JxlJpegTranscode = false; }},
      {"turned upright", [](TImageIO& io, const std::string&) { io.Params.TiffApplyOrientation = true; }, none},
      {"source rewritten",
       none,
       [](TImageIO&, const std::string& copy) {
         TBytes b = ReadFileBytes(copy);
         // Flipping one bit in the middle of the copy changes its contents but not its size.
         b[b.size() / 2] ^= 1;
         fs::remove(copy);
         WriteFileBytes(copy, b);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = dir / "src.jpg";
    // The copy from the last case is removed first, because std::filesystem::copy_file fails when
    // the target already exists.
    fs::remove(copy);
    fs::copy_file(photo, copy);
    TImageIO io;
    // before runs ahead of the load, so a setting such as TiffApplyOrientation acts on the load
    // itself.
    c.before(io, copy);
    io.LoadFromFile(copy);
    ASSERT_FALSE(io.Aborted);
    c.after(io, copy);
    TMemoryStream out;
    io.SaveToStreamWith(out, PvSaveJXL);
    ASSERT_FALSE(io.Aborted);
    TImageIO back;
    TMemoryStream in(out.Data().data(), out.Data().size());
    back.LoadFromStreamWith(in, PvLoadJXL, ftJXL);
    ASSERT_FALSE(back.Aborted);
    EXPECT_FALSE(back.Params.JxlHasJpegReconstruction);
    // A pixel encode must leave no reconstruction data and no JPEG source behind it.
    EXPECT_TRUE(back.Params.JpegSource.Empty());
  }
}

// EXIF travels through a pixel encode; a profile that is not sRGB is read and written back.
TEST(Jxl, ExifAndIccProfileTravel) {
  const std::string photo = kCorpus + "exif_DSCN0010.jpg";
  if (!fs::exists(photo)) GTEST_SKIP() << photo << " missing";
  TImageIO io;
  io.LoadFromFile(photo);
  ASSERT_TRUE(io.Params.ExifHasData);
  const std::string make = io.Params.ExifMake, model = io.Params.ExifModel;
  ASSERT_FALSE(make.empty());
  // Transcoding is turned off so that the pixels, EXIF included, are encoded.
  io.Params.JxlJpegTranscode = false;
  TMemoryStream out;
  io.SaveToStreamWith(out, PvSaveJXL);
  TImageIO back;
  TMemoryStream in(out.Data().data(), out.Data().size());
  back.LoadFromStreamWith(in, PvLoadJXL, ftJXL);
  ASSERT_FALSE(back.Aborted);
  EXPECT_TRUE(back.Params.ExifHasData);
  EXPECT_EQ(back.Params.ExifMake, make);
  EXPECT_EQ(back.Params.ExifModel, model);
  EXPECT_TRUE(back.Params.IccProfile.empty());  // sRGB needs no profile

  // A sideways photo keeps its orientation in the code stream: readers turn it upright
  // once, and the EXIF tag then says so.
  const std::string sideways = kCorpus + "exif_landscape_6.jpg";
  if (fs::exists(sideways)) {
    TImageIO turn;
    turn.LoadFromFile(sideways);
    // Orientation 6 is sideways, so the upright picture read back has its width and height
    // swapped.
    ASSERT_EQ(turn.Params.ExifOrientation, 6);
    const int32_t w = turn.Image()->Width(), h = turn.Image()->Height();
    turn.Params.JxlJpegTranscode = false;
    TMemoryStream file;
    turn.SaveToStreamWith(file, PvSaveJXL);
    TImageIO upright;
    TMemoryStream from(file.Data().data(), file.Data().size());
    upright.LoadFromStreamWith(from, PvLoadJXL, ftJXL);
    ASSERT_FALSE(upright.Aborted);
    EXPECT_EQ(upright.Image()->Width(), h);
    EXPECT_EQ(upright.Image()->Height(), w);
    EXPECT_EQ(upright.Params.ExifOrientation, 1);
  }

  // A lossless file in Display P3, made by libjxl directly.
  JxlEncoderPtr enc = JxlEncoderMake(nullptr);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = 4, info.ysize = 2, info.bits_per_sample = 8, info.num_color_channels = 3;
  info.uses_original_profile = JXL_TRUE;
  ASSERT_EQ(JxlEncoderSetBasicInfo(enc.get(), &info), JXL_ENC_SUCCESS);
  JxlColorEncoding p3;
  JxlColorEncodingSetToSRGB(&p3, JXL_FALSE);
  p3.primaries = JXL_PRIMARIES_P3;
  ASSERT_EQ(JxlEncoderSetColorEncoding(enc.get(), &p3), JXL_ENC_SUCCESS);
  JxlEncoderFrameSettings* fs = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  JxlEncoderSetFrameLossless(fs, JXL_TRUE);
  const uint8_t px[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  // Three channels of 8-bit samples in native byte order, with no row alignment.
  const JxlPixelFormat fmt{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  ASSERT_EQ(JxlEncoderAddImageFrame(fs, &fmt, px, sizeof px), JXL_ENC_SUCCESS);
  JxlEncoderCloseInput(enc.get());
  // The encoder must finish in one call, returning success rather than asking for more room, so
  // the file has to fit in 4096 bytes; the resize keeps only the bytes written.
  TBytes file(4096);
  uint8_t* next = file.data();
  size_t avail = file.size();
  ASSERT_EQ(JxlEncoderProcessOutput(enc.get(), &next, &avail), JXL_ENC_SUCCESS);
  file.resize(file.size() - avail);

  TPvBitmap img;
  TRun run;
  ReadJxl(file, img, run);
  ASSERT_FALSE(run.Aborted);
  ASSERT_FALSE(run.Params.IccProfile.empty());
  // Byte 2 of the first row is the red of the first pixel, which was stored as 1.
  EXPECT_EQ(img.Scanline(0)[2], 1);  // the samples as stored, not converted to sRGB
  const TBytes icc = run.Params.IccProfile;
  run.Params.JxlLossless = true;
  const TBytes ours = WriteJxl(img, run);
  ASSERT_FALSE(run.Aborted);
  TPvBitmap again;
  TRun run2;
  ReadJxl(ours, again, run2);
  ASSERT_FALSE(run2.Aborted);
  // Writing back must carry the same profile, and the 12 bytes of each row (4 pixels of 3 bytes)
  // must match.
  EXPECT_TRUE(run2.Params.IccProfile == icc);
  for (int y = 0; y < 2; ++y)
    EXPECT_EQ(std::vector<uint8_t>(again.Scanline(y), again.Scanline(y) + 12),
              std::vector<uint8_t>(img.Scanline(y), img.Scanline(y) + 12));
}

// Frames of an animation: each one picked by JxlImageIndex, the count recorded, an index
// past the end refused.
TEST(Jxl, AnimationFrames) {
  if (!HaveJxlTools() || !HaveMagick()) GTEST_SKIP() << "cjxl or ImageMagick missing";
  TTempDir dir;
  // Three 8x6 frames, red, lime and blue, in one GIF.
  ASSERT_EQ(RunProgram({kMagick, "-delay", "10", "-size", "8x6", "xc:red", "xc:lime", "xc:blue",
                        dir / "a.gif"})
                .ExitCode,
            0);
  ASSERT_EQ(RunProgram({kCjxl, dir / "a.gif", dir / "a.jxl", "-d", "0"}).ExitCode, 0);
  const TBytes file = ReadFileBytes(dir / "a.jxl");
  // The expected colours in stored byte order, blue first: red is {0, 0, 255}.
  const uint8_t bgr[3][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}};
  // Index 3 is one past the last frame and must abort the read.
  for (int i = 0; i <= 3; ++i) {
    SCOPED_TRACE(i);
    TPvBitmap img;
    TRun run;
    run.Params.JxlImageIndex = i;
    ReadJxl(file, img, run);
    if (i == 3) {
      EXPECT_TRUE(run.Aborted);
      continue;
    }
    ASSERT_FALSE(run.Aborted);
    EXPECT_EQ(run.Params.JxlImageCount, 3);
    // Bytes 21..23 of row 5 are the last pixel of the last row, which shows the frame after
    // composing.
    EXPECT_EQ(std::vector<uint8_t>(img.Scanline(5) + 21, img.Scanline(5) + 24),
              std::vector<uint8_t>(bgr[i], bgr[i] + 3));
  }
}

// Appends bits least significant first, as JPEG XL headers are read.
struct TBitWriter {
  TBytes Bytes;
  int Used = 0;
  void Put(uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i, ++Used) {
      if (Used % 8 == 0) Bytes.push_back(0);
      if (value >> i & 1) Bytes.back() |= static_cast<uint8_t>(1 << (Used % 8));
    }
  }
};

// A header claiming a huge picture is refused before anything is allocated for it; a cut
// file is refused, never crashes.
TEST(Jxl, HostileAndCutFiles) {
  // The header describes 60000 rows at a width to height ratio of 1 : 1, so 60000 x 60000 pixels.
  TBitWriter w;
  w.Put(0x0AFF, 16);  // signature
  w.Put(0, 1);        // not a small size
  w.Put(2, 2);        // height: 18 bits + 1
  w.Put(59999, 18);   // 60000 rows
  w.Put(1, 3);        // width : height 1 : 1
  w.Put(1, 1);        // default metadata
  w.Put(0, 16);
  TPvBitmap img;
  TRun run;
  ReadJxl(w.Bytes, img, run);
  EXPECT_TRUE(run.Aborted);
  // Width still 0 shows that the bitmap was never allocated.
  EXPECT_EQ(img.Width(), 0);

  TPvBitmap pic;
  MakePicture(pic, 40, 30);
  TRun write;
  const TBytes file = WriteJxl(pic, write);
  ASSERT_FALSE(write.Aborted);
  // bits holds only the first signature byte, and png holds a PNG signature; neither may be taken
  // for JPEG XL.
  TMemoryStream ours(file.data(), file.size()), bits(w.Bytes.data(), 1), png("\x89PNG\r\n\x1a\n", 8);
  EXPECT_TRUE(IsJxlStream(ours));
  EXPECT_FALSE(IsJxlStream(bits));
  EXPECT_FALSE(IsJxlStream(png));
  // Cuts after 1 byte, after 5 bytes, at half and one byte short of the end must all abort the
  // read.
  for (size_t cut : {size_t{1}, size_t{5}, file.size() / 2, file.size() - 1}) {
    TRun r;
    TPvBitmap out;
    ReadJxl(TBytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut)), out, r);
    EXPECT_TRUE(r.Aborted) << cut;
  }
}

// Settings out of their ranges are brought into them, not handed to the encoder.
TEST(Jxl, SettingsAreBroughtIntoRange) {
  struct Case {
    double distance;
    int effort;
    double wantDistance;
    int wantEffort;
  };
  // Distance 0 and effort 0 rise to 0.1 and 1; distance 40 and effort 12 fall to 15 and 9; a NaN
  // distance becomes the default 1.0; values in range stay as they are.
  const Case cases[] = {{0, 0, 0.1, 1}, {40, 12, 15, 9}, {NAN, 7, 1.0, 7}, {2.5, 4, 2.5, 4}};
  for (const Case& c : cases) {
    TIOParams p;
    p.JxlDistance = c.distance;
    p.JxlEffort = c.effort;
    const TJxlSettings s = JxlSettingsOf(p);
    EXPECT_EQ(s.Distance, c.wantDistance);
    EXPECT_EQ(s.Effort, c.wantEffort);
  }
  TPvBitmap pic;
  MakePicture(pic, 9, 9);
  TRun run;
  // Values far outside the ranges must still give a successful write.
  run.Params.JxlDistance = 99;
  run.Params.JxlEffort = -3;
  WriteJxl(pic, run);
  EXPECT_FALSE(run.Aborted);
}

}  // namespace
