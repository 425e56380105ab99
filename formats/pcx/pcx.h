// PCX (PaintBrush) images: 1, 2, 4 or 8 bits in one plane, 1 bit in two to four planes,
// 8 bits in three planes (a fourth 8-bit plane is read and left out), raw or run-length.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imageio/rgb.h"
#include "formats/entrypoints.h"

// Reads dataLength bytes of PCX data from the stream's position (the header included; the
// 256-colour palette of an 8-bit file is the last 768 of them). 1 bit in one plane gives a
// pv1g image, every other layout pv24RGB. Bad data or data that ends early sets the abort
// flag; the rows decoded before stay in the image. With headerOnly only the parameters are
// filled in.
void ReadPCX(TStream& stream, TPvBitmap& image, TIOParams& params, bool headerOnly,
             TProgressRec& progress, int64_t dataLength);

// Writes 1-bit, 4-bit packed, 8-bit palette or 24-bit three-plane data, as BitsPerSample x
// SamplesPerPixel of the record says, raw or run-length by PcxCompression. An alpha channel
// is composed onto background first.
void WritePCX(TStream& stream, TPvBitmap& image, TIOParams& params, TPvRGB background,
              TProgressRec& progress);

// Run-length codes one line: runs of equal bytes (up to 63) as 192 + length and the byte, a
// single byte below 192 as itself, a single byte of 192 or more as 193 and the byte.
void EncodePcxLine(const uint8_t* line, size_t n, std::vector<uint8_t>& out);

// The format's record (imageio/formatrecord.h) and its entry points.
extern const TFormatRecord PvPcxFormat;
void PvLoadPCX(TLoadContext& ctx);
void PvSavePCX(TSaveContext& ctx);
