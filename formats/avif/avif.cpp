// AVIF through libavif. The decoder works on the whole file in memory: we read the stream
// into a buffer, let the decoder parse it, check the picture's size against what the data
// can fill before anything is decoded, then convert the decoded planes to blue-green-red
// rows. libavif reports failures through return values, so the glue is a job owning the
// codec objects (released by its destructor on every way out) and phases returning a
// status; exceptions of our stream never cross the codec.
#include "formats/avif/avif.h"

#include <avif/avif.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/jpeg/exif.h"
#include "imageio/bitmap.h"
#include "imageio/cores.h"
#include "imageio/formatrecord.h"
#include "imageio/imageio.h"
#include "imageio/limits.h"
#include "imageio/orientation.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/status.h"
#include "imageio/workcopy.h"

TAvifSettings AvifSettingsOf(const TIOParams& params) {
  TAvifSettings s;
  s.Quality = params.Settings.Int("AvifQuality");
  s.Speed = params.Settings.Int("AvifSpeed");
  s.Lossless = params.Settings.Bool("AvifLossless");
  s.ImageIndex = params.Settings.Int("AvifImageIndex");
  return s;
}

namespace {

// ------------------------------------------------------------------------------------
// Reading

struct TAvifDecoderHolder {
  avifDecoder* Decoder = avifDecoderCreate();
  TAvifDecoderHolder() = default;
  TAvifDecoderHolder(const TAvifDecoderHolder&) = delete;
  TAvifDecoderHolder& operator=(const TAvifDecoderHolder&) = delete;
  ~TAvifDecoderHolder() {
    if (Decoder) avifDecoderDestroy(Decoder);
  }
};

TPvStatus StatusOf(avifResult r) {
  switch (r) {
    case AVIF_RESULT_OK: return psOk;
    case AVIF_RESULT_TRUNCATED_DATA: return psTruncated;
    case AVIF_RESULT_NO_CODEC_AVAILABLE:
    case AVIF_RESULT_NOT_IMPLEMENTED: return psUnsupported;
    default: return psBadData;
  }
}

// The file's rotation and mirror as the EXIF orientation that turns the stored picture
// upright: the rotation (a quarter turn anticlockwise per step) comes first, then the
// mirror (mode 0 exchanges top and bottom, mode 1 left and right).
uint32_t OrientationOf(const avifImage& img) {
  static const uint32_t kRotate[4] = {1, 8, 3, 6};
  // [rotation][mode]: the mirror applied after the turn.
  static const uint32_t kMirrored[4][2] = {{4, 2}, {5, 7}, {2, 4}, {7, 5}};
  const bool rotate = (img.transformFlags & AVIF_TRANSFORM_IROT) != 0;
  const bool mirror = (img.transformFlags & AVIF_TRANSFORM_IMIR) != 0;
  const int angle = rotate ? (img.irot.angle & 3) : 0;
  if (mirror && img.imir.mode <= 1) return kMirrored[angle][img.imir.mode];
  return kRotate[angle];
}

// An EXIF orientation as the rotation and mirror that show the picture upright.
void SetOrientation(avifImage& img, int32_t orientation) {
  struct TTurn { uint8_t Angle; int8_t Mode; };  // Mode -1: no mirror
  static const TTurn kTurns[9] = {{0, -1}, {0, -1}, {0, 1}, {2, -1}, {0, 0},
                                  {1, 0},  {3, -1}, {1, 1}, {1, -1}};
  if (orientation < 2 || orientation > 8) return;
  const TTurn t = kTurns[orientation];
  if (t.Angle) {
    img.transformFlags |= AVIF_TRANSFORM_IROT;
    img.irot.angle = t.Angle;
  }
  if (t.Mode >= 0) {
    img.transformFlags |= AVIF_TRANSFORM_IMIR;
    img.imir.mode = static_cast<uint8_t>(t.Mode);
  }
}

// The part of the decoded picture the clean aperture keeps (the whole picture without one,
// or with one that does not fit the picture).
avifCropRect CropOf(const avifImage& img) {
  avifCropRect rect{0, 0, img.width, img.height};
  if (img.transformFlags & AVIF_TRANSFORM_CLAP) {
    avifCropRect clap{};
    avifDiagnostics diag{};
    if (avifCropRectConvertCleanApertureBox(&clap, &img.clap, img.width, img.height, img.yuvFormat,
                                            &diag) &&
        clap.width > 0 && clap.height > 0)
      rect = clap;
  }
  return rect;
}

struct TAvifReadJob {
  avifDecoder* Decoder = nullptr;
  TIOParams* Params = nullptr;
  int64_t DataBytes = 0;
  bool Grey = false;   // a monochrome picture
  bool Deep = false;   // more than 8 bits a sample
  bool Alpha = false;
};

// The decoder's limits from ours: a picture of more pixels than the data may fill is not
// even decoded.
void LimitPhase(TAvifReadJob& j) {
  const int64_t bytes = std::max(kPvSmallImageBytes, j.DataBytes * kPvMaxExpansion);
  const int64_t pixels = std::min<int64_t>(bytes / 4, AVIF_DEFAULT_IMAGE_SIZE_LIMIT);
  j.Decoder->imageSizeLimit = static_cast<uint32_t>(std::max<int64_t>(pixels, 1));
  j.Decoder->maxThreads = static_cast<int>(PvCoresAvailable());
  j.Decoder->strictFlags = AVIF_STRICT_DISABLED;
  j.Decoder->ignoreXMP = AVIF_TRUE;
}

// After the parse, and again for the frame decoded: the size check and the picture's facts.
TPvStatus HeaderPhase(TAvifReadJob& j) {
  const avifImage& img = *j.Decoder->image;
  int64_t bytes = 0;
  // The decoded rows (up to 16 bits a sample, 4 samples) are held while the image is filled.
  if (!PvImageBytes(img.width, img.height, 64, bytes) || !PvPlausibleImage(bytes, j.DataBytes))
    return psBadData;
  j.Grey = img.yuvFormat == AVIF_PIXEL_FORMAT_YUV400;
  j.Deep = img.depth > 8;
  j.Alpha = j.Decoder->alphaPresent != 0;
  TIOParams& p = *j.Params;
  const avifCropRect crop = CropOf(img);
  const bool swap = OrientationOf(img) >= 5;
  p.Width = static_cast<int32_t>(swap ? crop.height : crop.width);
  p.Height = static_cast<int32_t>(swap ? crop.width : crop.height);
  p.BitsPerSample = static_cast<int32_t>(img.depth);
  p.SamplesPerPixel = (j.Grey ? 1 : 3) + (j.Alpha ? 1 : 0);
  return psOk;
}

// The colour profile and EXIF data. The rotation and mirror of the file are what turns the
// picture upright, and are applied; an EXIF orientation only repeats them.
void MetadataPhase(TAvifReadJob& j) {
  const avifImage& img = *j.Decoder->image;
  TIOParams& p = *j.Params;
  if (img.icc.size > 0 && img.icc.size <= static_cast<size_t>(kPvMaxSideData))
    p.IccProfile.assign(img.icc.data, img.icc.data + img.icc.size);
  if (img.exif.size > 0 && ExifFromItem(img.exif.data, img.exif.size, p)) p.SetExifOrientation(1);
}

// The decoded frame into the image (and mask), cropped to the clean aperture.
TPvStatus RowsPhase(TAvifReadJob& j, TPvBitmap& image, std::unique_ptr<TPvMask>& mask) {
  const avifImage& img = *j.Decoder->image;
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, &img);
  rgb.depth = j.Grey && j.Deep ? 16 : 8;
  rgb.format = j.Alpha ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_BGR;
  const size_t channels = j.Alpha ? 4 : 3;
  const size_t sample = rgb.depth / 8;
  rgb.rowBytes = static_cast<uint32_t>(img.width * channels * sample);
  std::vector<uint8_t> pixels(static_cast<size_t>(rgb.rowBytes) * img.height);
  rgb.pixels = pixels.data();
  if (avifImageYUVToRGB(&img, &rgb) != AVIF_RESULT_OK) return psBadData;

