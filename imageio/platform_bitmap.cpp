/*
 * Keeps a bottom-up, 4-byte-padded pixel block and converts between its row layouts and colours.
 * Reallocate makes every new block through PvAllocZeroed, copies old rows when asked and stamps a
 * fresh generation. DefaultPalette must follow any format change because it sizes the palette from
 * format_. Whole-row conversion (SetPixelFormat) and single-pixel access (PixelRGB, SetPixelRGB)
 * both go through PlatformRowToRGB to decode and WritePixel to encode.
 */
#include "imageio/platform_bitmap.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "imageio/byteorder.h"
#include "imageio/pixelmemory.h"
#include "imageio/stream.h"

namespace {
// Process-wide, so that no two states of any bitmaps share a generation; bitmaps are made
// on several threads at once (the batch run's workers).
std::atomic<uint64_t> gGeneration{0};

// Default palette of the 4-bit format, in red, green, blue, flags order, so it is also the set of
// colours SetPixelFormat maps onto when converting to 4 bits.
constexpr TPvPaletteEntry kStandard16[16] = {
    {0, 0, 0, 0},       {128, 0, 0, 0},   {0, 128, 0, 0},   {128, 128, 0, 0},
    {0, 0, 128, 0},     {128, 0, 128, 0}, {0, 128, 128, 0}, {192, 192, 192, 0},
    {128, 128, 128, 0}, {255, 0, 0, 0},   {0, 255, 0, 0},   {255, 255, 0, 0},
    {0, 0, 255, 0},     {255, 0, 255, 0}, {0, 255, 255, 0}, {255, 255, 255, 0}};

inline TPvRGB FromEntry(const TPvPaletteEntry& e) { return TPvRGB{e.b, e.g, e.r}; }

// Squared RGB distance with a strict less-than, so ties go to the lowest index. Example: grey
// (100,100,100) against black and white gives 30000 against 72075, so index 0.
int Nearest(const TPvPaletteEntry* pal, int count, TPvRGB c) {
  int best = std::numeric_limits<int>::max(), result = 0;
  for (int i = 0; i < count; ++i) {
    int dr = c.r - pal[i].r, dg = c.g - pal[i].g, db = c.b - pal[i].b;
    int d = dr * dr + dg * dg + db * db;
    if (d < best) {
      best = d;
      result = i;
    }
  }
  return result;
}

// Indexed formats need pal to hold PlatformPaletteSize entries. 1-bit pixels are packed most
// significant bit first, so x=10 sets mask 0x20 in byte 1.
void WritePixel(uint8_t* row, TPvPlatformFormat f, int32_t x, TPvRGB c, const TPvPaletteEntry* pal) {
  switch (f) {
    case pf1bit: {
      uint8_t m = static_cast<uint8_t>(0x80 >> (x & 7));
      if (Nearest(pal, 2, c)) row[x >> 3] |= m; else row[x >> 3] &= static_cast<uint8_t>(~m);
      break;
    }
    case pf4bit: {
      uint8_t v = static_cast<uint8_t>(Nearest(pal, 16, c));
      uint8_t& byte = row[x >> 1];
      // Even x takes the high nibble and odd x the low one; the other pixel's nibble is kept.
      byte = (x & 1) ? static_cast<uint8_t>((byte & 0xF0) | v) : static_cast<uint8_t>((byte & 0x0F) | (v << 4));
      break;
    }
    case pf8bit: row[x] = static_cast<uint8_t>(Nearest(pal, 256, c)); break;
    case pf15bit: {
      // Keeps the top 5 bits of each channel, so r=255 becomes 31 shifted into bits 10 to 14.
      unsigned v = (c.b >> 3) | ((c.g >> 3) << 5) | ((c.r >> 3) << 10);
      PutLE16(row + 2 * x, v);
      break;
    }
    case pf16bit: {
      unsigned v = (c.b >> 3) | ((c.g >> 2) << 5) | ((c.r >> 3) << 11);
      PutLE16(row + 2 * x, v);
      break;
    }
    // Copies TPvRGB's first three bytes as they lie in memory, which is the same blue, green, red
    // byte order this format stores.
    case pf24bit: std::memcpy(row + 3 * x, &c, 3); break;
    case pf32bit:
      std::memcpy(row + 4 * x, &c, 3);
      row[4 * x + 3] = 0;
      break;
    // Formats without addressable rows are left untouched.
    default: break;
  }
}
}  // namespace

int PlatformFormatBits(TPvPlatformFormat f) {
  switch (f) {
    case pf1bit: return 1;
    case pf4bit: return 4;
    case pf8bit: return 8;
    case pf15bit: case pf16bit: return 16;
    case pf24bit: return 24;
    case pf32bit: return 32;
    default: return 0;
  }
}

int PlatformPaletteSize(TPvPlatformFormat f) {
  switch (f) {
    case pf1bit: return 2;
    case pf4bit: return 16;
    case pf8bit: return 256;
    default: return 0;
  }
}

