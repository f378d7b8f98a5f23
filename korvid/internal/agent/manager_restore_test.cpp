/*
 * Checks what a manager rebuilds when it starts on an existing store: which agent rows survive,
 * with what command and status, and how stored events are reconciled with the history each CLI
 * keeps itself. Tests either seed rows and fake processes and then call LoadFromStore, or let a
 * live manager write the rows and start a second one over the same store. Results are read from
 * three sides: the manager's agents, the rows in the store and the log lines. Where one manager
 * follows another, the first has its agents stopped and its background tasks drained before the
 * next one loads, so no late write blurs the result.
 */
#include <filesystem>
#include <fstream>
#include <map>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/exec.h"
#include "korvid/internal/agent/manager.h"
#include "korvid/internal/agent/manager_attach_testutil.h"
#include "korvid/internal/scanner/scanner.h"
#include "korvid/internal/watcher/opencode_history.h"
#include "korvid/internal/watcher/opencode_testdb.h"

namespace korvid::agent {
namespace {

using ::testing::ElementsAre;
using testutil::AttachTest;
using testutil::ClaudeLine;
using testutil::HistoryCount;
using testutil::kTuiSession;
using testutil::kTuiTranscript;
using testutil::Proc;
using testutil::ReadAll;
using testutil::RealFixture;
using testutil::WaitFor;
using testutil::WriteAll;
namespace testdb = watcher::testdb;
namespace json = common::json;

// Builds the smallest assistant event the store accepts here. SeedEvents gives it texts that begin
// with "stored", and the tests use that prefix to tell seeded rows from rows taken out of a
// transcript or database.
json::Object ev(const std::string& text) {
  json::Object o;
  o["role"] = "assistant";
  o["text"] = text;
  o["raw"] = false;
  return o;
}

// Adds seeding and restart helpers to the attach fixture. The seeding helpers write straight to
// store_, past manager_, so the rows look like those an earlier run left behind.
class RestoreTest : public AttachTest {
 protected:
  // An empty workDir becomes Home("w"). SaveAgent takes the session before the process id while
  // this helper takes them the other way round, so mind the order when adding a parameter. A
  // failed ASSERT returns from the helper alone, and the calling test runs on.
  void Seed(const std::string& id, const std::string& name, const std::string& provider, int pid,
            const std::string& sid = "", const std::string& workDir = "") {
    ASSERT_FALSE(store_->SaveAgent(id, name, provider, workDir.empty() ? Home("w") : workDir, sid, pid));
  }
  // Numbers run from 1 to count without gaps, so the last number equals the row count and tests
  // can work out the expected next number from it. A count of 0 writes nothing.
  void SeedEvents(const std::string& id, const std::string& sid, int count) {
    for (int i = 1; i <= count; ++i) {
      ASSERT_FALSE(store_->SaveConversationEventWithSession(id, sid, i, ev("stored " + std::to_string(i))));
    }
  }
  // Another manager over the same store, as after a restart of the daemon.
  // A daemon stopped (its numbering brought down to what it gave out) and started again.
  std::shared_ptr<Manager> Restart() {
    // The order matters: agents are stopped first, the tasks this sets off are waited for, and
    // saving ends last. Both managers share store_, so a task still running could otherwise change
    // rows while the new manager reads them.
    for (const auto& a : manager_->List()) (void)manager_->Stop(a->ID);
    EXPECT_TRUE(manager_->WaitForBackgroundTasks(testutil::kWaitBound));
    manager_->StopSaving();
    auto m = NewManager(store_, dataDir_, Options());
    EXPECT_FALSE(m->LoadFromStore());
    return m;
  }
  // Winds down a manager a test made itself, in the same order as Restart, which handles manager_
  // alone. Call it before another manager loads from the same store.
  void Finish(const std::shared_ptr<Manager>& m) {
    for (const auto& a : m->List()) (void)m->Stop(a->ID);
    EXPECT_TRUE(m->WaitForBackgroundTasks(testutil::kWaitBound));
    m->StopSaving();
  }
};

// Rows are seeded in the alphabetical order of their ids, and of two duplicates the earlier one is
// expected to stay. A new row placed in between can change which one wins.
TEST_F(RestoreTest, RowsKeptAndDeletedInTheirOrder) {
  // Process 13 is left out on purpose: h-ended names it and so counts as ended. Process 10 is set
  // apart on the next line as a running gateway, which is why c-gateway is dropped while
  // b-hermes0, with process id 0, is kept.
  for (int pid : {11, 12, 14, 15, 16, 17, 18}) AddProc(pid, {"cli"});
  probes_.gatewayRun.insert(10);
  Seed("a-print", "print", "claude", 0);
  Seed("b-hermes0", "h0", "hermes", 0);
  Seed("c-gateway", "gw", "hermes", 10);
  Seed("d-codex", "cx", "codex", 11, "sid-d");
  // Sharing process 11 is enough to make this a duplicate of d-codex, although the sessions
  // differ.
  Seed("e-dup-pid", "cx2", "codex", 11, "sid-e");
  Seed("f-hermes", "hf", "hermes", 0, "hs");
  // With process id 0 the session decides: this row shares "hs" with f-hermes and goes. Below,
  // o-print-s and p-print-s share id 0 and session "ps" in the same way but both stay, because
  // they are print-mode Claude agents.
  Seed("g-dup-session", "hg", "hermes", 0, "hs");
  Seed("h-ended", "gone", "claude", 13);
  Seed("i-custom", "mine", "custom", 12);
  Seed("j-attached", "x-attached-1", "claude", 14);
  // The process differs from that of j-attached, and neither row has a session; the shared
  // attached name is what makes this one a duplicate.
  Seed("k-attached-dup", "x-attached-1", "claude", 15);
  Seed("l-opencode", "oc", "opencode", 16, "ses_1");
  Seed("m-codex-nosid", "cx3", "codex", 17);
  Seed("n-claude", "cl", "claude", 18);
  Seed("o-print-s", "print 1", "claude", 0, "ps");
  Seed("p-print-s", "print 2", "claude", 0, "ps");
  SeedEvents("a-print", "", 3);
  SeedEvents("h-ended", "", 2);

  ASSERT_FALSE(manager_->LoadFromStore());

  struct Want {
    std::string id;
    bool kept;
    std::string cmd;
    std::vector<std::string> args;
    std::string status;
  };
  std::vector<Want> table = {
      // Print mode: no process between runs, resumed by the next message.
      {"a-print", true, "claude", {"-p"}, "idle"},
      {"b-hermes0", true, "hermes", {"gateway", "run"}, "idle"},
      {"c-gateway", false, "", {}, ""},
      {"d-codex", true, "codex", {"resume", "sid-d"}, "idle"},
      {"e-dup-pid", false, "", {}, ""},
      {"f-hermes", true, "hermes", {"gateway", "run"}, "idle"},
      {"g-dup-session", false, "", {}, ""},
      {"h-ended", false, "", {}, ""},
      // No command of its own: never started as Claude with permissions bypassed.
      {"i-custom", true, "", {}, "stopped"},
      {"j-attached", true, "claude", {"--dangerously-skip-permissions"}, "idle"},
      {"k-attached-dup", false, "", {}, ""},
      {"l-opencode", true, "opencode", {"-s", "ses_1"}, "idle"},
      {"m-codex-nosid", true, "codex", {}, "idle"},
      {"n-claude", true, "claude", {"--dangerously-skip-permissions"}, "idle"},
      // Two conversations that resumed one session: both are the user's.
      {"o-print-s", true, "claude", {"-p"}, "idle"},
      {"p-print-s", true, "claude", {"-p"}, "idle"},
  };
  // Manager and store must agree on every row: one that is skipped is deleted from the store as
  // well, so it does not come up again at the next start.
  for (const Want& w : table) {
    SCOPED_TRACE(w.id);
    auto a = manager_->Get(w.id);
    EXPECT_EQ(a != nullptr, w.kept);
    EXPECT_EQ(Row(w.id).has_value(), w.kept);
    if (!a) continue;
    EXPECT_EQ(a->Cmd(), w.cmd);
    EXPECT_EQ(a->Args(), w.args);
    EXPECT_EQ(StatusText(a->Status()), w.status);
  }
  // Print-mode rows keep their events but get no watcher, as there is no running process whose
  // output could be followed.
  EXPECT_EQ(Stored("a-print"), 3u);
  EXPECT_FALSE(manager_->Get("a-print")->Watcher());
  EXPECT_TRUE(log_.Contains("[LoadFromStore] Print-mode agent a-print restored idle (session none yet)"));
  EXPECT_EQ(Stored("h-ended"), 2u) << "a deleted row's events stay";
  EXPECT_TRUE(log_.Contains("[LoadFromStore] Removing persisted hermes gateway daemon c-gateway (PID 10)"));
  EXPECT_TRUE(log_.Contains("[LoadFromStore] Skipping duplicate agent e-dup-pid (same PID 11)"));
  EXPECT_TRUE(log_.Contains("[LoadFromStore] Skipping duplicate agent g-dup-session (same pid 0 and session hs)"));
  EXPECT_TRUE(log_.Contains("[LoadFromStore] Skipping stopped agent h-ended (gone, PID 13)"));
  EXPECT_TRUE(log_.Contains("[LoadFromStore] Agent b-hermes0 (PID 0) is still running, setting status to idle"));
  EXPECT_TRUE(log_.Contains("[LoadFromStore] Agent i-custom (PID 12) of provider custom stays stopped"));
  EXPECT_TRUE(manager_->Get("b-hermes0")->Watcher()) << "a Hermes agent without process id still gets its watcher";
  EXPECT_FALSE(manager_->Get("l-opencode")->Watcher() == nullptr);
  EXPECT_EQ(probes_.Scans(), 1) << "Hermes rows without process id need no rescan; Claude and Codex rows one";
}

// A print-mode agent has no process to read its mode from: the mode it ran with comes from its
// row, or one set to ask before tools would come back running them unasked.
TEST_F(RestoreTest, PrintModeAgentKeepsItsPermissionMode) {
  // An empty restarted list means the agent is not restarted. The third case shows that the mode
  // is kept and not its spelling: --dangerously-skip-permissions comes back as --permission-mode
  // bypassPermissions. The fourth shows that the mode of the last restart wins over the one at
  // creation.
  struct Case {
    std::vector<std::string> created, restarted, want;
  };
  const std::vector<Case> cases = {
      {{"-p", "--permission-mode", "default"}, {}, {"-p", "--permission-mode", "default"}},
      {{"-p"}, {}, {"-p"}},
      {{"-p", "--dangerously-skip-permissions"}, {}, {"-p", "--permission-mode", "bypassPermissions"}},
      {{"-p"}, {"-p", "--permission-mode", "plan"}, {"-p", "--permission-mode", "plan"}},
  };
  std::filesystem::create_directories(Home("w"));
  // Filled in the order of cases, so ids[i] belongs to cases[i] in the check after the restart.
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    auto [id, err] = manager_->Create("print", "claude", "claude", Home("w"), c.created, {});
    ASSERT_FALSE(err);
    if (!c.restarted.empty()) {
      // A restart with a new mode spawns: a CLI that ends at once stands in for claude.
      common::Error e = manager_->RestartInPlace(id, "claude", "true", c.restarted, {});
      ASSERT_FALSE(e) << e.Message();
    }
    ids.push_back(id);
  }
  auto m = Restart();
  for (size_t i = 0; i < cases.size(); ++i) {
    auto a = m->Get(ids[i]);
    ASSERT_TRUE(a) << i;
    // Holds for the fourth agent too, whose last run used "true" as its program: a restored
    // print-mode agent gets claude as its command.
    EXPECT_EQ(a->Cmd(), "claude") << i;
    EXPECT_EQ(a->Args(), cases[i].want) << i;
    EXPECT_EQ(a->Status(), Status::Idle) << i;
  }
  Finish(m);
}

TEST_F(RestoreTest, PrintModeHistoryComesBackWithItsNumbersAndTheAnswerOfAnOrphanedRun) {
  // Goes through RecordConversationEvent, so the manager gives out the number, unlike SeedEvents,
  // which picks its own.
  auto record = [](Manager& m, const std::string& id, const std::string& role, const std::string& text) {
    auto e = std::make_shared<EventData>();
    (*e)["role"] = role;
    (*e)["text"] = text;
    if (role == "assistant") (*e)["kind"] = "assistant";
    ASSERT_TRUE(m.RecordConversationEvent(id, e).ok());
  };
  // Reads the rows back from the store and not from the agent's buffer, so it shows what the next
  // start will find, numbers included.
  auto history = [&](const std::string& id) {
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const auto& r : store_->ListConversationEventsSince(id, 0, 0).rows) out.emplace_back(r.Seq, r.Text);
    return out;
  };
  using H = std::vector<std::pair<uint64_t, std::string>>;
  const std::string sid = "5d1a7c9e-0000-4000-8000-000000000001";

