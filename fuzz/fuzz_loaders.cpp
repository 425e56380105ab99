#include "fuzz/fuzz_loaders.h"

#include <cstring>

#include "imageio/imageio.h"
#include "imageio/stream.h"

// The LZW coders, when built: the GIF and TIFF readers reach them through hooks that the
// application installs at start-up.
#include "formats/lzw/lzw.h"
#include "formats/metafile/metafile.h"

namespace {
struct Loader {
  const char* name;
  TLoadRowProc proc;
  const char* fileName;
};

const Loader* Loaders() {
  static const Loader loaders[] = {
      {"bmp", PvLoadBMP, "fuzz.bmp"},   {"gif", PvLoadGIF, "fuzz.gif"},
      {"jpeg", PvLoadJPEG, "fuzz.jpg"}, {"png", PvLoadPNG, "fuzz.png"},
      {"tiff", PvLoadTIFF, "fuzz.tif"}, {"pcx", PvLoadPCX, "fuzz.pcx"},
      {"tga", PvLoadTGA, "fuzz.tga"},   {"pnm", PvLoadPNM, "fuzz.pnm"},
      {"ico", PvLoadICO, "fuzz.ico"},   {"cur", PvLoadCUR, "fuzz.cur"},
      {"wbmp", PvLoadWBMP, "fuzz.wbmp"}, {"jp2", PvLoadJP2, "fuzz.jp2"},
      {"j2k", PvLoadJ2K, "fuzz.j2k"},   {nullptr, nullptr, nullptr}};
  return loaders;
}
}  // namespace

const char* const* PvFuzzFormats() {
  static const char* const names[] = {"bmp", "gif", "jpeg", "png", "tiff", "pcx", "tga", "pnm",
                                      "ico", "cur", "wbmp", "jp2", "j2k", "wmf", "emf", "detect", nullptr};
  return names;
}

bool PvFuzzOne(const std::string& fmt, const uint8_t* data, size_t size) {
  static const bool installed = [] {
    PvInstallLzwCoders();
    return true;
  }();
  (void)installed;
  TMemoryStream stream(data, size);
  TImageIO io;
  if (fmt == "detect") {
    io.DetectStreamFormat(stream);
    return true;
  }
  if (fmt == "wmf" || fmt == "emf") {
    // Metafiles load through their own frame; large pictures are drawn 256 pixels wide so
    // that each input stays quick (the size rules themselves have unit tests).
    int64_t w = 0, h = 0;
    bool enhanced = false;
    const bool big = MetafileSize(data, size, w, h, enhanced) && (w > 256 || h > 256);
    try {
      ImportMetafileStream(io, stream, "fuzz." + fmt, big ? 256 : -1, -1, true);
    } catch (const std::exception&) {
      // Not a metafile: the loader raises by design.
    }
    return true;
  }
  for (const Loader* l = Loaders(); l->name; ++l) {
    if (fmt != l->name) continue;
    if (!l->proc) return false;
    bool aborted = false;
    TProgressRec progress;
    progress.AbortedRef = &aborted;
    std::string name = l->fileName;
    TLoadContext ctx{io, stream, *io.Image(), io.Params, progress, name,
                     static_cast<int64_t>(size), nullptr};
    try {
      l->proc(ctx);
    } catch (const std::exception&) {
      // Codec errors that a reader raises by design are fine; crashes and UB are not.
    }
    // Touch every row of the result, as a writer would.
    TPvBitmap& img = *io.Image();
    volatile uint8_t sink = 0;
    for (int32_t y = 0; img.RowLen() > 0 && y < img.Height(); ++y) {
      const uint8_t* r = img.Scanline(y);
      if (r && img.RowLen() > 0) sink = sink + r[0] + r[img.RowLen() - 1];
    }
    if (ctx.Mask) {
      for (int32_t y = 0; y < ctx.Mask->Height; ++y) {
        const uint8_t* r = ctx.Mask->Scanline(y);
        if (ctx.Mask->RowLen > 0) sink = sink + r[ctx.Mask->RowLen - 1];
      }
    }
    return true;
  }
  return false;
}
