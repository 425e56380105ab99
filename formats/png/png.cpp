#include "formats/png/png.h"
#include "formats/png/png_idat.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "colour/cms.h"
#include "colour/pixel.h"
#include "colour/quantizer.h"
#include "formats/jpeg/exif.h"
#include "imageio/formatrecord.h"
#include "imageio/bitmap.h"
#include "imageio/cores.h"
#include "imageio/imageio.h"
#include "imageio/limits.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/resolution.h"
#include "imageio/status.h"
#include "imageio/workcopy.h"

// PNG through the codec library, written as a job and its phases. This is the house model
// for glue around a C codec that reports errors by longjmp (or by callbacks that must not
// return), and the JPEG 2000 and metafile glue follow it:
//
// - The job (TPngReadJob, TPngWriteJob) is a struct of plain data: the codec's handles,
//   what the header said, the decisions taken from it, and pointers to the buffers and
//   images the rows go to. It owns nothing.
// - A phase is a small function of the job (ReadHeaderPhase, ReadRowsPhase, ...) that calls
//   into the codec. RunGuarded runs it behind setjmp: the codec's error callback never
//   returns into the codec but longjmps back there, so a phase and the callbacks keep only
//   plain data in their frames (nothing whose destructor a longjmp would skip).
// - The frame (ReadPngImage, WritePngStream) owns everything else: the codec objects (in a
//   holder whose destructor destroys them), buffers, the working copy, the quantizer. It
//   runs the phases in order and takes the decisions between them in ordinary C++: which
//   transformations to ask for, whether the size is plausible, what to allocate.
// - Exceptions raised by our stream inside a callback are parked in an exception_ptr of the
//   frame and rethrown once the codec objects are gone.
// - The frame returns a TPvStatus; the entry point (ReadPngStream) turns it into the abort
//   flag once with PvFinish. Neither the phases nor the callbacks touch that flag.

