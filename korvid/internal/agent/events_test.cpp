/*
 * Runs an event manager against a real SQLite store in a temporary directory and checks that the
 * agent's in-memory ring and the stored rows agree on the numbers events carry. The fixture wires
 * a store with a settable clock, a manager on that store and one agent; each append passes through
 * the manager, which writes the number into the event itself. Tests of failure make the database
 * refuse writes by triggers, by a read-only file or by closing the store, and then look at what is
 * numbered, kept, dropped or reported. The last tests race producers against each other and
 * against a clear, and check how row times are parsed.
 */
#include "korvid/internal/agent/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/exec.h"
#include "common/log.h"
#include "common/log_capture.h"
#include "common/timefmt.h"
#include "common/wait_testing.h"
#include "korvid/internal/agent/agent.h"
#include "korvid/internal/store/store_testing.h"

namespace korvid::agent {
namespace {

using namespace std::chrono_literals;
using store::testing::TempDir;

// An empty msgID leaves the key out altogether, so the event has no msg_id rather than an empty
// one. The caller keeps the same shared object it hands to the manager, which is how the tests
// read back the seq and timestamp set on it.
EventPtr msg(std::string text, std::string msgID = "") {
  auto d = std::make_shared<EventData>();
  (*d)["role"] = "assistant";
  (*d)["text"] = std::move(text);
  (*d)["raw"] = false;
  if (!msgID.empty()) (*d)["msg_id"] = std::move(msgID);
  return d;
}

using LogCapture = common::LogCapture;

// Members are destroyed in reverse order of declaration, and that order matters: the store's clock
// callback captures the fixture and reads clock_ under clockMu_, so both have to be declared
// before store_ and outlive it.
class EventManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("agents.db");
    store::Options opts;
    // The store takes the time of its rows from here, so a test decides what CreatedAt holds. The
    // lock is needed because stores are written from several threads in some tests.
    opts.now = [this] {
      std::lock_guard lk(clockMu_);
      return clock_;
    };
    auto s = store::Open(path_, opts);
    ASSERT_TRUE(s.ok()) << store::testing::Msg(s.error());
    store_ = *s;
    em_ = std::make_unique<EventManager>(store_);
    agent_ = newAgent("a1", "name", "claude", "/w", "claude", {});
    agent_->SetResumeSessionID("sess-1");
  }
  void setClock(common::SysTime t) {
    std::lock_guard lk(clockMu_);
    clock_ = t;
  }

  TempDir dir_;
  std::string path_;
  std::mutex clockMu_;
  // This is 2024-05-01T10:00:01Z, so a test that moves the clock on by 3s expects a row time of
  // 10:00:04.
  common::SysTime clock_ = common::SysTime{} + 1714557601s;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<EventManager> em_;
  std::shared_ptr<Agent> agent_;
};

TEST_F(EventManagerTest, AppendStampsNumbersBuffersAndPersists) {
  // The two readings of the wall clock bracket the stamp. A stamp taken from the fixture's clock,
  // which stands in May 2024, would fall below the first one.
  int64_t before = common::NowUnixMilli();
  auto plain = msg("hello");
  EXPECT_EQ(em_->AppendAndPersistEvent("a1", *agent_, plain), 1u);
  int64_t stamped = plain->at("timestamp").as_int64();
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, common::NowUnixMilli());
  EXPECT_EQ(plain->at("seq").to_number<uint64_t>(), 1u);

  // A present timestamp is kept, whatever it holds.
  auto own = msg("own");
  (*own)["timestamp"] = 5;
  auto nulled = msg("null");
  (*nulled)["timestamp"] = nullptr;
  EXPECT_EQ(em_->AppendAndPersistEvent("a1", *agent_, own), 2u);
  EXPECT_EQ(em_->AppendAndPersistEvent("a1", *agent_, nulled), 3u);
  EXPECT_EQ(own->at("timestamp").as_int64(), 5);
  EXPECT_TRUE(nulled->at("timestamp").is_null());

  auto held = agent_->EventBuf().Since(0);
  ASSERT_EQ(held.size(), 3u);
  // Pointers are compared, not contents: the ring holds the caller's own object, so a later change
  // to it would show in the ring too.
  EXPECT_EQ(held[0].Data.get(), plain.get());

  auto rows = store_->ListConversationEventsSince("a1", 0, 0);
  ASSERT_FALSE(rows.err);
  ASSERT_EQ(rows.rows.size(), 3u);
  EXPECT_EQ(rows.rows[1].Text, "own");
  // Asked of the database directly. DISTINCT folds the three rows into one line, so a row saved
  // under another session would add a second line.
  auto sessions = common::exec::Run({"sqlite3", path_, "SELECT DISTINCT session_id FROM conversation_events"});
  EXPECT_EQ(sessions.output.out, "sess-1\n");
}

