// Samples narrower than a byte, widened to 8 bits.
#pragma once
#include <cstdint>

// A sample of `bits` bits (1..8) as an 8-bit one, widened by repeating its bits: 0 stays 0
// and the largest value becomes 255 (31 of 5 bits -> 255, 15 of 4 bits -> 255), the way
// every common decoder shows such samples. Bits above `bits` in v are ignored.
constexpr uint8_t PvWiden(uint32_t v, int bits) {
  if (bits <= 0) return 0;
  if (bits < 32) v &= (1u << bits) - 1;
  if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
  uint32_t out = 0;
  int have = 0;
  for (; have < 8; have += bits) out = (out << bits) | v;
  return static_cast<uint8_t>(out >> (have - 8));
}
static_assert(PvWiden(31, 5) == 255 && PvWiden(16, 5) == 132 && PvWiden(15, 4) == 255 &&
              PvWiden(1, 2) == 85 && PvWiden(1, 1) == 255 && PvWiden(5, 3) == 182 &&
              PvWiden(63, 6) == 255 && PvWiden(0, 6) == 0 && PvWiden(0xFABC, 12) == 0xAB);
