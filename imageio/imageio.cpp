#include "imageio/imageio.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "imageio/resample.h"
#include "imageio/stream.h"

bool WriteStream(TStream& stream, const void* buf, size_t count, TProgressRec& progress) {
  if (count == 0) return true;
  if (stream.Write(buf, count) != count) {
    progress.Abort();
    return false;
  }
  return true;
}

namespace {
// A save writes a new file next to its target and renames it over the target only when the
// writer succeeded: a refused, failed or stopped save leaves the target as it was and no
// partial file behind, and converting a file onto itself cannot lose it. The new file gets
// the mode any new file gets (0666 less the umask), also when it replaces an existing one.
class TSaveTarget {
 public:
  explicit TSaveTarget(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The name ends like the target's (writers may look at the extension) and stays
    // within the file system's name length.
    if (base.size() > 180) base.erase(0, base.size() - 180);
    for (int attempt = 0;; ++attempt) {
      temp_ = folder + ".pictavert-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + base;
      const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      if (errno != EEXIST || attempt >= 100) {
        const int err = errno;
        temp_.clear();
        // The message a failed create gives, naming the target rather than the work file.
        TFileStream::ThrowCreateError(target, err);
      }
    }
  }
  ~TSaveTarget() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  TSaveTarget(const TSaveTarget&) = delete;
  TSaveTarget& operator=(const TSaveTarget&) = delete;
  const std::string& Temp() const { return temp_; }
  // The work file has been renamed over the target: nothing left to remove.
  void Committed() { temp_.clear(); }

 private:
  std::string temp_;
};

// Why a write into the target's folder failed, in the system's words; the folder is
// looked at when the writer could not say (it created its own file).
std::string WriteFailure(const std::string& target, int err) {
  if (err == 0) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    struct statvfs fs;
    if (::statvfs(folder.c_str(), &fs) != 0) err = errno;
    else if (fs.f_bavail == 0) err = ENOSPC;
  }
  return err ? std::strerror(err) : std::string();
}

// Closes a save: the finished file takes the target's place, or the reason it could not.
void FinishSave(TImageIO& io, TSaveTarget& target, TFileStream* stream, const std::string& fileName) {
  int err = 0;
  if (stream) {
    if (!stream->Flush()) io.Aborted = true;
    err = stream->WriteError();
  }
  if (!io.Aborted && ::rename(target.Temp().c_str(), fileName.c_str()) == 0) {
    target.Committed();
    return;
  }
  if (!io.Aborted) {
    // Written, but it cannot take the target's place (a folder of that name, the folder
    // gone or made read-only meanwhile).
    const int renameErr = errno;
    io.Aborted = true;
    try {
      TFileStream::ThrowCreateError(fileName, renameErr);
    } catch (const EPvError& e) {
      io.FailReason = e.what();
    }
    return;
  }
  io.FailReason = WriteFailure(fileName, err);
}

// Passes reads through to the file and notes a read made at the end of the data: a reader
// that asks for more than the file holds has a file cut short.
class TEndWatchStream : public TStream {
 public:
  TEndWatchStream(TStream& s, bool& hitEnd) : s_(s), hitEnd_(hitEnd) {}
  size_t Read(void* buf, size_t n) override {
    const size_t r = s_.Read(buf, n);
    if (n > 0 && r == 0) hitEnd_ = true;
    return r;
  }
  size_t Write(const void* buf, size_t n) override { return s_.Write(buf, n); }
  int64_t Seek(int64_t pos) override { return s_.Seek(pos); }
  int64_t Position() const override { return s_.Position(); }
  int64_t Size() const override { return s_.Size(); }

 private:
  TStream& s_;
  bool& hitEnd_;
};

// Runs a callback when the scope ends, also when an exception passes through.
template <class F>
class Finally {
 public:
  explicit Finally(F f) : f_(f) {}
  ~Finally() { f_(); }
 private:
  F f_;
};
}  // namespace

TImageIO::TImageIO(TPvBitmap* image, IPvViewer* viewer)
    : image_(image ? image : new TPvBitmap()), ownsImage_(image == nullptr), viewer_(viewer),
      Params(this) {}

TImageIO::~TImageIO() {
  if (ownsImage_) delete image_;
}

bool TImageIO::AttachedBitmapSize(int32_t&, int32_t&) const { return false; }

bool TImageIO::ViewerDpi(int32_t& x, int32_t& y) const {
  if (!viewer_) return false;
  viewer_->ViewerDpi(x, y);
  return true;
}

TColor TImageIO::Background() const { return viewer_ ? viewer_->Background() : background_; }

void TImageIO::SetBackground(TColor c) {
  if (!viewer_) background_ = c;
}

