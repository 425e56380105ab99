// Resampling used by the DPI adjustment and the icon writer.
#pragma once
#include <cstdint>

class TPvBitmap;

// Nearest-neighbour resize in the source's own pixel format (any format).
void ResamplePlain(TPvBitmap& src, TPvBitmap& dst, int32_t newWidth, int32_t newHeight);
// Bilinear resize of a pv24RGB or pv8g image (the fast linear filter).
void ResampleBilinear(TPvBitmap& src, TPvBitmap& dst, int32_t newWidth, int32_t newHeight);
