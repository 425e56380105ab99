// Zeroed blocks for pixel storage, released with std::free.
#pragma once
#include <cstddef>

// A zeroed block of size bytes (at least one), or null when there is no memory for it.
// Blocks of several MiB sit on 2 MiB pages and are zeroed at once: the first touch of a
// picture's rows then costs one page fault per 2 MiB instead of one per 4 KiB (tens of
// thousands of faults for a large photograph).
void* PvAllocZeroed(size_t size);