  const avifCropRect crop = CropOf(img);
  const int32_t w = static_cast<int32_t>(crop.width), h = static_cast<int32_t>(crop.height);
  image.Allocate(w, h, j.Grey ? (j.Deep ? pv16g : pv8g) : pv24RGB);
  if (j.Alpha) {
    if (!mask) mask = std::make_unique<TPvMask>();
    mask->Allocate(w, h, 8);
    mask->Fill(255);
    mask->Full = false;
  }
  TPvAccessScope scope(image, iaWrite);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = pixels.data() + (crop.y + static_cast<size_t>(y)) * rgb.rowBytes +
                       crop.x * channels * sample;
    uint8_t* d = image.Scanline(y);
    if (j.Grey && j.Deep) {
      const uint16_t* s16 = reinterpret_cast<const uint16_t*>(s);
      for (int32_t x = 0; x < w; ++x) {
        const uint16_t v = s16[x * channels];  // blue = green = red
        d[2 * x] = static_cast<uint8_t>(v);
        d[2 * x + 1] = static_cast<uint8_t>(v >> 8);
      }
    } else if (j.Grey) {
      for (int32_t x = 0; x < w; ++x) d[x] = s[x * channels];
    } else if (!j.Alpha) {
      std::memcpy(d, s, static_cast<size_t>(w) * 3);
    } else {
      for (int32_t x = 0; x < w; ++x) std::memcpy(d + 3 * x, s + 4 * x, 3);
    }
    if (j.Alpha) {
      uint8_t* m = mask->Scanline(y);
      if (sample == 1) {
        for (int32_t x = 0; x < w; ++x) m[x] = s[4 * x + 3];
      } else {
        const uint16_t* s16 = reinterpret_cast<const uint16_t*>(s);
        for (int32_t x = 0; x < w; ++x) m[x] = static_cast<uint8_t>((s16[4 * x + 3] * 255u + 32767u) / 65535u);
      }
    }
  }
  return psOk;
}

