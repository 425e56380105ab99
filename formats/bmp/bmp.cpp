// Windows and OS/2 bitmap files: header parsing, row decoders (uncompressed, bit fields,
// RLE4, RLE8) and the writer with its RLE encoders.
#include "formats/bmp/bmp.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "colour/pixel.h"
#include "formats/jpeg/jpeg.h"
#include "formats/png/png.h"
#include "colour/quantizer.h"
#include "imageio/formatrecord.h"
#include "imageio/bitmap.h"
#include "imageio/bytesource.h"
#include "imageio/byteorder.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/limits.h"
#include "imageio/progress.h"
#include "imageio/resolution.h"
#include "imageio/stream.h"
#include "imageio/widen.h"
#include "imageio/status.h"
#include "imageio/workcopy.h"

namespace {

constexpr int kFileHeaderSize = 14;
constexpr uint32_t kCoreHeaderSize = 12;

// What the bitmap header says about the pixels.
struct TBmpLayout {
  int32_t Width = 0;
  int32_t Height = 0;
  bool TopDown = false;
  uint32_t BitCount = 0;
  uint32_t Compression = 0;
  uint32_t Masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
};

// Image row of the i-th stored row.
inline int32_t ImageRow(const TBmpLayout& l, int32_t i) { return l.TopDown ? i : l.Height - 1 - i; }

inline TPvRGB* RGBRow(uint8_t* row) { return reinterpret_cast<TPvRGB*>(row); }

// 256 colours for palette indices. Indices at or past the palette's end take entry 0.
void BuildLookup(const TIOParams& params, TPvRGB* lut) {
  const int n = std::min<int>(params.ColorMapCount, 256);
  const TPvRGB fallback = n > 0 ? params.ColorMap[0] : TPvRGB{};
  for (int i = 0; i < 256; ++i) lut[i] = i < n ? params.ColorMap[i] : fallback;
}

// Number of consecutive 1-bits of a mask starting at its lowest set bit.
int MaskWidth(uint32_t m) {
  if (!m) return 0;
  while (!(m & 1)) m >>= 1;
  int n = 0;
  while (m & 1) {
    ++n;
    m >>= 1;
  }
  return n;
}

// One channel of a bit-field pixel as an 8-bit sample. Fewer than 8 bits are widened by
// repeating them, so the largest value becomes 255 (31 of 5 bits -> 255, not 248).
struct TBitField {
  uint32_t Mask = 0;
  int Shift = 0;
  int Width = 0;
  explicit TBitField(uint32_t mask) : Mask(mask), Width(MaskWidth(mask)) {
    if (mask)
      while (!((mask >> Shift) & 1)) ++Shift;
    Width = std::min(Width, 32 - Shift);
  }
  uint8_t operator()(uint32_t px) const {
    if (!Width) return 0;
    const uint32_t v = static_cast<uint32_t>((static_cast<uint64_t>(px) >> Shift) & ((uint64_t{1} << Width) - 1));
    return PvWiden(v, Width);
  }
};

// Colours of all 65536 values of a 16-bit pixel.
std::vector<TPvRGB> BuildLookup16(const uint32_t masks[3]) {
  const TBitField r(masks[0]), g(masks[1]), b(masks[2]);
  std::vector<TPvRGB> lut(65536);
  for (uint32_t v = 0; v < 65536; ++v) {
    lut[v].r = r(v);
    lut[v].g = g(v);
    lut[v].b = b(v);
  }
  return lut;
}

// Converts one stored row of width pixels into a pv24RGB row.
struct TRowDecoder {
  const TPvRGB* Lut = nullptr;  // palette (256) or 16-bit (65536) lookup
  void (*Convert)(const TRowDecoder& d, const uint8_t* src, TPvRGB* dst, int32_t width) = nullptr;
};

// Rows from the from-th stored row on are set to 0 (black, or transparent in an alpha plane).
void ZeroRows(TPvBitmap& image, const TBmpLayout& l, int32_t from) {
  const size_t rl = static_cast<size_t>(image.RowLen());
  for (int32_t i = from; i < l.Height; ++i) std::memset(image.Scanline(ImageRow(l, i)), 0, rl);
}

// 16- or 32-bit pixels through their bit-field masks; the alpha of each row goes to alpha.
// Pixels the data does not reach are black and transparent.
void ReadBitFieldRows(TBoundedReader& in, TPvBitmap& image, const TBmpLayout& l, TPvBitmap* alpha,
                      TProgressRec& progress) {
  const TBitField r(l.Masks[0]), g(l.Masks[1]), b(l.Masks[2]), a(l.Masks[3]);
  const size_t bytes = l.BitCount == 16 ? 2 : 4;
  // Stored rows are padded to 4 bytes.
  std::vector<uint8_t> buf((static_cast<size_t>(l.Width) * bytes + 3) / 4 * 4);
  TPvAccessScope access(image, iaWrite);
  int32_t i = 0;
  for (; i < l.Height; ++i) {
    progress.Report(static_cast<int>(static_cast<int64_t>(i) * 100 / l.Height));
    if (progress.Aborted()) break;
    const size_t got = in.Read(buf.data(), buf.size());
    if (got < buf.size()) std::memset(buf.data() + got, 0, buf.size() - got);
    const int32_t y = ImageRow(l, i);
    TPvRGB* dst = RGBRow(image.Scanline(y));
    uint8_t* am = alpha ? alpha->Scanline(y) : nullptr;
    for (int32_t x = 0; x < l.Width; ++x) {
      const size_t at = bytes * static_cast<size_t>(x);  // past 2^31 for the widest rows
      const uint32_t px = bytes == 4 ? GetLE32(buf.data() + at) : GetLE16(buf.data() + at);
      dst[x] = TPvRGB{b(px), g(px), r(px)};
      if (am) am[x] = at < got ? a(px) : 0;
    }
    if (got < buf.size()) {
      // The rows after the data's end are cleared, not decoded from zeros one by one.
      progress.NoteTruncated();
      ++i;
      break;
    }
  }
  ZeroRows(image, l, i);
  if (alpha) ZeroRows(*alpha, l, i);
}

// True when some sample of the plane is not 0.
bool AnyNonZero(TPvBitmap& plane) {
  for (int32_t y = 0; y < plane.Height(); ++y) {
    const uint8_t* row = plane.Scanline(y);
    for (int32_t x = 0; x < plane.Width(); ++x)
      if (row[x]) return true;
  }
  return false;
}

// Bit-field rows whose non-zero alpha mask gives the alpha channel, unless every pixel's
// alpha is 0 (writers that fill the mask but not the pixels).
void ReadBitFieldsWithAlpha(TBoundedReader& in, TPvBitmap& image, const TBmpLayout& l,
                            TProgressRec& progress) {
  TPvBitmap* alpha = l.Masks[3] ? image.AlphaChannel() : nullptr;
  ReadBitFieldRows(in, image, l, alpha, progress);
  if (alpha && !AnyNonZero(*alpha)) {
    image.RemoveAlphaChannel();
  } else if (alpha) {
    alpha->SyncFull();  // it was made opaque (Full), and writers skip a Full channel
  }
}

void ConvertPal8(const TRowDecoder& d, const uint8_t* src, TPvRGB* dst, int32_t w) {
  for (int32_t x = 0; x < w; ++x) dst[x] = d.Lut[src[x]];
}
void ConvertPal4(const TRowDecoder& d, const uint8_t* src, TPvRGB* dst, int32_t w) {
  int32_t x = 0;
  for (; x + 1 < w; x += 2) {
    const uint8_t b = src[x >> 1];
    dst[x] = d.Lut[b >> 4];
    dst[x + 1] = d.Lut[b & 15];
  }
  if (x < w) dst[x] = d.Lut[src[x >> 1] >> 4];
}
void Convert16(const TRowDecoder& d, const uint8_t* src, TPvRGB* dst, int32_t w) {
  for (int32_t x = 0; x < w; ++x) dst[x] = d.Lut[GetLE16(src + 2 * x)];
}
void Convert32(const TRowDecoder&, const uint8_t* src, TPvRGB* dst, int32_t w) {
  for (int32_t x = 0; x < w; ++x, src += 4) {
    dst[x].b = src[0];
    dst[x].g = src[1];
    dst[x].r = src[2];
  }
}
void ConvertPal1(const TRowDecoder& d, const uint8_t* src, TPvRGB* dst, int32_t w) {
  for (int32_t x = 0; x < w; ++x) dst[x] = d.Lut[(src[x >> 3] >> (7 - (x & 7))) & 1];
}
void ConvertPal2(const TRowDecoder& d, const uint8_t* src, TPvRGB* dst, int32_t w) {
  for (int32_t x = 0; x < w; ++x) dst[x] = d.Lut[(src[x >> 2] >> (6 - 2 * (x & 3))) & 3];
}

// Uncompressed rows. Without a converter the stored row goes straight into the image row
// (24 bits, 1 bit: the layouts agree, padding included).
void ReadRows(TBoundedReader& in, TPvBitmap& image, const TBmpLayout& l, const TRowDecoder* dec,
              TProgressRec& progress) {
  const int64_t fileRowLen = (static_cast<int64_t>(l.Width) * l.BitCount + 31) / 32 * 4;
  const size_t imgRowLen = static_cast<size_t>(image.RowLen());
  std::vector<uint8_t> buf(dec ? static_cast<size_t>(fileRowLen) : 0);
  TPvAccessScope access(image, iaWrite);
  int32_t i = 0;
  for (; i < l.Height; ++i) {
    progress.Report(static_cast<int>(static_cast<int64_t>(i) * 100 / l.Height));
    if (progress.Aborted()) break;
    uint8_t* dst = image.Scanline(ImageRow(l, i));
    if (dec) {
      const size_t got = in.Read(buf.data(), buf.size());
      if (got < buf.size()) std::memset(buf.data() + got, 0, buf.size() - got);
      dec->Convert(*dec, buf.data(), RGBRow(dst), l.Width);
      if (got < buf.size()) {
        // Pixels the data did not reach are black.
        const int64_t whole = std::min<int64_t>(static_cast<int64_t>(got) * 8 / l.BitCount, l.Width);
        std::memset(dst + whole * 3, 0, imgRowLen - static_cast<size_t>(whole) * 3);
        progress.NoteTruncated();
        ++i;
        break;
      }
    } else {
      const size_t want = std::min(imgRowLen, static_cast<size_t>(fileRowLen));
      const size_t got = in.Read(dst, want);
      if (got < imgRowLen) std::memset(dst + got, 0, imgRowLen - got);
      if (got < want) {
        progress.NoteTruncated();
        ++i;
        break;
      }
    }
  }
  ZeroRows(image, l, i);
}

// RLE8 (four = false) and RLE4 (four = true) decoding into a pv24RGB image that already
// holds its background colour.
void DecodeRLE(TByteSource& src, bool four, TPvBitmap& image, const TBmpLayout& l,
               const TPvRGB* lut, TProgressRec& progress) {
  const int32_t W = l.Width, H = l.Height;
  int32_t row = 0;
  int32_t x = 0;
  TPvRGB* line = RGBRow(image.Scanline(ImageRow(l, row)));
  // Pixels past the right edge are dropped: encoders pad rows with them.
  auto put = [&](uint8_t index) {
    if (x < W) line[x++] = lut[index];
  };
  uint8_t a, b;
  bool complete = false;  // the data reached its end marker or the last row
  while (src.Get(a) && src.Get(b)) {
    if (a > 0) {  // encoded run
      if (four) {
        for (int i = 0; i < a; ++i) put((i & 1) ? (b & 15) : (b >> 4));
      } else {
        for (int i = 0; i < a; ++i) put(b);
      }
    } else if (b == 0) {  // end of line
      if (++row >= H) {
        complete = true;
        break;
      }
      x = 0;
      progress.Report(static_cast<int>(static_cast<int64_t>(row) * 100 / H));
      if (progress.Aborted()) break;
      line = RGBRow(image.Scanline(ImageRow(l, row)));
    } else if (b == 1) {  // end of bitmap
      complete = true;
      break;
    } else if (b == 2) {  // delta
      uint8_t dx, dy;
      if (!src.Get(dx) || !src.Get(dy)) break;
      x = std::min(x + dx, W);
      if (dy) {
        row += dy;
        if (row >= H) {
          complete = true;
          break;
        }
        line = RGBRow(image.Scanline(ImageRow(l, row)));
      }
    } else {  // absolute block of b pixels, padded to an even number of bytes
      const int n = b;
      const int bytes = four ? (n + 1) / 2 : n;
      uint8_t c = 0;
      bool ok = true;
      for (int i = 0; i < n && ok; ++i) {
        if (!four) {
          ok = src.Get(c);
          if (ok) put(c);
        } else if (!(i & 1)) {
          ok = src.Get(c);
          if (ok) put(c >> 4);
        } else {
          put(c & 15);
        }
      }
      if (!ok) break;
      if (bytes & 1) src.Get(c);
    }
  }
  if (!complete && !progress.Aborted()) progress.NoteTruncated();
}

void FillRGB(TPvBitmap& image, TPvRGB c) {
  const int32_t W = image.Width(), H = image.Height();
  std::vector<TPvRGB> proto(static_cast<size_t>(W), c);
  TPvAccessScope access(image, iaWrite);
  for (int32_t y = 0; y < H; ++y) std::memcpy(image.Scanline(y), proto.data(), proto.size() * 3);
}

// Reads up to maxCount entries, as many as the reader has room for: a count larger than the
// gap before the pixel data would take pixel bytes as colours.
void ReadPalette(TBoundedReader& in, TIOParams& params, uint32_t maxCount, int entrySize) {
  const int count = static_cast<int>(std::min<int64_t>(maxCount, in.Left() / entrySize));
  std::vector<uint8_t> raw(static_cast<size_t>(count) * entrySize, 0);
  in.Read(raw.data(), raw.size());
  params.FreeColorMap();
  params.SetColorMapCount(count);
  for (int i = 0; i < count; ++i) {
    const uint8_t* e = raw.data() + static_cast<size_t>(i) * entrySize;
    params.ColorMap[i] = MakeRGB(e[2], e[1], e[0]);
  }
}

// Three or four masks (red, green, blue, alpha) from mb; when the file has no room for them,
// or is not a bit-field file, the masks of uncompressed pixels (5-5-5 or 8-8-8). Bits of a
// 16-bit file's masks above the pixel's 16 bits hold nothing and are dropped.
void SetMasks(TBmpLayout& l, const uint8_t* mb) {
  static const uint32_t k16[4] = {0x7C00, 0x03E0, 0x001F, 0}, k32[4] = {0xFF0000, 0xFF00, 0xFF, 0};
  for (int i = 0; i < 4; ++i) l.Masks[i] = mb ? GetLE32(mb + 4 * i) : (l.BitCount == 16 ? k16 : k32)[i];
  if (l.BitCount == 16)
    for (uint32_t& m : l.Masks) m &= 0xFFFF;
}

void SetSampleFormat(TIOParams& params, uint32_t bitCount) {
  switch (bitCount) {
    case 1: params.BitsPerSample = 1; params.SamplesPerPixel = 1; break;
    case 2: params.BitsPerSample = 2; params.SamplesPerPixel = 1; break;
    case 4: params.BitsPerSample = 4; params.SamplesPerPixel = 1; break;
    case 8: params.BitsPerSample = 8; params.SamplesPerPixel = 1; break;
    case 16: params.BitsPerSample = 5; params.SamplesPerPixel = 3; break;
    case 24:
    case 32: params.BitsPerSample = 8; params.SamplesPerPixel = 3; break;
    default: break;
  }
}

}  // namespace

