/*
 * Turns raw process data into agents with a provider, a pane and a session. A scan hands its whole
 * list to finalizeProcessScan, which first drops agents nested under other agents and then looks
 * up the session of each one left, choosing the lookup by the session store in the provider's
 * profile. The ScanContext goes along so that lookups of one scan can share work. The ProcessInfo
 * methods answer later from the stored fields, and only FindSessionFile may run a lookup again.
 * The parsing of command lines and pane lists works on text alone.
 */
#include "korvid/internal/scanner/scanner.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "common/fsutil.h"
#include "common/utf8.h"
#include "korvid/internal/provider/provider.h"

namespace korvid::scanner {

namespace {

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

bool isAgentProvider(const std::string& p) { return provider::IsKnown(p); }

SessionInfo sessionInfoOf(const ProcessInfo& p, ScanContext* ctx) {
  switch (provider::GetProfile(p.Provider).Sessions) {
    case provider::SessionStore::ClaudeProjects:
      return findClaudeSessionInfo(p.PID, p.WorkDir, p.TmuxTarget, p.TmuxSocket);
    case provider::SessionStore::CodexRollouts:
      return findCodexSessionInfo(p.PID, p.WorkDir, p.TmuxTarget, p.TmuxSocket, ctx);
    case provider::SessionStore::OpenCodeDB:
      return findOpenCodeSessionInfo(p.PID, p.WorkDir);
    // This store gives an id from the command line and no file, so path stays empty.
    case provider::SessionStore::HermesStateDB: {
      SessionInfo info;
      info.sessionID = hermesSessionIDFromArgs(p.Args);
      return info;
    }
    case provider::SessionStore::None:
      break;
  }
  return {};
}

}  // namespace

std::string ProcessInfo::FindSessionFile() const {
  if (!SessionFile.empty()) return SessionFile;
  // The lookup for this store never yields a path, so there is no point in running it.
  if (provider::GetProfile(Provider).Sessions == provider::SessionStore::HermesStateDB) return {};
  return sessionInfoOf(*this, nullptr).path;
}

AttachMode ProcessInfo::AttachMode() const {
  return TmuxTarget.empty() ? scanner::AttachMode::Watcher : scanner::AttachMode::Tmux;
}

bool ProcessInfo::AttachReadOnly() const { return !AttachReadOnlyReason().empty(); }

// An empty result means the agent can be written to, and AttachReadOnly relies on that. The order
// matters: a pane wins over resuming by id, and a reason is given only when neither applies.
std::string ProcessInfo::AttachReadOnlyReason() const {
  if (!TmuxTarget.empty()) return {};
  // A CLI resumed by its session id takes messages without a pane.
  if (provider::GetCapabilities(Provider).SendMode == provider::SendModeResumeCmd && !SessionID.empty()) return {};
  const provider::Profile& prof = provider::GetProfile(Provider);
  // The terminal wording is used only when the process has a terminal and the profile has such a
  // text; otherwise the general reason stands.
  if (!Terminal.empty() && !prof.NoPaneReasonOnTerminal.empty()) return std::string(prof.NoPaneReasonOnTerminal);
  return std::string(prof.NoPaneReason);
}

std::string detectProvider(const std::string& cmd, const std::vector<std::string>& args) {
  std::string base = cmd;
  size_t slash = base.rfind('/');
  if (slash != std::string::npos) base = base.substr(slash + 1);
  const std::vector<provider::Profile>& profiles = provider::Profiles();
  for (const provider::Profile& prof : profiles) {
    // A prefix is enough, so "/usr/bin/codex-cli" is cut to "codex-cli" and matches "codex". If
    // several names fit, the first profile wins.
    if (startsWith(base, prof.Name)) return std::string(prof.Name);
  }
  // A script run by an interpreter: the first argument that names a CLI run by it.
  auto runsOn = [&](const provider::Profile& prof) {
    return std::find(prof.Interpreters.begin(), prof.Interpreters.end(), base) != prof.Interpreters.end();
  };
  // Arguments are the outer loop, so an earlier argument beats an earlier profile. The interpreter
  // must equal the command's base name exactly, while the CLI's name may stand anywhere in the
  // lower-cased argument.
  for (const auto& a : args) {
    const std::string l = common::utf8::ToLower(a);
    for (const provider::Profile& prof : profiles) {
      if (runsOn(prof) && l.find(prof.Name) != std::string::npos) return std::string(prof.Name);
    }
  }
  return {};
}

// Brings both spellings of a terminal to one form so they can be compared: "pts/3" and
// "/dev/pts/3" both become "/dev/pts/3". Empty means no terminal.
std::string normalizeTTY(const std::string& text) {
  std::string t(common::utf8::TrimSpace(text));
  if (t.empty() || t == "??") return {};
  if (startsWith(t, "/dev/")) return t;
  return "/dev/" + t;
}

std::pair<std::string, std::string> resolveTmuxTargetFromPaneList(const std::string& output, const std::string& tty) {
  std::string want = normalizeTTY(tty);
  if (want.empty()) return {};
  size_t i = 0;
  while (i < output.size()) {
    size_t nl = output.find('\n', i);
    // A last line without a newline still counts: the line ends at the end of the output, and i
    // then moves past it and ends the loop.
    if (nl == std::string::npos) nl = output.size();
    std::string_view line(output.data() + i, nl - i);
    i = nl + 1;
    if (common::utf8::TrimSpace(line).empty()) continue;
    std::vector<std::string> fields;
    size_t f = 0;
    while (true) {
      size_t tab = line.find('\t', f);
      fields.emplace_back(line.substr(f, tab == std::string_view::npos ? std::string_view::npos : tab - f));
      if (tab == std::string_view::npos) break;
      f = tab + 1;
    }
    if (fields.size() < 3) continue;
    if (normalizeTTY(fields[0]) != want) continue;
    std::string session(common::utf8::TrimSpace(fields[1]));
    std::string target(common::utf8::TrimSpace(fields[2]));
    if (target.empty()) continue;
    // With no session column the name is taken from the target: "work:1.0" gives "work".
    if (session.empty()) {
      size_t colon = target.find(':');
      if (colon != std::string::npos && colon > 0) session = target.substr(0, colon);
    }
    return {target, session};
  }
  return {};
}

std::vector<ProcessInfo> filterParentAgents(const std::vector<ProcessInfo>& list) {
  std::unordered_map<int, const ProcessInfo*> byPID;
  // The pointers refer to elements of list, which must stay unchanged while byPID is in use. For a
  // repeated pid the first entry is kept.
  for (const auto& p : list) byPID.emplace(p.PID, &p);
  std::vector<ProcessInfo> out;
  for (const auto& p : list) {
    std::set<int> visited;
    bool nested = false;
    int pid = p.PPID;
    // Climbs from parent to parent until an agent is found. A parent of 0 (unknown), one absent
    // from the list or one already visited ends the climb, so a loop in the parent links cannot
    // hang it.
    while (pid > 0 && visited.insert(pid).second) {
      auto it = byPID.find(pid);
      if (it == byPID.end()) break;
      if (isAgentProvider(it->second->Provider)) {
        nested = true;
        break;
      }
      pid = it->second->PPID;
    }
    if (!nested) out.push_back(p);
  }
  return out;
}

std::string hermesSessionIDFromArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--session") {
      // The first "--session" decides, even when nothing follows it; the id is then empty.
      return i + 1 < args.size() ? std::string(common::utf8::TrimSpace(args[i + 1])) : std::string();
    }
    // 10 is the length of "--session=", so "--session=ab" gives "ab".
    if (startsWith(args[i], "--session=")) return std::string(common::utf8::TrimSpace(args[i].substr(10)));
  }
  return {};
}

std::vector<ProcessInfo> finalizeProcessScan(std::vector<ProcessInfo> list, ScanContext* ctx) {
  // Filtering comes first so that no lookup is spent on an agent that is dropped anyway.
  std::vector<ProcessInfo> out = filterParentAgents(list);
  for (auto& p : out) {
    SessionInfo info = sessionInfoOf(p, ctx);
    p.SessionID = info.sessionID;
    p.SessionFile = info.path;
  }
  return out;
}

bool safeSessionID(const std::string& id) { return common::fs::SafePathElement(id); }

}  // namespace korvid::scanner
