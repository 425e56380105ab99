// GIF (87a and 89a): reads one image of a file, with its transparency as a mask, and writes
// a single-image GIF. The LZW coding is done by the coders in the GIF hooks.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include "formats/entrypoints.h"

// Reads the image params.GifImageIndex (from 0) of the file. imageCount receives the number
// of image descriptors (also stored in GifImageCount). Unless noMask is set, a mask is
// created when none is given and filled (255 opaque, 0 transparent). With paramsOnly the
// parameter record is filled and no pixel data is decoded. Bad data sets the abort flag.
void ReadGIF(TStream& stream, TPvBitmap& image, int32_t& imageCount, bool noMask,
             std::unique_ptr<TPvMask>& mask, bool paramsOnly, TProgressRec& progress,
             TIOParams& params);

// Writes image as a single-image GIF with the depth BitsPerSample of the record (1..8).
void WriteGIF(TStream& stream, TPvBitmap& image, TIOParams& params, TProgressRec& progress);
// Writes an animation of every frame of a source, pulled one after the other: each frame
// the whole logical screen as it shows then, quantized on its own (a local table of up to
// 256 colours), with its delay (FrameDelayMs), its disposal where the next frame allows it,
// and the loop count (LoopCount) of the first frame's record.
void WriteGIFFrames(TStream& stream, TPvImageSource& frames, TProgressRec& progress);
// Creates (or replaces) the file and writes into it; a file that cannot be created raises
// EPvError.
void WriteGIF(const std::string& fileName, TPvBitmap& image, TIOParams& params,
              TProgressRec& progress);

// The format's record (imageio/formatrecord.h) and its entry points.
extern const TFormatRecord PvGifFormat;
void PvLoadGIF(TLoadContext& ctx);
void PvSaveGIF(TSaveContext& ctx);
void PvSaveGIFFrames(TSaveContext& ctx, TPvImageSource& frames);
