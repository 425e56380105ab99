// HEIC through libheif. The library parses the whole file from memory; we pick the image,
// check its size against what the data can fill before anything is decoded, let the library
// decode it (with the file's crop, rotation and mirror) to interleaved red, green, blue
// (and alpha) samples, and turn those into blue-green-red rows. libheif reports failures
// through returned error records, so the glue is a job owning the library's objects
// (released by its destructor on every way out) and phases returning a status; exceptions of
// our stream raised inside the writer callback are parked and rethrown once the objects are
// gone.
#include "formats/heic/heic.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "formats/jpeg/exif.h"
#include "imageio/bitmap.h"
#include "imageio/cores.h"
#include "imageio/formatrecord.h"
#include "imageio/imageio.h"
#include "imageio/limits.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/status.h"
#include "imageio/workcopy.h"

THeicSettings HeicSettingsOf(const TIOParams& params) {
  THeicSettings s;
  s.Quality = params.Settings.Int("HeicQuality");
  s.ImageIndex = params.Settings.Int("HeicImageIndex");
  return s;
}

namespace {

struct THeifObjects {
  heif_context* Context = heif_context_alloc();
  heif_image_handle* Handle = nullptr;
  heif_image* Image = nullptr;
  heif_encoder* Encoder = nullptr;
  heif_decoding_options* Decoding = nullptr;
  heif_encoding_options* Encoding = nullptr;
  THeifObjects() = default;
  THeifObjects(const THeifObjects&) = delete;
  THeifObjects& operator=(const THeifObjects&) = delete;
  ~THeifObjects() {
    if (Encoding) heif_encoding_options_free(Encoding);
    if (Decoding) heif_decoding_options_free(Decoding);
    if (Encoder) heif_encoder_release(Encoder);
    if (Image) heif_image_release(Image);
    if (Handle) heif_image_handle_release(Handle);
    if (Context) heif_context_free(Context);
  }
};

TPvStatus StatusOf(const heif_error& e) {
  switch (e.code) {
    case heif_error_Ok: return psOk;
    case heif_error_Unsupported_filetype:
    case heif_error_Unsupported_feature:
    case heif_error_Decoder_plugin_error: return psUnsupported;
    default: return e.subcode == heif_suberror_End_of_data ? psTruncated : psBadData;
  }
}

// ------------------------------------------------------------------------------------
// Reading

// HEVC pictures are coded in whole blocks of up to 64 x 64 pixels.
constexpr int kCodedPadding = 64;

struct THeicReadJob {
  THeifObjects* Objects = nullptr;
  TIOParams* Params = nullptr;
  int64_t DataBytes = 0;
  bool Alpha = false;
  int Bits = 8;
  std::string* Reason = nullptr;
};

TPvStatus Failed(THeicReadJob& j, const heif_error& e) {
  if (j.Reason && e.message) *j.Reason = e.message;
  return StatusOf(e);
}

// The image the index names: 0 the primary image, then the other top-level images in the
// file's order.
TPvStatus PickPhase(THeicReadJob& j, int32_t index) {
  heif_context* ctx = j.Objects->Context;
  heif_item_id primary = 0;
  if (const heif_error e = heif_context_get_primary_image_ID(ctx, &primary); e.code) return Failed(j, e);
  heif_item_id id = primary;
  if (index != 0) {
    const int count = heif_context_get_number_of_top_level_images(ctx);
    std::vector<heif_item_id> ids(static_cast<size_t>(std::max(count, 0)));
    ids.resize(static_cast<size_t>(
        heif_context_get_list_of_top_level_image_IDs(ctx, ids.data(), static_cast<int>(ids.size()))));
    ids.erase(std::remove(ids.begin(), ids.end(), primary), ids.end());
    if (index < 0 || index > static_cast<int64_t>(ids.size())) {
      if (j.Reason) *j.Reason = "no image " + std::to_string(index) + " in the file";
      return psBadData;
    }
    id = ids[static_cast<size_t>(index - 1)];
  }
  if (const heif_error e = heif_context_get_image_handle(ctx, id, &j.Objects->Handle); e.code)
    return Failed(j, e);
  return psOk;
}

// The size check (the decoded samples, up to 16 bits each with alpha, are held while the
// image is filled) and the picture's facts.
TPvStatus HeaderPhase(THeicReadJob& j) {
  const heif_image_handle* h = j.Objects->Handle;
  const int w = heif_image_handle_get_width(h), ht = heif_image_handle_get_height(h);
  int64_t bytes = 0;
  if (!PvImageBytes(w, ht, 64, bytes) || !PvPlausibleImage(bytes, j.DataBytes)) return psBadData;
  j.Alpha = heif_image_handle_has_alpha_channel(h) != 0;
  j.Bits = heif_image_handle_get_luma_bits_per_pixel(h);
  if (j.Bits < 1 || j.Bits > 16) j.Bits = 8;
  TIOParams& p = *j.Params;
  p.Width = w;
  p.Height = ht;
  p.BitsPerSample = j.Bits;
  p.SamplesPerPixel = j.Alpha ? 4 : 3;
  return psOk;
}

// The colour profile and EXIF data. The file's rotation and mirror are what turns the
// picture upright, and are applied; an EXIF orientation only repeats them.
void MetadataPhase(THeicReadJob& j) {
  const heif_image_handle* h = j.Objects->Handle;
  TIOParams& p = *j.Params;
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(h);
  if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
    const size_t size = heif_image_handle_get_raw_color_profile_size(h);
    if (size > 0 && size <= static_cast<size_t>(kPvMaxSideData)) {
      std::vector<uint8_t> icc(size);
      if (heif_image_handle_get_raw_color_profile(h, icc.data()).code == heif_error_Ok)
        p.IccProfile = std::move(icc);
    }
  }
  heif_item_id exif = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(h, "Exif", &exif, 1) == 1) {
    const size_t size = heif_image_handle_get_metadata_size(h, exif);
    if (size > 0 && size <= static_cast<size_t>(kPvMaxSideData)) {
      std::vector<uint8_t> data(size);
      if (heif_image_handle_get_metadata(h, exif, data.data()).code == heif_error_Ok &&
          ExifFromItem(data.data(), data.size(), p))
        p.SetExifOrientation(1);
    }
  }
}