TEST_F(EventManagerTest, UpdateByMsgIdKeepsNumberAndSingleRow) {
  em_->AppendAndPersistEvent("a1", *agent_, msg("before"));
  auto first = msg("partial", "m1");
  auto [seq, updated] = em_->UpdateOrAppendEvent("a1", *agent_, first);
  EXPECT_EQ(seq, 2u);
  EXPECT_FALSE(updated);
  // No timestamp is added on this path.
  EXPECT_FALSE(first->contains("timestamp"));

  // Moving the clock shows that an update also renews the row's time: 10:00:01 plus 3s gives the
  // 10:00:04 expected below.
  setClock(clock_ + 3s);
  auto second = msg("complete", "m1");
  auto [seq2, updated2] = em_->UpdateOrAppendEvent("a1", *agent_, second);
  EXPECT_EQ(seq2, 2u);
  EXPECT_TRUE(updated2);
  EXPECT_EQ(second->at("seq").to_number<uint64_t>(), 2u);
  EXPECT_EQ(agent_->EventBuf().LastSeq(), 2u);

  auto rows = store_->ListConversationEventsSince("a1", 0, 0);
  ASSERT_FALSE(rows.err);
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows[1].Seq, 2u);
  EXPECT_EQ(rows.rows[1].Text, "complete");
  EXPECT_EQ(rows.rows[1].CreatedAt, "2024-05-01T10:00:04Z");
  // The update used up no number: after 1 and the twice-written 2, the next append gets 3.
  EXPECT_EQ(em_->AppendAndPersistEvent("a1", *agent_, msg("next")), 3u);
}

