#pragma once
// Finds the agent CLIs running on the machine (Claude, Codex, OpenCode, Hermes) through /proc
// and tmux, and the conversation session each one works on.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "korvid/internal/scanner/attach_mode.h"
#include "korvid/internal/scanner/session_activity.h"

namespace korvid::scanner {

// One running agent CLI. A plain value: copy it freely.
struct ProcessInfo {
  int PID = 0;
  int PPID = 0;                   // 0 when /proc/<pid>/status cannot be read
  std::string Cmd;                // argv[0] as the process shows it
  std::vector<std::string> Args;  // the rest; a trailing NUL gives a last empty argument
  std::string WorkDir;            // "/" when the cwd link cannot be read
  std::string Provider;           // "claude", "codex", "opencode", "hermes"
  std::string Session;            // tmux session name, "tmux-attached", or screen session
  std::string Terminal;           // normalised target of fd 0
  std::string TmuxTarget;         // "<session>:<window>.<pane>" of the pane on Terminal
  std::string TmuxSocket;         // the pane's server socket; empty for the default server
  std::string SessionID;
  std::string SessionFile;

  // SessionFile when set, else the provider's lookup (not stored). Empty when none.
  std::string FindSessionFile() const;
  // The attach route: tmux with a pane, else a watcher.
  scanner::AttachMode AttachMode() const;
  bool AttachReadOnly() const;
  std::string AttachReadOnlyReason() const;
};

class Scanner {
 public:
  // Every agent CLI now running. No /proc: an empty list. An unlistable /proc: its error.
  common::Result<std::vector<ProcessInfo>> Scan();
};

// ---- Session lookups: (session id, file path), both empty when nothing is found.
struct SessionInfo {
  std::string sessionID;
  std::string path;
  bool found() const { return !sessionID.empty() || !path.empty(); }
};

class ScanContext;  // what one scan learns once: tmux pane lists, Codex rollout headers

SessionInfo findClaudeSessionInfo(int pid, const std::string& workDir, const std::string& tmuxTarget,
                                  const std::string& tmuxSocket = {});
SessionInfo findCodexSessionInfo(int pid, const std::string& workDir, const std::string& tmuxTarget,
                                 const std::string& tmuxSocket = {}, ScanContext* ctx = nullptr);
SessionInfo findOpenCodeSessionInfo(int pid, const std::string& workDir);

// Whether a Codex command line is the background app server that today's TUI hands its work
// to (`codex app-server ...`): it runs with no terminal and is never an agent CLI to attach.
bool isCodexAppServer(const std::vector<std::string>& args);
// The rollouts of workDir (under <home>/.codex/sessions) that the process holds open; when it
// holds none, those that our own managed app servers hold open and that were written since
// the process started (`viaServer`). Several TUIs share one server.
struct CodexHeldRollouts {
  std::vector<std::string> paths;
  bool viaServer = false;
};
CodexHeldRollouts codexHeldRollouts(int pid, const std::string& workDir, ScanContext* ctx = nullptr);
// When the process started, from <procRoot>/<pid>/stat and the boot time; none when unknown.
std::optional<common::SysTime> processStartTime(int pid);

// The rollout file of a known Codex session of that working directory, or empty.
std::string FindCodexSessionFile(const std::string& sessionID, const std::string& workDir);
// The session id (the file name without ".jsonl") when the file is a Codex rollout of workDir.
std::optional<std::string> codexSessionMeta(const std::string& path, const std::string& workDir);

// Claude's folder name for a working directory under ~/.claude/projects.
std::string projectDirName(const std::string& workDir);
// The session `~/.claude/sessions/<pid>.json` names, with its transcript; before the CLI has
// written one, the path it will write in the working directory's project folder (empty without
// a working directory).
SessionInfo claudeSessionFromPIDMap(const std::string& home, int pid, const std::string& workDir);
std::vector<std::string> findClaudeSessionsFromTasks(int pid, const std::string& projectDir, const std::string& tasksDir);
// Where the process's descriptors point: the links of /proc/<pid>/fd; empty when that table
// cannot be read.
std::vector<std::string> openFileTargets(int pid);
// The distinct session ids of the task files among `targets`.
std::vector<std::string> claudeTaskSessionsIn(const std::vector<std::string>& targets, const std::string& tasksDir);
std::string claudeTaskSessionID(const std::string& tasksDir, const std::string& path);
std::string normalizeClaudeTaskPath(const std::string& path);
std::string findClaudeSessionFile(const std::string& home, const std::string& sessionID, const std::string& workDir);
std::vector<SessionCandidate> findClaudeSessionInfoGlobalFallback(const std::string& home,
                                                                  const std::vector<std::string>& taskSessions);
bool isClaudeProcess(int pid);
bool isOpenCodeProcess(int pid);
// Whether the OpenCode session file names workDir (`workDir`, or `directory` as OpenCode
// writes it); a read or parse failure is the error.
common::Result<bool> matchSessionWorkDir(const std::string& path, const std::string& workDir);

// The Claude lookup first asks this test whether pid is a Claude process; default
// isClaudeProcess. Returns the previous test; an empty function restores the default.
using ProcessTest = std::function<bool(int pid)>;
ProcessTest SetClaudeProcessTest(ProcessTest test);

// ---- Pieces of the scan, for callers and tests.
std::optional<ProcessInfo> scanProcess(int pid, ScanContext* ctx = nullptr);
std::string detectProvider(const std::string& cmd, const std::vector<std::string>& args);
int getPPID(int pid);
bool isKorvid(int pid);
std::string getTerminal(int pid);
std::string normalizeTTY(const std::string& text);

struct TmuxPane {
  std::string target;
  std::string sessionName;
  std::string socket;  // empty: the default server
};
// The pane whose tty is `tty`: the default server first, then our own sockets under
// <tmuxSocketRoot>/tmux-*/. `ctx` reuses pane lists fetched earlier in the same scan.
TmuxPane detectLinuxTmuxFromTTY(const std::string& tty, ScanContext* ctx = nullptr);
// Whether a process runs in a tmux pane: a tmux server among its ancestors, or tmux's
// variable in its environment.
bool inTmuxPane(int pid);
// (target, session name) of the first pane-list line on tty.
std::pair<std::string, std::string> resolveTmuxTargetFromPaneList(const std::string& output, const std::string& tty);
std::string detectTmuxSession(int pid);
std::string getTmuxSessionName(int pid);
std::string detectScreenSession(int pid);
std::vector<ProcessInfo> finalizeProcessScan(std::vector<ProcessInfo> list, ScanContext* ctx = nullptr);
std::vector<ProcessInfo> filterParentAgents(const std::vector<ProcessInfo>& list);
std::string hermesSessionIDFromArgs(const std::vector<std::string>& args);

// A session id that may become one path element: non-empty, no "/", no NUL, not "." or "..".
bool safeSessionID(const std::string& id);

}  // namespace korvid::scanner