TPvStatus ReadAvif(TStream& stream, TPvBitmap& image, TIOParams& params, const TAvifSettings& settings,
                   std::unique_ptr<TPvMask>& mask, bool paramsOnly, std::string& reason) {
  const std::vector<uint8_t> data = ReadRestOfStream(stream);
  TAvifDecoderHolder holder;
  if (!holder.Decoder) return psBadData;
  TAvifReadJob j;
  j.Decoder = holder.Decoder;
  j.Params = &params;
  j.DataBytes = static_cast<int64_t>(data.size());
  LimitPhase(j);
  avifResult r = avifDecoderSetIOMemory(j.Decoder, data.data(), data.size());
  if (r == AVIF_RESULT_OK) r = avifDecoderParse(j.Decoder);
  if (r != AVIF_RESULT_OK) {
    reason = avifResultToString(r);
    return StatusOf(r);
  }
  if (settings.ImageIndex < 0 || settings.ImageIndex >= j.Decoder->imageCount) {
    reason = "no image " + std::to_string(settings.ImageIndex) + " in the file";
    return psBadData;
  }
  if (const TPvStatus s = HeaderPhase(j); s != psOk) return s;
  MetadataPhase(j);
  if (paramsOnly) return psOk;
  r = avifDecoderNthImage(j.Decoder, static_cast<uint32_t>(settings.ImageIndex));
  if (r != AVIF_RESULT_OK) {
    reason = avifResultToString(r);
    return StatusOf(r);
  }
  // A frame of a sequence may differ from what the parse said.
  if (const TPvStatus s = HeaderPhase(j); s != psOk) return s;
  if (const TPvStatus s = RowsPhase(j, image, mask); s != psOk) return s;
  const uint32_t orientation = OrientationOf(*j.Decoder->image);
  if (orientation != 1) PvApplyOrientation(image, mask.get(), orientation);
  return psOk;
}

// ------------------------------------------------------------------------------------
// Writing

