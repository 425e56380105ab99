#include "formats/avif/avif.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/orientation.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"
#include "tests/support/files.h"
#include "tests/support/heif.h"
#include "tests/support/interop.h"
#include "tests/support/tools.h"

namespace {

const char kAvifenc[] = "/usr/bin/avifenc";
const char kAvifdec[] = "/usr/bin/avifdec";
const char kHeifConvert[] = "/usr/bin/heif-convert";

// Loads through the I/O component's frame, as a file load does.
struct TLoaded : TFrameLoad {
  bool Load(const TBytes& file) { return TFrameLoad::Load(file, PvLoadAVIF); }
};

// Saves a picture with alpha through the I/O component's save frame (the alpha channel).
TBytes SaveAvif(const TRgbaImage& pic) {
  TPvBitmap img;
  TPvMask mask;
  BitmapOf(pic, img, &mask);
  img.AlphaChannel()->CopyFromTPvMask(&mask);
  TImageIO io(&img);
  TMemoryStream s;
  io.SaveToStreamWith(s, PvSaveAVIF);
  return io.Aborted ? TBytes{} : s.Data();
}

// Writes with explicit settings (the frame's row takes the defaults).
TBytes WriteWith(TPvBitmap& img, const TPvMask* mask, TIOParams& params, const TAvifSettings& settings) {
  bool aborted = false;
  TProgressRec progress;
  progress.AbortedRef = &aborted;
  TMemoryStream s;
  WriteAvifStream(s, img, mask, params, settings, progress);
  return aborted ? TBytes{} : s.Data();
}

// Reads with explicit settings.
bool ReadWith(const TBytes& file, const TAvifSettings& settings, TPvBitmap& img, TIOParams& params,
              std::unique_ptr<TPvMask>& mask, std::string* reason = nullptr) {
  bool aborted = false;
  TProgressRec progress;
  progress.AbortedRef = &aborted;
  TMemoryStream s(file.data(), file.size());
  ReadAvifStream(s, img, params, settings, mask, false, progress, reason);
  return !aborted;
}

}  // namespace

// Files made by avifenc (and ImageMagick) load as avifdec decodes them: 8-bit output within 1
// for every depth and chroma layout, alpha included; monochrome files stay grey.
TEST(Avif, ReadsWhatOtherToolsWriteAsAvifdecDecodesIt) {
  if (!HaveToolsAndPillow({kAvifenc, kAvifdec})) GTEST_SKIP() << "avifenc, avifdec or Pillow missing";
  TTempDir dir;
  ASSERT_TRUE(WritePngWithPillow(PhotoLikePicture(67, 45, true), dir / "rgba.png", true));
  ASSERT_TRUE(WritePngWithPillow(PhotoLikePicture(67, 45, false), dir / "rgb.png", false));
  struct TCase {
    const char* name;
    std::string make;  // writes out.avif
    TPvPixelFormat format;
    int bits;
    bool alpha;
  };
  const std::string enc = std::string(kAvifenc) + " -s 10 ";
  const TCase cases[] = {
      {"8-bit 4:2:0", enc + "-y 420 rgb.png out.avif", pv24RGB, 8, false},
      {"8-bit 4:4:4 with alpha", enc + "-y 444 rgba.png out.avif", pv24RGB, 8, true},
      {"10-bit 4:2:0 with alpha", enc + "-d 10 -y 420 rgba.png out.avif", pv48RGB, 10, true},
      {"12-bit 4:2:2, limited range", enc + "-d 12 -y 422 -r l rgb.png out.avif", pv48RGB, 12, false},
      {"8-bit monochrome", enc + "-y 400 rgb.png out.avif", pv8g, 8, false},
      {"10-bit monochrome", enc + "-d 10 -y 400 rgb.png out.avif", pv16g, 10, false},
      {"ImageMagick", std::string(kMagick) + " rgba.png out.avif", pv24RGB, 0, false},  // drops alpha
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "out.avif");
    if (!RunShell("cd " + ShellQuote(dir.Path()) + " && " + c.make) || !std::filesystem::exists(dir / "out.avif")) {
      ASSERT_NE(c.make.rfind(kMagick, 0), std::string::npos) << "avifenc failed";
      continue;  // this ImageMagick cannot write AVIF
    }
    ASSERT_TRUE(RunShell(std::string(kAvifdec) + " -d 8 " + ShellQuote(dir / "out.avif") + " " +
                   ShellQuote(dir / "ref.png")));
    TRgbaImage ref;
    ASSERT_TRUE(ExternalDecode("pillow", dir / "ref.png", ref));
    TLoaded ours;
    ASSERT_TRUE(ours.Load(ReadFileBytes(dir / "out.avif")));
    EXPECT_EQ(ours.Image.PixelFormat(), c.format);
    if (c.bits) {
      EXPECT_EQ(ours.IO.Params.BitsPerSample, c.bits);
    }
    EXPECT_EQ(ours.Image.HasAlphaChannel(), c.alpha);
    // Deeper files: libavif's 16-bit samples rounded to 8 bits here, its own 8-bit
    // conversion in avifdec.
    EXPECT_LE(MaxChannelDiff(ours.Picture(), ref, c.alpha), c.bits > 8 ? 2 : 1);
  }
}