  // The first message is recorded before the run's init line names the session.
  auto a = CreatePrintModeAgent();
  const std::string id = a->ID;
  record(*manager_, id, "user", "question 1");
  // The session becomes known only after question 1 is stored. A load prunes events of other
  // sessions, so this order checks that a row recorded before the session had a name is not pruned
  // as foreign.
  ASSERT_FALSE(manager_->UpdateResumeSessionID(id, sid));
  record(*manager_, id, "assistant", "answer 1");
  const H before = history(id);
  ASSERT_EQ(before, (H{{1, "question 1"}, {2, "answer 1"}}));

  auto m = Restart();
  EXPECT_EQ(history(id), before) << "the first message stays across a restart";
  ASSERT_TRUE(m->Get(id));
  EXPECT_EQ(m->Get(id)->EventBuf().LastSeq(), 2u);

  // The daemon dies during the next turn; its run goes on and writes the answer.
  record(*m, id, "user", "question 2");
  std::string transcript = Transcript(sid);
  // The transcript repeats the three messages already stored and adds one. The user texts end in a
  // newline here but not in the store, and must still be matched: only "answer 2" is taken in, as
  // number 4. The closing turn_duration line adds no event.
  WriteAll(transcript, ClaudeLine("user", "question 1\n", "u1") + ClaudeLine("assistant", "answer 1", "u2") +
                           ClaudeLine("user", "question 2\n", "u3") + ClaudeLine("assistant", "answer 2", "u4") +
                           R"({"type":"system","subtype":"turn_duration","durationMs":5})" + "\n");
  Finish(m);
  m = NewManager(store_, dataDir_, Options());
  ASSERT_FALSE(m->LoadFromStore());
  const H after = {{1, "question 1"}, {2, "answer 1"}, {3, "question 2"}, {4, "answer 2"}};
  EXPECT_EQ(history(id), after);
  EXPECT_EQ(m->Get(id)->EventBuf().LastSeq(), 4u);
  Finish(m);

