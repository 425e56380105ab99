/*
 * Helpers for the tests of HEIF-family readers. TFrameLoad loads bytes through TImageIO with one
 * chosen reader. The remaining helpers check for tools, run shell commands and build the damaged
 * variants that a reader must refuse. ExpectDamagedVariantsRefused makes its largest variants with
 * WithImageSizes, which patches every 'ispe' property in a copy of the file.
 */
#include "tests/support/heif.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "imageio/stream.h"
#include "tests/support/interop.h"

bool TFrameLoad::Load(const TBytes& file, TLoadRowProc reader) {
  TMemoryStream s(file.data(), file.size());
  IO.LoadFromStreamWith(s, reader, 0, lrMaskToAlpha);
  // Success is judged only by the component's abort flag after the load.
  return !IO.Aborted;
}

TRgbaImage TFrameLoad::Picture() {
  TRgbaImage p;
  PictureOf(Image, p);
  return p;
}

bool HaveToolsAndPillow(std::initializer_list<const char*> programs) {
  for (const char* p : programs)
    if (!HaveProgram(p)) return false;
  return HavePillow();
}

bool RunShell(const std::string& cmd) {
  std::vector<uint8_t> out;
  return CaptureCommand(cmd, out);
}

TBytes WithImageSizes(const TBytes& file, uint32_t side) {
  static const std::string kIspe = "ispe";
  TBytes out = file;
  for (auto at = out.begin(); (at = std::search(at, out.end(), kIspe.begin(), kIspe.end())) != out.end(); ++at) {
    // at points to the four-letter type; 8 bytes on skips the type and the version and flags,
    // landing on the 32-bit width, and the height follows 4 bytes later.
    const size_t pos = static_cast<size_t>(at - out.begin()) + 8;  // after version and flags
    if (pos + 8 > out.size()) break;
    for (int k = 0; k < 2; ++k)
      for (int b = 0; b < 4; ++b) out[pos + 4 * k + b] = static_cast<uint8_t>(side >> (24 - 8 * b));
  }
  return out;
}

void ExpectDamagedVariantsRefused(const TBytes& good,
                                  const std::function<bool(const TBytes&, TPvBitmap&)>& read) {
  ASSERT_GT(good.size(), 100u);
  for (size_t cut : {size_t{0}, size_t{8}, size_t{40}, good.size() / 2, good.size() - 1}) {
    SCOPED_TRACE(cut);
    TPvBitmap img;
    EXPECT_FALSE(read(TBytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)), img));
  }
  TBytes junk(good.size(), 0x5A);
  // Keeps the good file's first 32 bytes, so the variant still starts like it, and fills every
  // later byte with 0x5A.
  std::copy(good.begin(), good.begin() + 32, junk.begin());
  TPvBitmap img;
  EXPECT_FALSE(read(junk, img));
  // Fails the test if the file has no 'ispe' to patch, since the size variants would then just be
  // the good file.
  ASSERT_NE(WithImageSizes(good, 16000), good);
  for (uint32_t side : {16000u, 60000u}) {
    SCOPED_TRACE(side);
    TPvBitmap out;
    EXPECT_FALSE(read(WithImageSizes(good, side), out));
    EXPECT_EQ(out.Width(), 0);
  }
}
