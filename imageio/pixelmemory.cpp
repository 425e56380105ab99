#include "imageio/pixelmemory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <vector>

#include "imageio/cores.h"

namespace {
constexpr size_t kHuge = size_t{2} << 20;

// Zeroes n bytes at p. The first write to fresh pages is the kernel clearing them, which
// for a picture of hundreds of MiB takes longer than decoding it: a large block is zeroed
// in 2 MiB-aligned parts on the processors the picture may use.
void ZeroSpread(uint8_t* p, size_t n) {
  constexpr size_t kPerThread = size_t{32} << 20;
  const size_t threads = std::min<size_t>(PvCoresAvailable(), n / kPerThread);
  if (threads < 2) {
    std::memset(p, 0, n);
    return;
  }
  const size_t part = (n / threads + kHuge - 1) / kHuge * kHuge;
  auto zeroPart = [=](size_t i) { std::memset(p + i * part, 0, std::min(part, n - i * part)); };
  std::vector<std::thread> helpers;
  helpers.reserve(threads);
  size_t i = 1;
  try {
    for (; i < threads && i * part < n; ++i) helpers.emplace_back(zeroPart, i);
  } catch (const std::system_error&) {
    // No thread to be had: the parts not handed out are zeroed here.
    for (; i < threads && i * part < n; ++i) zeroPart(i);
  }
  zeroPart(0);
  for (std::thread& t : helpers) t.join();
}
}  // namespace

void* PvAllocZeroed(size_t size) {
  if (size >= 4 * kHuge) {
    const size_t rounded = (size + kHuge - 1) / kHuge * kHuge;
    if (void* p = std::aligned_alloc(kHuge, rounded)) {
      madvise(p, rounded, MADV_HUGEPAGE);
      ZeroSpread(static_cast<uint8_t*>(p), size);
      return p;
    }
  }
  return std::calloc(size > 0 ? size : 1, 1);
}
