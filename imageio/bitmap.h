// The raster image every reader fills and every writer reads, and the transparency mask
// that readers and writers exchange with it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imageio/rgb.h"

// pv24RGB: 3 bytes a pixel, blue, green, red. pv48RGB: 3 x uint16 a pixel in the same order
// (blue, green, red), each sample in the machine's byte order, 0..65535; rows are padded to 4
// bytes like every format, so a row is also an array of uint16 (Samples48). pv16g stores
// little-endian uint16 levels.
enum TPvPixelFormat : uint8_t { pvnull = 0, pv1g, pv8p, pv8g, pv16g, pv24RGB, pv32f, pv48RGB };
constexpr TPvPixelFormat kPvLastPixelFormat = pv48RGB;

// Sample-depth changes used everywhere a 16-bit sample meets an 8-bit one: 8 -> 16 bits
// repeats the byte (255 -> 65535), 16 -> 8 bits rounds to the nearest level.
inline uint16_t PvWiden8(uint8_t v) { return static_cast<uint16_t>(v * 257u); }
inline uint8_t PvNarrow16(uint16_t v) { return static_cast<uint8_t>((v * 255u + 32767u) / 65535u); }
// Row access for pv48RGB rows (blue, green, red samples of pixel x at 3x, 3x+1, 3x+2).
inline uint16_t* Samples48(uint8_t* row) { return reinterpret_cast<uint16_t*>(row); }
inline const uint16_t* Samples48(const uint8_t* row) { return reinterpret_cast<const uint16_t*>(row); }

enum TPvLocation : uint8_t { pvMemory = 0, pvFile, pvPlatformBitmap };

// Row-access intents, consulted by file-backed storage only.
enum : int { iaRead = 1, iaWrite = 2, iaReadWrite = 3 };

// Bits per pixel of each pixel format.
int PixelFormatBits(TPvPixelFormat pf);
// Bytes per row: rows are padded to a multiple of 4 bytes.
int64_t RowLenFor(int64_t width, int bitsPerPixel);

// Process-wide storage settings. A default threshold of -1 means "half the memory available
// when the image is created" (32 MiB when that reads 0). An empty temporary folder means the
// system's temporary folder. Set them at start-up, before any conversion runs: the batch
// run's workers read them from several threads.
extern int64_t PvDefaultMemoryThreshold;
extern std::string PvTempFolder;
int64_t PvInitialMemoryThreshold();
// Available memory in bytes: MemAvailable of /proc/meminfo, capped by the room left under a
// control group's memory limit (its limit and usage files' text; "max" or empty: no limit).
int64_t PvAvailableMemory(const std::string& meminfo, const std::string& cgroupLimit,
                          const std::string& cgroupUsage);

class TPvFileBuffer;
class TPvPlatformBitmap;
class TPvBitmap;

// A 1- or 8-bit transparency mask (rows padded to 4 bytes, row 0 at the top).
class TPvMask {
 public:
  TPvMask() = default;
  void Allocate(int32_t width, int32_t height, int32_t bitsPerPixel);
  void SetPixel(int32_t x, int32_t y, int value);
  int GetPixel(int32_t x, int32_t y) const;
  uint8_t* Scanline(int32_t row);
  const uint8_t* Scanline(int32_t row) const;
  void Fill(int value);
  bool IsEmpty() const { return X1 == INT32_MAX; }

  int32_t Width = 0;
  int32_t Height = 0;
  int32_t BitsPerPixel = 0;
  int32_t RowLen = 0;
  int32_t X1 = INT32_MAX, Y1 = INT32_MAX, X2 = 0, Y2 = 0;
  bool Full = false;

 private:
  std::vector<uint8_t> bits_;  // rows bottom-up
};

class TPvBitmap {
 public:
  TPvBitmap();
  ~TPvBitmap();
  TPvBitmap(const TPvBitmap&) = delete;
  TPvBitmap& operator=(const TPvBitmap&) = delete;

