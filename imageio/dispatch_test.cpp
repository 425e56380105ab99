// The installed format records: every extension reaches its reader and writer, the records
// agree with each other (unique ids, extensions and setting names; registry-sized texts),
// and each setting's declared default is what a new parameter record holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "imageio/registry.h"
#include "imageio/stream.h"
#include "tests/support/files.h"

#include "imageio/bitmap.h"
#include "imageio/formatrecord.h"
#include "imageio/imageio.h"
#include "imageio/params.h"

namespace {
struct TBuilt {
  const char* ext;
  bool load;
  bool save;
};
// Extension -> whether it must be read and written. Add a row when a format lands.
const TBuilt kBuilt[] = {
    {".bmp", true, true},  {".dib", true, true},  {".rle", true, true},
    {".gif", true, true},  {".jpg", true, true},  {".jpeg", true, true},
    {".jpe", true, true},  {".png", true, true},  {".wbmp", true, true},
    {".ico", true, true},  {".cur", true, false},
    {".jp2", true, true},  {".j2k", true, true},  {".jpc", true, true},
    {".j2c", true, true},  {".webp", true, true},
    {".tif", true, true}, {".tiff", true, true}, {".fax", true, true},
    {".g3f", true, true}, {".g3n", true, true},
    {".pcx", true, true},  {".tga", true, true},  {".targa", true, true},
    {".vda", true, true},  {".icb", true, true},  {".vst", true, true},
    {".win", true, true},  {".pix", true, true},  {".pxm", true, true},
    {".ppm", true, true},  {".pgm", true, true},  {".pbm", true, true},
    {".wmf", true, false}, {".emf", true, false},
    {".avif", true, true}, {".heic", true, true}, {".heif", true, true},
    {".ps", false, false}, {".eps", false, false}, {".pdf", false, false},
};
}  // namespace

TEST(Dispatch, EveryExtensionReachesItsReaderAndWriter) {
  for (const TBuilt& b : kBuilt) {
    const TFormatKind* k = PvFindKind(b.ext);
    ASSERT_TRUE(k) << b.ext;
    EXPECT_EQ(k->Load != nullptr || k->OwnFrame != nullptr, b.load) << b.ext;
    EXPECT_EQ(k->Save != nullptr, b.save) << b.ext;
    EXPECT_EQ(PvFindKind(std::string(b.ext).substr(1)), k) << b.ext;  // with or without the dot
  }
  EXPECT_EQ(PvFindKind(".avi"), nullptr);
  EXPECT_EQ(PvFindKind(""), nullptr);
}

TEST(Dispatch, RecordsAreConsistent) {
  std::set<int32_t> ids;
  std::set<std::string> exts, settings, fuzz;
  for (const TFormatRecord* f : PvFormatList()) {
    EXPECT_FALSE(f->Kinds.empty()) << f->Name;
    for (const TFormatKind& k : f->Kinds) {
      EXPECT_TRUE(ids.insert(k.Id).second) << f->Name << ": id " << k.Id << " taken twice";
      EXPECT_LE(std::string(k.Description).size(), 80u) << f->Name;
      for (const std::string& e : PvKindExtensions(k)) {
        EXPECT_TRUE(exts.insert(e).second) << e << " belongs to two kinds";
        EXPECT_EQ(e, FileExtension("x" + e)) << "extensions are lower case: " << e;
      }
      // A target is one of the kind's own extensions, and only a kind with a writer has any.
      for (const std::string& t : PvSplitList(k.Targets)) {
        EXPECT_TRUE(k.Save) << f->Name << ": target ." << t << " without a writer";
        const auto own = PvKindExtensions(k);
        EXPECT_NE(std::find(own.begin(), own.end(), "." + t), own.end()) << t;
      }
      EXPECT_EQ((k.LoadFlags & lrOwnFrame) != 0, k.OwnFrame != nullptr) << f->Name;
      if (k.FuzzName) {
        EXPECT_TRUE(fuzz.insert(k.FuzzName).second) << k.FuzzName;
      }
    }
    for (const TFormatSetting& s : f->Settings) {
      EXPECT_TRUE(settings.insert(s.Name).second) << s.Name;
      EXPECT_EQ(s.Get == nullptr, s.Put == nullptr) << s.Name;
      EXPECT_FALSE(std::string(s.Help).empty()) << s.Name;
    }
  }
}