// Deep samples (little-endian, bits significant) to 8 bits, rounded to the nearest.
inline uint8_t To8(const uint8_t* s, uint32_t max) {
  const uint32_t v = std::min<uint32_t>(s[0] | (s[1] << 8), max);
  return static_cast<uint8_t>((v * 255 + max / 2) / max);
}

TPvStatus RowsPhase(THeicReadJob& j, TPvBitmap& image, std::unique_ptr<TPvMask>& mask) {
  THeifObjects& o = *j.Objects;
  const bool deep = j.Bits > 8;
  const heif_chroma chroma =
      deep ? (j.Alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
           : (j.Alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  o.Decoding = heif_decoding_options_alloc();
  if (const heif_error e = heif_decode_image(o.Handle, &o.Image, heif_colorspace_RGB, chroma, o.Decoding);
      e.code)
    return Failed(j, e);
  const int w = heif_image_get_width(o.Image, heif_channel_interleaved);
  const int h = heif_image_get_height(o.Image, heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(o.Image, heif_channel_interleaved, &stride);
  const int channels = j.Alpha ? 4 : 3;
  const int sample = deep ? 2 : 1;
  if (!plane || w <= 0 || h <= 0 || stride < w * channels * sample) return psBadData;
  // The decoded picture is what the header said, turned and cropped.
  int64_t bytes = 0;
  if (!PvImageBytes(w, h, 64, bytes) || !PvPlausibleImage(bytes, j.DataBytes)) return psBadData;
  const int range = deep ? heif_image_get_bits_per_pixel_range(o.Image, heif_channel_interleaved) : 8;
  const uint32_t max = (1u << std::clamp(range, 1, 16)) - 1;

  image.Allocate(w, h, pv24RGB);
  if (j.Alpha) {
    if (!mask) mask = std::make_unique<TPvMask>();
    mask->Allocate(w, h, 8);
    mask->Fill(255);
    mask->Full = false;
  }
  j.Params->Width = w;
  j.Params->Height = h;
  TPvAccessScope scope(image, iaWrite);
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = plane + static_cast<size_t>(y) * static_cast<size_t>(stride);
    uint8_t* d = image.Scanline(y);
    uint8_t* m = j.Alpha ? mask->Scanline(y) : nullptr;
    if (deep) {
      for (int x = 0; x < w; ++x, s += 2 * channels, d += 3) {
        d[0] = To8(s + 4, max);
        d[1] = To8(s + 2, max);
        d[2] = To8(s, max);
        if (m) m[x] = To8(s + 6, max);
      }
    } else {
      for (int x = 0; x < w; ++x, s += channels, d += 3) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        if (m) m[x] = s[3];
      }
    }
  }
  return psOk;
}

TPvStatus ReadHeic(TStream& stream, TPvBitmap& image, TIOParams& params, const THeicSettings& settings,
                   std::unique_ptr<TPvMask>& mask, bool paramsOnly, std::string& reason) {
  const std::vector<uint8_t> data = ReadRestOfStream(stream);
  THeifObjects objects;
  if (!objects.Context) return psBadData;
  THeicReadJob j;
  j.Objects = &objects;
  j.Params = &params;
  j.DataBytes = static_cast<int64_t>(data.size());
  j.Reason = &reason;
  heif_context_set_max_decoding_threads(objects.Context, static_cast<int>(PvCoresAvailable()));
  if (const heif_error e =
          heif_context_read_from_memory_without_copy(objects.Context, data.data(), data.size(), nullptr);
      e.code)
    return Failed(j, e);
  if (const TPvStatus s = PickPhase(j, settings.ImageIndex); s != psOk) return s;
  if (const TPvStatus s = HeaderPhase(j); s != psOk) return s;
  // Nothing the decoder makes for this image (a grid's canvas, its tiles, the alpha image)
  // may be larger than the image's own size, plus the padding of coded pictures to whole
  // blocks: a grid can claim a canvas far beyond what its size property says.
  heif_context_set_maximum_image_size_limit(
      objects.Context, std::max(j.Params->Width, j.Params->Height) + kCodedPadding);
  MetadataPhase(j);
  if (paramsOnly) return psOk;
  return RowsPhase(j, image, mask);
}

// ------------------------------------------------------------------------------------
// Writing

struct THeicSink {
  TStream* Stream = nullptr;
  TProgressRec* Progress = nullptr;
  std::exception_ptr Pending;
};

heif_error WriteSink(heif_context*, const void* data, size_t size, void* user) {
  auto& sink = *static_cast<THeicSink*>(user);
  bool ok = false;
  try {
    ok = WriteStream(*sink.Stream, data, size, *sink.Progress);
  } catch (...) {
    sink.Pending = std::current_exception();
  }
  if (ok) return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
  return heif_error{heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "Write error"};
}

TPvStatus WriteHeic(TStream& stream, TPvBitmap& source, const TPvMask* mask, TIOParams& params,
                    const THeicSettings& settings, TProgressRec& progress, std::exception_ptr& pending) {
  TPvWorkingCopy work(source, pv24RGB);
  TPvBitmap& image = *work;
  const int32_t w = image.Width(), h = image.Height();
  if (w <= 0 || h <= 0) return psBadData;
  const bool alpha = mask && mask->Width == w && mask->Height == h;

  THeifObjects o;
  if (!o.Context) return psBadData;
  if (heif_image_create(w, h, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &o.Image)
          .code ||
      heif_image_add_plane(o.Image, heif_channel_interleaved, w, h, 8).code)
    return psBadData;
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(o.Image, heif_channel_interleaved, &stride);
  if (!plane) return psBadData;
  {
    TPvAccessScope scope(image, iaRead);
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* s = image.Scanline(y);
      uint8_t* d = plane + static_cast<size_t>(y) * static_cast<size_t>(stride);
      const uint8_t* m = alpha ? mask->Scanline(y) : nullptr;
      const bool bits = alpha && mask->BitsPerPixel == 1;
      for (int32_t x = 0; x < w; ++x, s += 3) {
        *d++ = s[2];
        *d++ = s[1];
        *d++ = s[0];
        if (m) *d++ = PvAlphaAt(m, bits, x);
      }
    }
  }
  if (!params.IccProfile.empty())
    heif_image_set_raw_color_profile(o.Image, "prof", params.IccProfile.data(), params.IccProfile.size());

  if (heif_context_get_encoder_for_format(o.Context, heif_compression_HEVC, &o.Encoder).code)
    return psUnsupported;
  heif_encoder_set_lossy_quality(o.Encoder, std::clamp(settings.Quality, 0, 100));
  // One picture over at most the processors we may use.
  heif_encoder_set_parameter_string(o.Encoder, "x265:pools",
                                    std::to_string(PvCoresAvailable()).c_str());
  o.Encoding = heif_encoding_options_alloc();
  o.Encoding->save_alpha_channel = alpha ? 1 : 0;
  // The orientation travels as the file's rotation and mirror.
  if (params.ExifOrientation >= 2 && params.ExifOrientation <= 8)
    o.Encoding->image_orientation = static_cast<heif_orientation>(params.ExifOrientation);
  progress.Report(50);
  if (heif_context_encode_image(o.Context, o.Image, o.Encoder, o.Encoding, &o.Handle).code)
    return psBadData;
  const std::vector<uint8_t> exif = ExifToItem(params);
  if (!exif.empty() &&
      heif_context_add_exif_metadata(o.Context, o.Handle, exif.data(), static_cast<int>(exif.size())).code)
    return psBadData;
  THeicSink sink{&stream, &progress, nullptr};
  heif_writer writer{1, WriteSink};
  const heif_error e = heif_context_write(o.Context, &writer, &sink);
  pending = sink.Pending;
  if (e.code) return psBadData;
  progress.Report(100);
  return psOk;
}

}  // namespace

