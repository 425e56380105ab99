#include "formats/jpeg/exif.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/tiff/tifftags.h"
#include "imageio/bitmap.h"
#include "imageio/byteorder.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/stream.h"
#include "tests/support/files.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string CorpusFile(const std::string& name) { return std::string(PV_CORPUS_DIR) + "/jpeg/" + name; }

bool HaveExiftool() { return std::system("exiftool -ver >/dev/null 2>&1") == 0; }

// Tags as exiftool prints them (-n: numbers unformatted), "-" for an absent one; one call
// per file.
std::vector<std::string> Tags(const std::string& file, const std::vector<std::string>& tags) {
  std::string cmd = "exiftool -T -n";
  for (const std::string& t : tags) cmd += " -" + t;
  cmd += " '" + file + "' 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {};
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  std::vector<std::string> values;
  size_t start = 0;
  for (size_t tab; (tab = out.find('\t', start)) != std::string::npos; start = tab + 1)
    values.push_back(out.substr(start, tab - start));
  values.push_back(out.substr(start));
  values.resize(tags.size());
  return values;
}
std::string Tag(const std::string& file, const std::string& tag) { return Tags(file, {tag})[0]; }

// A small camera record with a thumbnail.
void FillCamera(TIOParams& p) {
  p.ExifHasData = true;
  p.ExifMake = "Maker";
  p.ExifModel = "M-1";
  p.ExifDateTime = "2024:05:06 07:08:09";
  p.ExifDateTimeOriginal = "2024:05:06 07:08:09";
  p.ExifExposureTime = 0.004;
  p.ExifFNumber = 2.8;
  p.ExifISOSpeedRatings = {200, 0};
  p.SetExifOrientation(6);
  p.SetExifXResolution(300);
  p.SetExifYResolution(300);
  p.ExifResolutionUnit = 2;
  p.ExifThumbnail = std::make_unique<TPvBitmap>();
  p.ExifThumbnail->Allocate(16, 12, pv24RGB);
}

Bytes Payload(const TIOParams& p) { return ExifToApp1(p); }

// Sets a SHORT of the first directory of a little-endian payload (the writer's byte order).
void SetShort(Bytes& app1, uint16_t tag, uint16_t value) {
  const uint32_t first = GetLE32(&app1[6 + 4]);
  const uint16_t n = GetLE16(&app1[6 + first]);
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t* e = &app1[6 + first + 2 + 12u * i];
    if (GetLE16(e) == tag) PutLE16(e + 8, value);
  }
}

TEST(Exif, PayloadRoundTripFillsTheGroupAndTheThumbnail) {
  TIOParams src;
  FillCamera(src);
  const Bytes app1 = Payload(src);
  ASSERT_GT(app1.size(), 6u);
  ASSERT_TRUE(ExifIsApp1(app1.data(), app1.size()));
  TIOParams p;
  p.SetDpiX(72);
  p.SetDpiY(72);
  ASSERT_TRUE(ExifFromApp1(app1.data(), app1.size(), p));
  EXPECT_TRUE(p.ExifHasData);
  EXPECT_EQ(p.ExifMake, "Maker");
  EXPECT_EQ(p.ExifModel, "M-1");
  EXPECT_EQ(p.ExifDateTimeOriginal, "2024:05:06 07:08:09");
  EXPECT_NEAR(p.ExifExposureTime, 0.004, 1e-9);
  EXPECT_NEAR(p.ExifFNumber, 2.8, 1e-9);
  EXPECT_EQ(p.ExifISOSpeedRatings[0], 200);
  EXPECT_EQ(p.ExifOrientation, 6);
  EXPECT_EQ(p.TiffOrientation, 6);
  // The EXIF resolution replaces the density the JPEG header gave.
  EXPECT_EQ(p.DpiX, 300);
  EXPECT_EQ(p.DpiY, 300);
  ASSERT_TRUE(p.ExifThumbnail);
  EXPECT_EQ(p.ExifThumbnail->Width(), 16);
  EXPECT_EQ(p.ExifThumbnail->Height(), 12);
}

