#include "formats/webp/webp.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "formats/jpeg/exif.h"
#include "colour/cms.h"
#include "imageio/bitmap.h"
#include "imageio/byteorder.h"
#include "imageio/formatrecord.h"
#include "imageio/imageio.h"
#include "imageio/limits.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/status.h"
#include "imageio/stream.h"
#include "imageio/workcopy.h"

// libwebp reports errors by return values, so the glue needs no longjmp guard; it keeps the
// job-and-phases shape of the PNG glue otherwise: the frame (ReadWebpImage, WriteWebpImage)
// owns the codec objects through small holders, decides what to allocate between the
// codec's steps and returns a TPvStatus that the entry point turns into the abort flag once.
// Exceptions of our progress handler inside the encoder's callback are parked and rethrown
// once the codec objects are gone.

namespace {

constexpr int kMaxSide = 16383;  // the format's largest width and height
// Decoded bytes per byte of file that a reader may be asked to produce. WebP packs blank
// pictures far tighter than the codings of kPvMaxExpansion: a white 8000 x 8000 picture is
// 2.5 KB lossless (76000 decoded bytes of colour and alpha per byte) and 114 KB lossy (1700).
constexpr int64_t kWebpMaxExpansion = 100000;

// ------------------------------------------------------------------------------------
// Reading

// The file's bytes: the codec reads from memory. Cut is set when the file ends before the
// RIFF header's size says.
struct TWebpFile {
  std::vector<uint8_t> Bytes;
  bool Cut = false;
  WebPData Data() const { return WebPData{Bytes.data(), Bytes.size()}; }
};

TPvStatus ReadFileBytes(TStream& stream, TWebpFile& f) {
  const int64_t available = std::max<int64_t>(stream.Size() - stream.Position(), 0);
  uint8_t head[12];
  if (available < 12 || stream.Read(head, sizeof head) != sizeof head) return psBadData;
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0) return psBadData;
  // Bytes after the RIFF chunk are not the picture's; a chunk too short for "WEBP" and one
  // chunk header is no picture at all.
  const int64_t riff = int64_t{GetLE32(head + 4)} + 8;
  if (riff < 20) return psBadData;
  const int64_t length = std::min(riff, available);
  f.Cut = riff > available;
  f.Bytes.resize(static_cast<size_t>(length));
  std::memcpy(f.Bytes.data(), head, sizeof head);
  const size_t rest = f.Bytes.size() - sizeof head;
  const size_t got = stream.Read(f.Bytes.data() + sizeof head, rest);
  if (got < rest) {
    f.Bytes.resize(sizeof head + got);
    f.Cut = true;
  }
  return psOk;
}

struct TDemuxHolder {
  WebPDemuxer* Demux = nullptr;
  ~TDemuxHolder() { WebPDemuxDelete(Demux); }
};
struct TIDecHolder {
  WebPIDecoder* Dec = nullptr;
  ~TIDecHolder() { WebPIDelete(Dec); }
};
struct TAnimDecHolder {
  WebPAnimDecoder* Dec = nullptr;
  ~TAnimDecHolder() { WebPAnimDecoderDelete(Dec); }
};

bool GetChunk(const WebPDemuxer* demux, const char* id, std::vector<uint8_t>& out) {
  WebPChunkIterator it;
  if (!WebPDemuxGetChunk(demux, id, 1, &it)) return false;
  out.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
  WebPDemuxReleaseChunkIterator(&it);
  return true;
}

// The ICC profile, XMP packet and EXIF block (those the file holds whole).
void ReadMetadata(const WebPDemuxer* demux, TIOParams& params) {
  GetChunk(demux, "ICCP", params.IccProfile);
  GetChunk(demux, "XMP ", params.XmpPacket);
  std::vector<uint8_t> exif;
  if (GetChunk(demux, "EXIF", exif) && !exif.empty())
    ExifFromContainer(exif.data(), exif.size(), params);
}