// While the store cannot write, no number past what it has set aside is handed out, so a
// daemon killed then restarts above every number shown; what came meanwhile is dropped, and
// told once the store writes again, and numbering goes on after the last number shown.
TEST_F(EventManagerTest, NoNumberPastTheReservationWhileTheStoreCannotWrite) {
  // ASSERT_FALSE works only in a function returning void, and here it ends the lambda alone, not
  // the test.
  auto sqlite = [&](const std::string& sql) {
    // The saver's writes hold the database a moment: waited for, not taken for a failure.
    auto r = common::exec::Run({"sqlite3", "-cmd", ".timeout 10000", path_, sql});
    ASSERT_FALSE(r.error) << r.output.err;
  };
  // Before the manager: its saver thread hands notices in until the manager is gone.
  std::mutex mu;
  // Filled from the manager's saver thread and read by the test, so each access holds mu.
  std::vector<std::string> told;
  EventManager em(store_, EventManagerOptions{20ms, 1h, 100, 50});
  em.SetSaveNotice([&](const std::string&, EventPtr ev) {
    std::lock_guard l(mu);
    told.push_back(common::json::GetString(*ev, keys::kText));
  });
  // Ten events go in while the store still works, which is why the first number after the triggers
  // must be 11.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(em.AppendAndPersistEvent("a1", *agent_, msg("stored")), uint64_t(i + 1));
  // RAISE(ABORT) makes each insert of an event and each update of the number table fail, while
  // reads still work, so SeqFloor can be asked during the outage.
  sqlite(
      "CREATE TRIGGER no_events BEFORE INSERT ON conversation_events BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"
      "CREATE TRIGGER no_seq BEFORE UPDATE ON conversation_seq BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  uint64_t shown = 0;
  size_t dropped = 0;
  for (int i = 0; i < 300; ++i) {
    // A return of 0 means the event was dropped; numbers start at 1, so 0 cannot be mistaken for
    // one.
    if (uint64_t seq = em.AppendAndPersistEvent("a1", *agent_, msg("kept"))) {
      EXPECT_EQ(seq, shown == 0 ? 11 : shown + 1);
      shown = seq;
    } else {
      ++dropped;
    }
  }
  auto floor = store_->SeqFloor("a1");
  ASSERT_TRUE(floor.ok());
  EXPECT_GE(*floor, shown) << "a restart after a kill would give shown numbers again";
  EXPECT_GT(dropped, 0u);
  // The last number shown already counts the ten stored events, hence 10 + 300 tries. If numbering
  // stopped at 60, for example, 250 events would have been dropped.
  EXPECT_EQ(shown + dropped, 310u);
  EXPECT_FALSE(em.AppendStoredEvent("a1", *agent_, msg("the user's")).ok());

  sqlite("DROP TRIGGER no_events; DROP TRIGGER no_seq;");
  uint64_t next = 0;
  // Writing resumes some time after the triggers go, so appends are repeated until one is
  // numbered. Each try that gets 0 is itself a dropped event and is added to the count, or the
  // total in the notice would not match.
  ASSERT_TRUE(common::testutil::WaitFor([&] {
    next = em.AppendAndPersistEvent("a1", *agent_, msg("after"));
    dropped += next == 0;
    return next != 0;
  }));
  EXPECT_EQ(next, shown + 1);
  const std::string notice = fmt::format("{} events of this conversation were dropped while the store could not write",
                                         dropped);
  // Only the start of the notice is compared, since its text may go on after the count.
  ASSERT_TRUE(common::testutil::WaitFor([&] {
    std::lock_guard l(mu);
    return std::count_if(told.begin(), told.end(), [&](const std::string& t) { return t.starts_with(notice); }) == 1;
  }));
  // The events numbered during the outage were held in memory; the count reaches 0 once they are
  // all written.
  EXPECT_TRUE(common::testutil::WaitFor([&] { return em.UnsavedCount("a1") == 0; }));
  EXPECT_GE(*store_->SeqFloor("a1"), next);
}

// A store that refuses: every event keeps its number and stays in the ring, and is kept to be
// written later behind the first that failed; the log gets one line, not one per event.
TEST_F(EventManagerTest, FailedPersistIsLoggedOnceAndTheEventsKept) {
  em_->AppendAndPersistEvent("a1", *agent_, msg("stored", "m1"));
  // The fixture and the manager both hold the store, so both let go of it before the file is made
  // read-only and opened again.
  store_.reset();
  em_.reset();
  if (!dir_.MakeReadOnly(path_)) GTEST_SKIP() << "cannot make the file read-only here";
  auto ro = store::Open(path_);
  ASSERT_TRUE(ro.ok()) << store::testing::Msg(ro.error());
  EventManager em(*ro, EventManagerOptions{1h, 1h});

  LogCapture logs;
  EXPECT_EQ(em.AppendAndPersistEvent("a1", *agent_, msg("lost")), 2u);
  // This manager is new and never handled m1 itself, so number 1 has to come from what outlives a
  // manager: the agent's ring or the rows.
  EXPECT_EQ(em.UpdateOrAppendEvent("a1", *agent_, msg("again", "m1")), std::make_pair(uint64_t{1}, true));
  EXPECT_EQ(em.UpdateOrAppendEvent("a1", *agent_, msg("new", "m2")), std::make_pair(uint64_t{3}, false));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The store's own message repeats the prefix.
  EXPECT_TRUE(lines[0].ends_with(" save conversation event agent=a1 seq=2: save conversation event agent=a1 seq=2: "
                                 "attempt to write a readonly database\n"))
      << lines[0];
  // The update of m1 counts too, although its first form is already stored.
  EXPECT_EQ(em.UnsavedCount("a1"), 3u);
  // The buffer still has every event.
  EXPECT_EQ(agent_->EventBuf().Since(0).size(), 3u);
  // An event the caller must know is stored is refused, and not numbered.
  auto user = msg("typed");
  auto refused = em.AppendStoredEvent("a1", *agent_, user);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("readonly database"));
  EXPECT_FALSE(user->contains("seq"));
  EXPECT_EQ(agent_->EventBuf().LastSeq(), 3u);
  // A clear makes them history of no interest: nothing of it comes back.
  agent_->EventBuf().Reset();
  EXPECT_FALSE(em.SaveUnsaved("a1", *agent_));
  EXPECT_EQ(em.UnsavedCount("a1"), 0u);
}

