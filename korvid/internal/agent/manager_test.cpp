/*
 * Checks how agents are registered, stored, stopped and removed, and how their state is derived.
 * The table tests call free functions with the outside world replaced: a temporary process folder,
 * a fake ps and a probe that returns the row's answer. The fixture tests drive a real manager over
 * a temporary store with agents created with "-p", which become idle without a child. They then
 * change the in-memory record, the stored row or the registration separately, to see which of them
 * an operation goes by. Status changes reach the listener later, on another task, so tests wait
 * for a reported status before they compare sequences.
 */
#include "korvid/internal/agent/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "common/stacks.h"
#include "korvid/internal/agent/manager_testutil.h"
#include "korvid/internal/pty/process.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/scanner/scanner_testing.h"
#include "korvid/internal/store/agent_not_found.h"

namespace korvid::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testutil::ManagerTest;
using testutil::WaitFor;
namespace json = common::json;

// A watcher that only counts its stops.
class fakeWatcher : public watcher::SessionWatcher {
 public:
  void SetSkipExisting(bool) override {}
  common::Error Start() override { return {}; }
  void Stop() override { ++stops; }
  // Atomic because a stop may come from a different thread than the one reading the count.
  std::atomic<int> stops{0};
};

// Starts a child that does nothing for ten minutes, to give an agent a live process. A failed
// spawn is recorded as a test failure and yields null, so callers must check the pointer. The
// caller also has to kill the child and wait for it, or it outlives the test.
std::shared_ptr<pty::Process> sleeper() {
  auto p = pty::SpawnWithMode("/bin/sleep", {"600"}, "", false, {});
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : nullptr;
}

// The name comes from the last folder of the path, with trailing slashes dropped: "/home/u/proj/"
// and pid 4242 give "proj - 4242", and pid 0 leaves the number out. A path without a last folder,
// such as "/", falls back to the name and then to the provider. With an empty path a non-zero pid
// wins over the name, so pid 7 gives "7".
TEST(ManagerFree, AttachedDisplayName) {
  struct Case {
    int pid;
    std::string name, provider, workDir, want;
  } cases[] = {
      {4242, "x", "codex", "/home/u/proj/", "proj - 4242"},
      {0, "x", "codex", "/home/u/proj/", "proj"},
      {0, "x", "codex", "/", "x"},
      {0, "", "codex", "/", "codex"},
      {7, "x", "codex", "", "7"},
      {0, "x", "codex", "relative//", "relative"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachedDisplayName(c.pid, c.name, c.provider, c.workDir), c.want) << c.workDir << " " << c.pid;
  }
}

TEST(ManagerFree, NewUUIDIsVersion4Text) {
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant
  // bits of a random UUID. Upper-case digits do not match.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = newUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A repeated id would be dropped by the set and leave fewer than 200 entries.
  EXPECT_EQ(seen.size(), 200u);
}

// The liveness probes read a fake /proc; a process missing there is asked of a fake ps.
TEST(ManagerFree, ProcessProbesReadCmdlineThenPs) {
  scanner::testing::TempDir proc;
  auto add = [&](int pid, std::vector<std::string> argv) {
    scanner::testing::AddProcess(proc.path(), {.pid = pid, .argv = std::move(argv)});
  };
  add(10, {"/usr/bin/claude", "--resume", "x"});
  // This process exists but has no arguments, unlike pids 20 and 21, which have no entry in the
  // folder at all.
  scanner::testing::WriteFile(proc / "11/cmdline", "");
  // Pids 12 to 14 separate a gateway run from its lookalikes: 12 has another subcommand, 13 has
  // the right words in the wrong order, and 14 has them in order, with blanks around "run" that
  // must be trimmed.
  add(12, {"hermes", "gateway", "status"});
  add(13, {"python", "run", "gateway", "hermes"});
  add(14, {"python", "-m", "hermes", "gateway", " run "});
  scanner::testing::RecordingRunner ps;
  ps.answer = [](const std::vector<std::string>& argv) -> std::optional<std::string> {
    // Only pid 20 is known to this ps; for others the empty optional stands for a failed command.
    // The size check comes first because the later tests index up to argv[4].
    if (argv.size() < 5 || argv[0] != "ps" || argv[2] != "20") return std::nullopt;
    // The two answers differ on purpose. Only the short name contains "claude", and only the full
    // command line contains the gateway words, so each probe must ask for the right column. The
    // blanks and the capital letter check that the output is matched loosely.
    if (argv[4] == "comm=") return std::string("  Claude\n");
    return std::string("/usr/bin/python3 -m hermes gateway run\n");
  };
  scanner::Environment env;
  env.procRoot = proc.path();
  env.runner = ps.fn();
  // Puts the fake environment in force until the end of the test. Being declared last, it is
  // destroyed first, while the process folder and the runner still exist.
  scanner::ScopedEnvironment scoped(env);

  // Pid 0 is paired with the empty provider, which would match anything, so only the check on the
  // pid itself can make that row false.
  struct RunCase {
    int pid;
    std::string provider;
    bool want;
  } running[] = {
      {10, "Claude", true},                          // case-insensitive substring
      {10, "codex", false},  {11, "claude", false},  // an empty command line matches no provider
      {11, "", true},                                // ... but the empty provider matches anything
      {0, "", false},        {-3, "claude", false}, {20, "claude", true},  // from ps
      {21, "claude", false},                                               // ps fails too
  };
  for (const auto& c : running) EXPECT_EQ(isProcessRunning(c.pid, c.provider), c.want) << c.pid << " " << c.provider;

  struct GatewayCase {
    int pid;
    bool want;
  } gateway[] = {{12, false}, {13, false}, {14, true}, {20, true}, {21, false}, {0, false}};
  for (const auto& c : gateway) EXPECT_EQ(isHermesGatewayRunPID(c.pid), c.want) << c.pid;
}

