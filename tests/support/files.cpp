/*
 * Temporary folders and raw file bytes for tests: TTempDir makes a unique folder with mkdtemp and
 * removes it with all its contents when destroyed, and the free functions write, read and list
 * files.
 */
#include "tests/support/files.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

TTempDir::TTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "pvtestXXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the real folder name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder");
  path_ = tmpl;
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

void WriteFileBytes(const std::string& path, const TBytes& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

TBytes ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A missing or unreadable file gives an empty vector, not an error.
  return TBytes(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
