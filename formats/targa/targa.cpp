/*
 * Decodes and encodes Truevision Targa images between a TStream and a TPvBitmap with an optional
 * 8-bit alpha mask, and carries the file's origin, ID text and extension-area fields in TIOParams.
 * Reading first resets the extension fields and looks for the footer at the stream's end. It then
 * seeks back to parse the header, ID and colour map, and streams rows through TTgaPixelReader and
 * ConvertRow into the bitmap, flipping rows and columns as the descriptor says. Writing picks 8,
 * 24 or 32 bits and emits rows top-down, run-length coded by EncodeTgaRow when asked, then appends
 * the extension area and footer unless a write fails or the user aborts.
 */
#include "formats/targa/targa.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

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
#include "imageio/widen.h"
#include "imageio/workcopy.h"

namespace {

// Fixed sizes of the version-2 layout: the header at the start, the footer at the very end, and
// the extension area, whose first 16-bit field the writer sets to this same size.
constexpr int kHeaderSize = 18;
constexpr int kFooterSize = 26;
constexpr int kExtensionSize = 495;
// It is compared and written as 18 bytes, so the closing zero byte is part of the match.
constexpr char kSignature[] = "TRUEVISION-XFILE.";  // 17 characters and a zero byte

// The 18 header bytes unpacked in file order; the 16-bit fields are little-endian in the file.
struct TTgaHeader {
  uint8_t idLength = 0, mapType = 0, imageType = 0;
  uint16_t mapFirst = 0, mapLength = 0;
  uint8_t mapEntryBits = 0;
  uint16_t xOrigin = 0, yOrigin = 0, width = 0, height = 0;
  uint8_t depth = 0, descriptor = 0;
};

// Reads fixed offsets, so the caller must supply at least kHeaderSize bytes; both callers get them
// through ReadExact first.
TTgaHeader ParseHeader(const uint8_t* b) {
  TTgaHeader h;
  h.idLength = b[0];
  h.mapType = b[1];
  h.imageType = b[2];
  h.mapFirst = GetLE16(b + 3);
  h.mapLength = GetLE16(b + 5);
  h.mapEntryBits = b[7];
  h.xOrigin = GetLE16(b + 8);
  h.yOrigin = GetLE16(b + 10);
  h.width = GetLE16(b + 12);
  h.height = GetLE16(b + 14);
  h.depth = b[16];
  h.descriptor = b[17];
  return h;
}

// Types 1, 2 and 3 are colour-mapped, true-colour and gray; adding 8 gives their run-length forms,
// which is why the reader treats imageType >= 9 as compressed.
bool KnownType(int t) { return t == 1 || t == 2 || t == 3 || t == 9 || t == 10 || t == 11; }
bool KnownDepth(int d) { return d == 1 || d == 4 || d == 8 || d == 16 || d == 24 || d == 32; }
// In these types 16 bits mean a gray byte and an alpha byte rather than 5-5-5 colour.
bool GrayType(int t) { return t == 3 || t == 11; }

// A zero-terminated text of at most n bytes.
std::string TextAt(const uint8_t* p, size_t n) {
  // Stops at the first zero or after n bytes, so a field with no terminator yields exactly n
  // characters.
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// Days since 1 March of year 0 style civil calendar helpers (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Moves January and February to the end of the previous year so the leap day comes last, then
  // counts 400-year eras of 146097 days. Tracing 1970-01-01: y becomes 1969, era 4, yoe 369, doy
  // 306, doe 135080, and 4*146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;  // days since 1970-01-01
}
// The inverse of DaysFromCivil: the yoe formula removes the era's leap days before dividing by
// 365, and mp counts months from March, so mp 10 and 11 become January and February of the
// following year.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}
// 30 December 1899 as days since 1970-01-01.
constexpr int64_t kDateEpoch = -25569;

// Fills the record from fixed offsets of the 495-byte area: author text, six 16-bit date-time
// fields, job name, background colour and two numerator/denominator ratios. The date is kept only
// when every field is in range and DateFromFields accepts the day; otherwise the CurrentDate left
// by ResetExtensionParams stays, as the test with 30 February checks. A ratio with a zero part
// keeps its default, so 3 over 2 gives 1.5 and 0 over 2 gives 1.0.
void ReadExtensionArea(const uint8_t* e, TIOParams& params) {
  params.TgaAuthor = TextAt(e + 2, 41);
  const int month = GetLE16(e + 367), day = GetLE16(e + 369), year = GetLE16(e + 371);
  const int hour = GetLE16(e + 373), minute = GetLE16(e + 375), second = GetLE16(e + 377);
  if (month && day && year && year < 2500 && month <= 12 && day <= 31 && hour < 24 && minute < 60 &&
      second < 60) {
    double date;
    if (DateFromFields(year, month, day, hour, minute, second, date)) params.TgaDate = date;
  }
  params.TgaImageName = TextAt(e + 379, 41);
  params.TgaBackground = MakeRGB(e[471], e[472], e[473]);
  const int an = GetLE16(e + 474), ad = GetLE16(e + 476);
  if (an && ad) params.TgaAspectRatio = static_cast<double>(an) / ad;
  const int gn = GetLE16(e + 478), gd = GetLE16(e + 480);
  if (gn && gd) params.TgaGamma = static_cast<double>(gn) / gd;
}

// Runs before the footer is looked for, so a file without an extension area reports these defaults
// rather than the values of an earlier load into the same record.
void ResetExtensionParams(TIOParams& params) {
  params.TgaAuthor.clear();
  params.TgaImageName.clear();
  params.TgaDate = CurrentDate();
  params.TgaBackground = MakeRGB(0, 0, 0);
  params.TgaAspectRatio = 1.0;
  params.TgaGamma = 2.2;
}

// Pixel values of the data, raw or run-length. Packets may cross the end of a row: what is
// left of one continues on the next row.
class TTgaPixelReader {
 public:
  TTgaPixelReader(TByteSource& src, int bytesPerPixel, bool rle) : src_(src), bpp_(bytesPerPixel), rle_(rle) {}
  // Reads n pixels into out; returns how many were complete before the data ended.
  size_t Pixels(uint8_t* out, size_t n) {
    // Uncompressed data is one read, counted in whole pixels: 7 bytes of 3-byte pixels count as 2.
    if (!rle_) return src_.Read(out, n * bpp_) / bpp_;
    size_t i = 0;
    while (i < n) {
      // A pending run is emitted from value_ before anything new is read; this is how a packet
      // begun on one row finishes on the next.
      if (repeatLeft_ > 0) {
        const size_t k = std::min<size_t>(repeatLeft_, n - i);
        for (size_t j = 0; j < k; ++j) std::memcpy(out + (i + j) * bpp_, value_, bpp_);
        repeatLeft_ -= static_cast<int>(k);
        i += k;
      } else if (rawLeft_ > 0) {
        const size_t k = std::min<size_t>(rawLeft_, n - i);
        // Raw pixels go straight into out. On a short read the whole pixels received are reported
        // and rawLeft_ is left as it was, since the load stops at that row.
        const size_t got = src_.Read(out + i * bpp_, k * bpp_) / bpp_;
        i += got;
        if (got < k) return i;
        rawLeft_ -= static_cast<int>(k);
      } else {
        uint8_t h;
        if (!src_.Get(h)) return i;
        // The low seven bits hold the count minus one, so 0x83 means 4 pixels; the top bit chooses
        // a run (one pixel value follows) or a raw packet (count values follow).
        const int count = (h & 127) + 1;
        if (h & 128) {
          if (src_.Read(value_, bpp_) < static_cast<size_t>(bpp_)) return i;
          repeatLeft_ = count;
        } else {
          rawLeft_ = count;
        }
      }
    }
    return i;
  }
  // Bytes of a row of packed 1- or 4-bit data.
  size_t Bytes(uint8_t* out, size_t n) { return src_.Read(out, n); }

