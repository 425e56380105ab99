/*
 * Tests the parameter record and the two lists it holds. The TIOParams tests check that a new
 * record and one put through ApplyDefaults equal a default TIOParamFields, which fields the owner
 * supplies, and how the resolution and orientation setters keep their paired fields equal. They
 * also check that ResetParams clears what describes one picture but keeps the carried settings and
 * FileName/FileType, and that the LZW procedures are copied from the global hooks when a record is
 * made. The last tests cover TPvMarkerList ordering, copying and its 16-bit length, and when
 * TPvIPTCInfoList sets UserChanged.
 */
#include "imageio/params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/formatrecord.h"

namespace {

// An owner whose two flags decide what it reports. With a flag false its method returns false and
// leaves the out parameters alone, so ApplyDefaults keeps the Width/Height or DpiX/DpiY it already
// holds.
class FakeOwner : public TIOParamsOwner {
 public:
  bool hasBitmap = false, hasViewer = false;
  int32_t w = 0, h = 0, dpiX = 0, dpiY = 0;
  bool AttachedBitmapSize(int32_t& ow, int32_t& oh) const override {
    if (!hasBitmap) return false;
    ow = w;
    oh = h;
    return true;
  }
  bool ViewerDpi(int32_t& x, int32_t& y) const override {
    if (!hasViewer) return false;
    x = dpiX;
    y = dpiY;
    return true;
  }
};

// Both flags are false, so step 2 of ApplyDefaults takes nothing from the owner, and the size and
// DPI stay at their initialisers of 0.
TEST(TIOParams, NewRecordWithoutBitmapOrViewer) {
  FakeOwner owner;  // like the converter's component: created before it is bound
  TIOParams p(&owner);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.Width, 0);
  EXPECT_EQ(p.Height, 0);
  EXPECT_EQ(p.DpiX, 0);
  EXPECT_EQ(p.DpiY, 0);
  EXPECT_EQ(p.FileType, 0);
  EXPECT_EQ(p.FileName, "");
  EXPECT_TRUE(p.ColorMap.empty());
  EXPECT_EQ(p.ColorMapCount, 0);
  // The orientation pair is set to 1 with the TIFF group, then the EXIF reset zeroes the
  // EXIF half only.
  EXPECT_EQ(p.TiffOrientation, 1);
  // ApplyDefaults ends with ResetExif, which zeroes ExifOrientation, while TiffOrientation keeps
  // the 1 from TIOParamFields{}. The two fields differ only in a reset record.
  EXPECT_EQ(p.ExifOrientation, 0);
  EXPECT_FALSE(p.ExifHasData);
  EXPECT_EQ(p.ExifThumbnail, nullptr);
  // Icon defaults: the usual six sizes, 32 bits each.
  const int32_t sides[] = {16, 24, 32, 48, 64, 256, 0};
  // The array has seven entries, so the last round (side 0) checks that slot 6, beyond the six
  // initialised sizes, is value-initialised to {0,0} with bit count 0.
  for (size_t i = 0; i < std::size(sides); ++i) {
    EXPECT_EQ(p.IcoSizes[i], (TIOIcoSize{sides[i], sides[i]})) << i;
    EXPECT_EQ(p.IcoBitCounts[i], sides[i] ? 32 : 0) << i;
  }
  // The Targa date is today's date (days since 1899-12-30, no time of day). The local date
  // may differ from the UTC one by a day.
  const double utcDays = static_cast<double>(std::time(nullptr) / 86400) + 25569.0;
  // A TgaDate equal to its floor shows that CurrentDate adds no time of day. The one-day tolerance
  // against the UTC day count covers the time-zone difference.
  EXPECT_EQ(p.TgaDate, std::floor(p.TgaDate));
  EXPECT_LE(std::fabs(p.TgaDate - utcDays), 1.0);
}

