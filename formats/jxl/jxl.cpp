#include "formats/jxl/jxl.h"

#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/encode.h>
#include <jxl/encode_cxx.h>
#include <jxl/thread_parallel_runner.h>
#include <jxl/thread_parallel_runner_cxx.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "formats/jpeg/exif.h"
#include "colour/cms.h"
#include "imageio/bitmap.h"
#include "imageio/byteorder.h"
#include "imageio/formatrecord.h"
#include "imageio/formatsetting.h"
#include "imageio/imageio.h"
#include "imageio/limits.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/stream.h"
#include "imageio/workcopy.h"

// Glue around libjxl in the job-and-phases shape of formats/png/png.cpp. libjxl reports
// errors by status codes, so no phase needs a setjmp guard: a phase is a function of the job
// that drives the decoder or encoder through its events and returns a TPvStatus; the frame
// (ReadJxlStream, WriteJxlStream) owns the codec objects (libjxl's own unique_ptr holders),
// the buffers and the decisions between the phases; the entry points call PvFinish once.
// Every picture is coded by all cores through libjxl's thread-pool runner.

namespace {

constexpr size_t kSignatureBytes = 12;
constexpr uint8_t kJpegApp1 = 0xE1;
const char kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};

JxlThreadParallelRunnerPtr MakeRunner() {
  return JxlThreadParallelRunnerMake(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads());
}

}  // namespace

TJxlSettings JxlSettingsOf(const TIOParams& params) {
  TJxlSettings s;
  const double d = params.JxlDistance;
  s.Distance = std::isfinite(d) ? std::clamp(d, 0.1, 15.0) : 1.0;
  s.Lossless = params.JxlLossless;
  s.Effort = std::clamp(params.JxlEffort, 1, 9);
  s.JpegTranscode = params.JxlJpegTranscode;
  s.ImageIndex = std::max(params.JxlImageIndex, 0);
  return s;
}

bool IsJxlStream(TStream& stream) {
  const int64_t at = stream.Position();
  uint8_t head[kSignatureBytes] = {};
  const size_t got = stream.Read(head, sizeof head);
  stream.Seek(at);
  const JxlSignature sig = JxlSignatureCheck(head, got);
  return sig == JXL_SIG_CODESTREAM || sig == JXL_SIG_CONTAINER;
}

// ------------------------------------------------------------------------------------
// Reading

namespace {

struct TJxlReadJob {
  JxlDecoder* Dec = nullptr;
  TProgressRec* Progress = nullptr;
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  bool ParamsOnly = false;
  int32_t Index = 0;

  // From the basic info.
  JxlBasicInfo Info{};
  bool HaveInfo = false;
  // Decisions taken from it.
  TPvPixelFormat Format = pvnull;
  uint32_t Channels = 0;  // interleaved samples a pixel in Pixels
  bool Wide = false;      // 16-bit samples
  bool Alpha = false;
  std::vector<uint8_t>* Pixels = nullptr;  // the frame as libjxl writes it
  std::vector<uint8_t> Icc;                // target profile when the pixels are not sRGB

  // The picked frame's state.
  bool Picked = false;      // the picked frame's FULL_IMAGE arrived
  bool Buffered = false;    // an output buffer is set for it
  bool HasJpeg = false;     // the file holds JPEG reconstruction data