// out must hold width entries, and indexed formats need a palette of the format's size.
void PlatformRowToRGB(const uint8_t* row, TPvPlatformFormat f, int32_t width,
                      const TPvPaletteEntry* pal, TPvRGB* out) {
  switch (f) {
    case pf1bit:
      for (int32_t x = 0; x < width; ++x) out[x] = FromEntry(pal[(row[x >> 3] >> (7 - (x & 7))) & 1]);
      break;
    case pf4bit:
      for (int32_t x = 0; x < width; ++x) {
        uint8_t b = row[x >> 1];
        out[x] = FromEntry(pal[(x & 1) ? (b & 0x0F) : (b >> 4)]);
      }
      break;
    case pf8bit:
      for (int32_t x = 0; x < width; ++x) out[x] = FromEntry(pal[row[x]]);
      break;
    case pf15bit:
      for (int32_t x = 0; x < width; ++x) {
        const unsigned v = GetLE16(row + 2 * x);
        // Each 5-bit field is multiplied by 8, so 31 decodes to 248 rather than 255; re-encoding
        // still yields the same 5 bits.
        out[x] = TPvRGB{static_cast<uint8_t>((v & 31) * 8), static_cast<uint8_t>(((v >> 5) & 31) * 8),
                        static_cast<uint8_t>(((v >> 10) & 31) * 8)};
      }
      break;
    case pf16bit:
      for (int32_t x = 0; x < width; ++x) {
        const unsigned v = GetLE16(row + 2 * x);
        out[x] = TPvRGB{static_cast<uint8_t>((v & 31) * 8), static_cast<uint8_t>(((v >> 5) & 63) * 4),
                        static_cast<uint8_t>((v >> 11) * 8)};
      }
      break;
    case pf24bit: std::memcpy(out, row, static_cast<size_t>(width) * 3); break;
    case pf32bit:
      for (int32_t x = 0; x < width; ++x) out[x] = TPvRGB{row[4 * x], row[4 * x + 1], row[4 * x + 2]};
      break;
    default:
      // Formats without addressable rows decode as zero colours.
      for (int32_t x = 0; x < width; ++x) out[x] = TPvRGB{};
      break;
  }
}

// The palette is built after Reallocate because DefaultPalette reads the format_ that Reallocate
// sets.
TPvPlatformBitmap::TPvPlatformBitmap(int32_t width, int32_t height, TPvPlatformFormat format) {
  Reallocate(width, height, format, false);
  DefaultPalette();
}

TPvPlatformBitmap::~TPvPlatformBitmap() { std::free(bits_); }

void TPvPlatformBitmap::DefaultPalette() {
  int n = PlatformPaletteSize(format_);
  if (n == 0) {
    palette_.reset();
    return;
  }
  palette_.reset(new TPvPaletteEntry[static_cast<size_t>(n)]);
  if (n == 2) {
    palette_[0] = {0, 0, 0, 0};
    palette_[1] = {255, 255, 255, 0};
  } else if (n == 16) {
    std::copy(std::begin(kStandard16), std::end(kStandard16), palette_.get());
  } else {
    for (int i = 0; i < n; ++i) {
      uint8_t v = static_cast<uint8_t>(i);
      palette_[i] = {v, v, v, 0};
    }
  }
}

// Allocates a zeroed block for the new shape; with keepContent the top-left part of the old
// rows (same format) is copied over.
void TPvPlatformBitmap::Reallocate(int32_t width, int32_t height, TPvPlatformFormat format,
                                   bool keepContent) {
  // Negative sizes are clamped to an empty bitmap.
  width = std::max(width, 0);
  height = std::max(height, 0);
  int bits = PlatformFormatBits(format);
  // Each row is rounded up to whole 32-bit words. Example: width 10 at 24 bits is 240 bits, which
  // rounds to 8 words, so 32 bytes. Formats of 0 bits give size 0 and no block.
  int64_t rowLen = ((static_cast<int64_t>(width) * bits + 31) / 32) * 4;
  int64_t size = rowLen * height;
  // Throws before any member changes, so the bitmap keeps its old state.
  if (rowLen > std::numeric_limits<int32_t>::max() ||
      static_cast<uint64_t>(size) > std::numeric_limits<size_t>::max() / 2)
    throw EPvError("Image too large");
  uint8_t* nb = nullptr;
  if (size > 0) {
    nb = static_cast<uint8_t*>(PvAllocZeroed(static_cast<size_t>(size)));
    if (!nb) throw EPvError("Out of memory");
  }
  // Rows are copied only when both blocks exist and the layout is unchanged.
  if (keepContent && nb && bits_ && format == format_) {
    int32_t h = std::min(height, height_);
    size_t n = static_cast<size_t>(std::min<int64_t>(rowLen, rowLen_));
    // When a sub-byte format gets narrower, only the bytes that hold the new width are copied.
    if (bits < 8 && width < width_) {
      // Bits beyond the new width stay clear so the padding holds no stale pixels.
      n = static_cast<size_t>((static_cast<int64_t>(width) * bits + 7) / 8);
    }
    for (int32_t y = 0; y < h; ++y) {
      // Scanline still reads the old block and height here, since the members are updated only
      // afterwards; the destination address is computed the same bottom-up way using the new
      // height.
      uint8_t* d = nb + rowLen * (height - 1 - y);
      std::memcpy(d, Scanline(y), n);
      int used = static_cast<int>((static_cast<int64_t>(width) * bits) % 8);
      // Clears the bits past the new width. Example: 1-bit at width 10 gives used=2, and the mask
      // 0xFF00>>2 cast to a byte is 0xC0.
      if (bits < 8 && width < width_ && used) d[n - 1] &= static_cast<uint8_t>(0xFF00 >> used);
    }
  }
  std::free(bits_);
  bits_ = nb;
  width_ = width;
  height_ = height;
  rowLen_ = static_cast<int32_t>(rowLen);
  format_ = format;
  // A new generation is taken on every reallocation, even when the block size is unchanged.
  generation_ = ++gGeneration;
}

