/*
 * Tests the GIF and TIFF LZW coders in three ways: round trips, hand-packed code streams checked
 * pixel by pixel, and comparison of strips with libtiff's tiffcp. GIF data goes through Decode.
 * Decode puts the data in a memory stream after a padding prefix and before one trailing byte, so
 * a test can see where the decoder stopped and whether it rejected the data. TIFF strips go
 * through TiffCompress and TiffDecompress. These drive the per-strip state pointer as a caller
 * must: repeated calls, then a nullptr call that must leave the state null. The last test checks
 * that PvInstallLzwCoders fills the four global hooks.
 */
#include "formats/lzw/lzw.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "imageio/stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Test images: noise over few colours (many short strings), long runs (long strings, table
// full quickly), and a smooth ramp.
Bytes MakeIndices(int width, int height, int bits, int kind, unsigned seed = 1) {
  // The pixel at (x, y) is stored at y * width + x. Kind 0 is seeded noise, kind 1 is blocks 37
  // pixels wide and 5 rows tall, and kind 2 is a diagonal ramp, all reduced modulo 1 << bits so
  // each value is a valid index at that depth.
  Bytes v(static_cast<size_t>(width) * height);
  std::mt19937 rng(seed);
  const int colours = 1 << bits;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t& p = v[static_cast<size_t>(y) * width + x];
      if (kind == 0) p = static_cast<uint8_t>(rng() % colours);
      else if (kind == 1) p = static_cast<uint8_t>(((x / 37) + (y / 5)) % colours);
      else p = static_cast<uint8_t>((x + 3 * y) % colours);
    }
  return v;
}

// Builds GIF image data by hand: codes with explicit widths, least significant bit first,
// then cut into sub-blocks of `block` bytes and closed by a zero length.
Bytes GifData(int codeSize, const std::vector<std::pair<int, int>>& codes, int block = 255) {
  // Each code is ORed in above the bits already held, and whole bytes leave from the bottom, which
  // gives least-significant-bit-first order. For example, Clear 4 and then literal 1, both 3 bits
  // wide, make acc = 4 | (1 << 3) = 12 with 6 bits pending, flushed as the single byte 12.
  Bytes packed;
  uint32_t acc = 0;
  int bits = 0;
  for (auto [code, width] : codes) {
    acc |= static_cast<uint32_t>(code) << bits;
    bits += width;
    while (bits >= 8) {
      packed.push_back(acc & 0xFF);
      acc >>= 8;
      bits -= 8;
    }
  }
  // A partial final byte is kept with its unused high bits zero.
  if (bits > 0) packed.push_back(acc & 0xFF);
  Bytes out{static_cast<uint8_t>(codeSize)};
  // Each sub-block is a length byte followed by at most `block` bytes; with the default block, 600
  // packed bytes give lengths 255, 255 and 90.
  for (size_t i = 0; i < packed.size(); i += block) {
    size_t n = std::min<size_t>(block, packed.size() - i);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), packed.begin() + i, packed.begin() + i + n);
  }
  out.push_back(0);
  return out;
}

struct TDecodeResult {
  bool Accepted;      // the stream moved
  int64_t EndPos;     // where the stream was left
  Bytes Pixels;
};

// The prefix of 0x55 bytes and the seek past it check that the decoder starts at the current
// position. Because a rejected stream must be set back, Accepted is just whether Position moved
// from the prefix length.
TDecodeResult Decode(const Bytes& data, int width, int height, bool interlaced, uint8_t fill = 0xEE,
                     size_t prefix = 0) {
  Bytes withPrefix(prefix, 0x55);
  withPrefix.insert(withPrefix.end(), data.begin(), data.end());
  withPrefix.push_back(0x3B);  // something after the data
  TMemoryStream s(withPrefix.data(), withPrefix.size());
  s.Seek(static_cast<int64_t>(prefix));
  TDecodeResult r;
  // Every pixel starts at fill, so a test can tell which pixels the data did not reach.
  r.Pixels.assign(static_cast<size_t>(width) * height, fill);
  GifLzwDecompress(s, height, width, r.Pixels.data(), interlaced);
  r.EndPos = s.Position();
  r.Accepted = r.EndPos != static_cast<int64_t>(prefix);
  return r;
}

