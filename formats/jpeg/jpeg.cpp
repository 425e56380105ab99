// The JPEG rows of the I/O component: the load and save adapters, the metadata steps around
// them and the component's stream operations.
#include "formats/jpeg/jpeg.h"

#include "formats/jpeg/exif.h"

#include <cstring>

#include "colour/pixel.h"
#include "imageio/formatrecord.h"
#include "imageio/bitmap.h"
#include "imageio/byteorder.h"
#include "imageio/imageio.h"
#include "imageio/orientation.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/workcopy.h"

namespace {

constexpr uint8_t kApp13 = 0xED;

}  // namespace

void JpegMetadataAfterRead(TIOParams& params) {
  // 1. IPTC: the first APP13 marker.
  const int32_t i = params.JpegMarkers.IndexOf(kApp13);
  if (i >= 0)
    params.IptcInfo.LoadFromBuffer(params.JpegMarkers.MarkerData(i),
                                   params.JpegMarkers.MarkerLength(i));
  // 2. EXIF: the first EXIF APP1 marker is decoded into the EXIF group (which may replace
  //    DpiX/DpiY); other APP1 markers (XMP) stay in the list untouched.
  ExifAfterJpegRead(params);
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
  // 2. EXIF: when ExifHasData is set, the EXIF APP1 marker is kept, patched or rebuilt
  //    from the EXIF group.
  ExifBeforeJpegWrite(params);
}

namespace {

// With TiffApplyOrientation the picture is turned upright by its EXIF orientation, which
// then says 1 so that no later viewer turns it again.
void JpegApplyOrientation(TPvBitmap& image, TIOParams& params) {
  if (!params.TiffApplyOrientation || params.ExifOrientation < 2) return;
  if (!PvApplyOrientation(image, nullptr, static_cast<uint32_t>(params.ExifOrientation))) return;
  params.SetExifOrientation(1);
  params.Width = image.Width();
  params.Height = image.Height();
}

}  // namespace

void PvLoadJPEG(TLoadContext& ctx) {
  const bool wholeFile = ctx.Stream.Position() == 0 && !ctx.FileName.empty();
  ReadJpegStream(ctx.Stream, nullptr, ctx.Image, 0, false, ctx.Progress, ctx.Params);
  JpegMetadataAfterRead(ctx.Params);
  if (ctx.Progress.Aborted()) return;
  const int32_t orientation = ctx.Params.ExifOrientation;
  JpegApplyOrientation(ctx.Image, ctx.Params);
  // Pixels decoded at full scale and not turned are the file's own: a writer that can keep
  // the JPEG datastream itself (JPEG XL's recompression) finds the file in the record.
  const bool turned = ctx.Params.ExifOrientation != orientation;
  if (wholeFile && !turned && ctx.Params.JpegScaleUsed == 1)
    ctx.Params.PixelsUntouched = ctx.Params.SetJpegSourceFile(ctx.FileName);
}

void PvSaveJPEG(TSaveContext& ctx) {
  // A JPEG datastream rebuilt from another file (a JPEG XL file's reconstruction data) whose
  // pixels nobody changed is written back byte for byte: that is the original JPEG file.
  if (ctx.Params.PixelsUntouched && !ctx.Params.JpegSource.Bytes.empty()) {
    const std::vector<uint8_t>& bytes = ctx.Params.JpegSource.Bytes;
    WriteStream(*ctx.Stream, bytes.data(), bytes.size(), ctx.Progress);
    return;
  }
  JpegMetadataBeforeWrite(ctx.Params);
  // JPEG has no transparency: transparent pixels show the background colour.
  TPvWorkingCopy composed = PvComposedOnBackground(ctx.Image, TColorToTPvRGB(ctx.Background));
  WriteJpegStream(*ctx.Stream, *composed, ctx.Params, ctx.Progress);
}

int32_t PvProbeJPEG(TStream& stream) {
  const int64_t at = stream.Position();
  const int64_t found = FindJpegStart(stream);
  return found < 0 ? -1 : static_cast<int32_t>(found - at);
}

