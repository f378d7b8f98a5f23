#include "korvid/internal/scanner/scanner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <filesystem>
#include <mutex>

#include "common/exec.h"
#include "common/fsutil.h"
#include "korvid/internal/scanner/content_match.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/scanner/scanner_testing.h"

extern char** environ;

namespace korvid::scanner {
namespace {

using testing::AddProcess;
using testing::FakeProcess;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

const ProcessInfo* findPID(const std::vector<ProcessInfo>& list, int pid) {
  for (const auto& p : list) {
    if (p.PID == pid) return &p;
  }
  return nullptr;
}

// Answers `list-panes` of chosen servers ("" for the default one).
struct PaneRunner : testing::RecordingRunner {
  std::map<std::string, std::string> panes;
  PaneRunner() {
    answer = [this](const std::vector<std::string>& argv) -> std::optional<std::string> {
      std::string socket = argv.size() > 2 && argv[1] == "-S" ? argv[2] : "";
      bool listPanes = std::find(argv.begin(), argv.end(), "list-panes") != argv.end();
      if (listPanes && panes.count(socket)) return panes[socket];
      return std::nullopt;
    };
  }
  int listPaneCalls(const std::string& socket) { return count("list-panes", socket); }
};

class FakeProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc = tmp / "proc";
    fs::create_directories(proc);
    fs::create_directories(tmp / "home/me");
    Environment env;
    env.procRoot = proc;
    env.homeRoot = tmp / "nohome";
    env.tmuxSocketRoot = tmp / "sockets";
    env.home = tmp / "home/me";
    env.runner = runner.fn();
    scoped = std::make_unique<ScopedEnvironment>(env);
  }
  void add(int pid, std::vector<std::string> argv, int ppid = 1, std::string fd0 = "/dev/pts/9",
           std::vector<std::string> environ = {}, std::string exe = "/usr/bin/x") {
    FakeProcess p;
    p.pid = pid;
    p.argv = std::move(argv);
    p.cwd = "/work/" + std::to_string(pid);
    p.exe = std::move(exe);
    p.fd0 = std::move(fd0);
    p.ppid = ppid;
    p.environ = std::move(environ);
    AddProcess(proc, p);
  }
  // A tmux server and the shell of one of its panes; returns the shell's pid.
  int addTmuxPaneShell(int serverPID) {
    FakeProcess server;
    server.pid = serverPID;
    server.argv = {"tmux", "new-session", "-d"};
    server.exe = "/usr/bin/tmux";
    server.ppid = 1;
    server.name = "tmux: server";
    AddProcess(proc, server);
    add(serverPID + 1, {"bash"}, serverPID);
    return serverPID + 1;
  }
  std::vector<ProcessInfo> scan() {
    auto r = Scanner().Scan();
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : std::vector<ProcessInfo>{};
  }
  TempDir tmp;
  std::string proc;
  PaneRunner runner;
  std::unique_ptr<ScopedEnvironment> scoped;
};

TEST_F(FakeProcTest, WhichProcessesAreAgents) {
  add(5, {"/usr/local/bin/korvid", "start"}, 1, "/dev/null", {}, "/usr/local/bin/korvid");
  struct Case {
    int pid;
    std::vector<std::string> argv;
    int ppid;
    std::string want;  // provider, "" when not listed
  } cases[] = {
      {10, {}, 1, ""},  // kernel thread: empty command line
      {11, {"claude", "-p", "hello"}, 1, ""},
      {12, {"claude", "--output-format=stream-json"}, 1, ""},
      {13, {"claude", "--output-format", "json"}, 1, ""},
      {14, {"claude", "--print"}, 1, "claude"},
      {15, {"/usr/bin/python3", "/opt/hermes/cli.py", "chat"}, 1, "hermes"},
      {16, {"python3", "tool.py", "--model", "Claude"}, 1, "claude"},
      {17, {"python", "claude-and-hermes.py"}, 1, "hermes"},
      {18, {"node", "/usr/lib/opencode/bin.js"}, 1, "opencode"},
      {19, {"node", "cli.js"}, 1, ""},
      {20, {"Claude"}, 1, ""},
      {21, {"/opt/codex/codex-x86_64", "resume"}, 1, "codex"},
      {22, {"claude"}, 5, ""},  // a child of the daemon itself
      {23, {"hermes", "--session", " s-1 "}, 1, "hermes"},
      {24, {"opencode-cli"}, 1, "opencode"},
      {25, {"vim", "claude.md"}, 1, ""},
  };
  for (const auto& c : cases) add(c.pid, c.argv, c.ppid);
  WriteFile(proc + "/self", "not a process");  // not a directory
  fs::create_directories(proc + "/sys");
  auto list = scan();
  for (const auto& c : cases) {
    const ProcessInfo* p = findPID(list, c.pid);
    EXPECT_EQ(p ? p->Provider : "", c.want) << "pid " << c.pid;
  }
  // Listing order is the names' text order.
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list.front().PID, 14);
  EXPECT_EQ(findPID(list, 23)->SessionID, "s-1");
}