Bytes Compress(const Bytes& pixels, int width, int height, int bits, bool interlaced) {
  TMemoryStream s;
  GifLzwCompress(s, height, width, bits, pixels.data(), interlaced);
  return s.Data();
}

}  // namespace

// Seven sizes, eight depths, three image kinds and both row orders make 336 round trips, including
// 1-bit images whose code size byte is still 2.
TEST(GifLzw, RoundTripSizesDepthsAndInterlace) {
  const std::pair<int, int> sizes[] = {{1, 1}, {1, 9}, {2, 3}, {7, 1}, {9, 9}, {113, 157}, {640, 480}};
  for (auto [w, h] : sizes)
    for (int bits = 1; bits <= 8; ++bits)
      for (int kind = 0; kind < 3; ++kind)
        for (bool interlaced : {false, true}) {
          Bytes px = MakeIndices(w, h, bits, kind, static_cast<unsigned>(w * 31 + bits));
          Bytes data = Compress(px, w, h, bits, interlaced);
          TDecodeResult r = Decode(data, w, h, interlaced);
          ASSERT_TRUE(r.Accepted);
          EXPECT_EQ(r.EndPos, static_cast<int64_t>(data.size())) << "stream ends after the terminator";
          ASSERT_EQ(r.Pixels, px) << w << "x" << h << " bits " << bits << " kind " << kind
                                  << (interlaced ? " interlaced" : "");
        }
}

TEST(GifLzw, CompressedLayout) {
  // A 1-bit image: code size byte 2, first code is Clear (4) in 3 bits.
  Bytes one = Compress(Bytes{0, 1, 1, 0}, 2, 2, 1, false);
  // Byte 0 is the code size, byte 1 is the first sub-block's length, and byte 2 is the first data
  // byte, whose low bits hold the first code because codes are packed least significant bit first.
  ASSERT_GE(one.size(), 3u);
  EXPECT_EQ(one[0], 2);
  EXPECT_EQ(one[2] & 7, 4);
  // Four bits per pixel: code size 4, Clear = 16 in 5 bits.
  Bytes four = Compress(MakeIndices(9, 9, 4, 0), 9, 9, 4, false);
  EXPECT_EQ(four[0], 4);
  EXPECT_EQ(four[2] & 31, 16);
  // Sub-blocks: 254 bytes each but the last, then a zero length, and nothing after.
  Bytes big = Compress(MakeIndices(300, 200, 8, 0), 300, 200, 8, false);
  // p starts after the code size byte and jumps by length + 1 per sub-block; only the block just
  // before the zero terminator may be shorter than 254.
  size_t p = 1, blocks = 0;
  while (big[p] != 0) {
    size_t n = big[p];
    p += n + 1;
    ++blocks;
    if (big[p] != 0) EXPECT_EQ(n, 254u) << "block " << blocks;
    else EXPECT_LE(n, 254u);
  }
  EXPECT_GT(blocks, 2u);
  // p now indexes the terminator, so p + 1 equal to the size means no byte follows it.
  EXPECT_EQ(p + 1, big.size());
}

