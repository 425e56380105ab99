// The parameter record shared by a load and the following save: what the last reader found
// besides the pixels (size, depth, resolution, palette, file type and name) and one group of
// settings per format. Readers fill it, writers read it. The record lives as long as its I/O
// component; before each load ResetParams puts back every field that describes a picture,
// and only compression choices carry over (that is how a TIFF compression read from one
// file reaches the TIFF save of another).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imageio/formatsetting.h"
#include "imageio/lzwhooks.h"
#include "imageio/rgb.h"
#include "imageio/markers.h"

class TPvBitmap;

// Default resolution of the process: the screen's logical DPI, read once at start-up before
// any record exists. Readers of formats that carry no resolution store it into DpiX/DpiY.
extern int32_t ScreenDpiX;
extern int32_t ScreenDpiY;

// Today's local date as a date-time value: days since 1899-12-30, the fraction being the
// time of day (0 here). The Targa date field uses this representation.
double CurrentDate();

// ---- Enumerations of the format groups (one byte each; a field may hold any byte, and
// values outside the named ones are handled by each format as its code says) ----

// TIFF compression as requested for writing and as found by the reader (the value in
// brackets is the TIFF Compression tag).
enum TIOTiffCompression : uint8_t {
  iotcNone = 0,       // 1
  iotcCCITT1D = 1,    // 2, modified Huffman
  iotcG3Fax1D = 2,    // 3, T4Options bit 0 clear
  iotcG3Fax2D = 3,    // 3, T4Options bit 0 set
  iotcG4Fax = 4,      // 4
  iotcLZW = 5,        // 5
  iotcOldJPEG = 6,    // 6
  iotcJPEG = 7,       // 7
  iotcPackBits = 8,   // 32773
  iotcUnknown = 9     // any other
};

// TIFF PhotometricInterpretation (tag value 8, CIELab, is stored as 7).
enum TIOTiffPhotometric : uint8_t {
  iotpWhiteIsZero = 0,
  iotpBlackIsZero = 1,
  iotpRGB = 2,
  iotpPalette = 3,
  iotpMask = 4,
  iotpSeparated = 5,
  iotpYCbCr = 6,
  iotpCIELab = 7
};

enum TIOJpegColorSpace : uint8_t {
  iojcRGB = 0,
  iojcGrayScale = 1,
  iojcYCbCr = 2,
  iojcCMYK = 3,
  iojcYCbCrK = 4
};

enum TIOJpegDCTMethod : uint8_t { iojdIntegerSlow = 0, iojdIntegerFast = 1, iojdFloat = 2 };

// Reduction at which a JPEG is decoded: 1/1, 1/2, 1/4, 1/8, or chosen from the requested
// Width/Height (iojsAuto).
enum TIOJpegScale : uint8_t {
  iojsAuto = 0,
  iojsFull = 1,
  iojsHalf = 2,
  iojsQuarter = 3,
  iojsEighth = 4
};

enum TIOJ2kColorSpace : uint8_t { iojkGrayScale = 0, iojkRGB = 1, iojkYCbCr = 2 };

enum TIOJ2kProgression : uint8_t { iojkLRCP = 0, iojkRLCP = 1 };

enum TIOPcxCompression : uint8_t { iopcNone = 0, iopcRLE = 1 };

// BMP header kind: 40-byte Windows 3 header, 12-byte OS/2 1.x core header, 64-byte OS/2 2.x
// header, or any other size (read like the 40-byte one).
enum TIOBmpVersion : uint8_t { iobvOther = 0, iobvWindows3 = 1, iobvOS2v1 = 2, iobvOS2v2 = 3 };

enum TIOBmpCompression : uint8_t { iobcUncompressed = 0, iobcRLE = 1 };

// iopfAdaptive: the codec picks a filter per row (smallest files for photographs).
enum TIOPngFilter : uint8_t { iopfNone = 0, iopfSub = 1, iopfPaeth = 2, iopfAdaptive = 3 };

// Number of images an icon file written from the record can hold.
constexpr int IOMaxIcoImages = 16;

struct TIOIcoSize {
  int32_t Width = 0;
  int32_t Height = 0;
  friend bool operator==(const TIOIcoSize&, const TIOIcoSize&) = default;
};

