// TIFF (6.0 with 32-bit offsets, and BigTIFF): reads one image of a file, with its alpha
// samples as a mask, and fills the TIFF fields and the EXIF group of the parameter record.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include "formats/entrypoints.h"

// Options of one read (the entry point's flags).
struct TTiffReadOptions {
  bool AnySize = false;          // read although ImageWidth or ImageLength is missing
  bool NoMask = false;           // never make a mask for alpha samples
  bool RelativeOffsets = false;  // offsets count from the stream's position at the call
  bool ParamsOnly = false;       // fill the record only, decode no pixels
};

// Reads directory params.TiffImageIndex (from 0) into image: pv1g for bilevel images, pv24RGB
// for all others. imageCount receives the number of directories (also TiffImageCount).
// Alpha samples go into mask (created 8-bit, 255 = opaque) unless NoMask. Bad or unsupported
// data sets the abort flag; what was decoded before stays in the image. When reason is given
// it receives why a read failed (for example the name of a compression that is not decoded).
void ReadTIFF(TStream& stream, TPvBitmap& image, int32_t& imageCount,
              const TTiffReadOptions& options, std::unique_ptr<TPvMask>& mask,
              TProgressRec& progress, TIOParams& params, std::string* reason = nullptr);

// A readable name for a Compression tag value ("LZW", "JBIG", "compression 12345").
std::string TiffCompressionName(uint32_t compression);

// The format's record (imageio/formatrecord.h) and its reader's entry point.
extern const TFormatRecord PvTiffFormat;
void PvLoadTIFF(TLoadContext& ctx);
