/*
 * Drives the Hermes watcher and the history loaders against real SQLite files in a temporary home.
 * Most watcher tests call the private poll step by hand through the peer, so a test decides
 * exactly what is committed before each tick; a few start the real polling task to check how it
 * ends. The usual path is that the writer adds rows, a first poll only sets the mark, and later
 * rows reach the collector, whose Take returns and empties what has arrived. Options have to be
 * set before the watcher is made. A last test checks the ordering behind the mark against SQLite
 * itself.
 */
#include "korvid/internal/watcher/hermes_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/fifo_testing.h"
#include "korvid/internal/watcher/opencode_testdb.h"

namespace korvid::watcher {

// A friend of the watcher that runs one poll or one liveness check on the calling thread. No task
// has to be started, so there is no timing to wait for.
struct HermesDBWatcherTestPeer {
  static void Poll(HermesDBWatcher& w) { w.poll(); }
  static bool CheckAlive(HermesDBWatcher& w) { return w.checkProcessAlive(); }
};

namespace {

using namespace testdb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Flattens events to "role:text" so that order and content are checked in one match. Kind, tool
// and status are lost here, so tests about those format the events themselves.
std::vector<std::string> Texts(const std::vector<ConversationEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.Role + ":" + e.Text);
  return out;
}

// Each test gets its own home directory. It is declared first among the members and so destroyed
// last, after the options and the collector.
class HermesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbPath = home.sub(".hermes/state.db");
    // The path is captured by value and returned whether or not the file exists yet, so a test may
    // build a watcher over a missing, damaged or planted file.
    opts.locateDB = [p = dbPath] { return p; };
  }
  // Hermes' own layout: a REAL timestamp column unless the test asks for another type.
  std::unique_ptr<Writer> MakeDB(const std::string& tsType = "REAL", bool wal = true) {
    // The declared type sets the affinity of the column: under TEXT a timestamp such as "9" stays
    // text and is compared as text.
    auto w = std::make_unique<Writer>(dbPath, wal);
    w->Exec("CREATE TABLE sessions (id TEXT PRIMARY KEY, source TEXT)");
    w->Exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, role TEXT, content TEXT, "
            "timestamp " + tsType + ")");
    return w;
  }
  // May be called many times for one session, since an id already present is ignored. Rows get
  // ascending ids in order of insertion, while the timestamp is free, so a test can make the two
  // orders disagree.
  void Add(Writer& w, const std::string& session, const std::string& role, SQLValue content, SQLValue ts) {
    w.Exec("INSERT OR IGNORE INTO sessions (id) VALUES (?)", {T(session)});
    w.Exec("INSERT INTO messages (session_id, role, content, timestamp) VALUES (?, ?, ?, ?)",
           {T(session), T(role), content, ts});
  }
  // The watcher keeps its poll interval and process probe in const members, so changes to opts
  // after this call do not reach it.
  std::shared_ptr<HermesDBWatcher> Watch(const std::string& session) {
    return NewHermesDBWatcher("agent-1", session, col.Callback(), opts);
  }

  TempHome home;
  std::string dbPath;
  Collector col;
  HermesDBOptions opts;
};

// With no session given, the first poll adopts the newest one and takes its messages as already
// read: "old question" at 100.5 becomes the mark and is not delivered.
TEST_F(HermesTest, AdoptsNewestSessionAndDeliversCommittedMessagesOnceInOrder) {
  auto w = MakeDB();
  Add(*w, "s1", "user", T("old question"), R(100.5));
  auto hw = Watch("");
  HermesDBWatcherTestPeer::Poll(*hw);
  EXPECT_EQ(hw->sessionID(), "s1");
  EXPECT_THAT(col.Take(), IsEmpty());

  // Hermes is mid-transaction: nothing of it is visible yet, and the reader is not blocked.
  w->Exec("BEGIN IMMEDIATE");
  Add(*w, "s1", "user", T("hello"), R(101.25));
  Add(*w, "s1", "assistant", SQLValue::Null(), R(101.5));  // only called tools: skipped
  Add(*w, "s1", "tool", T("{\"output\":\"hi\"}"), R(101.75));
  Add(*w, "s1", "assistant", T("done"), R(102.0));
  HermesDBWatcherTestPeer::Poll(*hw);
  EXPECT_THAT(col.Take(), IsEmpty());
  w->Exec("COMMIT");

  // All four rows (101.25 to 102.0) lie above the mark of 100.5 and must come out of this single
  // poll. The one without content gives no event and must not hold up those after it.
  HermesDBWatcherTestPeer::Poll(*hw);
  auto evs = col.Take();
  EXPECT_THAT(Texts(evs), ElementsAre("user:hello", "tool:hi", "assistant:done"));
  for (const auto& e : evs) {
    EXPECT_FALSE(e.StatusChange);
    EXPECT_EQ(e.MsgID, "");
    EXPECT_EQ(e.Kind, "");
  }
  // The mark now stands at 102.0, so the same rows are not found again.
  HermesDBWatcherTestPeer::Poll(*hw);
  EXPECT_THAT(col.Take(), IsEmpty());
}

