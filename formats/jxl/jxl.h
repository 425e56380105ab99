// JPEG XL files through libjxl: bare code streams and the box container, 8 and 16-bit
// samples, alpha, ICC profiles, EXIF, animations (one frame picked by JxlImageIndex, composed
// as a viewer shows it) and JPEG reconstruction data. The writer encodes pixels (lossy by
// visual distance, or lossless) or, when the picture is an untouched JPEG, stores that JPEG's
// own DCT coefficients so that the original file can be rebuilt bit for bit.
#pragma once
#include <cstdint>
#include <memory>

#include "imageio/status.h"
#include "formats/entrypoints.h"

// The file type id of JPEG XL, after the first free one (kPvFirstFreeFileType).
constexpr int32_t ftJXL = 22;

// The format's record (formats/formats.cpp lists it).
extern const TFormatRecord PvJxlFormat;

// The writer's settings, read from the record in one place and brought into their ranges.
struct TJxlSettings {
  double Distance = 1.0;      // 0.1..15
  bool Lossless = false;
  int32_t Effort = 7;         // 1..9
  bool JpegTranscode = true;  // keep an untouched JPEG source's coefficients
  int32_t ImageIndex = 0;     // which frame to read, from 0
};
TJxlSettings JxlSettingsOf(const TIOParams& params);

// True when the stream starts with a JPEG XL code stream (FF 0A) or the container's
// signature box. The position is restored.
bool IsJxlStream(TStream& stream);

// Reads the frame JxlImageIndex of the file at the stream's position (dataLength bytes up to
// its end). 8-bit colour comes as pv24RGB, grey as pv8g; samples of more than 8 bits come
// scaled to 16 bits by libjxl, as pv16g grey or pv48RGB colour. Alpha goes to mask (8 bits). Fills
// Width, Height, BitsPerSample, SamplesPerPixel, IccProfile (when the pixels are not sRGB),
// the EXIF group (from the Exif box), JxlImageCount and, for a file holding JPEG
// reconstruction data, the rebuilt JPEG datastream in JpegSource with PixelsUntouched.
// paramsOnly stops after the header. Returns what stopped the read.
TPvStatus ReadJxlStream(TStream& stream, int64_t dataLength, TPvBitmap& image,
                        TIOParams& params, bool paramsOnly, TProgressRec& progress,
                        std::unique_ptr<TPvMask>* mask);

// Writes image (pv24RGB or pv1g, alpha from mask or the image's alpha channel) at the
// stream's position. With JxlJpegTranscode and an untouched JPEG source in the record, the
// JPEG's coefficients are stored instead (lossless, rebuildable); otherwise the pixels are
// encoded with the record's distance or losslessly, with IccProfile and EXIF. Returns what
// stopped the write (a short write, an encoder failure).
TPvStatus WriteJxlStream(TStream& stream, TPvBitmap& image, const TPvMask* mask,
                         TIOParams& params, TProgressRec& progress);

// The load and save rows of the I/O component.
void PvLoadJXL(TLoadContext& ctx);
void PvSaveJXL(TSaveContext& ctx);
bool PvProbeJXL(TStream& stream);