  // The Exif box.
  std::vector<uint8_t> Exif;
  bool InExif = false;
};

bool IsSrgb(const JxlColorEncoding& c) {
  return c.white_point == JXL_WHITE_POINT_D65 && c.transfer_function == JXL_TRANSFER_FUNCTION_SRGB &&
         (c.color_space == JXL_COLOR_SPACE_GRAY ||
          (c.color_space == JXL_COLOR_SPACE_RGB && c.primaries == JXL_PRIMARIES_SRGB));
}

// The basic info read: picks the pixel layout and checks the size before anything is
// allocated for it (libjxl itself allocates nothing large before the first frame).
TPvStatus TakeBasicInfo(TJxlReadJob& j) {
  if (JxlDecoderGetBasicInfo(j.Dec, &j.Info) != JXL_DEC_SUCCESS) return psBadData;
  j.HaveInfo = true;
  const JxlBasicInfo& b = j.Info;
  if (b.xsize == 0 || b.ysize == 0 || b.xsize > INT32_MAX || b.ysize > INT32_MAX) return psBadData;
  const bool grey = b.num_color_channels == 1;
  j.Alpha = b.alpha_bits > 0;
  // Deeper samples than 8 bits come as 16-bit ones (libjxl scales them, as djxl does for
  // its 16-bit PNG files).
  j.Wide = b.bits_per_sample > 8;
  j.Format = grey ? (j.Wide ? pv16g : pv8g) : (j.Wide ? pv48RGB : pv24RGB);
  j.Channels = (grey ? 1 : 3) + (j.Alpha ? 1 : 0);
  // The image, its mask and libjxl's interleaved frame: all must be plausible for the file.
  const int bits = PixelFormatBits(j.Format) + (j.Alpha ? 8 : 0);
  int64_t imageBytes = 0;
  if (!PvImageBytes(b.xsize, b.ysize, bits, imageBytes)) return psBadData;
  const int64_t frameBytes = static_cast<int64_t>(b.xsize) * b.ysize * j.Channels * (j.Wide ? 2 : 1);
  if (!PvPlausibleImage(imageBytes + frameBytes, static_cast<int64_t>(j.Size))) return psBadData;
  return psOk;
}

TPvStatus TakeColour(TJxlReadJob& j) {
  JxlColorEncoding enc{};
  if (JxlDecoderGetColorAsEncodedProfile(j.Dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &enc) ==
          JXL_DEC_SUCCESS &&
      IsSrgb(enc))
    return psOk;
  size_t size = 0;
  if (JxlDecoderGetICCProfileSize(j.Dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) !=
          JXL_DEC_SUCCESS ||
      size == 0 || size > static_cast<size_t>(kPvMaxSideData))
    return psOk;  // no profile to keep: the pixels are still decoded
  j.Icc.resize(size);
  if (JxlDecoderGetColorAsICCProfile(j.Dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, j.Icc.data(),
                                     size) != JXL_DEC_SUCCESS)
    j.Icc.clear();
  return psOk;
}

JxlPixelFormat FrameFormat(const TJxlReadJob& j) {
  // 16-bit samples come little-endian (pv16g rows hold them so; pv48RGB rows are filled
  // from them).
  return JxlPixelFormat{j.Channels, j.Wide ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                        JXL_LITTLE_ENDIAN, 0};
}

TPvStatus SetFrameBuffer(TJxlReadJob& j) {
  const JxlPixelFormat fmt = FrameFormat(j);
  size_t need = 0;
  if (JxlDecoderImageOutBufferSize(j.Dec, &fmt, &need) != JXL_DEC_SUCCESS) return psBadData;
  const size_t expect = static_cast<size_t>(j.Info.xsize) * j.Info.ysize * j.Channels * (j.Wide ? 2 : 1);
  if (need != expect) return psBadData;
  j.Pixels->assign(need, 0);
  if (JxlDecoderSetImageOutBuffer(j.Dec, &fmt, j.Pixels->data(), need) != JXL_DEC_SUCCESS)
    return psBadData;
  j.Buffered = true;
  return psOk;
}

// Grows the Exif box buffer when libjxl asks for more room (capped at kPvMaxSideData).
TPvStatus GrowExif(TJxlReadJob& j) {
  const size_t left = JxlDecoderReleaseBoxBuffer(j.Dec);
  const size_t used = j.Exif.size() - left;
  const size_t grown = std::max<size_t>(j.Exif.size() * 2, 4096);
  if (grown > static_cast<size_t>(kPvMaxSideData)) {
    j.Exif.clear();
    j.InExif = false;
    return psOk;  // an oversized box is dropped; the picture is still decoded
  }
  j.Exif.resize(grown);
  if (JxlDecoderSetBoxBuffer(j.Dec, j.Exif.data() + used, grown - used) != JXL_DEC_SUCCESS)
    return psBadData;
  return psOk;
}

void CloseExif(TJxlReadJob& j) {
  if (!j.InExif) return;
  const size_t left = JxlDecoderReleaseBoxBuffer(j.Dec);
  j.Exif.resize(j.Exif.size() - left);
  j.InExif = false;
}

// Drives the decoder through the whole file: basic info, colour, the picked frame's pixels,
// the frames after it (counted, not decoded) and the Exif box wherever it stands.
TPvStatus DecodePhase(TJxlReadJob& j) {
  int events = JXL_DEC_BASIC_INFO;
  if (!j.ParamsOnly)
    events |= JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE | JXL_DEC_BOX |
              JXL_DEC_JPEG_RECONSTRUCTION;
  if (JxlDecoderSubscribeEvents(j.Dec, events) != JXL_DEC_SUCCESS) return psBadData;
  JxlDecoderSetDecompressBoxes(j.Dec, JXL_TRUE);
  if (JxlDecoderSetInput(j.Dec, j.Data, j.Size) != JXL_DEC_SUCCESS) return psBadData;
  JxlDecoderCloseInput(j.Dec);
  for (;;) {
    const JxlDecoderStatus st = JxlDecoderProcessInput(j.Dec);
    TPvStatus s = psOk;
    switch (st) {
      case JXL_DEC_SUCCESS:
        CloseExif(j);
        return j.Picked ? psOk : psBadData;  // fewer frames than the index asks for
      case JXL_DEC_ERROR:
        if (j.Picked) return psOk;  // damage after the picked frame: keep it
        return psBadData;
      case JXL_DEC_NEED_MORE_INPUT:
        if (j.Picked) return psOk;
        if (j.Buffered) JxlDecoderFlushImage(j.Dec);
        return psTruncated;
      case JXL_DEC_BASIC_INFO:
        s = TakeBasicInfo(j);
        if (s != psOk || j.ParamsOnly) return s;
        if (j.Index > 0) {
          if (!j.Info.have_animation) return psBadData;
          JxlDecoderSkipFrames(j.Dec, static_cast<size_t>(j.Index));
        }
        break;
      case JXL_DEC_COLOR_ENCODING:
        s = TakeColour(j);
        break;
      case JXL_DEC_JPEG_RECONSTRUCTION:
        j.HasJpeg = true;
        break;
      case JXL_DEC_FRAME:
        // Frames after the picked one are not decoded (the boxes after them are still read).
        if (j.Picked && JxlDecoderSkipCurrentFrame(j.Dec) != JXL_DEC_SUCCESS) return psOk;
        break;
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
        s = SetFrameBuffer(j);
        break;
      case JXL_DEC_FULL_IMAGE:
        j.Picked = true;
        break;
      case JXL_DEC_BOX: {
        CloseExif(j);
        JxlBoxType type = {};
        if (JxlDecoderGetBoxType(j.Dec, type, JXL_TRUE) == JXL_DEC_SUCCESS &&
            std::memcmp(type, "Exif", 4) == 0 && j.Exif.empty()) {
          j.Exif.resize(4096);
          j.InExif = true;
          if (JxlDecoderSetBoxBuffer(j.Dec, j.Exif.data(), j.Exif.size()) != JXL_DEC_SUCCESS)
            return psBadData;
        }
        break;
      }
      case JXL_DEC_BOX_NEED_MORE_OUTPUT:
        if (j.InExif) s = GrowExif(j);
        break;
      default:
        return psBadData;
    }
    if (s != psOk) return s;
  }
}

// The frames of an animation, counted from their headers without decoding them; 0 when the
// file is damaged before its end.
int32_t CountFrames(const uint8_t* data, size_t size) {
  JxlDecoderPtr dec = JxlDecoderMake(nullptr);
  if (!dec || JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_FRAME) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec.get(), data, size) != JXL_DEC_SUCCESS)
    return 0;
  JxlDecoderCloseInput(dec.get());
  int32_t frames = 0;
  for (;;) {
    switch (JxlDecoderProcessInput(dec.get())) {
      case JXL_DEC_FRAME:
        if (frames == INT32_MAX) return 0;
        ++frames;
        break;
      case JXL_DEC_SUCCESS:
        return frames;
      default:
        return 0;
    }
  }
}

