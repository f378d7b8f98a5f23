// The /proc walk and the per-process reads of the scanner.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <unordered_map>

#include "common/fsutil.h"
#include "common/utf8.h"
#include "korvid/internal/provider/provider.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/scanner/fileutil.h"
#include "korvid/internal/scanner/scan_context.h"
#include "korvid/internal/scanner/scanner.h"

namespace korvid::scanner {

namespace {

// Codex's app server holds the rollouts of the sessions its clients run.
bool keepsRollouts(const std::string& provider) {
  return provider::GetProfile(provider).Sessions == provider::SessionStore::CodexRollouts;
}

// Tab-separated columns in the order resolveTmuxTargetFromPaneList reads them: tty, session name,
// target. A change of order here needs the same change there.
constexpr const char* kPaneListFormat = "#{pane_tty}\t#{session_name}\t#{session_name}:#{window_index}.#{pane_index}";

std::optional<std::string> readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  // readlink writes no closing NUL, so the length it returns must bound the string.
  return std::string(buf, static_cast<size_t>(n));
}

// None when the file cannot be read, which is normal here: a process may end between the listing
// and the read.
std::optional<std::string> readProcFile(int pid, const std::string& leaf) {
  auto r = common::fs::ReadFile(ProcPath(pid, leaf));
  if (!r) return std::nullopt;
  return std::move(*r);
}

bool parsePID(const std::string& name, int& pid) {
  if (name.empty()) return false;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The number must use up the whole name and fit an int: "123" passes, while "12ab" stops at "a"
  // and "self" has no number at all.
  return ec == std::errc() && p == name.data() + name.size();
}

// Finds the parent in the text of /proc/<pid>/status: "PPid:\t812" gives 812. A missing or
// malformed line gives 0, which the callers take as no known parent.
int ppidOf(const std::string& status) {
  size_t i = 0;
  while (i < status.size()) {
    size_t nl = status.find('\n', i);
    if (nl == std::string::npos) nl = status.size();
    std::string_view line(status.data() + i, nl - i);
    i = nl + 1;
    if (line.rfind("PPid:", 0) != 0) continue;
    std::string_view v = common::utf8::TrimSpace(line.substr(5));
    int ppid = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ppid);
    if (ec != std::errc() || p != v.data() + v.size()) return 0;
    return ppid;
  }
  return 0;
}

