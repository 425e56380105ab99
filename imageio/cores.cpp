/*
 * Shares the processors of the process's affinity mask, or the machine's count when the mask is
 * unreadable, among the pictures converted at once, at least one each.
 */
#include "imageio/cores.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {
std::atomic<unsigned> gConcurrent{1};

unsigned ProcessCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

// For example, 8 processors and 3 pictures give 8 / 3 = 2 each.
unsigned PvCoresAvailable() { return std::max(1u, ProcessCores() / std::max(1u, gConcurrent.load())); }

void PvSetConcurrentPictures(unsigned count) { gConcurrent = std::max(1u, count); }
