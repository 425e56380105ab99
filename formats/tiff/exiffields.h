// The fields of an EXIF directory that the parameter record holds one value each of: the
// reader fills them and the writer writes them from the same tables.
#pragma once
#include <cstdint>
#include <string>

#include "formats/tiff/tifftags.h"
#include "imageio/params.h"

struct TExifRationalField {
  uint16_t Tag;
  double TIOExifFields::*Field;
  bool Signed;  // SRATIONAL in the file
};
// The reader assigns every entry of this table. A tag absent from the directory sets its field to
// 0 rather than leaving the earlier value.
inline constexpr TExifRationalField kExifRationals[] = {
    {ttExposureTime, &TIOExifFields::ExifExposureTime, false},
    {ttFNumber, &TIOExifFields::ExifFNumber, false},
    {ttCompressedBitsPerPixel, &TIOExifFields::ExifCompressedBitsPerPixel, false},
    {ttShutterSpeedValue, &TIOExifFields::ExifShutterSpeedValue, true},
    {ttApertureValue, &TIOExifFields::ExifApertureValue, false},
    {ttBrightnessValue, &TIOExifFields::ExifBrightnessValue, true},
    {ttExposureBiasValue, &TIOExifFields::ExifExposureBiasValue, true},
    {ttMaxApertureValue, &TIOExifFields::ExifMaxApertureValue, false},
    {ttSubjectDistance, &TIOExifFields::ExifSubjectDistance, false},
    {ttFocalLength, &TIOExifFields::ExifFocalLength, false},
    {ttFocalPlaneXResolution, &TIOExifFields::ExifFocalPlaneXResolution, false},
    {ttFocalPlaneYResolution, &TIOExifFields::ExifFocalPlaneYResolution, false},
    {ttExposureIndex, &TIOExifFields::ExifExposureIndex, false},
};

// The target is int32_t, but the reader gets a uint32_t from Int and casts it. A stored value
// above INT32_MAX therefore becomes negative, and a missing tag gives 0.
struct TExifIntField {
  uint16_t Tag;
  int32_t TIOExifFields::*Field;
};
// SHORT or LONG values.
inline constexpr TExifIntField kExifShorts[] = {
    {ttExposureProgram, &TIOExifFields::ExifExposureProgram},
    {ttMeteringMode, &TIOExifFields::ExifMeteringMode},
    {ttLightSource, &TIOExifFields::ExifLightSource},
    {ttFlash, &TIOExifFields::ExifFlash},
    {ttColorSpace, &TIOExifFields::ExifColorSpace},
    {ttPixelXDimension, &TIOExifFields::ExifPixelXDimension},
    {ttPixelYDimension, &TIOExifFields::ExifPixelYDimension},
    {ttFocalPlaneResolutionUnit, &TIOExifFields::ExifFocalPlaneResolutionUnit},
    {ttSensingMethod, &TIOExifFields::ExifSensingMethod},
};
// One UNDEFINED byte each in EXIF files.
inline constexpr TExifIntField kExifBytes[] = {
    {ttFileSource, &TIOExifFields::ExifFileSource},
    {ttSceneType, &TIOExifFields::ExifSceneType},
};

// Filled through String, which returns an empty string for a missing, wrongly typed or oversized
// entry and cuts the text at its first NUL.
struct TExifTextField {
  uint16_t Tag;
  std::string TIOExifFields::*Field;
};
// ASCII values.
inline constexpr TExifTextField kExifTexts[] = {
    {ttDateTimeOriginal, &TIOExifFields::ExifDateTimeOriginal},
    {ttDateTimeDigitized, &TIOExifFields::ExifDateTimeDigitized},
    {ttSubsecTime, &TIOExifFields::ExifSubsecTime},
    {ttSubsecTimeOriginal, &TIOExifFields::ExifSubsecTimeOriginal},
    {ttSubsecTimeDigitized, &TIOExifFields::ExifSubsecTimeDigitized},
    {ttRelatedSoundFile, &TIOExifFields::ExifRelatedSoundFile},
};
