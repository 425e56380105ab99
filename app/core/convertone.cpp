#include "app/core/convertone.h"

#include <chrono>
#include <exception>
#include <functional>

#include "app/core/folderscan.h"
#include "imageio/formatrecord.h"
#include "imageio/imageio.h"
#include "imageio/imagesource.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "imageio/savetarget.h"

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
// Adds a remark to the file's line.
void AddNote(TBatchFileResult& r, const std::string& note) {
  if (!note.empty()) r.Note += (r.Note.empty() ? "" : "; ") + note;
}

// True when the load got past the file's header: the record has the picture's size and the
// image was made at that size (ConvertOne empties it before the load).
bool HeaderWasRead(TImageIO& io) {
  TPvBitmap* image = io.Image();
  return image && io.Params.Width > 0 && io.Params.Height > 0 && image->Width() == io.Params.Width &&
         image->Height() == io.Params.Height && image->PixelFormat() != pvnull;
}

// Loads source into io with the user's settings (before the load, and after it over what
// the reader found), select's choice of image, and the steps' load hooks; read as the kind
// content names (0: by its extension). Raises what the load raises.
void LoadSource(TImageIO& io, const std::string& source, const TConvertOptions& opt,
                const std::function<void(TIOParams&)>& select, int32_t content) {
  if (opt.UserSettings) opt.UserSettings(io.Params);
  if (select) select(io.Params);
  // A reduced decode is for this file only: the setting carries over to the next.
  struct TKeepJpegScale {
    TIOParams& p;
    const TIOJpegScale scale = p.JpegScale;
    ~TKeepJpegScale() { p.JpegScale = scale; }
  } keep{io.Params};
  if (opt.Steps)
    for (const TPictureStep& step : *opt.Steps)
      if (step.BeforeLoad) step.BeforeLoad(io.Params, source);
  if (content)
    io.LoadFromFileFormat(source, content);
  else
    io.LoadFromFile(source);
  if (!io.Aborted && opt.UserSettings) opt.UserSettings(io.Params);
}

// The picture steps on a loaded image; false (r failed, its reason set) when one refuses.
bool ApplySteps(TImageIO& io, const TConvertOptions& opt, TBatchFileResult& r) {
  if (!opt.Steps) return true;
  for (const TPictureStep& step : *opt.Steps) {
    std::string reason;
    if (!step.Apply(io, reason)) {
      r.Status = fsSaveFailed;
      r.Reason = reason.empty() ? step.Name + " failed" : reason;
      return false;
    }
    // The pixels are no longer the ones decoded from the source: a writer may not store
    // the source's own coded data (a JPEG's coefficients) in their place.
    io.Params.PixelsChanged();
  }
  return true;
}

// Runs a save into path and sets the file's status, reason and bytes written from it; with
// opt.Uncommitted the save is left uncommitted there.
void Save(TImageIO& io, const std::string& path, const TConvertOptions& opt, TBatchFileResult& r,
          const std::function<void()>& save) {
  struct TCommitMode {
    TImageIO& io;
    ~TCommitMode() { io.CommitSaves = true; }
  } mode{io};
  io.CommitSaves = !opt.Uncommitted;
  try {
    save();
    r.Status = !io.Aborted ? fsConverted : (opt.Stopping && opt.Stopping()) ? fsStopped : fsSaveFailed;
    if (r.Status == fsSaveFailed) r.Reason = SaveFailure(io, path);
  } catch (const std::exception& e) {
    // The file could not be made (a read-only or vanished folder): this file fails,
    // nothing was written, and the run goes on.
    r.Status = fsSaveFailed;
    r.Reason = e.what();
  }
  if (opt.Uncommitted) {
    std::unique_ptr<TSaveTarget>& pending = *opt.Uncommitted;
    pending = io.TakeUncommitted();
    if (pending && !pending->CreateError()) {
      // The writer finished: a stop noticed by the end-of-work report after it leaves a
      // finished file.
      r.Status = fsConverted;
    } else if (r.Status == fsConverted) {
      r.Status = fsSaveFailed;  // nothing was left to commit
      r.Reason = SaveFailure(io, path);
    }
  }
  if (r.Status == fsConverted) {
    r.BytesWritten = opt.Uncommitted ? (*opt.Uncommitted)->Size() : FileSize(path);
    AddNote(r, io.SaveNote);  // a setting the writer could not follow
  }
}

// The images of a source, each loaded on demand into a component of its own (so the
// record the run carries from file to file stays as the source's first load left it), with
// the run's settings and picture steps applied as to a file of one image.
class TSourceImages : public TPvImageSource {
 public:
  TSourceImages(TImageIO& io, const std::string& source, const TConvertOptions& opt, int32_t count)
      : io_(io), source_(source), opt_(opt), count_(count),
        kind_(PvFindKindById(io.Params.FileType)) {}
  int32_t Count() const override { return count_; }

