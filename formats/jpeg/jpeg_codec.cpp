// The glue between our streams, images and parameter record and the JPEG codec library:
// error, source and destination managers, and the read and write sequences.
//
// Errors: the codec reports a fatal error by calling error_exit, which must not return.
// Ours records nothing but the abort flag and longjmps back to the setjmp in JpegTry.
// Everything between that setjmp and the codec (JpegTry's own frame and the body it runs)
// holds only trivially destructible locals, so the jump skips no destructor; the objects
// that need cleaning up (codec object, buffers, image copies) live in the frames above
// JpegTry and are released there by ordinary scope exit.
#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

#include "colour/cms.h"
#include "colour/colorspace.h"
#include "formats/jpeg/jpeg.h"
#include "imageio/bitmap.h"
#include "imageio/limits.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/status.h"
#include "imageio/workcopy.h"

#ifndef JCS_EXTENSIONS
#error "the JPEG codec must accept blue-green-red rows (JCS_EXT_BGR)"
#endif

namespace {

constexpr size_t kJpegBufferSize = 65536;

// ---- Error manager ----

struct TJpegErrorMgr {
  jpeg_error_mgr pub;        // first: the codec sees only this part
  bool* AbortFlag;           // set on a fatal error; null = do not touch
  std::jmp_buf* Jump;        // where error_exit returns to (JpegTry)
};

void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<TJpegErrorMgr*>(cinfo->err);
  if (err->AbortFlag) *err->AbortFlag = true;
  if (!err->Jump) std::abort();  // every codec call that can fail runs inside JpegTry
  std::longjmp(*err->Jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int level) {
  if (level == -1) cinfo->err->num_warnings++;
}

void OutputMessage(j_common_ptr) {}

void FormatMessage(j_common_ptr, char* buffer) { buffer[0] = '\0'; }

void ResetErrorMgr(j_common_ptr cinfo) {
  cinfo->err->num_warnings = 0;
  cinfo->err->msg_code = 0;
}

void InitErrorMgr(TJpegErrorMgr& err, bool* abortFlag) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrorExit;
  err.pub.emit_message = EmitMessage;
  err.pub.output_message = OutputMessage;
  err.pub.format_message = FormatMessage;
  err.pub.reset_error_mgr = ResetErrorMgr;
  err.AbortFlag = abortFlag;
  err.Jump = nullptr;
}

// Runs body; returns false when the codec raised a fatal error inside it. Not inlined so
// that the jump buffer's frame is a frame of its own.
template <class F>
[[gnu::noinline]] bool JpegTry(TJpegErrorMgr& err, const F& body) {
  std::jmp_buf jump;
  std::jmp_buf* const outer = err.Jump;
  err.Jump = &jump;
  if (setjmp(jump) != 0) {
    err.Jump = outer;
    return false;
  }
  body();
  err.Jump = outer;
  return true;
}

// The codec's text for code, each printf conversion shown as "?".
std::string MessageFrom(const jpeg_error_mgr& err, int code) {
  if (code < 0 || code > err.last_jpeg_message || !err.jpeg_message_table ||
      !err.jpeg_message_table[code])
    return "Corrupted";
  std::string out;
  for (const char* p = err.jpeg_message_table[code]; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      ++p;
      continue;
    }
    ++p;
    while (*p && std::strchr("-+ #0", *p)) ++p;             // flags
    while (*p && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '*')) ++p;  // width
    if (*p == '.') {                                          // precision
      ++p;
      while (*p && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '*')) ++p;
    }
    while (*p && std::strchr("hlLqjzt", *p)) ++p;             // length
    out += '?';
    if (!*p) break;  // a lone '%' at the end
  }
  return out;
}

// ---- Source manager ----

struct TJpegSource {
  jpeg_source_mgr pub;  // first
  TStream* Stream;
  bool StartOfFile;
  bool* AbortFlag;
  JOCTET* Buffer;  // kJpegBufferSize bytes
};