 private:
  // value_ holds the current run's pixel and has room for 4 bytes, the largest bpp. repeatLeft_
  // and rawLeft_ are the pixels of the current packet not yet delivered; a new packet is read only
  // when both are 0, so at most one of them is nonzero.
  TByteSource& src_;
  int bpp_;
  bool rle_;
  uint8_t value_[4] = {};
  int repeatLeft_ = 0, rawLeft_ = 0;
};

// Red is in bits 10-14, green in 5-9 and blue in 0-4. Each is widened by PvWiden, and the tests
// expect the top bit to have no effect and level 16 to become 132.
inline TPvRGB From555(uint16_t v) {
  return MakeRGB(PvWiden(v >> 10, 5), PvWiden(v >> 5, 5), PvWiden(v, 5));
}

// One row of pixel values -> colours and alpha.
void ConvertRow(const TTgaHeader& h, const TPvRGB* palette, const uint8_t* in, int32_t w, TPvRGB* out,
                uint8_t* alpha) {
  // Depth 1 never reaches this function, because the caller copies those rows itself; the default
  // branch leaves out and alpha untouched.
  switch (h.depth) {
    case 4:
      // Two pixels a byte, with the left pixel in the high nibble: x=0 takes bits 4-7 of in[0] and
      // x=1 takes bits 0-3.
      for (int32_t x = 0; x < w; ++x) out[x] = palette[(in[x >> 1] >> ((x & 1) ? 0 : 4)) & 15];
      break;
    case 8:
      // An index can be any of 256 values, so the palette must be full-size; entries the file did
      // not set keep their defaults.
      for (int32_t x = 0; x < w; ++x) out[x] = palette[in[x]];
      break;
    case 16:
      if (GrayType(h.imageType)) {
        // Gray with 8 bits of alpha.
        for (int32_t x = 0; x < w; ++x) {
          out[x] = MakeRGB(in[2 * x], in[2 * x], in[2 * x]);
          alpha[x] = in[2 * x + 1];
        }
      } else {
        for (int32_t x = 0; x < w; ++x) out[x] = From555(GetLE16(in + 2 * x));
      }
      break;
    case 24:
      // The three file bytes of a pixel are copied into TPvRGB in their stored order, the same
      // order the 32-bit branch uses for its first three members.
      std::memcpy(out, in, static_cast<size_t>(w) * 3);
      break;
    case 32:
      for (int32_t x = 0; x < w; ++x) {
        out[x] = TPvRGB{in[4 * x], in[4 * x + 1], in[4 * x + 2]};
        alpha[x] = in[4 * x + 3];
      }
      break;
    default:
      break;
  }
}

// Mirrors a packed 1-bit row, most significant bit first: pixel s moves to w-1-s, so with w=3 the
// bits 110 become 011. It works from a copy because source and target bytes overlap, and any bits
// past w in the last byte end up zero.
void ReverseBits(uint8_t* row, int32_t w) {
  std::vector<uint8_t> copy(row, row + (w + 7) / 8);
  std::memset(row, 0, copy.size());
  for (int32_t x = 0; x < w; ++x) {
    const int32_t s = w - 1 - x;
    if ((copy[s >> 3] >> (7 - (s & 7))) & 1) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
  }
}

// Returns the status that ReadTGA passes to PvFinish; psOk also covers data cut short and a user
// abort. The order is fixed: extension defaults and footer, then header, ID, colour map, record
// fields, and only then pixels, because the ID and map lie between the header and the data and are
// read in sequence.
TPvStatus ReadTgaBody(TStream& stream, TPvBitmap& image, TIOParams& params, bool noMask,
                      std::unique_ptr<TPvMask>& mask, bool headerOnly, TProgressRec& progress) {
  // All file offsets, including the footer's extension offset, are taken from the position on
  // entry, not from byte 0 of the stream.
  const int64_t start = stream.Position();
  const int64_t length = stream.Size() - start;
  ResetExtensionParams(params);
  // The footer is looked for only when there is room for both a header and a footer.
  if (length >= kHeaderSize + kFooterSize) {
    uint8_t foot[kFooterSize];
    stream.Seek(start + length - kFooterSize);
    if (stream.ReadExact(foot, kFooterSize) && std::memcmp(foot + 8, kSignature, 18) == 0) {
      const uint32_t extOffset = GetLE32(foot);
      uint8_t ext[kExtensionSize];
      // An offset of 0 means there is no extension area.
      if (extOffset >= kHeaderSize && int64_t{extOffset} + kExtensionSize <= length) {
        // An offset past the end, such as the test's 0xFFFFFFF0, fails the check above; the
        // extension area is then skipped and the load goes on.
        stream.Seek(start + extOffset);
        if (stream.ReadExact(ext, kExtensionSize)) ReadExtensionArea(ext, params);
      }
    }
  }

  uint8_t head[kHeaderSize];
  stream.Seek(start);
  if (!stream.ReadExact(head, kHeaderSize)) return psBadData;
  const TTgaHeader h = ParseHeader(head);
  // The origin is stored before validation, so the record gets it even for a header that is later
  // refused.
  params.TgaXPos = h.xOrigin;
  params.TgaYPos = h.yOrigin;
  if (!KnownType(h.imageType) || !KnownDepth(h.depth)) return psBadData;
  const bool rle = h.imageType >= 9;
  // Run-length packets count whole pixels: data of less than a byte a pixel has none.
  if (rle && h.depth < 8) return psUnsupported;
  if (h.width == 0 || h.height == 0) return psBadData;
  // The stream length is passed along so that the image size can be judged against the data
  // present; the tests expect 60000 by 60000 in a small file to be refused before any allocation.
  if (!PvPlausibleImage(h.width, h.height, h.depth == 1 ? 1 : 24, length)) return psBadData;

  // The ID is read in full even when it has trailing zeros, because the stream must end up at the
  // colour map or the pixel data.
  std::string id(h.idLength, '\0');
  if (h.idLength && !stream.ReadExact(id.data(), h.idLength)) return psBadData;
  // The ID is text; the zero bytes that close it are not kept.
  while (!id.empty() && id.back() == '\0') id.pop_back();
  params.TgaDescription = id;

  // The default palette is an 8x8x4 colour cube with index = r*32 + g*4 + b, each level in the
  // middle of its band; for example index 1 is (28, 28, 124). Map entries overwrite it, and any
  // index the map does not cover keeps its cube colour.
  TPvRGB palette[256];
  for (int j = 0; j < 8; ++j)
    for (int k = 0; k < 8; ++k)
      for (int l = 0; l < 4; ++l)
        palette[j * 32 + k * 4 + l] = MakeRGB(static_cast<uint8_t>(j * 32 + 28), static_cast<uint8_t>(k * 32 + 28),
                                              static_cast<uint8_t>(l * 64 + 60));
  if (h.mapType == 1) {
    // The entry size is rounded up to whole bytes, so 15 bits take 2. The whole map is read, even
    // entries past index 255, which keeps the stream at the pixel data.
    const int entryBytes = (h.mapEntryBits + 7) / 8;
    std::vector<uint8_t> map(static_cast<size_t>(h.mapLength) * entryBytes);
    if (!map.empty() && !stream.ReadExact(map.data(), map.size())) return psBadData;
    // Only indices below 256 are stored. Entries of a width other than 15, 16, 24 or 32 bits are
    // read but leave the cube colour.
    for (int i = 0; i < h.mapLength && h.mapFirst + i < 256; ++i) {
      const uint8_t* e = map.data() + static_cast<size_t>(i) * entryBytes;
      TPvRGB& p = palette[h.mapFirst + i];
      if (h.mapEntryBits == 15 || h.mapEntryBits == 16) p = From555(GetLE16(e));
      else if (h.mapEntryBits == 24 || h.mapEntryBits == 32) p = TPvRGB{e[0], e[1], e[2]};
    }
    // The record's map gets mapLength entries counted from index 0, capped at 256, not from
    // mapFirst.
    params.SetColorMapCount(std::min<int>(h.mapLength, 256));
    std::copy(palette, palette + params.ColorMapCount, params.ColorMap.begin());
    params.TgaGrayLevel = false;
  } else {
    // TgaGrayLevel is set only for 8-bit data here, so a true-colour file leaves the caller's
    // value unchanged, as a test checks; 4-bit data without a map keeps the cube.
    params.FreeColorMap();
    if (h.depth == 8) {
      for (int i = 0; i < 256; ++i) palette[i] = MakeRGB(static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i));
      params.TgaGrayLevel = true;
    } else if (h.depth == 1) {
      palette[0] = MakeRGB(0, 0, 0);
      palette[1] = MakeRGB(255, 255, 255);
    }
  }

