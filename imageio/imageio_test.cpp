#include "imageio/imageio.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/interop.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "imageio/savetarget.h"
#include "imageio/stream.h"
#include "formats/lzw/lzw.h"

namespace fs = std::filesystem;

namespace {
using TempDir = TTempDir;  // a fresh folder, removed with its files

void WriteFile(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
}  // namespace

TEST(Registry, BuiltInEntriesInOrder) {
  const int32_t ids[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 13, 14, 17, 18};
  auto& reg = FormatRegistry();
  ASSERT_GE(reg.size(), 17u);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(reg[i].Id, ids[i]) << i;
  const TFormatEntry* t = FindFormatById(ftTGA);
  ASSERT_TRUE(t);
  EXPECT_EQ(ExtensionCount(*t), 6);
  EXPECT_EQ(ExtensionAt(*t, 5), "PIX");
  EXPECT_EQ(ExtensionAt(*t, 6), "");
  EXPECT_EQ(FindFormatById(ftCUR)->WriteProc, nullptr);
  EXPECT_EQ(FindFormatById(ftPDF)->ReadProc, nullptr);
  EXPECT_EQ(FindFormatByExtension("TiFf")->Id, ftTIFF);
  EXPECT_EQ(FindFormatById(ftAVI), nullptr);
}

TEST(Registry, KnownFormatsAndExtensions) {
  struct { const char* name; bool known; const char* ext; } cases[] = {
      {"doc.pdf", true, ".pdf"}, {"a.win", false, ".win"}, {"a.pix", true, ".pix"},
      {"PHOTO.JPG", true, ".jpg"}, {"C:\\pics.old\\scan", false, ""}, {"/x.d/scan", false, ""},
      {"noext", false, ""}, {"a.txt", false, ".txt"}};
  for (auto& c : cases) {
    EXPECT_EQ(IsKnownFormat(c.name), c.known) << c.name;
    EXPECT_EQ(FileExtension(c.name), c.ext) << c.name;
  }
}

TEST(ImageIO, NewRecordDefaults) {
  TImageIO io;
  EXPECT_TRUE(io.OwnsImage());
  EXPECT_EQ(io.Params.BitsPerSample, 8);
  EXPECT_EQ(io.Params.SamplesPerPixel, 3);
  EXPECT_EQ(io.Params.Width, 0);
  EXPECT_EQ(io.Params.DpiX, 0);
  EXPECT_EQ(io.Background(), 0xFFFFFFu);
}

TEST(ImageIO, FailedLoadsLeaveImageUnchanged) {
  TempDir dir;
  TImageIO io;
  io.Image()->Allocate(2, 2, pv8g);
  io.Image()->Fill(33);
  int finished = 0, last = -1;
  io.OnFinishWork = [&](void*) { ++finished; };
  io.OnProgress = [&](void*, int p) { last = p; };
  // No extension, an extension nobody knows, a registry entry without a reader, a row
  // whose reader is not part of the program.
  // (The Windows-style name is made inside the test's folder, not wherever the test runs.)
  for (std::string name : {dir / "C:\\pics.old\\scan", dir / "a.txt", dir / "doc.pdf", dir / "clip.avi"}) {
    WriteFile(name, "data");
    io.Aborted = false;
    io.Params.FileType = 5;
    io.LoadFromFile(name);
    EXPECT_TRUE(io.Aborted) << name;
    EXPECT_EQ(io.Params.FileType, 0) << name;
    EXPECT_TRUE(io.Params.FileName.empty());
    EXPECT_EQ(io.Image()->Width(), 2);
    EXPECT_EQ(io.Image()->GetPixel(1, 1).g, 33);
  }
  EXPECT_EQ(finished, 4);
  EXPECT_EQ(last, 100);
  io.LoadFromFile("");
  EXPECT_TRUE(io.Aborted);
}

TEST(ImageIO, SavesWithoutWriterCreateNothing) {
  TempDir dir;
  TImageIO io;
  io.Image()->Allocate(2, 2, pv24RGB);
  WriteFile(dir / "keep.cur", "original");
  for (std::string name : {dir / "keep.cur", dir / "x.wmf", dir / "x.emf", dir / "x.abc", dir / "x.ps",
                           dir / "x.pdf", std::string("C:\\pics.old\\scan")}) {
    io.Aborted = false;
    io.SaveToFile(name);
    EXPECT_TRUE(io.Aborted) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "x.wmf"));
  EXPECT_FALSE(fs::exists(dir / "x.abc"));
  EXPECT_FALSE(fs::exists(dir / "x.ps"));
  EXPECT_FALSE(fs::exists(dir / "x.pdf"));
  std::ifstream in(dir / "keep.cur");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "original");
  // An empty name has no effect at all.
  io.Aborted = false;
  io.SaveToFile("");
  EXPECT_FALSE(io.Aborted);
}

