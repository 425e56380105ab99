// pvPlatformBitmap storage: the rows live inside a TPvPlatformBitmap, usually the viewer's
// own, which the image addresses through a table of row pointers. The holder of an
// encapsulated bitmap may change it behind the image's back, so every getter and every row
// access first compares the bitmap's generation with the one the table was built for.
#include <algorithm>
#include <cstring>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/platform_bitmap.h"
#include "imageio/stream.h"

namespace {
constexpr const char* kNoFloatOnPlatform = "pv32f pixel format not allowed when Location=pvPlatformBitmap";

TPvPlatformFormat PlatformFormatFor(TPvPixelFormat pf) {
  switch (pf) {
    case pv1g: return pf1bit;
    case pv24RGB:
    case pv48RGB: return pf24bit;
    default: return pf8bit;
  }
}

void SetBlackWhite(TPvPlatformBitmap& b) {
  b.SetPaletteEntry(0, TPvPaletteEntry{0, 0, 0, 0});
  b.SetPaletteEntry(1, TPvPaletteEntry{255, 255, 255, 0});
}

void SetGrayRamp(TPvPlatformBitmap& b) {
  for (int i = 0; i < 256; ++i) {
    uint8_t v = static_cast<uint8_t>(i);
    b.SetPaletteEntry(i, TPvPaletteEntry{v, v, v, 0});
  }
}

// Gives bmp a new shape the way a DIB is reshaped: 1 x 1 first, then the format, then the
// real size, so no pixel conversion of old content takes place.
void Reshape(TPvPlatformBitmap& bmp, int32_t w, int32_t h, TPvPlatformFormat f) {
  bmp.SetSize(1, 1);
  bmp.SetPixelFormat(f);
  bmp.SetSize(w, h);
}
}  // namespace

void TPvBitmap::RebuildRowTable() {
  rowTable_.clear();
  if (!pbmp_) {
    pbmpGeneration_ = 0;
    return;
  }
  pbmpGeneration_ = pbmp_->Generation();
  // Rows are handed out only while their layout is the image's.
  if (!pbmp_->HasPixels() || pbmp_->Width() != width_ || pbmp_->Height() != height_ ||
      pbmp_->BitCount() != bitCount_)
    return;
  rowTable_.resize(static_cast<size_t>(height_));
  for (int32_t y = 0; y < height_; ++y) rowTable_[y] = pbmp_->Scanline(y);
}

void TPvBitmap::SyncPlatform() {
  if (location_ != pvPlatformBitmap || !pbmp_ || pbmp_->Generation() == pbmpGeneration_) return;
  TPvPlatformFormat f = pbmp_->PixelFormat();
  // Rows of 4, 15, 16 or 32 bits (or none at all) cannot be addressed as an image format:
  // such a bitmap is converted to 24 bits in place, which is what the image then reports.
  if (f != pf1bit && f != pf8bit && f != pf24bit) {
    pbmp_->SetPixelFormat(pf24bit);
    f = pf24bit;
  }
  TPvPixelFormat pf = f == pf1bit ? pv1g : f == pf8bit ? (isAlpha_ ? pv8g : pv8p) : pv24RGB;
  int32_t w = pbmp_->Width(), h = pbmp_->Height();
  bool sizeChanged = w != width_ || h != height_;
  if (sizeChanged || pf != pf_) {
    width_ = w;
    height_ = h;
    if (pf != pf_) {
      pf_ = pf;
      palette_.reset();
      paletteCount_ = 0;
      if (pf == pv8p) {
        palette_.reset(new TPvRGB[256]);
        paletteCount_ = 256;
        for (int i = 0; i < 256; ++i) {
          TPvPaletteEntry e = pbmp_->PaletteEntry(i);
          palette_[i] = TPvRGB{e.b, e.g, e.r};
        }
      }
    }
    bitCount_ = PixelFormatBits(pf_);
    rowLen_ = pbmp_->RowLen();
    if (alpha_ && sizeChanged && (alpha_->Width() != w || alpha_->Height() != h)) {
      alpha_->Allocate(w, h, pv8g);
      alpha_->Fill(255);
    }
  }
  RebuildRowTable();
}

void TPvBitmap::FreeOwnedPlatformBitmap() {
  delete pbmp_;
  pbmp_ = nullptr;
}

