/*
 * Tests the fax coders and PackBits. Hand-written bit strings pin down the code words, the
 * decoders' handling of EOLs, fill, uncompressed mode and rows that never end, and PackBits' edge
 * cases. Seeded pictures go through each encoder and back through its decoder in both fill orders,
 * and random garbage checks that decoders stay inside guard bytes. Where the libtiff command-line
 * tools are installed, pictures are also exchanged with them through small TIFF files that this
 * file writes and parses itself. Any corpus fax files found are compared with libtiff's own
 * decoding.
 */
#include "formats/fax/fax.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "formats/fax/fax_tables.h"
#include "imageio/byteorder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Rows in the tests are packed, most significant bit first, and black-is-1 (the encoders'
// form); the decoders' white-is-1 rows are inverted before comparing.
struct TBilevel {
  int32_t Width = 0;
  std::vector<Bytes> Rows;
  // Bytes per packed row, rounded up. Width 9 needs 2 bytes, the second holding one pixel and
  // seven padding bits.
  size_t RowBytes() const { return static_cast<size_t>((Width + 7) / 8); }
};

// Pixel x is bit 7 - x % 8 of byte x / 8, so x = 10 is mask 0x20 of byte 1. SetPixel uses the same
// mapping. Callers keep x inside the row.
bool Pixel(const Bytes& row, int32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
void SetPixel(Bytes& row, int32_t x) { row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7)); }

// The row as a string of pixels ('#' black, '.' white), for readable failures.
std::string Show(const Bytes& row, int32_t width, bool whiteIsOne = false) {
  std::string s;
  // A pixel shows as '#' when its bit differs from whiteIsOne. With false a set bit is black, and
  // with true a clear bit is black, so decoder output can be shown without inverting it.
  for (int32_t x = 0; x < width; ++x) s += (Pixel(row, x) != whiteIsOne) ? '#' : '.';
  return s;
}

