// The image I/O component: loads and saves one image by file extension.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "imageio/rgb.h"
#include "imageio/bitmap.h"
#include "imageio/formatrecord.h"
#include "imageio/imagesource.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/registry.h"
#include "imageio/viewer.h"

class TImageIO;
class TSaveTarget;
class TStream;

// What a format's reader gets. A reader that produces transparency leaves a mask
// in Mask; the dispatcher turns it into the image's alpha channel.
struct TLoadContext {
  TStream& Stream;
  TPvBitmap& Image;
  TIOParams& Params;
  TProgressRec& Progress;
  const std::string& FileName;
  int64_t DataLength;  // the bytes from the stream's position to its end (a file's size)
  std::unique_ptr<TPvMask> Mask;
  // The background colour (the viewer's, else the component's). A reader whose file names
  // one (a PNG's bKGD chunk, a GIF's background entry) sets it; the component keeps it.
  TColor Background = 0xFFFFFF;
  // Why the reader failed, when it can say more than the abort flag ("PAM (P7) files are
  // not supported"); the frame passes it on as the component's FailReason.
  std::string FailReason;
};

// What a format's writer gets. Stream is null only for kinds whose writer creates the file
// itself (srCreatesOwnFile: GIF). Mask holds a copy of the alpha channel for kinds that
// take one. A writer that refuses a picture says why through Progress.Refuse.
struct TSaveContext {
  TStream* Stream;
  TPvBitmap& Image;
  TIOParams& Params;
  TProgressRec& Progress;
  const std::string& FileName;
  std::unique_ptr<TPvMask> Mask;
  // The colour a writer without transparency puts under transparent pixels.
  TColor Background = 0xFFFFFF;
  // Why the writer refused, when it can say more than the abort flag ("a .pcx file cannot
  // hold 16-bit samples"); the frame passes it on as the component's FailReason.
  std::string FailReason;
  // A setting the writer could not follow for this picture, said in English ("RLE packs
  // only 4- and 8-bit pictures: written uncompressed"); the frame passes it on as SaveNote.
  std::string Note;
};

using TNotifyEvent = std::function<void(void* sender)>;

class TImageIO : public TIOParamsOwner {
  // Declared first: the parameter record reads them while its defaults are applied.
  TPvBitmap* image_ = nullptr;
  bool ownsImage_ = false;
  IPvViewer* viewer_ = nullptr;
  TColor background_ = 0xFFFFFF;

 public:
  // Binds to an image; with none, the component creates and owns its own.
  explicit TImageIO(TPvBitmap* image = nullptr, IPvViewer* viewer = nullptr);
  ~TImageIO() override;
  TImageIO(const TImageIO&) = delete;
  TImageIO& operator=(const TImageIO&) = delete;

  virtual void LoadFromFile(const std::string& fileName);
  virtual void SaveToFile(const std::string& fileName);
  virtual void LoadFromFileFormat(const std::string& fileName, int32_t id);
  // Saves every image of a source into one file of a kind that holds several (see
  // TakesSeveralImages), in the frame of SaveToFile: a work file that takes the name's place
  // only when the writer succeeded. Each image is brought to pv24RGB (or kept pv1g) first.
  void SaveImagesToFile(const std::string& fileName, TPvImageSource& images);
  // True when the extension's kind writes several images into one file.
  static bool TakesSeveralImages(const std::string& fileName);
  // How many images the file last loaded holds (1 unless its kind holds several), and
  // which of them was read (from 0).
  int32_t LoadedImageCount() const;
  int32_t LoadedImageIndex() const;
  virtual void DoFinishWork();
  // Loads one image from a stream positioned at its data with a format's reader, in the
  // frame of a file load (per-file reset, the reader, alpha from the mask, the DPI
  // adjustment, the viewer's DPI, the finish event) but without a file: FileName is left
  // empty and FileType set to fileType. flags are the kind's load flags (lrMaskToAlpha,
  // lrNoViewerDpi).
  void LoadFromStreamWith(TStream& stream, TLoadRowProc reader, int32_t fileType,
                          uint32_t flags = 0);
  // Saves the image into a stream at its position with a format's writer, in the frame of
  // a file save (the pixel-format step, progress, the finish event).
  void SaveToStreamWith(TStream& stream, TSaveRowProc writer);

  int32_t DetectStreamFormat(TStream& stream);
  // The kind a file's content names when it differs from the kind its extension names, so
  // that the file is read by its content: 0 when the extension's own content tests accept
  // the file (the extension breaks ties), when no content test that is not Weak names
  // another kind, when no format has the extension, or when the file cannot be opened.
  int32_t ContentKind(const std::string& fileName);
  int32_t DetectFileFormat(const std::string& fileName, bool checkExtension);
  void AdjustDpi();

