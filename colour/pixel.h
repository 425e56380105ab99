// Small colour, palette and bilevel helpers shared by the readers and writers.
#pragma once
#include <cstdint>
#include <memory>

#include "imageio/rgb.h"
#include "imageio/workcopy.h"

class TPvBitmap;

TPvRGB MakeRGB(uint8_t red, uint8_t green, uint8_t blue);
TColor TPvRGBToTColor(TPvRGB c);
TPvRGB TColorToTPvRGB(TColor c);
// (red x 21 + green x 71 + blue x 8) div 100.
inline int GreyLevel(TPvRGB c) { return (c.r * 21 + c.g * 71 + c.b * 8) / 100; }
inline bool SameRGB(TPvRGB a, TPvRGB b) { return a == b; }
inline int IntMax(int a, int b) { return a > b ? a : b; }
inline int IntMin(int a, int b) { return a < b ? a : b; }
inline int IntClamp(int v, int low, int high) { return v <= low ? low : (v >= high ? high : v); }
inline uint8_t ByteClamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
inline void SwapBytes(uint8_t& a, uint8_t& b) { uint8_t t = a; a = b; b = t; }
void SwapPaletteRB(TPvRGB* pal, int count);
// Index of the entry with the smallest L1 distance; the first of equally near entries wins.
int NearestPaletteIndex(const TPvRGB* pal, int count, TPvRGB c);
// Inverts every bit of every row (padding included) of a pv1g image.
void InvertBilevel(TPvBitmap& bmp);
// True when every pixel of the image is grey (red = green = blue): pv1g, pv8g and pv16g
// images always, pv24RGB images by their pixels, other formats never.
bool IsGreyPicture(TPvBitmap& image);
// True when every pixel is black or white: pv1g images always, pv24RGB images by their
// pixels, other formats never. A 1-bit file without a palette holds such a picture only.
bool IsBlackAndWhitePicture(TPvBitmap& image);
// When the image has exactly two colours, returns a pv1g image where bit 0 stands for A
// (the darker colour, the first met on a tie) and bit 1 for B; otherwise nullptr.
std::unique_ptr<TPvBitmap> TwoColorToBilevel(TPvBitmap& src, TPvRGB& a, TPvRGB& b);
// The image in the 1-bit form a writer of bilevel rows needs: the image itself when it is
// pv1g; an image of exactly two colours as bits of the darker (0) and the brighter (1),
// with those two colours stored in colours[0] and colours[1] when colours is given (left
// untouched otherwise); with colours given, an image of one colour other than black or white
// as bits 0 with that colour in both entries; any other image converted by its own bilevel
// method.
TPvWorkingCopy BilevelWorkingCopy(TPvBitmap& image, TPvRGB* colours = nullptr);
