#include "imageio/imageio.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imageio/orientation.h"
#include "imageio/resample.h"
#include "imageio/savetarget.h"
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

void TImageIO::TurnUpright() {
  // The JPEG and TIFF readers turn their pictures themselves (where the TIFF mask is still
  // at hand) and record orientation 1; any other reader that found an orientation tag (a
  // PNG or WebP file's EXIF block) leaves its picture as stored, to be turned here. The
  // alpha channel turns with the picture.
  const int32_t o = Params.ExifOrientation;
  if (!Params.TiffApplyOrientation || o < 2 || o > 8) return;
  if (!PvApplyOrientation(*image_, nullptr, static_cast<uint32_t>(o))) return;
  Params.SetExifOrientation(1);
  Params.Width = image_->Width();
  Params.Height = image_->Height();
  Params.PixelsChanged();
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
    LoadKind(*kind, kind->Id, fileName);
    return;
  }
  RegistryLoad(fileName, ext);
}

void TImageIO::LoadFrame(TStream* from, const std::string& fileName, TLoadRowProc reader,
                         int32_t fileType, uint32_t flags) {
  // A file read "opened first" is opened before the abort flag or the finish event are
  // touched: an open that fails leaves both as they were.
  std::unique_ptr<TStream> file;
  const bool openedFirst = !from && (flags & lrOpenedFirst);
  if (openedFirst) file = OpenForRead(fileName);
  Aborted = !from && !openedFirst;
  Finally finish([this] { DoFinishWork(); });
  Params.ResetParams();
  if (!from && !file) file = OpenForRead(fileName);
  Aborted = false;
  if (openedFirst) Params.FileName.clear();
  static const std::string kNoFile;
  ReadFrame(from ? *from : *file, reader, flags, from ? kNoFile : fileName);
  file.reset();
  Params.FileName = from ? std::string() : fileName;
  Params.FileType = fileType;
  ShowLoaded(flags);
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
  TurnUpright();
  SetBackground(ctx.Background);
  if (AutoAdjustDPI) AdjustDpi();
}

void TImageIO::ShowLoaded(uint32_t flags) {
  if (viewer_ && !(flags & lrNoViewerDpi)) viewer_->SetViewerDpi(Params.DpiX, Params.DpiY);
  UpdateViewer();
}

void TImageIO::LoadKind(const TFormatKind& kind, int32_t fileType, const std::string& fileName) {
  if ((kind.LoadFlags & lrOwnFrame) && kind.OwnFrame) return kind.OwnFrame(*this, fileName);
  LoadFrame(nullptr, fileName, kind.Load, fileType, kind.LoadFlags);
}

void TImageIO::LoadFromStreamWith(TStream& stream, TLoadRowProc reader, int32_t fileType,
                                  uint32_t flags) {
  if (!image_) return;
  SourceTruncated = false;
  LoadFrame(&stream, std::string(), reader, fileType, flags);
}

void TImageIO::SaveToStreamWith(TStream& stream, TSaveRowProc writer) {
  SaveFrame(&stream, std::string(), 0, writer);
}

void TImageIO::SaveFrame(TStream* into, const std::string& fileName, uint32_t flags,
                         const std::function<void(TSaveContext&)>& write) {
  if (into && !image_) return;
  // A file is created by the frame (or, srCreatesOwnFile, by the writer) only once the
  // image is there; until the writer runs, a failure leaves the abort flag set.
  Aborted = !into && !(flags & srCreatesOwnFile);
  Finally finish([this] { DoFinishWork(); });
  if (!image_) return;
  std::unique_ptr<TSaveTarget> target;
  std::unique_ptr<TFileStream> file;
  auto create = [&] {
    target = std::make_unique<TSaveTarget>(fileName);
    if (const int err = target->CreateError()) {
      // Left uncommitted, the failure is said again under the name the file gets.
      if (!CommitSaves) uncommitted_ = std::move(target);
      TFileStream::ThrowCreateError(fileName, err);
    }
    if (!(flags & srCreatesOwnFile)) file = std::make_unique<TFileStream>(target->Temp(), fmCreate);
  };
  if (!into && (flags & srCreateBeforeConvert)) create();
  // Writers take pv24RGB or pv1g images, and those with srDeepRGB pv48RGB ones too; the
  // conversion stays in the image. This is the one place where 16-bit colour samples become
  // 8-bit ones (rounded to the nearest level) for a writer.
  const TPvPixelFormat pf = image_->PixelFormat();
  const bool deep = pf == pv48RGB && (flags & srDeepRGB);
  if (pf != pv24RGB && pf != pv1g && !deep) image_->SetPixelFormat(pv24RGB);
  if (!into && !target) create();
  Aborted = false;
  TProgressRec progress;
  FillProgress(progress);
  static const std::string kNoFile;
  TSaveContext ctx{into ? into : file.get(), *image_, Params, progress, target ? target->Temp() : kNoFile,
                   nullptr, Background(), {}, {}};
  progress.ReasonRef = &ctx.FailReason;
  if ((flags & srAlphaMask) && image_->HasAlphaChannel()) {
    ctx.Mask = std::make_unique<TPvMask>();
    image_->AlphaChannel()->CopyToTPvMask(*ctx.Mask);
  }
  write(ctx);
  if (Aborted && !ctx.FailReason.empty()) FailReason = ctx.FailReason;
  SaveNote = ctx.Note;
  if (!target) return;
  target->Finish(file.get(), Aborted, FailReason, CommitSaves);
  if (!CommitSaves && !Aborted) uncommitted_ = std::move(target);
}

