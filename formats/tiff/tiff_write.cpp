// The TIFF writer: picks the depth, photometric interpretation and compression from the
// parameter record and the image, writes the strips row by row and then the directory.
// Files are little-endian, one image, strips of about 512 KB of image memory; values that do
// not fit in a directory entry are written where the stream stands when the entry is added.
// A file whose data could pass 4 GiB is written as BigTIFF (64-bit offsets and counts).
#include "formats/tiff/tiff_write.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "colour/cms.h"
#include "colour/colorspace.h"
#include "colour/pixel.h"
#include "colour/quantizer.h"
#include "formats/fax/fax.h"
#include "imageio/imagesource.h"
#include "formats/jpeg/exif.h"
#include "formats/jpeg/jpeg.h"
#include "formats/tiff/tiff_ifd.h"
#include "formats/tiff/exiffields.h"
#include "imageio/lzwhooks.h"
#include "formats/tiff/tifftags.h"
#include "imageio/bitmap.h"
#include "imageio/byteorder.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/registry.h"
#include "imageio/stream.h"
#include "imageio/workcopy.h"

namespace {

constexpr int64_t kStripImageBytes = 524288;
constexpr int64_t kMaxOffset = 0xFFFFFFFFll;  // classic TIFF
constexpr int64_t kMaxBigOffset = INT64_MAX;
// Encoded bytes gathered in memory before they go to the stream.
constexpr size_t kFlushBytes = 256 * 1024;
// An EXIF thumbnail must leave room for the rest of a 64 KB APP1 marker.
constexpr size_t kMaxThumbnailBytes = 60000;
// The values copied from one EXIF block, at most: what a JPEG marker can hold. Entries of a
// hostile block that all point at the same long value cannot make it more.
constexpr size_t kMaxCopiedExifBytes = 65536;

// ------------------------------------------------------------------ directory entries

struct TIfdEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint64_t Count = 0;
  uint8_t Value[8] = {};
};

// The entries of one directory. A value of up to 4 bytes (BigTIFF: 8) lives in its entry; a
// longer one is written at once at the stream's position (on an even offset) and the entry
// points at it. Offsets count from the TIFF structure's start (base).
class TIfdBuilder {
 public:
  TIfdBuilder(TStream& stream, int64_t base, TProgressRec& progress, bool big = false)
      : s_(stream), base_(base), progress_(progress), big_(big) {}

  bool Ok() const { return ok_; }
  bool Big() const { return big_; }

  // Offsets into the file (and sizes): LONG in classic TIFF, LONG8 (or bigType) in BigTIFF.
  void Offsets(uint16_t tag, const uint64_t* v, size_t n, uint16_t bigType = tftLong8) {
    if (!big_) {
      std::vector<uint32_t> narrow(v, v + n);
      Longs(tag, narrow.data(), static_cast<uint32_t>(n));
      return;
    }
    std::vector<uint8_t> b(n * 8);
    for (size_t i = 0; i < n; ++i) PutLE64(b.data() + 8 * i, v[i]);
    Add(tag, bigType, n, b);
  }

  void Long(uint16_t tag, uint32_t v) { Longs(tag, &v, 1); }
  void Longs(uint16_t tag, const uint32_t* v, uint32_t n) {
    std::vector<uint8_t> b(static_cast<size_t>(n) * 4);
    for (uint32_t i = 0; i < n; ++i) PutLE32(b.data() + 4 * i, v[i]);
    Add(tag, tftLong, n, b);
  }
  void Short(uint16_t tag, uint16_t v) { Shorts(tag, &v, 1); }
  void Shorts(uint16_t tag, const uint16_t* v, uint32_t n) {
    std::vector<uint8_t> b(static_cast<size_t>(n) * 2);
    for (uint32_t i = 0; i < n; ++i) PutLE16(b.data() + 2 * i, v[i]);
    Add(tag, tftShort, n, b);
  }
  // A SHORT, or a LONG when the value does not fit 16 bits.
  void ShortOrLong(uint16_t tag, uint32_t v) {
    if (v <= 0xFFFF) Short(tag, static_cast<uint16_t>(v));
    else Long(tag, v);
  }
  void RationalRaw(uint16_t tag, uint32_t num, uint32_t den) {
    std::vector<uint8_t> b(8);
    PutLE32(b.data(), num);
    PutLE32(b.data() + 4, den);
    Add(tag, tftRational, 1, b);
  }
  // Unsigned (RATIONAL) or signed (SRATIONAL) values.
  void Rationals(uint16_t tag, const double* v, uint32_t n, bool isSigned = false) {
    std::vector<uint8_t> b(static_cast<size_t>(n) * 8);
    for (uint32_t i = 0; i < n; ++i) {
      int64_t num;
      uint32_t den;
      TiffRationalOf(isSigned ? v[i] : std::max(0.0, v[i]), num, den);
      if (isSigned) num = std::clamp<int64_t>(num, INT32_MIN, INT32_MAX);
      PutLE32(b.data() + 8 * i, static_cast<uint32_t>(num));
      PutLE32(b.data() + 8 * i + 4, den);
    }
    Add(tag, isSigned ? tftSRational : tftRational, n, b);
  }
  void Rational(uint16_t tag, double v, bool isSigned = false) { Rationals(tag, &v, 1, isSigned); }
  // The text and its NUL; an empty text adds no entry.
  void Ascii(uint16_t tag, const std::string& text) {
    if (text.empty()) return;
    std::vector<uint8_t> b(text.begin(), text.end());
    b.push_back(0);
    Add(tag, tftAscii, static_cast<uint32_t>(b.size()), b);
  }
  void Raw(uint16_t tag, uint16_t type, const std::vector<uint8_t>& bytes) {
    Add(tag, type, static_cast<uint32_t>(bytes.size()), bytes);
  }
  // count values of the type, already in little-endian order.
  void Typed(uint16_t tag, uint16_t type, uint64_t count, const std::vector<uint8_t>& bytes) {
    Add(tag, type, count, bytes);
  }
  bool HasTag(uint16_t tag) const { return has_[tag]; }
  // Writes a block of data that an entry will point at; returns its offset.
  uint64_t Block(const std::vector<uint8_t>& bytes) { return ok_ ? OutOfLine(bytes) : 0; }
  // Where the written directory's next-directory offset is.
  int64_t LinkAt() const { return linkAt_; }

