#include "formats/metafile/metafile.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "formats/metafile/mfcanvas.h"
#include "formats/metafile/mfplay.h"
#include "imageio/byteorder.h"
#include "imageio/formatrecord.h"
#include "imageio/imageio.h"
#include "imageio/limits.h"
#include "imageio/params.h"
#include "imageio/stream.h"

namespace {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7u;
constexpr uint32_t kEmfSignature = 0x464D4520u;  // " EMF"
// A metafile is held whole in memory while it plays.
constexpr int64_t kMaxMetafileBytes = 4 * kPvMaxSideData;
// The largest side of a rendered picture.
constexpr int64_t kMaxSide = 16000;
// Each band of the picture is drawn on a surface of at most this many bytes.
constexpr int64_t kBandBytes = int64_t{16} << 20;

// Pixels for a length in units: a placeable header's box is rounded up (a part pixel
// still shows), an enhanced metafile's frame to the nearest pixel.
int64_t PixelsFor(double units, double unitsPerInch, int32_t dpi, bool roundUp) {
  if (!(unitsPerInch > 0)) return 0;
  const double px = std::fabs(units) * dpi / unitsPerInch;
  if (!(px < 1e12)) return int64_t{1} << 40;
  return static_cast<int64_t>(roundUp ? std::ceil(px - 1e-6) : std::floor(px + 0.5));
}

bool ReadWmfHeader(const uint8_t* d, size_t size, size_t at, TMfInfo& info) {
  if (size < at + 18) return false;
  const uint16_t type = GetLE16(d + at), headerWords = GetLE16(d + at + 2);
  const uint16_t version = GetLE16(d + at + 4);
  if ((type != 1 && type != 2) || headerWords != 9 || (version != 0x0100 && version != 0x0300))
    return false;
  info.Objects = GetLE16(d + at + 10);
  info.RecordsStart = at + 18;
  return true;
}

}  // namespace

bool MfReadInfo(const uint8_t* d, size_t size, int32_t dpiX, int32_t dpiY, TMfInfo& info) {
  info = TMfInfo{};
  if (size >= 88 && GetLE32(d) == 1 && GetLE32(d + 40) == kEmfSignature) {
    info.Enhanced = true;
    auto i32 = [&](size_t off) { return static_cast<double>(static_cast<int32_t>(GetLE32(d + off))); };
    info.BLeft = i32(8); info.BTop = i32(12); info.BRight = i32(16); info.BBottom = i32(20);
    info.Left = i32(24); info.Top = i32(28); info.Right = i32(32); info.Bottom = i32(36);
    info.Objects = GetLE16(d + 56);
    info.DevPxX = i32(72); info.DevPxY = i32(76); info.DevMmX = i32(80); info.DevMmY = i32(84);
    if (info.Right > info.Left && info.Bottom > info.Top) {
      info.Width = PixelsFor(info.Right - info.Left, 2540, dpiX, false);
      info.Height = PixelsFor(info.Bottom - info.Top, 2540, dpiY, false);
    } else {
      // No frame: the bounds in reference-device pixels.
      const double pxPerInchX = info.DevMmX > 0 ? info.DevPxX / info.DevMmX * 25.4 : dpiX;
      const double pxPerInchY = info.DevMmY > 0 ? info.DevPxY / info.DevMmY * 25.4 : dpiY;
      info.Width = std::max(0.0, info.BRight - info.BLeft + 1) > 0
                       ? PixelsFor(info.BRight - info.BLeft + 1, pxPerInchX, dpiX, false) : 0;
      info.Height = std::max(0.0, info.BBottom - info.BTop + 1) > 0
                        ? PixelsFor(info.BBottom - info.BTop + 1, pxPerInchY, dpiY, false) : 0;
    }
    return true;
  }
  if (size >= 22 && GetLE32(d) == kPlaceableKey) {
    info.Placeable = true;
    const double l = static_cast<int16_t>(GetLE16(d + 6)), t = static_cast<int16_t>(GetLE16(d + 8));
    const double r = static_cast<int16_t>(GetLE16(d + 10)), b = static_cast<int16_t>(GetLE16(d + 12));
    info.Inch = GetLE16(d + 14);
    if (info.Inch == 0) info.Inch = 1440;
    if (!ReadWmfHeader(d, size, 22, info)) return false;
    info.Left = l; info.Top = t; info.Right = r; info.Bottom = b;
    info.Width = PixelsFor(r - l, info.Inch, dpiX, true);
    info.Height = PixelsFor(b - t, info.Inch, dpiY, true);
    return true;
  }
  if (!ReadWmfHeader(d, size, 0, info)) return false;
  // A standard metafile carries no size: take its window, in twips (the first origin and
  // the first extent it sets, in either order).
  double ox = 0, oy = 0, ex = 0, ey = 0;
  bool haveOrg = false, haveExt = false;
  for (size_t pos = info.RecordsStart; pos + 6 <= size && !(haveOrg && haveExt);) {
    const uint32_t words = GetLE32(d + pos);
    const uint16_t fn = GetLE16(d + pos + 4);
    if (words < 3 || words > (size - pos) / 2 || fn == 0) break;
    if (words >= 5 && fn == 0x020B && !haveOrg) {
      oy = static_cast<int16_t>(GetLE16(d + pos + 6));
      ox = static_cast<int16_t>(GetLE16(d + pos + 8));
      haveOrg = true;
    } else if (words >= 5 && fn == 0x020C && !haveExt) {
      ey = static_cast<int16_t>(GetLE16(d + pos + 6));
      ex = static_cast<int16_t>(GetLE16(d + pos + 8));
      haveExt = true;
    }
    pos += static_cast<size_t>(words) * 2;
  }
  info.Inch = 1440;
  info.Left = ox; info.Top = oy; info.Right = ox + ex; info.Bottom = oy + ey;
  info.Width = PixelsFor(ex, info.Inch, dpiX, true);
  info.Height = PixelsFor(ey, info.Inch, dpiY, true);
  return true;
}

