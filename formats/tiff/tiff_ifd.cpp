/*
 * Reads the structure of TIFF and BigTIFF files and decodes their tag values. TTiffData gives
 * bounds-checked reads at offsets counted from a base, from a stream or from memory.
 * TiffReadHeader must run first, because it sets the byte order and the offset width (4 or 8) that
 * every later read depends on. TiffWalkChain follows the next-directory links from the header's
 * first offset and loads only the wanted directory into a TTiffIfd. That object decodes integers,
 * rationals, text and raw bytes, either from an entry's inline field or from the offset it holds.
 * TiffFillExif then copies baseline tags and the EXIF sub-directory into the parameter record,
 * driven by the tables in exiffields.h.
 */
#include "formats/tiff/tiff_ifd.h"
#include "formats/tiff/exiffields.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <unordered_set>

#include "imageio/limits.h"
#include "imageio/params.h"
#include "imageio/stream.h"

// size_ is the number of bytes from base to the end. A base at or past the end gives 0, so every
// later Has check fails.
TTiffData::TTiffData(TStream& stream, int64_t base) : stream_(&stream), base_(base) {
  const int64_t size = stream.Size() - base;
  size_ = size > 0 ? static_cast<uint64_t>(size) : 0;
}

// Bounds are checked before anything else, so a zero-length read at a valid offset succeeds
// without touching the stream. Without a stream the bytes come from mem_. A Seek landing elsewhere
// counts as failure.
bool TTiffData::Read(uint64_t offset, void* out, size_t n) {
  if (!Has(offset, n)) return false;
  if (n == 0) return true;
  if (!stream_) {
    std::memcpy(out, mem_.Data() + offset, n);
    return true;
  }
  const int64_t pos = base_ + static_cast<int64_t>(offset);
  if (stream_->Seek(pos) != pos) return false;
  return stream_->ReadExact(out, n);
}

bool TTiffData::U16(uint64_t offset, uint16_t& v) {
  uint8_t b[2];
  if (!Read(offset, b, 2)) return false;
  v = mem_.At16(b);
  return true;
}

bool TTiffData::U32(uint64_t offset, uint32_t& v) {
  uint8_t b[4];
  if (!Read(offset, b, 4)) return false;
  v = mem_.At32(b);
  return true;
}

// Reads 4 or 8 bytes, depending on the header. The 8-byte buffer covers both widths.
bool TTiffData::Offset(uint64_t offset, uint64_t& v) {
  uint8_t b[8];
  if (!Read(offset, b, OffsetSize())) return false;
  v = GetOffset(b);
  return true;
}

namespace {
// These are the types that Int, Element and Array accept. ASCII, the rational types and anything
// else yield the caller's default or failure.
bool IsIntegerType(uint16_t t) {
  return t == tftByte || t == tftShort || t == tftLong || t == tftSByte || t == tftSShort ||
         t == tftSLong || t == tftIfd || t == tftUndefined || t == tftLong8 || t == tftSLong8 ||
         t == tftIfd8;
}

// A directory's entry count (2 bytes; BigTIFF: 8) and the size of one entry.
bool EntryCount(TTiffData& data, uint64_t offset, uint64_t& n) {
  // A classic directory starts with a 2-byte count and a BigTIFF directory with an 8-byte one.
  // That is the same width as an offset, so Offset reads it.
  if (!data.Big()) {
    uint16_t n16 = 0;
    if (!data.U16(offset, n16)) return false;
    n = n16;
    return true;
  }
  return data.Offset(offset, n);
}
uint64_t CountSize(const TTiffData& data) { return data.Big() ? 8 : 2; }
// Each entry holds tag (2), type (2), count (4 or 8) and a value field (4 or 8).
uint64_t EntrySize(const TTiffData& data) { return data.Big() ? 20 : 12; }
// More entries than any tag numbering allows mark a damaged directory.
constexpr uint64_t kMaxEntries = 65535;
}  // namespace