// Bits written as '0'/'1' characters (other characters ignored), padded with zeros.
Bytes BitString(const std::string& bits) {
  Bytes out;
  int n = 0;
  for (char c : bits) {
    // Spaces and other characters only separate groups for reading. A new zero byte starts at
    // every eighth counted bit, so '011 1011', seven bits, becomes the single byte 0x76 with its
    // last bit zero.
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

// A row from a picture string ('#' black).
Bytes RowOf(const std::string& pixels) {
  // Rounded up to whole bytes, with padding left zero. Any character but '#' is white.
  Bytes row((pixels.size() + 7) / 8, 0);
  for (size_t x = 0; x < pixels.size(); ++x)
    if (pixels[x] == '#') SetPixel(row, static_cast<int32_t>(x));
  return row;
}

// Mirrors a byte, bit 0 becoming bit 7: 0x01 becomes 0x80, and 0x5A stays 0x5A. Applied to every
// byte, it turns data written first-bit-most-significant into fill order 2.
uint8_t ReverseBits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
  return r;
}

enum TKind { kMH, kT41D, kT42D, kT6 };
const char* KindName(TKind k) {
  // Indexed by TKind, so the names must stay in the enum's order.
  static const char* names[] = {"MH", "T.4 1-D", "T.4 2-D", "T.6"};
  return names[k];
}

// Codes img as one strip. Each MH row is coded on its own, padded to a byte and appended, so MH
// needs no closing call. The other kinds share one TFaxEncoder, whose pending partial byte and
// reference row carry from row to row. They end with a null row, which writes the trailing EOLs
// (none for T.4 1-D, one for T.4 2-D, two for T.6) and pads the last byte.
Bytes Encode(TKind kind, const TBilevel& img) {
  Bytes out;
  TFaxEncoder enc;
  enc.Out = &out;
  for (const Bytes& row : img.Rows) {
    switch (kind) {
      case kMH: FaxEncodeMH(row.data(), img.Width, out); break;
      case kT41D: FaxEncodeT4Row1D(row.data(), img.Width, enc); break;
      case kT42D: FaxEncodeT4Row2D(row.data(), img.Width, enc); break;
      case kT6: FaxEncodeT6Row(row.data(), img.Width, enc); break;
    }
  }
  switch (kind) {
    case kMH: break;
    case kT41D: FaxEncodeT4Row1D(nullptr, img.Width, enc); break;
    case kT42D: FaxEncodeT4Row2D(nullptr, img.Width, enc); break;
    case kT6: FaxEncodeT6Row(nullptr, img.Width, enc); break;
  }
  return out;
}

// Decodes height rows of one strip the way the TIFF reader does; rows come back black-is-1.
// The decoders must never write past a row: each row buffer carries guard bytes.
TBilevel Decode(TKind kind, const Bytes& data, int32_t width, int32_t height, int fillOrder = 1,
                bool byteAlignedEol = false) {
  TBilevel img;
  img.Width = width;
  const size_t rowBytes = img.RowBytes();
  const uint8_t kGuard = 0x5A;
  // Four guard bytes follow each buffer. The checks below fail if a decoder changed any of them.
  Bytes row(rowBytes + 4, kGuard), ref(rowBytes + 4, kGuard);
  // The reference starts as an all-white row in the decoders' white-is-1 form. FaxDecode2D leaves
  // it equal to the row just decoded, as TwoDimensionalFixtures asserts, so it is reused between
  // rows and never reset.
  std::fill(ref.begin(), ref.begin() + rowBytes, 0xFF);
  int64_t pos = 0;
  const int64_t len = static_cast<int64_t>(data.size());
  for (int32_t y = 0; y < height; ++y) {
    switch (kind) {
      // FaxDecodeMH is given the data from pos on and returns the bytes it used, so pos counts
      // bytes. FaxDecode1D and FaxDecode2D take and return an absolute bit position in the whole
      // strip. That is why the bound below is len for MH and len * 8 otherwise.
      case kMH: pos += FaxDecodeMH(row.data(), data.data() + pos, len - pos, width, fillOrder); break;
      case kT41D: pos = FaxDecode1D(row.data(), data.data(), len, width, fillOrder, pos); break;
      case kT42D:
      case kT6:
        pos = FaxDecode2D(row.data(), data.data(), len, byteAlignedEol, fillOrder, pos,
                          ref.data(), width);
        break;
    }
    EXPECT_LE(pos, kind == kMH ? len : len * 8);
    for (size_t i = rowBytes; i < row.size(); ++i) EXPECT_EQ(row[i], kGuard) << "row overrun";
    for (size_t i = rowBytes; i < ref.size(); ++i) EXPECT_EQ(ref[i], kGuard) << "reference overrun";
    Bytes out(row.begin(), row.begin() + rowBytes);
    // Decoders write white as 1. Inverting gives the black-is-1 form the encoders take, padding
    // bits included.
    for (uint8_t& b : out) b = static_cast<uint8_t>(~b);
    img.Rows.push_back(out);
  }
  return img;
}

void ExpectSameRows(const TBilevel& want, const TBilevel& got, const std::string& what) {
  // Rows are compared as pixel strings, so a failure prints both pictures. Show reads only Width
  // pixels, so padding bits never count. An ASSERT here leaves only this helper, not the calling
  // test.
  ASSERT_EQ(want.Rows.size(), got.Rows.size()) << what;
  for (size_t y = 0; y < want.Rows.size(); ++y) {
    ASSERT_EQ(Show(want.Rows[y], want.Width), Show(got.Rows[y], want.Width))
        << what << ", row " << y << " of width " << want.Width;
  }
}

// A deterministic test picture: each row picks one of several kinds of content, so that
// every coding mode (pass, vertical, horizontal, long make-up runs) occurs.
TBilevel Picture(int32_t width, int32_t height, uint32_t seed) {
  // std::mt19937 is fully specified, so one seed gives the same picture on every platform.
  std::mt19937 rng(seed);
  TBilevel img;
  img.Width = width;
  Bytes prev(img.RowBytes(), 0);
  for (int32_t y = 0; y < height; ++y) {
    Bytes row(img.RowBytes(), 0);
    // One of eight row kinds per row. Cases 4 and 5 share a body, so about a quarter of the rows
    // are near-copies of the row above.
    switch (rng() % 8) {
      case 0: break;  // white
      case 1:         // black
        for (int32_t x = 0; x < width; ++x) SetPixel(row, x);
        break;
      case 2:  // random pixels
        for (int32_t x = 0; x < width; ++x)
          if (rng() & 1) SetPixel(row, x);
        break;
      case 3: {  // long runs of random lengths up to beyond 2560
        bool black = rng() & 1;
        for (int32_t x = 0; x < width;) {
          // Three runs in four are shorter than 70, and the rest reach up to 2999. A run of 0 only
          // flips the colour, and a run past the width is cut at the row's end.
          const int32_t run = static_cast<int32_t>(rng() % (rng() % 4 == 0 ? 3000 : 70));
          for (int32_t i = x; i < std::min(width, x + run); ++i)
            if (black) SetPixel(row, i);
          x += run;
          black = !black;
        }
        break;
      }
      case 4: case 5: {  // the previous row with edges moved a little (vertical modes)
        bool black = false;
        for (int32_t x = 0; x < width; ++x) {
          // Reads the previous row at x - 1, x or x + 1, clamped into the row. Where that pixel's
          // colour differs from the current one, the colour switches with probability 3/4, so
          // edges move by about a pixel and some vanish.
          const int32_t shifted = std::clamp<int32_t>(x + static_cast<int32_t>(rng() % 3) - 1, 0, width - 1);
          if (Pixel(prev, shifted) != black && rng() % 4 != 0) black = !black;
          if (black) SetPixel(row, x);
        }
        break;
      }
      case 6:  // alternating pixels, starting with black
        for (int32_t x = 0; x < width; x += 2) SetPixel(row, x);
        break;
      case 7: {  // a few strokes, as in text
        for (int k = 0; k < 1 + width / 40; ++k) {
          const int32_t x0 = static_cast<int32_t>(rng() % width);
          const int32_t n = static_cast<int32_t>(1 + rng() % 12);
          for (int32_t x = x0; x < std::min(width, x0 + n); ++x) SetPixel(row, x);
        }
        break;
      }
    }
    // Garbage in the padding bits must not matter.
    if (width % 8) row.back() |= static_cast<uint8_t>(0xFF >> (width % 8));
    img.Rows.push_back(row);
    prev = row;
  }
  return img;
}

void ClearPadding(TBilevel& img) {
  if (img.Width % 8 == 0) return;
  // Keeps the first width % 8 bits of the last byte. Width 9 gives 0xFF << 7, cut to 8 bits, which
  // is 0x80.
  for (Bytes& r : img.Rows) r.back() &= static_cast<uint8_t>(0xFF << (8 - img.Width % 8));
}

// --- Code words ------------------------------------------------------------------------

TEST(FaxCodes, RowsCodeAsT4Says) {
  // Every row starts with a white run, hence the white 0 before a black start. For 3000 black,
  // 3000 > 2560 takes one make-up 2560 and leaves 440. That becomes make-up entry 63 + 440 / 64 =
  // 69, run 384, and terminating 440 & 63 = 56. Black 2560 is not more than kFaxMaxRun, so it is
  // make-up 2560 plus terminating 0. White 2561 is make-up 2560 plus terminating 1.
  struct Case {
    const char* what;
    std::string pixels;
    const char* bits;  // the MH row, before padding
  } cases[] = {
      {"white row of 1728: make-up 1728, terminating white 0", std::string(1728, '.'),
       "010011011 00110101"},
      {"row starting black begins with white 0", "####....", "00110101 011 1011"},
      {"3000 black: make-up 2560, make-up 384, terminating black 56", std::string(3000, '#'),
       "00110101 000000011111 000000110100 000000101000"},
      {"white 64 is make-up 64 then terminating 0", std::string(64, '.') + "#",
       "11011 00110101 010"},
      {"black 2560 then white 2561: make-up 2560 and 0, 2560 and 1",
       std::string(2560, '#') + std::string(2561, '.'),
       "00110101 000000011111 0000110111 000000011111 000111"},
  };
  for (const Case& c : cases) {
    const int32_t width = static_cast<int32_t>(c.pixels.size());
    Bytes out;
    FaxEncodeMH(RowOf(c.pixels).data(), width, out);
    EXPECT_EQ(BitString(c.bits), out) << c.what;
    // One guard byte past the row. FaxDecodeMH must report exactly the coded bytes as used, and
    // the inverted row must show the original pixels.
    Bytes row((width + 7) / 8 + 1, 0x5A);
    EXPECT_EQ(static_cast<int64_t>(out.size()),
              FaxDecodeMH(row.data(), out.data(), static_cast<int64_t>(out.size()), width, 1))
        << c.what;
    for (uint8_t& b : row) b = static_cast<uint8_t>(~b);
    EXPECT_EQ(c.pixels, Show(row, width)) << c.what;
  }
}

// Every run code of both colours decodes to its own run: the lookup covers the whole table.
TEST(FaxCodes, EveryTableEntryLooksUpToItself) {
  for (int black = 0; black < 2; ++black) {
    const auto& codes = black ? kFaxBlackCodes : kFaxWhiteCodes;
    for (int e = 0; e < kFaxCodeCount; ++e) {
      const TFaxCode& c = codes[e];
      // Each code is checked left-aligned in a window with three different tails after it, so no
      // bits after a code may change its match. Lengths and runs are compared rather than entries,
      // because several entries share kFaxRunEol.
      for (uint32_t tail : {0u, 0xFFFFFFFFu, 0x5A5A5A5Au}) {
        uint32_t window = c.Code << (32 - c.Len);
        // The 32-bit extended EOL fills the window alone, since shifting a 32-bit value by 32 is
        // undefined.
        if (c.Len < 32) window |= tail >> c.Len;
        const uint32_t hit = FaxLookupRun(black != 0, window);
        const int entry = static_cast<int>(hit & 0xFF);
        EXPECT_EQ(c.Len, hit >> 8) << "colour " << black << " entry " << e;
        EXPECT_EQ(c.Run, codes[entry].Run) << "colour " << black << " entry " << e;
      }
    }
    EXPECT_EQ(0u, FaxLookupRun(black != 0, 0)) << "32 zeros match nothing";
  }
  for (int m = 1; m < fmModeCount; ++m) {
    const TFaxModeCode& c = kFaxModeCodes[m];
    // The code is followed by one 0 bit and then ones. The shift is split in two so each part
    // stays below 32. fmInvalid, index 0, is left out of the loop.
    const uint32_t window = (static_cast<uint32_t>(c.Code) << (32 - c.Len)) | (0xFFFFFFFFu >> c.Len >> 1);
    EXPECT_EQ(static_cast<uint32_t>((c.Len << 8) | m), FaxLookupMode(window)) << "mode " << m;
  }
}

// --- One-dimensional decoding ------------------------------------------------------------

TEST(FaxDecode, OneDimensionalFixtures) {
  // endBit counts bits from the start. 22 = 12 for the EOL + 4 for white 4 (1011) + 2 for black 2
  // (11) + 4 for white 2 (0111). 43 = 33 bits ending in a 1, then those same 10 bits. The third
  // case reads only white 2 and black 3, 6 bits, and leaves the EOL.
  struct Case {
    const char* what;
    const char* bits;
    int32_t width;
    std::string pixels;
    int64_t endBit;  // bit position after the row
  } cases[] = {
      {"EOL at the start is skipped", "000000000001 1011 11 0111", 8, "....##..", 22},
      {"EOL with fill zeros at the start is skipped", "0000000 000000000001 1011 11 0111", 8,
       "....##..", 29},
      {"EOL in the middle ends the row, the rest white, the EOL left unread",
       "0111 10 000000000001 1011", 16, "..###...........", 6},
      {"black make-up without its terminating code: EOL paints the rest black",
       "00110101 0000001111 000000000001", 80, std::string(80, '#'), 18},
      {"bits that start no code are skipped",
       "00000000000000000000000000000000 1 1011 11 0111", 8, "....##..", 43},
  };
  for (const Case& c : cases) {
    const Bytes data = BitString(c.bits);
    Bytes row((c.width + 7) / 8);
    const int64_t end =
        FaxDecode1D(row.data(), data.data(), static_cast<int64_t>(data.size()), c.width, 1, 0);
    // Decoders write white-is-1, hence whiteIsOne.
    EXPECT_EQ(c.pixels, Show(row, c.width, true)) << c.what;
    EXPECT_EQ(c.endBit, end) << c.what;
  }
}

// A row whose codes never reach the width (white 0, black 0, ...) stops at the data's end,
// as do rows of data that is all zeros; nothing is painted and nothing loops.
TEST(FaxDecode, RowThatNeverEndsStopsAtTheDataEnd) {
  // Whole bytes of codes: 4 x 18 and 8 x 21 bits.
  std::string zeroRuns, zeroHorizontal;
  // 18 bits per pair × 500 = 9000 bits = 1125 bytes. 21 bits per horizontal code × 504 = 10584
  // bits = 1323 bytes. Both fill whole bytes, so the data's end in bits is exactly size * 8.
  for (int i = 0; i < 500; ++i) zeroRuns += "00110101 0000110111 ";
  for (int i = 0; i < 504; ++i) zeroHorizontal += "001 00110101 0000110111 ";
  const Bytes zeros(1000, 0);
  const int32_t width = 1000;
  // 125 bytes exactly. The reference is all white in the decoders' white-is-1 form.
  Bytes row(width / 8), ref(width / 8, 0xFF);
  for (int fill : {1, 2}) {
    Bytes runs = BitString(zeroRuns), horizontal = BitString(zeroHorizontal);
    if (fill == 2) {
      // Fill order 2 is tested by mirroring every byte of the same data.
      for (uint8_t& b : runs) b = ReverseBits(b);
      for (uint8_t& b : horizontal) b = ReverseBits(b);
    }
    // A row that never ends returns the data's end in bits and comes back all white.
    EXPECT_EQ(static_cast<int64_t>(runs.size()) * 8,
              FaxDecode1D(row.data(), runs.data(), static_cast<int64_t>(runs.size()), width, fill, 0));
    EXPECT_EQ(std::string(width, '.'), Show(row, width, true));
    // FaxDecodeMH reports bytes, where the other decoders report bits.
    EXPECT_EQ(static_cast<int64_t>(runs.size()),
              FaxDecodeMH(row.data(), runs.data(), static_cast<int64_t>(runs.size()), width, fill));
    EXPECT_EQ(8000, FaxDecode1D(row.data(), zeros.data(), 1000, width, fill, 0));
    for (bool aligned : {false, true}) {
      EXPECT_EQ(static_cast<int64_t>(horizontal.size()) * 8,
                FaxDecode2D(row.data(), horizontal.data(), static_cast<int64_t>(horizontal.size()),
                            aligned, fill, 0, ref.data(), width));
      EXPECT_EQ(std::string(width, '.'), Show(row, width, true));
      EXPECT_EQ(8000, FaxDecode2D(row.data(), zeros.data(), 1000, aligned, fill, 0, ref.data(), width));
    }
  }
  // A start past the end reads nothing.
  EXPECT_EQ(8000, FaxDecode1D(row.data(), zeros.data(), 1000, width, 1, 123456));
}

// --- Two-dimensional decoding ------------------------------------------------------------

TEST(FaxDecode, TwoDimensionalFixtures) {
  // Trace of the first case: the reference's first edge b1 is at 3, and VR1 (011) puts a1 at 4.
  // VR3 (0000011) takes the next edge of the other colour, 5, plus 3, giving 8. V0 (1) copies the
  // edge at 9, and VL1 (010) ends one short of 11, at 10. That paints 4..7 and 9 black.
  struct Case {
    const char* what;
    const char* bits;
    bool byteAligned;
    const char* ref;  // previous row
    const char* pixels;
  } cases[] = {
      {"vertical modes follow the reference edges", "011 0000011 1 010", false,
       "...##....##.....", "....####.#......"},
      {"pass mode, then V0 to the end", "0001 1 1", false, "..##............",
       "................"},
      {"horizontal mode: white 3, black 2, then V0 twice", "001 1000 11 1 1", false,
       "................", "...##..........."},
      {"uncompressed mode: 1, 01, 000001, exit to black", "0000001111 1 01 000001 00000011 1",
       false, "................", "#.#.....########"},
      {"EOL then 1: the row is one-dimensional", "000000000001 1 1011 11 0111", false,
       "########", "....##.."},
      {"EOL then 0: two-dimensional follows", "000000000001 0 1 1 1", false, "..##....",
       "..##...."},
      {"byte-aligned EOL after fill zeros", "0000000000000000000001 1 1011 11 0111", true,
       "########", "....##.."},
      {"EOL later in the row ends it; black is painted to the end", "011 000000000001", false,
       "...#....", "....####"},
  };
  for (const Case& c : cases) {
    // The width comes from the reference string. The reference is inverted below into the
    // decoders' white-is-1 form.
    const int32_t width = static_cast<int32_t>(std::string(c.ref).size());
    const Bytes data = BitString(c.bits);
    Bytes ref = RowOf(c.ref);
    for (uint8_t& b : ref) b = static_cast<uint8_t>(~b);
    Bytes row(ref.size());
    FaxDecode2D(row.data(), data.data(), static_cast<int64_t>(data.size()), c.byteAligned, 1, 0,
                ref.data(), width);
    EXPECT_EQ(c.pixels, Show(row, width, true)) << c.what;
    EXPECT_EQ(row, ref) << c.what << ": the reference row becomes this row";
  }
}

// An EOL that ends a row early is left for the next row, which starts with it.
TEST(FaxDecode, EarlyEolStartsTheNextRow) {
  // Row 1: V0 (white to b1) then EOL; row 2: EOL, 1, one-dimensional white 2, black 3,
  // white 3.
  const Bytes data = BitString("1 000000000001 1 0111 10 1000");
  // After the first call the reference holds row 1, which is again '....####'.
  Bytes ref = RowOf("....####");
  for (uint8_t& b : ref) b = static_cast<uint8_t>(~b);
  Bytes row(1);
  int64_t pos = FaxDecode2D(row.data(), data.data(), static_cast<int64_t>(data.size()), false, 1,
                            0, ref.data(), 8);
  // V0 takes one bit and lands a1 on the reference edge at 4. The EOL after it ends the row and
  // paints the current colour, black, to the end. The EOL is not consumed, so the next call starts
  // at bit 1.
  EXPECT_EQ(1, pos);
  EXPECT_EQ("....####", Show(row, 8, true));
  pos = FaxDecode2D(row.data(), data.data(), static_cast<int64_t>(data.size()), false, 1, pos,
                    ref.data(), 8);
  EXPECT_EQ("..###...", Show(row, 8, true));
  // Row 2 reads the EOL (12 bits), the one-dimensional tag bit (1), then white 2 (4), black 3 (2)
  // and white 3 (4).
  EXPECT_EQ(1 + 12 + 1 + 4 + 2 + 4, pos);
}

// --- Round trips -------------------------------------------------------------------------

TEST(FaxRoundTrip, EveryEncoderThroughItsDecoder) {
  // Widths 1 to 9 cover every amount of padding, and 8 and 9 straddle a byte. At 2481 a run can
  // pass 1728, the longest make-up code of the colours' own tables, so the shared extended codes
  // get used.
  const int32_t widths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 1728, 2481};
  for (int32_t width : widths) {
    TBilevel img = Picture(width, width > 100 ? 60 : 40, static_cast<uint32_t>(width));
    TBilevel want = img;
    // The encoders get img with its padding bits set. want is the same picture with them cleared.
    ClearPadding(want);
    for (TKind kind : {kMH, kT41D, kT42D, kT6}) {
      const Bytes coded = Encode(kind, img);
      for (int fill : {1, 2}) {
        Bytes data = coded;
        // The same coded bytes, mirrored and decoded with fill order 2.
        if (fill == 2)
          for (uint8_t& b : data) b = ReverseBits(b);
        const TBilevel got =
            Decode(kind, data, width, static_cast<int32_t>(img.Rows.size()), fill);
        ExpectSameRows(want, got,
                       std::string(KindName(kind)) + " fill order " + std::to_string(fill));
      }
    }
  }
}