// Rows of 4-byte blue-green-red-alpha pixels (stride bytes apart) into the image's rows and
// the mask. Returns true when some pixel is not opaque.
bool CopyBgraRows(const uint8_t* src, size_t stride, int32_t rows, TPvBitmap& image,
                  TPvMask& mask) {
  const int32_t w = image.Width();
  bool translucent = false;
  for (int32_t y = 0; y < rows; ++y, src += stride) {
    uint8_t* row = image.Scanline(y);
    uint8_t* m = mask.Scanline(y);
    const uint8_t* s = src;
    for (int32_t x = 0; x < w; ++x, s += 4, row += 3) {
      row[0] = s[0];
      row[1] = s[1];
      row[2] = s[2];
      m[x] = s[3];
      translucent |= s[3] != 255;
    }
  }
  return translucent;
}

// A still picture through the incremental decoder, which tells how many rows a file cut
// short still gave. Opaque pictures whose rows lie in memory one after the other (bottom
// row first, so a negative stride from the top row) are decoded straight into them; the
// others go through a buffer of the picture.
TPvStatus DecodeStill(const TWebpFile& f, TPvBitmap& image, TPvMask* mask, bool direct,
                      TProgressRec& progress) {
  const int32_t w = image.Width(), h = image.Height();
  WebPDecBuffer out;
  if (!WebPInitDecBuffer(&out)) return psBadData;
  const int bpp = mask ? 4 : 3;
  out.colorspace = mask ? MODE_BGRA : MODE_BGR;
  out.is_external_memory = 1;
  // Not cleared first: only the rows the codec wrote are copied out.
  std::unique_ptr<uint8_t[]> buffer;
  if (direct) {
    out.u.RGBA.rgba = image.Scanline(0);
    out.u.RGBA.stride = -image.RowLen();
    out.u.RGBA.size = static_cast<size_t>(image.RowLen()) * static_cast<size_t>(h);
  } else {
    out.u.RGBA.size = static_cast<size_t>(w) * bpp * static_cast<size_t>(h);
    buffer.reset(new uint8_t[out.u.RGBA.size]);
    out.u.RGBA.rgba = buffer.get();
    out.u.RGBA.stride = w * bpp;
  }
  TIDecHolder holder{WebPINewDecoder(&out)};
  if (!holder.Dec) return psBadData;
  progress.Report(0);
  const VP8StatusCode code = WebPIAppend(holder.Dec, f.Bytes.data(), f.Bytes.size());
  int rows = 0;
  WebPIDecGetRGB(holder.Dec, &rows, nullptr, nullptr, nullptr);
  rows = std::clamp(rows, 0, h);
  if (!direct) {
    const size_t stride = static_cast<size_t>(w) * bpp;
    if (mask) {
      mask->Full = !CopyBgraRows(buffer.get(), stride, rows, image, *mask);
    } else {
      for (int32_t y = 0; y < rows; ++y)
        std::memcpy(image.Scanline(y), buffer.get() + stride * y, static_cast<size_t>(w) * 3);
    }
  }
  progress.Scale = 100.0 / h;
  progress.Step(rows);
  if (code == VP8_STATUS_OK) return psOk;
  return code == VP8_STATUS_SUSPENDED ? psTruncated : psBadData;
}

