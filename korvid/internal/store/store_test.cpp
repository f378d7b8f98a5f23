/*
 * Checks the SQLite-backed agent and conversation store by running its public calls on real
 * database files, one temporary folder per test. Most tests open a store, write through it, then
 * read back either through the same store or through the sqlite3 command-line tool, which shows
 * what is really in the file. The tool also plants old schemas, damaged rows and triggers that the
 * store's own calls would not produce. A second in-process connection stands in for a competing
 * writer, and injected options replace the clock, the lock timeout, the checkpoint size and the
 * file-check interval. Expected error texts are mostly compared whole, so a reworded message fails
 * here.
 */
#include "korvid/internal/store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/exec.h"
#include "common/json.h"
#include "common/log_capture.h"
#include "common/timefmt.h"
#include "common/wait_testing.h"
#include "korvid/internal/store/agent_not_found.h"
#include "korvid/internal/store/store_testing.h"

namespace korvid::store {
namespace {

using namespace std::chrono_literals;
using common::json::Object;
using testing::TempDir;

// Gives the smallest event document the tests need. The exact stored JSON is compared in
// SaveValidatesAndReplacesWhole, so a field added here changes that expectation too.
Object ev(std::string text) {
  Object o;
  o["role"] = "assistant";
  o["text"] = text;
  o["raw"] = false;
  return o;
}

// Uses EXPECT rather than ASSERT because the fatal form can't be used in a function that returns a
// value. A failed open therefore comes back as null, and callers check the pointer before they use
// it.
std::shared_ptr<Store> mustOpen(const std::string& path, const Options& opts = {}) {
  auto s = Open(path, opts);
  EXPECT_TRUE(s.ok()) << testing::Msg(s.error());
  return s.ok() ? *s : nullptr;
}

// Keeps the rows' order, so comparing the result with a list checks the order of a page as well as
// its contents.
std::vector<uint64_t> seqs(const std::vector<ConversationEventRecord>& rows) {
  std::vector<uint64_t> out;
  for (const auto& r : rows) out.push_back(r.Seq);
  return out;
}

// Runs the SQL in a separate process with its own connection, so an open store sees it as a change
// made from outside. A failed ASSERT leaves only this helper; the calling test goes on.
void sqliteTool(const std::string& db, const std::string& sql) {
  auto r = common::exec::Run({"sqlite3", db, sql});
  ASSERT_FALSE(r.error) << testing::Msg(r.error) << " " << r.output.err;
}

// Returns the tool's raw output, which ends each row with a newline; that is why the expected
// strings end in "\n".
std::string sqliteQuery(const std::string& db, const std::string& sql) {
  auto r = common::exec::Run({"sqlite3", db, sql});
  EXPECT_FALSE(r.error) << testing::Msg(r.error) << " " << r.output.err;
  return r.output.out;
}

// The inner block drops the only pointer to the first store, so the second one can know of the
// agent only from the file.
TEST(StoreOpen, CreatesWalDatabaseAndReopens) {
  TempDir dir;
  std::string path = dir.file("agents.db");
  {
    auto s = mustOpen(path);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->SaveAgent("a1", "n", "claude", "/w", "", 7));
  }
  // WAL is recorded in the database file itself, so another process sees the mode the store chose
  // without setting it.
  EXPECT_EQ(sqliteQuery(path, "PRAGMA journal_mode"), "wal\n");
  auto again = mustOpen(path);
  ASSERT_TRUE(again);
  auto agents = again->ListAgents();
  ASSERT_FALSE(agents.err);
  ASSERT_EQ(agents.rows.size(), 1u);
  EXPECT_EQ(agents.rows[0].PID, 7);
}

// Both failures surface as "migrate: <path>: <cause>", whether the folder is missing or the file
// isn't a database.
TEST(StoreOpen, FailuresNameTheStep) {
  TempDir dir;
  std::string garbage = dir.file("garbage.db");
  // The temporary stream closes at the end of this statement, so all 4096 bytes are on disk before
  // Open reads them. They lack the SQLite header, which gives the "not a database" error.
  std::ofstream(garbage) << std::string(4096, 'x');
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir.file("missing/dir/agents.db"),
       "migrate: " + dir.file("missing/dir/agents.db") + ": unable to open database file: no such file or directory"},
      {garbage, "migrate: " + garbage + ": file is not a database"},
  };
  for (const auto& c : cases) {
    auto s = Open(c.path);
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

TEST(StoreOpen, NewDatabaseAndItsJournalFilesArePrivateInAnOpenFolder) {
  TempDir dir;
  // A world-writable folder with a umask of 022 gives a file asked for as 0666 the mode 0644.
  // Finding 0600 below therefore means the store narrowed the mode itself and didn't inherit it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  mode_t old = umask(022);
  std::string path = dir.file("agents.db");
  auto s = mustOpen(path);
  // The umask belongs to the whole process, so it is put back before the ASSERT that could leave
  // the test early; later tests would otherwise run under the changed mask.
  umask(old);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->SaveAgent("a1", "n", "claude", "/w", "", 7));
  // The store is still open here. SQLite normally removes the -wal and -shm files when the last
  // connection closes, so the check has to come before that.
  for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
    struct stat st{};
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    // The mask drops the file-type bits of st_mode and leaves only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

TEST(StoreOpen, UpgradesOldSchemaAndKeepsRows) {
  TempDir dir;
  std::string path = dir.file("agents.db");
  // The layout of files written before the pid and session_id columns existed.
  sqliteTool(path,
             "CREATE TABLE agents (id TEXT PRIMARY KEY, name TEXT NOT NULL, provider TEXT NOT NULL, "
             "work_dir TEXT NOT NULL, resume_session_id TEXT NOT NULL DEFAULT '');"
             "CREATE TABLE conversation_events (agent_id TEXT NOT NULL, seq INTEGER NOT NULL, "
             "data_json TEXT NOT NULL, created_at TEXT NOT NULL, PRIMARY KEY (agent_id, seq));"
             "INSERT INTO agents VALUES ('old', 'Old one', 'codex', '/src', 'sess-1');"
             "INSERT INTO conversation_events VALUES ('old', 1, '{\"role\":\"user\",\"text\":\"hi\"}', "
             "'2024-05-01T10:00:00Z');");
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  auto agents = s->ListAgents();
  ASSERT_FALSE(agents.err);
  ASSERT_EQ(agents.rows.size(), 1u);
  EXPECT_EQ(agents.rows[0].Name, "Old one");
  EXPECT_EQ(agents.rows[0].ResumeSessionID, "sess-1");
  // The planted row had no such columns, so it takes their defaults: 0 for the pid and an empty
  // permission mode.
  EXPECT_EQ(agents.rows[0].PID, 0);
  EXPECT_EQ(agents.rows[0].PermissionMode, "");
  // Writing to both added columns shows that they exist in the table and aren't merely filled in
  // when a row is read.
  EXPECT_FALSE(s->UpdateAgentPID("old", 42));
  EXPECT_FALSE(s->UpdateAgentPermissionMode("old", "default"));
  EXPECT_EQ(s->ListAgents().rows.at(0).PermissionMode, "default");

  auto rows = s->ListConversationEventsSince("old", 0, 0);
  ASSERT_FALSE(rows.err);
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0].Text, "hi");
  EXPECT_EQ(rows.rows[0].CreatedAt, "2024-05-01T10:00:00Z");

  // The old row has no session; it counts as another session when pruning.
  ASSERT_FALSE(s->SaveConversationEventWithSession("old", "s2", 2, ev("new")));
  ASSERT_FALSE(s->ClearConversationEventsBefore("old", "s2"));
  EXPECT_EQ(seqs(s->ListConversationEventsSince("old", 0, 0).rows), std::vector<uint64_t>{2});
  // The store is closed first so that the next open meets a file already upgraded; migrating must
  // be harmless when there is nothing left to do.
  s.reset();
  EXPECT_TRUE(mustOpen(path));
}

