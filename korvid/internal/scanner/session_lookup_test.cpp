#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>

#include "common/fifo_testing.h"
#include "common/fsutil.h"
#include "korvid/internal/scanner/content_match.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/scanner/scanner.h"
#include "korvid/internal/scanner/scanner_testing.h"
#include "korvid/internal/scanner/session_activity.h"

namespace korvid::scanner {
namespace {

using testing::AddProcess;
using testing::FakeClock;
using testing::FakeProcess;
using testing::LogCapture;
using testing::SetMTime;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

const std::string kReal = KORV_SOURCE_DIR "/tests/fixtures/real";

// Answers by the program's sub-command ("display", "capture-pane", "lsof", ...).
struct FakeRunner : testing::RecordingRunner {
  std::map<std::string, std::string> out;
  FakeRunner() {
    answer = [this](const std::vector<std::string>& argv) -> std::optional<std::string> {
      for (const auto& a : argv) {
        if (auto it = out.find(a); it != out.end()) return it->second;
      }
      return std::nullopt;
    };
  }
};

std::string line(const std::string& type, const std::string& text, const std::string& ts) {
  return R"({"type":")" + type + R"(","timestamp":")" + ts + R"(","message":{"content":")" + text + "\"}}\n";
}

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp / "home/ann";
    fs::create_directories(home);
    fs::create_directories(tmp / "proc");
    Environment env;
    env.procRoot = tmp / "proc";
    env.homeRoot = tmp / "home";
    env.tmuxSocketRoot = tmp / "sockets";
    env.home = home;
    env.runner = runner.fn();
    env.now = clock.fn();
    scoped = std::make_unique<ScopedEnvironment>(env);
  }
  void claude(int pid, const std::string& cwd, std::vector<std::string> fds = {}, bool noFdDir = false) {
    FakeProcess p;
    p.pid = pid;
    p.argv = {"claude"};
    p.cwd = cwd;
    p.ppid = 1;
    p.fds = std::move(fds);
    p.noFdDir = noFdDir;
    AddProcess(tmp / "proc", p);
  }
  std::string project(const std::string& workDir) { return home + "/.claude/projects/" + projectDirName(workDir); }
  std::string transcript(const std::string& workDir, const std::string& id, const std::string& ts,
                         const std::string& text = "hello there") {
    std::string p = project(workDir) + "/" + id + ".jsonl";
    WriteFile(p, line("user", text, ts));
    return p;
  }

  TempDir tmp;
  std::string home;
  FakeRunner runner;
  FakeClock clock;
  std::unique_ptr<ScopedEnvironment> scoped;
};

TEST(ProjectDirName, Table) {
  std::string longPath = "/home/ann/";
  for (int i = 0; i < 45; ++i) longPath += "deep/";
  longPath += "end\xF0\x9F\x98\x80";
  std::string longWant = "-home-ann-";
  for (int i = 0; i < 38; ++i) longWant += "deep-";
  longWant += "-vsask6";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/home/ann/my_app.web/", "-home-ann-my-app-web"},
      {"/home/ann/my_app.web", "-home-ann-my-app-web"},
      {"/", ""},
      {"/home/dev/proj dir+plus.v1_\xC3\xBC", "-home-dev-proj-dir-plus-v1--"},
      {"/srv/a@b:c", "-srv-a-b-c"},
      {"/x/\xF0\x9F\x98\x80", "-x---"},  // two UTF-16 units, two dashes
      {longPath, longWant},
  };
  for (const auto& c : cases) EXPECT_EQ(projectDirName(c.in), c.want) << c.in;
  // The folder the real CLI made for that working directory.
  EXPECT_TRUE(fs::is_directory(kReal + "/claude-2.1.328/print/p4-space-plus-folder/projects/" +
                               projectDirName("/home/dev/proj dir+plus.v1_\xC3\xBC")));
}