// Shows the order of ApplyDefaults: the viewer DPI stored in step 2 stays in DpiX/DpiY, while its
// copy in the EXIF resolutions is lost in step 4.
TEST(TIOParams, OwnerSuppliesSizeAndDpiButExifResolutionStaysEmpty) {
  FakeOwner owner;
  owner.hasBitmap = owner.hasViewer = true;
  owner.w = 640;
  owner.h = 480;
  owner.dpiX = 150;
  owner.dpiY = 120;
  TIOParams p(&owner);
  EXPECT_EQ(p.Width, 640);
  EXPECT_EQ(p.Height, 480);
  EXPECT_EQ(p.DpiX, 150);
  EXPECT_EQ(p.DpiY, 120);
  // The viewer DPI goes through SetDpiX/SetDpiY, but the EXIF reset comes after it.
  EXPECT_EQ(p.ExifXResolution, 0.0);
  EXPECT_EQ(p.ExifYResolution, 0.0);
}

// SetExifOrientation(6) puts 6 in both orientation fields and SetColorMapCount(16) allocates 16
// entries. ApplyDefaults then takes TiffOrientation and the palette from TIOParamFields{} and has
// ResetExif zero ExifOrientation.
TEST(TIOParams, ApplyDefaultsRestoresOrientationPairAndFreesPalette) {
  TIOParams p;
  p.SetExifOrientation(6);
  p.SetColorMapCount(16);
  p.ApplyDefaults();
  EXPECT_EQ(p.TiffOrientation, 1);
  EXPECT_EQ(p.ExifOrientation, 0);
  EXPECT_TRUE(p.ColorMap.empty());
  EXPECT_EQ(p.ColorMapCount, 0);
}

// A value of the setting other than its default, within its range.
double OtherValue(const TFormatSetting& s) {
  // Picks a value other than Default within the setting's range. A bool flips between 0 and 1. A
  // choice takes the first choice that differs from Default. A range takes Min, or Max when
  // Default equals Min: Default 5 in 0..9 gives 0, Default 0 gives 9. A choice list whose values
  // all equal Default returns Default, which the check at 847 reports.
  if (s.Kind == skBool) return s.Default != 0 ? 0 : 1;
  if (s.Kind == skChoice) {
    for (const TSettingChoice& c : s.Choices)
      if (c.Value != s.Default) return c.Value;
    return s.Default;
  }
  return s.Default != s.Min ? s.Min : s.Max;
}