// A new strip from the same encoder starts afresh: T.4 2-D codes its first row
// one-dimensionally again and T.6 against a white row.
TEST(FaxRoundTrip, EncoderStartsEachStripAfresh) {
  // b's strip is decoded on its own below, so any reference row or partial byte left over from a
  // would corrupt it.
  TBilevel a = Picture(300, 10, 5), b = Picture(300, 10, 6);
  ClearPadding(a);
  ClearPadding(b);
  for (TKind kind : {kT41D, kT42D, kT6}) {
    const Bytes first = Encode(kind, a);
    Bytes both;
    TFaxEncoder enc;
    enc.Out = &both;
    for (const TBilevel* img : {&a, &b}) {
      for (const Bytes& row : img->Rows) {
        if (kind == kT41D) FaxEncodeT4Row1D(row.data(), 300, enc);
        if (kind == kT42D) FaxEncodeT4Row2D(row.data(), 300, enc);
        if (kind == kT6) FaxEncodeT6Row(row.data(), 300, enc);
      }
      if (kind == kT41D) FaxEncodeT4Row1D(nullptr, 300, enc);
      if (kind == kT42D) FaxEncodeT4Row2D(nullptr, 300, enc);
      if (kind == kT6) FaxEncodeT6Row(nullptr, 300, enc);
    }
    // The first strip must match a fresh encoder's output byte for byte, so the null-row call must
    // leave no state behind.
    ASSERT_TRUE(std::equal(first.begin(), first.end(), both.begin())) << KindName(kind);
    const Bytes second(both.begin() + static_cast<ptrdiff_t>(first.size()), both.end());
    ExpectSameRows(b, Decode(kind, second, 300, 10), KindName(kind));
  }
}