bool IsHeicStream(TStream& stream) {
  const int64_t pos = stream.Position();
  uint8_t head[256];  // the file-type box with its brands
  const int n = static_cast<int>(stream.Read(head, sizeof head));
  stream.Seek(pos);
  if (n < 12) return false;
  // libheif answers 1 for a listed brand, 0 for one not listed and a negative value when the
  // bytes are no file-type box at all: only 1 counts.
  auto has = [&](const char* brand) { return heif_has_compatible_brand(head, n, brand) == 1; };
  for (const char* brand : {"heic", "heix", "heim", "heis", "hevc", "hevx"})
    if (has(brand)) return true;
  return has("mif1") && !has("avif") && !has("avis");
}

void ReadHeicStream(TStream& stream, TPvBitmap& image, TIOParams& params,
                    const THeicSettings& settings, std::unique_ptr<TPvMask>& mask,
                    bool paramsOnly, TProgressRec& progress, std::string* reason) {
  std::string why;
  const TPvStatus s = ReadHeic(stream, image, params, settings, mask, paramsOnly, why);
  if (reason) *reason = why;
  if (s == psOk) progress.Report(100);
  PvFinish(progress, s);
}

void WriteHeicStream(TStream& stream, TPvBitmap& image, const TPvMask* mask, TIOParams& params,
                     const THeicSettings& settings, TProgressRec& progress) {
  std::exception_ptr pending;
  const TPvStatus s = WriteHeic(stream, image, mask, params, settings, progress, pending);
  if (pending) std::rethrow_exception(pending);
  PvFinish(progress, s);
}