  bool Load(int32_t i, TPvBitmap*& image, TIOParams*& params, std::string& reason) override {
    if (!kind_ || !kind_->SelectImage) {
      reason = "the source's images cannot be chosen one by one";
      return false;
    }
    TBatchFileResult part;
    page_.Params.CopyCarriedSettings(io_.Params);
    page_.Image()->Allocate(0, 0, pv24RGB);
    try {
      LoadSource(page_, source_, opt_, [&](TIOParams& p) { kind_->SelectImage(p, i); }, kind_->Id);
    } catch (const std::exception& e) {
      reason = "image " + std::to_string(i) + ": " + e.what();
      return false;
    }
    // An image cut short after its header is converted as a file of one image would be.
    const bool cutShort = page_.Aborted && page_.SourceTruncated && HeaderWasRead(page_);
    if (page_.Aborted && !cutShort) {
      reason = "image " + std::to_string(i) + " could not be read: " + LoadFailure(page_, source_, kind_->Id);
      return false;
    }
    if (page_.SourceTruncated) Truncated = true;
    if (!ApplySteps(page_, opt_, part)) {
      reason = "image " + std::to_string(i) + ": " + part.Reason;
      return false;
    }
    std::string colourNote;
    ManageColour(page_, opt_.Colour, opt_.Target, colourNote);
    image = page_.Image();
    params = &page_.Params;
    return true;
  }

  // An image came from a source that ends early.
  bool Truncated = false;
  // The component the images are loaded into.
  TImageIO& Page() { return page_; }

 private:
  TImageIO& io_;
  const std::string& source_;
  const TConvertOptions& opt_;
  int32_t count_;
  const TFormatKind* kind_;
  TImageIO page_;
};

// Every image of a source into a file of its own (the AllImages rule for targets of one
// image): SavePath names each, r.Part telling which. The file's result is the worst of
// its images'; Output is the first image's path.
TBatchFileResult ConvertEachImage(TImageIO& io, const std::string& source, const TConvertOptions& opt,
                                  TBatchFileResult& r, int32_t count) {
  using Clk = std::chrono::steady_clock;
  auto stopping = [&] { return opt.Stopping && opt.Stopping(); };
  TSourceImages images(io, source, opt, count);
  std::string first;
  int skipped = 0, converted = 0;
  r.Note = std::to_string(count) + " images, one file each";
  for (int32_t i = 0; i < count; ++i) {
    TBatchFileResult part = r;
    part.Part = i;
    const std::string path = opt.SavePath ? opt.SavePath(part) : std::string();
    if (i == 0) {
      first = part.Output;
      r.Existed = part.Existed;
      r.Renamed = part.Renamed;
    }
    if (path.empty()) {
      if (stopping()) {
        r.Status = fsStopped;
        break;
      }
      ++skipped;
      continue;
    }
    const Clk::time_point start = Clk::now();
    TPvBitmap* image = nullptr;
    TIOParams* params = nullptr;
    std::string reason;
    if (!images.Load(i, image, params, reason)) {
      part.Status = fsSaveFailed;
      part.Reason = reason;  // names the image
    } else {
      Save(images.Page(), path, opt, part, [&] { images.Page().SaveToFile(path); });
      if (part.Status == fsSaveFailed) part.Reason = "image " + std::to_string(i) + ": " + part.Reason;
    }
    Clock(r, start);
    r.BytesWritten += part.BytesWritten;
    if (part.Status == fsConverted) {
      ++converted;
      continue;
    }
    // The line names the image that failed; the images before it are written.
    r.Status = part.Status;
    r.Reason = part.Reason;
    first = part.Output;
    r.Note = std::to_string(converted) + " of " + std::to_string(count) + " images written";
    break;
  }
  r.Output = first;
  r.Truncated = images.Truncated;
  if (r.Status == fsNotReached) r.Status = converted > 0 || skipped == 0 ? fsConverted : fsSkipped;
  return r;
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
    AddNote(r, std::string("holds a ") + kind->Description + " image, read as " + kind->Description);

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
      LoadSource(io, source, opt, nullptr, content);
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

  const int32_t count = io.LoadedImageCount();
  const bool several = count > 1 && TImageIO::TakesSeveralImages(opt.Target);
  if (count > 1 && !several && opt.AllImages) return ConvertEachImage(io, source, opt, r, count);
  if (count > 1)
    AddNote(r, several ? std::to_string(count) + " images"
                       : "image " + std::to_string(io.LoadedImageIndex() + 1) + " of " + std::to_string(count));

  const std::string path = opt.SavePath ? opt.SavePath(r) : std::string();
  if (path.empty()) {
    // No path: the output exists and stays, or the run stopped while asking about it.
    r.Status = stopping() ? fsStopped : fsSkipped;
    return r;
  }

  const Clk::time_point start = Clk::now();
  if (several) {
    // Each image is loaded again when the writer asks for it, changed by the steps and
    // handed over: one image at a time in memory.
    TSourceImages images(io, source, opt, count);
    Save(io, path, opt, r, [&] { io.SaveImagesToFile(path, images); });
    if (images.Truncated) r.Truncated = true;
  } else if (ApplySteps(io, opt, r)) {
    std::string colourNote;
    ManageColour(io, opt.Colour, path, colourNote);
    AddNote(r, colourNote);
    Save(io, path, opt, r, [&] { io.SaveToFile(path); });
  }
  Clock(r, start);
  return r;
}
