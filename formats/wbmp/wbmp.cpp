#include "formats/wbmp/wbmp.h"

#include <cstring>
#include <memory>
#include <vector>

#include "colour/pixel.h"
#include "imageio/formatrecord.h"
#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/limits.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/status.h"
#include "imageio/stream.h"
#include "imageio/workcopy.h"

namespace {
// Width and height are multi-byte integers: 7 bits a byte, most significant group first,
// the top bit set on every byte but the last. Values up to 127 take one byte.
constexpr int kMaxIntBytes = 5;

bool ReadMultiByte(TStream& s, int32_t& value) {
  uint64_t v = 0;
  for (int i = 0; i < kMaxIntBytes; ++i) {
    uint8_t b;
    if (!s.ReadByte(b)) return false;
    v = (v << 7) | (b & 0x7F);
    if (v > INT32_MAX) return false;
    if (!(b & 0x80)) {
      value = static_cast<int32_t>(v);
      return true;
    }
  }
  return false;  // longer than any 32-bit value needs
}

void PutMultiByte(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t groups[kMaxIntBytes];
  int n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v);
  while (n > 1) out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

// The header and the rows. Rows the file does not hold stay black: only a header that
// cannot be read, or one that describes no plausible picture, fails.
TPvStatus ReadWbmpImage(TStream& stream, TPvBitmap& image, TIOParams& params, bool headerOnly,
                        TProgressRec& progress) {
  const int64_t start = stream.Position();
  const int64_t length = stream.Size() - start;
  uint8_t head[2];
  int32_t w = 0, h = 0;
  if (!stream.ReadExact(head, 2) || head[0] != 0 || head[1] != 0) return psBadData;
  const bool multiByte = ReadMultiByte(stream, w) && ReadMultiByte(stream, h);
  // Older writers put width and height in one byte each, so sizes from 128 to 255 read
  // wrongly as multi-byte integers. Such a file is taken as one-byte when the multi-byte
  // sizes do not account for its length and the one-byte sizes do.
  auto fileLength = [](int64_t headerBytes, int64_t width, int64_t height) {
    return headerBytes + (width + 7) / 8 * height;
  };
  if (!multiByte || fileLength(stream.Position() - start, w, h) != length) {
    const int64_t afterMulti = stream.Position();
    uint8_t sizes[2];
    stream.Seek(start + 2);
    if (stream.ReadExact(sizes, 2) && sizes[0] > 0 && sizes[1] > 0 &&
        fileLength(4, sizes[0], sizes[1]) == length) {
      w = sizes[0];
      h = sizes[1];
    } else if (!multiByte) {
      return psBadData;
    } else {
      stream.Seek(afterMulti);
    }
  }
  // A picture without pixels is bad data: loading it would pass an empty image (or one of a
  // billion empty rows) on to the writer.
  if (w <= 0 || h <= 0) return psBadData;
  const int64_t rowBytes = (static_cast<int64_t>(w) + 7) / 8;
  if (!PvPlausibleImage(w, h, 1, stream.Size())) return psBadData;
  params.BitsPerSample = 1;
  params.SamplesPerPixel = 1;
  params.Width = w;
  params.Height = h;
  params.DpiX = ScreenDpiX;
  params.DpiY = ScreenDpiY;
  params.FreeColorMap();
  if (headerOnly) return psOk;

  image.Allocate(w, h, pv1g);
  const size_t rowLen = static_cast<size_t>(image.RowLen());
  bool truncated = false;
  for (int32_t y = 0; y < h; ++y) {
    progress.Report(static_cast<int>(static_cast<int64_t>(y) * 100 / h));
    uint8_t* row = image.Scanline(y);
    size_t got = truncated ? 0 : stream.Read(row, static_cast<size_t>(rowBytes));
    if (got < static_cast<size_t>(rowBytes) && !truncated) {
      truncated = true;
      progress.NoteTruncated();
    }
    // What the file did not supply, and the row padding, stay black.
    std::memset(row + got, 0, rowLen - got);
    if (progress.Aborted()) return psOk;
  }
  return psOk;
}
}  // namespace

void ReadWBMP(TStream& stream, TPvBitmap& image, TIOParams& params, bool headerOnly,
              TProgressRec& progress) {
  PvFinish(progress, ReadWbmpImage(stream, image, params, headerOnly, progress));
}

void WriteWBMP(TStream& stream, TPvBitmap& image, TProgressRec& progress) {
  TPvWorkingCopy src(image, pv1g);
  int32_t w = src->Width(), h = src->Height();
  if (src->PixelFormat() != pv1g) w = h = 0;  // nothing to write (empty image)
  if (w == 0 || h == 0) h = 0;                 // no pixels: the header alone

  std::vector<uint8_t> head = {0, 0};
  PutMultiByte(head, static_cast<uint32_t>(w));
  PutMultiByte(head, static_cast<uint32_t>(h));
  if (!WriteStream(stream, head.data(), head.size(), progress)) return;

  const size_t rowBytes = (static_cast<size_t>(w) + 7) / 8;
  const uint8_t lastMask = static_cast<uint8_t>(0xFF00 >> (w % 8 ? w % 8 : 8));
  std::vector<uint8_t> buf(rowBytes);
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(buf.data(), src->Scanline(y), rowBytes);
    buf[rowBytes - 1] &= lastMask;  // bits past the right edge are not pixels
    if (!WriteStream(stream, buf.data(), rowBytes, progress)) return;
    progress.Report(static_cast<int>(static_cast<int64_t>(y) * 100 / h));
  }
}

void PvLoadWBMP(TLoadContext& ctx) { ReadWBMP(ctx.Stream, ctx.Image, ctx.Params, false, ctx.Progress); }

void PvSaveWBMP(TSaveContext& ctx) {
  if (!ctx.Stream) return;
  // Transparent pixels take the background colour before the picture becomes black and white.
  TPvWorkingCopy composed = PvComposedOnBackground(ctx.Image, TColorToTPvRGB(ctx.Background));
  WriteWBMP(*ctx.Stream, *composed, ctx.Progress);
}

namespace {
const TFormatKind kWbmpKinds[] = {
    {.Id = ftWBMP, .Description = "Wireless Bitmap", .Extensions = "wbmp", .Targets = "wbmp",
     .Load = PvLoadWBMP, .LoadFlags = lrNoViewerDpi, .Save = PvSaveWBMP, .FuzzName = "wbmp"},
};
}  // namespace

const TFormatRecord PvWbmpFormat = {.Name = "wbmp", .Kinds = kWbmpKinds};