  // Nothing new in the transcript: nothing taken in again.
  m = NewManager(store_, dataDir_, Options());
  ASSERT_FALSE(m->LoadFromStore());
  EXPECT_EQ(history(id), after);
  Finish(m);
}

// A stop while a CLI's output streams in: no event is numbered above the last number the stop
// recorded, nothing that records an event waits for ever, and the next start numbers on from it.
TEST_F(RestoreTest, NothingIsNumberedAfterTheStopRecordedTheLastNumber) {
  // One thread streams events while the main thread stops saving. The order here differs from
  // Restart: StopSaving comes first, with the agent still producing, to catch numbers given out
  // during or after the stop.
  auto a = CreatePrintModeAgent();
  ASSERT_TRUE(a);
  const std::string id = a->ID;
  watcher::EventCallback cli = manager_->makeWatcherCallback(id, a);
  std::atomic<int> said{0};
  std::atomic<bool> stopped{false};
  std::atomic<int> afterStop{0};
  // Declared after the callback and the counters it captures by reference, so it is destroyed
  // before them. A jthread asks its thread to stop and joins it on destruction, which ends the
  // loop even when an ASSERT leaves the test early.
  std::jthread producer([&](std::stop_token st) {
    // Past the stop: each call must come back, and then a few more.
    while (!st.stop_requested() && afterStop.load() < 200) {
      watcher::ConversationEvent e;
      e.Role = "assistant";
      e.Text = fmt::format("event {}", ++said);
      cli(e);
      // The flag is set once StopSaving has returned, so afterStop counts calls that came back
      // after the stop. Reaching 200 shows that callers are not blocked.
      if (stopped.load()) ++afterStop;
    }
  });
  // Waits for 50 events so that the stop lands in the middle of a running stream and not before it
  // began.
  ASSERT_TRUE(WaitFor([&] { return said.load() >= 50; }));
  manager_->StopSaving();
  stopped = true;
  ASSERT_TRUE(WaitFor([&] { return afterStop.load() >= 200; })) << "recording an event waits on the stopped manager";
  producer.request_stop();
  producer.join();

  // Read after the join, when no other thread can still move the number.
  const uint64_t last = a->EventBuf().LastSeq();
  auto floor = store_->SeqFloor(id);
  ASSERT_TRUE(floor.ok());
  EXPECT_EQ(*floor, last) << "the reservation comes down to the last number, and nothing goes above it";
  // The highest number broadcast for this agent; outputs without a number count as 0. Equality
  // with last rules out both a listener seeing a number the store does not cover and a last event
  // that was numbered but not shown.
  uint64_t shown = 0;
  for (const auto& o : rec_.Outputs()) {
    if (o.agentID == id) shown = std::max<uint64_t>(shown, json::GetInt(o.data, "seq").value_or(0));
  }
  EXPECT_EQ(shown, last);
  // The direct way in is refused with an error, and the refused event must not use up a number.
  auto user = std::make_shared<EventData>(json::Object{{"role", "user"}, {"text", "too late"}});
  auto recorded = manager_->RecordConversationEvent(id, user);
  ASSERT_FALSE(recorded.ok());
  EXPECT_TRUE(recorded.error().Is(ErrStopping)) << recorded.error().Message();
  EXPECT_EQ(a->EventBuf().LastSeq(), last);

  for (const auto& x : manager_->List()) (void)manager_->Stop(x->ID);
  ASSERT_TRUE(manager_->WaitForBackgroundTasks(testutil::kWaitBound));
  auto m = NewManager(store_, dataDir_, Options());
  ASSERT_FALSE(m->LoadFromStore());
  ASSERT_TRUE(m->Get(id));
  EXPECT_EQ(m->Get(id)->EventBuf().LastSeq(), last);
  // Numbering goes on at last + 1, with neither a gap from the old reservation nor a number used
  // twice.
  auto next = m->RecordConversationEvent(id, std::make_shared<EventData>(json::Object{{"role", "user"}, {"text", "hi"}}));
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(*next, last + 1);
  Finish(m);
}