std::unique_ptr<TStream> TImageIO::OpenForRead(const std::string& fileName) {
  return std::make_unique<TFileStream>(fileName, fmOpenRead);
}

void TImageIO::DoFinishWork() {
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
}

void TImageIO::FillProgress(TProgressRec& p) {
  p.OnProgress = OnProgress;
  p.Sender = this;
  p.AbortedRef = &Aborted;
  p.TruncatedRef = &SourceTruncated;
}

void TImageIO::UpdateViewer() {
  if (viewer_) viewer_->UpdateViewer();
}

bool PvInstallMask(TPvBitmap& image, const TPvMask& m) {
  // A mask made for another size (a reader that stopped between allocating its mask and
  // its image) would be read past its rows: it is dropped, the image stays opaque.
  if (m.Width != image.Width() || m.Height != image.Height() || m.Width <= 0 || m.Height <= 0 ||
      (m.BitsPerPixel != 1 && m.BitsPerPixel != 8))
    return false;
  TPvBitmap* a = image.AlphaChannel();
  if (!a) return false;
  a->CopyFromTPvMask(&m);
  // Writers read alpha a byte a pixel.
  if (a->PixelFormat() == pv1g) a->SetPixelFormat(pv8g);
  return true;
}

void TImageIO::MaskToAlpha(TLoadContext& ctx) {
  if (ctx.Mask) PvInstallMask(ctx.Image, *ctx.Mask);
  ctx.Mask.reset();
}

void TImageIO::LoadFromFile(const std::string& fileName) {
  FailReason.clear();
  SourceTruncated = false;
  if (!image_) return;
  if (fileName.empty()) {
    Aborted = true;
    DoFinishWork();
    return;
  }
  std::string lower = fileName.substr(0, 7);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "http://") {
    // Loading from the web is not supported.
    Aborted = true;
    DoFinishWork();
    return;
  }
  std::string ext = FileExtension(fileName);
  const TFormatKind* kind = PvFindKind(ext);
  if (kind && (kind->Load || kind->OwnFrame)) {
    RunLoadRow(*kind, kind->Id, fileName);
    return;
  }
  RegistryLoad(fileName, ext);
}

void TImageIO::RunLoadRow(const TFormatKind& kind, int32_t fileType, const std::string& fileName) {
  if ((kind.LoadFlags & lrOwnFrame) && kind.OwnFrame) {
    kind.OwnFrame(*this, fileName);
    return;
  }
  std::unique_ptr<TStream> stream;
  const bool openedFirst = (kind.LoadFlags & lrOpenedFirst) != 0;
  if (openedFirst) {
    stream = OpenForRead(fileName);
    Aborted = false;
  } else {
    Aborted = true;
  }
  Finally finish([this] { DoFinishWork(); });
  Params.ResetParams();
  if (!openedFirst) {
    stream = OpenForRead(fileName);
    Aborted = false;
  }
  if (openedFirst) Params.FileName.clear();
  ReadFrame(*stream, kind.Load, kind.LoadFlags, fileName);
  stream.reset();
  Params.FileName = fileName;
  Params.FileType = fileType;
  ShowLoaded(kind.LoadFlags);
}

void TImageIO::ReadFrame(TStream& stream, TLoadRowProc reader, uint32_t flags,
                         const std::string& fileName) {
  TProgressRec progress;
  FillProgress(progress);
  image_->RemoveAlphaChannel();
  // Reads that hit the end of the data mark the source as cut short.
  TEndWatchStream watched(stream, SourceTruncated);
  TLoadContext ctx{watched,  *image_, Params,      progress, fileName,
                   stream.Size() - stream.Position(), nullptr, Background(), {}};
  reader(ctx);
  if (!ctx.FailReason.empty()) FailReason = ctx.FailReason;
  if (flags & lrMaskToAlpha) MaskToAlpha(ctx);
  ctx.Mask.reset();
  SetBackground(ctx.Background);
  if (AutoAdjustDPI) AdjustDpi();
}

void TImageIO::ShowLoaded(uint32_t flags) {
  if (viewer_ && !(flags & lrNoViewerDpi)) viewer_->SetViewerDpi(Params.DpiX, Params.DpiY);
  UpdateViewer();
}

void TImageIO::LoadFromStreamWith(TStream& stream, TLoadRowProc reader, int32_t fileType,
                                  uint32_t flags) {
  if (!image_) return;
  SourceTruncated = false;
  Aborted = false;
  Finally finish([this] { DoFinishWork(); });
  Params.ResetParams();
  static const std::string kNoFile;
  ReadFrame(stream, reader, flags, kNoFile);
  Params.FileName.clear();
  Params.FileType = fileType;
  ShowLoaded(flags);
}

