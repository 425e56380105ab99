// Independent decoders and encoders for interop tests: Pillow, ImageMagick and the netpbm
// converters, each reached as a program. A test skips when the tool it needs is missing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A decoded picture: red, green, blue, alpha bytes per pixel, rows top-down.
struct TRgbaImage {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  uint8_t* At(int x, int y) { return &px[(static_cast<size_t>(y) * w + x) * 4]; }
  const uint8_t* At(int x, int y) const { return &px[(static_cast<size_t>(y) * w + x) * 4]; }
};

constexpr const char* kMagick = "/usr/bin/convert";
constexpr const char* kPython = "/usr/bin/python3";

bool HaveProgram(const std::string& path);
bool HavePillow();

// Decodes file with decoder "pillow", "magick", or a netpbm converter to PNM given by its
// path (/usr/bin/pcxtoppm, /usr/bin/tgatoppm, /usr/bin/pamtopnm). False with why in err.
bool ExternalDecode(const std::string& decoder, const std::string& file, TRgbaImage& out,
                    std::string* err = nullptr);

// Runs a Python script with Pillow imported as Image and the arguments as sys.argv[1:].
bool RunPillow(const std::string& script, const std::vector<std::string>& args, std::string* err = nullptr);

// Writes a picture as a PNG file through Pillow (alpha kept when keepAlpha).
bool WritePngWithPillow(const TRgbaImage& img, const std::string& file, bool keepAlpha);

class TPvBitmap;
// An image's pixels as 0xRRGGBB, rows top-down, whatever its pixel format.
std::vector<uint32_t> PixelsRGB(TPvBitmap& image);

// Loads a file through the I/O component's load table. False when nothing was loaded.
bool LoadWithImageIO(const std::string& file, TRgbaImage& out, bool& aborted);

// Largest channel difference (1000 when the sizes differ); alpha only when withAlpha, and
// colour ignored where both pixels are fully transparent.
int MaxChannelDiff(const TRgbaImage& a, const TRgbaImage& b, bool withAlpha);

// A test picture: gradients, a few flat areas and, with alpha, a transparent ramp.
TRgbaImage TestPicture(int w, int h, bool withAlpha);