// With n events in the transcript: nothing stored means backfill, fewer than n means rebuild, and
// n or more means the stored rows stay untouched. A longer stored history is thus not cut down to
// the transcript.
TEST_F(RestoreTest, ClaudeHistoryRuleAgainstTheTranscript) {
  struct Case {
    const char* id;
    int pid;
    int stored;  // -1: as many as the transcript
    int extra;
    bool replaced;
  };
  const std::string sid = kTuiSession;
  std::vector<Case> cases = {
      {"none-stored", 21, 0, 0, false}, {"fewer", 22, 2, 0, true}, {"as-many", 23, -1, 0, false},
      {"more", 24, -1, 8, false}};
  size_t n = 0;
  for (const Case& c : cases) {
    std::string dir = Dir(std::string("p-") + c.id);
    // Each agent has its own folder and transcript although all four share one session id, so one
    // case cannot change the file another reads.
    std::string path = ClaudeProcess(c.pid, sid, dir);
    n = HistoryCount(path);
    ASSERT_GT(n, 2u);
    Seed(c.id, c.id, "claude", c.pid, sid, dir);
    SeedEvents(c.id, sid, c.stored < 0 ? static_cast<int>(n) + c.extra : c.stored);
    // Events of another session are pruned first.
    ASSERT_FALSE(store_->SaveConversationEventWithSession(c.id, "older-session", 900, ev("stale")));
  }
  // Only process 21 is found in a tmux pane, so none-stored alone gets a route; the other agents
  // are restored without one.
  probes_.SetScan({Proc(21, "claude", Home("p-none-stored"), "work:2.1")});

  ASSERT_FALSE(manager_->LoadFromStore());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto a = manager_->Get(c.id);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->Watcher());
    // Backfilled and rebuilt histories end with exactly the n transcript events. The others keep
    // what was seeded: n for as-many, n + 8 for more.
    const size_t want = c.stored == 0 || c.replaced ? n : n + c.extra;
    EXPECT_EQ(Stored(c.id), want);
    std::vector<std::string> texts = StoredTexts(c.id);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front().rfind("stored", 0) == 0, !c.replaced && c.stored != 0) << texts.front();
    // Numbering continues after what is stored, a rebuilt history included: the numbers of
    // the history it replaces may have been shown.
    const uint64_t before = c.replaced ? static_cast<uint64_t>(c.stored) : 0;
    // For "fewer", rows 1 and 2 are replaced by n rows numbered 3 to n + 2, so the last number is
    // 2 + n. The pruned row of the older session, numbered 900, does not push the count up.
    EXPECT_EQ(a->EventBuf().LastSeq(), before + want);
    if (c.stored == 0 || c.replaced) {
      auto ring = a->EventBuf().Since(0);
      ASSERT_EQ(ring.size(), n);
      EXPECT_EQ(ring.front().Seq, before + 1);
    }
  }
  EXPECT_TRUE(log_.Contains("[LoadFromStore] Rebuilding history for agent fewer (provider=claude): persisted=2 jsonl=" +
                            std::to_string(n)));
  EXPECT_TRUE(
      log_.Contains("[LoadFromStore] Backfilled " + std::to_string(n) + " historical events for agent none-stored"));
  // Two of the four agents take events from the transcript: none-stored and fewer.
  EXPECT_EQ(log_.Count("[LoadFromStore] Backfilled"), 2u);
  auto tmux = manager_->Get("none-stored");
  EXPECT_EQ(tmux->AttachMode(), AttachMode::Tmux);
  EXPECT_EQ(tmux->TmuxTarget(), "work:2.1");
  EXPECT_EQ(manager_->Get("fewer")->AttachMode(), AttachMode::None) << "no pane found: no route";
  EXPECT_TRUE(rec_.Outputs().empty()) << "nothing of the restore is broadcast";

  // A second start appends nothing.
  auto m2 = Restart();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Stored(c.id), c.stored < 0 ? n + c.extra : n);
    ASSERT_TRUE(m2->Get(c.id));
    // The buffer's last number has to match the store's, or the next event would reuse a number or
    // skip some.
    EXPECT_EQ(m2->Get(c.id)->EventBuf().LastSeq(), *store_->LastConversationSeq(c.id));
  }
  Finish(m2);
}