// SQLite opens the database and the files beside it with blocking opens of its own: a FIFO in
// any of those places is refused before SQLite gets to it.
TEST_F(HermesTest, FIFOInPlaceOfTheDatabaseOrItsCompanionsIsRefused) {
  // The empty suffix puts the FIFO at the database path itself; the others put it beside a real
  // database.
  for (const char* planted : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove_all(home.path() + "/.hermes");
    std::filesystem::create_directories(home.path() + "/.hermes");
    std::unique_ptr<common::testutil::PlantedFifo> fifo;
    if (*planted == 0) {
      fifo = std::make_unique<common::testutil::PlantedFifo>(dbPath);
    } else {
      // The database must be a proper file here, so that the companion is what gets refused.
      // Rollback mode makes no -wal or -shm file that would occupy the FIFO's path, and the reset
      // closes the writer before the FIFO is planted.
      MakeDB("REAL", false).reset();
      fifo = std::make_unique<common::testutil::PlantedFifo>(dbPath + planted);
    }
    ASSERT_TRUE(fifo->made()) << planted;
    HermesHistory h = HermesStateDBHistory(opts);
    // The error names the file that was refused, so for "-wal" it ends in state.db-wal and not in
    // state.db.
    EXPECT_EQ(h.err.Message(), "open " + fifo->path() + ": not a regular file") << planted;
    auto hw = Watch("");
    HermesDBWatcherTestPeer::Poll(*hw);  // returns: the poll ends without a connection
    EXPECT_EQ(hw->sessionID(), "") << planted;
  }
}

