#include "formats/heic/heic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

const char kHeifEnc[] = "/usr/bin/heif-enc";
const char kHeifConvert[] = "/usr/bin/heif-convert";

// Loads through the I/O component's frame, as a file load does.
struct TLoaded : TFrameLoad {
  bool Load(const TBytes& file) { return TFrameLoad::Load(file, PvLoadHEIC); }
};

// Reads with explicit settings (the frame's row takes the defaults).
bool ReadWith(const TBytes& file, const THeicSettings& settings, TPvBitmap& img, TIOParams& params,
              std::unique_ptr<TPvMask>& mask, std::string* reason = nullptr) {
  bool aborted = false;
  TProgressRec progress;
  progress.AbortedRef = &aborted;
  TMemoryStream s(file.data(), file.size());
  ReadHeicStream(s, img, params, settings, mask, false, progress, reason);
  return !aborted;
}

TBytes WriteWith(TPvBitmap& img, const TPvMask* mask, TIOParams& params, const THeicSettings& settings) {
  bool aborted = false;
  TProgressRec progress;
  progress.AbortedRef = &aborted;
  TMemoryStream s;
  WriteHeicStream(s, img, mask, params, settings, progress);
  return aborted ? TBytes{} : s.Data();
}

// Decodes a file with heif-convert into a PNG and that with Pillow (16-bit PNGs come back
// as their high bytes).
bool HeifConvert(const std::string& file, const std::string& png, TRgbaImage& out) {
  return RunShell(std::string(kHeifConvert) + " " + ShellQuote(file) + " " + ShellQuote(png)) &&
         ExternalDecode("pillow", png, out);
}

}  // namespace

// Files made by heif-enc (8-bit sources, 10- and 12-bit sources from 16-bit PNGs, alpha)
// and by ImageMagick load as heif-convert decodes them, within 1.
TEST(Heic, ReadsWhatOtherToolsWriteAsHeifConvertDecodesIt) {
  if (!HaveToolsAndPillow({kHeifEnc, kHeifConvert}) || !HaveMagick())
    GTEST_SKIP() << "heif-enc, heif-convert, ImageMagick or Pillow missing";
  TTempDir dir;
  ASSERT_TRUE(WritePngWithPillow(PhotoLikePicture(67, 45, true), dir / "rgba.png", true));
  ASSERT_TRUE(WritePngWithPillow(PhotoLikePicture(67, 45, false), dir / "rgb.png", false));
  ASSERT_TRUE(RunShell(std::string(kMagick) + " " + ShellQuote(dir / "rgb.png") + " PNG48:" +
                 ShellQuote(dir / "rgb16.png")));
  struct TCase {
    const char* name;
    std::string make;  // writes out.heic
    int bits;          // 0: whatever the tool chose
    bool alpha;
  };
  const std::string enc = std::string(kHeifEnc) + " -q 60 ";
  const TCase cases[] = {
      {"8-bit source", enc + "rgb.png -o out.heic", 0, false},
      {"alpha", enc + "rgba.png -o out.heic", 0, true},
      {"10 bits", enc + "-b 10 rgb16.png -o out.heic", 10, false},
      {"12 bits", enc + "-b 12 rgb16.png -o out.heic", 12, false},
      {"ImageMagick", std::string(kMagick) + " rgba.png out.heic", 0, false},  // drops alpha
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "out.heic");
    if (!RunShell("cd " + ShellQuote(dir.Path()) + " && " + c.make) || !std::filesystem::exists(dir / "out.heic")) {
      ASSERT_NE(c.make.rfind(kMagick, 0), std::string::npos) << "heif-enc failed";
      continue;  // this ImageMagick cannot write HEIC
    }
    TRgbaImage ref;
    ASSERT_TRUE(HeifConvert(dir / "out.heic", dir / "ref.png", ref));
    TLoaded ours;
    ASSERT_TRUE(ours.Load(ReadFileBytes(dir / "out.heic")));
    EXPECT_EQ(ours.Image.PixelFormat(), c.bits > 8 ? pv48RGB : pv24RGB);
    if (c.bits) {
      EXPECT_EQ(ours.IO.Params.BitsPerSample, c.bits);
    }
    EXPECT_EQ(ours.Image.HasAlphaChannel(), c.alpha);
    EXPECT_LE(MaxChannelDiff(ours.Picture(), ref, c.alpha), 1);
  }
}