// Decoding garbage never writes outside a row, never runs past the data and always ends.
TEST(FaxDecode, GarbageStaysInsideItsBuffers) {
  std::mt19937 rng(99);
  for (int trial = 0; trial < 300; ++trial) {
    // Lengths 0..199. At least one byte in four is zero, which makes long runs of zero bits, like
    // those of EOLs and fill, common. Width 1..300, fill order and the byte-aligned flag are
    // random. Decode checks the guards and the end position.
    Bytes data(rng() % 200);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
    const int32_t width = static_cast<int32_t>(1 + rng() % 300);
    for (TKind kind : {kMH, kT41D, kT42D, kT6})
      Decode(kind, data, width, 5, 1 + static_cast<int>(rng() % 2), rng() & 1);
  }
}

// --- PackBits ----------------------------------------------------------------------------

TEST(PackBits, EncodeRuns) {
  auto seq = [](int n) {
    Bytes b(n);
    for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // A header n in 0..127 copies the next n + 1 bytes; 0x81..0xFF, read as -127..-1, repeats the
  // next byte 1 - n times. So 130 equal bytes become 0x81 with 7 (128 copies), then literal header
  // 1 with two 7s. Four 9s become 0xFD (-3) with 9.
  struct Case {
    const char* what;
    Bytes row, packed;
  } cases[] = {
      {"130 equal bytes: -127 and the byte, then a literal of 2", Bytes(130, 7),
       {0x81, 7, 1, 7, 7}},
      {"128 different bytes: one literal", seq(128), cat({{127}, seq(128)})},
      {"129 different bytes: literals of 128 and 1", seq(129), cat({{127}, seq(128), {0, 128}})},
      {"3 equal bytes stay literal", {5, 5, 5}, {2, 5, 5, 5}},
      {"4 equal bytes are a run, after the pending literal", {1, 2, 9, 9, 9, 9, 3},
       {1, 1, 2, 0xFD, 9, 0, 3}},
      {"a run of 128 then 1", Bytes(129, 0), {0x81, 0, 0, 0}},
      {"empty row", {}, {}},
  };
  for (const Case& c : cases) {
    Bytes out;
    PackBitsEncodeRow(c.row.data(), static_cast<int64_t>(c.row.size()), out);
    EXPECT_EQ(c.packed, out) << c.what;
    // One sentinel byte past the row must survive decoding, and the decoder must report that it
    // used every packed byte.
    Bytes back(c.row.size() + 1, 0xEE);
    EXPECT_EQ(static_cast<int64_t>(out.size()),
              PackBitsDecode(out.data(), static_cast<int64_t>(out.size()), back.data(),
                             static_cast<int64_t>(c.row.size())))
        << c.what;
    EXPECT_EQ(c.row, Bytes(back.begin(), back.end() - 1)) << c.what;
    EXPECT_EQ(0xEE, back.back()) << c.what << ": nothing written past the output";
  }
}

TEST(PackBits, Decode) {
  // The result counts the data bytes used, or is -1 when the data runs out before the output is
  // full, with the bytes decoded so far left in place. A run longer than the output fills it and
  // counts 2 bytes. A literal longer than the output is consumed whole (5 bytes for header 3), but
  // only 2 of its bytes are written.
  struct Case {
    const char* what;
    Bytes data;
    int64_t outLen;
    Bytes out;     // the output buffer afterwards (starts as 0xEE)
    int64_t used;  // the result
  } cases[] = {
      {"-128 is skipped", {0x80, 0xFE, 4, 0x80, 0, 9}, 4, {4, 4, 4, 9}, 6},
      {"bytes beyond the output are dropped", {0xFD, 1, 2, 5, 6, 7}, 3, {1, 1, 1}, 2},
      {"literal cut short by the output", {3, 5, 6, 7, 8, 1, 2}, 2, {5, 6}, 5},
      {"literal cut short by the data", {3, 5, 6}, 4, {5, 6, 0xEE, 0xEE}, -1},
      {"run without its byte", {0xFE}, 3, {0xEE, 0xEE, 0xEE}, -1},
      {"data ends before the output is full", {0xFF, 3}, 4, {3, 3, 0xEE, 0xEE}, -1},
  };
  for (const Case& c : cases) {
    Bytes out(static_cast<size_t>(c.outLen), 0xEE);
    EXPECT_EQ(c.used, PackBitsDecode(c.data.data(), static_cast<int64_t>(c.data.size()),
                                     out.data(), c.outLen))
        << c.what;
    EXPECT_EQ(c.out, out) << c.what;
  }
}

// --- Interoperation with libtiff ---------------------------------------------------------

// The full path of a program on PATH, or "" when there is none.
std::string Tool(const std::string& name) {
  // command -v prints the program's path and exits non-zero when there is none. Trailing newlines
  // and spaces are trimmed off its output.
  const TProcessResult r = RunProgram({"/bin/sh", "-c", "command -v " + name});
  std::string path = r.Out;
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  return r.ExitCode == 0 ? path : "";
}

// Each interop test needs both tools and skips without them.
bool HaveTiffTools() { return !Tool("tiffcp").empty() && !Tool("tiffinfo").empty(); }

// A one-strip little-endian TIFF of a bilevel picture (photometric 0: a set bit is black).
Bytes MakeTiff(int32_t width, int32_t height, uint16_t compression, const Bytes& strip,
               uint32_t t4Options = 0) {
  struct Entry {
    uint16_t tag, type;
    uint32_t value;
  };
  // Entries are in ascending tag order, as TIFF requires. They give width, height, bits per sample
  // 1, compression, photometric 0, strip offset 8 (the strip follows the 8-byte header), samples
  // per pixel 1, rows per strip = height and the strip's byte count. Tag 292, which ReadTiffStrips
  // reads as T4Options, is added only for compression 3 and still comes last.
  std::vector<Entry> entries = {
      {256, 4, static_cast<uint32_t>(width)}, {257, 4, static_cast<uint32_t>(height)},
      {258, 3, 1}, {259, 3, compression}, {262, 3, 0}, {273, 4, 8}, {277, 3, 1},
      {278, 4, static_cast<uint32_t>(height)}, {279, 4, static_cast<uint32_t>(strip.size())}};
  if (compression == 3) entries.push_back({292, 4, t4Options});
  Bytes file(8);
  file[0] = file[1] = 'I';
  PutLE16(&file[2], 42);
  file.insert(file.end(), strip.begin(), strip.end());
  // The directory must start at an even offset. A 5-byte strip gives a 13-byte file, padded to 14,
  // so the directory offset written at byte 4 is 14.
  if (file.size() & 1) file.push_back(0);
  PutLE32(&file[4], static_cast<uint32_t>(file.size()));
  const size_t ifd = file.size();
  // A 2-byte count, 12 bytes per entry and a 4-byte next-directory offset that resize leaves zero,
  // so the file has one directory.
  file.resize(ifd + 2 + entries.size() * 12 + 4, 0);
  PutLE16(&file[ifd], static_cast<uint32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* e = &file[ifd + 2 + i * 12];
    PutLE16(e, entries[i].tag);
    PutLE16(e + 2, entries[i].type);
    // Every entry has count 1, so its value fits in the 4-byte field itself; a SHORT sits in the
    // field's first two bytes.
    PutLE32(e + 4, 1);
    if (entries[i].type == 3) PutLE16(e + 8, entries[i].value);
    else PutLE32(e + 8, entries[i].value);
  }
  return file;
}

// What the tests need of a libtiff-written TIFF: the first directory's fields and strips.
struct TTiffStrips {
  uint32_t Width = 0, Height = 0, Compression = 1, FillOrder = 1, T4Options = 0, Photometric = 0;
  uint32_t RowsPerStrip = 0;
  std::vector<Bytes> Strips;
};

bool ReadTiffStrips(const Bytes& f, TTiffStrips& out) {
  // The first byte sets the byte order: 'M' means big-endian, anything else little-endian. Any
  // read the reader refuses fails the whole parse.
  TEndianReader r(f.data(), f.size(), f.size() > 1 && f[0] == 'M');
  uint32_t ifd = 0;
  uint16_t count = 0;
  if (!r.U32(4, ifd) || !r.U16(ifd, count)) return false;
  std::vector<uint32_t> offsets, counts;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = ifd + 2 + uint64_t{12} * i;
    uint16_t tag = 0, type = 0;
    uint32_t n = 0;
    if (!r.U16(e, tag) || !r.U16(e + 2, type) || !r.U32(e + 4, n)) return false;
    if (type != 3 && type != 4) continue;  // the fields read here are SHORT or LONG
    const uint32_t size = type == 3 ? 2 : 4;
    uint32_t at = static_cast<uint32_t>(e + 8);
    // Values of at most 4 bytes sit in the entry itself at e + 8; larger ones sit at the offset
    // stored there. At most 100000 values are read.
    if (uint64_t{n} * size > 4 && !r.U32(e + 8, at)) return false;
    std::vector<uint32_t> values;
    for (uint32_t k = 0; k < n && k < 100000; ++k) {
      uint32_t v = 0;
      uint16_t s = 0;
      if (size == 2 ? !r.U16(at + uint64_t{k} * 2, s) : !r.U32(at + uint64_t{k} * 4, v)) return false;
      values.push_back(size == 2 ? s : v);
    }
    // Every field but the strip offsets and byte counts keeps only its first value.
    if (values.empty()) continue;
    switch (tag) {
      case 256: out.Width = values[0]; break;
      case 257: out.Height = values[0]; break;
      case 259: out.Compression = values[0]; break;
      case 262: out.Photometric = values[0]; break;
      case 266: out.FillOrder = values[0]; break;
      case 273: offsets = values; break;
      case 278: out.RowsPerStrip = values[0]; break;
      case 279: counts = values; break;
      case 292: out.T4Options = values[0]; break;
    }
  }
  if (offsets.size() != counts.size() || offsets.empty()) return false;
  // No rows-per-strip, or one beyond the height, means a single strip holding every row.
  if (out.RowsPerStrip == 0 || out.RowsPerStrip > out.Height) out.RowsPerStrip = out.Height;
  for (size_t i = 0; i < offsets.size(); ++i) {
    // Each strip must lie within the file before it is copied.
    if (!r.Has(offsets[i], counts[i])) return false;
    out.Strips.emplace_back(f.begin() + offsets[i], f.begin() + offsets[i] + counts[i]);
  }
  return true;
}