// Rows of Hermes' current layout, each with the events it must give and their status: tool
// answers show their text, calls made without a text show as tool calls, a turn's last
// answer ends the turn.
TEST_F(HermesTest, RowsOfTheCurrentLayout) {
  struct Case {
    std::string role;
    SQLValue content;
    // Only an answer with text and the finish reason "stop" gives standby. "length" leaves the
    // status alone, and "stop" without text gives no event at all.
    SQLValue toolCalls, finish;
    // One row may give several events: its text first, then one for each tool call in order.
    // Arguments may be a JSON string or an object, and a command of several lines is cut after the
    // first, so "cat <<EOF\nx\nEOF" shows as "cat <<EOF…".
    std::vector<std::string> want;  // "<role>|<kind>|<text>|<tool>|<summary>|<status>"
  } cases[] = {
      {"user", T("list the files"), SQLValue::Null(), SQLValue::Null(), {"user||list the files|||-"}},
      {"assistant", SQLValue::Null(),
       T(R"([{"id":"call_1","type":"function","function":{"name":"terminal","arguments":"{\"command\": \"ls -la\"}"}},)"
         R"({"id":"call_2","type":"function","function":{"name":"read_file","arguments":"{\"path\": \"/w/notes.md\"}"}}])"),
       T("tool_calls"),
       {"assistant|tool_use|[terminal: ls -la]|terminal|ls -la|-",
        "assistant|tool_use|[read_file: /w/notes.md]|read_file|/w/notes.md|-"}},
      {"assistant", T("Let me check."),
       T(R"([{"id":"c3","function":{"name":"terminal","arguments":"{\"command\":\"cat <<EOF\\nx\\nEOF\"}"}}])"),
       T("tool_calls"),
       {"assistant||Let me check.|||-", "assistant|tool_use|[terminal: cat <<EOF…]|terminal|cat <<EOF…|-"}},
      {"assistant", SQLValue::Null(), T(R"([{"id":"c4","function":{"name":"todo","arguments":{"todos":[]}}}])"),
       SQLValue::Null(), {"assistant|tool_use|[todo]|todo||-"}},
      {"tool", T(R"({"output": "a.txt\nb.txt", "exit_code": 0, "error": null})"), SQLValue::Null(), SQLValue::Null(),
       {"tool||a.txt\nb.txt|||-"}},
      {"tool", T(R"({"output": "", "exit_code": 1, "error": "permission denied"})"), SQLValue::Null(), SQLValue::Null(),
       {"tool||permission denied|||-"}},
      {"tool", T("plain words"), SQLValue::Null(), SQLValue::Null(), {"tool||plain words|||-"}},
      {"tool", T(R"({"success": true})"), SQLValue::Null(), SQLValue::Null(), {R"(tool||{"success": true}|||-)"}},
      {"assistant", T("Two files."), SQLValue::Null(), T("stop"), {"assistant||Two files.|||standby"}},
      {"assistant", T("Cut short"), SQLValue::Null(), T("length"), {"assistant||Cut short|||-"}},
      {"assistant", SQLValue::Null(), T("not json"), SQLValue::Null(), {}},
      {"assistant", SQLValue::Null(), SQLValue::Null(), T("stop"), {}},
  };
  // Built by hand because the table of MakeDB lacks the tool_calls and finish_reason columns. The
  // reader has to cope with both layouts, as the other tests use the smaller one.
  auto w = std::make_unique<Writer>(dbPath);
  w->Exec("CREATE TABLE sessions (id TEXT PRIMARY KEY, source TEXT)");
  w->Exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, role TEXT NOT NULL, "
          "content TEXT, tool_call_id TEXT, tool_calls TEXT, tool_name TEXT, timestamp REAL NOT NULL, "
          "token_count INTEGER, finish_reason TEXT)");
  w->Exec("INSERT INTO sessions (id) VALUES ('s')");
  // This row exists to be taken as read by the first poll. It is also the first event of the
  // history loaded at the end.
  w->Exec("INSERT INTO messages (session_id, role, content, timestamp) VALUES ('s', 'user', 'start', 1)");
  auto hw = Watch("s");
  HermesDBWatcherTestPeer::Poll(*hw);  // sets the mark
  // Starts above the seed's timestamp of 1 and grows by one per row, so each case lies above the
  // mark left by the case before it.
  double ts = 10;
  std::vector<std::string> all;
  for (const Case& c : cases) {
    w->Exec("INSERT INTO messages (session_id, role, content, tool_calls, finish_reason, timestamp) "
            "VALUES ('s', ?, ?, ?, ?, ?)",
            {T(c.role), c.content, c.toolCalls, c.finish, R(ts++)});
    HermesDBWatcherTestPeer::Poll(*hw);
    std::vector<std::string> got;
    for (const auto& e : col.Take()) {
      got.push_back(fmt::format("{}|{}|{}|{}|{}|{}", e.Role, e.Kind, e.Text, e.ToolName, e.ToolSummary, StatusText(e)));
    }
    EXPECT_EQ(got, c.want) << c.role << " " << c.content.s << " " << c.toolCalls.s;
    all.insert(all.end(), got.begin(), got.end());
  }
  // The history of the session gives what the watcher gave, row for row.
  auto h = HermesStateDBLoadSession("s", opts);
  ASSERT_TRUE(h.ok());
  std::vector<std::string> hist;
  // Starts at 1 to leave out the "start" row, which the history returns but the watcher never
  // delivered.
  for (size_t i = 1; i < h->size(); ++i) {
    const auto& e = (*h)[i];
    hist.push_back(fmt::format("{}|{}|{}|{}|{}|{}", e.Role, e.Kind, e.Text, e.ToolName, e.ToolSummary, StatusText(e)));
  }
  EXPECT_EQ(hist, all);
}

TEST_F(HermesTest, SessionGivenAtStartOnlySetsTheMarkAndEqualTimestampsAreNeverDelivered) {
  auto w = MakeDB();
  Add(*w, "s1", "user", T("before"), R(10));
  auto hw = Watch("s1");
  hw->SetSkipExisting(false);  // changes nothing
  HermesDBWatcherTestPeer::Poll(*hw);
  EXPECT_THAT(col.Take(), IsEmpty());
  // The mark is 10 and a row must be strictly above it, so this one is passed over for good.
  Add(*w, "s1", "assistant", T("same instant"), R(10));
  HermesDBWatcherTestPeer::Poll(*hw);
  // Inserted in the order 12, 11 but expected as 11, 12: events follow the timestamp, not the row
  // id. The second of the two polls would show a repeated delivery.
  Add(*w, "s1", "assistant", T("later b"), R(12));
  Add(*w, "s1", "user", T("later a"), R(11));
  HermesDBWatcherTestPeer::Poll(*hw);
  HermesDBWatcherTestPeer::Poll(*hw);
  EXPECT_THAT(Texts(col.Take()), ElementsAre("user:later a", "assistant:later b"));
}