TEST(ClaudeTaskSessionID, Table) {
  struct Case {
    std::string tasks, path, want;
  } cases[] = {
      {"/home/ann/.claude/tasks", "/home/ann/.claude/tasks/S/3.json", "S"},
      {"/home/ann/.claude/tasks", "/home/ann/.claude/tasks/S", "S"},
      {"/home/ann/.claude/tasks", "/private/home/ann/.claude/tasks/S/x.json", "S"},
      {"/home/ann/.claude/tasks/", "/home/ann//.claude/./tasks/S/../T/1.json", "T"},
      {"/home/ann/.claude/tasks", "/home/ann/.claude/tasks", ""},
      {"/home/ann/.claude/tasks", "/home/ann/.claude/tasksX/S/1.json", ""},
      {"/home/ann/.claude/tasks", "/etc/passwd", ""},
      {"/home/ann/.claude/tasks", "", ""},
      {"", "/home/ann/.claude/tasks/S/1.json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(claudeTaskSessionID(c.tasks, c.path), c.want) << c.path;
}

TEST(LastActivity, FileTails) {
  TempDir dir;
  struct Case {
    std::string name, content;
    int64_t wantSecs;  // 0: the modification time (set to 5000 below)
  } cases[] = {
      {"newest line wins", line("user", "a", "2025-01-01T00:00:00Z") + line("assistant", "b", "2025-01-01T00:00:10.5Z"),
       1735689610},
      {"unparsable lines passed over",
       line("user", "a", "2025-01-01T00:00:00Z") + R"({"type":"x","timestamp":"yesterday"})" "\n" +
           R"({"timestamp":7})" "\n" + "garbage\n\n",
       1735689600},
      {"no timestamp", R"({"type":"summary"})" "\n", 0},
      {"empty", "", 0},
      // Beyond the last 8 KiB nothing is seen.
      {"timestamp too far back", line("user", "a", "2025-01-01T00:00:00Z") + std::string(9000, 'x') + "\n", 0},
  };
  for (const auto& c : cases) {
    std::string p = dir / "f.jsonl";
    WriteFile(p, c.content);
    SetMTime(p, 5000);
    auto got = std::chrono::duration_cast<std::chrono::milliseconds>(getLastActivityTime(p).time_since_epoch());
    int64_t want = c.wantSecs ? c.wantSecs : 5000;
    EXPECT_EQ(got.count() / 1000, want) << c.name;
  }
  EXPECT_EQ(getLastActivityTime(dir / "missing"), common::SysTime{});
}

TEST(FilterByPaneActivity, Table) {
  using common::SysTime;
  auto at = [](int64_t s) { return SysTime(std::chrono::seconds(s)); };
  std::vector<SessionCandidate> cands = {{"old", "", at(1000)}, {"near", "", at(9940)}, {"new", "", at(20000)},
                                         {"zero", "", SysTime{}}};
  auto ids = [](const std::vector<SessionCandidate>& v) {
    std::vector<std::string> out;
    for (const auto& c : v) out.push_back(c.SessionID);
    return out;
  };
  EXPECT_EQ(ids(filterByPaneActivity(cands, std::nullopt, 5min)), (std::vector<std::string>{"new", "near", "old", "zero"}));
  EXPECT_EQ(ids(filterByPaneActivity(cands, at(10000), 5min)), (std::vector<std::string>{"near"}));
  // Limits included.
  EXPECT_EQ(ids(filterByPaneActivity(cands, at(9640), 5min)), (std::vector<std::string>{"near"}));
  // None in the window: all, closest first.
  EXPECT_EQ(ids(filterByPaneActivity(cands, at(15000), 5min)), (std::vector<std::string>{"new", "near", "old", "zero"}));
  // Equal distance: most recent first.
  std::vector<SessionCandidate> eq = {{"before", "", at(900)}, {"after", "", at(1100)}};
  EXPECT_EQ(ids(filterByPaneActivity(eq, at(1000), 5min)), (std::vector<std::string>{"after", "before"}));
}

TEST_F(LookupTest, PaneActivityProbe) {
  struct Case {
    std::optional<std::string> out;  // none: the command fails
    std::optional<int64_t> want;
  } cases[] = {{"1700000000\n", 1700000000}, {"0\n", std::nullopt}, {"\n", std::nullopt},
               {"12ab", std::nullopt},       {"-5", std::nullopt},  {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    runner.out.erase("display");
    if (c.out) runner.out["display"] = *c.out;
    auto got = getPaneLastActivity("main:0.0");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.out.value_or("<fail>");
    if (got) EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got->time_since_epoch()).count(), *c.want);
  }
  EXPECT_FALSE(getPaneLastActivity(""));

  // tmux 3.3 prints nothing for pane_activity: the window's activity stands in.
  runner.out.erase("display");
  runner.out["#{pane_activity}"] = "\n";
  runner.out["#{window_activity}"] = "1700000100\n";
  auto got = getPaneLastActivity("main:0.0");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got->time_since_epoch()).count(), 1700000100);
  runner.out["#{pane_activity}"] = "0\n";  // known and zero: no stand-in
  EXPECT_FALSE(getPaneLastActivity("main:0.0"));
  runner.out.clear();

  runner.out["display"] = "5\n";
  getPaneLastActivity("w:1.2", "/tmp/tmux-0/other");
  EXPECT_EQ(runner.calls.back(),
            (std::vector<std::string>{"tmux", "-S", "/tmp/tmux-0/other", "-u", "display", "-t", "=w:1.2", "-p", "#{pane_activity}"}));
}

