// Independent decoders as test oracles (ImageMagick, Pillow), run as child processes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// 8-bit red, green, blue, alpha samples, rows top-down.
struct TRgba {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Px;
  const uint8_t* At(int x, int y) const { return &Px[(static_cast<size_t>(y) * Width + x) * 4]; }
};

extern const char kMagickConvert[];  // ImageMagick's convert
extern const char kPython[];         // a Python with Pillow, when installed

bool HaveExecutable(const std::string& path);
bool HaveMagick();
bool HavePillow();
// A word for the shell, single-quoted.
std::string ShellQuote(const std::string& s);
// Runs a shell command (standard error discarded) and collects its standard output. True
// when the command exits with 0.
bool CaptureCommand(const std::string& cmd, std::vector<uint8_t>& out);
// Frame `frame` of a file as ImageMagick decodes it (a GIF frame at its own size). False
// when ImageMagick is missing or cannot read the file.
bool DecodeWithMagick(const std::string& file, TRgba& out, int frame = 0);
// The file as Pillow decodes it (first frame). False when Pillow is missing or cannot read it.
bool DecodeWithPillow(const std::string& file, TRgba& out);