// The mark keeps the column's value: two REAL timestamps whose 15-digit text forms are equal
// are still told apart, and integer and real values compare by value.
TEST_F(HermesTest, RealMarkIsComparedByValueNotByItsTextForm) {
  auto w = MakeDB();
  Add(*w, "s1", "user", T("first"), R(1712345678.1234567));
  auto hw = Watch("s1");
  HermesDBWatcherTestPeer::Poll(*hw);
  struct Step {
    SQLValue ts;
    std::string text;
    bool delivered;
  };
  // The order matters, as each delivered step moves the mark. Near 1.7e9 neighbouring doubles are
  // about 2.4e-7 apart: …4569 is one above …4567 and is delivered, while …4568 rounds to the same
  // double as …4567 and so falls below the new mark. Then 1712345679 passes, its equal
  // 1712345679.0 does not, and 1712345679.5 does.
  const Step steps[] = {
      {R(1712345678.1234569), "looks equal as text", true},
      {R(1712345678.1234568), "older than the mark", false},
      {I(1712345679), "integer after real", true},
      {R(1712345679.0), "equal value as real", false},
      {R(1712345679.5), "real after integer", true},
  };
  for (const auto& s : steps) {
    Add(*w, "s1", "assistant", T(s.text), s.ts);
    HermesDBWatcherTestPeer::Poll(*hw);
    auto evs = col.Take();
    if (s.delivered) {
      EXPECT_THAT(Texts(evs), ElementsAre("assistant:" + s.text));
    } else {
      EXPECT_THAT(evs, IsEmpty()) << s.text;
    }
  }
}

TEST_F(HermesTest, TextTimestampsCompareByteByByte) {
  auto w = MakeDB("TEXT");
  Add(*w, "s1", "user", T("nine"), T("9"));
  auto hw = Watch("s1");
  HermesDBWatcherTestPeer::Poll(*hw);
  Add(*w, "s1", "user", T("ten"), T("10"));  // sorts below "9"
  HermesDBWatcherTestPeer::Poll(*hw);
  EXPECT_THAT(col.Take(), IsEmpty());
  // Above "9" because it begins with the same byte and is longer.
  Add(*w, "s1", "user", T("ninety-one"), T("91"));
  HermesDBWatcherTestPeer::Poll(*hw);
  EXPECT_THAT(Texts(col.Take()), ElementsAre("user:ninety-one"));
}

TEST_F(HermesTest, AnotherSessionIsReportedUntilMovedAndHeldBackWhileSending) {
  LogCapture logs;
  auto w = MakeDB();
  Add(*w, "a", "user", T("in a"), R(1));
  auto hw = Watch("a");
  std::vector<std::string> switches;
  std::atomic<bool> sending{true};
  // The handler only records the id and does not call SetSessionID, so the watcher stays on "a"
  // and has the same switch to report at the next poll.
  hw->OnSessionSwitch([&](const std::string& id) { switches.push_back(id); });
  hw->SetSendingChecker([&] { return sending.load(); });
  HermesDBWatcherTestPeer::Poll(*hw);

  Add(*w, "b", "user", T("b old"), R(2));
  HermesDBWatcherTestPeer::Poll(*hw);
  HermesDBWatcherTestPeer::Poll(*hw);
  EXPECT_THAT(switches, IsEmpty());
  // Each held-back poll logs once, so two polls give two lines. The switch is not lost, because
  // the next poll after sending ends finds it again.
  EXPECT_EQ(logs.Matching("[HermesDB][agent=agent-1] session switch a->b suppressed: send in flight").size(), 2u);

  sending = false;
  HermesDBWatcherTestPeer::Poll(*hw);
  HermesDBWatcherTestPeer::Poll(*hw);
  EXPECT_THAT(switches, ElementsAre("b", "b"));  // reported again until the handler moves it
  EXPECT_EQ(hw->sessionID(), "a");

  // Moving to "b" takes its newest message, at 2, as read, so "b old" is not delivered. The later
  // row of "a" at 2.5 stays below the 3 of "b", so "b" keeps the lead and no switch back is
  // reported.
  hw->SetSessionID("b");
  Add(*w, "a", "user", T("a later"), R(2.5));  // a is no longer followed
  Add(*w, "b", "assistant", T("b new"), R(3));
  HermesDBWatcherTestPeer::Poll(*hw);
  EXPECT_THAT(Texts(col.Take()), ElementsAre("assistant:b new"));
  EXPECT_EQ(switches.size(), 2u);
}

