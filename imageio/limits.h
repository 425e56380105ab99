// How large an image a reader may allocate. A header can claim any size; these checks stop
// a few bytes of file from asking for gigabytes, while real files of any size still load.
#pragma once
#include <cstdint>

// Decoded images up to this size are allocated whatever the file holds: even a fully
// truncated file of this size costs little, and small images must never be refused.
constexpr int64_t kPvSmallImageBytes = int64_t{64} << 20;
// Beyond that, the data must be able to fill the image: no coding our readers decode packs
// more than this many decoded bytes into one byte of file (run-length and LZW reach a few
// hundred at most on real files; fax and Deflate of blank pages stay below it).
constexpr int64_t kPvMaxExpansion = 1000;
// Chunks, tags, comments and other side data a reader buffers whole are capped at this.
constexpr int64_t kPvMaxSideData = int64_t{64} << 20;

// Bytes of an image of width x height at bitsPerPixel, rows padded to 4 bytes as the raster
// image stores them. False when a side is not positive or the size does not fit 62 bits.
bool PvImageBytes(int64_t width, int64_t height, int bitsPerPixel, int64_t& bytes);

// True when an image of imageBytes decoded bytes may be allocated for dataBytes bytes of
// coded data (the file's size, or the part of it that holds the pixels).
inline bool PvPlausibleImage(int64_t imageBytes, int64_t dataBytes) {
  if (imageBytes <= kPvSmallImageBytes) return true;
  return imageBytes / kPvMaxExpansion <= (dataBytes > 0 ? dataBytes : 0);
}

// Both checks at once: the size is computable and plausible for dataBytes.
inline bool PvPlausibleImage(int64_t width, int64_t height, int bitsPerPixel, int64_t dataBytes) {
  int64_t bytes;
  return PvImageBytes(width, height, bitsPerPixel, bytes) && PvPlausibleImage(bytes, dataBytes);
}
