#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/utf8.h"
#include "korvid/internal/agent/manager.h"
#include "korvid/internal/agent/manager_attach_testutil.h"
#include "korvid/internal/agent/manager_testutil.h"
#include "korvid/internal/agent/permission_resolver.h"
#include "korvid/internal/watcher/opencode_testdb.h"
#include "korvid/internal/watcher/poll_scheduler.h"

namespace korvid::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::ManagerTest;
using testutil::ReadAll;
using testutil::RealFixture;
using testutil::WaitFor;
using testutil::WriteAll;
namespace json = common::json;

std::string fixture(const std::string& rel) { return std::string(KORV_SOURCE_DIR) + "/tests/fixtures/" + rel; }
std::string fakeCLI(const std::string& name) { return std::string(KORV_SOURCE_DIR) + "/tests/fakecli/" + name; }

// This process's children as (command name, state letter).
std::vector<std::pair<std::string, std::string>> ownChildren() {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string self = std::to_string(::getpid());
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = ReadAll(std::string("/proc/") + e->d_name + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out.emplace_back(stat.substr(open + 1, close - open - 1), state);
  }
  ::closedir(d);
  return out;
}

// Children of this process that have ended and were never reaped.
int zombieChildren() {
  int n = 0;
  for (const auto& [comm, state] : ownChildren()) n += state == "Z";
  return n;
}

// Children of this process named `comm` that still run.
int liveChildrenNamed(const std::string& comm) {
  int n = 0;
  for (const auto& [name, state] : ownChildren()) n += name == comm && state != "Z";
  return n;
}

class LaunchTest : public ManagerTest {
 protected:
  ManagerOptions Options() override {
    ManagerOptions o = ManagerTest::Options();
    o.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clockNs_.load())); };
    return o;
  }
  void Advance(std::chrono::milliseconds d) { clockNs_ += std::chrono::nanoseconds(d).count(); }

  std::vector<EventData> Events() {
    std::vector<EventData> out;
    for (const auto& o : rec_.Outputs()) out.push_back(o.data);
    return out;
  }
  // The kind and text of every event, "kind:text".
  std::vector<std::string> KindsAndTexts() {
    std::vector<std::string> out;
    for (const auto& d : Events()) out.push_back(json::GetString(d, "kind") + ":" + json::GetString(d, "text"));
    return out;
  }
  // Waits until the agent's child is gone and its reader has finished with it.
  bool WaitChildGone(const std::string& id) {
    return WaitFor([&] { return manager_->Get(id)->Process() == nullptr; }) &&
           manager_->WaitForBackgroundTasks(testutil::kWaitBound);
  }
  // A print run's reader settles the status after it drops the process: wait for its last word.
  bool WaitPipeRunEnded(const std::string& id) {
    return WaitChildGone(id) && WaitFor([&] {
             return log_.Contains("[Pipe] Agent " + id + " status is") ||
                    log_.Contains("[Pipe] Agent " + id + " process exited normally");
           });
  }
  std::pair<std::string, common::Error> CreateClaudeRun(const std::vector<std::string>& env,
                                                        const std::vector<std::string>& args = {}) {
    return manager_->Create("run", "claude", "claude", Home(), args, env);
  }

  std::atomic<int64_t> clockNs_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
};

// ---- Create.

TEST_F(LaunchTest, PrintModeAndHermesStartNothing) {
  struct Case {
    std::string provider;
    std::vector<std::string> args;
    std::string logLine;
  } cases[] = {
      {"claude", {"--verbose", "-p"}, "created in idle mode (Claude -p, will start on first message)"},
      {"hermes", {}, "created in idle mode (Hermes HTTP API)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto [id, err] = manager_->Create("n", c.provider, "no-such-cli", Home(), c.args, {});
    ASSERT_FALSE(err);
    auto a = manager_->Get(id);
    EXPECT_EQ(a->Status(), Status::Idle);
    EXPECT_EQ(a->Process(), nullptr);
    EXPECT_EQ(a->PID(), 0);
    EXPECT_TRUE(log_.Contains("[Create] Agent " + id + " " + c.logLine));
    ASSERT_TRUE(WaitReported(id, "idle"));
    EXPECT_THAT(rec_.StatusTexts(id), ElementsAre("starting", "idle"));
  }
  for (const auto& row : store_->ListAgents().rows) EXPECT_EQ(row.PID, 0);
  EXPECT_EQ(store_->ListAgents().rows.size(), 2u);
}

TEST_F(LaunchTest, SpawnFailureKeepsTheCrashedAgent) {
  struct Case {
    std::string provider;
    std::string want;
  } cases[] = {
      {"claude", R"(spawn: start command: exec: "no-such-cli": executable file not found in $PATH)"},
      {"codex", R"(spawn: pty.Start: exec: "no-such-cli": executable file not found in $PATH)"},
  };
  for (const auto& c : cases) {
    auto [id, err] = manager_->Create("n", c.provider, "no-such-cli", Home(), {}, {});
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(err ? err.Message() : "", c.want);
    EXPECT_EQ(manager_->Get(id)->Status(), Status::Crashed);
    ASSERT_TRUE(WaitReported(id, "crashed"));
    EXPECT_THAT(rec_.StatusTexts(id), ElementsAre("starting", "crashed"));
  }
  for (const auto& row : store_->ListAgents().rows) EXPECT_EQ(row.PID, 0);
}

// A CLI other than Claude runs on a terminal; its session file is looked for 300 times.
TEST_F(LaunchTest, CustomCLIRunsOnATerminalAndTheSearchGivesUp) {
  auto [id, err] = manager_->Create("", "", "cat", Home(), {}, {});
  ASSERT_FALSE(err);
  auto a = manager_->Get(id);
  EXPECT_EQ(a->Provider(), "custom");
  auto child = a->Process();
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->UsePTY());
  EXPECT_EQ(store_->ListAgents().rows.at(0).PID, child->Pid());
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("[Watcher] Could not find session file for agent " + id); }));
  EXPECT_EQ(log_.Count("[Watcher] Still looking for session file for agent " + id), 30u);
  EXPECT_TRUE(log_.Contains(
      fmt::format("[Watcher] Could not find session file for agent {} (PID {}) after 300 retries", id, child->Pid())));
  EXPECT_EQ(a->Watcher(), nullptr);
  EXPECT_EQ(a->Status(), Status::Idle);
}