// The switch handler has imported the new session, but the database is locked past the busy
// timeout when the watcher asks for that session's newest message: the session must not be
// handed on a second time, and what comes after it still is.
TEST_F(HermesTest, SwitchWhoseMarkCannotBeReadDeliversNothingTwice) {
  auto w = MakeDB("REAL", /*wal=*/false);  // a writer's exclusive lock keeps readers out
  Add(*w, "a", "user", T("in a"), R(1));
  auto hw = Watch("a");
  std::vector<std::string> switches;
  hw->OnSessionSwitch([&](const std::string& id) { switches.push_back(id); });
  HermesDBWatcherTestPeer::Poll(*hw);
  Add(*w, "b", "user", T("question"), R(2));
  Add(*w, "b", "assistant", T("answer"), R(3));
  HermesDBWatcherTestPeer::Poll(*hw);
  ASSERT_THAT(switches, ElementsAre("b"));

  LogCapture logs;
  // The exclusive lock is held across SetSessionID so that its query for the newest timestamp of
  // "b" fails, although the session itself is still changed.
  w->Exec("BEGIN EXCLUSIVE");
  hw->SetSessionID("b");  // fails after the busy timeout
  w->Exec("COMMIT");
  EXPECT_EQ(logs.Count("[HermesDB][agent=agent-1] newest message of session b unknown"), 1u);
  EXPECT_EQ(hw->sessionID(), "b");
  // With no known mark, this poll must take the newest message of "b", at 3, as read. Treating the
  // unknown mark as "no messages yet" would deliver "question" and "answer" again.
  HermesDBWatcherTestPeer::Poll(*hw);
  EXPECT_THAT(Texts(col.Take()), IsEmpty());
  // At 4 it lies above the mark of 3 recovered by the poll before, which shows that the failed
  // read did not leave the watcher deaf.
  Add(*w, "b", "user", T("follow-up"), R(4));
  HermesDBWatcherTestPeer::Poll(*hw);
  EXPECT_THAT(Texts(col.Take()), ElementsAre("user:follow-up"));
}

// A session taken on before it has messages has no mark; its first messages all count, also
// when the column holds numbers (which never sort above an empty text).
TEST_F(HermesTest, SessionWithoutMessagesDeliversItsFirstMessages) {
  auto w = MakeDB();
  Add(*w, "a", "user", T("in a"), R(5));
  w->Exec("INSERT INTO sessions (id) VALUES ('fresh')");
  auto hw = Watch("a");
  HermesDBWatcherTestPeer::Poll(*hw);
  // The query succeeds and finds no message, which differs from a query that fails: here the mark
  // is known to be none, so whatever comes next counts as new.
  hw->SetSessionID("fresh");
  Add(*w, "fresh", "user", T("one"), R(6));
  Add(*w, "fresh", "assistant", T("two"), R(7));
  HermesDBWatcherTestPeer::Poll(*hw);
  // The first delivery must have set a mark of 7, or this poll would deliver both messages again.
  HermesDBWatcherTestPeer::Poll(*hw);
  EXPECT_THAT(Texts(col.Take()), ElementsAre("user:one", "assistant:two"));
}

TEST_F(HermesTest, ProbeOfProcesses) {
  // The child has to be reaped before it is probed: a zombie still answers signal 0 and would
  // count as alive.
  pid_t child = ::fork();
  // Uses _exit so that the child does not run the exit handlers or flush the buffers it shares
  // with the test program.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(defaultProbeProcess(0));
  EXPECT_TRUE(defaultProbeProcess(-5));
  EXPECT_TRUE(defaultProbeProcess(::getpid()));
  EXPECT_FALSE(defaultProbeProcess(child));
  // Root may signal process 1 directly, so the EPERM branch is reached only by an ordinary user.
  if (::getuid() != 0) EXPECT_TRUE(defaultProbeProcess(1));  // another user's process: EPERM
}