// State is reset first, so a failed load leaves no stale entries and no stale next offset. The
// entries that could be read are kept even on psTruncated. For example, 10 classic entries
// starting at 102 in a 200-byte file: want is 120, have is 98, got is 8.
TPvStatus TTiffIfd::Load(uint64_t offset) {
  entries_.clear();
  offset_ = offset;
  next_ = 0;
  uint64_t n = 0;
  if (!EntryCount(*data_, offset, n)) return psTruncated;
  if (n > kMaxEntries) return psBadData;
  // Read the entries in one piece (what the data holds of them).
  const uint64_t entrySize = EntrySize(*data_), start = offset + CountSize(*data_);
  const uint64_t want = n * entrySize;
  // The inner min keeps the subtraction from wrapping when start lies past the end of the data.
  const uint64_t have = std::min<uint64_t>(want, data_->Size() - std::min<uint64_t>(data_->Size(), start));
  std::vector<uint8_t> raw(static_cast<size_t>(have));
  if (!data_->Read(start, raw.data(), raw.size())) return psTruncated;
  const size_t got = static_cast<size_t>(raw.size() / entrySize);
  const uint32_t fieldSize = data_->OffsetSize();
  entries_.resize(got);
  for (size_t i = 0; i < got; ++i) {
    const uint8_t* p = raw.data() + i * entrySize;
    TTiffEntry& e = entries_[i];
    e.Tag = data_->Get16(p);
    e.Type = data_->Get16(p + 2);
    e.Count = data_->Big() ? data_->Get64(p + 4) : data_->Get32(p + 4);
    // The value field is the entry's last 4 or 8 bytes. It is copied raw and decoded later with
    // the file's byte order.
    std::memcpy(e.Field, p + entrySize - fieldSize, fieldSize);
  }
  if (got < n) return psTruncated;
  // The next-directory offset follows the last entry. If it can't be read, the chain ends at this
  // directory. On truncation the function has already returned, so next_ stays 0.
  if (!data_->Offset(start + want, next_)) next_ = 0;
  return psOk;
}

// Linear search. When a tag appears more than once, the first entry wins.
const TTiffEntry* TTiffIfd::Find(uint16_t tag) const {
  for (const TTiffEntry& e : entries_)
    if (e.Tag == tag) return &e;
  return nullptr;
}

// A value of at most the field's width is stored inline. Otherwise the field holds an offset, and
// all total bytes must lie inside the data. Callers check this before allocating.
bool TTiffIfd::ValuesInData(const TTiffEntry& e, uint64_t total) const {
  return total <= data_->OffsetSize() || data_->Has(data_->GetOffset(e.Field), total);
}

bool TTiffIfd::ValueBytes(const TTiffEntry& e, uint64_t first, uint64_t n, uint8_t* out) const {
  const uint64_t size = TiffTypeSize(e.Type);
  if (size == 0) return false;
  // A count beyond any file's size is refused before it is multiplied.
  if (e.Count > (uint64_t{1} << 56)) return false;
  const uint64_t total = e.Count * size;
  // Written as a subtraction, so first + n can never overflow.
  if (first > total || n > total - first) return false;
  if (n == 0) return true;
  // Inline values live in the field itself. For example, three SHORTs (6 bytes) are inline in
  // BigTIFF (8-byte field) but at an offset in classic TIFF (4-byte field).
  if (total <= data_->OffsetSize()) {
    std::memcpy(out, e.Field + first, static_cast<size_t>(n));
    return true;
  }
  const uint64_t at = data_->GetOffset(e.Field);
  if (at > UINT64_MAX - first) return false;
  return data_->Read(at + first, out, static_cast<size_t>(n));
}

// An unreadable element returns 0, the same as a stored 0. Signed bytes and shorts are
// sign-extended to 32 bits only, so an SSHORT of -1 yields 0xFFFFFFFF.
uint64_t TTiffIfd::ElementOf(const TTiffEntry& e, uint64_t i) const {
  const uint32_t size = TiffTypeSize(e.Type);
  uint8_t b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (!ValueBytes(e, i * size, size, b)) return 0;
  switch (e.Type) {
    case tftByte: case tftUndefined: return b[0];
    case tftSByte: return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b[0])));
    case tftShort: return data_->Get16(b);
    case tftSShort:
      return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(data_->Get16(b))));
    case tftLong8: case tftSLong8: case tftIfd8: return data_->Get64(b);
    default: return data_->Get32(b);
  }
}