namespace {

// Compression 4 and 5: the pixel data is a whole JPEG or PNG stream.
TPvStatus ReadEmbedded(TStream& stream, TPvBitmap& image, TIOParams& params, bool jpeg,
                       int64_t length, TProgressRec& progress, std::string* reason) {
  std::vector<uint8_t> data(static_cast<size_t>(std::max<int64_t>(length, 0)));
  const size_t got = stream.Read(data.data(), data.size());
  TMemoryStream embedded(data.data(), got);
  TIOParams inner;
  bool failed = false;
  TProgressRec innerProgress;
  innerProgress.AbortedRef = &failed;
  try {
    if (jpeg) {
      ReadJpegStream(embedded, nullptr, image, 0, false, innerProgress, inner);
    } else {
      // The PNG reader gives transparency as a mask; here it becomes the alpha channel, as
      // the alpha of bit-field pixels does.
      std::unique_ptr<TPvMask> mask;
      ReadPngStream(embedded, image, inner, false, mask, false, innerProgress);
      if (mask && !failed) PvInstallMask(image, *mask);
    }
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed || image.PixelFormat() == pvnull) {
    if (reason) *reason = std::string("the ") + (jpeg ? "JPEG" : "PNG") + " stream inside this BMP file cannot be read";
    return psBadData;
  }
  params.Width = image.Width();
  params.Height = image.Height();
  params.BitsPerSample = inner.BitsPerSample;
  params.SamplesPerPixel = inner.SamplesPerPixel;
  (void)progress;
  return psOk;
}

// The header, the palette and the rows; pixels the data does not reach are left black or in
// the background colour, so only a header that cannot be used fails.
TPvStatus ReadBmpImage(TStream& stream, TPvBitmap& image, TIOParams& params, int64_t size,
                       bool noFileHeader, bool headerOnly, TProgressRec& progress,
                       std::string* reason) {
  const int64_t start = stream.Position();
  uint32_t fileSize = 0, pixelOffset = 0;
  if (!noFileHeader) {
    uint8_t fh[kFileHeaderSize] = {};
    const size_t got = stream.Read(fh, sizeof fh);
    if (got < sizeof fh) return psTruncated;
    if (fh[0] != 'B' || fh[1] != 'M') return psBadData;
    fileSize = GetLE32(fh + 2);
    pixelOffset = GetLE32(fh + 10);
  } else {
    fileSize = static_cast<uint32_t>(std::min<int64_t>(stream.Size(), UINT32_MAX));
  }
  if (size < 1 && fileSize != 0) size = fileSize;
  int64_t end = stream.Size();
  if (size >= 1) end = std::min(end, start + size);
  TBoundedReader in(stream, end);
  // Masks and palette lie between the header and the pixel data.
  TBoundedReader tables(stream, pixelOffset != 0 ? std::min(end, start + pixelOffset) : end);

  uint8_t hb[64] = {};
  const int64_t headerPos = stream.Position();
  if (!in.ReadExact(hb, 4)) return psTruncated;
  stream.Seek(headerPos);
  const uint32_t headerSize = GetLE32(hb);
  params.FreeColorMap();

  TBmpLayout l;
  if (headerSize == kCoreHeaderSize) {
    if (!in.ReadExact(hb, kCoreHeaderSize)) return psTruncated;
    params.BmpVersion = iobvOS2v1;
    l.Width = GetLE16(hb + 4);
    l.Height = GetLE16(hb + 6);
    l.BitCount = GetLE16(hb + 10);
    SetMasks(l, nullptr);
    params.SetDpiX(ScreenDpiX);
    params.SetDpiY(ScreenDpiY);
    if (l.BitCount <= 8) ReadPalette(tables, params, 1u << l.BitCount, 3);
  } else {
    // Anything shorter cannot hold the size and depth fields.
    if (headerSize < 16) return psBadData;
    if (headerSize > static_cast<uint64_t>(in.Left())) return psTruncated;
    const size_t n = std::min<uint32_t>(headerSize, sizeof hb);
    in.ReadExact(hb, n);
    stream.Seek(headerPos + headerSize);
    params.BmpVersion = headerSize == 40 ? iobvWindows3 : headerSize == 64 ? iobvOS2v2 : iobvOther;
    const int32_t w = static_cast<int32_t>(GetLE32(hb + 4));
    int32_t h = static_cast<int32_t>(GetLE32(hb + 8));
    if (w < 0 || h == INT32_MIN) return psBadData;
    if (h < 0) {
      l.TopDown = true;
      h = -h;
    }
    l.Width = w;
    l.Height = h;
    l.BitCount = GetLE16(hb + 14);
    l.Compression = GetLE32(hb + 16);
    params.SetDpiX(DpiFromPixelsPerMetre(static_cast<int32_t>(GetLE32(hb + 24)), ScreenDpiX));
    params.SetDpiY(DpiFromPixelsPerMetre(static_cast<int32_t>(GetLE32(hb + 28)), ScreenDpiY));
    uint32_t colours = GetLE32(hb + 32);
    if (colours > 256) colours = 0;
    if (colours == 0 && l.BitCount <= 8) colours = 1u << l.BitCount;
    if (l.Compression == 3 || l.Compression == 6) {
      // Headers of 52 bytes and more (except the 64-byte OS/2 form) hold the masks
      // themselves (the alpha mask from 56 bytes); after a 40-byte header they come before
      // the palette, three of them, or four with compression 6.
      uint8_t mb[16] = {};
      bool have = true;
      if (headerSize >= 52 && headerSize != 64) std::memcpy(mb, hb + 40, headerSize >= 56 ? 16 : 12);
      else have = tables.ReadExact(mb, l.Compression == 6 ? 16 : 12);
      SetMasks(l, have ? mb : nullptr);
    } else {
      SetMasks(l, nullptr);
    }
    if (colours) ReadPalette(tables, params, colours, 4);
  }
  params.Width = l.Width;
  params.Height = l.Height;
  SetSampleFormat(params, l.BitCount);
  params.BmpCompression = (l.Compression == 1 || l.Compression == 2) ? iobcRLE : iobcUncompressed;

  if (pixelOffset != 0) {
    const int64_t pixelPos = start + pixelOffset;
    if (pixelPos > end) return psTruncated;
    stream.Seek(pixelPos);
  }
  if (headerOnly || l.Width == 0 || l.Height == 0) return psOk;

  // 1-bit files stay black and white unless their palette holds other colours (a file
  // without room for a palette stays black and white too).
  const bool blackWhite =
      params.ColorMapCount == 0 ||
      (params.ColorMapCount == 2 &&
       ((params.ColorMap[0] == MakeRGB(0, 0, 0) && params.ColorMap[1] == MakeRGB(255, 255, 255)) ||
        (params.ColorMap[0] == MakeRGB(255, 255, 255) && params.ColorMap[1] == MakeRGB(0, 0, 0))));
  const uint32_t comp = l.Compression;
  // What is decoded; anything else fails with its reason rather than loading black.
  if (comp == 4 || comp == 5) {
    return ReadEmbedded(stream, image, params, comp == 4, in.Left(), progress, reason);
  }
  const bool known =
      (comp == 0 && (l.BitCount == 1 || l.BitCount == 2 || l.BitCount == 4 || l.BitCount == 8 ||
                     l.BitCount == 16 || l.BitCount == 24 || l.BitCount == 32)) ||
      (comp == 1 && l.BitCount == 8) || (comp == 2 && l.BitCount == 4) ||
      ((comp == 3 || comp == 6) && (l.BitCount == 16 || l.BitCount == 32));
  if (!known) {
    if (reason)
      *reason = "BMP files with " + std::to_string(l.BitCount) + " bits per pixel and compression " +
                std::to_string(comp) + " are not supported";
    return psBadData;
  }
  const TPvPixelFormat pf = l.BitCount == 1 && blackWhite ? pv1g : pv24RGB;
  if (!PvPlausibleImage(l.Width, l.Height, PixelFormatBits(pf), in.Left())) return psBadData;
  image.Allocate(l.Width, l.Height, pf);

  TPvRGB lut[256];
  BuildLookup(params, lut);
  TRowDecoder dec;
  dec.Lut = lut;
  std::vector<TPvRGB> lut16;
  switch (l.BitCount) {
    case 24:
      ReadRows(in, image, l, nullptr, progress);
      break;
    case 32:
      if (comp == 3 || comp == 6) {
        // A non-zero alpha mask gives the alpha channel, unless every pixel's alpha is 0
        // (writers that fill the mask but not the pixels).
        ReadBitFieldsWithAlpha(in, image, l, progress);
      } else {
        dec.Convert = Convert32;
        ReadRows(in, image, l, &dec, progress);
      }
      break;
    case 2:
      dec.Convert = ConvertPal2;
      ReadRows(in, image, l, &dec, progress);
      break;
    case 16:
      if ((comp == 3 || comp == 6) && l.Masks[3]) {
        // A1R5G5B5, A4R4G4B4: the alpha field goes to the alpha channel.
        ReadBitFieldsWithAlpha(in, image, l, progress);
        break;
      }
      lut16 = BuildLookup16(l.Masks);
      dec.Lut = lut16.data();
      dec.Convert = Convert16;
      ReadRows(in, image, l, &dec, progress);
      break;
    case 8:
    case 4:
      if (comp == 0) {
        dec.Convert = l.BitCount == 8 ? ConvertPal8 : ConvertPal4;
        ReadRows(in, image, l, &dec, progress);
      } else if ((l.BitCount == 8 && comp == 1) || (l.BitCount == 4 && comp == 2)) {
        // Pixels that the codes skip keep the palette's first colour.
        FillRGB(image, lut[0]);
        TByteSource src(stream, in.Left());
        DecodeRLE(src, l.BitCount == 4, image, l, lut, progress);
      } else {
        ZeroRows(image, l, 0);
      }
      break;
    case 1:
      if (!blackWhite) {
        dec.Convert = ConvertPal1;
        ReadRows(in, image, l, &dec, progress);
      } else if (comp == 0) {
        ReadRows(in, image, l, nullptr, progress);
        if (params.ColorMapCount == 2 && params.ColorMap[0] == MakeRGB(255, 255, 255) &&
            params.ColorMap[1] == MakeRGB(0, 0, 0))
          InvertBilevel(image);
      } else {
        ZeroRows(image, l, 0);
      }
      break;
    default:
      ZeroRows(image, l, 0);
      break;
  }
  return psOk;
}

}  // namespace

