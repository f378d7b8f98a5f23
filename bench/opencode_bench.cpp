// OpenCode watcher: one poll over a streaming assistant message of 200 parts holding 10 MB of
// tool output (target: at most 20 ms of CPU), unchanged and just after the writer changed a
// part, beside a raw SQLite read of the same part rows on a fresh-cache connection.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/median_reporter.h"
#include "korvid/internal/watcher/opencode_watcher.h"

namespace korvid::watcher {
// Measures what one watcher poll costs over a large streaming message, by calling poll() directly
// through this peer. A shared fixture builds an OpenCode database under a temporary HOME, and it
// must exist before a watcher is made, so main builds it first. Three benchmarks then read the
// same parts: a raw statement as the baseline, a poll with nothing changed, and a poll after
// another connection has committed a change. main turns their medians into ratios to the raw read.
struct OpenCodeDBWatcherTestPeer {
  static void Poll(OpenCodeDBWatcher& w) { w.poll(); }
};
}  // namespace korvid::watcher

namespace {

using korvid::watcher::OpenCodeDBWatcherTestPeer;

constexpr int kParts = 200;
// Spread over the tool parts, which are half of the 200: 100 parts of 100,000 bytes each.
constexpr size_t kToolOutputBytes = 10'000'000;

// The watcher is given only a session id and no path, so the database is placed at
// .local/share/opencode under a HOME that points here. The variable stays set for the rest of the
// process.
struct Fixture {
  std::string dir, home, db;
  Fixture() {
    char tmpl[] = "/tmp/korv-opencode-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    home = dir;
    db = dir + "/.local/share/opencode/opencode.db";
    std::filesystem::create_directories(dir + "/.local/share/opencode");
    ::setenv("HOME", home.c_str(), 1);
    sqlite3* w = nullptr;
    sqlite3_open(db.c_str(), &w);
    exec(w, "PRAGMA journal_mode=WAL");
    exec(w, "CREATE TABLE session (id text PRIMARY KEY, parent_id text, directory text, time_updated integer)");
    exec(w, "CREATE TABLE message (id text PRIMARY KEY, session_id text, time_created integer, data text)");
    exec(w, "CREATE TABLE part (id text PRIMARY KEY, message_id text, session_id text, time_created integer, "
            "data text)");
    exec(w, "CREATE INDEX part_message_id_id_idx ON part (message_id, id)");
    // One transaction for all rows saves a commit per insert.
    exec(w, "BEGIN");
    exec(w, "INSERT INTO message VALUES ('m0', 'ses', 1, '{\"role\":\"user\"}')");
    exec(w, "INSERT INTO message VALUES ('m1', 'ses', 2, '{\"role\":\"assistant\"}')");
    const int tools = kParts / 2;
    // A run of plain letters needs no JSON escaping, so it can be pasted between quotes and its
    // length is exactly what gets stored.
    const std::string output(kToolOutputBytes / tools, 'o');
    for (int i = 0; i < kParts; ++i) {
      std::string data;
      // Odd parts are tool calls and even ones short texts: i = 0 gives the text p1000, i = 1 the
      // tool call p1001 with callID c1. The update benchmark relies on p1000 being a small text
      // part.
      if (i % 2) {
        data = "{\"type\":\"tool\",\"tool\":\"bash\",\"callID\":\"c" + std::to_string(i) +
               "\",\"state\":{\"status\":\"completed\",\"input\":{\"command\":\"cat big" + std::to_string(i) +
               "\"},\"output\":\"" + output + "\"}}";
      } else {
        data = "{\"type\":\"text\",\"text\":\"paragraph " + std::to_string(i) + "\"}";
      }
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(w, "INSERT INTO part VALUES (?, 'm1', 'ses', ?, ?)", -1, &st, nullptr);
      // Starting at 1000 gives all ids four digits, p1000 to p1199, so their text order is also
      // their numeric order.
      std::string id = "p" + std::to_string(1000 + i);
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 2, i);
      sqlite3_bind_text(st, 3, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_finalize(st);
    }
    exec(w, "COMMIT");
    // Moves the rows from the log into the database file and empties the log, so the benchmarks
    // start from a plain file and not a 10 MB WAL.
    exec(w, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(w);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Stops the program on an SQL error, since timings over a half-built database would mean
  // nothing. It is static so that the update benchmark can use it on its own connection.
  static void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", err);
      std::abort();
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Baseline: the same part rows read with a raw statement on a kept connection.
void BM_RawPartRead(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(fixture().db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, data FROM part WHERE message_id = ? ORDER BY time_created ASC, rowid ASC", -1,
                     &st, nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, "m1", -1, SQLITE_STATIC);
    size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Asking for the length and text makes SQLite load the whole value, including the overflow
      // pages that a 100,000-byte output spans. Stepping over the rows alone could leave those
      // unread.
      bytes += static_cast<size_t>(sqlite3_column_bytes(st, 1));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
    }
    // Ends the read and rewinds the statement, so the next iteration runs the query again in full.
    sqlite3_reset(st);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_RawPartRead)->Unit(benchmark::kMillisecond)->Repetitions(5);

// An unchanged streaming message: each poll reads the message and all its parts again.
void BM_OpenCodePoll(benchmark::State& state) {
  size_t events = 0;
  // The callback holds events by reference, so the watcher is stopped before the function returns.
  auto w = korvid::watcher::NewOpenCodeDBWatcher("ses", [&](korvid::watcher::ConversationEvent) { ++events; });
  OpenCodeDBWatcherTestPeer::Poll(*w);  // the message becomes the streaming one
  for (auto _ : state) OpenCodeDBWatcherTestPeer::Poll(*w);
  state.counters["events_first_poll"] = static_cast<double>(events);
  w->Stop();
}
BENCHMARK(BM_OpenCodePoll)->Unit(benchmark::kMillisecond)->Repetitions(5);

// The writer changed a small part since the last poll, so the connection's cache is cold again.
void BM_OpenCodePollAfterWrite(benchmark::State& state) {
  auto w = korvid::watcher::NewOpenCodeDBWatcher("ses", [](korvid::watcher::ConversationEvent) {});
  // The first poll meets the message as new; doing it here leaves only repeat polls in the timed
  // loop.
  OpenCodeDBWatcherTestPeer::Poll(*w);
  // A separate connection is needed: a commit from elsewhere makes SQLite drop a reader's cached
  // pages, while a connection's own writes keep its cache valid.
  sqlite3* writer = nullptr;
  sqlite3_open(fixture().db.c_str(), &writer);
  int n = 0;
  for (auto _ : state) {
    // Keeps building and committing the update out of the measured time.
    state.PauseTiming();
    // The counter makes each text differ from the last, "grown 1" and then "grown 2", so every
    // timed poll in this loop finds new content.
    std::string sql = "UPDATE part SET data = '{\"type\":\"text\",\"text\":\"grown " + std::to_string(++n) +
                      "\"}' WHERE id = 'p1000'";
    Fixture::exec(writer, sql.c_str());
    state.ResumeTiming();
    OpenCodeDBWatcherTestPeer::Poll(*w);
  }
  sqlite3_close(writer);
  w->Stop();
}
BENCHMARK(BM_OpenCodePollAfterWrite)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  // BM_OpenCodePoll doesn't call fixture() itself, so without this a filter that selects it alone
  // would run it with no database and the user's real HOME.
  fixture();
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double raw = reporter.medians["BM_RawPartRead"];
  double poll = reporter.medians["BM_OpenCodePoll"];
  double written = reporter.medians["BM_OpenCodePollAfterWrite"];
  // A benchmark that was filtered out reads as 0 from the map. Without the baseline there is no
  // ratio to give, so nothing is printed.
  if (raw > 0) {
    std::printf("opencode poll over %d parts / %zu MB tool output, unchanged: %.2f ms (raw part read %.2f ms, "
                "ratio %.2f)\n",
                kParts, kToolOutputBytes / 1'000'000, poll, raw, poll / raw);
    std::printf("opencode poll after a write: %.2f ms (ratio to raw part read %.2f)\n", written, written / raw);
  }
  benchmark::Shutdown();
  return 0;
}
