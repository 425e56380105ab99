/*
 * Raster image storage: TPvMask is a plain 1- or 8-bit mask that tracks the box of its nonzero
 * pixels, and TPvBitmap keeps its rows in heap memory, a file buffer or a platform bitmap. The
 * storage is picked when rows are allocated, by comparing the image size with MemoryThreshold,
 * which comes from the system's free memory. The size accessors call SyncPlatform first so that a
 * platform-held image reports its current size. Resizing and moving between storages share one
 * pattern: MoveContentTo hands everything to a temporary, Allocate makes new rows, and
 * CopyPixelsFrom or ConvertFrom brings the pixels back. The alpha channel is a nested 8-bit gray
 * TPvBitmap that is created on demand, fully opaque.
 */
#include "imageio/bitmap.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <unistd.h>

#include "imageio/bitmap_samples.h"
#include "imageio/byteorder.h"
#include "imageio/filebuffer.h"
#include "imageio/pixelmemory.h"
#include "imageio/stream.h"

// Storage, alpha channel, pixels and geometry of the raster image, and its moves between
// storages. Conversion between pixel formats is in bitmap_convert.cpp and bitmap_bilevel.cpp.

using namespace pvsamples;

// -1 means the threshold is computed from system memory; any other value is returned by
// PvInitialMemoryThreshold unchanged.
int64_t PvDefaultMemoryThreshold = -1;
std::string PvTempFolder;

namespace {
// Bits per pixel, indexed by pixel format value up to kPvLastPixelFormat; callers check that bound
// before indexing.
constexpr int kBits[8] = {0, 1, 8, 8, 16, 24, 32, 48};

// Negative sizes, sizes that do not fit size_t and failed allocations all become EPvError("Out of
// memory"), so callers never get a null block.
void* CheckedAlloc(int64_t size) {
  if (size < 0 || static_cast<uint64_t>(size) > std::numeric_limits<size_t>::max())
    throw EPvError("Out of memory");
  // The block starts zeroed: readers and converters write the pixels, not the padding at
  // the end of each row, and writers that store whole rows must not put whatever the memory
  // held before into a file (the same conversion would give different bytes each time).
  void* p = PvAllocZeroed(static_cast<size_t>(size));
  if (!p) throw EPvError("Out of memory");
  return p;
}

}  // namespace

int PixelFormatBits(TPvPixelFormat pf) { return pf <= kPvLastPixelFormat ? kBits[pf] : 0; }

// Rows are padded to whole 32-bit words. For example, width 10 at 24 bits gives 240 bits,
// (240+31)/32 = 8 words, so 32 bytes; width 10 at 1 bit gives 4 bytes.
int64_t RowLenFor(int64_t width, int bitsPerPixel) {
  return ((width * bitsPerPixel + 31) / 32) * 4;
}

