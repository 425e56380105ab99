// Windows icon (.ico) and cursor (.cur) files: a directory of images, each a bitmap with an
// AND mask (or alpha bytes) or, in modern icons, a complete PNG file.
#pragma once
#include <cstdint>
#include <memory>
#include "formats/entrypoints.h"

struct TIOIcoSize;

// Reads the directory entry chosen by IcoImageIndex (ReadICO) or CurImageIndex (ReadCUR).
// Transparency goes into mask (created when null, 8 bits, 255 = opaque) unless noMask.
// An .ico file that is really a bitmap ("BM") is read as one.
void ReadICO(TStream& stream, TPvBitmap& image, TIOParams& params, bool noMask,
             std::unique_ptr<TPvMask>& mask, TProgressRec& progress, bool headerOnly);
void ReadCUR(TStream& stream, TPvBitmap& image, TIOParams& params, bool noMask,
             std::unique_ptr<TPvMask>& mask, TProgressRec& progress, bool headerOnly);

// Writes an icon of count images (count <= 16), image i resampled to sizes[i] at
// bitCounts[i] bits per pixel (0: from the record's BitsPerSample/SamplesPerPixel). Images
// of 256 pixels are stored as PNG. The image is pv24RGB or pv1g; its alpha channel is kept.
void WriteICO(TStream& stream, TPvBitmap& image, TIOParams& params, const int32_t* bitCounts,
              const TIOIcoSize* sizes, int count, TProgressRec& progress);

// Writes every image of a source as an entry at its own size (one larger than 256 pixels
// fitted into 256), an icon's entries at the depth they had. A first image larger than 256
// pixels makes the icon of that picture at the record's sizes instead (WriteICO).
void WriteICOEntries(TStream& stream, TPvImageSource& images, TProgressRec& progress);
// The entries of the icon last read (IcoImageCount).
int32_t IconEntryCount(const TIOParams& params);
// Content tests: a plausible icon (cursor) directory at the stream's position, which is
// restored.
bool IsICO(TStream& stream);
bool IsCUR(TStream& stream);

// The format's record (imageio/formatrecord.h) and its entry points.
extern const TFormatRecord PvIconFormat;
void PvLoadICO(TLoadContext& ctx);
void PvLoadCUR(TLoadContext& ctx);
void PvSaveICO(TSaveContext& ctx);
void PvSaveICOEntries(TSaveContext& ctx, TPvImageSource& images);
