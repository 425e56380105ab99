// Replays files through a reader without libFuzzer, so the seeds and the regression
// fixtures run under the sanitizers in every test run:
//   pv_fuzz_replay FORMAT PATH...   (a PATH may be a folder: its files, recursively)
//   pv_fuzz_replay --list           the fuzz targets, one "NAME CORPUS-FOLDER" a line
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_loaders.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const TPvFuzzTarget& t : PvFuzzTargets()) std::printf("%s %s\n", t.Name.c_str(), t.CorpusFolder.c_str());
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: pv_fuzz_replay FORMAT PATH...\n");
    return 2;
  }
  std::string fmt = argv[1];
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) {
    fs::path p = argv[i];
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (auto& e : fs::recursive_directory_iterator(p, ec))
        if (e.is_regular_file() && e.path().parent_path().filename() != "ref") files.push_back(e.path());
    } else if (fs::is_regular_file(p, ec)) {
      files.push_back(p);
    }
  }
  int slow = 0;
  size_t ran = 0;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto t0 = std::chrono::steady_clock::now();
    if (!PvFuzzOne(fmt, data.data(), data.size())) {
      std::printf("%s: reader not built, nothing replayed\n", fmt.c_str());
      return 0;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s > 2.0) {
      std::printf("slow: %s took %.1f s\n", f.c_str(), s);
      ++slow;
    }
    ++ran;
  }
  std::printf("%s: replayed %zu files without a crash%s\n", fmt.c_str(), ran,
              slow ? ", some slow (listed above)" : "");
  return 0;
}
