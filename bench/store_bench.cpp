// Store and event manager: append + persist of 1 KiB events (one agent, and four agents at
// once with the p99 of one call), the latest 200 of 100000 stored rows and a Before page of
// 200. Each figure sits beside a raw SQLite loop on the same kind of file in the same run.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/timefmt.h"
#include "korvid/internal/agent/events.h"
#include "korvid/internal/eventbuf/eventbuf.h"
#include "korvid/internal/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvid::agent::EventData;
using korvid::agent::EventManager;

// Measures the event manager over a store, with plain SQLite calls as the yardstick. Databases
// live in a TempDir declared before the store or connection that uses it, so the directory is
// removed last. In the store cases the raw helpers run outside the timed part and hand their
// seconds over as counters. A store or raw connection that fails to open aborts the process, so no
// figure comes from a half-made database.
struct TempDir {
  std::string dir;
  TempDir() {
    char tmpl[] = "/tmp/korv-store-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const std::string kText(1024, 'x');

std::shared_ptr<EventData> event1k() {
  auto d = std::make_shared<EventData>();
  (*d)["role"] = "assistant";
  (*d)["text"] = kText;
  (*d)["raw"] = false;
  return d;
}

// Takes the result of sqlite3_step as well as of exec and prepare, so SQLITE_DONE (a finished
// insert) and SQLITE_ROW count as success.
void must(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

sqlite3* openRaw(const std::string& path) {
  sqlite3* db = nullptr;
  must(sqlite3_open(path.c_str(), &db), db);
  // In WAL mode with synchronous=NORMAL a commit appends to the log without a sync of its own, so
  // the raw figures are not mainly fsync time. The synchronous setting belongs to the connection,
  // not the file, and has to be set at each open.
  must(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr), db);
  // IF NOT EXISTS lets this open an empty file as well as one the store opened first, as populate
  // does; a table already there is left as it is.
  must(sqlite3_exec(db,
                    "CREATE TABLE IF NOT EXISTS conversation_events (agent_id TEXT NOT NULL, seq INTEGER NOT NULL, "
                    "data_json TEXT NOT NULL, created_at TEXT NOT NULL, session_id TEXT NOT NULL DEFAULT '', "
                    "PRIMARY KEY (agent_id, seq))",
                    nullptr, nullptr, nullptr),
       db);
  return db;
}

// A raw prepared INSERT OR REPLACE of one document per call, committed on its own.
struct RawInserter {
  sqlite3* db;
  sqlite3_stmt* st = nullptr;
  std::string json;
  RawInserter(sqlite3* d, std::string doc) : db(d), json(std::move(doc)) {
    must(sqlite3_prepare_v2(db,
                            "INSERT OR REPLACE INTO conversation_events (agent_id, seq, data_json, created_at, "
                            "session_id) VALUES (?,?,?,?,?)",
                            -1, &st, nullptr),
         db);
  }
  // Has to run before sqlite3_close, which refuses with SQLITE_BUSY while a statement is alive.
  // That is why callers put the inserter in an inner block or reset its pointer before closing.
  ~RawInserter() { sqlite3_finalize(st); }
  void row(const std::string& agent, int64_t seq, common::SysTime at) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so agent and json must stay
    // unchanged until the step is done. Bindings outlive the reset below, but each call binds all
    // five again before it steps.
    sqlite3_bind_text(st, 1, agent.data(), static_cast<int>(agent.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, seq);
    sqlite3_bind_text(st, 3, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    std::string ts = common::FormatRFC3339Nano(at, true);
    sqlite3_bind_text(st, 4, ts.data(), static_cast<int>(ts.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, "", 0, SQLITE_STATIC);
    must(sqlite3_step(st), db);
    // Without the reset, the binds of the next call would fail with SQLITE_MISUSE.
    sqlite3_reset(st);
  }
};

// Has the same three fields as event1k. The JSON around the text adds 42 bytes, so a row carries
// 1066. It must stay below kText, since globals in one file are initialized in order.
const std::string kDoc1K = "{\"raw\":false,\"role\":\"assistant\",\"text\":\"" + kText + "\"}";

// Seconds per row of raw inserts of the same 1 KiB document.
double rawInsertSeconds(int rows) {
  TempDir dir;
  sqlite3* db = openRaw(dir.dir + "/raw.db");
  double secs;
  {
    RawInserter ins(db, kDoc1K);
    const std::string agent = "agent";
    // The clock starts after the open and the prepare, so only bind, step and per-row commit are
    // counted. Each seq is new in this fresh file, so OR REPLACE finds nothing to replace.
    auto start = Clock::now();
    for (int i = 0; i < rows; ++i) ins.row(agent, i + 1, common::Now());
    secs = std::chrono::duration<double>(Clock::now() - start).count() / rows;
  }
  sqlite3_close(db);
  return secs;
}

void BM_RawSQLiteInsert1KiB(benchmark::State& state) {
  for (auto _ : state) {
    double s = rawInsertSeconds(2000);
    // The iteration is reported as the time of one row, not of all 2000, which is why the
    // registration needs UseManualTime: 2000 rows in 0.04 s show as 20 us and 50000 rows/s.
    state.SetIterationTime(s);
    state.counters["rows_per_s"] = 1.0 / s;
  }
}
BENCHMARK(BM_RawSQLiteInsert1KiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

void BM_AppendAndPersist1KiB(benchmark::State& state) {
  TempDir dir;
  auto st = korvid::store::Open(dir.dir + "/agents.db");
  if (!st.ok()) std::abort();
  EventManager em(*st);
  korvid::eventbuf::EventBuffer buf;
  auto session = [] { return std::string("sess"); };
  double raw = rawInsertSeconds(2000);
  for (auto _ : state) {
    // Building the event is timed too, whereas the raw loop binds a ready-made string.
    auto d = event1k();
    benchmark::DoNotOptimize(em.AppendAndPersistEvent("agent", buf, session, std::move(d)));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["raw_insert_us"] = raw * 1e6;
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendAndPersist1KiB)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// The p50/p99/p99.9 and worst of sorted per-call latencies (seconds), in milliseconds, so a
// tail shows whether it comes from a few long stalls or from every call.
void latencyCounters(benchmark::State& state, const std::vector<double>& sorted) {
  // Needs ascending, non-empty input. With 12000 samples, permille 990 reads index 11880 and 999
  // reads index 11988.
  auto at = [&](size_t permille) { return sorted[std::min(sorted.size() - 1, sorted.size() * permille / 1000)] * 1e3; };
  state.counters["p50_ms"] = at(500);
  state.counters["p99_ms"] = at(990);
  state.counters["p999_ms"] = at(999);
  state.counters["max_ms"] = sorted.back() * 1e3;
}

// Raw baseline for the concurrent case: four threads sharing one raw connection behind a
// mutex, one commit per row, with the p99 of one insert.
void BM_RawSQLiteInsert4Threads(benchmark::State& state) {
  constexpr int kThreads = 4, kPer = 3000;
  for (auto _ : state) {
    TempDir dir;
    sqlite3* db = openRaw(dir.dir + "/raw.db");
    auto ins = std::make_unique<RawInserter>(db, kDoc1K);
    std::mutex mu;
    std::vector<std::vector<double>> lat(kThreads);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string id = "agent" + std::to_string(t);
        for (int i = 0; i < kPer; ++i) {
          // Taken before the lock, so a latency includes the wait for the other threads. The mutex
          // must cover the whole row call, because the threads share one statement and its
          // bindings.
          auto t0 = Clock::now();
          {
            std::lock_guard lk(mu);
            ins->row(id, i + 1, common::Now());
          }
          // Each thread appends to its own inner vector and the outer one is never resized, so
          // this needs no lock.
          lat[t].push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& th : threads) th.join();
    double total = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    state.counters["rows_per_s"] = kThreads * kPer / total;
    latencyCounters(state, all);
    ins.reset();
    sqlite3_close(db);
  }
}
// One iteration already makes 12000 inserts; a further one would overwrite the counters rather
// than add to them.
BENCHMARK(BM_RawSQLiteInsert4Threads)->Iterations(1)->Unit(benchmark::kMillisecond);

// Four agents appending at once over the one store: events/s over all and the p99 of one call.
void BM_AppendAndPersist4Agents(benchmark::State& state) {
  constexpr int kAgents = 4, kPerAgent = 3000;
  for (auto _ : state) {
    // Keeps the set-up and the raw measurement off the benchmark's timer. The counters do not
    // depend on it: they use start and the per-call clocks below.
    state.PauseTiming();
    TempDir dir;
    auto st = korvid::store::Open(dir.dir + "/agents.db");
    if (!st.ok()) std::abort();
    EventManager em(*st);
    // Each agent has a buffer of its own, while the manager and its store are shared, so that is
    // where the threads can contend.
    std::vector<std::unique_ptr<korvid::eventbuf::EventBuffer>> bufs;
    for (int a = 0; a < kAgents; ++a) bufs.push_back(std::make_unique<korvid::eventbuf::EventBuffer>());
    std::vector<std::vector<double>> lat(kAgents);
    double raw = rawInsertSeconds(2000);
    state.ResumeTiming();
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int a = 0; a < kAgents; ++a) {
      threads.emplace_back([&, a] {
        std::string id = "agent" + std::to_string(a);
        auto session = [] { return std::string("sess"); };
        lat[a].reserve(kPerAgent);
        for (int i = 0; i < kPerAgent; ++i) {
          auto t0 = Clock::now();
          em.AppendAndPersistEvent(id, *bufs[a], session, event1k());
          lat[a].push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    double total = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    state.counters["events_per_s"] = kAgents * kPerAgent / total;
    latencyCounters(state, all);
    state.counters["raw_insert_us"] = raw * 1e6;
    // Compares wall time per event over all agents, not the latency of a call, with one
    // single-threaded raw row: 12000 events in 0.6 s are 50 us each, and against a raw 25 us the
    // ratio is 2.
    state.counters["ratio_to_raw"] = (total / (kAgents * kPerAgent)) / raw;
  }
}
BENCHMARK(BM_AppendAndPersist4Agents)->Iterations(1)->Unit(benchmark::kMillisecond);

// 100000 rows of one agent (and some of another) with created_at a millisecond apart,
// written in one raw transaction so the set-up stays short.
std::string populate(const std::string& dir) {
  // The store opens the path first, so that its own set-up is in place before raw rows go in.
  std::string path = dir + "/agents.db";
  { auto st = korvid::store::Open(path); if (!st.ok()) std::abort(); }
  sqlite3* db = openRaw(path);
  must(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  {
    RawInserter ins(db, "{\"raw\":false,\"role\":\"assistant\",\"text\":\"" + std::string(200, 'y') + "\"}");
    auto base = common::SysTime{} + std::chrono::seconds(1714557601);
    for (const std::string agent : {"agent", "other"}) {
      int n = agent == "agent" ? 100000 : 20000;
      for (int i = 1; i <= n; ++i) ins.row(agent, i, base + std::chrono::milliseconds(i));
    }
  }
  // Closing without this would roll all 120000 rows back.
  must(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
  return path;
}

// Raw baseline: the same page by seq straight from SQLite, rows only read, not decoded.
double rawPageSeconds(const std::string& path, int reps) {
  sqlite3* db = openRaw(path);
  sqlite3_stmt* st = nullptr;
  must(sqlite3_prepare_v2(db,
                          "SELECT agent_id, seq, data_json, created_at FROM conversation_events WHERE agent_id=? "
                          "ORDER BY seq DESC LIMIT 200",
                          -1, &st, nullptr),
       db);
  auto start = Clock::now();
  // Summing the sizes and passing the total to DoNotOptimize gives the reads a visible use.
  size_t bytes = 0;
  for (int r = 0; r < reps; ++r) {
    sqlite3_bind_text(st, 1, "agent", -1, SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW) bytes += static_cast<size_t>(sqlite3_column_bytes(st, 2));
    sqlite3_reset(st);
  }
  benchmark::DoNotOptimize(bytes);
  double s = std::chrono::duration<double>(Clock::now() - start).count() / reps;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return s;
}

// The library may call a benchmark several times while it settles the iteration count, and each
// call populates a new database, so a run takes far longer than the timed loop suggests.
void pageBench(benchmark::State& state, bool latest) {
  TempDir dir;
  std::string path = populate(dir.dir);
  auto st = korvid::store::Open(path);
  if (!st.ok()) std::abort();
  EventManager em(*st);
  // Reads the newest 200 rows in both modes, so the Before case is also set against the latest raw
  // page.
  double raw = rawPageSeconds(path, 200);
  for (auto _ : state) {
    // The agent has rows with seq 1 to 100000, so both calls have a full page to find; a shorter
    // one aborts instead of passing as a fast result.
    auto page = latest ? em.LoadPersistedEventsLatest("agent", 200) : em.LoadPersistedEventsBefore("agent", 50000, 200);
    if (!page.ok() || page->size() != 200) std::abort();
    benchmark::DoNotOptimize(page);
  }
  state.counters["raw_page_us"] = raw * 1e6;
  state.counters["raw_insert_us"] = rawInsertSeconds(500) * 1e6;
}

void BM_Latest200Of100k(benchmark::State& state) { pageBench(state, true); }
void BM_Before200Of100k(benchmark::State& state) { pageBench(state, false); }
BENCHMARK(BM_Latest200Of100k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Before200Of100k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