TEST(GifLzw, InterlacedRowOrder) {
  // Rows compressed in four-pass order come out in that order when read back plainly.
  const int w = 3, h = 11;
  // Each row is filled with its own row number, so the first pixel of a stored row names the image
  // row it came from.
  Bytes px(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px[y * w + x] = static_cast<uint8_t>(y);
  TDecodeResult plain = Decode(Compress(px, w, h, 4, true), w, h, false);
  // Pass 1 takes every eighth row from 0, pass 2 every eighth from 4, pass 3 every fourth from 2,
  // and pass 4 the odd rows; for 11 rows that gives 0, 8, then 4, then 2, 6, 10, then the odd
  // rows.
  const int order[] = {0, 8, 4, 2, 6, 10, 1, 3, 5, 7, 9};
  for (int i = 0; i < h; ++i) EXPECT_EQ(plain.Pixels[i * w], order[i]) << "stored row " << i;
  // Height 1: everything lands in row 0; later pixels are dropped.
  Bytes three = {1, 2, 3, 3, 2, 1};
  // Six pixels are compressed as a 6x1 image but decoded into a 3x1 interlaced buffer, so the
  // decoder must stop writing once the only row is full.
  TDecodeResult r = Decode(Compress(three, 6, 1, 2, false), 3, 1, true);
  EXPECT_EQ(r.Pixels, (Bytes{1, 2, 3}));
}

TEST(GifLzw, HandBuiltStreams) {
  // Code size 2: Clear 4, End 5, first free 6, 3-bit codes until 8 entries.
  struct Case {
    // In "plain", reading 2 defines entry 6 as 1 2, and reading 6 outputs 1 2 and defines 7. The
    // next free code is then 8 = 1 << 3, so End is read 4 bits wide. In the KwKwK case, 6 is read
    // while it is being defined and decodes as 3 3: the previous string plus its own first byte.
    const char* name;
    int codeSize;
    std::vector<std::pair<int, int>> codes;
    bool accepted;
    Bytes pixels;  // expected (4 pixels, 0xEE = untouched)
  } cases[] = {
      {"plain", 2, {{4, 3}, {1, 3}, {2, 3}, {6, 3}, {5, 4}}, true, {1, 2, 1, 2}},
      {"first code not Clear", 2, {{1, 3}, {2, 3}, {6, 3}, {5, 4}}, true, {1, 2, 1, 2}},
      {"code being defined (KwKwK)", 2, {{4, 3}, {3, 3}, {6, 3}, {5, 3}}, true, {3, 3, 3, 0xEE}},
      {"code past the next free code", 2, {{4, 3}, {1, 3}, {7, 3}, {5, 3}}, false, {}},
      {"Clear then End with data left", 2, {{4, 3}, {1, 3}, {4, 3}, {5, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 3}}, false, {}},
      {"Clear then End at the end", 2, {{4, 3}, {5, 3}}, true, {0xEE, 0xEE, 0xEE, 0xEE}},
      {"code after Clear past the table reads as 0", 2, {{4, 3}, {7, 3}, {5, 3}}, true, {0, 0xEE, 0xEE, 0xEE}},
      {"data ends before End", 2, {{4, 3}, {1, 3}}, true, {1, 0xEE, 0xEE, 0xEE}},
      {"bytes after End are ignored", 2, {{4, 3}, {3, 3}, {5, 3}, {7, 3}, {7, 3}, {7, 3}}, true, {3, 0xEE, 0xEE, 0xEE}},
      {"code size 9", 9, {{512, 10}, {200, 10}, {100, 10}, {514, 10}, {513, 10}}, true, {200, 100, 200, 100}},
      {"code size 1", 1, {{2, 2}, {1, 2}, {3, 2}}, false, {}},
      {"code size 10", 10, {{1024, 11}, {1, 11}, {1025, 11}}, false, {}},
  };
  for (const Case& c : cases) {
    Bytes data = GifData(c.codeSize, c.codes);
    // Each stream is decoded into a 2x2 image behind a 5-byte prefix. An accepted stream must
    // therefore end at 5 plus its length, and a rejected one at 5.
    TDecodeResult r = Decode(data, 2, 2, false, 0xEE, 5);
    EXPECT_EQ(r.Accepted, c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(r.Pixels, c.pixels) << c.name;
      EXPECT_EQ(r.EndPos, 5 + static_cast<int64_t>(data.size())) << c.name;
    } else {
      EXPECT_EQ(r.EndPos, 5) << c.name << ": a rejected stream is set back";
    }
  }
}

TEST(GifLzw, TableFullRule) {
  // Code size 2. After Clear, a first literal, then 4090 codes each adding one entry
  // (codes 6..4095); the widths grow 3 -> 12 as the table fills.
  auto fill = [] {
    // Follows the decoder's width rule: the width grows once the next free code reaches 1 << width
    // and stops at 12. With code size 2 the width becomes 4 at entry 8, 5 at 16, and 12 at 2048,
    // and the loop ends at 4096 after 4090 codes.
    std::vector<std::pair<int, int>> codes{{4, 3}, {0, 3}};
    int nextFree = 6, width = 3;
    while (nextFree < 4096) {
      codes.push_back({0, width});  // adds entry nextFree
      ++nextFree;
      if (nextFree >= (1 << width) && width < 12) ++width;
    }
    return codes;
  };
  auto full = fill();
  auto withClear = full;
  // After a full table, Clear is read 12 bits wide and resets the width to 3 for the literal and
  // End that follow.
  withClear.push_back({4, 12});
  withClear.push_back({1, 3});
  withClear.push_back({5, 3});
  auto withEnd = full;
  withEnd.push_back({5, 12});
  auto deferred = full;
  // No Clear here: code 1 is read 12 bits wide against the full table, and the full table takes no
  // new entry.
  deferred.push_back({1, 12});
  deferred.push_back({5, 12});
  const int w = 4093, h = 1;  // 1 + 4090 literal zeros, then the 1 after the Clear
  TDecodeResult a = Decode(GifData(2, withClear), w, h, false);
  ASSERT_TRUE(a.Accepted);
  // Pixels 0 to 4090 are the zeros, so index 4091 holds the first literal after the filled table.
  EXPECT_EQ(a.Pixels[4091], 1);
  EXPECT_TRUE(Decode(GifData(2, withEnd), w, h, false).Accepted);
  // A full table may be followed by more codes without a Clear (a deferred clear).
  TDecodeResult d = Decode(GifData(2, deferred), w, h, false);
  ASSERT_TRUE(d.Accepted);
  EXPECT_EQ(d.Pixels[4091], 1);
}

TEST(GifLzw, NoCrashOnNoise) {
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    // Each of the 300 streams has a code size byte from 2 to 9, one to four sub-blocks of random
    // bytes, a terminator only half the time, and a random image size up to 40x40.
    Bytes data{static_cast<uint8_t>(2 + rng() % 8)};
    int blocks = 1 + rng() % 4;
    for (int b = 0; b < blocks; ++b) {
      int n = 1 + rng() % 255;
      data.push_back(static_cast<uint8_t>(n));
      for (int k = 0; k < n; ++k) data.push_back(static_cast<uint8_t>(rng()));
    }
    if (rng() % 2) data.push_back(0);
    int w = 1 + rng() % 40, h = 1 + rng() % 40;
    Decode(data, w, h, rng() % 2);  // must return, whatever the outcome
  }
}