// A start after one that read the transcript reads only what was added since, while the file
// is still the one read; the history then stands as a whole read would leave it.
TEST_F(RestoreTest, AStartReadsTheTranscriptOnFromWhereTheLastOneStopped) {
  const std::string sid = kTuiSession;
  // fromMark says whether the second start may continue at the saved position, rebuilt whether the
  // stored rows are then replaced. The grown case has both: reading on from the mark reveals the
  // extra event, and the rebuild follows.
  struct Case {
    const char* id;
    int pid;
    const char* change;  // "", "append" or "replace" while the daemon is down
    bool fromMark;
    bool rebuilt;
  };
  const Case cases[] = {{"same", 31, "", true, false}, {"grown", 32, "append", true, true},
                        {"replaced", 33, "replace", false, false}};
  std::map<std::string, std::string> paths;
  size_t n = 0;
  for (const Case& c : cases) {
    std::string dir = Dir(std::string("m-") + c.id);
    paths[c.id] = ClaudeProcess(c.pid, sid, dir);
    n = HistoryCount(paths[c.id]);
    Seed(c.id, c.id, "claude", c.pid, sid, dir);
    // As many rows as the transcript has events, so the first start leaves the rows alone and its
    // lasting effect is the mark.
    SeedEvents(c.id, sid, static_cast<int>(n));
  }
  ASSERT_FALSE(manager_->LoadFromStore());
  EXPECT_FALSE(log_.Contains("on from its mark")) << "no mark yet: read whole";
  for (const Case& c : cases) {
    // The mark records which file was read, how far, and how many events lie before that point.
    // The offset equals the file size, so the next start has nothing to read unless the file grew.
    auto mark = store_->TranscriptMark(c.id);
    ASSERT_TRUE(mark.ok() && mark->has_value()) << c.id;
    EXPECT_EQ((*mark)->Path, paths[c.id]);
    EXPECT_EQ((*mark)->Offset, std::filesystem::file_size(paths[c.id]));
    EXPECT_EQ((*mark)->Events, n);
  }
  // The daemon stops; its agents' processes go on.
  for (const auto& a : manager_->List()) (void)manager_->Stop(a->ID);
  // Restart is not used here because the transcripts must change between the stop and the next
  // load.
  ASSERT_TRUE(manager_->WaitForBackgroundTasks(testutil::kWaitBound));
  manager_->StopSaving();

  for (const Case& c : cases) {
    const std::string change = c.change;
    if (change == "append") {
      // The stream is a temporary, so it is closed and flushed at the end of this statement,
      // before the next manager reads the file.
      std::ofstream(paths[c.id], std::ios::app) << ClaudeLine("user", "written while down", "u-down") << "\n";
    } else if (change == "replace") {
      // Same path, same bytes, same size, but a new file renamed over the old one. The mark must
      // not be used then, which shows that path and size alone do not count as "the same file".
      const std::string old = ReadAll(paths[c.id]);
      WriteAll(paths[c.id] + ".new", old);
      ASSERT_EQ(::rename((paths[c.id] + ".new").c_str(), paths[c.id].c_str()), 0);
    }
  }
  // Taken before the second load and in the order of cases; the index i below relies on that
  // order.
  std::vector<std::string> before;
  for (const Case& c : cases) before.push_back(fmt::format("{}", fmt::join(StoredTexts(c.id), "|")));
  auto m2 = NewManager(store_, dataDir_, Options());
  ASSERT_FALSE(m2->LoadFromStore());
  size_t i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The log spans both managers, but the check after the first load found no such line, so a
    // match here comes from the second start.
    EXPECT_EQ(log_.Contains(fmt::format("[LoadFromStore] Read the transcript of agent {} on from its mark ({} events "
                                        "before it)",
                                        c.id, n)),
              c.fromMark);
    const size_t now = HistoryCount(paths[c.id]);
    if (c.rebuilt) {
      // One more in the transcript than stored: rebuilt from the whole file, each event once,
      // numbered above the numbers the replaced rows had.
      EXPECT_EQ(Stored(c.id), now);
      EXPECT_EQ(StoredTexts(c.id).back(), "written while down");
      // The replaced rows held 1 to n and the rebuilt ones follow them: with n = 5 and one line
      // appended, now is 6 and the last number 11.
      EXPECT_EQ(*store_->LastConversationSeq(c.id), n + now);
    } else {
      EXPECT_EQ(fmt::format("{}", fmt::join(StoredTexts(c.id), "|")), before[i]) << "the store is left as it was";
    }
    auto mark = store_->TranscriptMark(c.id);
    ASSERT_TRUE(mark.ok() && mark->has_value());
    EXPECT_EQ((*mark)->Offset, std::filesystem::file_size(paths[c.id]));
    EXPECT_EQ((*mark)->Events, now);
    ++i;
  }
  Finish(m2);
}

