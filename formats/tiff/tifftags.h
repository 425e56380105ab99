// Tag numbers and field types of TIFF directories (TIFF 6.0, the Adobe technical notes and
// the EXIF directories), shared by the TIFF reader and writer and the EXIF payload of JPEG.
#pragma once
#include <cstdint>

// Codes for the type field of a directory entry. The codes 14 and 15 have no name here, so
// TiffTypeSize gives 0 for them as it does for any unknown code.
enum TTiffFieldType : uint16_t {
  tftByte = 1,
  tftAscii = 2,
  tftShort = 3,
  tftLong = 4,
  tftRational = 5,
  tftSByte = 6,
  tftUndefined = 7,
  tftSShort = 8,
  tftSLong = 9,
  tftSRational = 10,
  tftFloat = 11,
  tftDouble = 12,
  tftIfd = 13,
  tftLong8 = 16,  // BigTIFF: 64-bit unsigned
  tftSLong8 = 17,
  tftIfd8 = 18,
};

// Size in bytes of one value of a field type; 0 for an unknown type.
constexpr uint32_t TiffTypeSize(uint16_t type) {
  // Rationals are two 32-bit integers (numerator, then denominator), so they count 8 bytes, as
  // doubles do. For example, a tftShort entry with a count of 3 takes 3 × 2 = 6 bytes.
  switch (type) {
    case tftByte: case tftAscii: case tftSByte: case tftUndefined: return 1;
    case tftShort: case tftSShort: return 2;
    case tftLong: case tftSLong: case tftFloat: case tftIfd: return 4;
    case tftRational: case tftSRational: case tftDouble: case tftLong8: case tftSLong8: case tftIfd8:
      return 8;
    // A caller that multiplies an entry's count by this size gets 0 bytes for an unknown type, so
    // it must test for zero itself.
    default: return 0;
  }
}

// Tag numbers of directory entries, with the main directory first and the EXIF directory after it.
// The declaration order is not ascending (ttImagingAnnot comes after larger numbers), so nothing
// can take the order of this enum as the order in which tags sort.
enum TTiffTag : uint16_t {
  ttNewSubfileType = 254,
  ttSubfileType = 255,
  ttImageWidth = 256,
  ttImageLength = 257,
  ttBitsPerSample = 258,
  ttCompression = 259,
  ttPhotometric = 262,
  ttFillOrder = 266,
  ttDocumentName = 269,
  ttImageDescription = 270,
  ttMake = 271,
  ttModel = 272,
  ttStripOffsets = 273,
  ttOrientation = 274,
  ttSamplesPerPixel = 277,
  ttRowsPerStrip = 278,
  ttStripByteCounts = 279,
  ttXResolution = 282,
  ttYResolution = 283,
  ttPlanarConfig = 284,
  ttPageName = 285,
  ttXPosition = 286,
  ttYPosition = 287,
  ttT4Options = 292,
  ttT6Options = 293,
  ttResolutionUnit = 296,
  ttPageNumber = 297,
  ttTransferFunction = 301,
  ttSoftware = 305,
  ttDateTime = 306,
  ttArtist = 315,
  ttPredictor = 317,
  ttWhitePoint = 318,
  ttPrimaryChromaticities = 319,
  ttColorMap = 320,
  ttTileWidth = 322,
  ttTileLength = 323,
  ttTileOffsets = 324,
  ttTileByteCounts = 325,
  ttCleanFaxData = 327,
  ttInkSet = 332,
  ttExtraSamples = 338,
  ttSampleFormat = 339,
  ttJPEGTables = 347,
  ttJPEGProc = 512,
  ttJPEGInterchangeFormat = 513,
  ttJPEGInterchangeFormatLength = 514,
  ttJPEGRestartInterval = 515,
  ttJPEGQTables = 519,
  ttJPEGDCTables = 520,
  ttJPEGACTables = 521,
  ttYCbCrCoefficients = 529,
  ttYCbCrSubSampling = 530,
  ttYCbCrPositioning = 531,
  ttReferenceBlackWhite = 532,
  ttXMP = 700,
  ttCopyright = 33432,
  ttIPTC = 33723,
  ttPhotoshop = 34377,
  ttImagingAnnot = 32932,
  // ttExifIFD, ttGPSIFD and ttInteropIFD hold the file offset of a sub-directory rather than
  // picture data.
  ttExifIFD = 34665,
  ttICCProfile = 34675,
  ttGPSIFD = 34853,
  ttInteropIFD = 40965,

  // EXIF directory.
  ttExposureTime = 33434,
  // ttExposureTime and ttFNumber lie below ttExifIFD in number, yet they belong in the EXIF
  // directory, not the main one.
  ttFNumber = 33437,
  ttExposureProgram = 34850,
  ttISOSpeedRatings = 34855,
  ttExifVersion = 36864,
  ttDateTimeOriginal = 36867,
  ttDateTimeDigitized = 36868,
  ttComponentsConfiguration = 37121,
  ttCompressedBitsPerPixel = 37122,
  ttShutterSpeedValue = 37377,
  ttApertureValue = 37378,
  ttBrightnessValue = 37379,
  ttExposureBiasValue = 37380,
  ttMaxApertureValue = 37381,
  ttSubjectDistance = 37382,
  ttMeteringMode = 37383,
  ttLightSource = 37384,
  ttFlash = 37385,
  ttFocalLength = 37386,
  ttMakerNote = 37500,
  ttUserComment = 37510,
  ttSubsecTime = 37520,
  ttSubsecTimeOriginal = 37521,
  ttSubsecTimeDigitized = 37522,
  ttFlashpixVersion = 40960,
  ttColorSpace = 40961,
  ttPixelXDimension = 40962,
  ttPixelYDimension = 40963,
  ttRelatedSoundFile = 40964,
  ttFocalPlaneXResolution = 41486,
  ttFocalPlaneYResolution = 41487,
  ttFocalPlaneResolutionUnit = 41488,
  ttExposureIndex = 41493,
  ttSensingMethod = 41495,
  ttFileSource = 41728,
  ttSceneType = 41729,
};

// Compression tag values.
enum : uint16_t {
  // tcOJPEG is the old JPEG-in-TIFF scheme and tcJPEG the one that replaced it. tcAdobeDeflate and
  // tcDeflate are two codes for the same Deflate coding.
  tcNone = 1,
  tcCCITTRLE = 2,
  tcCCITTFax3 = 3,
  tcCCITTFax4 = 4,
  tcLZW = 5,
  tcOJPEG = 6,
  tcJPEG = 7,
  tcAdobeDeflate = 8,
  tcPackBits = 32773,
  tcDeflate = 32946,
  tcWebp = 50001,
};

// PhotometricInterpretation tag values.
enum : uint16_t {
  // tpWhiteIsZero and tpBlackIsZero say which end of the sample range is white. The value 4 has no
  // name here.
  tpWhiteIsZero = 0,
  tpBlackIsZero = 1,
  tpRGB = 2,
  tpPalette = 3,
  tpSeparated = 5,
  tpYCbCr = 6,
  tpCIELab = 8,
};
