// The readers the fuzz targets drive, by short format name.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Runs the reader named fmt ("bmp", "gif", ..., or "detect" for content detection) over
// data. Returns false when no such reader is built into this program.
bool PvFuzzOne(const std::string& fmt, const uint8_t* data, size_t size);
// The fuzz targets: every format kind's that has one, then content detection ("detect")
// and the codecs driven on their own ("fax", "exif"); with the folder of the shared corpus
// whose files seed and replay it.
struct TPvFuzzTarget {
  std::string Name;
  std::string CorpusFolder;
};
std::vector<TPvFuzzTarget> PvFuzzTargets();