void TImageIO::SaveToStreamWith(TStream& stream, TSaveRowProc writer) {
  if (!image_) return;
  Aborted = false;
  Finally finish([this] { DoFinishWork(); });
  TProgressRec progress;
  FillProgress(progress);
  const TPvPixelFormat pf = image_->PixelFormat();
  if (pf != pv24RGB && pf != pv1g) image_->SetPixelFormat(pv24RGB);
  static const std::string kNoFile;
  TSaveContext ctx{&stream, *image_, Params, progress, kNoFile, nullptr, Background()};
  writer(ctx);
}

void TImageIO::RegistryLoad(const std::string& fileName, const std::string& ext) {
  Params.FileName.clear();
  Params.FileType = 0;
  Params.ResetParams();
  const TFormatEntry* e = ext.size() > 1 ? FindFormatByExtension(ext.substr(1)) : nullptr;
  if (!e || !e->ReadProc || IsPlaceholderRead(e->ReadProc)) {
    Aborted = true;
    DoFinishWork();
    return;
  }
  Aborted = true;
  TProgressRec progress;
  progress.AbortedRef = &Aborted;
  if (!image_) return;
  std::unique_ptr<TStream> stream = OpenForRead(fileName);
  Aborted = false;
  FillProgress(progress);
  Params.FileName = fileName;
  Params.FileType = e->Id;
  try {
    e->ReadProc(*stream, *image_, Params, false, progress);
  } catch (const std::exception&) {
    // A registered reader that raises counts as a failed read.
    Aborted = true;
  }
  if (!Aborted) {
    if (AutoAdjustDPI) AdjustDpi();
    if (viewer_) viewer_->SetViewerDpi(Params.DpiX, Params.DpiY);
  }
  UpdateViewer();
  stream.reset();
  DoFinishWork();
}

void TImageIO::SaveToFile(const std::string& fileName) {
  FailReason.clear();
  if (fileName.empty()) return;
  std::string ext = FileExtension(fileName);
  if (const TFormatKind* kind = PvFindKind(ext)) {
    if (kind->Save) {
      RunSaveRow(*kind, fileName);
      return;
    }
    if (kind->Flags & fkWriterPlanned) {
      // Listed as written, yet no writer is part of this program: nothing is created.
      Aborted = true;
      FailReason = "this program cannot write " + ext + " files yet";
      return;
    }
  }
  RegistrySave(fileName, ext);
}

void TImageIO::RunSaveRow(const TFormatKind& kind, const std::string& fileName) {
  const uint32_t flags = kind.SaveFlags;
  Aborted = !(flags & srCreatesOwnFile);
  TProgressRec progress;
  progress.AbortedRef = &Aborted;
  Finally finish([this] { DoFinishWork(); });
  if (!image_) return;
  std::unique_ptr<TSaveTarget> target;
  std::unique_ptr<TFileStream> stream;
  auto create = [&] {
    target = std::make_unique<TSaveTarget>(fileName);
    if (!(flags & srCreatesOwnFile)) stream = std::make_unique<TFileStream>(target->Temp(), fmCreate);
  };
  if (flags & srCreateBeforeConvert) create();
  TPvPixelFormat pf = image_->PixelFormat();
  if (pf != pv24RGB && pf != pv1g) image_->SetPixelFormat(pv24RGB);
  if (!target) create();
  Aborted = false;
  FillProgress(progress);
  TSaveContext ctx{stream.get(), *image_, Params, progress, target->Temp(), nullptr, Background()};
  if ((flags & srAlphaMask) && image_->HasAlphaChannel()) {
    ctx.Mask = std::make_unique<TPvMask>();
    image_->AlphaChannel()->CopyToTPvMask(*ctx.Mask);
  }
  kind.Save(ctx);
  FinishSave(*this, *target, stream.get(), fileName);
}


void TImageIO::RegistrySave(const std::string& fileName, const std::string& ext) {
  const TFormatEntry* e = ext.size() > 1 ? FindFormatByExtension(ext.substr(1)) : nullptr;
  if (!e || !e->WriteProc || IsPlaceholderWrite(e->WriteProc)) {
    Aborted = true;
    FailReason = e && e->ReadProc ? ext + " files can be read, not written"
                                  : "no image format has the extension " + (ext.empty() ? "\"\"" : ext);
    return;
  }
  // The records' entries only hold placeholders: every kind with a writer is saved through
  // its record, so only formats registered by a caller arrive here.
  Aborted = true;
  TProgressRec progress;
  progress.AbortedRef = &Aborted;
  Finally finish([this] { DoFinishWork(); });
  if (!image_) return;
  TPvPixelFormat pf = image_->PixelFormat();
  if (pf != pv24RGB && pf != pv1g) image_->SetPixelFormat(pv24RGB);
  TSaveTarget target(fileName);
  TFileStream stream(target.Temp(), fmCreate);
  Aborted = false;
  FillProgress(progress);
  Params.FileName = fileName;
  Params.FileType = e->Id;
  e->WriteProc(stream, *image_, Params, progress);
  FinishSave(*this, target, &stream, fileName);
}

