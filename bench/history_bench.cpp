// Claude history import on a large generated transcript: throughput against a raw line-splitting
// read of the same file, and the peak memory the import adds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench/transcript_gen.h"
#include "common/lines.h"
#include "korvid/internal/watcher/claude_lines.h"

namespace {

using namespace benchgen;

constexpr size_t kTargetBytes = 200u << 20;    // 200 MB transcript

std::string gPath;
size_t gFileBytes = 0;
size_t gLargestLine = 0;

// Counts capacity, not size, since the aim is the memory the events hold: a string of 10
// characters with room for 30 adds 30. The room inside a short string's own object is counted
// twice, which adds a little.
size_t eventBytes(const std::vector<korvid::watcher::ConversationEvent>& evs) {
  size_t n = evs.capacity() * sizeof(korvid::watcher::ConversationEvent);
  for (const auto& e : evs) {
    n += e.Role.capacity() + e.Text.capacity() + e.ToolSummary.capacity() + e.Kind.capacity() +
         e.ToolName.capacity() + e.ToolUseName.capacity() + e.ToolUseID.capacity() + e.ToolUseInput.capacity();
  }
  return n;
}

// Summed over the iterations, then divided by their number at the end of each benchmark: 1.2 s
// over 3 passes becomes 0.4.
double gRawSeconds = 0, gLoadSeconds = 0;

void BM_RawLineSplit(benchmark::State& state) {
  size_t lines = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int fd = ::open(gPath.c_str(), O_RDONLY | O_CLOEXEC);
    common::LineReader r(fd, 0, true);
    std::string_view line;
    size_t sum = 0;
    for (;;) {
      auto st = r.Next(line);
      if (st == common::LineReader::Status::Line) {
        ++lines;
        sum += line.size();
      } else if (st != common::LineReader::Status::TooLong) {
        // Any status other than a line or an overlong one, such as the end of the file, finishes
        // the pass.
        break;
      }
    }
    ::close(fd);
    // Uses the sum so that the compiler cannot drop the work on the lines.
    benchmark::DoNotOptimize(sum);
    gRawSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  gRawSeconds /= static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gFileBytes));
}

size_t gPeakAdded = 0, gEventBytes = 0, gEvents = 0;

void BM_LoadClaudeJSONLHistory(benchmark::State& state) {
  for (auto _ : state) {
    // The order matters: the resident size is noted and the peak reset right before the load, and
    // the peak is read while h still holds the events, so the difference includes them.
    size_t before = currentRSS();
    resetPeakRSS();
    auto t0 = std::chrono::steady_clock::now();
    korvid::watcher::HistoryLoad h = korvid::watcher::LoadClaudeJSONLHistory(gPath);
    gLoadSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    size_t peak = peakRSS();
    // Sizes are unsigned, so the comparison keeps a peak below the start from wrapping round to a
    // huge number. The largest of the passes is kept.
    gPeakAdded = std::max(gPeakAdded, peak > before ? peak - before : 0);
    gEventBytes = eventBytes(h.Events);
    gEvents = h.Events.size();
    if (h.Err) state.SkipWithError(h.Err.Message().c_str());
  }
  gLoadSeconds /= static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gFileBytes));
  state.counters["events"] = static_cast<double>(gEvents);
}

BENCHMARK(BM_RawLineSplit)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadClaudeJSONLHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/history_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  gPath = std::string(tmpl) + "/transcript.jsonl";
  GeneratedTranscript g = generateTranscript(gPath, kTargetBytes);
  gFileBytes = g.bytes;
  gLargestLine = g.largestLine;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The transcript can go now: the summary below needs only the globals.
  std::filesystem::remove_all(tmpl);

  // Decimal megabytes, while the target size is in binary ones: 200 << 20 bytes come out as about
  // 209.7 MB.
  const double mb = static_cast<double>(gFileBytes) / 1e6;
  const double rawMBs = mb / gRawSeconds, loadMBs = mb / gLoadSeconds;
  // With a largest line of 5 MB and 30 MB of events the budget is 40 MB; a printed ratio of up to
  // 1 means the load kept within it.
  const double budget = 2.0 * static_cast<double>(gLargestLine) + static_cast<double>(gEventBytes);
  fmt::print("file {:.1f} MB, largest line {:.2f} MB, {} events ({:.1f} MB)\n", mb, gLargestLine / 1e6, gEvents,
             gEventBytes / 1e6);
  fmt::print("baseline raw line split: {:.0f} MB/s\n", rawMBs);
  fmt::print("LoadClaudeJSONLHistory: {:.0f} MB/s (target >= 150), ratio to baseline {:.3f}\n", loadMBs,
             loadMBs / rawMBs);
  fmt::print("peak RSS added by the load: {:.1f} MB; budget 2 x largest line + events = {:.1f} MB (ratio {:.2f})\n",
             gPeakAdded / 1e6, budget / 1e6, gPeakAdded / budget);
  return 0;
}