// The JPEG datastream a picture was decoded from, for writers that can store it without a
// second lossy encode (JPEG XL recompresses its DCT coefficients losslessly; the JPEG
// writer writes a datastream rebuilt from a JPEG XL file back byte for byte). Either a file
// on disk that is read again when a writer asks for it, identified by the facts below so
// that a file changed since the load is not taken for it, or the bytes themselves when no
// file holds them. Meaningful only while TIOParams::PixelsUntouched is set.
struct TIOJpegSource {
  std::string File;  // the whole file is the datastream; empty when Bytes holds it
  int64_t FileSize = 0;
  int64_t FileMTimeNs = 0;
  uint64_t FileInode = 0;
  uint64_t FileDevice = 0;
  std::vector<uint8_t> Bytes;  // a datastream that exists in no file
  bool Empty() const { return File.empty() && Bytes.empty(); }
  friend bool operator==(const TIOJpegSource&, const TIOJpegSource&) = default;
};

// The record's owner (the I/O component). Only ApplyDefaults asks it anything.
class TIOParamsOwner {  // implemented by TImageIO
 public:
  virtual ~TIOParamsOwner() = default;
  virtual bool AttachedBitmapSize(int32_t& w, int32_t& h) const = 0;  // false when none
  virtual bool ViewerDpi(int32_t& x, int32_t& y) const = 0;           // false when no viewer bound
};

// Imaging annotations of a TIFF file (tag 32932). The annotations are not interpreted: the
// tag's bytes are kept as read and written back as they are.
class TPvImagingAnnot {
 public:
  void LoadFromBuffer(const uint8_t* data, int32_t length);
  void Clear() { data_.clear(); }
  bool IsEmpty() const { return data_.empty(); }
  // The bytes to write as tag 32932 (empty: write no tag).
  const std::vector<uint8_t>& Data() const { return data_; }
  friend bool operator==(const TPvImagingAnnot&, const TPvImagingAnnot&) = default;

 private:
  std::vector<uint8_t> data_;
};

// The tag values of the EXIF group: the camera data of the image directory and of its EXIF
// directory, shared by the TIFF reader and writer and the EXIF marker of JPEG files.
// Rationals are doubles, integers int32_t, texts strings. Value-initialised means empty,
// which is what ResetExif restores. The group's flag (ExifHasData) and its thumbnail live in
// TIOParams itself. Orientation and the two resolutions are linked to other fields: set them
// through TIOParams::SetExifOrientation / SetExifXResolution / SetExifYResolution.
struct TIOExifFields {
  // Image directory.
  std::string ExifImageDescription;
  std::string ExifMake;
  std::string ExifModel;
  std::string ExifSoftware;
  std::string ExifDateTime;
  std::string ExifCopyright;
  int32_t ExifOrientation = 0;
  double ExifXResolution = 0;
  double ExifYResolution = 0;
  int32_t ExifResolutionUnit = 0;  // 2 inch, 3 centimetre
  int32_t ExifYCbCrPositioning = 0;
  std::array<double, 2> ExifWhitePoint{};
  std::array<double, 6> ExifPrimaryChromaticities{};
  std::array<double, 3> ExifYCbCrCoefficients{};
  std::array<double, 6> ExifReferenceBlackWhite{};

  // EXIF directory (tag 34665).
  double ExifExposureTime = 0;
  double ExifFNumber = 0;
  int32_t ExifExposureProgram = 0;
  std::array<int32_t, 2> ExifISOSpeedRatings{};
  std::string ExifExifVersion;  // the 4 bytes of the tag, e.g. "0220"
  std::string ExifDateTimeOriginal;
  std::string ExifDateTimeDigitized;
  double ExifCompressedBitsPerPixel = 0;
  double ExifShutterSpeedValue = 0;
  double ExifApertureValue = 0;
  double ExifBrightnessValue = 0;
  double ExifExposureBiasValue = 0;
  double ExifMaxApertureValue = 0;
  double ExifSubjectDistance = 0;
  int32_t ExifMeteringMode = 0;
  int32_t ExifLightSource = 0;
  int32_t ExifFlash = 0;
  double ExifFocalLength = 0;
  std::string ExifSubsecTime;
  std::string ExifSubsecTimeOriginal;
  std::string ExifSubsecTimeDigitized;
  std::string ExifFlashpixVersion;  // the 4 bytes of the tag, e.g. "0100"
  int32_t ExifColorSpace = 0;
  int32_t ExifPixelXDimension = 0;
  int32_t ExifPixelYDimension = 0;
  std::string ExifRelatedSoundFile;
  double ExifFocalPlaneXResolution = 0;
  double ExifFocalPlaneYResolution = 0;
  int32_t ExifFocalPlaneResolutionUnit = 0;
  double ExifExposureIndex = 0;
  int32_t ExifSensingMethod = 0;
  int32_t ExifFileSource = 0;
  int32_t ExifSceneType = 0;
  // UserComment (37510): its first 8 characters (the character code) and the rest.
  std::string ExifUserCommentCode;
  std::string ExifUserComment;

