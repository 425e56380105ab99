// A user setting of a format (what `--set NAME=VALUE` changes), and the parameter record's
// store for the settings that have no field of their own.
//
// A setting is described once, in its format's record: its name, kind of value, range,
// default and help line. Settings that existed before the records (JpegQuality, ...) keep
// their TIOParams field and the record reaches it through Get/Put; a new format's settings
// have no field: they live in TIOParams::Settings, filled with the defaults of every format
// by ApplyDefaults, and its writer reads them with one call (Params.Settings.Int("Name")).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class TIOParams;

enum TSettingKind : uint8_t {
  skInt,     // a whole number in [Min, Max]
  skBool,    // yes/no, stored as 0 or 1
  skReal,    // a number with a fraction in [Min, Max]
  skChoice,  // one of Choices, stored as its Value
};

struct TSettingChoice {
  const char* Name;  // "Paeth"
  int32_t Value;     // iopfPaeth
};

struct TFormatSetting {
  const char* Name;  // as the record spells it: the --set name and the store's key
  TSettingKind Kind;
  double Min = 0;  // skInt, skReal; a Max of INT32_MAX shows as no upper bound
  double Max = 0;
  double Default = 0;  // the value ApplyDefaults gives (a choice's Value, 0/1 for yes/no)
  const char* Help = "";  // one line for --help and the man page
  std::span<const TSettingChoice> Choices = {};
  // The lower-case prefix of the choices' enumeration values ("iopf"): "iopfPaeth" is
  // accepted as well as "Paeth".
  const char* ChoicePrefix = "";
  // Kept by ResetParams from one file to the next: how files are compressed and which
  // image of a multi-image file is read. Anything that describes a picture is not.
  bool Carried = true;
  // The TIOParams field holding the setting; both null for a setting kept in the store.
  double (*Get)(const TIOParams&) = nullptr;
  void (*Put)(TIOParams&, double) = nullptr;

  // The setting's value in a record, and its change.
  double ValueIn(const TIOParams& params) const;
  void StoreIn(TIOParams& params, double value) const;
  // A value typed by the user ("90", "yes", "Paeth", "0.25"); false when it is none of
  // the setting's values.
  bool Parse(const std::string& text, double& value) const;
  // The values for help texts: "1..100", "0..", "yes|no", "None|Sub|Paeth", "0..1".
  std::string ValuesText() const;
  // The default as a user would type it: "80", "no", "None", "1".
  std::string DefaultText() const;
};

// Accessors of an existing TIOParams field for a TFormatSetting: PV_SETTING_FIELD(JpegQuality).
#define PV_SETTING_FIELD(field)                                                          \
  .Get = [](const TIOParams& p) { return static_cast<double>(p.field); },              \
  .Put = [](TIOParams& p, double v) { p.field = static_cast<decltype(p.field)>(v); }

// The values of the settings without a field of their own, by name. Reading or writing a
// name that no installed format declares is a programming error and throws.
class TPvSettingStore {
 public:
  int32_t Int(std::string_view name) const;  // skInt and skChoice
  bool Bool(std::string_view name) const;
  double Real(std::string_view name) const;
  void Set(std::string_view name, double value);

  // Every setting of the installed formats that has no field, at its default.
  void ApplyDefaults();
  // Takes the carried settings' values from another store (ResetParams, a worker's record).
  void CopyCarried(const TPvSettingStore& from);
  bool CarriedEqual(const TPvSettingStore& other) const;

 private:
  struct TEntry {
    const TFormatSetting* Setting;
    double Value;
  };
  const TEntry& Find(std::string_view name) const;
  std::vector<TEntry> entries_;
};