void InitSource(j_decompress_ptr cinfo) {
  reinterpret_cast<TJpegSource*>(cinfo->src)->StartOfFile = true;
}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<TJpegSource*>(cinfo->src);
  size_t n = src->Stream->Read(src->Buffer, kJpegBufferSize);
  if (n == 0) {
    // Nothing at all: not a datastream. Otherwise the data just ends; an inserted EOI lets
    // the codec finish the image (it warns and fills what is missing).
    if (src->StartOfFile && src->AbortFlag) *src->AbortFlag = true;
    src->Buffer[0] = 0xFF;
    src->Buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->pub.next_input_byte = src->Buffer;
  src->pub.bytes_in_buffer = n;
  src->StartOfFile = false;
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* pub = cinfo->src;
  size_t n = static_cast<size_t>(count);
  while (n > pub->bytes_in_buffer) {
    n -= pub->bytes_in_buffer;
    FillInputBuffer(cinfo);
  }
  pub->next_input_byte += n;
  pub->bytes_in_buffer -= n;
}

void TermSource(j_decompress_ptr) {}

void PointSourceAt(TJpegSource& src, TStream& stream) {
  src.Stream = &stream;
  src.pub.bytes_in_buffer = 0;
  src.pub.next_input_byte = nullptr;
}

// ---- Destination manager ----

struct TJpegDest {
  jpeg_destination_mgr pub;  // first
  TStream* Stream;
  bool* AbortFlag;
  JOCTET* Buffer;  // kJpegBufferSize bytes
};

void InitDestination(j_compress_ptr cinfo) {
  auto* dst = reinterpret_cast<TJpegDest*>(cinfo->dest);
  dst->pub.next_output_byte = dst->Buffer;
  dst->pub.free_in_buffer = kJpegBufferSize;
}

void WriteOut(TJpegDest* dst, size_t n) {
  if (dst->Stream->Write(dst->Buffer, n) != n && dst->AbortFlag) *dst->AbortFlag = true;
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* dst = reinterpret_cast<TJpegDest*>(cinfo->dest);
  WriteOut(dst, kJpegBufferSize);
  dst->pub.next_output_byte = dst->Buffer;
  dst->pub.free_in_buffer = kJpegBufferSize;
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  auto* dst = reinterpret_cast<TJpegDest*>(cinfo->dest);
  size_t n = kJpegBufferSize - dst->pub.free_in_buffer;
  if (n > 0) WriteOut(dst, n);
}

// ---- Shared settings ----

void SetDctMethod(J_DCT_METHOD& m, TIOJpegDCTMethod v) {
  switch (v) {
    case iojdIntegerSlow: m = JDCT_ISLOW; break;
    case iojdIntegerFast: m = JDCT_IFAST; break;
    case iojdFloat: m = JDCT_FLOAT; break;
    default: break;  // the codec's default
  }
}

// A codec object with its error manager, its source or destination (Io) and that one's
// buffer; the codec object is destroyed when the read or write leaves its scope.
template <class TInfo, class TIo, auto Destroy>
struct TCodecObjects {
  TInfo cinfo{};
  TJpegErrorMgr err{};
  TIo Io{};
  std::unique_ptr<JOCTET[]> buffer;
  bool created = false;
  TCodecObjects() = default;
  TCodecObjects(const TCodecObjects&) = delete;
  TCodecObjects& operator=(const TCodecObjects&) = delete;
  ~TCodecObjects() {
    if (created) Destroy(&cinfo);
  }
};
using TDecoder = TCodecObjects<jpeg_decompress_struct, TJpegSource, &jpeg_destroy_decompress>;
using TEncoder = TCodecObjects<jpeg_compress_struct, TJpegDest, &jpeg_destroy_compress>;

// The markers the codec kept, in file order; a leading APP0 (the JFIF header, which the
// writer produces itself) is left out.
void CopySavedMarkers(j_decompress_ptr cinfo, TPvMarkerList& markers) {
  markers.Clear();
  bool first = true;
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
    if (!(first && m->marker == JPEG_APP0))
      markers.AddMarker(m->marker, m->data, static_cast<int32_t>(m->data_length));
    first = false;
  }
}

// ---- ICC profile in APP2 markers ----

