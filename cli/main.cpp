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
#include <cstring>
#include <climits>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/core/batch.h"
#include "app/core/picturesteps.h"
#include "app/core/texts.h"
#include "cli/report.h"
#include "imageio/imageio.h"
#include "imageio/imageview.h"
#include "imageio/formatrecord.h"

#include "formats/formats.h"

namespace {
const char* kProgram = "pictavert-cli";

// The targets of the formats' records: every extension a writer of this program writes.
std::vector<std::string> Targets() {
  std::vector<std::string> t;
  for (const TPvTarget& target : PvTargets()) t.push_back(target.Extension);
  return t;
}

std::string WritableTargetList() {
  std::string s;
  for (const std::string& t : Targets()) s += (s.empty() ? "" : " ") + t.substr(1);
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

// The targets whose writers record the orientation, as the help names them.
std::string OrientationTargets() {
  std::string s;
  for (const TPvTarget& t : PvTargets())
    if (t.Kind->Flags & fkCarriesOrientation) s += (s.empty() ? "" : " ") + t.Extension.substr(1);
  return s;
}

void PrintHelp() {
  std::printf(
      "Usage: %s -t EXT -o DIR [-e ask|rename|overwrite|skip] [--set FIELD=VALUE]... [-j N] [-r] [-q]\n"
      "         [--auto-orient | --keep-orientation] [--all-images] [--colour keep|srgb]\n"
      "         [--resize GEOMETRY] [--filter NAME] [--rotate 90|180|270] [--flip h|v]\n"
      "         [--files-from FILE [--null]] [--report FILE] [--shard K/N] PATH...\n"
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
      "      --auto-orient     turn every picture stored turned (an EXIF or TIFF\n"
      "                          orientation tag) upright and record orientation 1, for\n"
      "                          every target. Without it only targets that cannot record\n"
      "                          an orientation get their pictures turned upright; the\n"
      "                          ones that can (%s) keep the stored pixels\n"
      "                          and the tag\n"
      "      --keep-orientation\n"
      "                        never turn: the pixels stay as stored, and the orientation\n"
      "                          tag travels with them where the target holds one\n"
      "      --all-images      a file of several images (pages, frames, icon entries)\n"
      "                          converted to a format of one image a file: write\n"
      "                          every image, as NAME-0.EXT, NAME-1.EXT, ... (one file\n"
      "                          converted at a time); without it the image the index\n"
      "                          settings choose is written. GIF, TIFF, icon and WebP\n"
      "                          targets always take every image\n"
      "      --colour=MODE     a picture's colour profile: keep (the default) writes it\n"
      "                          into targets that hold one and converts the pixels to\n"
      "                          sRGB for the others (BMP, GIF, PCX, Targa, PNM, icons,\n"
      "                          WBMP), so they look the same; srgb converts every\n"
      "                          picture with a profile other than sRGB to sRGB and\n"
      "                          writes no profile\n"
      "      --resize=GEOMETRY scale each picture: N%% (both sides), WxH (to fit inside,\n"
      "                          aspect kept), Wx or xH (one side given), WxH^ (to cover\n"
      "                          WxH, aspect kept), WxH! (exactly WxH); a trailing > only\n"
      "                          shrinks, < only enlarges. The sizes are ImageMagick's;\n"
      "                          the geometry applies to the picture as saved (after\n"
      "                          the orientation rule and --rotate)\n"
      "      --filter=NAME     the resize filter: lanczos (default, sharpest), bicubic,\n"
      "                          bilinear (faster), box (pixel art, mean of the pixels)\n"
      "      --rotate=DEGREES  turn each picture 90, 180 or 270 degrees clockwise, after\n"
      "                          the orientation rule\n"
      "      --flip=h|v        mirror each picture left-right (h) or top-bottom (v),\n"
      "                          after turning\n"
      "  -r, --recursive       scan the subfolders of folder PATHs too\n"
      "      --files-from=FILE the files to convert, one path a line, after the PATHs\n"
      "                          (\"-\": standard input; folders are not scanned); a\n"
      "                          listed file that is missing fails alone and the run\n"
      "                          goes on\n"
      "      --null            the list's paths end with NUL bytes, not newlines (as\n"
      "                          find -print0 writes them)\n"
      "      --report=FILE     append one JSON object per file to FILE, in list order,\n"
      "                          each line written as its file finishes (\"-\": standard\n"
      "                          output): index, source, output, outcome (converted,\n"
      "                          truncated, skipped, failed), reason, bytes_read,\n"
      "                          bytes_written, milliseconds\n"
      "      --shard=K/N       convert only the files whose position in the list,\n"
      "                          counted from 0, divided by N leaves K-1: N runs with\n"
      "                          K = 1..N convert each file once; every file starts\n"
      "                          from the run's settings, so the union of the N runs\n"
      "                          is byte for byte the --shard 1/1 run\n"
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
      kProgram, WrappedTargetList().c_str(), SettingsHelp().c_str(), OrientationTargets().c_str());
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

// ---- --set FIELD=VALUE: the formats' settings ----

// The settings of the formats' records, each with its values, default and help line.
std::string SettingsHelp() {
  std::string out;
  for (const TFormatSetting* f : PvSettings()) {
    std::string line = std::string("                          ") + f->Name;
    line.resize(std::max<size_t>(line.size() + 1, 46), ' ');
    out += line + f->ValuesText() + " (" + f->DefaultText() + ")\n";
    out += std::string("                            ") + f->Help + "\n";
  }
  return out;
}

// Parses "FIELD=VALUE"; a usage error when the field or the value is not known.
std::function<void(TIOParams&)> ParseSetting(const std::string& arg) {
  const size_t eq = arg.find('=');
  const std::string name = Trim(arg.substr(0, eq));
  if (eq == std::string::npos) UsageError("--set needs FIELD=VALUE, got '" + arg + "'");
  const std::string value = Trim(arg.substr(eq + 1));
  if (const TFormatSetting* f = PvFindSetting(name)) {
    double v = 0;
    if (!f->Parse(value, v)) UsageError("invalid value '" + value + "' for " + f->Name + ": use " + f->ValuesText());
    return [f, v](TIOParams& p) { f->StoreIn(p, v); };
  }
  std::string known;
  for (const TFormatSetting* f : PvSettings()) known += (known.empty() ? "" : ", ") + std::string(f->Name);
  UsageError("unknown field '" + name + "' for --set; known fields: " + known);
}

// ---- Lists and shards for runs split over many machines ----

// "K/N" with 1 <= K <= N; a usage error otherwise.
void ParseShard(const std::string& arg, long& k, long& n) {
  const size_t slash = arg.find('/');
  auto number = [](const std::string& t, long& v) {
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    v = std::strtol(t.c_str(), nullptr, 10);
    return true;
  };
  if (slash == std::string::npos || !number(arg.substr(0, slash), k) || !number(arg.substr(slash + 1), n) || n < 1 ||
      k < 1 || k > n)
    UsageError("invalid shard '" + arg + "' for --shard: use K/N with 1 <= K <= N (1/4 to 4/4 for four parts)");
}

// The paths of a list file ("-": standard input), one a line or ending with NUL bytes.
// Empty entries name no file and are left out. A usage error when the list cannot be read.
std::vector<std::string> ReadList(const std::string& name, bool nul) {
  FILE* f = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
  if (!f) UsageError("cannot read the list '" + name + "': " + std::strerror(errno));
  std::vector<std::string> paths;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  while ((len = getdelim(&line, &cap, nul ? '\0' : '\n', f)) > 0) {
    std::string path(line, static_cast<size_t>(len));
    if (path.back() == (nul ? '\0' : '\n')) path.pop_back();
    if (!path.empty()) paths.push_back(std::move(path));
  }
  const bool failed = std::ferror(f);
  std::free(line);
  if (f != stdin) std::fclose(f);
  if (failed) UsageError("cannot read the list '" + name + "': " + std::strerror(errno));
  return paths;
}

// One run names the files that give one output name in list order; split over shards,
// which of them gets the name depends on which shard writes first. Says so for the pairs
// this shard has a part in.
void WarnOfNameClashes(const std::vector<std::string>& all, const std::string& ext, long k, long n) {
  const size_t shard = static_cast<size_t>(k - 1), parts = static_cast<size_t>(n);
  std::unordered_map<std::string, size_t> first;
  first.reserve(all.size());
  size_t clashes = 0;
  for (size_t p = 0; p < all.size(); ++p) {
    const auto [it, added] = first.emplace(OutputName(all[p], ext), p);
    const size_t f = it->second;
    if (added || f % parts == p % parts || (f % parts != shard && p % parts != shard)) continue;
    if (++clashes <= 5)
      std::fprintf(stderr,
                   "%s: files %zu and %zu of the list (counted from 0) are both written as %s and fall in "
                   "different shards: which one gets the name depends on which shard writes first\n",
                   kProgram, f, p, it->first.c_str());
  }
  if (clashes > 5) std::fprintf(stderr, "%s: %zu more files of this shard share their output name with a file of another shard\n", kProgram, clashes - 5);
}

// One line of the report for a finished file; false for a file that has nothing to report
// (stopped before anything was written).
bool ReportLine(const TBatchFileResult& r, TReportLine& line) {
  line.Source = r.Source;
  line.Output = r.Output;
  line.Reason.clear();
  switch (r.Status) {
    case fsConverted:
      line.Outcome = r.Truncated ? "truncated" : "converted";
      if (r.Truncated) line.Reason = "the source ended early; the rest of the picture is filled";
      break;
    case fsSkipped: line.Outcome = "skipped"; line.Reason = "the output exists"; break;
    case fsLoadFailed: line.Outcome = "failed"; line.Reason = "cannot be read: " + r.Reason; break;
    case fsSaveFailed: line.Outcome = "failed"; line.Reason = "cannot be written: " + r.Reason; break;
    case fsError: line.Outcome = "failed"; line.Reason = r.Error; break;
    case fsStopped:
    case fsNotReached: return false;
  }
  if (r.Status == fsLoadFailed || r.Status == fsError) line.Output.clear();
  line.BytesRead = r.BytesRead;
  // A worker writes a file before its name is decided: only a file put in place counts.
  line.BytesWritten = r.Status == fsConverted ? r.BytesWritten : 0;
  line.Milliseconds = r.Milliseconds;
  return true;
}

// ---- Signals: Ctrl-C and SIGTERM stop the run cleanly ----

// Set once by the first stop signal; read by the run's workers too.
std::atomic<int> gSignal{0};

// Breaks off a worker's system call once the run is stopping.
void OnWakeSignal(int) {}

// Ctrl-C and SIGTERM are taken by a thread of their own that waits for them: they are
// blocked in every other thread (the workers and codec threads inherit the mask), so none
// lands in the middle of a codec. The first asks the run to stop; a second ends the program
// at once, by the signal's own default action.
void InstallStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::thread([stop] {
    for (;;) {
      int sig = 0;
      if (sigwait(&stop, &sig) != 0) continue;
      if (gSignal.exchange(sig) != 0) {
        signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
        raise(sig);
      }
    }
  }).detach();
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
  // interactive: the overwrite question can be asked on standard input.
  TTerminalWindow(std::string savePath, int saveType, bool quiet, bool interactive)
      : savePath_(std::move(savePath)), saveType_(saveType), quiet_(quiet), interactive_(interactive) {
    // Answers are read a byte at a time, so that waiting for the next one can watch the
    // terminal itself (nothing typed ahead sits unseen in a buffer).
    if (interactive_) std::setvbuf(stdin, nullptr, _IONBF, 0);
  }

  int Ask(const TMessageBox& box) override {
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
      // The run keeps these for its later files.
      if (a == "all") return mrYesToAll;
      if (a == "none") return mrNoToAll;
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

  // The report, with the position in the whole list of each file of the run.
  void SetReport(TRunReport* report, std::vector<int64_t> positions) {
    report_ = report;
    positions_ = std::move(positions);
  }
  bool ReportFailed() const { return reportFailed_; }

  void FileFinished(const TBatchFileResult& r) override {
    bool asked = answeredForUser_;
    answeredForUser_ = false;
    if (report_) Report(r);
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
  void Report(const TBatchFileResult& r) {
    TReportLine line;
    if (r.Index < 0 || static_cast<size_t>(r.Index) >= positions_.size() || !ReportLine(r, line)) return;
    line.Index = positions_[static_cast<size_t>(r.Index)];
    if (!report_->Add(line) && !reportFailed_) {
      reportFailed_ = true;
      std::fprintf(stderr, "%s: cannot write the report: %s\n", kProgram, std::strerror(errno));
    }
  }

  std::string savePath_;
  int saveType_;
  bool quiet_;
  bool interactive_;
  TRunReport* report_ = nullptr;
  std::vector<int64_t> positions_;  // index in the run -> position in the whole list
  bool reportFailed_ = false;
  bool answeredForUser_ = false;
};
}  // namespace

int main(int argc, char** argv) {
  PvInstallFormats();

  std::string target, output;
  int saveType = stAsk;
  bool recursive = false, quiet = false;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  int jobs = online > 0 ? static_cast<int>(std::min<long>(online, 256)) : 1;
  std::vector<std::function<void(TIOParams&)>> settings;
  bool autoOrient = false, keepOrientation = false, allImages = false;
  TColourMode colour = cmKeep;
  TPictureOptions picture;
  std::string filesFrom, reportPath;
  bool nul = false, sharded = false;
  long shardK = 1, shardN = 1;
  enum { optHelp = 256, optVersion, optSet, optSkipExisting, optAutoOrient, optKeepOrientation, optFilesFrom, optNull,
         optReport, optShard,
         optResize, optFilter, optRotate, optFlip, optAllImages, optColour };
  static const option longOptions[] = {
      {"target", required_argument, nullptr, 't'},  {"output", required_argument, nullptr, 'o'},
      {"existing", required_argument, nullptr, 'e'}, {"recursive", no_argument, nullptr, 'r'},
      {"quiet", no_argument, nullptr, 'q'},          {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},        {"set", required_argument, nullptr, optSet},
      {"skip-existing", no_argument, nullptr, optSkipExisting}, {"jobs", required_argument, nullptr, 'j'},
      {"auto-orient", no_argument, nullptr, optAutoOrient},
      {"keep-orientation", no_argument, nullptr, optKeepOrientation}, {"files-from", required_argument, nullptr, optFilesFrom},
      {"null", no_argument, nullptr, optNull},       {"report", required_argument, nullptr, optReport},
      {"shard", required_argument, nullptr, optShard}, {"resize", required_argument, nullptr, optResize},
      {"filter", required_argument, nullptr, optFilter},     {"rotate", required_argument, nullptr, optRotate},
      {"flip", required_argument, nullptr, optFlip},         {"all-images", no_argument, nullptr, optAllImages},
      {"colour", required_argument, nullptr, optColour},
      {nullptr, 0, nullptr, 0}};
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
      case optKeepOrientation: keepOrientation = true; break;
      case optAllImages: allImages = true; break;
      case optColour:
        if (!ParseColourMode(Lower(optarg), colour))
          UsageError("invalid mode '" + std::string(optarg) + "' for --colour: use keep or srgb");
        break;
      case optResize: {
        TResizeGeometry g;
        std::string why;
        if (!ParseResizeGeometry(optarg, g, why)) UsageError("invalid size for --resize: " + why);
        picture.Resize = optarg;
        break;
      }
      case optFilter:
        if (!ParseFilterName(Lower(optarg), picture.Filter))
          UsageError("invalid filter '" + std::string(optarg) + "' for --filter: use lanczos, bicubic, bilinear or box");
        break;
      case optRotate:
        if (!ParseRotation(optarg, picture.Rotate) || picture.Rotate == 0)
          UsageError("invalid turn '" + std::string(optarg) + "' for --rotate: use 90, 180 or 270 (degrees clockwise)");
        break;
      case optFlip:
        if (!ParseFlip(Lower(optarg), picture.Flip) || picture.Flip == pfNone)
          UsageError("invalid direction '" + std::string(optarg) + "' for --flip: use h (left-right) or v (top-bottom)");
        break;
      case optSet: settings.push_back(ParseSetting(optarg)); break;
      case optFilesFrom: filesFrom = optarg; break;
      case optNull: nul = true; break;
      case optReport: reportPath = optarg; break;
      case optShard:
        ParseShard(optarg, shardK, shardN);
        sharded = true;
        break;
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
  if (optind >= argc && filesFrom.empty()) UsageError("no file or folder to convert");
  if (nul && filesFrom.empty()) UsageError("--null needs a list (--files-from)");
  if (autoOrient && keepOrientation) UsageError("--auto-orient and --keep-orientation exclude each other");

  std::string ext = Lower(target);
  if (ext[0] != '.') ext = "." + ext;
  const std::vector<std::string> targets = Targets();
  if (std::find(targets.begin(), targets.end(), ext) == targets.end()) {
    const TFormatKind* kind = PvFindKind(ext);
    if (kind && !kind->Save && (kind->Load || kind->OwnFrame))
      UsageError("'" + ext + "' is read only: files of that format can be read, not written");
    UsageError("unknown target '" + target + "'; valid targets: " + WritableTargetList());
  }

  const std::vector<std::string> listed = filesFrom.empty() ? std::vector<std::string>() : ReadList(filesFrom, nul);
  TRunReport report;
  if (!reportPath.empty()) {
    std::string why;
    if (!report.Open(reportPath, why)) UsageError("cannot open the report '" + reportPath + "': " + why);
  }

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

  // With the list on standard input there is nobody to answer there.
  TTerminalWindow window(output, saveType, quiet, isatty(STDIN_FILENO) && filesFrom != "-");
  TImageView view;
  TBatchConverter conv(window, view.IO());
  conv.PreviewOnAdd = false;
  conv.Workers = jobs;
  // A long list run on many machines goes on past a file that cannot be opened, and a
  // file's output does not depend on the shard it falls in.
  conv.ErrorsEndRun = filesFrom.empty() && !sharded;
  conv.FreshStart = sharded;
  conv.Orientation = autoOrient ? orUpright : keepOrientation ? orKeep : orByTarget;
  conv.AllImages = allImages;
  conv.Steps = PictureSteps(picture);
  conv.Colour = colour;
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
    // The whole list first, then this shard's part of it: the PATHs (folders scanned), then
    // the listed files as they are, so a shard touches no file of another shard.
    TBatchConverter whole(window, view.IO());
    whole.PreviewOnAdd = false;
    for (int i = optind; i < argc && !gSignal; ++i) {
      struct stat st;
      if (stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode)) whole.AddFolder(argv[i], recursive);
      else whole.AddFile(argv[i]);
    }
    for (const std::string& path : listed) whole.AddFile(path);
    const std::vector<std::string>& all = whole.Files();
    if (shardN > 1) WarnOfNameClashes(all, ext, shardK, shardN);
    std::vector<int64_t> positions;
    for (size_t p = static_cast<size_t>(shardK - 1); p < all.size(); p += static_cast<size_t>(shardN)) {
      conv.AddFile(all[p]);
      positions.push_back(static_cast<int64_t>(p));
    }
    if (positions.empty() && !all.empty()) {
      if (!quiet)
        std::fprintf(stderr, "%s: shard %ld/%ld has no file: the list holds %zu.\n", kProgram, shardK, shardN,
                     all.size());
      return 0;
    }
    if (report.IsOpen()) window.SetReport(&report, std::move(positions));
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
    return s.Status == bsDone && s.Failed == 0 && s.Converted + s.Skipped == s.Total && !window.ReportFailed() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 1;
  }
}