// ---------------------------------------------------------------------------------------
// TIFF coder

namespace {

Bytes TiffCompress(const Bytes& in, const std::vector<int>& pieces) {
  TMemoryStream s;
  void* state = nullptr;
  size_t pos = 0;
  // Pieces cycle through the list, and each piece is cut to what is left: for 1000 bytes, {1, 7,
  // 4096, 333} feeds 1, 7 and then 992. Empty input goes straight to the finishing call.
  for (size_t i = 0; pos < in.size(); ++i) {
    int n = pieces[i % pieces.size()];
    n = static_cast<int>(std::min<size_t>(n, in.size() - pos));
    TiffLzwCompress(in.data() + pos, n, s, &state);
    pos += n;
  }
  // This finishing call ends the strip and must also free the state and null the pointer, which
  // the next line checks.
  TiffLzwCompress(nullptr, 0, s, &state);
  EXPECT_EQ(state, nullptr);
  return s.Data();
}

// Decodes a strip in requests of `request` bytes until the decoder has nothing more.
Bytes TiffDecompress(const Bytes& strip, int request, size_t maxBytes, bool* failed = nullptr) {
  void* state = nullptr;
  Bytes out;
  // Each non-null result supplies exactly `request` bytes, so out can pass maxBytes by up to
  // request - 1.
  while (out.size() < maxBytes) {
    const uint8_t* p = TiffLzwDecompress(strip.data(), static_cast<int64_t>(strip.size()), request, &state);
    if (!p) break;
    out.insert(out.end(), p, p + request);
  }
  // Stopping short of maxBytes, whether from bad data or a strip that ran out, counts as failure.
  if (failed) *failed = out.size() < maxBytes;
  TiffLzwDecompress(nullptr, 0, request, &state);
  EXPECT_EQ(state, nullptr);
  return out;
}

Bytes TiffSample(size_t n, int kind) {
  Bytes v(n);
  // Kind 0 is random bytes, kind 1 is runs of 300 equal bytes, and kind 2 is a quadratic pattern
  // with small noise.
  std::mt19937 rng(static_cast<unsigned>(n + kind));
  for (size_t i = 0; i < n; ++i) {
    if (kind == 0) v[i] = static_cast<uint8_t>(rng());
    else if (kind == 1) v[i] = static_cast<uint8_t>((i / 300) * 7);
    else v[i] = static_cast<uint8_t>((i * i / 7 + (rng() % 3)) & 0xFF);
  }
  return v;
}

// Reads codes most significant bit first with the width changing as the decoder's
// entry count reaches 511, 1023, 2047 (one entry per code after the first after a Clear).
std::vector<std::pair<int, int>> TiffCodes(const Bytes& data) {
  std::vector<std::pair<int, int>> codes;
  size_t bit = 0;
  // count is the decoder's table size: 256 literals plus Clear 256 and End 257, so the first free
  // code is 258.
  int width = 9, count = 258;
  bool first = true;
  while (bit + width <= data.size() * 8) {
    int c = 0;
    // Bits are taken from the top of each byte downward.
    for (int i = 0; i < width; ++i, ++bit) c = (c << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1);
    codes.push_back({c, width});
    if (c == 257) break;
    if (c == 256) {
      width = 9;
      count = 258;
      first = true;
      continue;
    }
    // The first code after a Clear adds no entry; after that each code adds one. The width rises
    // one entry early, at 511, 1023 and 2047.
    if (!first) {
      ++count;
      if (count == 511) width = 10;
      else if (count == 1023) width = 11;
      else if (count == 2047) width = 12;
    }
    first = false;
  }
  return codes;
}

}  // namespace

