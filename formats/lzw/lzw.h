// The four LZW coders: GIF image data (variable-width codes, least significant bit first,
// data sub-blocks) and TIFF compression 5 (codes most significant bit first, early width
// change). Readers and writers reach them through the hooks in imageio/lzwhooks.h.
#pragma once
#include <cstdint>

#include "imageio/lzwhooks.h"

class TStream;

// Reads the minimum code size byte and all data sub-blocks up to and including the
// zero-length terminator, and writes width x height palette indices into pixels (one byte
// each, top row first; interlaced data is put in its four-pass row order). Rejected data
// leaves the stream where the call began; pixels the data does not cover keep their value.
void GifLzwDecompress(TStream& stream, int height, int width, uint8_t* pixels, bool interlaced);

// Writes the minimum code size byte (bitsPerPixel, at least 2), the data in sub-blocks of
// 254 bytes (the last one shorter) and the zero-length terminator.
void GifLzwCompress(TStream& stream, int height, int width, int bitsPerPixel,
                    const uint8_t* pixels, bool interlaced);

// Decodes one strip, bytesPerRequest bytes per call. The first call of a strip creates
// *state for data/dataLen; later calls ignore the data. Returns the next bytes, or nullptr
// on bad data or when the strip holds nothing more. A request that the strip's codes only
// partly cover is completed with zero bytes. A call with data == nullptr frees the state.
const uint8_t* TiffLzwDecompress(const uint8_t* data, int64_t dataLen, int bytesPerRequest,
                                 void** state);

// Appends count bytes to the strip compressed into stream. The first call of a strip
// creates *state and starts with a Clear code; a call with data == nullptr writes the
// pending code and the End code, pads the last byte, and frees the state.
void TiffLzwCompress(const uint8_t* data, int count, TStream& stream, void** state);

// Installs the four coders into their global hooks.
void PvInstallLzwCoders();
