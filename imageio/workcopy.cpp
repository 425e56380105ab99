/*
 * Produces the image a writer stores without changing the caller's image. TPvWorkingCopy points
 * either at that image or at a copy it owns. The free functions build such copies, either by
 * blending alpha onto a background colour or by repainting clear pixels with one shown colour. The
 * rest scan an alpha channel until the first value that settles the question, or pick the mask a
 * writer writes.
 */
#include "imageio/workcopy.h"

#include <algorithm>

TPvWorkingCopy::TPvWorkingCopy(TPvBitmap& image, TPvPixelFormat pf) : src_(&image) {
  // Same format or an empty image: src_ stays on the image and no copy is made.
  if (image.PixelFormat() == pf || image.PixelFormat() == pvnull) return;
  copy_ = std::make_unique<TPvBitmap>();
  copy_->ConvertToBWMethod = image.ConvertToBWMethod;
  copy_->AssignImage(image);
  copy_->SetPixelFormat(pf);
  // From here the copy is the source, owned by copy_ for as long as this object lives.
  src_ = copy_.get();
}

TPvWorkingCopy PvComposedOnBackground(TPvBitmap& image, TPvRGB background) {
  TPvBitmap* alpha = image.HasAlphaChannel() ? image.AlphaChannel() : nullptr;
  // With no alpha channel, format or pixels there is nothing to compose, and the null copy leaves
  // the image as the source.
  if (!alpha || image.PixelFormat() == pvnull || !image.HasPixels()) return TPvWorkingCopy(image, nullptr);
  auto copy = std::make_unique<TPvBitmap>();
  copy->ConvertToBWMethod = image.ConvertToBWMethod;
  copy->AssignImage(image);
  // A pv48RGB image keeps its 16-bit samples; any other format is converted to pv24RGB first.
  const bool deep = image.PixelFormat() == pv48RGB;
  if (!deep) copy->SetPixelFormat(pv24RGB);
  // Only the area covered by both the image and its alpha is blended; pixels outside it keep their
  // colour.
  const int32_t w = std::min(copy->Width(), alpha->Width());
  const int32_t h = std::min(copy->Height(), alpha->Height());
  const bool alphaBits = alpha->PixelFormat() == pv1g;
  TPvAccessScope cs(*copy, iaReadWrite);
  TPvAccessScope as(*alpha, iaRead);
  // The background is widened to 16 bits, in the b, g, r order the loop applies to samples 0, 1, 2
  // of each 48-bit pixel.
  const uint16_t back16[3] = {PvWiden8(background.b), PvWiden8(background.g), PvWiden8(background.r)};
  for (int32_t y = 0; y < h && deep; ++y) {
    const uint8_t* a = alpha->Scanline(y);
    uint16_t* px = Samples48(copy->Scanline(y));
    for (int32_t x = 0; x < w; ++x) {
      const uint32_t k = PvAlphaAt(a, alphaBits, x);
      if (k == 255) continue;
      for (int c = 0; c < 3; ++c)
        px[3 * x + c] = static_cast<uint16_t>((px[3 * x + c] * k + back16[c] * (255 - k) + 127) / 255);
    }
  }
  for (int32_t y = 0; y < h && !deep; ++y) {
    const uint8_t* a = alpha->Scanline(y);
    auto* px = reinterpret_cast<TPvRGB*>(copy->Scanline(y));
    for (int32_t x = 0; x < w; ++x) {
      const int k = alphaBits ? ((a[x >> 3] >> (7 - (x & 7))) & 1) * 255 : a[x];
      if (k == 255) continue;
      TPvRGB& p = px[x];
      // Rounded blend: pixel 200 over background 0 at alpha 128 gives (25600 + 127) / 255 = 100.
      p.r = static_cast<uint8_t>((p.r * k + background.r * (255 - k) + 127) / 255);
      p.g = static_cast<uint8_t>((p.g * k + background.g * (255 - k) + 127) / 255);
      p.b = static_cast<uint8_t>((p.b * k + background.b * (255 - k) + 127) / 255);
    }
  }
  return TPvWorkingCopy(image, std::move(copy));
}

TPvWorkingCopy PvWithoutClearColours(TPvBitmap& image, const std::function<const uint8_t*(int32_t)>& alphaRow,
                                     bool alphaBits, int clearBelow) {
  if (image.PixelFormat() != pv24RGB || !image.HasPixels()) return TPvWorkingCopy(image, nullptr);
  const int32_t w = image.Width(), h = image.Height();
  bool anyClear = false, anyShown = false;
  TPvRGB shown{};
  {
    TPvAccessScope scope(image, iaRead);
    // Stops after the row in which both a clear and a shown pixel were found; shown keeps the
    // first non-clear pixel in row order.
    for (int32_t y = 0; y < h && !(anyClear && anyShown); ++y) {
      const uint8_t* a = alphaRow(y);
      const auto* px = reinterpret_cast<const TPvRGB*>(image.Scanline(y));
      for (int32_t x = 0; x < w; ++x) {
        if (PvAlphaAt(a, alphaBits, x) < clearBelow) {
          anyClear = true;
        } else if (!anyShown) {
          anyShown = true;
          shown = px[x];
        }
      }
    }
  }
  // With no clear pixel there is nothing to hide, and with no shown pixel there is no colour to
  // use: the image itself is returned.
  if (!anyClear || !anyShown) return TPvWorkingCopy(image, nullptr);
  auto copy = std::make_unique<TPvBitmap>();
  copy->AssignImage(image);
  TPvAccessScope scope(*copy, iaReadWrite);
  // alphaRow is called again for each row, so it must give the same rows it gave in the first
  // pass.
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* a = alphaRow(y);
    auto* px = reinterpret_cast<TPvRGB*>(copy->Scanline(y));
    for (int32_t x = 0; x < w; ++x)
      if (PvAlphaAt(a, alphaBits, x) < clearBelow) px[x] = shown;
  }
  return TPvWorkingCopy(image, std::move(copy));
}

namespace {
// Calls test on every alpha value until it returns true.
template <class F>
bool AnyAlpha(TPvBitmap& image, F test) {
  if (!image.HasAlphaChannel()) return false;
  TPvBitmap& a = *image.AlphaChannel();
  const bool bits = a.PixelFormat() == pv1g;
  TPvAccessScope scope(a, iaRead);
  for (int32_t y = 0; y < a.Height(); ++y) {
    const uint8_t* r = a.Scanline(y);
    for (int32_t x = 0; x < a.Width(); ++x)
      if (test(PvAlphaAt(r, bits, x))) return true;
  }
  return false;
}
}  // namespace

bool PvHasTransparency(TPvBitmap& image) {
  if (image.HasAlphaChannel() && image.AlphaChannel()->Full) return false;
  return AnyAlpha(image, [](uint8_t v) { return v != 255; });
}

bool PvHasPartialAlpha(TPvBitmap& image) {
  return AnyAlpha(image, [](uint8_t v) { return v != 0 && v != 255; });
}

const TPvMask* PvAlphaForWriter(const TPvMask* given, TPvBitmap& image, TPvMask& storage) {
  if (given) return given;
  if (!image.HasAlphaChannel()) return nullptr;
  image.AlphaChannel()->CopyToTPvMask(storage);
  // The result points into storage, so it is valid only while storage lives; a copy of width 0
  // gives null.
  return storage.Width > 0 ? &storage : nullptr;
}
