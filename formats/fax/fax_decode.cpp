// Fax decoders: modified Huffman, T.4 one- and two-dimensional, T.6.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "formats/fax/fax.h"
#include "formats/fax/fax_bits.h"
#include "formats/fax/fax_tables.h"

namespace {
void FillWhite(uint8_t* row, int32_t width) {
  std::memset(row, 0xFF, static_cast<size_t>((width + 7) / 8));
}

// Paints [from, to) black, clipped to the row.
void PaintBlack(uint8_t* row, int32_t width, int64_t from, int64_t to) {
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>(to, width);
  if (from < to) FaxPaint(row, static_cast<int32_t>(from), static_cast<int32_t>(to), false);
}

const TFaxCode& CodeOf(bool black, uint32_t hit) {
  return (black ? kFaxBlackCodes : kFaxWhiteCodes)[hit & 0xFF];
}

// One row of one-dimensional codes into a row that is already white.
void DecodeRow1D(TFaxBitReader& in, uint8_t* row, int32_t width) {
  int64_t pos = 0;
  bool black = false;
  bool makeUpPending = false;
  bool atStart = true;  // no code read yet; unmatched bits skipped here keep it so
  while ((pos < width || makeUpPending) && !in.AtEnd()) {
    const uint32_t hit = FaxLookupRun(black, in.Peek());
    if (hit == 0) {  // 32 bits that start no code
      in.Skip(1);
      continue;
    }
    const TFaxCode& code = CodeOf(black, hit);
    if (code.Run == kFaxRunEol) {
      if (!atStart) {
        // The row ends early; the EOL stays for the next row.
        if (black && makeUpPending) PaintBlack(row, width, pos, width);
        return;
      }
      in.Skip(static_cast<int>(hit >> 8));
      atStart = false;
      continue;
    }
    in.Skip(static_cast<int>(hit >> 8));
    atStart = false;
    if (code.Run == kFaxRunSkip) continue;
    if (black) PaintBlack(row, width, pos, pos + code.Run);
    pos += code.Run;
    makeUpPending = (hit & 0xFF) > 63;
    if (!makeUpPending) black = !black;
  }
}

// A run of horizontal mode: make-up codes and a terminating code. -1 when an EOL, a
// skipped prefix or bits that start no code come first (the EOL is left unread).
int64_t ReadRun(TFaxBitReader& in, bool black) {
  int64_t run = 0;
  while (!in.AtEnd()) {
    const uint32_t hit = FaxLookupRun(black, in.Peek());
    if (hit == 0) return -1;
    const TFaxCode& code = CodeOf(black, hit);
    if (code.Run == kFaxRunEol) return -1;
    in.Skip(static_cast<int>(hit >> 8));
    if (code.Run < 0) return -1;
    run += code.Run;
    if ((hit & 0xFF) <= 63) return run;
  }
  return -1;
}

// Uncompressed mode from a0: returns the position reached; black is set to the colour
// the exit code gives.
int64_t DecodeUncompressed(TFaxBitReader& in, uint8_t* row, int32_t width, int64_t a0,
                           bool& black) {
  int64_t pos = std::max<int64_t>(a0, 0);
  while (pos < width && !in.AtEnd()) {
    const int zeros = std::countl_zero(in.Peek());
    if (zeros <= 4) {  // zeros white pixels, one black
      pos += zeros;
      PaintBlack(row, width, pos, pos + 1);
      pos += 1;
      in.Skip(zeros + 1);
    } else if (zeros == 5) {  // 000001: five white pixels
      pos += 5;
      in.Skip(6);
    } else if (zeros <= 10) {  // exit: zeros - 6 white pixels, then the next colour
      pos += zeros - 6;
      in.Skip(zeros + 1);
      black = (in.Peek() >> 31) != 0;
      in.Skip(1);
      break;
    } else {
      break;  // not an uncompressed-mode code: back to the mode codes
    }
  }
  return std::min<int64_t>(pos, width);
}

// Skips fill zeros and the 1 that ends an EOL.
void SkipFilledEol(TFaxBitReader& in) {
  while (!in.AtEnd() && in.Peek() == 0) in.Skip(32);
  if (!in.AtEnd()) in.Skip(std::countl_zero(in.Peek()) + 1);
}

int64_t Clamp(int64_t pos, int64_t end) { return std::min(pos, end); }

}  // namespace

