// pictavert-cli: the batch conversion run with a terminal in place of the window.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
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

void PrintHelp() {
  std::printf(
      "Usage: %s -t EXT -o DIR [-e ask|rename|overwrite] [-r] [-q] PATH...\n"
      "Convert image files into one folder, in the format the target extension names.\n"
      "\n"
      "  -t, --target=EXT      target extension, with or without the dot:\n"
      "                          %s\n"
      "  -o, --output=DIR      output folder, created when missing\n"
      "  -e, --existing=RULE   when an output file already exists: ask (the default),\n"
      "                          rename (write it as \"Rename_\" + name) or overwrite\n"
      "  -r, --recursive       scan the subfolders of folder PATHs too\n"
      "  -q, --quiet           print no line per file and no summary\n"
      "      --help            display this help and exit\n"
      "      --version         output version information and exit\n"
      "\n"
      "A PATH that is a folder adds the folder's images in name order (hidden files, and\n"
      "files whose extension is not an image format's, are left out); any other PATH is\n"
      "added as it is. Each file is saved as its name with the target extension.\n"
      "\"ask\" asks on the terminal; answer OK to overwrite, anything else writes the file\n"
      "under a \"Rename_\" name. Without a terminal it answers No: nothing is overwritten.\n"
      "\n"
      "Exit status: 0 when every file was converted, 1 when any failed, 2 on a usage error.\n",
      kProgram, WrappedTargetList().c_str());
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

// The window, as a terminal: messages and the per-file report on stderr, the overwrite
// question asked on the terminal when there is one.
class TTerminalWindow : public IBatchWindow {
 public:
  TTerminalWindow(std::string savePath, int saveType, bool quiet)
      : savePath_(std::move(savePath)), saveType_(saveType), quiet_(quiet), interactive_(isatty(STDIN_FILENO)) {}

  int Ask(const TMessageBox& box) override {
    if (!interactive_) {
      answeredForUser_ = true;
      return mrNo;  // like Escape: nothing is overwritten unseen
    }
    std::fprintf(stderr, "%s: %s [OK/No] ", box.Subject.c_str(), box.Text.c_str());
    std::fflush(stderr);
    std::string line;
    if (!std::getline(std::cin, line)) {
      std::fputc('\n', stderr);
      return mrNo;
    }
    return Lower(Trim(line)) == "ok" ? mrOk : mrNo;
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
        break;
      case fsLoadFailed:
        line += ": cannot be read, not converted";
        if (!r.Error.empty()) line += " (" + r.Error + ")";
        break;
      case fsSaveFailed:
        line += ": cannot be written as " + r.Output;
        break;
      case fsError:
        line += ": " + r.Error;
        break;
      case fsNotReached:
        break;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }

 private:
  std::string savePath_;
  int saveType_;
  bool quiet_;
  bool interactive_;
  bool answeredForUser_ = false;
};
}  // namespace

int main(int argc, char** argv) {
  PvInstallLzwCoders();

  std::string target, output;
  int saveType = stAsk;
  bool recursive = false, quiet = false;
  enum { optHelp = 256, optVersion };
  static const option longOptions[] = {
      {"target", required_argument, nullptr, 't'},  {"output", required_argument, nullptr, 'o'},
      {"existing", required_argument, nullptr, 'e'}, {"recursive", no_argument, nullptr, 'r'},
      {"quiet", no_argument, nullptr, 'q'},          {"help", no_argument, nullptr, optHelp},
      {"version", no_argument, nullptr, optVersion}, {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":t:o:e:rq", longOptions, nullptr)) != -1) {
    switch (c) {
      case 't': target = optarg; break;
      case 'o': output = optarg; break;
      case 'e': {
        std::string e = Lower(optarg);
        if (e == "ask") saveType = stAsk;
        else if (e == "rename") saveType = stRename;
        else if (e == "overwrite") saveType = stOverwrite;
        else UsageError("invalid rule '" + std::string(optarg) + "' for -e: use ask, rename or overwrite");
        break;
      }
      case 'r': recursive = true; break;
      case 'q': quiet = true; break;
      case optHelp: PrintHelp(); return 0;
      case optVersion: PrintVersion(); return 0;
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
  try {
    for (int i = optind; i < argc; ++i) {
      struct stat st;
      if (stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode)) conv.AddFolder(argv[i], recursive);
      else conv.AddFile(argv[i]);
    }
    TBatchSummary s = conv.Start(ext);
    if (s.Status != bsDone && s.Status != bsStopped) return 1;
    if (!quiet) {
      std::string line = "Converted " + std::to_string(s.Converted) + " of " + std::to_string(s.Total) +
                         (s.Total == 1 ? " file" : " files") + " into " + output;
      const int notReached = s.Total - static_cast<int>(std::count_if(s.Files.begin(), s.Files.end(),
                                 [](const TBatchFileResult& r) { return r.Status != fsNotReached; }));
      const int failed = s.Failed;
      if (failed) line += "; " + std::to_string(failed) + " failed";
      if (notReached) line += "; the run stopped, " + std::to_string(notReached) + " not converted";
      std::fprintf(stderr, "%s.\n", line.c_str());
    }
    return s.Status == bsDone && s.Converted == s.Total ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 1;
  }
}
