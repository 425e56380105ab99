// JPEG -> JPEG XL (lossless recompression of the coefficients) and back, one file after the
// other through the I/O component's load and save frames, as a batch run does:
//   pvjxlbench to-jxl OUTDIR FILE.jpg...    writes OUTDIR/name.jxl
//   pvjxlbench to-jpg OUTDIR FILE.jxl...    writes OUTDIR/name.jpg
// Exit status 1 when any file failed.
#include <cstdio>
#include <filesystem>
#include <string>

#include "formats/formats.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jxl/jxl.h"
#include "imageio/imageio.h"
#include "imageio/stream.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pvjxlbench to-jxl|to-jpg OUTDIR FILE...\n");
    return 2;
  }
  const std::string mode = argv[1];
  const bool toJxl = mode == "to-jxl";
  const std::filesystem::path out = argv[2];
  PvInstallFormats();
  int failed = 0;
  TImageIO io;
  for (int i = 3; i < argc; ++i) {
    const std::filesystem::path src = argv[i];
    const std::filesystem::path dst = out / src.filename().replace_extension(toJxl ? ".jxl" : ".jpg");
    if (toJxl) {
      io.LoadFromFile(src.string());
    } else {
      TFileStream in(src.string(), fmOpenRead);
      io.LoadFromStreamWith(in, PvLoadJXL, ftJXL, lrMaskToAlpha);
    }
    if (!io.Aborted) {
      TFileStream file(dst.string(), fmCreate);
      io.SaveToStreamWith(file, toJxl ? PvSaveJXL : PvSaveJPEG);
    }
    if (io.Aborted) {
      std::fprintf(stderr, "%s: failed\n", src.c_str());
      ++failed;
    }
  }
  return failed ? 1 : 0;
}
