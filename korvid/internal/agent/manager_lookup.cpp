// Finding the session a known process works on: its session file, its working directory and
// the newest OpenCode session of that directory.
#include <unistd.h>

#include <cerrno>

#include "common/log.h"
#include "common/utf8.h"
#include "korvid/internal/agent/manager.h"
#include "korvid/internal/provider/provider.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/watcher/opencode_shared.h"
#include "korvid/internal/watcher/opencode_watcher.h"

namespace korvid::agent {

using common::Errorf;
using common::Result;

namespace {

// Tells whether the provider's profile keeps its sessions as Codex rollouts, the one store for
// which both lookups below take extra steps.
bool inRollouts(const std::string& provider) {
  return provider::GetProfile(provider).Sessions == provider::SessionStore::CodexRollouts;
}

}  // namespace

// Tries the cheap way first, a ProcessInfo filled from the arguments alone, and runs a full scan
// only for rollout providers. A failed scan and a process that is not found both give an empty
// string.
std::string findSessionFileForProvider(const std::string& provider, int pid, const std::string& workDir) {
  scanner::ProcessInfo info;
  info.PID = pid;
  info.Provider = provider;
  info.WorkDir = workDir;
  if (std::string path = info.FindSessionFile(); !path.empty()) return path;
  // A rollout is found by what the scan learns of the process.
  if (!inRollouts(provider)) return {};
  auto scanned = scanner::Scanner().Scan();
  if (!scanned.ok()) return {};
  for (const scanner::ProcessInfo& p : *scanned) {
    // Pid and provider must both match, so a pid now held by another provider's CLI yields
    // nothing.
    if (p.PID != pid || p.Provider != provider) continue;
    if (!p.SessionFile.empty()) return p.SessionFile;
    return p.FindSessionFile();
  }
  return {};
}

std::string findSessionFileForProviderSession(const std::string& provider, int pid, const std::string& workDir,
                                              const std::string& sessionID) {
  // The session id is tried before the process, as it names one file; when it gives no path, the
  // lookup by process still decides.
  if (inRollouts(provider)) {
    if (std::string path = scanner::FindCodexSessionFile(sessionID, workDir); !path.empty()) return path;
  }
  return findSessionFileForProvider(provider, pid, workDir);
}

// Reads the cwd link first and asks lsof only when that fails. In the lsof call, -a joins -p and
// -d, so that only this pid's cwd is listed.
Result<std::string> getWorkingDirectory(int pid) {
  std::string link = scanner::ProcPath(pid, "cwd");
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink cuts a long path without an error, so a result that fills all 4096 bytes may be
  // incomplete and goes to lsof instead.
  if (n >= 0 && static_cast<size_t>(n) < buf.size()) {
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // -Fn prints one field a line: "p<pid>", "fcwd", "n<path>".
  auto r = scanner::RunCommand({"lsof", "-a", "-p", std::to_string(pid), "-d", "cwd", "-Fn"});
  // An error that still came with output is not final: the output is parsed first.
  if (r.error && r.output.out.empty()) return r.error;
  std::string_view out = r.output.out;
  bool inCwd = false;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line == "fcwd") {
      inCwd = true;
    } else if (!line.empty() && line[0] == 'f') {
      // Another descriptor's path must not pass for the cwd: "ftxt" followed by "n/usr/bin/codex"
      // is skipped.
      inCwd = false;
    } else if (inCwd && line.size() > 1 && line[0] == 'n') {
      return std::string(line.substr(1));
    }
  }
  return Errorf("could not determine working directory");
}

// Top-level sessions sort before sub-agents' whatever their times: a parent updated at 20 beats
// its child at 50. Missing database, empty folder, failed query and no row all give an empty
// string.
std::string openCodeSessionOfDir(const std::string& dir) {
  std::string dbPath = watcher::FindOpenCodeDB();
  if (dbPath.empty() || dir.empty()) return {};
  auto db = watcher::ReadOnlyDB::Open(dbPath);
  if (!db.ok()) return {};
  // A sub-agent's session shares its parent's folder and is the newer one while it runs.
  auto st = watcher::Statement::Prepare(**db,
                                        "SELECT id FROM session "
                                        "WHERE directory = ? "
                                        "ORDER BY parent_id IS NULL DESC, time_updated DESC "
                                        "LIMIT 1");
  if (!st.ok()) return {};
  if (st->BindText(1, dir)) return {};
  auto row = st->Next();
  if (!row.ok() || !*row) return {};
  return st->Text(0).value_or("");
}

std::string Manager::findOpenCodeSessionID(int pid) {
  auto dir = getWorkingDirectory(pid);
  if (!dir.ok()) return {};
  return openCodeSessionOfDir(*dir);
}

// Fills in the session only where the scan left it empty; WorkDir must be set by then.
void addOpenCodeDBSessions(std::vector<scanner::ProcessInfo>& list) {
  for (auto& p : list) {
    if (provider::GetProfile(p.Provider).Sessions != provider::SessionStore::OpenCodeDB || !p.SessionID.empty()) {
      continue;
    }
    p.SessionID = openCodeSessionOfDir(p.WorkDir);
  }
}

}  // namespace korvid::agent