// Our files, through the save frame at the default quality and at the lowest, read back by
// heif-convert: the picture at 30 dB or better at the default, alpha kept.
TEST(Heic, WritesWhatHeifConvertReads) {
  if (!HaveToolsAndPillow({kHeifConvert})) GTEST_SKIP() << "heif-convert or Pillow missing";
  TTempDir dir;
  const TRgbaImage src = PhotoLikePicture(97, 61, true);
  TRgbaImage alphaOnly = src;
  for (size_t i = 0; i < alphaOnly.px.size(); i += 4)
    alphaOnly.px[i] = alphaOnly.px[i + 1] = alphaOnly.px[i + 2] = alphaOnly.px[i + 3];
  for (int quality : {-1, 0}) {
    SCOPED_TRACE(quality);
    TPvBitmap img;
    TPvMask mask;
    BitmapOf(src, img, &mask);
    TBytes file;
    if (quality < 0) {
      img.AlphaChannel()->CopyFromTPvMask(&mask);
      TImageIO io(&img);
      TMemoryStream s;
      io.SaveToStreamWith(s, PvSaveHEIC);
      ASSERT_FALSE(io.Aborted);
      file = s.Data();
    } else {
      TIOParams params;
      THeicSettings s;
      s.Quality = quality;
      file = WriteWith(img, &mask, params, s);
    }
    ASSERT_FALSE(file.empty());
    WriteFileBytes(dir / "ours.heic", file);
    TRgbaImage back;
    ASSERT_TRUE(HeifConvert(dir / "ours.heic", dir / "back.png", back));
    ASSERT_EQ(back.w, src.w);
    ASSERT_EQ(back.h, src.h);
    TRgbaImage backAlpha = back;
    for (size_t i = 0; i < backAlpha.px.size(); i += 4)
      backAlpha.px[i] = backAlpha.px[i + 1] = backAlpha.px[i + 2] = backAlpha.px[i + 3];
    EXPECT_GE(PsnrRGB(backAlpha, alphaOnly), quality < 0 ? 30.0 : 15.0);
    EXPECT_GE(PsnrRGB(back, src), quality < 0 ? 30.0 : 12.0);
  }
}

// ICC profile and EXIF data go into our files and come back; the EXIF orientation is
// written as the file's rotation and mirror, which libheif applies: the picture reads back
// upright with orientation 1, as heif-convert shows it.
TEST(Heic, ProfileExifAndOrientationTravel) {
  const TRgbaImage src = PhotoLikePicture(48, 32, false);
  TPvBitmap img;
  BitmapOf(src, img, nullptr);
  TIOParams params;
  params.IccProfile.assign(300, 0);
  for (size_t i = 0; i < params.IccProfile.size(); ++i) params.IccProfile[i] = static_cast<uint8_t>(i * 7);
  params.ExifHasData = true;
  params.ExifMake = "Pictavert test camera";
  params.SetExifOrientation(6);
  THeicSettings best;
  best.Quality = 100;
  const TBytes file = WriteWith(img, nullptr, params, best);
  ASSERT_FALSE(file.empty());

  TLoaded back;
  ASSERT_TRUE(back.Load(file));
  EXPECT_EQ(back.IO.Params.IccProfile, params.IccProfile);
  EXPECT_EQ(back.IO.Params.ExifMake, "Pictavert test camera");
  EXPECT_EQ(back.IO.Params.ExifOrientation, 1);
  TPvBitmap upright;
  BitmapOf(src, upright, nullptr);
  ASSERT_TRUE(PvApplyOrientation(upright, nullptr, 6));
  TRgbaImage expected;
  PictureOf(upright, expected);
  EXPECT_GE(PsnrRGB(back.Picture(), expected), 30.0);

  if (!HaveToolsAndPillow({kHeifConvert})) GTEST_SKIP() << "heif-convert or Pillow missing";
  // heif-convert turns the picture as we do (the same file without the made-up profile,
  // which its PNG writer would refuse).
  params.IccProfile.clear();
  TTempDir dir;
  WriteFileBytes(dir / "o.heic", WriteWith(img, nullptr, params, best));
  TRgbaImage ref;
  ASSERT_TRUE(HeifConvert(dir / "o.heic", dir / "o.png", ref));
  EXPECT_LE(MaxChannelDiff(back.Picture(), ref, false), 1);
}

