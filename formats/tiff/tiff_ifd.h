// TIFF image file directories: the header, the directory chain and typed access to the
// entries, in classic TIFF (32-bit offsets, 12-byte entries) and BigTIFF (64-bit offsets and
// counts, 20-byte entries). Works over a file (through a stream, with a base position added to every offset)
// or over bytes already in memory (the EXIF payload of a JPEG APP1 marker). Every offset and
// count read from the data is checked against the data's size before anything is read or
// allocated; a chain that loops ends at the first directory seen twice.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "formats/tiff/tifftags.h"
#include "imageio/byteorder.h"
#include "imageio/status.h"

class TStream;
class TIOParams;

// Random access to the bytes a TIFF structure lives in.
class TTiffData {
 public:
  // Bytes in memory (offsets count from data[0]).
  TTiffData(const uint8_t* data, size_t size) : mem_(data, size, false), size_(size) {}
  // A stream; offsets count from base.
  TTiffData(TStream& stream, int64_t base);

  uint64_t Size() const { return size_; }
  bool BigEndian() const { return mem_.BigEndian(); }
  void SetBigEndian(bool big) { mem_.SetBigEndian(big); }
  // BigTIFF: offsets, counts and value fields are 8 bytes.
  bool Big() const { return big_; }
  void SetBig(bool big) { big_ = big; }
  // Bytes of an offset and of an entry's value field: 4 in classic TIFF, 8 in BigTIFF.
  uint32_t OffsetSize() const { return big_ ? 8 : 4; }
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  // Copies n bytes at offset; false (nothing guaranteed in out) when they are not all there.
  bool Read(uint64_t offset, void* out, size_t n);
  bool U16(uint64_t offset, uint16_t& v);
  bool U32(uint64_t offset, uint32_t& v);
  uint16_t Get16(const uint8_t* p) const { return mem_.At16(p); }
  uint32_t Get32(const uint8_t* p) const { return mem_.At32(p); }
  uint64_t Get64(const uint8_t* p) const {
    const uint64_t a = mem_.At32(p), b = mem_.At32(p + 4);
    return BigEndian() ? (a << 32) | b : (b << 32) | a;
  }
  // An offset as the file stores it (4 or 8 bytes).
  uint64_t GetOffset(const uint8_t* p) const { return big_ ? Get64(p) : Get32(p); }
  bool Offset(uint64_t offset, uint64_t& v);
  TStream* Stream() const { return stream_; }
  int64_t Base() const { return base_; }

 private:
  TEndianReader mem_;  // the span (empty for streams), and the byte order for both
  TStream* stream_ = nullptr;
  int64_t base_ = 0;
  uint64_t size_ = 0;
  bool big_ = false;
};

// One directory entry as stored: the value field keeps its four (BigTIFF: eight) bytes in
// file order.
struct TTiffEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint64_t Count = 0;
  uint8_t Field[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

class TTiffIfd {
 public:
  explicit TTiffIfd(TTiffData& data) : data_(&data) {}

  // Loads the directory at offset: its entries and the offset of the next one.
  TPvStatus Load(uint64_t offset);
  uint64_t Offset() const { return offset_; }
  uint64_t NextOffset() const { return next_; }
  const std::vector<TTiffEntry>& Entries() const { return entries_; }

  // The first entry with the tag, or null.
  const TTiffEntry* Find(uint16_t tag) const;
  bool Has(uint16_t tag) const { return Find(tag) != nullptr; }
  // Element 0 of an integer tag (BYTE, SHORT, LONG and their signed forms, IFD); def when
  // the tag is absent, empty or of another type.
  uint32_t Int(uint16_t tag, uint32_t def) const;
  // Element i of an integer tag; def when absent or i >= count.
  uint32_t Element(uint16_t tag, uint32_t i, uint32_t def = 0) const;
  // All elements of an integer tag; empty when absent, of another type, or with more than
  // maxCount elements or elements beyond the data. 64-bit elements (BigTIFF's LONG8, IFD8)
  // only fit the 64-bit form; the 32-bit one refuses values above 32 bits.
  bool Array(uint16_t tag, std::vector<uint32_t>& out, uint32_t maxCount) const;
  bool Array(uint16_t tag, std::vector<uint64_t>& out, uint32_t maxCount) const;
  // Element i of a RATIONAL/SRATIONAL (denominator 0 taken as 1), or of an integer tag;
  // 0 when absent.
  double Rational(uint16_t tag, uint32_t i = 0) const;
  // Text of an ASCII tag up to its first NUL; empty when absent or beyond the data.
  std::string String(uint16_t tag) const;
  // Raw bytes of a tag (any type, count x type size), capped at kPvMaxSideData.
  bool Bytes(uint16_t tag, std::vector<uint8_t>& out) const;
  // The value field's own bytes (version tags that hold four characters).
  std::string FieldText(uint16_t tag) const;

 private:
  // True when an entry's values (total bytes) lie in its value field or inside the data.
  bool ValuesInData(const TTiffEntry& e, uint64_t total) const;
  // Address of an entry's values: in the value field when they fit, else at its offset.
  bool ValueBytes(const TTiffEntry& e, uint64_t first, uint64_t n, uint8_t* out) const;
  uint64_t ElementOf(const TTiffEntry& e, uint64_t i) const;

  TTiffData* data_;
  uint64_t offset_ = 0;
  uint64_t next_ = 0;
  std::vector<TTiffEntry> entries_;
};

// Reads the header at the data's start: the byte order ("II" or "MM", set on data), the
// magic and the first directory's offset. The 64-bit form also takes BigTIFF (magic 43,
// offset size 8, a 16-byte header; marked on data); the 32-bit one, for payloads that are
// always classic TIFF (EXIF), refuses it as psUnsupported.
TPvStatus TiffReadHeader(TTiffData& data, uint64_t& firstIfd);
TPvStatus TiffReadHeader(TTiffData& data, uint32_t& firstIfd);

// Directories counted at most (a chain of distinct offsets can be as long as the file allows).
constexpr int32_t kTiffMaxDirectories = 65536;

// Walks the chain from firstIfd, counting directories, and loads directory number wanted
// (from 0) into ifd. The walk ends at a next offset of 0, past the data, or already seen.
// Returns psBadData when the wanted directory does not exist.
TPvStatus TiffWalkChain(TTiffData& data, uint64_t firstIfd, int32_t wanted, TTiffIfd& ifd,
                        int32_t& count);

// Fills the EXIF group of the record from an image directory and its EXIF directory
// (tag 34665, loaded here when present). Sets ExifHasData when the EXIF directory exists.
void TiffFillExif(TTiffData& data, const TTiffIfd& image, TIOParams& params);