// Watchers refreshing in one pass share one list of the server's panes instead of a tmux child
// each; a target the list cannot name is still asked on its own.
TEST_F(LookupTest, SharedPaneActivityReadsOneListPerServer) {
  runner.out["list-panes"] =
      "%1\tmain:0.0\t1700000001\t1700000009\n"
      "%2\tmain:0.1\t\t1700000002\n"  // tmux 3.3: no pane_activity
      "%3\tmain:1.0\t0\t1700000003\n"
      "garbage line\n";
  runner.out["display"] = "1700000050\n";
  auto secs = [](std::optional<common::SysTime> t) -> std::optional<int64_t> {
    if (!t) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
  };
  struct Case {
    std::string target;
    std::optional<int64_t> want;
  } cases[] = {{"main:0.0", 1700000001}, {"=main:0.0", 1700000001}, {"%1", 1700000001},
               {"main:0.1", 1700000002}, {"main:1.0", std::nullopt},  {"main:5.0", std::nullopt},
               {"%9", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(secs(sharedPaneLastActivity(c.target)), c.want) << c.target;
  EXPECT_EQ(runner.count("list-panes"), 1);
  EXPECT_EQ(runner.count("display"), 0);

  // Another server has a list of its own; a bare session name is asked as before.
  EXPECT_EQ(secs(sharedPaneLastActivity("main:0.0", "/tmp/tmux-0/other")), 1700000001);
  EXPECT_EQ(runner.count("list-panes", "/tmp/tmux-0/other"), 1);
  EXPECT_EQ(secs(sharedPaneLastActivity("main")), 1700000050);
  EXPECT_EQ(runner.count("display"), 1);

  // The next pass reads the list again; a failing list answers nothing.
  clock.t += kPaneListReuse;
  runner.out.erase("list-panes");
  EXPECT_EQ(sharedPaneLastActivity("main:0.0"), std::nullopt);
  EXPECT_EQ(runner.count("list-panes"), 3);
}

TEST_F(LookupTest, ClaudePIDMap) {
  transcript("/w/app", "sess-a", "2025-01-01T00:00:00Z");
  transcript("/elsewhere", "sess-b", "2025-01-01T00:00:00Z");
  claude(100, "/w/app");
  struct Case {
    std::string name, json, wantID;
  } cases[] = {
      {"real file with extra keys",
       R"({"pid":100,"sessionId":"sess-a","cwd":"/w/app","startedAt":1774776959159,"status":"busy","kind":"interactive"})",
       "sess-a"},
      {"pid zero accepted", R"({"pid":0,"sessionId":"sess-a"})", "sess-a"},
      {"file found in another project", R"({"pid":100,"sessionId":"sess-b"})", "sess-b"},
      {"other pid ignored", R"({"pid":101,"sessionId":"sess-a"})", ""},
      {"wrong type fails the read", R"({"pid":"100","sessionId":"sess-a"})", ""},
      {"path element refused", R"({"pid":100,"sessionId":"../sess-a"})", ""},
      {"no transcript yet", R"({"pid":100,"sessionId":"sess-z"})", "sess-z"},
  };
  for (const auto& c : cases) {
    WriteFile(home + "/.claude/sessions/100.json", c.json);
    EXPECT_EQ(claudeSessionFromPIDMap(home, 100, "/w/app").sessionID, c.wantID) << c.name;
  }
  // The transcript the CLI is yet to write, in its own folder's project.
  EXPECT_EQ(claudeSessionFromPIDMap(home, 100, "/w/app").path, project("/w/app") + "/sess-z.jsonl");
  EXPECT_EQ(claudeSessionFromPIDMap(home, 100, "").path, "");
}

// The session map is read again whenever the file is not the one read: rewritten in place to
// the same size with its old times but the change time, moved over by another file, or made a
// link to another.
TEST_F(LookupTest, ClaudePIDMapFollowsEveryNewVersion) {
  transcript("/w/app", "sess-a", "2025-01-01T00:00:00Z");
  transcript("/w/app", "sess-b", "2025-01-01T00:00:00Z");
  transcript("/w/app", "sess-c", "2025-01-01T00:00:00Z");
  claude(100, "/w/app");
  const std::string map = home + "/.claude/sessions/100.json";
  auto session = [&] { return claudeSessionFromPIDMap(home, 100, "/w/app").sessionID; };
  WriteFile(map, R"({"pid":100,"sessionId":"sess-a"})");
  SetMTime(map, 1700000000);  // quiet long enough to be kept
  EXPECT_EQ(session(), "sess-a");
  EXPECT_EQ(session(), "sess-a");
  {
    std::fstream f(map, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::string(R"({"pid":100,"sessionId":"sess-)").size());
    f << "b";
  }
  SetMTime(map, 1700000000);
  EXPECT_EQ(session(), "sess-b") << "the same size and times but for the change time";
  WriteFile(map + ".new", R"({"pid":100,"sessionId":"sess-c"})");
  SetMTime(map + ".new", 1700000000);
  fs::rename(map + ".new", map);
  EXPECT_EQ(session(), "sess-c") << "another file moved over it";
  WriteFile(home + "/elsewhere.json", R"({"pid":100,"sessionId":"sess-a"})");
  fs::remove(map);
  fs::create_symlink(home + "/elsewhere.json", map);
  EXPECT_EQ(session(), "sess-a") << "a link, read through";
  ::utimensat(AT_FDCWD, map.c_str(), std::array<timespec, 2>{timespec{1700000000, 0}, timespec{1700000000, 0}}.data(),
              AT_SYMLINK_NOFOLLOW);
  EXPECT_EQ(session(), "sess-a");
  WriteFile(home + "/elsewhere.json", R"({"pid":100,"sessionId":"sess-c"})");
  EXPECT_EQ(session(), "sess-c") << "what the link names changed, the link did not";
  fs::remove(map);
  // Written twice within the clock's step, to the same size: the second is read.
  WriteFile(map, R"({"pid":100,"sessionId":"sess-a"})");
  EXPECT_EQ(session(), "sess-a");
  WriteFile(map, R"({"pid":100,"sessionId":"sess-b"})");
  EXPECT_EQ(session(), "sess-b");
}

// A CLI with no turn yet has named its new session: it is that session, whoever else's
// transcripts lie in its folder or in other projects.
TEST_F(LookupTest, ClaudeWithoutTurnFollowsItsOwnSession) {
  transcript("/w/app", "busy-pane", "2025-01-01T00:00:00Z");
  transcript("/other", "other-project", "2025-01-01T00:00:00Z");
  runner.out["display"] = "1735689660\n";
  struct Case {
    int pid;
    std::string workDir;
  } cases[] = {{500, "/w/app"}, {501, "/w/none"}};
  for (const auto& c : cases) {
    claude(c.pid, c.workDir);
    const std::string own = "fresh-" + std::to_string(c.pid);
    WriteFile(home + "/.claude/sessions/" + std::to_string(c.pid) + ".json",
              R"({"pid":)" + std::to_string(c.pid) + R"(,"sessionId":")" + own + R"(","status":"idle"})");
    auto info = findClaudeSessionInfo(c.pid, c.workDir, "main:0.0");
    EXPECT_EQ(info.sessionID, own) << c.workDir;
    EXPECT_EQ(info.path, project(c.workDir) + "/" + own + ".jsonl") << c.workDir;
  }
  EXPECT_EQ(runner.count("capture-pane"), 0);
}

// A Claude CLI holding a task file open names its session; no pane is looked at.
TEST_F(LookupTest, ClaudeTaskFiles) {
  std::string s = transcript("/w/app", "S", "2025-01-01T00:00:00Z");
  transcript("/w/app", "T", "2025-01-01T00:00:05Z");
  claude(200, "/w/app", {home + "/.claude/tasks/S/1.json", "/dev/null"});
  auto info = findClaudeSessionInfo(200, "/w/app", "main:0.0");
  EXPECT_EQ(info.sessionID, "S");
  EXPECT_EQ(info.path, s);
  EXPECT_EQ(runner.count("capture-pane"), 0);

}

TEST_F(LookupTest, ClaudeTasksOfAnotherUser) {
  std::string bob = tmp / "home/bob";
  WriteFile(bob + "/.claude/projects/" + projectDirName("/w/app") + "/S.jsonl", line("user", "x", "2025-01-01T00:00:00Z"));
  claude(210, "/w/app", {bob + "/.claude/tasks/S/1.json"});
  auto info = findClaudeSessionInfo(210, "/w/app", "");
  EXPECT_EQ(info.sessionID, "S");
  EXPECT_EQ(info.path, bob + "/.claude/projects/-w-app/S.jsonl");
}

// A process whose descriptor table cannot be read (another user's) is not asked through lsof,
// however many homes' task folders the lookup tries: a scan beside other users' CLIs would run
// one lsof per such process on every pass.
TEST_F(LookupTest, UnreadableDescriptorTableRunsNoLsof) {
  for (const char* user : {"bob", "carol", "dave"}) fs::create_directories(tmp / (std::string("home/") + user));
  const std::string carol = tmp / "home/carol";
  WriteFile(carol + "/.claude/projects/" + projectDirName("/w/app") + "/S.jsonl", line("user", "x", "2025-01-01T00:00:00Z"));
  claude(220, "/w/app", {}, /*noFdDir=*/true);
  runner.out["lsof"] = "p220\nn" + carol + "/.claude/tasks/S/1.json\n";
  EXPECT_EQ(findClaudeSessionsFromTasks(220, project("/w/app"), home + "/.claude/tasks"), std::vector<std::string>{});
  (void)findClaudeSessionInfo(220, "/w/app", "");
  EXPECT_EQ(runner.count("lsof"), 0);
}

TEST_F(LookupTest, ClaudePaneActivityAndContent) {
  // Pane active at 2025-01-01T01:00:00Z.
  runner.out["display"] = "1735693200\n";
  transcript("/w/app", "near", "2025-01-01T00:59:00Z", "alpha bravo charlie delta");
  transcript("/w/app", "far", "2025-01-01T00:00:00Z", "echo foxtrot golf hotel");
  claude(300, "/w/app");
  EXPECT_EQ(findClaudeSessionInfo(300, "/w/app", "main:0.0").sessionID, "near");
  EXPECT_EQ(runner.count("capture-pane"), 0);

  // Both far from the pane's activity: both stay and the pane's text decides.
  runner.out["display"] = "1735707600\n";  // 05:00
  runner.out["capture-pane"] = "│ > echo foxtrot golf hotel\n⏺ done, sierra tango\n";
  transcript("/w/app", "far", "2025-01-01T00:00:00Z", "echo foxtrot golf hotel");
  WriteFile(project("/w/app") + "/far.jsonl",
            line("user", "echo foxtrot golf hotel", "2025-01-01T00:00:00Z") +
                line("assistant", "done sierra tango", "2025-01-01T00:00:01Z"));
  EXPECT_EQ(findClaudeSessionInfo(300, "/w/app", "main:0.1").sessionID, "far");
  EXPECT_EQ(runner.count("capture-pane"), 1);

  // No pane and no task session: nothing.
  EXPECT_FALSE(findClaudeSessionInfo(300, "/w/app", "").found());

  // Not a Claude process by the replaceable test: nothing at all.
  auto prev = SetClaudeProcessTest([](int) { return false; });
  transcript("/w/solo", "only", "2025-01-01T00:00:00Z");
  EXPECT_FALSE(findClaudeSessionInfo(300, "/w/solo", "").found());
  SetClaudeProcessTest(prev);
  EXPECT_EQ(findClaudeSessionInfo(300, "/w/solo", "").sessionID, "only");
}

TEST_F(LookupTest, ClaudeGlobalFallback) {
  // Nothing in this folder's project; a task session elsewhere counts as active now.
  clock.t = common::SysTime(std::chrono::seconds(1767225600));  // 2026
  transcript("/other/a", "x1", "2025-01-01T00:00:00Z");
  transcript("/other/b", "task-s", "2020-01-01T00:00:00Z");
  claude(400, "/w/none", {home + "/.claude/tasks/task-s/1.json", home + "/.claude/tasks/task-t/1.json"});
  auto cands = findClaudeSessionInfoGlobalFallback(home, {"task-s"});
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0].SessionID, "task-s");
  EXPECT_EQ(cands[0].LastActivity, clock.t);
  // Two task sessions, no pane: the first candidate that is a task session.
  EXPECT_EQ(findClaudeSessionInfo(400, "/w/none", "").sessionID, "task-s");
}

TEST_F(LookupTest, ClaudeRealFiles) {
  fs::create_directories(home + "/.claude");
  fs::copy(kReal + "/claude-2.1.328/tui/projects", home + "/.claude/projects", fs::copy_options::recursive);
  fs::create_directories(home + "/.claude/sessions");
  fs::copy(kReal + "/claude-2.1.328/tui/sessions/27554.json", home + "/.claude/sessions/27554.json");
  claude(27554, "/home/dev/tproj");
  auto info = findClaudeSessionInfo(27554, "/home/dev/tproj", "");
  EXPECT_EQ(info.sessionID, "e0136565-7fd0-43a7-80a6-55724b6acf10");

  // Without the map, the real pane tells the two real transcripts apart.
  fs::remove(home + "/.claude/sessions/27554.json");
  auto pane = common::fs::ReadFile(kReal + "/claude-2.1.328/tui/panes/06-prompt2-after-09.txt");
  ASSERT_TRUE(pane);
  runner.out["capture-pane"] = *pane;
  EXPECT_EQ(findClaudeSessionInfo(27554, "/home/dev/tproj", "real:0.0").sessionID,
            "e0136565-7fd0-43a7-80a6-55724b6acf10");
}

// A sub-agent's transcript lies in a folder named after its parent session; it is never the
// main one, found through the map or without it.
TEST_F(LookupTest, ClaudeSubagentTranscript) {
  const std::string parent = "abdf9efd-7cd1-4524-bc63-afbc5d8ae993";
  fs::create_directories(home + "/.claude/sessions");
  fs::copy(kReal + "/claude-2.1.328/print/p8-subagent/projects", home + "/.claude/projects", fs::copy_options::recursive);
  ASSERT_TRUE(fs::exists(project("/home/dev/proj8") + "/" + parent + "/subagents/agent-acfe55b30e55b0806.jsonl"));
  claude(6147, "/home/dev/proj8");
  auto cands = listSessionCandidates(project("/home/dev/proj8"));
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_EQ(cands[0].SessionID, parent);
  EXPECT_EQ(findClaudeSessionInfo(6147, "/home/dev/proj8", "").sessionID, parent);
  fs::copy(kReal + "/claude-2.1.328/print/p8-subagent/sessions/6147.json", home + "/.claude/sessions/6147.json");
  auto info = findClaudeSessionInfo(6147, "/home/dev/proj8", "");
  EXPECT_EQ(info.sessionID, parent);
  EXPECT_EQ(info.path, project("/home/dev/proj8") + "/" + parent + ".jsonl");
  // The sub-agent's own id is no session of any project.
  EXPECT_EQ(findClaudeSessionFile(home, "agent-acfe55b30e55b0806", "/home/dev/proj8"), "");
}

TEST_F(LookupTest, CodexRolloutHeaders) {
  std::string root = home + "/.codex/sessions/2025/01/01";
  const std::string meta = R"({"timestamp":"2025-01-01T00:00:00Z","type":"session_meta","payload":{"id":"u1","cwd":"/work/app/"}})";
  struct Case {
    std::string name, content, workDir;
    bool ok;
  } cases[] = {
      {"header", meta + "\n", "/work/app", true},
      {"blank lines first", "\n  \n" + meta + "\n", "/work/app", true},
      {"header without newline", meta, "/work/app", true},
      {"any folder", meta + "\n", "", true},
      {"other folder", meta + "\n", "/work/other", false},
      {"first line decides", R"({"type":"event_msg"})" "\n" + meta + "\n", "/work/app", false},
      {"empty id", R"({"type":"session_meta","payload":{"id":""}})" "\n", "", false},
      {"not json", "{oops\n" + meta + "\n", "", false},
      {"first line of 64 KiB", R"({"type":"session_meta","payload":{"id":"u1","pad":")" + std::string(65536, 'x') + "\"}}\n",
       "", false},
  };
  for (const auto& c : cases) {
    std::string p = root + "/rollout-" + std::to_string(&c - cases) + ".jsonl";
    WriteFile(p, c.content);
    auto id = codexSessionMeta(p, c.workDir);
    EXPECT_EQ(id.has_value(), c.ok) << c.name;
    if (id) EXPECT_EQ(*id, "rollout-" + std::to_string(&c - cases)) << c.name;
  }
}

