// The format registry: one record per file format, in registration order.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "imageio/progress.h"

class TStream;
class TPvBitmap;
class TIOParams;
struct TFormatRecord;

enum TFileTypeId : int32_t {
  ftUnknown = 0, ftTIFF, ftGIF, ftJPEG, ftPCX, ftBMP, ftICO, ftCUR, ftPNG, ftWMF, ftEMF,
  ftTGA, ftPXM, ftJP2, ftJ2K, ftAVI, ftWBMP, ftPS, ftPDF
  // A new format takes its own id from kPvFirstFreeFileType (imageio/formatrecord.h) on.
};

using TReadProc = void (*)(TStream& stream, TPvBitmap& image, TIOParams& params, bool preview,
                           TProgressRec& progress);
using TWriteProc = void (*)(TStream& stream, TPvBitmap& image, TIOParams& params,
                            TProgressRec& progress);
using TProbeProc = bool (*)(TStream& stream);

struct TFormatEntry {
  int32_t Id = 0;
  std::string Description;  // at most 80 characters
  std::string Extensions;   // upper case, no dots, separated by ";"
  uint16_t DialogPages = 0;
  TReadProc ReadProc = nullptr;
  TWriteProc WriteProc = nullptr;
  TProbeProc ProbeProc = nullptr;
};

// The process-wide registry: one entry per kind of the format records handed over at
// start-up (PvSetFormatList), in their order, then the entries registered by callers.
// Register formats at start-up only: conversions run on several threads at once and read
// it unlocked.
std::vector<TFormatEntry>& FormatRegistry();
// Puts the records' entries at the registry's start, in place of earlier ones
// (PvSetFormatList calls it).
void PvRegistryFromRecords(std::span<const TFormatRecord* const> list);
void RegisterFormat(const TFormatEntry& entry);
std::string ExtensionAt(const TFormatEntry& entry, int i);
int ExtensionCount(const TFormatEntry& entry);
// Extension without its dot, any case.
const TFormatEntry* FindFormatByExtension(const std::string& ext);
const TFormatEntry* FindFormatById(int32_t id);
bool IsKnownFormat(const std::string& fileName);
// True for the records' placeholders, which only record that a direction is supported:
// the registry's own load and save paths treat them as missing procedures.
bool IsPlaceholderRead(TReadProc p);
bool IsPlaceholderWrite(TWriteProc p);
// ".ext" in lower case: the text from the last dot, when no path separator follows it.
std::string FileExtension(const std::string& fileName);