  // Address of row y (0 = top). In file-backed storage only the last address handed out
  // is valid.
  uint8_t* Scanline(int32_t row) {
    if (mem_) return mem_ + static_cast<int64_t>(rowLen_) * (height_ - 1 - row);
    return ScanlineSlow(row);
  }
  int32_t BitCount();
  int32_t Height();
  int32_t Width();
  TPvPixelFormat PixelFormat();
  int32_t RowLen();

  // In platform-bitmap storage the image takes the bitmap's layouts (pv16g becomes pv8g,
  // pv48RGB pv24RGB), except that an image encapsulating its holder's bitmap (the viewer's)
  // leaves it for memory or file storage to hold pv48RGB, and returns to it with the next
  // allocation of another format.
  void Allocate(int32_t width, int32_t height, TPvPixelFormat pf);
  void Assign(TPvBitmap& source);
  void AssignImage(TPvBitmap& source);
  void SetPixelFormat(TPvPixelFormat pf);

  TPvBitmap* AlphaChannel();
  bool HasAlphaChannel() const { return alpha_ != nullptr; }
  void RemoveAlphaChannel();
  uint8_t AlphaAt(int32_t x, int32_t y);
  bool IsAlpha() const { return isAlpha_; }
  void CopyFromTPvMask(const TPvMask* mask);
  void CopyToTPvMask(TPvMask& mask);
  void SyncFull();

  TPvRGB GetPixel(int32_t x, int32_t y);
  TPvRGB* Palette() { return palette_.get(); }
  int32_t PaletteCount() const { return paletteCount_; }
  // Leaves out untouched when index is outside the palette.
  void PaletteEntry(int32_t index, TPvRGB& out) const;

