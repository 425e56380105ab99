// The scheduler of a run with several jobs: the workers, the order in which names are
// decided, questions asked and lines reported (the list's), and the memory threshold.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/core/batch.h"
#include "app/core/convertone.h"
#include "app/core/folderscan.h"
#include "imageio/imageio.h"
#include "imageio/imageview.h"
#include "imageio/savetarget.h"

namespace {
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

// One file of a run with several workers. A worker fills it; the run's own thread reads it
// once done is set.
struct TJob {
  bool begun = false;
  bool done = false;
  bool raised = false;  // the load raised an error: the run ends at this file
  TBatchFileResult r;
  // The file's save, left uncommitted until the run's thread has decided its name.
  std::unique_ptr<TSaveTarget> pending;
};
}  // namespace

// Several files at once. Each worker loads a file into its own viewer core and saves it,
// leaving the save uncommitted (its finished work file waits in the output folder); the
// run's own thread then takes the files in list order, decides each one's name by the
// existing-file rule (asking when the rule says so) and commits the save under it. A
// worker takes a file at most 2 x Workers ahead of the one being named, so the finished
// files waiting for their names stay few.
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
  const TConvertOptions opt = ConvertOptions(target);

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
      TConvertOptions o = opt;
      o.Stopping = [&] { return stopping() || quit; };
      // Loads are settled in list order: this one waits for the file before it, loads
      // again when that file changed the state this one started from, and then leaves
      // the state for the next file.
      o.Settle = [&](TImageIO&, bool raised) {
        std::unique_lock<std::mutex> settleLock(m);
        cv.wait(settleLock, [&] { return quit || settled == j - 1; });
        if (quit) return lsStop;
        if (version != took) {
          takeState();
          took = version;
          return lsLoadAgain;
        }
        // With FreshStart the state stays the run's first one: every file takes it.
        if (!raised && !FreshStart) {
          int32_t x = 0, y = 0;
          if (view) view->ViewerDpi(x, y);
          if (!io.Params.CarriedSettingsEqual(state) || x != dpiX || y != dpiY) {
            state.CopyCarriedSettings(io.Params);
            dpiX = x;
            dpiY = y;
            ++version;
          }
        }
        settled = j;
        TPvBitmap& image = *io.Image();
        const int64_t bytes =
            static_cast<int64_t>(image.RowLen()) * image.Height() * (image.HasAlphaChannel() ? 2 : 1);
        holding[j] = bytes;
        held += bytes;
        settleLock.unlock();
        cv.notify_all();
        return lsGo;
      };
      // Saved uncommitted beside the output; the run's thread gives it its name.
      o.SavePath = [&](TBatchFileResult&) { return folder + OutputName(source, target); };
      o.Uncommitted = &job.pending;
      TBatchFileResult r;
      if (SkippedUnread(source, folder, target, r)) {
        // Nothing was loaded; the loads after it still settle in list order.
        std::unique_lock<std::mutex> settleLock(m);
        cv.wait(settleLock, [&] { return quit || settled == j - 1; });
        if (!quit) settled = j;
        settleLock.unlock();
        cv.notify_all();
      } else {
        r = ConvertOne(io, source, o);
      }
      job.raised = !r.Error.empty();
      job.r = r;
      // The image is not needed any more: its memory goes back before the next load.
      io.Image()->Allocate(1, 1, pv24RGB);
      lk.lock();
      if (auto it = holding.find(j); it != holding.end()) {
        held -= it->second;
        holding.erase(it);
      }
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
        // The output exists and stays, or the run stopped while asking about it.
        r.Status = Stopping() ? fsStopped : fsSkipped;
        r.Output = folder + name;
      } else if (job.pending && !job.pending->Commit(r.Output, r.Reason)) {
        r.Status = fsSaveFailed;
      }
    }
    job.pending.reset();  // a save that did not get its name leaves nothing
    if (r.Status != fsConverted) r.BytesWritten = 0;  // the work file was not kept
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
  for (int k = i; k < n; ++k) jobs[static_cast<size_t>(k)].pending.reset();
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