  TPvBitmap* Image() { return image_; }
  bool OwnsImage() const { return ownsImage_; }
  IPvViewer* AttachedView() const { return viewer_; }
  TColor Background() const;
  void SetBackground(TColor c);
  // Opens a file for reading: a stream with the platform's error text on failure.
  static std::unique_ptr<TStream> OpenForRead(const std::string& fileName);
  // A progress record of this component: its handler, itself as sender, its abort flag.
  void FillProgress(TProgressRec& p);

  TIOParams Params;
  bool Aborted = false;
  // Why the last load or save failed, when the frame knows more than the abort flag says
  // (no writer built for the extension, the disk full, the folder gone); empty otherwise.
  std::string FailReason;
  // What the last save's writer says of a setting it could not follow; empty otherwise.
  std::string SaveNote;
  // False: a save into a file leaves its finished work file uncommitted, for a caller that
  // decides the file's name only later (TakeUncommitted). True (the default): the work file
  // takes the save's file name as soon as the writer succeeded.
  bool CommitSaves = true;
  // The last save's work file when CommitSaves was false: finished, or (CreateError) one
  // that could not be made, so that the message names the file once it has its name. Null
  // when the save failed otherwise: nothing is left on disk then. The caller commits it
  // (TSaveTarget::Commit) under the name it decides, or drops it.
  std::unique_ptr<TSaveTarget> TakeUncommitted();
  // The last load asked for data past the end of its file: the source is cut short and
  // the reader filled what the file did not hold.
  bool SourceTruncated = false;
  TProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;

  // TIOParamsOwner
  bool AttachedBitmapSize(int32_t& w, int32_t& h) const override;
  bool ViewerDpi(int32_t& x, int32_t& y) const override;

 private:
  // Loads a file with a kind's reader (or its own frame).
  void LoadKind(const TFormatKind& kind, int32_t fileType, const std::string& fileName);
  // The frame of every load with a format's reader, from a file (from null) or a stream:
  // the per-file reset, the reader, alpha from the mask, the DPI steps, FileName and
  // FileType, the viewer, the finish event.
  void LoadFrame(TStream* from, const std::string& fileName, TLoadRowProc reader, int32_t fileType,
                 uint32_t flags);
  // The part of a load every source shares: the reader on an open stream, the mask, the
  // background colour and the DPI adjustment.
  void ReadFrame(TStream& stream, TLoadRowProc reader, uint32_t flags,
                 const std::string& fileName);
  // After a load: the viewer takes the file's DPI (unless the row says not) and redraws.
  void ShowLoaded(uint32_t flags);
  // The frame of every save: into a stream, or (into null) into a work file beside
  // fileName that takes its place once the writer succeeded (or, CommitSaves false, is
  // left for TakeUncommitted); the pixel-format step, the alpha mask (srAlphaMask),
  // progress, the writer's reason, the finish event.
  void SaveFrame(TStream* into, const std::string& fileName, uint32_t flags,
                 const std::function<void(TSaveContext&)>& write);
  // The last save's work file left uncommitted (CommitSaves false).
  std::unique_ptr<TSaveTarget> uncommitted_;
  void RegistryLoad(const std::string& fileName, const std::string& ext);
  void RegistrySave(const std::string& fileName, const std::string& ext);
  // The registry's read path for formats registered by callers: the per-file reset and
  // the entry's reader when it has one (else the failure is reported and null returned);
  // the read itself, its exceptions caught when loading by extension.
  const TFormatEntry* RegistryReader(const TFormatEntry* e);
  void RegistryRead(const TFormatEntry& e, const std::string& fileName, bool byExtension);
  void MaskToAlpha(TLoadContext& ctx);
  // After a read, with TiffApplyOrientation: a picture still stored turned (orientation
  // 2..8 in the record) is turned upright and the record says orientation 1.
  void TurnUpright();
  void UpdateViewer();
};

// Makes a reader's transparency mask the image's alpha channel (8 bits a pixel); false, and
// no channel, when the mask's size differs from the image's or its depth is not 1 or 8.
bool PvInstallMask(TPvBitmap& image, const TPvMask& mask);

// Named by app/core/batch_test.cpp, which still asks whether the PNG probe is built; goes
// when that test stops asking (the format's entry points are declared in its own header).
bool PvProbePNG(TStream&);