// The JPEG datastream rebuilt from the file's reconstruction data, in a decoder of its own
// (libjxl gives either the JPEG or the pixels in one pass). Empty when it cannot be rebuilt.
std::vector<uint8_t> RebuildJpeg(const uint8_t* data, size_t size, void* runner) {
  std::vector<uint8_t> jpeg;
  JxlDecoderPtr dec = JxlDecoderMake(nullptr);
  if (!dec || JxlDecoderSetParallelRunner(dec.get(), JxlThreadParallelRunner, runner) != JXL_DEC_SUCCESS ||
      JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_JPEG_RECONSTRUCTION | JXL_DEC_FULL_IMAGE) !=
          JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec.get(), data, size) != JXL_DEC_SUCCESS)
    return {};
  JxlDecoderCloseInput(dec.get());
  // A rebuilt JPEG is about as large as the file; far larger means damaged data.
  const size_t cap = std::min<size_t>(size * 4 + (1u << 20), static_cast<size_t>(INT32_MAX));
  size_t used = 0;
  for (;;) {
    switch (JxlDecoderProcessInput(dec.get())) {
      case JXL_DEC_JPEG_RECONSTRUCTION:
        jpeg.resize(std::min(cap, size + size / 2 + 65536));
        if (JxlDecoderSetJPEGBuffer(dec.get(), jpeg.data(), jpeg.size()) != JXL_DEC_SUCCESS) return {};
        break;
      case JXL_DEC_JPEG_NEED_MORE_OUTPUT: {
        used = jpeg.size() - JxlDecoderReleaseJPEGBuffer(dec.get());
        if (jpeg.size() >= cap) return {};
        jpeg.resize(std::min(cap, jpeg.size() * 2));
        if (JxlDecoderSetJPEGBuffer(dec.get(), jpeg.data() + used, jpeg.size() - used) != JXL_DEC_SUCCESS)
          return {};
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        used = jpeg.size() - JxlDecoderReleaseJPEGBuffer(dec.get());
        jpeg.resize(used);
        return jpeg;
      default:
        return {};
    }
  }
}