TEST(TiffLzw, RoundTripAtOddRequestSizes) {
  for (size_t n : {1u, 2u, 17u, 1000u, 70001u, 400000u})
    for (int kind = 0; kind < 3; ++kind) {
      Bytes in = TiffSample(n, kind);
      Bytes strip = TiffCompress(in, {1, 7, 4096, 333});
      for (int request : {1, 3, 7, 113, 4099, 65536}) {
        // The 1- and 3-byte requests are skipped only for the 400000-byte input.
        if (request < 7 && n > 70001) continue;  // byte-sized requests on the smaller strips
        Bytes out = TiffDecompress(strip, request, in.size());
        // Requests need not divide the length, so the last one comes back padded with zeros and
        // out is trimmed before the comparison.
        ASSERT_GE(out.size(), in.size()) << n << " kind " << kind << " request " << request;
        out.resize(in.size());
        ASSERT_EQ(out, in) << n << " kind " << kind << " request " << request;
      }
    }
}

TEST(TiffLzw, CodeWidthsAndStripLayout) {
  Bytes in = TiffSample(200000, 0);
  Bytes strip = TiffCompress(in, {1000});
  auto codes = TiffCodes(strip);
  ASSERT_GT(codes.size(), 5000u);
  EXPECT_EQ(codes.front().first, 256) << "a strip starts with Clear";
  EXPECT_EQ(codes.back().first, 257) << "and ends with End";
  // Random bytes: every code after the first adds an entry, so the widths follow the count
  // exactly; a Clear comes when the next free code reaches 4094.
  int clears = 0, count = 258;
  bool first = true;
  for (auto [c, w] : codes) {
    if (c == 256) {
      if (clears > 0) {
        EXPECT_EQ(count, 4094) << "a Clear only when the table is full";
      }
      ++clears;
      count = 258;
      first = true;
      continue;
    }
    if (c == 257) break;
    // A code may equal count, because that is the entry being defined (the KwKwK case).
    ASSERT_LE(c, count) << "codes stay inside the table";
    if (!first) ++count;
    first = false;
  }
  EXPECT_GT(clears, 2);
  // The first 10-bit code is the one read when the entry count has reached 511.
  int seen = 0;
  for (auto [c, w] : codes) {
    ++seen;
    if (w == 10) break;
  }
  // 1 + 1 + 253 + 1 = 256. After the first literal, 253 codes raise the count from 258 to 511, so
  // the 256th code is the first one read 10 bits wide.
  EXPECT_EQ(seen, 1 + 1 + (511 - 258) + 1) << "Clear, first literal, then one code per entry";
}

