// JPEG (JFIF) files through the JPEG codec library: the stream reader and writer, the
// start-of-image search, the I/O component's stream operations and the metadata steps that
// carry markers and IPTC data from a load to the next save.
#pragma once
#include <cstdint>
#include <string>

#include "imageio/stream.h"
#include "formats/entrypoints.h"

// A codec error that is passed on to the caller (every error while writing, and an error in
// a tables stream while reading). Code() is the codec's message code; what() is the codec's
// message text for it with each formatting placeholder shown as "?".
class EPvJpegException : public EPvError {
 public:
  EPvJpegException(int code, const std::string& text) : EPvError(text), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

// The text for a codec message code: the linked codec's own message with every printf
// placeholder replaced by "?"; "Corrupted" for a code outside its table.
std::string JpegMessageText(int code);

// Looks for the bytes FF D8 FF at the current position p and the 99 positions after it.
// Returns the absolute position where they start, or -1. The stream is left at p.
int64_t FindJpegStart(TStream& stream);

// Reads one JPEG image from the stream (positioned at, or up to 99 bytes before, the JPEG
// data) into image as pv24RGB, filling the JPEG group and the common fields of params.
// tables: an abbreviated datastream holding only tables, read first (or null).
// options: a combination of the flags below, 0 for a JPEG file's own reading.
// paramsOnly: read the header and fill params only; the image is not touched.
// Bad data sets the abort flag and returns; only an error in the tables stream is raised
// (EPvJpegException, after clean-up, with the abort flag set).
enum : unsigned {
  // Deliver the stored YCbCr components unconverted.
  kJpegKeepComponents = 1,
  // CMYK samples are the inks themselves (as TIFF stores them), not their inverses as
  // JPEG files written by Adobe's applications, and so nearly every CMYK JPEG file, store them.
  kJpegPlainInks = 2,
};
void ReadJpegStream(TStream& stream, TStream* tables, TPvBitmap& image, unsigned options,
                    bool paramsOnly, TProgressRec& progress, TIOParams& params);

// Writes image (pv24RGB or pv1g) as one complete JPEG datastream at the stream's position,
// with the settings and the markers of params. A short write sets the abort flag; a codec
// error raises EPvJpegException with the abort flag set.
void WriteJpegStream(TStream& stream, TPvBitmap& image, TIOParams& params,
                     TProgressRec& progress);

// After a JPEG read: the first APP13 marker is parsed into IptcInfo (and, once the EXIF
// reader exists, the first APP1 marker into the EXIF group).
void JpegMetadataAfterRead(TIOParams& params);
// Before a JPEG write: when IptcInfo was edited, the first APP13 marker is rebuilt from it
// (appended when missing, removed when the list yields no data).
void JpegMetadataBeforeWrite(TIOParams& params);

// The I/O component's stream operations. The load reads the 12-byte stream header
// ("JFIF", 4 zero bytes, the data length as 32-bit little-endian) when present and then
// leaves the stream right after the JPEG data; the save writes that header first when
// streamHeaders is set.
void LoadFromStreamJpeg(TImageIO& io, TStream& stream);
void SaveToStreamJpeg(TImageIO& io, TStream& stream, bool streamHeaders);

// The format's record (imageio/formatrecord.h) and its entry points.
extern const TFormatRecord PvJpegFormat;
void PvLoadJPEG(TLoadContext& ctx);
void PvSaveJPEG(TSaveContext& ctx);
// 0 or more (the bytes before the image's start marker) when the stream is JPEG, else -1.
int32_t PvProbeJPEG(TStream& stream);