// A reloaded event is rebuilt from its row, not from the original object: msg_id, sessionId,
// toolName, toolSummary and seq are missing from the expected JSON, while a key holding null
// survives.
TEST_F(EventManagerTest, ReloadedEventsCarryOnlyTheRowForm) {
  auto full = msg("run it");
  (*full)["kind"] = "tool_use";
  (*full)["toolName"] = "Bash";
  (*full)["toolSummary"] = "ls";
  (*full)["msg_id"] = "m1";
  (*full)["sessionId"] = "sess-1";
  (*full)["timestamp"] = 99;  // the row's time wins on reload
  (*full)["permissionRequest"] = common::json::Object{{"request_id", "r1"}};
  (*full)["exitPlanMode"] = nullptr;
  // The extra 250ms shows that milliseconds survive the row: the reloaded timestamp is
  // 1714557601250, not 99. The append below must come after this call.
  setClock(common::SysTime{} + 1714557601s + 250ms);
  em_->AppendAndPersistEvent("a1", *agent_, full);

  auto evs = em_->LoadPersistedEventsSince("a1", 0, 0);
  ASSERT_TRUE(evs.ok());
  ASSERT_EQ(evs->size(), 1u);
  EXPECT_EQ((*evs)[0].Seq, 1u);
  EXPECT_EQ(common::json::Marshal(common::json::Value(*(*evs)[0].Data)),
            R"({"exitPlanMode":null,"kind":"tool_use","permissionRequest":{"request_id":"r1"},"raw":false,)"
            R"("role":"assistant","text":"run it","timestamp":1714557601250})");
}

TEST_F(EventManagerTest, HistoryPages) {
  for (int i = 0; i < 250; ++i) {
    setClock(clock_ + 1ms);
    em_->AppendAndPersistEvent("a1", *agent_, msg("m" + std::to_string(i + 1)));
  }
  // A limit of 0 gives a page of 200 here, the newest ones: 250 - 200 + 1 = 51 is the first. The
  // page still runs from oldest to newest.
  auto latest = em_->LoadPersistedEventsLatest("a1", 0);
  ASSERT_TRUE(latest.ok());
  ASSERT_EQ(latest->size(), 200u);
  EXPECT_EQ(latest->front().Seq, 51u);
  EXPECT_EQ(latest->back().Seq, 250u);
  EXPECT_EQ(latest->back().Data->at("text").as_string(), "m250");

  // The bound is exclusive and the page is the one nearest to it: three events before 100 are 97,
  // 98 and 99.
  auto before = em_->LoadPersistedEventsBefore("a1", 100, 3);
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(before->size(), 3u);
  EXPECT_EQ(before->front().Seq, 97u);

  // This bound is exclusive as well, leaving 249 and 250.
  auto since = em_->LoadPersistedEventsSince("a1", 248, 0);
  ASSERT_TRUE(since.ok());
  ASSERT_EQ(since->size(), 2u);
  EXPECT_EQ(since->back().Seq, 250u);

  // Deletes the rows only, unlike ClearHistory, which is checked further down to leave ring and
  // rows alike.
  ASSERT_FALSE(em_->ClearConversationEvents("a1", agent_->EventBuf()));
  EXPECT_TRUE(em_->LoadPersistedEventsLatest("a1", 10)->empty());
  EXPECT_EQ(agent_->EventBuf().LastSeq(), 250u);  // the ring is not touched
}

