#pragma once
// Small file-system reads shared by the lookups and the matcher.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "common/timefmt.h"

namespace korvid::scanner {

// ~/.claude/sessions/<pid>.json and OpenCode's storage files are small JSON; a bigger one is
// not what we look for.
constexpr size_t kSessionJSONMaxBytes = 4 << 20;

// What a session file, transcript or database that another tool wrote must be before it is
// read. Under another user's home (<homeRoot>/<name>/, not our own home) only that user's or our
// own files count, and none that group or others may write.
common::fs::ForeignFileRules sessionFileRules(const std::string& path, size_t maxBytes = 0);
// common::fs::CheckForeignFile with those rules: for a database that SQLite opens itself.
common::Error checkSessionFile(const std::string& path);
// common::fs::OpenForeignFile with those rules.
common::Result<common::fs::OpenedFile> openSessionFile(const std::string& path);
// The whole of a small JSON file (at most kSessionJSONMaxBytes) under those rules.
common::Result<std::string> readSessionJSON(const std::string& path);
// At most the last n bytes of such a file.
common::Result<std::string> readSessionTail(const std::string& path, size_t n);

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

}  // namespace korvid::scanner