// Each APP2 chunk: "ICC_PROFILE", a zero byte, its sequence number (from 1) and the number of
// chunks, then its part of the profile. A marker holds at most 65533 bytes after its length.
constexpr uint8_t kIccTag[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
constexpr size_t kIccChunkHeader = 14;
constexpr size_t kIccChunkData = 65533 - kIccChunkHeader;

bool IsIccMarker(int type, const uint8_t* data, size_t length) {
  return type == JPEG_APP0 + 2 && length >= kIccChunkHeader && std::memcmp(data, kIccTag, sizeof kIccTag) == 0;
}

// The profile from the saved markers, chunks joined in sequence order. Empty unless every
// chunk agrees on the count and each number from 1 to the count is there exactly once.
std::vector<uint8_t> IccFromMarkers(jpeg_saved_marker_ptr list) {
  std::vector<jpeg_saved_marker_ptr> chunks;
  int count = -1;
  for (jpeg_saved_marker_ptr m = list; m; m = m->next) {
    if (!IsIccMarker(m->marker, m->data, m->data_length)) continue;
    const int seq = m->data[12], n = m->data[13];
    if (n == 0 || seq == 0 || seq > n || (count >= 0 && n != count)) return {};
    if (count < 0) {
      count = n;
      chunks.assign(static_cast<size_t>(n), nullptr);
    }
    if (chunks[seq - 1]) return {};  // a sequence number twice
    chunks[seq - 1] = m;
  }
  std::vector<uint8_t> icc;
  for (jpeg_saved_marker_ptr m : chunks) {
    if (!m) return {};  // a chunk missing
    icc.insert(icc.end(), m->data + kIccChunkHeader, m->data + m->data_length);
  }
  return icc;
}

// Writes the profile as APP2 chunks (inside JpegTry: no locals with destructors).
void WriteIccMarkers(j_compress_ptr cinfo, const std::vector<uint8_t>& icc) {
  const size_t count = (icc.size() + kIccChunkData - 1) / kIccChunkData;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = i * kIccChunkData, n = std::min(kIccChunkData, icc.size() - at);
    jpeg_write_m_header(cinfo, JPEG_APP0 + 2, static_cast<unsigned>(kIccChunkHeader + n));
    for (uint8_t c : kIccTag) jpeg_write_m_byte(cinfo, c);
    jpeg_write_m_byte(cinfo, static_cast<int>(i + 1));
    jpeg_write_m_byte(cinfo, static_cast<int>(count));
    for (size_t k = 0; k < n; ++k) jpeg_write_m_byte(cinfo, icc[at + k]);
  }
}

}  // namespace

std::string JpegMessageText(int code) {
  jpeg_error_mgr err;
  jpeg_std_error(&err);
  return MessageFrom(err, code);
}

int64_t FindJpegStart(TStream& stream) {
  const int64_t p = stream.Position();
  uint8_t head[102];
  const size_t got = stream.Read(head, sizeof head);
  stream.Seek(p);
  for (size_t i = 0; i < 100 && i + 3 <= got; ++i)
    if (head[i] == 0xFF && head[i + 1] == 0xD8 && head[i + 2] == 0xFF)
      return p + static_cast<int64_t>(i);
  return -1;
}

