// Metafile headers and the two record players.
#pragma once
#include <cstddef>
#include <cstdint>

class TMfCanvas;

struct TMfInfo {
  bool Enhanced = false;
  bool Placeable = false;
  size_t RecordsStart = 0;  // WMF: offset of the first record after the headers
  // WMF: the window (logical units) that covers the picture. EMF: the frame in 0.01 mm.
  double Left = 0, Top = 0, Right = 0, Bottom = 0;
  int32_t Inch = 0;         // placeable WMF: logical units per inch
  uint32_t Objects = 0;     // size of the object table
  // EMF: the reference device in pixels and millimetres.
  double DevPxX = 0, DevPxY = 0, DevMmX = 0, DevMmY = 0;
  // EMF: the bounds in reference-device pixels (used when the frame is empty).
  double BLeft = 0, BTop = 0, BRight = 0, BBottom = 0;
  int64_t Width = 0, Height = 0;  // the picture's own size in pixels
};

// Reads the headers; false when the data are not a metafile.
bool MfReadInfo(const uint8_t* data, size_t size, int32_t dpiX, int32_t dpiY, TMfInfo& info);
// Plays the records onto the canvas, which must already map to the output size.
void MfPlayWmf(const uint8_t* data, size_t size, const TMfInfo& info, TMfCanvas& cv);
void MfPlayEmf(const uint8_t* data, size_t size, const TMfInfo& info, TMfCanvas& cv);
// Sets up the canvas mapping for a picture drawn at outW x outH.
void MfSetupCanvas(const TMfInfo& info, int32_t outW, int32_t outH, TMfCanvas& cv);