// Each update runs once on a stored agent and once on an unknown id. Renaming an unknown agent
// succeeds silently, while the other three report it, the provider update without the id in its
// text.
TEST(StoreAgents, UpdatesAndTheirNotFoundErrors) {
  TempDir dir;
  auto s = mustOpen(dir.file("agents.db"));
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->SaveAgent("a1", "first", "claude", "/w", "r1", 10));

  struct Case {
    std::string name;
    // Takes the id as an argument so that one entry serves both the known and the unknown agent.
    std::function<common::Error(const std::string&)> op;
    std::string wantMissing;  // empty: succeeds for an unknown id
  } cases[] = {
      {"name", [&](const std::string& id) { return s->UpdateAgentName(id, "renamed"); }, ""},
      {"resume", [&](const std::string& id) { return s->UpdateResumeSessionID(id, "r2"); }, "agent nope not found"},
      {"pid", [&](const std::string& id) { return s->UpdateAgentPID(id, 11); }, "agent nope not found"},
      {"provider", [&](const std::string& id) { return s->UpdateAgentProvider(id, "codex"); }, "agent not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.op("a1"));
    common::Error e = c.op("nope");
    // Msg gives an empty string for no error, so this one comparison covers both the silent case
    // and the failing ones.
    EXPECT_EQ(testing::Msg(e), c.wantMissing);
    // The two different wordings must both match ErrAgentNotFound, so callers can test for the
    // kind of error and needn't read its text.
    EXPECT_EQ(e.Is(ErrAgentNotFound), !c.wantMissing.empty());
  }
  // The same value again still matches the row.
  EXPECT_FALSE(s->UpdateResumeSessionID("a1", "r2"));

  auto agents = s->ListAgents();
  ASSERT_EQ(agents.rows.size(), 1u);
  const AgentRecord& a = agents.rows[0];
  // These values were written by the "a1" half of each table entry. The work dir, which no entry
  // touches, must still be the one first saved.
  EXPECT_EQ(a.Name, "renamed");
  EXPECT_EQ(a.Provider, "codex");
  EXPECT_EQ(a.WorkDir, "/w");
  EXPECT_EQ(a.ResumeSessionID, "r2");
  EXPECT_EQ(a.PID, 11);
}

// Uses ListAgents as the reference for the single-row lookup: for every id tried, both must give
// the same resume session.
TEST(StoreAgents, ResumeSessionOfOneRowMatchesTheFullListing) {
  TempDir dir;
  std::string path = dir.file("agents.db");
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->SaveAgent("a1", "n", "claude", "/w", "r1", 0));
  ASSERT_FALSE(s->SaveAgent("a2", "n", "codex", "/w", "", 0));
  // As an id this text is harmless only while it is bound as a value. Pasted into the query it
  // would make the condition true for every row.
  ASSERT_FALSE(s->SaveAgent("x' OR '1'='1", "n", "codex", "/w", "quoted", 0));
  // Gives an empty string for an id that isn't listed, the same answer as for an agent whose
  // resume session is empty.
  auto listed = [&](const std::string& id) {
    for (const auto& r : s->ListAgents().rows) {
      if (r.ID == id) return r.ResumeSessionID;
    }
    return std::string();
  };
  // "a2" has a row with an empty session, while "missing" and the empty id have no row. All three
  // must succeed with an empty string, so a caller can't tell them apart by this call.
  for (std::string id : {"a1", "a2", "x' OR '1'='1", "missing", ""}) {
    SCOPED_TRACE(id);
    auto got = s->AgentResumeSessionID(id);
    ASSERT_TRUE(got.ok()) << testing::Msg(got.error());
    EXPECT_EQ(*got, listed(id));
  }
  // A fixed value anchors the loop above, which would also pass if the lookup and the listing both
  // returned nothing.
  EXPECT_EQ(s->AgentResumeSessionID("a1").value_or(""), "r1");

  // Dropping the table from outside makes the query itself fail. That must come back as an error
  // and not as the empty string that means "no session".
  sqliteTool(path, "DROP TABLE agents");
  auto broken = s->AgentResumeSessionID("a1");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(testing::Msg(broken.error()).find("no such table"), std::string::npos) << testing::Msg(broken.error());
}

// Deleting an agent removes its row but not its events. An agent saved later under the same id
// therefore finds the old history again.
TEST(StoreAgents, DeleteKeepsEventsForALaterSave) {
  TempDir dir;
  auto s = mustOpen(dir.file("agents.db"));
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->SaveAgent("a1", "n", "claude", "/w", "", 0));
  ASSERT_FALSE(s->SaveConversationEventWithSession("a1", "", 1, ev("kept")));
  EXPECT_FALSE(s->DeleteAgent("a1"));
  // The second delete matches no row and says so; deleting is not silently repeatable.
  common::Error again = s->DeleteAgent("a1");
  EXPECT_EQ(testing::Msg(again), "agent a1 not found");
  EXPECT_TRUE(s->ListAgents().rows.empty());
  ASSERT_FALSE(s->SaveAgent("a1", "n", "claude", "/w", "", 0));
  EXPECT_EQ(seqs(s->ListConversationEventsSince("a1", 0, 0).rows), std::vector<uint64_t>{1});
}

TEST(StoreAgents, ValuesAreBoundNotSpliced) {
  TempDir dir;
  auto s = mustOpen(dir.file("agents.db"));
  ASSERT_TRUE(s);
  // If this id were pasted into an INSERT, its quote and bracket would end the statement early and
  // the DROP would follow.
  std::string evil = "x'); DROP TABLE agents; --";
  ASSERT_FALSE(s->SaveAgent(evil, "n'\"", "claude", "/w", "", 0));
  ASSERT_FALSE(s->SaveConversationEventWithSession(evil, "s' OR '1'='1", 1, ev("t")));
  auto agents = s->ListAgents();
  // One row with its id and name intact shows that the table survived and that quotes come back
  // unchanged, neither stripped nor doubled.
  ASSERT_EQ(agents.rows.size(), 1u);
  EXPECT_EQ(agents.rows[0].ID, evil);
  EXPECT_EQ(agents.rows[0].Name, "n'\"");
  EXPECT_EQ(seqs(s->ListConversationEventsSince(evil, 0, 0).rows), std::vector<uint64_t>{1});
}