// The in-class initialisers are the defaults: a new record, and a changed one after
// ApplyDefaults, hold exactly a default-constructed TIOParamFields, and every setting of the
// format records holds the Default its record declares.
TEST(TIOParams, InitialisersApplyDefaultsAndRecordSettingsAgree) {
  // ASSERT so that an empty registry stops the test instead of letting every loop below pass with
  // no rounds.
  const std::vector<const TFormatSetting*> settings = PvSettings();
  ASSERT_FALSE(settings.empty());
  TIOParams fresh;
  for (const TFormatSetting* s : settings)
    EXPECT_EQ(s->ValueIn(fresh), s->Default) << "new record: " << s->Name;

  TIOParams p;
  for (const TFormatSetting* s : settings) {
    // Each setting is moved off its default first; the check on the next line reports a setting
    // the store did not change, so the later comparison with Default proves something.
    s->StoreIn(p, OtherValue(*s));
    EXPECT_NE(s->ValueIn(p), s->Default) << "fixture did not change " << s->Name;
  }
  // Fields no setting reaches, one or two of each kind, and the kept ones.
  const uint8_t bytes[] = {1, 2, 3};
  p.BitsPerSample = 16;
  p.FileName = "a.tif";
  p.SetColorMapCount(2);
  p.GifVersion = "GIF87a";
  p.GifComments = {"c"};
  p.GifLzwCompressProc = nullptr;
  p.TiffPhotometric = iotpSeparated;
  // SetTiffOrientation goes through SetExifOrientation, so both halves of the pair become 8 and
  // must both be reset.
  p.SetTiffOrientation(8);
  p.JpegMarkers.AddMarker(0xFE, bytes, 3);
  p.JpegScaleUsed = 4;
  p.PixelsUntouched = true;
  p.JpegSource.Bytes = {0xFF, 0xD8};
  p.IcoSizes[0] = TIOIcoSize{20, 20};
  // Slot 6 is beyond the six initialised bit counts, so it checks that ApplyDefaults also resets
  // the zero-initialised tail of the array.
  p.IcoBitCounts[6] = 8;
  p.CurBackground = TPvRGB{1, 2, 3};
  // 1.0 is far from today, so only a fresh TIOParamFields date can pass the near-check at 890.
  p.TgaDate = 1.0;
  p.ImagingAnnot.LoadFromBuffer(bytes, 3);
  p.ExifMake = "Camera";
  p.Width = 7;
  p.SetDpiY(300);
  p.JpegWarningCount = 2;
  p.JpegWarningCode = 5;

  // The record has no owner, so the size and resolution set above must come through only because
  // ApplyDefaults saves and restores them.
  p.ApplyDefaults();
  for (const TFormatSetting* s : settings)
    EXPECT_EQ(s->ValueIn(p), s->Default) << "after ApplyDefaults: " << s->Name;
  // Kept: the size and resolution (no owner supplies them) and the last read's warnings;
  // the EXIF resolution goes with the EXIF group.
  EXPECT_EQ(p.Width, 7);
  EXPECT_EQ(p.DpiY, 300);
  EXPECT_EQ(p.ExifYResolution, 0.0);
  EXPECT_EQ(p.JpegWarningCount, 2);
  EXPECT_EQ(p.JpegWarningCode, 5);
  // The kept fields go back to their initialiser 0 by hand, so the whole-record comparison below
  // tests only what ApplyDefaults should have reset.
  p.Width = 0;
  p.DpiY = 0;
  p.JpegWarningCount = p.JpegWarningCode = 0;

  // Constructed now, so its TgaDate is today's date as CurrentDate gives it at this moment.
  TIOParamFields defaults;
  // Both dates are today's; only a run across midnight could see two different days.
  EXPECT_NEAR(p.TgaDate, defaults.TgaDate, 1.0);
  EXPECT_NEAR(fresh.TgaDate, defaults.TgaDate, 1.0);
  // The three dates may fall on either side of midnight; after the near-checks they are made
  // equal, so the == below compares every other field exactly.
  defaults.TgaDate = p.TgaDate = fresh.TgaDate;
  // The defaulted operator== compares every member of TIOParamFields and its EXIF base, including
  // arrays, JpegSource, ImagingAnnot and the marker list.
  EXPECT_TRUE(static_cast<const TIOParamFields&>(fresh) == defaults);
  EXPECT_TRUE(static_cast<const TIOParamFields&>(p) == defaults);
  // Not a plain field: an emptied IPTC list counts as edited, in a new record too.
  EXPECT_TRUE(fresh.IptcInfo.UserChanged);
  EXPECT_TRUE(p.IptcInfo.UserChanged);
}

// Each case starts from a record without an owner, so the axis a case does not set stays at 0 in
// both DPI and EXIF resolution. The cases trace TruncToInt32: 299.9 gives 299, -1.5 gives -1
// (towards zero, not -2), 1e12 saturates at INT32_MAX and NaN gives 0.
TEST(TIOParams, ResolutionSettersKeepDpiAndExifInStep) {
  struct Case {
    const char* what;
    std::function<void(TIOParams&)> set;
    int32_t dpiX, dpiY;
    double exifX, exifY;
  };
  const Case cases[] = {
      {"SetDpiX 300", [](TIOParams& p) { p.SetDpiX(300); }, 300, 0, 300.0, 0.0},
      {"SetDpiY 72", [](TIOParams& p) { p.SetDpiY(72); }, 0, 72, 0.0, 72.0},
      {"EXIF X 299.9 truncates", [](TIOParams& p) { p.SetExifXResolution(299.9); }, 299, 0,
       299.0, 0.0},
      {"EXIF Y -1.5 truncates towards zero", [](TIOParams& p) { p.SetExifYResolution(-1.5); },
       0, -1, 0.0, -1.0},
      {"EXIF X huge saturates", [](TIOParams& p) { p.SetExifXResolution(1e12); }, INT32_MAX,
       0, static_cast<double>(INT32_MAX), 0.0},
      {"EXIF Y NaN gives 0", [](TIOParams& p) { p.SetExifYResolution(std::nan("")); }, 0, 0,
       0.0, 0.0},
  };
  for (const Case& c : cases) {
    TIOParams p;
    // A new record per case, so no case sees a value left by the one before.
    c.set(p);
    EXPECT_EQ(p.DpiX, c.dpiX) << c.what;
    EXPECT_EQ(p.DpiY, c.dpiY) << c.what;
    EXPECT_EQ(p.ExifXResolution, c.exifX) << c.what;
    EXPECT_EQ(p.ExifYResolution, c.exifY) << c.what;
  }
}