TEST_F(RestoreTest, HermesHistoryRuleAgainstItsSession) {
  {
    // The inner block closes the writer before the manager opens the database.
    Dir(".hermes");
    testdb::Writer w(Home(".hermes/state.db"));
    w.Exec("CREATE TABLE sessions (id TEXT PRIMARY KEY, source TEXT)");
    w.Exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, role TEXT, content TEXT, "
           "timestamp REAL)");
    w.Exec("INSERT INTO sessions (id) VALUES ('hs1')");
    for (int i = 0; i < 4; ++i) {
      // Texts m0 to m3 alternate between user and assistant with rising timestamps, so the
      // expected order is the same by row id and by time.
      w.Exec("INSERT INTO messages (session_id, role, content, timestamp) VALUES ('hs1', ?, ?, ?)",
             {testdb::T(i % 2 ? "assistant" : "user"), testdb::T("m" + std::to_string(i)), testdb::R(100.0 + i)});
    }
  }
  Seed("h", "h", "hermes", 0, "hs1");
  ASSERT_FALSE(manager_->LoadFromStore());
  EXPECT_THAT(StoredTexts("h"), ElementsAre("m0", "m1", "m2", "m3"));
  EXPECT_TRUE(log_.Contains("[LoadFromStore] Loaded 4 historical events for Hermes agent h from state.db"));
  auto m2 = Restart();
  // The four rows now stored match the session in state.db, so a second start must not add them
  // again.
  EXPECT_EQ(Stored("h"), 4u);
  Finish(m2);
}

