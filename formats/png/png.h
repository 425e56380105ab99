// PNG reading and writing on top of libpng: our stream callbacks, the transformations we
// ask for, and how pixels and transparency move between the codec and TPvBitmap/TPvMask.
#pragma once
#include <memory>

#include "imageio/stream.h"
#include "formats/entrypoints.h"

// Raised when the PNG encoder fails ("Error on creating PNG").
class EInvalidGraphic : public EPvError {
 public:
  using EPvError::EPvError;
};

// Reads one PNG file from the stream's position.
// - composite true: transparent pixels are composited over a background colour and no mask
//   is made; with paramsOnly this takes the file's bKGD colour into PngBackground.
// - composite false: transparency goes into mask (created when null, 8 bits per pixel, 255 =
//   opaque); an image without transparency gets a mask that is Full.
// The image becomes pv1g for 1-bit gray files (and 1-bit palette files whose palette is
// black, white), pv24RGB for all others. Bad data sets the progress record's abort flag;
// what was decoded before stays in the image. Exceptions from the stream pass through.
void ReadPngStream(TStream& stream, TPvBitmap& image, TIOParams& params, bool composite,
                   std::unique_ptr<TPvMask>& mask, bool paramsOnly, TProgressRec& progress);

// Writes one complete PNG file at the stream's position. The source is pv24RGB or pv1g
// (other formats go through a temporary pv24RGB copy); mask, when given and not Full,
// carries the alpha channel. The colour type follows params.BitsPerSample and
// SamplesPerPixel. A short write sets the abort flag; an encoder failure raises
// EInvalidGraphic("Error on creating PNG"). The source is never changed.
void WritePngStream(TStream& stream, TPvBitmap& source, TIOParams& params, const TPvMask* mask,
                    TProgressRec& progress);

// True when the stream starts with the PNG signature's first four bytes; the stream's
// position is left where it was.
bool IsPngStream(TStream& stream);

// The format's record (imageio/formatrecord.h) and its entry points.
extern const TFormatRecord PvPngFormat;
void PvLoadPNG(TLoadContext& ctx);
void PvSavePNG(TSaveContext& ctx);
bool PvProbePNG(TStream& stream);