namespace {
// A tiny format of our own: "XY" then width and height bytes then gray pixels.
void ReadXY(TStream& s, TPvBitmap& img, TIOParams& p, bool, TProgressRec& pr) {
  uint8_t h[4];
  if (s.Read(h, 4) != 4 || h[0] != 'X' || h[1] != 'Y') { pr.Abort(); return; }
  img.Allocate(h[2], h[3], pv8g);
  for (int y = 0; y < h[3]; ++y)
    if (s.Read(img.Scanline(y), h[2]) != h[2]) { pr.Abort(); return; }
  p.Width = h[2];
  p.Height = h[3];
}
void WriteXY(TStream& s, TPvBitmap& img, TIOParams&, TProgressRec& pr) {
  uint8_t h[4] = {'X', 'Y', uint8_t(img.Width()), uint8_t(img.Height())};
  WriteStream(s, h, 4, pr);
  for (int y = 0; y < img.Height(); ++y) {
    for (int x = 0; x < img.Width(); ++x) {
      uint8_t g = img.GetPixel(x, y).g;
      WriteStream(s, &g, 1, pr);
    }
  }
}
bool ProbeXY(TStream& s) {
  uint8_t h[2];
  return s.Read(h, 2) == 2 && h[0] == 'X' && h[1] == 'Y';
}
}  // namespace

TEST(ImageIO, RegisteredFormatLoadsSavesAndProbes) {
  static bool once = [] {
    TFormatEntry e;
    e.Id = 100;
    e.Description = "Test gray";
    e.Extensions = "XYG";
    e.ReadProc = ReadXY;
    e.WriteProc = WriteXY;
    e.ProbeProc = ProbeXY;
    RegisterFormat(e);
    return true;
  }();
  (void)once;
  TempDir dir;
  TImageIO io;
  io.Image()->Allocate(3, 2, pv8g);
  io.Image()->Fill(77);
  io.SaveToFile(dir / "a.XYG");
  EXPECT_FALSE(io.Aborted);
  EXPECT_EQ(io.Params.FileType, 100);
  // The save converted the image to 24 bits first.
  EXPECT_EQ(io.Image()->PixelFormat(), pv24RGB);
  TImageIO in;
  in.LoadFromFile(dir / "a.XYG");
  EXPECT_FALSE(in.Aborted);
  EXPECT_EQ(in.Params.FileName, dir / "a.XYG");
  EXPECT_EQ(in.Image()->GetPixel(2, 1).r, 77);
  EXPECT_EQ(in.DetectFileFormat(dir / "a.XYG", true), 100);
  WriteFile(dir / "bad.xyg", "no");
  in.LoadFromFile(dir / "bad.xyg");
  EXPECT_TRUE(in.Aborted);
}