TEST_F(RestoreTest, OpenCodeHistoryIsReplacedWhenTheAgentHasASession) {
  WriteAll(Home(".local/share/opencode/opencode.db"), ReadAll(RealFixture("opencode-1.18/db/run1-opencode.db")));
  const std::string sid = "ses_d84aaab34ffeRPRU8ewFcbzoPR";
  // Both processes have to exist, or the rows would be dropped as ended before their history is
  // looked at.
  AddProc(31, {"opencode"});
  AddProc(32, {"opencode"});
  Seed("with", "with", "opencode", 31, sid);
  Seed("without", "without", "opencode", 32);
  SeedEvents("with", sid, 40);
  SeedEvents("without", "", 2);
  ASSERT_FALSE(manager_->LoadFromStore());

  auto db = watcher::OpenCodeDBHistory(sid);
  ASSERT_TRUE(db.ok());
  // Bounded and not exact: an entry of the database history need not end up as a stored row. The
  // prefix check below shows that none of the 40 seeded rows is left.
  const size_t loaded = StoredTexts("with").size();
  EXPECT_GT(loaded, 0u);
  EXPECT_LE(loaded, db->size());
  for (const std::string& t : StoredTexts("with")) EXPECT_EQ(t.rfind("stored", 0), std::string::npos) << t;
  EXPECT_TRUE(manager_->Get("with")->Watcher());
  EXPECT_TRUE(log_.Contains("[LoadFromStore] Rebuilt OpenCode history for with: persisted=40 db=" +
                            std::to_string(db->size())));
  // Without a session there is nothing to look up in the database, so the stored rows stay and no
  // watcher is built.
  EXPECT_EQ(Stored("without"), 2u);
  EXPECT_FALSE(manager_->Get("without")->Watcher());
  EXPECT_TRUE(log_.Contains("[LoadFromStore] No watcher built for OpenCode agent without (session \"\"); skipping"));
}

// With no rows there is nothing to match against processes, so a start on an empty store skips the
// process scan.
TEST_F(RestoreTest, EmptyStoreScansNothing) {
  ASSERT_FALSE(manager_->LoadFromStore());
  EXPECT_TRUE(manager_->List().empty());
  EXPECT_EQ(probes_.Scans(), 0);
}


