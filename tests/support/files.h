// Temporary folders and small files for tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

using TBytes = std::vector<uint8_t>;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes bytes to path, creating the folders on the way.
void WriteFileBytes(const std::string& path, const TBytes& bytes);
TBytes ReadFileBytes(const std::string& path);
// Names in a folder (not recursive), sorted; empty when it does not exist.
std::vector<std::string> FolderEntries(const std::string& folder);