struct TAvifEncodeObjects {
  avifImage* Image = nullptr;
  avifEncoder* Encoder = nullptr;
  avifRWData Output = AVIF_DATA_EMPTY;
  TAvifEncodeObjects() = default;
  TAvifEncodeObjects(const TAvifEncodeObjects&) = delete;
  TAvifEncodeObjects& operator=(const TAvifEncodeObjects&) = delete;
  ~TAvifEncodeObjects() {
    avifRWDataFree(&Output);
    if (Encoder) avifEncoderDestroy(Encoder);
    if (Image) avifImageDestroy(Image);
  }
};

// Quality 0..100 to the encoder's quantizer 63..0.
int QuantizerOf(int32_t quality) {
  const int q = std::clamp(quality, 0, 100);
  return ((100 - q) * AVIF_QUANTIZER_WORST_QUALITY + 50) / 100;
}

TPvStatus WriteAvif(TStream& stream, TPvBitmap& source, const TPvMask* mask, TIOParams& params,
                    const TAvifSettings& settings, TProgressRec& progress) {
  TPvWorkingCopy work(source, pv24RGB);
  TPvBitmap& image = *work;
  const int32_t w = image.Width(), h = image.Height();
  if (w <= 0 || h <= 0) return psBadData;
  const bool alpha = mask && mask->Width == w && mask->Height == h;
  const bool lossless = settings.Lossless;
  // Fine detail keeps its colour at high qualities; below them half-size colour planes.
  const avifPixelFormat yuv =
      lossless || settings.Quality >= 90 ? AVIF_PIXEL_FORMAT_YUV444 : AVIF_PIXEL_FORMAT_YUV420;

  TAvifEncodeObjects o;
  o.Image = avifImageCreate(static_cast<uint32_t>(w), static_cast<uint32_t>(h), 8, yuv);
  o.Encoder = avifEncoderCreate();
  if (!o.Image || !o.Encoder) return psBadData;
  avifImage& img = *o.Image;
  img.yuvRange = AVIF_RANGE_FULL;
  img.colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
  img.transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
  // Lossless files store red, green and blue as they are.
  img.matrixCoefficients = lossless ? AVIF_MATRIX_COEFFICIENTS_IDENTITY : AVIF_MATRIX_COEFFICIENTS_BT601;

  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, &img);
  rgb.depth = 8;
  rgb.format = alpha ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_BGR;
  const size_t channels = alpha ? 4 : 3;
  rgb.rowBytes = static_cast<uint32_t>(static_cast<size_t>(w) * channels);
  std::vector<uint8_t> pixels(static_cast<size_t>(rgb.rowBytes) * h);
  rgb.pixels = pixels.data();
  {
    TPvAccessScope scope(image, iaRead);
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* s = image.Scanline(y);
      uint8_t* d = pixels.data() + static_cast<size_t>(y) * rgb.rowBytes;
      if (!alpha) {
        std::memcpy(d, s, static_cast<size_t>(w) * 3);
        continue;
      }
      const uint8_t* m = mask->Scanline(y);
      const bool bits = mask->BitsPerPixel == 1;
      for (int32_t x = 0; x < w; ++x) {
        std::memcpy(d + 4 * x, s + 3 * x, 3);
        d[4 * x + 3] = PvAlphaAt(m, bits, x);
      }
    }
  }
  if (avifImageRGBToYUV(&img, &rgb) != AVIF_RESULT_OK) return psBadData;
  pixels = {};

  if (!params.IccProfile.empty())
    avifImageSetProfileICC(&img, params.IccProfile.data(), params.IccProfile.size());
  const std::vector<uint8_t> exif = ExifToItem(params);
  if (!exif.empty()) avifImageSetMetadataExif(&img, exif.data(), exif.size());
  SetOrientation(img, params.ExifOrientation);

  avifEncoder& enc = *o.Encoder;
  enc.maxThreads = static_cast<int>(PvCoresAvailable());
  enc.speed = std::clamp(settings.Speed, 0, 10);
  const int q = lossless ? AVIF_QUANTIZER_LOSSLESS : QuantizerOf(settings.Quality);
  enc.minQuantizer = enc.maxQuantizer = q;
  // Alpha is kept exactly: edges of cut-outs show every step.
  enc.minQuantizerAlpha = enc.maxQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
  progress.Report(50);
  if (avifEncoderWrite(&enc, &img, &o.Output) != AVIF_RESULT_OK) return psBadData;
  if (!WriteStream(stream, o.Output.data, o.Output.size, progress)) return psBadData;
  progress.Report(100);
  return psOk;
}

}  // namespace