// The Exif box (a 4-byte offset to the TIFF header, then the TIFF structure) as the JPEG
// APP1 marker that carries the same structure, decoded into the EXIF group.
void TakeExif(const std::vector<uint8_t>& box, TIOParams& params) {
  if (box.size() < 4) return;
  const uint32_t skip = GetBE32(box.data());
  if (skip > box.size() - 4) return;
  const size_t tiff = box.size() - 4 - skip;
  if (tiff == 0 || tiff + sizeof kExifHeader > 65533) return;  // must fit one marker
  std::vector<uint8_t> app1(kExifHeader, kExifHeader + sizeof kExifHeader);
  app1.insert(app1.end(), box.begin() + 4 + skip, box.end());
  params.JpegMarkers.AddMarker(kJpegApp1, app1.data(), static_cast<int32_t>(app1.size()));
  ExifAfterJpegRead(params);
}

// The interleaved frame into the image rows and the mask.
void FillRows(const TJxlReadJob& j, const std::vector<uint8_t>& pixels, TPvBitmap& image,
              TPvMask* mask, TProgressRec& progress) {
  const auto w = static_cast<int32_t>(j.Info.xsize);
  const auto h = static_cast<int32_t>(j.Info.ysize);
  const size_t sampleBytes = j.Wide ? 2 : 1;
  const size_t stride = static_cast<size_t>(w) * j.Channels * sampleBytes;
  const uint32_t colours = j.Channels - (j.Alpha ? 1 : 0);
  progress.Scale = 100.0 / h;
  TPvAccessScope write(image, iaWrite);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* src = pixels.data() + stride * static_cast<size_t>(y);
    uint8_t* row = image.Scanline(y);
    uint8_t* m = mask ? mask->Scanline(y) : nullptr;
    if (j.Wide && colours == 3) {
      uint16_t* o = Samples48(row);
      for (int32_t x = 0; x < w; ++x, src += 2 * j.Channels, o += 3) {
        o[0] = GetLE16(src + 4);
        o[1] = GetLE16(src + 2);
        o[2] = GetLE16(src);
        if (m) m[x] = PvNarrow16(GetLE16(src + 6));
      }
    } else if (j.Wide) {
      for (int32_t x = 0; x < w; ++x, src += 2 * j.Channels) {
        row[2 * x] = src[0];
        row[2 * x + 1] = src[1];
        if (m) m[x] = static_cast<uint8_t>((GetLE16(src + 2) * 255u + 32767u) / 65535u);
      }
    } else if (colours == 1) {
      for (int32_t x = 0; x < w; ++x, src += j.Channels) {
        row[x] = src[0];
        if (m) m[x] = src[1];
      }
    } else {
      for (int32_t x = 0; x < w; ++x, src += j.Channels, row += 3) {
        row[0] = src[2];
        row[1] = src[1];
        row[2] = src[0];
        if (m) m[x] = src[3];
      }
    }
    progress.Step(y);
  }
}

