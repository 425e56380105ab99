/*
 * Returns one shared list of width, height pairs, built once on the first call.
 */
#include "tests/support/sizes.h"

const std::vector<std::pair<int, int>>& SweepSizes() {
  static const std::vector<std::pair<int, int>> kSizes = {
      {1, 1}, {2, 3}, {3, 2}, {4, 4}, {4, 5}, {5, 4}, {5, 7}, {5, 9}, {6, 1},
      {6, 7}, {7, 9}, {8, 6}, {8, 8}, {9, 4}, {9, 5}, {9, 7}, {9, 8}, {113, 157}};
  return kSizes;
}