// SetTiffOrientation only forwards to SetExifOrientation, so either setter moves both fields.
// ResetExif assigns only the TIOExifFields part, which leaves TiffOrientation at 3.
TEST(TIOParams, OrientationSettersKeepThePairEqualAndResetExifClearsOnlyExif) {
  TIOParams p;
  p.SetExifOrientation(6);
  EXPECT_EQ(p.TiffOrientation, 6);
  EXPECT_EQ(p.ExifOrientation, 6);
  p.SetTiffOrientation(3);
  EXPECT_EQ(p.TiffOrientation, 3);
  EXPECT_EQ(p.ExifOrientation, 3);
  p.ResetExif();
  EXPECT_EQ(p.TiffOrientation, 3);
  EXPECT_EQ(p.ExifOrientation, 0);
}

// Do-nothing procedures with the hook signatures; the tests only compare their addresses.
void FakeGifDecompress(TStream&, int, int, uint8_t*, bool) {}
void FakeGifCompress(TStream&, int, int, int, const uint8_t*, bool) {}
const uint8_t* FakeTiffDecompress(const uint8_t*, int64_t, int, void**) { return nullptr; }
void FakeTiffCompress(const uint8_t*, int, TStream&, void**) {}

// Each row dirties one field, checks it is dirty, and says whether ResetParams must undo it
// (cleared true) or keep it. The false rows are the PV_CARRIED_SETTINGS fields and
// FileName/FileType. Rows whose check joins fields with || need every listed field reset.
TEST(TIOParams, ResetParamsClearsOnlyThePerFileParts) {
  const uint8_t bytes[] = {1, 2, 3};
  struct Row {
    const char* field;
    std::function<void(TIOParams&)> dirty;
    std::function<bool(const TIOParams&)> isDirty;
    bool cleared;
  };
  const std::vector<Row> rows = {
      // Cleared before every load.
      {"IptcInfo", [&](TIOParams& p) { p.IptcInfo.AddItem(2, 120, 3, bytes); },
       [](const TIOParams& p) { return p.IptcInfo.Count() != 0; }, true},
      {"ImagingAnnot", [&](TIOParams& p) { p.ImagingAnnot.LoadFromBuffer(bytes, 3); },
       [](const TIOParams& p) { return !p.ImagingAnnot.IsEmpty(); }, true},
      {"JpegMarkers", [&](TIOParams& p) { p.JpegMarkers.AddMarker(0xFE, bytes, 3); },
       [](const TIOParams& p) { return p.JpegMarkers.Count() != 0; }, true},
      {"ExifHasData", [](TIOParams& p) { p.ExifHasData = true; },
       [](const TIOParams& p) { return p.ExifHasData; }, true},
      {"ExifThumbnail", [](TIOParams& p) { p.ExifThumbnail = std::make_unique<TPvBitmap>(); },
       [](const TIOParams& p) { return p.ExifThumbnail != nullptr; }, true},
      {"ExifMake", [](TIOParams& p) { p.ExifMake = "Camera"; },
       [](const TIOParams& p) { return !p.ExifMake.empty(); }, true},
      {"ExifWhitePoint[1]", [](TIOParams& p) { p.ExifWhitePoint[1] = 0.329; },
       [](const TIOParams& p) { return p.ExifWhitePoint[1] != 0; }, true},
      {"ExifISOSpeedRatings[0]", [](TIOParams& p) { p.ExifISOSpeedRatings[0] = 200; },
       [](const TIOParams& p) { return p.ExifISOSpeedRatings[0] != 0; }, true},
      {"ExifFNumber", [](TIOParams& p) { p.ExifFNumber = 2.8; },
       [](const TIOParams& p) { return p.ExifFNumber != 0; }, true},
      {"ExifUserComment", [](TIOParams& p) { p.ExifUserComment = "hi"; },
       [](const TIOParams& p) { return !p.ExifUserComment.empty(); }, true},
      {"GifComments", [](TIOParams& p) { p.GifComments = {"a"}; },
       [](const TIOParams& p) { return !p.GifComments.empty(); }, true},
      {"TiffDocumentName", [](TIOParams& p) { p.TiffDocumentName = "d"; },
       [](const TIOParams& p) { return !p.TiffDocumentName.empty(); }, true},
      {"TiffPhotometric (back to RGB)", [](TIOParams& p) { p.TiffPhotometric = iotpSeparated; },
       [](const TIOParams& p) { return p.TiffPhotometric == iotpSeparated; }, true},
      {"TiffImageDescription", [](TIOParams& p) { p.TiffImageDescription = "d"; },
       [](const TIOParams& p) { return !p.TiffImageDescription.empty(); }, true},
      {"TiffPageName", [](TIOParams& p) { p.TiffPageName = "d"; },
       [](const TIOParams& p) { return !p.TiffPageName.empty(); }, true},
      {"TgaDescription", [](TIOParams& p) { p.TgaDescription = "d"; },
       [](const TIOParams& p) { return !p.TgaDescription.empty(); }, true},
      {"TgaAuthor", [](TIOParams& p) { p.TgaAuthor = "d"; },
       [](const TIOParams& p) { return !p.TgaAuthor.empty(); }, true},
      {"TgaImageName", [](TIOParams& p) { p.TgaImageName = "d"; },
       [](const TIOParams& p) { return !p.TgaImageName.empty(); }, true},
      {"PnmComments", [](TIOParams& p) { p.PnmComments = {"a"}; },
       [](const TIOParams& p) { return !p.PnmComments.empty(); }, true},
      {"IccProfile", [](TIOParams& p) { p.IccProfile = {1, 2, 3}; },
       [](const TIOParams& p) { return !p.IccProfile.empty(); }, true},
      // Also cleared: everything else that describes one picture, so that nothing a reader
      // left can change the next file (fields marked true below). Kept: the file name and
      // type (the load sets them) and the compression and image-selection settings.
      {"BitsPerSample", [](TIOParams& p) { p.BitsPerSample = 1; },
       [](const TIOParams& p) { return p.BitsPerSample == 1; }, true},
      {"SamplesPerPixel", [](TIOParams& p) { p.SamplesPerPixel = 4; },
       [](const TIOParams& p) { return p.SamplesPerPixel == 4; }, true},
      {"Width/Height", [](TIOParams& p) { p.Width = 7, p.Height = 9; },
       [](const TIOParams& p) { return p.Width == 7 && p.Height == 9; }, true},
      {"DpiX/DpiY set with the EXIF resolution",
       [](TIOParams& p) { p.SetDpiX(300), p.SetDpiY(200); },
       [](const TIOParams& p) { return p.DpiX == 300 && p.DpiY == 200; }, true},
      {"GifTransparent, GifLeft/GifTop",
       [](TIOParams& p) { p.GifTransparent = true, p.GifLeft = 5, p.GifTop = 6; },
       [](const TIOParams& p) { return p.GifTransparent || p.GifLeft || p.GifTop; }, true},
      {"JpegColorSpace", [](TIOParams& p) { p.JpegColorSpace = iojcCMYK; },
       [](const TIOParams& p) { return p.JpegColorSpace == iojcCMYK; }, true},
      {"compression settings",
       [](TIOParams& p) { p.GifInterlaced = p.JpegProgressive = true, p.BmpCompression = iobcRLE; },
       [](const TIOParams& p) { return p.GifInterlaced && p.JpegProgressive && p.BmpCompression == iobcRLE; },
       false},
      {"FileType/FileName", [](TIOParams& p) { p.FileType = 3, p.FileName = "a.jpg"; },
       [](const TIOParams& p) { return p.FileType == 3 && p.FileName == "a.jpg"; }, false},
      {"ColorMap", [](TIOParams& p) { p.SetColorMapCount(4); },
       [](const TIOParams& p) { return p.ColorMap.size() == 4 && p.ColorMapCount == 4; },
       true},
      {"TiffOrientation set with the EXIF one", [](TIOParams& p) { p.SetExifOrientation(6); },
       [](const TIOParams& p) { return p.TiffOrientation == 6; }, true},
      {"TiffCompression", [](TIOParams& p) { p.TiffCompression = iotcLZW; },
       [](const TIOParams& p) { return p.TiffCompression == iotcLZW; }, false},
      {"GifVersion", [](TIOParams& p) { p.GifVersion = "GIF87a"; },
       [](const TIOParams& p) { return p.GifVersion == "GIF87a"; }, true},
      {"GifTransparentColor", [](TIOParams& p) { p.GifTransparentColor = TPvRGB{1, 2, 3}; },
       [](const TIOParams& p) { return p.GifTransparentColor == TPvRGB{1, 2, 3}; }, true},
      {"LZW procedure fields",
       [](TIOParams& p) {
         p.GifLzwDecompressProc = FakeGifDecompress;
         p.GifLzwCompressProc = FakeGifCompress;
         p.TiffLzwDecompressProc = FakeTiffDecompress;
         p.TiffLzwCompressProc = FakeTiffCompress;
       },
       [](const TIOParams& p) {
         return p.GifLzwDecompressProc == FakeGifDecompress &&
                p.GifLzwCompressProc == FakeGifCompress &&
                p.TiffLzwDecompressProc == FakeTiffDecompress &&
                p.TiffLzwCompressProc == FakeTiffCompress;
       },
       false},
      {"JpegQuality", [](TIOParams& p) { p.JpegQuality = 35; },
       [](const TIOParams& p) { return p.JpegQuality == 35; }, false},
      {"J2kRate", [](TIOParams& p) { p.J2kRate = 0.25; },
       [](const TIOParams& p) { return p.J2kRate == 0.25; }, false},
      {"BmpVersion/PcxVersion", [](TIOParams& p) { p.BmpVersion = iobvOS2v1, p.PcxVersion = 3; },
       [](const TIOParams& p) { return p.BmpVersion == iobvOS2v1 || p.PcxVersion == 3; }, true},
      {"IcoSizes/CurHotSpotX",
       [](TIOParams& p) { p.IcoSizes[2] = TIOIcoSize{16, 16}, p.CurHotSpotX = 5; },
       [](const TIOParams& p) {
         return p.IcoSizes[2] == TIOIcoSize{16, 16} && p.CurHotSpotX == 5;
       },
       true},
      {"PngCompression", [](TIOParams& p) { p.PngCompression = 9; },
       [](const TIOParams& p) { return p.PngCompression == 9; }, false},
      {"Targa date, key colour and gamma",
       [](TIOParams& p) { p.TgaDate = 1.0, p.TgaBackground = TPvRGB{9, 9, 9}, p.TgaGamma = 1.0; },
       [](const TIOParams& p) {
         return p.TgaDate == 1.0 && p.TgaBackground == TPvRGB{9, 9, 9} && p.TgaGamma == 1.0;
       },
       true},
      {"PsTitle", [](TIOParams& p) { p.PsTitle = "t"; },
       [](const TIOParams& p) { return p.PsTitle == "t"; }, false},
      {"JxlDistance/JxlImageIndex", [](TIOParams& p) { p.JxlDistance = 3, p.JxlImageIndex = 2; },
       [](const TIOParams& p) { return p.JxlDistance == 3 && p.JxlImageIndex == 2; }, false},
      {"JPEG source, untouched flag, reconstruction data",
       [](TIOParams& p) {
         p.PixelsUntouched = true, p.JpegSource.Bytes = {0xFF, 0xD8};
         p.JxlHasJpegReconstruction = true;
       },
       [](const TIOParams& p) {
         return p.PixelsUntouched || !p.JpegSource.Empty() || p.JxlHasJpegReconstruction;
       },
       true},
  };
  // All rows dirty the same record before a single reset, so each row's check must depend only on
  // the fields of its own row.
  TIOParams p;
  for (const Row& r : rows) r.dirty(p);
  // ASSERT stops the test when a fixture failed, since the reset check would then prove nothing.
  for (const Row& r : rows) ASSERT_TRUE(r.isDirty(p)) << "fixture did not set " << r.field;
  p.ResetParams();
  // A cleared row must read clean after the reset; a kept row must still read dirty.
  for (const Row& r : rows) EXPECT_EQ(r.isDirty(p), !r.cleared) << r.field;
  // The whole EXIF group, not only the fields in the table, is back to empty.
  EXPECT_TRUE(static_cast<const TIOExifFields&>(p) == TIOExifFields{});
}

