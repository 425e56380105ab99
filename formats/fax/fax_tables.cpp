/*
 * Builds, at compile time, the per-colour run-code tables, the mode-code table and the two
 * decoding lookups that fax_tables.h declares. Each colour's 128-entry table is put together from
 * its own terminating and make-up codes, the extended make-up codes both colours share and a fixed
 * EOL family, in the entry order the header lays out. That order is what lets the encoder index a
 * table with FaxTermEntry and FaxMakeUpEntry. The lookups are derived from those tables, so a code
 * word changed in a table changes its decoding too. All of it is constexpr data, with nothing to
 * set up or free at run time.
 */
#include "formats/fax/fax_tables.h"

#include <array>

namespace {
// Entry 104 of both colours. Its run, kFaxRunEol, is what FaxLookupRun reports when it counts
// exactly eleven leading zeros.
constexpr TFaxCode kEol{12, 1, kFaxRunEol};
// Entries 105 to 107: a one after 8, 9 or 10 zeros. FaxLookupRun maps those zero counts to these
// entries, which carry kFaxRunSkip instead of a run length.
constexpr TFaxCode kPrefix9{9, 1, kFaxRunSkip};
constexpr TFaxCode kPrefix10{10, 1, kFaxRunSkip};
constexpr TFaxCode kPrefix11{11, 1, kFaxRunSkip};
// EOL after extra zero bits: the same value in a longer code.
constexpr TFaxCode ExtEol(int extraZeros) {
  // Entries 108 to 127, for extraZeros 1 to 20. The code value stays 1 and only the length grows,
  // so ExtEol(20) is 32 bits, the longest code in either table. FaxLookupRun reaches entry 108 +
  // extraZeros - 1 from 11 + extraZeros leading zeros.
  return TFaxCode{static_cast<uint8_t>(12 + extraZeros), 1, kFaxRunEol};
}
// White terminating codes (runs 0..63) and make-up codes (64..1728).
constexpr TFaxCode kWhiteOwn[] = {
    {8, 0b00110101, 0}, {6, 0b000111, 1}, {4, 0b0111, 2}, {4, 0b1000, 3},
    {4, 0b1011, 4}, {4, 0b1100, 5}, {4, 0b1110, 6}, {4, 0b1111, 7},
    {5, 0b10011, 8}, {5, 0b10100, 9}, {5, 0b00111, 10}, {5, 0b01000, 11},
    {6, 0b001000, 12}, {6, 0b000011, 13}, {6, 0b110100, 14}, {6, 0b110101, 15},
    {6, 0b101010, 16}, {6, 0b101011, 17}, {7, 0b0100111, 18}, {7, 0b0001100, 19},
    {7, 0b0001000, 20}, {7, 0b0010111, 21}, {7, 0b0000011, 22}, {7, 0b0000100, 23},
    {7, 0b0101000, 24}, {7, 0b0101011, 25}, {7, 0b0010011, 26}, {7, 0b0100100, 27},
    {7, 0b0011000, 28}, {8, 0b00000010, 29}, {8, 0b00000011, 30}, {8, 0b00011010, 31},
    {8, 0b00011011, 32}, {8, 0b00010010, 33}, {8, 0b00010011, 34}, {8, 0b00010100, 35},
    {8, 0b00010101, 36}, {8, 0b00010110, 37}, {8, 0b00010111, 38}, {8, 0b00101000, 39},
    {8, 0b00101001, 40}, {8, 0b00101010, 41}, {8, 0b00101011, 42}, {8, 0b00101100, 43},
    {8, 0b00101101, 44}, {8, 0b00000100, 45}, {8, 0b00000101, 46}, {8, 0b00001010, 47},
    {8, 0b00001011, 48}, {8, 0b01010010, 49}, {8, 0b01010011, 50}, {8, 0b01010100, 51},
    {8, 0b01010101, 52}, {8, 0b00100100, 53}, {8, 0b00100101, 54}, {8, 0b01011000, 55},
    {8, 0b01011001, 56}, {8, 0b01011010, 57}, {8, 0b01011011, 58}, {8, 0b01001010, 59},
    {8, 0b01001011, 60}, {8, 0b00110010, 61}, {8, 0b00110011, 62}, {8, 0b00110100, 63},
    {5, 0b11011, 64}, {5, 0b10010, 128}, {6, 0b010111, 192}, {7, 0b0110111, 256},
    {8, 0b00110110, 320}, {8, 0b00110111, 384}, {8, 0b01100100, 448}, {8, 0b01100101, 512},
    {8, 0b01101000, 576}, {8, 0b01100111, 640}, {9, 0b011001100, 704}, {9, 0b011001101, 768},
    {9, 0b011010010, 832}, {9, 0b011010011, 896}, {9, 0b011010100, 960}, {9, 0b011010101, 1024},
    {9, 0b011010110, 1088}, {9, 0b011010111, 1152}, {9, 0b011011000, 1216}, {9, 0b011011001, 1280},
    {9, 0b011011010, 1344}, {9, 0b011011011, 1408}, {9, 0b010011000, 1472}, {9, 0b010011001, 1536},
    {9, 0b010011010, 1600}, {6, 0b011000, 1664}, {9, 0b010011011, 1728},
};

// Black terminating codes and make-up codes.
constexpr TFaxCode kBlackOwn[] = {
    {10, 0b0000110111, 0}, {3, 0b010, 1}, {2, 0b11, 2}, {2, 0b10, 3},
    {3, 0b011, 4}, {4, 0b0011, 5}, {4, 0b0010, 6}, {5, 0b00011, 7},
    {6, 0b000101, 8}, {6, 0b000100, 9}, {7, 0b0000100, 10}, {7, 0b0000101, 11},
    {7, 0b0000111, 12}, {8, 0b00000100, 13}, {8, 0b00000111, 14}, {9, 0b000011000, 15},
    {10, 0b0000010111, 16}, {10, 0b0000011000, 17}, {10, 0b0000001000, 18}, {11, 0b00001100111, 19},
    {11, 0b00001101000, 20}, {11, 0b00001101100, 21}, {11, 0b00000110111, 22}, {11, 0b00000101000, 23},
    {11, 0b00000010111, 24}, {11, 0b00000011000, 25}, {12, 0b000011001010, 26}, {12, 0b000011001011, 27},
    {12, 0b000011001100, 28}, {12, 0b000011001101, 29}, {12, 0b000001101000, 30}, {12, 0b000001101001, 31},
    {12, 0b000001101010, 32}, {12, 0b000001101011, 33}, {12, 0b000011010010, 34}, {12, 0b000011010011, 35},
    {12, 0b000011010100, 36}, {12, 0b000011010101, 37}, {12, 0b000011010110, 38}, {12, 0b000011010111, 39},
    {12, 0b000001101100, 40}, {12, 0b000001101101, 41}, {12, 0b000011011010, 42}, {12, 0b000011011011, 43},
    {12, 0b000001010100, 44}, {12, 0b000001010101, 45}, {12, 0b000001010110, 46}, {12, 0b000001010111, 47},
    {12, 0b000001100100, 48}, {12, 0b000001100101, 49}, {12, 0b000001010010, 50}, {12, 0b000001010011, 51},
    {12, 0b000000100100, 52}, {12, 0b000000110111, 53}, {12, 0b000000111000, 54}, {12, 0b000000100111, 55},
    {12, 0b000000101000, 56}, {12, 0b000001011000, 57}, {12, 0b000001011001, 58}, {12, 0b000000101011, 59},
    {12, 0b000000101100, 60}, {12, 0b000001011010, 61}, {12, 0b000001100110, 62}, {12, 0b000001100111, 63},
    {10, 0b0000001111, 64}, {12, 0b000011001000, 128}, {12, 0b000011001001, 192}, {12, 0b000001011011, 256},
    {12, 0b000000110011, 320}, {12, 0b000000110100, 384}, {12, 0b000000110101, 448}, {13, 0b0000001101100, 512},
    {13, 0b0000001101101, 576}, {13, 0b0000001001010, 640}, {13, 0b0000001001011, 704}, {13, 0b0000001001100, 768},
    {13, 0b0000001001101, 832}, {13, 0b0000001110010, 896}, {13, 0b0000001110011, 960}, {13, 0b0000001110100, 1024},
    {13, 0b0000001110101, 1088}, {13, 0b0000001110110, 1152}, {13, 0b0000001110111, 1216}, {13, 0b0000001010010, 1280},
    {13, 0b0000001010011, 1344}, {13, 0b0000001010100, 1408}, {13, 0b0000001010101, 1472}, {13, 0b0000001011010, 1536},
    {13, 0b0000001011011, 1600}, {13, 0b0000001100100, 1664}, {13, 0b0000001100101, 1728},
};

// Extended make-up codes (1792..2560), the same for both colours.
constexpr TFaxCode kSharedMakeUp[] = {
    {11, 0b00000001000, 1792}, {11, 0b00000001100, 1856}, {11, 0b00000001101, 1920}, {12, 0b000000010010, 1984},
    {12, 0b000000010011, 2048}, {12, 0b000000010100, 2112}, {12, 0b000000010101, 2176}, {12, 0b000000010110, 2240},
    {12, 0b000000010111, 2304}, {12, 0b000000011100, 2368}, {12, 0b000000011101, 2432}, {12, 0b000000011110, 2496},
    {12, 0b000000011111, 2560},
};

// A colour's table: its own codes, the shared make-up codes, EOL, the skipped prefixes and
// the EOLs after extra zeros.
constexpr std::array<TFaxCode, kFaxCodeCount> Assemble(const TFaxCode (&own)[91]) {
  // Every one of the 128 slots is overwritten below: 91 own codes (64 terminating and 27 make-up
  // up to 1728), 13 shared make-up codes, EOL, three prefixes and 20 extended EOLs.
  std::array<TFaxCode, kFaxCodeCount> t{};
  int e = 0;
  for (const TFaxCode& c : own) t[e++] = c;
  // e is 91 here, so the shared 1792 code lands at entry 91, which is FaxMakeUpEntry(1792) = 63 +
  // 28. The order of these appends is the entry layout the header documents.
  for (const TFaxCode& c : kSharedMakeUp) t[e++] = c;
  t[e++] = kEol;
  t[e++] = kPrefix9;
  t[e++] = kPrefix10;
  t[e++] = kPrefix11;
  // e ends at 128, which is kFaxCodeCount.
  for (int extra = 1; extra <= 20; ++extra) t[e++] = ExtEol(extra);
  return t;
}
}  // namespace

