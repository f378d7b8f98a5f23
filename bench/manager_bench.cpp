// Agent manager: one stream-JSON line from a child's standard output to the output listener
// (p50, p99) beside a raw pipe read of the same line from the same child; DeriveAgentState of
// one agent and List among 500 agents, beside a raw SQLite read of one row by its key and a
// plain copy of 500 records.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench/median_reporter.h"
#include "common/log.h"
#include "korvid/internal/agent/manager.h"
#include "korvid/internal/pty/process.h"
#include "korvid/internal/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvid::agent::Manager;

// Times the agent manager against the raw work beneath it. The registered benchmarks share one
// lazily built registry of agents, and main prints their medians as ratios to a raw SQLite read
// and a plain vector copy. After them measureLines takes its own samples by hand, because it needs
// p50 and p99 rather than a mean per iteration: first the bare pipe, then a bare insert, then
// parsing and handling alone, and last the whole path from child to listener. Comparing these
// stages shows where a line's time goes.
constexpr int kAgents = 500;
constexpr int kLineSamples = 3000;

// A streamed text delta as today's Claude writes it.
const std::string kLine =
    R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" streamed"}},)"
    R"("session_id":"610c9f3c-b1f8-4aa5-bedf-55eeb90f4f24","parent_tool_use_id":null,"uuid":"ec7fb748-6324-447f-b52d-6260d67b6eba"})";