// Installs fake LZW hooks for one test and puts the previous ones back afterwards.
class LzwHooks : public ::testing::Test {
 protected:
  // The hooks are process globals read by every new record, so each test that changes them gets
  // the previous ones back in TearDown.
  void SetUp() override {
    saved_ = {GifLzwDecompressHook, GifLzwCompressHook, TiffLzwDecompressHook,
              TiffLzwCompressHook};
  }
  void TearDown() override {
    GifLzwDecompressHook = saved_.gd;
    GifLzwCompressHook = saved_.gc;
    TiffLzwDecompressHook = saved_.td;
    TiffLzwCompressHook = saved_.tc;
  }
  // Value-initialised, so the fields are null until SetUp fills them.
  struct {
    TGifLzwDecompressProc gd;
    TGifLzwCompressProc gc;
    TTiffLzwDecompressProc td;
    TTiffLzwCompressProc tc;
  } saved_{};
};

// The procedure fields take the hooks through the TIOParamFields initialisers, which run both in
// construction and again in ApplyDefaults. So a record holds the hooks as they were when it was
// created.
TEST_F(LzwHooks, RecordCopiesTheHooksWhenCreated) {
  GifLzwDecompressHook = nullptr;
  GifLzwCompressHook = nullptr;
  TiffLzwDecompressHook = nullptr;
  TiffLzwCompressHook = nullptr;
  TIOParams early;  // created before the hooks are installed

  GifLzwDecompressHook = FakeGifDecompress;
  GifLzwCompressHook = FakeGifCompress;
  TiffLzwDecompressHook = FakeTiffDecompress;
  TiffLzwCompressHook = FakeTiffCompress;
  TIOParams late;

  EXPECT_EQ(early.GifLzwDecompressProc, nullptr);
  EXPECT_EQ(early.GifLzwCompressProc, nullptr);
  EXPECT_EQ(early.TiffLzwDecompressProc, nullptr);
  EXPECT_EQ(early.TiffLzwCompressProc, nullptr);
  EXPECT_EQ(late.GifLzwDecompressProc, FakeGifDecompress);
  EXPECT_EQ(late.GifLzwCompressProc, FakeGifCompress);
  EXPECT_EQ(late.TiffLzwDecompressProc, FakeTiffDecompress);
  EXPECT_EQ(late.TiffLzwCompressProc, FakeTiffCompress);

  // A copy, not a reference: clearing the hooks later leaves the record's fields.
  GifLzwDecompressHook = nullptr;
  TiffLzwCompressHook = nullptr;
  EXPECT_EQ(late.GifLzwDecompressProc, FakeGifDecompress);
  EXPECT_EQ(late.TiffLzwCompressProc, FakeTiffCompress);
}