uint32_t TTiffIfd::Int(uint16_t tag, uint32_t def) const { return Element(tag, 0, def); }

// Out-of-range indexes, non-integer types and values wider than 32 bits all return def. For
// example, a LONG8 holding 2^32 gives def.
uint32_t TTiffIfd::Element(uint16_t tag, uint32_t i, uint32_t def) const {
  const TTiffEntry* e = Find(tag);
  if (!e || !IsIntegerType(e->Type) || i >= e->Count) return def;
  const uint64_t v = ElementOf(*e, i);
  return v > UINT32_MAX ? def : static_cast<uint32_t>(v);
}

// The count is bounded by maxCount before the product is taken, so total cannot overflow. Signed
// elements are not sign-extended here: an SSHORT of -1 becomes 65535.
bool TTiffIfd::Array(uint16_t tag, std::vector<uint64_t>& out, uint32_t maxCount) const {
  out.clear();
  const TTiffEntry* e = Find(tag);
  if (!e || !IsIntegerType(e->Type) || e->Count > maxCount) return false;
  const uint32_t size = TiffTypeSize(e->Type);
  const uint64_t total = e->Count * size;
  if (!ValuesInData(*e, total)) return false;  // checked before anything is allocated
  std::vector<uint8_t> raw(static_cast<size_t>(total));
  if (!ValueBytes(*e, 0, total, raw.data())) return false;
  out.resize(static_cast<size_t>(e->Count));
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* p = raw.data() + i * size;
    switch (size) {
      case 1: out[i] = p[0]; break;
      case 2: out[i] = data_->Get16(p); break;
      case 4: out[i] = data_->Get32(p); break;
      default: out[i] = data_->Get64(p); break;
    }
  }
  return true;
}

// The whole array is refused if any single element exceeds 32 bits.
bool TTiffIfd::Array(uint16_t tag, std::vector<uint32_t>& out, uint32_t maxCount) const {
  out.clear();
  std::vector<uint64_t> wide;
  if (!Array(tag, wide, maxCount)) return false;
  for (const uint64_t v : wide)
    if (v > UINT32_MAX) return false;
  out.assign(wide.begin(), wide.end());
  return true;
}

// A zero denominator is treated as 1, so 5/0 reads as 5.0. For SRATIONAL, both numerator and
// denominator are read as signed. Integer types are converted through ElementOf. Missing entries,
// out-of-range indexes and other types give 0.
double TTiffIfd::Rational(uint16_t tag, uint32_t i) const {
  const TTiffEntry* e = Find(tag);
  if (!e || i >= e->Count) return 0;
  if (e->Type == tftRational || e->Type == tftSRational) {
    uint8_t b[8];
    if (!ValueBytes(*e, uint64_t{i} * 8, 8, b)) return 0;
    const uint32_t n = data_->Get32(b), d = data_->Get32(b + 4);
    if (e->Type == tftSRational) {
      const int32_t sd = static_cast<int32_t>(d);
      return static_cast<int32_t>(n) / static_cast<double>(sd == 0 ? 1 : sd);
    }
    return n / static_cast<double>(d == 0 ? 1 : d);
  }
  if (IsIntegerType(e->Type)) return static_cast<double>(ElementOf(*e, i));
  return 0;
}

