#include "imageio/params.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include <sys/stat.h>

#include "imageio/bitmap.h"
#include "imageio/stream.h"

int32_t ScreenDpiX = 96;
int32_t ScreenDpiY = 96;

double CurrentDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  namespace chr = std::chrono;
  const chr::sys_days today{chr::year{local.tm_year + 1900} /
                            chr::month{static_cast<unsigned>(local.tm_mon + 1)} /
                            chr::day{static_cast<unsigned>(local.tm_mday)}};
  const chr::sys_days epoch{chr::year{1899} / chr::December / chr::day{30}};
  return static_cast<double>((today - epoch).count());
}

namespace {

// Truncates towards zero; values beyond the int32 range saturate and NaN gives 0, so a
// resolution read from a damaged file cannot make the conversion undefined.
int32_t TruncToInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

}  // namespace

void TPvImagingAnnot::LoadFromBuffer(const uint8_t* data, int32_t length) {
  if (data == nullptr || length <= 0) {
    data_.clear();
    return;
  }
  data_.assign(data, data + length);
}

TIOParams::TIOParams(TIOParamsOwner* owner) : owner_(owner) { ApplyDefaults(); }

TIOParams::~TIOParams() = default;

void TIOParams::ApplyDefaults() {
  // 1. Every plain field to its initialiser, except what a reset keeps: the size and the
  // resolution (unless the owner has them) and the warnings of the last JPEG read.
  const int32_t width = Width, height = Height, dpiX = DpiX, dpiY = DpiY;
  const int32_t jpegWarningCount = JpegWarningCount, jpegWarningCode = JpegWarningCode;
  static_cast<TIOParamFields&>(*this) = TIOParamFields{};
  Width = width;
  Height = height;
  DpiX = dpiX;
  DpiY = dpiY;
  JpegWarningCount = jpegWarningCount;
  JpegWarningCode = jpegWarningCode;

  // 2. What the owner knows about the image and the viewer.
  if (owner_ != nullptr) {
    int32_t w = 0, h = 0;
    if (owner_->AttachedBitmapSize(w, h)) {
      Width = w;
      Height = h;
    }
    int32_t x = 0, y = 0;
    if (owner_->ViewerDpi(x, y)) {
      SetDpiX(x);
      SetDpiY(y);
    }
  }

  // 3. An emptied IPTC list counts as edited (see IptcInfo).
  IptcInfo.Clear();

  // 4. EXIF: ExifOrientation ends at 0 while TiffOrientation stays 1, and the EXIF
  // resolutions end at 0 whatever step 2 stored.
  ResetExif();

  // 5. The settings of formats without fields of their own.
  Settings.ApplyDefaults();
}

// The settings a save may take over from an earlier file of the same run: how files are
// compressed, which image of a multi-image file is read and the colour an icon or cursor
// reader gives to masked pixels. Nothing else survives a load:
// every other field describes one picture (its size, depth, palette, colour space,
// transparency, frame position, orientation, texts) and is back at its default before the
// next reader runs, so a file converts the same whether it comes first in a run or after
// any other file. A format's new compression or image-selection field goes in this list;
// every other field it adds is reset without further work.
#define PV_CARRIED_SETTINGS(X)                                                            \
  X(GifInterlaced) X(GifImageIndex) X(GifLzwDecompressProc) X(GifLzwCompressProc)         \
  X(TiffLzwDecompressProc) X(TiffLzwCompressProc) X(TiffImageIndex) X(TiffCompression)    \
  X(TiffPlanarConfig) X(TiffApplyOrientation) X(TiffJpegQuality) X(JpegQuality)           \
  X(JpegDCTMethod) X(JpegOptimalHuffman) X(JpegSmoothing) X(JpegProgressive) X(JpegScale) \
  X(J2kRate) X(J2kProgression) X(BmpCompression) X(PcxCompression) X(IcoImageIndex)       \
  X(CurImageIndex) X(IcoBackground) X(CurBackground) X(PngInterlaced) X(PngFilter) X(PngCompression) X(TgaCompressed)       \
  X(JxlImageIndex) X(JxlDistance) X(JxlLossless) X(JxlEffort) X(JxlJpegTranscode)         \
  X(PsPaperWidth) X(PsPaperHeight) X(PsTitle) X(PdfPaperWidth) X(PdfPaperHeight)