// Frame `wanted` of an animation, as the canvas shows it once that frame is drawn: the
// codec composes each frame over the canvas the earlier ones left (their blending and
// disposal), starting from a transparent canvas.
TPvStatus DecodeFrame(const TWebpFile& f, int32_t wanted, TPvBitmap& image, TPvMask& mask,
                      TIOParams& params, TProgressRec& progress) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return psBadData;
  options.color_mode = MODE_BGRA;
  options.use_threads = 0;
  const WebPData data = f.Data();
  TAnimDecHolder holder{WebPAnimDecoderNew(&data, &options)};
  if (!holder.Dec) return psBadData;
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(holder.Dec, &info) ||
      info.canvas_width != static_cast<uint32_t>(image.Width()) ||
      info.canvas_height != static_cast<uint32_t>(image.Height()))
    return psBadData;
  progress.Scale = 100.0 / (static_cast<double>(wanted) + 1);
  params.LoopCount = static_cast<int32_t>(std::min<uint32_t>(info.loop_count, INT32_MAX));
  uint8_t* canvas = nullptr;
  int shownUntil = 0;  // the time the frame before ends, in milliseconds
  for (int32_t i = 0; i <= wanted; ++i) {
    int timestamp = 0;
    if (!WebPAnimDecoderHasMoreFrames(holder.Dec) ||
        !WebPAnimDecoderGetNext(holder.Dec, &canvas, &timestamp) || !canvas)
      return psBadData;
    // Each timestamp is the time its frame ends.
    params.FrameDelayMs = std::max(timestamp - shownUntil, 0);
    shownUntil = timestamp;
    progress.Step(i + 1);
    if (progress.Aborted()) return psBadData;
  }
  mask.Full = !CopyBgraRows(canvas, static_cast<size_t>(image.Width()) * 4, image.Height(), image,
                            mask);
  return psOk;
}

TPvStatus ReadWebpImage(TStream& stream, TPvBitmap& image, TIOParams& params,
                        std::unique_ptr<TPvMask>& mask, bool paramsOnly, TProgressRec& progress) {
  TWebpFile f;
  if (const TPvStatus s = ReadFileBytes(stream, f); s != psOk) return s;
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(f.Bytes.data(), f.Bytes.size(), &features) != VP8_STATUS_OK)
    return psBadData;
  // The demuxer reads the chunks the file holds whole; the canvas and the frame count are in
  // its header (an animation's first chunk).
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  const WebPData data = f.Data();
  TDemuxHolder demux{WebPDemuxPartial(&data, &state)};
  if (!demux.Demux || state < WEBP_DEMUX_PARSED_HEADER) return psBadData;
  const int64_t w = WebPDemuxGetI(demux.Demux, WEBP_FF_CANVAS_WIDTH);
  const int64_t h = WebPDemuxGetI(demux.Demux, WEBP_FF_CANVAS_HEIGHT);
  const bool animated = features.has_animation != 0;
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return psBadData;
  if (!animated && (w != features.width || h != features.height)) return psBadData;

  params.Width = static_cast<int32_t>(w);
  params.Height = static_cast<int32_t>(h);
  params.BitsPerSample = 8;
  params.SamplesPerPixel = features.has_alpha ? 4 : 3;
  params.FreeColorMap();
  params.SetDpiX(ScreenDpiX);
  params.SetDpiY(ScreenDpiY);
  params.WebpImageCount =
      animated ? static_cast<int32_t>(WebPDemuxGetI(demux.Demux, WEBP_FF_FRAME_COUNT)) : 1;
  ReadMetadata(demux.Demux, params);  // an EXIF resolution replaces the screen's
  if (paramsOnly) return psOk;

  // A file without the wanted frame is a failed load: the picture left by an earlier load
  // must not pass for this file's.
  const int32_t wanted = params.Settings.Int("WebpImageIndex");
  if (wanted < 0 || wanted >= params.WebpImageCount) return psBadData;
  // The animation decoder needs the whole file: nothing of a cut animation is decoded.
  if (animated && f.Cut) return psBadData;

  // The picture, its mask, and what decoding takes besides: the still decoder's buffer, or
  // the animation decoder's two canvases and one canvas drawn per frame up to the wanted one.
  const bool alpha = animated || features.has_alpha;
  int64_t imageBytes = 0;
  if (!PvImageBytes(w, h, 24, imageBytes)) return psBadData;
  const int64_t pixels = w * h;
  int64_t allocBytes = imageBytes + (alpha ? pixels : 0);
  int64_t work = allocBytes;
  if (animated) {
    allocBytes += 8 * pixels;
    work = std::max(allocBytes, 4 * pixels * (int64_t{wanted} + 1));
  } else {
    allocBytes += 4 * pixels;  // at most: not needed when the rows take the pixels directly
  }
  if (!PvPlausibleDecode(std::max(allocBytes, work), work,
                         static_cast<int64_t>(f.Bytes.size()), kWebpMaxExpansion))
    return psBadData;

  image.Allocate(params.Width, params.Height, pv24RGB);
  if (image.Width() != params.Width || image.Height() != params.Height) return psBadData;
  if (alpha) {
    if (!mask) mask = std::make_unique<TPvMask>();
    mask->Allocate(params.Width, params.Height, 8);
    mask->Fill(255);
  }
  TPvAccessScope access(image, iaWrite);
  if (animated) return DecodeFrame(f, wanted, image, *mask, params, progress);
  const bool direct = !alpha && image.Location() == pvMemory &&
                      (h == 1 || image.Scanline(0) - image.Scanline(1) == image.RowLen());
  return DecodeStill(f, image, alpha ? mask.get() : nullptr, direct, progress);
}

