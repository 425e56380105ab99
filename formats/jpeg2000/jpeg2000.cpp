// The JPEG 2000 rows of the I/O component, its stream operations, and the encoder option
// string with its translation into what the encoder is asked to do.
#include "formats/jpeg2000/jpeg2000.h"

#include <charconv>
#include <cmath>
#include <sstream>

#include "imageio/formatrecord.h"
#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/progress.h"

std::string J2kOptionString(const TIOParams& params) {
  char rate[64];
  // to_chars writes no terminator, so r.ptr marks the end; general format with precision 15 drops
  // trailing zeros, so 1.0 becomes "1".
  const auto r = std::to_chars(rate, rate + sizeof rate, params.J2kRate,
                               std::chars_format::general, 15);
  std::string s = "rate=" + std::string(rate, r.ptr);
  if (params.J2kProgression == iojkLRCP) s += " prg=lrcp";
  else if (params.J2kProgression == iojkRLCP) s += " prg=rlcp";
  return s;
}

// Words are separated by whitespace and read in order, so a later word of the same kind overrides
// an earlier one; e.g. "rate=0,5 prg=rlcp" gives Rate 0.5, Progression 1 and Ratio() 2.
TJ2kEncoderOptions ParseJ2kOptions(const std::string& options) {
  TJ2kEncoderOptions o;
  std::istringstream words(options);
  std::string w;
  while (words >> w) {
    // rfind at position 0 is a prefix test.
    if (w.rfind("rate=", 0) == 0) {
      std::string v = w.substr(5);
      // from_chars accepts only a full stop, so a comma separator is turned into one first.
      for (char& c : v)
        if (c == ',') c = '.';
      double rate = 0;
      const auto r = std::from_chars(v.data(), v.data() + v.size(), rate);
      // A rate that is not a positive number leaves the image lossless.
      o.Rate = (r.ec == std::errc() && std::isfinite(rate) && rate > 0) ? rate : 1.0;
    } else if (w == "prg=lrcp") {
      o.Progression = 0;
    } else if (w == "prg=rlcp") {
      o.Progression = 1;
    }
  }
  return o;
}

// ------------------------------------------------------------------------------------
// The dispatcher's rows. Both loads read either form: the data says which it is.

void PvLoadJP2(TLoadContext& ctx) {
  // paramsOnly is false here, and the alpha component lands in ctx.Mask.
  ReadJ2kStream(ctx.Stream, ctx.Image, ctx.Params, false, ctx.Progress, &ctx.Mask);
}

void PvLoadJ2K(TLoadContext& ctx) {
  ReadJ2kStream(ctx.Stream, ctx.Image, ctx.Params, false, ctx.Progress, &ctx.Mask);
}

// The row alone picks the written form; the JP2 and J2K saves differ only in the format argument.
void PvSaveJP2(TSaveContext& ctx) {
  WriteJ2kStream(*ctx.Stream, ctx.Image, ctx.Params, j2kFormatJP2, ctx.Progress);
}

void PvSaveJ2K(TSaveContext& ctx) {
  WriteJ2kStream(*ctx.Stream, ctx.Image, ctx.Params, j2kFormatCodeStream, ctx.Progress);
}