// The load step's resolution rules, from the JFIF density and the EXIF resolution and unit.
TEST(Exif, ResolutionRules) {
  struct Case {
    int32_t jfif;
    double exif;  // 0: no resolution tags
    int32_t unit;
    int32_t want;
  } cases[] = {
      {96, 300, 2, 300},  // EXIF replaces the density
      {1, 1, 3, 2},       // 1x1 in centimetres: trunc(1 x 2.54)
      {1, 1, 2, 1},       // 1x1 in inches stays 1
      {1, 0, 0, 1},       // no EXIF resolution: the density stays
      {150, 0, 0, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jfif * 1000 + c.exif);
    TIOParams src;
    src.ExifHasData = true;
    src.ExifMake = "x";
    if (c.exif > 0) {
      src.SetExifXResolution(c.exif);
      src.SetExifYResolution(c.exif);
      src.ExifResolutionUnit = c.unit;
    }
    Bytes app1 = Payload(src);
    ASSERT_FALSE(app1.empty());
    SetShort(app1, ttResolutionUnit, static_cast<uint16_t>(c.unit));
    TIOParams p;
    p.SetDpiX(c.jfif);
    p.SetDpiY(c.jfif);
    p.JpegMarkers.AddMarker(0xE1, app1.data(), static_cast<int32_t>(app1.size()));
    ExifAfterJpegRead(p);
    EXPECT_TRUE(p.ExifHasData);
    EXPECT_EQ(p.DpiX, c.want);
    EXPECT_EQ(p.DpiY, c.want);
  }
}

// XMP and damaged EXIF: never a crash, never an abort; XMP is not EXIF.
TEST(Exif, ForeignAndDamagedPayloads) {
  const std::string xmp = "http://ns.adobe.com/xap/1.0/";
  TIOParams xp;
  xp.SetDpiX(72);
  EXPECT_FALSE(ExifFromApp1(reinterpret_cast<const uint8_t*>(xmp.c_str()), xmp.size() + 1, xp));
  EXPECT_FALSE(xp.ExifHasData);
  EXPECT_EQ(xp.DpiX, 72);

  TIOParams src;
  FillCamera(src);
  const Bytes good = Payload(src);
  std::vector<Bytes> bad;
  for (size_t n : {size_t{6}, size_t{10}, size_t{14}, good.size() / 2, good.size() - 1})
    bad.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
  Bytes loop = good;  // the first directory names itself as the next one
  {
    const uint32_t first = GetLE32(&loop[6 + 4]);
    const uint16_t n = GetLE16(&loop[6 + first]);
    PutLE32(&loop[6 + first + 2 + 12u * n], first);
  }
  bad.push_back(loop);
  Bytes huge = good;  // every count and offset of the first directory at its maximum
  {
    const uint32_t first = GetLE32(&huge[6 + 4]);
    const uint16_t n = GetLE16(&huge[6 + first]);
    for (uint16_t i = 0; i < n; ++i) {
      PutLE32(&huge[6 + first + 2 + 12u * i + 4], 0xFFFFFFFFu);
      PutLE32(&huge[6 + first + 2 + 12u * i + 8], 0xFFFFFFF0u);
    }
  }
  bad.push_back(huge);
  for (const Bytes& b : bad) {
    SCOPED_TRACE(b.size());
    TIOParams p;
    EXPECT_TRUE(ExifFromApp1(b.data(), b.size(), p));
    EXPECT_TRUE(p.ExifHasData);
  }

  // A JPEG whose EXIF marker is damaged still loads.
  TTempDir dir;
  TImageIO io;
  io.Image()->Allocate(8, 8, pv24RGB);
  io.Params.JpegMarkers.AddMarker(0xE1, huge.data(), static_cast<int32_t>(huge.size()));
  io.SaveToFile(dir / "bad.jpg");
  ASSERT_FALSE(io.Aborted);
  TImageIO back;
  back.LoadFromFile(dir / "bad.jpg");
  EXPECT_FALSE(back.Aborted);
  EXPECT_EQ(back.Image()->Width(), 8);
}