// ------------------------------------------------------------------------------------
// Writing

struct TWebpWriteJob {
  TProgressRec* Progress = nullptr;
  std::exception_ptr* Pending = nullptr;
};

int EncoderProgress(int percent, const WebPPicture* picture) {
  auto* job = static_cast<TWebpWriteJob*>(picture->user_data);
  try {
    job->Progress->Report(std::min(percent, 99));
  } catch (...) {
    *job->Pending = std::current_exception();
    return 0;
  }
  return job->Progress->Aborted() ? 0 : 1;
}

struct TPictureHolder {
  WebPPicture Picture;
  ~TPictureHolder() { WebPPictureFree(&Picture); }
};
struct TMemoryWriterHolder {
  WebPMemoryWriter Writer;
  ~TMemoryWriterHolder() { WebPMemoryWriterClear(&Writer); }
};
struct TMuxHolder {
  WebPMux* Mux = nullptr;
  WebPData Assembled{};
  ~TMuxHolder() {
    WebPDataClear(&Assembled);
    WebPMuxDelete(Mux);
  }
};

// The picture's rows as the encoder's 32-bit alpha-red-green-blue pixels.
void FillArgb(TPvBitmap& work, const TPvMask* mask, WebPPicture& picture) {
  const int32_t w = work.Width(), h = work.Height();
  TPvAccessScope access(work, iaRead);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = work.Scanline(y);
    uint32_t* d = picture.argb + static_cast<size_t>(y) * picture.argb_stride;
    const uint8_t* m = mask ? mask->Scanline(y) : nullptr;
    const bool bits = mask && mask->BitsPerPixel == 1;
    for (int32_t x = 0; x < w; ++x, s += 3) {
      const uint32_t a = !m ? 255u : bits ? (((m[x >> 3] >> (7 - (x & 7))) & 1) ? 255u : 0u) : m[x];
      d[x] = (a << 24) | (uint32_t{s[2]} << 16) | (uint32_t{s[1]} << 8) | s[0];
    }
  }
}

// The metadata chunks to add, by their four-character ids.
struct TWebpChunk {
  const char* Id;
  std::vector<uint8_t> Bytes;
};

std::vector<TWebpChunk> MetadataChunks(const TIOParams& params) {
  std::vector<TWebpChunk> chunks;
  // The pixels are RGB: a CMYK source's profile described its inks, not them.
  if (!params.IccProfile.empty() && CmsProfileSpace(params.IccProfile) != csCMYK) chunks.push_back({"ICCP", params.IccProfile});
  // The EXIF chunk holds the TIFF structure without the "Exif", 0, 0 of JPEG's marker.
  std::vector<uint8_t> exif = ExifApp1ToWrite(params);
  if (exif.size() > 6) {
    exif.erase(exif.begin(), exif.begin() + 6);
    chunks.push_back({"EXIF", std::move(exif)});
  }
  if (!params.XmpPacket.empty()) chunks.push_back({"XMP ", params.XmpPacket});
  return chunks;
}

