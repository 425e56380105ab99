// Interop tests: files the independent tools write, read by us, and files we write, read
// by them (the tools and their decoders are in tools.h).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/tools.h"

// Writes a picture as a PNG file through Pillow (alpha kept when keepAlpha).
bool WritePngWithPillow(const TRgbaImage& img, const std::string& file, bool keepAlpha);

class TPvBitmap;
// An image's pixels as 0xRRGGBB, rows top-down, whatever its pixel format.
std::vector<uint32_t> PixelsRGB(TPvBitmap& image);

// The image's pixels as RGBA (alpha 255 where it has no alpha channel). False when it has none.
bool PictureOf(TPvBitmap& image, TRgbaImage& out);

// The picture as a pv24RGB image, its alpha into mask (8-bit) when one is given.
class TPvMask;
void BitmapOf(const TRgbaImage& pic, TPvBitmap& image, TPvMask* mask);

// Loads a file through the I/O component's load table. False when nothing was loaded.
bool LoadWithImageIO(const std::string& file, TRgbaImage& out, bool& aborted);

// Largest channel difference (1000 when the sizes differ); alpha only when withAlpha, and
// colour ignored where both pixels are fully transparent.
int MaxChannelDiff(const TRgbaImage& a, const TRgbaImage& b, bool withAlpha);

// A test picture: gradients, a few flat areas and, with alpha, a transparent ramp.
TRgbaImage TestPicture(int w, int h, bool withAlpha);
// A picture like a photo for lossy codecs: smooth shading, a disc with soft edges, a little
// texture, and with alpha a soft vignette that is clear in the corners.
TRgbaImage PhotoLikePicture(int w, int h, bool withAlpha);
// Peak signal-to-noise ratio in dB of the red, green and blue samples (alpha ignored); 0
// when the sizes differ, 99 for equal pictures.
double PsnrRGB(const TRgbaImage& a, const TRgbaImage& b);

class TIOParams;

// A file an independent tool writes from a source picture: a command line, or (argv empty) a
// Pillow statement on im, the source, saving to o. The test skips it when program (argv[0]
// when empty) is missing.
struct TToolWrite {
  std::string name;
  std::vector<std::string> argv;
  std::string pillow;
  std::string out;  // file name in the folder
  std::string program = {};
  std::string decoder = "pillow";  // the independent decode our load is compared with
  int tolerance = 0;
  bool alpha = false;
};
// Each tool writes its file from src into dir; the I/O component loads it to the pixels (and
// alpha, when asked) the decoder gives.
void ExpectWeReadWhatToolsWrite(const std::string& dir, const std::string& src,
                                const std::vector<TToolWrite>& writes);

// A file we write: the picture a Pillow expression on im (the source) gives is saved as PNG,
// loaded by the I/O component and saved under out with the record's depth (and setup).
struct TOurWrite {
  std::string out;
  std::string make;
  int bps = 8, spp = 3;
  std::vector<std::string> decoders;  // "pillow", "magick" or a netpbm converter's path
  bool alpha = false;
  std::function<void(TIOParams&)> setup = nullptr;
};
// Each decoder reads what we wrote to the picture's pixels exactly.
void ExpectToolsReadWhatWeWrite(const std::string& dir, const std::string& src,
                                const std::vector<TOurWrite>& writes);