TEST_F(FakeProcTest, FieldsAndTheirFallbacks) {
  add(30, {"claude", "--resume", "abc"}, 7, "pts/3\n");
  FakeProcess bare;  // no cwd, status or fd links
  bare.pid = 31;
  bare.argv = {"codex"};
  bare.fd0 = "pipe:[1234]";
  AddProcess(proc, bare);
  FakeProcess noFd;
  noFd.pid = 32;
  noFd.argv = {"codex"};
  noFd.noFdDir = true;
  AddProcess(proc, noFd);
  auto list = scan();

  const ProcessInfo* p = findPID(list, 30);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Cmd, "claude");
  EXPECT_EQ(p->Args, (std::vector<std::string>{"--resume", "abc", ""}));
  EXPECT_EQ(p->WorkDir, "/work/30");
  EXPECT_EQ(p->PPID, 7);
  EXPECT_EQ(p->Terminal, "/dev/pts/3");

  const ProcessInfo* b = findPID(list, 31);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->WorkDir, "/");
  EXPECT_EQ(b->PPID, 0);
  EXPECT_EQ(b->Terminal, "/dev/pipe:[1234]");
  const ProcessInfo* n = findPID(list, 32);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Terminal, "");
  // Without a terminal no pane list is asked for it.
  EXPECT_EQ(n->TmuxTarget, "");
}

TEST_F(FakeProcTest, TerminalSessions) {
  runner.panes[""] = "/dev/pts/1\twork\twork:2.1\n";
  add(40, {"claude"}, addTmuxPaneShell(38), "/dev/pts/1");
  add(41, {"claude"}, 1, "/dev/pts/2", {"HOME=/x", "STY=4242.dev"});
  add(42, {"claude"}, 1, "/dev/pts/2", {"STY=4242"});
  add(43, {"claude"}, 1, "/dev/pts/2", {"STY=12345.pts-0.host"});
  // In tmux by its environment, with a tmux client up the parent chain.
  add(50, {"tmux: client"}, 1, "/dev/pts/0");
  add(51, {"bash"}, 50);
  add(44, {"claude"}, 51, "/dev/pts/2", {"TMUX=/tmp/tmux-0/default,1,0", "STY=1.scr"});
  add(45, {"claude"}, 1, "/dev/pts/2", {"TMUX="});
  auto list = scan();
  struct Case {
    int pid;
    std::string session, target;
  } cases[] = {{40, "work", "work:2.1"}, {41, "dev", ""}, {42, "4242", ""}, {43, "pts-0", ""},
               {44, "tmux-attached", ""}, {45, "", ""}};
  for (const auto& c : cases) {
    const ProcessInfo* p = findPID(list, c.pid);
    ASSERT_NE(p, nullptr) << c.pid;
    EXPECT_EQ(p->Session, c.session) << c.pid;
    EXPECT_EQ(p->TmuxTarget, c.target) << c.pid;
  }
  EXPECT_EQ(findPID(list, 40)->AttachMode(), AttachMode::Tmux);
  // One pane list per server and scan, however many agents ask.
  EXPECT_EQ(runner.listPaneCalls(""), 1);
}