void MfSetupCanvas(const TMfInfo& info, int32_t outW, int32_t outH, TMfCanvas& cv) {
  if (!info.Enhanced) {
    cv.WindowFillsOutput = true;
    TMfDC& dc = cv.DC();
    dc.WindowOrg = {info.Left, info.Top};
    dc.WindowExt = {info.Right - info.Left, info.Bottom - info.Top};
    if (dc.WindowExt.x == 0) dc.WindowExt.x = 1;
    if (dc.WindowExt.y == 0) dc.WindowExt.y = 1;
    return;
  }
  const bool metric = info.DevPxX > 0 && info.DevPxY > 0 && info.DevMmX > 0 && info.DevMmY > 0;
  const double pxPerMmX = metric ? info.DevPxX / info.DevMmX : 96 / 25.4;
  const double pxPerMmY = metric ? info.DevPxY / info.DevMmY : 96 / 25.4;
  cv.SetDeviceMetrics(pxPerMmX, pxPerMmY);
  double l, t, w, h;
  if (info.Right > info.Left && info.Bottom > info.Top) {
    l = info.Left / 100 * pxPerMmX;
    t = info.Top / 100 * pxPerMmY;
    w = (info.Right - info.Left) / 100 * pxPerMmX;
    h = (info.Bottom - info.Top) / 100 * pxPerMmY;
  } else {
    l = info.BLeft;
    t = info.BTop;
    w = info.BRight - info.BLeft + 1;
    h = info.BBottom - info.BTop + 1;
  }
  // Some writers record a frame that misses the drawing (bounds at negative coordinates,
  // frame at the origin): when less than half of the bounds lies in the frame, the picture
  // shows the bounds instead.
  const double bl = info.BLeft, bt = info.BTop, br = info.BRight + 1, bb = info.BBottom + 1;
  if (br > bl && bb > bt && w > 0 && h > 0) {
    const double ix = std::min(br, l + w) - std::max(bl, l);
    const double iy = std::min(bb, t + h) - std::max(bt, t);
    const double inside = (ix > 0 && iy > 0) ? ix * iy : 0;
    if (inside < 0.5 * (br - bl) * (bb - bt)) {
      l = bl;
      t = bt;
      w = br - bl;
      h = bb - bt;
    }
  }
  if (!(w > 0)) w = 1;
  if (!(h > 0)) h = 1;
  cv.SetDeviceMapping(l, t, outW / w, outH / h);
}

