// Collecting the images of a folder, and what the run asks the file system about a path.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The folder with one trailing "/" (added only when missing; an empty folder stays empty).
std::string WithSeparator(const std::string& folder);

// True when anything at all is at path, a dangling link included.
bool EntryExists(const std::string& path);

// The size of the regular file at path (links followed); 0 for anything else.
int64_t FileSize(const std::string& path);

// Name order: letters compared without case (as upper case), then byte by byte.
bool FileNameLess(const std::string& a, const std::string& b);

// Lists the images of a folder in name order, as full names (folder + "/" + entry name).
// Skipped: hidden entries (names starting with a dot), anything that is not a regular file
// (a link to a regular file counts as one), and names whose extension the format registry
// does not know. processEvents runs after every entry, collected or not. With recursive,
// subfolders (not hidden, not links) are scanned too, depth first, each at its place in the
// name order. A folder that cannot be read yields nothing.
std::vector<std::string> ScanFolder(const std::string& folder, const std::function<void()>& processEvents,
                                    bool recursive = false);
