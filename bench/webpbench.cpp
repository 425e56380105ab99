// A folder through WebP in one process, as a batch run converts it one file after the other:
// "encode SRC OUT" loads every .png of SRC and writes it to OUT as .webp at the writer's
// defaults; "decode SRC OUT" loads every .webp of SRC and writes it to OUT as .png. Used by
// bench/webp.sh until pictavert-cli offers .webp.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/webp/webp.h"
#include "imageio/imageio.h"
#include "imageio/stream.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "encode") != 0 && std::strcmp(argv[1], "decode") != 0)) {
    std::fprintf(stderr, "usage: webpbench encode|decode SRC_DIR OUT_DIR\n");
    return 2;
  }
  const bool encode = std::strcmp(argv[1], "encode") == 0;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(argv[2]))
    if (e.path().extension() == (encode ? ".png" : ".webp")) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  fs::create_directories(argv[3]);
  int failed = 0;
  for (const fs::path& f : files) {
    const fs::path out = fs::path(argv[3]) / f.filename().replace_extension(encode ? ".webp" : ".png");
    try {
      TImageIO io;
      if (encode) {
        io.LoadFromFile(f.string());
        if (!io.Aborted) {
          TFileStream s(out.string(), fmCreate);
          io.SaveToStreamWith(s, PvSaveWEBP);
          s.Flush();
        }
      } else {
        TFileStream s(f.string(), fmOpenRead);
        io.LoadFromStreamWith(s, PvLoadWEBP, 0, lrMaskToAlpha);
        if (!io.Aborted) io.SaveToFile(out.string());
      }
      if (io.Aborted) ++failed;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "webpbench: %s: %s\n", f.c_str(), e.what());
      ++failed;
    }
  }
  if (failed) std::fprintf(stderr, "webpbench: %d files failed\n", failed);
  return failed ? 1 : 0;
}