void TImageIO::LoadFromFileFormat(const std::string& fileName, int32_t id) {
  FailReason.clear();
  SourceTruncated = false;
  if (!image_) return;
  const TFormatKind* kind = PvFindKindById(id);
  if (kind && (kind->Load || kind->OwnFrame)) {
    RunLoadRow(*kind, id, fileName);
    return;
  }
  Params.ResetParams();
  Params.FileName.clear();
  Params.FileType = 0;
  const TFormatEntry* e = FindFormatById(id);
  if (!e || !e->ReadProc || IsPlaceholderRead(e->ReadProc)) {
    Aborted = true;
    DoFinishWork();
    return;
  }
  Aborted = true;
  TProgressRec progress;
  progress.AbortedRef = &Aborted;
  std::unique_ptr<TStream> stream = OpenForRead(fileName);
  Aborted = false;
  FillProgress(progress);
  Params.FileName = fileName;
  Params.FileType = e->Id;
  e->ReadProc(*stream, *image_, Params, false, progress);
  if (AutoAdjustDPI) AdjustDpi();
  if (viewer_) viewer_->SetViewerDpi(Params.DpiX, Params.DpiY);
  UpdateViewer();
  stream.reset();
  DoFinishWork();
}

int32_t TImageIO::DetectStreamFormat(TStream& stream) {
  const int64_t start = stream.Position();
  const int64_t size = stream.Size() - start;
  try {
    for (const TFormatEntry& e : FormatRegistry()) {
      if (!e.ProbeProc) continue;
      stream.Seek(start);
      if (e.ProbeProc(stream)) {
        stream.Seek(start);
        return e.Id;
      }
    }
    // The formats' content tests, in their order.
    struct TTest {
      const TFormatProbe* Probe;
      int32_t Id;
    };
    std::vector<TTest> tests;
    for (const TFormatRecord* f : PvFormatList())
      for (const TFormatKind& k : f->Kinds)
        for (const TFormatProbe& p : k.Probes) tests.push_back({&p, k.Id});
    std::stable_sort(tests.begin(), tests.end(),
                     [](const TTest& a, const TTest& b) { return a.Probe->Order < b.Probe->Order; });
    for (const TTest& t : tests) {
      stream.Seek(start);
      const bool accepted = t.Probe->Test(stream, size);
      stream.Seek(start);
      if (accepted) return t.Id;
    }
  } catch (const std::exception&) {
    // A probe that fails ends the detection: nothing was found.
  }
  stream.Seek(start);
  return 0;
}

int32_t TImageIO::DetectFileFormat(const std::string& fileName, bool checkExtension) {
  int32_t r = 0;
  try {
    TFileStream s(fileName, fmOpenRead);
    r = DetectStreamFormat(s);
  } catch (const std::exception&) {
    return 0;
  }
  if (checkExtension && r != 0) {
    std::string ext = FileExtension(fileName);
    const TFormatEntry* e = ext.size() > 1 ? FindFormatByExtension(ext.substr(1)) : nullptr;
    if (!e) return 0;
    const TFormatKind* found = PvFindKindById(r);
    if (found && (found->Flags & fkExtensionDecides)) return e->Id;
    if (r != e->Id) return 0;
  }
  return r;
}

void TImageIO::AdjustDpi() {
  int32_t dx = Params.DpiX, dy = Params.DpiY;
  if (dx == dy || dx <= 0 || dy <= 0 || !image_) return;
  int32_t w = image_->Width(), h = image_->Height();
  int32_t nw = w, nh = h;
  if (h < w) {
    nh = static_cast<int32_t>(static_cast<double>(h) / dy * dx);
    Params.DpiY = dx;
    Params.Height = nh;
  } else {
    nw = static_cast<int32_t>(static_cast<double>(w) / dx * dy);
    Params.DpiX = dy;
    Params.Width = nw;
  }
  std::unique_ptr<TPvBitmap> alpha;
  if (image_->HasAlphaChannel()) {
    alpha = std::make_unique<TPvBitmap>();
    alpha->Assign(*image_->AlphaChannel());
  }
  TPvBitmap tmp;
  if (FilteredAdjustDPI) {
    image_->SetPixelFormat(pv24RGB);
    ResampleBilinear(*image_, tmp, nw, nh);
  } else {
    ResamplePlain(*image_, tmp, nw, nh);
  }
  image_->AssignImage(tmp);
  if (alpha) {
    TPvBitmap a;
    ResamplePlain(*alpha, a, nw, nh);
    image_->AlphaChannel()->AssignImage(a);
  }
}