TPvStatus ReadFrame(TStream& stream, int64_t dataLength, TPvBitmap& image, TIOParams& params,
                    bool paramsOnly, TProgressRec& progress, std::unique_ptr<TPvMask>* mask) {
  if (dataLength < 2) return psTruncated;
  // libjxl decodes from memory: the file is read whole (its size is what it is on disk).
  if (static_cast<uint64_t>(dataLength) > SIZE_MAX / 2) return psUnsupported;
  std::vector<uint8_t> data(static_cast<size_t>(dataLength));
  const size_t got = stream.Read(data.data(), data.size());
  data.resize(got);
  const JxlSignature sig = JxlSignatureCheck(data.data(), data.size());
  if (sig == JXL_SIG_NOT_ENOUGH_BYTES) return psTruncated;
  if (sig != JXL_SIG_CODESTREAM && sig != JXL_SIG_CONTAINER) return psBadData;

  const TJxlSettings settings = JxlSettingsOf(params);
  JxlThreadParallelRunnerPtr runner = MakeRunner();
  JxlDecoderPtr dec = JxlDecoderMake(nullptr);
  if (!dec || !runner ||
      JxlDecoderSetParallelRunner(dec.get(), JxlThreadParallelRunner, runner.get()) != JXL_DEC_SUCCESS)
    return psBadData;
  std::vector<uint8_t> pixels;
  TJxlReadJob j;
  j.Dec = dec.get();
  j.Progress = &progress;
  j.Data = data.data();
  j.Size = data.size();
  j.ParamsOnly = paramsOnly;
  j.Index = settings.ImageIndex;
  j.Pixels = &pixels;
  TPvStatus status = DecodePhase(j);
  if (!j.HaveInfo) return status == psOk ? psBadData : status;

  const auto w = static_cast<int32_t>(j.Info.xsize);
  const auto h = static_cast<int32_t>(j.Info.ysize);
  params.Width = w;
  params.Height = h;
  params.BitsPerSample = static_cast<int32_t>(j.Info.bits_per_sample);
  params.SamplesPerPixel = static_cast<int32_t>(j.Channels);
  params.SetDpiX(ScreenDpiX);
  params.SetDpiY(ScreenDpiY);
  params.FreeColorMap();
  if (paramsOnly || (status != psOk && !j.Buffered)) return status;

  params.JxlImageCount = j.Info.have_animation ? CountFrames(data.data(), data.size()) : 1;
  params.IccProfile = std::move(j.Icc);
  image.Allocate(w, h, j.Format);
  TPvMask* m = nullptr;
  if (j.Alpha && mask) {
    if (!*mask) *mask = std::make_unique<TPvMask>();
    m = mask->get();
    m->Allocate(w, h, 8);
    m->Full = false;
  }
  FillRows(j, pixels, image, m, progress);
  if (!j.Exif.empty()) TakeExif(j.Exif, params);
  // In JPEG XL the code stream's orientation rules and the EXIF tag is to be ignored; libjxl
  // has turned the picture upright by the former, so the tag must not turn it again.
  if (params.ExifOrientation > 1) params.SetExifOrientation(1);
  params.JxlHasJpegReconstruction = j.HasJpeg;
  if (status == psOk && j.HasJpeg && !j.Info.have_animation) {
    params.JpegSource.Bytes = RebuildJpeg(data.data(), data.size(), runner.get());
    params.PixelsUntouched = !params.JpegSource.Bytes.empty();
  }
  return status;
}

}  // namespace

TPvStatus ReadJxlStream(TStream& stream, int64_t dataLength, TPvBitmap& image, TIOParams& params,
                        bool paramsOnly, TProgressRec& progress, std::unique_ptr<TPvMask>* mask) {
  const TPvStatus s = ReadFrame(stream, dataLength, image, params, paramsOnly, progress, mask);
  progress.Report(100);
  return s;
}

// ------------------------------------------------------------------------------------
// Writing

