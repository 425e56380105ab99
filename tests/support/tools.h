// Independent decoders as test oracles: Pillow, ImageMagick and the netpbm converters, each
// run as a child process. A test skips when the tool it needs is missing.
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

constexpr const char* kMagick = "/usr/bin/convert";  // ImageMagick's convert
constexpr const char* kPython = "/usr/bin/python3";  // a Python with Pillow, when installed

bool HaveProgram(const std::string& path);
bool HaveMagick();
bool HavePillow();

// A word for the shell, single-quoted.
std::string ShellQuote(const std::string& s);
// Runs a shell command (standard error discarded) and collects its standard output. True
// when the command exits with 0.
bool CaptureCommand(const std::string& cmd, std::vector<uint8_t>& out);

// Runs a Python script with Pillow imported as Image and the arguments as sys.argv[1:];
// err gets what it wrote to standard error.
bool RunPillow(const std::string& script, const std::vector<std::string>& args, std::string* err = nullptr);

// Decodes a file with decoder "pillow" (its first frame), "magick" (frame `frame`; a GIF
// frame at its own size, not on its logical screen), or a netpbm converter to PNM given by
// its path (/usr/bin/pcxtoppm, /usr/bin/tgatoppm, /usr/bin/pamtopnm). False with why in
// err when the tool is missing or cannot read the file.
bool ExternalDecode(const std::string& decoder, const std::string& file, TRgbaImage& out,
                    std::string* err = nullptr, int frame = 0);

// Decodes every file with one Pillow process, as ExternalDecode's "pillow" does (first
// frames); each decode is left next to its file as file.rgba. An entry is empty (w == 0)
// where Pillow could not read the file, with Pillow's reason in errors when given.
std::vector<TRgbaImage> DecodeAllWithPillow(const std::vector<std::string>& files,
                                            std::vector<std::string>* errors = nullptr);

// Reads the "width height\n" line and the RGBA samples that follow it, as the decoders
// above and the batch decoders of the tests print them.
bool ParseSizedRgba(const std::vector<uint8_t>& raw, TRgbaImage& out);
