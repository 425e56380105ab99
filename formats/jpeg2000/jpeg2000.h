// JPEG 2000 images through OpenJPEG: the JP2 file format (boxes around a code stream) and
// the bare code stream. The codec reads and writes our streams through its stream callbacks;
// this layer turns decoded components into rows and rows into components, builds the
// encoder option string from the record and maps it onto the encoder's parameters.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "imageio/stream.h"
#include "formats/entrypoints.h"

// Which form WriteJ2kStream writes.
enum TJ2kCodecFormat : int { j2kFormatJP2 = 0, j2kFormatCodeStream = 1 };

// True when the stream starts with the 12-byte JP2 signature box. The position is restored.
bool IsJP2Stream(TStream& stream);
// True when the stream starts with the SOC and SIZ markers (FF 4F FF 51). Position restored.
bool IsJ2kStream(TStream& stream);

// Reads either form at the stream's position into image: pv1g for a 1-bit gray image,
// pv24RGB for every other. Fills Width, Height, BitsPerSample, SamplesPerPixel, the screen
// resolution and frees ColorMap. paramsOnly stops after the header (the image untouched).
// mask, when given, receives the alpha component (a JP2 channel definition, or the component
// after the colour ones) as an 8-bit mask; it is left alone for images without one.
// Bad data, an unsupported colour model or a header too large for the data sets the abort
// flag; the codec's reason is kept in params.J2kError. Exceptions of the stream pass through.
void ReadJ2kStream(TStream& stream, TPvBitmap& image, TIOParams& params, bool paramsOnly,
                   TProgressRec& progress, std::unique_ptr<TPvMask>* mask = nullptr);

// Writes the image (pv24RGB or pv1g) at the stream's position as a JP2 file or a bare code
// stream, with J2kColorSpace, BitsPerSample, J2kRate and J2kProgression from the record.
// A pv1g source sets BitsPerSample to 1 and J2kColorSpace to gray in the record. An encoder
// failure or a short write sets the abort flag; exceptions of the stream pass through.
void WriteJ2kStream(TStream& stream, TPvBitmap& image, TIOParams& params,
                    TJ2kCodecFormat format, TProgressRec& progress);

// The encoder option string of the record: "rate=<J2kRate>" plus " prg=lrcp" or
// " prg=rlcp". The rate is written in the shortest form of up to 15 significant digits with
// a full stop, "1" for 1.0.
std::string J2kOptionString(const TIOParams& params);

// What an option string asks of the encoder.
struct TJ2kEncoderOptions {
  double Rate = 1.0;      // fraction of the uncompressed size; 1 or more is lossless
  int Progression = -1;   // 0 LRCP, 1 RLCP, -1 the encoder's default
  // Compression ratio for the encoder's single quality layer; 0 = lossless.
  double Ratio() const { return Rate > 0 && Rate < 1 ? 1.0 / Rate : 0.0; }
};
// Parses "rate=... prg=..." (either decimal separator); unknown words are ignored.
TJ2kEncoderOptions ParseJ2kOptions(const std::string& options);

// One YCbCr sample triple (8-bit, centred at 128) to blue, green, red through the tables.
void J2kYCbCrToBGR(int y, int cb, int cr, uint8_t* bgr);

// The I/O component's stream operations: the load and save frames around ReadJ2kStream and
// WriteJ2kStream on the caller's stream (which is neither closed nor rewound).
void LoadFromStreamJP2(TImageIO& io, TStream& stream);
void LoadFromStreamJ2K(TImageIO& io, TStream& stream);
void SaveToStreamJP2(TImageIO& io, TStream& stream);
void SaveToStreamJ2K(TImageIO& io, TStream& stream);

// The format's record (imageio/formatrecord.h) and its entry points.
extern const TFormatRecord PvJpeg2000Format;
void PvLoadJP2(TLoadContext& ctx);
void PvLoadJ2K(TLoadContext& ctx);
void PvSaveJP2(TSaveContext& ctx);
void PvSaveJ2K(TSaveContext& ctx);