// A deeper monochrome file keeps its samples in 16 bits: the file's 10 bits are the top bits
// of what avifdec writes to a 16-bit PNG.
TEST(Avif, DeepGreyKeepsSixteenBits) {
  if (!HaveToolsAndPillow({kAvifenc, kAvifdec}) || !HaveMagick()) GTEST_SKIP() << "tools missing";
  TTempDir dir;
  ASSERT_TRUE(WritePngWithPillow(PhotoLikePicture(20, 9, false), dir / "src.png", false));
  ASSERT_TRUE(RunShell(std::string(kAvifenc) + " -s 10 -d 10 -y 400 " + ShellQuote(dir / "src.png") + " " +
                 ShellQuote(dir / "g.avif")));
  ASSERT_TRUE(RunShell(std::string(kAvifdec) + " -d 16 " + ShellQuote(dir / "g.avif") + " " + ShellQuote(dir / "g.png")));
  std::vector<uint8_t> raw;  // red samples, 16-bit big-endian
  ASSERT_TRUE(CaptureCommand(std::string(kMagick) + " " + ShellQuote(dir / "g.png") +
                                 " -channel R -separate -depth 16 -endian MSB gray:-",
                             raw));
  TLoaded ours;
  ASSERT_TRUE(ours.Load(ReadFileBytes(dir / "g.avif")));
  ASSERT_EQ(ours.Image.PixelFormat(), pv16g);
  ASSERT_EQ(raw.size(), 20u * 9 * 2);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 20; ++x) {
      const uint8_t* s = ours.Image.Scanline(y) + 2 * x;
      const int mine = s[0] | (s[1] << 8);
      const int theirs = (raw[(y * 20 + x) * 2] << 8) | raw[(y * 20 + x) * 2 + 1];
      ASSERT_EQ(mine >> 6, theirs >> 6) << x << "," << y;
    }
}

