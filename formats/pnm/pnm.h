// Portable bitmap, graymap and pixmap files: P1/P4 bilevel, P2/P5 gray, P3/P6 colour, in
// ASCII or binary, with comment lines in the header.
#pragma once
#include <cstdint>
#include <string>

#include "imageio/rgb.h"
#include "formats/entrypoints.h"

// Reads any of P1..P7 into a pv1g (bilevel) or pv24RGB image. PAM (P7) files of the tuple
// types BLACKANDWHITE, GRAYSCALE, RGB and their _ALPHA forms (or, without a tuple type,
// of depth 1 to 4) give a pv24RGB image, with an alpha channel for the _ALPHA types. Samples of a maximum value
// other than 255 are scaled to 0..255; binary samples of a maximum value above 255 take two
// bytes each. Bad data sets the abort flag (reason, when not null, says why); a raster that
// ends early leaves the rest of the image black (and opaque), still loads and notes the
// source as truncated; a header that ends early fails ("the file ends before its header"). With headerOnly only
// the parameters are filled in.
void ReadPNM(TStream& stream, TPvBitmap& image, TIOParams& params, bool headerOnly,
             TProgressRec& progress, std::string* reason = nullptr);

// Writes P4, P5 or P6: P4 for a pv1g image or a record of 1 bit and 1 sample, P5 when the
// record says 8 bits and 1 sample and the picture is gray, otherwise P6. An alpha channel is
// composed onto background first. kind forces one of them, as the target's extension asks:
// 4 (.pbm: the picture made black and white), 5 (.pgm: its luminance), or 7 (.pam): P7,
// GRAYSCALE or RGB, with _ALPHA and the alpha channel kept when the picture has
// transparency. 0: by the record, as above.
void WritePNM(TStream& stream, TPvBitmap& image, TIOParams& params, TPvRGB background,
              TProgressRec& progress, int kind = 0);
// The kind a target extension asks WritePNM for (".pgm" 5, ".pbm" 4, ".pam" 7; others 0).
int PnmKindForExtension(const std::string& ext);

// Content test: a P1..P6 header with a positive width and height, or a whole PAM header of a
// tuple type the reader takes. The stream position is restored.
bool IsPNM(TStream& stream);

// The header tokenizer: skips bytes that are not letters or digits; a "#" met while skipping
// gives "#" and the rest of its line, trimmed. Returns what was collected at the stream's end.
std::string ReadPNMToken(TStream& stream);

// The format's record (imageio/formatrecord.h) and its entry points.
extern const TFormatRecord PvPnmFormat;
void PvLoadPNM(TLoadContext& ctx);
void PvSavePNM(TSaveContext& ctx);
