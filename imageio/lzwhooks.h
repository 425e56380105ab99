// The four LZW coder hooks. The GIF and TIFF readers and writers never call a coder
// directly: they take the parameter record's field, then the global hook, and without
// either the format has no LZW. The hooks live here, with the parameter record that holds
// one of each, so the ground floor needs nothing from the coder: the application installs
// the coders (formats/lzw) at start-up.
#pragma once
#include <cstdint>

class TStream;

// Reads the code size byte and the data sub-blocks at the stream's position and writes
// width x height indices (one byte each, top row first) into pixels. On rejected data the
// stream is set back to where the call began.
using TGifLzwDecompressProc = void (*)(TStream& stream, int height, int width, uint8_t* pixels,
                                       bool interlaced);
// Writes the code size byte, the sub-blocks and the terminator for width x height indices.
using TGifLzwCompressProc = void (*)(TStream& stream, int height, int width, int bitsPerPixel,
                                     const uint8_t* pixels, bool interlaced);
// Returns the next bytesPerRequest decoded bytes of a strip, or nullptr on bad data.
// The first call of a strip creates *state from data/dataLen; a call with data == nullptr
// frees the state.
using TTiffLzwDecompressProc = const uint8_t* (*)(const uint8_t* data, int64_t dataLen,
                                                  int bytesPerRequest, void** state);
// Appends count bytes to the strip being compressed into stream; data == nullptr ends the
// strip and frees the state.
using TTiffLzwCompressProc = void (*)(const uint8_t* data, int count, TStream& stream, void** state);

extern TGifLzwDecompressProc GifLzwDecompressHook;
extern TGifLzwCompressProc GifLzwCompressHook;
extern TTiffLzwDecompressProc TiffLzwDecompressHook;
extern TTiffLzwCompressProc TiffLzwCompressHook;