// Allocation into platform storage: an owned bitmap is created when there is none, an
// encapsulated one is reshaped in place and the alpha channel survives.
void TPvBitmap::AllocatePlatform(int32_t width, int32_t height, TPvPixelFormat pf) {
  if (!external_) alpha_.reset();
  palette_.reset();
  paletteCount_ = 0;
  rowTable_.clear();
  Full = false;
  width_ = width;
  height_ = height;
  pf_ = pf;
  bitCount_ = rowLen_ = 0;
  if (!pbmp_) {
    pbmp_ = new TPvPlatformBitmap();
    external_ = false;
  }
  if (width <= 0 || height <= 0 || pf == pvnull || pf > kPvLastPixelFormat) {
    pbmp_->SetSize(0, 0);
    pbmpGeneration_ = pbmp_->Generation();
    return;
  }
  if (pf == pv32f) {
    // The image keeps the size and format just stored, without rows.
    pbmp_->SetSize(1, 1);
    pbmpGeneration_ = pbmp_->Generation();
    throw EPvError(kNoFloatOnPlatform);
  }
  // The platform bitmap cannot hold 16-bit samples: they take 8 bits there.
  if (pf == pv16g) pf_ = pf = pv8g;
  if (pf == pv48RGB) pf_ = pf = pv24RGB;
  Reshape(*pbmp_, width, height, PlatformFormatFor(pf));
  if (pf == pv1g) SetBlackWhite(*pbmp_);
  if (pf == pv8g) SetGrayRamp(*pbmp_);
  if (pf == pv8p) {
    palette_.reset(new TPvRGB[256]());
    paletteCount_ = 256;
  }
  bitCount_ = PixelFormatBits(pf);
  rowLen_ = pbmp_->RowLen();
  RebuildRowTable();
  if (alpha_ && (alpha_->Width() != width || alpha_->Height() != height)) {
    alpha_->Allocate(width, height, pv8g);
    alpha_->Fill(255);
  }
}

void TPvBitmap::PushPaletteToPlatform() {
  if (location_ != pvPlatformBitmap || !pbmp_ || pf_ != pv8p || !palette_) return;
  if (pbmp_->PixelFormat() != pf8bit) return;
  for (int i = 0; i < 256; ++i)
    pbmp_->SetPaletteEntry(i, TPvPaletteEntry{palette_[i].r, palette_[i].g, palette_[i].b, 0});
}

void TPvBitmap::ResizePlatform(int32_t width, int32_t height) {
  if (!pbmp_) return;
  pbmp_->SetSize(width, height);
  width_ = pbmp_->Width();
  height_ = pbmp_->Height();
  rowLen_ = pbmp_->RowLen();
  Full = false;
  RebuildRowTable();
}

// Conversions keep the bitmap object (the viewer holds it) and its alpha channel. The
// target's pixels are computed into a scratch image first, so a failing conversion leaves
// the image as it was; then the bitmap is reshaped and the rows copied in.
void TPvBitmap::SetPixelFormatPlatform(TPvPixelFormat pf) {
  if (pf == pv48RGB && external_ && pbmp_) {
    // As in Allocate: the image leaves its holder's bitmap to hold 16-bit colour.
    const TPvPixelFormat cur = pf_;
    TPvBitmap tmp;
    tmp.MemoryThreshold = MemoryThreshold;
    tmp.AssignImage(*this);
    Allocate(width_, height_, pv48RGB);
    if (cur != pvnull && HasPixels() && tmp.HasPixels()) ConvertFrom(tmp, cur);
    return;
  }
  if (pf == pv32f) throw EPvError(kNoFloatOnPlatform);
  if (pf == pv16g) pf = pv8g;
  if (pf == pv48RGB) pf = pv24RGB;
  TPvPixelFormat cur = pf_;
  if (pf == cur) return;
  int32_t w = width_, h = height_;
  std::unique_ptr<TPvBitmap> alpha = std::move(alpha_);
  if (cur == pvnull || pf == pvnull || !HasPixels()) {
    AllocatePlatform(w, h, pf);
    alpha_ = std::move(alpha);
    return;
  }
  TPvBitmap tmp;
  tmp.MemoryThreshold = MemoryThreshold;
  tmp.ConvertToBWMethod = ConvertToBWMethod;
  try {
    tmp.Allocate(w, h, pf);
    if (pf == pv1g) tmp.ToBilevelFrom(*this, cur, cur == pv24RGB && ConvertToBWMethod == 0);
    else tmp.ConvertFrom(*this, cur);
  } catch (...) {
    alpha_ = std::move(alpha);
    throw;
  }
  AllocatePlatform(w, h, pf);
  CopyPixelsFrom(tmp);
  if (palette_ && tmp.palette_) std::memcpy(palette_.get(), tmp.palette_.get(), sizeof(TPvRGB) * 256);
  PushPaletteToPlatform();
  alpha_ = std::move(alpha);
}

void TPvBitmap::EncapsulatePlatformBitmap(TPvPlatformBitmap* bmp, bool discardFirst) {
  if (!bmp) throw EPvError("No platform bitmap to encapsulate");
  if (bmp == pbmp_ && location_ == pvPlatformBitmap) {
    // Already this image's storage: only the content choice applies.
    if (discardFirst) alpha_.reset();
    SyncPlatform();
    return;
  }
  std::unique_ptr<TPvBitmap> alpha;
  if (!discardFirst && !isAlpha_) alpha = std::move(alpha_);
  FreeAll();
  if (external_) pbmp_ = nullptr;
  alpha_ = std::move(alpha);
  location_ = pvPlatformBitmap;
  pbmp_ = bmp;
  external_ = true;
  leftPlatform_ = nullptr;
  pf_ = pvnull;
  pbmpGeneration_ = 0;  // forces the first synchronisation
  SyncPlatform();
}