  params.TgaCompressed = rle;
  params.Width = h.width;
  params.Height = h.height;
  params.SetDpiX(ScreenDpiX);
  params.SetDpiY(ScreenDpiY);
  // The record mirrors the stored layout: 16-bit gray is two 8-bit samples and 16-bit colour is
  // three 5-bit ones. KnownDepth leaves only 32 for the default branch.
  switch (h.depth) {
    case 1: params.BitsPerSample = 1; params.SamplesPerPixel = 1; break;
    case 4: params.BitsPerSample = 4; params.SamplesPerPixel = 1; break;
    case 8: params.BitsPerSample = 8; params.SamplesPerPixel = 1; break;
    case 16: params.BitsPerSample = GrayType(h.imageType) ? 8 : 5; params.SamplesPerPixel = GrayType(h.imageType) ? 2 : 3; break;
    case 24: params.BitsPerSample = 8; params.SamplesPerPixel = 3; break;
    default: params.BitsPerSample = 8; params.SamplesPerPixel = 4; break;
  }
  // Returns with the record filled in, before any allocation or pixel read.
  if (headerOnly) return psOk;

  const int32_t w = h.width, ht = h.height;
  image.Allocate(w, ht, h.depth == 1 ? pv1g : pv24RGB);
  // The low four descriptor bits count attribute bits, and only bit 3 is tested. A count of 8, as
  // in descriptor 0x28, makes a mask; a count of 0 does not.
  const bool withAlpha = (h.depth == 32 || (h.depth == 16 && GrayType(h.imageType))) && (h.descriptor & 8);
  if (withAlpha && !noMask) {
    mask = std::make_unique<TPvMask>();
    mask->Allocate(w, ht, 8);
    // The mask starts opaque, so rows that a cut file never reaches stay 255.
    mask->Fill(255);
    mask->Full = false;
  }
  // Bit 5 puts the first stored row at the top, and bit 4 puts the first stored pixel of a row at
  // the right.
  const bool topDown = h.descriptor & 0x20;
  const bool rightToLeft = h.descriptor & 0x10;
  const int bpp = h.depth / 8;
  // For example, w=3 gives 1 byte at 1 bit and 2 bytes at 4 bits; the buffer below is big enough
  // for either packed or whole-pixel rows.
  const size_t packedBytes = (static_cast<size_t>(w) * h.depth + 7) / 8;
  std::vector<uint8_t> in(std::max(packedBytes, static_cast<size_t>(w) * std::max(bpp, 1)));
  std::vector<TPvRGB> rgb(w);
  std::vector<uint8_t> alpha(w, 255);
  // Limited to the bytes left after the header, ID and map.
  TByteSource src(stream, stream.Remaining());
  TTgaPixelReader reader(src, std::max(bpp, 1), rle);
  TPvAccessScope access(image, iaWrite);
  for (int32_t done = 0; done < ht; ++done) {
    // Bottom-up files fill from the last row: with ht=2 the first stored row goes to y=1.
    const int32_t y = topDown ? done : ht - 1 - done;
    const bool complete = h.depth < 8 ? reader.Bytes(in.data(), packedBytes) == packedBytes
                                      : reader.Pixels(in.data(), static_cast<size_t>(w)) == static_cast<size_t>(w);
    // A row the data did not fill is left black, with the rows after it; the load succeeds
    // and notes the source as cut short.
    if (!complete) {
      // Clears the rows not reached: y to the bottom for top-down files, and 0 to y for bottom-up
      // ones. In the test's 2x2 bottom-up file with 7 bytes, row 1 is filled and row 0 turns
      // black.
      for (int32_t r = topDown ? y : 0; r <= (topDown ? ht - 1 : y); ++r)
        std::memset(image.Scanline(r), 0, static_cast<size_t>(image.RowLen()));
      progress.NoteTruncated();
      return psOk;
    }
    uint8_t* row = image.Scanline(y);
    if (h.depth == 1) {
      std::memcpy(row, in.data(), packedBytes);
      if (rightToLeft) ReverseBits(row, w);
    } else {
      ConvertRow(h, palette, in.data(), w, rgb.data(), alpha.data());
      if (rightToLeft) {
        // Alpha is reversed with the colours so that the mask stays aligned with its pixels.
        std::reverse(rgb.begin(), rgb.end());
        std::reverse(alpha.begin(), alpha.end());
      }
      std::memcpy(row, rgb.data(), static_cast<size_t>(w) * 3);
      if (mask) std::memcpy(mask->Scanline(y), alpha.data(), static_cast<size_t>(w));
    }
    // The multiplication is done in 64 bits so that a tall image cannot overflow it; an abort
    // stops here and keeps the rows read so far.
    progress.Report(static_cast<int>(int64_t{done + 1} * 100 / ht));
    if (progress.Aborted()) return psOk;
  }
  return psOk;
}

