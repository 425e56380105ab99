// Resize geometries as users type them on ImageMagick's command line: "50%", "640x480",
// "640x", "x480", "640x480^", "640x480!", each optionally ending in ">" (only shrink) or
// "<" (only enlarge). The sizes computed are the ones ImageMagick's -resize gives.
#pragma once
#include <cstdint>
#include <string>

struct TResizeGeometry {
  double Percent = 0;  // > 0: scale both sides by this percentage (Width/Height unused)
  int64_t Width = 0;   // 0: not given
  int64_t Height = 0;  // 0: not given
  bool Fill = false;         // '^': cover the box (the smaller scale wins otherwise)
  bool Exact = false;        // '!': the sides as given, the aspect ratio ignored
  bool OnlyShrink = false;   // '>': never make a side larger than it is
  bool OnlyEnlarge = false;  // '<': never make a side smaller than it is
};

// Parses text into g. False with an English reason in error for anything else: no size,
// a side or percentage of zero, an unknown character, a flag given twice.
bool ParseResizeGeometry(const std::string& text, TResizeGeometry& g, std::string& error);

// The size a width x height picture gets (both at least 1; 64-bit, the caller checks that
// the result can be allocated).
void ResizedSize(const TResizeGeometry& g, int64_t width, int64_t height, int64_t& newWidth,
                 int64_t& newHeight);
