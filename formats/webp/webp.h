// WebP through libwebp: still pictures (lossy, lossless, with or without alpha) and animations
// (one frame, composed on the canvas as a browser shows it at that point), with the ICC
// profile, EXIF and XMP chunks. Written lossy or lossless, with the metadata put in by the
// mux library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>
#include "formats/entrypoints.h"

// How the writer compresses.
struct TWebpSettings {
  int32_t Quality = 80;   // 1..100, lossy quality (for lossless files: how hard to try)
  bool Lossless = false;  // lossless keeps every pixel and alpha value exactly
  int32_t Effort = 4;     // 0..6, speed against size
};

// The writer's settings in the record (WebpQuality, WebpLossless, WebpEffort).
TWebpSettings WebpSettings(const TIOParams& params);

// True when the stream holds "RIFF", a size, "WEBP". The position is restored.
bool IsWebpStream(TStream& stream);

// Reads the picture (an animation's frame given by the setting WebpImageIndex) at the
// stream's position into a pv24RGB image; alpha goes to mask (created when the file has
// alpha). Fills Width, Height, BitsPerSample (8), SamplesPerPixel (3, or 4 with alpha), the
// screen resolution (or the EXIF one), WebpImageCount, IccProfile, XmpPacket and the EXIF
// group. paramsOnly stops after the record. Bad data sets the abort flag; a file cut short keeps the rows decoded.
void ReadWebpStream(TStream& stream, TPvBitmap& image, TIOParams& params,
                    std::unique_ptr<TPvMask>& mask, bool paramsOnly, TProgressRec& progress);

// Writes a pv24RGB or pv1g image, with alpha from mask when given, and the record's ICC
// profile, EXIF group and XMP packet. An image the format cannot hold (a side over 16383
// pixels) or an encoder failure sets the abort flag and writes nothing.
void WriteWebpStream(TStream& stream, TPvBitmap& image, TIOParams& params, const TPvMask* mask,
                     const TWebpSettings& settings, TProgressRec& progress);

// One WebP picture held whole in memory (a TIFF strip or tile of compression 50001) decoded
// to interleaved samples, red first: channels 3 (RGB) or 4 (RGBA). The picture must be width
// pixels wide and minHeight to maxHeight rows high; out gets its first minHeight rows. False
// when the data is not such a picture or does not decode whole.
bool WebpDecodeSamples(const uint8_t* data, size_t size, int64_t width, int64_t minHeight,
                       int64_t maxHeight, int channels, std::vector<uint8_t>& out);

// The format's record (imageio/formatrecord.h), its file-type id and its entry points.
constexpr int32_t ftWEBP = 19;
extern const TFormatRecord PvWebpFormat;
void PvLoadWEBP(TLoadContext& ctx);
void PvSaveWEBP(TSaveContext& ctx);
// Every frame of a source as an animation (delays and loop count kept).
void PvSaveWEBPFrames(TSaveContext& ctx, TPvImageSource& frames);
bool PvProbeWEBP(TStream& stream);
