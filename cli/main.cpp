// pictavert-cli: the batch conversion run with a terminal in place of the window.
#include <getopt.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <climits>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "app/core/batch.h"
#include "app/core/texts.h"
#include "imageio/imageio.h"
#include "imageio/imageview.h"
#include "imageio/registry.h"

#include "formats/lzw/lzw.h"

namespace {
const char* kProgram = "pictavert-cli";

// The window's target list, without its "no target" item and duplicates, plus the one
// written format that list leaves out.
std::vector<std::string> Targets() {
  std::vector<std::string> t;
  for (int i = 1; i < PvText::TargetItemCount; ++i)
    if (std::find(t.begin(), t.end(), PvText::TargetItems[i]) == t.end()) t.push_back(PvText::TargetItems[i]);
  t.push_back(".wbmp");
  return t;
}

bool ReadOnly(const std::string& ext) {
  const TFormatEntry* f = FindFormatByExtension(ext.substr(1));
  return f && !f->WriteProc;
}

std::string WritableTargetList() {
  std::string s;
  for (const std::string& t : Targets())
    if (!ReadOnly(t)) s += (s.empty() ? "" : " ") + t.substr(1);
  return s;
}

[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, message.c_str(), kProgram);
  std::exit(2);
}

// The target list, wrapped to fit the help text.
std::string WrappedTargetList() {
  std::string all = WritableTargetList(), out, line;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find(' ', pos);
    std::string word = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? all.size() : end + 1;
    if (!line.empty() && line.size() + 1 + word.size() > 54) {
      out += line + "\n                          ";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

std::string SettingsHelp();

void PrintHelp() {
  std::printf(
      "Usage: %s -t EXT -o DIR [-e ask|rename|overwrite|skip] [--set FIELD=VALUE]... [-j N] [--auto-orient] [-r] [-q] PATH...\n"
      "Convert image files into one folder, in the format the target extension names.\n"
      "\n"
      "  -t, --target=EXT      target extension, with or without the dot:\n"
      "                          %s\n"
      "  -o, --output=DIR      output folder, created when missing\n"
      "  -e, --existing=RULE   when an output file already exists: ask (the default),\n"
      "                          rename (write it as \"Rename_\" + name), overwrite, or\n"
      "                          skip (leave it and go on: resumes a stopped run)\n"
      "      --skip-existing   the same as -e skip\n"
      "      --set FIELD=VALUE set a field of the parameter record for every file, over\n"
      "                          what the file's reader found (repeatable). Fields:\n"
      "%s"
      "  -j, --jobs=N          convert N files at once (default: the number of online\n"
      "                          processors; 1 converts one file after the other)\n"
      "      --auto-orient     turn each JPEG or TIFF picture upright by its EXIF or TIFF\n"
      "                          orientation and record orientation 1 (phone photos come\n"
      "                          out the right way up); without it the pixels stay as\n"
      "                          stored and the orientation tag travels with them\n"
      "  -r, --recursive       scan the subfolders of folder PATHs too\n"
      "  -q, --quiet           print no line per file and no summary\n"
      "  -h, --help            display this help and exit\n"
      "  -V, --version         output version information and exit\n"
      "\n"
      "A PATH that is a folder adds the folder's images in name order (hidden files, and\n"
      "files whose extension is not an image format's, are left out); any other PATH is\n"
      "added as it is. Each file is saved as its name with the target extension; a file\n"
      "is written completely or not at all, and an existing file is only replaced by a\n"
      "finished one. \"ask\" asks on the terminal: y or yes overwrites, n or no writes the\n"
      "file under a \"Rename_\" name, all and none answer for the rest of the run. Without\n"
      "a terminal it answers no: nothing is overwritten. With several jobs the outputs,\n"
      "names, questions and report lines are those of a one-job run, in list order.\n"
      "Ctrl-C or SIGTERM stops the run: the file in progress is not written, the files\n"
      "done so far stay, and the exit status is 130 or 143.\n"
      "\n"
      "Exit status: 0 when every file was converted (or skipped), 1 when any failed,\n"
      "2 on a usage error.\n",
      kProgram, WrappedTargetList().c_str(), SettingsHelp().c_str());
}

void PrintVersion() {
  std::printf("%s (Pictavert) %s\n", kProgram, PV_VERSION);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// ---- --set FIELD=VALUE: parameter-record fields a user may choose ----

// A field's value as text turned into a change of the record; empty when the text is not
// a valid value.
using TFieldParser = std::function<std::function<void(TIOParams&)>(const std::string&)>;

struct TFieldSetting {
  const char* Name;    // as the record spells it
  std::string Values;  // for --help
  TFieldParser Parse;
};

template <class T>
TFieldSetting IntField(const char* name, T TIOParams::*field, long lo, long hi) {
  return {name, std::to_string(lo) + ".." + (hi == INT32_MAX ? std::string("") : std::to_string(hi)),
          [field, lo, hi](const std::string& v) -> std::function<void(TIOParams&)> {
            char* end = nullptr;
            errno = 0;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || errno || n < lo || n > hi) return {};
            return [field, n](TIOParams& p) { p.*field = static_cast<T>(n); };
          }};
}

TFieldSetting BoolField(const char* name, bool TIOParams::*field) {
  return {name, "yes|no", [field](const std::string& v) -> std::function<void(TIOParams&)> {
            const std::string l = Lower(v);
            bool b;
            if (l == "yes" || l == "true" || l == "on" || l == "1") b = true;
            else if (l == "no" || l == "false" || l == "off" || l == "0") b = false;
            else return {};
            return [field, b](TIOParams& p) { p.*field = b; };
          }};
}

// A number with a fraction ("0.25"), in [lo, hi].
TFieldSetting RealField(const char* name, double TIOParams::*field, double lo, double hi) {
  char range[64];
  std::snprintf(range, sizeof range, "%g..%g", lo, hi);
  return {name, range, [field, lo, hi](const std::string& v) -> std::function<void(TIOParams&)> {
            char* end = nullptr;
            errno = 0;
            const double d = std::strtod(v.c_str(), &end);
            if (v.empty() || *end || errno || !(d >= lo && d <= hi)) return {};
            return [field, d](TIOParams& p) { p.*field = d; };
          }};
}

// An enumeration by its value names, with or without their lower-case prefix ("Float" or
// "iojdFloat"), in any case.
template <class T>
TFieldSetting EnumField(const char* name, T TIOParams::*field, const char* prefix,
                        std::vector<std::pair<const char*, T>> names) {
  std::string values;
  for (const auto& n : names) values += (values.empty() ? "" : "|") + std::string(n.first);
  return {name, values, [field, prefix, names](const std::string& v) -> std::function<void(TIOParams&)> {
            const std::string l = Lower(v);
            for (const auto& n : names) {
              const std::string plain = Lower(n.first);
              if (l == plain || l == Lower(prefix) + plain) {
                const T value = n.second;
                return [field, value](TIOParams& p) { p.*field = value; };
              }
            }
            return {};
          }};
}

// The fields --set knows: writer settings and which image of a multi-image file is read.
// A new format adds its own rows here.
const std::vector<TFieldSetting>& FieldSettings() {
  static const std::vector<TFieldSetting> table = {
      IntField("JpegQuality", &TIOParams::JpegQuality, 1, 100),
      BoolField("JpegProgressive", &TIOParams::JpegProgressive),
      EnumField("JpegDCTMethod", &TIOParams::JpegDCTMethod, "iojd",
                {{"IntegerSlow", iojdIntegerSlow}, {"IntegerFast", iojdIntegerFast}, {"Float", iojdFloat}}),
      IntField("JpegSmoothing", &TIOParams::JpegSmoothing, 0, 100),
      BoolField("JpegOptimalHuffman", &TIOParams::JpegOptimalHuffman),
      IntField("PngCompression", &TIOParams::PngCompression, 0, 9),
      EnumField("PngFilter", &TIOParams::PngFilter, "iopf", {{"None", iopfNone}, {"Sub", iopfSub}, {"Paeth", iopfPaeth}}),
      BoolField("PngInterlaced", &TIOParams::PngInterlaced),
      BoolField("GifInterlaced", &TIOParams::GifInterlaced),
      EnumField("BmpCompression", &TIOParams::BmpCompression, "iobc",
                {{"Uncompressed", iobcUncompressed}, {"RLE", iobcRLE}}),
      IntField("GifImageIndex", &TIOParams::GifImageIndex, 0, INT32_MAX),
      EnumField("TiffCompression", &TIOParams::TiffCompression, "iotc",
                {{"None", iotcNone}, {"CCITT1D", iotcCCITT1D}, {"G3Fax1D", iotcG3Fax1D},
                 {"G3Fax2D", iotcG3Fax2D}, {"G4Fax", iotcG4Fax}, {"LZW", iotcLZW}, {"JPEG", iotcJPEG},
                 {"PackBits", iotcPackBits}}),
      IntField("TiffJpegQuality", &TIOParams::TiffJpegQuality, 1, 100),
      IntField("TiffImageIndex", &TIOParams::TiffImageIndex, 0, INT32_MAX),
      RealField("J2kRate", &TIOParams::J2kRate, 0.0, 1.0),
      EnumField("J2kProgression", &TIOParams::J2kProgression, "iojk", {{"LRCP", iojkLRCP}, {"RLCP", iojkRLCP}}),
      EnumField("PcxCompression", &TIOParams::PcxCompression, "iopc", {{"None", iopcNone}, {"RLE", iopcRLE}}),
      BoolField("TgaCompressed", &TIOParams::TgaCompressed),
      IntField("IcoImageIndex", &TIOParams::IcoImageIndex, 0, INT32_MAX),
      IntField("CurImageIndex", &TIOParams::CurImageIndex, 0, INT32_MAX),
  };
  return table;
}

std::string SettingsHelp() {
  std::string out;
  for (const TFieldSetting& f : FieldSettings()) {
    std::string line = std::string("                          ") + f.Name;
    line.resize(std::max<size_t>(line.size() + 1, 46), ' ');
    out += line + f.Values + "\n";
  }
  return out;
}

// Parses "FIELD=VALUE"; a usage error when the field or the value is not known.
std::function<void(TIOParams&)> ParseSetting(const std::string& arg) {
  const size_t eq = arg.find('=');
  const std::string name = Trim(arg.substr(0, eq));
  if (eq == std::string::npos) UsageError("--set needs FIELD=VALUE, got '" + arg + "'");
  const std::string value = Trim(arg.substr(eq + 1));
  for (const TFieldSetting& f : FieldSettings()) {
    if (Lower(name) != Lower(f.Name)) continue;
    if (auto apply = f.Parse(value)) return apply;
    UsageError("invalid value '" + value + "' for " + f.Name + ": use " + f.Values);
  }
  std::string known;
  for (const TFieldSetting& f : FieldSettings()) known += (known.empty() ? "" : ", ") + std::string(f.Name);
  UsageError("unknown field '" + name + "' for --set; known fields: " + known);
}

// ---- Signals: Ctrl-C and SIGTERM stop the run cleanly ----

// Read by the run's workers too: an atomic that is free of locks is safe in a handler.
std::atomic<int> gSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnStopSignal(int sig) { gSignal = sig; }
// Breaks off a worker's system call once the run is stopping.
void OnWakeSignal(int) {}

void InstallStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // A second signal ends the program at once.
  sa.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  struct sigaction wake {};
  wake.sa_handler = OnWakeSignal;
  sigemptyset(&wake.sa_mask);
  sigaction(SIGUSR1, &wake, nullptr);
  // A file too large for the process's limit is a failed write, not the end of the program.
  signal(SIGXFSZ, SIG_IGN);
}

// The window, as a terminal: messages and the per-file report on stderr, the overwrite
// question asked on the terminal when there is one.
class TTerminalWindow : public IBatchWindow {
 public:
  TTerminalWindow(std::string savePath, int saveType, bool quiet)
      : savePath_(std::move(savePath)), saveType_(saveType), quiet_(quiet), interactive_(isatty(STDIN_FILENO)) {
    // Answers are read a byte at a time, so that waiting for the next one can watch the
    // terminal itself (nothing typed ahead sits unseen in a buffer).
    if (interactive_) std::setvbuf(stdin, nullptr, _IONBF, 0);
  }

  int Ask(const TMessageBox& box) override {
    if (forAll_) return forAll_;
    if (!interactive_) {
      answeredForUser_ = true;
      return mrNo;  // like Escape: nothing is overwritten unseen
    }
    for (;;) {
      std::fprintf(stderr, "%s already exists. Overwrite it? [y]es, [n]o, all, none: ", box.Subject.c_str());
      std::fflush(stderr);
      // Waits for a line or a stop signal: a signal that came just before the read began
      // would not break the read off. (After the end of input there is nothing to wait for.)
      while (!gSignal && std::cin.good()) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, 100) != 0) break;
      }
      std::string line;
      const bool answered = !gSignal && static_cast<bool>(std::getline(std::cin, line));
      // Ctrl-C or SIGTERM breaks off the read: no answer, the run stops without this file.
      if (gSignal) {
        std::fputc('\n', stderr);
        return mrCancel;
      }
      if (!answered) {
        std::fputc('\n', stderr);
        return mrNo;
      }
      const std::string a = Lower(Trim(line));
      if (a == "y" || a == "yes") return mrOk;
      if (a == "n" || a == "no" || a.empty()) return mrNo;
      if (a == "all") return forAll_ = mrOk;
      if (a == "none") return forAll_ = mrNo;
      std::fprintf(stderr, "Please answer y, yes, n, no, all or none.\n");
    }
  }
  void Warn(const TMessageBox& box) override { std::fprintf(stderr, "%s: %s\n", kProgram, box.Text.c_str()); }
  void ShowError(const std::string& text) override { std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str()); }
  bool ShowOptions() override { return true; }
  std::string SavePath() override { return savePath_; }
  int SaveType() override { return saveType_; }
  void GaugeMax(int) override {}
  void GaugeMin(int) override {}
  void GaugeValue(int) override {}
  void GaugeVisible(bool) override {}
  void ProcessEvents() override {}
  void SetCursor(TPvCursor) override {}

  void FileFinished(const TBatchFileResult& r) override {
    bool asked = answeredForUser_;
    answeredForUser_ = false;
    if (quiet_) return;
    std::string line = "[" + std::to_string(r.Index + 1) + "/" + std::to_string(r.Count) + "] " + r.Source;
    switch (r.Status) {
      case fsConverted:
        line += " -> " + r.Output;
        if (r.Renamed) line += asked ? " (the output existed; no terminal to ask, renamed)" : " (the output existed, renamed)";
        else if (r.Existed) line += " (overwritten)";
        if (r.Truncated) line += " (converted, source truncated)";
        break;
      case fsLoadFailed:
        line += ": cannot be read: " + r.Reason + "; not converted";
        break;
      case fsSaveFailed:
        line += ": cannot be written as " + r.Output + ": " + r.Reason;
        break;
      case fsError:
        line += ": " + r.Error;
        break;
      case fsSkipped:
        line += ": skipped, " + r.Output + " exists";
        break;
      case fsStopped:
        line += ": stopped, nothing written";
        break;
      case fsNotReached:
        break;
    }
    if (!r.Note.empty()) line += " (" + r.Note + ")";
    std::fprintf(stderr, "%s\n", line.c_str());
  }

 private:
  std::string savePath_;
  int saveType_;
  bool quiet_;
  bool interactive_;
  bool answeredForUser_ = false;
  int forAll_ = 0;  // the answer "all" or "none" gave for the rest of the run
};
}  // namespace

