// The converter without its window: the list of source files and the batch conversion run.
// The window (Qt), the CLI and the tests implement IBatchWindow; the run talks to them only
// through it, and loads and saves through the viewer's one I/O component, whose parameter
// record carries over from file to file. With several workers each worker has its own
// viewer core and I/O component, and the outcome is the one a single worker would give.
#pragma once
#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "app/core/convertone.h"
#include "app/core/picturesteps.h"
#include "app/core/texts.h"

class TImageIO;
class TIOParams;

enum TModalResult : int { mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5,
                          mrYes = 6, mrNo = 7, mrNoToAll = 9, mrYesToAll = 10 };
enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };
enum TPvCursor { crDefault, crHourGlass };
// The existing-file rule (the options dialog's radio group; skip is the CLI's fourth rule).
// Other values behave as overwrite.
enum : int { stAsk = 0, stRename = 1, stOverwrite = 2, stSkip = 3 };

struct TMessageButton {
  std::string Caption;
  int ModalResult;
};

// A modal message box: text, kind (caption and icon), buttons, which button Enter presses
// and which one Escape presses (-1: none).
struct TMessageBox {
  std::string Text;
  std::string Caption;
  TMsgDlgType Kind = mtWarning;
  std::vector<TMessageButton> Buttons;
  int DefaultButton = 0;
  int EscapeButton = -1;
  // The file the box is about: the CLI's question names it, the window shows it under the
  // box's text.
  std::string Subject;
};

// A warning box with the single button "OK".
TMessageBox WarningBox(const std::string& text);
// "文件已经存在，覆盖吗?": warning, "OK" (default), "&No" (Escape), "Yes to all" and
// "No to all". An answer for all holds for the rest of the run.
TMessageBox OverwriteQuestionBox();

// One line for a file's outcome, as the CLI and the window's list show it: "converted",
// "converted, source truncated", "failed: <reason>", ..., followed by the file's note in
// brackets when it has one.
std::string OutcomeText(const TBatchFileResult& r);
// The same line in its parts, for a window that shows each in its own language: the
// status ("converted", "failed: cannot be read: "), the reason that follows it, the note.
struct TOutcomeParts {
  std::string Status;
  std::string Reason;
  std::string Note;
};
TOutcomeParts OutcomeParts(const TBatchFileResult& r);

enum TBatchStatus {
  bsDone,       // every file was tried (some may have failed)
  bsNoTarget,   // refused: no target chosen
  bsNoFiles,    // refused: empty list
  bsCancelled,  // the options dialog was not confirmed
  bsStopped,    // an error raised by a load or save ended the run
  bsRefused,    // a run or folder scan is already going
  bsInterrupted,  // the user stopped the run (Stop, Ctrl-C): later files not converted
};

struct TBatchSummary {
  TBatchStatus Status = bsDone;
  int Total = 0;
  int Converted = 0;
  int Failed = 0;  // load or save failed, or raised
  int Truncated = 0;  // converted from a source that ended early (also counted in Converted)
  int Skipped = 0;    // outputs that existed, left alone by the skip rule
  std::string OutputFolder;  // with its trailing separator
  std::string Error;
  std::vector<TBatchFileResult> Files;
};

class IBatchWindow {
 public:
  virtual ~IBatchWindow() = default;
  // Modal boxes. Ask returns the modal result of the pressed button.
  virtual int Ask(const TMessageBox& box) = 0;
  virtual void Warn(const TMessageBox& box) = 0;
  // The application's default error report (an error raised by a load or save).
  virtual void ShowError(const std::string& text) = 0;
  // The options dialog, shown modally: true when it closed with OK. Afterwards SavePath is
  // its output folder, and SaveType its existing-file rule (read again for every file).
  virtual bool ShowOptions() = 0;
  virtual std::string SavePath() = 0;
  virtual int SaveType() = 0;
  // The status-bar gauge.
  virtual void GaugeMax(int value) = 0;
  virtual void GaugeMin(int value) = 0;
  virtual void GaugeValue(int value) = 0;
  virtual void GaugeVisible(bool visible) = 0;
  // Repaints the window and handles pending events.
  virtual void ProcessEvents() = 0;
  virtual void SetCursor(TPvCursor cursor) = 0;
  // The outcome of one file of a run (tips panel, terminal line).
  virtual void FileFinished(const TBatchFileResult&) {}
  // The file a run is about to convert (index from 0).
  virtual void FileStarting(int, const std::string&) {}
};

// Output name: the file-name part of source (no folder), with the part after its last dot
// replaced by targetExt (".png"), or targetExt appended when the name has no dot.
std::string OutputName(const std::string& source, const std::string& targetExt);
// The name of image part of a source written image by image: "-part" before the
// extension ("scan-0.png"); the name itself for part -1.
std::string PartName(const std::string& name, int part);

class TBatchConverter {
 public:
  // io is the viewer's I/O component: every preview and every conversion goes through it.
  TBatchConverter(IBatchWindow& window, TImageIO& io);