namespace {

struct TJxlWriteJob {
  JxlEncoder* Enc = nullptr;
  JxlEncoderFrameSettings* Frame = nullptr;
  TStream* Stream = nullptr;
  TProgressRec* Progress = nullptr;
};

// Collects the encoder's output and writes it to the stream.
TPvStatus OutputPhase(TJxlWriteJob& j) {
  std::vector<uint8_t> out(1 << 16);
  for (;;) {
    uint8_t* next = out.data();
    size_t avail = out.size();
    const JxlEncoderStatus st = JxlEncoderProcessOutput(j.Enc, &next, &avail);
    const size_t n = out.size() - avail;
    if (n > 0 && !WriteStream(*j.Stream, out.data(), n, *j.Progress)) return psBadData;
    if (st == JXL_ENC_SUCCESS) return psOk;
    if (st != JXL_ENC_NEED_MORE_OUTPUT) return psBadData;
  }
}

// The EXIF group as an Exif box: 4 zero bytes (the TIFF header follows at once) and the TIFF
// structure of the APP1 marker the JPEG writer would write.
std::vector<uint8_t> ExifBox(TIOParams& params) {
  if (!params.ExifHasData) return {};
  ExifBeforeJpegWrite(params);
  const int32_t i = ExifMarkerIndex(params.JpegMarkers);
  if (i < 0) return {};
  const uint8_t* d = params.JpegMarkers.MarkerData(i);
  const auto len = static_cast<size_t>(params.JpegMarkers.MarkerLength(i));
  if (len <= sizeof kExifHeader) return {};
  std::vector<uint8_t> box(4, 0);
  box.insert(box.end(), d + sizeof kExifHeader, d + len);
  return box;
}

// The source JPEG's coefficients, losslessly, with what libjxl needs to rebuild the file.
TPvStatus TranscodePhase(TJxlWriteJob& j, const std::vector<uint8_t>& jpeg) {
  if (JxlEncoderStoreJPEGMetadata(j.Enc, JXL_TRUE) != JXL_ENC_SUCCESS) return psUnsupported;
  if (JxlEncoderAddJPEGFrame(j.Frame, jpeg.data(), jpeg.size()) != JXL_ENC_SUCCESS)
    return psUnsupported;
  JxlEncoderCloseInput(j.Enc);
  return psOk;
}

// The basic info, colour encoding and frame settings of a picture of bits-bit samples.
TPvStatus SetUpFrame(TJxlWriteJob& j, int32_t w, int32_t h, uint32_t bits, uint32_t colours, bool alpha,
                     TIOParams& params, const TJxlSettings& settings) {
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = static_cast<uint32_t>(w);
  info.ysize = static_cast<uint32_t>(h);
  info.bits_per_sample = bits;
  info.num_color_channels = colours;
  info.alpha_bits = alpha ? bits : 0;
  info.num_extra_channels = alpha ? 1 : 0;
  info.uses_original_profile = settings.Lossless ? JXL_TRUE : JXL_FALSE;
  if (params.ExifOrientation >= 1 && params.ExifOrientation <= 8)
    info.orientation = static_cast<JxlOrientation>(params.ExifOrientation);
  if (JxlEncoderSetBasicInfo(j.Enc, &info) != JXL_ENC_SUCCESS) return psBadData;
  // A CMYK source's profile described its inks, not these RGB or grey pixels.
  bool profiled = !params.IccProfile.empty() && CmsProfileSpace(params.IccProfile) != csCMYK &&
                  JxlEncoderSetICCProfile(j.Enc, params.IccProfile.data(), params.IccProfile.size()) ==
                      JXL_ENC_SUCCESS;
  if (!profiled) {
    // A profile libjxl cannot take: the pixels are written as sRGB.
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, colours == 1 ? JXL_TRUE : JXL_FALSE);
    if (JxlEncoderSetColorEncoding(j.Enc, &srgb) != JXL_ENC_SUCCESS) return psBadData;
  }
  if (settings.Lossless) {
    if (JxlEncoderSetFrameLossless(j.Frame, JXL_TRUE) != JXL_ENC_SUCCESS) return psBadData;
  } else if (JxlEncoderSetFrameDistance(j.Frame, static_cast<float>(settings.Distance)) !=
             JXL_ENC_SUCCESS) {
    return psBadData;
  }
  return psOk;
}

TPvStatus DeepPixelPhase(TJxlWriteJob& j, TPvBitmap& image, const TPvMask* mask, TIOParams& params,
                         const TJxlSettings& settings);
TPvStatus FinishFrame(TJxlWriteJob& j, TIOParams& params);

bool AllGrey(TPvBitmap& image) {
  if (image.PixelFormat() == pv1g) return true;
  TPvAccessScope read(image, iaRead);
  for (int32_t y = 0; y < image.Height(); ++y) {
    const uint8_t* p = image.Scanline(y);
    for (int32_t x = 0; x < image.Width(); ++x, p += 3)
      if (p[0] != p[1] || p[1] != p[2]) return false;
  }
  return true;
}

