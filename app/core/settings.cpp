/*
 * Reads and writes INI-style settings text, and keeps a form's placement and control values in it.
 * TPvIniFile holds ordered sections of ordered key/value pairs. SetText parses them, Text rebuilds
 * them, and Save replaces the file through a temporary file and a rename. Names match
 * case-insensitively for ASCII letters only, and of duplicate keys the first wins. TPvFormStorage
 * registers a getter and setter per key, and its Restore and Save each load the file afresh, so
 * the file's other sections are written back with it.
 */
#include "app/core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "imageio/stream.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Bytes from 0x80 up must match exactly, since std::tolower is applied only to ASCII; "É" and "é"
// are different names.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x < 0x80 && y < 0x80) {
      if (std::tolower(x) != std::tolower(y)) return false;
    } else if (x != y) {
      return false;
    }
  }
  return true;
}

std::string SystemText(int err) { return std::strerror(err); }

}  // namespace

// Trims the six C whitespace characters from both ends; an all-blank string gives "".
std::string PvTrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// ReadString strips one matching pair of quotes, so only a value that starts and ends with the
// same quote gets an extra pair: 'a' is written "'a'" and reads back as 'a'.
std::string PvQuoteIniValue(const std::string& text) {
  if (!text.empty() && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
    return "\"" + text + "\"";
  return text;
}

// Only an optional sign and decimal digits; an empty string, a lone sign, blanks or overflow give
// def.
int32_t PvStrToIntDef(const std::string& s, int32_t def) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return def;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return def;
    v = v * 10 + (s[i] - '0');
    // Stops once the magnitude passes INT32_MAX + 1, so v cannot overflow and "-2147483648" still
    // parses; "2147483648" is refused below.
    if (v > int64_t(INT32_MAX) + 1) return def;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return def;
  return static_cast<int32_t>(v);
}

std::string PvSettingsPath(const std::string& programName) {
  std::filesystem::path dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when absolute; otherwise HOME/.config, or ./.config when HOME is
  // unset or empty.
  if (xdg && *xdg == '/') {
    dir = xdg;
  } else {
    const char* home = std::getenv("HOME");
    dir = std::filesystem::path(home && *home ? home : ".") / ".config";
  }
  std::filesystem::path name = std::filesystem::path(programName).filename();
  // The program's file name with ".INI" as its extension: "/usr/bin/pictavert" gives pictavert.INI
  // in the pictavert folder.
  name.replace_extension(".INI");
  return (dir / "pictavert" / name).string();
}

// ---------------------------------------------------------------------------------------

void TPvIniFile::SetText(const std::string& text) {
  sections_.clear();
  TSection* cur = nullptr;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = PvTrimBlanks(line);
    // Lines starting with ';' are comments; lines before any header and lines without '=' are
    // dropped.
    if (t.empty() || t[0] == ';') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      // A header with no ']' is skipped, and the keys after it stay in the current section; text
      // after ']' is ignored.
      if (close == std::string::npos) continue;
      std::string name = PvTrimBlanks(t.substr(1, close - 1));
      cur = nullptr;
      // A repeated header continues the first section of that name.
      for (auto& s : sections_)
        if (SameName(s.Name, name)) cur = &s;
      if (!cur) {
        sections_.push_back({name, {}});
        cur = &sections_.back();
      }
      continue;
    }
    size_t eq = t.find('=');
    if (!cur || eq == std::string::npos) continue;
    std::string key = PvTrimBlanks(t.substr(0, eq));
    if (key.empty()) continue;
    std::string value = PvTrimBlanks(t.substr(eq + 1));
    bool found = false;
    for (auto& kv : cur->Keys)
      if (SameName(kv.first, key)) found = true;  // the first one wins, as on reading
    if (!found) cur->Keys.emplace_back(key, value);
  }
}

bool TPvIniFile::Load() {
  // Cleared first, so a missing or unreadable file leaves an empty store and false; TPvFormStorage
  // ignores the result.
  sections_.clear();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path_, ec)) return false;
  std::ifstream f(path_, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return false;
  SetText(ss.str());
  return true;
}

std::string TPvIniFile::Text() const {
  std::string out;
  for (size_t i = 0; i < sections_.size(); ++i) {
    // Sections are separated by a blank line, and values are written as stored, so SetText(Text())
    // gives the same store.
    if (i) out += "\n";
    out += "[" + sections_[i].Name + "]\n";
    for (auto& [k, v] : sections_[i].Keys) out += k + "=" + v + "\n";
  }
  return out;
}