// Fixed-point ratio numerator over 10000, kept inside 16 bits.
uint16_t Ratio10000(double v) {
  // Truncated and clamped to 16 bits: 1.5 gives 15000, 2.2 gives 22000 and 7.0 gives 65535. The
  // writer's denominator is always 10000.
  const double n = std::trunc(v * 10000);
  return static_cast<uint16_t>(n < 0 ? 0 : n > 65535 ? 65535 : n);
}

// Writes no terminator; the area was zeroed beforehand, so the 41st byte stays zero. A
// 60-character author comes back as 40.
void PutText(uint8_t* p, const std::string& s) {
  std::memcpy(p, s.data(), std::min<size_t>(s.size(), 40));  // 40 characters and a zero byte
}

}  // namespace

// Checks only the month and the day against the month's length, using the Gregorian leap rule:
// 2023-02-29 is rejected and 2000-02-29 accepted. Hours, minutes and seconds are added as a
// fraction of 86400 without a range check.
bool DateFromFields(int year, int month, int day, int hour, int minute, int second, double& date) {
  if (month < 1 || month > 12 || day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap)) return false;
  date = static_cast<double>(DaysFromCivil(year, month, day) - kDateEpoch) + (hour * 3600 + minute * 60 + second) / 86400.0;
  return true;
}

