/*
 * Finds and follows the Codex rollout file that belongs to a process and its working directory.
 * CodexWatcher supplies the tailing base class with a line parser, a condition for refreshing and
 * a provider. The provider asks which rollouts the process holds open and falls back to those held
 * through a background server, while its candidate list comes from walking ~/.codex/sessions. Both
 * routes drop files that codexSessionMatchesWorkDir rejects, so a rollout of another folder is not
 * offered.
 */
#include "korvid/internal/watcher/codex_watcher.h"

#include <set>

#include "common/fsutil.h"
#include "common/utf8.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/scanner/fileutil.h"
#include "korvid/internal/scanner/scanner.h"
#include "korvid/internal/watcher/refresh_pass.h"

namespace korvid::watcher {

namespace {

std::string codexSessionsRoot() {
  std::string home = scanner::HomeDir();
  return home.empty() ? std::string() : common::fs::Join(home, ".codex/sessions");
}

// Depth first, in the order readDirSorted gives. A folder that cannot be read adds nothing and
// does not stop the walk of its siblings.
void walkRollouts(const std::string& dir, const std::string& workDir, std::vector<SessionCandidate>& out) {
  auto entries = scanner::readDirSorted(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = common::fs::Join(dir, e.name);
    if (e.isDir) {
      walkRollouts(path, workDir, out);
      continue;
    }
    // The suffix is tested first, so the session metadata is read from .jsonl files only.
    if (!scanner::endsWith(e.name, ".jsonl") || !codexSessionMatchesWorkDir(path, workDir)) continue;
    // Dropping the six characters of ".jsonl" leaves the session id: "a.jsonl" becomes "a".
    out.push_back({e.name.substr(0, e.name.size() - 6), path, getLastActivityTimeFromJSONL(path)});
  }
}

}  // namespace

CodexWatcher::CodexWatcher(std::string path, EventCallback callback)
    : JSONLTailWatcher(std::move(path), std::move(callback),
                       Kind{"[CodexWatcher]", /*skipExistingOnSwitch=*/true,
                            /*refreshWhenNoEvents=*/false, /*wakeOnChange=*/false}) {}

std::shared_ptr<CodexWatcher> NewCodexWatcher(std::string path, EventCallback callback) {
  return std::shared_ptr<CodexWatcher>(new CodexWatcher(std::move(path), std::move(callback)));
}

std::vector<ConversationEvent> CodexWatcher::lineEvents(std::string_view line) {
  std::vector<ConversationEvent> out;
  if (auto ev = reader_.parseLine(line)) out.push_back(std::move(*ev));
  return out;
}

// An empty directory matches any rollout with a usable meta line, so a refresh without one could
// move to a session of another folder.
bool CodexWatcher::canRefresh() const { return !common::utf8::TrimSpace(workDir_).empty(); }

// The provider keeps a bare pointer to this watcher and must not outlive it.
std::unique_ptr<SessionProvider> CodexWatcher::newProvider() { return std::make_unique<codexSessionProvider>(this); }

// An empty result means no file could be named. A handled result with an empty path means
// currentPath is already the right file, and one with a path names the file to move to.
AuthoritativeResult codexSessionProvider::AuthoritativeFile(int pid, const std::string& workDir,
                                                            const std::string& currentPath) {
  if (w->authoritativeFileFunc_) return w->authoritativeFileFunc_(pid, workDir, currentPath);
  if (pid <= 0) return {};
  std::vector<std::string> held = codexOpenJSONLForPID(pid);
  if (held.empty()) {
    // A TUI whose background server holds the rollouts: that server serves other TUIs too, so
    // only a single rollout of this folder written since the TUI started names it.
    auto viaServer = RefreshPass::Current()->With(
        [&](scanner::ScanContext& ctx) { return scanner::codexHeldRollouts(pid, workDir, &ctx); });
    if (viaServer.paths.size() != 1) return {};
    held = std::move(viaServer.paths);
  }
  std::string best;
  common::SysTime bestAt{};
  for (const auto& path : held) {
    if (!codexSessionMatchesWorkDir(path, workDir)) continue;
    common::SysTime at = getLastActivityTimeFromJSONL(path);
    // The first match is taken whatever its time; after that only a strictly later activity time
    // wins, so a tie keeps the file met first.
    if (best.empty() || at > bestAt) {
      best = path;
      bestAt = at;
    }
  }
  if (best.empty()) return {};
  return {true, best == currentPath ? std::string() : best};
}

std::vector<SessionCandidate> codexSessionProvider::ListCandidates(const std::string& workDir) {
  return listCodexSessionCandidates(workDir);
}

std::vector<std::string> codexOpenJSONLForPID(int pid) {
  std::vector<std::string> out;
  const std::string root = codexSessionsRoot();
  if (root.empty() || pid <= 0) return out;
  std::set<std::string> seen;
  auto take = [&](const std::string& target) {
    if (!scanner::endsWith(target, ".jsonl") || target.rfind(root, 0) != 0) return;
    // A file open on several descriptors counts once, and a target no longer on disk is left out.
    if (seen.count(target) || !scanner::fileExists(target)) return;
    seen.insert(target);
    out.push_back(target);
  };
  for (const auto& target : scanner::openFileTargets(pid)) take(target);
  return out;
}

std::vector<SessionCandidate> listCodexSessionCandidates(const std::string& workDir) {
  std::vector<SessionCandidate> out;
  const std::string root = codexSessionsRoot();
  if (!root.empty()) walkRollouts(root, workDir, out);
  return out;
}

bool codexSessionMatchesWorkDir(const std::string& path, const std::string& workDir) {
  return scanner::codexSessionMeta(path, workDir).has_value();
}

}  // namespace korvid::watcher