  bool Fill(double value);
  void FillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double value);
  void Resize(int32_t newWidth, int32_t newHeight, double fillValue, double alphaFillValue,
              int horizontalAlign, int verticalAlign);
  void SetWidth(int32_t w);
  void SetHeight(int32_t h);
  void CopyRectTo(TPvBitmap& dest, int32_t sx, int32_t sy, int32_t w, int32_t h, int32_t dx,
                  int32_t dy);

  TPvLocation Location() const { return location_; }
  // Moves the pixels, palette and alpha channel to another storage. Moving to memory or to
  // a file is the automatic choice by size; moving a pv16g image to a platform bitmap
  // turns it into pv8g and a pv48RGB one into pv24RGB, and a pv32f image is refused there (the image stays as it was).
  void MoveTo(TPvLocation loc);
  // True when the pixels live in a temporary file.
  bool IsFileBacked() const { return file_ != nullptr; }
  // The temporary file behind a file-backed image, else null.
  const TPvFileBuffer* FileBuffer() const { return file_.get(); }
  // True when rows can be addressed (a pv32f allocation refused by a platform bitmap
  // leaves an image with a size and a format but no rows).
  bool HasPixels();

  // Platform-bitmap storage (the viewer's bitmap).
  // Adopts bmp as this image's storage without copying; bmp stays owned by its holder and
  // must outlive the image or its next MoveTo/EncapsulatePlatformBitmap. discardFirst
  // frees the current content including the alpha channel; without it the alpha channel is
  // kept (and resized to the bitmap when their sizes differ).
  void EncapsulatePlatformBitmap(TPvPlatformBitmap* bmp, bool discardFirst);
  // True when the platform bitmap belongs to someone else.
  bool EncapsulatesPlatformBitmap() const { return external_ && pbmp_ != nullptr; }
  // Moves the image to platform-bitmap storage and returns that bitmap.
  TPvPlatformBitmap* PlatformBitmap();
  // Writes the image into bmp, giving bmp the image's size and a matching format.
  void CopyToPlatformBitmap(TPvPlatformBitmap& bmp);
  void Assign(TPvPlatformBitmap& source);
  // Copies the palette of a pv8p image into its platform bitmap (so a viewer drawing the
  // bitmap shows the colours a reader just set).
  void PushPaletteToPlatform();

  bool Full = false;
  int Access = iaReadWrite;
  int64_t MemoryThreshold;
  uint8_t ConvertToBWMethod = 1;

 private:
  friend class TPvBitmapInternals;
  uint8_t* ScanlineSlow(int32_t row);
  void FreeAll();
  void AllocStorage();
  void MoveContentTo(TPvBitmap& tmp);
  void TakeAlphaFrom(TPvBitmap& tmp);
  void CopyPixelsFrom(TPvBitmap& src);
  void ConvertFrom(TPvBitmap& src, TPvPixelFormat srcFormat);
  void ConvertDeep(TPvBitmap& src, TPvPixelFormat srcFormat);
  void ToBilevelFrom(TPvBitmap& src, TPvPixelFormat srcFormat, bool nearWhiteIsWhite = false);
  void AssignFrom(TPvBitmap& source, bool withAlpha);
  void FillSpan(uint8_t* row, int32_t x1, int32_t x2, double value);
  void MoveColumns(uint8_t* row, int32_t from, int32_t to, int32_t count);
  void ResizeKeeping(int32_t w, int32_t h);
  // Platform-bitmap storage (bitmap_platformstorage.cpp).
  void SyncPlatform();
  void FreeOwnedPlatformBitmap();
  void AllocatePlatform(int32_t width, int32_t height, TPvPixelFormat pf);
  void RebuildRowTable();
  void ResizePlatform(int32_t width, int32_t height);
  void SetPixelFormatPlatform(TPvPixelFormat pf);

  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t bitCount_ = 0;
  int32_t rowLen_ = 0;
  TPvPixelFormat pf_ = pvnull;
  std::unique_ptr<TPvRGB[]> palette_;
  int32_t paletteCount_ = 0;
  std::unique_ptr<TPvBitmap> alpha_;
  bool isAlpha_ = false;
  uint8_t* mem_ = nullptr;
  std::unique_ptr<TPvFileBuffer> file_;
  TPvPlatformBitmap* pbmp_ = nullptr;
  bool external_ = false;
  std::vector<uint8_t*> rowTable_;
  uint64_t pbmpGeneration_ = 0;  // the bitmap state the row table was built for
  // The encapsulated platform bitmap the image left to hold 16-bit colour (see Allocate).
  TPvPlatformBitmap* leftPlatform_ = nullptr;
  TPvLocation location_ = pvFile;
};

// The pv24RGB -> pv8p conversion: builds a 256-colour palette for src into dst (already
// allocated as pv8p with src's size) and maps every pixel. Set at start-up to the colour
// quantizer (PvInstallQuantizer, colour/quantizer.h); null until then.
extern void (*PvQuantizeToPalette)(TPvBitmap& src, TPvBitmap& dst);

// Sets an image's row-access intent (iaRead, iaWrite) for the life of the object and
// restores it afterwards: bulk readers and writers use it so that file-backed rows are
// neither written back needlessly nor read before being overwritten.
class TPvAccessScope {
 public:
  TPvAccessScope(TPvBitmap& b, int access) : b_(b), old_(b.Access) { b.Access = access; }
  ~TPvAccessScope() { b_.Access = old_; }
  TPvAccessScope(const TPvAccessScope&) = delete;
  TPvAccessScope& operator=(const TPvAccessScope&) = delete;

 private:
  TPvBitmap& b_;
  int old_;
};

// Reads pixel x of a row of the given format as a colour (palette needed for pv8p).
TPvRGB RowPixel(const uint8_t* row, TPvPixelFormat pf, int32_t x, const TPvRGB* palette);

// Copies an image's pixels into a fresh pv24RGB row buffer, whatever its format.
void RowToRGB(const uint8_t* row, TPvPixelFormat pf, int32_t width, const TPvRGB* palette,
              TPvRGB* out);