std::unique_ptr<TSaveTarget> TImageIO::TakeUncommitted() { return std::move(uncommitted_); }

void TImageIO::RegistryLoad(const std::string& fileName, const std::string& ext) {
  const TFormatEntry* e = RegistryReader(ext.size() > 1 ? FindFormatByExtension(ext.substr(1)) : nullptr);
  if (e) RegistryRead(*e, fileName, true);
}

const TFormatEntry* TImageIO::RegistryReader(const TFormatEntry* e) {
  Params.ResetParams();
  Params.FileName.clear();
  Params.FileType = 0;
  if (e && e->ReadProc && !IsPlaceholderRead(e->ReadProc)) return e;
  Aborted = true;
  DoFinishWork();
  return nullptr;
}

void TImageIO::RegistryRead(const TFormatEntry& e, const std::string& fileName, bool byExtension) {
  Aborted = true;
  if (!image_) return;
  std::unique_ptr<TStream> stream = OpenForRead(fileName);
  Aborted = false;
  TProgressRec progress;
  FillProgress(progress);
  Params.FileName = fileName;
  Params.FileType = e.Id;
  if (byExtension) {
    try {
      e.ReadProc(*stream, *image_, Params, false, progress);
    } catch (const std::exception&) {
      // A registered reader that raises counts as a failed read.
      Aborted = true;
    }
  } else {
    // Loading by id lets the reader's exceptions reach the caller and takes the
    // resolution whatever the outcome.
    e.ReadProc(*stream, *image_, Params, false, progress);
  }
  if (!byExtension || !Aborted) {
    if (AutoAdjustDPI) AdjustDpi();
    if (viewer_) viewer_->SetViewerDpi(Params.DpiX, Params.DpiY);
  }
  UpdateViewer();
  stream.reset();
  DoFinishWork();
}

