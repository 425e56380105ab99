/*
 * Answers path questions for the run (trailing separator, existence, regular-file size) and
 * collects a folder's image files. FileNameLess orders each folder's entries before they are
 * examined, so recursion into subfolders follows the same name order.
 */
#include "app/core/folderscan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "imageio/registry.h"

std::string WithSeparator(const std::string& folder) {
  if (folder.empty() || folder.back() == '/') return folder;
  return folder + '/';
}

// lstat does not follow a link, so a link whose target is gone still counts as present.
bool EntryExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}

// "a.png" before "B.png" because 'A' < 'B'; "img" before "img2" as a shorter equal prefix; "A" and
// "a" compare equal here and then fall to byte order, so "A" (65) comes before "a" (97).
bool FileNameLess(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ca = std::toupper(static_cast<unsigned char>(a[i]));
    int cb = std::toupper(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

namespace {
void ScanInto(const std::string& folder, const std::function<void()>& processEvents, bool recursive,
              std::vector<std::string>& found) {
  const std::string base = WithSeparator(folder);
  std::vector<std::string> names;
  // A folder that opendir refuses leaves names empty, so nothing is added for it.
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end(), FileNameLess);
  for (const std::string& name : names) {
    if (!name.empty() && name[0] != '.') {
      const std::string full = base + name;
      struct stat st;
      // stat follows links, so a link to a regular file is collected as a file.
      if (stat(full.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
          if (IsKnownFormat(name)) found.push_back(full);
        } else if (recursive && S_ISDIR(st.st_mode)) {
          struct stat lst;
          // Links to folders are not followed: they could lead back up the tree.
          if (lstat(full.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode))
            ScanInto(full, processEvents, recursive, found);
        }
      }
    }
    // Runs for every name, including skipped and dot entries.
    if (processEvents) processEvents();
  }
}
}  // namespace

std::vector<std::string> ScanFolder(const std::string& folder, const std::function<void()>& processEvents,
                                    bool recursive) {
  std::vector<std::string> found;
  ScanInto(folder, processEvents, recursive, found);
  return found;
}