TEST(ImageIO, OpenErrorsCarryTheSystemText) {
  TImageIO io;
  io.Image()->Allocate(1, 1, pv24RGB);
  try {
    io.LoadFromFile("/nonexistent/dir/a.bmp");
    if (io.Aborted) GTEST_SKIP() << "BMP reader not built";
    FAIL() << "no error raised";
  } catch (const EPvError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file \"/nonexistent/dir/a.bmp\". No such file or directory");
  }
  EXPECT_THROW(TFileStream("/nonexistent/dir/x", fmCreate), EPvError);
  try {
    TFileStream s("/nonexistent/dir/x", fmCreate);
  } catch (const EPvError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot create file \"/nonexistent/dir/x\". ", 0), 0u);
  }
}

TEST(ImageIO, DetectStreamFormatSizesAndPosition) {
  TImageIO io;
  std::string gif13 = "GIF89a1234567";
  TMemoryStream s13(gif13.data(), gif13.size());
  EXPECT_EQ(io.DetectStreamFormat(s13), 0);
  std::string gif14 = gif13 + "8";
  TMemoryStream s14(gif14.data(), gif14.size());
  s14.Seek(0);
  EXPECT_EQ(io.DetectStreamFormat(s14), ftGIF);
  EXPECT_EQ(s14.Position(), 0);
  std::string bmp = "BM" + std::string(20, '\0');
  TMemoryStream sb(bmp.data(), bmp.size());
  EXPECT_EQ(io.DetectStreamFormat(sb), ftBMP);
  std::string tif = "II*" + std::string(10, '\0');
  TMemoryStream st(tif.data(), tif.size());
  EXPECT_EQ(io.DetectStreamFormat(st), ftTIFF);
}

TEST(ImageIO, AdjustDpiStretchesTheShortSide) {
  TImageIO io;
  io.AutoAdjustDPI = true;
  io.Image()->Allocate(100, 50, pv8g);
  io.Image()->Fill(9);
  io.Image()->AlphaChannel()->Fill(3);
  io.Params.DpiX = 200;
  io.Params.DpiY = 100;
  io.AdjustDpi();
  EXPECT_EQ(io.Image()->Width(), 100);
  EXPECT_EQ(io.Image()->Height(), 100);
  EXPECT_EQ(io.Params.DpiY, 200);
  EXPECT_EQ(io.Image()->AlphaAt(99, 99), 3);
  EXPECT_EQ(io.Image()->GetPixel(99, 99).g, 9);
}

// The filtered adjustment scales colours and alpha together, in pv24RGB.
TEST(ImageIO, FilteredAdjustDpiScalesColoursWithTheirAlpha) {
  TImageIO io;
  io.AutoAdjustDPI = true;
  io.FilteredAdjustDPI = true;
  io.Image()->Allocate(60, 60, pv8g);
  io.Image()->Fill(9);
  for (int32_t y = 0; y < 60; ++y)
    for (int32_t x = 0; x < 60; ++x) io.Image()->AlphaChannel()->Scanline(y)[x] = x < 30 ? 200 : 0;
  io.Params.DpiX = 300;
  io.Params.DpiY = 100;
  io.AdjustDpi();
  ASSERT_EQ(io.Image()->PixelFormat(), pv24RGB);
  EXPECT_EQ(io.Image()->Width(), 20);
  EXPECT_EQ(io.Image()->Height(), 60);
  EXPECT_EQ(io.Params.DpiX, 100);
  EXPECT_EQ(io.Image()->AlphaAt(4, 20), 200);
  EXPECT_EQ(io.Image()->AlphaAt(17, 20), 0);
  // Where visible pixels meet hidden ones the colour stays the visible one's.
  EXPECT_GT(io.Image()->AlphaAt(10, 20), 0);
  EXPECT_LT(io.Image()->AlphaAt(10, 20), 200);
  EXPECT_EQ(io.Image()->GetPixel(10, 20).g, 9);
}

