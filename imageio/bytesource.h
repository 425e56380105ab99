// Buffered, bounded byte access to a stream for decoders that consume a byte at a time
// (run-length codings, fax codes): one stream read per 64 KiB, never past the limit given.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "imageio/stream.h"

class TByteSource {
 public:
  // Reads at most count bytes from the stream's current position.
  TByteSource(TStream& s, int64_t count) : s_(s), left_(count), buf_(64 * 1024) {}
  bool Get(uint8_t& v) {
    if (pos_ == len_ && !Refill()) return false;
    v = buf_[pos_++];
    return true;
  }
  // Copies up to n bytes; returns how many.
  size_t Read(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      if (pos_ == len_ && !Refill()) break;
      const size_t k = std::min(n - done, len_ - pos_);
      std::copy(buf_.data() + pos_, buf_.data() + pos_ + k, out + done);
      pos_ += k;
      done += k;
    }
    return done;
  }
  bool AtEnd() { return pos_ == len_ && !Refill(); }

 private:
  bool Refill() {
    if (left_ <= 0) return false;
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf_.size())));
    len_ = s_.Read(buf_.data(), want);
    pos_ = 0;
    left_ = len_ ? left_ - static_cast<int64_t>(len_) : 0;
    return len_ > 0;
  }
  TStream& s_;
  int64_t left_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
};

// Reads of a stream bounded by an end position (the end of a format's data block).
class TBoundedReader {
 public:
  TBoundedReader(TStream& s, int64_t end) : s_(s), end_(end) {}
  int64_t Left() const { return std::max<int64_t>(0, end_ - s_.Position()); }
  size_t Read(void* buf, size_t n) {
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), Left()));
    return n ? s_.Read(buf, n) : 0;
  }
  bool ReadExact(void* buf, size_t n) { return Read(buf, n) == n; }
  TStream& Stream() { return s_; }

 private:
  TStream& s_;
  int64_t end_;
};