void FieldsFromDate(double date, int& year, int& month, int& day, int& hour, int& minute, int& second) {
  // A non-finite value or one beyond 3e6 days is treated as 0, that is 30 December 1899 at
  // midnight.
  if (!std::isfinite(date) || std::fabs(date) > 3e6) date = 0;
  const double whole = std::floor(date);
  // floor keeps the time of day positive for negative dates. The time is rounded to the nearest
  // second, and a fraction that rounds up to 86400 is carried into the next day at 00:00:00.
  int64_t secs = std::llround((date - whole) * 86400.0);
  int64_t days = static_cast<int64_t>(whole);
  if (secs >= 86400) {
    secs -= 86400;
    ++days;
  }
  int64_t y;
  CivilFromDays(days + kDateEpoch, y, month, day);
  year = static_cast<int>(y);
  hour = static_cast<int>(secs / 3600);
  minute = static_cast<int>(secs / 60 % 60);
  second = static_cast<int>(secs % 60);
}

// Greedy row coder: two or more equal pixels from i become a run packet, and anything else goes
// into a raw packet. For example, 200 equal pixels give a run of 128 (0xFF) and then a run of 72
// (0xC7).
void EncodeTgaRow(const uint8_t* px, int32_t n, int bpp, std::vector<uint8_t>& out) {
  auto same = [&](int32_t a, int32_t b) { return std::memcmp(px + a * bpp, px + b * bpp, bpp) == 0; };
  int32_t i = 0;
  while (i < n) {
    int32_t run = 1;
    while (i + run < n && run < 128 && same(i, i + run)) ++run;
    if (run >= 2) {
      out.push_back(static_cast<uint8_t>((run - 1) | 0x80));
      out.insert(out.end(), px + i * bpp, px + (i + 1) * bpp);
      i += run;
      continue;
    }
    // A raw packet: up to where a run begins, the row ends, or 128 pixels.
    int32_t len = 1;
    while (i + len < n && len < 128 && !(i + len + 1 < n && same(i + len, i + len + 1))) ++len;
    out.push_back(static_cast<uint8_t>(len - 1));
    out.insert(out.end(), px + i * bpp, px + (i + len) * bpp);
    i += len;
  }
}