  // Writes the directory at the stream's position (made even): entry count, the entries
  // sorted by tag, the next directory's offset. Returns the directory's offset, 0 on failure.
  uint64_t Write(uint64_t nextOffset = 0) {
    if (!ok_ || !Align()) return 0;
    const int64_t at = s_.Position() - base_;
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const TIfdEntry& a, const TIfdEntry& b) { return a.Tag < b.Tag; });
    const size_t countSize = big_ ? 8 : 2, field = big_ ? 8 : 4, entrySize = 4 + 2 * field;
    std::vector<uint8_t> b(countSize + entrySize * entries_.size() + field);
    if (big_) PutLE64(b.data(), entries_.size());
    else PutLE16(b.data(), static_cast<uint32_t>(entries_.size()));
    uint8_t* p = b.data() + countSize;
    for (const TIfdEntry& e : entries_) {
      PutLE16(p, e.Tag);
      PutLE16(p + 2, e.Type);
      if (big_) PutLE64(p + 4, e.Count);
      else PutLE32(p + 4, static_cast<uint32_t>(e.Count));
      std::memcpy(p + 4 + field, e.Value, field);
      p += entrySize;
    }
    if (big_) PutLE64(p, nextOffset);
    else PutLE32(p, static_cast<uint32_t>(nextOffset));
    linkAt_ = at + static_cast<int64_t>(b.size()) - (big_ ? 8 : 4);
    if (at + static_cast<int64_t>(b.size()) > MaxOffset()) return Fail();
    if (!WriteStream(s_, b.data(), b.size(), progress_)) return Fail();
    return static_cast<uint64_t>(at);
  }

 private:
  int64_t MaxOffset() const { return big_ ? kMaxBigOffset : kMaxOffset; }
  static void PutLE64(uint8_t* p, uint64_t v) {
    PutLE32(p, static_cast<uint32_t>(v));
    PutLE32(p + 4, static_cast<uint32_t>(v >> 32));
  }
  void Add(uint16_t tag, uint16_t type, uint64_t count, const std::vector<uint8_t>& bytes) {
    if (!ok_) return;
    TIfdEntry e;
    e.Tag = tag;
    e.Type = type;
    e.Count = count;
    if (bytes.size() <= (big_ ? 8u : 4u)) {
      std::memcpy(e.Value, bytes.data(), bytes.size());
    } else {
      const uint64_t off = OutOfLine(bytes);
      if (!ok_) return;
      if (big_) PutLE64(e.Value, off);
      else PutLE32(e.Value, static_cast<uint32_t>(off));
    }
    entries_.push_back(e);
    has_[tag] = true;
  }
  bool Align() {
    if (((s_.Position() - base_) & 1) == 0) return true;
    const uint8_t zero = 0;
    if (!WriteStream(s_, &zero, 1, progress_)) return Fail() != 0;
    return true;
  }
  uint64_t OutOfLine(const std::vector<uint8_t>& bytes) {
    if (!Align()) return 0;
    const int64_t at = s_.Position() - base_;
    if (at + static_cast<int64_t>(bytes.size()) > MaxOffset()) return Fail();
    if (!WriteStream(s_, bytes.data(), bytes.size(), progress_)) return Fail();
    return static_cast<uint64_t>(at);
  }
  uint64_t Fail() {
    ok_ = false;
    progress_.Abort();
    return 0;
  }

  TStream& s_;
  int64_t base_;
  TProgressRec& progress_;
  bool big_;
  std::vector<TIfdEntry> entries_;
  std::vector<bool> has_ = std::vector<bool>(65536);  // tags among entries_
  bool ok_ = true;
  int64_t linkAt_ = 0;
};

// Bytes of the header: "II", 42 and the first directory's offset; BigTIFF: "II", 43, the
// offset size 8, a reserved 0 and the 8-byte offset.
size_t HeaderSize(bool big) { return big ? 16 : 8; }

// Writes the header at base and returns to the end.
bool WriteHeader(TStream& s, int64_t base, uint64_t ifdOffset, TProgressRec& progress, bool big) {
  const int64_t end = s.Position();
  uint8_t h[16] = {'I', 'I'};
  if (big) {
    PutLE16(h + 2, 43);
    PutLE16(h + 4, 8);
    PutLE32(h + 8, static_cast<uint32_t>(ifdOffset));
    PutLE32(h + 12, static_cast<uint32_t>(ifdOffset >> 32));
  } else {
    PutLE16(h + 2, 42);
    PutLE32(h + 4, static_cast<uint32_t>(ifdOffset));
  }
  s.Seek(base);
  const bool ok = WriteStream(s, h, HeaderSize(big), progress);
  s.Seek(end);
  return ok;
}

// ------------------------------------------------------------------ EXIF tags kept as read

// The EXIF block the record carries, when it has one: the payload a JPEG, PNG, WebP or
// other load kept (or a TIFF load captured) in the record's EXIF marker, without its
// "Exif", 0, 0. Tags the EXIF group does not map (GPS, lens, maker notes) are copied from it.
bool CarriedExif(const TIOParams& p, const uint8_t*& data, size_t& size) {
  const int32_t i = ExifMarkerIndex(p.JpegMarkers);
  if (i < 0 || p.JpegMarkers.MarkerLength(i) <= 6) return false;
  data = p.JpegMarkers.MarkerData(i) + 6;
  size = static_cast<size_t>(p.JpegMarkers.MarkerLength(i)) - 6;
  return true;
}

// An entry's values turned from the source's byte order into little-endian, element by
// element (UNDEFINED and text bytes stay as they are).
void ToLittleEndian(uint16_t type, std::vector<uint8_t>& b) {
  const uint32_t unit = type == tftRational || type == tftSRational ? 4 : TiffTypeSize(type);
  if (unit < 2) return;
  for (size_t at = 0; at + unit <= b.size(); at += unit)
    std::reverse(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + unit));
}

// Copies the entries of the directory at offset in src into out, except those keep refuses
// (keep turns away the pointers to other directories) and those out already holds, each
// with its own type and count. Values move to where out writes them. Entries of the IFD
// type, of unknown types or whose values lie outside the data are dropped, and so are those
// that would take the values copied past budget (bytes left, shared by one structure). A
// maker note is copied as its bytes: offsets inside it that count from the start of the
// source's TIFF structure no longer point at its data (makers whose notes carry their own
// TIFF header, as Nikon's do, keep them readable).
template <typename Keep>
void CopyEntries(TIfdBuilder& out, TTiffData& src, uint64_t offset, Keep keep, size_t& budget) {
  TTiffIfd dir(src);
  if (offset == 0 || (dir.Load(offset) != psOk && dir.Entries().empty())) return;
  std::vector<uint8_t> b;
  for (const TTiffEntry& e : dir.Entries()) {
    // Only the types of classic TIFF (BigTIFF's 64-bit ones have no place in an EXIF block).
    if (e.Type == tftIfd || e.Type > tftDouble || TiffTypeSize(e.Type) == 0 || !keep(e.Tag) || out.HasTag(e.Tag))
      continue;
    if (!dir.Bytes(e.Tag, b) || b.size() > budget) continue;
    budget -= b.size();
    if (src.BigEndian()) ToLittleEndian(e.Type, b);
    out.Typed(e.Tag, e.Type, e.Count, b);
  }
}

// Directories that hang off a directory of the source: the offset its entry holds, 0 when
// there is none.
uint64_t SubDirectory(TTiffData& src, uint64_t offset, uint16_t tag) {
  TTiffIfd dir(src);
  if (offset == 0 || (dir.Load(offset) != psOk && dir.Entries().empty())) return 0;
  const uint64_t sub = dir.Int(tag, 0);
  return sub == offset ? 0 : sub;
}

// Camera tags of the image directory the EXIF group does not map, copied from a carried
// block (the structure tags of the image are never copied).
bool UnmappedImageTag(uint16_t tag) {
  switch (tag) {
    case ttArtist: case 316 /* HostComputer */: case 18246 /* Rating */: case 18249 /* RatingPercent */:
    case 40091: case 40092: case 40093: case 40094: case 40095:  // Windows XP title, comment, ...
      return true;
    default: return false;
  }
}

// The carried block's GPS directory (and the interoperability directory of its EXIF
// directory) written at the stream's position; 0 when there is none or on failure.
uint64_t CopyDirectoryOf(TStream& s, int64_t base, TProgressRec& progress, TTiffData& src, uint64_t offset,
                         size_t& budget, bool big) {
  if (offset == 0) return 0;
  TIfdBuilder dir(s, base, progress, big);
  CopyEntries(dir, src, offset, [](uint16_t) { return true; }, budget);
  return dir.Write();
}

bool AnyNonZero(const double* v, size_t n) {
  return std::any_of(v, v + n, [](double x) { return x != 0; });
}

