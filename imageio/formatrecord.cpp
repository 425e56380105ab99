/*
 * Keeps the installed format records in a file-wide span and answers every lookup by walking it in
 * list order, so the first match wins: kinds by extension or id, save targets, and settings by
 * name. PvSetFormatList must run before any lookup. TFormatSetting turns typed text into a stored
 * double and back. It reaches the value through its Get/Put accessors, or else through the
 * parameter record's TPvSettingStore, whose entries ApplyDefaults builds from the installed
 * settings that have no Put.
 */
#include "imageio/formatrecord.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "imageio/params.h"
#include "imageio/registry.h"
#include "imageio/stream.h"

namespace {
// Only views the caller's array, which must outlive every lookup; it is empty until
// PvSetFormatList runs, and each query then finds nothing.
std::span<const TFormatRecord* const> gFormats;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string NumberText(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}
}  // namespace

// ---- The list ----

void PvSetFormatList(std::span<const TFormatRecord* const> list) {
  // Handing over the same array with the same length again leaves the registry as it is instead of
  // rebuilding it.
  if (list.data() == gFormats.data() && list.size() == gFormats.size()) return;
  gFormats = list;
  PvRegistryFromRecords(list);
}

std::span<const TFormatRecord* const> PvFormatList() { return gFormats; }

std::vector<std::string> PvSplitList(const char* list) {
  std::vector<std::string> out;
  if (!list) return out;
  std::string_view s(list);
  while (!s.empty()) {
    const size_t end = s.find(';');
    // Empty pieces are dropped: "a;;b;" yields a and b, since the second ";" gives end 0 and the
    // trailing one leaves an empty view that ends the loop.
    if (end != 0) out.emplace_back(s.substr(0, end));
    // With no ";" left, substr(0, npos) above already took the rest as the last piece.
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return out;
}

std::vector<std::string> PvKindExtensions(const TFormatKind& kind) {
  std::vector<std::string> out;
  for (const char* list : {kind.Extensions, kind.HiddenExtensions})
    for (const std::string& e : PvSplitList(list)) out.push_back("." + e);
  return out;
}

const TFormatKind* PvFindKind(const std::string& ext, const TFormatRecord** format) {
  if (ext.empty() || ext == ".") return nullptr;
  // Normalises to a dotted lower-case key, so "PNG" and ".Png" both search for ".png"; record
  // extensions are compared as written and must therefore be lower case.
  const std::string want = Lower(ext[0] == '.' ? ext : "." + ext);
  for (const TFormatRecord* f : gFormats) {
    for (const TFormatKind& k : f->Kinds) {
      for (const std::string& e : PvKindExtensions(k)) {
        if (e != want) continue;
        if (format) *format = f;
        return &k;
      }
    }
  }
  return nullptr;
}

const TFormatKind* PvFindKindById(int32_t id) {
  for (const TFormatRecord* f : gFormats)
    for (const TFormatKind& k : f->Kinds)
      if (k.Id == id) return &k;
  return nullptr;
}

std::vector<TPvTarget> PvTargets() {
  std::vector<TPvTarget> out;
  for (const TFormatRecord* f : gFormats)
    for (const TFormatKind& k : f->Kinds) {
      if (!k.Save) continue;
      // Only kinds with a row writer offer targets, each listed name gaining its dot.
      for (const std::string& t : PvSplitList(k.Targets)) out.push_back({"." + t, &k, f});
    }
  return out;
}

std::vector<const TFormatSetting*> PvSettings() {
  std::vector<const TFormatSetting*> out;
  for (const TFormatRecord* f : gFormats)
    for (const TFormatSetting& s : f->Settings) out.push_back(&s);
  return out;
}

const TFormatSetting* PvFindSetting(std::string_view name) {
  const std::string want = Lower(name);
  for (const TFormatRecord* f : gFormats)
    for (const TFormatSetting& s : f->Settings)
      if (Lower(s.Name) == want) return &s;
  return nullptr;
}

size_t PvPeek(TStream& stream, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const size_t r = stream.Read(buf + got, n - got);
    // A zero read counts as end of data, so the count can be short of n.
    if (r == 0) break;
    got += r;
  }
  return got;
}

// ---- Settings ----

double TFormatSetting::ValueIn(const TIOParams& params) const {
  // An accessor takes precedence; otherwise the name is looked up in the store, which throws when
  // it holds no entry of that name.
  return Get ? Get(params) : params.Settings.Real(Name);
}

void TFormatSetting::StoreIn(TIOParams& params, double value) const {
  if (Put) Put(params, value);
  else params.Settings.Set(Name, value);
}

