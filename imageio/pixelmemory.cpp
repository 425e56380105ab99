#include "imageio/pixelmemory.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

void* PvAllocZeroed(size_t size) {
  constexpr size_t kHuge = size_t{2} << 20;
  if (size >= 4 * kHuge) {
    const size_t rounded = (size + kHuge - 1) / kHuge * kHuge;
    if (void* p = std::aligned_alloc(kHuge, rounded)) {
      madvise(p, rounded, MADV_HUGEPAGE);
      std::memset(p, 0, size);
      return p;
    }
  }
  return std::calloc(size > 0 ? size : 1, 1);
}