// The default a record declares is the one users get: a new record holds it, a typed
// default parses back to it, and ResetParams keeps exactly the carried settings.
TEST(Dispatch, SettingDefaultsMatchTheRecordAndResetKeepsCarriedOnes) {
  TIOParams fresh;
  for (const TFormatSetting* s : PvSettings()) {
    EXPECT_EQ(s->ValueIn(fresh), s->Default) << s->Name;
    double parsed = -1;
    EXPECT_TRUE(s->Parse(s->DefaultText(), parsed)) << s->Name << " " << s->DefaultText();
    EXPECT_EQ(parsed, s->Default) << s->Name;
  }
  TIOParams p;
  for (const TFormatSetting* s : PvSettings()) {
    // A value other than the default, inside the range.
    const double other = s->Kind == skChoice ? (s->Choices[0].Value != s->Default ? s->Choices[0].Value
                                                                                  : s->Choices[1].Value)
                         : s->Kind == skBool ? 1 - s->Default
                         : s->Default == s->Min ? s->Min + 1
                                                : s->Min;
    ASSERT_NE(other, s->Default) << s->Name;
    s->StoreIn(p, other);
    EXPECT_EQ(s->ValueIn(p), other) << s->Name;
    p.ResetParams();
    EXPECT_EQ(s->ValueIn(p), s->Carried ? other : s->Default) << s->Name;
  }
}

TEST(Dispatch, SettingValuesAreParsedByKind) {
  const TFormatSetting* q = PvFindSetting("jpegquality");  // any case
  ASSERT_TRUE(q);
  const TFormatSetting* f = PvFindSetting("PngFilter");
  const TFormatSetting* r = PvFindSetting("J2kRate");
  const TFormatSetting* b = PvFindSetting("PngInterlaced");
  ASSERT_TRUE(f && r && b);
  const struct {
    const TFormatSetting* s;
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {q, "90", true, 90},      {q, "0", false, 0},      {q, "101", false, 0},
      {q, "9x", false, 0},      {q, "", false, 0},       {f, "paeth", true, iopfPaeth},
      {f, "iopfSub", true, iopfSub}, {f, "Up", false, 0}, {r, "0.25", true, 0.25},
      {r, "1.5", false, 0},     {r, "nan", false, 0},    {b, "Yes", true, 1},
      {b, "off", true, 0},      {b, "maybe", false, 0},
  };
  for (const auto& c : cases) {
    double v = -1;
    EXPECT_EQ(c.s->Parse(c.text, v), c.ok) << c.s->Name << " " << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.s->Name << " " << c.text;
    }
  }
  EXPECT_EQ(q->ValuesText(), "1..100");
  EXPECT_EQ(PvFindSetting("GifImageIndex")->ValuesText(), "0..");
  EXPECT_EQ(f->ValuesText(), "None|Sub|Paeth|Adaptive");
  EXPECT_EQ(r->ValuesText(), "0..1");
  EXPECT_EQ(PvFindSetting("NoSuchSetting"), nullptr);
}

// The raster image reaches the colour quantizer through the hook set at start-up: a
// program without it would fail every conversion to a palette.
TEST(Dispatch, QuantizerHookIsInstalled) { EXPECT_NE(PvQuantizeToPalette, nullptr); }

