// Wireless bitmaps: type 0, black and white, one bit per pixel, 1 = white.
#pragma once
#include <cstdint>
#include "formats/entrypoints.h"

// Reads a type-0 file into a pv1g image. Bad data sets the abort flag and returns; a file
// that ends early leaves the missing rows black and still loads. With headerOnly only the
// parameters are filled in.
void ReadWBMP(TStream& stream, TPvBitmap& image, TIOParams& params, bool headerOnly,
              TProgressRec& progress);

// Writes the image as a type-0 file, converting a copy to black and white (threshold at the
// mean luminance) when it is not pv1g. Images wider or taller than 255 pixels are cut to
// their top-left part, proportionally, so that the larger side is 255.
void WriteWBMP(TStream& stream, TPvBitmap& image, TProgressRec& progress);

// The size of the part of a w x h image that WriteWBMP writes.

// The format's record (imageio/formatrecord.h) and its entry points.
extern const TFormatRecord PvWbmpFormat;
void PvLoadWBMP(TLoadContext& ctx);
void PvSaveWBMP(TSaveContext& ctx);
