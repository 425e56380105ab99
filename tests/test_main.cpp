// main() of the GoogleTest programs: the formats are installed as in every program of ours.
#include <gtest/gtest.h>

#include "formats/formats.h"

int main(int argc, char** argv) {
  PvInstallFormats();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