// The header cache follows the file: a rollout whose header arrives later is seen then.
TEST_F(LookupTest, CodexHeaderWrittenLater) {
  std::string p = home + "/.codex/sessions/2025/02/01/rollout-late.jsonl";
  WriteFile(p, "");
  SetMTime(p, 1000);
  EXPECT_FALSE(codexSessionMeta(p, "/w"));
  WriteFile(p, R"({"type":"session_meta","payload":{"id":"u","cwd":"/w"}})" "\n");
  SetMTime(p, 1001);
  EXPECT_EQ(codexSessionMeta(p, "/w").value_or(""), "rollout-late");
}

TEST_F(LookupTest, CodexLookups) {
  fs::create_directories(home + "/.codex");
  fs::copy(kReal + "/codex-0.169/exec/sessions", home + "/.codex/sessions", fs::copy_options::recursive);
  const std::string stem = "rollout-2026-12-15T19-54-20-01a27b45-2b4a-7513-ba8f-7801ddbed6c4";
  EXPECT_EQ(FindCodexSessionFile("  " + stem + " ", "/home/dev/work1"),
            home + "/.codex/sessions/2026/12/15/" + stem + ".jsonl");
  EXPECT_EQ(FindCodexSessionFile(stem, "/home/dev/other"), "");
  EXPECT_EQ(FindCodexSessionFile("", "/home/dev/work1"), "");
  EXPECT_EQ(FindCodexSessionFile("../" + stem, "/home/dev/work1"), "");
  // Three rollouts of one folder and no pane to tell them apart: nothing.
  EXPECT_FALSE(findCodexSessionInfo(1, "/home/dev/work1", "").found());
  // One rollout of its folder: that one.
  WriteFile(home + "/.codex/sessions/2026/12/16/rollout-x.jsonl",
            R"({"type":"session_meta","payload":{"id":"u9","cwd":"/home/dev/solo"}})" "\n");
  auto info = findCodexSessionInfo(1, "/home/dev/solo", "");
  EXPECT_EQ(info.sessionID, "rollout-x");
}