// The search sleeps an hour between attempts here: only the stop can end it.
class SlowSearchTest : public LaunchTest {
 protected:
  ManagerOptions Options() override {
    ManagerOptions o = LaunchTest::Options();
    o.sessionSearchInterval = std::chrono::hours(1);
    return o;
  }
};

TEST_F(SlowSearchTest, StopEndsTheSearchAndTheTerminalChild) {
  auto [id, err] = manager_->Create("", "codex", "cat", Home(), {}, {});
  ASSERT_FALSE(err);
  auto a = manager_->Get(id);
  auto child = a->Process();
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("[Watcher] Starting session watcher for agent " + id); }));
  ASSERT_FALSE(manager_->Stop(id));
  ASSERT_TRUE(WaitChildGone(id));
  // The stop wakes the search, which may run after the child is gone.
  EXPECT_TRUE(WaitFor([&] { return log_.Contains("[Watcher] Agent " + id + " stopped, aborting watcher"); }));
  EXPECT_EQ(a->Status(), Status::Stopped);
  EXPECT_EQ(zombieChildren(), 0);
  // Its terminal is closed: nothing more reaches the dead child.
  EXPECT_FALSE(child->Write("x").ok());
  EXPECT_TRUE(a->SendText("x", false).Is(ErrNoWritableRuntime));
}

// ---- The pipe reader and the stream.

TEST_F(LaunchTest, EveryLineTypeThroughTheChildsOutput) {
  auto [id, err] = CreateClaudeRun({"FAKE_CLAUDE_STDOUT=" + fixture("stream/every_type.jsonl")}, {"--print"});
  ASSERT_FALSE(err);
  auto a = manager_->Get(id);
  ASSERT_TRUE(WaitChildGone(id));
  EXPECT_THAT(KindsAndTexts(),
              ElementsAre("tool_use:[Read: /w/a.txt]", "text_delta:Hel", "text_delta:lo", "assistant:Hello",
                          "tool_use:[Glob: *.go]", "tool_use:[Bash: ls]", "tool_result:a\nb",
                          "permission_request:需要权限确认: Write", "permission_prompt:Claude 需要权限确认",
                          "tool_result:a\nb", "result:Hello"));
  EXPECT_EQ(json::GetString(Events()[9], "toolName"), "Bash");  // named by its call in the same run
  EXPECT_EQ(a->ResumeSessionID(), "sess-every");
  EXPECT_EQ(manager_->GetResumeSessionID(id).value_or(""), "sess-every");
  auto pending = a->PermissionManager()->GetPendingRequests();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].ToolName, "Write");
  EXPECT_EQ(a->Status(), Status::Idle);
  // Reported in order, so once four have come they are these.
  ASSERT_TRUE(WaitFor([&] { return rec_.StatusTexts(id).size() >= 4; }));
  EXPECT_THAT(rec_.StatusTexts(id), ElementsAre("starting", "idle", "working", "idle"));
  EXPECT_TRUE(log_.Contains("[Process] Agent " + id + " completed successfully"));
  EXPECT_TRUE(log_.Contains("[Pipe] Agent " + id + " process exited normally, status stays idle"));
  // Every event was stored under the session the run reported.
  auto rows = store_->ListConversationEventsSince(id, 0, 0).rows;
  EXPECT_EQ(rows.size(), 11u);
}

