/*
 * Reads and writes PCX pictures. On reading, ParseHeader decodes the 128-byte header, LayoutOf
 * picks how one row's plane lines become pixels, TPcxLineReader supplies the plane lines from raw
 * or run-length data, and ConvertRow turns each row into 1-bit or 24-bit RGB pixels; a 256-colour
 * palette is fetched from the end of the data before any row is read. On writing, the picture is
 * composed on the background, a depth of 1, 8 or 24 bits is chosen, 8-bit pictures are quantized,
 * and the header, the plane lines (through TPcxLineWriter and EncodePcxLine) and, for 8 bits, the
 * palette trailer are written in that order. The format record at the end ties the probe, the
 * compression setting and the load and save entry points together.
 */
#include "formats/pcx/pcx.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "colour/pixel.h"
#include "colour/quantizer.h"
#include "imageio/formatrecord.h"
#include "imageio/bitmap.h"
#include "imageio/byteorder.h"
#include "imageio/bytesource.h"
#include "imageio/imageio.h"
#include "imageio/limits.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/status.h"
#include "imageio/stream.h"
#include "imageio/workcopy.h"

namespace {

constexpr int kHeaderSize = 128;
// One marker byte followed by 256 three-byte entries: 1 + 768 = 769.
constexpr int kTrailerSize = 769;  // 12 and 256 x (red, green, blue)

struct TPcxHeader {
  uint8_t manufacturer = 0, version = 0, encoding = 0, bitsPerPixel = 0;
  // Width and height are max - min + 1 in 64 bits, so a minimum above the maximum gives 0 or less
  // and is rejected rather than wrapping; xmin 0 and xmax 639 give 640.
  int64_t width = 0, height = 0;
  uint16_t dpiX = 0, dpiY = 0;
  // The 16-colour header palette, bytes 16 to 63.
  TPvRGB map[16];
  uint8_t planes = 0;
  uint16_t bytesPerLine = 0;
};

// Fixed offsets into the header; b must hold all 128 bytes.
TPcxHeader ParseHeader(const uint8_t* b) {
  TPcxHeader h;
  h.manufacturer = b[0];
  h.version = b[1];
  h.encoding = b[2];
  h.bitsPerPixel = b[3];
  h.width = int64_t{GetLE16(b + 8)} - GetLE16(b + 4) + 1;
  h.height = int64_t{GetLE16(b + 10)} - GetLE16(b + 6) + 1;
  h.dpiX = GetLE16(b + 12);
  h.dpiY = GetLE16(b + 14);
  for (int i = 0; i < 16; ++i) h.map[i] = MakeRGB(b[16 + 3 * i], b[17 + 3 * i], b[18 + 3 * i]);
  h.planes = b[65];
  h.bytesPerLine = GetLE16(b + 66);
  return h;
}

// How the plane lines of one row become pixels.
enum TPcxLayout { plMono, plPacked, plBitPlanes, plPalette8, plRGB };

// Accepted: one plane of 1, 2, 4 or 8 bits, 2 to 4 one-bit planes, or 3 or 4 eight-bit planes;
// anything else is unsupported.
bool LayoutOf(const TPcxHeader& h, TPcxLayout& layout) {
  if (h.planes == 1) {
    switch (h.bitsPerPixel) {
      case 1: layout = plMono; return true;
      case 2:
      case 4: layout = plPacked; return true;
      case 8: layout = plPalette8; return true;
      default: return false;
    }
  }
  if (h.bitsPerPixel == 1 && h.planes >= 2 && h.planes <= 4) {
    layout = plBitPlanes;
    return true;
  }
  if (h.bitsPerPixel == 8 && (h.planes == 3 || h.planes == 4)) {
    layout = plRGB;  // a fourth plane (alpha) is left out
    return true;
  }
  return false;
}

// Plane lines of raw or run-length data. A run may cross the end of a line: what is left of
// it starts the next line.
class TPcxLineReader {
 public:
  TPcxLineReader(TByteSource& src, bool rle) : src_(src), rle_(rle) {}
  // Fills n bytes; false when the data ended first (the rest of the line is zeros).
  bool Fill(uint8_t* line, size_t n) {
    if (!rle_) {
      const size_t got = src_.Read(line, n);
      std::memset(line + got, 0, n - got);
      return got == n;
    }
    size_t i = 0;
    // A byte of 192 or more starts a run: its low 6 bits give the length (0 to 63) and the next
    // byte the value, so C3 7F gives three 0x7F; smaller bytes are literal.
    while (i < n) {
      if (runLeft_ > 0) {
        const size_t k = std::min<size_t>(runLeft_, n - i);
        std::memset(line + i, runByte_, k);
        runLeft_ -= static_cast<int>(k);
        i += k;
        continue;
      }
      uint8_t b;
      // Data ending inside a line leaves the rest zero-filled and returns false; a run whose value
      // byte is missing is dropped.
      if (!src_.Get(b)) break;
      if (b >= 192) {
        if (!src_.Get(runByte_)) break;
        runLeft_ = b & 63;
      } else {
        line[i++] = b;
      }
    }
    std::memset(line + i, 0, n - i);
    return i == n;
  }