int main(int argc, char** argv) {
  PvInstallLzwCoders();

  std::string target, output;
  int saveType = stAsk;
  bool recursive = false, quiet = false;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  int jobs = online > 0 ? static_cast<int>(std::min<long>(online, 256)) : 1;
  std::vector<std::function<void(TIOParams&)>> settings;
  bool autoOrient = false;
  enum { optHelp = 256, optVersion, optSet, optSkipExisting, optAutoOrient };
  static const option longOptions[] = {
      {"target", required_argument, nullptr, 't'},  {"output", required_argument, nullptr, 'o'},
      {"existing", required_argument, nullptr, 'e'}, {"recursive", no_argument, nullptr, 'r'},
      {"quiet", no_argument, nullptr, 'q'},          {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},        {"set", required_argument, nullptr, optSet},
      {"skip-existing", no_argument, nullptr, optSkipExisting}, {"jobs", required_argument, nullptr, 'j'},
      {"auto-orient", no_argument, nullptr, optAutoOrient}, {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":t:o:e:j:rqhV", longOptions, nullptr)) != -1) {
    switch (c) {
      case 't': target = optarg; break;
      case 'o': output = optarg; break;
      case 'e': {
        std::string e = Lower(optarg);
        if (e == "ask") saveType = stAsk;
        else if (e == "rename") saveType = stRename;
        else if (e == "overwrite") saveType = stOverwrite;
        else if (e == "skip") saveType = stSkip;
        else UsageError("invalid rule '" + std::string(optarg) + "' for -e: use ask, rename, overwrite or skip");
        break;
      }
      case optSkipExisting: saveType = stSkip; break;
      case 'j': {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(optarg, &end, 10);
        if (!*optarg || *end || errno || v < 1 || v > 256)
          UsageError("invalid number of jobs '" + std::string(optarg) + "' for -j: use 1 to 256");
        jobs = static_cast<int>(v);
        break;
      }
      case optAutoOrient: autoOrient = true; break;
      case optSet: settings.push_back(ParseSetting(optarg)); break;
      case 'r': recursive = true; break;
      case 'q': quiet = true; break;
      case 'h': PrintHelp(); return 0;
      case 'V': PrintVersion(); return 0;
      case ':': UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
      default: UsageError(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  if (target.empty()) UsageError("no target extension (-t)");
  if (output.empty()) UsageError("no output folder (-o)");
  if (optind >= argc) UsageError("no file or folder to convert");

  std::string ext = Lower(target);
  if (ext[0] != '.') ext = "." + ext;
  const std::vector<std::string> targets = Targets();
  if (std::find(targets.begin(), targets.end(), ext) == targets.end())
    UsageError("unknown target '" + target + "'; valid targets: " + WritableTargetList());
  if (ReadOnly(ext)) UsageError("'" + ext + "' is read only: files of that format can be read, not written");

  std::error_code ec;
  if (!std::filesystem::is_directory(output, ec)) {
    if (std::filesystem::exists(output, ec)) {
      std::fprintf(stderr, "%s: '%s' exists and is not a folder\n", kProgram, output.c_str());
      return 1;
    }
    if (!std::filesystem::create_directories(output, ec) && ec) {
      std::fprintf(stderr, "%s: cannot create the folder '%s': %s\n", kProgram, output.c_str(), ec.message().c_str());
      return 1;
    }
  }

  TTerminalWindow window(output, saveType, quiet);
  TImageView view;
  TBatchConverter conv(window, view.IO());
  conv.PreviewOnAdd = false;
  conv.Workers = jobs;
  // Read before every file (a carried setting): JPEG and TIFF pictures come out upright.
  view.IO().Params.TiffApplyOrientation = autoOrient;
  if (!settings.empty())
    conv.UserSettings = [&settings](TIOParams& p) {
      for (const auto& apply : settings) apply(p);
    };
  // A stop signal ends the run: the reader or writer at work stops at its next row, the
  // file in progress is not written, and no file after it is started.
  InstallStopSignals();
  view.IO().OnProgress = [&](void*, int) {
    if (gSignal) {
      conv.RequestStop();
      view.IO().Aborted = true;
    }
  };
  try {
    for (int i = optind; i < argc && !gSignal; ++i) {
      struct stat st;
      if (stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode)) conv.AddFolder(argv[i], recursive);
      else conv.AddFile(argv[i]);
    }
    TBatchSummary s;
    conv.StopCheck = [] { return gSignal != 0; };
    conv.InterruptWorker = [](pthread_t t) { pthread_kill(t, SIGUSR1); };
    if (!gSignal) s = conv.Start(ext);
    if (gSignal) {
      const int done = s.Converted;
      std::fprintf(stderr, "%s: stopped by %s; %d of %d %s converted, the file in progress was not written.\n",
                   kProgram, gSignal == SIGINT ? "Ctrl-C" : "SIGTERM", done, s.Total, s.Total == 1 ? "file" : "files");
      return 128 + gSignal;
    }
    if (s.Status != bsDone && s.Status != bsStopped) return 1;
    if (!quiet) {
      std::string line = "Converted " + std::to_string(s.Converted) + " of " + std::to_string(s.Total) +
                         (s.Total == 1 ? " file" : " files") + " into " + output;
      const int notReached = static_cast<int>(std::count_if(s.Files.begin(), s.Files.end(),
                                 [](const TBatchFileResult& r) { return r.Status == fsNotReached; }));
      if (s.Truncated) line += " (" + std::to_string(s.Truncated) + " from truncated sources)";
      if (s.Failed) line += "; " + std::to_string(s.Failed) + " failed";
      if (s.Skipped) line += "; " + std::to_string(s.Skipped) + " skipped, their outputs exist";
      if (notReached) line += "; the run stopped, " + std::to_string(notReached) + " not converted";
      std::fprintf(stderr, "%s.\n", line.c_str());
    }
    return s.Status == bsDone && s.Failed == 0 && s.Converted + s.Skipped == s.Total ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 1;
  }
}