  friend bool operator==(const TIOExifFields&, const TIOExifFields&) = default;
};

// The plain fields of the parameter record. Each initialiser is the field's default: a new
// record starts with these values and ApplyDefaults puts them back, keeping only what its
// comment in TIOParams names (the size, the resolution, the JPEG warnings). A new field
// gets its default here and nowhere else. Fields whose reset does more than take a value
// (the format settings, the IPTC list, the EXIF flag and thumbnail) live in TIOParams.
struct TIOParamFields : TIOExifFields {
  // ---- Common fields ----
  int32_t BitsPerSample = 8;
  int32_t SamplesPerPixel = 3;
  // Width/Height and DpiX/DpiY are kept by ApplyDefaults unless the owner supplies them.
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t DpiX = 0;
  int32_t DpiY = 0;
  int32_t FileType = 0;  // TFileTypeId
  std::string FileName;
  std::vector<TPvRGB> ColorMap;  // empty = no palette
  int32_t ColorMapCount = 0;     // always ColorMap.size()
  // The picture's embedded ICC colour profile, as stored in the file; empty when it has none.
  std::vector<uint8_t> IccProfile;

  // The pixels are exactly those the reader decoded from JpegSource. Set by a reader that
  // fills JpegSource; every step that changes pixels after the load (resize, rotation, an
  // orientation turn, a colour conversion) must call TIOParams::PixelsChanged, which clears
  // both.
  bool PixelsUntouched = false;
  TIOJpegSource JpegSource;

  // ---- GIF ----
  std::string GifVersion = "GIF89a";
  int32_t GifImageIndex = 0;  // input: which image to load, from 0
  int32_t GifLeft = 0;
  int32_t GifTop = 0;
  int32_t GifDelay = 0;  // hundredths of a second
  bool GifTransparent = false;
  TPvRGB GifTransparentColor;
  bool GifInterlaced = false;
  int32_t GifScreenWidth = 0;
  int32_t GifScreenHeight = 0;
  TPvRGB GifBackgroundColor;
  int32_t GifAspectRatio = 0;
  std::vector<std::string> GifComments;
  uint8_t GifDisposal = 0;
  int32_t GifImageCount = 0;

  // ---- Animation (GIF and WebP frames) ----
  int32_t FrameDelayMs = 0;  // how long the image read is shown, in milliseconds
  // How often the animation repeats as its file says: 0 for ever, -1 when the file says
  // nothing (played once).
  int32_t LoopCount = -1;

  // ---- LZW coders (copies of the global hooks as they are when the defaults are taken) ----
  TGifLzwDecompressProc GifLzwDecompressProc = GifLzwDecompressHook;
  TGifLzwCompressProc GifLzwCompressProc = GifLzwCompressHook;
  TTiffLzwDecompressProc TiffLzwDecompressProc = TiffLzwDecompressHook;
  TTiffLzwCompressProc TiffLzwCompressProc = TiffLzwCompressHook;

  // ---- TIFF ----
  int32_t TiffImageIndex = 0;  // input: which directory to read, from 0
  int32_t TiffImageCount = 0;
  TIOTiffCompression TiffCompression = iotcNone;
  TIOTiffPhotometric TiffPhotometric = iotpRGB;
  int32_t TiffPlanarConfig = 1;
  int32_t TiffXPos = 0;
  int32_t TiffYPos = 0;
  std::string TiffDocumentName;
  std::string TiffImageDescription;
  std::string TiffPageName;
  int32_t TiffPageNumber = 0;
  int32_t TiffPageCount = 0;
  // Kept equal to ExifOrientation by the setters, except in a reset record: 1 here while
  // the empty EXIF group says 0.
  int32_t TiffOrientation = 1;
  bool TiffApplyOrientation = false;
  int32_t TiffJpegQuality = 80;