// The EXIF group's tags of the image directory.
void AddExifMainTags(TIfdBuilder& ifd, const TIOParams& p) {
  auto trunc32 = [](double v) {
    return static_cast<uint32_t>(std::clamp(std::trunc(std::isnan(v) ? 0.0 : v), 0.0, 4294967295.0));
  };
  ifd.Ascii(ttImageDescription, p.ExifImageDescription);
  ifd.RationalRaw(ttXResolution, trunc32(p.ExifXResolution), 1);
  ifd.RationalRaw(ttYResolution, trunc32(p.ExifYResolution), 1);
  if (p.TiffOrientation >= 1 && p.TiffOrientation <= 8)
    ifd.Short(ttOrientation, static_cast<uint16_t>(p.TiffOrientation));
  ifd.Short(ttResolutionUnit, 2);
  ifd.Ascii(ttSoftware, p.ExifSoftware);
  ifd.Ascii(ttMake, p.ExifMake);
  ifd.Ascii(ttModel, p.ExifModel);
  ifd.Ascii(ttDateTime, p.ExifDateTime);
  // Numbers that are all zero were absent from the source: writing them would invent values.
  if (AnyNonZero(p.ExifWhitePoint.data(), 2)) ifd.Rationals(ttWhitePoint, p.ExifWhitePoint.data(), 2);
  if (p.ExifYCbCrPositioning > 0 && p.ExifYCbCrPositioning <= 0xFFFF)
    ifd.Short(ttYCbCrPositioning, static_cast<uint16_t>(p.ExifYCbCrPositioning));
  if (AnyNonZero(p.ExifPrimaryChromaticities.data(), 6))
    ifd.Rationals(ttPrimaryChromaticities, p.ExifPrimaryChromaticities.data(), 6);
  if (AnyNonZero(p.ExifYCbCrCoefficients.data(), 3))
    ifd.Rationals(ttYCbCrCoefficients, p.ExifYCbCrCoefficients.data(), 3);
  if (AnyNonZero(p.ExifReferenceBlackWhite.data(), 6))
    ifd.Rationals(ttReferenceBlackWhite, p.ExifReferenceBlackWhite.data(), 6);
  ifd.Ascii(ttCopyright, p.ExifCopyright);
}

// The EXIF directory, written at once at the stream's position; returns its offset (0 on
// failure).
uint64_t WriteExifDirectory(TStream& s, int64_t base, const TIOParams& p, TProgressRec& progress,
                            bool big) {
  TIfdBuilder ifd(s, base, progress, big);
  for (const TExifRationalField& f : kExifRationals) {
    const double v = p.*f.Field;
    if (v != 0 && !std::isnan(v)) ifd.Rational(f.Tag, v, f.Signed);
  }
  for (const TExifIntField& f : kExifShorts)
    if (p.*f.Field > 0) ifd.ShortOrLong(f.Tag, static_cast<uint32_t>(p.*f.Field));
  for (const TExifIntField& f : kExifBytes)
    if (p.*f.Field > 0 && p.*f.Field <= 255)
      ifd.Raw(f.Tag, tftUndefined, {static_cast<uint8_t>(p.*f.Field)});
  if (p.ExifISOSpeedRatings[0] > 0 || p.ExifISOSpeedRatings[1] > 0) {
    const uint16_t iso[2] = {static_cast<uint16_t>(std::clamp(p.ExifISOSpeedRatings[0], 0, 0xFFFF)),
                             static_cast<uint16_t>(std::clamp(p.ExifISOSpeedRatings[1], 0, 0xFFFF))};
    // One value unless the record holds a second (most files have one).
    ifd.Shorts(ttISOSpeedRatings, iso, iso[1] ? 2 : 1);
  }
  // ExifVersion is required in an EXIF directory; a record without one gets 2.20.
  auto version = [](const std::string& v, const char* fallback) {
    std::string text = v.empty() ? std::string(fallback) : v;
    text.resize(4, '0');
    return std::vector<uint8_t>(text.begin(), text.end());
  };
  ifd.Raw(ttExifVersion, tftUndefined, version(p.ExifExifVersion, "0220"));
  if (!p.ExifFlashpixVersion.empty())
    ifd.Raw(ttFlashpixVersion, tftUndefined, version(p.ExifFlashpixVersion, ""));
  for (const TExifTextField& f : kExifTexts) ifd.Ascii(f.Tag, p.*f.Field);
  // UserComment: an 8-byte character code, then the comment (UNDEFINED, no terminator).
  if (!p.ExifUserCommentCode.empty() || !p.ExifUserComment.empty()) {
    std::string code = p.ExifUserCommentCode;
    code.resize(8, '\0');
    std::vector<uint8_t> b(code.begin(), code.end());
    b.insert(b.end(), p.ExifUserComment.begin(), p.ExifUserComment.end());
    ifd.Raw(ttUserComment, tftUndefined, b);
  }
  // Every other tag of the carried EXIF directory as it was read, its interoperability
  // directory with it.
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (CarriedExif(p, data, size)) {
    TTiffData src(data, size);
    uint32_t first = 0;
    if (TiffReadHeader(src, first) == psOk) {
      const uint64_t exif = SubDirectory(src, first, ttExifIFD);
      size_t budget = kMaxCopiedExifBytes;
      const uint64_t interop =
          CopyDirectoryOf(s, base, progress, src, SubDirectory(src, exif, ttInteropIFD), budget, big);
      if (interop) ifd.Offsets(ttInteropIFD, &interop, 1, tftIfd8);
      CopyEntries(ifd, src, exif, [](uint16_t tag) { return tag != ttInteropIFD; }, budget);
    }
  }
  return ifd.Write();
}

// The first tags of every image directory: the EXIF group's (with its EXIF directory
// written at once) or the description and the resolution.
bool StartDirectory(TStream& s, int64_t base, const TIOParams& params, TProgressRec& progress,
                    TIfdBuilder& ifd) {
  if (params.ExifHasData) {
    AddExifMainTags(ifd, params);
    const uint64_t exif = WriteExifDirectory(s, base, params, progress, ifd.Big());
    if (!exif) return false;
    ifd.Offsets(ttExifIFD, &exif, 1, tftIfd8);
    // The GPS directory and the image directory's unmapped camera tags of a carried block.
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint32_t first = 0;
    if (CarriedExif(params, data, size)) {
      TTiffData src(data, size);
      if (TiffReadHeader(src, first) == psOk) {
        size_t budget = kMaxCopiedExifBytes;
        const uint64_t gps =
            CopyDirectoryOf(s, base, progress, src, SubDirectory(src, first, ttGPSIFD), budget, ifd.Big());
        if (gps) ifd.Offsets(ttGPSIFD, &gps, 1, tftIfd8);
        CopyEntries(ifd, src, first, UnmappedImageTag, budget);
      }
    }
  } else {
    ifd.Ascii(ttImageDescription, params.TiffImageDescription);
    ifd.RationalRaw(ttXResolution, static_cast<uint32_t>(std::max(0, params.DpiX)), 1);
    ifd.RationalRaw(ttYResolution, static_cast<uint32_t>(std::max(0, params.DpiY)), 1);
    ifd.Short(ttResolutionUnit, 2);
    // A TIFF file's own orientation tag, without camera data.
    if (params.TiffOrientation >= 2 && params.TiffOrientation <= 8)
      ifd.Short(ttOrientation, static_cast<uint16_t>(params.TiffOrientation));
  }
  return ifd.Ok();
}

// The header's place and the first tags of the first directory.
bool StartStructure(TStream& s, int64_t base, const TIOParams& params, TProgressRec& progress,
                    TIfdBuilder& ifd) {
  const uint8_t placeholder[16] = {};
  return WriteStream(s, placeholder, HeaderSize(ifd.Big()), progress) &&
         StartDirectory(s, base, params, progress, ifd);
}

// ------------------------------------------------------------------ layout of the image

