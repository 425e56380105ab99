// The image in the pixel format a writer writes: the image itself when it already has that
// format, otherwise a converted copy that lives as long as this object. The caller's image
// is never changed.
#pragma once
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
// alpha channel, a pv24RGB copy with every pixel composed onto the background colour
// (alpha 0 gives the background, 255 the pixel); otherwise the image itself.
TPvWorkingCopy PvComposedOnBackground(TPvBitmap& image, TPvRGB background);
