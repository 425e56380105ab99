// PackBits (TIFF compression 32773).
#include <algorithm>
#include <cstring>

#include "formats/fax/fax.h"

// Appends one row as PackBits: runs of 4 to 128 equal bytes become the count byte 1 - run and the
// byte (a run of 5 gives 0xFC). Other bytes collect into literals headed by their length minus
// one.
void PackBitsEncodeRow(const uint8_t* row, int64_t length, std::vector<uint8_t>& out) {
  int64_t literal = 0;  // start of the pending literal
  auto flushLiteral = [&](int64_t end) {
    if (end > literal) {
      out.push_back(static_cast<uint8_t>(end - literal - 1));
      out.insert(out.end(), row + literal, row + end);
    }
  };
  int64_t i = 0;
  while (i < length) {
    int64_t run = 1;
    while (run < 128 && i + run < length && row[i + run] == row[i]) ++run;
    // Runs of two or three stay inside the literal.
    if (run >= 4) {
      flushLiteral(i);
      out.push_back(static_cast<uint8_t>(1 - run));
      out.push_back(row[i]);
      i += run;
      literal = i;
      continue;
    }
    // One header can count at most 128 literal bytes.
    if (i - literal == 128) {
      flushLiteral(i);
      literal = i;
    }
    ++i;
  }
  flushLiteral(length);
}

// Returns the input bytes used once outLen bytes are made, or -1 if the data ends first. A count
// byte of -128 makes nothing.
int64_t PackBitsDecode(const uint8_t* data, int64_t dataLen, uint8_t* out, int64_t outLen) {
  int64_t in = 0, made = 0;
  while (made < outLen) {
    if (in >= dataLen) return -1;
    const int8_t n = static_cast<int8_t>(data[in++]);
    if (n >= 0) {
      const int64_t count = n + 1;
      const int64_t avail = std::min(count, dataLen - in);
      // Bytes past outLen are dropped, but their input still counts as used.
      const int64_t keep = std::min(avail, outLen - made);
      std::memcpy(out + made, data + in, static_cast<size_t>(keep));
      made += keep;
      in += avail;
      if (avail < count) return -1;
    } else if (n != -128) {
      if (in >= dataLen) return -1;
      const int64_t keep = std::min<int64_t>(1 - n, outLen - made);
      std::memset(out + made, data[in++], static_cast<size_t>(keep));
      made += keep;
    }
  }
  return in;
}