TEST_F(LaunchTest, LongLinesInPiecesAndALastLineWithoutLineFeed) {
  const std::string big(10000, 'x');
  const std::string junk(200, 'j');
  std::string out =
      R"({"type":"assistant","content":")" + big + "\"}\n" + junk + "\n" + R"({"type":"result","result":"done"})";
  const std::string path = Home("out.jsonl");
  WriteAll(path, out);
  auto [id, err] = CreateClaudeRun({"FAKE_CLAUDE_STDOUT=" + path, "FAKE_CLAUDE_CHUNK=700"});
  ASSERT_FALSE(err);
  ASSERT_TRUE(WaitChildGone(id));
  EXPECT_THAT(KindsAndTexts(), ElementsAre("assistant:" + big, "result:done"));
  EXPECT_TRUE(log_.Contains("[StreamJSON] Failed to parse line: " + junk.substr(0, 80) + "..."));
  EXPECT_FALSE(log_.Contains(junk.substr(0, 81)));
  // Counted in bytes: the assistant text and the unparsed line with its line feed.
  EXPECT_TRUE(log_.Contains(fmt::format("captured {} chars", big.size() + junk.size() + 1)));
  EXPECT_EQ(manager_->Get(id)->Status(), Status::Idle);
}

TEST_F(LaunchTest, ALineOverTheBoundIsSkippedAndReadingGoesOn) {
  std::string out(kPendingLineMaxBytes + 4096, 'y');
  out += "\n" + std::string(R"({"type":"result","result":"after"})") + "\n";
  const std::string path = Home("huge.jsonl");
  WriteAll(path, out);
  auto [id, err] = CreateClaudeRun({"FAKE_CLAUDE_STDOUT=" + path});
  ASSERT_FALSE(err);
  ASSERT_TRUE(WaitChildGone(id));
  EXPECT_THAT(KindsAndTexts(), ElementsAre("result:after"));
  EXPECT_TRUE(
      log_.Contains(fmt::format("[Pipe] Line of agent {} longer than {} bytes, skipped", id, kPendingLineMaxBytes)));
}

// A run that ends with an error status before writing any stream-JSON tells the client why.
TEST_F(LaunchTest, FailureOnlyOnErrorOutputBecomesAnErrorEventThenIdle) {
  for (std::string run : {"p0-root-refused", "p7-file-flag"}) {
    SCOPED_TRACE(run);
    TearDown();
    SetUp();
    const std::string dir = RealFixture("claude-2.1.328/print/" + run);
    std::string code(common::utf8::TrimSpace(ReadAll(dir + "/exit-code.txt")));
    auto [id, err] = CreateClaudeRun({"FAKE_CLAUDE_STDOUT=" + dir + "/stdout.jsonl",
                                      "FAKE_CLAUDE_STDERR=" + dir + "/stderr.txt", "FAKE_CLAUDE_EXIT=" + code});
    ASSERT_FALSE(err);
    ASSERT_TRUE(WaitPipeRunEnded(id));
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(json::GetString(events[0], "kind"), "error");
    EXPECT_EQ(json::GetString(events[0], "role"), "system");
    EXPECT_EQ(json::GetString(events[0], "text"), std::string(common::utf8::TrimSpace(ReadAll(dir + "/stderr.txt"))));
    EXPECT_EQ(manager_->Get(id)->Status(), Status::Idle);
    EXPECT_TRUE(log_.Contains("[Process] Agent " + id + " exited with error: exit status 1"));
  }
}

TEST_F(LaunchTest, ExitStatusAloneNeverCrashesAndStopIsKept) {
  // A failed run that did write its stream: no extra event, "idle".
  auto [id, err] = CreateClaudeRun(
      {"FAKE_CLAUDE_STDOUT=" + RealFixture("claude-2.1.328/print/p1-first/stdout.jsonl"), "FAKE_CLAUDE_EXIT=1"});
  ASSERT_FALSE(err);
  ASSERT_TRUE(WaitPipeRunEnded(id));
  for (const auto& e : Events()) EXPECT_NE(json::GetString(e, "kind"), "error");
  EXPECT_EQ(manager_->Get(id)->Status(), Status::Idle);

  // Stopped while it runs: it stays "stopped", and its killed end is no error to report.
  const std::string hold = Home("hold");
  auto [id2, err2] = CreateClaudeRun({"FAKE_CLAUDE_HOLD=" + hold});
  ASSERT_FALSE(err2);
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("[Pipe] Started reading output for agent " + id2); }));
  ASSERT_FALSE(manager_->Stop(id2));
  ASSERT_TRUE(WaitPipeRunEnded(id2));
  EXPECT_EQ(manager_->Get(id2)->Status(), Status::Stopped);
  EXPECT_TRUE(log_.Contains("[Pipe] Agent " + id2 + " status is stopped, keeping it"));
  for (const auto& o : rec_.Outputs()) EXPECT_NE(o.agentID, id2);
  EXPECT_EQ(zombieChildren(), 0);
}