// What is written for one image: the working copy, the samples, the photometric
// interpretation and the compression.
struct TTiffPlan {
  TPvWorkingCopy Work;
  bool Bilevel = false;   // Work is pv1g
  int Bits = 8;           // per sample
  int Samples = 3;        // colour samples, plus the alpha sample when Alpha
  bool Alpha = false;
  uint16_t Photometric = tpRGB;
  uint16_t Compression = tcNone;
  bool TwoDimensional = false;  // T.4 two-dimensional
  bool Fax = false;             // compressions 2, 3, 4: rows inverted so that set bits are black
  bool Predictor = false;
  TTiffLzwCompressProc Lzw = nullptr;
  std::unique_ptr<TPvQuantizer> Quantizer;
  bool GreyRamp = false;
  std::vector<TPvRGB> Palette;  // 2^Bits entries for the palette kind
  std::vector<uint8_t> Icc;     // the profile written (tag 34675), when it fits the photometric

  explicit TTiffPlan(TPvWorkingCopy w) : Work(std::move(w)) {}
};

bool MaskHasTransparency(const TPvMask& m, int32_t w, int32_t h) {
  if (m.Width != w || m.Height != h || (m.BitsPerPixel != 1 && m.BitsPerPixel != 8)) return false;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* r = m.Scanline(y);
    if (m.BitsPerPixel == 8) {
      for (int32_t x = 0; x < w; ++x)
        if (r[x] != 255) return true;
    } else {
      for (int32_t x = 0; x < w; ++x)
        if (!(r[x >> 3] & (0x80 >> (x & 7)))) return true;
    }
  }
  return false;
}

// The image in the depth written. A bilevel copy of a picture whose one or two colours are
// not black and white keeps them in colours (bit 0 stands for the first, the darker one)
// when keepColours is set: such a picture is written as a 1-bit palette image.
TPvWorkingCopy MakeWork(TPvBitmap& image, bool bilevel, bool keepColours,
                        std::vector<TPvRGB>& colours) {
  if (!bilevel) return TPvWorkingCopy(image, pv24RGB);
  if (image.PixelFormat() == pv1g) return TPvWorkingCopy(image, pv1g);
  const TPvRGB black{}, white{255, 255, 255};
  TPvRGB a, b;
  std::unique_ptr<TPvBitmap> two = TwoColorToBilevel(image, a, b);
  if (two) {
    if (keepColours && !(a == black && b == white)) colours = {a, b};
    return TPvWorkingCopy(image, std::move(two));
  }
  if (keepColours && image.Width() > 0 && image.Height() > 0) {
    // One colour only: every bit 0, the colour twice in the palette.
    const TPvRGB c = image.GetPixel(0, 0);
    bool single = !(c == black) && !(c == white);
    for (int32_t y = 0; single && y < image.Height(); ++y)
      for (int32_t x = 0; single && x < image.Width(); ++x) single = image.GetPixel(x, y) == c;
    if (single) {
      auto blank = std::make_unique<TPvBitmap>();
      blank->Allocate(image.Width(), image.Height(), pv1g);
      for (int32_t y = 0; y < image.Height(); ++y) std::memset(blank->Scanline(y), 0, blank->RowLen());
      colours = {c, c};
      return TPvWorkingCopy(image, std::move(blank));
    }
  }
  return TPvWorkingCopy(image, pv1g);
}

TTiffLzwCompressProc LzwCompressor(const TIOParams& p) {
  return p.TiffLzwCompressProc ? p.TiffLzwCompressProc : TiffLzwCompressHook;
}

// 16-bit colour: RGB (with an alpha sample when there is transparency) of 16 bits a sample,
// uncompressed, PackBits or LZW with the horizontal predictor.
std::unique_ptr<TTiffPlan> PlanDeep(TPvBitmap& image, TIOParams& p, bool alpha) {
  auto plan = std::make_unique<TTiffPlan>(TPvWorkingCopy(image, pv48RGB));
  plan->Alpha = alpha;
  plan->Bits = 16;
  plan->Samples = alpha ? 4 : 3;
  plan->Photometric = tpRGB;
  if (p.TiffCompression == iotcLZW && (plan->Lzw = LzwCompressor(p))) {
    plan->Compression = tcLZW;
    plan->Predictor = true;
  } else if (p.TiffCompression == iotcPackBits) {
    plan->Compression = tcPackBits;
  }
  p.BitsPerSample = 16;
  p.SamplesPerPixel = plan->Samples;
  p.TiffPhotometric = iotpRGB;
  return plan;
}

// Chooses what to write and stores the adjusted depth, samples, photometric interpretation
// and (for grey and palette images) compression back into the record.
std::unique_ptr<TTiffPlan> PlanImage(TPvBitmap& image, TIOParams& p, const TPvMask* mask) {
  const bool alpha = mask && MaskHasTransparency(*mask, image.Width(), image.Height());
  // JPEG strips hold 8-bit samples: 16-bit colour goes that way as 8-bit colour.
  if (image.PixelFormat() == pv48RGB && p.TiffCompression != iotcJPEG) return PlanDeep(image, p, alpha);
  int bits = p.BitsPerSample, samples = p.SamplesPerPixel;
  if (alpha) {
    // The picture and its transparency survive only as RGB with an alpha sample.
    bits = 8;
    samples = 4;
    p.TiffPhotometric = iotpRGB;
  }
  if (samples < 1) samples = 3;
  // One sample of a depth that TIFF readers do not take is written with the next depth
  // they do (1, 2, 4, 8 and 16 bits).
  if (samples == 1 && bits == 3) bits = 4;
  if (samples == 1 && !((bits >= 1 && bits <= 4) || bits == 8 || bits == 16)) bits = 8;

  const bool bilevel = !alpha && bits == 1 && samples == 1;
  const bool fax = p.TiffCompression >= iotcCCITT1D && p.TiffCompression <= iotcG4Fax;
  std::vector<TPvRGB> twoColours;
  auto plan = std::make_unique<TTiffPlan>(MakeWork(image, bilevel, !fax, twoColours));
  plan->Bilevel = bilevel;
  plan->Alpha = alpha;
  TPvBitmap& work = *plan->Work;

  TIOTiffPhotometric photo = p.TiffPhotometric;
  if (!bilevel && samples == 1 && bits >= 2) {
    const int n = std::min(1 << std::min(bits, 8), 256);
    plan->Palette.assign(static_cast<size_t>(1) << std::min(bits, 8), TPvRGB{});
    plan->Quantizer = std::make_unique<TPvQuantizer>(work, plan->Palette.data(), n);
    if (p.TiffCompression != iotcLZW && p.TiffCompression != iotcPackBits) p.TiffCompression = iotcNone;
    plan->GreyRamp = plan->Quantizer->Mode() == TPvQuantizerMode::GreyRamp;
    if (plan->GreyRamp) {
      photo = iotpBlackIsZero;
    } else {
      photo = iotpPalette;
      if (bits == 16) bits = 8;
      plan->Palette.resize(static_cast<size_t>(1) << bits);
    }
  }
  if (photo == iotpPalette && samples > 1) photo = iotpRGB;
  if (bits > 8 && samples > 1) {
    bits = 8;
    samples = 3;
    photo = iotpRGB;
  }
  if ((photo == iotpWhiteIsZero || photo == iotpBlackIsZero) && bits == 8 && samples == 3) photo = iotpRGB;
  if (photo == iotpRGB && samples == 1 && bits == 1) photo = iotpBlackIsZero;
  if (photo == iotpYCbCr && p.TiffCompression != iotcJPEG) photo = iotpRGB;

  // Grey and palette rows come from the quantizer (or, bilevel, from the image itself);
  // anything else is written as colour.
  if (bilevel && !twoColours.empty()) {
    photo = iotpPalette;
    plan->Palette = twoColours;
  } else if (bilevel) {
    photo = iotpBlackIsZero;
  } else if ((photo == iotpWhiteIsZero || photo == iotpBlackIsZero || photo == iotpPalette) &&
             !plan->Quantizer) {
    photo = iotpRGB;
  } else if (photo == iotpRGB && plan->Quantizer) {
    photo = plan->GreyRamp ? iotpBlackIsZero : iotpPalette;
  }
  if (alpha) photo = iotpRGB;

  switch (photo) {
    case iotpWhiteIsZero:
    case iotpBlackIsZero:
      plan->Photometric = tpBlackIsZero;
      samples = 1;
      break;
    case iotpPalette:
      plan->Photometric = tpPalette;
      samples = 1;
      break;
    case iotpSeparated:
      plan->Photometric = tpSeparated;
      bits = 8;
      samples = 4;
      break;
    case iotpCIELab:
      plan->Photometric = tpCIELab;
      bits = 8;
      samples = 3;
      break;
    default:
      plan->Photometric = tpRGB;
      bits = 8;
      samples = alpha ? 4 : 3;
      photo = iotpRGB;
      break;
  }
  if (bilevel) bits = 1;
  plan->Bits = bits;
  plan->Samples = samples;
  p.BitsPerSample = bits;
  p.SamplesPerPixel = samples;
  p.TiffPhotometric = photo;

  // Compression: what the record asks for, when this image can be written with it.
  switch (p.TiffCompression) {
    case iotcCCITT1D:
    case iotcG3Fax1D:
    case iotcG3Fax2D:
    case iotcG4Fax:
      if (bilevel) {
        plan->Fax = true;
        plan->Photometric = tpWhiteIsZero;
        plan->Compression = p.TiffCompression == iotcCCITT1D ? tcCCITTRLE
                            : p.TiffCompression == iotcG4Fax ? tcCCITTFax4
                                                             : tcCCITTFax3;
        plan->TwoDimensional = p.TiffCompression == iotcG3Fax2D;
      }
      break;
    case iotcLZW:
      plan->Lzw = LzwCompressor(p);
      if (plan->Lzw) {
        plan->Compression = tcLZW;
        plan->Predictor = plan->Photometric == tpRGB && bits == 8;
      }
      break;
    case iotcJPEG:
      // JPEG strips hold three-component colour; bilevel, grey, palette and alpha images
      // are written uncompressed.
      if (!bilevel && !alpha && plan->Photometric != tpBlackIsZero && plan->Photometric != tpPalette) {
        plan->Compression = tcJPEG;
        plan->Photometric = tpYCbCr;
        plan->Samples = 3;
        plan->Bits = 8;
      }
      break;
    case iotcPackBits:
      plan->Compression = tcPackBits;
      break;
    default:
      break;
  }
  const TCmsSpace space = plan->Photometric == tpSeparated                                    ? csCMYK
                          : plan->Photometric == tpBlackIsZero || plan->Photometric == tpWhiteIsZero ? csGray
                          : plan->Photometric == tpCIELab                                     ? csOther
                                                                                              : csRGB;
  if (space != csOther && CmsProfileSpace(p.IccProfile) == space && CmsProfileSound(p.IccProfile))
    plan->Icc = p.IccProfile;
  return plan;
}

