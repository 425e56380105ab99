/*
 * Tests the batch converter from outside: the naming helpers, the checks before a run, the order
 * of window calls, the existing-file rules and answers for all, errors and stops, editing the
 * list, folder scans, outcome lines, picture steps, and runs with several workers. Two kinds of
 * fixture serve them: ScriptedWindow with RecordingIO, which only records names and touches no
 * disk, and RunSetup, which uses a real TImageView over a temporary folder and writes real files.
 * The worker tests compare a TRunRecord of a one-worker run with records of runs with several
 * workers.
 */
#include "app/core/batch.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/tools.h"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/core/folderscan.h"
#include "imageio/formatrecord.h"
#include "imageio/imageio.h"
#include "imageio/imageview.h"
#include "imageio/stream.h"
#include "formats/lzw/lzw.h"

namespace fs = std::filesystem;

namespace {
using Bytes = std::vector<uint8_t>;

using TempDir = TTempDir;  // a fresh folder, removed with its files

void WriteBytes(const std::string& p, const Bytes& b) {
  // Parent folders are made first, so a test can write "in/sub/g.png" or an output into a fresh
  // folder without setting it up.
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
Bytes ReadBytes(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}
// A small WBMP whose rows depend on seed; its bits past the right edge are clear, so our
// writer reproduces it byte for byte.
Bytes Wbmp(uint8_t seed) {
  // Four header bytes, then two bytes for each of three rows. Seed 1 gives the rows 37 0, 38 0 and
  // 39 0: the second byte is (1 + 5y) & 0xF0, which is 0 for every y below 3.
  Bytes b = {0, 0, 12, 3};
  for (int y = 0; y < 3; ++y) {
    b.push_back(static_cast<uint8_t>(seed * 37 + y));
    b.push_back(static_cast<uint8_t>((seed + y * 5) & 0xF0));
  }
  return b;
}
// A short byte sequence that the WBMP reader rejects; the outcome tests expect "damaged, or not a
// Wireless Bitmap file" for it.
const Bytes kBadWbmp = {1, 0, 8, 1, 0xAA};

// A window whose answers are scripted and which logs what the run asks of it.
class ScriptedWindow : public IBatchWindow {
 public:
  // Every window call appends one entry, so a test can compare the exact sequence of calls a run
  // makes, such as "hourglass", "options", "max:2", ...
  std::vector<std::string> log;
  std::vector<TMessageBox> asked;
  std::vector<TBatchFileResult> finished;
  // Taken from the front, one per question. Once they run out Ask returns mrNo, which
  // ExistingFileRule treats as "rename".
  std::vector<int> answers;  // for Ask, in order; mrNo when they run out
  bool optionsOk = true;
  std::string savePath;
  int saveType = stAsk;
  // Called from inside ProcessEvents, so a test can act in the middle of a run, for example by
  // starting a second run or editing the list.
  std::function<void()> onEvents;

  int Ask(const TMessageBox& box) override {
    asked.push_back(box);
    log.push_back("ask");
    if (answers.empty()) return mrNo;
    int a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  // Every warning must be built by WarningBox. The ASSERT leaves only this function early, so the
  // run itself goes on.
  void Warn(const TMessageBox& box) override {
    EXPECT_EQ(box.Caption, "Warning");
    EXPECT_EQ(box.Kind, mtWarning);
    ASSERT_EQ(box.Buttons.size(), 1u);
    EXPECT_EQ(box.Buttons[0].Caption, "OK");
    log.push_back("warn:" + box.Text);
  }
  void ShowError(const std::string& text) override { log.push_back("error:" + text); }
  // A false return makes Start answer bsCancelled before the gauge is shown or any file is loaded.
  bool ShowOptions() override {
    log.push_back("options");
    return optionsOk;
  }
  std::string SavePath() override { return savePath; }
  // The converter reads this again for every existing output, so a change made during a run would
  // apply to the files after it.
  int SaveType() override { return saveType; }
  void GaugeMax(int v) override { log.push_back("max:" + std::to_string(v)); }
  void GaugeMin(int v) override { log.push_back("min:" + std::to_string(v)); }
  void GaugeValue(int v) override { log.push_back("gauge:" + std::to_string(v)); }
  void GaugeVisible(bool v) override { log.push_back(v ? "show" : "hide"); }
  void ProcessEvents() override {
    log.push_back("events");
    if (onEvents) onEvents();
  }
  void SetCursor(TPvCursor c) override { log.push_back(c == crHourGlass ? "hourglass" : "default"); }
  void FileFinished(const TBatchFileResult& r) override { finished.push_back(r); }

  // Count matches whole entries. Has matches a prefix, because rfind with position 0 can only find
  // the text at the start.
  int Count(const std::string& entry) const { return static_cast<int>(std::count(log.begin(), log.end(), entry)); }
  bool Has(const std::string& prefix) const {
    for (const auto& e : log)
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// An I/O component that only records: loads fail for names in failing, raise for names in
// raising; saves record the path.
class RecordingIO : public TImageIO {
 public:
  // Nothing is read from or written to disk. A name in raising throws the same kind of message a
  // missing file gives; a name in failing leaves Aborted set, which is what a failed load looks
  // like. A save always clears Aborted.
  std::vector<std::string> loads, saves;
  std::set<std::string> failing, raising;
  void LoadFromFile(const std::string& f) override {
    loads.push_back(f);
    if (raising.count(f)) throw EPvError("Cannot open file \"" + f + "\". No such file or directory");
    Aborted = failing.count(f) > 0;
  }
  void SaveToFile(const std::string& f) override {
    saves.push_back(f);
    Aborted = false;
  }
};

struct RunSetup {
  // Members are initialised in declaration order, so dir, win and view exist before conv binds to
  // win and to view.IO().
  TempDir dir;
  ScriptedWindow win;
  TImageView view;
  TBatchConverter conv{win, view.IO()};
  RunSetup() {
    // Otherwise each AddFile would load the file into the view, and these tests count loads and
    // view updates.
    conv.PreviewOnAdd = false;
    // The folder has no trailing separator; Start adds exactly one through WithSeparator.
    win.savePath = dir / "out";
    fs::create_directories(win.savePath);
  }
  std::string In(const std::string& name, const Bytes& b) {
    std::string p = dir / ("in/" + name);
    WriteBytes(p, b);
    return p;
  }
  // Joined with "/", which is the same path Start builds as folder + name.
  std::string Out(const std::string& name) const { return win.savePath + "/" + name; }
};
}  // namespace

TEST(BatchNaming, OutputNames) {
  // "photo.old.bmp" keeps "photo.old" because only the last dot is cut. "/in.d/README" takes no
  // dot from the folder because the name is cut at the last slash first. "photo." loses its bare
  // dot and becomes "photo" + ".tif".
  const struct { const char* source; const char* ext; const char* name; } cases[] = {
      {"/in/photo.old.bmp", ".png", "photo.old.png"},
      {"/in/README", ".gif", "README.gif"},
      {"/in.d/README", ".gif", "README.gif"},  // a dot in the folder is not the file's
      {"photo.BMP", ".jpg", "photo.jpg"},
      {"/in/photo.", ".tif", "photo.tif"},
  };
  for (const auto& c : cases) EXPECT_EQ(OutputName(c.source, c.ext), c.name) << c.source;
  EXPECT_EQ(WithSeparator("/out"), "/out/");
  EXPECT_EQ(WithSeparator("/out/"), "/out/");
}

// Both spellings of the folder must give the same save paths, with exactly one separator between
// folder and name.
TEST(BatchNaming, OutputFolderGetsOneSeparator) {
  for (std::string folder : {"/out", "/out/"}) {
    ScriptedWindow win;
    win.savePath = folder;
    RecordingIO io;
    TBatchConverter conv(win, io);
    conv.PreviewOnAdd = false;
    conv.AddFile("/in/photo.old.bmp");
    conv.AddFile("/in/README");
    conv.Start(".gif");
    EXPECT_EQ(io.saves, (std::vector<std::string>{"/out/photo.old.gif", "/out/README.gif"})) << folder;
  }
}

TEST(BatchChecks, RefusedBeforeAnythingHappens) {
  // Each refusal happens before the cursor changes, so the log holds the warning and nothing else,
  // and no file is loaded. "选择格式" is the target list's placeholder item.
  const struct { std::string target; bool withFile; TBatchStatus status; std::string message; } cases[] = {
      {"选择格式", false, bsNoTarget, "请先选择您要转换到什么格式."},
      {"", true, bsNoTarget, "请先选择您要转换到什么格式."},
      {".png", false, bsNoFiles, "请先选择要转换的图像."},
  };
  for (const auto& c : cases) {
    ScriptedWindow win;
    RecordingIO io;
    TBatchConverter conv(win, io);
    conv.PreviewOnAdd = false;
    if (c.withFile) conv.AddFile("/in/a.bmp");
    EXPECT_EQ(conv.Start(c.target).Status, c.status);
    EXPECT_EQ(win.log, std::vector<std::string>{"warn:" + c.message}) << c.target;
    EXPECT_TRUE(io.loads.empty());
  }
}

// The cursor changes before the options dialog and is restored when Start returns. The gauge was
// never shown, so no "hide" appears in the log.
TEST(BatchRun, CancelledOptionsWriteNothing) {
  RunSetup r;
  r.conv.AddFile(r.In("a.wbmp", Wbmp(1)));
  r.win.optionsOk = false;
  EXPECT_EQ(r.conv.Start(".wbmp").Status, bsCancelled);
  EXPECT_EQ(r.win.log, (std::vector<std::string>{"hourglass", "options", "default"}));
  EXPECT_TRUE(fs::is_empty(r.win.savePath));
  EXPECT_FALSE(r.conv.Running());
}

// "b.x.wbmp" keeps "b.x" because only the text after the last dot is replaced.
TEST(BatchRun, ConvertsEveryFileWithGaugeAndEvents) {
  RunSetup r;
  const Bytes a = Wbmp(1), b = Wbmp(2);
  r.conv.AddFile(r.In("a.wbmp", a));
  r.conv.AddFile(r.In("b.x.wbmp", b));
  TBatchSummary s = r.conv.Start(".wbmp");
  EXPECT_EQ(s.Status, bsDone);
  EXPECT_EQ(s.Converted, 2);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_EQ(ReadBytes(r.Out("a.wbmp")), a);
  EXPECT_EQ(ReadBytes(r.Out("b.x.wbmp")), b);
  // One "events" after the gauge is shown, then one after each gauge value, then hide and the
  // default cursor when the run is cleaned up.
  EXPECT_EQ(r.win.log, (std::vector<std::string>{"hourglass", "options", "max:2", "min:1", "show", "events",
                                                 "gauge:1", "events", "gauge:2", "events", "hide", "default"}));
  ASSERT_EQ(r.win.finished.size(), 2u);
  EXPECT_EQ(r.win.finished[1].Output, r.Out("b.x.wbmp"));
  EXPECT_EQ(r.win.finished[1].Status, fsConverted);
}

// In every case a.wbmp already holds oldOut. An ask answered OK overwrites it; mrNo or mrCancel
// renames, because only mrOk and mrYesToAll overwrite. Rename keeps adding "Rename_" until a name
// is free. Rule 7 is neither ask, rename nor skip, so it overwrites even when the prefixed name is
// taken.
TEST(BatchRun, ExistingFileRules) {
  const Bytes oldOut = {9, 9, 9};
  const struct {
    const char* what;
    int rule;
    std::vector<int> answers;
    bool renameTaken;  // Rename_a.wbmp exists too
    const char* writtenAs;
    int asks;
  } cases[] = {
      {"ask, OK", stAsk, {mrOk}, false, "a.wbmp", 1},
      {"ask, No", stAsk, {mrNo}, false, "Rename_a.wbmp", 1},
      {"ask, closed otherwise", stAsk, {mrCancel}, false, "Rename_a.wbmp", 1},
      {"rename", stRename, {}, false, "Rename_a.wbmp", 0},
      {"rename, prefixed name taken", stRename, {}, true, "Rename_Rename_a.wbmp", 0},
      {"ask No, prefixed name taken", stAsk, {mrNo}, true, "Rename_Rename_a.wbmp", 1},
      {"overwrite", stOverwrite, {}, false, "a.wbmp", 0},
      {"unknown rule overwrites", 7, {}, true, "a.wbmp", 0},
  };
  for (const auto& c : cases) {
    RunSetup r;
    const Bytes src = Wbmp(3);
    r.conv.AddFile(r.In("a.wbmp", src));
    WriteBytes(r.Out("a.wbmp"), oldOut);
    if (c.renameTaken) WriteBytes(r.Out("Rename_a.wbmp"), oldOut);
    r.win.saveType = c.rule;
    r.win.answers = c.answers;
    TBatchSummary s = r.conv.Start(".wbmp");
    EXPECT_EQ(s.Converted, 1) << c.what;
    EXPECT_EQ(ReadBytes(r.Out(c.writtenAs)), src) << c.what;
    // Whatever was not chosen as the output keeps its old content.
    for (const char* other : {"a.wbmp", "Rename_a.wbmp"}) {
      // A file that was not chosen as the output must keep its old bytes, so the rule never writes
      // two places.
      if (std::string(other) != c.writtenAs && fs::exists(r.Out(other))) {
        EXPECT_EQ(ReadBytes(r.Out(other)), oldOut) << c.what << " " << other;
      }
    }
    EXPECT_EQ(static_cast<int>(r.win.asked.size()), c.asks) << c.what;
    // Existed is set whenever the first output name was taken, whatever the rule then did.
    EXPECT_TRUE(s.Files[0].Existed);
    for (const TMessageBox& box : r.win.asked) {
      EXPECT_EQ(box.Text, "文件已经存在，覆盖吗?");
      EXPECT_EQ(box.Caption, "Warning");
      EXPECT_EQ(box.Kind, mtWarning);
      ASSERT_EQ(box.Buttons.size(), 4u);
      EXPECT_EQ(box.Buttons[0].Caption, "OK");
      EXPECT_EQ(box.Buttons[0].ModalResult, mrOk);
      EXPECT_EQ(box.Buttons[1].Caption, "&No");
      EXPECT_EQ(box.Buttons[2].Caption, "Yes to all");
      EXPECT_EQ(box.Buttons[2].ModalResult, mrYesToAll);
      EXPECT_EQ(box.Buttons[3].Caption, "No to all");
      EXPECT_EQ(box.Buttons[3].ModalResult, mrNoToAll);
      EXPECT_EQ(box.DefaultButton, 0);
      EXPECT_EQ(box.EscapeButton, 1);
      EXPECT_EQ(box.Subject, r.Out("a.wbmp"));
    }
  }
}

// An answer for all holds for the rest of the run and no longer: the next run asks again.
TEST(BatchRun, AnswersForAll) {
  // With {mrOk, mrNoToAll}: a is asked and overwritten, b is asked and renamed, and the answer for
  // all is stored, so c is renamed without a question. That makes two questions.
  const Bytes oldOut = {9, 9, 9};
  const struct {
    std::vector<int> answers;
    int asks;
    std::vector<bool> overwritten;  // a, b, c
  } cases[] = {
      {{mrYesToAll}, 1, {true, true, true}},
      {{mrNoToAll}, 1, {false, false, false}},
      {{mrOk, mrNoToAll}, 2, {true, false, false}},
      {{mrNo, mrYesToAll}, 2, {false, true, true}},
  };
  for (const auto& c : cases) {
    RunSetup r;
    for (const char* n : {"a", "b", "c"}) {
      r.conv.AddFile(r.In(std::string(n) + ".wbmp", Wbmp(3)));
      WriteBytes(r.Out(std::string(n) + ".wbmp"), oldOut);
    }
    r.win.answers = c.answers;
    TBatchSummary s = r.conv.Start(".wbmp");
    EXPECT_EQ(s.Converted, 3);
    EXPECT_EQ(static_cast<int>(r.win.asked.size()), c.asks);
    for (size_t i = 0; i < 3; ++i) {
      const std::string n = std::string(1, static_cast<char>('a' + i)) + ".wbmp";
      EXPECT_EQ(ReadBytes(r.Out(n)) == oldOut, !c.overwritten[i]) << n;
      EXPECT_EQ(fs::exists(r.Out("Rename_" + n)), !c.overwritten[i]) << n;
    }
    // A new run forgets the answer.
    r.win.asked.clear();
    r.win.answers = {mrNo};
    r.conv.Start(".wbmp");
    EXPECT_GE(r.win.asked.size(), 1u);
  }
}

// The first pass finds no output and writes a.wbmp. The second pass finds it, asks, and the mrNo
// answer renames, so the same source is written twice.
TEST(BatchRun, SameFileTwiceAsksOnTheSecondPass) {
  RunSetup r;
  std::string a = r.In("a.wbmp", Wbmp(4));
  r.conv.AddFile(a);
  r.conv.AddFile(a);
  r.win.answers = {mrNo};
  TBatchSummary s = r.conv.Start(".wbmp");
  EXPECT_EQ(s.Converted, 2);
  EXPECT_EQ(r.win.asked.size(), 1u);
  EXPECT_TRUE(fs::exists(r.Out("a.wbmp")));
  EXPECT_TRUE(fs::exists(r.Out("Rename_a.wbmp")));
}

TEST(BatchRun, RaisedErrorEndsTheRunAtThatFile) {
  RunSetup r;
  r.conv.AddFile(r.In("a.wbmp", Wbmp(1)));
  // The path is listed but never written, so the load raises. ErrorsEndRun is true by default, so
  // the run ends with bsStopped.
  r.conv.AddFile(r.dir / "in/deleted.wbmp");  // listed, then gone
  r.conv.AddFile(r.In("c.wbmp", Wbmp(3)));
  TBatchSummary s = r.conv.Start(".wbmp");
  EXPECT_EQ(s.Status, bsStopped);
  EXPECT_TRUE(fs::exists(r.Out("a.wbmp")));
  EXPECT_FALSE(fs::exists(r.Out("c.wbmp")));
  EXPECT_EQ(s.Converted, 1);
  ASSERT_EQ(s.Files.size(), 3u);
  EXPECT_EQ(s.Files[1].Status, fsError);
  // Start fills results for the files the loop never reached, so Files always has one entry per
  // listed file.
  EXPECT_EQ(s.Files[2].Status, fsNotReached);
  EXPECT_NE(s.Error.find("Cannot open file"), std::string::npos) << s.Error;
  // The gauge goes and the cursor comes back before the error is reported.
  ASSERT_GE(r.win.log.size(), 3u);
  const auto& log = r.win.log;
  // The cleanup runs before ShowError, so the gauge is hidden and the cursor is back when the
  // error box appears.
  EXPECT_EQ(log[log.size() - 3], "hide");
  EXPECT_EQ(log[log.size() - 2], "default");
  EXPECT_EQ(log.back(), "error:" + s.Error);
  // The loop broke at file 2, so the gauge never shows 3.
  EXPECT_EQ(r.win.Count("gauge:3"), 0);
  EXPECT_FALSE(r.conv.Running());
}

TEST(BatchRun, SaveErrorFailsThatFileAndTheRunGoesOn) {
  // An output that cannot be made (here a folder stands where the file should go; the
  // same for a read-only or vanished output folder) fails that file with a message naming
  // it; the other files are converted. Several jobs say the same.
  for (int workers : {1, 3}) {
    RunSetup r;
    r.conv.Workers = workers;
    r.conv.AddFile(r.In("a.wbmp", Wbmp(1)));
    r.conv.AddFile(r.In("b.wbmp", Wbmp(2)));
    r.conv.AddFile(r.In("c.wbmp", Wbmp(3)));
    fs::create_directories(r.Out("b.wbmp"));  // a folder where the output file should go
    r.win.saveType = stRename;
    TBatchSummary s = r.conv.Start(".wbmp");
    EXPECT_EQ(s.Status, bsDone);
    EXPECT_EQ(s.Converted, 2);
    EXPECT_EQ(s.Failed, 1);
    EXPECT_EQ(s.Files[1].Status, fsSaveFailed);
    EXPECT_EQ(s.Files[1].Reason, "Cannot create file \"" + r.Out("b.wbmp") + "\". Is a directory");
    EXPECT_EQ(OutcomeText(s.Files[1]), "failed: cannot be written: " + s.Files[1].Reason);
    EXPECT_TRUE(fs::exists(r.Out("a.wbmp")));
    EXPECT_FALSE(fs::exists(r.Out("Rename_b.wbmp")));  // a folder is not an existing file
    EXPECT_EQ(ReadBytes(r.Out("c.wbmp")), Wbmp(3));
    EXPECT_EQ(FolderEntries(r.win.savePath), (std::vector<std::string>{"a.wbmp", "b.wbmp", "c.wbmp"}));
    EXPECT_FALSE(r.win.Has("error:"));
    // A vanished output folder fails every file the same way, and leaves nothing behind.
    fs::remove_all(r.win.savePath);
    s = r.conv.Start(".wbmp");
    EXPECT_EQ(s.Failed, 3);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(s.Files[static_cast<size_t>(i)].Reason,
                "Cannot create file \"" + r.Out(std::string(1, static_cast<char>('a' + i)) + ".wbmp") +
                    "\". No such file or directory") << workers;
  }
}

// A failed load gives fsLoadFailed, which is counted as failed but is not fsError, so ErrorsEndRun
// does not end the run. Nothing is shown to the user.
TEST(BatchRun, FailedLoadIsNotSavedAndTheRunGoesOn) {
  RunSetup r;
  r.conv.AddFile(r.In("a.wbmp", Wbmp(1)));
  r.conv.AddFile(r.In("bad.wbmp", kBadWbmp));
  r.conv.AddFile(r.In("c.wbmp", Wbmp(3)));
  TBatchSummary s = r.conv.Start(".wbmp");
  EXPECT_EQ(s.Status, bsDone);
  EXPECT_EQ(s.Converted, 2);
  EXPECT_EQ(s.Failed, 1);
  EXPECT_EQ(s.Files[1].Status, fsLoadFailed);
  EXPECT_FALSE(fs::exists(r.Out("bad.wbmp")));
  EXPECT_EQ(ReadBytes(r.Out("c.wbmp")), Wbmp(3));
  EXPECT_FALSE(r.win.Has("warn:"));
  EXPECT_FALSE(r.win.Has("error:"));
}

TEST(BatchRun, TargetWithoutWriterCreatesNothingAndSaysNothing) {
  RunSetup r;
  r.conv.AddFile(r.In("a.wbmp", Wbmp(1)));
  r.conv.AddFile(r.In("b.wbmp", Wbmp(2)));
  int updates = 0;
  // Counts how often the view's image changes. Two updates show that both files were loaded even
  // though no writer exists for .cur.
  r.view.AddImageChangedListener([&] { ++updates; });
  TBatchSummary s = r.conv.Start(".cur");
  EXPECT_EQ(s.Status, bsDone);
  EXPECT_EQ(s.Converted, 0);
  EXPECT_EQ(s.Files[0].Status, fsSaveFailed);
  EXPECT_EQ(updates, 2);  // every file was loaded and shown
  EXPECT_TRUE(fs::is_empty(r.win.savePath));
  EXPECT_FALSE(r.win.Has("warn:"));
  EXPECT_FALSE(r.win.Has("error:"));
  EXPECT_FALSE(r.win.Has("ask"));
}

// ProcessEvents runs three times in this run: once after the gauge is shown and once per file.
// Each time, the nested Start and the list edits are refused because the converter is busy.
TEST(BatchRun, NothingElseRunsOrEditsTheListDuringARun) {
  ScriptedWindow win;
  win.savePath = "/out";
  RecordingIO io;
  TBatchConverter conv(win, io);
  conv.PreviewOnAdd = false;
  conv.AddFile("/in/a.bmp");
  conv.AddFile("/in/b.bmp");
  std::vector<TBatchStatus> inner;
  win.onEvents = [&] {
    inner.push_back(conv.Start(".png").Status);
    EXPECT_FALSE(conv.AddFile("/in/c.bmp"));
    EXPECT_FALSE(conv.Delete({0}));
    EXPECT_FALSE(conv.Preview({0}));
    // -1 shows that the busy test comes before the folder test.
    EXPECT_EQ(conv.AddFolder("/"), -1);
  };
  EXPECT_EQ(conv.Start(".png").Status, bsDone);
  EXPECT_EQ(inner, std::vector<TBatchStatus>(3, bsRefused));
  EXPECT_EQ(conv.Files().size(), 2u);
  EXPECT_EQ(io.loads, (std::vector<std::string>{"/in/a.bmp", "/in/b.bmp"}));
  EXPECT_EQ(io.saves, (std::vector<std::string>{"/out/a.png", "/out/b.png"}));
  // Cleared so that the next AddFile does not meet the nested calls again.
  win.onEvents = nullptr;
  EXPECT_TRUE(conv.AddFile("/in/c.bmp"));  // allowed again once the run is over
}

// ---- The list ----

TEST(BatchList, AddRemoveAndPreview) {
  // PreviewOnAdd keeps its default of true, so each AddFile loads the file, and a throwing load is
  // reported through ShowError.
  ScriptedWindow win;
  RecordingIO io;
  TBatchConverter conv(win, io);
  io.raising = {"/in/gone.bmp"};
  for (const char* f : {"/in/1.bmp", "/in/2.bmp", "/in/3.bmp", "/in/4.bmp", "/in/5.bmp", "/in/1.bmp"})
    EXPECT_TRUE(conv.AddFile(f));
  EXPECT_EQ(conv.Files().size(), 6u);  // no duplicate test
  EXPECT_EQ(io.loads.back(), "/in/1.bmp");  // each added file is previewed
  // An error raised by the preview load is reported; the entry stays.
  EXPECT_TRUE(conv.AddFile("/in/gone.bmp"));
  EXPECT_EQ(win.log.back(), "error:Cannot open file \"/in/gone.bmp\". No such file or directory");
  EXPECT_EQ(conv.Files().size(), 7u);

  // The indices are sorted, duplicates removed, and entries erased from the last one back; 99 is
  // out of range and ignored.
  conv.Delete({1, 4, 99});  // entries 2 and 5
  EXPECT_EQ(conv.Files(), (std::vector<std::string>{"/in/1.bmp", "/in/3.bmp", "/in/4.bmp", "/in/1.bmp", "/in/gone.bmp"}));
  io.loads.clear();
  // The lowest valid index, 0, wins over 2, whatever the order of the selection.
  EXPECT_TRUE(conv.Preview({2, 0}));
  EXPECT_EQ(io.loads, std::vector<std::string>{"/in/1.bmp"});
  EXPECT_FALSE(conv.Preview({}));
}

TEST(BatchList, AddFolder) {
  TempDir d;
  for (const char* f : {"b.wbmp", "a.BMP", "B2.png", "x.txt", ".d.jpg", "e.win", "f.pdf", "sub/g.png"})
    WriteBytes(d / ("in/" + std::string(f)), {0});
  fs::create_directories(d / "in/c.png");  // a folder with an image's name
  fs::create_directories(d / "empty");
  WriteBytes(d / "noimg/readme.txt", {0});

  ScriptedWindow win;
  RecordingIO io;
  TBatchConverter conv(win, io);
  const std::string in = d / "in";
  // The expected list holds only files in the top folder, in an order that ignores case (a.BMP,
  // b.wbmp, B2.png, f.pdf). Only the first of them is previewed.
  const std::vector<std::string> expected = {in + "/a.BMP", in + "/b.wbmp", in + "/B2.png", in + "/f.pdf"};
  EXPECT_EQ(conv.AddFolder(in), 4);
  EXPECT_EQ(conv.Files(), expected);
  EXPECT_EQ(io.loads, std::vector<std::string>{in + "/a.BMP"});  // the first found is previewed
  // Events are handled after every entry, found or not.
  EXPECT_GE(win.Count("events"), 10);
  // Adding the same folder again lists every file twice; a trailing separator is not doubled.
  EXPECT_EQ(conv.AddFolder(in + "/"), 4);
  EXPECT_EQ(conv.Files().size(), 8u);
  EXPECT_EQ(conv.Files()[4], expected[0]);

  // An empty folder and a folder without images both warn and leave the list as it was.
  for (const std::string& f : {d / "empty", d / "noimg"}) {
    win.log.clear();
    EXPECT_EQ(conv.AddFolder(f), 0);
    EXPECT_EQ(win.log.back(), "warn:Sorry,The folder you selected has no images.");
  }
  win.log.clear();
  // A path that is no folder returns 0 without a warning.
  EXPECT_EQ(conv.AddFolder(d / "missing"), 0);  // not a folder: nothing happens
  EXPECT_TRUE(win.log.empty());
  EXPECT_EQ(conv.Files().size(), 8u);
}

TEST(BatchList, RecursiveScanIsDepthFirstInNameOrder) {
  TempDir d;
  for (const char* f : {"a.png", "B/c.png", "B/a/z.png", "b.png", "C.png", ".hidden/h.png"})
    WriteBytes(d / f, {0});
  // A link back to the folder itself: the recursive scan must still end, and the expected list
  // holds no path through "loop".
  fs::create_directory_symlink(d.Path(), d / "loop");
  std::vector<std::string> got = ScanFolder(d.Path(), nullptr, true);
  std::vector<std::string> want;
  for (const char* f : {"a.png", "B/a/z.png", "B/c.png", "b.png", "C.png"}) want.push_back(d / f);
  // "B" (folder) and "b.png" compare as "B" < "B.PNG": the folder comes first.
  EXPECT_EQ(got, want);
  // Without recursion only the files directly in B are listed.
  EXPECT_EQ(ScanFolder(d / "B", nullptr).size(), 1u);  // not recursive: only B/c.png
}

// ---- Outcomes, stop, user settings ----

TEST(BatchRun, EveryOutcomeHasItsReason) {
  // Each case uses a new converter that shares the window and view, so every case starts with an
  // empty list and its own single result.
  RunSetup r;
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0};
  const struct { const char* name; Bytes bytes; const char* target; const char* outcome; } cases[] = {
      {"a.wbmp", Wbmp(1), ".wbmp", "converted"},
      {"bad.wbmp", kBadWbmp, ".wbmp", "failed: cannot be read: damaged, or not a Wireless Bitmap file"},
      // Read by its content: a PNG cut inside its header.
      {"looks.wbmp", png, ".wbmp",
       "failed: cannot be read: the file ends before its header (holds a Portable Network Graphics image, read as "
       "Portable Network Graphics)"},
      {"notes.xyz", {1, 2}, ".wbmp", "failed: cannot be read: no image format has the extension .xyz"},
      {"a.wbmp", Wbmp(1), ".cur", "failed: cannot be written: .cur files can be read, not written"},
      {"a.wbmp", Wbmp(1), ".emf", "failed: cannot be written: .emf files can be read, not written"},
  };
  for (const auto& c : cases) {
    TBatchConverter conv{r.win, r.view.IO()};
    conv.PreviewOnAdd = false;
    conv.AddFile(r.In(c.name, c.bytes));
    TBatchSummary s = conv.Start(c.target);
    ASSERT_EQ(s.Files.size(), 1u);
    // Without a PNG reader the note cannot name the format, so that case is not compared.
    if (std::string(c.name) == "looks.wbmp" && s.Files[0].Note.find("holds") == std::string::npos &&
        !PvFindKind(".png"))
      continue;  // the PNG format is not built
    EXPECT_EQ(OutcomeText(s.Files[0]), c.outcome) << c.name << " " << c.target;
  }
}

TEST(BatchRun, UnreadableAndSpecialFilesFailWithAReasonAndTheRunGoesOn) {
  // A folder scan lists special files with an image's name; none is opened (the named pipe
  // would block the run), damaged metafiles fail like any damaged file, and the file after
  // them is still converted. A file whose extension lies is read by its content and says so.
  RunSetup r;
  r.In("a.wbmp", Wbmp(1));
  r.In("png.pbm", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                   0x44, 0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00,
                   0x00, 0xD1, 0x49, 0x20, 0x56, 0x00, 0x00, 0x00, 0x0B, 0x49, 0x44, 0x41, 0x54, 0x78,
                   0x9C, 0x63, 0x3C, 0xC1, 0x00, 0x00, 0x01, 0x96, 0x00, 0xCA, 0x14, 0x2A, 0x02, 0x76,
                   0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82});
  r.In("wbmp.png", Wbmp(3));
  r.In("empty.wmf", {});
  r.In("text.emf", {'h', 'e', 'l', 'l', 'o', '\n'});
  ASSERT_EQ(mkfifo((r.dir / "in/fifo.png").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", r.dir / "in/null.gif");
  r.In("z.wbmp", Wbmp(2));
  ASSERT_EQ(r.conv.AddFolder(r.dir / "in"), 8);
  const std::map<std::string, std::string> want = {
      {"a.wbmp", "converted"},
      {"empty.wmf", "failed: cannot be read: the file ends before its header"},
      {"fifo.png", "failed: cannot be read: a named pipe (FIFO), not an image file: skipped without opening it"},
      {"null.gif", "failed: cannot be read: a device, not an image file: skipped without opening it"},
      {"png.pbm", "converted (holds a Portable Network Graphics image, read as Portable Network Graphics)"},
      // No content test tells a WBMP: the extension decides, and the file is no PNG.
      {"wbmp.png", "failed: cannot be read: damaged, or not a Portable Network Graphics file"},
      {"text.emf", "failed: cannot be read: damaged, or not a Windows metafile"},
      {"z.wbmp", "converted"},
  };
  // The second pass uses the same outputs, so stOverwrite is set to keep questions out of it. One
  // worker and three must give the same outcome lines.
  for (int workers : {1, 3}) {
    r.conv.Workers = workers;
    r.win.saveType = stOverwrite;
    TBatchSummary s = r.conv.Start(".wbmp");
    EXPECT_EQ(s.Status, bsDone) << workers;
    ASSERT_EQ(s.Files.size(), want.size());
    for (const TBatchFileResult& f : s.Files)
      EXPECT_EQ(OutcomeText(f), want.at(fs::path(f.Source).filename())) << workers << " " << f.Source;
    // a, png.pbm and z convert; the other five fail.
    EXPECT_EQ(s.Converted, 3);
    EXPECT_EQ(s.Failed, 5);
    EXPECT_EQ(ReadBytes(r.Out("z.wbmp")), Wbmp(2));
  }
}

TEST(BatchRun, TruncatedSourceIsConvertedAndSaysSo) {
  // One rule for every reader: sources made by our own writers, whole and cut to 40 % and
  // 90 %. A whole file says "converted"; a cut one whose header is whole converts and says
  // "converted, source truncated"; one cut inside its header fails and says so (our TIFF
  // writer puts the directory that describes the picture after the strips).
  PvInstallLzwCoders();
  const std::string headerCut = "failed: cannot be read: the file ends before its header";
  const struct { const char* name; std::function<void(TIOParams&)> set; bool headerLast = false; } kinds[] = {
      {"plain.bmp", [](TIOParams&) {}},
      {"rle.bmp", [](TIOParams& p) { p.BmpCompression = iobcRLE, p.BitsPerSample = 8, p.SamplesPerPixel = 1; }},
      {"picture.gif", [](TIOParams&) {}},
      {"photo.jpg", [](TIOParams&) {}},
      {"photo.png", [](TIOParams&) {}},
      {"plain.tif", [](TIOParams& p) { p.TiffCompression = iotcNone; }, true},
      {"lzw.tif", [](TIOParams& p) { p.TiffCompression = iotcLZW; }, true},
      {"packbits.tif", [](TIOParams& p) { p.TiffCompression = iotcPackBits; }, true},
      {"rle.pcx", [](TIOParams& p) { p.PcxCompression = iopcRLE; }},
      {"rle.tga", [](TIOParams& p) { p.TgaCompressed = true; }},
      {"plain.tga", [](TIOParams& p) { p.TgaCompressed = false; }},
      {"binary.ppm", [](TIOParams&) {}},
      // One entry: a cut file then cuts the picture read.
      {"icon.ico", [](TIOParams& p) { p.IcoSizes.fill({}), p.IcoSizes[0] = {64, 64}; }},
  };
  RunSetup r;
  Bytes cut = Wbmp(5);
  // A Wbmp has 10 bytes; 7 remain: the header, the two bytes of row 0 and the first byte of row 1.
  cut.resize(cut.size() - 3);  // the last row and a half are missing
  r.conv.AddFile(r.In("cut.wbmp", cut));
  r.conv.AddFile(r.In("header.wbmp", {0, 0}));
  std::map<std::string, std::string> want = {{"cut.wbmp", "converted, source truncated"}, {"header.wbmp", headerCut}};
  for (const auto& k : kinds) {
    TImageIO io;
    io.Image()->Allocate(120, 90, pv24RGB);
    for (int y = 0; y < 90; ++y)
      for (int x = 0; x < 120; ++x) {
        uint8_t* px = io.Image()->Scanline(y) + 3 * x;
        px[0] = static_cast<uint8_t>(x * 2), px[1] = static_cast<uint8_t>(y * 3), px[2] = static_cast<uint8_t>((x * y * 7) & 0xF0);
      }
    k.set(io.Params);
    const std::string whole = r.In(std::string("whole-") + k.name, {});
    io.SaveToFile(whole);
    // Aborted after a save of a fresh picture means this writer is not built, so the kind adds
    // nothing to the run or to want.
    if (io.Aborted) continue;  // writer not built
    r.conv.AddFile(whole);
    want[fs::path(whole).filename()] = "converted";
    const Bytes b = ReadBytes(whole);
    for (int percent : {40, 90}) {
      const std::string name = "cut" + std::to_string(percent) + "-" + k.name;
      // Integer cut: for a 1000-byte file, 40 % keeps the first 400 bytes and 90 % the first 900.
      r.conv.AddFile(r.In(name, Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(b.size() * percent / 100))));
      want[name] = k.headerLast ? headerCut : "converted, source truncated";
    }
  }
  TBatchSummary s = r.conv.Start(".png");
  int truncated = 0, failed = 0;
  for (const TBatchFileResult& f : s.Files) {
    const std::string name = fs::path(f.Source).filename();
    EXPECT_EQ(OutcomeText(f), want.at(name)) << name;
    truncated += want.at(name) == "converted, source truncated";
    failed += want.at(name) == headerCut;
  }
  EXPECT_EQ(s.Status, bsDone);
  // Every file that does not fail in its header converts, whether whole or truncated.
  EXPECT_EQ(s.Converted, s.Total - failed);
  EXPECT_EQ(s.Failed, failed);
  EXPECT_EQ(s.Truncated, truncated);
}

// FreshStart is off, so a's source is still read. The skip rule gives an empty output path for the
// existing a.wbmp, which is left as it was, and no question is asked.
TEST(BatchRun, SkipRuleLeavesExistingOutputs) {
  RunSetup r;
  r.conv.AddFile(r.In("a.wbmp", Wbmp(1)));
  r.conv.AddFile(r.In("b.wbmp", Wbmp(2)));
  WriteBytes(r.Out("a.wbmp"), {7});
  r.win.saveType = stSkip;
  TBatchSummary s = r.conv.Start(".wbmp");
  EXPECT_EQ(s.Status, bsDone);
  EXPECT_EQ(s.Skipped, 1);
  EXPECT_EQ(s.Converted, 1);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_EQ(s.Files[0].Status, fsSkipped);
  EXPECT_EQ(ReadBytes(r.Out("a.wbmp")), Bytes{7});
  EXPECT_EQ(ReadBytes(r.Out("b.wbmp")), Wbmp(2));
  EXPECT_FALSE(r.win.Has("ask"));
}

TEST(BatchRun, StopEndsTheRunAfterTheFileInProgress) {
  const struct { int stopAt; bool abortInProgress; } cases[] = {{1, false}, {2, true}};
  // Stop at file 1 without an abort: file 1 completes and the loop stops before file 2. Stop at
  // file 2 with an abort: file 2 is removed and reported fsStopped. Either way, files 0 and 1 are
  // converted.
  for (const auto& c : cases) {
    RunSetup r;
    for (int i = 0; i < 4; ++i) r.conv.AddFile(r.In(std::to_string(i) + ".wbmp", Wbmp(static_cast<uint8_t>(i))));
    int file = -1;
    struct StopWindow : ScriptedWindow {
      std::function<void(int)> starting;
      void FileStarting(int i, const std::string&) override { starting(i); }
    };
    StopWindow win;
    win.savePath = r.win.savePath;
    win.starting = [&](int i) { file = i; };
    // A second converter over the same view, so its window can record which file is starting.
    // r.conv only supplies the file list.
    TBatchConverter conv{win, r.view.IO()};
    conv.PreviewOnAdd = false;
    for (const std::string& f : r.conv.Files()) conv.AddFile(f);
    // A stop that also aborts the file in progress (from a progress handler, as Ctrl-C
    // does) leaves nothing of that file.
    r.view.IO().OnProgress = [&](void*, int) {
      if (file == c.stopAt && !conv.StopRequested()) {
        conv.RequestStop();
        if (c.abortInProgress) r.view.IO().Aborted = true;
      }
    };
    TBatchSummary s = conv.Start(".wbmp");
    r.view.IO().OnProgress = nullptr;
    EXPECT_EQ(s.Status, bsInterrupted);
    EXPECT_EQ(s.Converted, 2);
    EXPECT_EQ(s.Files[static_cast<size_t>(c.stopAt)].Status, c.abortInProgress ? fsStopped : fsConverted);
    EXPECT_EQ(s.Files.back().Status, fsNotReached);
    // A name starting with '.' would be a work file left by a stopped save.
    for (const auto& e : fs::directory_iterator(win.savePath))
      EXPECT_NE(e.path().filename().string()[0], '.') << "work file left: " << e.path();
    // Start clears the request at its end, so the next run is not stopped at once.
    EXPECT_FALSE(conv.StopRequested());  // the next run starts afresh
  }
}

TEST(BatchRun, UserSettingsApplyToEveryFileAndWinOverTheReader) {
  ScriptedWindow win;
  win.savePath = "/out";
  // The reader's value 33 is written after the recorded load, the way a reader leaves settings in
  // the record.
  struct ParamsIO : RecordingIO {
    std::vector<int> qualityAtSave;
    void LoadFromFile(const std::string& f) override {
      RecordingIO::LoadFromFile(f);
      Params.JpegQuality = 33;  // what a reader found in the file
    }
    void SaveToFile(const std::string& f) override {
      RecordingIO::SaveToFile(f);
      qualityAtSave.push_back(Params.JpegQuality);
    }
  } io;
  TBatchConverter conv(win, io);
  conv.PreviewOnAdd = false;
  conv.AddFile("/in/a.jpg");
  conv.AddFile("/in/b.jpg");
  conv.UserSettings = [](TIOParams& p) { p.JpegQuality = 91; };
  conv.Start(".jpg");
  // The user's value is applied again after each load, so each save sees 91 and not the reader's
  // 33.
  EXPECT_EQ(io.qualityAtSave, (std::vector<int>{91, 91}));
}

TEST(BatchRun, ConvertingAFileOntoItselfKeepsIt) {
  // Same folder, same format, overwrite: the source is read whole before the finished
  // output takes its place.
  RunSetup r;
  const std::string a = r.In("a.wbmp", Wbmp(8));
  r.conv.AddFile(a);
  // The output folder is the source folder and the target format is the same, so the output path
  // is the source path.
  r.win.savePath = r.dir / "in";
  r.win.saveType = stOverwrite;
  TBatchSummary s = r.conv.Start(".wbmp");
  EXPECT_EQ(s.Converted, 1);
  EXPECT_EQ(s.Files[0].Output, a);
  EXPECT_EQ(ReadBytes(a), Wbmp(8));
  // The folder holds only the source name afterwards, so no work file remains beside it.
  EXPECT_EQ(FolderEntries(r.dir / "in"), std::vector<std::string>{"a.wbmp"});
}

// ---- Several workers: the outcome is the one a single worker gives ----

namespace {
// Writes a w x h picture through our own writers, the record set as set says.
void MakeImage(const std::string& path, int w, int h, int seed, const std::function<void(TIOParams&)>& set = {}) {
  PvInstallLzwCoders();
  TImageIO io;
  TPvBitmap& im = *io.Image();
  // A 24-bit picture whose samples come from x, y, the channel and the seed, so two files made
  // with different seeds differ.
  im.Allocate(w, h, pv24RGB);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = im.Scanline(y);
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) row[3 * x + c] = static_cast<uint8_t>(x * seed + y * 7 + c * 50 + (x ^ y) * c);
  }
  if (set) set(io.Params);
  fs::create_directories(fs::path(path).parent_path());
  io.SaveToFile(path);
  // The ASSERT only leaves MakeImage. The calling test goes on, but the failure is recorded.
  ASSERT_FALSE(io.Aborted) << path << ": " << io.FailReason;
}

// A folder of mixed sources: formats whose readers leave settings for later saves
// (interlacing, progressive coding), resolutions that differ or are missing, a damaged
// file, and two sources that map to one output name.
std::vector<std::string> MixedSources(const std::string& folder) {
  // Sizes follow the seed: a.png (seed 3) is 26 by 18, and j.jpg (seed 25) is 48 by 29.
  const struct { const char* name; int seed; std::function<void(TIOParams&)> set; } files[] = {
      {"a.png", 3, [](TIOParams& p) { p.PngInterlaced = true; p.SetDpiX(300); p.SetDpiY(300); }},
      {"b.wbmp", 5, {}},
      {"c.bmp", 7, [](TIOParams& p) { p.SetDpiX(72); p.SetDpiY(144); }},
      {"d.jpg", 9, [](TIOParams& p) { p.JpegProgressive = true; p.SetDpiX(150); p.SetDpiY(150); }},
      {"e.gif", 11, [](TIOParams& p) { p.GifInterlaced = true; }},
      {"f.png", 13, {}},
      {"g.jpg", 15, {}},
      {"x.bmp", 17, {}},
      {"x.gif", 19, {}},
      {"h.png", 21, [](TIOParams& p) { p.PngInterlaced = true; }},
      {"i.wbmp", 23, {}},
      {"j.jpg", 25, [](TIOParams& p) { p.JpegProgressive = true; }},
  };
  std::vector<std::string> list;
  for (const auto& f : files) {
    MakeImage(folder + "/" + f.name, 23 + f.seed, 17 + f.seed / 2, f.seed, f.set);
    list.push_back(folder + "/" + f.name);
    // bad.png is placed after the sixth file, so it is entry 6 of a 13-entry list, with good files
    // before and after it.
    if (list.size() == 6) {
      WriteBytes(folder + "/bad.png", {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0});
      list.push_back(folder + "/bad.png");
    }
  }
  return list;
}

// What a run did, with the output folder taken out of every name.
struct TRunRecord {
  // Outputs are keyed by file name only, so runs into different folders can be compared.
  std::vector<std::string> files;  // one line per reported file, in the order reported
  std::vector<std::string> asked;  // the questions' subjects
  std::vector<std::string> gauge;
  std::map<std::string, Bytes> outputs;
  int32_t dpiX = 0, dpiY = 0;
};

// A window that checks, when each file is reported, that its sizes are those of its files.
struct SizeCheckingWindow : ScriptedWindow {
  // BytesWritten must equal the file's size at the moment it is reported, so a file must be fully
  // written before its report. Failed files report no bytes written, and every file except fsError
  // and fsNotReached reports bytes read.
  void FileFinished(const TBatchFileResult& r) override {
    ScriptedWindow::FileFinished(r);
    if (r.Status == fsConverted) {
      EXPECT_GT(r.BytesWritten, 0) << r.Output;
      EXPECT_EQ(r.BytesWritten, FileSize(r.Output)) << r.Output;
    } else {
      EXPECT_EQ(r.BytesWritten, 0) << r.Source;
    }
    if (r.Status != fsError && r.Status != fsNotReached) {
      EXPECT_GT(r.BytesRead, 0) << r.Source;
    }
  }
};

TRunRecord RunWith(int workers, const std::vector<std::string>& list, const std::string& target,
                   const std::string& out, int rule, const std::vector<int>& answers,
                   const std::vector<std::string>& existing, TIOParams* endParams = nullptr,
                   const TPictureSteps& steps = {}) {
  TRunRecord rec;
  fs::create_directories(out);
  // Existing outputs hold {1, 2, 3}, which no writer produces, so an untouched file stands out.
  for (const std::string& e : existing) WriteBytes(out + "/" + e, {1, 2, 3});
  SizeCheckingWindow win;
  win.savePath = out;
  win.saveType = rule;
  win.answers = answers;
  TImageView view;
  TBatchConverter conv(win, view.IO());
  conv.PreviewOnAdd = false;
  conv.Workers = workers;
  conv.Steps = steps;
  for (const std::string& f : list) conv.AddFile(f);
  TBatchSummary s = conv.Start(target);
  auto strip = [&](std::string t) {
    // Every occurrence of the output folder becomes "<out>", so records of runs into different
    // folders compare equal.
    for (size_t at; (at = t.find(out)) != std::string::npos;) t.replace(at, out.size(), "<out>");
    return t;
  };
  for (const TBatchFileResult& r : win.finished)
    rec.files.push_back(std::to_string(r.Index) + " " + strip(r.Output) + " " + OutcomeText(r) + " " + r.Reason +
                        (r.Existed ? " existed" : "") + (r.Renamed ? " renamed" : ""));
  for (const TMessageBox& b : win.asked) rec.asked.push_back(strip(b.Subject));
  for (const std::string& e : win.log)
    if (e.rfind("gauge:", 0) == 0 || e.rfind("error:", 0) == 0) rec.gauge.push_back(strip(e));
  for (const std::string& name : FolderEntries(out)) rec.outputs[name] = ReadBytes(out + "/" + name);
  view.ViewerDpi(rec.dpiX, rec.dpiY);
  if (endParams) endParams->CopyCarriedSettings(view.IO().Params);
  // The summary line comes last, so a differing status or count shows up in the same comparison as
  // the file lines.
  rec.files.push_back("summary " + std::to_string(s.Status) + " " + std::to_string(s.Converted) + " " +
                      std::to_string(s.Failed) + " " + std::to_string(s.Skipped));
  return rec;
}

void ExpectSameRun(const TRunRecord& one, const TRunRecord& many, const std::string& what) {
  // Reports, questions, gauge and error entries, the viewer resolution left at the end, and each
  // output byte for byte.
  EXPECT_EQ(one.files, many.files) << what;
  EXPECT_EQ(one.asked, many.asked) << what;
  EXPECT_EQ(one.gauge, many.gauge) << what;
  EXPECT_EQ(one.dpiX, many.dpiX) << what;
  EXPECT_EQ(one.dpiY, many.dpiY) << what;
  ASSERT_EQ(one.outputs.size(), many.outputs.size()) << what;
  for (const auto& [name, bytes] : one.outputs) {
    auto it = many.outputs.find(name);
    ASSERT_NE(it, many.outputs.end()) << what << ": " << name;
    EXPECT_TRUE(it->second == bytes) << what << ": " << name << " differs";
  }
}
}  // namespace

TEST(BatchWorkers, SameOutcomeAsOneWorker) {
  TempDir dir;
  const std::vector<std::string> list = MixedSources(dir / "in");
  const struct {
    const char* target;
    int rule;
    std::vector<std::string> existing;  // outputs already there
    std::vector<int> answers;
  } cases[] = {
      {".png", stRename, {}, {}},
      {".jpg", stOverwrite, {}, {}},
      {".gif", stRename, {"b.gif"}, {}},
      {".bmp", stAsk, {"a.bmp", "x.bmp"}, {mrNo, mrOk, mrNo}},
      {".wbmp", stSkip, {"c.wbmp"}, {}},
  };
  int run = 0;
  for (const auto& c : cases) {
    TIOParams oneParams, manyParams;
    const std::string tag = std::to_string(run++);
    const TRunRecord one = RunWith(1, list, c.target, dir / ("one" + tag), c.rule, c.answers, c.existing, &oneParams);
    for (int workers : {2, 4}) {
      const TRunRecord many = RunWith(workers, list, c.target, dir / ("many" + tag + "-" + std::to_string(workers)),
                                      c.rule, c.answers, c.existing, &manyParams);
      ExpectSameRun(one, many, std::string(c.target) + " with " + std::to_string(workers) + " workers");
      // The record ends as one worker leaves it, for the next run.
      EXPECT_TRUE(oneParams.CarriedSettingsEqual(manyParams)) << c.target;
    }
  }
}

TEST(BatchWorkers, SourceWrittenByAnEarlierFileIsReadAfterIt) {
  // q.gif is converted onto q.png in its own folder; q.png, listed after it, must be read
  // as the first file left it.
  const struct { std::vector<std::string> names; } cases[] = {
      {{"q.gif", "r.bmp", "q.png", "s.bmp"}},
      {{"q.png", "q.gif", "q.bmp", "q.png"}},
  };
  for (const auto& c : cases) {
    std::vector<TRunRecord> records;
    for (int workers : {1, 3}) {
      TempDir dir;
      std::vector<std::string> list;
      int seed = 3;
      for (const std::string& n : c.names) {
        // The seed advances even for a name that already exists, so each new file gets its own
        // picture.
        if (!fs::exists(dir / ("in/" + n))) MakeImage(dir / ("in/" + n), 19 + seed, 11, seed);
        seed += 4;
        list.push_back(dir / ("in/" + n));
      }
      records.push_back(RunWith(workers, list, ".png", dir / "in", stOverwrite, {}, {}));
    }
    ExpectSameRun(records[0], records[1], c.names[0]);
  }
}

// Without a stop, entry 3 is a missing file, which raises and ends the run after 0 to 2. With a
// stop, the request comes when file 1 is reported, so only 0 and 1 are converted.
TEST(BatchWorkers, ErrorAndStopLeaveNoPartialFile) {
  for (bool stop : {false, true}) {
    TempDir dir;
    std::vector<std::string> list;
    for (int i = 0; i < 8; ++i) {
      list.push_back(dir / ("in/" + std::to_string(i) + ".png"));
      MakeImage(list.back(), 200, 150, i + 2);
    }
    if (!stop) list[3] = dir / "in/gone.png";
    struct StopWindow : ScriptedWindow {
      TBatchConverter* conv = nullptr;
      bool stop = false;
      void FileFinished(const TBatchFileResult& r) override {
        ScriptedWindow::FileFinished(r);
        if (stop && r.Index == 1) conv->RequestStop();
      }
    } win;
    win.savePath = dir / "out";
    win.stop = stop;
    TImageView view;
    TBatchConverter conv(win, view.IO());
    win.conv = &conv;
    conv.PreviewOnAdd = false;
    conv.Workers = 4;
    for (const std::string& f : list) conv.AddFile(f);
    fs::create_directories(win.savePath);
    TBatchSummary s = conv.Start(".jpg");
    EXPECT_EQ(s.Status, stop ? bsInterrupted : bsStopped);
    const int done = stop ? 2 : 3;
    EXPECT_EQ(s.Converted, done);
    std::vector<std::string> written;
    for (int i = 0; i < done; ++i) written.push_back(std::to_string(i) + ".jpg");
    EXPECT_EQ(FolderEntries(win.savePath), written);  // nothing else, no work file
    ASSERT_EQ(s.Files.size(), list.size());
    int stoppedFiles = 0;
    // After the error: nothing more; after the stop: at most the one file in progress.
    if (!stop) {
      EXPECT_EQ(s.Files[3].Status, fsError);
    }
    // Results after the last converted file (after the failing one when not stopping) are either
    // not reached or, at most once and only with a stop, removed while in progress.
    for (size_t i = static_cast<size_t>(stop ? done : done + 1); i < list.size(); ++i) {
      if (s.Files[i].Status == fsStopped) {
        ++stoppedFiles;
      } else {
        EXPECT_EQ(s.Files[i].Status, fsNotReached) << i;
      }
    }
    EXPECT_LE(stoppedFiles, stop ? 1 : 0);
    // Reported in list order, each once.
    for (size_t i = 0; i < win.finished.size(); ++i) EXPECT_EQ(win.finished[i].Index, static_cast<int>(i));
  }
}

namespace {
// A picture step that maps every sample of the picture (made 24-bit first) through f.
TPictureStep SampleStep(const std::string& name, uint8_t (*f)(uint8_t)) {
  // Converts the picture to 24 bits first and then maps each byte of each row, 3 × width bytes.
  // Returning true tells the run that the step succeeded.
  return {name, [f](TImageIO& io, std::string&) {
            TPvBitmap& im = *io.Image();
            if (im.PixelFormat() != pv24RGB) im.SetPixelFormat(pv24RGB);
            for (int y = 0; y < im.Height(); ++y) {
              uint8_t* row = im.Scanline(y);
              for (int x = 0; x < 3 * im.Width(); ++x) row[x] = f(row[x]);
            }
            return true;
          }, {}};
}

}  // namespace

TEST(BatchSteps, EveryPictureGoesThroughTheStepsInOrder) {
  TempDir dir;
  const std::vector<std::string> list = MixedSources(dir / "in");
  // Halving then inverting differs from inverting then halving for every sample.
  const TPictureSteps steps = {SampleStep("halve", [](uint8_t v) { return static_cast<uint8_t>(v / 2); }),
                               SampleStep("invert", [](uint8_t v) { return static_cast<uint8_t>(255 - v); })};
  const TRunRecord one = RunWith(1, list, ".png", dir / "one", stRename, {}, {}, nullptr, steps);
  const TRunRecord many = RunWith(3, list, ".png", dir / "many", stRename, {}, {}, nullptr, steps);
  ExpectSameRun(one, many, "steps with 3 workers");
  // 24-bit sources and lossless outputs, read by Pillow: each sample is inverted after it
  // was halved.
  if (!HavePillow()) GTEST_SKIP() << "Pillow is not installed: the pictures were not compared";
  const std::vector<std::string> files = {dir / "in/a.png", dir / "in/c.bmp", dir / "in/f.png",
                                          dir / "one/a.png", dir / "one/c.png", dir / "one/f.png"};
  std::vector<std::string> errors;
  const std::vector<TRgbaImage> pics = DecodeAllWithPillow(files, &errors);
  // pics[0..2] are the sources and pics[3..5] their outputs. Index i % 4 == 3 is the alpha byte of
  // the RGBA pixels and is not compared.
  for (size_t k = 0; k < 3; ++k) {
    const TRgbaImage& in = pics[k];
    const TRgbaImage& out = pics[k + 3];
    ASSERT_GT(in.w, 0) << files[k] << ": " << errors[k];
    ASSERT_EQ(out.w, in.w) << files[k + 3] << ": " << errors[k + 3];
    ASSERT_EQ(out.h, in.h) << files[k + 3];
    int wrong = 0;
    for (size_t i = 0; i < in.px.size(); ++i)
      if (i % 4 != 3 && out.px[i] != 255 - in.px[i] / 2) ++wrong;
    EXPECT_EQ(wrong, 0) << files[k + 3];
  }
}

TEST(BatchSteps, AFailedStepFailsThatFileAndWritesNothing) {
  TempDir dir;
  const std::vector<std::string> list = MixedSources(dir / "in");
  // The step returns false with a reason for c.bmp only, which fails that file before anything is
  // written.
  const TPictureSteps steps = {{"refuse c", [](TImageIO& io, std::string& reason) {
                                  if (io.Params.FileName.find("/c.bmp") == std::string::npos) return true;
                                  reason = "the picture cannot be changed";
                                  return false;
                                }, {}}};
  for (int workers : {1, 3}) {
    const std::string out = dir / ("out" + std::to_string(workers));
    const TRunRecord rec = RunWith(workers, list, ".jpg", out, stOverwrite, {}, {"c.jpg"}, nullptr, steps);
    // The existing output is untouched, no work file is left, the other files are written.
    EXPECT_EQ(rec.outputs.at("c.jpg"), Bytes({1, 2, 3}));
    // Twelve good sources minus c give eleven written files, plus the untouched c.jpg, less one
    // because x.bmp and x.gif both write x.jpg under overwrite: eleven names in all.
    EXPECT_EQ(rec.outputs.size(), 11u) << workers;  // 12 good sources, two named x
    EXPECT_NE(std::find(rec.files.begin(), rec.files.end(),
                        "2 <out>/c.jpg failed: cannot be written: the picture cannot be changed the picture "
                        "cannot be changed existed"),
              rec.files.end())
        << ::testing::PrintToString(rec.files);
  }
}