TEST_F(LaunchTest, StartInPlaceWithMessageFeedsTheFirstMessage) {
  auto [id, err] = manager_->Create("n", "claude", "claude", Home(), {"-p"}, {});
  ASSERT_FALSE(err);
  const std::string stdinCopy = Home("stdin.txt");
  ASSERT_TRUE(WaitReported(id, "idle"));
  const size_t before = rec_.StatusTexts(id).size();
  ASSERT_FALSE(manager_->StartInPlaceWithMessage(
      id, "claude", "claude", "Say hello", {"-p", "--output-format", "stream-json"},
      {"FAKE_CLAUDE_STDIN=" + stdinCopy,
       "FAKE_CLAUDE_STDOUT=" + RealFixture("claude-2.1.328/print/p1-first/stdout.jsonl")}));
  EXPECT_TRUE(log_.Contains("[Start] Starting Claude in -p mode, agent " + id));
  ASSERT_TRUE(WaitChildGone(id));
  // A run with its message is never idle before its turn ends.
  ASSERT_TRUE(WaitReported(id, "idle"));
  auto reported = rec_.StatusTexts(id);
  EXPECT_THAT(std::vector<std::string>(reported.begin() + before, reported.end()),
              ElementsAre("starting", "working", "idle"));
  EXPECT_EQ(ReadAll(stdinCopy), "Say hello\n");  // and its input was closed, or it would still wait
  auto a = manager_->Get(id);
  EXPECT_THAT(a->Args(), ElementsAre("-p"));  // provider, command and arguments stay
  EXPECT_EQ(a->ResumeSessionID(), "610c9f3c-b1f8-4aa5-bedf-55eeb90f4f24");
  EXPECT_EQ(KindsAndTexts().back(), "assistant:Hello from the stub model. This is a streamed answer.");
  EXPECT_EQ(a->Status(), Status::Idle);

  // A message the child cannot take: killed, reaped, "crashed".
  common::Error e = manager_->StartInPlaceWithMessage(id, "claude", "true", std::string(1 << 20, 'm'), {}, {});
  EXPECT_THAT(e ? e.Message() : "", StartsWith("write message: "));
  EXPECT_EQ(a->Status(), Status::Crashed);
  EXPECT_EQ(zombieChildren(), 0);
}

// A run whose permission mode may ask reads its input as stream-JSON with the stdio prompt
// tool: the message goes as a user line, the input stays open for the answer to the CLI's
// control_request, and closes at the turn's result. Bypass mode keeps the text input.
TEST_F(LaunchTest, PromptingModesTakeTheMessageAsStreamJSONAndKeepInputOpenUntilTheResult) {
  const std::string stdinCopy = Home("stdin.jsonl"), argv = Home("argv.txt");
  const std::vector<std::string> env = {
      "FAKE_CLAUDE_STDIO=1", "FAKE_CLAUDE_STDIN=" + stdinCopy, "FAKE_CLAUDE_ARGV=" + argv,
      "FAKE_CLAUDE_STDOUT=" + RealFixture("claude-2.1.328/stdio/s1-allow-with-input.stdout.jsonl")};
  const std::vector<std::string> args = {"-p", "--permission-mode", "default", "--output-format", "stream-json"};
  auto [id, err] = manager_->Create("n", "claude", "claude", Home(), {"-p"}, {});
  ASSERT_FALSE(err);
  auto a = manager_->Get(id);
  const std::string answer =
      R"({"type":"control_response","response":{"subtype":"success","request_id":"r","response":{"behavior":"allow"}}})" "\n";
  auto requested = [&] {
    for (const auto& d : Events()) {
      if (json::GetString(d, "kind") == "permission_request") return true;
    }
    return false;
  };
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart, then the message" : "start with the message");
    std::filesystem::remove(stdinCopy);
    Listen();
    if (restart) {
      ASSERT_FALSE(manager_->RestartInPlace(id, "claude", "claude", args, env));
      ASSERT_FALSE(manager_->WriteRunMessage(id, "Please write hi"));
    } else {
      ASSERT_FALSE(manager_->StartInPlaceWithMessage(id, "claude", "claude", "Please write hi", args, env));
    }
    ASSERT_TRUE(WaitFor(requested)) << "no permission request";
    EXPECT_EQ(ReadAll(argv), "-p\n--permission-mode\ndefault\n--output-format\nstream-json\n--input-format\nstream-json\n"
                             "--permission-prompt-tool\nstdio\n");
    std::shared_ptr<pty::Process> run = a->Process();
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->Write(answer).ok()) << "the input was closed before the answer";
    ASSERT_TRUE(WaitChildGone(id)) << "the input stayed open after the result";
    EXPECT_EQ(ReadAll(stdinCopy),
              R"({"type":"user","message":{"role":"user","content":"Please write hi"},"parent_tool_use_id":null,"session_id":""})"
              "\n" + answer);
    EXPECT_EQ(KindsAndTexts().back(), "assistant:The command printed: (Bash completed with no output)");
    // The agent keeps its own arguments; the stdio flags belong to the run alone.
    EXPECT_EQ(a->Args(), restart ? args : std::vector<std::string>{"-p"});
  }

  // Bypassed permissions: text input, closed at once.
  std::filesystem::remove(stdinCopy);
  ASSERT_FALSE(manager_->StartInPlaceWithMessage(
      id, "claude", "claude", "Say hello", {"-p", "--permission-mode", "bypassPermissions"},
      {"FAKE_CLAUDE_STDIN=" + stdinCopy, "FAKE_CLAUDE_ARGV=" + argv,
       "FAKE_CLAUDE_STDOUT=" + RealFixture("claude-2.1.328/print/p1-first/stdout.jsonl")}));
  ASSERT_TRUE(WaitChildGone(id));
  EXPECT_EQ(ReadAll(stdinCopy), "Say hello\n");
  EXPECT_EQ(ReadAll(argv), "-p\n--permission-mode\nbypassPermissions\n");
}

