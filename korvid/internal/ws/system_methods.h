#pragma once
// What a client learns of the machine: project folders to pick from, a new folder, the Claude
// skills installed.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace korvid::ws {

inline constexpr size_t kMaxSkillFileBytes = 1u << 20;

// From this many folders on, the repository lookups are shared among a few threads.
inline constexpr size_t kParallelGitProbeFrom = 512;

struct dirEntry {
  std::string path;
  std::string display;
  bool hasGit = false;
};

// The suggested folders. Each is one of a few roots plus a name, so a long list costs no string
// per folder until it is written out.
class dirListing {
 public:
  struct root {
    std::string path;
    std::string display;  // "~/" or "~/Documents/": a folder's display is this and its name
    std::vector<std::string> names;
  };
  struct item {
    uint32_t root = 0;
    uint32_t name = 0;
    bool hasGit = false;
  };

  std::vector<root> roots;
  std::vector<item> items;  // in answer order

  size_t size() const { return items.size(); }
  std::string_view name(const item& it) const { return roots[it.root].names[it.name]; }
  // The folder's full path into `out`, replacing what it held.
  void path(const item& it, std::string& out) const;
  dirEntry entry(size_t i) const;
};

// Folders directly under the home directory and its usual project roots, repositories first.
dirListing suggestDirs(const std::string& home, size_t parallelFrom = kParallelGitProbeFrom);

struct mkdirOutcome {
  bool existed = false;
};
// One level, never the missing parents; an entry already at `path` counts as existing.
common::Result<mkdirOutcome> makeOneDir(const std::string& path);

struct skillEntry {
  std::string name;
  std::string description;
};
// The skill folders of `home` (when known) and then of every home under `homeRoot`; the first
// home holding a name provides it.
std::vector<skillEntry> listSkills(const std::string& home, const std::string& homeRoot, uid_t us = ::geteuid());
// The first line of a skill file that is neither blank, a heading nor a "---" fence.
std::string skillDescription(std::string_view text);

}  // namespace korvid::ws