// Our files, through the save frame at the default quality and with explicit settings, read
// back by avifdec: the picture at 30 dB or better (exact when lossless), alpha exact.
TEST(Avif, WritesWhatAvifdecReads) {
  if (!HaveToolsAndPillow({kAvifdec})) GTEST_SKIP() << "avifdec or Pillow missing";
  TTempDir dir;
  const TRgbaImage src = PhotoLikePicture(97, 61, true);
  struct TCase {
    const char* name;
    bool lossless;
    int quality;
    double minPsnr;
  };
  const TCase cases[] = {{"save frame, defaults", false, -1, 30.0},
                         {"lowest quality", false, 0, 12.0},
                         {"lossless", true, 60, 99.0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes file;
    if (c.quality < 0) {
      file = SaveAvif(src);
    } else {
      TPvBitmap img;
      TPvMask mask;
      BitmapOf(src, img, &mask);
      TIOParams params;
      TAvifSettings s;
      s.Lossless = c.lossless;
      s.Quality = c.quality;
      s.Speed = 10;
      file = WriteWith(img, &mask, params, s);
    }
    ASSERT_FALSE(file.empty());
    WriteFileBytes(dir / "ours.avif", file);
    ASSERT_TRUE(RunShell(std::string(kAvifdec) + " -d 8 " + ShellQuote(dir / "ours.avif") + " " +
                   ShellQuote(dir / "back.png")));
    TRgbaImage back;
    ASSERT_TRUE(ExternalDecode("pillow", dir / "back.png", back));
    ASSERT_EQ(back.w, src.w);
    ASSERT_EQ(back.h, src.h);
    int alphaDiff = 0;
    for (size_t i = 3; i < src.px.size(); i += 4) alphaDiff = std::max(alphaDiff, std::abs(src.px[i] - back.px[i]));
    EXPECT_EQ(alphaDiff, 0);
    EXPECT_GE(PsnrRGB(back, src), c.minPsnr);
  }
}

// The clean aperture, rotation and mirror of a file are applied as libheif applies them.
TEST(Avif, AppliesTheFilesTransformationsAsLibheifDoes) {
  if (!HaveToolsAndPillow({kAvifenc, kHeifConvert})) GTEST_SKIP() << "avifenc, heif-convert or Pillow missing";
  TTempDir dir;
  ASSERT_TRUE(WritePngWithPillow(PhotoLikePicture(37, 22, false), dir / "src.png", false));
  const char* cases[] = {"--irot 1", "--irot 2", "--irot 3 --imir 0", "--imir 1",
                         "--crop 4,2,26,14", "--crop 2,4,30,12 --irot 1 --imir 1"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    std::filesystem::remove(dir / "t.avif");
    ASSERT_TRUE(RunShell(std::string(kAvifenc) + " -s 10 -l " + c + " " + ShellQuote(dir / "src.png") + " " +
                   ShellQuote(dir / "t.avif")));
    ASSERT_TRUE(RunShell(std::string(kHeifConvert) + " " + ShellQuote(dir / "t.avif") + " " + ShellQuote(dir / "t.png")));
    TRgbaImage ref;
    ASSERT_TRUE(ExternalDecode("pillow", dir / "t.png", ref));
    TLoaded ours;
    ASSERT_TRUE(ours.Load(ReadFileBytes(dir / "t.avif")));
    EXPECT_EQ(ours.IO.Params.Width, ref.w);
    EXPECT_EQ(ours.IO.Params.Height, ref.h);
    EXPECT_LE(MaxChannelDiff(ours.Picture(), ref, false), 1);
  }
}

// ICC profile and EXIF data go into our files and come back; the EXIF orientation is
// written as the file's rotation and mirror (which libheif obeys too), so the picture
// reads back upright with orientation 1.
TEST(Avif, ProfileExifAndOrientationTravel) {
  const TRgbaImage src = PhotoLikePicture(23, 14, false);
  TPvBitmap img;
  BitmapOf(src, img, nullptr);
  TIOParams params;
  params.IccProfile.assign(300, 0);
  for (size_t i = 0; i < params.IccProfile.size(); ++i) params.IccProfile[i] = static_cast<uint8_t>(i * 7);
  params.ExifHasData = true;
  params.ExifMake = "Pictavert test camera";
  params.SetExifOrientation(7);
  TAvifSettings lossless;
  lossless.Lossless = true;
  lossless.Speed = 10;
  const TBytes file = WriteWith(img, nullptr, params, lossless);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(params.ExifOrientation, 7);  // the record is left as it was

  TLoaded back;
  ASSERT_TRUE(back.Load(file));
  EXPECT_EQ(back.IO.Params.IccProfile, params.IccProfile);
  EXPECT_EQ(back.IO.Params.ExifMake, "Pictavert test camera");
  EXPECT_EQ(back.IO.Params.ExifOrientation, 1);
  TPvBitmap upright;
  BitmapOf(src, upright, nullptr);
  ASSERT_TRUE(PvApplyOrientation(upright, nullptr, 7));
  EXPECT_EQ(PixelsRGB(back.Image), PixelsRGB(upright));

  if (!HaveToolsAndPillow({kHeifConvert})) GTEST_SKIP() << "heif-convert or Pillow missing";
  // libheif turns the picture as we do (the same file without the made-up profile, which
  // heif-convert's PNG writer would refuse).
  params.IccProfile.clear();
  TTempDir dir;
  WriteFileBytes(dir / "o.avif", WriteWith(img, nullptr, params, lossless));
  ASSERT_TRUE(RunShell(std::string(kHeifConvert) + " " + ShellQuote(dir / "o.avif") + " " + ShellQuote(dir / "o.png")));
  TRgbaImage ref;
  ASSERT_TRUE(ExternalDecode("pillow", dir / "o.png", ref));
  EXPECT_LE(MaxChannelDiff(back.Picture(), ref, false), 1);
}

// Damaged and hostile files are refused without a crash, and a tiny file that claims a huge
// picture is refused before anything that size is allocated.
TEST(Avif, DamagedAndHostileFilesAreRefused) {
  TPvBitmap img;
  BitmapOf(PhotoLikePicture(16, 16, true), img, nullptr);
  TIOParams params;
  TAvifSettings fast;
  fast.Speed = 10;
  ExpectDamagedVariantsRefused(WriteWith(img, nullptr, params, fast), [](const TBytes& file, TPvBitmap& out) {
    TIOParams p;
    std::unique_ptr<TPvMask> mask;
    const bool read = ReadWith(file, TAvifSettings{}, out, p, mask);
    EXPECT_TRUE(read || !mask);
    return read;
  });
}

// A sequence: the index setting picks the frame avifdec decodes at that index; one past the
// end is refused with a reason.
TEST(Avif, SequenceFramesByIndex) {
  if (!HaveToolsAndPillow({kAvifenc, kAvifdec})) GTEST_SKIP() << "avifenc, avifdec or Pillow missing";
  TTempDir dir;
  TRgbaImage second = PhotoLikePicture(30, 20, false);
  for (size_t i = 0; i < second.px.size(); i += 4) second.px[i] = static_cast<uint8_t>(255 - second.px[i]);
  ASSERT_TRUE(WritePngWithPillow(PhotoLikePicture(30, 20, false), dir / "a.png", false));
  ASSERT_TRUE(WritePngWithPillow(second, dir / "b.png", false));
  ASSERT_TRUE(RunShell("cd " + ShellQuote(dir.Path()) + " && " + kAvifenc + " -s 10 a.png b.png seq.avif"));
  const TBytes file = ReadFileBytes(dir / "seq.avif");
  for (int index : {0, 1}) {
    SCOPED_TRACE(index);
    ASSERT_TRUE(RunShell(std::string(kAvifdec) + " -d 8 --index " + std::to_string(index) + " " +
                   ShellQuote(dir / "seq.avif") + " " + ShellQuote(dir / "f.png")));
    TRgbaImage ref, mine;
    ASSERT_TRUE(ExternalDecode("pillow", dir / "f.png", ref));
    TPvBitmap img;
    TIOParams params;
    std::unique_ptr<TPvMask> mask;
    TAvifSettings s;
    s.ImageIndex = index;
    ASSERT_TRUE(ReadWith(file, s, img, params, mask));
    PictureOf(img, mine);
    EXPECT_LE(MaxChannelDiff(mine, ref, false), 1);
  }
  TPvBitmap img;
  TIOParams params;
  std::unique_ptr<TPvMask> mask;
  TAvifSettings s;
  s.ImageIndex = 2;
  std::string reason;
  EXPECT_FALSE(ReadWith(file, s, img, params, mask, &reason));
  EXPECT_EQ(reason, "no image 2 in the file");
}