void ReadTGA(TStream& stream, TPvBitmap& image, TIOParams& params, bool noMask,
             std::unique_ptr<TPvMask>& mask, bool headerOnly, TProgressRec& progress) {
  // PvFinish turns the status into the progress outcome; the test reads that outcome through the
  // abort flag.
  PvFinish(progress, ReadTgaBody(stream, image, params, noMask, mask, headerOnly, progress));
}

bool IsTGA(TStream& stream) {
  const int64_t at = stream.Position();
  uint8_t head[kHeaderSize];
  const bool got = stream.ReadExact(head, kHeaderSize);
  // The position is restored even after a short read, so that the next probe starts at the same
  // place.
  stream.Seek(at);
  if (!got) return false;
  const TTgaHeader h = ParseHeader(head);
  // Checks the header fields only; a map type above 1 is refused.
  return KnownType(h.imageType) && KnownDepth(h.depth) && h.mapType <= 1;
}

void WriteTGA(TStream& stream, TPvBitmap& image, TIOParams& params, const TPvMask* mask,
              TProgressRec& progress) {
  const TPvPixelFormat pf = image.PixelFormat();
  // An empty or unformatted image writes nothing at all.
  if (pf == pvnull || image.Width() <= 0 || image.Height() <= 0) return;
  const int32_t w = image.Width(), h = image.Height();
  // Width and height are 16-bit header fields.
  if (w > 0xFFFF || h > 0xFFFF) {
    progress.Refuse("a Targa file cannot hold a picture of more than 65535 pixels a side");
    return;
  }
  // Alpha is written only when an 8-bit, not-full mask covers the whole image; in every other case
  // the mask is dropped.
  const bool alpha = mask && !mask->Full && mask->Width >= w && mask->Height >= h && mask->BitsPerPixel == 8;
  // Indices are 8 bits: other Targa readers take no 4-bit pixels, and few take 1-bit
  // files, so a black and white picture is written as 8-bit grey levels 0 and 255.
  int depth = 24;
  if (alpha) depth = 32;  // transparency is kept whatever depth the record asks for
  else if (params.SamplesPerPixel == 1) depth = 8;
  // With one sample of 1 bit per pixel, a picture that is only black and white is written as gray
  // levels.
  const bool blackWhite = depth == 8 && params.BitsPerSample == 1 && IsBlackAndWhitePicture(image);

  // Every source format, pv1g included, is read back as TPvRGB rows of this working copy.
  auto src = std::make_unique<TPvWorkingCopy>(image, pv24RGB);
  TPvRGB map[256] = {};
  std::unique_ptr<TPvQuantizer> quant;
  // Gray levels only when they hold the picture: the record may describe another image.
  const bool gray = depth == 8 && (blackWhite || (params.TgaGrayLevel && IsGreyPicture(**src)));
  // The quantizer fills map with up to 256 colours and later gives each pixel its index.
  if (depth == 8 && !gray) quant = std::make_unique<TPvQuantizer>(**src, map, 256, -1);
  // 32-bit data is always written raw; the test expects type 2 for a picture with alpha.
  const bool compressed = params.TgaCompressed && (depth == 8 || depth == 24);
  const bool mapped = quant != nullptr;

  // At most 254 characters plus the zero byte written after them, so the length still fits the
  // one-byte ID field.
  std::string id = params.TgaDescription.substr(0, 254);
  uint8_t head[kHeaderSize] = {};
  head[0] = static_cast<uint8_t>(id.size() + 1);
  head[1] = mapped ? 1 : 0;
  // The type is 1 when mapped, 3 for gray and 2 for true colour, with 8 added for run-length
  // coding.
  head[2] = static_cast<uint8_t>((mapped ? 1 : depth <= 8 ? 3 : 2) + (compressed ? 8 : 0));
  // A map is always 256 entries of 24 bits starting at index 0, whatever number of colours the
  // quantizer used.
  PutLE16(head + 5, mapped ? (1u << depth) : 0);
  head[7] = mapped ? 24 : 0;
  PutLE16(head + 8, static_cast<uint32_t>(params.TgaXPos));
  PutLE16(head + 10, static_cast<uint32_t>(params.TgaYPos));
  PutLE16(head + 12, static_cast<uint32_t>(w));
  PutLE16(head + 14, static_cast<uint32_t>(h));
  head[16] = static_cast<uint8_t>(depth);
  // Top-left origin; 32-bit files declare 8 attribute bits, which the reader needs before it makes
  // a mask.
  head[17] = static_cast<uint8_t>(0x20 | (depth == 32 ? 8 : 0));
  // Taken before the header so that the footer's extension offset is measured from the file's own
  // start, as the reader expects.
  const int64_t start = stream.Position();
  if (!WriteStream(stream, head, kHeaderSize, progress)) return;
  if (!WriteStream(stream, id.c_str(), id.size() + 1, progress)) return;
  if (mapped) {
    std::vector<uint8_t> m(static_cast<size_t>(3) << depth);
    for (int i = 0; i < (1 << depth); ++i) std::memcpy(&m[3 * i], &map[i], 3);  // blue, green, red
    if (!WriteStream(stream, m.data(), m.size(), progress)) return;
  }

  const int bpp = depth == 32 ? 4 : depth == 24 ? 3 : 1;
  const size_t rowBytes = static_cast<size_t>(w) * bpp;
  std::vector<uint8_t> line(rowBytes), packed;
  TPvAccessScope access(**src, iaRead);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = (*src)->Scanline(y);
    const auto* px = reinterpret_cast<const TPvRGB*>(row);
    switch (depth) {
      case 8:
        for (int32_t x = 0; x < w; ++x)
          line[x] = gray ? px[x].r : static_cast<uint8_t>(quant->PaletteIndexOf(px[x]));
        break;
      case 24:
        std::memcpy(line.data(), row, rowBytes);
        break;
      default: {
        // Only depth 32 reaches this branch, and that depth implies a usable mask.
        const uint8_t* a = mask->Scanline(y);
        for (int32_t x = 0; x < w; ++x) {
          std::memcpy(&line[4 * x], &px[x], 3);
          line[4 * x + 3] = a[x];
        }
      }
    }
    bool ok;
    if (compressed) {
      packed.clear();
      // Each row is coded on its own, so packets never cross rows.
      EncodeTgaRow(line.data(), w, bpp, packed);
      ok = WriteStream(stream, packed.data(), packed.size(), progress);
    } else {
      ok = WriteStream(stream, line.data(), rowBytes, progress);
    }
    if (!ok) return;
    progress.Report(static_cast<int>(int64_t{y + 1} * 100 / h));
    if (progress.Aborted()) return;
  }

  uint8_t ext[kExtensionSize] = {};
  PutLE16(ext, kExtensionSize);
  PutText(ext + 2, params.TgaAuthor);
  int year, month, day, hour, minute, second;
  FieldsFromDate(params.TgaDate, year, month, day, hour, minute, second);
  const int fields[] = {month, day, year, hour, minute, second};
  // Written in the order month, day, year, hour, minute, second, matching the offsets the reader
  // uses; each value is clamped to 16 bits.
  for (int i = 0; i < 6; ++i) PutLE16(ext + 367 + 2 * i, static_cast<uint32_t>(std::clamp(fields[i], 0, 65535)));
  PutText(ext + 379, params.TgaImageName);
  ext[471] = params.TgaBackground.r;
  ext[472] = params.TgaBackground.g;
  ext[473] = params.TgaBackground.b;
  PutLE16(ext + 474, Ratio10000(params.TgaAspectRatio));
  PutLE16(ext + 476, 10000);
  PutLE16(ext + 478, Ratio10000(params.TgaGamma));
  PutLE16(ext + 480, 10000);
  // The offset is relative to start, taken just before the area is written.
  const int64_t extPos = stream.Position() - start;
  if (!WriteStream(stream, ext, kExtensionSize, progress)) return;
  uint8_t foot[kFooterSize] = {};
  PutLE32(foot, static_cast<uint32_t>(extPos));
  std::memcpy(foot + 8, kSignature, 18);
  WriteStream(stream, foot, kFooterSize, progress);
}