TEST_F(HermesTest, ProcessEndIsReportedOnceAndEndsTheTask) {
  LogCapture logs;
  auto w = MakeDB();
  Add(*w, "s1", "user", T("x"), R(1));
  // A real child that sleeps until it is killed, so the default probe is tested along with the
  // task.
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  opts.pollInterval = std::chrono::milliseconds(1);
  auto hw = Watch("s1");
  std::atomic<int> dead{0};
  // The pid and the handler are set before Start, so the first tick of the task already has both.
  hw->SetPID(child);
  hw->SetOnProcessDead([&] { dead++; });
  // An error converts to true, so false means that Start succeeded.
  ASSERT_FALSE(hw->Start());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Nobody has called Stop yet; Wait returns because the failed liveness check ends the task by
  // itself.
  hw->Wait();
  EXPECT_EQ(dead.load(), 1);
  EXPECT_FALSE(HermesDBWatcherTestPeer::CheckAlive(*hw));  // a later check never fires it again
  EXPECT_EQ(dead.load(), 1);
  // The handler runs once, but the log line is written at each failed check: one from the task and
  // one from the direct call above.
  EXPECT_EQ(logs.Matching(fmt::format("[HermesDB][agent=agent-1] hermes pid {} gone; firing onProcessDead and "
                                      "stopping watcher",
                                      child))
                .size(),
            2u);
  // Stop must also work after the task has ended by itself, and when repeated.
  hw->Stop();
  hw->Stop();
}

TEST_F(HermesTest, NoProcessMeansNoLivenessCheck) {
  auto w = MakeDB();
  int probes = 0;
  // The probe would call any process dead, so a check that returns true with a count of zero shows
  // that it was never asked.
  opts.processAlive = [&](int) {
    ++probes;
    return false;
  };
  auto hw = Watch("");
  EXPECT_TRUE(HermesDBWatcherTestPeer::CheckAlive(*hw));
  hw->SetPID(0);
  EXPECT_TRUE(HermesDBWatcherTestPeer::CheckAlive(*hw));
  EXPECT_EQ(probes, 0);
}

TEST_F(HermesTest, NoDatabaseStartsNothing) {
  // An empty path means that no database was found. This is not an error: Start succeeds without a
  // task, and both loaders return an empty success.
  opts.locateDB = [] { return std::string(); };
  auto hw = Watch("s");
  EXPECT_EQ(hw->dbPath(), "");
  EXPECT_FALSE(hw->Start());
  hw->Wait();  // nothing was started
  hw->Stop();
  auto h = HermesStateDBHistory(opts);
  EXPECT_FALSE(h.err);
  EXPECT_THAT(h.events, IsEmpty());
  auto s = HermesStateDBLoadSession("s", opts);
  ASSERT_TRUE(s.ok());
  EXPECT_THAT(*s, IsEmpty());
}