void PvLoadHEIC(TLoadContext& ctx) {
  ReadHeicStream(ctx.Stream, ctx.Image, ctx.Params, HeicSettingsOf(ctx.Params), ctx.Mask, false,
                 ctx.Progress, &ctx.FailReason);
}

void PvSaveHEIC(TSaveContext& ctx) {
  if (!ctx.Stream) return ctx.Progress.Abort();
  TPvMask alpha;
  const TPvMask* mask = PvAlphaForWriter(ctx.Mask.get(), ctx.Image, alpha);
  WriteHeicStream(*ctx.Stream, ctx.Image, mask, ctx.Params, HeicSettingsOf(ctx.Params),
                  ctx.Progress);
}

namespace {
bool ProbeHeic(TStream& stream, int64_t) { return IsHeicStream(stream); }
const TFormatProbe kHeicProbes[] = {{410, ProbeHeic}};
constexpr THeicSettings kDefaults{};
const TFormatSetting kHeicSettings[] = {
    {.Name = "HeicQuality", .Kind = skInt, .Min = 0, .Max = 100, .Default = kDefaults.Quality,
     .Help = "quality of the HEIC files written"},
    {.Name = "HeicImageIndex", .Kind = skInt, .Max = INT32_MAX, .Default = kDefaults.ImageIndex,
     .Help = "which image of a HEIC file to read: 0 the primary image, then the others in order"},
};
const TFormatKind kHeicKinds[] = {
    {.Id = ftHEIC, .Description = "High Efficiency Image File Format", .Extensions = "heic;heif",
     .Targets = "heic", .Load = PvLoadHEIC, .LoadFlags = lrMaskToAlpha, .Save = PvSaveHEIC,
     .SaveFlags = srAlphaMask, .Probes = kHeicProbes, .FuzzName = "heic", .Flags = fkCarriesOrientation},
};
}  // namespace

const TFormatRecord PvHeicFormat = {.Name = "heic", .Kinds = kHeicKinds, .MultiImage = true,
                                    .Settings = kHeicSettings};