// ------------------------------------------------------------------ strips

// One strip's encoder: rows in, compressed bytes out to the stream.
class TStripEncoder {
 public:
  TStripEncoder(TStream& s, const TTiffPlan& plan, int32_t width, TProgressRec& progress)
      : s_(s), plan_(plan), width_(width), progress_(progress) {
    fax_.Out = &buf_;
  }

  bool Row(const uint8_t* row, size_t n) {
    if (plan_.Compression == tcNone) return WriteStream(s_, row, n, progress_);
    Code(row, n);
    return Drain(false);
  }

  // Finishes the strip (fax and LZW flush) and writes what is left.
  bool Finish() {
    Code(nullptr, 0);
    return Drain(true);
  }

  ~TStripEncoder() {
    // A strip left unfinished (abort) still frees the compressor's state.
    if (lzwState_) plan_.Lzw(nullptr, 0, lzwOut_, &lzwState_);
  }

 private:
  // Codes one row, or with no row finishes the strip.
  void Code(const uint8_t* row, size_t n) {
    switch (plan_.Compression) {
      case tcPackBits:
        if (row) PackBitsEncodeRow(row, static_cast<int64_t>(n), buf_);
        break;
      case tcLZW:
        plan_.Lzw(row, static_cast<int>(n), lzwOut_, &lzwState_);
        if (!row) lzwState_ = nullptr;
        break;
      case tcCCITTRLE:
        if (row) FaxEncodeMH(row, width_, buf_);
        break;
      case tcCCITTFax3:
        if (plan_.TwoDimensional) FaxEncodeT4Row2D(row, width_, fax_);
        else FaxEncodeT4Row1D(row, width_, fax_);
        break;
      case tcCCITTFax4:
        FaxEncodeT6Row(row, width_, fax_);
        break;
      default:
        break;
    }
  }
  bool Drain(bool all) {
    bool ok = true;
    if (!buf_.empty() && (all || buf_.size() >= kFlushBytes)) {
      ok = WriteStream(s_, buf_.data(), buf_.size(), progress_);
      buf_.clear();
    }
    std::vector<uint8_t>& l = lzwOut_.Data();
    if (!l.empty() && (all || l.size() >= kFlushBytes)) {
      ok = WriteStream(s_, l.data(), l.size(), progress_) && ok;
      lzwOut_.Clear();
    }
    return ok;
  }

  TStream& s_;
  const TTiffPlan& plan_;
  int32_t width_;
  TProgressRec& progress_;
  std::vector<uint8_t> buf_;
  TFaxEncoder fax_;
  TMemoryStream lzwOut_;
  void* lzwState_ = nullptr;
};

// Turns image rows into the rows of the file.
class TRowMaker {
 public:
  TRowMaker(TTiffPlan& plan, const TPvMask* mask, int32_t width)
      : plan_(plan), mask_(plan.Alpha ? mask : nullptr), w_(width), toInks_(plan.Icc) {
    const int64_t bitsPerRow = static_cast<int64_t>(width) * plan.Samples * plan.Bits;
    row_.resize(static_cast<size_t>((bitsPerRow + 7) / 8));
  }
  size_t Size() const { return row_.size(); }

  const uint8_t* Make(const uint8_t* src, int32_t y) {
    uint8_t* out = row_.data();
    if (plan_.Bilevel) {
      const size_t n = row_.size();
      std::memcpy(out, src, n);
      if (plan_.Fax)
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(~out[i]);
      if (w_ & 7) out[n - 1] &= static_cast<uint8_t>(0xFF << (8 - (w_ & 7)));
      return out;
    }
    if (plan_.Bits == 16 && plan_.Photometric == tpRGB) {
      Colour16(Samples48(src), y, out);
      return out;
    }
    const TPvRGB* px = reinterpret_cast<const TPvRGB*>(src);
    switch (plan_.Photometric) {
      case tpBlackIsZero:
      case tpPalette:
        Indices(px, out);
        break;
      case tpSeparated:
        toInks_.Row(src, out, w_);  // inverted inks, through the profile written
        for (uint8_t& b : row_) b = static_cast<uint8_t>(~b);
        break;
      case tpCIELab:
        ConvertColorHook(src, cckRGB, out, cckCIELab, w_);
        break;
      default:
        Colour(px, y, out);
        break;
    }
    return out;
  }

