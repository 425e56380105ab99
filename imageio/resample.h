// Scaling a picture to a new size: the DPI adjustment, the icon writer and the batch's
// resize step.
#pragma once
#include <cstdint>

class TPvBitmap;

// The resampling filters. rfNone picks the nearest source pixel and keeps the pixel format
// (a 1-bit picture stays 1-bit); the others are separable convolution filters, widened by
// the reduction factor when shrinking so that every source pixel counts.
enum TPvResampleFilter : uint8_t {
  rfNone = 0,
  rfFastLinear,  // triangle (bilinear), support 1
  rfBicubic,     // Catmull-Rom cubic, support 2
  rfLanczos3,    // sinc windowed by sinc, support 3
  rfBox,         // box: the mean of the covered pixels when shrinking, nearest when enlarging
};

// Nearest-neighbour resize in the source's own pixel format (any format).
void ResamplePlain(TPvBitmap& src, TPvBitmap& dst, int32_t newWidth, int32_t newHeight);

// Scales src into dst (newWidth x newHeight, both at least 1) with a filter. pv8g, pv16g,
// pv32f, pv24RGB and pv48RGB keep their format; pv1g comes out as pv8g and pv8p as pv24RGB. When
// srcAlpha is given (pv8g, or pv1g: set bits opaque), the colours are weighted by their
// opacity while filtering, so that the colour of transparent pixels does not bleed into
// visible edges, and the scaled alpha goes to dstAlpha (pv8g). rfNone is ResamplePlain for
// the picture and the alpha. dst and dstAlpha must be other objects than the sources.
void PvResample(TPvBitmap& src, TPvBitmap* srcAlpha, TPvBitmap& dst, TPvBitmap* dstAlpha,
                int32_t newWidth, int32_t newHeight, TPvResampleFilter filter);

// Scales an image and its alpha channel in place.
void PvResampleImage(TPvBitmap& image, int32_t newWidth, int32_t newHeight, TPvResampleFilter filter);

// The filter's value at x (in source pixels at scale 1) and its support radius.
double PvFilterWeight(TPvResampleFilter filter, double x);
double PvFilterSupport(TPvResampleFilter filter);
