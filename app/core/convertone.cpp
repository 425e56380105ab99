#include "app/core/convertone.h"

#include <chrono>
#include <exception>

#include "app/core/folderscan.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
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
// readAs: the kind the file was read as by its content (0: by its extension).
std::string LoadFailure(TImageIO& io, const std::string& source, int32_t readAs) {
  if (!io.FailReason.empty()) return io.FailReason;  // the reader said why
  if (const TFormatKind* kind = readAs ? PvFindKindById(readAs) : nullptr)
    return std::string("damaged, or not a ") + kind->Description + " file";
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
// True when the load got past the file's header: the record has the picture's size and the
// image was made at that size (ConvertOne empties it before the load).
bool HeaderWasRead(TImageIO& io) {
  TPvBitmap* image = io.Image();
  return image && io.Params.Width > 0 && io.Params.Height > 0 && image->Width() == io.Params.Width &&
         image->Height() == io.Params.Height && image->PixelFormat() != pvnull;
}
}  // namespace

TBatchFileResult ConvertOne(TImageIO& io, const std::string& source, const TConvertOptions& opt) {
  using Clk = std::chrono::steady_clock;
  TBatchFileResult r;
  r.Source = source;
  auto stopping = [&] { return opt.Stopping && opt.Stopping(); };
  const std::string special = SpecialFileKind(source);
  if (!special.empty()) {
    // Nothing is loaded, so nothing changes the carried settings: the file is settled as
    // a load that raised is.
    for (TLoadSettle settle = lsLoadAgain; settle == lsLoadAgain;) {
      settle = opt.Settle ? opt.Settle(io, true) : lsGo;
      if (settle == lsStop) {
        r.Status = fsStopped;
        return r;
      }
    }
    r.Status = fsLoadFailed;
    r.Reason = special + ", not an image file: skipped without opening it";
    return r;
  }
  // Taken before the load: converting a file onto itself replaces it.
  r.BytesRead = FileSize(source);
  // A file is read by what it holds; its extension only breaks ties. When the two differ
  // the file's line says so.
  const int32_t content = io.ContentKind(source);
  if (const TFormatKind* kind = content ? PvFindKindById(content) : nullptr)
    r.Note = std::string("holds a ") + kind->Description + " image, read as " + kind->Description;

  // Load, until the settings it started from are the ones it follows.
  bool raised;
  for (;;) {
    const Clk::time_point start = Clk::now();
    raised = false;
    r.Error.clear();
    // Emptied first, so that after a failed load the image is this file's or nothing: a
    // reader that stops before it allocates leaves no earlier picture to be taken for it.
    if (io.Image()) io.Image()->Allocate(0, 0, pv24RGB);
    try {
      if (opt.UserSettings) opt.UserSettings(io.Params);
      // A reduced decode is for this file only: the setting carries over to the next.
      struct TKeepJpegScale {
        TIOParams& p;
        const TIOJpegScale scale = p.JpegScale;
        ~TKeepJpegScale() { p.JpegScale = scale; }
      } keep{io.Params};
      if (opt.Steps)
        for (const TPictureStep& step : *opt.Steps)
          if (step.BeforeLoad) step.BeforeLoad(io.Params, source);
      if (content) io.LoadFromFileFormat(source, content);
      else io.LoadFromFile(source);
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
  // One rule for a source that ends early, whatever its reader: when the reader got as far
  // as its picture (the header was whole), what it read is converted and the rest stays as
  // it filled it; when the file ended inside its header, the file fails.
  const bool cutShort = io.Aborted && io.SourceTruncated && !stopping();
  if (cutShort && !HeaderWasRead(io)) {
    r.Status = fsLoadFailed;
    r.Reason = "the file ends before its header";
    return r;
  }
  if (io.Aborted && !cutShort) {
    // Saving now would write a half-read picture under this name.
    r.Status = stopping() ? fsStopped : fsLoadFailed;
    if (r.Status == fsLoadFailed) r.Reason = LoadFailure(io, source, content);
    return r;
  }
  r.Truncated = io.SourceTruncated;

  const std::string path = opt.SavePath ? opt.SavePath(r) : std::string();
  if (path.empty()) {
    // No path: the output exists and stays, or the run stopped while asking about it.
    r.Status = stopping() ? fsStopped : fsSkipped;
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
      // The pixels are no longer the ones decoded from the source: a writer may not store
      // the source's own coded data (a JPEG's coefficients) in their place.
      io.Params.PixelsChanged();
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
  if (r.Status == fsConverted) {
    r.BytesWritten = FileSize(path);
    if (!io.SaveNote.empty()) r.Note += (r.Note.empty() ? "" : "; ") + io.SaveNote;
  }
  Clock(r, start);
  return r;
}