// ---- State derivation.

TEST(ManagerState, DeriveFromTheRecordAndStoredSession) {
  // Each row sets up one agent and the four texts expected for it. A stored session turns "none"
  // into "resumable" and "unavailable" into "rebindable", except that a crash stays "broken" and
  // an attached agent stays "attachable".
  struct Case {
    std::string name;
    std::string status;
    bool process = false, watcher = false;
    // Empty means that no attach route is set on the agent at all, and then readOnly has no
    // effect.
    std::string mode;
    // Read-only matters for the last expected text only in watcher mode: there it gives
    // "read_only", while a read-only tmux agent is still "attachable".
    bool readOnly = false;
    int pid = 0;
    bool running = false;
    std::string sid;
    AgentState want;
    // Whether the pid must be probed. That is expected only for the two idle, attached rows that
    // have a pid but neither a process nor a watcher. The stopped and crashed rows carry a running
    // pid to show that their status decides without a probe.
    bool probed = false;
  } cases[] = {
      {"print mode",
       "idle",
       false,
       false,
       "",
       false,
       0,
       false,
       "",
       {"exited", "none", "no resumable session is stored", "unavailable"}},
      {"print mode, stored session",
       "idle",
       false,
       false,
       "",
       false,
       0,
       false,
       "s1",
       {"exited", "resumable", "runtime exited; resume session is available", "rebindable"}},
      {"codex seeking its file",
       "idle",
       true,
       false,
       "",
       false,
       0,
       false,
       "",
       {"live", "standby", "runtime is idle", "managed"}},
      {"codex with its watcher",
       "idle",
       true,
       true,
       "",
       false,
       0,
       false,
       "",
       {"live", "standby", "watcher attached", "managed"}},
      {"tmux read-only",
       "idle",
       false,
       true,
       "tmux",
       true,
       0,
       false,
       "",
       {"live", "standby", "watcher attached", "attachable"}},
      {"watcher read-only",
       "idle",
       false,
       true,
       "watcher",
       true,
       0,
       false,
       "",
       {"live", "standby", "watcher attached", "read_only"}},
      {"watcher writable",
       "idle",
       false,
       true,
       "watcher",
       false,
       0,
       false,
       "",
       {"live", "standby", "watcher attached", "attachable"}},
      {"stopped, pid still runs",
       "stopped",
       false,
       false,
       "",
       false,
       77,
       true,
       "",
       {"stopped", "none", "agent was stopped and no resumable session is stored", "unavailable"}},
      {"stopped, resumable",
       "stopped",
       false,
       false,
       "",
       false,
       0,
       false,
       "s",
       {"stopped", "resumable", "agent was stopped but session can be resumed", "rebindable"}},
      {"attached, pid running",
       "idle",
       false,
       false,
       "watcher",
       false,
       77,
       true,
       "",
       {"live", "none", "no resumable session is stored", "attachable"},
       true},
      {"attached, pid gone",
       "idle",
       false,
       false,
       "watcher",
       false,
       77,
       false,
       "s",
       {"exited", "resumable", "runtime exited; resume session is available", "attachable"},
       true},
      {"working without runtime",
       "working",
       false,
       false,
       "",
       false,
       0,
       false,
       "",
       {"live", "active", "agent is currently producing output", "unavailable"}},
      {"starting",
       "starting",
       false,
       false,
       "",
       false,
       0,
       false,
       "",
       {"starting", "none", "agent runtime is starting", "unavailable"}},
      {"crashed",
       "crashed",
       false,
       false,
       "",
       false,
       5,
       true,
       "",
       {"crashed", "broken", "agent crashed", "unavailable"}},
      {"crashed, resumable",
       "crashed",
       false,
       false,
       "",
       false,
       0,
       false,
       "s",
       {"crashed", "broken", "agent crashed; resumable session may need rebind", "rebindable"}},
      {"created",
       "created",
       false,
       false,
       "",
       false,
       0,
       false,
       "s",
       {"exited", "resumable", "resume session is available", "rebindable"}},
      {"created, nothing",
       "created",
       false,
       false,
       "",
       false,
       0,
       false,
       "",
       {"exited", "none", "no resumable session is stored", "unavailable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = newAgent("a", "n", "codex", "/w", "codex", {});
    a->SetPID(c.pid);
    a->setStatus(StatusFromText(c.status).value());
    // Held outside the branch so that the child can be killed after the checks.
    std::shared_ptr<pty::Process> p;
    if (c.process) {
      p = sleeper();
      a->setProcess(p);
    }
    if (c.watcher) a->setWatcher(std::make_shared<fakeWatcher>());
    // Only the tmux route gets a pane target; the watcher route has none.
    if (!c.mode.empty()) a->SetAttachInputRoute(AttachModeFromText(c.mode).value(), c.readOnly, "", c.mode == "tmux" ? "s:0.0" : "");
    int probes = 0;
    // Answers from the row, so no real process is looked at, and checks that the agent's own pid
    // and provider are passed on.
    auto probe = [&](int pid, const std::string& provider) {
      ++probes;
      EXPECT_EQ(pid, c.pid);
      EXPECT_EQ(provider, "codex");
      return c.running;
    };
    // The session id goes in as an argument and is never set on the agent, so the result must rest
    // on the argument.
    EXPECT_EQ(deriveAgentState(*a, c.sid, probe), c.want);
    EXPECT_EQ(probes, c.probed ? 1 : 0);
    if (p) {
      (void)p->Kill();
      (void)p->Wait();
    }
  }
}

TEST_F(ManagerTest, DeriveAgentStateReadsTheStoredRow) {
  // An unknown id gives a default state rather than an error.
  EXPECT_EQ(manager_->DeriveAgentState("nope"), AgentState{});
  auto [id, err] = manager_->Create("n", "claude", "claude", Home(), {"-p"}, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(manager_->DeriveAgentState(id),
            (AgentState{"exited", "none", "no resumable session is stored", "unavailable"}));
  ASSERT_FALSE(manager_->UpdateResumeSessionID(id, "sess-1"));
  EXPECT_EQ(manager_->DeriveAgentState(id),
            (AgentState{"exited", "resumable", "runtime exited; resume session is available", "rebindable"}));
  // The record still has the id; the missing row is what counts.
  ASSERT_FALSE(store_->DeleteAgent(id));
  EXPECT_EQ(manager_->Get(id)->ResumeSessionID(), "sess-1");
  EXPECT_EQ(manager_->DeriveAgentState(id),
            (AgentState{"exited", "none", "no resumable session is stored", "unavailable"}));
}

// ---- Registry.

TEST_F(ManagerTest, RegistryOperationsAndTheirErrors) {
  auto [id, err] = manager_->Create("first", "claude", "claude", Home(), {"-p"}, {});
  ASSERT_FALSE(err);
  auto a = manager_->Get(id);
  ASSERT_TRUE(a);
  EXPECT_EQ(manager_->List().size(), 1u);
  EXPECT_EQ(manager_->DataDir(), dataDir_);

  // All these operations must fail on an id that was never registered. The texts differ between
  // them, so callers that need to recognise the case should test for ErrAgentNotFound, which every
  // row is checked against, and not compare messages.
  struct Case {
    std::string name;
    std::function<common::Error()> op;
    std::string want;
  } missing[] = {
      {"rename", [&] { return manager_->Rename("nope", "x"); }, "agent not found: nope"},
      {"stop", [&] { return manager_->Stop("no\"pe"); }, R"(agent "no\"pe" not found)"},
      {"remove", [&] { return manager_->Remove("nope"); }, R"(agent "nope" not found)"},
      {"resume", [&] { return manager_->UpdateResumeSessionID("nope", "s"); }, R"(agent "nope" not found)"},
      {"record", [&] { return manager_->RecordConversationEvent("nope", std::make_shared<EventData>()).error(); },
       R"(agent "nope" not found)"},
      {"restart", [&] { return manager_->RestartInPlace("nope", "claude", "claude", {}, {}); },
       R"(agent "nope" not found)"},
      {"start", [&] { return manager_->StartInPlaceWithMessage("nope", "claude", "claude", "hi", {}, {}); },
       R"(agent "nope" not found)"},
      {"provider of an unknown row", [&] { return manager_->UpdateAgentProvider("nope", "codex"); }, "agent not found"},
  };
  for (const auto& c : missing) {
    common::Error e = c.op();
    EXPECT_EQ(e ? e.Message() : "", c.want) << c.name;
    EXPECT_TRUE(e.Is(store::ErrAgentNotFound)) << c.name;
  }

  ASSERT_FALSE(manager_->Rename(id, "second"));
  ASSERT_FALSE(manager_->UpdateAgentProvider(id, "codex"));
  EXPECT_EQ(a->Name(), "second");
  EXPECT_EQ(a->Provider(), "codex");
  // Renaming and changing the provider must reach both the record in memory and the stored row, so
  // both are read back.
  auto rows = store_->ListAgents().rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "second");
  EXPECT_EQ(rows[0].Provider, "codex");
  // No child was started in print mode, so there is no pid to store.
  EXPECT_EQ(rows[0].PID, 0);

  // An empty session id changes nothing; a missing row fails and leaves the record alone.
  ASSERT_FALSE(manager_->UpdateResumeSessionID(id, "s1"));
  ASSERT_FALSE(manager_->UpdateResumeSessionID(id, ""));
  EXPECT_EQ(manager_->GetResumeSessionID(id).value_or("?"), "s1");
  // Deletes the row behind the manager's back: the agent is still registered, but the store no
  // longer knows it.
  ASSERT_FALSE(store_->DeleteAgent(id));
  common::Error e = manager_->UpdateResumeSessionID(id, "s2");
  // The id is unquoted here, unlike the message for an unregistered agent, which tells the two
  // failures apart.
  EXPECT_EQ(e ? e.Message() : "", "agent " + id + " not found");
  EXPECT_EQ(a->ResumeSessionID(), "s1");
  // Reading differs from updating: a missing row is a success with an empty session id, not an
  // error.
  auto gone = manager_->GetResumeSessionID(id);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, "");
}

TEST_F(ManagerTest, RecordConversationEventStampsAndStoresWithoutBroadcast) {
  auto [id, err] = manager_->Create("n", "claude", "claude", Home(), {"-p"}, {});
  ASSERT_FALSE(err);
  ASSERT_FALSE(manager_->UpdateResumeSessionID(id, "sess"));
  auto ev = std::make_shared<EventData>();
  (*ev)["role"] = "user";
  (*ev)["text"] = "hello";
  auto seq = manager_->RecordConversationEvent(id, ev);
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(*seq, 1u);
  // The timestamp is written into the caller's own event, which is shared through the pointer and
  // not copied first.
  EXPECT_TRUE(ev->contains("timestamp"));
  EXPECT_EQ(manager_->LastPersistedSeq(id).value_or(0), 1u);
  // Both fallbacks are the default time, so a failed lookup and a missing time each fail this
  // check.
  EXPECT_NE(manager_->LastConversationEventTime(id).value_or(common::SysTime{}), common::SysTime{});
  EXPECT_TRUE(rec_.Outputs().empty());
}

TEST_F(ManagerTest, StopReportsOnlyARealChangeAndRemoveCleansUp) {
  auto [id, err] = manager_->Create("n", "claude", "claude", Home(), {"-p"}, {});
  ASSERT_FALSE(err);
  auto a = manager_->Get(id);
  auto w = std::make_shared<fakeWatcher>();
  a->setWatcher(w);
  // Lets the start-up statuses arrive before the stop.
  ASSERT_TRUE(WaitReported(id, "idle"));
  ASSERT_FALSE(manager_->Stop(id));
  // The second stop succeeds too, but must not add another "stopped" to the list below.
  ASSERT_FALSE(manager_->Stop(id));
  ASSERT_TRUE(WaitReported(id, "stopped"));
  EXPECT_THAT(rec_.StatusTexts(id), ElementsAre("starting", "idle", "stopped"));
  // The watcher is told to stop on both calls, even though only the first one changed the status.
  EXPECT_GE(w->stops.load(), 2);
  EXPECT_EQ(manager_->List().size(), 1u);  // stopping never unregisters

  // Images lie in subfolders under the agent's id; removal must take the whole id folder, not just
  // the files.
  std::string images = dataDir_ + "/images/" + id + "/1700000000";
  testutil::WriteAll(images + "/a.png", "png");
  ASSERT_FALSE(manager_->Remove(id));
  EXPECT_FALSE(std::filesystem::exists(dataDir_ + "/images/" + id));
  EXPECT_EQ(manager_->Get(id), nullptr);
  EXPECT_TRUE(store_->ListAgents().rows.empty());

  // Without images and without a row: unregistered all the same, the row's absence reported.
  auto [id2, err2] = manager_->Create("n", "claude", "claude", Home(), {"-p"}, {});
  ASSERT_FALSE(err2);
  ASSERT_FALSE(store_->DeleteAgent(id2));
  // The error does not mean that nothing happened: the agent has left the registry by the time it
  // is returned.
  common::Error e = manager_->Remove(id2);
  EXPECT_EQ(e ? e.Message() : "", "agent " + id2 + " not found");
  EXPECT_EQ(manager_->Get(id2), nullptr);
}

// Nothing is stored under an id once it is removed, even by a producer that still holds the
// agent.
TEST_F(ManagerTest, RemovedAgentGetsNoMoreRows) {
  auto [id, err] = manager_->Create("n", "claude", "claude", Home(), {"-p"}, {});
  ASSERT_FALSE(err);
  // This pointer keeps the agent object alive after its removal, as a late producer would.
  auto a = manager_->Get(id);
  auto text = [](const char* t) {
    auto e = std::make_shared<EventData>();
    (*e)["role"] = "assistant";
    (*e)["text"] = t;
    return e;
  };
  // Sequence numbers start at 1, which leaves 0 free to mean that nothing was stored. The watcher
  // callback relies on this and returns on 0 without broadcasting.
  EXPECT_EQ(manager_->appendAndPersistEvent(id, *a, text("before")), 1u);
  ASSERT_FALSE(manager_->Remove(id));
  EXPECT_EQ(manager_->appendAndPersistEvent(id, *a, text("after")), 0u);
  EXPECT_EQ(manager_->updateOrAppendEvent(id, *a, text("after")).first, 0u);
  StreamJSONEvent ev = *DefaultStreamParser().TryParseStreamJSON(R"({"type":"result","result":"late"})");
  // This call returns nothing to check, so the row count below has to show that the late result
  // was not stored.
  manager_->handleStreamJSONEvent(id, *a, ev);
  auto rows = store_->ListConversationEventsSince(id, 0, 0).rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text, "before");
  EXPECT_TRUE(store_->ListAgents().rows.empty());
}