namespace {

void Play(const uint8_t* data, size_t size, const TMfInfo& info, TMfCanvas& cv) {
  if (info.Enhanced) MfPlayEmf(data, size, info, cv);
  else MfPlayWmf(data, size, info, cv);
}

// Draws rows [top, top + rows) of the picture onto a fresh RGB24 surface filled with fill.
TMfSurface DrawBand(const uint8_t* data, size_t size, const TMfInfo& info, int32_t w, int32_t h,
                    int32_t top, int32_t rows, TColor fill, double* budget,
                    std::map<std::string, int>* skipped) {
  TMfSurface s = MfMakeSurface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, rows));
  if (!s) return nullptr;
  {
    cairo_t* cr = cairo_create(s.get());
    cairo_set_source_rgb(cr, (fill & 0xFF) / 255.0, ((fill >> 8) & 0xFF) / 255.0,
                         ((fill >> 16) & 0xFF) / 255.0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  {
    TMfCanvas cv(s.get(), top, w, h, budget);
    MfSetupCanvas(info, w, h, cv);
    Play(data, size, info, cv);
    if (skipped) *skipped = cv.Skipped();
  }
  cairo_surface_flush(s.get());
  return s;
}

// Picture size from the requested one and the picture's own (steps of the size rules).
void PictureSize(int64_t ownW, int64_t ownH, int32_t width, int32_t height, int64_t& w, int64_t& h) {
  if (width >= 0 && height >= 0) {
    w = width;
    h = height;
  } else if (width < 0 && height >= 0) {
    w = ownH > 0 ? static_cast<int64_t>(height) * ownW / ownH : 0;
    h = height;
  } else if (height < 0 && width >= 0) {
    h = ownW > 0 ? static_cast<int64_t>(width) * ownH / ownW : 0;
    w = width;
  } else {
    w = ownW;
    h = ownH;
  }
  if (w > kMaxSide || h > kMaxSide) {
    if (w < h) {
      w = w * kMaxSide / h;
      h = kMaxSide;
    } else {
      h = h * kMaxSide / w;
      w = kMaxSide;
    }
  }
}

// True when the bytes are the start of a metafile header that the file cuts off: an empty
// file, or a placeable, standard or enhanced header shorter than its fixed part.
bool HeaderCut(const uint8_t* d, size_t size) {
  if (size < 4) return true;
  if (GetLE32(d) == kPlaceableKey) return size < 22 + 18;
  if (GetLE32(d) == 1 && (size < 44 || GetLE32(d + 40) == kEmfSignature)) return size < 88;
  const uint16_t type = GetLE16(d);
  return (type == 1 || type == 2) && GetLE16(d + 2) == 9 && size < 18;
}

// True when the records run whole to the end record (a standard metafile's function 0, an
// enhanced one's EMR_EOF); false when the file ends inside a record or before that record.
bool RecordsComplete(const uint8_t* d, size_t size, const TMfInfo& info) {
  if (info.Enhanced) {
    for (size_t pos = 0; size - pos >= 8;) {
      const uint32_t type = GetLE32(d + pos), bytes = GetLE32(d + pos + 4);
      if (bytes < 8 || bytes > size - pos) return false;
      if (type == 14) return true;  // EMR_EOF
      pos += bytes;
    }
    return false;
  }
  for (size_t pos = info.RecordsStart; size - pos >= 6 && pos < size;) {
    const uint32_t words = GetLE32(d + pos);
    if (words < 3 || words > (size - pos) / 2) return false;
    if (GetLE16(d + pos + 4) == 0) return true;  // the end record
    pos += static_cast<size_t>(words) * 2;
  }
  return false;
}

void ImportData(TImageIO& io, const std::vector<uint8_t>& data, const std::string& fileName,
                int32_t width, int32_t height, bool transparent) {
  TIOParams& params = io.Params;
  TMfInfo info;
  if (!MfReadInfo(data.data(), data.size(), ScreenDpiX, ScreenDpiY, info)) {
    // A file that is not a metafile fails like any other unreadable file: the run goes on.
    io.Aborted = true;
    io.FailReason = HeaderCut(data.data(), data.size()) ? "the file ends before its header"
                                                         : "damaged, or not a Windows metafile";
    return;
  }
  int64_t w, h;
  PictureSize(info.Width, info.Height, width, height, w, h);
  if (w <= 0 || h <= 0) {
    io.Aborted = true;
    // A request for no pixels is the caller's; a picture without a size is the file's fault.
    if (info.Width <= 0 || info.Height <= 0) io.FailReason = "the metafile gives its picture no size";
    return;
  }
  TPvBitmap* image = io.Image();
  params.FileName = fileName;
  params.FileType = info.Enhanced ? ftEMF : ftWMF;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 3;
  params.Width = static_cast<int32_t>(w);
  params.Height = static_cast<int32_t>(h);
  params.SetDpiX(ScreenDpiX);
  params.SetDpiY(ScreenDpiY);
  params.FreeColorMap();
  if (io.AttachedView()) io.AttachedView()->SetViewerDpi(params.DpiX, params.DpiY);
  if (!image) return;

  const int32_t iw = static_cast<int32_t>(w), ih = static_cast<int32_t>(h);
  image->RemoveAlphaChannel();
  image->Allocate(iw, ih, pv24RGB);
  TPvBitmap* alpha = transparent ? image->AlphaChannel() : nullptr;
  const int32_t bandRows = static_cast<int32_t>(std::max<int64_t>(1, kBandBytes / (int64_t{iw} * 4)));
  const TColor background = io.Background();
  const TColor key = 0x010203;  // red 3, green 2, blue 1
  TProgressRec progress;
  progress.AbortedRef = &io.Aborted;
  progress.OnProgress = io.OnProgress;
  progress.Sender = &io;
  TPvAccessScope scope(*image, iaWrite);
  // One budget per pass: the key pass redraws what the first one drew.
  double budget = MfWorkBudget(), keyBudget = MfWorkBudget();
  for (int32_t top = 0; top < ih; top += bandRows) {
    const int32_t rows = std::min(bandRows, ih - top);
    TMfSurface s = DrawBand(data.data(), data.size(), info, iw, ih, top, rows, background, &budget, nullptr);
    if (!s) {
      io.Aborted = true;
      return;
    }
    const uint8_t* px = cairo_image_surface_get_data(s.get());
    const int stride = cairo_image_surface_get_stride(s.get());
    for (int32_t y = 0; y < rows; ++y) {
      const uint32_t* in = reinterpret_cast<const uint32_t*>(px + int64_t{stride} * y);
      TPvRGB* out = reinterpret_cast<TPvRGB*>(image->Scanline(top + y));
      for (int32_t x = 0; x < iw; ++x)
        out[x] = TPvRGB{static_cast<uint8_t>(in[x]), static_cast<uint8_t>(in[x] >> 8),
                        static_cast<uint8_t>(in[x] >> 16)};
    }
    if (alpha) {
      // The second pass on the key colour: what still holds it was not drawn.
      s = DrawBand(data.data(), data.size(), info, iw, ih, top, rows, key, &keyBudget, nullptr);
      if (!s) {
        io.Aborted = true;
        return;
      }
      px = cairo_image_surface_get_data(s.get());
      for (int32_t y = 0; y < rows; ++y) {
        const uint32_t* in = reinterpret_cast<const uint32_t*>(px + int64_t{stride} * y);
        uint8_t* out = alpha->Scanline(top + y);
        for (int32_t x = 0; x < iw; ++x) out[x] = (in[x] & 0xFFFFFF) == 0x030201 ? 0 : 255;
      }
    }
    progress.Report(static_cast<int>(int64_t{top + rows} * 100 / ih));
  }
  if (alpha) {
    alpha->Full = true;
    alpha->SyncFull();
  }
  // A cut file draws what its whole records say, on the background.
  if (!RecordsComplete(data.data(), data.size(), info)) io.SourceTruncated = true;
  if (io.AttachedView()) io.AttachedView()->UpdateViewer();
}

// The whole metafile; false (nothing read) when it is larger than a metafile may be.
bool ReadAll(TStream& stream, std::vector<uint8_t>& data) {
  const int64_t n = stream.Remaining();
  if (n < 0 || n > kMaxMetafileBytes) return false;
  data.resize(static_cast<size_t>(n));
  data.resize(stream.Read(data.data(), data.size()));
  return true;
}

}  // namespace