void PvLoadTGA(TLoadContext& ctx) {
  // The mask is requested and the whole image is read.
  ReadTGA(ctx.Stream, ctx.Image, ctx.Params, false, ctx.Mask, false, ctx.Progress);
}

void PvSaveTGA(TSaveContext& ctx) {
  WriteTGA(*ctx.Stream, ctx.Image, ctx.Params, ctx.Mask.get(), ctx.Progress);
}


namespace {
bool ProbeTGA(TStream& stream, int64_t) { return IsTGA(stream); }
const TFormatProbe kTgaProbes[] = {{1020, ProbeTGA, true}};
// A single option whose default turns run-length coding on.
const TFormatSetting kTgaSettings[] = {
    {.Name = "TgaCompressed", .Kind = skBool, .Default = 1, .Help = "run-length coding of the rows",
     PV_SETTING_FIELD(TgaCompressed)},
};
const TFormatKind kTgaKinds[] = {
    {.Id = ftTGA, .Description = "Targa Bitmap", .Extensions = "tga;targa;vda;icb;vst;pix",
     .Targets = "tga;targa;vda;icb;vst;pix", .Load = PvLoadTGA, .LoadFlags = lrMaskToAlpha,
     .Save = PvSaveTGA, .SaveFlags = srAlphaMask, .Probes = kTgaProbes, .FuzzName = "tga",
     .HiddenExtensions = "win", .DialogPages = 256},
};
}  // namespace

const TFormatRecord PvTargaFormat = {.Name = "targa", .Kinds = kTgaKinds, .Settings = kTgaSettings};
