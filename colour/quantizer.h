// Reduces a pv24RGB image to a palette of at most N colours and maps its colours to
// palette indices.
#pragma once
#include <cstdint>
#include <memory>

#include "imageio/rgb.h"

class TPvBitmap;

// How a quantizer builds its palette; chosen once, in this order of precedence.
enum class TPvQuantizerMode : uint8_t {
  GreyRamp,   // N = 256 and every pixel grey: the 256-entry ramp
  ExactList,  // at most N distinct colours: those colours in order of first appearance
  BoxSplit,   // N < 128: median-style split of the 5-bit colour cube
  NeuralNet,  // N >= 128: self-organising network of N neurons
};

class TPvQuantizer {
 public:
  // Builds the palette into palette (room for colourCount entries, 2..256). quality is -1
  // for automatic, or 0..100 (neural net only). The image must be pv24RGB; other formats
  // are read through their colours and go to the box split or the neural net.
  TPvQuantizer(TPvBitmap& image, TPvRGB* palette, int colourCount, int quality = -1);
  ~TPvQuantizer();
  TPvQuantizer(const TPvQuantizer&) = delete;
  TPvQuantizer& operator=(const TPvQuantizer&) = delete;

  // Palette index standing for a colour of the image given at creation (-1 in exact-list
  // mode for a colour that is not in the list).
  int PaletteIndexOf(TPvRGB c);

  TPvQuantizerMode Mode() const;
  // Number of palette entries written at creation; entries beyond keep what they held.
  int PaletteSize() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Neural-net sampling: one pixel in SampleFactor is learnt. Automatic (quality -1) from the
// pixel count, otherwise from quality 0..100 (100 = every pixel).
int PvNeuralSampleFactor(int64_t pixels, int quality);
// The prime stride (in pixels) of the neural net's walk over an image of this many pixels.
int PvNeuralStep(int64_t pixels);

// The raster image's pv24RGB -> pv8p conversion: a 256-colour palette for src written into
// dst's palette, and every pixel of src mapped into dst (same size, pv8p), row by row.
void PvQuantizeRGBToPalette(TPvBitmap& src, TPvBitmap& dst);

// Start-up: the raster image reaches the quantizer through its PvQuantizeToPalette hook
// (imageio/bitmap.h), which this sets.
void PvInstallQuantizer();
