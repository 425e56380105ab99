// The eight EXIF/TIFF orientations (tag 274): 1 stored upright, 2 mirrored, 3 turned half
// a turn, 4 flipped, 5..8 the same with rows and columns exchanged.
#pragma once
#include <cstdint>

class TPvBitmap;
class TPvMask;

// Turns the image (and an 8-bit mask of the same size) upright for orientations 2..8, which
// swap the sides for 5..8. pv24RGB, pv8g, pv16g and pv1g images are turned. Returns true when the
// pixels were moved; false (nothing touched) for orientation 1, unknown values, empty
// images and other pixel formats.
bool PvApplyOrientation(TPvBitmap& image, TPvMask* mask, uint32_t orientation);