TEST_F(HermesTest, HistoryLoaders) {
  LogCapture logs;
  auto w = MakeDB();
  // A session without messages cannot hold the newest one, so the history stays empty, with no
  // session id and no "Loaded" line.
  w->Exec("INSERT INTO sessions (id) VALUES ('empty')");
  auto h = HermesStateDBHistory(opts);
  EXPECT_FALSE(h.err);
  EXPECT_THAT(h.events, IsEmpty());
  EXPECT_EQ(h.sessionID, "");
  EXPECT_THAT(logs.Matching("[HermesDB] Loaded"), IsEmpty());

  Add(*w, "old", "user", T("o1"), R(1));
  Add(*w, "cur", "assistant", T("c2"), R(3));
  Add(*w, "cur", "user", T("c1"), R(2));
  // The newest row, at 4, has no content and gives no event, yet it still makes "cur" the session
  // to load. The log therefore counts 2 events from 3 rows.
  Add(*w, "cur", "assistant", SQLValue::Null(), R(4));
  Add(*w, "old", "user", T("o2"), R(2.5));
  h = HermesStateDBHistory(opts);
  EXPECT_FALSE(h.err);
  EXPECT_EQ(h.sessionID, "cur");
  EXPECT_THAT(Texts(h.events), ElementsAre("user:c1", "assistant:c2"));
  EXPECT_EQ(logs.Matching("[HermesDB] Loaded 2 events for session cur").size(), 1u);

  auto s = HermesStateDBLoadSession("old", opts);
  ASSERT_TRUE(s.ok());
  EXPECT_THAT(Texts(*s), ElementsAre("user:o1", "user:o2"));
  // An empty id gives an empty list and not an error.
  auto none = HermesStateDBLoadSession("", opts);
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(HermesTest, UnreadableDatabaseFailsTheSessionLoadAndLeavesPollsQuiet) {
  common::fs::WriteFileAtomic(dbPath, "this is not a database, just some bytes of text to fill a page", 0600);
  auto h = HermesStateDBHistory(opts);  // its session query failing counts as no session
  EXPECT_FALSE(h.err);
  EXPECT_EQ(h.sessionID, "");
  // Unlike the history, which reports no session, loading a named session passes the failure on,
  // so the caller can tell it from an empty session.
  auto s = HermesStateDBLoadSession("x", opts);
  EXPECT_FALSE(s.ok());
  auto hw = Watch("");
  HermesDBWatcherTestPeer::Poll(*hw);
  EXPECT_EQ(hw->sessionID(), "");
}

TEST_F(HermesTest, LocatorPrefersHomeThenUsersInNameOrder) {
  std::string homes = home.path() + "/homes";
  // Created out of name order, so that the result depends on the locator's sorting and not on the
  // order of creation.
  for (auto name : {"zed", "amy", "bob"}) std::filesystem::create_directories(homes + "/" + name + "/.hermes");
  // Existence is enough for the locator, so empty files will do. "amy" and "bob" come first by
  // name but have no database yet, so "zed" is found; once "bob" has one, it wins.
  common::fs::WriteFileAtomic(homes + "/zed/.hermes/state.db", "", 0600);
  EXPECT_EQ(findHermesStateDBIn(home.path() + "/nohome", homes), homes + "/zed/.hermes/state.db");
  common::fs::WriteFileAtomic(homes + "/bob/.hermes/state.db", "", 0600);
  EXPECT_EQ(findHermesStateDBIn("", homes), homes + "/bob/.hermes/state.db");
  common::fs::WriteFileAtomic(dbPath, "", 0600);
  EXPECT_EQ(findHermesStateDBIn(home.path(), homes), dbPath);
  EXPECT_EQ(findHermesStateDBIn(home.path() + "/nohome", home.path() + "/missing"), "");
  EXPECT_EQ(findHermesStateDB(), dbPath);  // HOME is the temporary home
}

// The reader never changes Hermes' file: same bytes and time, no journal beside it.
TEST_F(HermesTest, DatabaseIsLeftUntouched) {
  for (bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "wal" : "rollback journal");
    std::filesystem::remove(dbPath);
    {
      // The writer lives in its own block and is closed before the snapshot, so later changes to
      // the file can only come from the reader.
      auto w = MakeDB("REAL", wal);
      Add(*w, "s1", "user", T("a"), R(1));
      Add(*w, "s1", "user", T("b"), R(2));
      // Moves the rows from the WAL into the main file, so that no write-back is left to alter it
      // after the snapshot.
      if (wal) w->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    FileState before = Snapshot(dbPath);
    auto hw = Watch("");
    HermesDBWatcherTestPeer::Poll(*hw);
    hw->SetSessionID("s1");
    HermesDBWatcherTestPeer::Poll(*hw);
    EXPECT_FALSE(HermesStateDBHistory(opts).err);
    EXPECT_TRUE(HermesStateDBLoadSession("s1", opts).ok());
    EXPECT_TRUE(Snapshot(dbPath) == before);
    EXPECT_FALSE(Exists(dbPath + "-journal"));
    // Polls and loaders each close their connection when done, even while the watcher itself lives
    // on.
    EXPECT_EQ(OpenDescriptorsOf(dbPath), 0);
  }
}

// A callback that stops its own watcher: the rest of that poll is not delivered, and once the
// task has ended no descriptor of the database is open.
TEST_F(HermesTest, StopDuringPollEndsWithoutFurtherEvents) {
  {
    auto w = MakeDB();
    Add(*w, "s1", "user", T("seed"), R(1));
  }
  opts.pollInterval = std::chrono::milliseconds(1);
  // Declared before it is assigned so that the callback can refer to it. The callback holds a
  // reference and not a shared pointer, so the watcher does not keep itself alive.
  std::shared_ptr<HermesDBWatcher> hw;
  std::atomic<int> calls{0};
  hw = NewHermesDBWatcher("agent-1", "s1", [&](ConversationEvent) {
    calls++;
    // Runs on the polling task, so Stop must return without waiting for that task to end; waiting
    // here would block forever.
    hw->Stop();
  }, opts);
  HermesDBWatcherTestPeer::Poll(*hw);  // sets the mark before the new rows come
  ASSERT_FALSE(hw->Start());
  {
    // The two rows are committed separately, so a tick may see one or both. The count is 1 either
    // way, since nothing is delivered once the first callback has called Stop.
    Writer w(dbPath);
    Add(w, "s1", "user", T("m1"), R(2));
    Add(w, "s1", "user", T("m2"), R(3));
  }
  // The poll in progress may still hold its connection after Stop, so descriptors are counted only
  // once the task has ended.
  hw->Wait();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(OpenDescriptorsOf(dbPath), 0);
}

// Stop from another task while polls run: it returns, no callback follows it, and the task
// ends with nothing left open.
TEST_F(HermesTest, StopFromAnotherTaskWhilePolling) {
  auto w = MakeDB();
  Add(*w, "s1", "user", T("seed"), R(1));
  // With no pause between ticks, Stop is more likely to land in the middle of a poll.
  opts.pollInterval = std::chrono::milliseconds(0);
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  auto hw = NewHermesDBWatcher("agent-1", "s1", [&](ConversationEvent) {
    // The flag is set only after Stop has returned, so an event counted here came too late. How
    // many arrive before that is left open.
    if (stopped.load()) late++;
  }, opts);
  ASSERT_FALSE(hw->Start());
  // Timestamps run from 2 to 51, so each row lies above the seed and above the row before it.
  for (int i = 0; i < 50; ++i) Add(*w, "s1", "user", T(fmt::format("m{}", i)), R(2 + i));
  hw->Stop();
  stopped = true;
  hw->Wait();
  EXPECT_EQ(late.load(), 0);
  // Closes the test's own connection first, so that only one left behind by the watcher could be
  // counted.
  w.reset();
  EXPECT_EQ(OpenDescriptorsOf(dbPath), 0);
}

// The mark's ordering agrees with SQLite's own comparison of the same two values.
TEST(SQLValueTest, OrderAgreesWithSQLite) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Includes the hard neighbours: 9 and 9.0 are equal across types, INT64_MAX lies just below
  // 9.3e18, an empty text sorts above the numbers, and "9" comes before "9a".
  const SQLValue values[] = {SQLValue::Null(), I(-3),    I(9),      R(9.0),    R(9.5),   I(INT64_MAX),
                             R(9.3e18),       R(-1e300), T(""),     T("10"),   T("9"),   T("9a"),
                             I(1712345678),   R(1712345678.1234567), R(1712345678.1234569)};
  // Takes the 15 values in both orders and with themselves, 225 pairs in all, so an ordering that
  // is not symmetric shows up.
  for (const auto& a : values) {
    for (const auto& b : values) {
      sqlite3_stmt* st = nullptr;
      // Bound parameters have no column affinity, so SQLite compares the values as they are and
      // does not turn the text "9" into a number.
      ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT ?1 < ?2, ?1 = ?2, ?1 IS NULL OR ?2 IS NULL", -1, &st, nullptr),
                SQLITE_OK);
      for (int i = 1; i <= 2; ++i) {
        const SQLValue& v = i == 1 ? a : b;
        switch (v.type) {
          case SQLValue::Type::Null: sqlite3_bind_null(st, i); break;
          case SQLValue::Type::Integer: sqlite3_bind_int64(st, i, v.i); break;
          case SQLValue::Type::Real: sqlite3_bind_double(st, i, v.r); break;
          default: sqlite3_bind_text(st, i, v.s.data(), (int)v.s.size(), SQLITE_TRANSIENT); break;
        }
      }
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      // In SQL a comparison with NULL gives NULL, which would read here as 0 and look like "not
      // less, not equal". The third column tells the two apart.
      bool anyNull = sqlite3_column_int(st, 2) != 0;
      if (!anyNull) {
        int c = a.CompareTo(b);
        EXPECT_EQ(c < 0, sqlite3_column_int(st, 0) != 0);
        EXPECT_EQ(c == 0, sqlite3_column_int(st, 1) != 0);
      } else {
        // SQLite gives no order for NULL, so only one rule is checked: NULL equals NULL and
        // nothing else.
        EXPECT_EQ(a.CompareTo(b) == 0, a.IsNull() && b.IsNull());
      }
      // Each pair prepares its own statement, and sqlite3_close refuses to close the database
      // while one is still open.
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(db);
}

}  // namespace
}  // namespace korvid::watcher