// Rows no client could have made (a planted or damaged file) stand for no agent: an agent ""
// could be sent to but never removed, a huge name would reach every client. They stay in the
// file.
TEST(StoreAgents, RowsBreakingTheStoreRulesAreSkippedAndKept) {
  TempDir dir;
  std::string path = dir.file("agents.db");
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  // The name is exactly kMaxNameBytes long and must be accepted, so the limit is inclusive; the
  // planted provider of 4097 bytes is one over it.
  ASSERT_FALSE(s->SaveAgent("good", std::string(kMaxNameBytes, 'n'), "claude", "/w", "", 0));
  // SQLite allows NULL in a PRIMARY KEY column that isn't INTEGER, which is how the first row gets
  // in. The other rows break the rules with an empty id, an id containing a path, an overlong name
  // and an overlong provider.
  sqliteTool(path,
             "INSERT INTO agents (id, name, provider, work_dir) VALUES (NULL, 'nullid', 'claude', '/w');"
             "INSERT INTO agents (id, name, provider, work_dir) VALUES ('', 'empty', 'claude', '/w');"
             "INSERT INTO agents (id, name, provider, work_dir) VALUES ('../up', 'dots', 'claude', '/w');"
             "INSERT INTO agents (id, name, provider, work_dir) VALUES ('bigname', printf('%.*c', 1000000, 'x'), "
             "'claude', '/w');"
             "INSERT INTO agents (id, name, provider, work_dir) VALUES ('bigprov', 'p', printf('%.*c', 4097, 'x'), "
             "'/w');");
  // Capturing starts just before the listing, so the lines counted below come from it and not from
  // opening or saving.
  common::LogCapture log;
  auto agents = s->ListAgents();
  ASSERT_FALSE(agents.err) << testing::Msg(agents.err);
  ASSERT_EQ(agents.rows.size(), 1u);
  EXPECT_EQ(agents.rows[0].ID, "good");
  // Five planted rows give five lines, one each; together with the good row they make the six
  // still counted in the file below.
  EXPECT_EQ(log.Count("[Store] skipping agent row"), 5u);
  EXPECT_TRUE(log.Contains("skipping agent row with NULL id: id is NULL"));
  EXPECT_TRUE(log.Contains("skipping agent row \"bigname\": name is longer than 4096 bytes"));
  // The planted name is a million bytes long. Bounding the line length shows that rejected values
  // aren't copied whole into the log.
  for (const std::string& line : log.lines()) EXPECT_LT(line.size(), 400u);
  EXPECT_EQ(sqliteQuery(path, "SELECT count(*) FROM agents"), "6\n");
}

TEST(StoreEvents, SaveValidatesAndReplacesWhole) {
  TempDir dir;
  std::string path = dir.file("agents.db");
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  // An empty agent id is refused with a plain message, without the "save conversation event"
  // context that database failures carry.
  common::Error e = s->SaveConversationEventWithSession("", "", 1, ev("x"));
  EXPECT_EQ(testing::Msg(e), "agent id is required");

  Object first = ev("first");
  // The extra keys are added out of alphabetical order and with characters that need escaping, so
  // the stored text checked at the end shows both the sorting and the escapes.
  first["zeta"] = 1;
  first["alpha"] = "<&>";
  ASSERT_FALSE(s->SaveConversationEventWithSession("a", "s1", 5, first));
  // A new event under a number the store holds is refused and changes nothing; a new version
  // of the event replaces its row.
  common::Error reused = s->SaveConversationEventWithSession("a", "s2", 5, ev("other"));
  EXPECT_EQ(testing::Msg(reused),
            "save conversation event agent=a seq=5: UNIQUE constraint failed: conversation_events.agent_id, "
            "conversation_events.seq");
  // The refused save carried other text; reading "first" shows that the stored row wasn't touched.
  EXPECT_EQ(s->ListConversationEventsSince("a", 0, 0).rows.at(0).Text, "first");
  // The final true asks for a replacement. Without it the same number fails, as the call before
  // this one did.
  ASSERT_FALSE(s->SaveConversationEventWithSession("a", "s2", 5, ev("second"), true));
  auto rows = s->ListConversationEventsSince("a", 0, 0);
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0].Text, "second");
  // The session changed from s1 to s2 along with the text, so the replacement covers the whole row
  // and not just its JSON.
  EXPECT_EQ(sqliteQuery(path, "SELECT session_id FROM conversation_events"), "s2\n");

  // Stored text: compact, sorted keys, < > & escaped.
  ASSERT_FALSE(s->SaveConversationEventWithSession("a", "s2", 6, first));
  EXPECT_EQ(sqliteQuery(path, "SELECT data_json FROM conversation_events WHERE seq=6"),
            "{\"alpha\":\"\\u003c\\u0026\\u003e\",\"raw\":false,\"role\":\"assistant\",\"text\":\"first\","
            "\"zeta\":1}\n");
}

TEST(StoreEvents, CreatedAtIsUtcNanosWithoutTrailingZeros) {
  TempDir dir;
  std::string path = dir.file("agents.db");
  // 1714557601 seconds after the epoch is 2024-05-01T10:00:01Z. The three instants have no
  // fraction, a fraction that shortens to ".5", and one that needs all nine digits.
  std::vector<common::SysTime> times = {
      common::SysTime{} + 1714557601s,
      common::SysTime{} + 1714557601s + 500ms,
      common::SysTime{} + 1714557601s + 123456789ns,
  };
  size_t next = 0;
  Options opts;
  // Each call hands out the next instant, so the expected output holds only if the store reads the
  // clock once per save and not while opening. One read too many would run past the end of the
  // vector.
  opts.now = [&] { return times[next++]; };
  auto s = mustOpen(path, opts);
  ASSERT_TRUE(s);
  // The numbers follow the clock, so event i gets times[i-1] and ORDER BY seq lists the stamps in
  // the order given.
  for (uint64_t i = 1; i <= times.size(); ++i) ASSERT_FALSE(s->SaveConversationEventWithSession("a", "", i, ev("t")));
  EXPECT_EQ(sqliteQuery(path, "SELECT created_at FROM conversation_events ORDER BY seq"),
            "2024-05-01T10:00:01Z\n2024-05-01T10:00:01.5Z\n2024-05-01T10:00:01.123456789Z\n");
}

TEST(StoreEvents, LatestAndLastTimeFollowTheInstantNotTheText) {
  TempDir dir;
  // Written in this order; as text "…01Z" sorts after both fractions.
  const common::SysTime base = common::SysTime{} + 1714557601s;
  // The last two differ by one nanosecond and would be written "01.5Z" and "01.500000001Z". As
  // text the earlier one sorts last, because 'Z' comes after '0'.
  std::vector<common::SysTime> times = {base, base + 250ms, base + 500ms, base + 500ms + 1ns};
  size_t next = 0;
  Options opts;
  // The lambda holds the vector by reference, so an instant appended later in the test is what the
  // next save gets.
  opts.now = [&] { return times[next++]; };
  auto s = mustOpen(dir.file("agents.db"), opts);
  ASSERT_TRUE(s);
  // Numbers run against the write order so that seq order cannot pass for time order.
  std::vector<uint64_t> writeOrder = {40, 30, 20, 10};
  for (uint64_t seq : writeOrder) ASSERT_FALSE(s->SaveConversationEventWithSession("a", "", seq, ev("t")));

  // The limit is above the four rows stored, so all come back, oldest first: 40 was written first
  // and 10 last.
  auto all = s->ListConversationEventsLatest("a", 10);
  ASSERT_FALSE(all.err);
  EXPECT_EQ(seqs(all.rows), writeOrder);
  // A limit picks the newest rows but still returns them oldest first. Of 40, 30, 20, 10 in time
  // order, the newest two are 20 and 10, in that order.
  EXPECT_EQ(seqs(s->ListConversationEventsLatest("a", 2).rows), (std::vector<uint64_t>{20, 10}));
  EXPECT_EQ(seqs(s->ListConversationEventsLatest("a", 1).rows), std::vector<uint64_t>{10});

  auto last = s->LastConversationEventTime("a");
  ASSERT_TRUE(last.ok()) << testing::Msg(last.error());
  // Equality down to the nanosecond shows that storing and parsing the time loses nothing.
  EXPECT_EQ(*last, times.back());

  // Rewriting a row moves it to the newest place.
  times.push_back(base + 2s);
  ASSERT_FALSE(s->SaveConversationEventWithSession("a", "", 40, ev("again"), true));
  // Event 40 was the oldest; its new stamp of base + 2s puts it after event 10, though its number
  // hasn't changed.
  EXPECT_EQ(seqs(s->ListConversationEventsLatest("a", 1).rows), std::vector<uint64_t>{40});
}

