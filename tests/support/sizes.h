// The image sizes round trips sweep: one pixel, each remainder of a packed byte (1-bit and
// 4-bit rows) and of the 4-byte row padding, lone rows and columns, and one larger picture
// for multi-row codes.
#pragma once
#include <utility>
#include <vector>

// Width, height pairs.
const std::vector<std::pair<int, int>>& SweepSizes();