TEST_F(EventManagerTest, LoadErrorsComeBackUnchanged) {
  store_->Close();
  // The loads run while this array is built, so the store must be closed before it. The expected
  // texts are the store's own, with nothing added by the manager.
  struct Case {
    std::string name;
    common::Result<std::vector<Event>> got;
    std::string want;
  } cases[] = {
      {"latest", em_->LoadPersistedEventsLatest("a1", 5), "list latest conversation events: sql: database is closed"},
      {"since", em_->LoadPersistedEventsSince("a1", 0, 5), "list conversation events: sql: database is closed"},
      {"before", em_->LoadPersistedEventsBefore("a1", 9, 5), "list conversation events before: sql: database is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
}

TEST(EventManager, RefusesToBeBuiltWithoutAStore) {
  EXPECT_THROW(EventManager(nullptr), std::invalid_argument);
}

TEST_F(EventManagerTest, ConcurrentProducersGetConsecutiveNumbersAndRows) {
  constexpr int kThreads = 4, kPer = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        if (i % 2 == 0) {
          em_->AppendAndPersistEvent("a1", *agent_, msg("x"));
        } else {
          // Thread and index make each msg_id unique, such as t2-7, so no call finds an earlier
          // event to update and each one adds a row.
          em_->UpdateOrAppendEvent("a1", *agent_, msg("y", "t" + std::to_string(t) + "-" + std::to_string(i)));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto rows = store_->ListConversationEventsSince("a1", 0, 0);
  ASSERT_FALSE(rows.err);
  // The rows are read right after the join, with no waiting: on a working store an event is
  // written by the time its call returns.
  ASSERT_EQ(rows.rows.size(), static_cast<size_t>(kThreads * kPer));
  // Comparing each row with its index finds both gaps and duplicates: the 400 rows must be
  // numbered exactly 1 to 400.
  for (size_t i = 0; i < rows.rows.size(); ++i) EXPECT_EQ(rows.rows[i].Seq, i + 1);
}

TEST_F(EventManagerTest, ClearLeavesTheRingAndTheRowsAlikeWhileEventsArrive) {
  // An event numbered before the reset and stored after the delete would come back after a
  // restart; one numbered after the reset and deleted with the rows would be lost to it.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < 2; ++t) {
      producers.emplace_back([&] {
        while (!stop.load()) em_->AppendAndPersistEvent("a1", *agent_, msg("x"));
      });
    }
    // Waiting for 20 more events makes sure that the producers are running when the clear comes,
    // or it might meet no append at all.
    const uint64_t from = agent_->EventBuf().LastSeq();
    while (agent_->EventBuf().LastSeq() < from + 20) std::this_thread::yield();
    ASSERT_FALSE(em_->ClearHistory("a1", *agent_));
    stop = true;
    // Producers go on for a moment after the clear, and both sides must hold those later events.
    // They are joined before the comparison so that nothing arrives between reading the ring and
    // reading the rows.
    for (auto& th : producers) th.join();

    std::vector<uint64_t> ring, rows;
    for (const auto& ev : agent_->EventBuf().Since(0)) ring.push_back(ev.Seq);
    auto stored = store_->ListConversationEventsSince("a1", 0, 0);
    ASSERT_FALSE(stored.err);
    for (const auto& r : stored.rows) rows.push_back(r.Seq);
    ASSERT_EQ(ring, rows);
  }
}

// Results are Unix milliseconds. Finer digits are cut off (1.123456789s gives 1123), and an offset
// is taken into account (02:00:01 at +02:00 is 00:00:01Z, so 1000). Text that is no time gives 0
// instead of an error, which a caller cannot tell from the epoch itself.
TEST(ParseEventRowTimestamp, Forms) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"1970-01-01T00:00:01.5Z", 1500},
      {"1970-01-01T00:00:01Z", 1000},
      {"1970-01-01T00:00:01.123456789Z", 1123},
      {"1970-01-01T02:00:01+02:00", 1000},
      {"", 0},
      {"yesterday", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseEventRowTimestamp(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace korvid::agent
