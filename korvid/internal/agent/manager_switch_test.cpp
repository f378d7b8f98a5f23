/*
 * Switches agents from one provider session to another and checks what becomes of their history,
 * name, stored session id and listeners, then which watcher is chosen and started for a session.
 * ManagerTestPeer calls the manager's switch handlers directly, so no watcher has to notice a new
 * session first. A typical test prepares an agent with three old events through AgentOn, fires a
 * switch and compares ring, store and recorded notifications. Ring and store must agree after a
 * switch, even with other threads recording meanwhile.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/exec.h"
#include "korvid/internal/agent/manager.h"
#include "korvid/internal/agent/manager_attach_testutil.h"
#include "korvid/internal/watcher/claude_watcher.h"
#include "korvid/internal/watcher/codex_lines.h"
#include "korvid/internal/watcher/codex_watcher.h"
#include "korvid/internal/watcher/opencode_watcher.h"
#include "korvid/internal/watcher/hermes_db.h"
#include "korvid/internal/watcher/opencode_history.h"
#include "korvid/internal/watcher/opencode_testdb.h"
#include "korvid/internal/watcher/poll_scheduler.h"

namespace korvid::agent {

// Stands outside the unnamed namespace below, because a friend declaration in Manager can name
// korvid::agent::ManagerTestPeer but not a class local to this file.
struct ManagerTestPeer {
  static void ClaudeSwitch(Manager& m, const std::string& provider, const std::string& id, int pid,
                           const std::string& workDir, const std::string& path) {
    m.handleClaudeSwitch(provider, id, pid, workDir, path);
  }
  // The Codex switch as its watcher's handler makes it.
  static void CodexSwitch(Manager& m, const std::string& id, const std::string& built, const std::string& path) {
    // The session id comes from the file name: a path ending in
    // rollout-0.60.1-one-of-each-kind.jsonl gives "rollout-0.60.1-one-of-each-kind". The history
    // is passed as a function that reads the file when called, and it holds its own copy of path.
    m.applySessionSwitch(
        id, built, switchSessionIDFromPath(path), [path] { return watcher::LoadCodexJSONLHistory(path).Events; },
        provider::GetSessionLifecyclePolicy("codex"));
  }
  // Takes the session id itself rather than a path, as the Hermes switch does: both sessions live
  // in a database, not in a transcript file.
  static void OpenCodeSwitch(Manager& m, const std::string& id, const std::string& built, const std::string& sid) {
    m.handleOpenCodeSwitch(id, built, sid);
  }
  static void HermesSwitch(Manager& m, const std::string& id, const std::string& built, const std::string& sid) {
    m.handleHermesSwitch(id, built, sid);
  }
  static void Rebind(Manager& m, Agent& a, const std::string& sid) { m.rebindAttachedSession(a, sid); }
  static std::shared_ptr<watcher::SessionWatcher> Factory(Manager& m, const std::string& provider,
                                                          const std::string& sid, int pid, const std::string& id) {
    // The tests look just at the type of the watcher returned, or at whether there is one, so the
    // callback drops its events.
    return m.newSessionWatcher(provider, sid, "", "/w", pid, [](watcher::ConversationEvent) {}, id);
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::AttachTest;
using testutil::ReadAll;
using testutil::RealFixture;
using testutil::WaitFor;
using testutil::WriteAll;
namespace testdb = watcher::testdb;
namespace json = common::json;

// Shares one manager, store and recorder among all agents of a test, which is why the helpers
// below filter by agent id.
class SwitchTest : public AttachTest {
 protected:
  // A registered agent of `provider` with a stored session and a few events.
  std::shared_ptr<Agent> AgentOn(const std::string& provider, const std::string& sid, const std::string& workDir,
                                 int pid) {
    // Every agent is created as a claude one and given its provider afterwards, so the same few
    // steps serve all providers.
    auto [id, err] = manager_->Create("n", "claude", "claude", Home(), {"-p"}, {});
    EXPECT_FALSE(err);
    auto a = manager_->Get(id);
    a->SetProvider(provider);
    EXPECT_FALSE(manager_->UpdateResumeSessionID(id, sid));
    // Gives the agent the automatic name for exactly these values, which a switch can tell from
    // one the user chose. With an empty workDir and pid 0 that name is the session id itself, as
    // ClaudeSwitchEdgeCases uses it.
    EXPECT_FALSE(manager_->Rename(id, attachedDisplayName(pid, sid, provider, workDir)));
    // These take the sequence numbers 1 to 3. Finding "one" after a switch therefore means that
    // the old history survived.
    for (const char* t : {"one", "two", "three"}) {
      auto e = std::make_shared<EventData>();
      (*e)["role"] = "user";
      (*e)["text"] = t;
      EXPECT_TRUE(manager_->RecordConversationEvent(id, e).ok());
    }
    // Comes last, after the agent has been created, renamed and given its events.
    Listen();
    return a;
  }
  // One switch of each provider, with the sources its reload reads.
  struct SwitchCase {
    std::string provider;
    // Gets the id as an argument, because the agent is created after the list of cases.
    std::function<void(Manager&, const std::string& id)> fire;
    std::string wantSession;  // stored afterwards
    // Whether the conversation.cleared event names the new session; true for the two providers
    // that keep sessions in a database.
    bool clearedHasSession;
    // Whether the new session's history is loaded into ring and store by the switch itself. If
    // false, both are empty afterwards.
    bool reloads;
  };
  // Call this before firing a case: it puts the databases in the test's home, where the opencode
  // and hermes reloads look for them.
  std::vector<SwitchCase> SwitchCases() {
    // OpenCode's real database and a Hermes database with two sessions.
    WriteAll(Home(".local/share/opencode/opencode.db"), ReadAll(RealFixture("opencode-1.18/db/run1-opencode.db")));
    Dir(".hermes");
    // CREATE TABLE would fail on a database that already has the tables, so an existing file is
    // left as it is.
    if (!std::filesystem::exists(Home(".hermes/state.db"))) {
      testdb::Writer w(Home(".hermes/state.db"));
      w.Exec("CREATE TABLE sessions (id TEXT PRIMARY KEY, source TEXT)");
      w.Exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, role TEXT, content TEXT, "
             "timestamp REAL)");
      w.Exec("INSERT INTO sessions (id) VALUES ('h-new')");
      // One message is enough: the tests ask whether anything was reloaded, not how much.
      w.Exec("INSERT INTO messages (session_id, role, content, timestamp) VALUES ('h-new', 'user', 'hermes q', 1.5)");
    }
    const std::string rollout = RealFixture("codex-rollout/rollout-0.60.1-one-of-each-kind.jsonl");
    // Must be a session in the copied database; otherwise the reload would find no history and the
    // case would fail.
    const std::string oc = "ses_d84aaab34ffeRPRU8ewFcbzoPR";
    const std::string w = Home("w");
    // The functions outlive this call, so they capture their strings by value. Nothing is written
    // at the /p/ paths: a claude or custom switch takes the session id from the file name and
    // loads no history.
    return {
        {"claude",
         [w](Manager& m, const std::string& id) {
           ManagerTestPeer::ClaudeSwitch(m, "claude", id, 7, w, "/p/claude-new.jsonl");
         },
         "claude-new", false, false},
        {"custom",
         [w](Manager& m, const std::string& id) {
           ManagerTestPeer::ClaudeSwitch(m, "custom", id, 7, w, "/p/custom-new.jsonl");
         },
         "custom-new", false, false},
        {"codex", [rollout](Manager& m, const std::string& id) { ManagerTestPeer::CodexSwitch(m, id, "old", rollout); },
         "rollout-0.60.1-one-of-each-kind", false, true},
        {"opencode", [oc](Manager& m, const std::string& id) { ManagerTestPeer::OpenCodeSwitch(m, id, "old", oc); },
         oc, true, true},
        {"hermes", [](Manager& m, const std::string& id) { ManagerTestPeer::HermesSwitch(m, id, "old", "h-new"); },
         "h-new", true, true},
    };
  }
  // Seq and text of each event, in the ring and in the store.
  std::vector<std::pair<uint64_t, std::string>> RingEvents(Agent& a) {
    std::vector<std::pair<uint64_t, std::string>> out;
    // Numbering starts at 1, so Since(0) returns everything the ring holds. The pairs have the
    // same form as those of StoreEvents, which lets a test compare the two lists directly, numbers
    // included.
    for (const Event& e : a.EventBuf().Since(0)) out.emplace_back(e.Seq, json::GetString(*e.Data, "text"));
    return out;
  }
  std::vector<std::pair<uint64_t, std::string>> StoreEvents(const std::string& id) {
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const auto& r : store_->ListConversationEventsSince(id, 0, 0).rows) out.emplace_back(r.Seq, r.Text);
    return out;
  }
  // Returns every such event rather than the first, so that a test can also check that a switch
  // sends exactly one.
  std::vector<EventData> Cleared(const std::string& id) {
    std::vector<EventData> out;
    for (const auto& o : rec_.Outputs()) {
      if (o.agentID == id && json::GetString(o.data, "type") == "conversation.cleared") out.push_back(o.data);
    }
    return out;
  }
  // The params of the switch's own status notification (it carries the name).
  std::optional<json::Object> SwitchStatus(const std::string& id) {
    for (const auto& p : rec_.Statuses()) {
      if (json::GetString(p, "agentId") == id && p.contains("name")) return p;
    }
    // Lets a test poll with WaitFor until the notification has arrived.
    return std::nullopt;
  }
};

// Runs the switches one after another on the same manager, each with an agent of its own, and
// checks the differences between providers against the case table.
TEST_F(SwitchTest, EachProvidersPolicy) {
  const std::vector<SwitchCase> cases = SwitchCases();
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.provider);
    auto a = AgentOn(c.provider, "old", Home("w"), 7);
    // Taken before the switch, to show below that the name is still the same.
    const std::string name = a->Name();
    c.fire(*manager_, a->ID);

    // The new id must be in the store and in the agent's memory, so both are asked.
    EXPECT_EQ(manager_->GetResumeSessionID(a->ID).value_or(""), c.wantSession);
    EXPECT_EQ(a->ResumeSessionID(), c.wantSession);
    std::vector<std::string> texts = StoredTexts(a->ID);
    EXPECT_EQ(texts.size(), a->EventBuf().Since(0).size()) << "ring and store agree";
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "one"), 0) << "the old session's events are gone";
    EXPECT_EQ(!texts.empty(), c.reloads);
    if (!texts.empty()) {
      // The old events are cleared before the reload, so the new history is numbered from 1 again
      // and does not continue after 3.
      EXPECT_EQ(a->EventBuf().Since(0).front().Seq, 1u);
    }
    auto cleared = Cleared(a->ID);
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].contains("sessionId"), c.clearedHasSession);
    if (c.clearedHasSession) {
      EXPECT_EQ(json::GetString(cleared[0], "sessionId"), c.wantSession);
    }
    // The status notification may arrive later than the handler returns, unlike the cleared event,
    // which is checked without waiting.
    ASSERT_TRUE(WaitFor([&] { return SwitchStatus(a->ID).has_value(); }));
    auto st = *SwitchStatus(a->ID);
    EXPECT_EQ(json::GetString(st, "name"), name) << "a display name of a working directory does not change";
    // Not the same split as clearedHasSession: codex names the session in its status notification
    // but not in the cleared event.
    EXPECT_EQ(st.contains("sessionId"), c.provider != "claude" && c.provider != "custom");
    // Looks at the outputs of all agents so far. Events loaded from the new session go into ring
    // and store, but listeners hear of nothing except the clearing.
    for (const auto& o : rec_.Outputs()) {
      EXPECT_EQ(json::GetString(o.data, "type"), "conversation.cleared") << "reloaded history is not broadcast";
    }
  }
}

TEST_F(SwitchTest, ClaudeSwitchEdgeCases) {
  // A bare ".jsonl" stores nothing and the signal carries no session.
  auto a = AgentOn("claude", "old", Home("w"), 7);
  ManagerTestPeer::ClaudeSwitch(*manager_, "claude", a->ID, 7, Home("w"), "/p/.jsonl");
  // The file name without its extension is empty here, so the stored id stays "old". The history
  // is cleared all the same, as the next check shows.
  EXPECT_EQ(manager_->GetResumeSessionID(a->ID).value_or(""), "old");
  EXPECT_EQ(Stored(a->ID), 0u);

  // No working directory and no process id: the name is the session id and follows it.
  auto b = AgentOn("claude", "old-sid", "", 0);
  EXPECT_EQ(b->Name(), "old-sid");
  // Passes the same pid and directory that the current name was built from, so that "old-sid" is
  // recognised as automatic and may be replaced.
  ManagerTestPeer::ClaudeSwitch(*manager_, "claude", b->ID, 0, "", "/p/new-sid.jsonl");
  EXPECT_EQ(b->Name(), "new-sid");
  EXPECT_TRUE(log_.Contains("[Watcher] Renamed agent " + b->ID + " to new-sid after session switch"));

  // A name the user chose stays.
  auto c = AgentOn("claude", "s1", "", 0);
  ASSERT_FALSE(manager_->Rename(c->ID, "my agent"));
  ManagerTestPeer::ClaudeSwitch(*manager_, "claude", c->ID, 0, "", "/p/s2.jsonl");
  // "my agent" differs from the automatic name for session s1, so the switch leaves it alone.
  EXPECT_EQ(c->Name(), "my agent");

  // Without listeners (start-up) the store is still updated; an unknown agent changes nothing.
  manager_->SetOnOutput(nullptr);
  manager_->SetOnStatusChange(nullptr);
  ManagerTestPeer::ClaudeSwitch(*manager_, "claude", c->ID, 0, "", "/p/s3.jsonl");
  EXPECT_EQ(manager_->GetResumeSessionID(c->ID).value_or(""), "s3");
  // No expectation follows: it is enough that the call returns without touching a missing agent.
  ManagerTestPeer::ClaudeSwitch(*manager_, "claude", "no-such-agent", 0, "", "/p/s4.jsonl");
}

// A null watcher fails the type checks below as well, because a dynamic cast of a null pointer
// stays null.
TEST_F(SwitchTest, FactoryPicksTheWatcherByProvider) {
  auto a = AgentOn("claude", "s", "", 0);
  EXPECT_FALSE(ManagerTestPeer::Factory(*manager_, "opencode", "", 1, a->ID)) << "OpenCode needs a session id";
  EXPECT_TRUE(std::dynamic_pointer_cast<watcher::OpenCodeDBWatcher>(
      ManagerTestPeer::Factory(*manager_, "opencode", "ses_x", 1, a->ID)));
  // Unlike OpenCode, Hermes gets a watcher without a session id, and even without a process id.
  EXPECT_TRUE(std::dynamic_pointer_cast<watcher::HermesDBWatcher>(
      ManagerTestPeer::Factory(*manager_, "hermes", "", 0, a->ID)));
  EXPECT_TRUE(std::dynamic_pointer_cast<watcher::CodexWatcher>(
      ManagerTestPeer::Factory(*manager_, "codex", "", 1, a->ID)));
  // "custom" has no watcher type of its own and shares the one for claude.
  EXPECT_TRUE(std::dynamic_pointer_cast<watcher::ClaudeWatcher>(
      ManagerTestPeer::Factory(*manager_, "custom", "", 1, a->ID)));
}

// Walks through the ways a start can fail, in the order the agent gets past them: unknown agent,
// no stored session, no transcript for the session. Then comes a start that succeeds.
TEST_F(SwitchTest, StartWatcherForAgentFindsTheStoredSessionsTranscript) {
  EXPECT_EQ(manager_->StartWatcherForAgent("nope").Message(), "agent \"nope\" not found");
  auto a = AgentOn("claude", "", "", 0);
  EXPECT_EQ(manager_->StartWatcherForAgent(a->ID).Message(), "agent \"" + a->ID + "\" has no stored session ID");

  ASSERT_FALSE(manager_->UpdateResumeSessionID(a->ID, "sess-9"));
  EXPECT_EQ(manager_->StartWatcherForAgent(a->ID).Message(), "session file not found for session sess-9");
  // Under another user's home, in the project folder whose name sorts first.
  WriteAll(Home("homes/zed/.claude/projects/b-proj/sess-9.jsonl"), "");
  // Three files now compete for sess-9: one under zed and two under bob. The expected one is
  // written last, so picking the first file created would fail the test.
  WriteAll(Home("homes/bob/.claude/projects/b-proj/sess-9.jsonl"), "");
  std::string first = Home("homes/bob/.claude/projects/a-proj/sess-9.jsonl");
  WriteAll(first, testutil::ClaudeLine("user", "before", "u0"));
  ASSERT_FALSE(manager_->StartWatcherForAgent(a->ID));
  EXPECT_TRUE(log_.Contains("[Watcher] Started watcher for loaded agent " + a->ID + " on " + first));
  EXPECT_EQ(a->Status(), Status::Idle);
  // Written after the start, so it must be heard, while the line already in the file must not be.
  testutil::AppendAll(first, testutil::ClaudeLine("assistant", "after", "u1"));
  EXPECT_TRUE(WaitFor([&] { return Heard(a->ID, "after") == 1; }));
  // Meaningful only after the wait above: "before" stands earlier in the file, so a watcher
  // reading from the start would have reported it by now.
  EXPECT_EQ(Heard(a->ID, "before"), 0u) << "what the file held before is skipped";

  // Restarts at once leave one poller; a session without transcript leaves it running.
  std::vector<std::thread> ts;
  // Four restarts at once compete to replace the agent's watcher. Their results are dropped
  // because the number of pollers left over is what counts.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { (void)manager_->StartWatcherForAgent(a->ID); });
  for (auto& t : ts) t.join();
  // Counts on the default scheduler, which other watchers may share, so the OpenCode watcher is
  // started further down. The wait gives replaced watchers time to go.
  EXPECT_TRUE(WaitFor([] { return watcher::PollScheduler::Default()->Polls() == 1; }));
  ASSERT_FALSE(manager_->UpdateResumeSessionID(a->ID, "sess-none"));
  auto w = a->Watcher();
  EXPECT_FALSE(manager_->StartWatcherForAgent(a->ID).Message().empty());
  // The same object as before: the transcript search fails before the running watcher is replaced.
  EXPECT_EQ(a->Watcher(), w);

  // OpenCode: the database watcher, no transcript search.
  auto o = AgentOn("opencode", "ses_q", "", 0);
  // No file was written for ses_q, so a transcript search would have ended in the "session file
  // not found" error.
  ASSERT_FALSE(manager_->StartWatcherForAgent(o->ID));
  EXPECT_TRUE(std::dynamic_pointer_cast<watcher::OpenCodeDBWatcher>(o->Watcher()));
}

TEST_F(SwitchTest, EventsRecordedDuringASwitchOrRebindStayInRingAndStore) {
  // A user's messages recorded while the history is cleared land either before the clear (and
  // go with it) or after it (in both): never in the ring alone.
  std::vector<SwitchCase> cases = SwitchCases();
  // Numbers the rebinds, so that each one moves to a session id not used before.
  int n = 0;
  // Adds the rebind of an attached session as a last case. This test reads just provider and fire,
  // so the other values do not matter here.
  cases.push_back({"claude", [&n](Manager& m, const std::string& id) {
                     ManagerTestPeer::Rebind(m, *m.Get(id), "rebound-" + std::to_string(++n));
                   }, "", false, false});
  // With six cases this makes 60 rounds of 40 messages each; repeating gives the threads many
  // chances to meet a switch at different moments.
  constexpr int kRounds = 10;
  constexpr int kRecorders = 4;  // at once, as several clients would
  constexpr int kRecorded = 10;  // by each
  for (size_t i = 0; i < cases.size(); ++i) {
    const SwitchCase& c = cases[i];
    SCOPED_TRACE(i + 1 == cases.size() ? "rebind" : c.provider);
    for (int round = 0; round < kRounds; ++round) {
      auto a = AgentOn(c.provider, "old", Home("w"), 7);
      std::vector<std::thread> recorders;
      for (int r = 0; r < kRecorders; ++r) {
        // Takes r by value, since the loop changes it while the thread runs. The rest is captured
        // by reference and outlives the thread, which is joined in the same round.
        recorders.emplace_back([&, r] {
          for (int k = 0; k < kRecorded; ++k) {
            auto e = std::make_shared<EventData>();
            (*e)["role"] = "user";
            (*e)["text"] = fmt::format("msg {}.{}", r, k);
            EXPECT_TRUE(manager_->RecordConversationEvent(a->ID, e).ok());
          }
        });
      }
      // Runs in this thread while the recorders are still at work, so that messages can arrive
      // before, during and after the clear.
      c.fire(*manager_, a->ID);
      for (auto& t : recorders) t.join();
      // Compared after the join, when nothing is recording any more. How many messages survive
      // depends on timing, so no count is expected, just the same numbers and texts on both sides.
      ASSERT_EQ(RingEvents(*a), StoreEvents(a->ID)) << "round " << round;
      ASSERT_FALSE(manager_->Remove(a->ID));
    }
  }
}


// A switch whose delete of the old session's stored rows fails keeps them and numbers the new
// session's events after them (a new event never takes an old one's row), and says so.
TEST_F(SwitchTest, AFailedClearOfTheOldSessionKeepsItsRowsAndNumbersAfterThem) {
  auto a = AgentOn("claude", "old", Home("w"), 7);
  // The trigger is stored in the database itself, so it also applies to the manager's connection.
  // RAISE(ABORT) makes any DELETE that meets a row of this table fail, while inserts go on
  // working.
  auto r = common::exec::Run({"sqlite3", dataDir_ + "/agents.db",
                              "CREATE TRIGGER keep BEFORE DELETE ON conversation_events BEGIN "
                              "SELECT RAISE(ABORT, 'refused'); END;"});
  ASSERT_FALSE(r.error) << r.output.err;
  ManagerTestPeer::ClaudeSwitch(*manager_, "claude", a->ID, 7, Home("w"), "/p/claude-new.jsonl");
  EXPECT_TRUE(log_.Contains("[Watcher] Warning: failed to clear persisted history for " + a->ID));
  // The failure has to reach the user too, as an event of kind "error", and not just the log.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& o : rec_.Outputs()) {
      if (o.agentID == a->ID && json::GetString(o.data, "kind") == "error" &&
          json::GetString(o.data, "text").find("stored history could not be cleared") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  auto e = std::make_shared<EventData>();
  (*e)["role"] = "user";
  (*e)["text"] = "new session";
  auto seq = manager_->RecordConversationEvent(a->ID, e);
  ASSERT_TRUE(seq.ok()) << seq.error().Message();
  const auto stored = StoreEvents(a->ID);
  // Three old events, the notice and the new message make five.
  ASSERT_GE(stored.size(), 5u);
  EXPECT_EQ(stored[0], (std::pair<uint64_t, std::string>{1, "one"}));
  EXPECT_EQ(stored.back(), (std::pair<uint64_t, std::string>{*seq, "new session"}));
  // The old rows hold 1 to 3 and the notice takes at least 4, so the new message gets 5 or more.
  // Starting again at 1 would collide with the row of "one".
  EXPECT_GT(*seq, 4u) << "after the old rows and the notice";
}

}  // namespace
}  // namespace korvid::agent
