// The one list of formats. Adding a format: its folder, one line here (see README.md).
#include "formats/formats.h"

#include "colour/quantizer.h"
#include "formats/avif/avif.h"
#include "formats/bmp/bmp.h"
#include "formats/gif/gif.h"
#include "formats/heic/heic.h"
#include "formats/icon/icon.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg2000/jpeg2000.h"
#include "formats/jxl/jxl.h"
#include "formats/lzw/lzw.h"
#include "formats/metafile/metafile.h"
#include "formats/pcx/pcx.h"
#include "formats/png/png.h"
#include "formats/pnm/pnm.h"
#include "formats/targa/targa.h"
#include "formats/tiff/tiff.h"
#include "formats/wbmp/wbmp.h"
#include "formats/webp/webp.h"
#include "imageio/formatrecord.h"
#include "imageio/registry.h"

namespace {
// Page descriptions that the registry lists as written although no writer of them is part
// of this program: saving to them creates no file and says so.
const TFormatKind kPageKinds[] = {
    {.Id = ftPS, .Description = "PostScript Level 2", .Extensions = "ps;eps", .Flags = fkWriterPlanned},
    {.Id = ftPDF, .Description = "Adobe PDF", .Extensions = "pdf", .Flags = fkWriterPlanned},
};
const TFormatRecord kPageFormats = {.Name = "pages", .Kinds = kPageKinds};

const TFormatRecord* const kFormats[] = {
    &PvTiffFormat,  &PvGifFormat,      &PvJpegFormat,  &PvPcxFormat, &PvBmpFormat,
    &PvIconFormat,  &PvPngFormat,      &PvMetafileFormat, &PvTargaFormat, &PvPnmFormat,
    &PvWbmpFormat,  &PvJpeg2000Format, &kPageFormats,
    // Formats added since: their registry entries follow the page descriptions.
    &PvWebpFormat, &PvAvifFormat, &PvHeicFormat, &PvJxlFormat,
};
}  // namespace

std::span<const TFormatRecord* const> PvBuiltInFormats() { return kFormats; }

void PvInstallFormats() {
  PvInstallLzwCoders();
  PvInstallQuantizer();
  PvSetFormatList(kFormats);
}
