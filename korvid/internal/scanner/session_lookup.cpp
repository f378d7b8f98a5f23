// Which session file a running Claude, Codex or OpenCode CLI writes to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "common/fsutil.h"
#include "common/json.h"
#include "common/log.h"
#include "common/utf8.h"
#include "korvid/internal/scanner/content_match.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/scanner/fileutil.h"
#include "korvid/internal/scanner/scan_context.h"
#include "korvid/internal/scanner/scanner.h"

namespace korvid::scanner {

namespace json = common::json;

namespace {

constexpr size_t kProjectDirMaxLen = 200;         // longer names are cut and given a hash
constexpr size_t kCodexFirstLineMax = 64 * 1024;  // a longer first line is no rollout header
constexpr size_t kCodexMetaCacheMax = 50000;      // entries; emptied wholesale when full
constexpr auto kCodexStartSlack = 2s;             // process start (clock ticks) against rollout times

std::mutex claudeTestMu;
ProcessTest& claudeTestSlot() {
  static ProcessTest t;
  return t;
}

bool claudeProcessTest(int pid) {
  ProcessTest t;
  {
    std::lock_guard lk(claudeTestMu);
    t = claudeTestSlot();
  }
  return t ? t(pid) : isClaudeProcess(pid);
}

bool cmdlineContains(int pid, std::string_view word) {
  auto r = common::fs::ReadFile(ProcPath(pid, "cmdline"));
  // A process gone by now may still have written its session; an unreadable one is not ours.
  if (!r) return r.error().Is(common::fs::ErrNotExist);
  std::string s = std::move(*r);
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s.find(word) != std::string::npos;
}

std::string stripSuffix(const std::string& s, const std::string& suffix) {
  return s.substr(0, s.size() - suffix.size());
}

// The rollout header of one file version: whether it is one, and its cwd.
struct CodexMeta {
  bool ok = false;
  std::string cwd;
};

struct FileIdentity {
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtimeNs;
  auto operator<=>(const FileIdentity&) const = default;
};

std::mutex codexMetaMu;
std::map<FileIdentity, CodexMeta>& codexMetaCache() {
  static auto& m = *new std::map<FileIdentity, CodexMeta>;  // never destroyed
  return m;
}

CodexMeta readCodexMeta(int fd) {
  std::string line;
  char buf[8192];
  off_t off = 0;
  bool eof = false;
  while (true) {
    size_t nl;
    while ((nl = line.find('\n')) == std::string::npos && !eof) {
      if (line.size() >= kCodexFirstLineMax) return {};
      ssize_t n = pread(fd, buf, sizeof buf, off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {};
      }
      if (n == 0) {
        eof = true;
        break;
      }
      off += n;
      line.append(buf, static_cast<size_t>(n));
    }
    std::string current = nl == std::string::npos ? line : line.substr(0, nl);
    if (!current.empty() && current.back() == '\r') current.pop_back();
    if (current.size() >= kCodexFirstLineMax) return {};
    std::string_view trimmed = common::utf8::TrimSpace(current);
    if (!trimmed.empty()) {
      auto obj = json::ParseObject(trimmed);
      if (!obj || json::GetString(*obj, "type") != "session_meta") return {};
      const json::Object* payload = json::GetObject(*obj, "payload");
      if (payload == nullptr || json::GetString(*payload, "id").empty()) return {};
      return {true, json::GetString(*payload, "cwd")};
    }
    if (nl == std::string::npos) return {};  // end of file, no header line
    line.erase(0, nl + 1);
  }
}

// Calls fn(path) for every non-directory entry under root whose name ends in ".jsonl", in
// name order; fn returns false to stop the walk.
template <typename Fn>
bool walkJSONL(const std::string& dir, Fn&& fn) {
  auto entries = readDirSorted(dir);
  if (!entries) return true;
  for (const auto& e : *entries) {
    std::string path = dir + "/" + e.name;
    if (e.isDir) {
      if (!walkJSONL(path, fn)) return false;
    } else if (endsWith(e.name, ".jsonl")) {
      if (!fn(path, e.name)) return false;
    }
  }
  return true;
}

std::string projectDirFor(const std::string& home, const std::string& workDir) {
  return home + "/.claude/projects/" + projectDirName(workDir);
}

std::vector<std::string> homeUsers() {
  std::vector<std::string> users;
  auto entries = readDirSorted(CurrentEnvironment()->homeRoot);
  if (!entries) return users;
  for (const auto& e : *entries) {
    if (e.isDir) users.push_back(CurrentEnvironment()->homeRoot + "/" + e.name);
  }
  return users;
}

std::string base36(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out += "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
    v /= 36;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

ProcessTest SetClaudeProcessTest(ProcessTest test) {
  std::lock_guard lk(claudeTestMu);
  ProcessTest prev = std::move(claudeTestSlot());
  claudeTestSlot() = std::move(test);
  return prev;
}

bool isClaudeProcess(int pid) { return cmdlineContains(pid, "claude"); }
bool isOpenCodeProcess(int pid) { return cmdlineContains(pid, "opencode"); }

// Claude's own rule: each UTF-16 unit that is not an ASCII letter or digit becomes "-"; an
// over-long name keeps its first 200 characters plus "-" and a base-36 hash of the path.
std::string projectDirName(const std::string& workDir) {
  std::string path = workDir;
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string out;
  int32_t h = 0;
  auto unit = [&](uint16_t u) {
    bool alnum = u < 128 && ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'));
    out += alnum ? static_cast<char>(u) : '-';
    h = static_cast<int32_t>(static_cast<uint32_t>(h) * 31u + u);
  };
  for (size_t i = 0; i < path.size();) {
    char32_t cp = common::utf8::Next(path, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<uint16_t>(cp));
    }
  }
  if (out.size() <= kProjectDirMaxLen) return out;
  int64_t abs = h < 0 ? -static_cast<int64_t>(h) : h;
  return out.substr(0, kProjectDirMaxLen) + "-" + base36(static_cast<uint64_t>(abs));
}

std::string normalizeClaudeTaskPath(const std::string& path) {
  if (path.empty()) return {};
  std::string p = common::fs::Clean(path);
  if (p.rfind("/private/", 0) == 0) p = p.substr(8);
  return p;
}

std::string claudeTaskSessionID(const std::string& tasksDir, const std::string& path) {
  std::string tasks = normalizeClaudeTaskPath(tasksDir);
  std::string p = normalizeClaudeTaskPath(path);
  if (tasks.empty() || p.empty()) return {};
  if ((tasks[0] == '/') != (p[0] == '/')) return {};
  std::string prefix = tasks == "/" ? "/" : (tasks == "." ? "" : tasks + "/");
  if (p == tasks || p.compare(0, prefix.size(), prefix) != 0) return {};
  std::string rel = p.substr(prefix.size());
  if (rel.empty() || rel == "." || rel.rfind("..", 0) == 0) return {};
  std::string id = rel.substr(0, rel.find('/'));
  return safeSessionID(id) ? id : std::string();
}

std::vector<std::string> openFileTargets(int pid) {
  std::vector<std::string> out;
  if (pid < 1) return out;
  // A table we cannot read is another user's process (or one /proc hides from us): not one we
  // could attach to as this user, and lsof, which reads the same table, would learn no more at
  // the price of a child per such process on every scan.
  std::string fdDir = ProcPath(pid, "fd");
  auto entries = readDirSorted(fdDir);
  if (!entries) return out;
  char buf[4096];
  for (const auto& e : *entries) {
    ssize_t n = readlink((fdDir + "/" + e.name).c_str(), buf, sizeof buf);
    if (n > 0) out.emplace_back(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> claudeTaskSessionsIn(const std::vector<std::string>& targets, const std::string& tasksDir) {
  std::set<std::string> ids;
  for (const auto& target : targets) {
    std::string id = claudeTaskSessionID(tasksDir, target);
    if (!id.empty()) ids.insert(id);
  }
  return {ids.begin(), ids.end()};
}

std::vector<std::string> findClaudeSessionsFromTasks(int pid, const std::string& projectDir, const std::string& tasksDir) {
  if (pid < 1 || projectDir.empty() || tasksDir.empty()) return {};
  return claudeTaskSessionsIn(openFileTargets(pid), tasksDir);
}

std::string findClaudeSessionFile(const std::string& home, const std::string& sessionID, const std::string& workDir) {
  if (!safeSessionID(sessionID) || home.empty()) return {};
  std::string projects = home + "/.claude/projects";
  std::string dir = projectDirFor(home, workDir);
  if (common::fs::Clean(dir) != common::fs::Clean(projects)) {
    std::string p = dir + "/" + sessionID + ".jsonl";
    if (fileExists(p)) return p;
  }
  auto entries = readDirSorted(projects);
  if (!entries) return {};
  for (const auto& e : *entries) {
    if (!e.isDir) continue;
    std::string p = projects + "/" + e.name + "/" + sessionID + ".jsonl";
    if (fileExists(p)) return p;
  }
  return {};
}

namespace {

// What a session map file names, kept by the file's identity (device, inode, size, change and
// modification times; a link is never kept): each scan pass asks it of every Claude CLI, and it
// changes only when the CLI writes the file.
struct pidMapEntry {
  struct stat st {};
  bool ok = false;
  int64_t filePID = 0;
  std::string sessionID;
};
constexpr size_t kPIDMapCacheMax = 4096;  // files; past it the cache starts again
constexpr auto kPIDMapQuiet = std::chrono::seconds(1);

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::optional<pidMapEntry> readPIDMap(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, pidMapEntry> cache;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(path); it != cache.end() && sameFile(it->second.st, st)) return it->second;
  }
  pidMapEntry e;
  e.st = st;
  if (auto data = readSessionJSON(path)) {
    if (auto obj = json::ParseObject(*data)) {
      // The CLI writes more keys (cwd, startedAt, status, ...); only these two matter here.
      json::Decoder d(*obj);
      d.Field("pid", e.filePID).Field("sessionId", e.sessionID);
      e.ok = !d.error();
    }
  }
  struct stat after {};
  // Written while it was read: not kept, the next pass reads it again. Nor is a file written
  // within the last second: a write as soon after may leave every time as it was (the clock of
  // file times is coarse), and only a file quiet for longer is told apart from its next version.
  if (::lstat(path.c_str(), &after) != 0 || !sameFile(after, st)) return e;
  // A link's own times say nothing of the file it names.
  if (S_ISLNK(st.st_mode)) return e;
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (std::chrono::system_clock::now() - mtime < kPIDMapQuiet) return e;
  std::lock_guard lock(mu);
  if (cache.size() >= kPIDMapCacheMax) cache.clear();
  cache[path] = e;
  return e;
}

}  // namespace

SessionInfo claudeSessionFromPIDMap(const std::string& home, int pid, const std::string& workDir) {
  if (home.empty() || pid <= 0) return {};
  std::optional<pidMapEntry> m = readPIDMap(home + "/.claude/sessions/" + std::to_string(pid) + ".json");
  if (!m || !m->ok) return {};
  const int64_t filePID = m->filePID;
  const std::string& sessionID = m->sessionID;
  if (!safeSessionID(sessionID)) return {};
  if (filePID != 0 && filePID != pid) return {};
  std::string own = workDir.empty() ? std::string() : projectDirFor(home, workDir) + "/" + sessionID + ".jsonl";
  if (!own.empty() && fileExists(own)) return {sessionID, own};
  if (std::string file = findClaudeSessionFile(home, sessionID, workDir); !file.empty()) return {sessionID, file};
  // A CLI with no turn yet has named its session but written no transcript: it is the file the
  // CLI will write, never some other conversation's.
  return {sessionID, own};
}

std::vector<SessionCandidate> findClaudeSessionInfoGlobalFallback(const std::string& home,
                                                                  const std::vector<std::string>& taskSessions) {
  std::vector<SessionCandidate> out;
  if (home.empty()) return out;
  std::string projects = home + "/.claude/projects";
  auto entries = readDirSorted(projects);
  if (!entries) return out;
  std::set<std::string> tasks(taskSessions.begin(), taskSessions.end());
  common::SysTime now = Now();
  for (const auto& e : *entries) {
    if (!e.isDir) continue;
    for (auto& c : listSessionCandidates(projects + "/" + e.name)) {
      if (tasks.count(c.SessionID)) c.LastActivity = now;
      out.push_back(std::move(c));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionCandidate& a, const SessionCandidate& b) { return a.LastActivity > b.LastActivity; });
  return out;
}

SessionInfo findClaudeSessionInfo(int pid, const std::string& workDir, const std::string& tmuxTarget,
                                  const std::string& tmuxSocket) {
  std::string home = HomeDir();
  if (home.empty() || !claudeProcessTest(pid)) return {};
  std::string projectDir = projectDirFor(home, workDir);
  std::string tasksDir = home + "/.claude/tasks";

  if (auto fromMap = claudeSessionFromPIDMap(home, pid, workDir); fromMap.found()) return fromMap;

  // The descriptor table (or lsof) is read once, whichever home's tasks folder it is held against.
  std::optional<std::vector<std::string>> targets;
  auto taskSessions = [&](const std::string& projects, const std::string& tasksDir) -> std::vector<std::string> {
    if (pid < 1 || projects.empty() || tasksDir.empty()) return {};
    if (!targets) targets = openFileTargets(pid);
    return claudeTaskSessionsIn(*targets, tasksDir);
  };
  std::vector<std::string> tasks = taskSessions(projectDir, tasksDir);
  if (tasks.empty()) {
    for (const auto& user : homeUsers()) {
      std::string userProjects = user + "/.claude/projects/" + projectDirName(workDir);
      auto found = taskSessions(userProjects, user + "/.claude/tasks");
      if (!found.empty()) {
        tasks = std::move(found);
        projectDir = userProjects;
        break;
      }
    }
  }

  if (tasks.size() == 1) {
    const std::string& s = tasks[0];
    std::string p = projectDir + "/" + s + ".jsonl";
    if (fileExists(p)) return {s, p};
    if (std::string f = findClaudeSessionFile(home, s, workDir); !f.empty()) return {s, f};
  }

  std::vector<SessionCandidate> candidates = listSessionCandidates(projectDir);
  std::set<std::string> have;
  for (const auto& c : candidates) have.insert(c.SessionID);
  for (const auto& s : tasks) {
    std::string p = projectDir + "/" + s + ".jsonl";
    if (have.count(s) || !fileExists(p)) continue;
    candidates.push_back({s, p, getLastActivityTime(p)});
    have.insert(s);
  }
  if (candidates.empty()) candidates = findClaudeSessionInfoGlobalFallback(home, tasks);
  if (candidates.empty()) return {};
  if (candidates.size() == 1) return {candidates[0].SessionID, candidates[0].JSONLPath};

  candidates = filterByPaneActivity(std::move(candidates), getPaneLastActivity(tmuxTarget, tmuxSocket),
                                    kPaneActivityWindow);
  if (candidates.size() == 1) return {candidates[0].SessionID, candidates[0].JSONLPath};

  SessionIDSet forced(tasks.begin(), tasks.end());
  if (auto m = contentMatchSession(tmuxTarget, candidates, forced, tmuxSocket)) return {m->SessionID, m->JSONLPath};
  for (const auto& c : candidates) {
    if (forced.count(c.SessionID)) return {c.SessionID, c.JSONLPath};
  }
  return {};
}

// Parsed and cached header of one rollout (see codexSessionMeta), without the folder test.
std::optional<CodexMeta> codexHeader(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  // A rollout's header never changes while the file keeps its identity, so it is read once.
  FileIdentity id{st.st_dev, st.st_ino, st.st_size,
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  {
    std::lock_guard lk(codexMetaMu);
    auto it = codexMetaCache().find(id);
    if (it != codexMetaCache().end()) return it->second;
  }
  auto f = openSessionFile(path);
  if (!f.ok()) return std::nullopt;
  bool same = f->st.st_dev == st.st_dev && f->st.st_ino == st.st_ino;
  CodexMeta meta = readCodexMeta(f->fd.get());
  // Replaced between stat and open: right for now, but not for that identity.
  if (same) {
    std::lock_guard lk(codexMetaMu);
    auto& cache = codexMetaCache();
    if (cache.size() >= kCodexMetaCacheMax) cache.clear();
    cache[id] = meta;
  }
  return meta;
}

bool sameWorkDir(const std::string& workDir, const std::string& cwd) {
  return workDir.empty() || cwd.empty() || common::fs::Clean(workDir) == common::fs::Clean(cwd);
}

std::optional<std::string> codexSessionMeta(const std::string& path, const std::string& workDir) {
  auto meta = codexHeader(path);
  if (!meta || !meta->ok || !sameWorkDir(workDir, meta->cwd)) return std::nullopt;
  return stripSuffix(common::fs::Base(path), ".jsonl");
}

const std::vector<CodexRollout>& ScanContext::codexRollouts(const std::string& root) {
  auto it = rollouts_.find(root);
  if (it != rollouts_.end()) return it->second;
  std::vector<CodexRollout> list;
  walkJSONL(root, [&](const std::string& path, const std::string& name) {
    auto meta = codexHeader(path);
    if (meta && meta->ok) list.push_back({path, stripSuffix(name, ".jsonl"), meta->cwd});
    return true;
  });
  return rollouts_.emplace(root, std::move(list)).first->second;
}

bool isCodexAppServer(const std::vector<std::string>& args) { return !args.empty() && args[0] == "app-server"; }

CodexHeldRollouts codexHeldRollouts(int pid, const std::string& workDir, ScanContext* ctx) {
  CodexHeldRollouts out;
  std::string home = HomeDir();
  if (home.empty() || pid < 1) return out;
  const std::string root = home + "/.codex/sessions/";
  auto heldBy = [&](int holder) {
    std::vector<std::string> paths;
    for (const auto& target : openFileTargets(holder)) {
      if (target.rfind(root, 0) != 0 || !endsWith(target, ".jsonl")) continue;
      if (std::find(paths.begin(), paths.end(), target) != paths.end()) continue;
      if (codexSessionMeta(target, workDir)) paths.push_back(target);
    }
    return paths;
  };
  out.paths = heldBy(pid);
  if (!out.paths.empty()) return out;
  // Today's TUI holds no rollout: its background server does, for every TUI it serves, and
  // keeps earlier ones open after their TUIs quit. Only what was written since this process
  // started can be its own.
  ScanContext local;
  if (ctx == nullptr) ctx = &local;
  std::optional<common::SysTime> started = processStartTime(pid);
  for (int server : ctx->codexAppServers()) {
    if (server == pid) continue;
    for (auto& path : heldBy(server)) {
      if (started && getLastActivityTime(path) < *started - kCodexStartSlack) continue;
      if (std::find(out.paths.begin(), out.paths.end(), path) == out.paths.end()) out.paths.push_back(std::move(path));
    }
  }
  out.viaServer = !out.paths.empty();
  return out;
}

SessionInfo findCodexSessionInfo(int pid, const std::string& workDir, const std::string& tmuxTarget,
                                 const std::string& tmuxSocket, ScanContext* ctx) {
  std::string home = HomeDir();
  if (home.empty()) return {};
  std::string root = home + "/.codex/sessions";
  struct stat st;
  if (stat(root.c_str(), &st) != 0) return {};
  ScanContext local;
  if (ctx == nullptr) ctx = &local;
  std::vector<SessionCandidate> candidates;
  // A rollout open in the CLI, or in the server it hands its work to, beats one that merely
  // shares the working directory.
  if (auto held = codexHeldRollouts(pid, workDir, ctx); !held.paths.empty()) {
    for (const auto& path : held.paths) {
      candidates.push_back({stripSuffix(common::fs::Base(path), ".jsonl"), path, getLastActivityTime(path)});
    }
    if (candidates.size() == 1) return {candidates[0].SessionID, candidates[0].JSONLPath};
    candidates = filterByPaneActivity(std::move(candidates), getPaneLastActivity(tmuxTarget, tmuxSocket),
                                      kPaneActivityWindow);
    if (candidates.size() == 1) return {candidates[0].SessionID, candidates[0].JSONLPath};
    if (auto m = contentMatchSession(tmuxTarget, candidates, {}, tmuxSocket)) return {m->SessionID, m->JSONLPath};
    candidates.clear();
  }
  for (const auto& r : ctx->codexRollouts(root)) {
    if (sameWorkDir(workDir, r.cwd)) candidates.push_back({r.sessionID, r.path, getLastActivityTime(r.path)});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const SessionCandidate& a, const SessionCandidate& b) { return a.LastActivity > b.LastActivity; });
  if (candidates.empty()) return {};
  if (candidates.size() == 1) return {candidates[0].SessionID, candidates[0].JSONLPath};
  if (auto m = contentMatchSession(tmuxTarget, candidates, {}, tmuxSocket)) return {m->SessionID, m->JSONLPath};
  return {};
}

std::string FindCodexSessionFile(const std::string& sessionID, const std::string& workDir) {
  std::string id(common::utf8::TrimSpace(sessionID));
  if (!safeSessionID(id)) return {};
  std::string home = HomeDir();
  if (home.empty()) return {};
  std::string found;
  walkJSONL(home + "/.codex/sessions", [&](const std::string& path, const std::string& name) {
    if (stripSuffix(name, ".jsonl") != id || !codexSessionMeta(path, workDir)) return true;
    found = path;
    return false;
  });
  return found;
}

common::Result<bool> matchSessionWorkDir(const std::string& path, const std::string& workDir) {
  auto data = readSessionJSON(path);
  if (!data) return data.error();
  auto obj = json::ParseObject(*data);
  if (!obj) return obj.error();
  std::string dir, directory;
  json::Decoder d(*obj);
  d.Field("workDir", dir).Field("directory", directory);
  if (d.error()) return d.error();
  if (dir.empty()) dir = directory;
  return dir == workDir;
}

SessionInfo findOpenCodeSessionInfo(int pid, const std::string& workDir) {
  std::string home = HomeDir();
  if (home.empty()) return {};
  std::vector<std::string> roots = {home + "/.local/share/opencode/storage",
                                    home + "/Library/Application Support/opencode/storage",
                                    home + "/Library/Application Support/OpenCode/storage"};
  for (const auto& user : homeUsers()) roots.push_back(user + "/.local/share/opencode/storage");

  // Files directly in session_diff/ and session/, and (as OpenCode lays them out) in the
  // per-project folders under session/.
  struct File {
    std::string path, id;
  };
  std::vector<File> files;
  auto addFiles = [&](const std::string& dir, bool descend) {
    auto entries = readDirSorted(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      std::string path = dir + "/" + e.name;
      if (e.isDir) {
        if (!descend) continue;
        if (auto inner = readDirSorted(path)) {
          for (const auto& f : *inner) {
            if (!f.isDir && endsWith(f.name, ".json")) files.push_back({path + "/" + f.name, stripSuffix(f.name, ".json")});
          }
        }
      } else if (endsWith(e.name, ".json")) {
        files.push_back({path, stripSuffix(e.name, ".json")});
      }
    }
  };
  for (const auto& root : roots) {
    addFiles(root + "/session_diff", false);
    addFiles(root + "/session", true);
  }

  std::optional<bool> isOpenCode;
  auto openCodeProcess = [&] {
    if (!isOpenCode) isOpenCode = isOpenCodeProcess(pid);
    return *isOpenCode;
  };
  if (!workDir.empty()) {
    for (const auto& f : files) {
      auto m = matchSessionWorkDir(f.path, workDir);
      if (!m || !*m) continue;
      if (pid > 0 && !openCodeProcess()) continue;
      common::Logf("[OpenCode] Found session by workDir match: {}", f.id);
      return {f.id, f.path};
    }
  }
  auto latest = [&](bool namedOnly) -> const File* {
    const File* best = nullptr;
    common::SysTime bestTime{};
    for (const auto& f : files) {
      if (namedOnly && f.id.empty()) continue;
      struct stat st;
      if (stat(f.path.c_str(), &st) != 0) continue;
      common::SysTime t = modTime(st);
      if (best == nullptr || t > bestTime) {
        best = &f;
        bestTime = t;
      }
    }
    return best;
  };
  if (pid > 0 && openCodeProcess()) {
    if (const File* f = latest(false)) {
      common::Logf("[OpenCode] Found latest session for PID {}: {}", pid, f->id);
      return {f->id, f->path};
    }
  }
  if (const File* f = latest(true)) {
    common::Logf("[OpenCode] Found latest session (fallback): {}", f->id);
    return {f->id, f->path};
  }
  common::Logf("[OpenCode] No session file found");
  return {};
}

}  // namespace korvid::scanner
