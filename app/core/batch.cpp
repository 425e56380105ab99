#include "app/core/batch.h"

#include "imageio/cores.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>

#include "app/core/folderscan.h"
#include "imageio/imageio.h"

TMessageBox WarningBox(const std::string& text) {
  TMessageBox b;
  b.Text = text;
  b.Caption = PvText::WarningCaption;
  b.Kind = mtWarning;
  b.Buttons = {{PvText::OkButton, mrOk}};
  b.DefaultButton = 0;
  b.EscapeButton = -1;
  return b;
}

TMessageBox OverwriteQuestionBox() {
  TMessageBox b = WarningBox(PvText::OverwriteQuestion);
  b.Buttons = {{PvText::OkButton, mrOk},
               {PvText::NoButton, mrNo},
               {PvText::YesToAllButton, mrYesToAll},
               {PvText::NoToAllButton, mrNoToAll}};
  b.DefaultButton = 0;
  b.EscapeButton = 1;
  return b;
}

std::string OutputName(const std::string& source, const std::string& targetExt) {
  const size_t slash = source.rfind('/');
  std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name + targetExt;
}

std::string PartName(const std::string& name, int part) {
  if (part < 0) return name;
  const size_t dot = name.rfind('.');
  const size_t at = dot == std::string::npos ? name.size() : dot;
  return name.substr(0, at) + "-" + std::to_string(part) + name.substr(at);
}

