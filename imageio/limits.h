// How large an image a reader may allocate. A header can claim any size; these checks stop
// a few bytes of file from asking for gigabytes, while real files of any size still load.
#pragma once
#include <cstdint>

// Decoded images up to this size are allocated whatever the file holds: even a fully
// truncated file of this size costs little, and small images must never be refused.
constexpr int64_t kPvSmallImageBytes = int64_t{64} << 20;
// Beyond that, the data must be able to fill the image: no coding our readers decode packs
// more than this many decoded bytes into one byte of file (run-length and LZW reach a few
// hundred at most on real files, baseline JPEG of a blank page about 250, fax below it).
constexpr int64_t kPvMaxExpansion = 1000;
// Codings with a known, higher bound are checked against their own, measured on the bytes
// the coding itself produces (not on the image they become):
// Deflate never expands data more than 1032 times (a 258-byte match in a code of at most
// two bits), rounded up; PNG measures its filtered rows against it.
constexpr int64_t kPvMaxDeflateExpansion = 1100;
// GIF's LZW: each code's string is at most one byte longer than the one before and the
// table is cleared every 4096 codes, so a byte of data holds at most this many indices
// (rounded up).
constexpr int64_t kPvMaxLzwExpansion = 1600;
// Chunks, tags, comments and other side data a reader buffers whole are capped at this.
constexpr int64_t kPvMaxSideData = int64_t{64} << 20;

// Bytes of an image of width x height at bitsPerPixel, rows padded to 4 bytes as the raster
// image stores them. False when a side is not positive, a row is longer than the raster
// image can address (32-bit row lengths) or the size does not fit 62 bits.
bool PvImageBytes(int64_t width, int64_t height, int bitsPerPixel, int64_t& bytes);

// The rule for any coding: allocBytes is what the reader is about to allocate (it decides
// whether the image counts as small), codedBytes what the coding must produce from
// dataBytes of file, maxExpansion that coding's bound from above.
inline bool PvPlausibleDecode(int64_t allocBytes, int64_t codedBytes, int64_t dataBytes,
                              int64_t maxExpansion) {
  if (allocBytes <= kPvSmallImageBytes) return true;
  return codedBytes / maxExpansion <= (dataBytes > 0 ? dataBytes : 0);
}

// The rule for codings within kPvMaxExpansion: true when an image of imageBytes decoded
// bytes may be allocated for dataBytes bytes of coded data (the file's size, or the part of
// it that holds the pixels).
inline bool PvPlausibleImage(int64_t imageBytes, int64_t dataBytes) {
  return PvPlausibleDecode(imageBytes, imageBytes, dataBytes, kPvMaxExpansion);
}

// Both checks at once: the size is computable and plausible for dataBytes.
inline bool PvPlausibleImage(int64_t width, int64_t height, int bitsPerPixel, int64_t dataBytes) {
  int64_t bytes;
  return PvImageBytes(width, height, bitsPerPixel, bytes) && PvPlausibleImage(bytes, dataBytes);
}