TEST(TiffLzw, BadAndUnusualStrips) {
  // Packs codes most significant bit first, and a trailing partial code is shifted to the top of
  // the last byte. Four 9-bit codes fill 36 bits and take 5 bytes.
  auto pack = [](const std::vector<std::pair<int, int>>& codes) {
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (auto [c, w] : codes) {
      acc = (acc << w) | static_cast<uint32_t>(c);
      bits += w;
      while (bits >= 8) {
        out.push_back(static_cast<uint8_t>(acc >> (bits - 8)));
        bits -= 8;
      }
    }
    if (bits) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> codes;
    bool ok;
    Bytes expect;
  } cases[] = {
      {"first code not Clear", {{65, 9}, {66, 9}, {258, 9}, {257, 9}}, true, {65, 66, 65, 66}},
      {"KwKwK", {{256, 9}, {7, 9}, {258, 9}, {257, 9}}, true, {7, 7, 7, 0}},
      {"code beyond the table", {{256, 9}, {7, 9}, {300, 9}, {257, 9}}, false, {}},
      {"Clear then a code not in the new table", {{256, 9}, {7, 9}, {256, 9}, {260, 9}}, false, {}},
      {"no End: the codes just run out", {{256, 9}, {1, 9}, {2, 9}, {3, 9}}, true, {1, 2, 3, 0}},
  };
  for (const Case& c : cases) {
    bool failed = false;
    // Each case asks for one 4-byte request. "first code not Clear" yields 65, 66, then 258, which
    // reading 66 defined as 65 66; short outputs such as 7, 7, 7 are padded with one zero.
    Bytes out = TiffDecompress(pack(c.codes), 4, 4, &failed);
    EXPECT_EQ(!failed, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(out, c.expect) << c.name;
    }
  }
  // After the last bytes, a request gives nothing.
  Bytes strip = TiffCompress(Bytes{1, 2, 3, 4, 5, 6}, {6});
  void* state = nullptr;
  // The first 6-byte request returns the whole 6-byte strip, so the second call finds nothing
  // left.
  EXPECT_NE(TiffLzwDecompress(strip.data(), static_cast<int64_t>(strip.size()), 6, &state), nullptr);
  EXPECT_EQ(TiffLzwDecompress(strip.data(), static_cast<int64_t>(strip.size()), 6, &state), nullptr);
  TiffLzwDecompress(nullptr, 0, 6, &state);
  // Noise never crashes.
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    Bytes noise(1 + rng() % 3000);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    // maxBytes of 100000 bounds the loop if noise keeps decoding.
    TiffDecompress(noise, 1 + rng() % 500, 100000);
  }
}