// The encoder's configuration for the settings (false when libwebp refuses it). Lossless
// files keep the colour under transparent pixels too.
bool MakeConfig(const TWebpSettings& settings, WebPConfig& config) {
  if (!WebPConfigInit(&config)) return false;
  config.quality = static_cast<float>(std::clamp(settings.Quality, 1, 100));
  config.method = std::clamp(settings.Effort, 0, 6);
  config.lossless = settings.Lossless ? 1 : 0;
  config.exact = settings.Lossless ? 1 : 0;
  return WebPValidateConfig(&config) != 0;
}

// The encoder's picture of the image (as 8-bit colour) with alpha from mask when given;
// false when libwebp cannot set it up.
bool FillPicture(TPictureHolder& pic, TPvBitmap& image, const TPvMask* mask) {
  if (!WebPPictureInit(&pic.Picture)) return false;
  pic.Picture.use_argb = 1;
  pic.Picture.width = image.Width();
  pic.Picture.height = image.Height();
  if (!WebPPictureAlloc(&pic.Picture)) throw std::bad_alloc();
  TPvWorkingCopy copy(image, pv24RGB);
  FillArgb(*copy, mask, pic.Picture);
  return true;
}

TPvStatus WriteWebpImage(TStream& stream, TPvBitmap& image, TIOParams& params,
                         const TPvMask* mask, const TWebpSettings& settings,
                         TProgressRec& progress, std::exception_ptr& pending) {
  const int32_t w = image.Width(), h = image.Height();
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || image.PixelFormat() == pvnull)
    return psUnsupported;
  const bool alpha = mask && !mask->Full && mask->Width == w && mask->Height == h &&
                     (mask->BitsPerPixel == 1 || mask->BitsPerPixel == 8);

  WebPConfig config;
  if (!MakeConfig(settings, config)) return psBadData;

  TPictureHolder pic;
  if (!FillPicture(pic, image, alpha ? mask : nullptr)) return psBadData;

  TMemoryWriterHolder out;
  WebPMemoryWriterInit(&out.Writer);
  TWebpWriteJob job{&progress, &pending};
  pic.Picture.writer = WebPMemoryWrite;
  pic.Picture.custom_ptr = &out.Writer;
  pic.Picture.progress_hook = EncoderProgress;
  pic.Picture.user_data = &job;
  progress.Report(0);
  if (!WebPEncode(&config, &pic.Picture)) {
    if (pic.Picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY) throw std::bad_alloc();
    return psBadData;
  }

  const std::vector<TWebpChunk> chunks = MetadataChunks(params);
  if (chunks.empty()) {
    WriteStream(stream, out.Writer.mem, out.Writer.size, progress);
    return psOk;
  }
  TMuxHolder mux;
  const WebPData bitstream{out.Writer.mem, out.Writer.size};
  mux.Mux = WebPMuxCreate(&bitstream, 0);
  if (!mux.Mux) return psBadData;
  for (const TWebpChunk& c : chunks) {
    const WebPData d{c.Bytes.data(), c.Bytes.size()};
    if (WebPMuxSetChunk(mux.Mux, c.Id, &d, 0) != WEBP_MUX_OK) return psBadData;
  }
  if (WebPMuxAssemble(mux.Mux, &mux.Assembled) != WEBP_MUX_OK) return psBadData;
  WriteStream(stream, mux.Assembled.bytes, mux.Assembled.size, progress);
  return psOk;
}

struct TAnimEncHolder {
  WebPAnimEncoder* Enc = nullptr;
  WebPData Assembled{};
  ~TAnimEncHolder() {
    WebPDataClear(&Assembled);
    WebPAnimEncoderDelete(Enc);
  }
};