namespace {

const char kCreateError[] = "Error on creating PNG";

template <class TJob>
bool RunGuarded(png_structp png, void (*phase)(TJob&), TJob& job) {
  if (setjmp(png_jmpbuf(png))) return false;
  phase(job);
  return true;
}

void PngWarning(png_structp, png_const_charp) {}

// ------------------------------------------------------------------------------------
// Reading

// True on a machine that stores the low byte of a uint16_t first (PNG's samples are
// big-endian).
bool LittleEndianHost() {
  const uint16_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

struct TPngReadJob {
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  TStream* Stream = nullptr;
  std::exception_ptr* Pending = nullptr;
  TProgressRec* Progress = nullptr;

  // From IHDR.
  png_uint_32 Width = 0, Height = 0;
  int BitDepth = 0, ColorType = 0, Interlace = 0, Compression = 0, Filter = 0;

  // Decisions taken after IHDR.
  bool Bilevel = false;    // rows arrive as packed bits into a pv1g image
  bool Deep = false;       // 16-bit colour rows arrive as pv48RGB samples
  bool HasTrns = false;
  bool Composite = false;
  bool ExifTaken = false;
  bool HasFileBkgd = false;
  png_color_16 Bkgd{};
  uint8_t BitAlpha[2] = {255, 255};  // mask value for bit 0 and bit 1 of a bilevel image

  // After png_read_update_info.
  int Passes = 1;
  int Channels = 0;
  int OutDepth = 0;
  size_t RowBytes = 0;

  // Row loop.
  TPvBitmap* Image = nullptr;
  TPvMask* Mask = nullptr;  // null when no mask is made
  uint8_t* Work = nullptr;  // width x 4 bytes, for rows with alpha
};

// Our read callback: the whole request or an error. A short read must not hand libpng a
// partly stale buffer, so it ends the read like any other codec error.
void PngReadData(png_structp png, png_bytep data, size_t length) {
  auto* job = static_cast<TPngReadJob*>(png_get_io_ptr(png));
  size_t got = 0;
  bool thrown = false;
  try {
    got = job->Stream->Read(data, length);
  } catch (...) {
    *job->Pending = std::current_exception();
    thrown = true;
  }
  if (thrown) png_error(png, "Read error");
  if (got < length) {
    // The file is cut short: the rows decoded so far stay (the batch run converts them
    // when the header was whole, the rest of the picture black).
    if (job->Progress) job->Progress->NoteTruncated();
    std::memset(data + got, 0, length - got);
    png_error(png, "Unexpected end of file");
  }
}

void PngReadError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void ReadHeaderPhase(TPngReadJob& j) {
  png_read_info(j.Png, j.Info);
  png_get_IHDR(j.Png, j.Info, &j.Width, &j.Height, &j.BitDepth, &j.ColorType, &j.Interlace,
               &j.Compression, &j.Filter);
}

void ReadSetupPhase(TPngReadJob& j) {
  png_structp p = j.Png;
  if (j.Composite) {
    if (j.HasFileBkgd)
      png_set_background(p, &j.Bkgd, PNG_BACKGROUND_GAMMA_FILE, 1, 1.0);
    else
      png_set_background(p, &j.Bkgd, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
  }
  if (!j.Bilevel) {
    // Everything else arrives as 8-bit blue-green-red, plus alpha when the file has it.
    if (j.ColorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(p);
    if (j.ColorType == PNG_COLOR_TYPE_GRAY && j.BitDepth < 8) png_set_expand_gray_1_2_4_to_8(p);
    if (j.HasTrns) png_set_tRNS_to_alpha(p);
    if (j.Deep) {
      // 16-bit samples stay, in the machine's byte order.
      if (LittleEndianHost()) png_set_swap(p);
    } else if (j.BitDepth == 16) {
      png_set_strip_16(p);
    }
    if (j.BitDepth < 8) png_set_packing(p);
    if (j.ColorType == PNG_COLOR_TYPE_GRAY || j.ColorType == PNG_COLOR_TYPE_GRAY_ALPHA)
      png_set_gray_to_rgb(p);
    png_set_bgr(p);
  }
  j.Passes = png_set_interlace_handling(p);
  png_read_update_info(p, j.Info);
  j.Channels = png_get_channels(p, j.Info);
  j.OutDepth = png_get_bit_depth(p, j.Info);
  j.RowBytes = png_get_rowbytes(p, j.Info);
}

void ReadRowsPhase(TPngReadJob& j) {
  TProgressRec& progress = *j.Progress;
  const int32_t w = static_cast<int32_t>(j.Width);
  const int32_t h = static_cast<int32_t>(j.Height);
  const bool interlaced = j.Interlace != PNG_INTERLACE_NONE;
  const bool bitMask = j.Bilevel && j.Mask && j.HasTrns;
  for (int pass = 0; pass < j.Passes; ++pass) {
    for (int32_t y = 0; y < h; ++y) {
      if (j.Deep && j.Channels == 4) {
        // As below, with 16-bit samples; the mask takes the alpha rounded to 8 bits.
        uint8_t* m = j.Mask ? j.Mask->Scanline(y) : nullptr;
        uint16_t* row = Samples48(j.Image->Scanline(y));
        auto* wk = reinterpret_cast<uint16_t*>(j.Work);
        if (interlaced && pass > 0)
          for (int32_t x = 0; x < w; ++x) {
            std::memcpy(wk + 4 * x, row + 3 * x, 6);
            wk[4 * x + 3] = m ? PvWiden8(m[x]) : 65535;
          }
        png_read_row(j.Png, j.Work, nullptr);
        for (int32_t x = 0; x < w; ++x) std::memcpy(row + 3 * x, wk + 4 * x, 6);
        if (m)
          for (int32_t x = 0; x < w; ++x) m[x] = PvNarrow16(wk[4 * x + 3]);
      } else if (j.Channels == 4) {
        // Colour into the image row, alpha into the mask row. An interlaced pass only
        // carries some pixels: start from what earlier passes left, so the rest keep it.
        uint8_t* m = j.Mask ? j.Mask->Scanline(y) : nullptr;
        uint8_t* row = j.Image->Scanline(y);
        uint8_t* wk = j.Work;
        if (interlaced && pass > 0) {
          for (int32_t x = 0; x < w; ++x, wk += 4, row += 3) {
            wk[0] = row[0];
            wk[1] = row[1];
            wk[2] = row[2];
            wk[3] = m ? m[x] : 255;
          }
          row = j.Image->Scanline(y);
          wk = j.Work;
        }
        png_read_row(j.Png, j.Work, nullptr);
        for (int32_t x = 0; x < w; ++x, wk += 4, row += 3) {
          row[0] = wk[0];
          row[1] = wk[1];
          row[2] = wk[2];
        }
        if (m) {
          wk = j.Work + 3;
          for (int32_t x = 0; x < w; ++x, wk += 4) m[x] = *wk;
        }
      } else {
        // The codec writes (or, for an interlaced pass, merges) straight into the row.
        uint8_t* row = j.Image->Scanline(y);
        png_read_row(j.Png, row, nullptr);
        if (bitMask) {
          uint8_t* m = j.Mask->Scanline(y);
          for (int32_t x = 0; x < w; ++x) m[x] = j.BitAlpha[(row[x >> 3] >> (7 - (x & 7))) & 1];
        }
      }
      ++progress.Current;
      progress.Step(progress.Current);
      if (progress.Aborted()) return;
    }
  }
}

// Chunks after the image data land in the same info structure (an eXIf written late).
void ReadEndPhase(TPngReadJob& j) { png_read_end(j.Png, j.Info); }

// The eXIf chunk (a TIFF structure, as in a JPEG EXIF marker after its "Exif", 0, 0) into
// the EXIF group, kept whole so that every tag travels to the next file. Taken once.
void TakeExif(TPngReadJob& j, TIOParams& params) {
  png_uint_32 n = 0;
  png_bytep data = nullptr;
  if (j.ExifTaken || !(png_get_eXIf_1(j.Png, j.Info, &n, &data) & PNG_INFO_eXIf) || !data || n == 0) return;
  j.ExifTaken = true;
  ExifFromContainer(data, n, params);
}

// Owns the codec objects of one read.
struct TPngReadObjects {
  TPngReadJob& Job;
  ~TPngReadObjects() {
    if (Job.Png) png_destroy_read_struct(&Job.Png, Job.Info ? &Job.Info : nullptr, nullptr);
  }
};

bool IsBlackWhitePalette(png_structp png, png_infop info) {
  png_colorp pal = nullptr;
  int n = 0;
  if (png_get_PLTE(png, info, &pal, &n) != PNG_INFO_PLTE || n < 2) return false;
  return pal[0].red == 0 && pal[0].green == 0 && pal[0].blue == 0 && pal[1].red == 255 &&
         pal[1].green == 255 && pal[1].blue == 255;
}

TPvStatus ReadPngImage(TStream& stream, TPvBitmap& image, TIOParams& params, bool composite,
                       std::unique_ptr<TPvMask>& mask, bool paramsOnly, TProgressRec& progress,
                       std::exception_ptr& pending) {
  TPngReadJob j;
  j.Stream = &stream;
  j.Pending = &pending;
  j.Progress = &progress;
  j.Composite = composite;
  const int64_t available = std::max<int64_t>(stream.Size() - stream.Position(), 0);

  j.Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngReadError, PngWarning);
  if (!j.Png) return psBadData;
  TPngReadObjects objects{j};
  j.Info = png_create_info_struct(j.Png);
  if (!j.Info) return psBadData;
  png_set_read_fn(j.Png, &j, PngReadData);
  // Only IHDR, PLTE, tRNS, bKGD, pHYs, eXIf, iCCP and the image data matter here. The other
  // chunks are skipped unread, so a hostile length in a text chunk costs no allocation (eXIf
  // is bounded by the chunk allocation limit below; the profile inflates within it).
  static const png_byte kIgnored[] = "tEXt\0zTXt\0iTXt\0sPLT\0hIST\0tIME\0sCAL\0pCAL\0"
                                     "oFFs\0sBIT\0gAMA\0cHRM\0sRGB";
  png_set_keep_unknown_chunks(j.Png, PNG_HANDLE_CHUNK_NEVER, kIgnored,
                              static_cast<int>(sizeof kIgnored / 5));
  png_set_chunk_malloc_max(j.Png, 1 << 20);

  // A codec error: the data ended early or contradicts itself (the codec does not say
  // which), or our stream raised an exception, parked in pending.
  const TPvStatus failed = psBadData;

  if (!RunGuarded(j.Png, ReadHeaderPhase, j)) return failed;

  // 1-bit gray, and 1-bit palette whose palette is plain black and white, stay packed bits
  // (a pv1g image); every other image is expanded to blue-green-red bytes.
  j.Bilevel = j.BitDepth == 1 && (j.ColorType == PNG_COLOR_TYPE_GRAY ||
                                  (j.ColorType == PNG_COLOR_TYPE_PALETTE &&
                                   IsBlackWhitePalette(j.Png, j.Info)));
  j.HasTrns = png_get_valid(j.Png, j.Info, PNG_INFO_tRNS) != 0;
  j.Deep = !composite && j.BitDepth == 16 &&
           (j.ColorType == PNG_COLOR_TYPE_RGB || j.ColorType == PNG_COLOR_TYPE_RGB_ALPHA);
  if (j.Bilevel && j.HasTrns) {
    png_bytep alpha = nullptr;
    int count = 0;
    png_color_16p key = nullptr;
    png_get_tRNS(j.Png, j.Info, &alpha, &count, &key);
    for (int bit = 0; bit < 2; ++bit) {
      if (j.ColorType == PNG_COLOR_TYPE_GRAY)
        j.BitAlpha[bit] = (key && key->gray == bit) ? 0 : 255;
      else
        j.BitAlpha[bit] = (alpha && bit < count) ? alpha[bit] : 255;
    }
  }

  // Background: composite reads take the file's bKGD colour into PngBackground.
  if (composite) {
    png_color_16p bk = nullptr;
    if (png_get_bKGD(j.Png, j.Info, &bk) == PNG_INFO_bKGD && bk) {
      j.HasFileBkgd = true;
      j.Bkgd = *bk;
      auto to8 = [&](png_uint_16 v) -> uint8_t {
        if (j.ColorType == PNG_COLOR_TYPE_PALETTE) return static_cast<uint8_t>(v);
        if (j.BitDepth == 16) return static_cast<uint8_t>(v >> 8);
        if (j.BitDepth < 8) {
          const int maxv = (1 << j.BitDepth) - 1;
          return static_cast<uint8_t>(std::min<int>(v, maxv) * 255 / maxv);
        }
        return static_cast<uint8_t>(v);
      };
      params.PngBackground = MakeRGB(to8(bk->red), to8(bk->green), to8(bk->blue));
    } else {
      const TPvRGB c = params.PngBackground;
      j.Bkgd.red = c.r;
      j.Bkgd.green = c.g;
      j.Bkgd.blue = c.b;
      j.Bkgd.gray = static_cast<png_uint_16>(c.r == c.g && c.g == c.b ? c.r : GreyLevel(c));
    }
  }

  // Refuse sizes this file cannot hold: the filtered rows are what Deflate must produce from
  // the rest of the file.
  const int fileChannels = j.ColorType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                           : j.ColorType == PNG_COLOR_TYPE_RGB     ? 3
                           : j.ColorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                   : 1;
  const int64_t rawBytes =
      ((static_cast<int64_t>(j.Width) * fileChannels * j.BitDepth + 7) / 8 + 1) *
      static_cast<int64_t>(j.Height);
  const int64_t decodedBytes =
      (paramsOnly ? 0 : RowLenFor(j.Width, j.Bilevel ? 1 : j.Deep ? 48 : 24) * static_cast<int64_t>(j.Height)) +
      (composite ? 0 : static_cast<int64_t>(j.Width) * j.Height);
  if (!PvPlausibleDecode(decodedBytes, rawBytes, available, kPvMaxDeflateExpansion))
    return failed;
  if (j.Width > INT32_MAX || j.Height > INT32_MAX) return failed;
  const int32_t width = static_cast<int32_t>(j.Width);
  const int32_t height = static_cast<int32_t>(j.Height);

  if (!composite) {
    if (!mask) mask = std::make_unique<TPvMask>();
    mask->Allocate(width, height, 8);
    mask->Fill(255);
  }

  if (!RunGuarded(j.Png, ReadSetupPhase, j)) return failed;

  params.Width = width;
  params.Height = height;
  params.BitsPerSample = j.BitDepth;
  switch (j.ColorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: params.SamplesPerPixel = 2; break;
    case PNG_COLOR_TYPE_RGB: params.SamplesPerPixel = 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: params.SamplesPerPixel = 4; break;
    default: params.SamplesPerPixel = 1; break;
  }
  // Before the resolution: the file's pHYs wins over an EXIF resolution.
  TakeExif(j, params);
  params.SetDpiX(DpiFromPixelsPerMetre(png_get_x_pixels_per_meter(j.Png, j.Info), ScreenDpiX));
  params.SetDpiY(DpiFromPixelsPerMetre(png_get_y_pixels_per_meter(j.Png, j.Info), ScreenDpiY));
  params.FreeColorMap();
  if (j.ColorType == PNG_COLOR_TYPE_PALETTE) {
    png_colorp pal = nullptr;
    int n = 0;
    if (png_get_PLTE(j.Png, j.Info, &pal, &n) == PNG_INFO_PLTE && pal && n > 0) {
      params.SetColorMapCount(n);
      for (int i = 0; i < n; ++i) params.ColorMap[i] = MakeRGB(pal[i].red, pal[i].green, pal[i].blue);
    }
  }
  params.PngInterlaced = j.Interlace != PNG_INTERLACE_NONE;
  params.IccProfile.clear();
  png_charp iccName = nullptr;
  png_bytep icc = nullptr;
  png_uint_32 iccSize = 0;
  int iccCompression = 0;
  if (png_get_iCCP(j.Png, j.Info, &iccName, &iccCompression, &icc, &iccSize) == PNG_INFO_iCCP && icc)
    params.IccProfile.assign(icc, icc + iccSize);
  if (paramsOnly) return psOk;

  // What the transformations promise; anything else would not fit the rows below.
  const bool layoutOk = j.Bilevel ? (j.Channels == 1 && j.OutDepth == 1)
                                  : (j.OutDepth == (j.Deep ? 16 : 8) && (j.Channels == 3 || j.Channels == 4));
  if (!layoutOk) return failed;

  image.Allocate(width, height, j.Bilevel ? pv1g : j.Deep ? pv48RGB : pv24RGB);
  if (image.Width() != width || image.Height() != height) return failed;
  const size_t sampleBytes = j.Deep ? 2 : 1;
  if (j.Channels == 4 ? j.RowBytes != static_cast<size_t>(width) * 4 * sampleBytes
                      : j.RowBytes > static_cast<size_t>(image.RowLen()))
    return failed;

  std::vector<uint8_t> work;
  if (j.Channels == 4) {
    work.resize(static_cast<size_t>(width) * 4 * sampleBytes);
    j.Work = work.data();
  }
  j.Image = &image;
  j.Mask = composite ? nullptr : mask.get();
  if (j.Mask && (j.Channels == 4 || (j.Bilevel && j.HasTrns))) j.Mask->Full = false;

  progress.Scale = 100.0 / (static_cast<double>(height) * j.Passes);
  progress.Current = 0;
  {
    // Non-interlaced rows are written whole: file-backed storage need not read them first.
    // Interlaced passes merge into what earlier passes left.
    TPvAccessScope access(image, j.Interlace == PNG_INTERLACE_NONE ? iaWrite : image.Access);
    if (!RunGuarded(j.Png, ReadRowsPhase, j)) return failed;
  }
  if (!progress.Aborted() && !RunGuarded(j.Png, ReadEndPhase, j)) return failed;
  if (!j.ExifTaken) {
    // An eXIf chunk after the image data: its resolution does not replace pHYs either.
    const int32_t dpiX = params.DpiX, dpiY = params.DpiY;
    TakeExif(j, params);
    params.SetDpiX(dpiX);
    params.SetDpiY(dpiY);
  }
  return psOk;
}

}  // namespace

void ReadPngStream(TStream& stream, TPvBitmap& image, TIOParams& params, bool composite,
                   std::unique_ptr<TPvMask>& mask, bool paramsOnly, TProgressRec& progress) {
  std::exception_ptr pending;
  PvFinish(progress, ReadPngImage(stream, image, params, composite, mask, paramsOnly, progress,
                                  pending));
  if (pending) std::rethrow_exception(pending);
}

bool IsPngStream(TStream& stream) {
  static const uint8_t kSig[4] = {137, 80, 78, 71};
  const int64_t start = stream.Position();
  uint8_t buf[8] = {};
  const size_t got = stream.Read(buf, sizeof buf);
  stream.Seek(start);
  return got >= 4 && std::memcmp(buf, kSig, 4) == 0;
}

// ------------------------------------------------------------------------------------
// Writing

namespace {

enum TPngOutMode {
  omGray1,         // pv1g rows as 1-bit gray
  omRGB,           // pv24RGB rows, blue-green-red turned around by the codec
  omRGBA,          // pv24RGB plus the mask's alpha
  omPalette,       // quantizer indices
  omPaletteAlpha,  // index 0 transparent, quantizer index + 1 for opaque pixels
  omGray,          // gray levels at depth 2, 4, 8 or 16
  omRGB16,         // pv48RGB rows, 16-bit samples
  omRGBA16,        // pv48RGB plus the mask's alpha widened to 16 bits
};


struct TPngWriteJob {
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  TStream* Stream = nullptr;
  TProgressRec* Progress = nullptr;
  std::exception_ptr* Pending = nullptr;

  TPngOutMode Mode = omRGB;
  int Depth = 8;
  int ColorType = PNG_COLOR_TYPE_RGB;
  bool Interlaced = false;
  int Passes = 1;
  png_color* Plte = nullptr;
  int PlteCount = 0;
  bool TransparentZero = false;
  bool WriteBkgd = true;
  png_color_16 Bkgd{};
  png_uint_32 ResX = 0, ResY = 0;
  std::vector<uint8_t> Exif;  // the eXIf chunk's data; empty: none
  int Filter = -1;  // -1: the codec's own choice
  int Level = 5;
  const std::vector<uint8_t>* Icc = nullptr;  // the profile written (iCCP), or none

  TPvBitmap* Work = nullptr;
  const TPvMask* Mask = nullptr;
  TPvQuantizer* Quant = nullptr;
  uint8_t* Row = nullptr;
};

void PngWriteData(png_structp png, png_bytep data, size_t length) {
  auto* job = static_cast<TPngWriteJob*>(png_get_io_ptr(png));
  bool thrown = false;
  try {
    WriteStream(*job->Stream, data, length, *job->Progress);
  } catch (...) {
    *job->Pending = std::current_exception();
    thrown = true;
  }
  if (thrown) png_error(png, "Write error");
}

void PngFlush(png_structp) {}

void PngWriteError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void WriteHeaderPhase(TPngWriteJob& j) {
  png_structp p = j.Png;
  png_set_IHDR(p, j.Info, static_cast<png_uint_32>(j.Work->Width()),
               static_cast<png_uint_32>(j.Work->Height()), j.Depth, j.ColorType,
               j.Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (j.Plte) png_set_PLTE(p, j.Info, j.Plte, j.PlteCount);
  if (j.TransparentZero) {
    png_byte zero = 0;
    png_set_tRNS(p, j.Info, &zero, 1, nullptr);
  }
  png_set_pHYs(p, j.Info, j.ResX, j.ResY, PNG_RESOLUTION_METER);
  if (!j.Exif.empty()) png_set_eXIf_1(p, j.Info, static_cast<png_uint_32>(j.Exif.size()), j.Exif.data());
  if (j.Filter >= 0) png_set_filter(p, PNG_FILTER_TYPE_BASE, j.Filter);
  if (j.WriteBkgd) png_set_bKGD(p, j.Info, &j.Bkgd);
  if (j.Icc) png_set_iCCP(p, j.Info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, j.Icc->data(),
                          static_cast<png_uint_32>(j.Icc->size()));
  png_set_compression_level(p, j.Level);
  png_set_bgr(p);
  png_write_info(p, j.Info);
  if ((j.Mode == omRGB16 || j.Mode == omRGBA16) && LittleEndianHost()) png_set_swap(p);
  // One byte per pixel in our rows; the codec packs them to the declared depth.
  if (j.Depth < 8 && j.Mode != omGray1) png_set_packing(p);
  j.Passes = png_set_interlace_handling(p);
}

inline int IndexOf(TPvQuantizer* q, TPvRGB c, int count) {
  const int i = q->PaletteIndexOf(c);
  return (i >= 0 && i < count) ? i : 0;
}

// Row y as the codec takes it: samples of the output colour type, one byte per sample at
// depths up to 8 (blue first for the RGB modes; the codec swaps them), bits packed for omGray1,
// 16-bit samples in machine order for the 16-bit modes (the codec swaps their bytes).
const uint8_t* PrepareRow(TPngWriteJob& j, int32_t y) {
  const int32_t w = j.Work->Width();
  const uint8_t* src = j.Work->Scanline(y);
  uint8_t* out = j.Row;
  switch (j.Mode) {
    case omGray1:
    case omRGB:
    case omRGB16:
      out = const_cast<uint8_t*>(src);
      break;
    case omRGBA16: {
      const uint8_t* m = j.Mask->Scanline(y);
      const uint16_t* s16 = Samples48(src);
      auto* o16 = reinterpret_cast<uint16_t*>(out);
      for (int32_t x = 0; x < w; ++x) {
        std::memcpy(o16 + 4 * x, s16 + 3 * x, 6);
        o16[4 * x + 3] = PvWiden8(PvAlphaAt(m, j.Mask->BitsPerPixel == 1, x));
      }
      break;
    }
    case omRGBA: {
      const uint8_t* m = j.Mask->Scanline(y);
      const bool bits = j.Mask->BitsPerPixel == 1;
      for (int32_t x = 0; x < w; ++x, src += 3, out += 4) {
        out[0] = src[0];
        out[1] = src[1];
        out[2] = src[2];
        out[3] = bits ? (((m[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0) : m[x];
      }
      out = j.Row;
      break;
    }
    case omPalette:
    case omPaletteAlpha: {
      const uint8_t* m = j.Mode == omPaletteAlpha ? j.Mask->Scanline(y) : nullptr;
      const bool bits = m && j.Mask->BitsPerPixel == 1;
      const int count = j.Mode == omPaletteAlpha ? j.PlteCount - 1 : j.PlteCount;
      // Neighbouring pixels often repeat a colour: reuse the last lookup.
      TPvRGB last{};
      int lastIndex = -1;
      for (int32_t x = 0; x < w; ++x, src += 3) {
        if (m && (bits ? !((m[x >> 3] >> (7 - (x & 7))) & 1) : m[x] < 255)) {
          out[x] = 0;
          continue;
        }
        const TPvRGB c{src[0], src[1], src[2]};
        if (lastIndex < 0 || !(c == last)) {
          last = c;
          lastIndex = IndexOf(j.Quant, c, count);
        }
        out[x] = static_cast<uint8_t>(m ? lastIndex + 1 : lastIndex);
      }
      break;
    }
    case omGray:
      // A gray image: its red byte is its level.
      if (j.Depth == 16) {
        // 8-bit levels widen by 257 so that full intensity stays full (255 -> 65535).
        for (int32_t x = 0; x < w; ++x) {
          out[2 * x] = src[3 * x + 2];
          out[2 * x + 1] = src[3 * x + 2];
        }
      } else if (j.Depth == 8) {
        for (int32_t x = 0; x < w; ++x) out[x] = src[3 * x + 2];
      } else {
        const int maxv = (1 << j.Depth) - 1;
        for (int32_t x = 0; x < w; ++x)
          out[x] = static_cast<uint8_t>((src[3 * x + 2] * maxv + 127) / 255);
      }
      break;
  }
  return out;
}

void WriteRowsPhase(TPngWriteJob& j) {
  TProgressRec& progress = *j.Progress;
  const int32_t h = j.Work->Height();
  for (int pass = 0; pass < j.Passes; ++pass) {
    for (int32_t y = 0; y < h; ++y) {
      png_write_row(j.Png, const_cast<uint8_t*>(PrepareRow(j, y)));
      ++progress.Current;
      progress.Step(progress.Current);
      if (progress.Aborted()) return;
    }
  }
}

void WriteEndPhase(TPngWriteJob& j) { png_write_end(j.Png, j.Info); }

// Rows of non-interlaced files at whole-byte sample depths (and 1-bit grey, whose rows are
// packed already) are filtered and compressed by TPngIdatWriter, on several threads for big
// pictures; the codec writes the chunks before the image data. Sets the row's bytes and the
// filters' bytes per pixel; false leaves the rows to the codec.
bool OwnImageData(const TPngWriteJob& j, size_t& rowBytes, int& pixelBytes) {
  if (j.Interlaced) return false;
  const size_t w = static_cast<size_t>(j.Work->Width());
  switch (j.Mode) {
    case omGray1: rowBytes = (w + 7) / 8; pixelBytes = 1; break;
    case omRGB: rowBytes = 3 * w; pixelBytes = 3; break;
    case omRGBA: rowBytes = 4 * w; pixelBytes = 4; break;
    case omGray:
      if (j.Depth < 8) return false;
      pixelBytes = j.Depth / 8;
      rowBytes = w * static_cast<size_t>(pixelBytes);
      break;
    case omPalette:
    case omPaletteAlpha:
      if (j.Depth != 8) return false;
      rowBytes = w;
      pixelBytes = 1;
      break;
    case omRGB16:
    case omRGBA16:
      // 16-bit samples in machine order, blue first: the codec swaps bytes and colours.
      return false;
  }
  return rowBytes > 0 && rowBytes <= (size_t{16} << 20);
}

void WriteImageData(TPngWriteJob& j, size_t rowBytes, int pixelBytes) {
  int filter = 0;
  switch (j.Filter) {
    case PNG_FILTER_SUB: filter = 1; break;
    case PNG_FILTER_PAETH: filter = 4; break;
    case -1:
      // As the codec does: palette indices and packed bits are left unfiltered.
      filter = j.ColorType == PNG_COLOR_TYPE_PALETTE || j.Depth < 8 ? 0 : kPngAdaptive;
      break;
    default: break;
  }
  TProgressRec& progress = *j.Progress;
  TPngIdatWriter writer(*j.Stream, progress, rowBytes, pixelBytes, filter, j.Level,
                        PvCoresAvailable());
  const bool swap = j.Mode == omRGB || j.Mode == omRGBA;
  std::vector<uint8_t> rgb(swap ? rowBytes : 0);
  const int32_t h = j.Work->Height();
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = PrepareRow(j, y);
    if (swap) {
      // Our pixels are blue, green, red; the file's red, green, blue.
      const size_t step = static_cast<size_t>(pixelBytes);
      std::memcpy(rgb.data(), row, rowBytes);
      for (size_t i = 0; i < rowBytes; i += step) std::swap(rgb[i], rgb[i + 2]);
      row = rgb.data();
    }
    if (!writer.AddRow(row)) break;
    ++progress.Current;
    progress.Step(progress.Current);
    if (progress.Aborted()) return;
  }
  if (!progress.Aborted() && !writer.Finish() && !progress.Aborted())
    throw EInvalidGraphic(kCreateError);
}

struct TPngWriteObjects {
  TPngWriteJob& Job;
  ~TPngWriteObjects() {
    if (Job.Png) png_destroy_write_struct(&Job.Png, Job.Info ? &Job.Info : nullptr);
  }
};

// True when every pixel is grey at a level that depth-bit samples hold exactly (multiples of
// 85 for 2 bits, of 17 for 4 bits); other greys keep their levels in a palette.
bool GreyAtDepth(TPvBitmap& img, int depth) {
  const int step = 255 / ((1 << depth) - 1);
  const int32_t w = img.Width(), h = img.Height();
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* p = img.Scanline(y);
    for (int32_t x = 0; x < w; ++x, p += 3)
      if (p[0] != p[1] || p[1] != p[2] || p[0] % step) return false;
  }
  return true;
}

bool SoftAlpha(const TPvMask& mask) {
  if (mask.BitsPerPixel != 8) return false;
  for (int32_t y = 0; y < mask.Height; ++y) {
    const uint8_t* m = mask.Scanline(y);
    for (int32_t x = 0; x < mask.Width; ++x)
      if (m[x] != 0 && m[x] != 255) return true;
  }
  return false;
}

// No resolution, or a meaningless one, is written as 0 (unknown).
png_uint_32 PixelsPerMetre(int32_t dpi) {
  return dpi <= 0 ? 0 : static_cast<png_uint_32>(PixelsPerMetreFromDpi(dpi));
}

}  // namespace

void WritePngStream(TStream& stream, TPvBitmap& source, TIOParams& params, const TPvMask* mask,
                    TProgressRec& progress) {
  std::exception_ptr pending;
  TPngWriteJob j;
  j.Stream = &stream;
  j.Progress = &progress;
  j.Pending = &pending;
  j.Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngWriteError, PngWarning);
  if (!j.Png) throw EInvalidGraphic(kCreateError);
  TPngWriteObjects objects{j};
  j.Info = png_create_info_struct(j.Png);
  if (!j.Info) throw EInvalidGraphic(kCreateError);
  png_set_write_fn(j.Png, &j, PngWriteData, PngFlush);
  // A profile the codec merely doubts (the widespread sRGB profiles it knows by their
  // checksums as "incorrect") is stored as the source held it, not refused.
  png_set_benign_errors(j.Png, 1);
  png_set_option(j.Png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);

  const int32_t bps = params.BitsPerSample;
  const int32_t spp = params.SamplesPerPixel;

  const bool alpha = mask && !mask->Full && mask->Width == source.Width() &&
                     mask->Height == source.Height() &&
                     (mask->BitsPerPixel == 1 || mask->BitsPerPixel == 8);

  // Working image: the source itself when it already has the needed format.
  // A two-colour picture keeps its two colours (the darker at index 0); one with
  // transparent pixels needs a palette with a transparent entry, not one bit a pixel.
  TPvRGB two[2] = {TPvRGB{0, 0, 0}, TPvRGB{255, 255, 255}};
  // 16-bit colour is written as it is (16-bit RGB or RGBA).
  const bool deep = source.PixelFormat() == pv48RGB;
  TPvWorkingCopy copy = deep                 ? TPvWorkingCopy(source, pv48RGB)
                        : bps == 1 && !alpha ? BilevelWorkingCopy(source, two)
                                             : TPvWorkingCopy(source, pv24RGB);
  TPvBitmap* work = copy.Get();
  j.Work = work;
  const int32_t w = work->Width();
  const TPvRGB bg = params.PngBackground;
  j.Bkgd.red = bg.r;
  j.Bkgd.green = bg.g;
  j.Bkgd.blue = bg.b;

  std::unique_ptr<TPvQuantizer> quant;
  std::vector<TPvRGB> qpal(256);
  std::vector<png_color> plte;
  auto setPalette = [&](const TPvRGB* first, int count, bool withBackground) {
    if (withBackground) plte.push_back(png_color{bg.r, bg.g, bg.b});
    for (int i = 0; i < count; ++i) plte.push_back(png_color{first[i].r, first[i].g, first[i].b});
    j.Plte = plte.data();
    j.PlteCount = static_cast<int>(plte.size());
  };
  auto grayLevels = [&](int depth) {
    j.Mode = omGray;
    j.ColorType = PNG_COLOR_TYPE_GRAY;
    j.Depth = depth;
    // The background as the level a pixel of its colour would get.
    if (depth == 16) j.Bkgd.gray = static_cast<png_uint_16>(bg.r * 257);
    else j.Bkgd.gray = static_cast<png_uint_16>((bg.r * ((1 << depth) - 1) + 127) / 255);
  };

  if (deep) {
    j.Mode = alpha ? omRGBA16 : omRGB16;
    j.ColorType = alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    j.Depth = 16;
    j.Bkgd.red = PvWiden8(bg.r);
    j.Bkgd.green = PvWiden8(bg.g);
    j.Bkgd.blue = PvWiden8(bg.b);
  } else if (work->PixelFormat() == pv1g) {
    // 1-bit output: gray, whatever SamplesPerPixel says (a picture with transparency is not
    // made bilevel).
    j.Mode = omGray1;
    j.ColorType = PNG_COLOR_TYPE_GRAY;
    j.Depth = 1;
    j.Bkgd.gray = GreyLevel(bg) >= 128 ? 1 : 0;
    if (!(two[0] == TPvRGB{0, 0, 0}) || !(two[1] == TPvRGB{255, 255, 255})) {
      // Other colours than black and white: the same packed rows, indices into a palette.
      j.ColorType = PNG_COLOR_TYPE_PALETTE;
      setPalette(two, 2, false);
      j.Bkgd.index = static_cast<png_byte>(NearestPaletteIndex(two, 2, bg));
    }
  } else if (spp != 1 || (alpha && SoftAlpha(*mask))) {
    // Alpha levels between clear and opaque need a full alpha channel: a palette's one
    // transparent entry would lose them.
    j.Mode = alpha ? omRGBA : omRGB;
    j.ColorType = alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    j.Depth = 8;
  } else if (alpha) {
    // Entry 0 is the background, fully transparent; the quantizer's colours follow.
    j.Mode = omPaletteAlpha;
    j.ColorType = PNG_COLOR_TYPE_PALETTE;
    j.Depth = bps == 1 ? 2 : (bps == 2 || bps == 4) ? bps : 8;
    const int n = j.Depth < 8 ? (1 << j.Depth) - 1 : (bps >= 8 ? 255 : (1 << bps));
    // Transparent pixels take entry 0: the colour under them takes none of the n.
    TPvWorkingCopy shown = PvWithoutClearColours(
        *work, [&](int32_t y) { return mask->Scanline(y); }, mask->BitsPerPixel == 1, 255);
    quant = std::make_unique<TPvQuantizer>(*shown, qpal.data(), n);
    setPalette(qpal.data(), std::max(quant->PaletteSize(), 1), true);
    j.TransparentZero = true;
    j.Bkgd.index = 0;  // the entry that holds the background colour itself
  } else if (bps == 2 || bps == 4) {
    // Low-depth output keeps the depth: gray levels when the image is gray, else a
    // palette of 4 or 16 colours.
    if (GreyAtDepth(*work, bps)) {
      grayLevels(bps);
    } else {
      const int n = 1 << bps;
      quant = std::make_unique<TPvQuantizer>(*work, qpal.data(), n);
      j.Mode = omPalette;
      j.ColorType = PNG_COLOR_TYPE_PALETTE;
      j.Depth = bps;
      setPalette(qpal.data(), std::max(quant->PaletteSize(), 1), false);
    }
  } else {
    // PNG has no 3-, 5-, 6- or 7-bit samples, and GIFs of 8, 32, 64 or 128 colours load with
    // such depths: those images are written with 8-bit grey levels or palette indices. Nor
    // has it 9- to 15-bit samples (12-bit grey from TIFF or JPEG 2000): those are written
    // as 16-bit grey; palette indices never go past 8 bits.
    quant = std::make_unique<TPvQuantizer>(*work, qpal.data(), 256);
    if (quant->Mode() == TPvQuantizerMode::GreyRamp) {
      grayLevels(bps <= 8 ? 8 : 16);
    } else {
      j.Mode = omPalette;
      j.ColorType = PNG_COLOR_TYPE_PALETTE;
      j.Depth = 8;
      setPalette(qpal.data(), std::max(quant->PaletteSize(), 1), false);
    }
  }
  if (j.Mode == omPalette) {
    int i = quant->PaletteIndexOf(bg);
    if (i < 0 || i >= j.PlteCount) i = NearestPaletteIndex(qpal.data(), j.PlteCount, bg);
    j.Bkgd.index = static_cast<png_byte>(i);
  }
  j.Quant = quant.get();
  j.Mask = alpha ? mask : nullptr;
  j.Interlaced = params.PngInterlaced;
  j.ResX = PixelsPerMetre(params.DpiX);
  j.ResY = PixelsPerMetre(params.DpiY);
  // The EXIF group as a JPEG save would write it (the payload as read, patched or rebuilt),
  // without the marker's "Exif", 0, 0.
  j.Exif = ExifApp1ToWrite(params);
  if (j.Exif.size() > 6) j.Exif.erase(j.Exif.begin(), j.Exif.begin() + 6);
  else j.Exif.clear();
  switch (params.PngFilter) {
    case iopfNone: j.Filter = PNG_FILTER_NONE; break;
    case iopfSub: j.Filter = PNG_FILTER_SUB; break;
    case iopfPaeth: j.Filter = PNG_FILTER_PAETH; break;
    default: j.Filter = -1; break;  // Adaptive: the codec tries every filter on each row
  }
  j.Level = params.PngCompression;
  // The profile must name the colour type's space (the codec refuses any other).
  const TCmsSpace space = j.Mode == omGray || j.Mode == omGray1 ? csGray : csRGB;
  if (CmsProfileSpace(params.IccProfile) == space && CmsProfileSound(params.IccProfile)) j.Icc = &params.IccProfile;

  std::vector<uint8_t> row;
  switch (j.Mode) {
    case omRGBA: row.resize(static_cast<size_t>(w) * 4); break;
    case omRGBA16: row.resize(static_cast<size_t>(w) * 8); break;
    case omGray: row.resize(static_cast<size_t>(w) * (j.Depth == 16 ? 2 : 1)); break;
    case omPalette:
    case omPaletteAlpha: row.resize(static_cast<size_t>(w)); break;
    default: break;
  }
  j.Row = row.data();

  auto failed = [&] {
    if (pending) std::rethrow_exception(pending);
    throw EInvalidGraphic(kCreateError);
  };
  if (!RunGuarded(j.Png, WriteHeaderPhase, j)) failed();
  progress.Scale = 100.0 / (static_cast<double>(std::max(work->Height(), 1)) * j.Passes);
  progress.Current = 0;
  size_t rowBytes = 0;
  int pixelBytes = 1;
  if (OwnImageData(j, rowBytes, pixelBytes)) {
    TPvAccessScope access(*work, iaRead);
    WriteImageData(j, rowBytes, pixelBytes);
    return;
  }
  {
    TPvAccessScope access(*work, iaRead);
    if (!RunGuarded(j.Png, WriteRowsPhase, j)) failed();
  }
  if (!progress.Aborted() && !RunGuarded(j.Png, WriteEndPhase, j)) failed();
}

// ------------------------------------------------------------------------------------
// The dispatcher's PNG rows.

void PvLoadPNG(TLoadContext& ctx) {
  ctx.Params.PngBackground = TColorToTPvRGB(ctx.Background);
  ReadPngStream(ctx.Stream, ctx.Image, ctx.Params, false, ctx.Mask, false, ctx.Progress);
  ctx.Background = TPvRGBToTColor(ctx.Params.PngBackground);
}

void PvSavePNG(TSaveContext& ctx) {
  WritePngStream(*ctx.Stream, ctx.Image, ctx.Params, ctx.Mask.get(), ctx.Progress);
}

bool PvProbePNG(TStream& stream) { return IsPngStream(stream); }

namespace {
bool ProbePNG(TStream& stream, int64_t size) { return size > 8 && PvProbePNG(stream); }
const TFormatProbe kPngProbes[] = {{900, ProbePNG}};
const TSettingChoice kPngFilters[] = {
    {"None", iopfNone}, {"Sub", iopfSub}, {"Paeth", iopfPaeth}, {"Adaptive", iopfAdaptive}};
const TFormatSetting kPngSettings[] = {
    {.Name = "PngCompression", .Kind = skInt, .Min = 0, .Max = 9, .Default = 5,
     .Help = "zlib level of the PNG files written", PV_SETTING_FIELD(PngCompression)},
    {.Name = "PngFilter", .Kind = skChoice, .Default = iopfAdaptive, .Help = "the row filter",
     .Choices = kPngFilters, .ChoicePrefix = "iopf", PV_SETTING_FIELD(PngFilter)},
    {.Name = "PngInterlaced", .Kind = skBool, .Help = "write Adam7-interlaced files",
     PV_SETTING_FIELD(PngInterlaced)},
};
const TFormatKind kPngKinds[] = {
    {.Id = ftPNG, .Description = "Portable Network Graphics", .Extensions = "png", .Targets = "png",
     .Load = PvLoadPNG, .LoadFlags = lrMaskToAlpha, .Save = PvSavePNG, .SaveFlags = srAlphaMask | srHoldsProfile | srDeepRGB,
     .Probes = kPngProbes, .FuzzName = "png", .DialogPages = 128},
};
}  // namespace

const TFormatRecord PvPngFormat = {.Name = "png", .Kinds = kPngKinds, .Settings = kPngSettings};