// ---------------------------------------------------------------------------------------
// Against libtiff: strips written by tiffcp decode with our decompressor, and strips that
// our compressor writes are read back by tiffcp.

namespace {

bool HaveTool(const char* path) { return access(path, X_OK) == 0; }

int RunQuiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Little-endian read of 2 or 4 bytes; a read past the end gives 0.
uint32_t Get(const Bytes& f, size_t at, int size) {
  if (at + size > f.size()) return 0;
  return size == 2 ? f[at] | (f[at + 1] << 8) : f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (f[at + 3] << 24);
}

// The strips of the first directory of a little-endian TIFF.
std::vector<Bytes> TiffStrips(const Bytes& f, uint32_t& compression) {
  std::vector<Bytes> strips;
  // Bytes 4 to 7 hold the first directory's offset. The directory starts with a 2-byte entry
  // count, followed by 12-byte entries of tag, type, count and value.
  uint32_t ifd = Get(f, 4, 4);
  int n = static_cast<int>(Get(f, ifd, 2));
  std::vector<uint32_t> offsets, counts;
  compression = 1;
  for (int i = 0; i < n; ++i) {
    size_t e = ifd + 2 + 12 * i;
    uint32_t tag = Get(f, e, 2), type = Get(f, e + 2, 2), cnt = Get(f, e + 4, 4);
    // Type 3 (SHORT) values are 2 bytes, and every other type is read as 4. Values that fit in 4
    // bytes sit in the entry itself; larger arrays sit at the offset stored there.
    int size = type == 3 ? 2 : 4;
    size_t at = cnt * size <= 4 ? e + 8 : Get(f, e + 8, 4);
    std::vector<uint32_t> vals;
    for (uint32_t k = 0; k < cnt; ++k) vals.push_back(Get(f, at + k * size, size));
    // Tags 259, 273 and 279 are Compression, StripOffsets and StripByteCounts; compression stays 1
    // if its tag is absent.
    if (tag == 259) compression = vals[0];
    if (tag == 273) offsets = vals;
    if (tag == 279) counts = vals;
  }
  for (size_t i = 0; i < offsets.size() && i < counts.size(); ++i)
    strips.emplace_back(f.begin() + offsets[i], f.begin() + offsets[i] + counts[i]);
  return strips;
}

}  // namespace

