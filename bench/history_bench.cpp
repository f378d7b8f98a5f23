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

#include "common/lines.h"
#include "korvid/internal/watcher/claude_lines.h"

namespace {

constexpr size_t kTargetBytes = 200u << 20;    // 200 MB transcript
constexpr size_t kHugeLineBytes = 4u << 20;    // a few multi-megabyte tool results
constexpr size_t kHugeEvery = 50u << 20;       // one of them every 50 MB

std::string gPath;
size_t gFileBytes = 0;
size_t gLargestLine = 0;

std::string jsonText(size_t n, std::mt19937& rng) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz     ABCDEFGHIJ0123456789.,;:-_/";
  std::string s;
  s.reserve(n + n / 40);
  for (size_t i = 0; i < n; ++i) {
    if (i % 80 == 79) {
      s += "\\n";
    } else {
      s.push_back(kAlphabet[rng() % (sizeof(kAlphabet) - 1)]);
    }
  }
  return s;
}

void generate(const std::string& path) {
  std::mt19937 rng(42);
  std::ofstream out(path, std::ios::binary);
  size_t written = 0, nextHuge = kHugeEvery / 2;
  int turn = 0;
  auto put = [&](const std::string& line) {
    out << line << '\n';
    written += line.size() + 1;
    gLargestLine = std::max(gLargestLine, line.size() + 1);
  };
  while (written < kTargetBytes) {
    ++turn;
    put(fmt::format(R"({{"type":"user","message":{{"role":"user","content":"{}"}},"uuid":"u{}","timestamp":"2025-01-01T00:00:00Z"}})",
                    jsonText(200, rng), turn));
    put(fmt::format(R"({{"type":"assistant","message":{{"id":"m{}","role":"assistant","content":[{{"type":"text","text":"{}"}}],"stop_reason":null}}}})",
                    turn, jsonText(1200, rng)));
    put(fmt::format(R"({{"type":"assistant","message":{{"id":"m{}","role":"assistant","content":[{{"type":"tool_use","id":"toolu_{}","name":"Bash","input":{{"command":"{}","description":"run"}}}}],"stop_reason":null}}}})",
                    turn, turn, jsonText(120, rng)));
    size_t resultBytes = 20000 + rng() % 180000;
    if (written >= nextHuge) {
      resultBytes = kHugeLineBytes;
      nextHuge += kHugeEvery;
    }
    put(fmt::format(R"({{"type":"user","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"toolu_{}","content":"{}"}}]}},"toolUseResult":{{"stdout":"x"}}}})",
                    turn, jsonText(resultBytes, rng)));
    put(fmt::format(R"({{"type":"assistant","message":{{"id":"n{}","role":"assistant","content":[{{"type":"tool_use","id":"toolu_r{}","name":"Read","input":{{"file_path":"/w/src/f{}.go","offset":{},"limit":2000}}}}],"stop_reason":"tool_use"}}}})",
                    turn, turn, turn, turn * 10));
    put(R"({"type":"system","subtype":"turn_duration","durationMs":1234})");
  }
  gFileBytes = written;
}

// Peak resident memory since the last reset, in bytes.
size_t peakRSS() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}
size_t currentRSS() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}
void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

size_t eventBytes(const std::vector<korvid::watcher::ConversationEvent>& evs) {
  size_t n = evs.capacity() * sizeof(korvid::watcher::ConversationEvent);
  for (const auto& e : evs) {
    n += e.Role.capacity() + e.Text.capacity() + e.ToolSummary.capacity() + e.Kind.capacity() +
         e.ToolName.capacity() + e.ToolUseName.capacity() + e.ToolUseID.capacity() + e.ToolUseInput.capacity();
  }
  return n;
}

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
        break;
      }
    }
    ::close(fd);
    benchmark::DoNotOptimize(sum);
    gRawSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  gRawSeconds /= static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gFileBytes));
}

size_t gPeakAdded = 0, gEventBytes = 0, gEvents = 0;

void BM_LoadClaudeJSONLHistory(benchmark::State& state) {
  for (auto _ : state) {
    size_t before = currentRSS();
    resetPeakRSS();
    auto t0 = std::chrono::steady_clock::now();
    korvid::watcher::HistoryLoad h = korvid::watcher::LoadClaudeJSONLHistory(gPath);
    gLoadSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    size_t peak = peakRSS();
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
  generate(gPath);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(tmpl);

  const double mb = static_cast<double>(gFileBytes) / 1e6;
  const double rawMBs = mb / gRawSeconds, loadMBs = mb / gLoadSeconds;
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
