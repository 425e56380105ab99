// Bit-level helpers shared by the fax decoders and encoders: reading a code stream in either
// fill order, and finding and painting runs in packed rows.
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

// Reads a code stream from any bit position. Bits past the end of the data read as zero.
class TFaxBitReader {
 public:
  TFaxBitReader(const uint8_t* data, int64_t dataLen, int fillOrder, int64_t bitPos)
      : data_(data), len_(dataLen < 0 ? 0 : dataLen), reverse_(fillOrder != 1) {
    if (bitPos < 0) bitPos = 0;
    end_ = len_ * 8;
    if (bitPos > end_) bitPos = end_;
    next_ = bitPos >> 3;
    Refill();
    Skip(static_cast<int>(bitPos & 7));
  }

  // The next 32 bits, first bit most significant.
  uint32_t Peek() const { return static_cast<uint32_t>(buf_ >> 32); }
  void Skip(int bits) {
    buf_ <<= bits;
    count_ -= bits;
    if (count_ < 32) Refill();
  }
  int64_t Position() const { return next_ * 8 - count_; }
  bool AtEnd() const { return Position() >= end_; }
  int64_t End() const { return end_; }

 private:
  void Refill() {
    if (next_ + 8 <= len_) {  // eight bytes at once, as many whole bytes as fit
      uint64_t w;
      std::memcpy(&w, data_ + next_, 8);
      if (reverse_) w = ReverseEach(w);
      w = __builtin_bswap64(w);
      const int bytes = (64 - count_) >> 3;
      if (bytes < 8) w &= ~uint64_t{0} << (64 - 8 * bytes);
      buf_ |= w >> count_;
      count_ += 8 * bytes;
      next_ += bytes;
      return;
    }
    while (count_ <= 56) {
      uint64_t b = 0;
      if (next_ < len_) b = reverse_ ? Reverse(data_[next_]) : data_[next_];
      buf_ |= b << (56 - count_);
      count_ += 8;
      ++next_;
    }
  }
  // The bits of each byte of w in reverse order.
  static uint64_t ReverseEach(uint64_t w) {
    w = ((w >> 1) & 0x5555555555555555u) | ((w & 0x5555555555555555u) << 1);
    w = ((w >> 2) & 0x3333333333333333u) | ((w & 0x3333333333333333u) << 2);
    return ((w >> 4) & 0x0F0F0F0F0F0F0F0Fu) | ((w & 0x0F0F0F0F0F0F0F0Fu) << 4);
  }
  static uint8_t Reverse(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
  }

  const uint8_t* data_;
  int64_t len_;
  bool reverse_;
  int64_t end_ = 0;
  int64_t next_ = 0;  // next byte to load
  uint64_t buf_ = 0;  // bits not yet consumed, left-aligned
  int count_ = 0;     // valid bits in buf_
};

// First position at or after start (and before width) whose bit differs from bit (0 or 1);
// width when there is none. Reads only the (width + 7) / 8 bytes of the row, eight at a time
// where it can.
inline int32_t FaxFindChange(const uint8_t* row, int32_t width, int32_t start, int bit) {
  if (start >= width) return width;
  const uint64_t skip = bit ? ~uint64_t{0} : 0;
  const uint8_t skip8 = static_cast<uint8_t>(skip);
  const int32_t rowBytes = (width + 7) >> 3;
  int32_t byte = start >> 3;
  // The first, partial byte: bits before start count as equal to bit.
  uint8_t v = static_cast<uint8_t>((row[byte] ^ skip8) & (0xFF >> (start & 7)));
  int32_t pos = width;
  if (v) {
    pos = byte * 8 + std::countl_zero(v);
  } else {
    ++byte;
    for (; byte + 8 <= rowBytes; byte += 8) {
      uint64_t w;
      std::memcpy(&w, row + byte, 8);
      w = __builtin_bswap64(w) ^ skip;  // first byte most significant
      if (w) return std::min(byte * 8 + std::countl_zero(w), width);
    }
    for (; byte < rowBytes; ++byte) {
      v = static_cast<uint8_t>(row[byte] ^ skip8);
      if (v) {
        pos = byte * 8 + std::countl_zero(v);
        break;
      }
    }
  }
  return std::min(pos, width);
}