void ReadJpegStream(TStream& stream, TStream* tables, TPvBitmap& image, unsigned options,
                    bool paramsOnly, TProgressRec& progress, TIOParams& params) {
  params.JpegWarningCount = 0;
  params.JpegWarningCode = 0;
  const int64_t start = FindJpegStart(stream);
  if (start < 0) return PvFinish(progress, psBadData);
  stream.Seek(start);
  const int64_t dataLength = stream.Size() - start;

  TDecoder d;
  jpeg_decompress_struct& cinfo = d.cinfo;
  // Set by the codec's error exit and by a source that is empty from its start; the outcome
  // reaches the abort flag once, at the end.
  bool codecFailed = false;
  InitErrorMgr(d.err, &codecFailed);
  cinfo.err = &d.err.pub;
  d.created = true;  // destroying a half-created object is safe: it checks its memory manager
  bool ok = JpegTry(d.err, [&] { jpeg_create_decompress(&cinfo); });
  d.buffer = std::make_unique<JOCTET[]>(kJpegBufferSize);
  d.Io.pub.init_source = InitSource;
  d.Io.pub.fill_input_buffer = FillInputBuffer;
  d.Io.pub.skip_input_data = SkipInputData;
  d.Io.pub.resync_to_restart = jpeg_resync_to_restart;
  d.Io.pub.term_source = TermSource;
  d.Io.AbortFlag = &codecFailed;
  d.Io.Buffer = d.buffer.get();
  PointSourceAt(d.Io, stream);
  if (ok) cinfo.src = &d.Io.pub;

  int tablesError = -1;
  std::vector<uint8_t> work;
  std::optional<TCmykToSrgb> inks;
  const TPvStatus status = [&]() -> TPvStatus {
    if (!ok || codecFailed) return psBadData;
    if (progress.Aborted()) return psOk;
    // Tables first (JPEG-compressed TIFF keeps them apart from the image data).
    if (tables && tables != &stream) {
      PointSourceAt(d.Io, *tables);
      if (!JpegTry(d.err, [&] { jpeg_read_header(&cinfo, FALSE); })) {
        tablesError = d.err.pub.msg_code;
        return psBadData;
      }
      PointSourceAt(d.Io, stream);
      if (codecFailed) return psBadData;
      if (progress.Aborted()) return psOk;
    }

    ok = JpegTry(d.err, [&] {
      jpeg_save_markers(&cinfo, JPEG_COM, 0xFFFF);
      for (int m = 0; m < 16; ++m) jpeg_save_markers(&cinfo, JPEG_APP0 + m, 0xFFFF);
      jpeg_read_header(&cinfo, TRUE);
    });
    if (!ok) return psBadData;
    params.IccProfile = IccFromMarkers(cinfo.marker_list);

    params.BitsPerSample = 8;
    int wantComponents = 3;
    // The file's colour space -> the record's, what the codec delivers and in how many
    // samples. Stored RGB is reordered to blue-green-red by the codec too; the ink spaces
    // arrive as CMYK for the row converter.
    struct TSpace {
      J_COLOR_SPACE File;
      TIOJpegColorSpace Ours;
      J_COLOR_SPACE Out;
      int Samples;
    };
    static const TSpace kSpaces[] = {
        {JCS_GRAYSCALE, iojcGrayScale, JCS_EXT_BGR, 1},
        {JCS_RGB, iojcRGB, JCS_EXT_BGR, 3},
        {JCS_YCbCr, iojcYCbCr, JCS_EXT_BGR, 3},
        {JCS_CMYK, iojcCMYK, JCS_CMYK, 4},
        {JCS_YCCK, iojcYCbCrK, JCS_CMYK, 4},
    };
    for (const TSpace& sp : kSpaces) {
      if (sp.File != cinfo.jpeg_color_space) continue;
      params.JpegColorSpace = sp.Ours;
      cinfo.out_color_space = sp.Out;
      params.SamplesPerPixel = sp.Samples;
      if (sp.Out == JCS_CMYK) wantComponents = 4;
    }
    if (options & kJpegKeepComponents) {
      cinfo.out_color_space = JCS_YCbCr;
      wantComponents = 3;
    }
    SetDctMethod(cinfo.dct_method, params.JpegDCTMethod);

    // JFIF density. Unit 0 gives only the pixels' aspect ratio, not a resolution: such
    // files, like those without a JFIF header, have none (0).
    const int unit = cinfo.saw_JFIF_marker ? cinfo.density_unit : 0;
    const int dx = cinfo.saw_JFIF_marker ? cinfo.X_density : 0;
    const int dy = cinfo.saw_JFIF_marker ? cinfo.Y_density : 0;
    if (unit == 0) {
      params.SetDpiX(0);
      params.SetDpiY(0);
    } else if (unit == 1) {
      params.SetDpiX(dx);
      params.SetDpiY(dy);
    } else if (unit == 2) {
      params.SetDpiX(static_cast<int32_t>(dx * 2.54));
      params.SetDpiY(static_cast<int32_t>(dy * 2.54));
    }

    params.FreeColorMap();
    params.JpegProgressive = cinfo.progressive_mode != 0;
    params.JpegFrameWidth = static_cast<int32_t>(cinfo.image_width);
    params.JpegFrameHeight = static_cast<int32_t>(cinfo.image_height);

    cinfo.scale_num = 1;
    switch (params.JpegScale) {
      case iojsAuto: {
        unsigned denom = 1;
        if (params.Width > 0 && params.Height > 0) {
          for (unsigned f : {8u, 4u, 2u, 1u}) {
            if (cinfo.image_width / f >= static_cast<unsigned>(params.Width) &&
                cinfo.image_height / f >= static_cast<unsigned>(params.Height)) {
              denom = f;
              break;
            }
          }
        }
        cinfo.scale_denom = denom;
        break;
      }
      case iojsFull: cinfo.scale_denom = 1; break;
      case iojsHalf: cinfo.scale_denom = 2; break;
      case iojsQuarter: cinfo.scale_denom = 4; break;
      case iojsEighth: cinfo.scale_denom = 8; break;
      default: break;  // the codec's default
    }
    params.JpegScaleUsed = static_cast<int32_t>(cinfo.scale_denom);

    // An image whose decoded size is far beyond what the data could describe is bad data.
    // Samples are counted as bytes of a row of all components (up to ten of them).
    if (!PvPlausibleImage(int64_t{cinfo.image_width} * cinfo.num_components, cinfo.image_height,
                          8, dataLength)) {
      return psBadData;
    }

    ok = JpegTry(d.err, [&] { jpeg_start_decompress(&cinfo); });
    if (!ok) return psBadData;
    params.Width = static_cast<int32_t>(cinfo.output_width);
    params.Height = static_cast<int32_t>(cinfo.output_height);
    if (paramsOnly) return psOk;

    // Colour spaces we cannot show (two components, five or more) give rows of another
    // width than ours: refuse them instead of writing past a row.
    if (cinfo.output_components != wantComponents) return psUnsupported;
    const int32_t width = static_cast<int32_t>(cinfo.output_width);
    const int32_t height = static_cast<int32_t>(cinfo.output_height);
    image.Allocate(width, height, pv24RGB);
    const bool cmyk = wantComponents == 4;
    if (cmyk) {
      work.resize(static_cast<size_t>(width) * 4);
      inks.emplace(params.IccProfile);  // CMYK becomes sRGB through the picture's profile
    }
    uint8_t* const workRow = work.data();
    progress.Scale = 100.0 / height;
    progress.Current = 0;

    ok = JpegTry(d.err, [&] {
      while (cinfo.output_scanline < cinfo.output_height) {
        uint8_t* row = image.Scanline(static_cast<int32_t>(cinfo.output_scanline));
        JSAMPROW target = cmyk ? workRow : row;
        const JDIMENSION got = jpeg_read_scanlines(&cinfo, &target, 1);
        if (got == 0) break;
        if (cmyk) {
          // The row converter takes inverted inks.
          if (options & kJpegPlainInks)
            for (int32_t i = 0; i < width * 4; ++i) workRow[i] = static_cast<uint8_t>(255 - workRow[i]);
          inks->Row(workRow, row, width);
        }
        progress.Current += static_cast<int32_t>(got);
        progress.Step(progress.Current);
        if (progress.Aborted()) break;
      }
    });
    if (!ok) return psBadData;
    return cinfo.output_scanline < cinfo.output_height ? psTruncated : psOk;
  }();

  // Also after a failure: what was saved so far is kept.
  CopySavedMarkers(&cinfo, params.JpegMarkers);

  if (status == psOk && ok && tablesError < 0 && !paramsOnly && !progress.Aborted()) {
    d.err.AbortFlag = nullptr;  // a late error no longer fails the read
    JpegTry(d.err, [&] { jpeg_finish_decompress(&cinfo); });
  }
  if (d.err.pub.num_warnings > 0) {
    params.JpegWarningCount = static_cast<int32_t>(d.err.pub.num_warnings);
    params.JpegWarningCode = d.err.pub.msg_code;
  }
  PvFinish(progress, PvWorse(status, codecFailed ? psBadData : psOk));
  if (tablesError >= 0) {
    const std::string text = MessageFrom(d.err.pub, tablesError);
    throw EPvJpegException(tablesError, text);  // d's destructor releases the codec
  }
}