// Accepts ASCII, BYTE and UNDEFINED entries. Every failure returns an empty string, which callers
// cannot tell apart from an empty tag.
std::string TTiffIfd::String(uint16_t tag) const {
  const TTiffEntry* e = Find(tag);
  if (!e || (e->Type != tftAscii && e->Type != tftByte && e->Type != tftUndefined)) return {};
  if (e->Count > kPvMaxSideData || !ValuesInData(*e, e->Count)) return {};
  std::string s(e->Count, '\0');
  if (!ValueBytes(*e, 0, e->Count, reinterpret_cast<uint8_t*>(s.data()))) return {};
  const size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

// Returns the value bytes of any type exactly as stored, with no byte swapping. Counts above
// kPvMaxSideData and zero-length values return false.
bool TTiffIfd::Bytes(uint16_t tag, std::vector<uint8_t>& out) const {
  out.clear();
  const TTiffEntry* e = Find(tag);
  if (!e) return false;
  if (e->Count > static_cast<uint64_t>(kPvMaxSideData)) return false;
  const uint64_t total = e->Count * TiffTypeSize(e->Type);
  if (total == 0 || total > static_cast<uint64_t>(kPvMaxSideData) || !ValuesInData(*e, total)) return false;
  out.resize(static_cast<size_t>(total));
  if (!ValueBytes(*e, 0, total, out.data())) {
    out.clear();
    return false;
  }
  return true;
}

// Returns the first Count bytes, at most 4, of the raw field, whatever the type. It never follows
// an offset, so a longer value gives the offset's bytes instead.
std::string TTiffIfd::FieldText(uint16_t tag) const {
  const TTiffEntry* e = Find(tag);
  if (!e) return {};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(e->Count, 4));
  return std::string(reinterpret_cast<const char*>(e->Field), n);
}

// The byte order is set from II or MM before the magic is decoded, since Get16 depends on it.
// Magic 42 means classic TIFF, with a 4-byte first offset at byte 4. A first offset of 0 is
// rejected.
TPvStatus TiffReadHeader(TTiffData& data, uint64_t& firstIfd) {
  uint8_t h[16];
  if (!data.Read(0, h, 8)) return psTruncated;
  if (h[0] == 'I' && h[1] == 'I') data.SetBigEndian(false);
  else if (h[0] == 'M' && h[1] == 'M') data.SetBigEndian(true);
  else return psBadData;
  const uint16_t magic = data.Get16(h + 2);
  if (magic == 43) {
    // BigTIFF: offset size 8, a reserved 0, then the first directory's 8-byte offset.
    if (!data.Read(8, h + 8, 8)) return psTruncated;
    if (data.Get16(h + 4) != 8 || data.Get16(h + 6) != 0) return psBadData;
    data.SetBig(true);
    firstIfd = data.Get64(h + 8);
    return firstIfd == 0 ? psBadData : psOk;
  }
  if (magic != 42) return psBadData;
  data.SetBig(false);
  firstIfd = data.Get32(h + 4);
  return firstIfd == 0 ? psBadData : psOk;
}

// For callers limited to 32-bit offsets: a valid BigTIFF header returns psUnsupported.
TPvStatus TiffReadHeader(TTiffData& data, uint32_t& firstIfd) {
  uint64_t first = 0;
  const TPvStatus s = TiffReadHeader(data, first);
  if (s != psOk) return s;
  if (data.Big()) return psUnsupported;
  firstIfd = static_cast<uint32_t>(first);
  return psOk;
}

// Stops at a zero offset, at an offset without room for an entry count, at kTiffMaxDirectories, or
// at a repeated offset, so a looping chain ends. For example, wanting 2 from a chain of 5 loads
// the third directory and sets count to 5. A failed Load stops the walk there.
TPvStatus TiffWalkChain(TTiffData& data, uint64_t firstIfd, int32_t wanted, TTiffIfd& ifd,
                        int32_t& count) {
  count = 0;
  bool found = false;
  TPvStatus status = psOk;
  std::unordered_set<uint64_t> seen;
  uint64_t offset = firstIfd;
  const uint64_t countSize = CountSize(data);
  while (offset != 0 && count < kTiffMaxDirectories && data.Has(offset, countSize) &&
         seen.insert(offset).second) {
    if (count == wanted) {
      status = ifd.Load(offset);
      found = true;
      ++count;
      offset = ifd.NextOffset();
      if (status != psOk) break;
      continue;
    }
    // Directories before and after the wanted one are only counted: read their entry
    // count and next offset, not their entries.
    uint64_t n = 0;
    if (!EntryCount(data, offset, n) || n > kMaxEntries) break;
    ++count;
    uint64_t next = 0;
    // The next link's position comes from the count alone: offset + 2 + 12n (BigTIFF: 8 + 20n).
    if (!data.Offset(offset + countSize + n * EntrySize(data), next)) break;
    offset = next;
  }
  // The wanted directory lies past the end of the data: the file is cut short.
  if (!found && count == wanted && offset != 0 && !data.Has(offset, countSize)) return psTruncated;
  if (!found) return psBadData;
  return status;
}