TEST(Stream, BufferedFileReadsWritesAndSeeks) {
  TempDir dir;
  {
    TFileStream s(dir / "f.bin", fmCreate);
    std::vector<uint8_t> big(200000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
    EXPECT_EQ(s.Write("ab", 2), 2u);
    EXPECT_EQ(s.Write(big.data(), big.size()), big.size());
    s.Seek(1);
    EXPECT_EQ(s.Write("Z", 1), 1u);
    EXPECT_EQ(s.Size(), 200002);
  }
  TFileStream r(dir / "f.bin", fmOpenRead);
  uint8_t b[3];
  EXPECT_EQ(r.Read(b, 3), 3u);
  EXPECT_EQ(b[1], 'Z');
  EXPECT_EQ(b[2], 0);
  r.Seek(200000);
  EXPECT_EQ(r.Read(b, 3), 2u);
  EXPECT_EQ(b[0], uint8_t(199998 * 7));
  uint16_t w;
  EXPECT_FALSE(r.ReadU16LE(w));
}

TEST(ImageIO, SavesAreAllOrNothing) {
  // Writes are made in a work file next to the target and renamed over it only when the
  // writer succeeded; a refused save leaves the target as it was and nothing else behind.
  PvInstallLzwCoders();  // the GIF writer's coder
  TempDir dir;
  const mode_t oldMask = ::umask(027);
  const struct {
    const char* name;
    int32_t width;
    bool succeeds;
  } cases[] = {
      {"wide.gif", 70000, false},  // GIF sizes are 16-bit: the writer refuses
      {"small.gif", 5, true},
      {"small.bmp", 5, true},
      {"wide.wbmp", 70000, true},
  };
  for (const auto& c : cases) {
    TImageIO io;
    if (!io.Image()) continue;
    io.Image()->Allocate(c.width, 1, pv24RGB);
    const std::string target = dir / c.name;
    WriteFile(target, "original");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    io.SaveToFile(target);
    const bool built = !(io.Aborted && io.FailReason.find("cannot write") != std::string::npos);
    if (!built) continue;
    EXPECT_EQ(!io.Aborted, c.succeeds) << c.name;
    std::ifstream in(target, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.succeeds) {
      EXPECT_NE(s, "original") << c.name;
      // The mode a new file gets under the umask, not the replaced file's.
      EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read) << c.name;
    } else {
      EXPECT_EQ(s, "original") << c.name;
    }
  }
  ::umask(oldMask);
  // Only the targets: no work file is left, whatever happened.
  for (const auto& e : fs::directory_iterator(dir.Path()))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  // A folder that is gone: the error names the file that could not be made.
  TImageIO io;
  io.Image()->Allocate(2, 2, pv24RGB);
  try {
    io.SaveToFile(dir / "gone/a.bmp");
    ADD_FAILURE() << "no error for a missing folder";
  } catch (const EPvError& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot create file \"" + dir / "gone/a.bmp\""), std::string::npos) << e.what();
  }
}

namespace {
// Two small pictures, handed to a writer of several images.
class TTwoImages : public TPvImageSource {
 public:
  TTwoImages() {
    for (int i = 0; i < 2; ++i) {
      images_[i].Allocate(3 + i, 2, pv24RGB);
      for (int y = 0; y < 2; ++y) std::memset(images_[i].Scanline(y), 40 + 90 * i + y, static_cast<size_t>(3 * (3 + i)));
    }
  }
  int32_t Count() const override { return 2; }
  bool Load(int32_t i, TPvBitmap*& image, TIOParams*& params, std::string&) override {
    image = &images_[i];
    params = &params_;
    return true;
  }

 private:
  TPvBitmap images_[2];
  TIOParams params_;
};
}  // namespace