// ---- Restart.

TEST_F(LaunchTest, FiftyRestartsLeaveOneWatcherAndNoZombie) {
  const std::string work = Dir("work");
  // Only the last child ever writes its session file (the others wait far longer than they
  // live): a search left over from a replaced child would find that file too.
  const std::vector<std::string> never = {"FAKE_CODEX_DELAY=3600"};
  auto [id, err] = manager_->Create("n", "codex", "codex", work, {}, never);
  ASSERT_FALSE(err);
  auto a = manager_->Get(id);
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(manager_->RestartInPlace(id, "codex", "codex", {"--run", std::to_string(i)},
                                          i == 49 ? std::vector<std::string>{} : never))
        << i;
  }
  auto last = a->Process();
  ASSERT_TRUE(last);
  ASSERT_TRUE(WaitFor([&] { return a->Watcher() != nullptr && watcher::PollScheduler::Default()->Polls() == 1; }))
      << watcher::PollScheduler::Default()->Polls() << " watcher polls";
  EXPECT_TRUE(WaitFor([&] { return zombieChildren() == 0; }));
  EXPECT_EQ(a->Status(), Status::Idle);
  EXPECT_EQ(a->Process(), last);
  EXPECT_THAT(a->Args(), ElementsAre("--run", "49"));
  // The old readers end; only the newest child's reader and its watcher remain, and only the
  // newest child's search ever started one.
  EXPECT_TRUE(WaitFor([&] {
    return testutil::ThreadsNamed("pty-reader") == 1 && testutil::ThreadsNamed("session-search") == 0;
  })) << testutil::ThreadsNamed("pty-reader")
      << " readers, " << testutil::ThreadsNamed("session-search") << " searches";
  EXPECT_EQ(watcher::PollScheduler::Default()->Polls(), 1);
  EXPECT_EQ(log_.Count("[Watcher] Started session watcher for agent " + id), 1u);
  EXPECT_EQ(store_->ListAgents().rows.at(0).Provider, "codex");
}

TEST_F(LaunchTest, RestartChangesTheLaunchAndItsMode) {
  auto [id, err] = manager_->Create("n", "codex", "cat", Home(), {}, {});
  ASSERT_FALSE(err);
  auto a = manager_->Get(id);
  auto first = a->Process();
  ASSERT_FALSE(
      manager_->RestartInPlace(id, "claude", "claude", {"-p"},
                               {"FAKE_CLAUDE_STDOUT=" + RealFixture("claude-2.1.328/print/p3-bash/stdout.jsonl")}));
  EXPECT_TRUE(log_.Contains("[Restart] Starting Claude in -p mode, agent " + id));
  EXPECT_EQ(a->Provider(), "claude");
  EXPECT_EQ(a->Cmd(), "claude");
  ASSERT_TRUE(WaitPipeRunEnded(id));
  EXPECT_EQ(a->Status(), Status::Idle);
  EXPECT_EQ(a->ResumeSessionID(), "5609a85c-1c71-4e71-9f87-5b1aea530dfe");
  EXPECT_EQ(store_->ListAgents().rows.at(0).Provider, "codex");  // the row keeps its provider
  EXPECT_FALSE(first->Write("x").ok());

  common::Error e = manager_->RestartInPlace(id, "codex", "no-such-cli", {}, {});
  EXPECT_THAT(e ? e.Message() : "", StartsWith("spawn: pty.Start: "));
  EXPECT_EQ(a->Status(), Status::Crashed);
  EXPECT_EQ(a->Process(), nullptr);
}

// Messages sent at once start or restart the same agent at the same moment: every child but
// the one the agent ends with must be ended, or it would run on unseen and unstoppable.
TEST_F(LaunchTest, ConcurrentRestartsLeaveOnlyTheLastChild) {
  auto [id, err] = manager_->Create("n", "claude", "claude", Home(), {"-p"}, {});
  ASSERT_FALSE(err);
  auto a = manager_->Get(id);
  for (int round = 0; round < 10; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; ++t) {
      ts.emplace_back([&, t] {
        ++ready;
        while (ready.load() < 3) std::this_thread::yield();
        // A first message's start races the restarts of the messages after it.
        if (t == 0) {
          EXPECT_FALSE(manager_->StartInPlaceWithMessage(id, "claude", "sleep", "hi", {"3600"}, {}));
        } else {
          EXPECT_FALSE(manager_->RestartInPlace(id, "claude", "sleep", {"3600"}, {}));
        }
      });
    }
    for (auto& t : ts) t.join();
    ASSERT_TRUE(a->Process()) << round;
    ASSERT_TRUE(WaitFor([&] { return liveChildrenNamed("sleep") == 1; }))
        << "round " << round << ": " << liveChildrenNamed("sleep") << " children still run";
  }
  ASSERT_FALSE(manager_->Stop(id));
  EXPECT_TRUE(WaitChildGone(id));
  EXPECT_TRUE(WaitFor([&] { return liveChildrenNamed("sleep") == 0 && zombieChildren() == 0; }));
}

