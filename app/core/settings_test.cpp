/*
 * Tests the INI store and the form storage against real files in a temporary folder of each test's
 * own. Each test binds the stored properties to local variables, saves or restores through a
 * TPvFormStorage, and then checks either the file's exact text or the variables. The fixture
 * builds a new storage object for every call, so each Save and Restore reads the file from disk
 * again and no state is shared in memory between calls. The path test changes XDG_CONFIG_HOME and
 * HOME and then sets them back.
 */
#include "app/core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "imageio/stream.h"

namespace fs = std::filesystem;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the process id and the test's name, so concurrent runs of the suite
    // never share a file; remove_all first clears anything left by an earlier run that stopped
    // midway.
    dir_ = fs::temp_directory_path() /
           ("pv_settings_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "pictavert.INI").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string ReadFile() {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Written byte for byte, so the CRLF and binary cases reach the parser exactly as written.
  void WriteFile(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  // The options window's two stored properties, bound to plain variables.
  TPvFormStorage OptionStorage(std::string& folder, int32_t& rule) {
    // The lambdas refer to the caller's variables, so those variables must outlive the returned
    // storage; every test uses it within the same statement or scope.
    TPvFormStorage s(path_, "TfrmOption");
    s.AddText("DirectoryEdit_SavePath_Text", [&] { return folder; },
              [&](const std::string& t) { folder = t; });
    s.AddInteger("RadioGroup_SaveType_ItemIndex", [&] { return rule; },
                 [&](int32_t v) { rule = v; });
    return s;
  }
  TPvFormStorage MainStorage(int32_t& index) {
    TPvFormStorage s(path_, "TfrmMain");
    s.AddInteger("ComboBox_FileExt_ItemIndex", [&] { return index; },
                 [&](int32_t v) { index = v; });
    return s;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(SettingsTest, SavedFileHasBothSectionsWithEveryKey) {
  int32_t index = 5;
  std::string folder = "  /home/me/out  ";
  int32_t rule = 1;
  TPvPlacement pl;
  pl.Left = 10, pl.Top = 20, pl.Right = 810, pl.Bottom = 620, pl.PixelsPerInch = 120;
  // Main is saved first, so TfrmMain comes first in the file and TfrmOption is appended after it.
  // MinMaxPos is MinX,MinY,MaxX,MaxY and NormPos is Left,Top,Right,Bottom (10,20,810,620); Visible
  // false gives 0.
  MainStorage(index).Save(pl, false);
  OptionStorage(folder, rule).Save(TPvPlacement{}, true);
  // Each section holds FormVersion, the placement keys and Visible, then the properties in the
  // order they were added; the folder's outer blanks are gone.
  EXPECT_EQ(ReadFile(),
            "[TfrmMain]\n"
            "FormVersion=0\n"
            "Flags=0\n"
            "ShowCmd=1\n"
            "PixelsPerInch=120\n"
            "MinMaxPos=-1,-1,-1,-1\n"
            "NormPos=10,20,810,620\n"
            "Visible=0\n"
            "ComboBox_FileExt_ItemIndex=5\n"
            "\n"
            "[TfrmOption]\n"
            "FormVersion=0\n"
            "Flags=0\n"
            "ShowCmd=1\n"
            "PixelsPerInch=96\n"
            "MinMaxPos=-1,-1,-1,-1\n"
            "NormPos=0,0,0,0\n"
            "Visible=1\n"
            "DirectoryEdit_SavePath_Text=/home/me/out\n"
            "RadioGroup_SaveType_ItemIndex=1\n");
  // Saving one window again keeps the other's section and the key order.
  index = 2;
  // The second save replaces TfrmMain's keys in place, so the new index still sits just before the
  // blank line and the TfrmOption header instead of moving to the end.
  MainStorage(index).Save(pl, false);
  std::string text = ReadFile();
  EXPECT_NE(text.find("ComboBox_FileExt_ItemIndex=2\n\n[TfrmOption]"), std::string::npos) << text;
  EXPECT_NE(text.find("RadioGroup_SaveType_ItemIndex=1\n"), std::string::npos);
}

// typed is what the getter returns, stored is the value in the file, and restored is what the
// setter gets back. "\"quoted\"" gains one more pair of double quotes and loses one pair on
// reading. " \"x\" " is trimmed before quoting. "\"half" and "'mixed\"" have no matching pair, so
// they stay as typed.
TEST_F(SettingsTest, TextsAreTrimmedAndQuotedSoTheyReadBackUnchanged) {
  struct {
    std::string typed, stored, restored;
  } cases[] = {
      {"  /data/out \t", "/data/out", "/data/out"},
      {"\"quoted\"", "\"\"quoted\"\"", "\"quoted\""},
      {"'single'", "\"'single'\"", "'single'"},
      {" \"x\" ", "\"\"x\"\"", "\"x\""},
      {"\"half", "\"half", "\"half"},
      {"'mixed\"", "'mixed\"", "'mixed\""},
      {"文件保存目录：", "文件保存目录：", "文件保存目录："},
      {"a=b;c", "a=b;c", "a=b;c"},
      {"", "", ""},
  };
  for (auto& c : cases) {
    std::string folder = c.typed;
    int32_t rule = 0;
    OptionStorage(folder, rule).Save(TPvPlacement{}, false);
    EXPECT_NE(ReadFile().find("\nDirectoryEdit_SavePath_Text=" + c.stored + "\n"),
              std::string::npos)
        << "typed [" << c.typed << "]\n" << ReadFile();
    // Resetting the folder shows that the value came from the file; the empty case shows that a
    // present but empty key still overwrites "design".
    folder = "design";
    OptionStorage(folder, rule).Restore();
    EXPECT_EQ(folder, c.restored) << "typed [" << c.typed << "]";
  }
}

// A key is looked up only in its own section. An index of "two" or 99999999999 (beyond int32) sets
// rule to 0 instead of keeping 1. FormVersion -1 is below Version 0, so every property keeps its
// value.
TEST_F(SettingsTest, RestoreReadsTrimmedValuesAndFallsBackOnBadOnes) {
  struct {
    const char* file;
    std::string folder;
    int32_t rule;
  } cases[] = {
      // Hand-edited: blanks around names and values, other case, CRLF, comments.
      {"; comment\r\n[ tfrmoption ]\r\n directoryedit_savepath_text =  /srv/x  \r\n"
       "RadioGroup_SaveType_ItemIndex= 2 \r\n",
       "/srv/x", 2},
      // A non-numeric index reads as 0; the missing folder key keeps the design value.
      {"[TfrmOption]\nRadioGroup_SaveType_ItemIndex=two\n", "design", 0},
      {"[TfrmOption]\nRadioGroup_SaveType_ItemIndex=99999999999\n", "design", 0},
      // A storage version below ours: nothing restored.
      {"[TfrmOption]\nFormVersion=-1\nDirectoryEdit_SavePath_Text=/srv/x\n"
       "RadioGroup_SaveType_ItemIndex=2\n",
       "design", 1},
      // Keys outside any section, garbage and binary bytes are ignored.
      {"DirectoryEdit_SavePath_Text=/a\n\x01\xff\xfe[[\n=\n[TfrmMain]\n"
       "DirectoryEdit_SavePath_Text=/b\n",
       "design", 1},
      {"", "design", 1},
  };
  for (auto& c : cases) {
    WriteFile(c.file);
    std::string folder = "design";
    int32_t rule = 1;
    OptionStorage(folder, rule).Restore();
    EXPECT_EQ(folder, c.folder) << c.file;
    EXPECT_EQ(rule, c.rule) << c.file;
  }
}

TEST_F(SettingsTest, MissingOrUnreadableFileKeepsDesignValues) {
  std::string folder = "design";
  int32_t rule = 1;
  OptionStorage(folder, rule).Restore();  // no file at all
  EXPECT_EQ(folder, "design");
  // A folder at the file's path makes Load fail, so Restore keeps the values, and Save throws
  // because no file can be written there.
  fs::create_directories(path_);  // a folder where the file should be
  OptionStorage(folder, rule).Restore();
  EXPECT_EQ(folder, "design");
  EXPECT_EQ(rule, 1);
  EXPECT_THROW(OptionStorage(folder, rule).Save(TPvPlacement{}, false), EPvError);
}

TEST_F(SettingsTest, SaveCreatesTheFolderAndLeavesNoTemporaryFile) {
  // The subfolder does not exist yet, so Save has to create it.
  path_ = (dir_ / "deeper" / "pictavert.INI").string();
  int32_t index = 3;
  MainStorage(index).Save(TPvPlacement{}, false);
  int files = 0;
  // Any temporary file left beside the INI after the rename would raise the count above 1.
  for (auto& e : fs::directory_iterator(dir_ / "deeper")) {
    ++files;
    EXPECT_EQ(e.path().filename(), "pictavert.INI");
  }
  EXPECT_EQ(files, 1);
  index = 0;
  // A new storage reads the file back, so this confirms the renamed file holds the saved index.
  MainStorage(index).Restore();
  EXPECT_EQ(index, 3);
}

// The newline turns into a blank on the way to the file, so the text after it is never read as a
// key of its own and rule stays 0.
TEST_F(SettingsTest, ValueWithLineBreakCannotForgeKeys) {
  std::string folder = "/a\nRadioGroup_SaveType_ItemIndex=2";
  int32_t rule = 0;
  OptionStorage(folder, rule).Save(TPvPlacement{}, false);
  folder = "";
  rule = 0;
  OptionStorage(folder, rule).Restore();
  EXPECT_EQ(rule, 0);
  EXPECT_EQ(folder, "/a RadioGroup_SaveType_ItemIndex=2");
}

TEST(SettingsPathTest, FollowsXdgConfigHome) {
  // getenv's pointers are copied into strings because setenv may invalidate them.
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  std::string saved = oldXdg ? oldXdg : "";
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(PvSettingsPath("/usr/bin/pictavert"), "/cfg/pictavert/pictavert.INI");
  // Only the extension is replaced: "tool.bin" becomes "tool.INI", and from "/usr/bin/pictavert"
  // only the file name is used.
  EXPECT_EQ(PvSettingsPath("tool.bin"), "/cfg/pictavert/tool.INI");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(PvSettingsPath("pictavert"), "/home/u/.config/pictavert/pictavert.INI");
  setenv("HOME", oldHome.c_str(), 1);
  if (oldXdg)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
