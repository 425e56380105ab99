// One record per file format: everything the rest of the program needs to know about it.
//
// Each folder under formats/ defines one TFormatRecord; formats/formats.cpp lists them and
// hands the list to PvSetFormatList at start-up. From that list come the format registry
// (ids, descriptions, extensions), the load and save dispatch, content detection, the
// targets the window and pictavert-cli offer, the --set settings with their help, the man
// page and completion (through pictavert-cli --help) and the fuzz targets.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "imageio/formatsetting.h"

class TImageIO;
class TIOParams;
class TPvImageSource;
class TStream;
struct TLoadContext;
struct TSaveContext;

using TLoadRowProc = void (*)(TLoadContext& ctx);
using TSaveRowProc = void (*)(TSaveContext& ctx);
// Writes every image of a source into one file (ctx.Stream; ctx.Image is not used).
using TSaveImagesProc = void (*)(TSaveContext& ctx, TPvImageSource& images);
// A kind with its own load frame (metafiles): the whole load is theirs.
using TOwnFrameLoadProc = void (*)(TImageIO& io, const std::string& fileName);
// Drives a kind's decoder over arbitrary bytes for the fuzz targets, when loading through
// the common frame does not reach it (kinds with their own frame).
using TFuzzProc = void (*)(const uint8_t* data, size_t size);

// How a load differs from the common frame.
enum : uint32_t {
  lrOpenedFirst = 1,  // opened before the frame, read as a stream
  lrMaskToAlpha = 2,  // a mask left by the reader becomes the alpha channel
  lrNoViewerDpi = 4,  // the viewer's DPI is not set from the file
  lrOwnFrame = 8,     // the kind runs its own frame (OwnFrame)
};
// How a save differs from the common frame.
enum : uint32_t {
  srCreatesOwnFile = 1,       // the writer creates the file itself
  srCreateBeforeConvert = 2,  // the file is created before the pixel-format step
  srAlphaMask = 4,            // the alpha channel is handed over as a mask
};
// Kind flags.
enum : uint32_t {
  // The registry lists a writer although this program has none: a save names the
  // extension as not written yet rather than as read only.
  fkWriterPlanned = 1,
  // Content alone does not tell this kind from its sibling kinds (icons and cursors):
  // DetectFileFormat with the extension check answers with the extension's kind.
  fkExtensionDecides = 2,
  // The writer records the picture's orientation (an EXIF or TIFF orientation tag, or the
  // container's own rotation and mirror), so viewers turn the stored pixels upright. Targets
  // without it get their pictures turned upright by default.
  fkCarriesOrientation = 4,
};

// A content test of DetectStreamFormat. The stream is at the data's start and size is the
// number of bytes from there; the test may read and need not seek back. All tests of all
// formats run in ascending Order (the table in formats/README.md); the first that accepts
// names its kind.
struct TFormatProbe {
  int32_t Order;
  bool (*Test)(TStream& stream, int64_t size);
  // A heuristic rather than a magic number (Targa): it names a file's kind only when the
  // extension agrees, never against it (TImageIO::ContentKind).
  bool Weak = false;
};

// One file type of a format: one registry entry (a format may have several: icons and
// cursors, JP2 files and bare code streams).
struct TFormatKind {
  int32_t Id;               // TFileTypeId; a new format's own from kPvFirstFreeFileType on
  const char* Description;  // the registry's text, at most 80 characters
  // Lower case, no dots, separated by ";", in the registry's order: "tif;tiff;fax;g3n;g3f".
  const char* Extensions;
  // Which of them the window and pictavert-cli offer as targets (empty: none).
  const char* Targets = "";
  TLoadRowProc Load = nullptr;
  uint32_t LoadFlags = 0;  // lr*
  TSaveRowProc Save = nullptr;
  uint32_t SaveFlags = 0;  // sr*
  std::span<const TFormatProbe> Probes = {};
  // The fuzz target's name (also the folder of its regressions under fuzz/regress/ and,
  // unless CorpusFolder says otherwise, of its corpus); null: no fuzz target.
  const char* FuzzName = nullptr;
  TFuzzProc Fuzz = nullptr;  // null: the fuzz target loads through Load
  const char* CorpusFolder = nullptr;
  TOwnFrameLoadProc OwnFrame = nullptr;  // with lrOwnFrame
  // Read and written under these names too, yet not listed in the registry.
  const char* HiddenExtensions = "";
  uint16_t DialogPages = 0;  // the registry's settings pages (informational)
  uint32_t Flags = 0;        // fk*
  // A kind whose files hold several images: how many the file just read holds (from the
  // record its reader filled), which one was read, and how to choose image i for the next
  // read. Null: one image a file.
  int32_t (*ImageCount)(const TIOParams& params) = nullptr;
  int32_t (*SelectedImage)(const TIOParams& params) = nullptr;
  void (*SelectImage)(TIOParams& params, int32_t index) = nullptr;
  // A kind whose files take several images: writes them all, pulled one at a time.
  TSaveImagesProc SaveImages = nullptr;
};

struct TFormatRecord {
  const char* Name;  // the folder's name: "tiff"
  std::span<const TFormatKind> Kinds;
  bool MultiImage = false;  // one file may hold several images
  std::span<const TFormatSetting> Settings = {};
};

// The first file-type id a new format may take (the built-in ids end at ftPDF, 18).
inline constexpr int32_t kPvFirstFreeFileType = 19;

// Hands the program's formats to the image I/O layer; called once at start-up, before any
// TImageIO exists and before other threads start (formats/formats.h: PvInstallFormats).
// The registry is rebuilt from it, entries registered by callers kept after the records'.
void PvSetFormatList(std::span<const TFormatRecord* const> list);
std::span<const TFormatRecord* const> PvFormatList();

// The kind whose extensions (hidden ones included) hold ext (".png" or "png", any case);
// null when none. format receives the kind's record.
const TFormatKind* PvFindKind(const std::string& ext, const TFormatRecord** format = nullptr);
const TFormatKind* PvFindKindById(int32_t id);
// A kind's dispatch extensions: Extensions and HiddenExtensions, each with its dot.
std::vector<std::string> PvKindExtensions(const TFormatKind& kind);

// A target the window and pictavert-cli offer: ".png" with its kind's description.
struct TPvTarget {
  std::string Extension;
  const TFormatKind* Kind;
  const TFormatRecord* Format;
};
// Every target of the installed formats, grouped by kind in the list's order; only kinds
// that have a writer.
std::vector<TPvTarget> PvTargets();

// Every setting of the installed formats, in the list's order.
std::vector<const TFormatSetting*> PvSettings();
// The setting of that name (any case); null when none.
const TFormatSetting* PvFindSetting(std::string_view name);

// Splits "a;b;c" into its pieces.
std::vector<std::string> PvSplitList(const char* list);
// For probes: reads up to n bytes from the stream's position into buf; the count read.
size_t PvPeek(TStream& stream, uint8_t* buf, size_t n);
// For probes: true when the first bytes spell text followed by a zero byte.
bool PvSpells(const uint8_t* head, size_t got, const char* text);
