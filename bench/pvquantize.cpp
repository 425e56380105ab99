// Quantizes a binary PPM (P6, 8-bit) to N colours and writes the mapped image back as a PPM
// (each pixel replaced by its palette colour), the way a palette writer uses the quantizer.
// Prints the mode and the time spent building the palette and mapping the pixels.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/formats.h"
#include "colour/quantizer.h"
#include "imageio/bitmap.h"

namespace {

// Skips spaces, tabs, line ends and '#' comments running to the end of their line, then reads a
// decimal number. It fails when no digit comes first or the value passes 1000000. For example, "
// # note\n640 " yields 640.
bool ReadToken(std::FILE* f, long& v) {
  int c = std::fgetc(f);
  for (;;) {
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = std::fgetc(f);
    // A comment can be followed by more whitespace and more comments, so the loop repeats until
    // neither is left.
    if (c != '#') break;
    while (c != '\n' && c != EOF) c = std::fgetc(f);
  }
  if (c < '0' || c > '9') return false;
  v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10 + (c - '0');
    // The cap keeps the value, and so the width times height times 3 buffer sizes, bounded.
    if (v > 1000000) return false;
    c = std::fgetc(f);
  }
  return true;  // the single whitespace after the last header field is consumed
}

// Seconds elapsed since t, as a fraction.
double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The "?" covers a value matching none of the listed cases.
const char* ModeName(TPvQuantizerMode m) {
  switch (m) {
    case TPvQuantizerMode::GreyRamp: return "grey ramp";
    case TPvQuantizerMode::ExactList: return "exact list";
    case TPvQuantizerMode::BoxSplit: return "box split";
    case TPvQuantizerMode::NeuralNet: return "neural net";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  PvInstallFormats();
  if (argc != 4) {
    std::fprintf(stderr, "usage: pvquantize SOURCE.ppm COLOURS TARGET.ppm\n");
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  if (!in) {
    std::fprintf(stderr, "pvquantize: cannot open %s\n", argv[1]);
    return 1;
  }
  long w = 0, h = 0, maxval = 0;
  // The magic must be the file's first two bytes, with nothing before them.
  if (std::fgetc(in) != 'P' || std::fgetc(in) != '6' || !ReadToken(in, w) || !ReadToken(in, h) ||
      !ReadToken(in, maxval) || maxval != 255 || w <= 0 || h <= 0) {
    std::fprintf(stderr, "pvquantize: %s is not an 8-bit binary PPM\n", argv[1]);
    return 1;
  }
  TPvBitmap img;
  img.Allocate(static_cast<int32_t>(w), static_cast<int32_t>(h), pv24RGB);
  std::vector<uint8_t> line(static_cast<size_t>(w) * 3);
  for (long y = 0; y < h; ++y) {
    if (std::fread(line.data(), 1, line.size(), in) != line.size()) {
      std::fprintf(stderr, "pvquantize: %s is truncated\n", argv[1]);
      return 1;
    }
    uint8_t* row = img.Scanline(static_cast<int32_t>(y));
    for (long x = 0; x < w; ++x) {  // file order is red, green, blue
      // The bitmap row holds each pixel's bytes in the reverse order, blue first.
      row[3 * x] = line[3 * x + 2];
      row[3 * x + 1] = line[3 * x + 1];
      row[3 * x + 2] = line[3 * x];
    }
  }
  std::fclose(in);

  const int n = std::atoi(argv[2]);
  TPvRGB palette[256] = {};
  auto t0 = std::chrono::steady_clock::now();
  // Building the quantizer fills the palette, so the build time covers palette construction only.
  TPvQuantizer q(img, palette, n);
  const double build = Since(t0);

  std::FILE* out = std::fopen(argv[3], "wb");
  if (!out) {
    std::fprintf(stderr, "pvquantize: cannot create %s\n", argv[3]);
    return 1;
  }
  std::fprintf(out, "P6\n%ld %ld\n255\n", w, h);
  double map = 0;
  for (long y = 0; y < h; ++y) {
    auto t1 = std::chrono::steady_clock::now();
    const uint8_t* row = img.Scanline(static_cast<int32_t>(y));
    for (long x = 0; x < w; ++x) {
      // The brace initialiser takes the bytes in the bitmap's memory order, while the write-back
      // below fills red first.
      const TPvRGB c{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
      const TPvRGB p = palette[q.PaletteIndexOf(c)];
      line[3 * x] = p.r;
      line[3 * x + 1] = p.g;
      line[3 * x + 2] = p.b;
    }
    // Only the lookups are timed; the file write of each row is left out of the mapping total.
    map += Since(t1);
    std::fwrite(line.data(), 1, line.size(), out);
  }
  // fclose flushes the buffered rows, so a failed write shows up here.
  if (std::fclose(out) != 0) {
    std::fprintf(stderr, "pvquantize: cannot write %s\n", argv[3]);
    return 1;
  }
  std::printf("%s, %d entries: palette %.3fs, mapping %.3fs\n", ModeName(q.Mode()),
              q.PaletteSize(), build, map);
  return 0;
}
