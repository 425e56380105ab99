// HEIC images (HEVC pictures in a HEIF container) through libheif: reading the primary image
// or another top-level image with its alpha, colour profile, EXIF data and the
// transformations the file declares; writing lossy pictures with alpha, ICC profile and EXIF.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "imageio/stream.h"
#include "formats/entrypoints.h"

// The file-type id of HEIC files.
constexpr int32_t ftHEIC = 21;

// What the user may choose for HEIC files.
struct THeicSettings {
  int32_t Quality = 50;    // HeicQuality, 0..100
  // HeicImageIndex: which image to read, from 0: the primary image, then the file's other
  // top-level images in their order.
  int32_t ImageIndex = 0;
};

// The settings of this file's run, from the record's settings store.
THeicSettings HeicSettingsOf(const TIOParams& params);

// True when the stream starts with a file-type box naming a HEIF brand of HEVC pictures
// (heic, heix, heim, heis, hevc, hevx) or the general HEIF brand mif1 without AVIF's. The
// position is restored.
bool IsHeicStream(TStream& stream);

// Reads the file from the stream's position to its end into a pv24RGB picture, or pv48RGB
// for samples of more than 8 bits (their bits repeated below them: a 10-bit v becomes
// v << 6 | v >> 4). Alpha goes to mask (8-bit; created when the image has
// alpha). The file's crop, rotation and mirror are applied as libheif does, and an EXIF
// orientation is then set to 1. Fills Width, Height, BitsPerSample, SamplesPerPixel,
// IccProfile and the EXIF group. paramsOnly stops after the header. A file that cannot be
// read sets the abort flag, with the reason in reason when given; exceptions of the stream
// pass through.
void ReadHeicStream(TStream& stream, TPvBitmap& image, TIOParams& params,
                    const THeicSettings& settings, std::unique_ptr<TPvMask>& mask,
                    bool paramsOnly, TProgressRec& progress, std::string* reason = nullptr);

// Writes the image (any pixel format; written as 8-bit colour) with alpha from mask when
// given, the record's ICC profile and EXIF group; an EXIF orientation becomes the file's
// rotation and mirror (the EXIF item says 1). An encoder failure or a short write sets
// the abort flag; exceptions of the stream pass through.
void WriteHeicStream(TStream& stream, TPvBitmap& image, const TPvMask* mask, TIOParams& params,
                     const THeicSettings& settings, TProgressRec& progress);

// The reader and writer as load and save rows: alpha through the context's mask (the writer
// takes the image's alpha channel when no mask is handed over).
void PvLoadHEIC(TLoadContext& ctx);
void PvSaveHEIC(TSaveContext& ctx);

// The format's record (formats/formats.cpp lists it).
extern const TFormatRecord PvHeicFormat;
