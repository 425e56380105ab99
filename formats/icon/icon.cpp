// Icon and cursor files. The file is a 6-byte header (reserved 0, type 1 icon / 2 cursor,
// image count) and 16-byte directory entries (width, height, colour count, reserved, planes
// or hot spot x, bit count or hot spot y, data size, data offset). Each image is either a
// PNG file or a bitmap information header with a doubled height, a palette, the XOR (colour)
// rows and the 1-bit AND (transparency) rows, bottom-up, rows padded to 4 bytes.
#include "formats/icon/icon.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "colour/pixel.h"
#include "colour/quantizer.h"
#include "formats/bmp/bmp.h"
#include "formats/png/png.h"
#include "imageio/formatrecord.h"
#include "imageio/bitmap.h"
#include "imageio/byteorder.h"
#include "imageio/imageio.h"
#include "imageio/limits.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/resample.h"
#include "imageio/resolution.h"
#include "imageio/status.h"
#include "imageio/stream.h"
#include "imageio/widen.h"
#include "imageio/workcopy.h"

namespace {

constexpr int kHeaderSize = 6;
constexpr int kEntrySize = 16;
constexpr int kInfoHeaderSize = 40;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

struct TIconEntry {
  int Width = 0;        // the width byte, 0 meaning 256
  int Height = 0;
  int ColorCount = 0;
  uint16_t Field1 = 0;  // planes (icon) or hot spot x (cursor)
  uint16_t Field2 = 0;  // bit count (icon) or hot spot y (cursor)
  uint32_t DataSize = 0;
  uint32_t DataOffset = 0;
};

TIconEntry ParseEntry(const uint8_t* p) {
  TIconEntry e;
  e.Width = p[0];
  e.Height = p[1];
  e.ColorCount = p[2];
  e.Field1 = GetLE16(p + 4);
  e.Field2 = GetLE16(p + 6);
  e.DataSize = GetLE32(p + 8);
  e.DataOffset = GetLE32(p + 12);
  return e;
}

// log2 of a colour count, rounded up for counts that are not powers of two (255 -> 8).
int BitsForColours(int n) {
  int b = 0;
  while ((1 << b) < n) ++b;
  return b;
}

struct TIconKind {
  bool Cursor;
  int32_t Index;
  TPvRGB Background;
};

bool IsBlackWhite(const std::vector<TPvRGB>& pal) {
  return pal.size() >= 2 && pal[0] == MakeRGB(0, 0, 0) && pal[1] == MakeRGB(255, 255, 255);
}

// The pixel rows of a bitmap entry held in memory.
struct TDibEntry {
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  int32_t Width = 0, Height = 0;
  int Bits = 0;
  size_t PixelOffset = 0;  // first XOR byte
  std::vector<TPvRGB> Palette;
  bool HasAndMask = true;
};

// Row i of the XOR data (0 = the bottom row), or null where the data ended.
const uint8_t* XorRow(const TDibEntry& d, int32_t i, size_t rowLen) {
  const uint64_t at = d.PixelOffset + static_cast<uint64_t>(i) * rowLen;
  return at + rowLen <= d.Size ? d.Data + at : nullptr;
}
const uint8_t* AndRow(const TDibEntry& d, int32_t i, size_t xorLen, size_t andLen) {
  if (!d.HasAndMask) return nullptr;
  const uint64_t at = d.PixelOffset + static_cast<uint64_t>(xorLen) * d.Height +
                      static_cast<uint64_t>(i) * andLen;
  return at + andLen <= d.Size ? d.Data + at : nullptr;
}

inline int BitAt(const uint8_t* row, int32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// Decodes the XOR rows into image (pv1g or pv24RGB) and the transparency into mask (null:
// none wanted). Returns psTruncated when the colour rows end early (the rest stays black).
TPvStatus DecodeDib(const TDibEntry& d, TPvBitmap& image, TPvMask* mask, TPvRGB background,
                    TProgressRec& progress) {
  const int32_t W = d.Width, H = d.Height;
  const size_t xorLen = static_cast<size_t>((static_cast<int64_t>(W) * d.Bits + 31) / 32 * 4);
  const size_t andLen = static_cast<size_t>((static_cast<int64_t>(W) + 31) / 32 * 4);
  const bool bilevel = image.PixelFormat() == pv1g;
  const bool bgWhite = background == MakeRGB(255, 255, 255);
  // Palette lookup for every possible index; indices past the palette are black.
  TPvRGB lut[256] = {};
  for (size_t i = 0; i < d.Palette.size() && i < 256; ++i) lut[i] = d.Palette[i];

  // 32-bit images carry alpha bytes; when every one of them is 0 the image predates alpha
  // and its AND mask holds the transparency instead.
  bool useAlphaBytes = false;
  if (d.Bits == 32) {
    for (int32_t i = 0; i < H && !useAlphaBytes; ++i) {
      const uint8_t* s = XorRow(d, i, xorLen);
      if (!s) break;
      for (int32_t x = 0; x < W; ++x)
        if (s[4 * x + 3]) {
          useAlphaBytes = true;
          break;
        }
    }
  }

  TPvStatus status = psOk;
  TPvAccessScope scope(image, iaWrite);
  for (int32_t i = 0; i < H; ++i) {
    const int32_t y = H - 1 - i;
    if (i % 16 == 0) progress.Report(static_cast<int>(static_cast<int64_t>(i) * 100 / H));
    uint8_t* dst = image.Scanline(y);
    std::memset(dst, 0, static_cast<size_t>(image.RowLen()));
    const uint8_t* s = XorRow(d, i, xorLen);
    const uint8_t* a = AndRow(d, i, xorLen, andLen);
    uint8_t* m = mask ? mask->Scanline(y) : nullptr;
    if (!s) {
      status = psTruncated;
      continue;
    }
    TPvRGB* rgb = reinterpret_cast<TPvRGB*>(dst);
    for (int32_t x = 0; x < W; ++x) {
      bool transparent = false;
      if (d.Bits == 32 && useAlphaBytes) {
        if (m) m[x] = s[4 * x + 3];
      } else if (a && BitAt(a, x)) {
        transparent = true;
        if (m) m[x] = 0;
      }
      // The mask starts out full (opaque); writers keep alpha only from a mask that is not.
      if (m && m[x] != 255) mask->Full = false;
      switch (d.Bits) {
        case 1:
          if (bilevel) {
            // A transparent pixel shows its XOR bit inverted on a white background.
            const int bit = BitAt(s, x) ^ (transparent && bgWhite ? 1 : 0);
            if (bit) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            continue;
          }
          rgb[x] = lut[BitAt(s, x)];
          break;
        case 2: rgb[x] = lut[(s[x >> 2] >> (6 - 2 * (x & 3))) & 3]; break;
        case 4: rgb[x] = lut[(s[x >> 1] >> ((x & 1) ? 0 : 4)) & 15]; break;
        case 8: rgb[x] = lut[s[x]]; break;
        case 16: {
          // 5-5-5, widened by repeating the top bits so 31 becomes 255.
          const uint16_t v = GetLE16(s + 2 * x);
          rgb[x] = MakeRGB(PvWiden(v >> 10, 5), PvWiden(v >> 5, 5), PvWiden(v, 5));
          break;
        }
        case 24: rgb[x] = MakeRGB(s[3 * x + 2], s[3 * x + 1], s[3 * x]); break;
        case 32: rgb[x] = MakeRGB(s[4 * x + 2], s[4 * x + 1], s[4 * x]); break;
      }
      if (transparent && d.Bits <= 8) rgb[x] = background;
    }
    if (progress.Aborted()) break;
  }
  return status;
}

// Reads the chosen entry of an icon or cursor directory.
TPvStatus ReadIconFile(TStream& stream, TPvBitmap& image, TIOParams& params, const TIconKind& kind,
                       bool noMask, std::unique_ptr<TPvMask>& mask, TProgressRec& progress,
                       bool headerOnly) {
  const int64_t start = stream.Position();
  const int64_t avail = stream.Size() - start;
  uint8_t head[kHeaderSize];
  if (!stream.ReadExact(head, sizeof head)) return psBadData;
  if (!kind.Cursor && head[0] == 'B' && head[1] == 'M') {
    // A bitmap file under an icon's name.
    stream.Seek(start);
    ReadBMP(stream, image, params, avail, false, headerOnly, progress);
    return psOk;
  }
  const int count = GetLE16(head + 4);
  if (GetLE16(head) != 0 || count == 0) return psBadData;
  if (kHeaderSize + static_cast<int64_t>(count) * kEntrySize > avail) return psBadData;
  std::vector<uint8_t> dir(static_cast<size_t>(count) * kEntrySize);
  if (!stream.ReadExact(dir.data(), dir.size())) return psBadData;

  // An index past the directory is an error: loading nothing would leave the previous
  // picture in the image to be saved under this file's name.
  if (kind.Index < 0 || kind.Index >= count) return psBadData;

  if (!kind.Cursor) {
    // The directory's sizes and depths, so that an icon saves with the images it was read
    // with. A size byte of 0 stands for 256.
    params.IcoSizes.fill(TIOIcoSize{});
    params.IcoBitCounts.fill(0);
    params.IcoImageCount = count;
    for (int i = 0; i < count && i < IOMaxIcoImages; ++i) {
      const TIconEntry e = ParseEntry(dir.data() + i * kEntrySize);
      params.IcoSizes[i] = TIOIcoSize{e.Width ? e.Width : 256, e.Height ? e.Height : 256};
      params.IcoBitCounts[i] = e.Field2 ? e.Field2 : (e.ColorCount ? BitsForColours(e.ColorCount) : 24);
    }
  }
  const TIconEntry e = ParseEntry(dir.data() + kind.Index * kEntrySize);
  if (e.DataOffset >= avail || e.DataSize == 0) return psBadData;
  // The entry's data run to the end of the file: some writers put a wrong size in the
  // directory, and the image's own header says how much it needs.
  const int64_t size = avail - e.DataOffset;
  std::vector<uint8_t> data(static_cast<size_t>(size));
  stream.Seek(start + e.DataOffset);
  if (!stream.ReadExact(data.data(), data.size())) return psBadData;
  if (kind.Cursor) {
    params.CurHotSpotX = e.Field1;
    params.CurHotSpotY = e.Field2;
  }

  if (data.size() >= sizeof kPngSignature && std::memcmp(data.data(), kPngSignature, 8) == 0) {
    // A PNG image: our PNG reader decodes it, transparency included.
    TMemoryStream png(data.data(), data.size());
    std::unique_ptr<TPvMask> pngMask;
    ReadPngStream(png, image, params, false, noMask ? pngMask : mask, headerOnly, progress);
    return psOk;  // the PNG reader sets the abort flag itself
  }

  if (data.size() < kInfoHeaderSize) return psTruncated;
  const uint32_t hdrSize = GetLE32(data.data());
  if (hdrSize < kInfoHeaderSize || hdrSize > data.size()) return psBadData;
  const int32_t hdrWidth = static_cast<int32_t>(GetLE32(data.data() + 4));
  const int32_t hdrHeight = static_cast<int32_t>(GetLE32(data.data() + 8)) / 2;
  const int hdrBits = GetLE16(data.data() + 14);
  const uint32_t compression = GetLE32(data.data() + 16);
  const int32_t ppmX = static_cast<int32_t>(GetLE32(data.data() + 24));
  const int32_t ppmY = static_cast<int32_t>(GetLE32(data.data() + 28));
  const uint32_t coloursUsed = GetLE32(data.data() + 32);

  params.DpiX = ppmX < 1 ? ScreenDpiX : DpiFromPixelsPerMetre(ppmX, ScreenDpiX);
  params.DpiY = ppmY < 1 ? ScreenDpiY : DpiFromPixelsPerMetre(ppmY, ScreenDpiY);

  int bits;
  if (kind.Cursor) {
    bits = hdrBits ? hdrBits : BitsForColours(e.ColorCount);
  } else {
    bits = hdrBits ? hdrBits : e.Field2;
    if (!bits) bits = BitsForColours(e.ColorCount);
  }
  if (bits == 0) return psBadData;
  if (compression != 0 || (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 &&
                           bits != 24 && bits != 32))
    return psUnsupported;

  int32_t w = e.Width ? e.Width : hdrWidth;
  int32_t h = e.Height ? e.Height : hdrHeight;
  if (!kind.Cursor && e.Width != hdrWidth && e.Width && hdrWidth > 0 && hdrWidth < 2048 &&
      hdrHeight > 0 && hdrHeight < 2048) {
    w = hdrWidth;
    h = hdrHeight;
  }
  if (w <= 0 || h <= 0) return psBadData;
  if (!PvPlausibleImage(w, h, bits == 1 ? 1 : 24, static_cast<int64_t>(data.size())))
    return psBadData;

  // Cursors as icons: a 32-bit cursor is 8-bit colour with alpha, not a 32-bit grey, so
  // writers keep its colours and transparency.
  params.BitsPerSample = bits <= 8 ? bits : 8;
  params.SamplesPerPixel = bits <= 8 ? 1 : (bits == 32 ? 4 : 3);

  TDibEntry dib;
  dib.Data = data.data();
  dib.Size = data.size();
  dib.Width = w;
  dib.Height = h;
  dib.Bits = bits;
  params.FreeColorMap();
  size_t paletteCount = 0;
  if (bits <= 8) {
    paletteCount = size_t{1} << bits;
    if (kind.Cursor && e.ColorCount) paletteCount = e.ColorCount == 255 ? 256 : e.ColorCount;
    else if (coloursUsed > 0 && coloursUsed < paletteCount) paletteCount = coloursUsed;
    params.SetColorMapCount(static_cast<int32_t>(paletteCount));
    for (size_t i = 0; i < paletteCount; ++i) {
      const uint64_t at = hdrSize + 4 * static_cast<uint64_t>(i);
      if (at + 4 > data.size()) break;  // a short palette keeps black entries
      params.ColorMap[i] = MakeRGB(data[at + 2], data[at + 1], data[at]);
    }
    dib.Palette = params.ColorMap;
  }
  dib.PixelOffset = hdrSize + 4 * paletteCount;
  if (hdrSize >= 124) {
    // A version 5 header may place a colour profile right after the colour rows, where the
    // AND rows would be: then the image has no AND mask.
    const uint64_t profileAt = GetLE32(data.data() + 112), profileSize = GetLE32(data.data() + 116);
    const uint64_t andAt = dib.PixelOffset +
                           static_cast<uint64_t>((static_cast<int64_t>(w) * bits + 31) / 32 * 4) * h;
    const uint64_t andEnd = andAt + static_cast<uint64_t>((w + 31) / 32 * 4) * h;
    if (profileSize && profileAt < andEnd && profileAt + profileSize > andAt) dib.HasAndMask = false;
  }
  params.Width = w;
  params.Height = h;
  if (headerOnly) return psOk;

  // A 1-bit image with a black and white palette stays bilevel; other palettes keep their
  // colours.
  image.Allocate(w, h, bits == 1 && IsBlackWhite(dib.Palette) ? pv1g : pv24RGB);
  TPvMask* m = nullptr;
  if (!noMask) {
    if (!mask) mask = std::make_unique<TPvMask>();
    mask->Allocate(w, h, 8);
    mask->Fill(255);
    m = mask.get();
  }
  return DecodeDib(dib, image, m, kind.Background, progress);
}

void ReadIconOrCursor(TStream& stream, TPvBitmap& image, TIOParams& params, const TIconKind& kind,
                      bool noMask, std::unique_ptr<TPvMask>& mask, TProgressRec& progress,
                      bool headerOnly) {
  PvFinish(progress, ReadIconFile(stream, image, params, kind, noMask, mask, progress, headerOnly));
}

bool ProbeDirectory(TStream& stream, int type) {
  const int64_t start = stream.Position();
  if (stream.Size() - start < 23) return false;
  uint8_t head[kHeaderSize];
  bool ok = stream.ReadExact(head, sizeof head) && GetLE16(head) == 0 && GetLE16(head + 2) == type &&
            GetLE16(head + 4) != 0;
  const int count = ok ? GetLE16(head + 4) : 0;
  for (int i = 0; ok && i < count; ++i) {
    uint8_t e[kEntrySize];
    ok = stream.ReadExact(e, sizeof e) && e[3] == 0 && GetLE32(e + 8) != 0 &&
         GetLE32(e + 12) >= static_cast<uint64_t>(kHeaderSize + count * kEntrySize);
  }
  stream.Seek(start);
  return ok;
}

// ------------------------------------------------------------------------------------
// Writing

// Depth of image i: the listed bit count, or from the record's depth when 0.
int EntryDepth(int listed, const TIOParams& params) {
  switch (listed) {
    case 1: case 4: case 8: case 32: return listed;
    case 0: {
      const int b = params.BitsPerSample, s = params.SamplesPerPixel;
      if (b == 8 && s == 3) return 24;
      if (b == 8 && s == 4) return 32;
      if (b == 1 && s == 1) return 1;
      if (b == 4 && s == 1) return 4;
      return 8;
    }
    default: return 24;
  }
}

// Alpha at or above half is opaque where an image keeps only on/off transparency.
constexpr int kOpaqueFrom = 128;

struct TEntryOut {
  int Width = 0, Height = 0, Depth = 0;
  int64_t Offset = 0, Size = 0;
};

// The image at one entry's size: colours (pv24RGB or pv1g) and alpha (pv8g, or none).
struct TScaled {
  TPvBitmap Image;
  TPvBitmap Alpha;
  bool HasAlpha = false;
  TPvRGB Dark{0, 0, 0}, Bright{255, 255, 255};  // the colours of bits 0 and 1
};

// The picture in a w x h entry: resampled to fit with its aspect kept and, when the
// aspects differ, centred on a transparent ground. Never stretched.
void Scale(TPvBitmap& src, TPvBitmap* alpha, int w, int h, bool bilevel, TScaled& out) {
  const int32_t sw = src.Width(), sh = src.Height();
  // The fitted size: the longer side fills the entry.
  int fw = w, fh = h;
  if (static_cast<int64_t>(sw) * h > static_cast<int64_t>(sh) * w)
    fh = static_cast<int>(std::max<int64_t>(1, (static_cast<int64_t>(sh) * w + sw / 2) / sw));
  else
    fw = static_cast<int>(std::max<int64_t>(1, (static_cast<int64_t>(sw) * h + sh / 2) / sh));
  if (sw == fw && sh == fh) {
    out.Image.AssignImage(src);
    if (alpha) out.Alpha.AssignImage(*alpha);
  } else {
    // A bilevel picture stays bilevel; the others are filtered with their alpha.
    PvResample(src, alpha, out.Image, alpha ? &out.Alpha : nullptr, fw, fh,
               src.PixelFormat() == pv1g ? rfNone : rfBicubic);
  }
  out.HasAlpha = alpha != nullptr;
  if (fw != w || fh != h) {
    // Padding: the fitted picture in the middle, clear around it.
    TPvBitmap fitted;
    fitted.AssignImage(out.Image);
    if (fitted.PixelFormat() != pv24RGB) fitted.SetPixelFormat(pv24RGB);
    TPvBitmap fittedAlpha;
    if (out.HasAlpha) fittedAlpha.AssignImage(out.Alpha);
    out.Image.Allocate(w, h, pv24RGB);
    out.Alpha.Allocate(w, h, pv8g);
    const int x0 = (w - fw) / 2, y0 = (h - fh) / 2;
    for (int y = 0; y < h; ++y) {
      std::memset(out.Image.Scanline(y), 0, static_cast<size_t>(w) * 3);
      std::memset(out.Alpha.Scanline(y), 0, static_cast<size_t>(w));
    }
    for (int y = 0; y < fh; ++y) {
      std::memcpy(out.Image.Scanline(y0 + y) + static_cast<size_t>(x0) * 3, fitted.Scanline(y),
                  static_cast<size_t>(fw) * 3);
      uint8_t* a = out.Alpha.Scanline(y0 + y) + x0;
      if (out.HasAlpha) std::memcpy(a, fittedAlpha.Scanline(y), static_cast<size_t>(fw));
      else std::memset(a, 255, static_cast<size_t>(fw));
    }
    out.HasAlpha = true;
  }
  if (bilevel && out.Image.PixelFormat() != pv1g) {
    TPvRGB a, b;
    std::unique_ptr<TPvBitmap> two = TwoColorToBilevel(out.Image, a, b);
    if (two) {
      // Two-colour pictures keep their colours in the entry's palette.
      out.Image.AssignImage(*two);
      out.Dark = a;
      out.Bright = b;
    } else {
      out.Image.SetPixelFormat(pv1g);
    }
  } else if (!bilevel && out.Image.PixelFormat() != pv24RGB) {
    out.Image.SetPixelFormat(pv24RGB);
  }
}

// The AND rows (bottom-up) of an image: a set bit where alpha is below half.
void AppendAndRows(TScaled& s, std::vector<uint8_t>& out) {
  const int32_t W = s.Image.Width(), H = s.Image.Height();
  const size_t andLen = static_cast<size_t>((W + 31) / 32 * 4);
  for (int32_t y = H - 1; y >= 0; --y) {
    const size_t at = out.size();
    out.resize(at + andLen, 0);
    if (!s.HasAlpha) continue;
    const uint8_t* a = s.Alpha.Scanline(y);
    for (int32_t x = 0; x < W; ++x)
      if (a[x] < kOpaqueFrom) out[at + (x >> 3)] |= static_cast<uint8_t>(0x80 >> (x & 7));
  }
}

// A bitmap entry of depth d into out; the record's palette becomes the one written.
void BuildDibEntry(TScaled& s, int d, TIOParams& params, std::vector<uint8_t>& out) {
  const int32_t W = s.Image.Width(), H = s.Image.Height();
  const size_t xorLen = static_cast<size_t>((static_cast<int64_t>(W) * d + 31) / 32 * 4);
  const size_t andLen = static_cast<size_t>((W + 31) / 32 * 4);
  uint8_t hdr[kInfoHeaderSize] = {};
  PutLE32(hdr, kInfoHeaderSize);
  PutLE32(hdr + 4, static_cast<uint32_t>(W));
  PutLE32(hdr + 8, static_cast<uint32_t>(H * 2));
  PutLE16(hdr + 12, 1);
  PutLE16(hdr + 14, static_cast<uint32_t>(d));
  if (d <= 8) PutLE32(hdr + 20, static_cast<uint32_t>(xorLen * H + andLen * H));
  PutLE32(hdr + 24, static_cast<uint32_t>(PixelsPerMetreFromDpi(params.DpiX)));
  PutLE32(hdr + 28, static_cast<uint32_t>(PixelsPerMetreFromDpi(params.DpiY)));
  out.insert(out.end(), hdr, hdr + sizeof hdr);

  auto opaque = [&](int32_t x, int32_t y) {
    return !s.HasAlpha || s.Alpha.Scanline(y)[x] >= kOpaqueFrom;
  };
  if (d == 1) {
    const uint8_t pal[8] = {s.Dark.b, s.Dark.g, s.Dark.r, 0, s.Bright.b, s.Bright.g, s.Bright.r, 0};
    out.insert(out.end(), pal, pal + 8);
    for (int32_t y = H - 1; y >= 0; --y) {
      const uint8_t* r = s.Image.Scanline(y);
      out.insert(out.end(), r, r + xorLen);
    }
  } else if (d == 24 || d == 32) {
    const int bpp = d / 8;
    for (int32_t y = H - 1; y >= 0; --y) {
      const size_t at = out.size();
      out.resize(at + xorLen, 0);
      const TPvRGB* r = reinterpret_cast<const TPvRGB*>(s.Image.Scanline(y));
      const uint8_t* a = s.HasAlpha ? s.Alpha.Scanline(y) : nullptr;
      for (int32_t x = 0; x < W; ++x) {
        uint8_t* p = &out[at + static_cast<size_t>(x) * bpp];
        p[0] = r[x].b;
        p[1] = r[x].g;
        p[2] = r[x].r;
        if (bpp == 4) p[3] = a ? a[x] : 255;
      }
    }
  } else {
    // 4 or 8 bits: entry 0 is kept for transparent pixels, the quantizer's colours follow.
    // The colour under transparent pixels takes none of the other entries.
    const int colours = (1 << d) - 1;
    std::vector<TPvRGB> pal(256);
    TPvWorkingCopy shown = s.HasAlpha ? PvWithoutClearColours(
                                            s.Image, [&](int32_t y) { return s.Alpha.Scanline(y); },
                                            false, kOpaqueFrom)
                                      : TPvWorkingCopy(s.Image, nullptr);
    TPvQuantizer q(*shown, pal.data(), colours);
    params.SetColorMapCount(1 << d);
    for (int i = 0; i < (1 << d); ++i) params.ColorMap[i] = i == 0 ? TPvRGB{} : pal[i - 1];
    for (int i = 0; i < (1 << d); ++i) {
      const TPvRGB c = params.ColorMap[i];
      const uint8_t e[4] = {c.b, c.g, c.r, 0};
      out.insert(out.end(), e, e + 4);
    }
    for (int32_t y = H - 1; y >= 0; --y) {
      const size_t at = out.size();
      out.resize(at + xorLen, 0);
      const TPvRGB* r = reinterpret_cast<const TPvRGB*>(s.Image.Scanline(y));
      for (int32_t x = 0; x < W; ++x) {
        const int index = opaque(x, y) ? q.PaletteIndexOf(r[x]) + 1 : 0;
        if (d == 8) out[at + x] = static_cast<uint8_t>(index);
        else out[at + (x >> 1)] |= static_cast<uint8_t>((index & 15) << ((x & 1) ? 0 : 4));
      }
    }
  }
  AppendAndRows(s, out);
}

// A PNG entry (256-pixel images): the colours with their alpha, losslessly.
void BuildPngEntry(TScaled& s, TIOParams& params, std::vector<uint8_t>& out, TProgressRec& progress) {
  TIOParams png;
  png.BitsPerSample = s.Image.PixelFormat() == pv1g ? 1 : 8;
  png.SamplesPerPixel = s.Image.PixelFormat() == pv1g ? 1 : 3;
  png.DpiX = params.DpiX;
  png.DpiY = params.DpiY;
  std::unique_ptr<TPvMask> mask;
  if (s.HasAlpha) {
    mask = std::make_unique<TPvMask>();
    s.Alpha.CopyToTPvMask(*mask);
    if (s.Image.PixelFormat() == pv1g) s.Image.SetPixelFormat(pv24RGB);
    png.BitsPerSample = 8;
    png.SamplesPerPixel = 3;
  }
  TMemoryStream ms;
  WritePngStream(ms, s.Image, png, mask.get(), progress);
  out = std::move(ms.Data());
}

// One entry's image data at the stream's end: e's size (the picture fitted into it) and
// depth; 256-pixel entries as PNG. Sets e's offset and size.
bool WriteEntry(TStream& stream, int64_t start, TPvBitmap& image, TPvBitmap* alpha, TIOParams& params,
                TEntryOut& e, TProgressRec& progress) {
  TScaled s;
  Scale(image, alpha, e.Width, e.Height, e.Depth == 1, s);
  std::vector<uint8_t> data;
  if (e.Width == 256 && e.Height == 256) {
    BuildPngEntry(s, params, data, progress);
    e.Depth = 32;
  } else {
    BuildDibEntry(s, e.Depth, params, data);
  }
  if (progress.Aborted()) return false;
  e.Offset = stream.Position() - start;
  e.Size = static_cast<int64_t>(data.size());
  return WriteStream(stream, data.data(), data.size(), progress);
}

// The directory after the header at start, from the entries written.
void WriteDirectory(TStream& stream, int64_t start, const std::vector<TEntryOut>& entries,
                    TProgressRec& progress) {
  const int count = static_cast<int>(entries.size());
  std::vector<uint8_t> dir(static_cast<size_t>(count) * kEntrySize);
  const int64_t end = stream.Position();
  for (int i = 0; i < count; ++i) {
    const TEntryOut& e = entries[i];
    uint8_t* p = dir.data() + i * kEntrySize;
    p[0] = static_cast<uint8_t>(e.Width & 0xFF);
    p[1] = static_cast<uint8_t>(e.Height & 0xFF);
    p[2] = e.Depth <= 8 ? static_cast<uint8_t>(std::min(1 << e.Depth, 255)) : 0;
    PutLE16(p + 4, 1);
    PutLE16(p + 6, static_cast<uint32_t>(e.Depth));
    PutLE32(p + 8, static_cast<uint32_t>(e.Size));
    PutLE32(p + 12, static_cast<uint32_t>(e.Offset));
  }
  stream.Seek(start + kHeaderSize);
  if (!WriteStream(stream, dir.data(), dir.size(), progress)) return;
  stream.Seek(end);
}

}  // namespace

void ReadICO(TStream& stream, TPvBitmap& image, TIOParams& params, bool noMask,
             std::unique_ptr<TPvMask>& mask, TProgressRec& progress, bool headerOnly) {
  ReadIconOrCursor(stream, image, params, {false, params.IcoImageIndex, params.IcoBackground},
                   noMask, mask, progress, headerOnly);
}

void ReadCUR(TStream& stream, TPvBitmap& image, TIOParams& params, bool noMask,
             std::unique_ptr<TPvMask>& mask, TProgressRec& progress, bool headerOnly) {
  ReadIconOrCursor(stream, image, params, {true, params.CurImageIndex, params.CurBackground},
                   noMask, mask, progress, headerOnly);
}

bool IsICO(TStream& stream) { return ProbeDirectory(stream, 1); }
bool IsCUR(TStream& stream) { return ProbeDirectory(stream, 2); }

void WriteICO(TStream& stream, TPvBitmap& image, TIOParams& params, const int32_t* bitCounts,
              const TIOIcoSize* sizes, int count, TProgressRec& progress) {
  count = std::clamp(count, 0, IOMaxIcoImages);
  const int64_t start = stream.Position();
  uint8_t head[kHeaderSize] = {};
  PutLE16(head + 2, 1);
  PutLE16(head + 4, static_cast<uint32_t>(count));
  std::vector<uint8_t> dir(static_cast<size_t>(count) * kEntrySize);
  if (!WriteStream(stream, head, sizeof head, progress)) return;
  if (!WriteStream(stream, dir.data(), dir.size(), progress)) return;
  params.FreeColorMap();
  if (image.PixelFormat() != pv24RGB) params.BitsPerSample = params.SamplesPerPixel = 1;
  if (image.Width() <= 0 || image.Height() <= 0) {
    if (count) progress.Abort();
    return;
  }

  // A picture with partial transparency keeps it: its images are written with 32 bits.
  const bool partialAlpha = PvHasPartialAlpha(image);
  TPvBitmap* alpha = PvHasTransparency(image) ? image.AlphaChannel() : nullptr;
  std::vector<TEntryOut> entries(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    progress.Report(i * 100 / count);
    if (progress.Aborted()) return;
    TEntryOut& e = entries[i];
    e.Width = std::clamp(sizes[i].Width, 1, 256);
    e.Height = std::clamp(sizes[i].Height, 1, 256);
    e.Depth = EntryDepth(bitCounts[i], params);
    if (partialAlpha) e.Depth = 32;
    if (!WriteEntry(stream, start, image, alpha, params, e, progress)) return;
  }
  WriteDirectory(stream, start, entries, progress);
}

int32_t IconEntryCount(const TIOParams& params) { return params.IcoImageCount; }

void WriteICOEntries(TStream& stream, TPvImageSource& images, TProgressRec& progress) {
  const int32_t n = std::min<int32_t>(images.Count(), 65535);
  const int64_t start = stream.Position();
  std::vector<TEntryOut> entries;
  for (int32_t i = 0; i < n; ++i) {
    TPvBitmap* image = nullptr;
    TIOParams* params = nullptr;
    std::string reason;
    if (!images.Load(i, image, params, reason)) return progress.Refuse(reason);
    const int32_t w = image->Width(), h = image->Height();
    if (i == 0) {
      if (w > 256 || h > 256) {
        // Pictures, not icon images: the icon is made of the first at the usual sizes.
        int count = 0;
        while (count < IOMaxIcoImages && params->IcoSizes[count].Width >= 1) ++count;
        return WriteICO(stream, *image, *params, params->IcoBitCounts.data(), params->IcoSizes.data(),
                        count, progress);
      }
      uint8_t head[kHeaderSize] = {};
      PutLE16(head + 2, 1);
      PutLE16(head + 4, static_cast<uint32_t>(n));
      const std::vector<uint8_t> dir(static_cast<size_t>(n) * kEntrySize);
      if (!WriteStream(stream, head, sizeof head, progress)) return;
      if (!WriteStream(stream, dir.data(), dir.size(), progress)) return;
    }
    // Each image is an entry at its own size (a larger one fitted into 256 pixels) and,
    // for an icon's entry, at the depth it was read with.
    TEntryOut e;
    e.Width = std::min(w, 256);
    e.Height = std::min(h, 256);
    if (w > 256 || h > 256) e.Width = e.Height = 256;
    const int index = params->IcoImageIndex;
    const bool fromIcon = params->FileType == ftICO && index >= 0 && index < IOMaxIcoImages &&
                          params->IcoSizes[index].Width == w && params->IcoSizes[index].Height == h;
    e.Depth = EntryDepth(fromIcon ? params->IcoBitCounts[index] : 0, *params);
    if (image->PixelFormat() != pv24RGB) params->BitsPerSample = params->SamplesPerPixel = 1;
    if (PvHasPartialAlpha(*image)) e.Depth = 32;
    TPvBitmap* alpha = PvHasTransparency(*image) ? image->AlphaChannel() : nullptr;
    params->FreeColorMap();
    if (!WriteEntry(stream, start, *image, alpha, *params, e, progress)) return;
    entries.push_back(e);
    progress.Report(static_cast<int>((i + 1) * int64_t{99} / n));
  }
  WriteDirectory(stream, start, entries, progress);
}


void PvLoadICO(TLoadContext& ctx) {
  ReadICO(ctx.Stream, ctx.Image, ctx.Params, false, ctx.Mask, ctx.Progress, false);
}

void PvLoadCUR(TLoadContext& ctx) {
  ReadCUR(ctx.Stream, ctx.Image, ctx.Params, false, ctx.Mask, ctx.Progress, false);
}

void PvSaveICOEntries(TSaveContext& ctx, TPvImageSource& images) {
  WriteICOEntries(*ctx.Stream, images, ctx.Progress);
}

void PvSaveICO(TSaveContext& ctx) {
  int n = 0;
  while (n < IOMaxIcoImages && ctx.Params.IcoSizes[n].Width >= 1) ++n;
  WriteICO(*ctx.Stream, ctx.Image, ctx.Params, ctx.Params.IcoBitCounts.data(),
           ctx.Params.IcoSizes.data(), n, ctx.Progress);
}


namespace {
bool ProbeICO(TStream& stream, int64_t) { return IsICO(stream); }
bool ProbeCUR(TStream& stream, int64_t) { return IsCUR(stream); }
const TFormatProbe kIcoProbes[] = {{1000, ProbeICO}};
const TFormatProbe kCurProbes[] = {{1010, ProbeCUR}};
const TFormatSetting kIconSettings[] = {
    {.Name = "IcoImageIndex", .Kind = skInt, .Max = INT32_MAX, .Help = "which image of an icon to read, from 0",
     PV_SETTING_FIELD(IcoImageIndex)},
    {.Name = "CurImageIndex", .Kind = skInt, .Max = INT32_MAX, .Help = "which image of a cursor to read, from 0",
     PV_SETTING_FIELD(CurImageIndex)},
};
const TFormatKind kIconKinds[] = {
    {.Id = ftICO, .Description = "Windows Icon", .Extensions = "ico", .Targets = "ico", .Load = PvLoadICO,
     .LoadFlags = lrMaskToAlpha, .Save = PvSaveICO, .Probes = kIcoProbes, .FuzzName = "ico",
     .Flags = fkExtensionDecides, .ImageCount = IconEntryCount,
     .SelectedImage = [](const TIOParams& p) { return p.IcoImageIndex; },
     .SelectImage = [](TIOParams& p, int32_t i) { p.IcoImageIndex = i; }, .SaveImages = PvSaveICOEntries},
    {.Id = ftCUR, .Description = "Windows Cursor", .Extensions = "cur", .Load = PvLoadCUR,
     .LoadFlags = lrMaskToAlpha, .Probes = kCurProbes, .FuzzName = "cur", .Flags = fkExtensionDecides,
     .ImageCount = IconEntryCount, .SelectedImage = [](const TIOParams& p) { return p.CurImageIndex; },
     .SelectImage = [](TIOParams& p, int32_t i) { p.CurImageIndex = i; }},
};
}  // namespace

const TFormatRecord PvIconFormat = {
    .Name = "icon", .Kinds = kIconKinds, .MultiImage = true, .Settings = kIconSettings};