// A removal racing a message's restart: the agent is gone and no child of it runs on.
TEST_F(LaunchTest, RemoveRacingARestartLeavesNoChild) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto [id, err] = manager_->Create("n", "claude", "sleep", Home(), {"3600"}, {});
    ASSERT_FALSE(err);
    std::atomic<int> ready{0};
    std::thread restarter([&] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      common::Error e = manager_->RestartInPlace(id, "claude", "sleep", {"3600"}, {});
      if (e) EXPECT_EQ(e.Message(), fmt::format("agent \"{}\" not found", id));
    });
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    ASSERT_FALSE(manager_->Remove(id));
    restarter.join();
    EXPECT_EQ(manager_->Get(id), nullptr);
    ASSERT_TRUE(WaitFor([&] { return liveChildrenNamed("sleep") == 0; }))
        << liveChildrenNamed("sleep") << " children still run";
  }
}

TEST_F(LaunchTest, CreatesRacingRemovesLeaveNoChild) {
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> created{false};
    std::thread creator([&] {
      auto [id, err] = manager_->Create("n", "claude", "sleep", Home(), {"3600"}, {});
      if (err) {
        EXPECT_EQ(err.Message(), fmt::format("agent \"{}\" not found", id));
      }
      created = true;
    });
    // Removed as soon as it is registered, while its child may still be spawning.
    std::vector<std::shared_ptr<Agent>> listed;
    while ((listed = manager_->List()).empty() && !created.load()) std::this_thread::yield();
    if (listed.empty()) listed = manager_->List();
    ASSERT_EQ(listed.size(), 1u);
    // Removed before the row was first saved: still a removal, not an error.
    common::Error removed = manager_->Remove(listed[0]->ID);
    creator.join();
    EXPECT_FALSE(removed) << removed.Message();
    EXPECT_EQ(manager_->Get(listed[0]->ID), nullptr);
    EXPECT_TRUE(manager_->List().empty());
    ASSERT_TRUE(WaitFor([&] { return liveChildrenNamed("sleep") == 0; }))
        << liveChildrenNamed("sleep") << " children still run";
  }
  ASSERT_TRUE(manager_->WaitForBackgroundTasks(testutil::kWaitBound));
  EXPECT_EQ(zombieChildren(), 0);
}

TEST_F(LaunchTest, RemoveEndsAFirstMessageWriteTheChildNeverReads) {
  auto a = CreatePrintModeAgent();
  const std::string id = a->ID;
  const std::string big(1 << 20, 'x');  // far more than a pipe holds
  auto start = std::async(std::launch::async, [&] {
    return manager_->StartInPlaceWithMessage(id, "claude", "sleep", big, {"infinity"}, {});
  });
  ASSERT_TRUE(WaitFor([&] { return a->Process() != nullptr; })) << "the child is the agent's while it is written to";
  const int pid = a->Process()->Pid();
  auto removal = std::async(std::launch::async, [&] { return manager_->Remove(id); });
  const bool removed = removal.wait_for(testutil::kWaitBound) == std::future_status::ready;
  if (!removed) ::kill(pid, SIGKILL);  // lets the test end
  ASSERT_TRUE(removed) << "the removal waited for the write";
  EXPECT_FALSE(removal.get());
  common::Error e = start.get();
  EXPECT_THAT(e.Message(), StartsWith("write message: "));
  EXPECT_EQ(manager_->Get(id), nullptr);
  ASSERT_TRUE(WaitFor([&] { return liveChildrenNamed("sleep") == 0; }));
  EXPECT_EQ(zombieChildren(), 0);
}

