// Windows metafiles (.wmf, placeable or standard) and enhanced metafiles (.emf), read only:
// the records are played by our own player onto a cairo surface, and the drawing becomes a
// pv24RGB image whose untouched pixels are transparent.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "imageio/rgb.h"
#include "formats/entrypoints.h"

// The picture's own size in pixels at the given resolution and whether it is enhanced.
// False when the data are not a metafile.
bool MetafileSize(const uint8_t* data, size_t size, int64_t& width, int64_t& height,
                  bool& enhanced);

// Loads the metafile into the component's image. width and height are pixel sizes; a
// negative value derives that side from the other (both negative: the picture's own size);
// 0 in either does nothing. The component's background fills the area behind the drawing;
// with transparent, pixels the drawing does not touch get alpha 0. A file that is not a
// metafile raises EPvError; a picture of zero width or height sets Aborted.
void ImportMetafile(TImageIO& io, const std::string& fileName, int32_t width, int32_t height,
                    bool transparent);
// The same from a stream's remaining bytes (fileName only names the file in the record).
void ImportMetafileStream(TImageIO& io, TStream& stream, const std::string& fileName,
                          int32_t width, int32_t height, bool transparent);

// Plays the metafile once at w x h onto an RGB surface filled with background and returns
// the records the player did not draw, by name, with their counts. False when the data are
// not a metafile. rgb (optional) receives the picture, 3 bytes per pixel (red, green, blue).
bool RenderMetafile(const uint8_t* data, size_t size, int32_t w, int32_t h, TColor background,
                    std::map<std::string, int>& skipped, std::string* rgb = nullptr);

// The format's record (imageio/formatrecord.h) and its entry point.
extern const TFormatRecord PvMetafileFormat;
void PvLoadMetafile(TImageIO& io, const std::string& fileName);