void TPvPlatformBitmap::SetSize(int32_t width, int32_t height) {
  // Returning early leaves the block and generation untouched.
  if (width == width_ && height == height_) return;
  Reallocate(width, height, format_, true);
}

void TPvPlatformBitmap::SetPixelFormat(TPvPlatformFormat format) {
  if (format == format_) return;
  // A temporary bitmap takes over the old block and palette, so its destructor frees them when
  // this method returns.
  TPvPlatformBitmap old;
  old.width_ = width_;
  old.height_ = height_;
  old.rowLen_ = rowLen_;
  old.format_ = format_;
  old.bits_ = bits_;
  old.palette_ = std::move(palette_);
  // Cleared so that Reallocate does not free the block that old now owns.
  bits_ = nullptr;
  Reallocate(width_, height_, format, false);
  DefaultPalette();
  // Nothing is converted when either layout has no addressable rows or the bitmap is empty.
  if (!bits_ || !old.bits_) return;
  std::unique_ptr<TPvRGB[]> rgb(new TPvRGB[static_cast<size_t>(std::max(width_, 1))]);
  for (int32_t y = 0; y < height_; ++y) {
    // Decodes with the old format and palette, then re-encodes against the new default palette.
    PlatformRowToRGB(old.Scanline(y), old.format_, width_, old.palette_.get(), rgb.get());
    uint8_t* d = Scanline(y);
    for (int32_t x = 0; x < width_; ++x) WritePixel(d, format_, x, rgb[x], palette_.get());
  }
}

TPvPaletteEntry TPvPlatformBitmap::PaletteEntry(int32_t index) const {
  // Out-of-range indexes read as an all-zero entry.
  if (index < 0 || index >= PaletteCount() || !palette_) return TPvPaletteEntry{};
  return palette_[index];
}

void TPvPlatformBitmap::SetPaletteEntry(int32_t index, TPvPaletteEntry e) {
  if (index < 0 || index >= PaletteCount() || !palette_) return;
  palette_[index] = e;
}

bool TPvPlatformBitmap::Monochrome() const {
  return format_ == pf1bit && palette_ && palette_[0].r == 0 && palette_[0].g == 0 &&
         palette_[0].b == 0 && palette_[1].r == 255 && palette_[1].g == 255 && palette_[1].b == 255;
}

TPvRGB TPvPlatformBitmap::PixelRGB(int32_t x, int32_t y) const {
  if (!bits_ || x < 0 || y < 0 || x >= width_ || y >= height_) return TPvRGB{};
  const uint8_t* row = Scanline(y);
  // Decode the byte group that holds pixel x as if it started the row.
  int bits = BitCount();
  TPvRGB out[8];
  if (bits >= 8) {
    PlatformRowToRGB(row + static_cast<int64_t>(x) * (bits / 8), format_, 1, palette_.get(), out);
    return out[0];
  }
  int per = 8 / bits;
  PlatformRowToRGB(row + x / per, format_, per, palette_.get(), out);
  return out[x % per];
}

void TPvPlatformBitmap::SetPixelRGB(int32_t x, int32_t y, TPvRGB c) {
  if (!bits_ || x < 0 || y < 0 || x >= width_ || y >= height_) return;
  WritePixel(Scanline(y), format_, x, c, palette_.get());
}

void TPvPlatformBitmap::Assign(const TPvPlatformBitmap& other) {
  // Without this guard, Reallocate would free the very block about to be copied.
  if (&other == this) return;
  Reallocate(other.width_, other.height_, other.format_, false);
  int n = other.PaletteCount();
  if (n > 0) {
    palette_.reset(new TPvPaletteEntry[static_cast<size_t>(n)]);
    // If other has no palette array, the new entries keep their zero defaults.
    if (other.palette_) std::copy(other.palette_.get(), other.palette_.get() + n, palette_.get());
  } else {
    palette_.reset();
  }
  // Both blocks have the same row length and height because the width and format are the same.
  if (bits_ && other.bits_) std::memcpy(bits_, other.bits_, static_cast<size_t>(rowLen_) * height_);
}