TEST(ImageIO, UncommittedSavesWaitForTheirName) {
  // A save left uncommitted writes the file the direct save writes, touches nothing under
  // its own name, and takes the name it is given later; dropped, it leaves nothing.
  PvInstallLzwCoders();
  TempDir dir;
  const struct {
    const char* name;
    int32_t width;  // 0: the two images of TTwoImages into one file
    bool succeeds;
  } cases[] = {
      {"small.bmp", 5, true},
      {"small.gif", 5, true},  // the writer creates its file itself
      {"wide.gif", 70000, false},
      {"pages.tif", 0, true},
      {"anim.gif", 0, true},
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  for (const auto& c : cases) {
    const std::string folder = dir / c.name;  // a folder of its own for each case
    auto save = [&](TImageIO& io, const std::string& path) {
      if (c.width == 0) {
        TTwoImages images;
        io.SaveImagesToFile(path, images);
      } else {
        io.Image()->Allocate(c.width, 1, pv24RGB);
        io.SaveToFile(path);
      }
    };
    TImageIO direct;
    fs::create_directories(folder + "/direct");
    save(direct, folder + "/direct/" + c.name);
    ASSERT_EQ(!direct.Aborted, c.succeeds) << c.name << ": " << direct.FailReason;

    TImageIO io;
    io.CommitSaves = false;
    WriteFileBytes(folder + "/" + c.name, {7});
    save(io, folder + "/" + c.name);
    EXPECT_EQ(!io.Aborted, c.succeeds) << c.name;
    std::unique_ptr<TSaveTarget> pending = io.TakeUncommitted();
    EXPECT_EQ(ReadFileBytes(folder + "/" + c.name), TBytes{7}) << c.name;  // untouched
    if (!c.succeeds) {
      EXPECT_EQ(pending, nullptr) << c.name;
      EXPECT_EQ(FolderEntries(folder), sorted({"direct", c.name})) << c.name;
      continue;
    }
    ASSERT_NE(pending, nullptr) << c.name;
    const TBytes bytes = ReadFileBytes(folder + "/direct/" + c.name);
    EXPECT_EQ(pending->Size(), static_cast<int64_t>(bytes.size())) << c.name;
    std::string reason;
    ASSERT_TRUE(pending->Commit(folder + "/later", reason)) << reason;
    pending.reset();
    EXPECT_EQ(ReadFileBytes(folder + "/later"), bytes) << c.name;
    EXPECT_EQ(FolderEntries(folder), sorted({"direct", "later", c.name})) << c.name;

    // A name it cannot take (a folder stands there): the message names it; dropped, the
    // work file goes.
    save(io, folder + "/" + c.name);
    pending = io.TakeUncommitted();
    ASSERT_NE(pending, nullptr) << c.name;
    fs::create_directories(folder + "/sub");
    EXPECT_FALSE(pending->Commit(folder + "/sub", reason));
    EXPECT_EQ(reason, "Cannot create file \"" + folder + "/sub\". Is a directory");
    pending.reset();
    EXPECT_EQ(FolderEntries(folder), sorted({"direct", "later", c.name, "sub"})) << c.name;
  }
  // A folder that is gone: the save fails as a direct one does, and the pending commit says
  // so again under the name the file is given.
  TImageIO io;
  io.CommitSaves = false;
  io.Image()->Allocate(2, 2, pv24RGB);
  EXPECT_THROW(io.SaveToFile(dir / "gone/a.bmp"), EPvError);
  std::unique_ptr<TSaveTarget> pending = io.TakeUncommitted();
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->CreateError(), ENOENT);
  std::string reason;
  EXPECT_FALSE(pending->Commit(dir / "gone/Rename_a.bmp", reason));
  EXPECT_EQ(reason, "Cannot create file \"" + dir / "gone/Rename_a.bmp\". No such file or directory");
}

TEST(ImageIO, FailedSavesSayWhy) {
  TImageIO io;
  io.Image()->Allocate(2, 2, pv24RGB);
  const struct { const char* name; const char* reason; } cases[] = {
      {"/tmp/x.cur", ".cur files can be read, not written"},
      {"/tmp/x.abc", "no image format has the extension .abc"},
      {"/tmp/x.ps", "this program cannot write .ps files yet"},
  };
  for (const auto& c : cases) {
    io.SaveToFile(c.name);
    EXPECT_TRUE(io.Aborted) << c.name;
    EXPECT_EQ(io.FailReason, c.reason);
  }
}

