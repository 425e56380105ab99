// The JPEG rows of the I/O component: the load and save adapters, the metadata steps around
// them and the component's stream operations.
#include "formats/jpeg/jpeg.h"

#include <cstring>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/progress.h"

namespace {

constexpr uint8_t kApp13 = 0xED;

// Runs a callback when the scope ends, also when an exception passes through.
template <class F>
class TAtExit {
 public:
  explicit TAtExit(F f) : f_(f) {}
  ~TAtExit() { f_(); }
  TAtExit(const TAtExit&) = delete;
  TAtExit& operator=(const TAtExit&) = delete;

 private:
  F f_;
};

TProgressRec ProgressOf(TImageIO& io) {
  TProgressRec p;
  p.OnProgress = io.OnProgress;
  p.Sender = &io;
  p.AbortedRef = &io.Aborted;
  return p;
}

}  // namespace

void JpegMetadataAfterRead(TIOParams& params) {
  // 1. IPTC: the first APP13 marker.
  const int32_t i = params.JpegMarkers.IndexOf(kApp13);
  if (i >= 0)
    params.IptcInfo.LoadFromBuffer(params.JpegMarkers.MarkerData(i),
                                   params.JpegMarkers.MarkerLength(i));
  // 2. EXIF: the first APP1 marker is decoded into the EXIF group (which may replace
  //    DpiX/DpiY) here, once the EXIF reader exists.
}

void JpegMetadataBeforeWrite(TIOParams& params) {
  // 1. IPTC: rebuilt only when the caller edited the list; otherwise APP13 is written back
  //    exactly as it was read.
  if (params.IptcInfo.UserChanged) {
    const std::vector<uint8_t> payload = params.IptcInfo.SaveToBuffer(true);
    const int32_t i = params.JpegMarkers.IndexOf(kApp13);
    if (!payload.empty()) {
      const auto length = static_cast<int32_t>(payload.size());
      if (i >= 0)
        params.JpegMarkers.SetMarker(i, kApp13, length, payload.data());
      else
        params.JpegMarkers.AddMarker(kApp13, payload.data(), length);
    } else if (i >= 0) {
      params.JpegMarkers.DeleteMarker(i);
    }
  }
  // 2. EXIF: when ExifHasData is set, the first APP1 marker is rebuilt from the EXIF group
  //    here, once the EXIF writer exists.
}

void PvLoadJPEG(TLoadContext& ctx) {
  ReadJpegStream(ctx.Stream, nullptr, ctx.Image, false, false, ctx.Progress, ctx.Params);
  JpegMetadataAfterRead(ctx.Params);
}

void PvSaveJPEG(TSaveContext& ctx) {
  if (!ctx.Stream) {
    ctx.Progress.Abort();
    return;
  }
  JpegMetadataBeforeWrite(ctx.Params);
  WriteJpegStream(*ctx.Stream, ctx.Image, ctx.Params, ctx.Progress);
}

int32_t PvProbeJPEG(TStream& stream) {
  const int64_t at = stream.Position();
  const int64_t found = FindJpegStart(stream);
  return found < 0 ? -1 : static_cast<int32_t>(found - at);
}

void LoadFromStreamJpeg(TImageIO& io, TStream& stream) {
  TPvBitmap* image = io.Image();
  if (!image) return;
  io.Aborted = false;
  TAtExit finish([&io] { io.DoFinishWork(); });
  io.Params.ResetParams();
  TProgressRec progress = ProgressOf(io);
  image->RemoveAlphaChannel();

  // Optional header: "JFIF", four zero bytes, the data length (32-bit little-endian).
  const int64_t headerPos = stream.Position();
  uint8_t header[12] = {};
  const size_t got = stream.Read(header, sizeof header);
  int64_t end = -1;
  if (got == sizeof header && std::memcmp(header, "JFIF", 5) == 0) {
    const uint32_t length = header[8] | (uint32_t{header[9]} << 8) |
                            (uint32_t{header[10]} << 16) | (uint32_t{header[11]} << 24);
    end = headerPos + 12 + length;
  } else {
    stream.Seek(headerPos);
  }

  ReadJpegStream(stream, nullptr, *image, false, false, progress, io.Params);
  JpegMetadataAfterRead(io.Params);
  if (end >= 0) stream.Seek(end);  // the codec read ahead

  if (io.AutoAdjustDPI) io.AdjustDpi();
  io.Params.FileName.clear();
  io.Params.FileType = ftJPEG;
  if (IPvViewer* v = io.AttachedView()) {
    v->SetViewerDpi(io.Params.DpiX, io.Params.DpiY);
    v->UpdateViewer();
  }
}

void SaveToStreamJpeg(TImageIO& io, TStream& stream, bool streamHeaders) {
  TPvBitmap* image = io.Image();
  if (!image) return;
  io.Aborted = false;
  TAtExit finish([&io] { io.DoFinishWork(); });
  TProgressRec progress = ProgressOf(io);
  const TPvPixelFormat pf = image->PixelFormat();
  if (pf != pv24RGB && pf != pv1g) image->SetPixelFormat(pv24RGB);

  const int64_t headerPos = stream.Position();
  if (streamHeaders) {
    static const uint8_t kZeros[12] = {};
    if (!WriteStream(stream, kZeros, sizeof kZeros, progress)) return;
  }
  JpegMetadataBeforeWrite(io.Params);
  WriteJpegStream(stream, *image, io.Params, progress);
  if (streamHeaders) {
    const int64_t end = stream.Position();
    const auto length = static_cast<uint32_t>(end - headerPos - 12);
    const uint8_t header[12] = {'J', 'F', 'I', 'F', 0, 0, 0, 0,
                                static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                static_cast<uint8_t>(length >> 16),
                                static_cast<uint8_t>(length >> 24)};
    stream.Seek(headerPos);
    WriteStream(stream, header, sizeof header, progress);
    stream.Seek(end);
  }
}
