// The formats this program is built with.
#pragma once
#include <span>

struct TFormatRecord;

// Every format's record, in the registry's order.
std::span<const TFormatRecord* const> PvBuiltInFormats();

// Start-up: hands the formats to the image I/O layer, the colour quantizer to the raster
// image and the LZW coders to their hooks. Call it once at the start of main(), before any
// I/O component exists and before other threads start.
void PvInstallFormats();