void ReadBMP(TStream& stream, TPvBitmap& image, TIOParams& params, int64_t size,
             bool noFileHeader, bool headerOnly, TProgressRec& progress, std::string* reason) {
  PvFinish(progress, ReadBmpImage(stream, image, params, size, noFileHeader, headerOnly, progress, reason));
}

namespace {

// Flushes pending literal pixels in chunks of at most 255.
void FlushLiterals(const uint8_t* px, int32_t count, bool four, std::vector<uint8_t>& out) {
  while (count > 0) {
    const int k = std::min(count, 255);
    if (k == 1) {
      out.push_back(1);
      out.push_back(four ? static_cast<uint8_t>(px[0] << 4) : px[0]);
    } else if (k == 2) {
      if (four) {
        out.push_back(2);
        out.push_back(static_cast<uint8_t>((px[0] << 4) | (px[1] & 15)));
      } else {
        out.insert(out.end(), {1, px[0], 1, px[1]});
      }
    } else {
      out.push_back(0);
      out.push_back(static_cast<uint8_t>(k));
      int bytes;
      if (four) {
        bytes = (k + 1) / 2;
        for (int i = 0; i < k; i += 2) {
          const uint8_t lo = i + 1 < k ? (px[i + 1] & 15) : 0;
          out.push_back(static_cast<uint8_t>((px[i] << 4) | lo));
        }
      } else {
        bytes = k;
        out.insert(out.end(), px, px + k);
      }
      if (bytes & 1) out.push_back(0);
    }
    px += k;
    count -= k;
  }
}

void EncodeRLERow(const uint8_t* px, int32_t n, bool four, std::vector<uint8_t>& out) {
  int32_t pending = 0;  // start of the literal pixels not yet written
  int32_t p = 0;
  while (p < n) {
    if (p - pending > 255) {
      FlushLiterals(px + pending, p - pending, four, out);
      pending = p;
    }
    if (p + 1 < n && px[p + 1] == px[p]) {
      FlushLiterals(px + pending, p - pending, four, out);
      int32_t len = 1;
      while (p + len < n && len < 255 && px[p + len] == px[p]) ++len;
      out.push_back(static_cast<uint8_t>(len));
      out.push_back(four ? static_cast<uint8_t>((px[p] << 4) | (px[p] & 15)) : px[p]);
      p += len;
      pending = p;
    } else {
      ++p;
    }
  }
  FlushLiterals(px + pending, n - pending, four, out);
  out.push_back(0);
  out.push_back(0);
}

void WritePalette(TStream& stream, const TIOParams& params, bool core, TProgressRec& progress) {
  const int entry = core ? 3 : 4;
  std::vector<uint8_t> raw(static_cast<size_t>(params.ColorMapCount) * entry, 0);
  for (int i = 0; i < params.ColorMapCount; ++i) {
    uint8_t* e = raw.data() + static_cast<size_t>(i) * entry;
    e[0] = params.ColorMap[i].b;
    e[1] = params.ColorMap[i].g;
    e[2] = params.ColorMap[i].r;
  }
  WriteStream(stream, raw.data(), raw.size(), progress);
}

void SetPalette(TIOParams& params, const TPvRGB* colours, int count) {
  params.FreeColorMap();
  params.SetColorMapCount(count);
  if (colours) std::copy(colours, colours + count, params.ColorMap.begin());
}

// Writes the image's rows, last row first, as they are (pv1g, pv24RGB).
void WriteRawRows(TStream& stream, TPvBitmap& src, TProgressRec& progress) {
  const int32_t H = src.Height();
  const size_t rl = static_cast<size_t>(src.RowLen());
  for (int32_t y = H - 1; y >= 0; --y) {
    progress.Report(static_cast<int>(static_cast<int64_t>(H - 1 - y) * 100 / H));
    if (progress.Aborted()) return;
    if (!WriteStream(stream, src.Scanline(y), rl, progress)) return;
  }
}

// Quantizes a pv24RGB image to 2^depth colours and writes the indices, packed or RLE.
void WriteIndexedRows(TStream& stream, TPvBitmap& src, TIOParams& params, int depth, bool rle,
                      bool core, TProgressRec& progress, int64_t& pixelPos) {
  const int32_t W = src.Width(), H = src.Height();
  const int count = 1 << depth;
  SetPalette(params, nullptr, count);
  std::unique_ptr<TPvQuantizer> quant;
  if (W > 0 && H > 0) quant = std::make_unique<TPvQuantizer>(src, params.ColorMap.data(), count, -1);
  WritePalette(stream, params, core, progress);
  pixelPos = stream.Position();
  if (progress.Aborted()) return;

  std::vector<uint8_t> idx(static_cast<size_t>(W));
  std::vector<uint8_t> out;
  const size_t packedLen = static_cast<size_t>(RowLenFor(W, depth));
  for (int32_t y = quant ? H - 1 : -1; y >= 0; --y) {
    progress.Report(static_cast<int>(static_cast<int64_t>(H - 1 - y) * 100 / H));
    if (progress.Aborted()) return;
    const TPvRGB* row = RGBRow(src.Scanline(y));
    TPvRGB last{};
    uint8_t lastIdx = 0;
    for (int32_t x = 0; x < W; ++x) {
      if (x == 0 || !(row[x] == last)) {
        last = row[x];
        lastIdx = static_cast<uint8_t>(quant->PaletteIndexOf(last));
      }
      idx[x] = lastIdx;
    }
    out.clear();
    if (rle) {
      EncodeRLERow(idx.data(), W, depth == 4, out);
    } else {
      out.assign(packedLen, 0);
      if (depth == 8) {
        std::copy(idx.begin(), idx.end(), out.begin());
      } else {
        for (int32_t x = 0; x < W; ++x)
          out[x >> 1] |= static_cast<uint8_t>((x & 1) ? (idx[x] & 15) : (idx[x] << 4));
      }
    }
    if (!WriteStream(stream, out.data(), out.size(), progress)) return;
  }
  if (rle) {
    const uint8_t eob[2] = {0, 1};
    WriteStream(stream, eob, 2, progress);
  }
}

}  // namespace