TEST(ImageIO, MaskOfAnotherSizeIsNotInstalled) {
  // A reader that stops between making its mask and its image leaves a mask of another
  // size: the image stays opaque instead of being read past the mask's rows.
  const struct { int32_t w, h, bits; bool installed; } cases[] = {
      {4, 3, 8, true}, {4, 3, 1, true}, {5, 3, 8, false}, {4, 9, 1, false}, {4, 3, 4, false},
  };
  for (const auto& c : cases) {
    TImageIO io;
    io.Image()->Allocate(4, 3, pv24RGB);
    TPvMask mask;
    mask.Allocate(c.w, c.h, c.bits);
    mask.Fill(c.bits == 1 ? 0xFF : 255);
    mask.SetPixel(1, 2, 0);
    mask.SetPixel(2, 2, c.bits == 1 ? 1 : 200);
    EXPECT_EQ(PvInstallMask(*io.Image(), mask), c.installed);
    EXPECT_EQ(io.Image()->HasAlphaChannel(), c.installed) << c.w << "x" << c.h << "/" << c.bits;
    if (c.installed) {
      EXPECT_EQ(io.Image()->AlphaChannel()->PixelFormat(), pv8g);
      EXPECT_EQ(io.Image()->AlphaAt(1, 2), 0);
      EXPECT_EQ(io.Image()->AlphaAt(2, 2), c.bits == 1 ? 255 : 200);
      EXPECT_EQ(io.Image()->AlphaAt(0, 0), 255);
    }
  }
}

// Formats without transparency store a transparent picture laid on the background colour.
TEST(ImageIO, TargetsWithoutAlphaComposeOntoTheBackground) {
  struct Case { const char* Ext; TColor Background; int Bps, Spp; uint8_t Want[3]; int Tolerance; } cases[] = {
      {"bmp", 0x5AC828, 8, 3, {40, 200, 90}, 0},   // red 40, green 200, blue 90
      {"jpg", 0x5AC828, 8, 3, {40, 200, 90}, 8},
      {"wbmp", 0xFFFFFF, 1, 1, {255, 255, 255}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ext);
    TempDir dir;
    TImageIO io;
    TPvBitmap& img = *io.Image();
    img.Allocate(16, 16, pv24RGB);
    for (int y = 0; y < 16; ++y) {
      std::memset(img.Scanline(y), 0, 16 * 3);  // black under the transparent half
      for (int x = 0; x < 16; ++x) img.AlphaChannel()->Scanline(y)[x] = x < 8 ? 0 : 255;
    }
    io.Params.BitsPerSample = c.Bps;
    io.Params.SamplesPerPixel = c.Spp;
    io.SetBackground(c.Background);
    const std::string file = dir.Path() + "/x." + c.Ext;
    io.SaveToFile(file);
    ASSERT_FALSE(io.Aborted);
    TRgbaImage back;
    bool aborted = false;
    ASSERT_TRUE(LoadWithImageIO(file, back, aborted));
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(back.At(2, 8)[i], c.Want[i], c.Tolerance);
      EXPECT_NEAR(back.At(13, 8)[i], 0, c.Tolerance);  // the opaque half keeps its colour
    }
  }
}

// A writer that refuses a picture says why, the frame passes it on, and nothing is left in
// the folder.
TEST(ImageIO, RefusingWritersSayWhy) {
  const struct {
    const char* ext;
    const char* reason;
  } cases[] = {
      {".tga", "a Targa file cannot hold a picture of more than 65535 pixels a side"},
      {".gif", "a GIF file cannot hold a picture of more than 65535 pixels a side"},
      {".pcx", "a .pcx file cannot hold a picture of more than 65536 pixels a side"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    TImageIO io;
    io.Image()->Allocate(70000, 1, pv1g);
    const std::string target = dir.Path() + "/wide" + c.ext;
    io.SaveToFile(target);
    EXPECT_TRUE(io.Aborted) << c.ext;
    EXPECT_EQ(io.FailReason, c.reason) << c.ext;
    EXPECT_FALSE(fs::exists(target)) << c.ext;
  }
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}
