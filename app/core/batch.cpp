#include "app/core/batch.h"

#include <sys/stat.h>
#include <climits>
#include <cstdlib>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/core/folderscan.h"
#include "imageio/imageio.h"
#include "imageio/imageview.h"
#include "imageio/registry.h"
#include "imageio/stream.h"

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
  b.Buttons = {{PvText::OkButton, mrOk}, {PvText::NoButton, mrNo}};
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

namespace {
// True when something other than a folder is at path (links followed).
bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// True when anything at all is at path, a dangling link included.
bool EntryExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

namespace {
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Why a load failed, as far as the extension and the file's first bytes tell.
std::string LoadFailure(TImageIO& io, const std::string& source) {
  if (!io.FailReason.empty()) return io.FailReason;  // the reader said why
  const std::string ext = Lower(FileExtension(source));
  const TFormatEntry* named = ext.size() > 1 ? FindFormatByExtension(ext.substr(1)) : nullptr;
  if (!named) return "no image format has the extension " + (ext.empty() ? std::string("\"\"") : ext);
  const int32_t found = io.DetectFileFormat(source, false);
  const TFormatEntry* content = found ? FindFormatById(found) : nullptr;
  if (content && content->Id != named->Id)
    return "the file holds a " + content->Description + " image, not the " + named->Description +
           " its extension names";
  if (!io.Params.FileName.empty() || io.Params.FileType != 0)
    return "damaged, or not a " + named->Description + " file";
  return "this program cannot read " + ext + " files yet";
}


std::string SaveFailure(const TImageIO& io, const std::string& target) {
  return io.FailReason.empty() ? "the " + target + " writer could not write this image" : io.FailReason;
}

// True when the entry at path is in the folder (both named as the system names them).
bool SameFolder(const std::string& path, const std::string& folder) {
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  struct stat a, b;
  return stat(parent.c_str(), &a) == 0 && stat(folder.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// True when files of the run may write the source: it lies in the output folder and ends
// like every output name does.
bool MayBeAnOutput(const std::string& source, const std::string& folder, const std::string& target) {
  if (source.size() < target.size() || source.compare(source.size() - target.size(), target.size(), target) != 0)
    return false;
  if (SameFolder(source, folder)) return true;
  char* real = ::realpath(source.c_str(), nullptr);
  if (!real) return false;
  const bool same = SameFolder(real, folder);
  std::free(real);
  return same;
}

// Replaces every occurrence of from in text by to.
std::string Renamed(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}
}  // namespace

std::string OutcomeText(const TBatchFileResult& r) {
  switch (r.Status) {
    case fsConverted: return r.Truncated ? "converted, source truncated" : "converted";
    case fsLoadFailed: return "failed: cannot be read: " + r.Reason;
    case fsSaveFailed: return "failed: cannot be written: " + r.Reason;
    case fsError: return "failed: " + r.Error;
    case fsSkipped: return "skipped: the output exists";
    case fsStopped: return "stopped: nothing written";
    case fsNotReached: return "not converted";
  }
  return {};
}

TBatchConverter::TBatchConverter(IBatchWindow& window, TImageIO& io) : window_(window), io_(io) {}

void TBatchConverter::LoadForPreview(const std::string& fileName) {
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
    TMessageBox box = OverwriteQuestionBox();
    box.Subject = path;
    rename = window_.Ask(box) != mrOk;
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

TBatchSummary TBatchConverter::Start(const std::string& targetExt) {
  TBatchSummary sum;
  if (Busy()) {
    sum.Status = bsRefused;
    return sum;
  }
  if (targetExt.empty() || targetExt == PvText::TargetItems[0]) {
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
  if (Workers > 1 && n > 1) RunWorkers(sum, list, folder, target);
  else RunInOrder(sum, list, folder, target);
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

// One file after the other through the viewer's I/O component: the preview shows each
// image while it is converted.
void TBatchConverter::RunInOrder(TBatchSummary& sum, const std::vector<std::string>& list,
                                 const std::string& folder, const std::string& target) {
  const int n = static_cast<int>(list.size());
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
    TBatchFileResult r;
    r.Index = i;
    r.Count = n;
    r.Source = list[static_cast<size_t>(i)];
    window_.GaugeValue(i + 1);
    window_.FileStarting(i, r.Source);
    if (Stopping()) break;
    try {
      if (UserSettings) UserSettings(io_.Params);
      io_.LoadFromFile(r.Source);
      window_.ProcessEvents();
      if (io_.Aborted) {
        // Saving now would write the previous image, or a half-read one, under this name.
        r.Status = Stopping() ? fsStopped : fsLoadFailed;
        if (r.Status == fsLoadFailed) r.Reason = LoadFailure(io_, r.Source);
      } else {
        r.Truncated = io_.SourceTruncated;
        if (UserSettings) UserSettings(io_.Params);
        r.Output = ExistingFileRule(folder, OutputName(r.Source, target), r);
        if (r.Output.empty()) {
          r.Status = fsSkipped;
          r.Output = folder + OutputName(r.Source, target);
        } else {
          try {
            io_.SaveToFile(r.Output);
            r.Status = !io_.Aborted ? fsConverted : Stopping() ? fsStopped : fsSaveFailed;
            if (r.Status == fsSaveFailed) r.Reason = SaveFailure(io_, target);
          } catch (const std::exception& e) {
            // The file could not be made (a read-only or vanished folder): this file fails,
            // nothing was written, and the run goes on.
            r.Status = fsSaveFailed;
            r.Reason = e.what();
          }
        }
      }
    } catch (const std::exception& e) {
      if (Stopping()) {
        // A stop that broke off opening or reading the file: not an error of the file.
        r.Status = fsStopped;
      } else {
        r.Status = fsError;
        r.Error = e.what();
        if (ErrorsEndRun) {
          sum.Error = e.what();
          sum.Status = bsStopped;
        }
      }
    }
    Account(sum, r);
    if (sum.Status == bsStopped) break;
  }
}

namespace {
// One file of a run with several workers. A worker fills it; the run's own thread reads it
// once done is set.
struct TJob {
  bool begun = false;
  bool done = false;
  bool raised = false;  // the load raised an error: the run ends at this file
  TBatchFileResult r;
  std::string staged;     // the finished file, waiting for its name
  std::string stageName;  // the name the save was made under, as its messages give it
};
}  // namespace

// Several files at once. Each worker loads a file into its own viewer core and saves it
// under a hidden name in the output folder; the run's own thread then takes the files in
// list order, decides each one's name by the existing-file rule (asking when the rule says
// so) and puts it in place. A worker takes a file at most 2 x Workers ahead of the one
// being named, so the finished files waiting for their names stay few.
//
// Memory: each worker holds one image, from its load to the end of its save. While the
// images held pass the memory threshold of the raster image (half the memory available
// when the run starts, or the threshold the program set), no worker starts a file later
// in the list than the files holding them: a very large image is converted alongside the
// loads already under way, never alongside new ones.
//
// The one-worker run hands each file the settings the previous files' loads left in the
// parameter record and the viewer's resolution (the next record's default). Loads are
// settled in list order: a worker loads with the state known when it took its file, and
// loads again when an earlier file changed that state meanwhile; it saves only once its
// load is settled, so its record holds exactly what the one-worker run's would.
void TBatchConverter::RunWorkers(TBatchSummary& sum, const std::vector<std::string>& list,
                                 const std::string& folder, const std::string& target) {
  const int n = static_cast<int>(list.size());
  const int workers = std::min(Workers, n);
  const int ahead = 2 * workers;
  IPvViewer* viewer = io_.AttachedView();
  static std::atomic<unsigned> runs{0};
  const std::string stagePrefix =
      folder + ".pictavert-" + std::to_string(::getpid()) + "-" + std::to_string(runs++) + "-";

  // A source that an earlier file's output may replace is read only once that file has
  // its name: the last earlier file whose output name, or a "Rename_" name made from it,
  // is the source's name.
  std::vector<int> readAfter(static_cast<size_t>(n), -1);
  {
    std::map<std::string, int> lastWithName;  // output name -> last file giving it so far
    for (int i = 0; i < n; ++i) {
      const std::string& source = list[static_cast<size_t>(i)];
      if (MayBeAnOutput(source, folder, target)) {
        const size_t slash = source.rfind('/');
        std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
        for (;;) {
          auto it = lastWithName.find(name);
          if (it != lastWithName.end()) readAfter[static_cast<size_t>(i)] = std::max(readAfter[static_cast<size_t>(i)], it->second);
          if (name.compare(0, std::strlen(PvText::RenamePrefix), PvText::RenamePrefix) != 0) break;
          name.erase(0, std::strlen(PvText::RenamePrefix));
        }
      }
      lastWithName[OutputName(source, target)] = i;
    }
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<TJob> jobs(static_cast<size_t>(n));
  int next = 0;       // the next file a worker takes
  int named = 0;      // files the run's thread has finished, in list order
  int settled = -1;   // the last file whose load is settled
  std::atomic<bool> quit{false};
  // What the one-worker run's record and viewer hold after file `settled`.
  TIOParams state;
  state.CopyCarriedSettings(io_.Params);
  int32_t dpiX = 0, dpiY = 0;
  if (viewer) viewer->ViewerDpi(dpiX, dpiY);
  uint64_t version = 0;  // changes whenever state does
  const int64_t budget = PvInitialMemoryThreshold();
  std::map<int, int64_t> holding;  // file -> bytes of the image its worker holds
  int64_t held = 0;
  std::vector<char> finished(static_cast<size_t>(workers), 0);
  const TColor background = io_.Background();
  const bool autoAdjustDpi = io_.AutoAdjustDPI, filteredAdjustDpi = io_.FilteredAdjustDPI;
  auto stopping = [&] { return stopRequested_ || (StopCheck && StopCheck()); };

  auto work = [&](int w) {
    struct Finished {
      std::mutex& m;
      std::condition_variable& cv;
      char& flag;
      ~Finished() {
        {
          std::lock_guard<std::mutex> lk(m);
          flag = 1;
        }
        cv.notify_all();
      }
    } finish{m, cv, finished[static_cast<size_t>(w)]};
    std::unique_ptr<TImageView> view;
    std::unique_ptr<TImageIO> own;
    if (viewer) {
      view = std::make_unique<TImageView>();
      view->SetBackground(background);
    } else {
      own = std::make_unique<TImageIO>();
      own->SetBackground(background);
    }
    TImageIO& io = view ? view->IO() : *own;
    io.AutoAdjustDPI = autoAdjustDpi;
    io.FilteredAdjustDPI = filteredAdjustDpi;
    io.OnProgress = [&](void*, int) {
      if (stopRequested_ || quit) io.Aborted = true;
    };
    auto takeState = [&] {
      io.Params.CopyCarriedSettings(state);
      if (view) view->SetViewerDpi(dpiX, dpiY);
    };
    for (;;) {
      std::unique_lock<std::mutex> lk(m);
      cv.wait(lk, [&] { return quit || next >= n || next < named + ahead; });
      if (quit || next >= n || stopRequested_) return;
      const int j = next++;
      TJob& job = jobs[static_cast<size_t>(j)];
      const int after = readAfter[static_cast<size_t>(j)];
      if (after >= 0) cv.wait(lk, [&] { return quit || named > after; });
      cv.wait(lk, [&] { return quit || held <= budget || j < holding.begin()->first; });
      if (quit || stopRequested_) return;
      job.begun = true;
      takeState();
      uint64_t took = version;
      lk.unlock();
      cv.notify_all();

      const std::string& source = list[static_cast<size_t>(j)];
      std::string error;
      auto load = [&] {
        error.clear();
        try {
          if (UserSettings) UserSettings(io.Params);
          io.LoadFromFile(source);
        } catch (const std::exception& e) {
          error = e.what();
          if (error.empty()) error = "error";
        }
      };
      load();
      lk.lock();
      cv.wait(lk, [&] { return quit || settled == j - 1; });
      if (!quit && version != took) {
        // An earlier file changed the settings after this one was taken: load it again
        // from the settings it really follows.
        takeState();
        took = version;
        lk.unlock();
        load();
        lk.lock();
      }
      if (quit) {
        job.r.Status = fsStopped;
        job.done = true;
        cv.notify_all();
        return;
      }
      if (error.empty()) {
        if (!io.Aborted && UserSettings) UserSettings(io.Params);
        int32_t x = 0, y = 0;
        if (view) view->ViewerDpi(x, y);
        // With FreshStart the state stays the run's first one: every file takes it.
        if (!FreshStart && (!io.Params.CarriedSettingsEqual(state) || x != dpiX || y != dpiY)) {
          state.CopyCarriedSettings(io.Params);
          dpiX = x;
          dpiY = y;
          ++version;
        }
      }
      settled = j;
      TPvBitmap& image = *io.Image();
      const int64_t bytes = static_cast<int64_t>(image.RowLen()) * image.Height() * (image.HasAlphaChannel() ? 2 : 1);
      holding[j] = bytes;
      held += bytes;
      lk.unlock();
      cv.notify_all();

      TBatchFileResult& r = job.r;
      if (!error.empty()) {
        job.raised = true;
        r.Error = error;
        r.Status = stopping() ? fsStopped : fsError;
      } else if (io.Aborted) {
        r.Status = stopping() || quit ? fsStopped : fsLoadFailed;
        if (r.Status == fsLoadFailed) r.Reason = LoadFailure(io, source);
      } else {
        r.Truncated = io.SourceTruncated;
        job.stageName = stagePrefix + std::to_string(j) + target;
        try {
          io.SaveToFile(job.stageName);
          r.Status = !io.Aborted ? fsConverted : stopping() || quit ? fsStopped : fsSaveFailed;
          if (r.Status == fsSaveFailed) r.Reason = SaveFailure(io, target);
        } catch (const std::exception& e) {
          r.Status = fsSaveFailed;
          r.Reason = e.what();
        }
        // The save puts its file in place only when it is complete; a stop noticed after
        // that (the end-of-work report) leaves a finished file.
        if (EntryExists(job.stageName)) {
          r.Status = fsConverted;
          job.staged = job.stageName;
        }
      }
      // The image is not needed any more: its memory goes back before the next load.
      image.Allocate(1, 1, pv24RGB);
      lk.lock();
      held -= holding[j];
      holding.erase(j);
      job.done = true;
      lk.unlock();
      cv.notify_all();
    }
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) threads.emplace_back(work, w);

  int i = 0, announced = 0;
  int lastLoaded = -1;  // the last file named whose load did not raise
  bool ended = false;  // an error ended the run, or the stopped file has been reported
  while (i < n) {
    bool ready;
    int begun;
    {
      std::unique_lock<std::mutex> lk(m);
      cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return jobs[static_cast<size_t>(i)].done; });
      ready = jobs[static_cast<size_t>(i)].done;
      begun = announced;
      while (begun < n && jobs[static_cast<size_t>(begun)].begun) ++begun;
    }
    for (; announced < begun; ++announced) window_.FileStarting(announced, list[static_cast<size_t>(announced)]);
    window_.ProcessEvents();
    if (!ready) {
      if (Stopping()) break;
      continue;
    }
    TJob& job = jobs[static_cast<size_t>(i)];
    TBatchFileResult r = job.r;
    r.Index = i;
    r.Count = n;
    r.Source = list[static_cast<size_t>(i)];
    window_.GaugeValue(i + 1);
    if (!job.raised) lastLoaded = i;
    if (job.raised && r.Status == fsError && Stopping()) {
      // A stop that broke off opening or reading the file: not an error of the file.
      r.Status = fsStopped;
    } else if (job.raised && r.Status == fsError && ErrorsEndRun) {
      sum.Error = r.Error;
      sum.Status = bsStopped;
      ended = true;
    } else if (r.Status == fsConverted || r.Status == fsSaveFailed) {
      const std::string name = OutputName(r.Source, target);
      r.Output = ExistingFileRule(folder, name, r);
      if (r.Output.empty()) {
        r.Status = fsSkipped;
        r.Output = folder + name;
      } else if (!job.staged.empty()) {
        if (::rename(job.staged.c_str(), r.Output.c_str()) == 0) {
          job.staged.clear();
        } else {
          const int err = errno;
          r.Status = fsSaveFailed;
          try {
            TFileStream::ThrowCreateError(r.Output, err);
          } catch (const std::exception& e) {
            r.Reason = e.what();
          }
        }
      } else {
        r.Reason = Renamed(r.Reason, job.stageName, r.Output);
      }
    }
    if (!job.staged.empty()) {
      ::unlink(job.staged.c_str());
      job.staged.clear();
    }
    if (r.Status == fsStopped) {
      stopRequested_ = true;
      ended = true;
    }
    Account(sum, r);
    ++i;
    {
      std::lock_guard<std::mutex> lk(m);
      named = i;
    }
    cv.notify_all();
    if (ended || Stopping()) break;
  }

  {
    std::lock_guard<std::mutex> lk(m);
    quit = true;
  }
  cv.notify_all();
  for (;;) {
    std::unique_lock<std::mutex> lk(m);
    if (cv.wait_for(lk, std::chrono::milliseconds(50),
                    [&] { return std::count(finished.begin(), finished.end(), 0) == 0; }))
      break;
    for (int w = 0; w < workers; ++w)
      if (!finished[static_cast<size_t>(w)] && InterruptWorker) InterruptWorker(threads[static_cast<size_t>(w)].native_handle());
  }
  for (std::thread& t : threads) t.join();
  // Files finished but not yet named are removed; those a worker had begun were stopped.
  for (int k = i; k < n; ++k) {
    TJob& job = jobs[static_cast<size_t>(k)];
    if (!job.staged.empty()) ::unlink(job.staged.c_str());
    job.staged.clear();
  }
  for (int k = i; k < n; ++k) {
    const TJob& job = jobs[static_cast<size_t>(k)];
    if (!ended && job.begun) {
      TBatchFileResult r;
      r.Index = k;
      r.Count = n;
      r.Source = list[static_cast<size_t>(k)];
      r.Status = fsStopped;
      Account(sum, r);
      break;
    }
  }

  // The viewer's record and resolution end as the one-worker run leaves them, and the
  // preview shows the last file converted.
  io_.Params.CopyCarriedSettings(state);
  if (viewer) viewer->SetViewerDpi(dpiX, dpiY);
  if (PreviewOnAdd && lastLoaded >= 0) LoadForPreview(list[static_cast<size_t>(lastLoaded)]);
}
