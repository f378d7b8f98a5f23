// Provider and system methods over a real loopback connection to a real daemon server:
// - provider.list with a warm cache and with the cache just expired (a clock moved past the
//   one-second life before each call), p50 each, beside rpc.ping;
// - system.suggest_dirs over a HOME of 10000 folders (target: <= 50 ms), beside a raw listing of
//   the same folders.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/bench_daemon.h"
#include "bench/median_reporter.h"
#include "common/json.h"
#include "korvid/internal/ws/system_methods.h"

namespace {

namespace json = common::json;
namespace fsys = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFolders = 10000;
constexpr int kProviders = 20;
// The empty entry is the home folder itself, and "Documents/project" lies inside "Documents".
// Seeding and the raw listing both go through this table, so they cover the same folders.
constexpr const char* kRoots[] = {"",          "Documents", "Documents/project", "Repo",     "Projects",
                                  "workspace", "code",      "src",               "Downloads"};

// Added to the steady clock by `providerClock` below. It is atomic so that a benchmark can move it
// while another thread reads the clock.
std::atomic<int64_t> gClockOffsetNs{0};

// The base receives a callback that sets up the server's options. The constructor body then fills
// the home folder and dials last, so the first request already finds the seeded data.
struct Env : BenchDaemon {
  std::string home;
  std::shared_ptr<common::net::WsConn> conn;
  double nextID = 0;

  Env()
      : BenchDaemon([](const std::string& d, korvid::ws::ServerOptions& opts) {
          // Must stay the same folder as `home` below, where the seeding writes.
          setenv("HOME", (d + "/home").c_str(), 1);
          opts.homeRoot = d + "/no-other-homes";
          // Real time keeps running underneath the offset. The offset is only ever increased, so
          // this clock never steps back.
          opts.providerClock = [] {
            return std::chrono::steady_clock::now() + std::chrono::nanoseconds(gClockOffsetNs.load());
          };
        }) {
    home = dir + "/home";
    seedFolders();
    seedProviders();
    conn = dial();
  }
  // Runs before the base class is destroyed, so the connection closes ahead of the daemon it talks
  // to.
  ~Env() { conn->Close(); }

  // The folders spread over the nine roots; every tenth one a repository.
  void seedFolders() {
    constexpr int kRootCount = sizeof(kRoots) / sizeof(kRoots[0]);
    for (int i = 0; i < kFolders; ++i) {
      // Folder 10 goes to root 10 % 9 = 1 and becomes Documents/project-00010. As 9 and 10 share
      // no factor, the repositories spread over all the roots instead of gathering in a few.
      std::string root = kRoots[i % kRootCount];
      std::string path = home + (root.empty() ? "" : "/" + root) + fmt::format("/project-{:05}", i);
      fsys::create_directories(path);
      if (i % 10 == 0) fsys::create_directories(path + "/.git");
    }
  }

