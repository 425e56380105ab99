// ITU-T T.4 code words shared by the fax decoders and encoders.
//
// Run-length codes, one table of 128 entries per colour:
//   0..63     terminating codes (run 0..63)
//   64..103   make-up codes, entry 63 + run / 64 (runs 64..2560; 1792 and up are the
//             extended make-up codes that both colours share)
//   104       EOL (000000000001), run kFaxRunEol
//   105..107  000000001, 0000000001, 00000000001: skipped, run kFaxRunSkip
//   108..127  EOL preceded by 1 to 20 extra zero bits (13 to 32 bits), run kFaxRunEol
#pragma once
#include <array>
#include <bit>
#include <cstdint>

struct TFaxCode {
  uint8_t Len;    // bits
  uint32_t Code;  // the code word in the low Len bits, first bit most significant
  int16_t Run;    // run length, kFaxRunEol or kFaxRunSkip
};

constexpr int kFaxCodeCount = 128;
constexpr int kFaxEntryEol = 104;
constexpr int kFaxMaxRun = 2560;  // longest single make-up code
constexpr int16_t kFaxRunEol = -3;
constexpr int16_t kFaxRunSkip = -1;

extern const std::array<TFaxCode, kFaxCodeCount> kFaxWhiteCodes;
extern const std::array<TFaxCode, kFaxCodeCount> kFaxBlackCodes;

// Table entry of the terminating or make-up code for a run (0..63 or a multiple of 64 up to
// 2560).
inline int FaxTermEntry(int run) { return run; }
inline int FaxMakeUpEntry(int run) { return 63 + run / 64; }

// Two-dimensional coding modes, numbered as the decoder's mode table.
enum TFaxMode : uint8_t {
  fmInvalid = 0,  // twelve zeros, or a pattern that matches no mode code
  fmPass = 1,
  fmHorizontal = 2,
  fmVL3 = 3,
  fmVL2 = 4,
  fmVL1 = 5,
  fmV0 = 6,
  fmVR1 = 7,
  fmVR2 = 8,
  fmVR3 = 9,
  fmUncompressed2D = 10,  // 0000001111
  fmUncompressed1D = 11,  // 000000001111
  fmEol = 12,
  fmModeCount = 13,
};

struct TFaxModeCode {
  uint8_t Len;
  uint16_t Code;
};
extern const TFaxModeCode kFaxModeCodes[fmModeCount];

// a1 - b1 of a vertical mode (fmVL3..fmVR3).
inline int FaxVerticalOffset(int mode) { return mode - fmV0; }

// Decoding lookups. Run codes with at most 7 leading zeros are at most 13 bits long: one
// table per colour indexed by the first 13 bits resolves them; longer runs of zeros are the
// EOL family and the skipped prefixes, told apart by counting the zeros. Mode codes other
// than the uncompressed-mode entries and EOL are at most 7 bits long.
constexpr int kFaxLookupBits = 13;
struct TFaxRunLookup {
  uint16_t Slot[2][1u << kFaxLookupBits];  // (length << 8) | entry, by colour (1 = black)
};
struct TFaxModeLookup {
  uint16_t Slot[128];  // (length << 8) | mode, by the first 7 bits
};
extern const TFaxRunLookup kFaxRunLookup;
extern const TFaxModeLookup kFaxModeLookup;

// The run code at the start of a 32-bit window (first bit most significant): the matching
// table entry in the low 8 bits and the code length above, or 0 when no code matches.
inline uint32_t FaxLookupRun(bool black, uint32_t window) {
  const int zeros = std::countl_zero(window);
  if (zeros <= 7) return kFaxRunLookup.Slot[black ? 1 : 0][window >> (32 - kFaxLookupBits)];
  if (zeros == 32) return 0;
  const uint32_t len = static_cast<uint32_t>(zeros) + 1;
  uint32_t entry;
  if (zeros <= 10) entry = 105 + (zeros - 8);  // skipped prefixes
  else if (zeros == 11) entry = kFaxEntryEol;
  else entry = 108 + (zeros - 12);  // EOL after extra zeros
  return (len << 8) | entry;
}

// The mode code at the start of a window: mode in the low 8 bits, length above; a pattern
// that matches none gives fmInvalid with length 12.
inline uint32_t FaxLookupMode(uint32_t window) {
  if ((window >> 26) != 0) return kFaxModeLookup.Slot[window >> 25];
  const uint32_t first12 = window >> 20;
  if (first12 == kFaxModeCodes[fmEol].Code) return (12u << 8) | fmEol;
  if (first12 == kFaxModeCodes[fmUncompressed1D].Code) return (12u << 8) | fmUncompressed1D;
  if ((window >> 22) == kFaxModeCodes[fmUncompressed2D].Code) return (10u << 8) | fmUncompressed2D;
  return (12u << 8) | fmInvalid;
}