 private:
  TByteSource& src_;
  bool rle_;
  uint8_t runByte_ = 0;
  // What is left of a run after one line is carried into the next Fill call.
  int runLeft_ = 0;
};

// planes holds h.planes lines of bytesPerLine bytes, plane k at k * bytesPerLine; 1-bit rows are
// copied as they are, all other layouts are written as RGB pixels.
void ConvertRow(TPcxLayout layout, const TPcxHeader& h, const std::vector<uint8_t>& planes,
                const TPvRGB* map256, int32_t w, uint8_t* dst) {
  const size_t bpl = h.bytesPerLine;
  auto* px = reinterpret_cast<TPvRGB*>(dst);
  switch (layout) {
    case plMono:
      std::memcpy(dst, planes.data(), (static_cast<size_t>(w) + 7) / 8);
      break;
    case plPacked: {
      const int bits = h.bitsPerPixel, perByte = 8 / bits, mask = (1 << bits) - 1;
      for (int32_t x = 0; x < w; ++x) {
        // The leftmost pixel sits in the high bits: with 2 bits, x = 5 reads byte 1 with a shift
        // of 8 - 2 * 2 = 4.
        const int shift = 8 - bits * (x % perByte + 1);
        px[x] = h.map[(planes[x / perByte] >> shift) & mask];
      }
      break;
    }
    case plBitPlanes:
      for (int32_t x = 0; x < w; ++x) {
        int index = 0;
        for (int k = 0; k < h.planes; ++k)
          index |= ((planes[k * bpl + (x >> 3)] >> (7 - (x & 7))) & 1) << k;
        px[x] = h.map[index];
      }
      break;
    case plPalette8:
      for (int32_t x = 0; x < w; ++x) px[x] = map256[planes[x]];
      break;
    case plRGB:
      // Planes 0, 1 and 2 give red, green and blue.
      for (int32_t x = 0; x < w; ++x) px[x] = MakeRGB(planes[x], planes[bpl + x], planes[2 * bpl + x]);
      break;
  }
}

// Header and palette are checked and params filled before any pixel is read, so headerOnly stops
// after params are set.
TPvStatus ReadPcxBody(TStream& stream, TPvBitmap& image, TIOParams& params, bool headerOnly,
                      TProgressRec& progress, int64_t dataLength) {
  const int64_t start = stream.Position();
  uint8_t head[kHeaderSize];
  if (dataLength < kHeaderSize || !stream.ReadExact(head, kHeaderSize)) return psBadData;
  const TPcxHeader h = ParseHeader(head);
  // The version byte is not checked; more than 8 bits per plane or an encoding other than 0 or 1
  // is rejected.
  if (h.manufacturer != 10 || h.bitsPerPixel > 8 || h.encoding > 1) return psBadData;
  if (h.width <= 0 || h.height <= 0) return psBadData;
  TPcxLayout layout;
  if (!LayoutOf(h, layout)) return psUnsupported;
  // Every plane line must hold a row of pixels.
  if (int64_t{h.bytesPerLine} * 8 < h.width * h.bitsPerPixel) return psBadData;
  const bool mono = layout == plMono;
  // The size is weighed against the data length before anything is allocated.
  if (!PvPlausibleImage(h.width, h.height, mono ? 1 : 24, dataLength)) return psBadData;

  TPvRGB map256[256];
  if (layout == plPalette8) {
    // The 256-colour palette closes the data; a file too short to hold one has none.
    if (dataLength < kHeaderSize + kTrailerSize) return psBadData;
    uint8_t pal[768];
    // The palette is the last 768 bytes of the data, its marker byte is not checked, and the
    // stream returns to the end of the header afterwards.
    stream.Seek(start + dataLength - 768);
    if (!stream.ReadExact(pal, sizeof pal)) return psBadData;
    for (int i = 0; i < 256; ++i) map256[i] = MakeRGB(pal[3 * i], pal[3 * i + 1], pal[3 * i + 2]);
    stream.Seek(start + kHeaderSize);
  }

  params.PcxVersion = h.version;
  params.Width = static_cast<int32_t>(h.width);
  params.Height = static_cast<int32_t>(h.height);
  // If either resolution is 0, both take the screen resolution.
  const bool noDpi = h.dpiX == 0 || h.dpiY == 0;
  params.SetDpiX(noDpi ? ScreenDpiX : h.dpiX);
  params.SetDpiY(noDpi ? ScreenDpiY : h.dpiY);
  // Bit planes hold palette indices of up to 4 bits: the record says 4 bits in one sample.
  params.BitsPerSample = layout == plBitPlanes ? 4 : h.bitsPerPixel;
  // At most 3 samples, since a fourth plane is dropped.
  params.SamplesPerPixel = layout == plBitPlanes ? 1 : std::min<int>(h.planes, 3);
  if (layout == plPalette8) {
    params.SetColorMapCount(256);
    std::copy(map256, map256 + 256, params.ColorMap.begin());
  } else if (layout == plRGB) {
    params.FreeColorMap();
  } else {
    // Packed layouts get 4 or 16 header entries and 1 bit gets 2.
    const int n = layout == plBitPlanes ? 16 : 1 << h.bitsPerPixel;
    params.SetColorMapCount(n);
    std::copy(h.map, h.map + n, params.ColorMap.begin());
  }
  if (headerOnly) return psOk;

  const int32_t w = params.Width, ht = params.Height;
  image.Allocate(w, ht, mono ? pv1g : pv24RGB);
  TPvAccessScope access(image, iaWrite);
  TByteSource src(stream, dataLength - kHeaderSize);
  TPcxLineReader lines(src, h.encoding == 1);
  const size_t bpl = h.bytesPerLine;
  std::vector<uint8_t> planes(bpl * h.planes);
  for (int32_t y = 0; y < ht; ++y) {
    progress.Report(static_cast<int>(int64_t{y} * 100 / ht));
    if (progress.Aborted()) return psOk;
    bool complete = true;
    // Fill is called before the && test, so every plane line is read even after one comes up
    // short.
    for (int k = 0; k < h.planes; ++k) complete = lines.Fill(planes.data() + k * bpl, bpl) && complete;
    // An incomplete row is still converted, its missing bytes as zeros.
    ConvertRow(layout, h, planes, map256, w, image.Scanline(y));
    if (!complete) {
      // The rows the data did not reach are left black.
      for (int32_t r = y + 1; r < ht; ++r) std::memset(image.Scanline(r), 0, static_cast<size_t>(image.RowLen()));
      return psTruncated;
    }
  }
  return psOk;
}

// The depth written: 1, 4, 8 or 24 bits per pixel.
int OutputDepth(const TIOParams& p) {
  if (p.BitsPerSample == 1) return 1;
  const int64_t bits = int64_t{p.BitsPerSample} * p.SamplesPerPixel;
  return bits <= 4 ? 4 : bits <= 8 ? 8 : 24;
}

// The version byte: the record's when that version can hold the layout (16-colour header
// palettes from version 2, 256 colours and 24 bits from version 5), otherwise 5.
uint8_t VersionFor(int32_t version, int depth) {
  if (version < 0 || version > 5) return 5;
  if (depth == 4 && version != 2 && version != 5) return 5;
  if (depth >= 8) return 5;
  return static_cast<uint8_t>(version);
}

class TPcxLineWriter {
 public:
  TPcxLineWriter(TStream& s, bool rle, size_t bytesPerLine, TProgressRec& p)
      : s_(s), rle_(rle), bpl_(bytesPerLine), p_(p) {}
  // Writes one plane line of n data bytes (n <= bytes per line), padded as stored.
  bool Put(std::vector<uint8_t>& line, size_t n) {
    out_.clear();
    if (rle_) {
      EncodePcxLine(line.data(), n, out_);
      if (n % 2) out_.push_back(0);
    } else {
      std::fill(line.begin() + static_cast<std::ptrdiff_t>(n), line.begin() + static_cast<std::ptrdiff_t>(bpl_), 0);
      out_.assign(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(bpl_));
    }
    return WriteStream(s_, out_.data(), out_.size(), p_);
  }