// tmux is asked only when a process of the pass runs in a pane: a tmux server up its parent
// chain, or tmux's variable in its environment when the shell that started it is gone.
TEST_F(FakeProcTest, TmuxIsAskedOnlyForProcessesInPanes) {
  runner.panes[""] = "/dev/pts/1\twork\twork:0.0\n/dev/pts/2\twork\twork:0.1\n";
  add(40, {"claude"}, 1, "/dev/pts/1");
  add(41, {"codex"}, 40, "/dev/pts/1");
  auto list = scan();
  ASSERT_NE(findPID(list, 40), nullptr);
  EXPECT_EQ(findPID(list, 40)->TmuxTarget, "");
  EXPECT_EQ(runner.listPaneCalls(""), 0);

  add(42, {"claude"}, 1, "/dev/pts/2", {"TMUX=/tmp/tmux-0/default,7,0"});
  list = scan();
  ASSERT_NE(findPID(list, 42), nullptr);
  EXPECT_EQ(findPID(list, 42)->TmuxTarget, "work:0.1");
  EXPECT_EQ(runner.listPaneCalls(""), 1);
}

// A process's environment is read once: a later pass takes what the first found while the pid
// has the same start and command line, and reads it again for a reused pid, a new program, or
// a pid that a pass saw gone.
TEST_F(FakeProcTest, EnvironmentIsReadOncePerProcess) {
  auto setStat = [&](int pid, uint64_t start) {
    std::string f = fmt::format("{} (claude) S 1", pid);
    for (int field = 5; field <= 21; ++field) f += " 0";
    WriteFile(fmt::format("{}/{}/stat", proc, pid), f + fmt::format(" {} 0 0\n", start));
  };
  auto sessionOf = [&](int pid) {
    auto list = scan();
    const ProcessInfo* p = findPID(list, pid);
    return p ? p->Session : std::string("(not listed)");
  };
  add(60, {"claude"}, 1, "/dev/pts/2", {"STY=1.first"});
  setStat(60, 500);
  EXPECT_EQ(sessionOf(60), "first");
  add(60, {"claude"}, 1, "/dev/pts/2", {"STY=1.second"});
  EXPECT_EQ(sessionOf(60), "first") << "the same process: its environment is not read again";
  setStat(60, 501);
  EXPECT_EQ(sessionOf(60), "second") << "the pid reused by a process started later";
  add(60, {"claude", "--resume"}, 1, "/dev/pts/2", {"STY=1.third"});
  EXPECT_EQ(sessionOf(60), "third") << "another program in the same process";
  fs::rename(proc + "/60", tmp / "gone60");
  EXPECT_EQ(sessionOf(60), "(not listed)");
  fs::rename(tmp / "gone60", proc + "/60");
  add(60, {"claude", "--resume"}, 1, "/dev/pts/2", {"STY=1.fourth"});
  EXPECT_EQ(sessionOf(60), "fourth") << "a pid that a pass saw gone is read afresh";
  // Without a stat file nothing tells a process from the next: read at every pass.
  add(61, {"claude"}, 1, "/dev/pts/2", {"STY=1.a"});
  EXPECT_EQ(sessionOf(61), "a");
  add(61, {"claude"}, 1, "/dev/pts/2", {"STY=1.b"});
  EXPECT_EQ(sessionOf(61), "b");
}

TEST_F(FakeProcTest, NestedAgentsAreLeftOut) {
  add(60, {"claude"}, 1);
  add(61, {"codex"}, 60);        // started by Claude
  add(62, {"bash"}, 60);
  add(63, {"codex"}, 62);        // its parent is a shell: stays
  add(64, {"opencode"}, 61);     // under a dropped agent, still an agent child
  auto list = scan();
  std::vector<int> pids;
  for (const auto& p : list) pids.push_back(p.PID);
  EXPECT_EQ(pids, (std::vector<int>{60, 63}));

  // Loops in the parent chain end the walk.
  std::vector<ProcessInfo> loop(2);
  loop[0].PID = 1000;
  loop[0].PPID = 1001;
  loop[0].Provider = "x";
  loop[1].PID = 1001;
  loop[1].PPID = 1000;
  loop[1].Provider = "y";
  EXPECT_EQ(filterParentAgents(loop).size(), 2u);
}