TPvPlatformBitmap* TPvBitmap::PlatformBitmap() {
  MoveTo(pvPlatformBitmap);
  if (!pbmp_) AllocatePlatform(0, 0, pvnull);
  PushPaletteToPlatform();  // the caller gets the colours the image has now
  return pbmp_;
}

void TPvBitmap::CopyToPlatformBitmap(TPvPlatformBitmap& bmp) {
  TPvPixelFormat pf = PixelFormat();
  if (&bmp == pbmp_) {
    PushPaletteToPlatform();
    return;
  }
  if (pf == pvnull || !HasPixels()) {
    bmp.SetSize(0, 0);
    return;
  }
  int32_t w = width_, h = height_;
  Reshape(bmp, w, h, PlatformFormatFor(pf));
  if (pf == pv1g) {
    SetBlackWhite(bmp);
  } else if (pf == pv8p) {
    for (int i = 0; i < 256; ++i)
      bmp.SetPaletteEntry(i, TPvPaletteEntry{palette_[i].r, palette_[i].g, palette_[i].b, 0});
  } else if (pf != pv24RGB && pf != pv48RGB) {
    SetGrayRamp(bmp);
  }
  TPvAccessScope access(*this, iaRead);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = Scanline(y);
    uint8_t* d = bmp.Scanline(y);
    switch (pf) {
      case pv16g:
        for (int32_t x = 0; x < w; ++x) d[x] = s[2 * x + 1];
        break;
      case pv48RGB: {
        const uint16_t* i = Samples48(s);
        for (int32_t x = 0; x < 3 * w; ++x) d[x] = PvNarrow16(i[x]);
        break;
      }
      case pv32f:
        for (int32_t x = 0; x < w; ++x) {
          float f;
          std::memcpy(&f, s + 4 * x, 4);
          double v = f * 255.0;
          // Truncated, stored without clamping (kept defined for values beyond int32).
          int32_t t = !(v == v) ? 0 : v >= 2147483647.0 ? INT32_MAX : v <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(v);
          d[x] = static_cast<uint8_t>(t);
        }
        break;
      default:
        std::memcpy(d, s, static_cast<size_t>(std::min(rowLen_, bmp.RowLen())));
        break;
    }
  }
}

void TPvBitmap::Assign(TPvPlatformBitmap& source) {
  if (&source == pbmp_) {
    SyncPlatform();
    return;
  }
  if (location_ == pvPlatformBitmap) {
    // The bitmap is copied unchanged; the image takes its size and format.
    alpha_.reset();
    if (!pbmp_) {
      pbmp_ = new TPvPlatformBitmap();
      external_ = false;
    }
    pbmp_->Assign(source);
    pf_ = pvnull;
    pbmpGeneration_ = 0;
    SyncPlatform();
    Full = false;
    return;
  }
  TPvPlatformFormat f = source.PixelFormat();
  if (!source.HasPixels()) {
    // Device-dependent and custom bitmaps have no rows to read; an empty bitmap gives an
    // empty image.
    if (f != pfDevice && f != pfCustom) Allocate(source.Width(), source.Height(), pvnull);
    return;
  }
  int32_t w = source.Width(), h = source.Height();
  TPvPixelFormat pf = (f == pf1bit && source.Monochrome()) ? pv1g
                      : (f == pf1bit || f == pf4bit || f == pf8bit) ? pv8p
                                                                    : pv24RGB;
  Allocate(w, h, pf);
  if (pf == pv8p) {
    std::fill(palette_.get(), palette_.get() + 256, TPvRGB{});
    for (int i = 0; i < source.PaletteCount(); ++i) {
      TPvPaletteEntry e = source.PaletteEntry(i);
      palette_[i] = TPvRGB{e.b, e.g, e.r};
    }
  }
  std::vector<TPvRGB> rgb(static_cast<size_t>(w));
  TPvAccessScope access(*this, iaWrite);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = source.Scanline(y);
    uint8_t* d = Scanline(y);
    switch (f) {
      case pf1bit:
        if (pf == pv1g) {
          std::memcpy(d, s, static_cast<size_t>(rowLen_));
        } else {
          for (int32_t x = 0; x < w; ++x) d[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
        }
        break;
      case pf4bit:
        for (int32_t x = 0; x < w; ++x) d[x] = (x & 1) ? (s[x >> 1] & 0x0F) : (s[x >> 1] >> 4);
        break;
      case pf8bit:
      case pf24bit:
        std::memcpy(d, s, static_cast<size_t>(rowLen_));
        break;
      default:
        PlatformRowToRGB(s, f, w, nullptr, rgb.data());
        std::memcpy(d, rgb.data(), static_cast<size_t>(w) * 3);
        break;
    }
  }
  Full = false;
}
