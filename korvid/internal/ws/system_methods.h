#pragma once
// What a client learns of the machine: project folders to pick from, a new folder, the Claude
// skills installed.
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace korvid::ws {

inline constexpr size_t kMaxSkillFileBytes = 1u << 20;

struct dirEntry {
  std::string path;
  std::string display;
  bool hasGit = false;
};
// Folders directly under the home directory and its usual project roots, repositories first.
std::vector<dirEntry> suggestDirs(const std::string& home);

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
std::vector<skillEntry> listSkills(const std::string& home, const std::string& homeRoot);
// The first line of a skill file that is neither blank, a heading nor a "---" fence.
std::string skillDescription(std::string_view text);

}  // namespace korvid::ws