// Sockets of other users are never asked: their servers are not ours to drive.
bool ownSocket(const std::string& path) {
  struct stat st;
  // lstat looks at the entry itself, so a symlink that leads to a socket is not counted.
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace

// Asks a server once and remembers the answer, including a failure, so a dead server is not asked
// again in the same scan. The returned reference stays valid while other sockets are added,
// because a std::map does not move its elements.
const std::optional<std::string>& ScanContext::paneList(const std::string& socket) {
  auto it = lists_.find(socket);
  if (it != lists_.end()) return it->second;
  auto r = RunTmux(socket, {"list-panes", "-a", "-F", kPaneListFormat});
  std::optional<std::string> out;
  if (!r.error) out = std::move(r.output.out);
  return lists_.emplace(socket, std::move(out)).first->second;
}

const std::vector<std::string>& ScanContext::sockets() {
  if (sockets_) return *sockets_;
  // Set before any listing, so that a root that cannot be read is also remembered, as an empty
  // list.
  sockets_.emplace();
  std::string root = CurrentEnvironment()->tmuxSocketRoot;
  auto dirs = readDirSorted(root);
  if (!dirs) return *sockets_;
  for (const auto& d : *dirs) {
    if (d.name.rfind("tmux-", 0) != 0) continue;
    std::string dir = root + "/" + d.name;
    auto entries = readDirSorted(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      std::string path = dir + "/" + e.name;
      if (ownSocket(path)) sockets_->push_back(path);
    }
  }
  return *sockets_;
}

const std::vector<int>& ScanContext::codexAppServers() {
  if (codexServers_) return *codexServers_;
  // As with the sockets, an empty list is stored first and a failed listing is not tried again.
  codexServers_.emplace();
  std::string root = CurrentEnvironment()->procRoot;
  auto entries = readDirSorted(root);
  if (!entries) return *codexServers_;
  for (const auto& e : *entries) {
    int pid = 0;
    if (!e.isDir || !parsePID(e.name, pid)) continue;
    // Another user's server holds another user's rollouts.
    struct stat st;
    // The owner of a /proc/<pid> directory is normally the effective user of the process, so one
    // stat tells whose it is.
    if (stat((root + "/" + e.name).c_str(), &st) != 0 || st.st_uid != geteuid()) continue;
    auto cmdline = readProcFile(pid, "cmdline");
    if (!cmdline) continue;
    std::vector<std::string> pieces = SplitNUL(*cmdline);
    std::vector<std::string> args(pieces.begin() + 1, pieces.end());
    if (!keepsRollouts(detectProvider(pieces[0], args)) || !isCodexAppServer(args)) continue;
    // An app server counts only when it carries this argument; one started without it is passed
    // over.
    if (std::find(args.begin(), args.end(), "--managed-daemon") != args.end()) codexServers_->push_back(pid);
  }
  return *codexServers_;
}

namespace {

// Fields 4 (the parent) and 22 (the start, in clock ticks since boot) of stat, counted after
// the command name's closing parenthesis (the name may hold spaces and parentheses of its own).
struct statFields {
  int ppid = 0;
  uint64_t startTicks = 0;
};

std::optional<statFields> readStat(int pid) {
  auto stat = readProcFile(pid, "stat");
  if (!stat) return std::nullopt;
  // The last parenthesis is the right one: in "7 (a) b) S 1" the name is "a) b", and a search from
  // the front would stop inside it.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(*stat);
  rest.remove_prefix(close + 1);
  statFields out;
  // The text after the parenthesis begins with field 3. For "7 (sh) S 1 ..." the first pass takes
  // "S" and the second, field 4, takes "1" as the parent.
  for (int field = 3; field <= 22; ++field) {
    rest = common::utf8::TrimSpace(rest);
    size_t sp = rest.find(' ');
    std::string_view v = rest.substr(0, sp);
    if (field == 4 || field == 22) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
      if (field == 4) out.ppid = static_cast<int>(n);
      if (field == 22) out.startTicks = n;
    }
    if (sp == std::string_view::npos) {
      // A line that ends before field 22 has no start time, so the whole result is refused instead
      // of returning a start of 0.
      if (field < 22) return std::nullopt;
      break;
    }
    // The separating space stays in front and is trimmed by the next pass.
    rest.remove_prefix(sp);
  }
  return out;
}

// What a process's environment tells the scan. The block is fixed when its program starts, so
// it is read once for each process (pid, start and command line: a new program or a reused pid
// is read again) instead of three times at every pass.
struct envFacts {
  bool tmuxVar = false;  // TMUX is set
  std::string screen;    // the screen session named by STY
};

// Works on the text of an environ file. No text gives the defaults: not in tmux, no screen
// session.
envFacts envFactsFrom(const std::optional<std::string>& environ) {
  envFacts f;
  if (!environ) return f;
  bool sty = false;
  for (const auto& e : SplitNUL(*environ)) {
    if (e.rfind("TMUX=", 0) == 0) f.tmuxVar = true;
    // Only the first STY counts, but the loop goes on, since TMUX may come after it.
    if (sty || e.rfind("STY=", 0) != 0) continue;
    sty = true;
    std::string v = e.substr(4);
    // The name is the part between the first two dots: "4321.pts-0.host" gives "pts-0" and
    // "4321.work" gives "work". A value without a dot is used whole.
    size_t dot = v.find('.');
    if (dot == std::string::npos) {
      f.screen = v;
      continue;
    }
    size_t next = v.find('.', dot + 1);
    f.screen = v.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
  }
  return f;
}

// One remembered process. Its env may be used only while both the start and the command line still
// match the running process.
struct knownProcess {
  uint64_t startTicks = 0;
  std::string cmdline;
  envFacts env;
};

// The agent CLIs of the last passes, by /proc root and pid; a pass drops those it did not see.
struct knownProcesses {
  // Guards procRoot and byPID, which must change together: the pids mean something only under that
  // root.
  std::mutex mu;
  std::string procRoot;
  std::unordered_map<int, knownProcess> byPID;
};

knownProcesses& known() {
  // One instance for the whole program, shared by all Scanner objects. C++ makes the first
  // initialisation of a local static thread-safe.
  static knownProcesses k;
  return k;
}

// Looks in the cache first and reads environ only on a miss. The lock is not held during that
// read, so two threads may both read the same process; each then stores what it found, and the
// later one stays.
envFacts envFactsOf(int pid, const std::optional<statFields>& st, const std::string& cmdline) {
  const std::string root = CurrentEnvironment()->procRoot;
  knownProcesses& k = known();
  if (st) {
    std::lock_guard lock(k.mu);
    if (k.procRoot == root) {
      auto it = k.byPID.find(pid);
      if (it != k.byPID.end() && it->second.startTicks == st->startTicks && it->second.cmdline == cmdline) {
        return it->second.env;
      }
    }
  }
  envFacts f = envFactsFrom(readProcFile(pid, "environ"));
  // Without its start the process cannot be told from a later one with its pid.
  if (!st) return f;
  std::lock_guard lock(k.mu);
  // Entries from another /proc root describe other processes under the same numbers, so they all
  // go before the first entry of the new root is stored.
  if (k.procRoot != root) {
    k.byPID.clear();
    k.procRoot = root;
  }
  k.byPID[pid] = knownProcess{st->startTicks, cmdline, f};
  return f;
}

void forgetProcessesExcept(const std::set<int>& seen) {
  const std::string root = CurrentEnvironment()->procRoot;
  knownProcesses& k = known();
  std::lock_guard lock(k.mu);
  // After a change of root, the seen pids say nothing about the stored ones, so the cache is left
  // alone.
  if (k.procRoot != root) return;
  std::erase_if(k.byPID, [&](const auto& e) { return !seen.count(e.first); });
}

// Whether a process whose parent is `ppid` runs in a tmux pane (see inTmuxPane).
bool inTmuxPaneFrom(int ppid, bool tmuxVar) {
  // The variable settles it without reading any ancestor's status.
  if (tmuxVar) return true;
  std::set<int> visited;
  std::optional<std::string> status;
  // Climbs from the parent and stops before pid 1, at an unreadable status or at a pid already
  // visited. The step to the next parent may dereference status, because the body leaves the loop
  // when the read fails.
  for (int cur = ppid; cur >= 2 && visited.insert(cur).second; cur = ppidOf(*status)) {
    status = readProcFile(cur, "status");
    if (!status) break;
    // The server names itself "tmux: server"; its panes' shells are its children.
    if (status->rfind("Name:\ttmux", 0) == 0) return true;
  }
  return false;
}

}  // namespace