  void seedProviders() {
    fsys::create_directories(home + "/.cc-switch");
    fsys::create_directories(home + "/.claude");
    std::FILE* f = std::fopen((home + "/.claude/settings.json").c_str(), "w");
    // The same base URL as row p3 below, which is also the row marked current, so the settings
    // file and the database agree.
    std::fputs(R"({"env":{"ANTHROPIC_BASE_URL":"https://p3.example"}})", f);
    std::fclose(f);
    sqlite3* db = nullptr;
    // SQLite creates the database file but not its folder, which is why the folder is made first.
    sqlite3_open((home + "/.cc-switch/cc-switch.db").c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL, "
                 "settings_config TEXT NOT NULL, website_url TEXT, category TEXT, created_at INTEGER, "
                 "sort_index INTEGER, notes TEXT, icon TEXT, icon_color TEXT, meta TEXT NOT NULL DEFAULT '{}', "
                 "is_current BOOLEAN NOT NULL DEFAULT 0, PRIMARY KEY (id, app_type))",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO providers (id, app_type, name, settings_config, sort_index, is_current) "
                       "VALUES (?, 'claude', ?, ?, ?, ?)",
                       -1, &st, nullptr);
    for (int i = 0; i < kProviders; ++i) {
      std::string id = fmt::format("p{}", i), name = fmt::format("Provider {}", i);
      std::string cfg = fmt::format(
          R"({{"env":{{"ANTHROPIC_BASE_URL":"https://p{}.example","ANTHROPIC_AUTH_TOKEN":"sk-token-{:020}"}},"model":"m{}"}})",
          i, i, i);
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the binding does not depend on how
      // long these loop-local strings live.
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, cfg.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 4, i);
      sqlite3_bind_int(st, 5, i == 3 ? 1 : 0);
      sqlite3_step(st);
      // A stepped statement must be reset before it can take new bindings for the next row.
      sqlite3_reset(st);
    }
    // The statement goes first: sqlite3_close refuses to close a database that still has
    // unfinalized statements.
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  // Hides the base's `call`, hence the qualified name. Raising the id first gives each request on
  // the shared connection its own number, starting at 1.
  bool call(const std::string& method, const json::Object& params) {
    return BenchDaemon::call(*conn, ++nextID, method, params);
  }
};

// Benchmark functions receive only their state, so main publishes its Env here before it runs
// them.
Env* gEnv = nullptr;

void BM_Ping(benchmark::State& state) {
  for (auto _ : state) gEnv->call("rpc.ping", {});
}

// The first call stands outside the timed loop, so the cost of filling the cache is not measured.
void BM_ProviderListWarm(benchmark::State& state) {
  if (!gEnv->call("provider.list", {})) state.SkipWithError("provider.list failed");  // fills the cache
  for (auto _ : state) {
    if (!gEnv->call("provider.list", {})) state.SkipWithError("provider.list failed");
  }
}

void BM_ProviderListExpired(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Moves the clock 1 ms past the one-second life, so the entry left by the previous call is
    // stale. The offset adds up over the calls: after 1000 of them the clock is 1001 s ahead.
    gClockOffsetNs += std::chrono::nanoseconds(1001ms).count();
    state.ResumeTiming();
    if (!gEnv->call("provider.list", {})) state.SkipWithError("provider.list failed");
  }
}

// The baseline for the folder walk: one level of each root, with a type check and a .git probe per
// entry.
void BM_RawListing(benchmark::State& state) {
  for (auto _ : state) {
    size_t n = 0;
    for (const char* root : kRoots) {
      std::error_code ec;
      // With `ec` given, a root that cannot be opened yields an empty range instead of an
      // exception.
      for (const auto& e : fsys::directory_iterator(gEnv->home + "/" + root, ec)) {
        n += e.is_directory() ? 1 : 0;
        benchmark::DoNotOptimize(fsys::exists(e.path() / ".git"));
      }
    }
    benchmark::DoNotOptimize(n);
  }
}

// The folder walk alone, without the encoding and the round trip.
void BM_SuggestDirsWalk(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korvid::ws::suggestDirs(gEnv->home));
}

void BM_SuggestDirs(benchmark::State& state) {
  for (auto _ : state) {
    if (!gEnv->call("system.suggest_dirs", {})) state.SkipWithError("system.suggest_dirs failed");
  }
}

// main looks the medians up by function name and prints them with a fixed unit, so a renamed
// benchmark or a changed unit needs the same change there.
BENCHMARK(BM_Ping)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProviderListWarm)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProviderListExpired)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawListing)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuggestDirsWalk)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuggestDirs)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Env env;
  gEnv = &env;
  MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Read after the run has filled the reporter. The ratios below print 0 when their baseline is
  // not positive, instead of dividing by it.
  double ping = rep.medians["BM_Ping"];
  std::printf("rpc.ping round trip: p50 %.1f us\n", ping);
  for (const char* name : {"BM_ProviderListWarm", "BM_ProviderListExpired"}) {
    double v = rep.medians[name];
    std::printf("provider.list, %d providers, %s: p50 %.1f us, %.2fx ping\n", kProviders,
                std::string(name) == "BM_ProviderListWarm" ? "warm cache" : "cache just expired", v,
                ping > 0 ? v / ping : 0);
  }
  double raw = rep.medians["BM_RawListing"], dirs = rep.medians["BM_SuggestDirs"];
  std::printf("raw listing of the nine roots (%d folders): median %.2f ms\n", kFolders, raw);
  std::printf("the folder walk of system.suggest_dirs alone: median %.2f ms\n", rep.medians["BM_SuggestDirsWalk"]);
  std::printf("system.suggest_dirs over %d folders: median %.2f ms (target <= 50 ms), %.2fx raw\n", kFolders, dirs,
              raw > 0 ? dirs / raw : 0);
  benchmark::Shutdown();
  return 0;
}
