// AVIF images (AV1 pictures in a HEIF container) through libavif: reading a still image or
// one frame of a sequence with its alpha, colour profile, EXIF data and the transformations
// the file declares; writing lossy or lossless pictures with alpha, ICC profile and EXIF.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "imageio/stream.h"
#include "formats/entrypoints.h"

// The file-type id of AVIF files.
constexpr int32_t ftAVIF = 20;

// What the user may choose for AVIF files.
struct TAvifSettings {
  int32_t Quality = 60;     // AvifQuality, 0..100 (100: the finest quantizer, still lossy)
  int32_t Speed = 6;        // AvifSpeed, 0 (slowest, smallest) .. 10 (fastest)
  bool Lossless = false;    // AvifLossless: every pixel and alpha value kept exactly
  int32_t ImageIndex = 0;   // AvifImageIndex: which frame of a sequence to read, from 0
};

// The settings of this file's run, from the record's settings store.
TAvifSettings AvifSettingsOf(const TIOParams& params);

// True when the stream starts with a file-type box naming AVIF (image or sequence). The
// position is restored.
bool IsAvifStream(TStream& stream);

// Reads the file from the stream's position to its end. The picture becomes pv24RGB /
// pv48RGB for colour of 8 / more bits, or pv8g / pv16g for a monochrome file of 8 / more
// bits (deeper samples scaled to 16 bits by libavif). Alpha goes to mask (8-bit; created when the file has alpha). The clean aperture,
// rotation and mirror of the file are applied, and an EXIF orientation is then set to 1.
// Fills Width, Height, BitsPerSample, SamplesPerPixel, IccProfile and the EXIF group.
// paramsOnly stops after the header. A file that cannot be read sets the abort flag, with
// the reason in reason when given; exceptions of the stream pass through.
void ReadAvifStream(TStream& stream, TPvBitmap& image, TIOParams& params,
                    const TAvifSettings& settings, std::unique_ptr<TPvMask>& mask,
                    bool paramsOnly, TProgressRec& progress, std::string* reason = nullptr);

// Writes the image (any pixel format; written as 8-bit colour) with alpha from mask when
// given, the record's ICC profile and EXIF group; an EXIF orientation becomes the file's
// rotation and mirror (the EXIF item says 1). An encoder failure or a short write sets
// the abort flag; exceptions of the stream pass through.
void WriteAvifStream(TStream& stream, TPvBitmap& image, const TPvMask* mask, TIOParams& params,
                     const TAvifSettings& settings, TProgressRec& progress);

// The reader and writer as load and save rows: alpha through the context's mask (the writer
// takes the image's alpha channel when no mask is handed over).
void PvLoadAVIF(TLoadContext& ctx);
void PvSaveAVIF(TSaveContext& ctx);

// The format's record (formats/formats.cpp lists it).
extern const TFormatRecord PvAvifFormat;