namespace {
// A file that starts with the text "JFIF" and a zero byte: the component's stream form.
bool ProbeJfifText(TStream& stream, int64_t size) {
  uint8_t head[5];
  return size > 12 && PvSpells(head, PvPeek(stream, head, sizeof head), "JFIF");
}
bool ProbeJPEG(TStream& stream, int64_t) { return PvProbeJPEG(stream) >= 0; }
const TFormatProbe kJpegProbes[] = {{100, ProbeJfifText}, {1040, ProbeJPEG}};
const TSettingChoice kJpegDctMethods[] = {
    {"IntegerSlow", iojdIntegerSlow}, {"IntegerFast", iojdIntegerFast}, {"Float", iojdFloat}};
const TFormatSetting kJpegSettings[] = {
    {.Name = "JpegQuality", .Kind = skInt, .Min = 1, .Max = 100, .Default = 80,
     .Help = "quality of the JPEG files written", PV_SETTING_FIELD(JpegQuality)},
    {.Name = "JpegProgressive", .Kind = skBool, .Help = "write progressive JPEG files",
     PV_SETTING_FIELD(JpegProgressive)},
    {.Name = "JpegDCTMethod", .Kind = skChoice, .Default = iojdIntegerSlow,
     .Help = "the DCT of reading and writing", .Choices = kJpegDctMethods, .ChoicePrefix = "iojd",
     PV_SETTING_FIELD(JpegDCTMethod)},
    {.Name = "JpegSmoothing", .Kind = skInt, .Min = 0, .Max = 100,
     .Help = "smoothing of the picture before it is written", PV_SETTING_FIELD(JpegSmoothing)},
    {.Name = "JpegOptimalHuffman", .Kind = skBool, .Help = "Huffman tables made for each file",
     PV_SETTING_FIELD(JpegOptimalHuffman)},
};
const TFormatKind kJpegKinds[] = {
    {.Id = ftJPEG, .Description = "JPEG Bitmap", .Extensions = "jpg;jpeg;jpe", .Targets = "jpg;jpeg;jpe",
     .Load = PvLoadJPEG, .Save = PvSaveJPEG, .Probes = kJpegProbes, .FuzzName = "jpeg",
     .DialogPages = 4, .Flags = fkCarriesOrientation},
};
}  // namespace

const TFormatRecord PvJpegFormat = {.Name = "jpeg", .Kinds = kJpegKinds, .Settings = kJpegSettings};

namespace {

// The stream header of the component's stream operations: "JFIF", four zero bytes and the
// length of the JPEG data that follows (32-bit little-endian).
constexpr size_t kStreamHeaderSize = 12;

// Reads the stream header when present, then the JPEG data, and leaves the stream right
// after that data (the codec reads ahead).
void ReadJpegStreamRow(TLoadContext& ctx) {
  TStream& stream = ctx.Stream;
  const int64_t headerPos = stream.Position();
  uint8_t header[kStreamHeaderSize] = {};
  const size_t got = stream.Read(header, sizeof header);
  int64_t end = -1;
  if (got == sizeof header && std::memcmp(header, "JFIF", 5) == 0)
    end = headerPos + static_cast<int64_t>(kStreamHeaderSize) + GetLE32(header + 8);
  else
    stream.Seek(headerPos);
  ReadJpegStream(stream, nullptr, ctx.Image, 0, false, ctx.Progress, ctx.Params);
  JpegMetadataAfterRead(ctx.Params);
  if (!ctx.Progress.Aborted()) JpegApplyOrientation(ctx.Image, ctx.Params);
  if (end >= 0) stream.Seek(end);
}

// Writes the JPEG data, preceded by the stream header when Header is set.
template <bool Header>
void WriteJpegStreamRow(TSaveContext& ctx) {
  TStream& stream = *ctx.Stream;
  const int64_t headerPos = stream.Position();
  if (Header) {
    static const uint8_t kZeros[kStreamHeaderSize] = {};
    if (!WriteStream(stream, kZeros, sizeof kZeros, ctx.Progress)) return;
  }
  JpegMetadataBeforeWrite(ctx.Params);
  WriteJpegStream(stream, ctx.Image, ctx.Params, ctx.Progress);
  if (Header) {
    const int64_t end = stream.Position();
    uint8_t header[kStreamHeaderSize] = {'J', 'F', 'I', 'F'};
    PutLE32(header + 8, static_cast<uint32_t>(end - headerPos - static_cast<int64_t>(kStreamHeaderSize)));
    stream.Seek(headerPos);
    WriteStream(stream, header, sizeof header, ctx.Progress);
    stream.Seek(end);
  }
}

}  // namespace

void LoadFromStreamJpeg(TImageIO& io, TStream& stream) {
  io.LoadFromStreamWith(stream, ReadJpegStreamRow, ftJPEG);
}

void SaveToStreamJpeg(TImageIO& io, TStream& stream, bool streamHeaders) {
  io.SaveToStreamWith(stream, streamHeaders ? WriteJpegStreamRow<true> : WriteJpegStreamRow<false>);
}
