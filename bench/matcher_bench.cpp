// The pane-content matcher: 20 candidates of 20 fingerprints each against a 64 KiB pane that
// none of them wins, so every stage is scored (fingerprints cached, as in a running daemon;
// and uncached, with every transcript tail read and parsed). Baseline: a raw read of the 20
// transcripts' last 64 KiB.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/median_reporter.h"
#include "common/log.h"
#include "korvid/internal/scanner/content_match.h"
#include "korvid/internal/scanner/env.h"

namespace {

namespace fs = std::filesystem;
using namespace korvid::scanner;

constexpr int kCandidates = 20;
constexpr size_t kPaneBytes = 64 * 1024;

struct Fixture {
  std::string dir = (fs::temp_directory_path() / "korv-matcherbench").string();
  std::vector<SessionCandidate> candidates;
  std::string pane;

  Fixture() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (int c = 0; c < kCandidates; ++c) {
      std::string path = dir + "/s" + std::to_string(c) + ".jsonl";
      std::ofstream f(path);
      // 64 KiB of older lines first, then the 20 newest messages that give the fingerprints.
      std::string old = R"({"type":"user","message":{"content":"older message that the window cuts"}})" "\n";
      for (size_t n = 0; n < 70000; n += old.size()) f << old;
      for (int m = 0; m < 20; ++m) {
        f << R"({"type":"user","message":{"content":"candidate )" << c << " wrote message " << m
          << R"( about the parser 测试 refactoring"}})" "\n";
      }
      candidates.push_back({"s" + std::to_string(c), path, {}});
    }
    // Box drawing, prompts, mixed scripts; letters of the fingerprints occur but not the texts.
    const std::string row = "│ ❯ running the build of módulo 日本語 output ─── step ok ⎿ wrote file parser.cpp\n";
    while (pane.size() < kPaneBytes) pane += row;
    pane.resize(kPaneBytes);
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_MatchCachedFingerprints(benchmark::State& state) {
  auto& f = fixture();
  contentMatchSessionByPaneTextWithStrength(f.pane, f.candidates);
  for (auto _ : state) benchmark::DoNotOptimize(contentMatchSessionByPaneTextWithStrength(f.pane, f.candidates));
}

void BM_MatchUncachedFingerprints(benchmark::State& state) {
  auto& f = fixture();
  common::SysTime t = common::Now();
  Environment env;
  env.now = [&t] { return t; };
  SetEnvironment(env);
  for (auto _ : state) {
    t += std::chrono::minutes(2);  // past the fingerprint cache's lifetime
    benchmark::DoNotOptimize(contentMatchSessionByPaneTextWithStrength(f.pane, f.candidates));
  }
  SetEnvironment(Environment{});
}

void BM_RawTailRead(benchmark::State& state) {
  auto& f = fixture();
  std::string buf(kFingerprintTailBytes, '\0');
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& c : f.candidates) {
      int fd = open(c.JSONLPath.c_str(), O_RDONLY | O_CLOEXEC);
      off_t size = lseek(fd, 0, SEEK_END);
      off_t start = size > static_cast<off_t>(buf.size()) ? size - static_cast<off_t>(buf.size()) : 0;
      total += static_cast<size_t>(pread(fd, buf.data(), buf.size(), start));
      close(fd);
    }
    benchmark::DoNotOptimize(total);
  }
}

BENCHMARK(BM_RawTailRead)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_MatchCachedFingerprints)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_MatchUncachedFingerprints)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  common::SetLogSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("raw read of 20 transcript tails (64 KiB each): median %.2f ms\n", rep.medians["BM_RawTailRead"]);
  PrintRatios(rep, "BM_RawTailRead", {"BM_MatchCachedFingerprints", "BM_MatchUncachedFingerprints"}, 2,
              "ms per match of 20x20 fingerprints on a 64 KiB pane");
  benchmark::Shutdown();
  return 0;
}
