// Windows and OS/2 bitmap files (.bmp, .dib, .rle).
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "formats/entrypoints.h"

// Reads a bitmap from the stream's current position. size is the number of bytes of bitmap
// data in the stream (0 or less: the file header's size field). With noFileHeader the data
// start with the bitmap header itself; with headerOnly only the parameter record is filled
// and nothing is allocated. Bad data set the abort flag of the progress record; when reason
// is given, a file that is not decoded says why there.
void ReadBMP(TStream& stream, TPvBitmap& image, TIOParams& params, int64_t size,
             bool noFileHeader, bool headerOnly, TProgressRec& progress,
             std::string* reason = nullptr);

// Writes the image (pv24RGB or pv1g) from the stream's current position and leaves the
// stream after the data. The depth, header kind and compression come from the record.
void WriteBMP(TStream& stream, TPvBitmap& image, TIOParams& params, TProgressRec& progress);

// Row encoders: append one row of palette indices (one byte per index), ending with the
// end-of-line code, to out.
void EncodeRLE8Row(const uint8_t* indices, int32_t count, std::vector<uint8_t>& out);
void EncodeRLE4Row(const uint8_t* indices, int32_t count, std::vector<uint8_t>& out);

// The format's record (imageio/formatrecord.h) and its entry points.
extern const TFormatRecord PvBmpFormat;
void PvLoadBMP(TLoadContext& ctx);
void PvSaveBMP(TSaveContext& ctx);