TEST(TiffLzw, AgainstLibtiff) {
  if (!HaveTool("/usr/bin/tiffcp") || !HaveTool("/usr/bin/convert")) GTEST_SKIP() << "tiffcp or ImageMagick missing";
  namespace fs = std::filesystem;
  // The process id keeps the directories of concurrent runs apart.
  fs::path dir = fs::temp_directory_path() / ("pvlzw" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string raw = (dir / "raw.tif").string(), lzw = (dir / "lzw.tif").string();
  // A noisy photo-like RGB image, 8 rows per strip and a single strip.
  ASSERT_EQ(RunQuiet("/usr/bin/convert -size 301x97 plasma:fractal -seed 3 +noise Gaussian -depth 8 -compress none " + raw), 0);
  // 8 rows per strip gives 13 strips, the last with one row; 97 rows gives a single strip.
  for (const char* rows : {"8", "97"}) {
    ASSERT_EQ(RunQuiet(std::string("/usr/bin/tiffcp -c none -r ") + rows + " " + raw + " " + (dir / "plain.tif").string()), 0);
    ASSERT_EQ(RunQuiet(std::string("/usr/bin/tiffcp -c lzw -r ") + rows + " " + raw + " " + lzw), 0);
    uint32_t cPlain, cLzw;
    auto plain = TiffStrips(ReadWholeFile((dir / "plain.tif").string()), cPlain);
    auto packed = TiffStrips(ReadWholeFile(lzw), cLzw);
    ASSERT_EQ(cLzw, 5u);
    ASSERT_EQ(plain.size(), packed.size());
    for (size_t i = 0; i < plain.size(); ++i) {
      // Each request is one 301-pixel RGB row of 903 bytes, and every strip holds whole rows. The
      // output must therefore match the uncompressed strip exactly, with no trimming.
      Bytes out = TiffDecompress(packed[i], 301 * 3, plain[i].size());
      ASSERT_EQ(out, plain[i]) << "strip " << i << " rows " << rows;
    }
    // Ours in place of libtiff's strips: same directory, our LZW data appended.
    Bytes file = ReadWholeFile(lzw);
    uint32_t ifd = Get(file, 4, 4);
    int n = static_cast<int>(Get(file, ifd, 2));
    std::vector<uint32_t> newOffsets, newCounts;
    for (const Bytes& p : plain) {
      Bytes ours = TiffCompress(p, {301 * 3});
      newOffsets.push_back(static_cast<uint32_t>(file.size()));
      newCounts.push_back(static_cast<uint32_t>(ours.size()));
      file.insert(file.end(), ours.begin(), ours.end());
    }
    auto put32 = [&](size_t at, uint32_t v) {
      for (int k = 0; k < 4; ++k) file[at + k] = static_cast<uint8_t>(v >> (8 * k));
    };
    for (int i = 0; i < n; ++i) {
      size_t e = ifd + 2 + 12 * i;
      uint32_t tag = Get(file, e, 2), cnt = Get(file, e + 4, 4);
      if (tag != 273 && tag != 279) continue;
      // Both tags must be LONG so that put32 can overwrite their values in place.
      ASSERT_EQ(Get(file, e + 2, 2), 4u) << "LONG offsets and counts";
      auto& vals = tag == 273 ? newOffsets : newCounts;
      // A single value sits in the entry itself; several values sit in the array the entry points
      // to.
      if (cnt == 1) {
        put32(e + 8, vals[0]);
      } else {
        uint32_t at = Get(file, e + 8, 4);
        for (uint32_t k = 0; k < cnt; ++k) put32(at + 4 * k, vals[k]);
      }
    }
    const std::string ours = (dir / "ours.tif").string(), back = (dir / "back.tif").string();
    {
      TFileStream fs(ours, fmCreate);
      fs.Write(file.data(), file.size());
    }
    // tiffcp decompresses our strips into back.tif, whose strips must then equal the plain ones
    // byte for byte.
    ASSERT_EQ(RunQuiet("/usr/bin/tiffcp -c none -r " + std::string(rows) + " " + ours + " " + back), 0);
    uint32_t cBack;
    auto again = TiffStrips(ReadWholeFile(back), cBack);
    ASSERT_EQ(again, plain) << "libtiff reads our strips";
  }
  fs::remove_all(dir);
}

TEST(LzwInstall, FillsTheFourHooks) {
  // The hooks are saved and nulled first, so the checks cannot pass on values installed earlier.
  // Restoring them at the end leaves other tests in the process unaffected.
  const auto saved = std::make_tuple(GifLzwDecompressHook, GifLzwCompressHook,
                                     TiffLzwDecompressHook, TiffLzwCompressHook);
  GifLzwDecompressHook = nullptr;
  GifLzwCompressHook = nullptr;
  TiffLzwDecompressHook = nullptr;
  TiffLzwCompressHook = nullptr;
  PvInstallLzwCoders();
  EXPECT_EQ(GifLzwDecompressHook, &GifLzwDecompress);
  EXPECT_EQ(GifLzwCompressHook, &GifLzwCompress);
  EXPECT_EQ(TiffLzwDecompressHook, &TiffLzwDecompress);
  EXPECT_EQ(TiffLzwCompressHook, &TiffLzwCompress);
  std::tie(GifLzwDecompressHook, GifLzwCompressHook, TiffLzwDecompressHook, TiffLzwCompressHook) =
      saved;
}
