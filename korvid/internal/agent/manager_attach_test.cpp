/*
 * Registers made-up processes with the test fixture, attaches them through the manager and checks
 * the agents that result: their session, attach mode, watcher, stored events and broadcasts. An
 * attach is followed from the process and its session file or database, through the imported
 * history, to the watcher that picks up new lines. The tests share one pattern: the command line
 * and open file of a pid are set up first, then the attach runs, since it consults both. Later
 * tests repeat attaches on the same pid or session to see which agent is kept, replaced or
 * refused. The last two run the automatic pass over a whole scan result instead of attaching one
 * process at a time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "korvid/internal/agent/manager.h"
#include "korvid/internal/agent/manager_attach_testutil.h"
#include "korvid/internal/watcher/opencode_history.h"
#include "korvid/internal/watcher/opencode_testdb.h"

namespace korvid::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::AppendAll;
using testutil::AttachTest;
using testutil::ClaudeLine;
using testutil::HistoryCount;
using testutil::kTuiSession;
using testutil::kTuiSession2;
using testutil::kTuiTranscript;
using testutil::kTuiTranscript2;
using testutil::Proc;
using testutil::ReadAll;
using testutil::RealFixture;
using testutil::WaitFor;
using testutil::WriteAll;

// Takes the process by value, so the caller's copy keeps its own session id and a scan list can be
// built inline.
scanner::ProcessInfo withSession(scanner::ProcessInfo p, const std::string& sid) {
  p.SessionID = sid;
  return p;
}

// Reports a failed attach with its message but returns null rather than ending the test, because a
// fatal assertion cannot be used in a function that returns a value. Callers therefore check the
// pointer before they use it.
std::shared_ptr<Agent> mustAttach(Manager& m, const scanner::ProcessInfo& p) {
  auto r = m.Attach(p);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  return r.ok() ? *r : nullptr;
}

TEST_F(AttachTest, ClaudeCLIBecomesAnAgentWithItsHistoryStoredQuietlyAndIsFollowed) {
  std::string path = Transcript(kTuiSession, kTuiTranscript);
  AddProc(4242, {"/usr/bin/node", "/opt/Claude/cli.js"});
  // Ties the open file to the pid. The session id expected below comes from this path, as the
  // process info itself carries none.
  probes_.SetFile(4242, path);
  auto p = Proc(4242, "claude", Home("w"));
  p.Terminal = "/dev/pts/9";

  auto a = mustAttach(*manager_, p);
  ASSERT_TRUE(a);
  // The name joins the last part of the working folder and the pid: folder w and pid 4242 give "w
  // - 4242".
  EXPECT_EQ(a->Name(), "w - 4242");
  EXPECT_EQ(a->ResumeSessionID(), kTuiSession);
  EXPECT_EQ(a->Status(), Status::Idle);
  EXPECT_EQ(a->AttachMode(), AttachMode::Watcher);
  EXPECT_TRUE(a->AttachReadOnly());
  EXPECT_EQ(a->AttachReadOnlyReason(), p.AttachReadOnlyReason());
  auto row = Row(a->ID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ResumeSessionID, kTuiSession);
  EXPECT_EQ(row->PID, 4242);

  // Counted before anything is appended, so n stays the size of the imported history for the rest
  // of the test. The lower bound keeps the equalities below from passing on an empty transcript.
  const size_t n = HistoryCount(path);
  ASSERT_GT(n, 3u);
  // The in-memory buffer and the store must both hold the whole history; checking one would not
  // show that the other was filled.
  EXPECT_EQ(a->EventBuf().Since(0).size(), n);
  EXPECT_EQ(Stored(a->ID), n);
  for (const std::string& t : StoredTexts(a->ID)) EXPECT_NE(t, "") << "the end of a turn is no message";
  EXPECT_TRUE(rec_.Outputs().empty()) << "imported history is never broadcast";
  EXPECT_TRUE(log_.Contains("[Attach] PID 4242: FindSessionFile returned: " + path));
  ASSERT_TRUE(a->Watcher());

  // What the CLI writes from now on is followed and broadcast.
  AppendAll(path, ClaudeLine("assistant", "fresh answer", "u-fresh"));
  // The watcher delivers in the background, so the test waits. A count of exactly one also shows
  // that the line was not broadcast twice.
  EXPECT_TRUE(WaitFor([&] { return Heard(a->ID, "fresh answer") == 1; }));

  // The same process again: the same agent, watcher and events.
  auto again = mustAttach(*manager_, p);
  EXPECT_EQ(again, a);
  EXPECT_TRUE(log_.Contains("[ReAttach] Keeping existing watcher for agent " + a->ID));
  // The imported history plus the one followed line. A second import during the re-attach would
  // give about twice n.
  EXPECT_EQ(Stored(a->ID), n + 1);
  EXPECT_EQ(manager_->List().size(), 1u);
}

TEST_F(AttachTest, ValidationReadsTheCommandLine) {
  // The process info says claude but the command line names a Python script, and the command line
  // decides. The refusal must leave no agent behind, hence the empty list.
  AddProc(501, {"python3", "/home/u/tool.py"});
  auto r = manager_->Attach(Proc(501, "claude", Home("w")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "process 501 is not a valid claude process");
  EXPECT_TRUE(manager_->List().empty());

  // Any letter case; a process whose /proc entry is gone passes and stays display-only here.
  AddProc(502, {"/usr/local/bin/CLAUDE"});
  // Only 502 has a command line registered, in capitals; 503 has none at all. Neither has a
  // session file, so both count in the list without being followed.
  EXPECT_TRUE(manager_->Attach(Proc(502, "claude", Home("w"))).ok());
  EXPECT_TRUE(manager_->Attach(Proc(503, "claude", Home("w"))).ok());
  EXPECT_EQ(manager_->List().size(), 2u);
}

TEST_F(AttachTest, ClaudeWithoutSessionFileIsDisplayOnly) {
  // No file is registered for this pid, which leaves the attach without a session to import or
  // follow.
  AddProc(600, {"claude"});
  auto p = Proc(600, "claude", Home("w"), "main:1.0");
  auto a = mustAttach(*manager_, p);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Watcher());
  EXPECT_EQ(a->EventBuf().LastSeq(), 0u);
  EXPECT_EQ(a->ResumeSessionID(), "");
  // Having no session does not affect the pane: the tmux target given to Proc still makes the
  // agent writable.
  EXPECT_EQ(a->AttachMode(), AttachMode::Tmux);
  EXPECT_FALSE(a->AttachReadOnly());
  EXPECT_EQ(a->TmuxTarget(), "main:1.0");
  EXPECT_TRUE(log_.Contains("[Attach] Display-only agent " + a->ID + " (PID 600) created without watcher"));
}

TEST_F(AttachTest, SessionIdOfAFileNamedJsonJsonl) {
  std::string path = Home(".claude/projects/-w/abc.json.jsonl");
  WriteAll(path, ClaudeLine("user", "hi", "u1"));
  AddProc(610, {"claude"});
  probes_.SetFile(610, path);
  auto a = mustAttach(*manager_, Proc(610, "claude", Home("w")));
  ASSERT_TRUE(a);
  // Both endings are removed from the file name: abc.json.jsonl becomes abc, not abc.json.
  EXPECT_EQ(a->ResumeSessionID(), "abc");
}

TEST_F(AttachTest, SecondCLIOnALiveAgentsSessionIsDisplayOnlyAndADeadOwnerIsRemoved) {
  std::string path = Transcript(kTuiSession, kTuiTranscript);
  AddProc(700, {"claude"});
  AddProc(701, {"claude"});
  AddProc(702, {"claude"});
  // All three processes hold the same transcript open, so the outcome depends only on the order of
  // the attaches and on which processes are alive.
  for (int pid : {700, 701, 702}) probes_.SetFile(pid, path);
  const size_t n = HistoryCount(path);

  auto owner = mustAttach(*manager_, Proc(700, "claude", Home("w")));
  ASSERT_TRUE(owner && owner->Watcher());
  auto second = mustAttach(*manager_, Proc(701, "claude", Home("w")));
  ASSERT_TRUE(second);
  EXPECT_NE(second, owner);
  EXPECT_FALSE(second->Watcher());
  // The history is stored again under the second agent's own id, so it can be shown without help
  // from the owner.
  EXPECT_EQ(Stored(second->ID), n) << "display-only, with the session's history";
  EXPECT_TRUE(log_.Contains("[Attach] CONFLICT: existing agent " + owner->ID +
                            " (PID 700) already maps to session " + kTuiSession + "; new PID 701 will be display-only"));

  // Both earlier processes end; the next CLI on the session removes them and gets a watcher.
  probes_.SetLive(700, false);
  // The display-only agent of 701 maps to the same session as the owner, so it has to be dead too.
  // The list size of one below shows that both were removed.
  probes_.SetLive(701, false);
  auto third = mustAttach(*manager_, Proc(702, "claude", Home("w")));
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->Watcher());
  EXPECT_EQ(manager_->List().size(), 1u);
  EXPECT_EQ(owner->Status(), Status::Stopped);
  // Removal deletes the agent's row but not its events, so the count is still n under an id that
  // no longer has a row.
  EXPECT_FALSE(Row(owner->ID));
  EXPECT_EQ(Stored(owner->ID), n) << "a removed owner's events stay";
  EXPECT_TRUE(log_.Contains("[Attach] Skipping CONFLICT with dead agent " + owner->ID));
  // The owner's watcher no longer polls: a new line reaches only the new agent.
  AppendAll(path, ClaudeLine("assistant", "after takeover", "u-t"));
  EXPECT_TRUE(WaitFor([&] { return Heard(third->ID, "after takeover") == 1; }));
  // Checked only after the new agent has heard the line; an absence tested right after the write
  // would prove little.
  EXPECT_EQ(Heard(owner->ID, "after takeover"), 0u);
}

TEST_F(AttachTest, ReattachToAnotherSessionRebindsAndImportsTheNewHistory) {
  std::string first = Transcript(kTuiSession, kTuiTranscript);
  std::string second = Transcript(kTuiSession2, kTuiTranscript2);
  AddProc(800, {"claude"});
  probes_.SetFile(800, first);
  auto a = mustAttach(*manager_, Proc(800, "claude", Home("w")));
  ASSERT_TRUE(a);
  const std::string name = a->Name();

  // Same pid, different open file: this is how a CLI that switched sessions looks to the manager.
  probes_.SetFile(800, second);
  auto b = mustAttach(*manager_, Proc(800, "claude", Home("w"), "dev:0.1"));
  EXPECT_EQ(b, a);
  EXPECT_EQ(a->Name(), name);
  EXPECT_EQ(a->ResumeSessionID(), kTuiSession2);
  EXPECT_EQ(Row(a->ID)->ResumeSessionID, kTuiSession2);
  const size_t n2 = HistoryCount(second);
  // The new history replaces the old one. Were it added instead, the count would be the sum of
  // both transcripts.
  EXPECT_EQ(Stored(a->ID), n2);
  auto events = a->EventBuf().Since(0);
  ASSERT_EQ(events.size(), n2);
  EXPECT_EQ(events.front().Seq, 1u) << "numbering restarts with the new session";
  EXPECT_EQ(a->AttachMode(), AttachMode::Tmux);
  EXPECT_TRUE(log_.Contains("[ReAttach] Restarted watcher for agent " + a->ID));

  // The new watcher follows the new file, not the old one.
  AppendAll(first, ClaudeLine("assistant", "old file", "u-o"));
  AppendAll(second, ClaudeLine("assistant", "new file", "u-n"));
  EXPECT_TRUE(WaitFor([&] { return Heard(a->ID, "new file") == 1; }));
  EXPECT_EQ(Heard(a->ID, "old file"), 0u);

  // A pass that misses the pane keeps the tmux route.
  auto c = mustAttach(*manager_, Proc(800, "claude", Home("w")));
  EXPECT_EQ(c, a);
  EXPECT_EQ(a->AttachMode(), AttachMode::Tmux);
  EXPECT_EQ(a->TmuxTarget(), "dev:0.1");
}

TEST_F(AttachTest, RescueOfAnAgentWithoutWatcherDoesNotImportAgain) {
  std::string path = Transcript(kTuiSession, kTuiTranscript);
  AddProc(810, {"claude"});
  probes_.SetFile(810, path);
  auto a = mustAttach(*manager_, Proc(810, "claude", Home("w")));
  ASSERT_TRUE(a);
  const size_t n = Stored(a->ID);
  // The watcher is lost (as when its start failed); the rescue gives a new one, no new copies.
  a->Watcher()->Stop();
  a->setWatcher(nullptr);
  // Two rounds, because the first rescue must also leave the agent in a state from which the next
  // one imports nothing.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(mustAttach(*manager_, Proc(810, "claude", Home("w"))), a);
    EXPECT_TRUE(a->Watcher());
    EXPECT_EQ(Stored(a->ID), n);
    // Events are numbered from 1, so a last number equal to n means that none was added or
    // renumbered.
    EXPECT_EQ(a->EventBuf().LastSeq(), n);
    a->Watcher()->Stop();
    a->setWatcher(nullptr);
  }
}

TEST_F(AttachTest, ConcurrentAttachesOfOneProcessOrOneSessionGiveOneFollower) {
  std::string path = Transcript(kTuiSession, kTuiTranscript);
  std::string other = Transcript(kTuiSession2, kTuiTranscript2);
  for (int pid : {900, 901, 902, 903, 910}) {
    AddProc(pid, {"claude"});
    probes_.SetFile(pid, pid == 910 ? other : path);
  }
  // Attaches every pid in the list from its own thread and returns once all have finished. The
  // join is also what makes the captures by reference valid; pid alone is copied, since the loop
  // variable changes while the threads run.
  auto race = [&](const std::vector<int>& pids) {
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int pid : pids) {
      ts.emplace_back([&, pid] { ok += manager_->Attach(Proc(pid, "claude", Home("w"))).ok(); });
    }
    for (auto& t : ts) t.join();
    // Losing the race is not an error: each attach must succeed, whether it ends as follower,
    // display-only agent or the agent that already exists.
    EXPECT_EQ(ok.load(), static_cast<int>(pids.size()));
  };
  // Counts the agents that both hold the session and have a watcher, adding 0 or 1 for each.
  auto watching = [&](const std::string& session) {
    int n = 0;
    for (const auto& a : manager_->List()) n += a->Watcher() != nullptr && a->ResumeSessionID() == session;
    return n;
  };

  // Four processes on one session: one follows it, the others are display-only.
  race({900, 901, 902, 903});
  EXPECT_EQ(manager_->List().size(), 4u);
  EXPECT_EQ(watching(kTuiSession), 1);

  // One process attached from four tasks at once: one agent, one watcher, one history.
  race({910, 910, 910, 910});
  // Four agents from the first race plus one for pid 910, however many threads attached it.
  EXPECT_EQ(manager_->List().size(), 5u);
  EXPECT_EQ(watching(kTuiSession2), 1);
  for (const auto& a : manager_->List()) {
    if (a->PID() == 910) {
      // Compared with a single history: four imports in parallel would store up to four times as
      // many events.
      EXPECT_EQ(Stored(a->ID), HistoryCount(other));
    }
  }
}

TEST_F(AttachTest, OpenCodeTmuxTakesOverAndANonTmuxCLIIsRefused) {
  // The real database of an OpenCode run, where FindOpenCodeDB looks.
  WriteAll(Home(".local/share/opencode/opencode.db"), ReadAll(RealFixture("opencode-1.18/db/run1-opencode.db")));
  const std::string sid = "ses_d84aaab34ffeRPRU8ewFcbzoPR";
  // The session id is in the file name; the content is only an empty object, as the messages come
  // from the database.
  std::string storage = Home(".local/share/opencode/storage/session/proj/" + sid + ".json");
  WriteAll(storage, "{}");
  for (int pid : {1000, 1001, 1002}) {
    AddProc(pid, {"opencode"});
    probes_.SetFile(pid, storage);
  }
  auto w1 = Proc(1000, "opencode", Home("w"));
  w1.SessionID = sid;
  auto watcherOnly = mustAttach(*manager_, w1);
  ASSERT_TRUE(watcherOnly);
  // Without a pane the agent is a watcher, which is what lets the tmux process below replace it.
  EXPECT_EQ(watcherOnly->AttachMode(), AttachMode::Watcher);
  EXPECT_FALSE(watcherOnly->AttachReadOnly()) << "an OpenCode session id makes the resume route";
  // Reads the session straight from the database, which separates unusable test data from an
  // attach that failed to import it.
  auto history = watcher::OpenCodeDBHistory(sid);
  ASSERT_TRUE(history.ok());
  EXPECT_GT(Stored(watcherOnly->ID), 0u);
  EXPECT_TRUE(watcherOnly->Watcher());

  auto t = Proc(1001, "opencode", Home("w"), "oc:0.0");
  t.SessionID = sid;
  auto tmuxAgent = mustAttach(*manager_, t);
  ASSERT_TRUE(tmuxAgent);
  EXPECT_FALSE(manager_->Get(watcherOnly->ID)) << "the watcher-only agent is replaced";
  EXPECT_TRUE(log_.Contains("[Attach] Replacing watcher agent " + watcherOnly->ID + " with tmux agent for session " +
                            sid));

  // The reverse order of the takeover above: once a tmux agent holds the session, a process
  // without a pane gets an error. This differs from the Claude case, where the second process
  // becomes a display-only agent.
  auto w2 = Proc(1002, "opencode", Home("w"));
  w2.SessionID = sid;
  auto refused = manager_->Attach(w2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "tmux agent already exists for session " + sid);
  EXPECT_EQ(manager_->List().size(), 1u);
}

TEST_F(AttachTest, OpenCodeWithoutSessionFilesFollowsItsFolderTopLevelSession) {
  // OpenCode 1.18 writes no storage files: the session is its folder's in the database, never
  // the sub-agent's, though that one was updated last while it ran.
  const std::string db = Home(".local/share/opencode/opencode.db");
  WriteAll(db, ReadAll(RealFixture("opencode-1.18/db/run4-subagent-opencode.db")));
  {
    watcher::testdb::Writer w(db);
    w.Exec("UPDATE session SET time_updated = time_updated + 100000 WHERE parent_id IS NOT NULL");
  }
  const std::string top = "ses_d84a35465ffeCI0obfe0xE22Nx";
  struct tc {
    const char* name;
    std::string scanned;  // the session the scan found, if any
  };
  int pid = 3000;
  // Both cases must end on the same session. Each removes its agent at the end of the round;
  // otherwise the second would meet a session that is already held.
  for (const tc& c : {tc{"looked up at attach", ""}, tc{"from the scan", top}}) {
    SCOPED_TRACE(c.name);
    AddProc(++pid, {"opencode"});
    // The folder is the one recorded in the database, not one under the test's home, because the
    // session is looked up by folder. The pid goes up first, so the cases use 3001 and 3002 with a
    // pane each.
    auto p = Proc(pid, "opencode", "/home/dev/work-4/plain", fmt::format("oc{}:0.0", pid));
    p.SessionID = c.scanned;
    auto a = mustAttach(*manager_, p);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ResumeSessionID(), top);
    EXPECT_EQ(a->AttachMode(), AttachMode::Tmux);
    EXPECT_FALSE(a->AttachReadOnly());
    EXPECT_TRUE(a->Watcher()) << "the database is followed";
    EXPECT_GT(Stored(a->ID), 0u) << "with its history";
    (void)manager_->Remove(a->ID);
  }
}

TEST_F(AttachTest, CodexWithoutFileOrSessionBindsTheSessionItsAgentHolds) {
  // A registered Codex agent of pid 1100 that lost its session file.
  const std::string sid = "rollout-2026-01-01T00-00-00-0190a8b3-0000-7000-8000-000000000001";
  std::string rollout = Home(".codex/sessions/2026/01/01/" + sid + ".jsonl");
  WriteAll(rollout, "{\"timestamp\":\"2026-01-01T00:00:00Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"x\",\"cwd\":\"" +
                        Home("w") + "\"}}\n");
  AddProc(1100, {"codex"});
  probes_.SetFile(1100, rollout);
  auto a = mustAttach(*manager_, Proc(1100, "codex", Home("w")));
  ASSERT_TRUE(a && a->Watcher());
  // The id is the file name without .jsonl. The metadata inside the file says "x", so the value
  // cannot have come from there.
  EXPECT_EQ(a->ResumeSessionID(), sid);
  // Drops the watcher so that the one found at the end must come from the second attach.
  a->Watcher()->Stop();
  a->setWatcher(nullptr);

  probes_.SetFile(1100, "");
  // This process info carries no session id, so the agent that already has pid 1100 has to supply
  // it.
  auto b = mustAttach(*manager_, Proc(1100, "codex", Home("w")));
  EXPECT_EQ(b, a);
  EXPECT_EQ(a->ResumeSessionID(), sid);
  EXPECT_TRUE(a->Watcher()) << "the rollout that FindCodexSessionFile finds for the stored session";
}

TEST_F(AttachTest, HermesAgentIsReportedLikeEveryOther) {
  AddProc(1200, {"hermes"});
  auto p = Proc(1200, "hermes", Home("w"), "h:0.0");
  // No file is registered for this process; the session id comes from the process info alone.
  p.SessionID = "s-1";
  auto a = mustAttach(*manager_, p);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Watcher());
  EXPECT_EQ(a->ResumeSessionID(), "s-1");
  EXPECT_EQ(a->AttachMode(), AttachMode::Tmux);
  // The status is reported in the background, so the test waits for a first entry before it reads
  // one.
  EXPECT_TRUE(WaitFor([&] { return !rec_.StatusTexts(a->ID).empty(); }));
  EXPECT_EQ(rec_.StatusTexts(a->ID).front(), "idle");
}

}  // namespace
}  // namespace korvid::agent

namespace korvid::agent {
namespace {

// Runs the pass twice: once with a failing scan, then over a list in which each entry but one
// meets a different reason to be left out.
TEST_F(AttachTest, AutoAttachPass) {
  {
    // The probes are shared with the manager's code, so their fields are changed under their own
    // lock.
    std::lock_guard l(probes_.mu);
    probes_.scanFails = true;
  }
  manager_->AutoAttachExisting();
  // A failed scan ends in a warning, and the next pass works normally.
  EXPECT_TRUE(log_.Contains("warning: scan existing processes: scan broke"));
  {
    std::lock_guard l(probes_.mu);
    probes_.scanFails = false;
  }

  // A stored row claims its session even before any agent has its process id.
  ASSERT_FALSE(store_->SaveAgent("stored-agent", "s", "codex", Home("w"), "kept-session", 77));
  auto tracked = CreatePrintModeAgent();
  tracked->SetPID(60);
  AddProc(61, {"python3", "not-it"});  // fails validation, yet claims its session
  AddProc(62, {"claude"});
  AddProc(63, {"claude"});
  AddProc(64, {"codex"});
  auto gateway = Proc(65, "hermes", Home("w"));
  // The mixed case shows that the gateway arguments are matched without regard to letter case.
  gateway.Args = {"Gateway", "RUN"};
  std::vector<scanner::ProcessInfo> scan = {
      Proc(0, "claude", Home("w")),
      gateway,
      Proc(60, "claude", Home("w")),
      withSession(Proc(61, "claude", Home("w")), "shared"),
      withSession(Proc(62, "claude", Home("w")), "shared"),
      Proc(63, "claude", Home("w")),  // no session id: attached at start-up only
      withSession(Proc(64, "codex", Home("w")), "kept-session"),
  };
  probes_.SetScan(scan);
  manager_->AutoAttachExisting();

  EXPECT_TRUE(log_.Contains("[AutoAttach] Skipping claude pid 0: missing pid"));
  EXPECT_TRUE(log_.Contains("[AutoAttach] Skipping hermes pid 65: hermes gateway daemon process"));
  EXPECT_TRUE(log_.Contains("[AutoAttach] Skipping claude pid 60: already tracking pid"));
  EXPECT_TRUE(log_.Contains("warning: auto-attach pid 61: process 61 is not a valid claude process"));
  // The session was claimed by pid 61 although its attach failed, so claims do not wait for the
  // outcome of an attach.
  EXPECT_TRUE(log_.Contains("[AutoAttach] Skipping claude pid 62: already tracking claude session shared"));
  EXPECT_TRUE(log_.Contains("[AutoAttach] Skipping codex pid 64: already tracking codex session kept-session"));
  auto attached = log_.Matching("[AutoAttach] Attached to claude (pid 63) as agent ");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(log_.Count("[AutoAttach] Attached to"), 1u);
  // The agent created above for pid 60 and the new one for pid 63. The stored row blocks its
  // session without becoming an agent in the list.
  EXPECT_EQ(manager_->List().size(), 2u);
  // The failed scan counts too: one scan for each pass.
  EXPECT_EQ(probes_.Scans(), 2);
}

}  // namespace
}  // namespace korvid::agent

namespace korvid::agent {
namespace {

// The start-up pass attaches side by side: every CLI is attached once, each agent's history is
// whole and in the transcript's order, and of two CLIs of one folder on one session the first
// in scan order follows it while the second only shows it.
TEST_F(AttachTest, AutoAttachPassSideBySide) {
  constexpr int kFolders = 6, kLines = 40;
  std::vector<scanner::ProcessInfo> scan;
  // For each pid, the texts its agent must hold, in transcript order.
  std::map<int, std::vector<std::string>> want;
  for (int f = 0; f < kFolders; ++f) {
    const std::string work = Home("w" + std::to_string(f));
    for (int k = 0; k < 2; ++k) {
      // Two consecutive pids for each folder: folder 0 has 3000 and 3001, folder 5 has 3010 and
      // 3011.
      const int pid = 3000 + 2 * f + k;
      AddProc(pid, {"claude"}, work);
      // Folder 0's two CLIs share one transcript.
      const std::string sid = f == 0 ? "shared-0" : "s" + std::to_string(pid);
      // False only for pid 3001, which reuses the transcript of 3000. That path can be read back
      // because the lower pid was registered in the previous round.
      const bool own = f != 0 || k == 0;
      const std::string path =
          own ? Transcript(sid, "", scanner::projectDirName(work)) : probes_.files[pid - 1];
      if (own) {
        std::string body;
        for (int i = 0; i < kLines; ++i) {
          std::string text = fmt::format("{} line {}", sid, i);
          // Even lines are the user's and odd ones the assistant's, each with its own id. The text
          // carries session and line number, so a lost, swapped or foreign line shows up in the
          // comparison.
          body += ClaudeLine(i % 2 ? "assistant" : "user", text, fmt::format("{}-{}", sid, i));
          want[pid].push_back(std::move(text));
        }
        AppendAll(path, body);
      } else {
        want[pid] = want[pid - 1];
      }
      probes_.SetFile(pid, path);
      scan.push_back(Proc(pid, "claude", work));
    }
  }
  probes_.SetScan(scan);
  manager_->AutoAttachExisting();

  std::map<int, std::shared_ptr<Agent>> byPID;
  // Emplace reports false when the pid is already there, so a process attached twice fails here.
  for (const auto& a : manager_->List()) EXPECT_TRUE(byPID.emplace(a->PID(), a).second) << a->PID();
  // Fatal on purpose: the lookups by pid at the end would insert a null pointer for a missing
  // agent and then use it.
  ASSERT_EQ(byPID.size(), scan.size());
  for (const auto& [pid, a] : byPID) {
    EXPECT_EQ(StoredTexts(a->ID), want[pid]) << pid;
    std::vector<std::string> ring;
    for (const auto& e : a->EventBuf().Since(0)) ring.push_back(common::json::GetString(*e.Data, keys::kText));
    // Store and buffer are compared separately, since attaches running side by side could mix up
    // the order in one and not the other.
    EXPECT_EQ(ring, want[pid]) << pid;
  }
  EXPECT_TRUE(byPID[3000]->Watcher());
  EXPECT_FALSE(byPID[3001]->Watcher()) << "the second CLI on a session only shows it";
  // Pids 3002 to 3011 each have a transcript of their own, so sharing in folder 0 must not cost
  // them their watcher.
  for (int pid = 3002; pid < 3000 + 2 * kFolders; ++pid) EXPECT_TRUE(byPID[pid]->Watcher()) << pid;
}

}  // namespace
}  // namespace korvid::agent