// Codex's TUI, its node wrapper and its background app server as /proc showed them (command
// lines, parents, open files), with /home/dev/ in link targets moved into this test's home.
void addRealCodexProcess(const std::string& procRoot, const std::string& listing, int pid, const std::string& home) {
  const std::string dir = procRoot + "/" + std::to_string(pid);
  fs::create_directories(dir + "/fd");
  auto cmd = common::fs::ReadFile(listing + "/" + std::to_string(pid) + ".cmdline.txt");
  ASSERT_TRUE(cmd) << pid;
  std::string argv = *cmd;
  if (!argv.empty() && argv.back() == '\n') argv.pop_back();
  std::replace(argv.begin(), argv.end(), '\n', '\0');
  WriteFile(dir + "/cmdline", argv + std::string(1, '\0'));
  fs::copy_file(listing + "/" + std::to_string(pid) + ".status.txt", dir + "/status");
  testing::Symlink("/home/dev/work2", dir + "/cwd");
  auto fds = common::fs::ReadFile(listing + "/" + std::to_string(pid) + ".fd.txt");
  ASSERT_TRUE(fds) << pid;
  std::istringstream in(*fds);
  for (std::string l; std::getline(in, l);) {
    size_t arrow = l.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string fd = l.substr(l.rfind(' ', arrow - 1) + 1, arrow - l.rfind(' ', arrow - 1) - 1);
    std::string target = l.substr(arrow + 4);
    if (target.rfind("/home/dev/", 0) == 0) target = home + target.substr(9);
    testing::Symlink(target, dir + "/fd/" + fd);
  }
}