// Marker list behaviour. IndexOf returns the first entry of a type, or -1 when there is none.
// SetMarker replaces an entry in place, and DeleteMarker shifts the later entries down.
TEST(TPvMarkerList, KeepsOrderAndOwnsCopies) {
  TPvMarkerList list;
  uint8_t app1[] = {'E', 'x', 'i', 'f', 0, 0};
  const uint8_t com[] = {'h', 'i'};
  const uint8_t app1b[] = {'x'};
  list.AddMarker(0xE1, app1, sizeof app1);
  list.AddMarker(0xFE, com, sizeof com);
  list.AddMarker(0xE1, app1b, sizeof app1b);
  // Changed after AddMarker; MarkerData(0) still reads "Exif" below, which shows the list stored
  // its own bytes.
  app1[0] = 'X';  // the list holds its own copy

  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.IndexOf(0xE1), 0);
  EXPECT_EQ(list.IndexOf(0xFE), 1);
  EXPECT_EQ(list.IndexOf(0xED), -1);
  EXPECT_EQ(list.MarkerLength(0), 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.MarkerData(0)), 4), "Exif");

  // Note the argument order: SetMarker takes (index, type, length, data), while AddMarker takes
  // (type, data, length).
  list.SetMarker(0, 0xED, sizeof com, com);
  EXPECT_EQ(list.MarkerType(0), 0xED);
  EXPECT_EQ(list.MarkerLength(0), 2);
  // Entry 0 is now 0xED, so the first 0xE1 left is the third entry, at index 2.
  EXPECT_EQ(list.IndexOf(0xE1), 2);

  list.DeleteMarker(1);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.MarkerType(1), 0xE1);
  // After the deletion two entries remain, so index 2 is out of range and throws.
  EXPECT_THROW(list.DeleteMarker(2), std::out_of_range);

  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

