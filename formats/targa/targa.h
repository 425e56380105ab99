// Truevision Targa files: colour-mapped, true-colour and gray images (types 1, 2, 3 and
// their run-length forms 9, 10, 11) of 1, 4, 8, 16, 24 and 32 bits per pixel, with the
// version-2 footer and extension area.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>
#include "formats/entrypoints.h"

// Reads a Targa file from the stream's position to its end. 1-bit data gives a pv1g image,
// everything else pv24RGB; 8 alpha bits (32-bit colour, 16-bit gray) give an 8-bit mask in
// mask unless noMask is set. A header the reader cannot take sets the abort flag; data that
// ends early leaves the rows not reached as allocated and still loads. With headerOnly only
// the parameters are filled in.
void ReadTGA(TStream& stream, TPvBitmap& image, TIOParams& params, bool noMask,
             std::unique_ptr<TPvMask>& mask, bool headerOnly, TProgressRec& progress);

// Writes the version-2 layout (top-left origin, image ID, extension area, footer). Depth from
// the record: one sample of 1, 4 or 8 bits gives bilevel, 16-colour or 256-colour (or gray)
// data, anything else 24-bit colour; a mask that is not full gives 32-bit colour with alpha.
// 8- and 24-bit data are run-length coded when TgaCompressed is set.
void WriteTGA(TStream& stream, TPvBitmap& image, TIOParams& params, const TPvMask* mask,
              TProgressRec& progress);

// Content test on the 18-byte header; the stream position is restored.
bool IsTGA(TStream& stream);

// Run-length codes one row of n pixels of bytesPerPixel bytes: runs of 2 to 128 equal pixels
// as (length - 1) | 0x80 and the pixel, other pixels in raw packets of up to 128.
void EncodeTgaRow(const uint8_t* pixels, int32_t n, int bytesPerPixel, std::vector<uint8_t>& out);

// Date-time values (days since 30 December 1899, the fraction the time of day) to and from
// calendar fields. DateFromFields returns false for an impossible date.
bool DateFromFields(int year, int month, int day, int hour, int minute, int second, double& date);
void FieldsFromDate(double date, int& year, int& month, int& day, int& hour, int& minute, int& second);

// The format's record (imageio/formatrecord.h) and its entry points.
extern const TFormatRecord PvTargaFormat;
void PvLoadTGA(TLoadContext& ctx);
void PvSaveTGA(TSaveContext& ctx);
