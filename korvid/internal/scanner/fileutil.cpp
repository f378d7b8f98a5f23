/*
 * Reads files that other programs wrote and lists directories for the session lookups and the
 * /proc scan. Each session-file call first builds its rules from the path: a size limit and, for a
 * path inside another user's home, that home's owner. The common::fs call then checks or opens the
 * file under those rules. The directory listing and the small stat helpers apply no such rules. No
 * function here keeps state between calls, so their order is free.
 */
#include "korvid/internal/scanner/fileutil.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "common/fsutil.h"
#include "korvid/internal/scanner/env.h"

namespace korvid::scanner {

namespace {

// The owner of the user home that `path` lies in, when it is another user's.
std::optional<uid_t> foreignHomeOwner(const std::string& path) {
  const std::string root = common::fs::Clean(CurrentEnvironment()->homeRoot);
  const std::string p = common::fs::Clean(path);
  // The path must go past "<root>/", so with root "/home" neither "/home" nor "/home2/x" counts as
  // lying in a home.
  if (root == "/" || p.size() <= root.size() + 1 || p.compare(0, root.size(), root) != 0 || p[root.size()] != '/') {
    return std::nullopt;
  }
  // Cut after the first element below the root: "/home/u1/a/b" gives "/home/u1". Without a further
  // slash the whole path is the home.
  const std::string home = p.substr(0, p.find('/', root.size() + 1));
  const std::string own = HomeDir();
  if (!own.empty() && common::fs::Clean(own) == home) return std::nullopt;
  struct stat st;
  // A home we cannot look at has no owner whose files we would take; ours still count.
  if (stat(home.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

}  // namespace

common::fs::ForeignFileRules sessionFileRules(const std::string& path, size_t maxBytes) {
  return {maxBytes, foreignHomeOwner(path)};
}

common::Error checkSessionFile(const std::string& path) {
  return common::fs::CheckForeignFile(path, sessionFileRules(path));
}

common::Result<common::fs::OpenedFile> openSessionFile(const std::string& path) {
  return common::fs::OpenForeignFile(path, sessionFileRules(path));
}

common::Result<std::string> readSessionJSON(const std::string& path) {
  return common::fs::ReadForeignFile(path, sessionFileRules(path, kSessionJSONMaxBytes));
}

common::Result<std::string> readSessionTail(const std::string& path, size_t n) {
  auto f = openSessionFile(path);
  if (!f.ok()) return f.error();
  return common::fs::ReadTail(*f, n, path);
}

std::optional<std::vector<DirEntry>> readDirSorted(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return std::nullopt;
  std::vector<DirEntry> out;
  while (dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir;
    // Some file systems leave d_type unset. lstat keeps the answer the same as DT_DIR would give:
    // a link to a directory is not a directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    } else {
      isDir = e->d_type == DT_DIR;
    }
    out.push_back({std::move(name), isDir});
  }
  // Byte order, not numeric: "10" comes before "9".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

common::SysTime modTime(const struct stat& st) {
  return common::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace korvid::scanner