// JPEG to JPEG keeps the camera data; changing the orientation keeps the unmapped tags.
TEST(ExifInterop, JpegToJpegKeepsCameraData) {
  const std::string path = CorpusFile("exif_DSCN0010.jpg");
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "corpus not found";
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool not installed";
  TTempDir dir;
  TImageIO io;
  io.LoadFromFile(path);
  ASSERT_FALSE(io.Aborted);
  EXPECT_TRUE(io.Params.ExifHasData);
  EXPECT_EQ(io.Params.ExifMake, "NIKON");
  ASSERT_TRUE(io.Params.ExifThumbnail);
  const std::vector<std::string> tags = {"Make", "Model", "DateTimeOriginal", "ExposureTime", "FNumber", "ISO",
                                         "GPSLatitude", "GPSLongitude", "LensType", "ThumbnailLength",
                                         "Orientation"};
  const std::vector<std::string> original = Tags(path, tags);
  ASSERT_NE(original[6], "-");  // the photo has a GPS position
  io.SaveToFile(dir / "same.jpg");
  ASSERT_FALSE(io.Aborted);
  EXPECT_EQ(Tags(dir / "same.jpg", tags), original);
  // A new orientation is patched into the original payload: GPS, lens and thumbnail stay.
  io.Params.SetExifOrientation(3);
  io.SaveToFile(dir / "turned.jpg");
  std::vector<std::string> want = original;
  want.back() = "3";
  EXPECT_EQ(Tags(dir / "turned.jpg", tags), want);
  // A camera field the patch cannot carry: the payload is rebuilt from the group.
  io.Params.ExifModel = "Other";
  io.SaveToFile(dir / "rebuilt.jpg");
  const std::vector<std::string> rebuilt = Tags(dir / "rebuilt.jpg", tags);
  EXPECT_EQ(rebuilt[0], original[0]);
  EXPECT_EQ(rebuilt[1], "Other");
  EXPECT_EQ(rebuilt[2], original[2]);
  EXPECT_NEAR(std::stod(rebuilt[3]), std::stod(original[3]), 1e-5);
  EXPECT_NEAR(std::stod(rebuilt[4]), std::stod(original[4]), 1e-5);
  EXPECT_NE(rebuilt[9], "-");  // thumbnail

  // A JPEG without APP1 saved next carries no EXIF data.
  io.LoadFromFile(CorpusFile("pil_hopper.jpg"));
  ASSERT_FALSE(io.Aborted);
  EXPECT_FALSE(io.Params.ExifHasData);
  io.SaveToFile(dir / "plain.jpg");
  EXPECT_EQ(Tag(dir / "plain.jpg", "Make"), "-");
}

// A photo made with exiftool: XMP and ICC travel as markers; JPEG to TIFF to JPEG keeps the
// camera fields; auto-orient turns the pixels and writes orientation 1.
TEST(ExifInterop, MadePhotoThroughTiffAndUpright) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool not installed";
  TTempDir dir;
  {
    TImageIO make;
    make.Image()->Allocate(40, 20, pv24RGB);
    make.SaveToFile(dir / "photo.jpg");
    ASSERT_FALSE(make.Aborted);
  }
  const std::string photo = dir / "photo.jpg";
  const std::string cmd = "exiftool -q -overwrite_original -Make=Cam -Model=C1 -DateTimeOriginal='2023:01:02 03:04:05' "
                          "-ExposureTime=0.01 -FNumber=4 -Orientation#=6 -GPSLatitude=12.5 -GPSLatitudeRef=N "
                          "-XMP-dc:Title=hello '" + photo + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  TImageIO io;
  io.LoadFromFile(photo);
  ASSERT_FALSE(io.Aborted);
  EXPECT_EQ(io.Params.ExifOrientation, 6);
  EXPECT_EQ(io.Image()->Width(), 40);  // stored order without auto-orient
  io.SaveToFile(dir / "copy.jpg");
  EXPECT_EQ(Tags(dir / "copy.jpg", {"Title", "GPSLatitude", "Orientation"}),
            (std::vector<std::string>{"hello", "12.5", "6"}));

  io.SaveToFile(dir / "photo.tif");
  ASSERT_FALSE(io.Aborted);
  const std::vector<std::string> camera = {"Make", "Model", "DateTimeOriginal", "ExposureTime", "FNumber",
                                           "Orientation"};
  EXPECT_EQ(Tags(dir / "photo.tif", camera), Tags(photo, camera));
  TImageIO tif;
  tif.LoadFromFile(dir / "photo.tif");
  ASSERT_FALSE(tif.Aborted);
  tif.SaveToFile(dir / "back.jpg");
  EXPECT_EQ(Tags(dir / "back.jpg", camera), Tags(photo, camera));

  TImageIO up;
  up.Params.TiffApplyOrientation = true;
  up.LoadFromFile(photo);
  ASSERT_FALSE(up.Aborted);
  EXPECT_EQ(up.Image()->Width(), 20);
  EXPECT_EQ(up.Image()->Height(), 40);
  up.SaveToFile(dir / "up.jpg");
  EXPECT_EQ(Tags(dir / "up.jpg", {"Orientation", "GPSLatitude", "ImageWidth", "Title"}),
            (std::vector<std::string>{"1", "12.5", "20", "hello"}));
}

}  // namespace