bool IsAvifStream(TStream& stream) {
  const int64_t pos = stream.Position();
  uint8_t head[256];  // the file-type box with its brands
  const size_t n = stream.Read(head, sizeof head);
  stream.Seek(pos);
  const avifROData data{head, n};
  return n >= 12 && avifPeekCompatibleFileType(&data);
}

void ReadAvifStream(TStream& stream, TPvBitmap& image, TIOParams& params,
                    const TAvifSettings& settings, std::unique_ptr<TPvMask>& mask,
                    bool paramsOnly, TProgressRec& progress, std::string* reason) {
  std::string why;
  const TPvStatus s = ReadAvif(stream, image, params, settings, mask, paramsOnly, why);
  if (reason) *reason = why;
  if (s == psOk) progress.Report(100);
  PvFinish(progress, s);
}

void WriteAvifStream(TStream& stream, TPvBitmap& image, const TPvMask* mask, TIOParams& params,
                     const TAvifSettings& settings, TProgressRec& progress) {
  PvFinish(progress, WriteAvif(stream, image, mask, params, settings, progress));
}

void PvLoadAVIF(TLoadContext& ctx) {
  ReadAvifStream(ctx.Stream, ctx.Image, ctx.Params, AvifSettingsOf(ctx.Params), ctx.Mask, false,
                 ctx.Progress, &ctx.FailReason);
}

void PvSaveAVIF(TSaveContext& ctx) {
  if (!ctx.Stream) return ctx.Progress.Abort();
  TPvMask alpha;
  const TPvMask* mask = PvAlphaForWriter(ctx.Mask.get(), ctx.Image, alpha);
  WriteAvifStream(*ctx.Stream, ctx.Image, mask, ctx.Params, AvifSettingsOf(ctx.Params),
                  ctx.Progress);
}

namespace {
bool ProbeAvif(TStream& stream, int64_t) { return IsAvifStream(stream); }
const TFormatProbe kAvifProbes[] = {{400, ProbeAvif}};
constexpr TAvifSettings kDefaults{};
const TFormatSetting kAvifSettings[] = {
    {.Name = "AvifQuality", .Kind = skInt, .Min = 0, .Max = 100, .Default = kDefaults.Quality,
     .Help = "quality of the AVIF files written (100: the finest quantizer, still lossy)"},
    {.Name = "AvifSpeed", .Kind = skInt, .Min = 0, .Max = 10, .Default = kDefaults.Speed,
     .Help = "AVIF encoder speed, 0 slowest and smallest .. 10 fastest"},
    {.Name = "AvifLossless", .Kind = skBool, .Default = kDefaults.Lossless ? 1.0 : 0.0,
     .Help = "write AVIF files losslessly (every pixel and alpha value kept)"},
    {.Name = "AvifImageIndex", .Kind = skInt, .Max = INT32_MAX, .Default = kDefaults.ImageIndex,
     .Help = "which frame of an AVIF sequence to read, from 0"},
};
const TFormatKind kAvifKinds[] = {
    {.Id = ftAVIF, .Description = "AV1 Image File Format", .Extensions = "avif", .Targets = "avif",
     .Load = PvLoadAVIF, .LoadFlags = lrMaskToAlpha, .Save = PvSaveAVIF, .SaveFlags = srAlphaMask,
     .Probes = kAvifProbes, .FuzzName = "avif", .Flags = fkCarriesOrientation},
};
}  // namespace

const TFormatRecord PvAvifFormat = {.Name = "avif", .Kinds = kAvifKinds, .MultiImage = true,
                                    .Settings = kAvifSettings};
