#pragma once
// Small file-system reads shared by the lookups and the matcher.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "common/timefmt.h"

namespace korvid::scanner {

struct DirEntry {
  std::string name;
  bool isDir = false;  // the entry itself, symlinks not followed
};
// The entries of dir in name order (no "." or ".."); none when it cannot be listed.
std::optional<std::vector<DirEntry>> readDirSorted(const std::string& dir);

common::SysTime modTime(const struct stat& st);
bool fileExists(const std::string& path);
bool endsWith(const std::string& s, const std::string& suffix);
// Lexical clean: drops "." elements, resolves "..", collapses "/".
std::string cleanPath(const std::string& path);

}  // namespace korvid::scanner