// Only the low 16 bits of the length are kept: 65536 + 3 becomes 3, while 65535 stays whole.
TEST(TPvMarkerList, AddMarkerTakesTheLengthAsSixteenBits) {
  const std::vector<uint8_t> data(65536 + 3, 0xAB);
  TPvMarkerList list;
  list.AddMarker(0xE2, data.data(), 65536 + 3);
  list.AddMarker(0xE3, data.data(), 65535);
  EXPECT_EQ(list.MarkerLength(0), 3);
  EXPECT_EQ(list.MarkerLength(1), 65535);
}

// A new list reads unchanged. AddItem marks it edited, and an item may have length 0 with null
// data. Clear marks it edited even after the flag was cleared by hand.
TEST(TPvIPTCInfoList, UserChangedFollowsEditsAndDataIsCopied) {
  TPvIPTCInfoList list;
  EXPECT_FALSE(list.UserChanged);

  uint8_t caption[] = {'c', 'a', 'p'};
  list.AddItem(2, 120, 3, caption);
  list.AddItem(2, 25, 0, nullptr);
  caption[0] = 'X';
  EXPECT_TRUE(list.UserChanged);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.IndexOf(2, 120), 0);
  EXPECT_EQ(list.IndexOf(2, 25), 1);
  EXPECT_EQ(list.IndexOf(1, 120), -1);
  EXPECT_EQ(list.RecordNumber(0), 2);
  EXPECT_EQ(list.DatasetNumber(0), 120);
  EXPECT_EQ(list.ItemLength(0), 3);
  EXPECT_EQ(list.ItemData(0)[0], 'c');
  EXPECT_EQ(list.ItemLength(1), 0);

  // Cleared by hand so the check below proves that Clear itself sets the flag again.
  list.UserChanged = false;  // as after parsing a buffer
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(list.UserChanged);
}

}  // namespace