bool MetafileSize(const uint8_t* data, size_t size, int64_t& width, int64_t& height,
                  bool& enhanced) {
  TMfInfo info;
  if (!MfReadInfo(data, size, ScreenDpiX, ScreenDpiY, info)) return false;
  width = info.Width;
  height = info.Height;
  enhanced = info.Enhanced;
  return true;
}

bool RenderMetafile(const uint8_t* data, size_t size, int32_t w, int32_t h, TColor background,
                    std::map<std::string, int>& skipped, std::string* rgb) {
  TMfInfo info;
  if (!MfReadInfo(data, size, ScreenDpiX, ScreenDpiY, info) || w <= 0 || h <= 0) return false;
  if (int64_t{w} * h * 4 > kBandBytes * 4) return false;
  TMfSurface s = DrawBand(data, size, info, w, h, 0, h, background, nullptr, &skipped);
  if (!s) return false;
  if (rgb) {
    rgb->resize(static_cast<size_t>(w) * h * 3);
    const uint8_t* px = cairo_image_surface_get_data(s.get());
    const int stride = cairo_image_surface_get_stride(s.get());
    for (int32_t y = 0; y < h; ++y) {
      const uint32_t* in = reinterpret_cast<const uint32_t*>(px + int64_t{stride} * y);
      for (int32_t x = 0; x < w; ++x) {
        char* o = &(*rgb)[(static_cast<size_t>(y) * w + x) * 3];
        o[0] = static_cast<char>(in[x] >> 16);
        o[1] = static_cast<char>(in[x] >> 8);
        o[2] = static_cast<char>(in[x]);
      }
    }
  }
  return true;
}