namespace {
// Entries shorter than N leave the remaining slots at 0, because Rational returns 0 for them.
template <size_t N>
void RationalArray(const TTiffIfd& d, uint16_t tag, std::array<double, N>& out) {
  for (size_t i = 0; i < N; ++i) out[i] = d.Rational(tag, static_cast<uint32_t>(i));
}
}  // namespace

void TiffFillExif(TTiffData& data, const TTiffIfd& image, TIOParams& p) {
  p.ExifImageDescription = image.String(ttImageDescription);
  p.ExifMake = image.String(ttMake);
  p.ExifModel = image.String(ttModel);
  p.ExifDateTime = image.String(ttDateTime);
  p.ExifSoftware = image.String(ttSoftware);
  p.ExifCopyright = image.String(ttCopyright);
  // Orientation is set only when the tag exists. The fields below are always overwritten, with 0
  // when absent.
  if (image.Has(ttOrientation)) p.SetExifOrientation(static_cast<int32_t>(image.Int(ttOrientation, 1)));
  p.ExifResolutionUnit = static_cast<int32_t>(image.Int(ttResolutionUnit, 0));
  p.ExifYCbCrPositioning = static_cast<int32_t>(image.Int(ttYCbCrPositioning, 0));
  RationalArray(image, ttWhitePoint, p.ExifWhitePoint);
  RationalArray(image, ttPrimaryChromaticities, p.ExifPrimaryChromaticities);
  RationalArray(image, ttYCbCrCoefficients, p.ExifYCbCrCoefficients);
  RationalArray(image, ttReferenceBlackWhite, p.ExifReferenceBlackWhite);

  // An EXIF pointer equal to the image directory's own offset is ignored rather than read as a
  // sub-directory.
  const uint64_t exifOffset = image.Int(ttExifIFD, 0);
  if (exifOffset == 0 || exifOffset == image.Offset()) return;
  TTiffIfd e(data);
  // A truncated EXIF directory is still used if any entries were read.
  if (e.Load(exifOffset) != psOk && e.Entries().empty()) return;
  // ExifHasData is set once the sub-directory loads, even if none of the known tags is in it.
  p.ExifHasData = true;
  for (const TExifRationalField& f : kExifRationals) p.*f.Field = e.Rational(f.Tag);
  auto readInts = [&](std::span<const TExifIntField> fields) {
    for (const TExifIntField& f : fields) p.*f.Field = static_cast<int32_t>(e.Int(f.Tag, 0));
  };
  readInts(kExifShorts);
  readInts(kExifBytes);
  for (const TExifTextField& f : kExifTexts) p.*f.Field = e.String(f.Tag);
  // Two ISO values are read. An index beyond the entry's count gives Element's default.
  p.ExifISOSpeedRatings[0] = static_cast<int32_t>(e.Element(ttISOSpeedRatings, 0));
  p.ExifISOSpeedRatings[1] = static_cast<int32_t>(e.Element(ttISOSpeedRatings, 1));
  p.ExifExifVersion = e.FieldText(ttExifVersion);
  p.ExifFlashpixVersion = e.FieldText(ttFlashpixVersion);
  // UserComment: an 8-byte character code ("ASCII\0\0\0", "UNICODE\0", ...) then the text.
  std::vector<uint8_t> uc;
  if (e.Bytes(ttUserComment, uc)) {
    // A UserComment shorter than 8 bytes goes wholly into the code, leaving the comment empty.
    const size_t head = std::min<size_t>(8, uc.size());
    p.ExifUserCommentCode.assign(uc.begin(), uc.begin() + static_cast<std::ptrdiff_t>(head));
    p.ExifUserComment.assign(uc.begin() + static_cast<std::ptrdiff_t>(head), uc.end());
  }
}