// A format added as one record: its id, extension, settings with their defaults and reset
// rules, its probe and its reader and writer all reach the program without any other file
// naming it.
namespace {
constexpr int32_t kTestId = 900;  // far past every built-in format's id
int gQualitySeen = -1;
// One grey byte per file: the file holds "TST" and the byte.
void LoadTst(TLoadContext& ctx) {
  uint8_t b[4];
  if (ctx.Stream.Read(b, 4) != 4) return ctx.Progress.Abort();
  ctx.Image.Allocate(1, 1, pv24RGB);
  ctx.Image.Scanline(0)[0] = b[3];
}
void SaveTst(TSaveContext& ctx) {
  gQualitySeen = ctx.Params.Settings.Int("TstQuality");
  const uint8_t b[4] = {'T', 'S', 'T', static_cast<uint8_t>(gQualitySeen)};
  WriteStream(*ctx.Stream, b, 4, ctx.Progress);
}
bool ProbeTst(TStream& s, int64_t size) {
  uint8_t b[3];
  return size == 4 && PvPeek(s, b, 3) == 3 && b[0] == 'T' && b[1] == 'S' && b[2] == 'T';
}
const TFormatProbe kTstProbes[] = {{10, ProbeTst}};
const TFormatSetting kTstSettings[] = {
    {.Name = "TstQuality", .Kind = skInt, .Min = 1, .Max = 100, .Default = 80, .Help = "quality"},
    {.Name = "TstMark", .Kind = skBool, .Help = "a picture's mark", .Carried = false},
};
const TFormatKind kTstKinds[] = {{.Id = kTestId, .Description = "Test format", .Extensions = "tst",
                                  .Targets = "tst", .Load = LoadTst, .Save = SaveTst, .Probes = kTstProbes}};
const TFormatRecord kTstFormat = {.Name = "tst", .Kinds = kTstKinds, .Settings = kTstSettings};

// Installs the built-in formats and the test format for the life of the object.
class TWithTestFormat {
 public:
  TWithTestFormat() {
    for (const TFormatRecord* f : PvBuiltInFormats()) list_.push_back(f);
    list_.push_back(&kTstFormat);
    PvSetFormatList(list_);
  }
  ~TWithTestFormat() { PvSetFormatList(PvBuiltInFormats()); }

 private:
  std::vector<const TFormatRecord*> list_;
};
}  // namespace

namespace {
void ConvertThroughTheTestFormat();
}  // namespace

TEST(Dispatch, ANewFormatIsOneRecord) {
  {
    TWithTestFormat installed;
    ConvertThroughTheTestFormat();
  }
  EXPECT_EQ(FindFormatByExtension("tst"), nullptr);  // the built-in list is back
  EXPECT_NE(FindFormatByExtension("png"), nullptr);
}

namespace {
void ConvertThroughTheTestFormat() {
  ASSERT_TRUE(FindFormatByExtension("TST"));
  EXPECT_EQ(FindFormatByExtension("tst")->Id, kTestId);
  const auto targets = PvTargets();
  EXPECT_EQ(targets.back().Extension, ".tst");

  TImageIO io;
  EXPECT_EQ(io.Params.Settings.Int("TstQuality"), 80);
  EXPECT_FALSE(io.Params.Settings.Bool("TstMark"));
  io.Params.Settings.Set("TstQuality", 33);
  io.Params.Settings.Set("TstMark", 1);
  TIOParams other;
  other.CopyCarriedSettings(io.Params);
  EXPECT_EQ(other.Settings.Int("TstQuality"), 33);
  EXPECT_FALSE(other.Settings.Bool("TstMark"));
  EXPECT_TRUE(other.CarriedSettingsEqual(io.Params));
  io.Params.ResetParams();
  EXPECT_EQ(io.Params.Settings.Int("TstQuality"), 33);  // a compression choice carries over
  EXPECT_FALSE(io.Params.Settings.Bool("TstMark"));     // a picture's fact does not
  EXPECT_THROW(io.Params.Settings.Int("NoSuchSetting"), std::logic_error);

  TTempDir dir;
  io.Image()->Allocate(1, 1, pv24RGB);
  io.Image()->Scanline(0)[0] = 7;
  const std::string file = dir.Path() + "/a.tst";
  io.SaveToFile(file);
  ASSERT_FALSE(io.Aborted) << io.FailReason;
  EXPECT_EQ(gQualitySeen, 33);
  EXPECT_EQ(io.DetectFileFormat(file, true), kTestId);
  io.Image()->Allocate(2, 2, pv24RGB);
  io.LoadFromFile(file);
  ASSERT_FALSE(io.Aborted);
  EXPECT_EQ(io.Params.FileType, kTestId);
  EXPECT_EQ(io.Image()->Width(), 1);
  EXPECT_EQ(io.Image()->Scanline(0)[0], 33);
}
}  // namespace