// The data folder's files pulled away while an agent streams. Removed (rm -rf data/*): every
// conversation is told at once and the database is made again from what the daemon holds, so
// a restart finds the agent and every event. Replaced by a copy: told, the copy left alone and
// sound, the daemon's own data sound beside it.
TEST_F(RestoreTest, DatabaseFilesPulledAwayWhileAnAgentStreams) {
  const std::string path = dataDir_ + "/agents.db";
  // The fixture's manager is released before its store, and both are made again so that the store
  // runs with a file check interval of zero; the test then need not wait for a later check to
  // notice the missing files.
  manager_.reset();
  store_.reset();
  store::Options so;
  so.fileCheckInterval = std::chrono::milliseconds(0);
  auto s = store::Open(path, so);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  store_ = *s;
  manager_ = NewManager(store_, dataDir_, Options());
  Listen();
  auto a = CreatePrintModeAgent();
  ASSERT_TRUE(a);
  const std::string id = a->ID;
  watcher::EventCallback cli = manager_->makeWatcherCallback(id, a);
  int n = 0;
  // The counter n carries on over all calls, so the texts run from "event 1" to "event 140" and
  // none repeats.
  auto say = [&](int count) {
    for (int i = 0; i < count; ++i) {
      watcher::ConversationEvent e;
      e.Role = "assistant";
      e.Text = fmt::format("event {}", ++n);
      cli(e);
    }
  };
  // Counts the error events broadcast to this agent that contain the text. The whole && chain is
  // one bool, adding 0 or 1 per output.
  auto told = [&](std::string_view text) {
    size_t k = 0;
    for (const auto& o : rec_.Outputs()) {
      k += o.agentID == id && json::GetString(o.data, "kind") == "error" &&
           json::GetString(o.data, "text").find(text) != std::string::npos;
    }
    return k;
  };
  // Uses the sqlite3 command line tool, so the file is judged by a separate process and not
  // through the store's own connection. Its output ends in a newline, hence "ok\n" and "1\n".
  auto sqlite = [](const std::string& db, const std::string& sql) {
    auto r = common::exec::Run({"sqlite3", db, sql});
    EXPECT_FALSE(r.error) << r.output.err;
    return r.output.out;
  };
  say(50);
  // Unlinking leaves the store's open handles working on files that no longer have a name, so
  // writes alone would not reveal the loss.
  for (const auto& f : std::filesystem::directory_iterator(dataDir_)) std::filesystem::remove_all(f.path());
  say(50);
  ASSERT_TRUE(WaitFor([&] { return told("was made again from what korvid holds") == 1; }));
  EXPECT_TRUE(log_.Contains("[Store] korvid's database " + path + " was removed while in use"));
  EXPECT_EQ(sqlite(path, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(sqlite(path, "SELECT count(*) FROM agents"), "1\n");
  // At least the 50 events from before the removal and the 50 after it; the first 50 can only come
  // from what the daemon still held.
  EXPECT_GE(std::stoi(sqlite(path, "SELECT count(*) FROM conversation_events")), 100);

  // A backup copy renamed over the file mid-stream.
  const std::string copy = dataDir_ + "/backup.db";
  sqlite(path, ".backup " + copy);
  // Said after the backup was taken, so these 20 events are missing from the copy and must turn up
  // in the daemon's own saved data.
  say(20);
  ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);
  say(20);
  ASSERT_TRUE(WaitFor([&] { return told("was replaced by another file") >= 1; }));
  EXPECT_TRUE(log_.Contains("[Store] store: " + path + " was replaced by another file"));
  for (const auto& x : manager_->List()) (void)manager_->Stop(x->ID);
  ASSERT_TRUE(manager_->WaitForBackgroundTasks(testutil::kWaitBound));
  // Counted before the manager and store close, to compare afterwards: closing must not write the
  // daemon's rows into the copy that now has the database's name.
  const std::string copied = sqlite(path, "SELECT count(*) FROM conversation_events");
  manager_.reset();
  store_.reset();

  EXPECT_EQ(sqlite(path, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(sqlite(path, "SELECT count(*) FROM conversation_events"), copied) << "the copy is left as it was";
  // The daemon's own data is looked for by prefix, as the rest of the file name is not known to
  // the test.
  std::string saved;
  for (const auto& f : std::filesystem::directory_iterator(dataDir_)) {
    if (f.path().filename().string().starts_with("agents.db.saved-")) saved = f.path().string();
  }
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(sqlite(saved, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(sqlite(saved, "SELECT count(*) FROM agents"), "1\n");
  // The 100 events from before the backup plus the 20 said between the backup and the rename.
  EXPECT_GE(std::stoi(sqlite(saved, "SELECT count(*) FROM conversation_events")), 120);

  // The daemon started again on the folder uses the copy.
  auto reopened = store::Open(path);
  // The copy was made after the rebuild, so it holds the agent's row, and a normal start on it
  // must find the agent.
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  store_ = *reopened;
  manager_ = NewManager(store_, dataDir_, Options());
  ASSERT_FALSE(manager_->LoadFromStore());
  EXPECT_TRUE(manager_->Get(id));
}

}  // namespace
}  // namespace korvid::agent