 private:
  TStream& s_;
  bool rle_;
  size_t bpl_;
  TProgressRec& p_;
  std::vector<uint8_t> out_;
};

}  // namespace

// A run of 2 to 63 equal bytes, or a single byte of 192 or more, is written as 192 + run then the
// byte; other single bytes go alone. Five 0x20 give C5 20, a lone 0xC8 gives C1 C8. Runs never
// cross n.
void EncodePcxLine(const uint8_t* line, size_t n, std::vector<uint8_t>& out) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = line[i];
    size_t run = 1;
    while (i + run < n && run < 63 && line[i + run] == b) ++run;
    if (run > 1 || b >= 192) out.push_back(static_cast<uint8_t>(192 + run));
    out.push_back(b);
    i += run;
  }
}

void ReadPCX(TStream& stream, TPvBitmap& image, TIOParams& params, bool headerOnly,
             TProgressRec& progress, int64_t dataLength) {
  PvFinish(progress, ReadPcxBody(stream, image, params, headerOnly, progress, dataLength));
}

void WritePCX(TStream& stream, TPvBitmap& image, TIOParams& params, TPvRGB background,
              TProgressRec& progress) {
  // The picture is composed on the background first, so only opaque colours are written.
  TPvWorkingCopy composed = PvComposedOnBackground(image, background);
  TPvBitmap& pic = *composed;
  // Readers take a 1-bit file as black and white (bit 1 white) whatever its header palette
  // says: a picture in two other colours is written with 8 bits.
  int depth = OutputDepth(params);
  if (depth == 1 && !IsBlackAndWhitePicture(pic)) depth = 8;
  // A 16-colour picture keeps its 16 colours, written as 8-bit indices: readers differ on
  // one plane of 4-bit pixels, all of them take 8 bits.
  const int colours = depth == 4 ? 16 : 256;
  if (depth == 4) depth = 8;
  const int32_t w = pic.Width(), h = pic.Height();
  // A picture with no pixel format or no pixels writes nothing.
  if (pic.PixelFormat() == pvnull || w <= 0 || h <= 0) return;

  uint8_t head[kHeaderSize] = {};
  TPvRGB map[256] = {};
  std::unique_ptr<TPvQuantizer> quant;
  std::unique_ptr<TPvWorkingCopy> src;
  size_t dataBytes;  // bytes of pixel data in one plane line
  if (depth == 1) {
    map[1] = MakeRGB(255, 255, 255);
    std::unique_ptr<TPvBitmap> two;
    TPvRGB a, b;
    // A picture in exactly two colours becomes bilevel with those colours as entries 0 and 1;
    // otherwise the pv1g conversion below is used with black and white.
    if (pic.PixelFormat() != pv1g && (two = TwoColorToBilevel(pic, a, b))) {
      map[0] = a;
      map[1] = b;
    }
    if (two || pic.PixelFormat() == pv1g) src = std::make_unique<TPvWorkingCopy>(pic, std::move(two));
    else src = std::make_unique<TPvWorkingCopy>(pic, pv1g);
    dataBytes = (static_cast<size_t>(w) + 7) / 8;
  } else {
    src = std::make_unique<TPvWorkingCopy>(pic, pv24RGB);
    // The quantizer fills map with up to colours entries.
    if (depth == 8) quant = std::make_unique<TPvQuantizer>(**src, map, colours, -1);
    dataBytes = static_cast<size_t>(w);
  }
  // Rounded up to an even count: width 641 at 1 bit gives 81 data bytes, stored as 82.
  const size_t bpl = (dataBytes + 1) & ~size_t{1};
  const int planes = depth == 24 ? 3 : 1;
  // The header stores width - 1, height - 1 and the bytes per line in 16 bits each.
  if (bpl > 0xFFFF || w > 0x10000 || h > 0x10000) {
    progress.Refuse("a .pcx file cannot hold a picture of more than 65536 pixels a side");
    return;
  }

  head[0] = 10;
  head[1] = VersionFor(params.PcxVersion, depth);
  head[2] = params.PcxCompression != iopcNone ? 1 : 0;
  // 24-bit pictures are written as three planes of 8 bits.
  head[3] = static_cast<uint8_t>(depth == 24 ? 8 : depth);
  PutLE16(head + 8, static_cast<uint32_t>(w - 1));
  PutLE16(head + 10, static_cast<uint32_t>(h - 1));
  PutLE16(head + 12, static_cast<uint32_t>(params.DpiX));
  PutLE16(head + 14, static_cast<uint32_t>(params.DpiY));
  if (depth == 1) {
    for (int i = 0; i < 16; ++i) {
      head[16 + 3 * i] = map[i].r;
      head[17 + 3 * i] = map[i].g;
      head[18 + 3 * i] = map[i].b;
    }
  }
  head[65] = static_cast<uint8_t>(planes);
  PutLE16(head + 66, static_cast<uint32_t>(bpl));
  // The word at 68 is 1 for palette pictures and 0 for 24 bits.
  PutLE16(head + 68, depth == 24 ? 0 : 1);
  if (!WriteStream(stream, head, sizeof head, progress)) return;

  TPcxLineWriter out(stream, head[2] == 1, bpl, progress);
  std::vector<uint8_t> line(bpl);
  TPvAccessScope access(**src, iaRead);
  for (int32_t y = 0; y < h; ++y) {
    progress.Report(static_cast<int>(int64_t{y} * 100 / h));
    if (progress.Aborted()) return;
    const uint8_t* row = (*src)->Scanline(y);
    const auto* px = reinterpret_cast<const TPvRGB*>(row);
    if (depth == 1) {
      std::memcpy(line.data(), row, dataBytes);
      // Unused bits of the last byte are cleared: width 13 leaves 5 bits, 0xFF00 >> 5 cut to 8
      // bits is 0xF8.
      if (w % 8) line[dataBytes - 1] &= static_cast<uint8_t>(0xFF00 >> (w % 8));
      if (!out.Put(line, dataBytes)) return;
    } else if (depth == 8) {
      for (int32_t x = 0; x < w; ++x) line[x] = static_cast<uint8_t>(quant->PaletteIndexOf(px[x]));
      if (!out.Put(line, dataBytes)) return;
    } else {
      // Each 24-bit row is written as three plane lines, red, green and blue.
      for (int k = 0; k < 3; ++k) {
        for (int32_t x = 0; x < w; ++x) line[x] = k == 0 ? px[x].r : k == 1 ? px[x].g : px[x].b;
        if (!out.Put(line, dataBytes)) return;
      }
    }
  }
  // The 8-bit palette follows the last row, marker 12 first; entries the quantizer left unset stay
  // black, as map starts zeroed.
  if (depth == 8) {
    uint8_t trailer[kTrailerSize];
    trailer[0] = 12;
    for (int i = 0; i < 256; ++i) {
      trailer[1 + 3 * i] = map[i].r;
      trailer[2 + 3 * i] = map[i].g;
      trailer[3 + 3 * i] = map[i].b;
    }
    WriteStream(stream, trailer, sizeof trailer, progress);
  }
}