// Today's Codex TUI holds no rollout; its background server holds every one. The server finds
// the TUI's rollout among others of the same folder, and is itself never listed.
TEST_F(LookupTest, CodexTUIThroughItsBackgroundServer) {
  const std::string listing = kReal + "/codex-0.169/tui/proc-approval-pending";
  const std::string day = home + "/.codex/sessions/2026/12/15/";
  const std::string stem = "rollout-2026-12-15T19-55-03-01a27b45-d277-7dc0-b3a7-f3767aadd50c";
  fs::create_directories(day);
  fs::copy_file(kReal + "/codex-0.169/tui/rollout-while-approval-pending.jsonl", day + stem + ".jsonl");
  // An earlier session of the same folder: by folder alone the two cannot be told apart.
  auto other = common::fs::ReadFile(kReal + "/codex-0.169/exec/sessions/2026/12/15/"
                                    "rollout-2026-12-15T19-53-21-01a27b44-45e5-7b62-b848-f654fb3266d5.jsonl");
  ASSERT_TRUE(other);
  std::string moved = *other;
  for (size_t at; (at = moved.find("/home/dev/work1")) != std::string::npos;) moved.replace(at, 15, "/home/dev/work2");
  WriteFile(day + "rollout-2026-12-15T19-53-21-01a27b44-45e5-7b62-b848-f654fb3266d5.jsonl", moved);

  const std::string proc = tmp / "proc";
  for (int pid : {29426, 29438, 29496, 29573}) addRealCodexProcess(proc, listing, pid, home);
  auto list = Scanner().Scan();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);  // the wrapper is node, the servers are no CLIs to attach
  EXPECT_EQ((*list)[0].PID, 29438);
  EXPECT_EQ((*list)[0].Provider, "codex");
  EXPECT_EQ((*list)[0].SessionID, stem);
  EXPECT_EQ((*list)[0].SessionFile, day + stem + ".jsonl");
  auto held = codexHeldRollouts(29438, "/home/dev/work2");
  EXPECT_TRUE(held.viaServer);
  EXPECT_EQ(held.paths, std::vector<std::string>{day + stem + ".jsonl"});
  EXPECT_TRUE(codexHeldRollouts(29438, "/home/dev/work1").paths.empty());

  // Started after the rollout was last written: the server's rollout belongs to another TUI.
  const int64_t lastWrite = 1797364554;  // the rollout's last timestamp, 2026-12-15T19:55:54.620Z
  WriteFile(proc + "/stat", "cpu  1 2 3\nbtime " + std::to_string(lastWrite - 100) + "\nprocesses 9\n");
  const long hz = sysconf(_SC_CLK_TCK);
  auto startAfter = [&](int64_t secs) {
    WriteFile(proc + "/29438/stat", "29438 (codex (tui)) S 29426 29426 29365 34817 29426 4194560 1 2 3 4 5 6 7 8 20 0 "
                                    "9 0 " + std::to_string(secs * hz) + " 1000 100 18446744073709551615\n");
  };
  startAfter(200);
  EXPECT_TRUE(codexHeldRollouts(29438, "/home/dev/work2").paths.empty());
  EXPECT_FALSE(findCodexSessionInfo(29438, "/home/dev/work2", "").found());
  startAfter(10);
  ASSERT_TRUE(processStartTime(29438));
  EXPECT_EQ(*processStartTime(29438), common::SysTime(std::chrono::seconds(lastWrite - 90)));
  EXPECT_EQ(findCodexSessionInfo(29438, "/home/dev/work2", "").sessionID, stem);

  // Without the server the folder's two rollouts stay ambiguous.
  fs::remove_all(proc + "/29496");
  EXPECT_FALSE(findCodexSessionInfo(29438, "/home/dev/work2", "").found());

  // A TUI run without the server (--no-daemon) holds its rollout itself.
  const std::string own = "rollout-2026-12-15T20-00-09-01a27b4a-804e-7ff2-91c0-88637a4cdabb";
  fs::copy_file(day + stem + ".jsonl", day + own + ".jsonl");
  addRealCodexProcess(proc, kReal + "/codex-0.169/tui/proc-tui-no-daemon", 3102, home);
  held = codexHeldRollouts(3102, "/home/dev/work2");
  EXPECT_FALSE(held.viaServer);
  EXPECT_EQ(held.paths, std::vector<std::string>{day + own + ".jsonl"});
  EXPECT_EQ(findCodexSessionInfo(3102, "/home/dev/work2", "").sessionID, own);
}