void TPvIniFile::Save() const {
  namespace fs = std::filesystem;
  fs::path target(path_);
  std::error_code ec;
  // A failure here is not reported itself; mkstemp then fails and throws.
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  // The temporary file is beside the target so the rename replaces it in one step on the same file
  // system.
  std::string tmpl = path_ + ".XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    int err = errno;
    throw EPvError("Cannot create file \"" + path_ + "\". " + SystemText(err));
  }
  std::string text = Text();
  const char* p = text.data();
  size_t left = text.size();
  int err = 0;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // mkstemp creates the file readable only by its owner.
  if (!err) fchmod(fd, 0644);
  // Synced before the rename, so the replaced file never has missing content.
  if (!err && fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && std::rename(tmpl.c_str(), path_.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmpl.c_str());
    throw EPvError("Cannot create file \"" + path_ + "\". " + SystemText(err));
  }
}

const TPvIniFile::TSection* TPvIniFile::Find(const std::string& section) const {
  for (auto& s : sections_)
    if (SameName(s.Name, PvTrimBlanks(section))) return &s;
  return nullptr;
}

bool TPvIniFile::HasSection(const std::string& section) const { return Find(section) != nullptr; }

std::string TPvIniFile::ReadString(const std::string& section, const std::string& key,
                                   const std::string& def) const {
  const TSection* s = Find(section);
  if (!s) return def;
  for (auto& [k, v] : s->Keys) {
    if (!SameName(k, PvTrimBlanks(key))) continue;
    std::string t = PvTrimBlanks(v);
    // One pair of matching quotes is removed; def is returned as given.
    if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front())
      t = t.substr(1, t.size() - 2);
    return t;
  }
  return def;
}

void TPvIniFile::WriteString(const std::string& section, const std::string& key,
                             const std::string& value) {
  // A line break inside a value would end the line and start a forged key: keep one line.
  std::string v = value;
  for (char& c : v)
    if (c == '\r' || c == '\n') c = ' ';
  std::string name = PvTrimBlanks(section), k = PvTrimBlanks(key);
  TSection* s = const_cast<TSection*>(Find(name));
  if (!s) {
    sections_.push_back({name, {}});
    s = &sections_.back();
  }
  for (auto& kv : s->Keys) {
    // An existing key keeps its place in the section; a new one is appended.
    if (SameName(kv.first, k)) {
      kv.second = v;
      return;
    }
  }
  s->Keys.emplace_back(k, v);
}

// ---------------------------------------------------------------------------------------

void TPvFormStorage::AddInteger(std::string key, std::function<int32_t()> get,
                                std::function<void(int32_t)> set) {
  props_.push_back({std::move(key), true, std::move(get), std::move(set), nullptr, nullptr});
}

void TPvFormStorage::AddText(std::string key, std::function<std::string()> get,
                             std::function<void(const std::string&)> set) {
  props_.push_back({std::move(key), false, nullptr, nullptr, std::move(get), std::move(set)});
}

void TPvFormStorage::Restore() {
  TPvIniFile ini(iniPath_);
  ini.Load();
  // A missing FormVersion reads as 0; an older file leaves every property as it is.
  if (PvStrToIntDef(ini.ReadString(section_, "FormVersion", "0"), 0) < Version) return;
  for (auto& p : props_) {
    std::string current = p.Integer ? std::to_string(p.GetInt()) : p.GetText();
    // The current value is the default, so a missing key keeps it; a non-numeric integer becomes
    // 0.
    std::string text = PvTrimBlanks(ini.ReadString(section_, p.Key, current));
    if (p.Integer)
      p.SetInt(PvStrToIntDef(text, 0));
    else
      p.SetText(text);
  }
}

void TPvFormStorage::Save(const TPvPlacement& pl, bool visible) {
  TPvIniFile ini(iniPath_);
  // Loaded first so the other sections and keys are kept; ini.Save may throw EPvError.
  ini.Load();
  auto num = [](int32_t v) { return std::to_string(v); };
  ini.WriteString(section_, "FormVersion", num(Version));
  ini.WriteString(section_, "Flags", num(pl.Flags));
  ini.WriteString(section_, "ShowCmd", num(pl.ShowCmd));
  ini.WriteString(section_, "PixelsPerInch", num(pl.PixelsPerInch));
  ini.WriteString(section_, "MinMaxPos",
                  num(pl.MinX) + "," + num(pl.MinY) + "," + num(pl.MaxX) + "," + num(pl.MaxY));
  ini.WriteString(section_, "NormPos",
                  num(pl.Left) + "," + num(pl.Top) + "," + num(pl.Right) + "," + num(pl.Bottom));
  ini.WriteString(section_, "Visible", visible ? "1" : "0");
  for (auto& p : props_) {
    std::string text = p.Integer ? num(p.GetInt()) : PvQuoteIniValue(PvTrimBlanks(p.GetText()));
    ini.WriteString(section_, p.Key, text);
  }
  ini.Save();
}