void TIOParams::ResetParams() {
  struct Carried {
#define PV_DECLARE(f) decltype(TIOParams::f) f;
    PV_CARRIED_SETTINGS(PV_DECLARE)
#undef PV_DECLARE
  } kept{
#define PV_COPY(f) f,
      PV_CARRIED_SETTINGS(PV_COPY)
#undef PV_COPY
  };
  const TPvSettingStore keptSettings = Settings;
  // The load frame sets the name and type of the file it reads.
  std::string fileName = std::move(FileName);
  const int32_t fileType = FileType;
  // As in a new record, before ApplyDefaults asks the owner for its sizes and resolution.
  Width = 0;
  Height = 0;
  SetDpiX(0);
  SetDpiY(0);
  ApplyDefaults();
#define PV_RESTORE(f) f = std::move(kept.f);
  PV_CARRIED_SETTINGS(PV_RESTORE)
#undef PV_RESTORE
  Settings.CopyCarried(keptSettings);
  FileName = std::move(fileName);
  FileType = fileType;
}

void TIOParams::CopyCarriedSettings(const TIOParams& from) {
#define PV_ASSIGN(f) f = from.f;
  PV_CARRIED_SETTINGS(PV_ASSIGN)
#undef PV_ASSIGN
  Settings.CopyCarried(from.Settings);
}

bool TIOParams::CarriedSettingsEqual(const TIOParams& other) const {
#define PV_EQUAL(f) &&f == other.f
  return Settings.CarriedEqual(other.Settings) PV_CARRIED_SETTINGS(PV_EQUAL);
#undef PV_EQUAL
}

void TIOParams::ResetExif() {
  ExifHasData = false;
  ExifThumbnail.reset();
  ExifAsLoaded.reset();
  static_cast<TIOExifFields&>(*this) = TIOExifFields{};
}

void TIOParams::SetDpiX(int32_t value) {
  DpiX = value;
  ExifXResolution = value;
}

void TIOParams::SetDpiY(int32_t value) {
  DpiY = value;
  ExifYResolution = value;
}

void TIOParams::SetExifXResolution(double value) { SetDpiX(TruncToInt32(value)); }

void TIOParams::SetExifYResolution(double value) { SetDpiY(TruncToInt32(value)); }

void TIOParams::SetExifOrientation(int32_t value) {
  ExifOrientation = value;
  TiffOrientation = value;
}

void TIOParams::SetTiffOrientation(int32_t value) { SetExifOrientation(value); }

void TIOParams::FreeColorMap() {
  ColorMap.clear();
  ColorMap.shrink_to_fit();
  ColorMapCount = 0;
}

void TIOParams::SetColorMapCount(int32_t count) {
  if (count <= 0) {
    FreeColorMap();
    return;
  }
  ColorMap.resize(static_cast<size_t>(count));
  ColorMapCount = count;
}

void TIOParams::PixelsChanged() {
  PixelsUntouched = false;
  JpegSource = TIOJpegSource{};
}

namespace {

bool StatFile(const std::string& fileName, TIOJpegSource& facts) {
  struct stat st{};
  if (::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  facts.FileSize = static_cast<int64_t>(st.st_size);
  facts.FileMTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  facts.FileInode = static_cast<uint64_t>(st.st_ino);
  facts.FileDevice = static_cast<uint64_t>(st.st_dev);
  return true;
}

}  // namespace

bool TIOParams::SetJpegSourceFile(const std::string& fileName) {
  TIOJpegSource facts;
  if (fileName.empty() || !StatFile(fileName, facts)) return false;
  facts.File = fileName;
  JpegSource = std::move(facts);
  return true;
}

bool TIOParams::ReadJpegSource(std::vector<uint8_t>& out) const {
  out.clear();
  if (!PixelsUntouched) return false;
  if (!JpegSource.Bytes.empty()) {
    out = JpegSource.Bytes;
    return true;
  }
  if (JpegSource.File.empty()) return false;
  TIOJpegSource now;
  if (!StatFile(JpegSource.File, now) || now.FileSize != JpegSource.FileSize ||
      now.FileMTimeNs != JpegSource.FileMTimeNs || now.FileInode != JpegSource.FileInode ||
      now.FileDevice != JpegSource.FileDevice)
    return false;
  try {
    TFileStream file(JpegSource.File, fmOpenRead);
    out.resize(static_cast<size_t>(now.FileSize));
    size_t got = 0;
    while (got < out.size()) {
      const size_t n = file.Read(out.data() + got, out.size() - got);
      if (n == 0) break;
      got += n;
    }
    if (got != out.size()) {
      out.clear();
      return false;
    }
  } catch (const std::exception&) {
    // The file vanished or became unreadable since the check: there is no source to keep.
    out.clear();
    return false;
  }
  return true;
}
