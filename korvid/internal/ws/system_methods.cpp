// system.info, system.suggest_dirs, system.mkdir and system.skills.
#include "korvid/internal/ws/system_methods.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "common/fsutil.h"
#include "korvid/internal/ws/launch.h"
#include "korvid/internal/ws/methods.h"

namespace korvid::ws {

namespace fs = common::fs;

namespace {

// The home directory first; a root that is missing is skipped.
constexpr const char* kSuggestRoots[] = {"",          "Documents", "Documents/project", "Repo",     "Projects",
                                         "workspace", "code",      "src",               "Downloads"};

constexpr std::string_view kNoHome = "cannot get home dir: $HOME is not defined";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

Outcome systemInfo(handler&, const RPCRequest& req) {
  std::string home = fs::HomeDir();
  if (home.empty()) return failOutcome(req, kServerError, std::string(kNoHome));
  json::Object result;
  result["homeDir"] = home;
  return okOutcome(req, std::move(result));
}

Outcome systemSuggestDirs(handler&, const RPCRequest& req) {
  std::string home = fs::HomeDir();
  if (home.empty()) return failOutcome(req, kServerError, std::string(kNoHome));
  json::Array dirs;
  for (const dirEntry& d : suggestDirs(home)) {
    json::Object o;
    o["path"] = d.path;
    o["display"] = d.display;
    o["hasGit"] = d.hasGit;
    o["isDirectory"] = true;
    dirs.push_back(std::move(o));
  }
  // Entries keep their record order; the outer keys are already in byte order.
  json::Object result;
  result["dirs"] = dirs.empty() ? json::Value(nullptr) : json::Value(std::move(dirs));
  result["homeDir"] = home;
  return okOutcome(req, std::move(result), nullptr, json::KeyOrder::AsInserted);
}

Outcome systemMkdir(handler&, const RPCRequest& req) {
  const json::Value* v = json::Get(req.params, "path");
  if (!v || !v->is_string() || v->as_string().empty()) return failOutcome(req, kInvalidParams, "path is required");
  auto made = makeOneDir(std::string(v->as_string()));
  if (!made.ok()) return failOutcome(req, kServerError, made.error().Message());
  json::Object result;
  result["ok"] = true;
  result[made->existed ? "existed" : "created"] = true;
  return okOutcome(req, std::move(result));
}

Outcome systemSkills(handler& h, const RPCRequest& req) {
  json::Array skills;
  for (const skillEntry& s : listSkills(fs::HomeDir(), h.server->homeRoot())) {
    json::Object o;
    o["name"] = s.name;
    o["description"] = s.description;
    o["command"] = "/" + s.name;
    skills.push_back(std::move(o));
  }
  json::Object result;
  result["skills"] = std::move(skills);
  return okOutcome(req, std::move(result), nullptr, json::KeyOrder::AsInserted);
}

}  // namespace

std::vector<dirEntry> suggestDirs(const std::string& home) {
  std::vector<dirEntry> out;
  std::set<std::string> seen;
  for (const char* rel : kSuggestRoots) {
    std::string root = *rel ? fs::Join(home, rel) : home;
    std::string displayRoot = *rel ? std::string("~/") + rel + "/" : std::string("~/");
    for (const std::string& name : subdirectoryNames(root)) {
      if (name.starts_with(".")) continue;
      std::string path = fs::Join(root, name);
      if (!seen.insert(path).second) continue;
      out.push_back({path, displayRoot + name, fs::IsDir(path + "/.git")});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const dirEntry& a, const dirEntry& b) {
    if (a.hasGit != b.hasGit) return a.hasGit;
    return a.display < b.display;
  });
  return out;
}

common::Result<mkdirOutcome> makeOneDir(const std::string& path) {
  std::string parent = fs::Dir(path);
  struct stat st{};
  if (::stat(parent.c_str(), &st) != 0) return common::Errorf("parent directory does not exist: {}", parent);
  if (!S_ISDIR(st.st_mode)) return common::Errorf("parent is not a directory: {}", parent);
  if (::mkdir(path.c_str(), 0755) == 0) return mkdirOutcome{};
  int err = errno;
  if (err == EEXIST) return mkdirOutcome{.existed = true};
  return common::Errorf("mkdir failed: {}", fs::PathError("mkdir", path, err).Message());
}

std::string skillDescription(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.starts_with("#") || line.starts_with("---")) continue;
    return std::string(line);
  }
  return "";
}

std::vector<skillEntry> listSkills(const std::string& home, const std::string& homeRoot) {
  std::vector<std::string> homes;
  if (!home.empty()) homes.push_back(home);
  for (std::string& h : otherHomes(homeRoot)) homes.push_back(std::move(h));
  std::vector<skillEntry> out;
  std::set<std::string> seen;
  for (const std::string& h : homes) {
    std::string dir = h + "/.claude/skills";
    for (const std::string& name : subdirectoryNames(dir)) {
      if (!seen.insert(name).second) continue;
      std::string description;
      for (const char* file : {"skill.md", "index.md"}) {
        auto text = fs::ReadForeignFile(fs::Join(dir, name) + "/" + file, {.maxBytes = kMaxSkillFileBytes});
        if (!text.ok()) continue;
        description = skillDescription(*text);
        break;
      }
      out.push_back({name, std::move(description)});
    }
  }
  return out;
}

void registerSystemMethods(MethodMap& t) {
  t["system.info"] = systemInfo;
  t["system.suggest_dirs"] = systemSuggestDirs;
  t["system.mkdir"] = systemMkdir;
  t["system.skills"] = systemSkills;
}

}  // namespace korvid::ws