TPvStatus PixelPhase(TJxlWriteJob& j, TPvBitmap& image, const TPvMask* mask, TIOParams& params,
                     const TJxlSettings& settings) {
  const int32_t w = image.Width(), h = image.Height();
  const bool alpha = mask != nullptr && !mask->Full;  // an opaque picture gets no alpha channel
  // 16-bit colour is coded with 16-bit samples (alpha widened from 8 bits).
  if (image.PixelFormat() == pv48RGB) return DeepPixelPhase(j, image, mask, params, settings);
  // A grey picture is coded as one channel, unless a colour profile says what its RGB means.
  const bool grey = params.IccProfile.empty() && AllGrey(image);
  const uint32_t colours = grey ? 1 : 3;
  const uint32_t channels = colours + (alpha ? 1 : 0);

  if (const TPvStatus s = SetUpFrame(j, w, h, 8, colours, alpha, params, settings); s != psOk) return s;

  // The rows, interleaved as libjxl takes them (red, green, blue, alpha).
  const size_t stride = static_cast<size_t>(w) * channels;
  std::vector<uint8_t> buf(stride * static_cast<size_t>(h));
  const bool bilevel = image.PixelFormat() == pv1g;
  {
    TPvAccessScope read(image, iaRead);
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* src = image.Scanline(y);
      const uint8_t* m = alpha ? mask->Scanline(y) : nullptr;
      const bool bitMask = alpha && mask->BitsPerPixel == 1;
      uint8_t* d = buf.data() + stride * static_cast<size_t>(y);
      for (int32_t x = 0; x < w; ++x) {
        if (bilevel) {
          *d++ = (src[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        } else if (grey) {
          *d++ = src[3 * x];
        } else {
          *d++ = src[3 * x + 2];
          *d++ = src[3 * x + 1];
          *d++ = src[3 * x];
        }
        if (alpha) *d++ = bitMask ? ((m[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0) : m[x];
      }
    }
  }
  j.Progress->Report(30);
  const JxlPixelFormat fmt{channels, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  if (JxlEncoderAddImageFrame(j.Frame, &fmt, buf.data(), buf.size()) != JXL_ENC_SUCCESS)
    return psBadData;
  return FinishFrame(j, params);
}

TPvStatus DeepPixelPhase(TJxlWriteJob& j, TPvBitmap& image, const TPvMask* mask, TIOParams& params,
                         const TJxlSettings& settings) {
  const int32_t w = image.Width(), h = image.Height();
  const bool alpha = mask != nullptr && !mask->Full;  // an opaque picture gets no alpha channel
  const uint32_t channels = alpha ? 4 : 3;
  if (const TPvStatus s = SetUpFrame(j, w, h, 16, 3, alpha, params, settings); s != psOk) return s;
  const size_t stride = static_cast<size_t>(w) * channels;
  std::vector<uint16_t> buf(stride * static_cast<size_t>(h));
  {
    TPvAccessScope read(image, iaRead);
    for (int32_t y = 0; y < h; ++y) {
      const uint16_t* src = Samples48(image.Scanline(y));
      const uint8_t* m = alpha ? mask->Scanline(y) : nullptr;
      const bool bitMask = alpha && mask->BitsPerPixel == 1;
      uint16_t* d = buf.data() + stride * static_cast<size_t>(y);
      for (int32_t x = 0; x < w; ++x) {
        *d++ = src[3 * x + 2];
        *d++ = src[3 * x + 1];
        *d++ = src[3 * x];
        if (alpha) *d++ = PvWiden8(PvAlphaAt(m, bitMask, x));
      }
    }
  }
  j.Progress->Report(30);
  const JxlPixelFormat fmt{channels, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
  if (JxlEncoderAddImageFrame(j.Frame, &fmt, buf.data(), buf.size() * 2) != JXL_ENC_SUCCESS)
    return psBadData;
  return FinishFrame(j, params);
}

// The Exif box, after the frame, and the end of the input.
TPvStatus FinishFrame(TJxlWriteJob& j, TIOParams& params) {
  const std::vector<uint8_t> exif = ExifBox(params);
  if (!exif.empty()) {
    if (JxlEncoderUseBoxes(j.Enc) != JXL_ENC_SUCCESS ||
        JxlEncoderAddBox(j.Enc, "Exif", exif.data(), exif.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
      return psBadData;
  }
  JxlEncoderCloseInput(j.Enc);
  return psOk;
}

// One encoder, set up for the settings (effort, the thread pool).
JxlEncoderPtr MakeEncoder(const TJxlSettings& settings, void* runner, JxlEncoderFrameSettings*& frame) {
  JxlEncoderPtr enc = JxlEncoderMake(nullptr);
  if (!enc || JxlEncoderSetParallelRunner(enc.get(), JxlThreadParallelRunner, runner) != JXL_ENC_SUCCESS)
    return nullptr;
  frame = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  if (!frame || JxlEncoderFrameSettingsSetOption(frame, JXL_ENC_FRAME_SETTING_EFFORT, settings.Effort) !=
                    JXL_ENC_SUCCESS)
    return nullptr;
  return enc;
}

}  // namespace

TPvStatus WriteJxlStream(TStream& stream, TPvBitmap& image, const TPvMask* mask, TIOParams& params,
                         TProgressRec& progress) {
  const TJxlSettings settings = JxlSettingsOf(params);
  const TPvPixelFormat pf = image.PixelFormat();
  if ((pf != pv24RGB && pf != pv1g && pf != pv48RGB) || image.Width() <= 0 || image.Height() <= 0)
    return psUnsupported;
  if (mask && (mask->Width != image.Width() || mask->Height != image.Height())) mask = nullptr;
  JxlThreadParallelRunnerPtr runner = MakeRunner();
  if (!runner) return psBadData;
  TJxlWriteJob j;
  j.Stream = &stream;
  j.Progress = &progress;
  progress.Report(0);

  // An untouched JPEG source is recompressed losslessly; a JPEG libjxl cannot take
  // (CMYK, arithmetic coding, ...) falls back to the pixels.
  std::vector<uint8_t> jpeg;
  if (settings.JpegTranscode && !mask && params.ReadJpegSource(jpeg)) {
    JxlEncoderPtr enc = MakeEncoder(settings, runner.get(), j.Frame);
    if (!enc) return psBadData;
    j.Enc = enc.get();
    if (TranscodePhase(j, jpeg) == psOk) {
      const TPvStatus s = OutputPhase(j);
      progress.Report(100);
      return s;
    }
  }
  JxlEncoderPtr enc = MakeEncoder(settings, runner.get(), j.Frame);
  if (!enc) return psBadData;
  j.Enc = enc.get();
  TPvStatus s = PixelPhase(j, image, mask, params, settings);
  if (s == psOk) s = OutputPhase(j);
  progress.Report(100);
  return s;
}

// ------------------------------------------------------------------------------------
// Rows

void PvLoadJXL(TLoadContext& ctx) {
  PvFinish(ctx.Progress,
           ReadJxlStream(ctx.Stream, ctx.DataLength, ctx.Image, ctx.Params, false, ctx.Progress, &ctx.Mask));
}

void PvSaveJXL(TSaveContext& ctx) {
  if (!ctx.Stream) return ctx.Progress.Abort();
  TPvMask alpha;
  const TPvMask* mask = PvAlphaForWriter(ctx.Mask.get(), ctx.Image, alpha);
  PvFinish(ctx.Progress, WriteJxlStream(*ctx.Stream, ctx.Image, mask, ctx.Params, ctx.Progress));
}

bool PvProbeJXL(TStream& stream) { return IsJxlStream(stream); }

namespace {
bool ProbeJxl(TStream& stream, int64_t) { return IsJxlStream(stream); }
const TFormatProbe kJxlProbes[] = {{1070, ProbeJxl}};
const TFormatSetting kJxlSettings[] = {
    {.Name = "JxlDistance", .Kind = skReal, .Min = 0.1, .Max = 15, .Default = 1.0,
     .Help = "the visual distance of lossy JPEG XL files (1 is nearly lossless)", PV_SETTING_FIELD(JxlDistance)},
    {.Name = "JxlLossless", .Kind = skBool, .Help = "write lossless JPEG XL files", PV_SETTING_FIELD(JxlLossless)},
    {.Name = "JxlEffort", .Kind = skInt, .Min = 1, .Max = 9, .Default = 7,
     .Help = "JPEG XL encoder effort (slower is smaller)", PV_SETTING_FIELD(JxlEffort)},
    {.Name = "JxlJpegTranscode", .Kind = skBool, .Default = 1,
     .Help = "store an unchanged JPEG's own data losslessly, so it can be given back", PV_SETTING_FIELD(JxlJpegTranscode)},
    {.Name = "JxlImageIndex", .Kind = skInt, .Max = INT32_MAX,
     .Help = "which frame of a JPEG XL animation to read, from 0", PV_SETTING_FIELD(JxlImageIndex)},
};
const TFormatKind kJxlKinds[] = {
    {.Id = ftJXL, .Description = "JPEG XL", .Extensions = "jxl", .Targets = "jxl", .Load = PvLoadJXL,
     .LoadFlags = lrOpenedFirst | lrMaskToAlpha, .Save = PvSaveJXL, .SaveFlags = srAlphaMask | srHoldsProfile | srDeepRGB,
     .Probes = kJxlProbes, .FuzzName = "jxl", .Flags = fkCarriesOrientation},
};
}  // namespace

const TFormatRecord PvJxlFormat = {
    .Name = "jxl", .Kinds = kJxlKinds, .MultiImage = true, .Settings = kJxlSettings};
