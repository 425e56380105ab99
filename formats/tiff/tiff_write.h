// The TIFF writer: one image as a single-directory, little-endian TIFF 6.0 file (BigTIFF
// when it could pass 4 GiB), and the
// EXIF-only mode that writes a directory of camera and resolution tags without an image
// (the TIFF structure carried by a JPEG APP1 "Exif" marker).
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

class TIOParams;
class TPvBitmap;
class TPvMask;
class TTiffData;
class TTiffIfd;
class TPvImageSource;
class TStream;
struct TProgressRec;

// Writes image at the stream's position; every offset in the file counts from that
// position. The record decides depth, photometric interpretation and compression, and gets
// back what was actually written (BitsPerSample, SamplesPerPixel, TiffPhotometric and, for
// grey and palette images, TiffCompression). A mask that is not entirely opaque is written
// as a fourth, unassociated alpha sample of an RGB image. With no image only the EXIF or
// resolution tags are written (see WriteTiffExifOnly). A short write or an image without
// pixels sets the abort flag. Returns the number of images in the file (1).
int WriteTIFF(TStream& stream, TPvBitmap* image, TProgressRec& progress, TIOParams& params,
              const TPvMask* mask = nullptr);
// The same with the file's form chosen by the caller: BigTIFF when bigTiff is true, classic
// TIFF when false, and when not given as WriteTIFF chooses (TiffNeedsBig).
int WriteTIFFAs(TStream& stream, TPvBitmap* image, TProgressRec& progress, TIOParams& params,
                const TPvMask* mask, std::optional<bool> bigTiff);

// True when an image of these dimensions could pass the 4 GiB a classic TIFF file can
// address: its samples before compression, with room for the directory and its values.
// Such an image is written as BigTIFF.
bool TiffNeedsBig(int64_t width, int64_t height, int bitsPerSample, int samples);

// Writes, at the stream's position, a TIFF structure without image data: its first
// directory holds the EXIF group's tags of the image directory (or, when the record holds
// no EXIF data, ImageDescription and the resolution) and points at an EXIF directory with
// the camera tags. When withThumbnail is set and the record has an EXIF thumbnail, a second
// directory carries it as an embedded JPEG (JPEGInterchangeFormat), as EXIF files do.
// Offsets count from the starting position, so the caller may put a marker header before
// it. Returns false (and sets the abort flag) when the stream took fewer bytes.
bool WriteTiffExifOnly(TStream& stream, const TIOParams& params, TProgressRec& progress,
                       bool withThumbnail = true);

// A real value as the numerator and denominator of a TIFF RATIONAL (or, for negative
// values, SRATIONAL): denominator 1,000,000, divided by 10 while the numerator would pass
// 2,147,483,640, and never below 1; the numerator is rounded to the nearest and saturates.
void TiffRationalOf(double value, int64_t& numerator, uint32_t& denominator);

// The camera data of a TIFF file's image directory as an EXIF block (a little-endian TIFF
// structure without an image, as a JPEG EXIF marker holds after its "Exif", 0, 0): the
// image directory's camera tags and its EXIF directory (with the interoperability one) and
// GPS directory, every tag with its type, count and value as read. Empty when the directory
// has no EXIF directory.
std::vector<uint8_t> TiffExifBlock(TTiffData& data, const TTiffIfd& image);

// The writer's entry point.
// Writes every page of a source, one after the other as it loads them, into one file: a
// directory each, in order, with its own depth, compression and resolution from its
// record, and PageNumber i of n. A page that cannot be had or written sets the abort flag.
// Returns the number of pages written.
int WriteTIFFPages(TStream& stream, TPvImageSource& pages, TProgressRec& progress);

// The writer's entry points.
struct TSaveContext;
void PvSaveTIFF(TSaveContext& ctx);
void PvSaveTIFFPages(TSaveContext& ctx, TPvImageSource& pages);