TEST(StoreEvents, PagesAndTheirLimits) {
  TempDir dir;
  auto s = mustOpen(dir.file("agents.db"));
  ASSERT_TRUE(s);
  // 5100 rows are 100 more than the largest page expected below, so the cap shows as a shorter
  // result and not as the end of the data.
  for (uint64_t i = 1; i <= 5100; ++i) ASSERT_FALSE(s->SaveConversationEventWithSession("a", "", i, ev("t")));
  // Another agent holds a higher number, so a query that forgot to filter by agent would report
  // 9999 as the last one.
  ASSERT_FALSE(s->SaveConversationEventWithSession("other", "", 9999, ev("t")));

  // A limit of 0 gives a page of 5000 rows, counted from the lowest number up. A caller that wants
  // more must ask again from the last number it got.
  auto since = s->ListConversationEventsSince("a", 0, 0);
  ASSERT_EQ(since.rows.size(), 5000u);
  EXPECT_EQ(since.rows.front().Seq, 1u);
  EXPECT_EQ(since.rows.back().Seq, 5000u);
  // The start is exclusive, so 5098 itself isn't returned, and a negative limit works as the
  // default one.
  EXPECT_EQ(seqs(s->ListConversationEventsSince("a", 5098, -1).rows), (std::vector<uint64_t>{5099, 5100}));
  EXPECT_TRUE(s->ListConversationEventsSince("a", 5100, 10).rows.empty());

  // The upper bound is exclusive too. The ten rows nearest below 300 are chosen, not the ten
  // lowest, and they come in rising order: 290 to 299.
  auto before = s->ListConversationEventsBefore("a", 300, 10);
  EXPECT_EQ(seqs(before.rows), (std::vector<uint64_t>{290, 291, 292, 293, 294, 295, 296, 297, 298, 299}));
  EXPECT_TRUE(s->ListConversationEventsBefore("a", 1, 10).rows.empty());
  // Here a limit of 0 means 200 rows, not 5000: the 200 below 1000 are 800 to 999.
  auto before0 = s->ListConversationEventsBefore("a", 1000, 0);
  ASSERT_EQ(before0.rows.size(), 200u);
  EXPECT_EQ(before0.rows.front().Seq, 800u);
  EXPECT_EQ(before0.rows.back().Seq, 999u);

  // The latest page also defaults to 200 rows, and its newest event comes last.
  auto latest0 = s->ListConversationEventsLatest("a", 0);
  ASSERT_EQ(latest0.rows.size(), 200u);
  EXPECT_EQ(latest0.rows.back().Seq, 5100u);

  auto last = s->LastConversationSeq("a");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, 5100u);
}

// An agent without events is not an error: its last number is 0, its last time is the clock's
// epoch, and its page is empty.
TEST(StoreEvents, NoRowsGiveZeroes) {
  TempDir dir;
  auto s = mustOpen(dir.file("agents.db"));
  ASSERT_TRUE(s);
  auto seq = s->LastConversationSeq("ghost");
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(*seq, 0u);
  auto t = s->LastConversationEventTime("ghost");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, common::SysTime{});
  EXPECT_TRUE(s->ListConversationEventsLatest("ghost", 5).rows.empty());
}

TEST(StoreEvents, ClearAndPruneBySession) {
  TempDir dir;
  auto s = mustOpen(dir.file("agents.db"));
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->SaveConversationEventWithSession("a", "s1", 1, ev("t")));
  ASSERT_FALSE(s->SaveConversationEventWithSession("a", "", 2, ev("t")));
  ASSERT_FALSE(s->SaveConversationEventWithSession("a", "s2", 3, ev("t")));
  // Agent b shares both the session name and the number of a row of agent a, so a clear that
  // ignored the agent would remove it.
  ASSERT_FALSE(s->SaveConversationEventWithSession("b", "s1", 1, ev("t")));

  // An empty session leaves everything in place. Taken literally as "every other session" it would
  // have removed events 1 and 3.
  ASSERT_FALSE(s->ClearConversationEventsBefore("a", ""));
  EXPECT_EQ(seqs(s->ListConversationEventsSince("a", 0, 0).rows), (std::vector<uint64_t>{1, 2, 3}));
  // What goes is decided by the session and not by the number: every row of the agent outside s2
  // is removed, including event 2, which has no session.
  ASSERT_FALSE(s->ClearConversationEventsBefore("a", "s2"));
  EXPECT_EQ(seqs(s->ListConversationEventsSince("a", 0, 0).rows), std::vector<uint64_t>{3});
  EXPECT_EQ(s->ListConversationEventsSince("b", 0, 0).rows.size(), 1u);

  ASSERT_FALSE(s->ClearConversationEvents("a"));
  EXPECT_TRUE(s->ListConversationEventsSince("a", 0, 0).rows.empty());
  EXPECT_EQ(s->ListConversationEventsSince("b", 0, 0).rows.size(), 1u);
}

TEST(StoreEvents, BatchReplacesAllOrNothing) {
  TempDir dir;
  std::string path = dir.file("agents.db");
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->SaveConversationEventWithSession("a", "old", 1, ev("old")));
  ASSERT_FALSE(s->SaveConversationEventWithSession("b", "old", 1, ev("other agent")));
  // Batch entries point to these documents, so they have to live until the call returns.
  Object one = ev("one"), two = ev("two"), boom = ev("boom");

  // A row the database refuses half way: the old rows stay and none of the new ones.
  sqliteTool(path,
             "CREATE TRIGGER refuse BEFORE INSERT ON conversation_events "
             "WHEN NEW.data_json LIKE '%boom%' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The first entry is acceptable and the second trips the trigger, so by then the batch has work
  // to undo. The message counts the whole batch and doesn't name the row that was refused.
  common::Error e = s->SaveConversationEventsBatch("a", "new", {{1, &one, false}, {2, &boom, false}}, true);
  EXPECT_EQ(testing::Msg(e), "save 2 conversation events agent=a: refused");
  auto rows = s->ListConversationEventsSince("a", 0, 0).rows;
  ASSERT_EQ(rows.size(), 1u);
  // The stored event has the same number as the accepted entry. Its old text shows that the
  // removal and the first insert were both undone.
  EXPECT_EQ(rows[0].Text, "old");

  // The trigger is still there but neither document contains "boom". Number 1 is taken by the old
  // row, so the batch can succeed only if the agent's rows are cleared before the new ones go in.
  ASSERT_FALSE(s->SaveConversationEventsBatch("a", "new", {{1, &one, false}, {2, &two, false}}, true));
  rows = s->ListConversationEventsSince("a", 0, 0).rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Text, "one");
  EXPECT_EQ(rows[1].Text, "two");
  // DISTINCT reduces the agent's rows to one line only if none from the "old" session is left.
  EXPECT_EQ(sqliteQuery(path, "SELECT DISTINCT session_id FROM conversation_events WHERE agent_id='a'"), "new\n");
  // Replacing covers one agent's history; agent b keeps its event.
  EXPECT_EQ(s->ListConversationEventsSince("b", 0, 0).rows.size(), 1u);

  // Without replace the rows join what is stored.
  Object three = ev("three");
  ASSERT_FALSE(s->SaveConversationEventsBatch("a", "new", {{3, &three, false}}, false));
  EXPECT_EQ(seqs(s->ListConversationEventsSince("a", 0, 0).rows), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(StoreEvents, RecordsTakeOnlyTheirFieldsFromTheDocument) {
  TempDir dir;
  std::string path = dir.file("agents.db");
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  // The rows are planted with the tool because the store's save call takes an object, while these
  // hold an array, fields of the wrong type and text that isn't JSON.
  sqliteTool(path,
             "INSERT INTO conversation_events (agent_id, seq, data_json, created_at) VALUES "
             "('a', 1, '{\"role\":\"user\",\"text\":\"q\",\"raw\":true,\"kind\":\"ask_user_question\","
             "\"askUserQuestion\":{\"x\":1},\"permissionRequest\":null,\"toolName\":\"Bash\",\"msg_id\":\"m\"}', "
             "'2024-01-01T00:00:00Z'),"
             "('a', 2, '[1,2]', '2024-01-01T00:00:01Z'),"
             "('a', 3, '{\"role\":7,\"text\":null,\"raw\":\"yes\",\"kind\":[]}', '2024-01-01T00:00:02Z'),"
             "('a', 4, 'not json', '2024-01-01T00:00:03Z');");
  auto rows = s->ListConversationEventsSince("a", 0, 0);
  ASSERT_FALSE(rows.err);
  ASSERT_EQ(rows.rows.size(), 4u);
  const auto& r1 = rows.rows[0];
  EXPECT_EQ(r1.AgentID, "a");
  EXPECT_EQ(r1.Role, "user");
  EXPECT_EQ(r1.Text, "q");
  EXPECT_TRUE(r1.Raw);
  EXPECT_EQ(r1.Kind, "ask_user_question");
  ASSERT_TRUE(r1.Payload.has_value());
  // The payload keeps askUserQuestion and permissionRequest, the latter even when null, and leaves
  // out toolName and msg_id. A present null thus differs from a missing key.
  EXPECT_EQ(common::json::Marshal(*r1.Payload), "{\"askUserQuestion\":{\"x\":1},\"permissionRequest\":null}");
  // Readable rows with an unusable document don't fail the page. Each falls back to empty strings,
  // false and no payload, and still takes its place among the four.
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& r = rows.rows[i];
    EXPECT_EQ(r.Role, "");
    EXPECT_EQ(r.Text, "");
    EXPECT_FALSE(r.Raw);
    EXPECT_EQ(r.Kind, "");
    EXPECT_FALSE(r.Payload.has_value());
  }
}