namespace {
// True when something other than a folder is at path (links followed).
bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TOutcomeParts OutcomeParts(const TBatchFileResult& r) {
  TOutcomeParts p;
  p.Note = r.Note;
  switch (r.Status) {
    case fsConverted: p.Status = r.Truncated ? "converted, source truncated" : "converted"; break;
    case fsLoadFailed: p.Status = "failed: cannot be read: "; p.Reason = r.Reason; break;
    case fsSaveFailed: p.Status = "failed: cannot be written: "; p.Reason = r.Reason; break;
    case fsError: p.Status = "failed: "; p.Reason = r.Error; break;
    case fsSkipped: p.Status = "skipped: the output exists"; break;
    case fsStopped: p.Status = "stopped: nothing written"; break;
    case fsNotReached: p.Status = "not converted"; break;
  }
  return p;
}

std::string OutcomeText(const TBatchFileResult& r) {
  const TOutcomeParts p = OutcomeParts(r);
  const std::string line = p.Status + p.Reason;
  return p.Note.empty() ? line : line + " (" + p.Note + ")";
}

TBatchConverter::TBatchConverter(IBatchWindow& window, TImageIO& io) : window_(window), io_(io) {}

void TBatchConverter::LoadForPreview(const std::string& fileName) {
  if (!SpecialFileKind(fileName).empty()) return;  // opening a named pipe would hang the window
  try {
    io_.LoadFromFile(fileName);
  } catch (const std::exception& e) {
    // The entry stays in the list; the error goes to the default error report.
    window_.ShowError(e.what());
  }
}

bool TBatchConverter::AddFile(const std::string& fileName) {
  if (running_ || fileName.empty()) return false;
  files_.push_back(fileName);
  if (PreviewOnAdd) LoadForPreview(fileName);
  return true;
}

int TBatchConverter::AddFolder(const std::string& folder, bool recursive) {
  if (Busy()) return -1;
  if (!IsFolder(folder)) return 0;
  scanning_ = true;
  std::vector<std::string> found;
  try {
    found = ScanFolder(folder, [this] { window_.ProcessEvents(); }, recursive);
  } catch (...) {
    scanning_ = false;
    throw;
  }
  scanning_ = false;
  if (found.empty()) {
    window_.Warn(WarningBox(PvText::FolderHasNoImages));
    return 0;
  }
  files_.insert(files_.end(), found.begin(), found.end());
  if (PreviewOnAdd) LoadForPreview(found.front());
  return static_cast<int>(found.size());
}

bool TBatchConverter::Delete(const std::vector<int>& selected) {
  if (running_) return false;
  std::vector<int> sel = selected;
  std::sort(sel.begin(), sel.end());
  sel.erase(std::unique(sel.begin(), sel.end()), sel.end());
  // From the last entry to the first, so earlier indices stay valid.
  for (auto it = sel.rbegin(); it != sel.rend(); ++it)
    if (*it >= 0 && *it < static_cast<int>(files_.size())) files_.erase(files_.begin() + *it);
  return true;
}

bool TBatchConverter::Preview(const std::vector<int>& selected) {
  // During a run the image belongs to the file being converted.
  if (running_) return false;
  int first = -1;
  for (int i : selected)
    if (i >= 0 && i < static_cast<int>(files_.size()) && (first < 0 || i < first)) first = i;
  if (first < 0) return false;
  LoadForPreview(files_[static_cast<size_t>(first)]);
  return true;
}

std::string TBatchConverter::ExistingFileRule(const std::string& folder, std::string name,
                                              TBatchFileResult& r) {
  std::string path = folder + name;
  if (!FileExists(path)) return path;
  r.Existed = true;
  const int rule = window_.SaveType();
  if (rule == stSkip) return std::string();
  bool rename = rule == stRename;
  if (rule == stAsk) {
    int answer = answerForAll_;
    if (answer == 0) {
      TMessageBox box = OverwriteQuestionBox();
      box.Subject = path;
      answer = window_.Ask(box);
      // A stop while the question was open is no answer: nothing is written for this file.
      if (Stopping()) return std::string();
      if (answer == mrYesToAll || answer == mrNoToAll) answerForAll_ = answer;
    }
    rename = answer != mrOk && answer != mrYesToAll;
  }
  if (!rename) return path;  // overwritten
  r.Renamed = true;
  // A prefixed name that is taken too gets prefixed again: renaming never overwrites.
  do {
    name = PvText::RenamePrefix + name;
    path = folder + name;
  } while (EntryExists(path));
  return path;
}

bool TBatchConverter::SkippedUnread(const std::string& source, const std::string& folder, const std::string& target,
                                    TBatchFileResult& r) const {
  if (!skipUnread_) return false;
  const std::string path = folder + OutputName(source, target);
  if (!FileExists(path)) return false;
  r.Source = source;
  r.Output = path;
  r.Existed = true;
  r.Status = fsSkipped;
  return true;
}

TBatchSummary TBatchConverter::Start(const std::string& targetExt) {
  TBatchSummary sum;
  if (Busy()) {
    sum.Status = bsRefused;
    return sum;
  }
  if (targetExt.empty() || targetExt == PvText::NoTargetItem) {
    window_.Warn(WarningBox(PvText::ChooseTargetFirst));
    sum.Status = bsNoTarget;
    return sum;
  }
  if (files_.empty()) {
    window_.Warn(WarningBox(PvText::ChooseImagesFirst));
    sum.Status = bsNoFiles;
    return sum;
  }

  // Restores the window when the run ends, whichever way it ends.
  struct Restore {
    TBatchConverter& c;
    bool gauge = false;
    bool done = false;
    void operator()() {
      if (done) return;
      done = true;
      if (gauge) c.window_.GaugeVisible(false);
      c.window_.SetCursor(crDefault);
      c.running_ = false;
    }
    ~Restore() { (*this)(); }
  } restore{*this};

  running_ = true;
  answerForAll_ = 0;
  window_.SetCursor(crHourGlass);
  const std::string target = targetExt;
  if (!window_.ShowOptions()) {
    sum.Status = bsCancelled;
    return sum;
  }
  const std::string folder = WithSeparator(window_.SavePath());
  sum.OutputFolder = folder;
  // The list is not edited while the run goes, so this is the list at the start.
  const std::vector<std::string> list = files_;
  const int n = static_cast<int>(list.size());
  sum.Total = n;
  window_.GaugeMax(n);
  window_.GaugeMin(1);
  window_.GaugeVisible(true);
  restore.gauge = true;
  window_.ProcessEvents();

  stopRequested_ = false;
  // A carried setting the readers obey, the same for every file of the run; the viewer's
  // own loads go back to what they did before once the run ends.
  struct TKeepApply {
    TIOParams& p;
    const bool was = p.TiffApplyOrientation;
    ~TKeepApply() { p.TiffApplyOrientation = was; }
  } keepApply{io_.Params};
  io_.Params.SetApplyOrientation(TurnsUpright(Orientation, target));
  // The rule as the run starts: the CLI's rule does not change during a run.
  skipUnread_ = FreshStart && window_.SaveType() == stSkip;
  // Several outputs of one file are named as they are written: one file at a time.
  if (Workers > 1 && n > 1 && !AllImages) {
    // The workers share the processors with the threads a codec starts inside a picture.
    struct TShare {
      explicit TShare(int workers) { PvSetConcurrentPictures(static_cast<unsigned>(workers)); }
      ~TShare() { PvSetConcurrentPictures(1); }
    } share(std::min(Workers, n));
    RunWorkers(sum, list, folder, target);
  } else {
    RunInOrder(sum, list, folder, target);
  }
  if (stopRequested_ && sum.Status == bsDone) sum.Status = bsInterrupted;
  stopRequested_ = false;
  for (int i = static_cast<int>(sum.Files.size()); i < n; ++i) {
    TBatchFileResult r;
    r.Index = i;
    r.Count = n;
    r.Source = list[static_cast<size_t>(i)];
    sum.Files.push_back(r);
  }
  restore();
  if (sum.Status == bsStopped) window_.ShowError(sum.Error);
  return sum;
}

bool TBatchConverter::Stopping() {
  if (StopCheck && StopCheck()) stopRequested_ = true;
  return stopRequested_;
}

void TBatchConverter::Account(TBatchSummary& sum, const TBatchFileResult& r) {
  if (r.Status == fsConverted) {
    ++sum.Converted;
    if (r.Truncated) ++sum.Truncated;
  } else if (r.Status == fsSkipped) {
    ++sum.Skipped;
  } else if (r.Status != fsStopped && r.Status != fsNotReached) {
    ++sum.Failed;
  }
  sum.Files.push_back(r);
  window_.FileFinished(r);
}

TConvertOptions TBatchConverter::ConvertOptions(const std::string& target) const {
  TConvertOptions opt;
  opt.Target = target;
  opt.AllImages = AllImages;
  opt.UserSettings = UserSettings;
  opt.Steps = &Steps;
  opt.Colour = Colour;
  return opt;
}

// One file after the other through the viewer's I/O component: the preview shows each
// image while it is converted.
void TBatchConverter::RunInOrder(TBatchSummary& sum, const std::vector<std::string>& list,
                                 const std::string& folder, const std::string& target) {
  const int n = static_cast<int>(list.size());
  TConvertOptions opt = ConvertOptions(target);
  opt.Stopping = [this] { return Stopping(); };
  opt.Settle = [this](TImageIO&, bool raised) {
    if (!raised) window_.ProcessEvents();
    return lsGo;
  };
  IPvViewer* viewer = io_.AttachedView();
  TIOParams start;
  start.CopyCarriedSettings(io_.Params);
  int32_t dpiX = 0, dpiY = 0;
  if (viewer) viewer->ViewerDpi(dpiX, dpiY);
  for (int i = 0; i < n && !Stopping(); ++i) {
    if (FreshStart) {
      io_.Params.CopyCarriedSettings(start);
      if (viewer) viewer->SetViewerDpi(dpiX, dpiY);
    }
    const std::string& source = list[static_cast<size_t>(i)];
    window_.GaugeValue(i + 1);
    window_.FileStarting(i, source);
    if (Stopping()) break;
    opt.SavePath = [&](TBatchFileResult& r) {
      const std::string name = PartName(OutputName(source, target), r.Part);
      const std::string path = ExistingFileRule(folder, name, r);
      r.Output = path.empty() ? folder + name : path;  // empty: skipped, the output stays
      return path;
    };
    TBatchFileResult r;
    if (!SkippedUnread(source, folder, target, r)) r = ConvertOne(io_, source, opt);
    r.Index = i;
    r.Count = n;
    if (r.Status == fsError && ErrorsEndRun) {
      sum.Error = r.Error;
      sum.Status = bsStopped;
    }
    Account(sum, r);
    if (sum.Status == bsStopped) break;
  }
}