  const std::vector<std::string>& Files() const { return files_; }
  bool Running() const { return running_; }
  bool Busy() const { return running_ || scanning_; }
  // Adding loads the (first) added file into the preview; the CLI turns that off.
  bool PreviewOnAdd = true;
  // Settings the user chose for every file of a run: applied to the parameter record before
  // each load and again after it, so they win over what the file's reader left.
  std::function<void(TIOParams&)> UserSettings;
  // The changes made to every loaded picture before it is saved, in order (see
  // TPictureStep): the one place a conversion changes the picture itself.
  TPictureSteps Steps;
  // Which pictures stored turned are turned upright while they are read (see
  // TOrientationRule); decided for the run's target when it starts.
  TOrientationRule Orientation = orByTarget;

  // A source of several images and a target of one image a file: true writes every image
  // as name-0.ext, name-1.ext, ...; false only the image the index settings choose. Such a
  // run converts one file at a time.
  bool AllImages = false;

  // How many files are converted at once (1: one after the other, through the viewer's
  // I/O component). Each further worker holds one image of its own; names, questions,
  // reports and the gauge still follow the list order.
  int Workers = 1;

  // False: an error raised for a file (a listed file that is missing or cannot be opened)
  // fails that file only, and the run goes on to the next one.
  bool ErrorsEndRun = true;
  // True: every file starts from the settings the run started with (parameter record and
  // viewer resolution), so no compression choice a reader found is handed on to the files
  // after it. A file's output then depends only on that file, not on which files of the
  // list come before it: a list split into parts converts to the same bytes part by part.
  // With the skip rule such a run also skips a file whose output exists without reading
  // it (its load could not change another file's output), so a stopped run resumes at the
  // cost of the files it had not done.
  bool FreshStart = false;

  // Ends the run after the file in progress (which is completed, or removed when the stop
  // reached its reader or writer). Safe to call from a progress handler.
  void RequestStop() { stopRequested_ = true; }
  // Asked before each file and when a load or save fails: true stops the run as
  // RequestStop does (the CLI's signal flag).
  // With several workers it is asked from the workers too (when a load or save fails),
  // so it must be safe to call from any thread.
  std::function<bool()> StopCheck;
  // With several workers: wakes a worker that may wait in a system call (a named pipe
  // nobody writes to) once the run is stopping; asked every 50 ms until the worker is done.
  // The CLI sends it a signal whose handler does nothing, which breaks off the call.
  std::function<void(pthread_t)> InterruptWorker;
  bool StopRequested() const { return stopRequested_; }

  // Add one file: appended as it is, no duplicate test. False while a run is going.
  bool AddFile(const std::string& fileName);
  // Add a folder's images (scanned in name order; recursive for the CLI). Nothing happens
  // for a folder that does not exist. No image found: the warning, the list is unchanged.
  // Returns how many files were appended (-1 when refused because the converter is busy).
  int AddFolder(const std::string& folder, bool recursive = false);
  // Removes the selected entries (indices into Files(); invalid ones are ignored).
  bool Delete(const std::vector<int>& selected);
  // List click: loads the lowest selected entry into the preview. False when refused or
  // when nothing is selected.
  bool Preview(const std::vector<int>& selected);

  // The start action: checks, options dialog, then every listed file is loaded and saved
  // under its output name. targetExt is the chosen target item's text (".png"); item 0
  // ("选择格式") or an empty text means no target was chosen.
  TBatchSummary Start(const std::string& targetExt);

 private:
  void LoadForPreview(const std::string& fileName);
  std::string ExistingFileRule(const std::string& folder, std::string name, TBatchFileResult& r);
  // True when the file is skipped unread (FreshStart and the skip rule, its output exists);
  // r is then its result. Safe to call from a worker.
  bool SkippedUnread(const std::string& source, const std::string& folder, const std::string& target,
                     TBatchFileResult& r) const;
  // What ConvertOne needs from this run besides its hooks: the user's settings and steps.
  TConvertOptions ConvertOptions(const std::string& target) const;
  void RunInOrder(TBatchSummary& sum, const std::vector<std::string>& list, const std::string& folder,
                  const std::string& target);
  void RunWorkers(TBatchSummary& sum, const std::vector<std::string>& list, const std::string& folder,
                  const std::string& target);
  bool Stopping();
  // Adds a finished file to the summary and reports it.
  void Account(TBatchSummary& sum, const TBatchFileResult& r);

  IBatchWindow& window_;
  TImageIO& io_;
  std::vector<std::string> files_;
  bool running_ = false;
  bool scanning_ = false;
  std::atomic<bool> stopRequested_{false};
  bool skipUnread_ = false;  // FreshStart with the skip rule, for this run
  // The overwrite question's answer for every later file of this run (mrYesToAll or
  // mrNoToAll), 0 until one is given.
  int answerForAll_ = 0;
};