// Flips from several tasks reach the listener in the order they happened, through one task.
TEST_F(ManagerTest, StatusChangesArriveInOrderWithoutATaskEach) {
  auto [id, err] = manager_->Create("n", "claude", "claude", Home(), {"-p"}, {});
  ASSERT_FALSE(err);
  auto a = manager_->Get(id);
  // Settles the start-up changes first, so that the recorded list has a known beginning and the
  // thread count covers only the flips.
  ASSERT_TRUE(WaitReported(id, "idle"));
  const uint64_t threadsBefore = common::ThreadsCreated();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value, since the loop changes it while the threads run.
    ts.emplace_back([&, t] {
      // Odd and even threads start on opposite statuses, which makes them collide: of the 1000
      // calls, many set a status that is already in force and must not be reported.
      for (int i = 0; i < 250; ++i) a->setStatus((i + t) % 2 ? Status::Working : Status::Idle);
    });
  }
  for (auto& t : ts) t.join();
  // Read after the joins, so that a thread started by any of the flips would be counted.
  const uint64_t threadsAfter = common::ThreadsCreated();
  a->setStatus(Status::Stopped);  // the newest change of all: once it is heard, everything was
  ASSERT_TRUE(WaitReported(id, "stopped"));

  std::vector<std::string> got = rec_.StatusTexts(id);
  // Three is the least possible, "starting", "idle" and "stopped"; how many flips count as changes
  // depends on scheduling. Neighbours reveal a wrong order: if idle, working, idle arrived with
  // the last two swapped, two "idle" entries would stand side by side.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "starting");
  EXPECT_EQ(got[1], "idle");
  // In their true order every change differs from the one before it.
  for (size_t i = 2; i < got.size(); ++i) ASSERT_NE(got[i], got[i - 1]) << "at " << i;
  EXPECT_LE(threadsAfter - threadsBefore, 4u);  // the four flipping threads, nothing per change
  // The state is derived when the change is delivered.
  json::Object last = rec_.Statuses().back();
  EXPECT_EQ(json::GetString(last, "runtimeState"), "stopped");
  // Pins the number of fields in the notification, so adding or dropping one has to be a
  // deliberate change here too.
  EXPECT_EQ(last.size(), 6u);
}

}  // namespace
}  // namespace korvid::agent
