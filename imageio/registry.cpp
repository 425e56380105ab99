/*
 * Keeps the process-wide format table. Entries built from the format records sit at the front and
 * gRecordEntries counts them, so a later PvRegistryFromRecords replaces just that block while
 * RegisterFormat's entries stay behind it. Lookups scan in table order and return the first match,
 * so a record entry wins over a registered one with the same id or extension.
 */
#include "imageio/registry.h"

#include <algorithm>
#include <cctype>

#include "imageio/formatrecord.h"

namespace {
std::string Lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Registry placeholders of the format records: they only record that a direction is
// supported; the real work is done through the records' entry points.
void PlaceholderRead(TStream&, TPvBitmap&, TIOParams&, bool, TProgressRec&) {}
void PlaceholderWrite(TStream&, TPvBitmap&, TIOParams&, TProgressRec&) {}
// The placeholder probe never claims a stream.
bool PlaceholderProbe(TStream&) { return false; }

}  // namespace

std::vector<TFormatEntry>& FormatRegistry() {
  // A function-local static is built on first use, whatever the order of start-up code.
  static std::vector<TFormatEntry> registry;
  return registry;
}

namespace {
// How many entries at the registry's start come from the format records.
size_t gRecordEntries = 0;
}  // namespace

void PvRegistryFromRecords(std::span<const TFormatRecord* const> list) {
  std::vector<TFormatEntry> entries;
  for (const TFormatRecord* f : list) {
    for (const TFormatKind& k : f->Kinds) {
      TFormatEntry e;
      e.Id = k.Id;
      e.Description = k.Description;
      for (const std::string& x : PvSplitList(k.Extensions)) {
        if (!e.Extensions.empty()) e.Extensions += ';';
        for (char c : x) e.Extensions += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      e.DialogPages = k.DialogPages;
      // A kind counts as readable when it loads or draws its own frame, and as writable when it
      // saves or carries fkWriterPlanned.
      e.ReadProc = k.Load || k.OwnFrame ? PlaceholderRead : nullptr;
      e.WriteProc = k.Save || (k.Flags & fkWriterPlanned) ? PlaceholderWrite : nullptr;
      e.ProbeProc = PlaceholderProbe;
      entries.push_back(std::move(e));
    }
  }
  std::vector<TFormatEntry>& reg = FormatRegistry();
  // Only the block left by the previous call is removed; entries from RegisterFormat keep their
  // place after the new block.
  reg.erase(reg.begin(), reg.begin() + static_cast<std::ptrdiff_t>(gRecordEntries));
  gRecordEntries = entries.size();
  reg.insert(reg.begin(), entries.begin(), entries.end());
}

void RegisterFormat(const TFormatEntry& entry) {
  TFormatEntry e = entry;
  if (e.Description.size() > 80) e.Description.resize(80);
  if (e.Extensions.size() > 80) e.Extensions.resize(80);
  FormatRegistry().push_back(e);
}

std::string ExtensionAt(const TFormatEntry& entry, int i) {
  if (i < 0) return {};
  size_t start = 0;
  for (int k = 0;; ++k) {
    size_t end = entry.Extensions.find(';', start);
    // Returns the i-th ';'-separated piece: in "BMP;DIB" index 1 gives "DIB" and index 2 gives "".
    if (k == i) return entry.Extensions.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

int ExtensionCount(const TFormatEntry& entry) {
  int n = 0;
  while (!ExtensionAt(entry, n).empty()) ++n;
  return n;
}

const TFormatEntry* FindFormatByExtension(const std::string& ext) {
  std::string e = Lower(ext);
  for (const TFormatEntry& f : FormatRegistry()) {
    int n = ExtensionCount(f);
    for (int i = 0; i < n; ++i)
      if (Lower(ExtensionAt(f, i)) == e) return &f;
  }
  return nullptr;
}

const TFormatEntry* FindFormatById(int32_t id) {
  for (const TFormatEntry& f : FormatRegistry())
    if (f.Id == id) return &f;
  return nullptr;
}

std::string FileExtension(const std::string& fileName) {
  size_t dot = fileName.rfind('.');
  if (dot == std::string::npos) return {};
  // A separator after the dot means the dot belongs to a folder name: "a.b/c" gives "".
  if (fileName.find_first_of("/\\:", dot) != std::string::npos) return {};
  return Lower(fileName.substr(dot));
}

bool IsPlaceholderRead(TReadProc p) { return p == PlaceholderRead; }
bool IsPlaceholderWrite(TWriteProc p) { return p == PlaceholderWrite; }

bool IsKnownFormat(const std::string& fileName) {
  std::string ext = FileExtension(fileName);
  if (ext.empty()) return false;
  // substr(1) drops the leading dot before the lookup.
  return FindFormatByExtension(ext.substr(1)) != nullptr;
}