struct TempDir {
  std::string dir;
  TempDir() {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/korv-manager-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A child that writes the line once for every byte it reads.
std::string writeEchoScript(const std::string& dir) {
  std::string path = dir + "/echo-line";
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before a caller starts the script. The script finds the line beside itself, whatever its
  // working directory, and os.write leaves no buffer to flush. At end of input os.read returns
  // nothing and the loop ends.
  std::ofstream(path) << "#!/usr/bin/python3\nimport os\n"
                         "line = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'line'), 'rb').read()\n"
                         "while os.read(0, 1):\n    os.write(1, line)\n";
  std::ofstream(dir + "/line") << kLine << "\n";
  // A new file has no execute bit, and the script is started directly by its path.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Takes the samples by value, so sorting leaves the caller's order alone. The index is p times the
// count, cut to a whole number: of 3000 samples, p50 is index 1500 and p99 index 2970, with 29
// samples above it. The min keeps p = 1 inside the vector, and no samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// All figures are in microseconds. They start at 0 and stay so for stages that an early return
// skips, which main's ratios allow for.
struct LineFigures {
  double rawP50 = 0, rawP99 = 0, mgrP50 = 0, mgrP99 = 0, insertP50 = 0, insertP99 = 0, handleP50 = 0, handleP99 = 0;
};

// The store write each event costs, measured raw: one committed insert of a like row.
void measureRawInserts(const std::string& dir, LineFigures& f) {
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/raw.db").c_str(), &db);
  // With WAL and synchronous=NORMAL a commit appends to the log without a sync of its own, so the
  // samples mostly show SQLite's work and not the disk's flush time.
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE e (agent_id TEXT, seq INTEGER, "
               "data_json TEXT, created_at TEXT, session_id TEXT, PRIMARY KEY (agent_id, seq))",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO e VALUES (?,?,?,?,?)", -1, &st, nullptr);
  const std::string doc = R"({"kind":"text_delta","raw":false,"role":"assistant","text":" streamed"})";
  std::vector<double> us;
  // No transaction is open, so each step commits by itself. The sequence runs from 1 to 3000 under
  // one agent, so no key repeats and OR REPLACE never has a row to replace.
  for (int i = 0; i < kLineSamples; ++i) {
    auto t0 = Clock::now();
    // SQLITE_STATIC makes SQLite keep the pointer without copying; the literals and doc outlive
    // every step.
    sqlite3_bind_text(st, 1, "agent", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, i + 1);
    sqlite3_bind_text(st, 3, doc.data(), static_cast<int>(doc.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 4, "2026-12-15T19:52:11.19Z", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, "610c9f3c-b1f8-4aa5-bedf-55eeb90f4f24", -1, SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
    us.push_back(micros(Clock::now() - t0));
  }
  // The statement goes first, since sqlite3_close refuses a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  f.insertP50 = percentile(us, 0.5);
  f.insertP99 = percentile(us, 0.99);
}

// Stages run one after another and fill one result. If the raw child can't be started all figures
// stay 0; if the store can't be opened the raw read and insert figures are still returned.
LineFigures measureLines() {
  LineFigures f;
  TempDir tmp;
  std::string script = writeEchoScript(tmp.dir);

  // Raw: the same child, its line read straight from the pipe.
  {
    auto p = korvid::pty::SpawnWithMode(script, {}, "", false, {});
    if (!p.ok()) return f;
    std::vector<double> us;
    char buf[4096];
    for (int i = 0; i < kLineSamples; ++i) {
      auto t0 = Clock::now();
      (void)(*p)->Write("x");
      size_t got = 0;
      // A pipe may hand over a line in pieces, so reads add up until the line and its newline are
      // in. Only then is the next byte sent, which keeps one line in flight at a time.
      while (got < kLine.size() + 1) {
        auto n = (*p)->Read(buf, sizeof buf);
        if (!n.ok()) break;
        got += *n;
      }
      us.push_back(micros(Clock::now() - t0));
    }
    (void)(*p)->Kill();
    (void)(*p)->Wait();
    f.rawP50 = percentile(us, 0.5);
    f.rawP99 = percentile(us, 0.99);
  }

  measureRawInserts(tmp.dir, f);

  // Through the manager: pipe reader, parser, handler, ring, store, listener.
  auto st = korvid::store::Open(tmp.dir + "/agents.db");
  if (!st.ok()) return f;
  auto m = korvid::agent::NewManager(*st, tmp.dir);
  // Waited for as the raw read waits for its line: asleep until it comes.
  std::mutex mu;
  std::condition_variable cv;
  uint64_t heard = 0;
  // Counts events of whichever agent they come from, so the handling loop below can raise the
  // count too. The lock is released before notify_one, so the woken waiter need not block on it
  // again.
  m->SetOnOutput([&](const std::string&, const korvid::agent::EventData&) {
    {
      std::lock_guard l(mu);
      ++heard;
    }
    cv.notify_one();
  });
  auto [id, err] = m->Create("bench", "claude", script, tmp.dir, {}, {});
  if (err) return f;
  // The trigger byte is written straight to the child's process, so no manager call for sending
  // input is part of the sample.
  auto child = m->Get(id)->Process();
  // The same line parsed and handled on this task, without the pipe and the reader's wake-up.
  {
    // A second agent takes these events, which keeps them apart from those of the echoing child.
    auto [pid, perr] = m->Create("bench", "claude", "claude", tmp.dir, {"-p"}, {});
    auto a = m->Get(pid);
    std::vector<double> us;
    for (int i = 0; i < kLineSamples; ++i) {
      auto t0 = Clock::now();
      auto ev = m->parser().TryParseStreamJSON(kLine);
      m->handleStreamJSONEvent(pid, *a, *ev);
      us.push_back(micros(Clock::now() - t0));
    }
    f.handleP50 = percentile(us, 0.5);
    f.handleP99 = percentile(us, 0.99);
  }
  std::vector<double> us;
  for (int i = 0; i < kLineSamples; ++i) {
    // The lock is held from reading the count until cv.wait releases it. A listener that is called
    // early blocks on mu, so its event can't slip in between the write and the wait and be missed.
    std::unique_lock l(mu);
    uint64_t before = heard;
    auto t0 = Clock::now();
    (void)child->Write("x");
    // Compares with the count taken in this round, because heard needn't start at 0. The predicate
    // also sends a spurious wake-up back to sleep.
    cv.wait(l, [&] { return heard != before; });
    us.push_back(micros(Clock::now() - t0));
  }
  (void)m->Stop(id);
  // Waits up to 30 seconds while mu, cv and heard, which the listener holds by reference, still
  // exist.
  m->WaitForBackgroundTasks(std::chrono::seconds(30));
  f.mgrP50 = percentile(us, 0.5);
  f.mgrP99 = percentile(us, 0.99);
  return f;
}

// Members are destroyed in reverse order, so tmp must stay first: the directory is then removed
// only after the manager and store members have been released.
struct Registry {
  TempDir tmp;
  std::shared_ptr<korvid::store::Store> store;
  std::shared_ptr<Manager> m;
  std::vector<std::string> ids;
  Registry() {
    store = *korvid::store::Open(tmp.dir + "/agents.db");
    m = korvid::agent::NewManager(store, tmp.dir);
    for (int i = 0; i < kAgents; ++i) {
      auto [id, err] = m->Create("a" + std::to_string(i), "claude", "claude", tmp.dir, {"-p"}, {});
      (void)m->UpdateResumeSessionID(id, "session-" + std::to_string(i));
      ids.push_back(id);
    }
  }
};

// Built on the first call, which the benchmarks make before their timed loops, so creating the
// agents isn't measured. It lives until the program exits.
Registry& registry() {
  static Registry r;
  return r;
}

void BM_RawSelectByKey(benchmark::State& state) {
  Registry& r = registry();
  sqlite3* db = nullptr;
  sqlite3_open_v2((r.tmp.dir + "/agents.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT resume_session_id FROM agents WHERE id=?", -1, &st, nullptr);
  size_t i = 0;
  for (auto _ : state) {
    // Walks the ids in turn, 0 to 499 and then 0 again, so the lookups don't keep hitting one row.
    const std::string& id = r.ids[i++ % r.ids.size()];
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    if (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
    // A statement that has been stepped must be reset before it accepts a new binding.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

void BM_DeriveAgentState(benchmark::State& state) {
  Registry& r = registry();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(r.m->DeriveAgentState(r.ids[i++ % r.ids.size()]));
}

void BM_RawCopy500(benchmark::State& state) {
  Registry& r = registry();
  auto all = r.m->List();
  for (auto _ : state) {
    // Copying shared pointers raises 500 reference counts, and dropping the vector lowers them
    // again; both fall inside the iteration, as does the one allocation.
    std::vector<std::shared_ptr<korvid::agent::Agent>> copy(all.begin(), all.end());
    benchmark::DoNotOptimize(copy.data());
  }
}

void BM_List500(benchmark::State& state) {
  Registry& r = registry();
  for (auto _ : state) benchmark::DoNotOptimize(r.m->List());
}

// MedianReporter picks up only the "median" aggregate, which exists because of the repetitions.
// The unit must stay microseconds, since main prints these medians with "us".
BENCHMARK(BM_RawSelectByKey)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeriveAgentState)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawCopy500)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_List500)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Every line is logged; the terminal's speed is not what is measured.
  common::SetLogSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  PrintRatios(rep, "BM_RawSelectByKey", {"BM_DeriveAgentState"}, 2, "us per call (target <= 1000 us), 500 agents");
  PrintRatios(rep, "BM_RawCopy500", {"BM_List500"}, 2, "us per call (target <= 5000 us), 500 agents");
  // Runs after the benchmarks have finished, and whatever filter was given on the command line.
  LineFigures f = measureLines();
  std::printf("raw pipe read of a stream-JSON line: p50 %.1f us, p99 %.1f us\n", f.rawP50, f.rawP99);
  std::printf(
      "raw SQLite insert of one event row (each event is stored before it is heard): p50 %.1f us, "
      "p99 %.1f us\n",
      f.insertP50, f.insertP99);
  std::printf("one line parsed and handled (ring, store, listener) without the pipe: p50 %.1f us, p99 %.1f us\n",
              f.handleP50, f.handleP99);
  // A raw figure of 0 means its stage gave no samples; the ratio is then printed as 0 instead of
  // dividing by it.
  std::printf(
      "stream-JSON line to the output listener: p50 %.1f us, p99 %.1f us (target p99 <= 1000 us); "
      "p50 %.2fx raw, p99 %.2fx raw\n",
      f.mgrP50, f.mgrP99, f.rawP50 > 0 ? f.mgrP50 / f.rawP50 : 0, f.rawP99 > 0 ? f.mgrP99 / f.rawP99 : 0);
  benchmark::Shutdown();
  return 0;
}