namespace {
// A missing file gives an empty string. Reading stops once the text holds at least 1 MiB, so the
// result can exceed that by less than one 4096-byte chunk.
std::string ReadSmallFile(const std::string& name) {
  std::string s;
  if (FILE* f = std::fopen(name.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && s.size() < (1 << 20)) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

// A decimal byte count at the start of text; -1 when there is none ("max" included).
int64_t LeadingBytes(const std::string& text) {
  // Leading blanks are skipped. Empty text, or any non-digit first character such as the "m" of
  // "max", gives -1.
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos || !std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
  int64_t v = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Saturates at INT64_MAX instead of overflowing on absurdly long digit runs.
    if (v > (INT64_MAX - 9) / 10) return INT64_MAX;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}
}  // namespace

// Returns the smaller of MemAvailable and the room left in the control group, or 0 when neither is
// known. Example: MemAvailable 8000000 kB gives 8192000000 bytes; a limit of 4294967296 with usage
// 1073741824 leaves 3221225472, which wins.
int64_t PvAvailableMemory(const std::string& meminfo, const std::string& cgroupLimit,
                          const std::string& cgroupUsage) {
  int64_t avail = -1;
  const size_t at = meminfo.find("MemAvailable:");
  if (at != std::string::npos) {
    // 13 is the length of "MemAvailable:"; the value in meminfo is in kB.
    const int64_t kb = LeadingBytes(meminfo.substr(at + 13));
    if (kb >= 0) avail = kb > INT64_MAX / 1024 ? INT64_MAX : kb * 1024;
  }
  const int64_t limit = LeadingBytes(cgroupLimit), usage = LeadingBytes(cgroupUsage);
  // A memory limit far above the machine's memory (cgroup v1 writes a huge number for
  // "none") caps nothing.
  if (limit >= 0) {
    // An unreadable usage, or usage at or above the limit, counts as no room at all.
    const int64_t room = usage >= 0 && usage < limit ? limit - usage : 0;
    if (avail < 0 || room < avail) avail = room;
  }
  // 0 stands for "unknown or nothing free"; PvInitialMemoryThreshold turns it into its fixed
  // fallback.
  return avail < 0 ? 0 : avail;
}

// The threshold is half the available memory, cached per thread.
int64_t PvInitialMemoryThreshold() {
  if (PvDefaultMemoryThreshold != -1) return PvDefaultMemoryThreshold;
  // Memory the system can give without swapping (free pages plus the page cache it can
  // drop), within the limit of the control group the program runs in.
  // Read again at most once a second: images are made often, memory changes slowly.
  thread_local int64_t avail = 0;
  thread_local std::chrono::steady_clock::time_point readAt{};
  const auto now = std::chrono::steady_clock::now();
  // A default-constructed time point means this thread has never read the files.
  if (readAt == std::chrono::steady_clock::time_point{} || now - readAt > std::chrono::seconds(1)) {
    readAt = now;
    avail = [] {
    std::string limit, usage;
    // A "0::" line is the cgroup v2 entry; the path after it names the group's folder under
    // /sys/fs/cgroup.
    const std::string self = ReadSmallFile("/proc/self/cgroup");
    const size_t v2 = self.find("0::");
    if (v2 != std::string::npos) {
      std::string path = self.substr(v2 + 3);
      path = path.substr(0, path.find('\n'));
      // The root group's files sit directly in /sys/fs/cgroup, so "/" must not add a second slash.
      if (path == "/") path.clear();
      limit = ReadSmallFile("/sys/fs/cgroup" + path + "/memory.max");
      usage = ReadSmallFile("/sys/fs/cgroup" + path + "/memory.current");
    }
    // With no v2 limit file, the cgroup v1 memory controller files are tried.
    if (limit.empty()) {
      limit = ReadSmallFile("/sys/fs/cgroup/memory/memory.limit_in_bytes");
      usage = ReadSmallFile("/sys/fs/cgroup/memory/memory.usage_in_bytes");
    }
    return PvAvailableMemory(ReadSmallFile("/proc/meminfo"), limit, usage);
    }();
  }
  // Zero from PvAvailableMemory falls back to 33554432 bytes. Otherwise half is used, e.g.
  // 3221225472 available gives a threshold of 1610612736.
  return avail == 0 ? 33554432 : avail / 2;
}

// ---------------------------------------------------------------------------------------
// TPvMask

void TPvMask::Allocate(int32_t width, int32_t height, int32_t bitsPerPixel) {
  // Sizes below zero become 0. Storage is zero-filled, and bad_alloc is reported as EPvError like
  // the bitmap's own allocations.
  bits_.clear();
  Width = std::max(width, 0);
  Height = std::max(height, 0);
  BitsPerPixel = bitsPerPixel;
  RowLen = static_cast<int32_t>(RowLenFor(Width, bitsPerPixel));
  // Multiplied in 64 bits so that large masks do not overflow int32 before the size check.
  int64_t size = static_cast<int64_t>(RowLen) * Height;
  if (size > 0) {
    try {
      bits_.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
      throw EPvError("Out of memory");
    }
  }
  // An empty box (X1 > X2) that the first nonzero SetPixel shrinks onto that pixel.
  X1 = Y1 = INT32_MAX;
  X2 = Y2 = 0;
  Full = false;
}

// Rows are stored bottom-up: with Height 4, row 0 starts at 3*RowLen and row 3 at offset 0.
uint8_t* TPvMask::Scanline(int32_t row) {
  return bits_.data() + static_cast<int64_t>(RowLen) * (Height - 1 - row);
}
const uint8_t* TPvMask::Scanline(int32_t row) const {
  return bits_.data() + static_cast<int64_t>(RowLen) * (Height - 1 - row);
}

// Coordinates outside the mask are ignored. A nonzero value widens the box, and Full is only ever
// cleared here, never set. Depths other than 1 and 8 store nothing.
void TPvMask::SetPixel(int32_t x, int32_t y, int value) {
  if (x < 0 || y < 0 || x >= Width || y >= Height) return;
  if (value != 0) {
    X1 = std::min(X1, x);
    Y1 = std::min(Y1, y);
    X2 = std::max(X2, x);
    Y2 = std::max(Y2, y);
  }
  if (Full) Full = BitsPerPixel == 1 || value == 255;
  uint8_t* row = Scanline(y);
  if (BitsPerPixel == 1) SetBit(row, x, value != 0);
  else if (BitsPerPixel == 8) row[x] = static_cast<uint8_t>(value);
}

// Outside the mask, or at an unknown depth, this reads 0; 1-bit masks give 0 or 1.
int TPvMask::GetPixel(int32_t x, int32_t y) const {
  if (x < 0 || y < 0 || x >= Width || y >= Height) return 0;
  const uint8_t* row = Scanline(y);
  if (BitsPerPixel == 1) return Bit(row, x) ? 1 : 0;
  if (BitsPerPixel == 8) return row[x];
  return 0;
}

// Every byte, row padding included, gets the low 8 bits of value.
void TPvMask::Fill(int value) {
  std::fill(bits_.begin(), bits_.end(), static_cast<uint8_t>(value));
  Full = BitsPerPixel == 1 || value == 255;
}

// ---------------------------------------------------------------------------------------
// TPvBitmap: storage

TPvBitmap::TPvBitmap() : MemoryThreshold(PvInitialMemoryThreshold()) {}

// FreeAll releases owned storage; a platform bitmap marked external is left to its holder.
TPvBitmap::~TPvBitmap() { FreeAll(); }

// Each size accessor first syncs with a platform bitmap, whose holder may have changed it.
int32_t TPvBitmap::BitCount() { SyncPlatform(); return bitCount_; }
int32_t TPvBitmap::Height() { SyncPlatform(); return height_; }
int32_t TPvBitmap::Width() { SyncPlatform(); return width_; }
TPvPixelFormat TPvBitmap::PixelFormat() { SyncPlatform(); return pf_; }
int32_t TPvBitmap::RowLen() { SyncPlatform(); return rowLen_; }

// File-backed rows are mapped on demand with the current Access mode, and platform rows come from
// the row table. Any other case, including plain memory storage, gives null.
uint8_t* TPvBitmap::ScanlineSlow(int32_t row) {
  if (file_) return file_->MapRow(row, Access);
  if (location_ == pvPlatformBitmap) {
    // The holder may have resized the bitmap since the row table was built.
    SyncPlatform();
    if (row >= 0 && static_cast<size_t>(row) < rowTable_.size()) return rowTable_[row];
  }
  return nullptr;
}

bool TPvBitmap::HasPixels() {
  SyncPlatform();
  if (width_ <= 0 || height_ <= 0 || pf_ == pvnull) return false;
  // A platform image has pixels only when the row table covers every row.
  if (location_ == pvPlatformBitmap) return rowTable_.size() == static_cast<size_t>(height_);
  return mem_ != nullptr || file_ != nullptr;
}

// pf_, location_ and isAlpha_ survive; callers that reallocate set pf_ themselves.
void TPvBitmap::FreeAll() {
  alpha_.reset();
  palette_.reset();
  paletteCount_ = 0;
  file_.reset();
  std::free(mem_);
  mem_ = nullptr;
  if (!external_) FreeOwnedPlatformBitmap();
  rowTable_.clear();
  pbmpGeneration_ = 0;
  width_ = height_ = rowLen_ = bitCount_ = 0;
  Full = false;
}

void TPvBitmap::Allocate(int32_t width, int32_t height, TPvPixelFormat pf) {
  std::unique_ptr<TPvBitmap> keptAlpha;
  if (location_ == pvPlatformBitmap) {
    // Platform storage keeps every format except 48-bit RGB in an encapsulated bitmap, which takes
    // the path below.
    if (pf != pv48RGB || !external_ || !pbmp_) {
      AllocatePlatform(width, height, pf);
      return;
    }
    // A platform bitmap has no 16-bit layout: while the picture has 16-bit colour the image
    // leaves the bitmap it encapsulates (its holder keeps it) for memory or file storage,
    // and goes back into it with the next allocation of another format. The alpha channel
    // survives, as it does in the bitmap.
    keptAlpha = std::move(alpha_);
    TPvPlatformBitmap* home = pbmp_;
    FreeAll();
    pbmp_ = nullptr;
    external_ = false;
    location_ = pvMemory;
    leftPlatform_ = home;
  } else if (leftPlatform_ && pf != pv48RGB) {
    TPvPlatformBitmap* home = leftPlatform_;
    EncapsulatePlatformBitmap(home, false);
    AllocatePlatform(width, height, pf);
    return;
  }
  FreeAll();
  if (keptAlpha) {
    // An alpha channel of another size is reallocated and reset to opaque, so its old contents are
    // lost.
    if (keptAlpha->Width() != width || keptAlpha->Height() != height) {
      keptAlpha->Allocate(width, height, pv8g);
      keptAlpha->Fill(255);
    }
    alpha_ = std::move(keptAlpha);
  }
  width_ = width;
  height_ = height;
  pf_ = pf;
  // The size and format are recorded even when no rows are made. A zero size or pvnull leaves
  // rowLen_ and bitCount_ at 0 from FreeAll.
  if (width <= 0 || height <= 0 || pf == pvnull || pf > kPvLastPixelFormat) return;
  if (pf == pv8p) {
    palette_.reset(new TPvRGB[256]);
    paletteCount_ = 256;
  }
  bitCount_ = kBits[pf];
  int64_t rl = RowLenFor(width, bitCount_);
  // Example: a width of 600000000 at 48 bits needs 3600000000 bytes a row, more than INT32_MAX.
  if (rl > INT32_MAX) throw EPvError("Image too large");
  rowLen_ = static_cast<int32_t>(rl);
  AllocStorage();
  Full = false;
}

// The storage follows the size every time. Above MemoryThreshold the image goes to a file, below
// it to memory, and at exactly the threshold it stays where it is. Platform storage is never
// handled here.
void TPvBitmap::AllocStorage() {
  int64_t size = static_cast<int64_t>(rowLen_) * height_;
  if (location_ == pvFile && size < MemoryThreshold) location_ = pvMemory;
  if (location_ == pvMemory && size > MemoryThreshold) location_ = pvFile;
  if (location_ == pvFile) {
    file_ = std::make_unique<TPvFileBuffer>();
    // If the file buffer cannot be created, memory is tried instead, and CheckedAlloc may then
    // throw.
    if (!file_->Create(size, rowLen_)) {
      file_.reset();
      location_ = pvMemory;
    }
  }
  if (location_ == pvMemory) mem_ = static_cast<uint8_t*>(CheckedAlloc(size));
}

// tmp takes ownership of rows, palette, alpha and any platform bitmap, so its FreeAll or
// destructor releases them. This image is left without pixels and with pf_ pvnull, but keeps its
// location_, isAlpha_ and MemoryThreshold.
void TPvBitmap::MoveContentTo(TPvBitmap& tmp) {
  tmp.FreeAll();
  tmp.width_ = width_;
  tmp.height_ = height_;
  tmp.bitCount_ = bitCount_;
  tmp.rowLen_ = rowLen_;
  tmp.pf_ = pf_;
  tmp.palette_ = std::move(palette_);
  tmp.paletteCount_ = paletteCount_;
  tmp.alpha_ = std::move(alpha_);
  tmp.mem_ = mem_;
  tmp.file_ = std::move(file_);
  tmp.pbmp_ = pbmp_;
  tmp.external_ = external_;
  tmp.rowTable_ = std::move(rowTable_);
  tmp.pbmpGeneration_ = pbmpGeneration_;
  tmp.location_ = location_;
  tmp.Full = Full;
  tmp.ConvertToBWMethod = ConvertToBWMethod;
  mem_ = nullptr;
  pbmp_ = nullptr;
  external_ = false;
  rowTable_.clear();
  pbmpGeneration_ = 0;
  paletteCount_ = 0;
  width_ = height_ = rowLen_ = bitCount_ = 0;
  pf_ = pvnull;
}

// Replaces this image's alpha channel, and leaves tmp with none.
void TPvBitmap::TakeAlphaFrom(TPvBitmap& tmp) { alpha_ = std::move(tmp.alpha_); }

// Copies the rows of an image of the same format (the top-left part when sizes differ).
// Two file-backed images of the same layout copy their files as a whole.
void TPvBitmap::CopyPixelsFrom(TPvBitmap& src) {
  if (!HasPixels() || !src.HasPixels()) return;
  // Copying whole files needs an identical row length and height. If the file copy fails, the copy
  // falls back to rows.
  if (file_ && src.file_ && rowLen_ == src.rowLen_ && height_ == src.height_ &&
      file_->CopyFrom(*src.file_))
    return;
  TPvAccessScope sa(src, iaRead);
  TPvAccessScope da(*this, iaWrite);
  // Only the overlap is copied: the smaller height, and the shorter row length in bytes.
  int32_t h = std::min(height_, src.height_);
  size_t n = static_cast<size_t>(std::min(rowLen_, src.rowLen_));
  // Each image has its own mapped row, so one row of each can be held at a time.
  for (int32_t y = 0; y < h; ++y) std::memcpy(Scanline(y), src.Scanline(y), n);
}

// ---------------------------------------------------------------------------------------
// Assign

void TPvBitmap::Assign(TPvBitmap& source) { AssignFrom(source, true); }

// Copies the pixels without the alpha channel and clears Full, even though AssignFrom copied it.
void TPvBitmap::AssignImage(TPvBitmap& source) {
  AssignFrom(source, false);
  Full = false;
}

void TPvBitmap::AssignFrom(TPvBitmap& source, bool withAlpha) {
  if (&source == this) return;
  // Syncing first makes the source's fields reflect a platform bitmap that its holder resized.
  source.SyncPlatform();
  TPvPixelFormat spf = source.pf_;
  if (location_ == pvPlatformBitmap) {
    // A copy carries the source's alpha channel or none, as in the other storages.
    alpha_.reset();
    // The platform bitmap has no layout for 16-bit or float samples: those arrive as 8-bit
    // gray or 24-bit colour.
    AllocatePlatform(source.width_, source.height_, spf == pv32f ? pv8g : spf);
  } else {
    FreeAll();
    width_ = source.width_;
    height_ = source.height_;
    pf_ = spf;
    if (width_ > 0 && height_ > 0 && pf_ != pvnull && pf_ <= kPvLastPixelFormat) {
      if (pf_ == pv8p) {
        palette_.reset(new TPvRGB[256]);
        paletteCount_ = 256;
      }
      bitCount_ = kBits[pf_];
      rowLen_ = static_cast<int32_t>(RowLenFor(width_, bitCount_));
      AllocStorage();
    }
  }
  // Same formats copy bytes. Otherwise, such as pv32f delivered as pv8g in platform storage, the
  // pixels are converted.
  if (pf_ == spf) CopyPixelsFrom(source);
  else if (HasPixels() && source.HasPixels()) ConvertFrom(source, spf);
  Full = source.Full;
  // Both branches above dropped this image's alpha, so a source without alpha leaves the copy
  // without one. An alpha channel never gets its own alpha.
  if (withAlpha && !isAlpha_ && source.alpha_) AlphaChannel()->Assign(*source.alpha_);
  if (palette_ && source.palette_)
    std::memcpy(palette_.get(), source.palette_.get(), sizeof(TPvRGB) * std::min(paletteCount_, source.paletteCount_));
  // The platform bitmap only sees the palette once it has been pushed after the copy.
  if (location_ == pvPlatformBitmap) PushPaletteToPlatform();
  ConvertToBWMethod = source.ConvertToBWMethod;
}

// ---------------------------------------------------------------------------------------
// Alpha channel and masks

TPvBitmap* TPvBitmap::AlphaChannel() {
  // An alpha channel has no alpha of its own. A new channel uses this image's storage (memory in
  // place of platform) and threshold, and starts at 255 with Full set.
  if (isAlpha_) return nullptr;
  if (!alpha_) {
    auto a = std::make_unique<TPvBitmap>();
    a->isAlpha_ = true;
    a->location_ = location_ == pvPlatformBitmap ? pvMemory : location_;
    a->MemoryThreshold = MemoryThreshold;
    a->Allocate(Width(), Height(), pv8g);
    a->Fill(255);
    a->Full = true;
    alpha_ = std::move(a);
  }
  return alpha_.get();
}

void TPvBitmap::RemoveAlphaChannel() {
  if (!isAlpha_) alpha_.reset();
}

// Calling this creates the alpha channel if it is missing. Out-of-range coordinates, or calling it
// on an alpha channel itself, give 255.
uint8_t TPvBitmap::AlphaAt(int32_t x, int32_t y) {
  TPvBitmap* a = AlphaChannel();
  if (!a || x < 0 || y < 0 || x >= a->Width() || y >= a->Height() || !a->HasPixels()) return 255;
  const uint8_t* row = a->Scanline(y);
  // A channel copied from a 1-bit mask holds a bit a pixel: 1 opaque, 0 transparent.
  if (a->PixelFormat() == pv1g) return (row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
  return row[x];
}

// A null mask means fully opaque at the current size. Depths other than 1 and 8 leave the image
// untouched.
void TPvBitmap::CopyFromTPvMask(const TPvMask* mask) {
  if (!mask) {
    Fill(255);
    return;
  }
  if (mask->BitsPerPixel != 1 && mask->BitsPerPixel != 8) return;
  Allocate(mask->Width, mask->Height, mask->BitsPerPixel == 1 ? pv1g : pv8g);
  if (width_ > 0 && height_ > 0) {
    TPvAccessScope da(*this, iaWrite);
    // Mask and bitmap both take their row length from RowLenFor at the same bit depth, so n equals
    // both.
    size_t n = static_cast<size_t>(std::min(rowLen_, mask->RowLen));
    for (int32_t y = 0; y < height_; ++y) std::memcpy(Scanline(y), mask->Scanline(y), n);
  }
  Full = mask->Full;
}

// Only pv1g and pv8g images with pixels are copied; otherwise the mask is left as it was.
void TPvBitmap::CopyToTPvMask(TPvMask& mask) {
  TPvPixelFormat pf = PixelFormat();
  if ((pf != pv1g && pf != pv8g) || !HasPixels()) return;
  mask.Allocate(width_, height_, pf == pv1g ? 1 : 8);
  TPvAccessScope sa(*this, iaRead);
  size_t n = static_cast<size_t>(std::min(rowLen_, mask.RowLen));
  for (int32_t y = 0; y < height_; ++y) std::memcpy(mask.Scanline(y), Scanline(y), n);
  mask.Full = Full;
}

// Full becomes true only when every byte of every row, padding included, is 255.
void TPvBitmap::SyncFull() {
  if (!HasPixels()) return;
  TPvAccessScope sa(*this, iaRead);
  int32_t h = Height();
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = Scanline(y);
    for (int32_t i = 0; i < rowLen_; ++i) {
      if (row[i] != 255) {
        Full = false;
        return;
      }
    }
  }
  Full = true;
}

// ---------------------------------------------------------------------------------------
// Pixels

TPvRGB TPvBitmap::GetPixel(int32_t x, int32_t y) {
  TPvPixelFormat pf = PixelFormat();
  // An image without pixels reads as a zeroed TPvRGB.
  if (pf == pvnull || !HasPixels()) return TPvRGB{};
  return RowPixel(Scanline(y), pf, x, palette_.get());
}

void TPvBitmap::PaletteEntry(int32_t index, TPvRGB& out) const {
  // An index outside the palette leaves out unchanged.
  if (index >= 0 && index < paletteCount_ && palette_) out = palette_[index];
}

// Fills columns x1 to x2 inclusive with the truncated value. For pv24RGB and pv48RGB the value is
// a packed colour decoded by ColorFromTColor.
void TPvBitmap::FillSpan(uint8_t* row, int32_t x1, int32_t x2, double value) {
  int32_t v = TruncF(value);
  switch (pf_) {
    case pv1g:
      for (int32_t x = x1; x <= x2; ++x) SetBit(row, x, v != 0);
      break;
    case pv8p:
    case pv8g:
      if (x2 >= x1) std::memset(row + x1, static_cast<uint8_t>(v), static_cast<size_t>(x2 - x1 + 1));
      break;
    case pv16g:
      for (int32_t x = x1; x <= x2; ++x) PutLE16(row + 2 * x, static_cast<uint32_t>(v));
      break;
    case pv24RGB: {
      TPvRGB c = ColorFromTColor(static_cast<uint32_t>(v));
      for (int32_t x = x1; x <= x2; ++x) std::memcpy(row + 3 * x, &c, 3);
      break;
    }
    case pv32f:
      for (int32_t x = x1; x <= x2; ++x) StoreF(row + 4 * x, static_cast<float>(v));
      break;
    case pv48RGB: {
      const TPvRGB c = ColorFromTColor(static_cast<uint32_t>(v));
      // The 48-bit layout is blue, green, red, each 8-bit channel widened to 16 bits.
      const uint16_t s[3] = {PvWiden8(c.b), PvWiden8(c.g), PvWiden8(c.r)};
      for (int32_t x = x1; x <= x2; ++x) std::memcpy(row + 6 * static_cast<int64_t>(x), s, 6);
      break;
    }
    default: break;
  }
}

// Builds one prototype row and copies it to every row. Full is set per format: any nonzero at 1
// bit, 255, 65535, white, or 1.0 for float.
bool TPvBitmap::Fill(double value) {
  TPvPixelFormat pf = PixelFormat();
  if (pf == pvnull || !HasPixels()) return Full;
  int32_t v = TruncF(value);
  TPvAccessScope da(*this, iaWrite);
  std::vector<uint8_t> proto(static_cast<size_t>(rowLen_));
  switch (pf) {
    case pv1g:
      // A positive value sets every bit of the row, padding included, and zero clears them.
      std::memset(proto.data(), v > 0 ? 255 : static_cast<uint8_t>(v), proto.size());
      Full = v != 0;
      break;
    case pv8p:
    case pv8g:
      std::memset(proto.data(), static_cast<uint8_t>(v), proto.size());
      Full = v == 255;
      break;
    case pv16g:
      for (int32_t x = 0; x < width_; ++x) PutLE16(proto.data() + 2 * x, static_cast<uint32_t>(v));
      Full = v == 65535;
      break;
    case pv24RGB: {
      TPvRGB c = ColorFromTColor(static_cast<uint32_t>(v));
      for (int32_t x = 0; x < width_; ++x) std::memcpy(proto.data() + 3 * x, &c, 3);
      Full = c.r == 255 && c.g == 255 && c.b == 255;
      break;
    }
    case pv32f:
      // Float pixels take the untruncated value, so 0.5 is kept.
      for (int32_t x = 0; x < width_; ++x) StoreF(proto.data() + 4 * x, static_cast<float>(value));
      Full = value == 1.0;
      break;
    case pv48RGB: {
      const TPvRGB c = ColorFromTColor(static_cast<uint32_t>(v));
      const uint16_t s[3] = {PvWiden8(c.b), PvWiden8(c.g), PvWiden8(c.r)};
      for (int32_t x = 0; x < width_; ++x) std::memcpy(proto.data() + 6 * static_cast<size_t>(x), s, 6);
      Full = c.r == 255 && c.g == 255 && c.b == 255;
      break;
    }
    default: break;
  }
  for (int32_t y = 0; y < height_; ++y) std::memcpy(Scanline(y), proto.data(), proto.size());
  return Full;
}

// Both corners are inclusive, e.g. FillRect(0,0,1,1,v) fills a 2x2 block.
void TPvBitmap::FillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double value) {
  if (PixelFormat() == pvnull || !HasPixels()) return;
  for (int32_t y = y1; y <= y2; ++y) FillSpan(Scanline(y), x1, x2, value);
}

// ---------------------------------------------------------------------------------------
// Geometry

void TPvBitmap::MoveColumns(uint8_t* row, int32_t from, int32_t to, int32_t count) {
  // Moves count columns inside one row where source and target may overlap. At 1 bit, a move to
  // the left runs forward and a move to the right runs backward, so each bit is read before it is
  // overwritten.
  if (count <= 0 || from == to) return;
  if (pf_ == pv1g) {
    if (to < from) {
      for (int32_t i = 0; i < count; ++i) SetBit(row, to + i, Bit(row, from + i));
    } else {
      for (int32_t i = count - 1; i >= 0; --i) SetBit(row, to + i, Bit(row, from + i));
    }
    return;
  }
  int bpp = bitCount_ / 8;
  std::memmove(row + static_cast<int64_t>(to) * bpp, row + static_cast<int64_t>(from) * bpp,
               static_cast<size_t>(count) * bpp);
}

// New size with the pixels that fit kept at the top left (the alpha channel is the
// caller's to resize).
void TPvBitmap::ResizeKeeping(int32_t w, int32_t h) {
  if (location_ == pvPlatformBitmap) {
    ResizePlatform(w, h);
    return;
  }
  TPvBitmap tmp;
  MoveContentTo(tmp);
  Allocate(w, h, tmp.pf_);
  // Allocate made a fresh palette, so all 256 old entries are copied back.
  if (palette_ && tmp.palette_) std::memcpy(palette_.get(), tmp.palette_.get(), sizeof(TPvRGB) * 256);
  if (width_ > 0 && height_ > 0 && pf_ != pvnull) CopyPixelsFrom(tmp);
  // The area added by growing holds no copied pixels, so Full cannot stand.
  Full = false;
  TakeAlphaFrom(tmp);
}

void TPvBitmap::SetWidth(int32_t w) {
  SyncPlatform();
  if (w == width_) return;
  ResizeKeeping(w, height_);
  // The alpha channel follows the new width; it keeps its own pixels at the top left too.
  if (alpha_) alpha_->SetWidth(w);
}

void TPvBitmap::SetHeight(int32_t h) {
  SyncPlatform();
  if (h == height_) return;
  ResizeKeeping(width_, h);
  if (alpha_) alpha_->SetHeight(h);
}

namespace {
void ResizeOne(TPvBitmap& b, int32_t newW, int32_t newH, double fill, int ha, int va);
}

// Alignment 0 keeps the block at the left or top, 1 centres it and 2 puts it at the right or
// bottom.
void TPvBitmap::Resize(int32_t newWidth, int32_t newHeight, double fillValue, double alphaFillValue,
                       int horizontalAlign, int verticalAlign) {
  // The alpha channel gets its own fill value; detach it while the image is reshaped.
  std::unique_ptr<TPvBitmap> alpha = std::move(alpha_);
  ResizeOne(*this, newWidth, newHeight, fillValue, horizontalAlign, verticalAlign);
  if (alpha) {
    ResizeOne(*alpha, newWidth, newHeight, alphaFillValue, horizontalAlign, verticalAlign);
    alpha_ = std::move(alpha);
  }
}

// Forwards to the bitmap's MoveColumns and FillSpan so that the free function ResizeOne can use
// them.
class TPvBitmapInternals {
 public:
  static void MoveColumns(TPvBitmap& b, uint8_t* row, int32_t from, int32_t to, int32_t count) {
    b.MoveColumns(row, from, to, count);
  }
  static void FillSpan(TPvBitmap& b, uint8_t* row, int32_t x1, int32_t x2, double v) {
    b.FillSpan(row, x1, x2, v);
  }
};

namespace {
// Shrinking moves the kept part to the top left before SetWidth and SetHeight cut the rest.
// Growing fills the new area afterwards and shifts the old block. Example, width 10 to 6 centred:
// off = 2, columns 2..7 move to 0..5, and columns 6..9 are cut.
void ResizeOne(TPvBitmap& b, int32_t newW, int32_t newH, double fill, int ha, int va) {
  int32_t W = b.Width(), H = b.Height();
  if (b.PixelFormat() == pvnull || !b.HasPixels()) return;
  std::vector<uint8_t> buf;
  // Shrinking: bring the kept columns or rows to the top-left corner.
  if (newW < W && (ha == 1 || ha == 2)) {
    int32_t off = ha == 1 ? (W - newW) / 2 : W - newW;
    for (int32_t y = 0; y < H; ++y) {
      uint8_t* row = b.Scanline(y);
      TPvBitmapInternals::MoveColumns(b, row, off, 0, newW);
      TPvBitmapInternals::FillSpan(b, row, newW, W - 1, fill);
    }
  }
  if (newH < H && (va == 1 || va == 2)) {
    int32_t off = va == 1 ? (H - newH) / 2 : H - newH;
    // Rows of the same image pass through buf, because file storage may map only one row at a
    // time.
    buf.resize(static_cast<size_t>(b.RowLen()));
    for (int32_t y = 0; y < newH; ++y) {
      std::memcpy(buf.data(), b.Scanline(y + off), buf.size());
      std::memcpy(b.Scanline(y), buf.data(), buf.size());
    }
    for (int32_t y = newH; y < H; ++y) TPvBitmapInternals::FillSpan(b, b.Scanline(y), 0, W - 1, fill);
  }
  b.SetWidth(newW);
  b.SetHeight(newH);
  // A zero-sized result has nothing left to fill.
  if (newW <= 0 || newH <= 0) return;
  // Growing: fill the new area, then move the old block by the alignment.
  int32_t hRows = std::min(H, newH);
  if (newW > W) {
    // Example, width 6 to 10 centred: d = 2, columns 6..9 are filled, the 6 old columns move to
    // 2..7, and columns 0..1 are filled.
    int32_t d = ha == 1 ? (newW - W) / 2 : ha == 2 ? newW - W : 0;
    for (int32_t y = 0; y < hRows; ++y) {
      uint8_t* row = b.Scanline(y);
      TPvBitmapInternals::FillSpan(b, row, W, newW - 1, fill);
      if (d > 0) {
        TPvBitmapInternals::MoveColumns(b, row, 0, d, W);
        TPvBitmapInternals::FillSpan(b, row, 0, d - 1, fill);
      }
    }
  }
  if (newH > H) {
    for (int32_t y = H; y < newH; ++y) TPvBitmapInternals::FillSpan(b, b.Scanline(y), 0, newW - 1, fill);
    int32_t d = va == 1 ? (newH - H) / 2 : va == 2 ? newH - H : 0;
    if (d > 0) {
      buf.resize(static_cast<size_t>(b.RowLen()));
      // Rows move bottom first, so a move down by d never overwrites a row that has not moved yet.
      // Example: height 4 to 8 centred gives d = 2, rows 3..0 go to 5..2, then rows 0..1 are
      // filled.
      for (int32_t y = H - 1; y >= 0; --y) {
        std::memcpy(buf.data(), b.Scanline(y), buf.size());
        std::memcpy(b.Scanline(y + d), buf.data(), buf.size());
      }
      for (int32_t y = 0; y < d; ++y) TPvBitmapInternals::FillSpan(b, b.Scanline(y), 0, newW - 1, fill);
    }
  }
}
}  // namespace

// Clips first. A negative destination offset moves the source start and shrinks the size, e.g. dx
// = -3, sx = 0, w = 10 gives sx = 3, w = 7, dx = 0. Then both rectangles are limited to their
// images.
void TPvBitmap::CopyRectTo(TPvBitmap& dest, int32_t sx, int32_t sy, int32_t w, int32_t h, int32_t dx,
                           int32_t dy) {
  TPvPixelFormat spf = PixelFormat(), dpf = dest.PixelFormat();
  int32_t SW = width_, SH = height_, DW = dest.Width(), DH = dest.Height();
  if (dx < 0) { sx -= dx; w += dx; dx = 0; }
  if (dy < 0) { sy -= dy; h += dy; dy = 0; }
  sx = std::clamp(sx, 0, std::max(SW - 1, 0));
  sy = std::clamp(sy, 0, std::max(SH - 1, 0));
  dx = std::clamp(dx, 0, std::max(DW - 1, 0));
  dy = std::clamp(dy, 0, std::max(DH - 1, 0));
  w = std::min({w, SW - sx, DW - dx});
  h = std::min({h, SH - sy, DH - dy});
  if (w <= 0 || h <= 0 || !HasPixels() || !dest.HasPixels()) return;
  int bytes = 0;
  bool bits = false, expand = false;
  // Only equal formats, or 1-bit into 24-bit as gray 0 or 255, are copied; any other pair copies
  // nothing.
  if (spf == dpf) {
    switch (spf) {
      case pv8p: case pv8g: bytes = 1; break;
      case pv16g: bytes = 2; break;
      case pv24RGB: bytes = 3; break;
      case pv32f: bytes = 4; break;
      case pv48RGB: bytes = 6; break;
      case pv1g: bits = true; break;
      default: return;
    }
  } else if (spf == pv1g && dpf == pv24RGB) {
    expand = true;
  } else {
    return;
  }
  // Each source row is read into buf before the destination row is fetched, so a copy within one
  // image does not depend on two mapped rows at once.
  std::vector<uint8_t> buf(static_cast<size_t>(rowLen_));
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(buf.data(), Scanline(sy + y), buf.size());
    uint8_t* d = dest.Scanline(dy + y);
    if (bytes) {
      std::memcpy(d + static_cast<int64_t>(dx) * bytes, buf.data() + static_cast<int64_t>(sx) * bytes,
                  static_cast<size_t>(w) * bytes);
    } else if (bits) {
      for (int32_t x = 0; x < w; ++x) SetBit(d, dx + x, Bit(buf.data(), sx + x));
    } else if (expand) {
      for (int32_t x = 0; x < w; ++x) {
        uint8_t v = Bit(buf.data(), sx + x) ? 255 : 0;
        uint8_t* p = d + 3 * static_cast<int64_t>(dx + x);
        p[0] = p[1] = p[2] = v;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Moving between storages

void TPvBitmap::MoveTo(TPvLocation loc) {
  // Moving to the current location does nothing.
  if (loc == location_) return;
  SyncPlatform();
  // Refuse before anything moves: the pixels would be lost otherwise.
  if (loc == pvPlatformBitmap && pf_ == pv32f && HasPixels())
    throw EPvError("pv32f pixel format not allowed when Location=pvPlatformBitmap");
  TPvBitmap tmp;
  bool wasAlpha = isAlpha_;
  MoveContentTo(tmp);
  location_ = loc;
  // Allocate now chooses the storage for the new location, and AllocStorage still decides by size:
  // a move to pvFile of an image smaller than MemoryThreshold ends in memory.
  Allocate(tmp.width_, tmp.height_, tmp.pf_);
  if (pf_ == tmp.pf_) CopyPixelsFrom(tmp);
  else if (HasPixels() && tmp.HasPixels()) ConvertFrom(tmp, tmp.pf_);  // pv16g -> pv8g, pv48RGB -> pv24RGB
  // The palette is restored because Allocate made a fresh one.
  if (palette_ && tmp.palette_) std::memcpy(palette_.get(), tmp.palette_.get(), sizeof(TPvRGB) * 256);
  if (location_ == pvPlatformBitmap) PushPaletteToPlatform();
  Full = tmp.Full;
  ConvertToBWMethod = tmp.ConvertToBWMethod;
  isAlpha_ = wasAlpha;
  // The alpha channel is reattached as it was and stays in its old storage.
  TakeAlphaFrom(tmp);
}
