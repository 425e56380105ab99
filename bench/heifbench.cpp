// Converts one file between PNG and AVIF or HEIC through the image library, the way a batch
// run does it (the load frame and the save frame around the readers and writers), for the
// AVIF/HEIC benchmark: heifbench SOURCE TARGET, where one side is .png and the other .avif
// or .heic.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "formats/avif/avif.h"
#include "formats/heic/heic.h"
#include "imageio/imageio.h"
#include "imageio/stream.h"

namespace {
bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: heifbench SOURCE TARGET (.png <-> .avif or .heic)\n");
    return 2;
  }
  const std::string src = argv[1], dst = argv[2];
  try {
    TImageIO io;
    if (EndsWith(src, ".avif") || EndsWith(src, ".heic")) {
      TFileStream in(src, fmOpenRead);
      io.LoadFromStreamWith(in, EndsWith(src, ".avif") ? PvLoadAVIF : PvLoadHEIC, 0, lrMaskToAlpha);
    } else {
      io.LoadFromFile(src);
    }
    if (io.Aborted) {
      std::fprintf(stderr, "heifbench: cannot read %s\n", argv[1]);
      return 1;
    }
    if (EndsWith(dst, ".avif") || EndsWith(dst, ".heic")) {
      TFileStream out(dst, fmCreate);
      io.SaveToStreamWith(out, EndsWith(dst, ".avif") ? PvSaveAVIF : PvSaveHEIC);
    } else {
      io.SaveToFile(dst);
    }
    if (io.Aborted) {
      std::fprintf(stderr, "heifbench: cannot write %s\n", argv[2]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "heifbench: %s\n", e.what());
    return 1;
  }
  return 0;
}