// Every agent's session is resolved in the scan; Codex CLIs share one walk of the rollouts.
TEST_F(FakeProcTest, SessionsFilledByTheScan) {
  std::string home = tmp / "home/me";
  auto rollout = [&](const std::string& name, const std::string& cwd) {
    WriteFile(home + "/.codex/sessions/2025/01/01/" + name + ".jsonl",
              R"({"type":"session_meta","payload":{"id":"x","cwd":")" + cwd + R"("}})" "\n");
  };
  rollout("rollout-a", "/work/80");
  rollout("rollout-b", "/work/81/");
  rollout("rollout-c", "/elsewhere");
  WriteFile(home + "/.claude/projects/-work-82/c-1.jsonl", R"({"type":"user"})" "\n");
  add(80, {"codex"});
  add(81, {"/usr/bin/codex", "--yolo"});
  add(82, {"claude"});
  add(83, {"hermes", "chat", "--session=h-7"});
  auto list = scan();
  struct Case {
    int pid;
    std::string id, file;
  } cases[] = {{80, "rollout-a", home + "/.codex/sessions/2025/01/01/rollout-a.jsonl"},
               {81, "rollout-b", home + "/.codex/sessions/2025/01/01/rollout-b.jsonl"},
               {82, "c-1", home + "/.claude/projects/-work-82/c-1.jsonl"},
               {83, "h-7", ""}};
  for (const auto& c : cases) {
    const ProcessInfo* p = findPID(list, c.pid);
    ASSERT_NE(p, nullptr) << c.pid;
    EXPECT_EQ(p->SessionID, c.id) << c.pid;
    EXPECT_EQ(p->SessionFile, c.file) << c.pid;
    EXPECT_EQ(p->FindSessionFile(), c.file) << c.pid;
  }
}

TEST_F(FakeProcTest, WithoutProc) {
  auto env = *CurrentEnvironment();
  env.procRoot = tmp / "missing";
  {
    ScopedEnvironment s(env);
    auto r = Scanner().Scan();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
  env.procRoot = tmp / "file";
  WriteFile(env.procRoot, "");
  ScopedEnvironment s(env);
  auto r = Scanner().Scan();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "open " + env.procRoot + ": not a directory");
}

TEST(AttachRoute, Table) {
  struct Case {
    std::string provider, terminal, target, sessionID;
    AttachMode mode;
    std::string reason;
  } cases[] = {
      {"claude", "/dev/pts/1", "main:0.1", "", AttachMode::Tmux, ""},
      {"codex", "/dev/pts/1", "main:0.1", "", AttachMode::Tmux, ""},
      {"claude", "/dev/pts/5", "", "", AttachMode::Watcher,
       "no safe input route found (tmux pane not detected); use the original terminal to interact"},
      {"claude", "", "", "", AttachMode::Watcher, "no controlling terminal found for Claude process; attach is observe-only"},
      {"codex", "/dev/pts/5", "", "", AttachMode::Watcher,
       "no safe input route found for codex; use the original terminal to interact"},
      {"hermes", "", "", "s", AttachMode::Watcher,
       "no tmux pane found for hermes process; attach is observe-only (state.db history available)"},
      {"opencode", "", "", "ses_1", AttachMode::Watcher, ""},
      {"opencode", "", "", "", AttachMode::Watcher, "no session ID available for OpenCode resume"},
      {"aider", "", "", "", AttachMode::Watcher, "attached input routing is not supported for this provider"},
  };
  for (const auto& c : cases) {
    ProcessInfo p;
    p.Provider = c.provider;
    p.Terminal = c.terminal;
    p.TmuxTarget = c.target;
    p.SessionID = c.sessionID;
    EXPECT_EQ(p.AttachMode(), c.mode) << c.provider;
    EXPECT_EQ(p.AttachReadOnlyReason(), c.reason) << c.provider;
    EXPECT_EQ(p.AttachReadOnly(), !c.reason.empty()) << c.provider;
  }
  ProcessInfo hermes;
  hermes.Provider = "hermes";
  EXPECT_EQ(hermes.FindSessionFile(), "");
  ProcessInfo known;
  known.Provider = "claude";
  known.SessionFile = "/x/s.jsonl";
  EXPECT_EQ(known.FindSessionFile(), "/x/s.jsonl");
}

