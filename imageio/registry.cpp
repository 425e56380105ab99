#include "imageio/registry.h"

#include <algorithm>
#include <cctype>

namespace {
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Registry placeholders: they only record that a direction is supported; the real work is
// done through the dispatch tables.
void PlaceholderRead(TStream&, TPvBitmap&, TIOParams&, bool, TProgressRec&) {}
void PlaceholderWrite(TStream&, TPvBitmap&, TIOParams&, TProgressRec&) {}
bool PlaceholderProbe(TStream&) { return false; }

std::vector<TFormatEntry> BuiltIn() {
  struct Row { int32_t id; const char* desc; const char* exts; uint16_t pages; bool r, w; };
  static const Row rows[] = {
      {ftTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F", 8, true, true},
      {ftGIF, "CompuServe Bitmap", "GIF", 16, true, true},
      {ftJPEG, "JPEG Bitmap", "JPG;JPEG;JPE", 4, true, true},
      {ftPCX, "PaintBrush", "PCX", 64, true, true},
      {ftBMP, "Windows Bitmap", "BMP;DIB;RLE", 32, true, true},
      {ftICO, "Windows Icon", "ICO", 0, true, true},
      {ftCUR, "Windows Cursor", "CUR", 0, true, false},
      {ftPNG, "Portable Network Graphics", "PNG", 128, true, true},
      {ftWMF, "Windows Metafile", "WMF", 0, true, false},
      {ftEMF, "Enhanced Windows Metafile", "EMF", 0, true, false},
      {ftTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", 256, true, true},
      {ftPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", 0, true, true},
      {ftWBMP, "Wireless Bitmap", "WBMP", 0, true, true},
      {ftJP2, "JPEG2000", "JP2", 512, true, true},
      {ftJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", 512, true, true},
      {ftPS, "PostScript Level 2", "PS;EPS", 0, false, true},
      {ftPDF, "Adobe PDF", "PDF", 0, false, true},
  };
  std::vector<TFormatEntry> v;
  for (const Row& r : rows) {
    TFormatEntry e;
    e.Id = r.id;
    e.Description = r.desc;
    e.Extensions = r.exts;
    e.DialogPages = r.pages;
    e.ReadProc = r.r ? PlaceholderRead : nullptr;
    e.WriteProc = r.w ? PlaceholderWrite : nullptr;
    e.ProbeProc = PlaceholderProbe;
    v.push_back(e);
  }
  return v;
}
}  // namespace

std::vector<TFormatEntry>& FormatRegistry() {
  static std::vector<TFormatEntry> registry = BuiltIn();
  return registry;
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
  if (fileName.find_first_of("/\\:", dot) != std::string::npos) return {};
  return Lower(fileName.substr(dot));
}

bool IsPlaceholderRead(TReadProc p) { return p == PlaceholderRead; }
bool IsPlaceholderWrite(TWriteProc p) { return p == PlaceholderWrite; }

bool IsKnownFormat(const std::string& fileName) {
  std::string ext = FileExtension(fileName);
  if (ext.empty()) return false;
  return FindFormatByExtension(ext.substr(1)) != nullptr;
}
