// Saved settings: an INI text file (sections of "key=value" lines) and the form storage
// that keeps a window's listed properties in the window's section. No Qt here, so the CLI
// and the tests use the same store as the window.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// An INI file held in memory. Section and key names compare without regard to case and
// surrounding blanks, as the classic INI functions do; values are kept as written.
class TPvIniFile {
 public:
  explicit TPvIniFile(std::string path) : path_(std::move(path)) {}

  // Reads the file. A missing or unreadable file reads as empty and returns false; lines
  // that are neither a section header nor "key=value" are ignored.
  bool Load();
  // Writes the whole file: a temporary file beside it, then a rename over the old one, so
  // a crash never leaves half a file. Creates the folder when missing. Throws EPvError
  // with the system's text when the file cannot be written.
  void Save() const;

  // The value with surrounding blanks removed and one pair of enclosing quotes (double or
  // single) taken off; def when the section or key is missing.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& def) const;
  // Replaces the key's value in place, or appends the key to its section (and the
  // section to the file) when missing.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  bool HasSection(const std::string& section) const;

  // The file's text as Save writes it.
  std::string Text() const;
  void SetText(const std::string& text);
  const std::string& Path() const { return path_; }

 private:
  struct TSection {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Keys;
  };
  const TSection* Find(const std::string& section) const;
  std::string path_;
  std::vector<TSection> sections_;
};

// Text helpers of the store.
std::string PvTrimBlanks(const std::string& s);
// A text that starts and ends with a double quote, or with a single quote, goes inside one
// more pair of double quotes so that reading it back gives it unchanged.
std::string PvQuoteIniValue(const std::string& text);
// Decimal integer with an optional sign; def when the text is anything else or out of range.
int32_t PvStrToIntDef(const std::string& s, int32_t def);

// Where the settings file lives: $XDG_CONFIG_HOME/pictavert/ (or ~/.config/pictavert/),
// named after the program file with its extension replaced by ".INI".
std::string PvSettingsPath(const std::string& programName);

// Where a window was on screen, written with the settings but never read back.
struct TPvPlacement {
  int32_t Flags = 0;
  int32_t ShowCmd = 1;  // 1 normal, 2 minimised, 3 maximised
  int32_t PixelsPerInch = 96;
  int32_t MinX = -1, MinY = -1, MaxX = -1, MaxY = -1;
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// Keeps listed properties of one window in the window's section. A property is a getter
// and a setter of its text form (integer properties) or of the text itself.
class TPvFormStorage {
 public:
  static constexpr int32_t Version = 0;

  TPvFormStorage(std::string iniPath, std::string section)
      : iniPath_(std::move(iniPath)), section_(std::move(section)) {}

  // key is "Component_Property"; for an integer property the setter gets the text's value
  // (0 when the text is not an integer).
  void AddInteger(std::string key, std::function<int32_t()> get, std::function<void(int32_t)> set);
  void AddText(std::string key, std::function<std::string()> get,
               std::function<void(const std::string&)> set);

  // Reads the file and sets every stored property that has a key. Nothing is restored when
  // the section's "FormVersion" is below Version. Never throws for a missing or unreadable
  // file: the properties keep their values.
  void Restore();
  // Reads the file again, writes "FormVersion", the placement keys, "Visible" and every
  // stored property into the section, and saves the file. Throws EPvError when the file
  // cannot be written.
  void Save(const TPvPlacement& placement, bool visible);

  const std::string& IniPath() const { return iniPath_; }
  const std::string& Section() const { return section_; }

 private:
  struct TProp {
    std::string Key;
    bool Integer;
    std::function<int32_t()> GetInt;
    std::function<void(int32_t)> SetInt;
    std::function<std::string()> GetText;
    std::function<void(const std::string&)> SetText;
  };
  std::string iniPath_;
  std::string section_;
  std::vector<TProp> props_;
};