void PvLoadPCX(TLoadContext& ctx) {
  // Everything left in the stream counts as PCX data.
  ReadPCX(ctx.Stream, ctx.Image, ctx.Params, false, ctx.Progress, ctx.Stream.Remaining());
}

void PvSavePCX(TSaveContext& ctx) {
  WritePCX(*ctx.Stream, ctx.Image, ctx.Params, TColorToTPvRGB(ctx.Background), ctx.Progress);
}

namespace {
// The component's stream forms start with the text "PCX2" or "PCX"; a plain file with the
// manufacturer byte 10 and a version up to 5.
bool ProbePCX(TStream& stream, int64_t size) {
  uint8_t head[5];
  // Five bytes are peeked without being consumed; the plain form needs more than the 128-byte
  // header and a version of 5 or less.
  const size_t got = PvPeek(stream, head, sizeof head);
  return (size > 12 && PvSpells(head, got, "PCX2")) || (size > 4 && PvSpells(head, got, "PCX")) ||
         (size > 128 && got >= 2 && head[0] == 0x0A && head[1] <= 5);
}
const TFormatProbe kPcxProbes[] = {{300, ProbePCX}};
const TSettingChoice kPcxCompressions[] = {{"None", iopcNone}, {"RLE", iopcRLE}};
const TFormatSetting kPcxSettings[] = {
    {.Name = "PcxCompression", .Kind = skChoice, .Default = iopcRLE, .Help = "run-length coding of the rows",
     .Choices = kPcxCompressions, .ChoicePrefix = "iopc", PV_SETTING_FIELD(PcxCompression)},
};
const TFormatKind kPcxKinds[] = {
    {.Id = ftPCX, .Description = "PaintBrush", .Extensions = "pcx", .Targets = "pcx", .Load = PvLoadPCX,
     .LoadFlags = lrOpenedFirst, .Save = PvSavePCX, .Probes = kPcxProbes, .FuzzName = "pcx",
     .DialogPages = 64},
};
}  // namespace

const TFormatRecord PvPcxFormat = {.Name = "pcx", .Kinds = kPcxKinds, .Settings = kPcxSettings};