namespace {
// Probes ignore the size argument and test only the stream's leading bytes.
bool ProbeJP2(TStream& stream, int64_t) { return IsJP2Stream(stream); }
bool ProbeJ2K(TStream& stream, int64_t) { return IsJ2kStream(stream); }
const TFormatProbe kJp2Probes[] = {{1050, ProbeJP2}};
const TFormatProbe kJ2kProbes[] = {{1060, ProbeJ2K}};
const TSettingChoice kJ2kProgressions[] = {{"LRCP", iojkLRCP}, {"RLCP", iojkRLCP}};
// J2kRate is limited to 0 to 1 with default 1, which the encoder treats as lossless.
const TFormatSetting kJ2kSettings[] = {
    {.Name = "J2kRate", .Kind = skReal, .Min = 0, .Max = 1, .Default = 1,
     .Help = "the fraction of the uncompressed size; 1 is lossless", PV_SETTING_FIELD(J2kRate)},
    {.Name = "J2kProgression", .Kind = skChoice, .Default = iojkLRCP, .Help = "the progression order",
     .Choices = kJ2kProgressions, .ChoicePrefix = "iojk", PV_SETTING_FIELD(J2kProgression)},
};
const TFormatKind kJ2kKinds[] = {
    {.Id = ftJP2, .Description = "JPEG2000", .Extensions = "jp2", .Targets = "jp2", .Load = PvLoadJP2,
     .LoadFlags = lrOpenedFirst | lrMaskToAlpha, .Save = PvSaveJP2, .SaveFlags = srCreateBeforeConvert | srHoldsProfile | srDeepRGB,
     .Probes = kJp2Probes, .FuzzName = "jp2", .DialogPages = 512},
    {.Id = ftJ2K, .Description = "JPEG2000 Code Stream", .Extensions = "j2k;jpc;j2c", .Targets = "j2k",
     .Load = PvLoadJ2K, .LoadFlags = lrOpenedFirst | lrMaskToAlpha, .Save = PvSaveJ2K,
     .SaveFlags = srCreateBeforeConvert | srDeepRGB, .Probes = kJ2kProbes, .FuzzName = "j2k", .CorpusFolder = "jp2",
     .DialogPages = 512},
};
}  // namespace

const TFormatRecord PvJpeg2000Format = {.Name = "jpeg2000", .Kinds = kJ2kKinds, .Settings = kJ2kSettings};

// ------------------------------------------------------------------------------------
// Stream operations

namespace {

// Ends every stream operation: progress 100 and the finish event, also when the stream
// raised.
struct TJ2kFinish {
  TImageIO& IO;
  // Runs when the operation's scope ends, so the finish work also happens on the early return for
  // a missing image and when the stream throws.
  ~TJ2kFinish() { IO.DoFinishWork(); }
};

void LoadFromStream(TImageIO& io, TStream& stream, int32_t fileType) {
  // The flag is cleared before the guard exists, so only this operation's failures are seen by
  // callers.
  io.Aborted = false;
  TJ2kFinish finish{io};
  TPvBitmap* image = io.Image();
  if (!image) return;
  io.Params.ResetParams();
  TProgressRec progress;
  io.FillProgress(progress);
  // The old alpha channel is removed before reading; the mask is copied only if the bitmap has an
  // alpha channel after the read.
  image->RemoveAlphaChannel();
  io.Params.FileName.clear();
  std::unique_ptr<TPvMask> mask;
  ReadJ2kStream(stream, *image, io.Params, false, progress, &mask);
  if (mask) {
    if (TPvBitmap* alpha = image->AlphaChannel()) alpha->CopyFromTPvMask(mask.get());
  }
  // Runs after the read so it uses the resolution taken from the file.
  if (io.AutoAdjustDPI) io.AdjustDpi();
  // Set after ResetParams and the read, so it names the form this call was asked to load.
  io.Params.FileType = fileType;
  if (IPvViewer* v = io.AttachedView()) {
    v->SetViewerDpi(io.Params.DpiX, io.Params.DpiY);
    v->UpdateViewer();
  }
}

void SaveToStream(TImageIO& io, TStream& stream, TJ2kCodecFormat format) {
  io.Aborted = false;
  TJ2kFinish finish{io};
  TPvBitmap* image = io.Image();
  if (!image) return;
  const TPvPixelFormat pf = image->PixelFormat();
  // Any pixel format other than pv24RGB or pv1g is converted in place, so the caller's image
  // changes before writing.
  if (pf != pv24RGB && pf != pv1g) image->SetPixelFormat(pv24RGB);
  TProgressRec progress;
  io.FillProgress(progress);
  WriteJ2kStream(stream, *image, io.Params, format, progress);
}

}  // namespace

void LoadFromStreamJP2(TImageIO& io, TStream& stream) { LoadFromStream(io, stream, ftJP2); }
void LoadFromStreamJ2K(TImageIO& io, TStream& stream) { LoadFromStream(io, stream, ftJ2K); }
// Both saves share one frame; only the codec form differs.
void SaveToStreamJP2(TImageIO& io, TStream& stream) { SaveToStream(io, stream, j2kFormatJP2); }
void SaveToStreamJ2K(TImageIO& io, TStream& stream) {
  SaveToStream(io, stream, j2kFormatCodeStream);
}
