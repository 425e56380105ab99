// The colour profile of a version 5 BMP header: read when it is embedded and lies inside the
// file; linked profiles and out-of-place ones are left out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imageio/byteorder.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "tests/support/files.h"

namespace {

// A 2x1 24-bit picture with a version 5 header and profile bytes after its pixels.
TBytes V5Bmp(uint32_t csType, uint32_t profileAt, uint32_t profileSize, const TBytes& profile) {
  const uint32_t pixelsAt = 14 + 124;
  TBytes b(pixelsAt + 8, 0);
  b[0] = 'B';
  b[1] = 'M';
  PutLE32(b.data() + 10, pixelsAt);
  uint8_t* h = b.data() + 14;
  PutLE32(h, 124);
  PutLE32(h + 4, 2);
  PutLE32(h + 8, 1);
  PutLE16(h + 12, 1);
  PutLE16(h + 14, 24);
  PutLE32(h + 56, csType);
  PutLE32(h + 112, profileAt);  // from the header's start
  PutLE32(h + 116, profileSize);
  for (uint32_t i = 0; i < 6; ++i) b[pixelsAt + i] = static_cast<uint8_t>(10 * (i + 1));  // 10 .. 60
  b.insert(b.end(), profile.begin(), profile.end());
  PutLE32(b.data() + 2, static_cast<uint32_t>(b.size()));
  return b;
}

}  // namespace

TEST(BmpProfile, EmbeddedProfileInsideTheFileOnly) {
  TTempDir t;
  const TBytes profile(300, 0x5A);
  const uint32_t at = 124 + 8;  // right after the pixels
  constexpr uint32_t kEmbedded = 0x4D424544, kLinked = 0x4C494E4B;
  const struct {
    const char* what;
    TBytes file;
    bool read;
  } cases[] = {
      {"embedded", V5Bmp(kEmbedded, at, 300, profile), true},
      {"linked", V5Bmp(kLinked, at, 300, profile), false},
      {"past the end", V5Bmp(kEmbedded, at, 301, profile), false},
      {"offset past the file", V5Bmp(kEmbedded, 0xFFFFFFF0u, 300, profile), false},
      {"size that wraps", V5Bmp(kEmbedded, at, 0xFFFFFFFFu, profile), false},
  };
  for (const auto& c : cases) {
    WriteFileBytes(t / "a.bmp", c.file);
    TImageIO io;
    io.LoadFromFile(t / "a.bmp");
    ASSERT_FALSE(io.Aborted) << c.what;
    EXPECT_EQ(io.Params.IccProfile, c.read ? profile : TBytes()) << c.what;
    // The pixels are read as ever, whatever the profile's place.
    EXPECT_EQ(io.Image()->Scanline(0)[0], 10) << c.what;
    EXPECT_EQ(io.Image()->Scanline(0)[5], 60) << c.what;
  }
}
