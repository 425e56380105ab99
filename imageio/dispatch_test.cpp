// Every format that is built must reach its dispatch row. The entry points are weak
// references: a misspelt or unlinked definition would leave a null row, and every test of
// that format would quietly skip it. This table says what must be there.
#include <gtest/gtest.h>

#include <string>

#include "imageio/imageio.h"

namespace {
struct TBuilt {
  const char* ext;
  bool load;
  bool save;
};
// Extension -> whether its reader and writer must be built. Add a row when a format lands.
const TBuilt kBuilt[] = {
    {".bmp", true, true},  {".dib", true, true},  {".rle", true, true},
    {".gif", true, true},  {".jpg", true, true},  {".jpeg", true, true},
    {".jpe", true, true},  {".png", true, true},  {".wbmp", true, true},
    {".ico", true, true},  {".cur", true, false},
    {".jp2", true, true},  {".j2k", true, true},  {".jpc", true, true},
    {".j2c", true, true},
    {".tif", true, true}, {".tiff", true, true}, {".fax", true, true},
    {".g3f", true, true}, {".g3n", true, true},
    {".pcx", true, true},  {".tga", true, true},  {".targa", true, true},
    {".vda", true, true},  {".icb", true, true},  {".vst", true, true},
    {".win", true, true},  {".pix", true, true},  {".pxm", true, true},
    {".ppm", true, true},  {".pgm", true, true},  {".pbm", true, true},
    {".wmf", true, false}, {".emf", true, false},
};

bool Has(const char* list, const std::string& ext) {
  return (";" + std::string(list) + ";").find(";" + ext + ";") != std::string::npos;
}
}  // namespace

TEST(Dispatch, EveryBuiltFormatReachesItsRows) {
  int nl = 0, ns = 0;
  const TLoadRow* lt = LoadTable(nl);
  const TSaveRow* st = SaveTable(ns);
  for (const TBuilt& b : kBuilt) {
    bool foundLoad = false, foundSave = false;
    for (int i = 0; i < nl; ++i) {
      if (!Has(lt[i].Extensions, b.ext)) continue;
      foundLoad = true;
      if (b.load) {
        EXPECT_TRUE(lt[i].Reader != nullptr || lt[i].OwnFrame != nullptr)
            << b.ext << ": reader not linked";
      }
      break;
    }
    for (int i = 0; i < ns; ++i) {
      if (!Has(st[i].Extensions, b.ext)) continue;
      foundSave = true;
      if (b.save) {
        EXPECT_TRUE(st[i].Writer != nullptr) << b.ext << ": writer not linked";
      }
      break;
    }
    EXPECT_TRUE(foundLoad) << b.ext;
    if (b.save) {
      EXPECT_TRUE(foundSave) << b.ext;
    }
  }
}

TEST(Dispatch, ProbesOfBuiltFormatsAreLinked) {
  EXPECT_NE(PvProbePNG, nullptr);
  EXPECT_NE(PvProbeJPEG, nullptr);
  EXPECT_NE(PvProbeICO, nullptr);
  EXPECT_NE(PvProbeCUR, nullptr);
  EXPECT_NE(PvProbeJP2, nullptr);
  EXPECT_NE(PvProbeJ2K, nullptr);
  EXPECT_NE(PvProbeTGA, nullptr);
  EXPECT_NE(PvProbePNM, nullptr);
}

// The raster image reaches the colour quantizer through a weak hook as well: a program
// without it would fail every conversion to a palette.
TEST(Dispatch, QuantizerHookIsLinked) { EXPECT_NE(PvQuantizeToPalette, nullptr); }