void WriteJpegStream(TStream& stream, TPvBitmap& image, TIOParams& params,
                     TProgressRec& progress) {
  // Rows go to the codec as pv24RGB; any other format is written from a converted copy.
  TPvWorkingCopy source(image, pv24RGB);
  const int32_t width = source->Width();
  const int32_t height = source->Height();
  if (width <= 0 || height <= 0) return progress.Refuse("the picture is empty");

  TEncoder e;
  jpeg_compress_struct& cinfo = e.cinfo;
  InitErrorMgr(e.err, progress.AbortedRef);
  cinfo.err = &e.err.pub;
  e.created = true;
  e.buffer = std::make_unique<JOCTET[]>(kJpegBufferSize);
  e.Io.pub.init_destination = InitDestination;
  e.Io.pub.empty_output_buffer = EmptyOutputBuffer;
  e.Io.pub.term_destination = TermDestination;
  e.Io.Stream = &stream;
  e.Io.AbortFlag = progress.AbortedRef;
  e.Io.Buffer = e.buffer.get();

  J_COLOR_SPACE space = JCS_RGB;
  bool cmyk = false;
  switch (params.JpegColorSpace) {
    case iojcGrayScale: space = JCS_GRAYSCALE; break;
    case iojcYCbCr: space = JCS_YCbCr; break;
    case iojcCMYK: space = JCS_CMYK; cmyk = true; break;
    case iojcYCbCrK: space = JCS_YCCK; cmyk = true; break;
    default: space = JCS_RGB; break;
  }
  std::vector<uint8_t> work(cmyk ? static_cast<size_t>(width) * 4 : 0);
  uint8_t* const workRow = work.data();
  // The profile goes along when it describes the colour space written; inks are made
  // through it.
  const TCmsSpace written = cmyk ? csCMYK : space == JCS_GRAYSCALE ? csGray : csRGB;
  const std::vector<uint8_t> noProfile;
  const std::vector<uint8_t>& icc =
      CmsProfileSpace(params.IccProfile) == written && params.IccProfile.size() <= 255 * kIccChunkData &&
              CmsProfileSound(params.IccProfile)
          ? params.IccProfile
          : noProfile;
  const TSrgbToCmyk toInks(icc);
  const int quality = params.JpegQuality;
  const int smoothing = params.JpegSmoothing < 0 ? 0 : params.JpegSmoothing > 100 ? 100
                                                                                   : params.JpegSmoothing;
  const int32_t dpiX = params.DpiX != 0 ? params.DpiX : ScreenDpiX;
  const int32_t dpiY = params.DpiY != 0 ? params.DpiY : ScreenDpiY;
  TPvMarkerList& markers = params.JpegMarkers;
  progress.Scale = 100.0 / height;
  progress.Current = 0;

  const bool ok = JpegTry(e.err, [&] {
    jpeg_create_compress(&cinfo);
    cinfo.dest = &e.Io.pub;
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = cmyk ? 4 : 3;
    cinfo.in_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, space);
    cinfo.density_unit = 1;
    cinfo.X_density = static_cast<UINT16>(dpiX);
    cinfo.Y_density = static_cast<UINT16>(dpiY);
    SetDctMethod(cinfo.dct_method, params.JpegDCTMethod);
    cinfo.optimize_coding = params.JpegOptimalHuffman ? TRUE : FALSE;
    cinfo.smoothing_factor = smoothing;
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (params.JpegProgressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    // The codec wrote its own JFIF or Adobe header; an Adobe marker from the list would be
    // a second, possibly contradicting one.
    // The record's profile takes the place of the source's profile chunks (after the other
    // markers when the source had none).
    bool iccWritten = icc.empty();
    for (int32_t i = 0; i < markers.Count(); ++i) {
      if (markers.MarkerType(i) == JPEG_APP0 + 14) continue;
      if (IsIccMarker(markers.MarkerType(i), markers.MarkerData(i), static_cast<size_t>(markers.MarkerLength(i)))) {
        if (!iccWritten) WriteIccMarkers(&cinfo, icc);
        iccWritten = true;
        continue;
      }
      jpeg_write_marker(&cinfo, markers.MarkerType(i), markers.MarkerData(i),
                        static_cast<unsigned>(markers.MarkerLength(i)));
    }
    if (!iccWritten) WriteIccMarkers(&cinfo, icc);
    while (cinfo.next_scanline < cinfo.image_height) {
      uint8_t* row = source->Scanline(static_cast<int32_t>(cinfo.next_scanline));
      JSAMPROW input = row;
      if (cmyk) {
        toInks.Row(row, workRow, width);
        input = workRow;
      }
      const JDIMENSION put = jpeg_write_scanlines(&cinfo, &input, 1);
      progress.Current += static_cast<int32_t>(put);
      progress.Step(progress.Current);
      if (put == 0 || progress.Aborted()) break;
    }
    if (!progress.Aborted() && cinfo.next_scanline >= cinfo.image_height)
      jpeg_finish_compress(&cinfo);
  });
  if (!ok) {
    progress.Abort();
    const int code = e.err.pub.msg_code;
    const std::string text = MessageFrom(e.err.pub, code);
    throw EPvJpegException(code, text);  // e's destructor releases the codec
  }
}