void ImportMetafileStream(TImageIO& io, TStream& stream, const std::string& fileName,
                          int32_t width, int32_t height, bool transparent) {
  if (width == 0 || height == 0) return;
  struct Finish {
    TImageIO& io;
    ~Finish() { io.DoFinishWork(); }
  } finish{io};
  io.Params.ResetParams();
  io.Aborted = false;
  std::vector<uint8_t> data;
  if (!ReadAll(stream, data)) {
    io.Aborted = true;
    io.FailReason = "the metafile is too large";
    return;
  }
  ImportData(io, data, fileName, width, height, transparent);
}

void ImportMetafile(TImageIO& io, const std::string& fileName, int32_t width, int32_t height,
                    bool transparent) {
  if (width == 0 || height == 0) return;
  std::unique_ptr<TStream> stream = TImageIO::OpenForRead(fileName);
  ImportMetafileStream(io, *stream, fileName, width, height, transparent);
}

void PvLoadMetafile(TImageIO& io, const std::string& fileName) {
  ImportMetafile(io, fileName, -1, -1, true);
}

namespace {
// The fuzz targets: the bytes loaded as a metafile of that name; pictures of more than
// 256 x 256 pixels are drawn at that area so that each input stays quick (the size rules
// have unit tests).
void FuzzMetafile(const uint8_t* data, size_t size, const char* name) {
  TMemoryStream stream(data, size);
  TImageIO io;
  int64_t w = 0, h = 0;
  bool enhanced = false;
  int32_t outW = -1, outH = -1;
  if (MetafileSize(data, size, w, h, enhanced) && w > 0 && h > 0 && double(w) * h > 65536.0) {
    const double scale = std::sqrt(65536.0 / (double(w) * h));
    outW = static_cast<int32_t>(std::clamp(w * scale, 1.0, 65536.0));
    outH = static_cast<int32_t>(std::clamp(h * scale, 1.0, 65536.0));
  }
  try {
    ImportMetafileStream(io, stream, name, outW, outH, true);
  } catch (const std::exception&) {
    // Not a metafile: the loader raises by design.
  }
}
void FuzzWmf(const uint8_t* data, size_t size) { FuzzMetafile(data, size, "fuzz.wmf"); }
void FuzzEmf(const uint8_t* data, size_t size) { FuzzMetafile(data, size, "fuzz.emf"); }

const TFormatKind kMetafileKinds[] = {
    {.Id = ftWMF, .Description = "Windows Metafile", .Extensions = "wmf", .LoadFlags = lrOwnFrame,
     .FuzzName = "wmf", .Fuzz = FuzzWmf, .OwnFrame = PvLoadMetafile},
    {.Id = ftEMF, .Description = "Enhanced Windows Metafile", .Extensions = "emf", .LoadFlags = lrOwnFrame,
     .FuzzName = "emf", .Fuzz = FuzzEmf, .OwnFrame = PvLoadMetafile},
};
}  // namespace

const TFormatRecord PvMetafileFormat = {.Name = "metafile", .Kinds = kMetafileKinds};