// Adds the process's ticks since boot to the boot time. With btime 1000, 250 ticks and 100 ticks a
// second, the start is 1000 s + 2500 ms = 1002.5 s after the epoch. When either file or the tick
// rate is not usable the answer is none, not a guess.
std::optional<common::SysTime> processStartTime(int pid) {
  std::optional<statFields> st = readStat(pid);
  if (!st) return std::nullopt;
  const uint64_t ticks = st->startTicks;
  auto procStat = common::fs::ReadFile(CurrentEnvironment()->procRoot + "/stat");
  if (!procStat) return std::nullopt;
  // The newline in the search text ties the match to the start of a line; the 7 below skips that
  // newline, "btime" and the space.
  size_t at = procStat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  std::string_view b(*procStat);
  b = b.substr(at + 7);
  b = b.substr(0, b.find('\n'));
  int64_t btime = 0;
  auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), btime);
  if (ec != std::errc() || btime <= 0) return std::nullopt;
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  // Multiplying before dividing keeps the part below a second: 250 * 1000 / 100 is 2500, while 250
  // / 100 would already have lost the half.
  auto since = std::chrono::milliseconds(static_cast<int64_t>(ticks) * 1000 / hz);
  return common::SysTime(std::chrono::seconds(btime)) + std::chrono::duration_cast<common::SysTime::duration>(since);
}

common::Result<std::vector<ProcessInfo>> Scanner::Scan() {
  std::string root = CurrentEnvironment()->procRoot;
  struct stat st;
  if (stat(root.c_str(), &st) != 0) return std::vector<ProcessInfo>{};
  auto entries = readDirSorted(root);
  if (!entries) return common::fs::PathError("open", root, errno);
  // Lives for this one scan, so the next scan asks tmux and walks /proc afresh.
  ScanContext ctx;
  std::vector<ProcessInfo> kept;
  std::set<int> seen;
  for (const auto& e : *entries) {
    int pid = 0;
    if (!parsePID(e.name, pid)) continue;
    if (!e.isDir) continue;
    // Noted before the process is examined, so a live pid keeps its cache entry even if
    // scanProcess turns it down this time.
    seen.insert(pid);
    if (auto p = scanProcess(pid, &ctx)) kept.push_back(std::move(*p));
  }
  forgetProcessesExcept(seen);
  // Must wait until the walk is over: whether an agent is nested depends on the other agents in
  // the list, and a parent may be listed after its child.
  return finalizeProcessScan(std::move(kept), &ctx);
}