// Sets (value true) or clears bits [from, to) of a packed row.
inline void FaxPaint(uint8_t* row, int32_t from, int32_t to, bool value) {
  if (from >= to) return;
  int32_t fb = from >> 3, lb = (to - 1) >> 3;
  const uint8_t head = static_cast<uint8_t>(0xFF >> (from & 7));
  const uint8_t tail = static_cast<uint8_t>(0xFF << (7 - ((to - 1) & 7)));
  if (fb == lb) {
    const uint8_t m = head & tail;
    row[fb] = value ? (row[fb] | m) : (row[fb] & ~m);
    return;
  }
  row[fb] = value ? (row[fb] | head) : (row[fb] & ~head);
  if (lb > fb + 1) std::memset(row + fb + 1, value ? 0xFF : 0x00, static_cast<size_t>(lb - fb - 1));
  row[lb] = value ? (row[lb] | tail) : (row[lb] & ~tail);
}

// The changing elements of a row, found once, so that a1, a2, b1 and b2 of two-dimensional
// coding are short steps along a list. whiteValue is the bit value of white in the row (the
// imaginary pixel before the row is white); even entries are changes to black. Three
// entries of width close the list.
class TFaxChanges {
 public:
  TFaxChanges(std::vector<int32_t>& storage, const uint8_t* row, int32_t width, int whiteValue)
      : changes_(storage) {
    changes_.clear();
    changes_.reserve(static_cast<size_t>(width) + 4);
    // Eight bytes at a time: the set bits of w ^ (w >> 1, with the previous bit shifted in)
    // are the changes.
    const int32_t rowBytes = (width + 7) >> 3;
    uint64_t previous = whiteValue ? 1 : 0;
    for (int32_t byte = 0; byte < rowBytes; byte += 8) {
      uint64_t w = 0;
      if (byte + 8 <= rowBytes) {
        std::memcpy(&w, row + byte, 8);
        w = __builtin_bswap64(w);
      } else {
        for (int32_t k = 0; byte + k < rowBytes; ++k) w |= static_cast<uint64_t>(row[byte + k]) << (56 - 8 * k);
      }
      uint64_t t = w ^ ((w >> 1) | (previous << 63));
      previous = w & 1;
      while (t) {
        const int z = std::countl_zero(t);
        const int32_t p = byte * 8 + z;
        if (p >= width) break;
        changes_.push_back(p);
        t ^= (uint64_t{1} << 63) >> z;
      }
    }
    changes_.insert(changes_.end(), 3, width);
  }

  // b1: the first change right of a0 to the colour opposite to the current one; b2 the next.
  void Find(int64_t a0, bool black, int32_t& b1, int32_t& b2) {
    Seek(a0);
    if ((index_ & 1) != (black ? 1u : 0u)) ++index_;
    b1 = changes_[index_];
    b2 = changes_[index_ + 1];
  }
  // a1: the first change right of a0, whatever its colour; a2 the next.
  void Next(int64_t a0, int32_t& a1, int32_t& a2) {
    Seek(a0);
    a1 = changes_[index_];
    a2 = changes_[index_ + 1];
  }

 private:
  void Seek(int64_t a0) {
    while (index_ > 0 && changes_[index_ - 1] > a0) --index_;
    while (changes_[index_] <= a0) ++index_;  // stops at the closing width entries
  }
  std::vector<int32_t>& changes_;
  size_t index_ = 0;
};

// b1 and b2 of two-dimensional coding on a reference row: b1 is the first changing element
// right of a0 whose colour is opposite to the current colour, b2 the next changing element.
// currentValue is the bit value of the current colour in ref, whiteValue that of white (the
// imaginary pixel before the row is white). Both are width when the row has no such element.
inline void FaxFindB1B2(const uint8_t* ref, int32_t width, int32_t a0, int currentValue,
                        int whiteValue, int32_t& b1, int32_t& b2) {
  const int32_t start = a0 + 1;
  const int before = start == 0 ? whiteValue : (ref[(start - 1) >> 3] >> (7 - ((start - 1) & 7))) & 1;
  b1 = FaxFindChange(ref, width, start, before);  // its pixel has value !before
  if (before != currentValue) b1 = FaxFindChange(ref, width, b1, before ^ 1);
  // Pixel b1 now has the opposite of the current colour.
  b2 = FaxFindChange(ref, width, b1, currentValue ^ 1);
}
