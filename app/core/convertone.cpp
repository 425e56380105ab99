#include "app/core/convertone.h"

#include <chrono>
#include <exception>

#include "app/core/folderscan.h"
#include "imageio/imageio.h"
#include "imageio/registry.h"

namespace {
std::string SaveFailure(const TImageIO& io, const std::string& path) {
  return io.FailReason.empty() ? "the " + FileExtension(path) + " writer could not write this image" : io.FailReason;
}

// Adds the time from start to now to the file's time.
void Clock(TBatchFileResult& r, std::chrono::steady_clock::time_point start) {
  r.Milliseconds +=
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Why a load failed, as far as the reader, the extension and the file's first bytes tell.
std::string LoadFailure(TImageIO& io, const std::string& source) {
  if (!io.FailReason.empty()) return io.FailReason;  // the reader said why
  const std::string ext = FileExtension(source);  // lower case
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
}  // namespace

TBatchFileResult ConvertOne(TImageIO& io, const std::string& source, const TConvertOptions& opt) {
  using Clk = std::chrono::steady_clock;
  TBatchFileResult r;
  r.Source = source;
  auto stopping = [&] { return opt.Stopping && opt.Stopping(); };
  // Taken before the load: converting a file onto itself replaces it.
  r.BytesRead = FileSize(source);

  // Load, until the settings it started from are the ones it follows.
  bool raised;
  for (;;) {
    const Clk::time_point start = Clk::now();
    raised = false;
    r.Error.clear();
    try {
      if (opt.UserSettings) opt.UserSettings(io.Params);
      io.LoadFromFile(source);
      if (!io.Aborted && opt.UserSettings) opt.UserSettings(io.Params);
    } catch (const std::exception& e) {
      raised = true;
      r.Error = e.what();
      if (r.Error.empty()) r.Error = "error";
    }
    Clock(r, start);
    const TLoadSettle settle = opt.Settle ? opt.Settle(io, raised) : lsGo;
    if (settle == lsStop) {
      r.Error.clear();
      r.Status = fsStopped;
      return r;
    }
    if (settle == lsGo) break;
  }

  if (raised) {
    // A stop that broke off opening or reading the file is not an error of the file.
    r.Status = stopping() ? fsStopped : fsError;
    return r;
  }
  if (io.Aborted) {
    // Saving now would write the previous image, or a half-read one, under this name.
    r.Status = stopping() ? fsStopped : fsLoadFailed;
    if (r.Status == fsLoadFailed) r.Reason = LoadFailure(io, source);
    return r;
  }
  r.Truncated = io.SourceTruncated;

  const std::string path = opt.SavePath ? opt.SavePath(r) : std::string();
  if (path.empty()) {
    r.Status = fsSkipped;
    return r;
  }

  const Clk::time_point start = Clk::now();
  if (opt.Steps) {
    for (const TPictureStep& step : *opt.Steps) {
      std::string reason;
      if (!step.Apply(io, reason)) {
        r.Status = fsSaveFailed;
        r.Reason = reason.empty() ? step.Name + " failed" : reason;
        Clock(r, start);
        return r;
      }
    }
  }
  try {
    io.SaveToFile(path);
    r.Status = !io.Aborted ? fsConverted : stopping() ? fsStopped : fsSaveFailed;
    if (r.Status == fsSaveFailed) r.Reason = SaveFailure(io, path);
  } catch (const std::exception& e) {
    // The file could not be made (a read-only or vanished folder): this file fails,
    // nothing was written, and the run goes on.
    r.Status = fsSaveFailed;
    r.Reason = e.what();
  }
  if (r.Status == fsConverted) r.BytesWritten = FileSize(path);
  Clock(r, start);
  return r;
}