// Rows are joined unchanged, padding bits included, to make an uncompressed strip.
Bytes PackedStrip(const TBilevel& img) {
  Bytes out;
  for (const Bytes& r : img.Rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// A scanned-page-like picture made by ImageMagick (text and a rule), or nothing when it
// cannot be made.
bool MakePage(const TTempDir& dir, TBilevel& img) {
  const std::string pbm = dir / "page.pbm";
  if (Tool("convert").empty()) return false;
  const TProcessResult made = RunProgram(
      {Tool("convert"), "-size", "1728x400", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "40",
       "-annotate", "+50+100", "Fax test: ITU-T T.4 / T.6", "-pointsize", "14", "-annotate",
       "+60+200", "The quick brown fox jumps over the lazy dog 0123456789", "-draw",
       "rectangle 40,300 1700,304", "-draw", "circle 1500,120 1560,150", "-monochrome", pbm});
  if (made.ExitCode != 0) return false;
  const Bytes f = ReadFileBytes(pbm);
  int width = 0, height = 0, used = 0;
  // A binary PBM is 'P4', the width, the height and one whitespace byte, followed by packed rows
  // with the first pixel most significant and 1 as black, which is the TBilevel form. %n records
  // where the height ends, so start skips exactly that one byte.
  if (std::sscanf(reinterpret_cast<const char*>(f.data()), "P4 %d %d%n", &width, &height, &used) != 2)
    return false;
  img.Width = width;
  const size_t rowBytes = img.RowBytes();
  const size_t start = static_cast<size_t>(used) + 1;
  // The file must hold all height rows of rowBytes each.
  if (f.size() < start + rowBytes * height) return false;
  for (int y = 0; y < height; ++y)
    img.Rows.emplace_back(f.begin() + start + y * rowBytes, f.begin() + start + (y + 1) * rowBytes);
  return true;
}

std::vector<std::pair<std::string, TBilevel>> InteropPictures(const TTempDir& dir) {
  std::vector<std::pair<std::string, TBilevel>> pictures;
  TBilevel page;
  if (MakePage(dir, page)) pictures.emplace_back("ImageMagick page", page);
  // Seeded with width + 17, so these are not the round-trip test's pictures.
  for (int32_t width : {1, 7, 1728, 2481}) {
    TBilevel p = Picture(width, 50, static_cast<uint32_t>(width) + 17);
    ClearPadding(p);
    // libtiff's one-dimensional decoders keep at most the width rounded up to 32 runs per
    // row, so a row that starts black and changes at every pixel (a white run of 0 and then
    // width runs) is beyond them when the width is a multiple of 32. Such rows start white
    // here; the round-trip tests cover them.
    for (Bytes& row : p.Rows) {
      // The first count includes the white run of 0 before a black start. 1728 is a multiple of
      // 32, so a row that changes at every pixel from black has 2 + 1727 = 1729 runs. Clearing
      // pixel 0 merges it into the white run after it. For width 2481 the limit is 2496, above any
      // row's 2482.
      int32_t runs = Pixel(row, 0) ? 2 : 1;
      for (int32_t x = 1; x < width; ++x) runs += Pixel(row, x) != Pixel(row, x - 1);
      if (runs > (width + 31) / 32 * 32) row[0] &= 0x7F;
    }
    pictures.emplace_back("picture of width " + std::to_string(width), p);
  }
  return pictures;
}

TEST(FaxInterop, LibtiffEncodesWeDecode) {
  if (!HaveTiffTools()) GTEST_SKIP() << "tiffcp not installed";
  TTempDir dir;
  // Each set of options is decoded according to the compression, T.4 options and fill order that
  // the written file declares, not according to the option names.
  const std::vector<std::vector<std::string>> options = {
      {"-c", "g3"}, {"-c", "g3:2d"}, {"-c", "g3:2d:fill"}, {"-c", "g3:1d:fill"},
      {"-c", "g4"}, {"-c", "packbits"}, {"-c", "g3:2d", "-f", "lsb2msb"},
      {"-c", "g4", "-f", "lsb2msb"}};
  for (const auto& [name, img] : InteropPictures(dir)) {
    const int32_t height = static_cast<int32_t>(img.Rows.size());
    WriteFileBytes(dir / "in.tif", MakeTiff(img.Width, height, 1, PackedStrip(img)));
    for (const auto& opt : options) {
      std::vector<std::string> argv = {Tool("tiffcp")};
      argv.insert(argv.end(), opt.begin(), opt.end());
      const std::string what = name + " tiffcp " + opt[1] + (opt.size() > 2 ? " " + opt[3] : "");
      // -r 16 asks for 16 rows per strip, and each strip is decoded on its own from a fresh
      // reference.
      argv.insert(argv.end(), {"-r", "16", dir / "in.tif", dir / "out.tif"});
      ASSERT_EQ(0, RunProgram(argv).ExitCode) << what;
      TTiffStrips t;
      ASSERT_TRUE(ReadTiffStrips(ReadFileBytes(dir / "out.tif"), t)) << what;
      ASSERT_EQ(0u, t.Photometric) << what;
      TBilevel got;
      got.Width = img.Width;
      for (size_t s = 0; s < t.Strips.size(); ++s) {
        // The last strip holds the rows left over: for 50 rows, strip 3 gets min(16, 50 - 48) = 2.
        const int32_t rows = static_cast<int32_t>(
            std::min<uint32_t>(t.RowsPerStrip, t.Height - static_cast<uint32_t>(s) * t.RowsPerStrip));
        const Bytes& strip = t.Strips[s];
        if (t.Compression == 32773) {
          int64_t pos = 0;
          for (int32_t y = 0; y < rows; ++y) {
            Bytes row(img.RowBytes());
            // Each call fills exactly one row and returns the bytes it used, which advance pos; a
            // negative result means the strip ran short.
            const int64_t used = PackBitsDecode(strip.data() + pos, static_cast<int64_t>(strip.size()) - pos,
                                                row.data(), static_cast<int64_t>(row.size()));
            ASSERT_GE(used, 0) << what;
            pos += used;
            got.Rows.push_back(row);
          }
          continue;
        }
        // Compression 4 is T.6. For compression 3, bit 0 of the T.4 options selects 2-D, and bit 2
        // (value 4) is passed on as byteAlignedEol.
        const TKind kind = t.Compression == 4 ? kT6 : (t.T4Options & 1) ? kT42D : kT41D;
        ASSERT_TRUE(t.Compression == 3 || t.Compression == 4) << what;
        const TBilevel part = Decode(kind, strip, img.Width, rows, static_cast<int>(t.FillOrder),
                                     (t.T4Options & 4) != 0);
        got.Rows.insert(got.Rows.end(), part.Rows.begin(), part.Rows.end());
      }
      ClearPadding(got);
      ExpectSameRows(img, got, what);
    }
  }
}

TEST(FaxInterop, WeEncodeLibtiffDecodes) {
  if (!HaveTiffTools()) GTEST_SKIP() << "tiffcp not installed";
  TTempDir dir;
  struct Target {
    const char* name;
    uint16_t compression;
    uint32_t t4Options;
  } targets[] = {{"MH", 2, 0}, {"T.4 1-D", 3, 0}, {"T.4 2-D", 3, 1}, {"T.6", 4, 0},
                 {"PackBits", 32773, 0}};
  for (const auto& [name, img] : InteropPictures(dir)) {
    const int32_t height = static_cast<int32_t>(img.Rows.size());
    for (const Target& t : targets) {
      Bytes strip;
      switch (t.compression) {
        // Each MH row is byte-padded by FaxEncodeMH. The T.4 and T.6 strips end with the closing
        // codes that Encode writes.
        case 2: strip = Encode(kMH, img); break;
        case 3: strip = Encode(t.t4Options ? kT42D : kT41D, img); break;
        case 4: strip = Encode(kT6, img); break;
        default:
          // Rows are packed one at a time into the strip, so no packed run crosses a row.
          for (const Bytes& r : img.Rows)
            PackBitsEncodeRow(r.data(), static_cast<int64_t>(r.size()), strip);
      }
      const std::string what = name + " " + t.name;
      WriteFileBytes(dir / "ours.tif", MakeTiff(img.Width, height, t.compression, strip, t.t4Options));
      // tiffinfo must exit with status 0 and print nothing on its error stream.
      const TProcessResult info = RunProgram({Tool("tiffinfo"), "-D", dir / "ours.tif"});
      EXPECT_EQ(0, info.ExitCode) << what;
      EXPECT_EQ("", info.Err) << what;
      ASSERT_EQ(0, RunProgram({Tool("tiffcp"), "-c", "none", dir / "ours.tif", dir / "plain.tif"}).ExitCode)
          << what;
      TTiffStrips plain;
      ASSERT_TRUE(ReadTiffStrips(ReadFileBytes(dir / "plain.tif"), plain)) << what;
      TBilevel got;
      got.Width = img.Width;
      Bytes all;
      for (const Bytes& s : plain.Strips) all.insert(all.end(), s.begin(), s.end());
      // The decompressed strips must hold exactly height rows of RowBytes each.
      ASSERT_EQ(img.RowBytes() * height, all.size()) << what;
      for (int32_t y = 0; y < height; ++y)
        got.Rows.emplace_back(all.begin() + y * img.RowBytes(), all.begin() + (y + 1) * img.RowBytes());
      ClearPadding(got);
      ExpectSameRows(img, got, what);
    }
  }
}
// The fax TIFFs of the shared corpus (libtiff's and Pillow's test pictures, written by other
// fax software) decode to the rows libtiff decodes. Both sides are compared as coded bits
// (a black run is 1 bits), whatever the photometric.
TEST(FaxInterop, CorpusFaxFilesDecodeAsLibtiffDoes) {
  if (!HaveTiffTools()) GTEST_SKIP() << "tiffcp not installed";
  const std::string folder = std::string(PV_CORPUS_DIR) + "/tiff/";
  TTempDir dir;
  int decoded = 0;
  for (const char* name : {"ltpic_fax2d.tif", "ltpic_g3test.tif", "pil_g4-fillorder-test.tif",
                           "pil_hopper_g4.tif"}) {
    const Bytes file = ReadFileBytes(folder + name);
    // A missing corpus file is skipped; the test skips as a whole only when none is found.
    if (file.empty()) continue;
    TTiffStrips t;
    ASSERT_TRUE(ReadTiffStrips(file, t)) << name;
    ASSERT_TRUE(t.Compression >= 2 && t.Compression <= 4) << name;
    // msb2lsb asks for fill order 1, so the uncompressed rows come back with the first pixel most
    // significant.
    ASSERT_EQ(0, RunProgram({Tool("tiffcp"), "-c", "none", "-f", "msb2lsb", folder + name,
                             dir / "plain.tif"}).ExitCode)
        << name;
    TTiffStrips plain;
    ASSERT_TRUE(ReadTiffStrips(ReadFileBytes(dir / "plain.tif"), plain)) << name;
    TBilevel want;
    want.Width = static_cast<int32_t>(t.Width);
    Bytes all;
    for (const Bytes& s : plain.Strips) all.insert(all.end(), s.begin(), s.end());
    ASSERT_EQ(want.RowBytes() * t.Height, all.size()) << name;
    for (uint32_t y = 0; y < t.Height; ++y) {
      want.Rows.emplace_back(all.begin() + y * want.RowBytes(), all.begin() + (y + 1) * want.RowBytes());
    }
    ClearPadding(want);
    TBilevel got;
    got.Width = want.Width;
    for (size_t s = 0; s < t.Strips.size(); ++s) {
      const int32_t rows = static_cast<int32_t>(
          std::min<uint32_t>(t.RowsPerStrip, t.Height - static_cast<uint32_t>(s) * t.RowsPerStrip));
      // Compression 2 is decoded as MH, 4 as T.6, and 3 as T.4 1-D or 2-D according to bit 0 of
      // its options.
      const TKind kind = t.Compression == 2   ? kMH
                         : t.Compression == 4 ? kT6
                         : (t.T4Options & 1)  ? kT42D
                                              : kT41D;
      const TBilevel part = Decode(kind, t.Strips[s], want.Width, rows,
                                   static_cast<int>(t.FillOrder), (t.T4Options & 4) != 0);
      got.Rows.insert(got.Rows.end(), part.Rows.begin(), part.Rows.end());
    }
    ClearPadding(got);
    ExpectSameRows(want, got, name);
    ++decoded;
  }
  // Reached only after every file that was found has been compared.
  if (decoded == 0) GTEST_SKIP() << "corpus not present";
}
}  // namespace
