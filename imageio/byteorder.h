// Little- and big-endian integers over byte spans, and a bounds-checked reader of a span in
// either byte order (TIFF directories, EXIF payloads). Streams have their own ReadU16LE ...
// helpers in stream.h; these are for bytes already in memory.
#pragma once
#include <cstddef>
#include <cstdint>

inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void PutLE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  PutLE16(p, v);
  PutLE16(p + 2, v >> 16);
}
inline void PutBE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  PutBE16(p, v >> 16);
  PutBE16(p + 2, v);
}

// Reads integers at offsets of a byte span in the span's own byte order. Every read checks
// the offset against the span's size (without overflowing) and fails instead of reading
// outside it; offsets come straight from files.
class TEndianReader {
 public:
  TEndianReader() = default;
  TEndianReader(const uint8_t* data, size_t size, bool bigEndian)
      : data_(data), size_(size), big_(bigEndian) {}

  bool BigEndian() const { return big_; }
  void SetBigEndian(bool big) { big_ = big; }
  size_t Size() const { return size_; }
  const uint8_t* Data() const { return data_; }

  // True when [offset, offset + length) lies inside the span.
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  // The bytes at offset, or null when they are not all inside the span.
  const uint8_t* Span(uint64_t offset, uint64_t length) const {
    return Has(offset, length) ? data_ + offset : nullptr;
  }
  bool U8(uint64_t offset, uint8_t& v) const {
    if (!Has(offset, 1)) return false;
    v = data_[offset];
    return true;
  }
  bool U16(uint64_t offset, uint16_t& v) const {
    if (!Has(offset, 2)) return false;
    v = big_ ? GetBE16(data_ + offset) : GetLE16(data_ + offset);
    return true;
  }
  bool U32(uint64_t offset, uint32_t& v) const {
    if (!Has(offset, 4)) return false;
    v = big_ ? GetBE32(data_ + offset) : GetLE32(data_ + offset);
    return true;
  }
  // Unchecked forms for offsets already validated with Has().
  uint16_t At16(const uint8_t* p) const { return big_ ? GetBE16(p) : GetLE16(p); }
  uint32_t At32(const uint8_t* p) const { return big_ ? GetBE32(p) : GetLE32(p); }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool big_ = false;
};

// Builds a header in memory in one byte order: Put16/Put32 at offsets, for writers whose
// headers are patched after the data (TIFF, BMP).
inline void PutU16(uint8_t* p, uint32_t v, bool bigEndian) {
  bigEndian ? PutBE16(p, v) : PutLE16(p, v);
}
inline void PutU32(uint8_t* p, uint32_t v, bool bigEndian) {
  bigEndian ? PutBE32(p, v) : PutLE32(p, v);
}
