#include "imageio/pixelmemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Blocks come back zeroed also where the allocator hands out memory that held pixels
// before: small ones, and large ones zeroed in parts on several threads (sizes that do not
// fall on the parts' 2 MiB boundaries).
TEST(PixelMemory, BlocksStartZeroedAfterDirtyOnes) {
  for (size_t size : {size_t{1}, size_t{4099}, (size_t{9} << 20) + 3, (size_t{70} << 20) + 12345}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 2; ++round) {
      auto* p = static_cast<uint8_t*>(PvAllocZeroed(size));
      ASSERT_NE(p, nullptr);
      size_t nonzero = 0;
      for (size_t i = 0; i < size; ++i) nonzero += p[i] != 0;
      EXPECT_EQ(nonzero, 0u);
      std::memset(p, 0xAB, size);  // the next round may get this memory back
      std::free(p);
    }
  }
}
