#include "imageio/filebuffer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/imageview.h"
#include "imageio/stream.h"

namespace {

// A private temporary folder and a lowered threshold for the life of a test.
class FileStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pv-storage-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    savedFolder_ = PvTempFolder;
    savedThreshold_ = PvDefaultMemoryThreshold;
    PvDefaultMemoryThreshold = 64;
  }
  void TearDown() override {
    PvTempFolder = savedFolder_;
    PvDefaultMemoryThreshold = savedThreshold_;
    std::system(("rm -rf '" + root_ + "'").c_str());
  }
  // Entries in a folder.
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
      ::closedir(d);
    }
    return names;
  }
  // Files of this process open under a folder (what /proc shows for each descriptor).
  static std::vector<std::string> OpenUnder(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& fd : List("/proc/self/fd")) {
      char buf[4096];
      ssize_t n = ::readlink(("/proc/self/fd/" + fd).c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      std::string target(buf, static_cast<size_t>(n));
      if (target.rfind(dir + "/", 0) == 0) out.push_back(target);
    }
    return out;
  }
  std::string root_;
  std::string savedFolder_;
  int64_t savedThreshold_ = -1;
};

TEST_F(FileStorage, NoTemporaryFileSurvives) {
  const std::string folder = root_ + "/a/b/c";  // missing parents are created
  PvTempFolder = folder;
  {
    TImageView view;
    TPvBitmap& shown = view.Bitmap();
    TPvBitmap img, copy;
    img.Allocate(40, 30, pv24RGB);
    ASSERT_TRUE(img.IsFileBacked());
    img.Fill(0x123456);
    img.AlphaChannel()->Fill(9);
    ASSERT_TRUE(img.AlphaChannel()->IsFileBacked());
    copy.Assign(img);
    for (TPvPixelFormat pf : {pv8g, pv16g, pv1g, pv8p, pv24RGB, pv32f}) img.SetPixelFormat(pf);
    copy.Resize(50, 20, 0, 255, 1, 1);
    shown.Assign(copy);  // into the viewer: its scratch images are file-backed
    shown.SetPixelFormat(pv8g);
    shown.SetPixelFormat(pv24RGB);
    img.MoveTo(pvMemory);  // still above the threshold: stays file-backed
    EXPECT_TRUE(img.IsFileBacked());

    // While images live, their files are open in the folder but have no name there.
    std::vector<std::string> open = OpenUnder(folder);
    ASSERT_FALSE(open.empty());
    for (const std::string& f : open) EXPECT_EQ(f.rfind(folder + "/pvt", 0), 0u) << f;
    EXPECT_TRUE(List(folder).empty());
  }
  EXPECT_TRUE(OpenUnder(folder).empty());
  EXPECT_TRUE(List(folder).empty());
}

TEST_F(FileStorage, FolderProblems) {
  try {
    PvForceDirectories("");
    ADD_FAILURE() << "an empty path was accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Cannot Create Directory");
  }
  // A folder that cannot be made (its parent is a file): the image goes to memory quietly.
  std::ofstream(root_ + "/plain") << "x";
  PvTempFolder = root_ + "/plain/sub";
  TPvBitmap img;
  img.Allocate(40, 30, pv8g);
  EXPECT_EQ(img.Location(), pvMemory);
  EXPECT_FALSE(img.IsFileBacked());
  img.Fill(3);
  EXPECT_EQ(img.GetPixel(39, 29).g, 3);
}

TEST_F(FileStorage, RowAccessCostsOneReadAndAtMostOneWrite) {
  PvTempFolder = root_;
  TPvBitmap img;
  img.Allocate(16, 10, pv8g);
  ASSERT_TRUE(img.IsFileBacked());
  const TPvFileBuffer& f = *img.FileBuffer();

  img.Access = iaWrite;  // filling: nothing is read
  for (int y = 0; y < 10; ++y) std::memset(img.Scanline(y), y + 1, 16);
  EXPECT_EQ(f.RowReads(), 0);
  EXPECT_EQ(f.RowWrites(), 9);  // the last row is written back when the next is mapped

  img.Access = iaRead;  // reading: nothing is written
  for (int y = 0; y < 10; ++y) EXPECT_EQ(img.Scanline(y)[15], y + 1);
  EXPECT_EQ(f.RowReads(), 10);
  EXPECT_EQ(f.RowWrites(), 10);
  img.Scanline(4)[0] = 99;  // mapped for reading only: the change is dropped
  img.Scanline(5);
  EXPECT_EQ(img.Scanline(4)[0], 5);

  img.Access = iaReadWrite;
  int64_t r0 = f.RowReads(), w0 = f.RowWrites();
  for (int y = 0; y < 10; ++y) img.Scanline(y)[0] = uint8_t(50 + y);
  EXPECT_EQ(f.RowReads() - r0, 10);
  EXPECT_EQ(f.RowWrites() - w0, 9);
  // The second Scanline released the first row: it is back in the file, and reading it
  // again gives a fresh copy.
  uint8_t* a = img.Scanline(2);
  a[1] = 77;
  img.Scanline(7);
  EXPECT_EQ(img.Scanline(2)[1], 77);
  EXPECT_EQ(img.Scanline(2)[0], 52);
}

TEST_F(FileStorage, WholeImageCopyIsAFileCopy) {
  PvTempFolder = root_;
  TPvBitmap src;
  src.Allocate(37, 23, pv24RGB);
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 111; ++x) src.Scanline(y)[x] = uint8_t(x * 7 + y * 13);
  src.AlphaChannel()->Fill(201);
  TPvBitmap dst;
  dst.Assign(src);
  ASSERT_TRUE(dst.IsFileBacked());
  EXPECT_EQ(dst.FileBuffer()->WholeCopies(), 1);
  EXPECT_EQ(dst.FileBuffer()->RowWrites(), 0);
  EXPECT_EQ(dst.AlphaChannel()->FileBuffer()->WholeCopies(), 1);
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 111; ++x) ASSERT_EQ(dst.Scanline(y)[x], uint8_t(x * 7 + y * 13)) << x << "," << y;
  EXPECT_EQ(dst.AlphaAt(36, 22), 201);
  // A copy of another shape goes row by row.
  dst.SetWidth(20);
  EXPECT_EQ(dst.FileBuffer()->WholeCopies(), 0);
  EXPECT_EQ(dst.Scanline(22)[59], uint8_t(59 * 7 + 22 * 13));
}

}  // namespace

TEST_F(FileStorage, RowTheFileCannotGiveBackFailsTheOperation) {
  PvTempFolder = root_;
  TPvFileBuffer buf;
  ASSERT_TRUE(buf.Create(4 * 16, 16));
  std::memset(buf.MapRow(0, iaWrite), 7, 16);
  buf.ReleaseRow();
  // Cut the (already unlinked) file short behind the buffer's back, as an I/O error would.
  int cut = 0;
  for (const std::string& fd : List("/proc/self/fd")) {
    char link[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + fd).c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, static_cast<size_t>(n)).rfind(root_ + "/", 0) == 0)
      cut += ::ftruncate(std::stoi(fd), 16) == 0;
  }
  ASSERT_EQ(cut, 1);
  EXPECT_EQ(buf.MapRow(0, iaRead)[0], 7);
  EXPECT_THROW(buf.MapRow(2, iaRead), EPvError);
  // Writing a row does not need to read it.
  EXPECT_NE(buf.MapRow(3, iaWrite), nullptr);
}
