// A scan over a fake /proc of 1000 processes with 20 agent CLIs (10 Claude, 6 Codex, 2 OpenCode,
// 2 Hermes), 2000 Claude transcripts in 100 projects and 5000 Codex rollouts of 50 folders.
// Warm: the same tree scanned again. Cold: a freshly written tree (no cached rollout headers).
// Baseline: raw reads of what a scan must look at (each rollout's first 4 KiB and each
// candidate transcript's last 8 KiB). tmux answers "no server" without being started, so the
// figures are the scanner's own work.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/fake_proc_tree.h"
#include "bench/median_reporter.h"
#include "common/log.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/scanner/scanner.h"

namespace {

namespace fs = std::filesystem;
using namespace korvid::scanner;
using benchtree::Tree;

std::string benchRoot(const char* name) { return (fs::temp_directory_path() / name).string(); }

void BM_ScanWarm(benchmark::State& state) {
  Tree tree(benchRoot("korv-scanbench-warm"));
  tree.use();
  Scanner().Scan();
  size_t found = 0;
  for (auto _ : state) {
    auto r = Scanner().Scan();
    found = r.ok() ? r->size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.counters["agents"] = static_cast<double>(found);
}

void BM_ScanCold(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto tree = std::make_unique<Tree>(benchRoot(("korv-scanbench-cold" + std::to_string(n++)).c_str()));
    tree->use();
    state.ResumeTiming();
    auto r = Scanner().Scan();
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    tree.reset();
    state.ResumeTiming();
  }
}

void BM_RawRead(benchmark::State& state) {
  Tree tree(benchRoot("korv-scanbench-raw"));
  char buf[8192];
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& p : tree.rollouts) {
      int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
      total += static_cast<size_t>(pread(fd, buf, 4096, 0));
      close(fd);
    }
    for (const auto& p : tree.transcripts) {
      int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
      off_t size = lseek(fd, 0, SEEK_END);
      total += static_cast<size_t>(pread(fd, buf, sizeof buf, size > 8192 ? size - 8192 : 0));
      close(fd);
    }
    benchmark::DoNotOptimize(total);
  }
}

BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ScanWarm)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ScanCold)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  common::SetLogSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("raw reads of 5000 rollout heads + 200 transcript tails: median %.1f ms\n", rep.medians["BM_RawRead"]);
  PrintRatios(rep, "BM_RawRead", {"BM_ScanWarm", "BM_ScanCold"}, 1, "ms per scan");
  benchmark::Shutdown();
  return 0;
}