// An animation of every frame of a source: the canvas is the first frame's size, each
// frame shown for its FrameDelayMs, looping as the first frame's record says.
TPvStatus WriteWebpAnimation(TStream& stream, TPvImageSource& frames, TProgressRec& progress,
                             std::exception_ptr& pending) {
  const int32_t n = frames.Count();
  TAnimEncHolder enc;
  WebPConfig config;
  int timestamp = 0;
  int32_t w = 0, h = 0;
  for (int32_t i = 0; i < n; ++i) {
    TPvBitmap* image = nullptr;
    TIOParams* params = nullptr;
    std::string reason;
    if (!frames.Load(i, image, params, reason)) {
      progress.Refuse(reason);
      return psBadData;
    }
    if (i == 0) {
      w = image->Width();
      h = image->Height();
      if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return psUnsupported;
      const TWebpSettings settings = WebpSettings(*params);
      if (!MakeConfig(settings, config)) return psBadData;
      WebPAnimEncoderOptions options;
      if (!WebPAnimEncoderOptionsInit(&options)) return psBadData;
      // A source that says nothing of looping plays once.
      options.anim_params.loop_count = params->LoopCount < 0 ? 1 : std::min(params->LoopCount, 65535);
      options.allow_mixed = 0;
      enc.Enc = WebPAnimEncoderNew(w, h, &options);
      if (!enc.Enc) throw std::bad_alloc();
    }
    if (image->Width() != w || image->Height() != h) {
      progress.Refuse("the frames of a WebP animation must all have the size of the first");
      return psUnsupported;
    }
    TPvMask alpha;
    TPictureHolder pic;
    if (!FillPicture(pic, *image, PvAlphaForWriter(nullptr, *image, alpha))) return psBadData;
    if (!WebPAnimEncoderAdd(enc.Enc, &pic.Picture, timestamp, &config)) {
      if (pic.Picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY) throw std::bad_alloc();
      return psBadData;
    }
    // A frame shown for no time would vanish: every frame lasts at least a millisecond.
    timestamp += std::max(params->FrameDelayMs, 1);
    progress.Report(static_cast<int>((i + 1) * int64_t{99} / n));
    if (pending || progress.Aborted()) return psBadData;
  }
  if (!enc.Enc || !WebPAnimEncoderAdd(enc.Enc, nullptr, timestamp, nullptr) ||
      !WebPAnimEncoderAssemble(enc.Enc, &enc.Assembled))
    return psBadData;
  WriteStream(stream, enc.Assembled.bytes, enc.Assembled.size, progress);
  return psOk;
}

}  // namespace

TWebpSettings WebpSettings(const TIOParams& params) {
  TWebpSettings s;
  s.Quality = params.Settings.Int("WebpQuality");
  s.Lossless = params.Settings.Bool("WebpLossless");
  s.Effort = params.Settings.Int("WebpEffort");
  return s;
}

bool IsWebpStream(TStream& stream) {
  const int64_t start = stream.Position();
  uint8_t buf[12] = {};
  const size_t got = stream.Read(buf, sizeof buf);
  stream.Seek(start);
  return got == sizeof buf && std::memcmp(buf, "RIFF", 4) == 0 &&
         std::memcmp(buf + 8, "WEBP", 4) == 0;
}

void ReadWebpStream(TStream& stream, TPvBitmap& image, TIOParams& params,
                    std::unique_ptr<TPvMask>& mask, bool paramsOnly, TProgressRec& progress) {
  PvFinish(progress, ReadWebpImage(stream, image, params, mask, paramsOnly, progress));
}

void WriteWebpStream(TStream& stream, TPvBitmap& image, TIOParams& params, const TPvMask* mask,
                     const TWebpSettings& settings, TProgressRec& progress) {
  std::exception_ptr pending;
  const TPvStatus status = WriteWebpImage(stream, image, params, mask, settings, progress, pending);
  if (pending) std::rethrow_exception(pending);
  PvFinish(progress, status);
}

