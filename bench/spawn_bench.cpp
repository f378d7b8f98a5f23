// Child processes: spawn and wait of /bin/true on pipes and on a pseudo-terminal, median per
// cycle, beside a raw posix_spawn + waitpid of the same program.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/median_reporter.h"
#include "korvid/internal/pty/process.h"

// Times one short-lived program three ways and prints the medians: a bare posix_spawn and waitpid
// set the baseline, and two cases go through spawnWait, differing only in its pty flag. The
// benchmark names are also the keys main looks up in the reporter, so a renamed function needs the
// same change in main's strings.
extern char** environ;

namespace {

void BM_RawSpawnWait(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("posix_spawn");
    int status;
    waitpid(pid, &status, 0);
  }
}

void spawnWait(benchmark::State& state, bool pty) {
  for (auto _ : state) {
    auto p = korvid::pty::SpawnWithMode("/bin/true", {}, "", pty, {});
    if (!p.ok()) {
      // SkipWithError only marks the run as failed; the break keeps Wait from being called on a
      // result that holds no process.
      state.SkipWithError(p.error().Message().c_str());
      break;
    }
    (*p)->Wait();
  }
}

void BM_SpawnWaitPipes(benchmark::State& state) { spawnWait(state, false); }
void BM_SpawnWaitPTY(benchmark::State& state) { spawnWait(state, true); }

// With seven repetitions the median is a measured value, the fourth in order.
BENCHMARK(BM_RawSpawnWait)->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpawnWaitPipes)->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpawnWaitPTY)->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("raw posix_spawn+waitpid /bin/true: median %.1f us per cycle\n", rep.medians["BM_RawSpawnWait"]);
  PrintRatios(rep, "BM_RawSpawnWait", {"BM_SpawnWaitPipes", "BM_SpawnWaitPTY"}, 1, "us per cycle");
  benchmark::Shutdown();
  return 0;
}