TEST(PaneList, Resolve) {
  const std::string out =
      "\n/dev/pts/3\t\tmain:0.1\n"
      "/dev/pts/4\tdev\t\n"
      "/dev/pts/4\tdev\tdev:1.0\n"
      "pts/7\t  spaced  \t spaced:0.0 \n"
      "/dev/pts/8\tonly-two\n";
  struct Case {
    std::string tty, target, session;
  } cases[] = {{"/dev/pts/3", "main:0.1", "main"}, {"pts/4", "dev:1.0", "dev"}, {"/dev/pts/7", "spaced:0.0", "spaced"},
               {"/dev/pts/8", "", ""},            {"", "", ""},              {"??", "", ""}};
  for (const auto& c : cases) {
    auto [target, session] = resolveTmuxTargetFromPaneList(out, c.tty);
    EXPECT_EQ(target, c.target) << c.tty;
    EXPECT_EQ(session, c.session) << c.tty;
  }
}

TEST(HermesSessionArgs, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {{{"chat", "--session", " abc "}, "abc"}, {{"--session=xyz", "--session", "no"}, "xyz"},
               {{"--session"}, ""},                     {{"chat"}, ""}};
  for (const auto& c : cases) EXPECT_EQ(hermesSessionIDFromArgs(c.args), c.want);
}

// Sockets under the socket root: only our own are asked, each once per scan.
TEST_F(FakeProcTest, OnlyOwnTmuxSockets) {
  std::string dir = tmp / "sockets/tmux-0";
  fs::create_directories(dir);
  auto makeSocket = [](const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(s);
  };
  makeSocket(dir + "/a-theirs");
  ASSERT_EQ(chown((dir + "/a-theirs").c_str(), 4321, 4321), 0);
  makeSocket(dir + "/b-mine");
  makeSocket(dir + "/c-mine");
  WriteFile(dir + "/d-file", "");
  runner.panes[dir + "/c-mine"] = "/dev/pts/7\tw\tw:0.0\n";
  add(70, {"claude"}, addTmuxPaneShell(68), "/dev/pts/7");
  add(71, {"codex"}, 1, "/dev/pts/6", {"TMUX=/tmp/tmux-0/default,9,0"});
  auto list = scan();
  const ProcessInfo* p = findPID(list, 70);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->TmuxTarget, "w:0.0");
  EXPECT_EQ(p->TmuxSocket, dir + "/c-mine");
  EXPECT_EQ(runner.listPaneCalls(dir + "/a-theirs"), 0);
  EXPECT_EQ(runner.listPaneCalls(dir + "/d-file"), 0);
  EXPECT_EQ(runner.listPaneCalls(dir + "/b-mine"), 1);
  EXPECT_EQ(runner.listPaneCalls(dir + "/c-mine"), 1);
}

// ---- Real processes, a real pseudo-terminal and a private tmux server.

struct Spawned {
  pid_t shell = -1;
  int agent = -1;
};

// Starts `exec -a claude sleep 300 <redirs>` from a shell, so its parent is not this test
// binary (whose name holds "korvid"); its standard input is `stdinFd`.
Spawned spawnClaude(int stdinFd, const std::string& redirs) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string script = "exec 3<&0; exec -a claude sleep 300 0<&3 3<&- " + redirs + " & echo $!; exec 1>&- 2>/dev/null; wait";
  const char* argv[] = {"/bin/bash", "-c", script.c_str(), nullptr};
  Spawned s;
  EXPECT_EQ(posix_spawn(&s.shell, "/bin/bash", &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string pid;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') pid += c;
  close(out[0]);
  s.agent = pid.empty() ? -1 : std::stoi(pid);
  return s;
}

// Until the process has exec'ed: the shell's own command line also mentions claude. The
// deadline only ends a test that is broken; a loaded machine gets there long before.
bool waitForClaude(int pid) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto cmd = common::fs::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd && cmd->rfind(std::string("claude\0", 7), 0) == 0) return true;
    usleep(10000);
  }
  return false;
}

void stop(const Spawned& s) {
  if (s.agent > 0) kill(s.agent, SIGKILL);
  if (s.shell > 0) waitpid(s.shell, nullptr, 0);
}

class RealProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (common::exec::LookPath("tmux").empty()) GTEST_SKIP() << "tmux not installed";
    fs::create_directories(tmp / "home/me");
    fs::create_directories(tmp / "sockets/tmux-0");
    fs::create_directories(tmp / "tmuxtmp");
    // The default server is none of the machine's: an empty private folder.
    setenv("TMUX_TMPDIR", (tmp / "tmuxtmp").c_str(), 1);
    unsetenv("TMUX");
    Environment env;
    env.homeRoot = tmp / "nohome";
    env.tmuxSocketRoot = tmp / "sockets";
    env.home = tmp / "home/me";
    // Real tmux calls get all the time a loaded machine needs; only a socket planted to never
    // answer gets a short limit, which the scan must then survive.
    env.commandTimeout = 60s;
    env.runner = [this](const std::vector<std::string>& argv, const common::exec::Options& o) {
      common::exec::Options opts = o;
      {
        std::lock_guard lk(mu);
        calls.push_back(argv);
        if (!stuckSocket.empty() && std::find(argv.begin(), argv.end(), stuckSocket) != argv.end()) opts.timeout = 1s;
      }
      return common::exec::Run(argv, opts);
    };
    scoped = std::make_unique<ScopedEnvironment>(env);
  }
  void TearDown() override {
    if (!socket.empty()) common::exec::Run({"tmux", "-S", socket, "kill-server"});
  }
  int calledWith(const std::string& word) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& c : calls) n += std::find(c.begin(), c.end(), word) != c.end();
    return n;
  }
  TempDir tmp;
  std::string socket;
  std::string stuckSocket;  // guarded by mu
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  std::unique_ptr<ScopedEnvironment> scoped;
};

// Run with no locale at all, as a service manager starts the daemon: tmux then rewrites the
// separators of what it prints unless asked for UTF-8.
TEST_F(RealProcessTest, ClaudeInPrivateTmuxPane) {
  struct NoLocale {
    std::vector<std::pair<std::string, std::string>> saved;
    NoLocale() {
      for (const char* k : {"LANG", "LC_ALL", "LC_CTYPE"}) {
        if (const char* v = getenv(k)) saved.emplace_back(k, v);
        unsetenv(k);
      }
    }
    ~NoLocale() {
      for (const auto& [k, v] : saved) setenv(k.c_str(), v.c_str(), 1);
    }
  } noLocale;
  // A socket that accepts connections but never answers comes first; it must not stall the scan.
  std::string stuck = tmp / "sockets/tmux-0/aaa-stuck";
  {
    std::lock_guard lk(mu);
    stuckSocket = stuck;
  }
  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stuck.c_str());
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(ls, 16), 0);

  socket = tmp / "sockets/tmux-0/private";
  // The command as its own argument vector: tmux runs it without the default shell, which may
  // be one whose exec knows no -a.
  auto r = common::exec::Run({"tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-s", "work", "-x", "120",
                              "-y", "40", "/bin/bash", "-c", "exec -a claude sleep 300"});
  ASSERT_FALSE(r.error) << r.error.Message() << r.output.err;
  auto pids = common::exec::Run({"tmux", "-S", socket, "list-panes", "-t", "work", "-F", "#{pane_pid}"});
  ASSERT_FALSE(pids.error);
  int pid = std::stoi(pids.output.out);

  // The pane's process must have become `claude` before it is scanned.
  ASSERT_TRUE(waitForClaude(pid));
  auto list = Scanner().Scan();
  close(ls);
  ASSERT_TRUE(list.ok());
  const ProcessInfo* p = findPID(*list, pid);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Provider, "claude");
  EXPECT_EQ(p->TmuxTarget, "work:0.0");
  EXPECT_EQ(p->Session, "work");
  EXPECT_EQ(p->TmuxSocket, socket);
  EXPECT_EQ(p->AttachMode(), AttachMode::Tmux);
  EXPECT_FALSE(p->AttachReadOnly());
  // Whatever this tmux knows of the pane's activity, a time comes back (3.3 has no pane_activity).
  EXPECT_TRUE(getPaneLastActivity(p->TmuxTarget, socket).has_value());
}