// A message sent while a run is under way: the run is ended, and its own message goes first in
// the new prompt unless the CLI had already taken it into the session.
TEST_F(LaunchTest, AMessageTheEndedRunNeverTookGoesFirstInTheNextPrompt) {
  const std::string sid = "7b0c1e2d-0000-4000-8000-00000000000a";
  struct Case {
    std::string name;
    std::vector<std::string> firstRun;  // the command of the run given "first", then its arguments
    bool inTranscript;                  // the CLI wrote "first" into the session
    bool restartBetween;                // a restart without message, as agent.restart makes
    std::string want;                   // what the next run read
  } cases[] = {
      {"not yet in the session", {"sleep", "3600"}, false, false, "first\n\nsecond\n"},
      {"in the session", {"sleep", "3600"}, true, false, "second\n"},
      {"carried over a restart without message", {"sleep", "3600"}, false, true, "first\n\nsecond\n"},
      {"a run that ended by itself had its turn", {"sh", "-c", "cat >/dev/null"}, false, false, "second\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto a = CreatePrintModeAgent();
    ASSERT_FALSE(manager_->UpdateResumeSessionID(a->ID, sid));
    WriteAll(Home(".claude/projects/-w/" + sid + ".jsonl"),
             testutil::ClaudeLine("user", "earlier", "u0") +
                 (c.inTranscript ? testutil::ClaudeLine("user", "first\n", "u1") : ""));
    ASSERT_FALSE(manager_->StartInPlaceWithMessage(a->ID, "claude", c.firstRun[0], "first",
                                                   {c.firstRun.begin() + 1, c.firstRun.end()}, {}));
    if (c.firstRun[0] == "sh") {
      ASSERT_TRUE(WaitChildGone(a->ID));
    }
    if (c.restartBetween) {
      ASSERT_FALSE(manager_->RestartInPlace(a->ID, "claude", "sleep", {"3600"}, {}));
    }
    const std::string out = Home("read");
    const size_t before = rec_.StatusTexts(a->ID).size();
    common::Error e =
        a->Process() ? manager_->RestartInPlaceWithMessage(a->ID, "claude", "sh", "second", {"-c", "cat > " + out}, {})
                     : manager_->StartInPlaceWithMessage(a->ID, "claude", "sh", "second", {"-c", "cat > " + out}, {});
    ASSERT_FALSE(e) << e.Message();
    ASSERT_TRUE(WaitChildGone(a->ID));
    EXPECT_EQ(ReadAll(out), c.want);
    // The run given "second" is never idle before it ends.
    ASSERT_TRUE(WaitReported(a->ID, "idle"));
    auto reported = rec_.StatusTexts(a->ID);
    reported.erase(reported.begin(), reported.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_GE(reported.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(reported.end() - 3, reported.end()), ElementsAre("starting", "working", "idle"));
    EXPECT_EQ(liveChildrenNamed("sleep"), 0);
  }
}

// ---- Session files of other CLIs.

TEST_F(LaunchTest, TranscriptLineReachesTheListenerOnceAndTheEchoIsDropped) {
  const std::string work = Dir("work");
  auto [id, err] = manager_->Create("n", "codex", "codex", work, {}, {});
  ASSERT_FALSE(err);
  auto a = manager_->Get(id);
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("[Watcher] Started session watcher for agent " + id); }));
  EXPECT_TRUE(log_.Contains("[Watcher] Found session file for agent " + id + ": " + home_ +
                            "/.codex/sessions/2026/12/15/rollout-2026-12-15T19-53-21-"));
  ASSERT_TRUE(a->Watcher());
  EXPECT_EQ(manager_->DeriveAgentState(id).sessionStateReason, "watcher attached");

  // The RPC API records the user's message before the CLI writes it down.
  auto user = std::make_shared<EventData>();
  (*user)["role"] = "user";
  (*user)["text"] = "hello";
  ASSERT_TRUE(manager_->RecordConversationEvent(id, user).ok());
  // This fake reads plain lines, not the paste a Codex TUI is given.
  ASSERT_TRUE(a->Process()->Write("hello\n").ok());
  // A later line read means everything before it was handled.
  ASSERT_TRUE(a->Process()->Write("bye\n").ok());
  ASSERT_TRUE(WaitFor([&] { return rec_.Outputs().size() >= 3; }));
  EXPECT_THAT(KindsAndTexts(), ElementsAre(":echo: hello", ":bye", ":echo: bye"));
  EXPECT_EQ(json::GetString(Events()[0], "role"), "assistant");
  EXPECT_EQ(json::GetString(Events()[1], "role"), "user");
  EXPECT_EQ(store_->ListConversationEventsSince(id, 0, 0).rows.size(), 4u);
}

// OpenCode keeps its sessions in a database: once the child's folder has one, it is followed
// there.
TEST_F(LaunchTest, OpenCodeChildIsFollowedInItsDatabase) {
  const std::string work = Dir("oc");
  auto [id, err] = manager_->Create("n", "opencode", "cat", work, {}, {});
  ASSERT_FALSE(err);
  ASSERT_TRUE(WaitFor([&] { return log_.Count("[Watcher] Still looking for session file for agent " + id) > 0; }));
  const std::string path = Dir(".local/share/opencode") + "/opencode.db";
  {
    watcher::testdb::Writer w(path);
    w.Exec("CREATE TABLE session (id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT, time_updated INTEGER)");
    w.Exec(
        "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, time_updated INTEGER, "
        "data TEXT)");
    w.Exec(
        "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, time_created INTEGER, "
        "time_updated INTEGER, data TEXT)");
    w.Exec("INSERT INTO session VALUES ('ses_1', NULL, ?, 5)", {watcher::testdb::T(work)});
  }
  ASSERT_TRUE(WaitFor(
      [&] { return log_.Contains("[Watcher] Started OpenCode DB watcher for agent " + id + " (session ses_1)"); }));
  EXPECT_NE(manager_->Get(id)->Watcher(), nullptr);
}

// ---- The prompt answerer.

