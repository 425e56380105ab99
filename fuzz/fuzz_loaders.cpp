#include "fuzz/fuzz_loaders.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "formats/jpeg/exif.h"
#include "imageio/imageio.h"
#include "imageio/stream.h"

// The fax and PackBits row decoders, driven directly.
#include "formats/fax/fax.h"
#include "formats/formats.h"
#include "imageio/formatrecord.h"

namespace {
// The row decoders of fax TIFFs over raw data: byte 0..1 give the width (1..4096), byte 2
// the fill order (bit 0) and the byte-aligned-EOL flag (bit 1); the rest is the strip,
// decoded by every decoder row after row as the TIFF reader does, at most 1024 rows.
void FuzzFax(const uint8_t* data, size_t size) {
  if (size < 3) return;
  const int32_t width = 1 + ((data[0] | (data[1] << 8)) & 4095);
  const int fillOrder = (data[2] & 1) ? 2 : 1;
  const bool aligned = (data[2] & 2) != 0;
  const uint8_t* strip = data + 3;
  const int64_t len = static_cast<int64_t>(size) - 3;
  const size_t rowBytes = static_cast<size_t>((width + 7) / 8);
  std::vector<uint8_t> row(rowBytes), ref(rowBytes);
  const int kMaxRows = 1024;
  int64_t pos = 0;
  for (int y = 0; y < kMaxRows && pos < len; ++y)
    pos += FaxDecodeMH(row.data(), strip + pos, len - pos, width, fillOrder);
  pos = 0;
  for (int y = 0; y < kMaxRows && pos < len * 8; ++y)
    pos = FaxDecode1D(row.data(), strip, len, width, fillOrder, pos);
  pos = 0;
  std::fill(ref.begin(), ref.end(), 0xFF);
  for (int y = 0; y < kMaxRows && pos < len * 8; ++y)
    pos = FaxDecode2D(row.data(), strip, len, aligned, fillOrder, pos, ref.data(), width);
  pos = 0;
  for (int y = 0; y < kMaxRows && pos < len; ++y) {
    const int64_t used = PackBitsDecode(strip + pos, len - pos, row.data(), static_cast<int64_t>(rowBytes));
    if (used <= 0) break;
    pos += used;
  }
}

// An EXIF APP1 payload (the "Exif", 0, 0 header is put in front when missing, so that bare
// TIFF structures count too): decoded into a record, then, with a new orientation and
// resolution, kept, patched or rebuilt as before a JPEG save.
void FuzzExif(const uint8_t* data, size_t size) {
  const size_t header = ExifIsApp1(data, size) ? 0 : 6;
  std::vector<uint8_t> payload(header + std::min<size_t>(size, 65533 - header));
  if (header) std::memcpy(payload.data(), "Exif\0\0", header);
  std::copy(data, data + (payload.size() - header), payload.begin() + static_cast<std::ptrdiff_t>(header));
  TIOParams params;
  params.JpegMarkers.AddMarker(0xE1, payload.data(), static_cast<int32_t>(payload.size()));
  ExifAfterJpegRead(params);
  if (params.ExifThumbnail) {
    volatile uint8_t sink = 0;
    TPvBitmap& t = *params.ExifThumbnail;
    for (int32_t y = 0; t.RowLen() > 0 && y < t.Height(); ++y) sink = sink + t.Scanline(y)[t.RowLen() - 1];
  }
  params.SetExifOrientation(params.ExifOrientation == 1 ? 8 : 1);
  params.SetExifXResolution(params.ExifXResolution + 1);
  try {
    ExifBeforeJpegWrite(params);
  } catch (const std::exception&) {
    // A thumbnail the JPEG writer refuses raises by design.
  }
}
}  // namespace

namespace {
// Runs a reader over the stream as the load frame does and touches every row it made.
// False when the load failed.
bool LoadWith(const TFormatKind& kind, TImageIO& io, TMemoryStream& stream, size_t size) {
  bool aborted = false;
  TProgressRec progress;
  progress.AbortedRef = &aborted;
  std::string name = "fuzz." + PvSplitList(kind.Extensions).at(0);
  TLoadContext ctx{stream, *io.Image(), io.Params, progress, name,
                   static_cast<int64_t>(size), nullptr, 0xFFFFFF, {}};
  try {
    kind.Load(ctx);
  } catch (const std::exception&) {
    // Codec errors that a reader raises by design are fine; crashes and UB are not.
  }
  // Touch every row of the result, as a writer would.
  TPvBitmap& img = *io.Image();
  volatile uint8_t sink = 0;
  for (int32_t y = 0; img.RowLen() > 0 && y < img.Height(); ++y) {
    const uint8_t* r = img.Scanline(y);
    if (r && img.RowLen() > 0) sink = sink + r[0] + r[img.RowLen() - 1];
  }
  if (ctx.Mask) {
    for (int32_t y = 0; y < ctx.Mask->Height; ++y) {
      const uint8_t* r = ctx.Mask->Scanline(y);
      if (ctx.Mask->RowLen > 0) sink = sink + r[ctx.Mask->RowLen - 1];
    }
  }
  return !aborted;
}
}  // namespace

namespace {
// The fuzz targets that are not a format's reader: content detection and the codecs that
// are driven on their own.
const char* const kCodecTargets[] = {"detect", "fax", "exif"};

const TFormatKind* FuzzKind(const std::string& name) {
  for (const TFormatRecord* f : PvFormatList())
    for (const TFormatKind& k : f->Kinds)
      if (k.FuzzName && name == k.FuzzName) return &k;
  return nullptr;
}
}  // namespace

std::vector<TPvFuzzTarget> PvFuzzTargets() {
  std::vector<TPvFuzzTarget> out;
  for (const TFormatRecord* f : PvBuiltInFormats())
    for (const TFormatKind& k : f->Kinds)
      if (k.FuzzName) out.push_back({k.FuzzName, k.CorpusFolder ? k.CorpusFolder : k.FuzzName});
  for (const char* name : kCodecTargets) out.push_back({name, name});
  return out;
}

bool PvFuzzOne(const std::string& fmt, const uint8_t* data, size_t size) {
  static const bool installed = [] {
    PvInstallFormats();
    return true;
  }();
  (void)installed;
  if (fmt == "fax") {
    FuzzFax(data, size);
    return true;
  }
  if (fmt == "exif") {
    FuzzExif(data, size);
    return true;
  }
  TMemoryStream stream(data, size);
  TImageIO io;
  if (fmt == "detect") {
    io.DetectStreamFormat(stream);
    return true;
  }
  const TFormatKind* kind = FuzzKind(fmt);
  if (!kind) return false;
  if (kind->Fuzz) {
    kind->Fuzz(data, size);
    return true;
  }
  if (!kind->Load) return false;
  // A file of several images is read twice: its first image, then its last (a GIF's is
  // drawn over all the images before it).
  if (fmt == "gif") {
    LoadWith(*kind, io, stream, size);
    const int32_t count = io.Params.GifImageCount;
    if (count < 2) return true;
    io.Params.ResetParams();
    io.Params.GifImageIndex = count - 1;
    stream.Seek(0);
  }
  LoadWith(*kind, io, stream, size);
  return true;
}
