// The readers the fuzz targets drive, by short format name.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Runs the reader named fmt ("bmp", "gif", ..., or "detect" for content detection) over
// data. Returns false when no such reader is built into this program.
bool PvFuzzOne(const std::string& fmt, const uint8_t* data, size_t size);
// The format names known to the fuzz targets.
const char* const* PvFuzzFormats();