TEST_F(LookupTest, OpenCodeStorage) {
  std::string storage = home + "/.local/share/opencode/storage";
  FakeProcess oc;
  oc.pid = 500;
  oc.argv = {"/usr/bin/opencode"};
  AddProcess(tmp / "proc", oc);
  FakeProcess other;
  other.pid = 501;
  other.argv = {"bash"};
  AddProcess(tmp / "proc", other);

  WriteFile(storage + "/session/ses_flat.json", R"({"id":"ses_flat","workDir":"/work/app/"})");
  WriteFile(storage + "/session/proj1/ses_nested.json", R"({"id":"ses_nested","directory":"/work/app","title":"t"})");
  WriteFile(storage + "/session_diff/ses_diff.json", "[]");
  SetMTime(storage + "/session/ses_flat.json", 1000);
  SetMTime(storage + "/session/proj1/ses_nested.json", 2000);
  SetMTime(storage + "/session_diff/ses_diff.json", 3000);

  LogCapture logs;
  // The folder OpenCode writes under `directory`, one level deeper; compared exactly.
  EXPECT_EQ(findOpenCodeSessionInfo(500, "/work/app").sessionID, "ses_nested");
  EXPECT_TRUE(logs.Contains("[OpenCode] Found session by workDir match: ses_nested"));
  EXPECT_EQ(findOpenCodeSessionInfo(500, "/work/app/").sessionID, "ses_flat");
  // No match of the folder: the newest file of the process.
  EXPECT_EQ(findOpenCodeSessionInfo(500, "/work/none").sessionID, "ses_diff");
  EXPECT_TRUE(logs.Contains("[OpenCode] Found latest session for PID 500: ses_diff"));
  // Not an OpenCode process: folder matches are passed over, the newest of all is taken.
  EXPECT_EQ(findOpenCodeSessionInfo(501, "/work/app").sessionID, "ses_diff");
  EXPECT_TRUE(logs.Contains("[OpenCode] Found latest session (fallback): ses_diff"));

  auto bad = matchSessionWorkDir(storage + "/session_diff/ses_diff.json", "/work/app");
  EXPECT_FALSE(bad.ok());
  WriteFile(storage + "/session/ses_typed.json", R"({"workDir":7})");
  EXPECT_FALSE(matchSessionWorkDir(storage + "/session/ses_typed.json", "/work/app").ok());

  fs::remove_all(storage);
  EXPECT_FALSE(findOpenCodeSessionInfo(500, "/work/app").found());
  EXPECT_TRUE(logs.Contains("[OpenCode] No session file found"));
}