  // ---- JPEG ----
  TIOJpegColorSpace JpegColorSpace = iojcYCbCr;
  int32_t JpegQuality = 80;
  TIOJpegDCTMethod JpegDCTMethod = iojdIntegerSlow;
  bool JpegOptimalHuffman = false;
  int32_t JpegSmoothing = 0;  // 0..100
  bool JpegProgressive = false;
  TIOJpegScale JpegScale = iojsFull;
  TPvMarkerList JpegMarkers;
  int32_t JpegScaleUsed = 1;
  // Set by each read; ApplyDefaults keeps them.
  int32_t JpegWarningCount = 0;
  int32_t JpegWarningCode = 0;
  int32_t JpegFrameWidth = 0;
  int32_t JpegFrameHeight = 0;

  // ---- JPEG 2000 ----
  TIOJ2kColorSpace J2kColorSpace = iojkRGB;
  double J2kRate = 1.0;
  TIOJ2kProgression J2kProgression = iojkLRCP;
  std::string J2kError;  // set by each read: why the codec gave up, empty after a good read

  // ---- JPEG XL ----
  int32_t JxlImageIndex = 0;  // input: which frame of an animation to load, from 0
  int32_t JxlImageCount = 0;
  double JxlDistance = 1.0;      // 0.1..15, the encoder's visual distance (1.0 near lossless)
  bool JxlLossless = false;      // modular lossless instead of JxlDistance
  int32_t JxlEffort = 7;         // 1..9, encoder effort
  bool JxlJpegTranscode = true;  // store a JPEG source's coefficients when untouched
  bool JxlHasJpegReconstruction = false;  // the file read holds JPEG reconstruction data

  // ---- BMP ----
  TIOBmpVersion BmpVersion = iobvWindows3;
  TIOBmpCompression BmpCompression = iobcUncompressed;

  // ---- PCX ----
  int32_t PcxVersion = 5;
  TIOPcxCompression PcxCompression = iopcRLE;

  // ---- Icon and cursor ----
  int32_t IcoImageIndex = 0;
  int32_t IcoImageCount = 0;  // the entries of the icon read
  TPvRGB IcoBackground{255, 255, 255};
  // An icon made of a picture: the usual sizes in true colour with alpha, which holds any
  // picture and the clear margin of one fitted into a square (256 as PNG).
  std::array<TIOIcoSize, IOMaxIcoImages> IcoSizes{
      {{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {256, 256}}};
  std::array<int32_t, IOMaxIcoImages> IcoBitCounts{32, 32, 32, 32, 32, 32};
  int32_t CurImageIndex = 0;
  int32_t CurHotSpotX = 0;
  int32_t CurHotSpotY = 0;
  TPvRGB CurBackground{255, 255, 255};

  // ---- PNG ----
  bool PngInterlaced = false;
  TPvRGB PngBackground;
  TIOPngFilter PngFilter = iopfAdaptive;
  int32_t PngCompression = 5;  // zlib level 0..9

  // ---- Targa ----
  int32_t TgaXPos = 0;
  int32_t TgaYPos = 0;
  bool TgaCompressed = true;
  std::string TgaDescription;
  std::string TgaAuthor;
  double TgaDate = CurrentDate();  // the day the defaults are taken
  std::string TgaImageName;
  TPvRGB TgaBackground;
  double TgaAspectRatio = 1.0;
  double TgaGamma = 2.2;
  bool TgaGrayLevel = false;

  // ---- PNM ----
  std::vector<std::string> PnmComments;

  // ---- Colour profile and XMP metadata, as the file held them ----
  std::vector<uint8_t> XmpPacket;   // an XMP packet (UTF-8 XML); empty = none

  // ---- WebP (its settings are in TIOParams::Settings) ----
  int32_t WebpImageCount = 0;  // frames in the file (1 for a still picture)

  // ---- TIFF imaging annotations ----
  TPvImagingAnnot ImagingAnnot;

  // ---- PostScript and PDF page settings (points; A4) ----
  int32_t PsPaperWidth = 595;
  int32_t PsPaperHeight = 842;
  std::string PsTitle = "No Title";
  int32_t PdfPaperWidth = 595;
  int32_t PdfPaperHeight = 842;

  friend bool operator==(const TIOParamFields&, const TIOParamFields&) = default;
};

class TIOParams : public TIOParamFields {
 public:
  // Every field starts at its default (TIOParamFields); then ApplyDefaults runs once, which
  // takes the owner's size and resolution and fills Settings.
  explicit TIOParams(TIOParamsOwner* owner = nullptr);
  ~TIOParams();
  TIOParams(const TIOParams&) = delete;
  TIOParams& operator=(const TIOParams&) = delete;

