#include "app/core/picturesteps.h"

#include <gtest/gtest.h>

#include <string>

#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "tests/support/files.h"

namespace {

// A JPEG shrunk to half or less is decoded reduced (never below the size asked for), the
// filter does the rest, the size is the one of the full picture's geometry, and the
// reduction is for that file only.
TEST(PictureSteps, JpegReductionBeforeTheFilter) {
  TTempDir t;
  const std::string jpg = t / "p.jpg";
  {
    TImageIO io;
    io.Image()->Allocate(800, 600, pv24RGB);
    for (int32_t y = 0; y < 600; ++y)
      for (int32_t x = 0; x < 800; ++x) {
        uint8_t* p = io.Image()->Scanline(y) + 3 * x;
        p[0] = uint8_t(x);
        p[1] = uint8_t(y);
        p[2] = uint8_t(x ^ y);
      }
    io.SaveToFile(jpg);
    ASSERT_FALSE(io.Aborted);
  }
  const struct {
    const char* geometry;
    int32_t rotate;
    int32_t denominator;
    int32_t w, h;
  } cases[] = {
      {"100x", 0, 8, 100, 75},  {"101x", 0, 4, 101, 76},     {"50%", 0, 2, 400, 300}, {"60%", 0, 1, 480, 360},
      {"100x300!", 0, 2, 100, 300}, {"x100", 90, 8, 75, 100}, {"200%", 0, 1, 1600, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.geometry);
    TPictureOptions o;
    o.Resize = c.geometry;
    o.Rotate = c.rotate;
    const TPictureSteps steps = PictureSteps(o);
    TImageIO io;
    io.Params.JpegScale = iojsFull;
    TConvertOptions opt;
    opt.Steps = &steps;
    opt.SavePath = [&](TBatchFileResult&) { return t / "out.png"; };
    const TBatchFileResult r = ConvertOne(io, jpg, opt);
    ASSERT_EQ(r.Status, fsConverted) << r.Reason;
    EXPECT_EQ(io.Params.JpegScaleUsed, c.denominator);
    EXPECT_EQ(io.Params.JpegScale, iojsFull);  // the next file starts unreduced
    EXPECT_EQ(io.Image()->Width(), c.w);
    EXPECT_EQ(io.Image()->Height(), c.h);
  }
}

}  // namespace
