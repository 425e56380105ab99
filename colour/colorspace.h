// Row conversion between pv24RGB pixels and CMYK or CIELab samples.
#pragma once
#include <cstdint>

enum : int { cckRGB = 0, cckCMYK = 1, cckCIELab = 2 };

using TConvertColorProc = void (*)(const uint8_t* src, int srcKind, uint8_t* dst, int dstKind,
                                   int count);

// Handles CMYK -> RGB, RGB -> CMYK, CIELab -> RGB and RGB -> CIELab; any other pair
// writes nothing.
void DefaultConvertColor(const uint8_t* src, int srcKind, uint8_t* dst, int dstKind, int count);

// The process-wide row converter, set to DefaultConvertColor at start-up; change it only
// before conversions start (they run on several threads at once).
extern TConvertColorProc ConvertColorHook;