int64_t FaxDecode1D(uint8_t* row, const uint8_t* data, int64_t dataLen, int32_t width,
                    int fillOrder, int64_t bitPos) {
  TFaxBitReader in(data, dataLen, fillOrder, bitPos);
  if (width <= 0) return in.Position();
  FillWhite(row, width);
  DecodeRow1D(in, row, width);
  return Clamp(in.Position(), in.End());
}

int64_t FaxDecodeMH(uint8_t* row, const uint8_t* data, int64_t dataLen, int32_t width,
                    int fillOrder) {
  const int64_t bits = FaxDecode1D(row, data, dataLen, width, fillOrder, 0);
  return std::min((bits + 7) / 8, std::max<int64_t>(dataLen, 0));
}

int64_t FaxDecode2D(uint8_t* row, const uint8_t* data, int64_t dataLen, bool byteAlignedEol,
                    int fillOrder, int64_t bitPos, uint8_t* refRow, int32_t width) {
  TFaxBitReader in(data, dataLen, fillOrder, bitPos);
  if (width <= 0) return in.Position();
  FillWhite(row, width);
  thread_local std::vector<int32_t> refStorage;  // reused from row to row
  TFaxChanges ref(refStorage, refRow, width, 1);
  int64_t a0 = -1;
  bool black = false;
  bool firstCode = true;
  while (a0 < width && !in.AtEnd()) {
    const uint32_t window = in.Peek();
    const uint32_t hit = FaxLookupMode(window);
    const int mode = static_cast<int>(hit & 0xFF);
    const bool filledEol = byteAlignedEol && (window >> 20) == 0;
    if (mode == fmEol || filledEol) {
      if (!firstCode) {
        // The row ends early; the EOL stays for the next row.
        if (black) PaintBlack(row, width, a0, width);
        break;
      }
      if (filledEol) SkipFilledEol(in);
      else in.Skip(12);
      firstCode = false;
      const bool oneDimensional = (in.Peek() >> 31) != 0;
      in.Skip(1);
      if (oneDimensional) {
        DecodeRow1D(in, row, width);
        break;
      }
      continue;
    }
    firstCode = false;
    in.Skip(static_cast<int>(hit >> 8));
    const int64_t a0Pixel = std::max<int64_t>(a0, 0);
    int32_t b1 = 0, b2 = 0;
    switch (mode) {
      case fmPass:
        ref.Find(a0, black, b1, b2);
        if (black) PaintBlack(row, width, a0Pixel, b2);
        a0 = b2;
        break;
      case fmHorizontal: {
        const int64_t run1 = ReadRun(in, black);
        if (run1 < 0) break;
        const int64_t run2 = ReadRun(in, !black);
        if (run2 < 0) break;
        const int64_t a1 = a0Pixel + run1, a2 = a1 + run2;
        if (black) PaintBlack(row, width, a0Pixel, a1);
        else PaintBlack(row, width, a1, a2);
        a0 = std::min<int64_t>(a2, width);
        break;
      }
      case fmVL3: case fmVL2: case fmVL1: case fmV0: case fmVR1: case fmVR2: case fmVR3: {
        ref.Find(a0, black, b1, b2);
        const int64_t a1 =
            std::clamp<int64_t>(b1 + FaxVerticalOffset(mode), a0Pixel, width);
        if (black) PaintBlack(row, width, a0Pixel, a1);
        a0 = a1;
        black = !black;
        break;
      }
      case fmUncompressed2D: case fmUncompressed1D:
        a0 = DecodeUncompressed(in, row, width, a0, black);
        break;
      default:  // twelve bits that match no mode code are skipped
        break;
    }
  }
  std::memcpy(refRow, row, static_cast<size_t>((width + 7) / 8));
  return Clamp(in.Position(), in.End());
}