// Assemble takes an array of exactly 91 entries, so a colour table of any other size fails to
// compile.
constexpr std::array<TFaxCode, kFaxCodeCount> kFaxWhiteCodes = Assemble(kWhiteOwn);
constexpr std::array<TFaxCode, kFaxCodeCount> kFaxBlackCodes = Assemble(kBlackOwn);

// Indexed by TFaxMode, so the rows must stay in enum order. The encoder writes fmV0 + (a1 - b1)
// directly: a1 - b1 = -2 picks index 4, fmVL2. The mode lookup returns these indices as modes.
// Index 0 holds the twelve zeros that fmInvalid stands for.
constexpr TFaxModeCode kFaxModeCodes[fmModeCount] = {
    {12, 0b000000000000}, {4, 0b0001},    {3, 0b001},        {7, 0b0000010}, {6, 0b000010},
    {3, 0b010},           {1, 0b1},       {3, 0b011},        {6, 0b000011},  {7, 0b0000011},
    {10, 0b0000001111},   {12, 0b000000001111}, {12, 0b000000000001},
};

namespace {
// Both lookups are filled at compile time: constant data, nothing to build or free.
constexpr TFaxRunLookup BuildRunLookup() {
  TFaxRunLookup lookup{};
  for (int colour = 0; colour < 2; ++colour) {
    const auto& codes = colour ? kFaxBlackCodes : kFaxWhiteCodes;
    // Only entries 0..103, the codes with at most seven leading zeros, none longer than 13 bits.
    // The EOL family and the prefixes are resolved by FaxLookupRun counting zeros and are never
    // read from this lookup.
    for (int e = 0; e <= 103; ++e) {
      const TFaxCode& c = codes[e];
      // Each code fills every 13-bit slot that begins with it, with the spare bits below it taking
      // all 2^spare values. White run 2, code 0111 of length 4, gets 2^9 = 512 slots. Slots no
      // code reaches stay 0, which FaxLookupRun passes on as its no-match result.
      const int spare = kFaxLookupBits - c.Len;
      const uint32_t first = c.Code << spare;
      for (uint32_t i = 0; i < (1u << spare); ++i)
        lookup.Slot[colour][first | i] = static_cast<uint16_t>((c.Len << 8) | e);
    }
  }
  return lookup;
}

constexpr TFaxModeLookup BuildModeLookup() {
  TFaxModeLookup lookup{};
  // Only the modes of at most 7 bits, fmPass to fmVR3, go in. FaxLookupMode reads this table only
  // when the first six bits are not all zero, and it matches EOL and the uncompressed-mode codes
  // by comparing whole code words.
  for (int m = fmPass; m <= fmVR3; ++m) {
    const TFaxModeCode& c = kFaxModeCodes[m];
    // V0, code 1 of length 1, has six spare bits and so fills slots 64..127. Pass mode, 0001, has
    // three and fills slots 8..15.
    const int spare = 7 - c.Len;
    for (uint32_t i = 0; i < (1u << spare); ++i)
      lookup.Slot[(c.Code << spare) | i] = static_cast<uint16_t>((c.Len << 8) | m);
  }
  return lookup;
}
}  // namespace

// Both are filled during compilation and are read-only data at run time.
constexpr TFaxRunLookup kFaxRunLookup = BuildRunLookup();
constexpr TFaxModeLookup kFaxModeLookup = BuildModeLookup();