TEST(StoreEvents, UndecodableRowFailsTheWholePage) {
  TempDir dir;
  std::string path = dir.file("agents.db");
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->SaveConversationEventWithSession("a", "", 1, ev("t")));
  ASSERT_FALSE(s->SaveConversationEventWithSession("a", "", 2, ev("t")));
  // A negative number can't be held in the unsigned Seq field, which makes these rows impossible
  // to decode.
  sqliteTool(path,
             "INSERT INTO conversation_events (agent_id, seq, data_json, created_at) VALUES "
             "('a', -1, '{}', '2000-01-01T00:00:00Z'), ('neg', -5, '{}', '2000-01-01T00:00:00Z')");
  // "Before 10" reaches down to -1, so the page contains the bad row. The call gives an error and
  // no rows, even though events 1 and 2 are sound.
  auto before = s->ListConversationEventsBefore("a", 10, 10);
  EXPECT_TRUE(before.err);
  EXPECT_TRUE(before.rows.empty());
  auto latest = s->ListConversationEventsLatest("a", 10);
  EXPECT_TRUE(latest.err);
  EXPECT_TRUE(latest.rows.empty());
  // Reading from 0 asks only for higher numbers, so the row numbered -1 is never met and both good
  // events come back.
  EXPECT_EQ(s->ListConversationEventsSince("a", 0, 0).rows.size(), 2u);
  auto neg = s->LastConversationSeq("neg");
  ASSERT_TRUE(neg.ok());
  // The highest number stored for this agent is -5. The answer is 0, not the huge value that -5
  // would become as an unsigned number.
  EXPECT_EQ(*neg, 0u);
}

