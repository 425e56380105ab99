// The image in the pixel format a writer writes: the image itself when it already has that
// format, otherwise a converted copy that lives as long as this object. The caller's image
// is never changed.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "imageio/bitmap.h"

class TPvWorkingCopy {
 public:
  // pf is pv1g, pv8g, pv24RGB, ...; an empty image (pvnull) is passed through unchanged.
  TPvWorkingCopy(TPvBitmap& image, TPvPixelFormat pf);
  // Takes a copy a writer made itself (TwoColorToBilevel, the quantizer); null leaves the
  // image itself as the source.
  TPvWorkingCopy(TPvBitmap& image, std::unique_ptr<TPvBitmap> made)
      : src_(made ? made.get() : &image), copy_(std::move(made)) {}

  TPvBitmap& operator*() { return *src_; }
  TPvBitmap* operator->() { return src_; }
  TPvBitmap* Get() { return src_; }
  bool IsCopy() const { return copy_ != nullptr; }

  TPvWorkingCopy(TPvWorkingCopy&&) = default;
  TPvWorkingCopy& operator=(TPvWorkingCopy&&) = default;

 private:
  TPvBitmap* src_ = nullptr;
  std::unique_ptr<TPvBitmap> copy_;
};

// The image as a writer of a format without transparency stores it: when the image has an
// alpha channel, a pv24RGB copy (pv48RGB for a pv48RGB image) with every pixel composed onto the background colour
// (alpha 0 gives the background, 255 the pixel); otherwise the image itself.
TPvWorkingCopy PvComposedOnBackground(TPvBitmap& image, TPvRGB background);

// The image as a quantizer sees it for a writer that gives transparent pixels an index of
// their own: every pixel whose alpha is below clearBelow takes the colour of the first pixel
// that is not clear, so that the colour under the transparency takes no palette entry (a
// picture of 255 colours and a transparent one still fits 256 entries). alphaRow(y) gives
// row y of the alpha, 8 bits a pixel or, with alphaBits, 1 bit (set: opaque). A pv24RGB
// image; the image itself when no pixel is clear.
TPvWorkingCopy PvWithoutClearColours(TPvBitmap& image, const std::function<const uint8_t*(int32_t)>& alphaRow,
                                     bool alphaBits, int clearBelow);

// The alpha a writer with transparency writes: the mask it was handed when there is one,
// otherwise a copy of the image's alpha channel in storage; null when the image has neither.
const TPvMask* PvAlphaForWriter(const TPvMask* given, TPvBitmap& image, TPvMask& storage);
// True when the image has an alpha channel with at least one pixel that is not opaque.
bool PvHasTransparency(TPvBitmap& image);
// True when some alpha value is neither 0 nor 255 (soft edges, shadows).
bool PvHasPartialAlpha(TPvBitmap& image);
// Alpha of pixel x of an alpha-channel row (8-bit, or 1-bit as 0/255).
inline uint8_t PvAlphaAt(const uint8_t* row, bool bits, int32_t x) {
  return bits ? (((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0) : row[x];
}