bool TFormatSetting::Parse(const std::string& text, double& value) const {
  const std::string l = Lower(text);
  switch (Kind) {
    case skBool:
      if (l == "yes" || l == "true" || l == "on" || l == "1") value = 1;
      else if (l == "no" || l == "false" || l == "off" || l == "0") value = 0;
      else return false;
      return true;
    case skChoice:
      for (const TSettingChoice& c : Choices) {
        const std::string plain = Lower(c.Name);
        // Accepts the prefixed spelling too: prefix "iopf" and choice "Paeth" match "iopfpaeth"
        // after lowering.
        if (l == plain || l == Lower(ChoicePrefix) + plain) {
          value = c.Value;
          return true;
        }
      }
      return false;
    case skInt: {
      char* end = nullptr;
      errno = 0;
      const long n = std::strtol(text.c_str(), &end, 10);
      // Rejects empty text, trailing characters ("12x" stops at 'x'), out-of-range overflow, and
      // values outside [Min, Max].
      if (text.empty() || *end || errno || n < Min || n > Max) return false;
      value = static_cast<double>(n);
      return true;
    }
    case skReal: {
      char* end = nullptr;
      errno = 0;
      const double d = std::strtod(text.c_str(), &end);
      // Written as a negation so that NaN, which fails both comparisons, is refused.
      if (text.empty() || *end || errno || !(d >= Min && d <= Max)) return false;
      value = d;
      return true;
    }
  }
  return false;
}

std::string TFormatSetting::ValuesText() const {
  switch (Kind) {
    case skBool:
      return "yes|no";
    case skChoice: {
      std::string s;
      for (const TSettingChoice& c : Choices) s += (s.empty() ? "" : "|") + std::string(c.Name);
      return s;
    }
    case skInt:
      // A Max at or above INT32_MAX prints as an open range: Min 0 gives "0..".
      return NumberText(Min) + ".." + (Max >= INT32_MAX ? std::string() : NumberText(Max));
    case skReal:
      return NumberText(Min) + ".." + NumberText(Max);
  }
  return {};
}

std::string TFormatSetting::DefaultText() const {
  switch (Kind) {
    case skBool:
      return Default != 0 ? "yes" : "no";
    case skChoice:
      for (const TSettingChoice& c : Choices)
        if (c.Value == Default) return c.Name;
      return NumberText(Default);
    case skInt:
    case skReal:
      return NumberText(Default);
  }
  return {};
}

const TPvSettingStore::TEntry& TPvSettingStore::Find(std::string_view name) const {
  for (const TEntry& e : entries_)
    if (name == e.Setting->Name) return e;
  throw std::logic_error("no format declares a setting named " + std::string(name));
}

int32_t TPvSettingStore::Int(std::string_view name) const {
  // The cast truncates toward zero, so a stored 2.9 reads as 2.
  return static_cast<int32_t>(Find(name).Value);
}

bool TPvSettingStore::Bool(std::string_view name) const { return Find(name).Value != 0; }

double TPvSettingStore::Real(std::string_view name) const { return Find(name).Value; }

void TPvSettingStore::Set(std::string_view name, double value) {
  // The entry found belongs to this store's entries_, so the write changes this store.
  const_cast<TEntry&>(Find(name)).Value = value;
}

void TPvSettingStore::ApplyDefaults() {
  // Rebuilt from scratch in PvSettings order; settings that have a Put keep their field and get no
  // entry.
  entries_.clear();
  for (const TFormatSetting* s : PvSettings())
    if (!s->Put) entries_.push_back({s, s->Default});
}

void TPvSettingStore::CopyCarried(const TPvSettingStore& from) {
  for (TEntry& e : entries_) {
    // Settings that are not carried, and those absent from the other store, keep their own value.
    if (!e.Setting->Carried) continue;
    for (const TEntry& f : from.entries_)
      if (f.Setting == e.Setting) e.Value = f.Value;
  }
}

bool TPvSettingStore::CarriedEqual(const TPvSettingStore& other) const {
  // Compares position by position, so both stores need the same settings in the same order, as
  // ApplyDefaults over the same list yields; values of non-carried settings are ignored.
  if (entries_.size() != other.entries_.size()) return false;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].Setting != other.entries_[i].Setting) return false;
    if (entries_[i].Setting->Carried && entries_[i].Value != other.entries_[i].Value) return false;
  }
  return true;
}

bool PvSpells(const uint8_t* head, size_t got, const char* text) {
  const size_t n = std::strlen(text);
  // Needs room for the zero byte after the text: a 3-character text requires got of at least 4 and
  // head[3] equal to 0.
  return got > n && std::memcmp(head, text, n) == 0 && head[n] == 0;
}