void TImageIO::SaveToFile(const std::string& fileName) {
  FailReason.clear();
  uncommitted_.reset();
  SaveNote.clear();
  if (fileName.empty()) return;
  std::string ext = FileExtension(fileName);
  if (const TFormatKind* kind = PvFindKind(ext)) {
    if (kind->Save) {
      SaveFrame(nullptr, fileName, kind->SaveFlags, kind->Save);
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

namespace {
// Hands a writer each image in a depth writers take (pv24RGB or pv1g).
class TWriterDepthSource : public TPvImageSource {
 public:
  explicit TWriterDepthSource(TPvImageSource& from) : from_(from) {}
  int32_t Count() const override { return from_.Count(); }
  bool Load(int32_t i, TPvBitmap*& image, TIOParams*& params, std::string& reason) override {
    if (!from_.Load(i, image, params, reason)) return false;
    if (!image || image->Width() <= 0 || image->Height() <= 0 || image->PixelFormat() == pvnull) {
      reason = "image " + std::to_string(i) + " is empty";
      return false;
    }
    const TPvPixelFormat pf = image->PixelFormat();
    if (pf != pv24RGB && pf != pv1g) image->SetPixelFormat(pv24RGB);
    return true;
  }

 private:
  TPvImageSource& from_;
};
}  // namespace

bool TImageIO::TakesSeveralImages(const std::string& fileName) {
  const TFormatKind* kind = PvFindKind(FileExtension(fileName));
  return kind && kind->SaveImages;
}

void TImageIO::SaveImagesToFile(const std::string& fileName, TPvImageSource& images) {
  FailReason.clear();
  uncommitted_.reset();
  const TFormatKind* kind = PvFindKind(FileExtension(fileName));
  if (fileName.empty() || !kind || !kind->SaveImages) {
    Aborted = true;
    FailReason = "no writer of several images has the extension " + FileExtension(fileName);
    return;
  }
  TWriterDepthSource depth(images);
  // The writer always gets a stream; the alpha of each image travels in the image.
  const uint32_t flags = kind->SaveFlags & ~(srCreatesOwnFile | srAlphaMask);
  SaveFrame(nullptr, fileName, flags, [&](TSaveContext& ctx) { kind->SaveImages(ctx, depth); });
}

int32_t TImageIO::LoadedImageCount() const {
  const TFormatKind* kind = Params.FileType ? PvFindKindById(Params.FileType) : nullptr;
  return kind && kind->ImageCount ? std::max(kind->ImageCount(Params), 1) : 1;
}

int32_t TImageIO::LoadedImageIndex() const {
  const TFormatKind* kind = Params.FileType ? PvFindKindById(Params.FileType) : nullptr;
  return kind && kind->SelectedImage ? kind->SelectedImage(Params) : 0;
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
  SaveFrame(nullptr, fileName, 0, [this, e, &fileName](TSaveContext& ctx) {
    Params.FileName = fileName;
    Params.FileType = e->Id;
    e->WriteProc(*ctx.Stream, ctx.Image, Params, ctx.Progress);
  });
}

void TImageIO::LoadFromFileFormat(const std::string& fileName, int32_t id) {
  FailReason.clear();
  SourceTruncated = false;
  if (!image_) return;
  const TFormatKind* kind = PvFindKindById(id);
  if (kind && (kind->Load || kind->OwnFrame)) {
    LoadKind(*kind, id, fileName);
    return;
  }
  if (const TFormatEntry* e = RegistryReader(FindFormatById(id))) RegistryRead(*e, fileName, false);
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

int32_t TImageIO::ContentKind(const std::string& fileName) {
  const TFormatRecord* format = nullptr;
  const TFormatKind* named = PvFindKind(FileExtension(fileName), &format);
  if (!named) return 0;
  std::unique_ptr<TStream> stream;
  try {
    stream = std::make_unique<TFileStream>(fileName, fmOpenRead);
  } catch (const std::exception&) {
    return 0;  // the load says why it cannot be opened
  }
  const int64_t size = stream->Size();
  auto accepts = [&](const TFormatProbe& p) {
    stream->Seek(0);
    try {
      return p.Test(*stream, size);
    } catch (const std::exception&) {
      return false;  // a probe that fails to read has not recognised the file
    }
  };
  // The kinds the extension may mean: its own, and its siblings where content alone does
  // not tell them apart (icons and cursors).
  auto meant = [&](const TFormatKind& k) {
    if (&k == named) return true;
    if (!((k.Flags | named->Flags) & fkExtensionDecides)) return false;
    return std::any_of(format->Kinds.begin(), format->Kinds.end(), [&](const TFormatKind& o) { return &o == &k; });
  };
  for (const TFormatKind& k : format->Kinds)
    if (meant(k))
      for (const TFormatProbe& p : k.Probes)
        if (accepts(p)) return 0;
  struct TTest {
    const TFormatProbe* Probe;
    const TFormatKind* Kind;
  };
  std::vector<TTest> tests;
  for (const TFormatRecord* f : PvFormatList())
    for (const TFormatKind& k : f->Kinds)
      for (const TFormatProbe& p : k.Probes)
        if (!p.Weak && !meant(k)) tests.push_back({&p, &k});
  std::stable_sort(tests.begin(), tests.end(),
                   [](const TTest& a, const TTest& b) { return a.Probe->Order < b.Probe->Order; });
  for (const TTest& t : tests)
    if ((t.Kind->Load || t.Kind->OwnFrame) && accepts(*t.Probe)) return t.Kind->Id;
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
  if (FilteredAdjustDPI) {
    // Colours and alpha filtered together, so transparent pixels lend no colour to edges
    // (16-bit colour is filtered as it is).
    if (image_->PixelFormat() != pv48RGB) image_->SetPixelFormat(pv24RGB);
    PvResampleImage(*image_, nw, nh, rfFastLinear);
    return;
  }
  std::unique_ptr<TPvBitmap> alpha;
  if (image_->HasAlphaChannel()) {
    alpha = std::make_unique<TPvBitmap>();
    alpha->Assign(*image_->AlphaChannel());
  }
  TPvBitmap tmp;
  ResamplePlain(*image_, tmp, nw, nh);
  image_->AssignImage(tmp);
  if (alpha) {
    TPvBitmap a;
    ResamplePlain(*alpha, a, nw, nh);
    image_->AlphaChannel()->AssignImage(a);
  }
}