TEST(StoreEvents, UnparsableCreatedAtFailsLastTime) {
  TempDir dir;
  std::string path = dir.file("agents.db");
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  sqliteTool(path,
             "INSERT INTO conversation_events (agent_id, seq, data_json, created_at) VALUES ('a', 1, '{}', "
             "'yesterday')");
  auto t = s->LastConversationEventTime("a");
  ASSERT_FALSE(t.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // parser's own wording after it is left open.
  EXPECT_EQ(t.error().Message().rfind("parse created_at: ", 0), 0u) << testing::Msg(t.error());
}

TEST(StoreEvents, ReadOnlyDatabaseFailsWritesWithContext) {
  TempDir dir;
  std::string path = dir.file("agents.db");
  { ASSERT_TRUE(mustOpen(path)); }
  // The file must exist with its schema before it is locked down, which is why a store was opened
  // and dropped above. The test is skipped where read-only can't be arranged.
  if (!dir.MakeReadOnly(path)) GTEST_SKIP() << "cannot make the file read-only here";
  // Opening a read-only file that is already up to date succeeds; the failure comes only with the
  // first write and carries that call's context.
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  common::Error e = s->SaveConversationEventWithSession("a", "s", 3, ev("t"));
  EXPECT_EQ(testing::Msg(e), "save conversation event agent=a seq=3: attempt to write a readonly database");
  e = s->SaveAgent("a", "n", "p", "/w", "", 0);
  EXPECT_EQ(testing::Msg(e), "save agent a: attempt to write a readonly database");
}

// Holds an exclusive transaction on `path` from another connection until `release`.
class LockHolder {
 public:
  // In WAL mode BEGIN EXCLUSIVE takes the write lock but lets readers go on, so the store's writes
  // are blocked while its reads still answer. EXPECT is used because a constructor can't return
  // early from an ASSERT.
  explicit LockHolder(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Commits on a separate thread, so the test thread can meanwhile be blocked inside a store call.
  // Call it at most once per holder: assigning to a thread that is still joinable ends the
  // program.
  void ReleaseAfter(std::chrono::milliseconds d) {
    th_ = std::thread([this, d] {
      std::this_thread::sleep_for(d);
      sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    });
  }
  // Joining first keeps the connection open until the delayed COMMIT has run. If no release was
  // asked for, closing the connection rolls its transaction back and frees the lock.
  ~LockHolder() {
    if (th_.joinable()) th_.join();
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
  // Stays empty unless ReleaseAfter is called, hence the joinable test in the destructor.
  std::thread th_;
};

TEST(StoreBusy, WriteWaitsForAnotherConnection) {
  TempDir dir;
  std::string path = dir.file("agents.db");
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  LockHolder holder(path);
  // No timeout is set in the options here, so the store's default wait has to be longer than these
  // two seconds for the write to succeed.
  holder.ReleaseAfter(2s);
  EXPECT_FALSE(s->SaveConversationEventWithSession("a", "", 1, ev("t")));
}

TEST(StoreBusy, WriteFailsWhenTheLockOutlastsTheTimeout) {
  TempDir dir;
  std::string path = dir.file("agents.db");
  Options opts;
  // Short enough to keep the test quick; the lock is held far longer than this.
  opts.busyTimeout = 200ms;
  auto s = mustOpen(path, opts);
  ASSERT_TRUE(s);
  {
    LockHolder holder(path);  // held for the whole block: no release time a slow machine could reach
    common::Error e = s->SaveConversationEventWithSession("a", "", 1, ev("t"));
    EXPECT_EQ(testing::Msg(e), "save conversation event agent=a seq=1: database is locked");
    // Reads still see the last committed state meanwhile.
    EXPECT_TRUE(s->LastConversationSeq("a").ok());
  }
  // The failed write left nothing behind, and the store works again.
  EXPECT_TRUE(s->ListConversationEventsSince("a", 0, 0).rows.empty());
  // The same number is accepted now, which also shows that the timed-out write didn't store it.
  EXPECT_FALSE(s->SaveConversationEventWithSession("a", "", 1, ev("t")));
}

// Six threads write through one store while the lock is held, and each must get back the error for
// its own event, not a neighbour's.
TEST(StoreBusy, ConcurrentWritersEachGetTheirOwnOutcome) {
  TempDir dir;
  std::string path = dir.file("agents.db");
  Options opts;
  opts.busyTimeout = 200ms;
  auto s = mustOpen(path, opts);
  ASSERT_TRUE(s);
  auto writeAll = [&](uint64_t firstSeq) {
    // Sized before the threads start, and each thread writes only its own slot, so the results
    // need no lock. They are read after every thread has been joined.
    std::vector<std::string> got(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        got[i] = testing::Msg(s->SaveConversationEventWithSession("a", "", firstSeq + i, ev("t")));
      });
    }
    for (auto& t : threads) t.join();
    return got;
  };
  {
    // Held until every writer has given up: six waits in turn on the one connection can outlast
    // any fixed release time on a loaded machine.
    LockHolder holder(path);
    auto got = writeAll(1);
    for (size_t i = 0; i < got.size(); ++i) {
      // Thread i wrote number 1 + i, so a message that reached the wrong thread would show the
      // wrong number.
      EXPECT_EQ(got[i], fmt::format("save conversation event agent=a seq={}: database is locked", 1 + i));
    }
  }
  EXPECT_TRUE(s->ListConversationEventsSince("a", 0, 0).rows.empty());
  // Numbers 10 to 15 go in once the lock is gone. The count of six below then holds only these,
  // none of the refused 1 to 6.
  for (const auto& e : writeAll(10)) EXPECT_EQ(e, "");
  EXPECT_EQ(s->ListConversationEventsSince("a", 0, 0).rows.size(), 6u);
}

// Four writers and a reader use the same store at once, and neither side may see an error caused
// by the other.
TEST(StoreConcurrency, ManyThreadsShareTheConnection) {
  TempDir dir;
  auto s = mustOpen(dir.file("agents.db"));
  ASSERT_TRUE(s);
  constexpr int kWriters = 4, kPerWriter = 150;
  std::atomic<bool> done{false};
  std::atomic<int> readErrors{0};
  // Loops for as long as the writers run, and counts failures in an atomic for the test thread to
  // check at the end.
  std::thread reader([&] {
    while (!done) {
      if (s->ListConversationEventsLatest("w0", 50).err) ++readErrors;
      if (!s->LastConversationSeq("w1").ok()) ++readErrors;
      if (s->ListAgents().err) ++readErrors;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each writer has its own agent, so all can number their events from 1 without breaking the
      // uniqueness of agent and number.
      std::string id = "w" + std::to_string(w);
      for (int i = 1; i <= kPerWriter; ++i) {
        EXPECT_FALSE(s->SaveConversationEventWithSession(id, "", static_cast<uint64_t>(i), ev("t")));
        // At events 50, 100 and 150 the agent row is saved too, mixing writes to both tables into
        // the load.
        if (i % 50 == 0) {
          EXPECT_FALSE(s->SaveAgent(id, "n", "p", "/w", "", i));
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  // The flag is set only after the writers are joined, so the reader covers their whole run;
  // joining the reader next makes its error count final.
  done = true;
  reader.join();
  EXPECT_EQ(readErrors.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(s->ListConversationEventsSince("w" + std::to_string(w), 0, 0).rows.size(),
              static_cast<size_t>(kPerWriter));
  }
}

// Checkpoints run beside the writers, and the log is reused once each is done, so it stays
// small however many events are written; without them it would hold every event.
TEST(StoreWal, CheckpointsRunBesideTheWritersAndKeepTheLogSmall) {
  TempDir dir;
  const std::string path = dir.file("agents.db");
  std::atomic<int> checkpoints{0};
  Options o;
  // A round of twelve events adds more than eight pages to the log, so each round passes this
  // threshold at least once.
  o.checkpointPages = 8;
  // The counter is atomic because checkpoints run beside the writing thread, which reads it.
  o.afterCheckpoint = [&] { ++checkpoints; };
  auto s = mustOpen(path, o);
  ASSERT_TRUE(s);
  const std::string page(3000, 'x');
  // 80 rounds of 12 make 960 events, at least 960 pages of 4096 bytes or about 3.9 MB if none were
  // reused. The log must stay below 240 pages, about 983 KB.
  constexpr int kRounds = 80, kPerRound = 12;
  uint64_t seq = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Read before the round's writes, so a checkpoint that finishes while they are still going
    // counts as well.
    const int before = checkpoints;
    for (int i = 0; i < kPerRound; ++i) ASSERT_FALSE(s->SaveConversationEventWithSession("a", "", ++seq, ev(page)));
    // Waiting for a checkpoint in every round gives the log its chance to be reused. Otherwise
    // fast writes could outrun the checkpoints and make the size depend on the machine.
    ASSERT_TRUE(common::testutil::WaitFor([&] { return checkpoints > before; })) << "round " << round;
  }
  // Each event is at least a page: a log that held them all would be four times this.
  EXPECT_LT(std::filesystem::file_size(path + "-wal"), static_cast<uintmax_t>(kRounds * kPerRound / 4) * 4096);
  EXPECT_EQ(s->ListConversationEventsSince("a", 0, 0).rows.size(), static_cast<size_t>(kRounds * kPerRound));
  // The log is measured before this because closing may remove it. The close must report no error,
  // and the reopen then shows that every event is in the file.
  EXPECT_FALSE(s->Close());
  auto again = mustOpen(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ListConversationEventsSince("a", 0, 0).rows.size(), static_cast<size_t>(kRounds * kPerRound));
}

TEST(StoreOpen, MigrationsRunUnderTheirVersionAndStopAtAnyOtherFailure) {
  TempDir dir;
  // A file of the layout before versions were kept: all columns there, version 0.
  std::string current = dir.file("current.db");
  sqliteTool(current,
             "CREATE TABLE agents (id TEXT PRIMARY KEY, name TEXT NOT NULL, provider TEXT NOT NULL, work_dir TEXT "
             "NOT NULL, resume_session_id TEXT NOT NULL DEFAULT '', pid INTEGER NOT NULL DEFAULT 0, permission_mode "
             "TEXT NOT NULL DEFAULT '');"
             "CREATE TABLE conversation_events (agent_id TEXT NOT NULL, seq INTEGER NOT NULL, data_json TEXT NOT "
             "NULL, created_at TEXT NOT NULL, session_id TEXT NOT NULL DEFAULT '', PRIMARY KEY (agent_id, seq));");
  // The store is a temporary that closes at the end of this statement. The steps that add columns
  // find them already there at version 0, and that alone must not stop the open.
  ASSERT_TRUE(mustOpen(current));
  EXPECT_EQ(sqliteQuery(current, "PRAGMA user_version"), "3\n");
  // These two tables weren't planted, so they show that the later steps ran as well and the
  // version wasn't simply raised.
  EXPECT_EQ(sqliteQuery(current, "SELECT name FROM sqlite_master WHERE name IN ('conversation_seq', 'lost_events') "
                                 "ORDER BY name"),
            "conversation_seq\nlost_events\n");

  // An "agents" that cannot take the column: the open fails, and nothing of the step stays.
  std::string view = dir.file("view.db");
  // SQLite can't add a column to a view, a failure unlike a column that is already there, so it
  // must end the migration.
  sqliteTool(view, "CREATE VIEW agents AS SELECT 1 AS id;");
  auto s = Open(view);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "migrate: " + view + ": Cannot add a column to a view");
  // Version 0 and no conversation_events table show that the failed step was rolled back as a
  // whole, leaving the file free for another attempt.
  EXPECT_EQ(sqliteQuery(view, "PRAGMA user_version"), "0\n");
  EXPECT_EQ(sqliteQuery(view, "SELECT count(*) FROM sqlite_master WHERE name='conversation_events'"), "0\n");
}

TEST(StoreOpen, AVersionTwoFileGainsTranscriptMarksAndThePruneIndex) {
  TempDir dir;
  std::string path = dir.file("v2.db");
  // Everything up to version 2 is in place, with one event from an older session and one from the
  // agent's current one, so only the last step has work to do.
  sqliteTool(path,
             "CREATE TABLE agents (id TEXT PRIMARY KEY, name TEXT NOT NULL, provider TEXT NOT NULL, work_dir TEXT "
             "NOT NULL, resume_session_id TEXT NOT NULL DEFAULT '', pid INTEGER NOT NULL DEFAULT 0, permission_mode "
             "TEXT NOT NULL DEFAULT '');"
             "CREATE TABLE conversation_events (agent_id TEXT NOT NULL, seq INTEGER NOT NULL, data_json TEXT NOT "
             "NULL, created_at TEXT NOT NULL, session_id TEXT NOT NULL DEFAULT '', PRIMARY KEY (agent_id, seq));"
             "CREATE INDEX conversation_events_agent_created ON conversation_events (agent_id, rtrim(created_at, "
             "'Z'));"
             "CREATE TABLE conversation_seq (agent_id TEXT PRIMARY KEY, reserved INTEGER NOT NULL);"
             "CREATE TABLE lost_events (agent_id TEXT NOT NULL, first_seq INTEGER NOT NULL, last_seq INTEGER NOT "
             "NULL, count INTEGER NOT NULL);"
             "INSERT INTO agents VALUES ('a1', 'One', 'claude', '/w', 's1', 7, '');"
             "INSERT INTO conversation_events VALUES ('a1', 1, '{\"role\":\"user\",\"text\":\"old\"}', "
             "'2024-05-01T10:00:00Z', 'old');"
             "INSERT INTO conversation_events VALUES ('a1', 2, '{\"role\":\"user\",\"text\":\"kept\"}', "
             "'2024-05-01T10:00:01Z', 's1');"
             "PRAGMA user_version = 2;");
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(sqliteQuery(path, "PRAGMA user_version"), "3\n");
  EXPECT_EQ(sqliteQuery(path, "SELECT name FROM sqlite_master WHERE name IN ('transcript_marks', "
                              "'conversation_events_agent_session') ORDER BY name"),
            "conversation_events_agent_session\ntranscript_marks\n");
  // The prune finds its rows by the index, not by reading every row.
  EXPECT_NE(sqliteQuery(path, "EXPLAIN QUERY PLAN DELETE FROM conversation_events WHERE agent_id='a1' AND "
                              "session_id != 's1'")
                .find("conversation_events_agent_session"),
            std::string::npos);
  ASSERT_FALSE(s->ClearConversationEventsBefore("a1", "s1"));
  // Event 1 belongs to session "old" and goes; event 2 belongs to s1 and stays.
  EXPECT_EQ(seqs(s->ListConversationEventsSince("a1", 0, 0).rows), std::vector<uint64_t>{2});

  // Having no mark is a success with an empty optional, which keeps it apart from a failed read.
  auto none = s->TranscriptMark("a1");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // The tail is bytes, NULs included.
  const TranscriptMarkRecord m{"/h/.claude/projects/p/s1.jsonl", 2049, 1234567, 100000000, 5100,
                               std::string("{\"a\":1}\0\n", 9)};
  ASSERT_FALSE(s->SaveTranscriptMark("a1", m));
  // Only the offset and the event count move on; the other fields are copied, so the checks below
  // can tell replaced values from kept ones.
  TranscriptMarkRecord m2 = m;
  m2.Offset = 100000123;
  m2.Events = 5101;
  ASSERT_FALSE(s->SaveTranscriptMark("a1", m2));  // the next replaces it
  auto got = s->TranscriptMark("a1");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Path, m.Path);
  EXPECT_EQ((*got)->Dev, m.Dev);
  EXPECT_EQ((*got)->Ino, m.Ino);
  EXPECT_EQ((*got)->Offset, m2.Offset);
  EXPECT_EQ((*got)->Events, m2.Events);
  // The length 9 is seven bytes of JSON, one NUL and one newline. It has to be given explicitly,
  // since a string built from the bare literal would stop at the NUL.
  EXPECT_EQ((*got)->Tail, m.Tail);
  // Saving the agent's row again keeps its mark; deleting the agent takes it along.
  ASSERT_FALSE(s->SaveAgent("a1", "One", "claude", "/w", "s1", 8));
  EXPECT_TRUE(s->TranscriptMark("a1")->has_value());
  ASSERT_FALSE(s->DeleteAgent("a1"));
  EXPECT_FALSE(s->TranscriptMark("a1")->has_value());
  s.reset();
  EXPECT_TRUE(mustOpen(path));
}

TEST(StoreSeq, ReservationsOnlyRiseAStopTrimsThemAndAClearStartsAgain) {
  TempDir dir;
  auto s = mustOpen(dir.file("agents.db"));
  ASSERT_TRUE(s);
  // Gives 0 when the call fails, but the EXPECT has already marked the test as failed, so an error
  // can't pass for an empty history.
  auto floor = [&](const std::string& id) {
    auto f = s->SeqFloor(id);
    EXPECT_TRUE(f.ok()) << testing::Msg(f.error());
    return f.ok() ? *f : 0;
  };
  EXPECT_EQ(floor("a"), 0u);
  ASSERT_FALSE(s->SaveConversationEventWithSession("a", "", 3, ev("t")));
  // With no reservation made, the floor is the highest stored number. In general it is the greater
  // of the two.
  EXPECT_EQ(floor("a"), 3u);
  ASSERT_FALSE(s->ReserveSeq("a", 500));
  ASSERT_FALSE(s->ReserveSeq("a", 100));  // never lowers
  // The later, smaller reservation of 100 is accepted without error but leaves 500 in force.
  EXPECT_EQ(floor("a"), 500u);
  EXPECT_EQ(floor("b"), 0u);

  // A stop brings the reservation to the last number given, never below a stored row.
  ASSERT_FALSE(s->RecordStop("a", 7, {5, 7, 3}));
  // The stop lowers 500 to 7, which is still above the stored event 3.
  EXPECT_EQ(floor("a"), 7u);
  ASSERT_FALSE(s->RecordStop("a", 1, {}));
  // A stop at 1 would fall below stored event 3, so the floor is 3; otherwise the next number
  // handed out could be one already in use.
  EXPECT_EQ(floor("a"), 3u);
  auto lost = s->TakeLostEvents("a");
  ASSERT_TRUE(lost.ok());
  // Two stops were recorded but only the first named lost events; the empty range of the second
  // adds no entry.
  ASSERT_EQ(lost->size(), 1u);
  EXPECT_EQ((*lost)[0].firstSeq, 5u);
  EXPECT_EQ((*lost)[0].lastSeq, 7u);
  EXPECT_EQ((*lost)[0].count, 3u);
  // Taking the lost events also removes them, so a second call finds none.
  EXPECT_TRUE(s->TakeLostEvents("a")->empty()) << "told once";

  // A cleared history is numbered from 1 again (every client is told of the clear).
  ASSERT_FALSE(s->ReserveSeq("a", 900));
  ASSERT_FALSE(s->ClearConversationEvents("a"));
  // The clear drops both the stored event 3 and the reservation of 900; either one left behind
  // would keep the floor above 0.
  EXPECT_EQ(floor("a"), 0u);
}

TEST(StoreOpen, AFileThatFailsItsIntegrityCheckIsNeitherUsedNorChanged) {
  TempDir dir;
  std::string path = dir.file("agents.db");
  {
    auto s = mustOpen(path);
    ASSERT_TRUE(s);
    // 200 events of over 900 bytes fill more than 40 pages of 4096 bytes, so the page damaged
    // below lies well inside the file.
    for (uint64_t i = 1; i <= 200; ++i) ASSERT_FALSE(s->SaveConversationEventWithSession("a", "", i, ev(std::string(900, 'x'))));
  }
  // Everything in the file itself, the log empty.
  sqliteTool(path, "PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(!std::filesystem::exists(path + "-wal") || std::filesystem::file_size(path + "-wal") == 0);
  // A page in the middle of the events' tree overwritten.
  {
    // Opening for both reading and writing keeps the existing contents; a plain output stream
    // would empty the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 81928 is eight bytes into the 21st page of 4096 bytes. The file's header stays
    // intact, so it still looks like a database and only a check of its pages finds the damage.
    f.seekp(4096 * 20 + 8);
    const std::string junk(64, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto read = [&] {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // Taken after the damage and before Open, so the comparison at the end shows whether the refused
  // open wrote anything to the file.
  const std::string before = read();
  auto s = Open(path);
  ASSERT_FALSE(s.ok());
  // Only the start of the message is fixed; the detail in brackets depends on what SQLite finds on
  // the page.
  EXPECT_THAT(s.error().Message(), ::testing::StartsWith(path + " fails its integrity check ("));
  EXPECT_EQ(read(), before);
}

// The database file pulled away while the store writes: removed, the store makes it again from
// what its connection holds and goes on there; replaced, it leaves the new file as it is (its
// own log removed, so nothing of it is replayed onto the other file), copies its data beside
// it and refuses every write.
TEST(StoreFiles, ARemovedDatabaseIsMadeAgainAndAReplacedOneIsLeftAlone) {
  TempDir dir;
  std::string path = dir.file("agents.db");
  Options opts;
  // With no interval to wait for, the very next write has to notice what happened to the file.
  opts.fileCheckInterval = 0ms;
  auto s = mustOpen(path, opts);
  ASSERT_TRUE(s);
  std::vector<std::string> told;
  // The list is read straight after each save with no waiting, so a notice has to be given before
  // the save that caused it returns.
  s->SetFileNotice([&](const std::string& line) { told.push_back(line); });
  ASSERT_FALSE(s->SaveAgent("a1", "n", "claude", "/w", "", 0));
  for (uint64_t i = 1; i <= 3; ++i) ASSERT_FALSE(s->SaveConversationEventWithSession("a1", "", i, ev("before")));

  // Removing the names doesn't destroy files that are still open, so the store's connection can go
  // on reading what it had written.
  for (const char* f : {"agents.db", "agents.db-wal", "agents.db-shm"}) std::filesystem::remove(dir.file(f));
  ASSERT_FALSE(s->SaveConversationEventWithSession("a1", "", 4, ev("after")));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_THAT(told[0], ::testing::HasSubstr("was made again from what korvid holds"));
  // What a restart reads: everything, in the folder's file.
  EXPECT_EQ(sqliteQuery(path, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(sqliteQuery(path, "SELECT count(*) FROM agents"), "1\n");
  // Event 4 was saved after the removal, so finding it here shows that the write went into the new
  // file and not into the removed one.
  EXPECT_EQ(sqliteQuery(path, "SELECT group_concat(seq) FROM conversation_events"), "1,2,3,4\n");

  // A copy of the file put in its place, as a restored backup would be.
  std::string copy = dir.file("copy.db");
  sqliteTool(path, ".backup " + copy);
  // Event 5 is stored after the copy was taken, so the two files differ: the copy holds 1 to 4 and
  // the store 1 to 5.
  ASSERT_FALSE(s->SaveConversationEventWithSession("a1", "", 5, ev("after the copy")));
  // The rename swaps the main file in one step but leaves the store's log and shared-memory files
  // beside it, which belong to the other database.
  ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);
  common::Error e = s->SaveConversationEventWithSession("a1", "", 6, ev("refused"));
  ASSERT_TRUE(e);
  EXPECT_THAT(testing::Msg(e), ::testing::HasSubstr(path + " was replaced by another file"));
  ASSERT_EQ(told.size(), 2u);
  // The notice is the same text as the error from "store: " on, without the words that name the
  // failed call.
  EXPECT_EQ(told[1], testing::Msg(e).substr(testing::Msg(e).find("store: ")));
  EXPECT_TRUE(s->SaveAgent("a2", "n", "claude", "/w", "", 0)) << "every write is refused";
  // Reads still answer from what the store holds.
  EXPECT_EQ(seqs(s->ListConversationEventsSince("a1", 0, 0).rows), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  // The store is closed before the files are read, so the checks also cover anything that closing
  // might have written into the folder.
  s.reset();

  EXPECT_EQ(sqliteQuery(path, "PRAGMA integrity_check"), "ok\n");
  // Event 5 is missing, so the store's log was not applied to the file that took its place.
  EXPECT_EQ(sqliteQuery(path, "SELECT group_concat(seq) FROM conversation_events"), "1,2,3,4\n");
  std::string saved;
  // The saved copy's name ends in a part the test doesn't know, so it is looked up by its prefix.
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
    if (f.path().filename().string().starts_with("agents.db.saved-")) saved = f.path().string();
  }
  ASSERT_FALSE(saved.empty());
  EXPECT_THAT(told[1], ::testing::HasSubstr(saved));
  EXPECT_EQ(sqliteQuery(saved, "PRAGMA integrity_check"), "ok\n");
  // The copy has event 5, which the replacement lacks, but not event 6, whose write was refused.
  EXPECT_EQ(sqliteQuery(saved, "SELECT group_concat(seq) FROM conversation_events"), "1,2,3,4,5\n");
}

// With nothing written, a removed database is made again and a replaced one left alone within
// the check interval, and both are told.
TEST(StoreFiles, AFilePulledAwayIsNoticedWhileNothingWrites) {
  TempDir dir;
  std::string path = dir.file("agents.db");
  Options opts;
  // Short, so that the waits below end soon; no store call is made between pulling the file away
  // and the notice.
  opts.fileCheckInterval = 20ms;
  auto s = mustOpen(path, opts);
  ASSERT_TRUE(s);
  // Notices arrive while the test thread is only waiting, so they come from another thread and the
  // list needs a lock.
  std::mutex mu;
  std::vector<std::string> told;
  s->SetFileNotice([&](const std::string& line) {
    std::lock_guard l(mu);
    told.push_back(line);
  });
  auto toldCount = [&] {
    std::lock_guard l(mu);
    return told.size();
  };
  ASSERT_FALSE(s->SaveAgent("a1", "n", "claude", "/w", "", 0));

  for (const char* f : {"agents.db", "agents.db-wal", "agents.db-shm"}) std::filesystem::remove(dir.file(f));
  ASSERT_TRUE(common::testutil::WaitFor([&] { return toldCount() == 1; }));
  EXPECT_THAT(told[0], ::testing::HasSubstr("was made again from what korvid holds"));
  // The one agent was saved before the removal, so the new file was filled from the store's
  // connection and not just created empty.
  EXPECT_EQ(sqliteQuery(path, "SELECT count(*) FROM agents"), "1\n");

  std::string copy = dir.file("copy.db");
  sqliteTool(path, ".backup " + copy);
  ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);
  ASSERT_TRUE(common::testutil::WaitFor([&] { return toldCount() == 2; }));
  EXPECT_THAT(told[1], ::testing::HasSubstr(path + " was replaced by another file"));
  // The replacement was found by the periodic check, yet it blocks writes just as one found by a
  // write does.
  EXPECT_TRUE(s->SaveAgent("a2", "n", "claude", "/w", "", 0)) << "every write is refused";
  // The store goes away while mu and told, which its notice callback uses, are still alive.
  s.reset();
  EXPECT_EQ(sqliteQuery(path, "PRAGMA integrity_check"), "ok\n");
  // Further checks could have run since each change, so a count of two means that a state already
  // reported isn't reported again.
  EXPECT_EQ(toldCount(), 2u) << "told once each";
}

}  // namespace
}  // namespace korvid::store