TEST(PromptAnswerer, OnlyAToolQuestionIsAnswered) {
  struct Case {
    std::string pane;
    bool answer;
  } cases[] = {
      {"01-trust-dialog.txt", false},
      {"02-idle-auto-mode.txt", false},
      {"02-idle-auto-mode.ansi.txt", false},
      {"03-footer-accept-edits.txt", false},
      {"03-footer-auto.txt", false},
      {"03-footer-bypass.txt", false},
      {"03-footer-manual.txt", false},
      {"03-footer-plan.txt", false},
      {"04-bash-permission-prompt.txt", true},
      {"04-bash-permission-prompt.ansi.txt", true},
      {"05-after-answer-yes.txt", false},
      {"06-prompt2-after-09.txt", true},
      {"06-prompt2-after-09-0d-0d.txt", false},
      {"07-after-answer-no.txt", false},
      {"08-bypass-warning-dialog.txt", false},
      {"08-bypass-warning-after-09-0d-0d-cli-exited.txt", false},
  };
  for (const auto& c : cases) {
    std::string text = ReadAll(RealFixture("claude-2.1.328/tui/panes/" + c.pane));
    ASSERT_FALSE(text.empty()) << c.pane;
    EXPECT_EQ(isToolPermissionPrompt(text), c.answer) << c.pane;
  }
  // The footer test alone would have typed into an idle session and into the warning dialog.
  EXPECT_TRUE(DetectPermissionPrompt(ReadAll(RealFixture("claude-2.1.328/tui/panes/03-footer-bypass.txt"))));
  EXPECT_TRUE(DetectPermissionPrompt(ReadAll(RealFixture("claude-2.1.328/tui/panes/08-bypass-warning-dialog.txt"))));
}

TEST_F(LaunchTest, PromptsAreAnsweredAtMostOnceInTheInterval) {
  struct Case {
    std::chrono::milliseconds apart;
    std::string second;                                          // keys typed at the second prompt
  } cases[] = {{1000ms, ""}, {2000ms, ""}, {2500ms, "\t\r\r"}};  // strictly more than the interval
  // The prompt part of the real screen, small enough to arrive in one read.
  const std::string pane = ReadAll(RealFixture("claude-2.1.328/tui/panes/04-bash-permission-prompt.ansi.txt"));
  ASSERT_NE(pane.find("Bash command"), std::string::npos);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apart.count());
    TearDown();
    SetUp();
    const std::string keys = Home("keys"), go = Home("go"), screen = Home("screen");
    WriteAll(screen, pane.substr(pane.rfind("\n", pane.find("Bash command")) + 1));
    auto [id, err] = manager_->Create("n", "custom", fakeCLI("prompter"), Home(),
                                      {screen, keys, "120", go, c.second.empty() ? "3" : "120"}, {});
    ASSERT_FALSE(err);
    ASSERT_TRUE(WaitFor([&] { return log_.Count("[Permission] Auto-resolved prompt for agent " + id) == 1; }));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(keys + ".1"); }));
    EXPECT_EQ(ReadAll(keys + ".1"), "\t\r\r");
    Advance(c.apart);
    WriteAll(go, "");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(keys + ".2"); }));
    EXPECT_EQ(ReadAll(keys + ".2"), c.second);
    ASSERT_TRUE(WaitStatus(id, Status::Stopped));  // its terminal ended
    ASSERT_TRUE(manager_->WaitForBackgroundTasks(testutil::kWaitBound));
    EXPECT_EQ(log_.Count("[Permission] Auto-resolved prompt for agent " + id), c.second.empty() ? 1u : 2u);
    EXPECT_EQ(log_.Count("[Permission] Detected prompt for agent " + id), c.second.empty() ? 1u : 2u);
    EXPECT_FALSE(manager_->Get(id)->PermissionPromptActive());
    EXPECT_EQ(zombieChildren(), 0);
  }
}

TEST_F(LaunchTest, TheBypassWarningDialogGetsNoKeys) {
  const std::string keys = Home("keys");
  auto [id, err] =
      manager_->Create("n", "custom", fakeCLI("prompter"), Home(),
                       {RealFixture("claude-2.1.328/tui/panes/08-bypass-warning-dialog.txt"), keys, "2", "-", "0"}, {});
  ASSERT_FALSE(err);
  ASSERT_TRUE(WaitStatus(id, Status::Stopped));
  EXPECT_EQ(ReadAll(keys + ".1"), "");
  EXPECT_FALSE(log_.Contains("[Permission] Detected prompt"));
}

// A run killed before the CLI wrote its session: the next run must create that session, since
// resuming it fails with "No conversation found" and loses both messages.
TEST(ResumableArgs, AResumeOfASessionWithoutTranscriptCreatesIt) {
  char tmpl[] = "/tmp/resumable_args_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl, oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  const std::string kept = "7d0c55e2-0d1c-4b5e-9d55-2b1f0c7a9e11", unwritten = "7d0c55e2-0d1c-4b5e-9d55-2b1f0c7a9e12";
  std::filesystem::create_directories(home + "/.claude/projects/-w");
  std::ofstream(home + "/.claude/projects/-w/" + kept + ".jsonl") << "{}\n";
  ::setenv("HOME", home.c_str(), 1);
  using Args = std::vector<std::string>;
  struct Case {
    Args in, want;
  } cases[] = {
      {{"-p", "--resume", kept, "--verbose"}, {"-p", "--resume", kept, "--verbose"}},
      {{"-p", "--resume", unwritten, "--verbose"}, {"-p", "--session-id", unwritten, "--verbose"}},
      {{"-p", "--verbose"}, {"-p", "--verbose"}},
      {{"-p", "--resume"}, {"-p", "--resume"}},
  };
  for (const Case& c : cases) EXPECT_EQ(resumableArgs(c.in), c.want);
  ::setenv("HOME", oldHome.c_str(), 1);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace korvid::agent