bool WebpDecodeSamples(const uint8_t* data, size_t size, int64_t width, int64_t minHeight,
                       int64_t maxHeight, int channels, std::vector<uint8_t>& out) {
  WebPBitstreamFeatures features;
  if ((channels != 3 && channels != 4) ||
      WebPGetFeatures(data, size, &features) != VP8_STATUS_OK || features.has_animation ||
      features.width != width || features.height < minHeight || features.height > maxHeight)
    return false;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return false;
  const size_t stride = static_cast<size_t>(width) * channels;
  out.assign(stride * static_cast<size_t>(features.height), 0);
  config.output.colorspace = channels == 4 ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.data();
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = out.size();
  const bool ok = WebPDecode(data, size, &config) == VP8_STATUS_OK;
  WebPFreeDecBuffer(&config.output);
  out.resize(stride * static_cast<size_t>(minHeight));
  return ok;
}

// ------------------------------------------------------------------------------------
// The I/O component's entry points.

void PvLoadWEBP(TLoadContext& ctx) {
  ReadWebpStream(ctx.Stream, ctx.Image, ctx.Params, ctx.Mask, false, ctx.Progress);
}

void PvSaveWEBP(TSaveContext& ctx) {
  if (!ctx.Stream) return ctx.Progress.Abort();
  // The alpha channel is the picture's: a frame that hands over no mask still gets it kept.
  if (!ctx.Mask && ctx.Image.HasAlphaChannel()) {
    ctx.Mask = std::make_unique<TPvMask>();
    ctx.Image.AlphaChannel()->CopyToTPvMask(*ctx.Mask);
  }
  WriteWebpStream(*ctx.Stream, ctx.Image, ctx.Params, ctx.Mask.get(), WebpSettings(ctx.Params),
                  ctx.Progress);
}

void PvSaveWEBPFrames(TSaveContext& ctx, TPvImageSource& frames) {
  std::exception_ptr pending;
  const TPvStatus status = WriteWebpAnimation(*ctx.Stream, frames, ctx.Progress, pending);
  if (pending) std::rethrow_exception(pending);
  PvFinish(ctx.Progress, status);
}

bool PvProbeWEBP(TStream& stream) { return IsWebpStream(stream); }

namespace {
bool ProbeWEBP(TStream& stream, int64_t size) { return size >= 20 && PvProbeWEBP(stream); }
const TFormatProbe kWebpProbes[] = {{800, ProbeWEBP}};
const TFormatSetting kWebpSettings[] = {
    {.Name = "WebpQuality", .Kind = skInt, .Min = 1, .Max = 100, .Default = 80,
     .Help = "quality of the lossy WebP files written"},
    {.Name = "WebpLossless", .Kind = skBool, .Default = 0,
     .Help = "write lossless WebP files (every pixel and alpha value kept)"},
    {.Name = "WebpEffort", .Kind = skInt, .Min = 0, .Max = 6, .Default = 4,
     .Help = "WebP encoder effort: 0 fastest, 6 smallest files"},
    {.Name = "WebpImageIndex", .Kind = skInt, .Min = 0, .Max = INT32_MAX, .Default = 0,
     .Help = "which frame of an animated WebP to read, from 0 (as shown at that frame)"},
};
const TFormatKind kWebpKinds[] = {
    {.Id = ftWEBP, .Description = "WebP", .Extensions = "webp", .Targets = "webp",
     .Load = PvLoadWEBP, .LoadFlags = lrMaskToAlpha, .Save = PvSaveWEBP, .SaveFlags = srAlphaMask | srHoldsProfile,
     .Probes = kWebpProbes, .FuzzName = "webp",
     .ImageCount = [](const TIOParams& p) { return p.WebpImageCount; },
     .SelectedImage = [](const TIOParams& p) { return p.Settings.Int("WebpImageIndex"); },
     .SelectImage = [](TIOParams& p, int32_t i) { p.Settings.Set("WebpImageIndex", i); },
     .SaveImages = PvSaveWEBPFrames},
};
}  // namespace

const TFormatRecord PvWebpFormat = {
    .Name = "webp", .Kinds = kWebpKinds, .MultiImage = true, .Settings = kWebpSettings};