// What another user (or a careless tool) leaves in a storage folder we scan: none of it may hang
// the scan, make it reserve memory by a file's size, or count when a stranger could have written it.
TEST_F(LookupTest, ForeignFilesInAnotherUsersOpenCodeStorage) {
  const std::string bob = tmp / "home/bob";
  const std::string session = bob + "/.local/share/opencode/storage/session";
  const std::string match = R"({"id":"x","directory":"/work/app"})";
  common::testutil::PlantedFifo fifo(session + "/a-fifo.json");
  ASSERT_TRUE(fifo.made());
  {
    WriteFile(session + "/b-sparse.json", "");
    ASSERT_EQ(::truncate((session + "/b-sparse.json").c_str(), off_t{1} << 40), 0);
  }
  WriteFile(session + "/c-writable.json", match);
  ASSERT_EQ(::chmod((session + "/c-writable.json").c_str(), 0664), 0);
  if (::geteuid() == 0) {
    WriteFile(session + "/d-stranger.json", match);
    ASSERT_EQ(::chown((session + "/d-stranger.json").c_str(), 4242, 4242), 0);
  }
  WriteFile(session + "/e-good.json", match);

  EXPECT_EQ(findOpenCodeSessionInfo(0, "/work/app").sessionID, "e-good");
  for (const auto& name : {"a-fifo", "b-sparse", "c-writable", "d-stranger"}) {
    EXPECT_FALSE(matchSessionWorkDir(session + "/" + name + ".json", "/work/app").ok()) << name;
  }
  // The same files in our own home count (the owner rule is for other users' homes).
  WriteFile(home + "/.local/share/opencode/storage/session/c-mine.json", match);
  ASSERT_EQ(::chmod((home + "/.local/share/opencode/storage/session/c-mine.json").c_str(), 0664), 0);
  EXPECT_EQ(findOpenCodeSessionInfo(0, "/work/app").sessionID, "c-mine");
}

TEST_F(LookupTest, FilesOfTheHomeOwnerCount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const std::string bob = tmp / "home/bob";
  const std::string file = bob + "/.local/share/opencode/storage/session/s.json";
  WriteFile(file, R"({"directory":"/work/app"})");
  ASSERT_EQ(::chown(bob.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown(file.c_str(), 4343, 4343), 0);
  EXPECT_FALSE(matchSessionWorkDir(file, "/work/app").ok());
  ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
  EXPECT_TRUE(matchSessionWorkDir(file, "/work/app").value_or(false));
}

// Our own Claude files in the place of regular ones: the lookup goes on without them.
TEST_F(LookupTest, FIFOsInOurOwnClaudeFolders) {
  common::testutil::PlantedFifo pidMap(home + "/.claude/sessions/300.json");
  common::testutil::PlantedFifo transcriptFifo(project("/w/app") + "/F.jsonl");
  ASSERT_TRUE(pidMap.made() && transcriptFifo.made());
  std::string real = transcript("/w/app", "R", "2025-01-01T00:00:00Z");
  claude(300, "/w/app");
  EXPECT_FALSE(claudeSessionFromPIDMap(home, 300, "/w/app").found());
  EXPECT_EQ(getLastActivityTime(transcriptFifo.path()), common::SysTime{});
  EXPECT_TRUE(extractFingerprintsUncached(transcriptFifo.path(), 20).empty());
  runner.out["display"] = "1735689660\n";  // the pane was active a minute after R's line
  auto info = findClaudeSessionInfo(300, "/w/app", "main:0.0");
  EXPECT_EQ(info.path, real);  // the FIFO has no activity, so it is far from the pane's
}

}  // namespace
}  // namespace korvid::scanner
