// Reduces a pv24RGB image to a palette of at most N colours and maps its colours to
// palette indices.
#pragma once
#include <cstdint>
#include <memory>

#include "colour/rgb.h"

class TPvBitmap;

class TPvQuantizer {
 public:
  // Builds the palette into palette (room for colourCount entries, 2..256). quality is -1
  // for automatic, or 0..100 (neural net only). The image must be pv24RGB.
  TPvQuantizer(TPvBitmap& image, TPvRGB* palette, int colourCount, int quality = -1);
  ~TPvQuantizer();
  TPvQuantizer(const TPvQuantizer&) = delete;
  TPvQuantizer& operator=(const TPvQuantizer&) = delete;

  // Palette index standing for a colour of the image given at creation.
  int PaletteIndexOf(TPvRGB c);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
