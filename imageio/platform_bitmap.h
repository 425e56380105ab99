// A device-independent bitmap object of our own: what the viewer keeps its picture in and
// what images in platform-bitmap storage put their rows into. Like a DIB it stores its rows
// bottom-up in one block, each row padded to a multiple of 4 bytes, with a palette of
// (red, green, blue, flags) entries for the indexed formats.
#pragma once
#include <cstdint>
#include <memory>

#include "imageio/rgb.h"

// Pixel layouts. 15 and 16 bits are 5-5-5 and 5-6-5 words (little-endian, blue in the low
// bits); 24 bits are blue, green, red bytes; 32 bits are blue, green, red and an unused byte.
// Device-dependent and custom bitmaps keep their size but no rows that can be addressed.
enum TPvPlatformFormat : uint8_t {
  pfDevice = 0, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom
};

// A palette entry as the platform stores it.
struct TPvPaletteEntry {
  uint8_t r = 0, g = 0, b = 0, flags = 0;
  bool operator==(const TPvPaletteEntry&) const = default;
};

// Bits one pixel occupies in a row of the format (0 when rows cannot be addressed).
int PlatformFormatBits(TPvPlatformFormat f);
// Palette size of the format: 2, 16 or 256 for the indexed formats, else 0.
int PlatformPaletteSize(TPvPlatformFormat f);
// Decodes `width` pixels of a row of the format into colours.
void PlatformRowToRGB(const uint8_t* row, TPvPlatformFormat f, int32_t width,
                      const TPvPaletteEntry* palette, TPvRGB* out);

class TPvPlatformBitmap {
 public:
  // An empty (0 x 0) 24-bit bitmap.
  TPvPlatformBitmap() = default;
  TPvPlatformBitmap(int32_t width, int32_t height, TPvPlatformFormat format);
  TPvPlatformBitmap(const TPvPlatformBitmap& other) { Assign(other); }
  TPvPlatformBitmap& operator=(const TPvPlatformBitmap& other) {
    Assign(other);
    return *this;
  }
  ~TPvPlatformBitmap();

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  TPvPlatformFormat PixelFormat() const { return format_; }
  // Bits per pixel of the row layout (15-bit pixels occupy 16).
  int32_t BitCount() const { return PlatformFormatBits(format_); }
  int32_t RowLen() const { return rowLen_; }
  // True when the rows can be addressed (not device-dependent or custom) and the bitmap
  // is not empty.
  bool HasPixels() const { return bits_ != nullptr; }

  // Row y, 0 being the top row. Rows are stored bottom-up: Scanline(Height() - 1) is the
  // start of the block and Scanline(0) its last row. Null when there are no rows.
  uint8_t* Scanline(int32_t y) {
    return bits_ ? bits_ + static_cast<int64_t>(rowLen_) * (height_ - 1 - y) : nullptr;
  }
  const uint8_t* Scanline(int32_t y) const {
    return bits_ ? bits_ + static_cast<int64_t>(rowLen_) * (height_ - 1 - y) : nullptr;
  }
  // The whole block (bottom row first), RowLen() * Height() bytes.
  uint8_t* Bits() { return bits_; }
  const uint8_t* Bits() const { return bits_; }

  // Changes the size in place; the top-left content stays, new pixels are zero bits.
  void SetSize(int32_t width, int32_t height);
  void SetWidth(int32_t width) { SetSize(width, height_); }
  void SetHeight(int32_t height) { SetSize(width_, height); }
  // Changes the row layout, converting the pixels: colours are kept exactly for the direct
  // formats and mapped to the nearest entry of the new format's default palette (black and
  // white, the 16 standard colours, a gray ramp) for the indexed ones.
  void SetPixelFormat(TPvPlatformFormat format);

  // Palette of the indexed formats (PaletteCount() entries, else none).
  int32_t PaletteCount() const { return PlatformPaletteSize(format_); }
  const TPvPaletteEntry* Palette() const { return palette_.get(); }
  TPvPaletteEntry PaletteEntry(int32_t index) const;
  // Ignored for an index outside the palette.
  void SetPaletteEntry(int32_t index, TPvPaletteEntry e);
  // A 1-bit bitmap is monochrome when entry 0 is black and entry 1 white; otherwise its two
  // entries are colours.
  bool Monochrome() const;

  // One pixel as a colour, and written from a colour (indexed formats: the nearest entry).
  TPvRGB PixelRGB(int32_t x, int32_t y) const;
  void SetPixelRGB(int32_t x, int32_t y, TPvRGB c);

  // A full copy: size, format, palette and rows.
  void Assign(const TPvPlatformBitmap& other);

  // Changes whenever the block may have moved or the size or format changed; images that
  // address the rows compare it to know when to rebuild their row addresses.
  uint64_t Generation() const { return generation_; }

 private:
  void Reallocate(int32_t width, int32_t height, TPvPlatformFormat format, bool keepContent);
  void DefaultPalette();

  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t rowLen_ = 0;
  TPvPlatformFormat format_ = pf24bit;
  uint8_t* bits_ = nullptr;
  std::unique_ptr<TPvPaletteEntry[]> palette_;
  uint64_t generation_ = 0;
};