  // Sets every field to its default: the plain fields to a new TIOParamFields, except
  // Width/Height, which come from the owner's attached bitmap, DpiX/DpiY, from its viewer,
  // when it has them (otherwise they stay as they are), and JpegWarningCount/Code, which
  // stay; the EXIF group empty (ResetExif), the IPTC list cleared, Settings at the records'
  // defaults.
  void ApplyDefaults();
  // Runs before every load: every field that describes a picture goes back to its
  // default, so nothing a previous file's reader left (a transparent colour, a frame
  // offset, a colour space, a palette, a depth, an orientation, comments, EXIF data) can
  // change the next file's pixels, colours, transparency or geometry. Only the settings
  // listed in params.cpp (PV_CARRIED_SETTINGS: compression choices and which image of a
  // multi-image file to read) and FileName/FileType keep their values. A new format adds
  // its compression fields to that list and nothing else; see formats/README.md.
  void ResetParams();
  // The settings ResetParams keeps, for a batch that converts on several threads and must
  // hand each worker the record the previous file left: copy them from another record, or
  // compare them with another record's.
  void CopyCarriedSettings(const TIOParams& from);
  bool CarriedSettingsEqual(const TIOParams& other) const;
  // Empties the EXIF group: no data, no thumbnail, texts empty, numbers 0 (the orientation
  // and the resolutions too, without touching TiffOrientation or DpiX/DpiY).
  void ResetExif();

  // DpiX := value and ExifXResolution := value; likewise for Y.
  void SetDpiX(int32_t value);
  void SetDpiY(int32_t value);
  // Truncate towards zero (clamped to the int32 range, NaN as 0) and store through
  // SetDpiX/SetDpiY, so DpiX and ExifXResolution end equal to the truncated value.
  void SetExifXResolution(double value);
  void SetExifYResolution(double value);
  // Both set TiffOrientation and ExifOrientation to the value.
  void SetExifOrientation(int32_t value);
  void SetTiffOrientation(int32_t value);
  // Whether readers turn each picture upright by its orientation tag and record
  // orientation 1 (kept in TiffApplyOrientation, which the JPEG reader obeys too).
  void SetApplyOrientation(bool on) { TiffApplyOrientation = on; }

  // Palette helpers that keep ColorMapCount equal to ColorMap.size().
  void FreeColorMap();
  // Resizes the palette to count entries (existing entries kept, new ones black).
  void SetColorMapCount(int32_t count);

  // Clears PixelsUntouched and JpegSource.
  void PixelsChanged();
  // Records the file a JPEG datastream was read from (the whole file); false, and nothing
  // recorded, when the file cannot be examined.
  bool SetJpegSourceFile(const std::string& fileName);
  // The source datastream while the pixels are untouched: the stored bytes, or the file read
  // again when it is still the one that was loaded (same size, modification time, inode and
  // device). False when there is none or the file changed or cannot be read.
  bool ReadJpegSource(std::vector<uint8_t>& out) const;

  // The settings of formats that have no field here (see imageio/formatsetting.h): each
  // at its record's default after ApplyDefaults, the carried ones kept by ResetParams.
  TPvSettingStore Settings;

  // ---- IPTC (JPEG APP13, TIFF tag 33723) ----
  // ApplyDefaults clears the list, which marks it as edited: a JPEG save then builds APP13
  // from the list (empty: no APP13) unless a reader has parsed the file's list since.
  TPvIPTCInfoList IptcInfo;

  // ---- EXIF (tag values in TIOExifFields) ----
  bool ExifHasData = false;
  std::unique_ptr<TPvBitmap> ExifThumbnail;  // created on demand
  // The group as a JPEG load decoded it from the file's APP1 marker (null otherwise): the
  // save step writes that marker back untouched while the group still equals it.
  std::unique_ptr<TIOExifFields> ExifAsLoaded;

 private:
  TIOParamsOwner* owner_;
};