void EncodeRLE8Row(const uint8_t* indices, int32_t count, std::vector<uint8_t>& out) {
  EncodeRLERow(indices, count, false, out);
}

void EncodeRLE4Row(const uint8_t* indices, int32_t count, std::vector<uint8_t>& out) {
  EncodeRLERow(indices, count, true, out);
}

namespace {
int OutputDepth(const TIOParams& params) {
  return params.BitsPerSample == 1     ? 1
         : params.BitsPerSample == 4   ? 4
         : params.SamplesPerPixel == 1 ? 8
                                       : 24;
}
// The core header holds 16-bit sizes; larger images get the 40-byte header.
bool CoreHeader(const TIOParams& params, int32_t w, int32_t h) {
  return params.BmpVersion == iobvOS2v1 && w <= 0xFFFF && h <= 0xFFFF;
}
bool RunLengthCoded(const TIOParams& params, int32_t w, int32_t h) {
  const int depth = OutputDepth(params);
  return !CoreHeader(params, w, h) && params.BmpCompression == iobcRLE && (depth == 4 || depth == 8);
}
}  // namespace

void WriteBMP(TStream& stream, TPvBitmap& image, TIOParams& params, TProgressRec& progress) {
  const int32_t W = image.Width(), H = image.Height();
  const int depth = OutputDepth(params);
  const bool core = CoreHeader(params, W, H);
  const uint32_t headerSize = core ? kCoreHeaderSize : params.BmpVersion == iobvOS2v2 ? 64 : 40;
  const bool rle = RunLengthCoded(params, W, H);

  const int64_t start = stream.Position();
  uint8_t fh[kFileHeaderSize] = {'B', 'M'};
  if (!WriteStream(stream, fh, sizeof fh, progress)) return;
  std::vector<uint8_t> hdr(headerSize, 0);
  PutLE32(hdr.data(), headerSize);
  if (core) {
    PutLE16(hdr.data() + 4, static_cast<uint32_t>(W));
    PutLE16(hdr.data() + 6, static_cast<uint32_t>(H));
    PutLE16(hdr.data() + 8, 1);
  } else {
    PutLE32(hdr.data() + 4, static_cast<uint32_t>(W));
    PutLE32(hdr.data() + 8, static_cast<uint32_t>(H));
    PutLE16(hdr.data() + 12, 1);
    PutLE32(hdr.data() + 16, rle ? (depth == 4 ? 2 : 1) : 0);
    PutLE32(hdr.data() + 24, static_cast<uint32_t>(PixelsPerMetreFromDpi(params.DpiX)));
    PutLE32(hdr.data() + 28, static_cast<uint32_t>(PixelsPerMetreFromDpi(params.DpiY)));
    PutLE32(hdr.data() + 32, depth <= 8 ? 1u << depth : 0);
    PutLE32(hdr.data() + 36, 1u << depth);
  }
  if (!WriteStream(stream, hdr.data(), hdr.size(), progress)) return;

  int64_t pixelPos = stream.Position();
  if (depth == 4 || depth == 8) {
    TPvWorkingCopy src(image, pv24RGB);
    WriteIndexedRows(stream, *src, params, depth, rle, core, progress, pixelPos);
  } else if (depth == 1) {
    TPvRGB pal[2] = {MakeRGB(0, 0, 0), MakeRGB(255, 255, 255)};
    TPvWorkingCopy src = BilevelWorkingCopy(image, pal);
    SetPalette(params, pal, 2);
    WritePalette(stream, params, core, progress);
    pixelPos = stream.Position();
    if (!progress.Aborted()) WriteRawRows(stream, *src, progress);
  } else {
    TPvWorkingCopy src(image, pv24RGB);
    WriteRawRows(stream, *src, progress);
  }
  if (progress.Aborted()) return;

  // Patch the headers now that the sizes are known.
  const int64_t endPos = stream.Position();
  PutLE32(fh + 2, static_cast<uint32_t>(endPos - start));
  PutLE32(fh + 10, static_cast<uint32_t>(pixelPos - start));
  PutLE16(hdr.data() + (core ? 10 : 14), static_cast<uint32_t>(depth));
  if (!core) PutLE32(hdr.data() + 20, static_cast<uint32_t>(endPos - pixelPos));
  stream.Seek(start);
  if (WriteStream(stream, fh, sizeof fh, progress))
    WriteStream(stream, hdr.data(), hdr.size(), progress);
  stream.Seek(endPos);
}

