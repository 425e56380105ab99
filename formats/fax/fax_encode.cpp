// Fax encoders: modified Huffman, T.4 one- and two-dimensional, T.6.
#include <cstdlib>
#include <cstring>

#include "formats/fax/fax.h"
#include "formats/fax/fax_bits.h"
#include "formats/fax/fax_tables.h"

namespace {
constexpr uint32_t kEolCode = 1;  // 000000000001
constexpr int kEolLen = 12;

// Appends code words to a byte vector, first bit most significant. Whole bytes go out as
// soon as they are complete; the partial last byte stays in the writer.
class TBitWriter {
 public:
  TBitWriter(std::vector<uint8_t>& out, uint8_t pending, uint32_t pendingBits)
      : out_(out),
        acc_(static_cast<uint64_t>(pending) << 56),
        count_(static_cast<int>(pendingBits & 7)) {}

  void Put(uint32_t code, int len) {
    acc_ |= static_cast<uint64_t>(code) << (64 - count_ - len);
    count_ += len;
    while (count_ >= 8) {
      out_.push_back(static_cast<uint8_t>(acc_ >> 56));
      acc_ <<= 8;
      count_ -= 8;
    }
  }
  void Put(const TFaxCode& c) { Put(c.Code, c.Len); }
  void PutMode(int mode) { Put(kFaxModeCodes[mode].Code, kFaxModeCodes[mode].Len); }

  // A run as make-up codes and a terminating code.
  void PutRun(int32_t run, bool black) {
    const auto& codes = black ? kFaxBlackCodes : kFaxWhiteCodes;
    while (run > kFaxMaxRun) {
      Put(codes[FaxMakeUpEntry(kFaxMaxRun)]);
      run -= kFaxMaxRun;
    }
    if (run >= 64) {
      Put(codes[FaxMakeUpEntry(run)]);
      run &= 63;
    }
    Put(codes[FaxTermEntry(run)]);
  }

  // Zero bits to the next byte boundary.
  void Pad() {
    if (count_ > 0) Put(0, 8 - count_);
  }
  void Keep(TFaxEncoder& enc) const {
    enc.Pending = static_cast<uint8_t>(acc_ >> 56);
    enc.PendingBits = static_cast<uint32_t>(count_);
  }

 private:
  std::vector<uint8_t>& out_;
  uint64_t acc_;
  int count_;
};

size_t RowBytes(int32_t width) { return static_cast<size_t>((width + 7) / 8); }

// Alternating white and black runs, starting with white.
void EncodeRow1D(TBitWriter& w, const uint8_t* row, int32_t width) {
  int32_t pos = 0;
  int bit = 0;
  while (pos < width) {
    const int32_t next = FaxFindChange(row, width, pos, bit);
    w.PutRun(next - pos, bit != 0);
    pos = next;
    bit ^= 1;
  }
}

// Two-dimensional coding of row against ref (both black-is-1).
void EncodeRow2D(TBitWriter& w, const uint8_t* row, const uint8_t* ref, int32_t width) {
  int32_t a0 = -1;
  int bit = 0;  // current colour, 1 = black
  while (a0 < width) {
    const int32_t a1 = FaxFindChange(row, width, a0 + 1, bit);
    int32_t b1, b2;
    FaxFindB1B2(ref, width, a0, bit, 0, b1, b2);
    if (b2 < a1) {
      w.PutMode(fmPass);
      a0 = b2;
    } else if (std::abs(a1 - b1) <= 3) {
      w.PutMode(fmV0 + (a1 - b1));
      a0 = a1;
      bit ^= 1;
    } else {
      const int32_t a2 = FaxFindChange(row, width, a1, bit ^ 1);
      const int32_t start = a0 < 0 ? 0 : a0;
      w.PutMode(fmHorizontal);
      w.PutRun(a1 - start, bit != 0);
      w.PutRun(a2 - a1, bit == 0);
      a0 = a2;
    }
  }
}

// Writes the trailing codes and the last partial byte, and readies enc for a new strip.
void FinishStrip(TFaxEncoder& enc, int eols) {
  TBitWriter w(*enc.Out, enc.Pending, enc.PendingBits);
  for (int i = 0; i < eols; ++i) w.Put(kEolCode, kEolLen);
  w.Pad();
  enc.Pending = 0;
  enc.PendingBits = 0;
  enc.Reference.clear();
}

void KeepReference(TFaxEncoder& enc, const uint8_t* row, int32_t width) {
  enc.Reference.assign(row, row + RowBytes(width));
}
}  // namespace

void FaxEncodeMH(const uint8_t* row, int32_t width, std::vector<uint8_t>& out) {
  TBitWriter w(out, 0, 0);
  EncodeRow1D(w, row, width);
  w.Pad();
}

// Each row starts with an EOL: T.4 asks for one before every line, and readers of TIFF
// compression 3 search for it to find the start of a row.
void FaxEncodeT4Row1D(const uint8_t* row, int32_t width, TFaxEncoder& enc) {
  if (!row) return FinishStrip(enc, 0);
  TBitWriter w(*enc.Out, enc.Pending, enc.PendingBits);
  w.Put(kEolCode, kEolLen);
  EncodeRow1D(w, row, width);
  w.Keep(enc);
}

void FaxEncodeT4Row2D(const uint8_t* row, int32_t width, TFaxEncoder& enc) {
  if (!row) return FinishStrip(enc, 1);
  TBitWriter w(*enc.Out, enc.Pending, enc.PendingBits);
  w.Put(kEolCode, kEolLen);
  if (enc.Reference.size() != RowBytes(width)) {
    w.Put(1, 1);  // the strip's first row: one-dimensional
    EncodeRow1D(w, row, width);
  } else {
    w.Put(0, 1);
    EncodeRow2D(w, row, enc.Reference.data(), width);
  }
  w.Keep(enc);
  KeepReference(enc, row, width);
}

void FaxEncodeT6Row(const uint8_t* row, int32_t width, TFaxEncoder& enc) {
  if (!row) return FinishStrip(enc, 2);  // EOFB
  if (enc.Reference.size() != RowBytes(width)) enc.Reference.assign(RowBytes(width), 0);
  TBitWriter w(*enc.Out, enc.Pending, enc.PendingBits);
  EncodeRow2D(w, row, enc.Reference.data(), width);
  w.Keep(enc);
  KeepReference(enc, row, width);
}