// Once session "work" is gone, tmux would take "work:0.0" as a prefix of "workspace": a
// capture of the stale target must fail, not show another agent's pane.
TEST_F(RealProcessTest, StaleTargetReadsNothingOfASessionItPrefixes) {
  socket = tmp / "sockets/tmux-0/private";
  for (const char* name : {"workspace", "work"}) {
    auto r = common::exec::Run({"tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-s", name, "-x", "80",
                                "-y", "20", "/bin/sh", "-c", std::string("echo in-") + name + "; exec sleep 300"});
    ASSERT_FALSE(r.error) << r.error.Message() << r.output.err;
  }
  auto shown = [&](const std::string& target, const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto pane = captureTmuxPane(target, socket);
      if (pane && pane->find(text) != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  };
  ASSERT_TRUE(shown("workspace:0.0", "in-workspace"));
  ASSERT_TRUE(shown("work:0.0", "in-work"));
  ASSERT_FALSE(common::exec::Run({"tmux", "-S", socket, "kill-session", "-t", "=work"}).error);

  auto stale = captureTmuxPane("work:0.0", socket);
  EXPECT_FALSE(stale.ok()) << *stale;
}

TEST_F(RealProcessTest, ClaudeOutsideTmux) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Spawned s = spawnClaude(slave, "");
  close(slave);
  ASSERT_GT(s.agent, 0);
  if (!waitForClaude(s.agent)) {
    stop(s);
    close(master);
    FAIL() << "the child never became claude";
  }
  auto list = Scanner().Scan();
  stop(s);
  close(master);
  ASSERT_TRUE(list.ok());
  const ProcessInfo* p = findPID(*list, s.agent);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Terminal.rfind("/dev/pts/", 0), 0u) << p->Terminal;
  EXPECT_EQ(p->AttachMode(), AttachMode::Watcher);
  EXPECT_EQ(p->AttachReadOnlyReason(),
            "no safe input route found (tmux pane not detected); use the original terminal to interact");
}

TEST_F(RealProcessTest, OpenTaskFileNamesTheSession) {
  std::string home = tmp / "home/me";
  WriteFile(home + "/.claude/tasks/S/1.json", "{}");
  std::string cwd = fs::current_path().string();
  WriteFile(home + "/.claude/projects/" + projectDirName(cwd) + "/S.jsonl", R"({"type":"user"})" "\n");
  WriteFile(home + "/.claude/projects/" + projectDirName(cwd) + "/T.jsonl", R"({"type":"user"})" "\n");
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  Spawned s = spawnClaude(devnull, "4<" + home + "/.claude/tasks/S/1.json");
  close(devnull);
  ASSERT_GT(s.agent, 0);
  if (!waitForClaude(s.agent)) {
    stop(s);
    FAIL() << "the child never became claude";
  }
  auto list = Scanner().Scan();
  stop(s);
  ASSERT_TRUE(list.ok());
  const ProcessInfo* p = findPID(*list, s.agent);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->SessionID, "S");
  EXPECT_EQ(p->SessionFile, home + "/.claude/projects/" + projectDirName(cwd) + "/S.jsonl");
  EXPECT_EQ(calledWith("capture-pane"), 0);
}

}  // namespace
}  // namespace korvid::scanner

namespace korvid::scanner {
namespace {

// A pane on a non-default server is captured through its socket and tells two transcripts apart.
TEST_F(RealProcessTest, PaneTextPicksTheTranscript) {
  socket = tmp / "sockets/tmux-0/match";
  auto r = common::exec::Run({"tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-s", "m", "-x", "120",
                              "-y", "40", "printf '│ ❯ refactor the parser module\\n⏺ renamed tokenizer state\\n'; sleep 300"});
  ASSERT_FALSE(r.error) << r.error.Message() << r.output.err;
  bool shown = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !shown && std::chrono::steady_clock::now() < deadline;) {
    auto pane = captureTmuxPane("m:0.0", socket);
    shown = pane && pane->find("tokenizer") != std::string::npos;
    if (!shown) usleep(10000);
  }
  ASSERT_TRUE(shown) << "the pane never showed its text";
  std::string a = tmp / "a.jsonl", b = tmp / "b.jsonl";
  WriteFile(a, R"({"type":"user","message":{"content":"refactor the parser module"}})" "\n"
               R"({"type":"assistant","message":{"content":[{"type":"text","text":"renamed tokenizer state"}]}})" "\n");
  WriteFile(b, R"({"type":"user","message":{"content":"write the release notes"}})" "\n");
  auto m = contentMatchSession("m:0.0", {{"b", b, {}}, {"a", a, {}}}, {}, socket);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->SessionID, "a");
  // The default server knows no such pane.
  EXPECT_FALSE(captureTmuxPane("m:0.0").ok());
}

}  // namespace
}  // namespace korvid::scanner
