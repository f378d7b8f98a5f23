// A watcher again for an agent left without one, from the session its store row holds.
#include <algorithm>
#include <filesystem>

#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "korvid/internal/agent/manager_launch.h"
#include "korvid/internal/provider/provider.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/scanner/scanner.h"
#include "korvid/internal/store/agent_not_found.h"
#include "korvid/internal/watcher/claude_watcher.h"
#include "korvid/internal/watcher/opencode_watcher.h"

namespace korvid::agent {

using common::Errorf;

// Lists the current home first, then the real folders under homeRoot by name. A root that cannot
// be read adds nothing, as the error code ends the loop instead of throwing.
std::vector<std::string> allClaudeHomeDirs() {
  std::vector<std::string> out;
  if (std::string home = scanner::HomeDir(); !home.empty()) out.push_back(home);
  const std::string root = scanner::CurrentEnvironment()->homeRoot;
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // A symbolic link to a folder does not count.
    if (it->symlink_status(sec).type() == std::filesystem::file_type::directory) {
      names.push_back(it->path().filename().string());
    }
  }
  // Directory iteration has no set order; sorting keeps the choice of transcript the same from run
  // to run.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string p = common::fs::Join(root, n);
    // The current home usually lies under the root too, and would otherwise be searched twice.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// <H>/.claude/projects/<folder>/<session>.jsonl, the first by home and then folder name.
std::string findTranscriptBySession(const std::string& sessionID) {
  // The id comes from a stored row: it becomes a file name only when it is one element.
  if (!scanner::safeSessionID(sessionID)) return {};
  // The first hit ends the search, so a transcript in the current home wins over a copy in another
  // one.
  for (const std::string& home : allClaudeHomeDirs()) {
    const std::string projects = common::fs::Join(home, ".claude/projects");
    std::error_code ec;
    std::vector<std::string> dirs;
    for (std::filesystem::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      // Unlike the home folders above, a symbolic link to a project folder does count, since
      // is_directory follows it.
      if (it->is_directory(sec)) dirs.push_back(it->path().filename().string());
    }
    std::sort(dirs.begin(), dirs.end());
    for (const std::string& d : dirs) {
      std::string candidate = common::fs::Join(common::fs::Join(projects, d), sessionID + ".jsonl");
      std::error_code fec;
      if (std::filesystem::exists(candidate, fec)) return candidate;
    }
  }
  return {};
}

// Needs a registered agent with a stored session id, and returns an error without either. The
// provider's session store then decides whether the watcher polls OpenCode's database or reads a
// transcript file.
common::Error Manager::StartWatcherForAgent(const std::string& agentID) {
  std::shared_ptr<Agent> a = Get(agentID);
  if (!a) return store::AgentNotFound(store::AgentNotFoundWording::Quoted, agentID);
  std::string sessionID = GetResumeSessionID(agentID).value_or("");
  if (sessionID.empty()) return Errorf("agent {} has no stored session ID", common::gofmt::Quote(agentID));
  // Two restarts at once would leave two pollers on one agent.
  KeyedMutex::Guard serial = attachLocks_.Lock("agent:" + agentID);

  // These sessions live in a database, so the id alone is enough and no file is searched for.
  if (provider::GetProfile(a->Provider()).Sessions == provider::SessionStore::OpenCodeDB) {
    auto w = watcher::NewOpenCodeDBWatcher(sessionID, makeWatcherCallback(agentID, a), opts_.opencode);
    // An Error is true when it holds a failure; returning here leaves the agent's status as it
    // was.
    if (common::Error e = installAgentWatcher(agentID, a, w)) return common::Wrapf(e, "watcher start");
    a->setStatus(Status::Idle);
    common::Logf("[Watcher] Started OpenCode DB watcher for loaded agent {} (session {})", agentID, sessionID);
    return {};
  }

  std::string path = findTranscriptBySession(sessionID);
  if (path.empty()) return Errorf("session file not found for session {}", sessionID);
  auto w = watcher::NewClaudeWatcher(path, makeWatcherCallback(agentID, a));
  // What the transcript already holds is not to be delivered again as new events. This and the
  // interval are set before the watcher is installed, as installing is what starts it.
  w->SetSkipExisting(true);
  // Zero means no interval was configured, and the watcher keeps its own.
  if (opts_.watcherPollInterval.count() > 0) w->SetPollInterval(opts_.watcherPollInterval);
  if (common::Error e = installAgentWatcher(agentID, a, w)) return common::Wrapf(e, "watcher start");
  // Set only once the watcher is in place, so an agent whose watcher failed to start is not shown
  // as idle by this call.
  a->setStatus(Status::Idle);
  common::Logf("[Watcher] Started watcher for loaded agent {} on {}", agentID, path);
  return {};
}

}  // namespace korvid::agent