void PvLoadBMP(TLoadContext& ctx) {
  ReadBMP(ctx.Stream, ctx.Image, ctx.Params, ctx.DataLength, false, false, ctx.Progress,
          &ctx.FailReason);
}

void PvSaveBMP(TSaveContext& ctx) {
  // The files we write have no alpha: transparent pixels show the background colour.
  TPvWorkingCopy composed = PvComposedOnBackground(ctx.Image, TColorToTPvRGB(ctx.Background));
  WriteBMP(*ctx.Stream, *composed, ctx.Params, ctx.Progress);
  if (ctx.Params.BmpCompression == iobcRLE && !RunLengthCoded(ctx.Params, composed->Width(), composed->Height()))
    ctx.Note = "BmpCompression=RLE packs only 4- and 8-bit pictures: written uncompressed";
}

namespace {
bool ProbeBMP(TStream& stream, int64_t size) {
  uint8_t head[2];
  return size > 14 && PvPeek(stream, head, 2) == 2 && head[0] == 'B' && head[1] == 'M';
}
const TFormatProbe kBmpProbes[] = {{500, ProbeBMP}};
const TSettingChoice kBmpCompressions[] = {{"Uncompressed", iobcUncompressed}, {"RLE", iobcRLE}};
const TFormatSetting kBmpSettings[] = {
    {.Name = "BmpCompression", .Kind = skChoice, .Default = iobcUncompressed,
     .Help = "RLE packs 4- and 8-bit pictures", .Choices = kBmpCompressions, .ChoicePrefix = "iobc",
     PV_SETTING_FIELD(BmpCompression)},
};
const TFormatKind kBmpKinds[] = {
    {.Id = ftBMP, .Description = "Windows Bitmap", .Extensions = "bmp;dib;rle", .Targets = "bmp;dib;rle",
     .Load = PvLoadBMP, .Save = PvSaveBMP, .Probes = kBmpProbes, .FuzzName = "bmp", .DialogPages = 32},
};
}  // namespace

const TFormatRecord PvBmpFormat = {.Name = "bmp", .Kinds = kBmpKinds, .Settings = kBmpSettings};