// Gives none both for a process that has gone and for one that is no agent to show. The tests on
// the command line come first, so most of the reads below are spent only on processes already
// known to be an agent CLI.
std::optional<ProcessInfo> scanProcess(int pid, ScanContext* ctx) {
  auto cmdline = readProcFile(pid, "cmdline");
  if (!cmdline) return std::nullopt;
  std::vector<std::string> pieces = SplitNUL(*cmdline);
  if (pieces.empty()) return std::nullopt;
  ProcessInfo p;
  p.PID = pid;
  p.Cmd = pieces[0];
  p.Args.assign(pieces.begin() + 1, pieces.end());
  p.Provider = detectProvider(p.Cmd, p.Args);
  if (p.Provider.empty()) return std::nullopt;
  if (keepsRollouts(p.Provider) && isCodexAppServer(p.Args)) return std::nullopt;
  if (provider::GetProfile(p.Provider).Launch == provider::LaunchKind::PrintModePipes) {
    // Print-mode runs answer one message and exit; nothing there to attach to.
    for (const auto& a : p.Args) {
      if (a == "-p" || a == "--output-format" || a.rfind("--output-format=", 0) == 0) return std::nullopt;
    }
  }
  p.WorkDir = readLink(ProcPath(pid, "cwd")).value_or("/");
  const std::optional<statFields> st = readStat(pid);
  // stat gives the parent and the start in one read; the status file is read only when stat is of
  // no use.
  p.PPID = st ? st->ppid : getPPID(pid);
  // Only the direct parent is tested, so a CLI started through a shell in between is still listed.
  if (p.PPID > 0 && isKorvid(p.PPID)) return std::nullopt;
  p.Terminal = getTerminal(pid);
  const envFacts env = envFactsOf(pid, st, *cmdline);
  // Asking tmux costs a child process per server: only a process in a pane can be found there.
  TmuxPane pane = inTmuxPaneFrom(p.PPID, env.tmuxVar) ? detectLinuxTmuxFromTTY(p.Terminal, ctx) : TmuxPane{};
  p.TmuxTarget = pane.target;
  p.TmuxSocket = pane.socket;
  p.Session = pane.sessionName;
  // The session name falls back step by step: the pane's own session, then the label for an
  // attached tmux client, then the screen session. A later source never replaces an earlier one.
  if (p.Session.empty() && env.tmuxVar) p.Session = getTmuxSessionName(pid);
  if (p.Session.empty()) p.Session = env.screen;
  return p;
}

bool inTmuxPane(int pid) {
  // Moved away from the server (its shell gone, the process adopted): tmux's variable still tells.
  return inTmuxPaneFrom(getPPID(pid), envFactsFrom(readProcFile(pid, "environ")).tmuxVar);
}

int getPPID(int pid) {
  auto status = readProcFile(pid, "status");
  return status ? ppidOf(*status) : 0;
}

bool isKorvid(int pid) {
  auto exe = readLink(ProcPath(pid, "exe"));
  // A part of the file name is enough. This also covers a running program whose file was replaced,
  // where Linux adds " (deleted)" to the link's target.
  return exe && common::fs::Base(*exe).find("korvid") != std::string::npos;
}

// Takes standard input as the process's terminal. Empty when the link cannot be read.
std::string getTerminal(int pid) {
  auto target = readLink(ProcPath(pid, "fd/0"));
  if (!target) return {};
  return normalizeTTY(*target);
}

TmuxPane detectLinuxTmuxFromTTY(const std::string& tty, ScanContext* ctx) {
  std::string want = normalizeTTY(tty);
  if (want.empty()) return {};
  // Without a caller's context, a local one serves this call alone, and the pane lists are fetched
  // anew each time.
  ScanContext local;
  if (ctx == nullptr) ctx = &local;
  // The empty name stands for the default server. A match here returns at once, so the other
  // sockets are neither listed nor asked.
  if (const auto& out = ctx->paneList(""); out) {
    auto [target, session] = resolveTmuxTargetFromPaneList(*out, want);
    if (!target.empty()) return {target, session, ""};
  }
  for (const auto& socket : ctx->sockets()) {
    const auto& out = ctx->paneList(socket);
    // A server that failed to answer is skipped and the search goes on with the next socket.
    if (!out) continue;
    auto [target, session] = resolveTmuxTargetFromPaneList(*out, want);
    if (!target.empty()) return {target, session, socket};
  }
  return {};
}

std::string detectTmuxSession(int pid) {
  return envFactsFrom(readProcFile(pid, "environ")).tmuxVar ? getTmuxSessionName(pid) : std::string();
}

// Climbs the ancestors for a command line that holds both "tmux:" and "client". The result is a
// fixed label, not the real session name, or empty when no ancestor fits.
std::string getTmuxSessionName(int pid) {
  std::set<int> visited;
  while (true) {
    pid = getPPID(pid);
    // Ends the climb at pid 1, at an unknown parent (0) or at a pid seen before; without this the
    // endless loop would have no other way out when nothing matches.
    if (pid < 2 || !visited.insert(pid).second) return {};
    auto cmd = readProcFile(pid, "cmdline");
    // An unreadable command line does not end the search: the next round moves on to that
    // process's parent.
    if (!cmd) continue;
    if (cmd->find("tmux:") != std::string::npos && cmd->find("client") != std::string::npos) return "tmux-attached";
  }
}

std::string detectScreenSession(int pid) { return envFactsFrom(readProcFile(pid, "environ")).screen; }

}  // namespace korvid::scanner