// Damaged and hostile files are refused without a crash, and a tiny file that claims a huge
// picture is refused before anything that size is allocated.
TEST(Heic, DamagedAndHostileFilesAreRefused) {
  TPvBitmap img;
  BitmapOf(PhotoLikePicture(16, 16, false), img, nullptr);
  TIOParams params;
  ExpectDamagedVariantsRefused(WriteWith(img, nullptr, params, THeicSettings{}),
                               [](const TBytes& file, TPvBitmap& out) {
                                 TIOParams p;
                                 std::unique_ptr<TPvMask> mask;
                                 return ReadWith(file, THeicSettings{}, out, p, mask);
                               });
}

// An odd-sized picture is written as a grid of one even-sized tile; a grid that claims a
// canvas far larger than the image's size property is refused by the decoder's limit
// before the canvas is made.
TEST(Heic, GridLargerThanItsImageIsRefusedByTheLimit) {
  TPvBitmap img;
  BitmapOf(PhotoLikePicture(67, 45, false), img, nullptr);
  TIOParams params;
  TBytes file = WriteWith(img, nullptr, params, THeicSettings{});
  const std::string idat = "idat";
  auto at = std::search(file.begin(), file.end(), idat.begin(), idat.end());
  ASSERT_NE(at, file.end());
  const size_t grid = static_cast<size_t>(at - file.begin()) + 4;  // version, flags, rows, columns
  ASSERT_EQ(file[grid + 4], 0);
  ASSERT_EQ(file[grid + 5], 67);  // the canvas width, 16 bits
  TPvBitmap out;
  std::unique_ptr<TPvMask> mask;
  ASSERT_TRUE(ReadWith(file, THeicSettings{}, out, params, mask));
  file[grid + 4] = 0x18;  // 6144 x 4096
  file[grid + 5] = 0;
  file[grid + 6] = 0x10;
  file[grid + 7] = 0;
  TIOParams p;
  std::string reason;
  EXPECT_FALSE(ReadWith(file, THeicSettings{}, out, p, mask, &reason));
  EXPECT_NE(reason.find("limit"), std::string::npos) << reason;
}

// A file of several images: index 0 is the primary image, 1 the other; one past the end is
// refused with a reason.
TEST(Heic, ImagesByIndexPrimaryFirst) {
  if (!HaveToolsAndPillow({kHeifEnc, kHeifConvert})) GTEST_SKIP() << "heif-enc, heif-convert or Pillow missing";
  TTempDir dir;
  TRgbaImage second = PhotoLikePicture(30, 20, false);
  for (size_t i = 0; i < second.px.size(); i += 4) second.px[i] = static_cast<uint8_t>(255 - second.px[i]);
  ASSERT_TRUE(WritePngWithPillow(PhotoLikePicture(30, 20, false), dir / "a.png", false));
  ASSERT_TRUE(WritePngWithPillow(second, dir / "b.png", false));
  ASSERT_TRUE(RunShell("cd " + ShellQuote(dir.Path()) + " && " + kHeifEnc + " a.png b.png -o two.heic"));
  // heif-convert writes every top-level image, numbered from 1 in file order.
  ASSERT_TRUE(RunShell(std::string(kHeifConvert) + " " + ShellQuote(dir / "two.heic") + " " + ShellQuote(dir / "f.png")));
  const TBytes file = ReadFileBytes(dir / "two.heic");
  for (int index : {0, 1}) {
    SCOPED_TRACE(index);
    TRgbaImage ref, mine;
    ASSERT_TRUE(ExternalDecode("pillow", dir / ("f-" + std::to_string(index + 1) + ".png"), ref));
    TPvBitmap img;
    TIOParams params;
    std::unique_ptr<TPvMask> mask;
    THeicSettings s;
    s.ImageIndex = index;
    ASSERT_TRUE(ReadWith(file, s, img, params, mask));
    PictureOf(img, mine);
    EXPECT_LE(MaxChannelDiff(mine, ref, false), 1);
  }
  TPvBitmap img;
  TIOParams params;
  std::unique_ptr<TPvMask> mask;
  THeicSettings s;
  s.ImageIndex = 2;
  std::string reason;
  EXPECT_FALSE(ReadWith(file, s, img, params, mask, &reason));
  EXPECT_EQ(reason, "no image 2 in the file");
}