 private:
  int IndexOf(TPvRGB c) {
    if (plan_.GreyRamp) return c.r;
    if (!(c == lastColour_) || lastIndex_ < 0) {
      lastColour_ = c;
      lastIndex_ = std::max(0, plan_.Quantizer->PaletteIndexOf(c));
    }
    return lastIndex_;
  }
  void Indices(const TPvRGB* px, uint8_t* out) {
    const int bits = plan_.Bits;
    if (bits == 8) {
      for (int32_t x = 0; x < w_; ++x) out[x] = static_cast<uint8_t>(IndexOf(px[x]));
    } else if (bits == 16) {
      // The index in the high byte, spread over the whole 16-bit range (255 -> 65535).
      for (int32_t x = 0; x < w_; ++x) PutLE16(out + 2 * x, static_cast<uint32_t>(IndexOf(px[x])) * 257);
    } else {
      std::memset(out, 0, row_.size());
      int64_t bit = 0;
      for (int32_t x = 0; x < w_; ++x, bit += bits) {
        const uint32_t v = static_cast<uint32_t>(IndexOf(px[x])) & ((1u << bits) - 1);
        // Samples of 1, 2, 4 and 8 bits never straddle a byte; 3, 5, 6 and 7 may.
        for (int b = bits - 1; b >= 0; --b) {
          const int64_t at = bit + (bits - 1 - b);
          if (v & (1u << b)) out[at >> 3] |= static_cast<uint8_t>(0x80 >> (at & 7));
        }
      }
    }
  }
  void Colour(const TPvRGB* px, int32_t y, uint8_t* out) {
    const int n = plan_.Samples;
    const uint8_t* m = mask_ ? mask_->Scanline(y) : nullptr;
    const bool bitMask = mask_ && mask_->BitsPerPixel == 1;
    uint8_t* o = out;
    for (int32_t x = 0; x < w_; ++x, o += n) {
      o[0] = px[x].r;
      o[1] = px[x].g;
      o[2] = px[x].b;
      if (n == 4) o[3] = !m ? 255 : bitMask ? ((m[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0) : m[x];
    }
    if (plan_.Predictor) {
      // Horizontal differencing: each sample minus the same sample of the pixel to its left.
      for (int64_t i = static_cast<int64_t>(w_) * n - 1; i >= n; --i)
        out[i] = static_cast<uint8_t>(out[i] - out[i - n]);
    }
  }

  // 16-bit samples, little-endian like the rest of the file; alpha widened from 8 bits.
  void Colour16(const uint16_t* px, int32_t y, uint8_t* out) {
    const int n = plan_.Samples;
    const uint8_t* m = mask_ ? mask_->Scanline(y) : nullptr;
    const bool bitMask = mask_ && mask_->BitsPerPixel == 1;
    std::vector<uint16_t>& v = wide_;
    v.resize(static_cast<size_t>(w_) * n);
    for (int32_t x = 0; x < w_; ++x) {
      uint16_t* o = &v[static_cast<size_t>(x) * n];
      o[0] = px[3 * x + 2];
      o[1] = px[3 * x + 1];
      o[2] = px[3 * x];
      if (n == 4) o[3] = m ? PvWiden8(PvAlphaAt(m, bitMask, x)) : 65535;
    }
    if (plan_.Predictor)
      for (size_t i = v.size() - 1; i >= static_cast<size_t>(n); --i) v[i] = static_cast<uint16_t>(v[i] - v[i - n]);
    for (size_t i = 0; i < v.size(); ++i) PutLE16(out + 2 * i, v[i]);
  }

  TTiffPlan& plan_;
  const TPvMask* mask_;
  int32_t w_;
  const TSrgbToCmyk toInks_;
  std::vector<uint16_t> wide_;
  std::vector<uint8_t> row_;
  TPvRGB lastColour_;
  int lastIndex_ = -1;
};

struct TStrips {
  std::vector<uint64_t> Offsets, Counts;
  uint32_t RowsPerStrip = 0;
};

// Writes the image data; false when aborted.
bool WriteStrips(TStream& s, int64_t base, TTiffPlan& plan, const TPvMask* mask,
                 TProgressRec& progress, TIOParams& params, TStrips& strips, bool big) {
  TPvBitmap& work = *plan.Work;
  const int32_t w = work.Width(), h = work.Height();
  auto addStrip = [&](int64_t start) {
    const int64_t end = s.Position();
    if (!big && end - base > kMaxOffset) {
      progress.Refuse("a TIFF file cannot hold more than 4 GiB");
      return false;
    }
    strips.Offsets.push_back(static_cast<uint64_t>(start - base));
    strips.Counts.push_back(static_cast<uint64_t>(end - start));
    return true;
  };

  if (plan.Compression == tcJPEG) {
    strips.RowsPerStrip = static_cast<uint32_t>(h);
    const int64_t start = s.Position();
    TIOParams jp;
    jp.JpegQuality = params.TiffJpegQuality;
    WriteJpegStream(s, work, jp, progress);
    return !progress.Aborted() && addStrip(start);
  }

  const int64_t k = std::max<int64_t>(1, static_cast<int64_t>(h) * work.RowLen() / kStripImageBytes);
  const int32_t rowsPerStrip = static_cast<int32_t>(std::max<int64_t>(1, h / k));
  strips.RowsPerStrip = static_cast<uint32_t>(rowsPerStrip);
  TRowMaker rows(plan, mask, w);
  if (rows.Size() > static_cast<size_t>(INT_MAX)) {
    progress.Abort();
    return false;
  }
  TPvAccessScope scope(work, iaRead);
  for (int32_t y0 = 0; y0 < h; y0 += rowsPerStrip) {
    const int64_t start = s.Position();
    TStripEncoder enc(s, plan, w, progress);
    const int32_t y1 = std::min<int64_t>(h, static_cast<int64_t>(y0) + rowsPerStrip);
    for (int32_t y = y0; y < y1; ++y) {
      progress.Report(static_cast<int>(static_cast<int64_t>(y) * 100 / h));
      if (progress.Aborted()) return false;
      const uint8_t* row = rows.Make(work.Scanline(y), y);
      if (!enc.Row(row, rows.Size())) return false;
    }
    if (!enc.Finish() || !addStrip(start)) return false;
  }
  return !progress.Aborted();
}

// ------------------------------------------------------------------ the file

void AddStripTags(TIfdBuilder& ifd, const TStrips& strips) {
  ifd.Long(ttRowsPerStrip, strips.RowsPerStrip);
  // One strip: both values fit their entries; more: LONG arrays after the image data.
  ifd.Offsets(ttStripOffsets, strips.Offsets.data(), strips.Offsets.size());
  ifd.Offsets(ttStripByteCounts, strips.Counts.data(), strips.Counts.size());
}

void AddPosition(TIfdBuilder& ifd, uint16_t tag, int32_t v) {
  // Positions are unsigned rationals: negative ones cannot be written.
  if (v <= 0) return;
  const int64_t num = static_cast<int64_t>(v) * 10000;
  if (num <= kMaxOffset) ifd.RationalRaw(tag, static_cast<uint32_t>(num), 10000);
  else ifd.RationalRaw(tag, static_cast<uint32_t>(v), 1);
}

// Thumbnail directory of an EXIF structure: the thumbnail as an embedded JPEG. Returns its
// offset, or 0 when there is none (or it is too large for a marker).
uint64_t WriteThumbnailDirectory(TStream& s, int64_t base, const TIOParams& p, TProgressRec& progress) {
  TPvBitmap* thumb = p.ExifThumbnail.get();
  if (!thumb || thumb->Width() <= 0 || thumb->Height() <= 0) return 0;
  TMemoryStream jpeg;
  {
    TPvWorkingCopy work(*thumb, thumb->PixelFormat() == pv1g ? pv1g : pv24RGB);
    TIOParams jp;
    TProgressRec quiet = progress;
    quiet.OnProgress = nullptr;
    WriteJpegStream(jpeg, *work, jp, quiet);
  }
  if (progress.Aborted() || jpeg.Data().size() > kMaxThumbnailBytes) return 0;
  TIfdBuilder ifd(s, base, progress);
  ifd.Short(ttCompression, tcOJPEG);
  ifd.RationalRaw(ttXResolution, 72, 1);
  ifd.RationalRaw(ttYResolution, 72, 1);
  ifd.Short(ttResolutionUnit, 2);
  ifd.Long(ttJPEGInterchangeFormat, static_cast<uint32_t>(ifd.Block(jpeg.Data())));
  ifd.Long(ttJPEGInterchangeFormatLength, static_cast<uint32_t>(jpeg.Data().size()));
  return ifd.Write();
}

}  // namespace

void TiffRationalOf(double value, int64_t& numerator, uint32_t& denominator) {
  if (std::isnan(value)) value = 0;
  const double mag = std::fabs(value);
  int64_t d = 1000000;
  while (d > 1 && mag * static_cast<double>(d) > 2147483640.0) d /= 10;
  denominator = static_cast<uint32_t>(d);
  const double n = std::round(value * static_cast<double>(d));
  numerator = static_cast<int64_t>(std::clamp(n, -2147483648.0, 4294967295.0));
}

std::vector<uint8_t> TiffExifBlock(TTiffData& data, const TTiffIfd& image) {
  const uint64_t exifAt = SubDirectory(data, image.Offset(), ttExifIFD);
  if (exifAt == 0) return {};
  TMemoryStream stream;
  bool aborted = false;
  TProgressRec progress;
  progress.AbortedRef = &aborted;
  const uint8_t placeholder[8] = {};
  if (!WriteStream(stream, placeholder, sizeof placeholder, progress)) return {};
  size_t budget = kMaxCopiedExifBytes;
  TIfdBuilder exif(stream, 0, progress);
  const uint64_t interop =
      CopyDirectoryOf(stream, 0, progress, data, SubDirectory(data, exifAt, ttInteropIFD), budget, false);
  if (interop) exif.Offsets(ttInteropIFD, &interop, 1);
  CopyEntries(exif, data, exifAt, [](uint16_t tag) { return tag != ttInteropIFD; }, budget);
  const uint64_t exifDir = exif.Write();
  const uint64_t gps =
      CopyDirectoryOf(stream, 0, progress, data, SubDirectory(data, image.Offset(), ttGPSIFD), budget, false);
  TIfdBuilder first(stream, 0, progress);
  if (exifDir) first.Offsets(ttExifIFD, &exifDir, 1);
  if (gps) first.Offsets(ttGPSIFD, &gps, 1);
  CopyEntries(first, data, image.Offset(), [](uint16_t tag) {
    switch (tag) {
      case ttImageDescription: case ttMake: case ttModel: case ttOrientation: case ttXResolution:
      case ttYResolution: case ttResolutionUnit: case ttSoftware: case ttDateTime: case ttWhitePoint:
      case ttPrimaryChromaticities: case ttYCbCrCoefficients: case ttYCbCrPositioning:
      case ttReferenceBlackWhite: case ttCopyright:
        return true;
      default: return UnmappedImageTag(tag);
    }
  }, budget);
  const uint64_t dir = first.Write();
  if (!dir || !exifDir || !WriteHeader(stream, 0, dir, progress, false) || aborted) return {};
  return std::move(stream.Data());
}

bool WriteTiffExifOnly(TStream& stream, const TIOParams& params, TProgressRec& progress,
                       bool withThumbnail) {
  const int64_t base = stream.Position();
  TIfdBuilder ifd(stream, base, progress);
  if (!StartStructure(stream, base, params, progress, ifd)) return false;
  const uint64_t thumb = withThumbnail ? WriteThumbnailDirectory(stream, base, params, progress) : 0;
  if (progress.Aborted()) return false;
  const uint64_t dir = ifd.Write(thumb);
  return dir && WriteHeader(stream, base, dir, progress, false);
}

bool TiffNeedsBig(int64_t width, int64_t height, int bitsPerSample, int samples) {
  // Room for the directories, the tags' values and the strip tables beside the samples.
  constexpr int64_t kRoom = int64_t{16} << 20;
  if (width <= 0 || height <= 0 || bitsPerSample <= 0 || samples <= 0) return false;
  const int64_t rowBytes = (width * bitsPerSample * samples + 7) / 8;
  if (rowBytes > (kMaxOffset - kRoom) / height) return true;
  return rowBytes * height + kRoom > kMaxOffset;
}

int WriteTIFF(TStream& stream, TPvBitmap* image, TProgressRec& progress, TIOParams& params,
              const TPvMask* mask) {
  return WriteTIFFAs(stream, image, progress, params, mask, std::nullopt);
}

namespace {
// Writes one image's strips and its directory (its next-directory link 0) in a structure
// that starts at base; returns the directory's offset and where its link is, or 0 on
// failure (the abort flag set).
uint64_t WriteImageDirectory(TStream& stream, int64_t base, TTiffPlan& plan, int32_t w, int32_t h,
                             TProgressRec& progress, TIOParams& params, const TPvMask* mask, bool big,
                             int64_t& link) {
  TIfdBuilder ifd(stream, base, progress, big);
  if (!StartDirectory(stream, base, params, progress, ifd)) return 0;

  ifd.Long(ttImageWidth, static_cast<uint32_t>(w));
  ifd.Long(ttImageLength, static_cast<uint32_t>(h));
  const uint16_t bits[4] = {static_cast<uint16_t>(plan.Bits), static_cast<uint16_t>(plan.Bits),
                            static_cast<uint16_t>(plan.Bits), static_cast<uint16_t>(plan.Bits)};
  ifd.Shorts(ttBitsPerSample, bits, static_cast<uint32_t>(plan.Samples));
  ifd.Short(ttCompression, plan.Compression);
  ifd.Short(ttPhotometric, plan.Photometric);
  ifd.Ascii(ttDocumentName, params.TiffDocumentName);
  if (plan.Fax) {
    ifd.Short(ttFillOrder, 1);
    ifd.Short(ttPlanarConfig, 1);
    ifd.Short(ttCleanFaxData, 0);
  }
  if (!ifd.Ok()) return 0;

  TStrips strips;
  if (!WriteStrips(stream, base, plan, mask, progress, params, strips, big)) return 0;

  AddStripTags(ifd, strips);
  ifd.Short(ttSamplesPerPixel, static_cast<uint16_t>(plan.Samples));
  if (plan.Alpha) ifd.Short(ttExtraSamples, 2);  // unassociated alpha
  if (plan.Predictor) ifd.Short(ttPredictor, 2);
  ifd.Ascii(ttPageName, params.TiffPageName);
  AddPosition(ifd, ttXPosition, params.TiffXPos);
  AddPosition(ifd, ttYPosition, params.TiffYPos);
  // Fax options belong to their own compressions only: readers take them for unknown tags
  // anywhere else.
  if (plan.Compression == tcCCITTFax3) ifd.Long(ttT4Options, plan.TwoDimensional ? 1 : 0);
  if (plan.Compression == tcCCITTFax4) ifd.Long(ttT6Options, 0);
  ifd.Long(ttNewSubfileType, 0);
  const uint16_t page[2] = {static_cast<uint16_t>(std::clamp(params.TiffPageNumber, 0, 0xFFFF)),
                            static_cast<uint16_t>(std::clamp(params.TiffPageCount, 0, 0xFFFF))};
  ifd.Shorts(ttPageNumber, page, 2);
  std::vector<uint8_t> iptc = params.IptcInfo.SaveToBuffer(false);
  if (!iptc.empty()) {
    iptc.resize((iptc.size() + 3) / 4 * 4, 0);
    std::vector<uint32_t> longs(iptc.size() / 4);
    for (size_t i = 0; i < longs.size(); ++i) longs[i] = GetLE32(iptc.data() + 4 * i);
    ifd.Longs(ttIPTC, longs.data(), static_cast<uint32_t>(longs.size()));
  }
  if (!params.ImagingAnnot.IsEmpty()) ifd.Raw(ttImagingAnnot, tftByte, params.ImagingAnnot.Data());
  if (!plan.Icc.empty()) ifd.Raw(ttICCProfile, tftUndefined, plan.Icc);
  if (plan.Photometric == tpPalette) {
    const size_t n = plan.Palette.size();
    std::vector<uint16_t> map(3 * n);
    for (size_t i = 0; i < n; ++i) {
      // Each 8-bit value spread over 16 bits (255 -> 65535), so the high byte is the value.
      map[i] = static_cast<uint16_t>(plan.Palette[i].r * 257);
      map[n + i] = static_cast<uint16_t>(plan.Palette[i].g * 257);
      map[2 * n + i] = static_cast<uint16_t>(plan.Palette[i].b * 257);
    }
    ifd.Shorts(ttColorMap, map.data(), static_cast<uint32_t>(map.size()));
  }
  const uint64_t dir = ifd.Write();
  link = ifd.LinkAt();
  return dir;
}

// Points the link at `at` (a classic directory's next-directory field) to a directory.
bool Link(TStream& s, int64_t base, int64_t at, uint64_t dir, TProgressRec& progress) {
  const int64_t end = s.Position();
  uint8_t v[4];
  PutLE32(v, static_cast<uint32_t>(dir));
  s.Seek(base + at);
  const bool ok = WriteStream(s, v, sizeof v, progress);
  s.Seek(end);
  return ok;
}
}  // namespace


int WriteTIFFAs(TStream& stream, TPvBitmap* image, TProgressRec& progress, TIOParams& params,
                const TPvMask* mask, std::optional<bool> bigTiff) {
  if (!image) {
    WriteTiffExifOnly(stream, params, progress, false);
    return 1;
  }
  const int32_t w = image->Width(), h = image->Height();
  if (w <= 0 || h <= 0 || image->PixelFormat() == pvnull) {
    progress.Refuse("the picture is empty");
    return 1;
  }
  std::unique_ptr<TTiffPlan> plan = PlanImage(*image, params, mask);
  // Decided before anything is written, from the data's size before compression: a
  // compressed file that would pass 4 GiB had no way back once its strips were written.
  const bool big = bigTiff.value_or(TiffNeedsBig(w, h, plan->Bits, plan->Samples));

  const int64_t base = stream.Position();
  const uint8_t placeholder[16] = {};
  if (!WriteStream(stream, placeholder, HeaderSize(big), progress)) return 1;
  int64_t link = 0;
  const uint64_t dir = WriteImageDirectory(stream, base, *plan, w, h, progress, params, mask, big, link);
  if (dir) WriteHeader(stream, base, dir, progress, big);
  return 1;
}

int WriteTIFFPages(TStream& stream, TPvImageSource& pages, TProgressRec& progress) {
  const int32_t n = pages.Count();
  const int64_t base = stream.Position();
  const uint8_t placeholder[8] = {};
  if (!WriteStream(stream, placeholder, sizeof placeholder, progress)) return 0;
  int64_t link = -1;  // the link of the directory before: -1 is the header's
  for (int32_t i = 0; i < n; ++i) {
    TPvBitmap* image = nullptr;
    TIOParams* params = nullptr;
    std::string reason;
    if (!pages.Load(i, image, params, reason)) {
      progress.Refuse(reason);
      return i;
    }
    // Each page keeps its own compression, resolution and depth (its record's), and says
    // where it stands among the pages.
    params->TiffPageNumber = i;
    params->TiffPageCount = n;
    TPvMask alpha;
    const TPvMask* mask = PvAlphaForWriter(nullptr, *image, alpha);
    std::unique_ptr<TTiffPlan> plan = PlanImage(*image, *params, mask);
    int64_t next = 0;
    // Classic offsets: a document past 4 GiB fails as the offset check says.
    const uint64_t dir = WriteImageDirectory(stream, base, *plan, image->Width(), image->Height(), progress,
                                             *params, mask, false, next);
    if (!dir) return i;
    const bool linked =
        link < 0 ? WriteHeader(stream, base, dir, progress, false) : Link(stream, base, link, dir, progress);
    if (!linked) return i;
    link = next;
    progress.Report(static_cast<int>((i + 1) * int64_t{100} / n));
    if (progress.Aborted()) return i;
  }
  return n;
}

namespace {
// A .fax file is a G3 fax TIFF: each picture on its background, made black and white (at its
// mean luminance), coded one-dimensionally unless two-dimensional G3 was asked for.
bool IsFaxFile(const TSaveContext& ctx) { return FileExtension(ctx.FileName) == ".fax"; }

// The picture as a fax page takes it: composed on the background, 8 bits a sample (a
// 16-bit picture is made black and white from its 8-bit levels); params set for G3.
TPvWorkingCopy FaxPage(TPvBitmap& image, TIOParams& p, TPvRGB background, TIOTiffCompression asked) {
  p.TiffCompression = asked == iotcG3Fax2D ? iotcG3Fax2D : iotcG3Fax1D;
  p.BitsPerSample = 1;
  p.SamplesPerPixel = 1;
  TPvWorkingCopy composed = PvComposedOnBackground(image, background);
  if (composed->PixelFormat() != pv48RGB) return composed;
  auto eight = std::make_unique<TPvBitmap>();
  eight->Assign(*composed);
  eight->SetPixelFormat(pv24RGB);
  return TPvWorkingCopy(image, std::move(eight));
}

// The pages of a multi-image source, each made a fax page.
class TFaxPages : public TPvImageSource {
 public:
  TFaxPages(TPvImageSource& pages, TPvRGB background) : pages_(pages), background_(background) {}
  int32_t Count() const override { return pages_.Count(); }
  bool Load(int32_t i, TPvBitmap*& image, TIOParams*& params, std::string& reason) override {
    if (!pages_.Load(i, image, params, reason)) return false;
    page_ = std::make_unique<TPvWorkingCopy>(FaxPage(*image, *params, background_, params->TiffCompression));
    image = page_->Get();
    return true;
  }

 private:
  TPvImageSource& pages_;
  TPvRGB background_;
  std::unique_ptr<TPvWorkingCopy> page_;
};
}  // namespace

void PvSaveTIFF(TSaveContext& ctx) {
  if (!IsFaxFile(ctx)) {
    WriteTIFF(*ctx.Stream, &ctx.Image, ctx.Progress, ctx.Params, ctx.Mask.get());
    return;
  }
  // The compression setting carries over to the next file: it is put back.
  TIOParams& p = ctx.Params;
  const TIOTiffCompression asked = p.TiffCompression;
  TPvWorkingCopy page = FaxPage(ctx.Image, p, TColorToTPvRGB(ctx.Background), asked);
  WriteTIFF(*ctx.Stream, page.Get(), ctx.Progress, p, nullptr);
  p.TiffCompression = asked;
}

void PvSaveTIFFPages(TSaveContext& ctx, TPvImageSource& pages) {
  if (!IsFaxFile(ctx)) {
    WriteTIFFPages(*ctx.Stream, pages, ctx.Progress);
    return;
  }
  TFaxPages fax(pages, TColorToTPvRGB(ctx.Background));
  WriteTIFFPages(*ctx.Stream, fax, ctx.Progress);
}
