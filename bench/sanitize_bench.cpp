// Event text rewriting on 64 KiB: pure ASCII beside a bare scan for a byte >= 0x80 (and the
// allocations it makes, which must be none), mixed prose and box-drawn terminal text beside a
// memcpy of the same number of bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <fmt/format.h>

#include "bench/median_reporter.h"
#include "common/json.h"
#include "korvane/internal/ws/sanitize.h"

namespace {
// Constant-initialized, so it is ready even for allocations made while other globals are being
// constructed.
std::atomic<long> gAllocs{0};
}

// Counts every allocation of the process; the pair must match, whatever GCC thinks of free().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  // Relaxed order is enough for a plain count. The default new[] and nothrow forms end up here
  // too; over-aligned new and direct malloc calls are not counted.
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, but operator new must give a real pointer even for size 0, so it
  // asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace json = common::json;
constexpr size_t kSize = 64 * 1024;

// The line is 76 bytes, so 862 copies make 65512 and the resize adds 24 'x' to reach exactly
// 65536.
std::string asciiText() {
  const std::string line = "Updated src/main.cpp with 3 additions and 1 removal; running the tests now.\n";
  std::string s;
  while (s.size() + line.size() <= kSize) s += line;
  s.resize(kSize, 'x');
  return s;
}

// Only whole blocks are appended and the rest is filled with '.', so no multi-byte UTF-8 character
// is cut at the end and the result is exactly kSize bytes.
std::string repeatTo64K(const std::string& block) {
  std::string s;
  while (s.size() + block.size() <= kSize) s += block;
  while (s.size() < kSize) s.push_back('.');
  return s;
}

// An assistant's reply: prose with an arrow, a check mark and a few non-Latin words.
std::string proseText() {
  return repeatTo64K(
      "I read the failing test first → the store was saved before the registry changed, so the new node "
      "never reached the file. The fix moves the save after the change and keeps the old order otherwise.\n"
      "  ⎿  Updated korvane/internal/node/manager.cpp with 4 additions and 2 removals\n"
      "Résumé: 変更を適用しました, all tests pass now.\n");
}

// A terminal screen of a coding agent: boxes, tool markers, arrows.
std::string terminalText() {
  return repeatTo64K(
      "⏺ Update(src/main.cpp)\n"
      "  ⎿  Updated src/main.cpp with 3 additions\n"
      "╭──────────────────────────────────────╮\n"
      "│ > run the tests → then commit        │\n"
      "╰──────────────────────────────────────╯\n"
      "  ☒ read the issue  ← done ↵\n"
      "  Résumé: 変更を適用しました 😀 all green.\n"
      "Plain explanation of what happened in this step, in ordinary words.\n");
}

bool bareScan(const std::string& s) {
  // The unsigned type matters: where plain char is signed, bytes from 0x80 up are negative and the
  // test would never be true. On ASCII text there is no early return, so all 64 KiB are read.
  for (unsigned char c : s) {
    if (c >= 0x80) return true;
  }
  return false;
}

// -1 until the ASCII benchmark has run, then the highest count of its runs, so one run that
// allocates is not hidden by the others.
long gAsciiAllocs = -1;

void BM_BareScan(benchmark::State& state) {
  std::string s = asciiText();
  for (auto _ : state) {
    // Lets the buffer's address escape, so the compiler can't assume the text is unchanged and
    // scan it just once for all iterations.
    benchmark::DoNotOptimize(s.data());
    bool found = bareScan(s);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_BareScan)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SanitizeEventASCII(benchmark::State& state) {
  json::Object ev;
  ev["jsonrpc"] = "2.0";
  ev["method"] = "conversation.message";
  json::Object params;
  params["text"] = asciiText();
  params["role"] = "assistant";
  ev["params"] = std::move(params);
  // Read after the event is built, so its own allocations stay out. The counter covers the whole
  // process, so the difference would include those of other threads.
  long before = gAllocs.load();
  for (auto _ : state) {
    // The same event is passed each time, so from the second iteration on the input is what the
    // previous one left.
    korvane::ws::sanitizeEventInPlace(&ev);
    benchmark::ClobberMemory();
  }
  long allocs = gAllocs.load() - before;
  gAsciiAllocs = std::max(gAsciiAllocs, allocs);
  state.counters["allocs"] = static_cast<double>(allocs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_SanitizeEventASCII)->Repetitions(5)->ReportAggregatesOnly(true);

// Serves as the baseline for prose as well: both texts are kSize bytes, and the cost of memcpy
// depends on the size, not the content.
void BM_Memcpy(benchmark::State& state) {
  std::string s = terminalText();
  std::string dst(s.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), s.data(), s.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Memcpy)->Repetitions(5)->ReportAggregatesOnly(true);

// As an event's text is rewritten: a new buffer each time.
void sanitizeLoop(benchmark::State& state, const std::string& s) {
  for (auto _ : state) {
    // Constructed inside the loop, so growing and freeing the output is part of the time, while
    // BM_Memcpy writes to a buffer allocated beforehand.
    json::bj::string out;
    korvane::ws::rewriteStatusLine(s, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
void BM_SanitizeProse(benchmark::State& state) { sanitizeLoop(state, proseText()); }
BENCHMARK(BM_SanitizeProse)->Repetitions(5)->ReportAggregatesOnly(true);
void BM_SanitizeTerminal(benchmark::State& state) { sanitizeLoop(state, terminalText()); }
BENCHMARK(BM_SanitizeTerminal)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Speed relative to the baseline, as base time over own time: 10 against 20 gives 0.5, half as
  // fast. Both benchmarks must have run, since at() throws for a missing name.
  auto speed = [&](const std::map<std::string, double>& m, const char* name, const char* base) {
    double t = m.at(name), b = m.at(base);
    return t > 0 ? b / t : 0;
  };
  auto line = [&](const char* what, const char* name, const char* base, const char* extra) {
    std::printf("sanitize 64 KiB %s: %.3fx by real time, %.3fx by CPU time%s\n", what,
                speed(rep.medians, name, base), speed(rep.cpuMedians, name, base), extra);
  };
  // The formatted string is a temporary that lives until the end of this full expression, so the
  // pointer from c_str() stays valid throughout the call.
  line("ASCII event, the speed of a bare scan for a byte >= 0x80", "BM_SanitizeEventASCII", "BM_BareScan",
       fmt::format(", {} allocations", gAsciiAllocs).c_str());
  line("mixed prose, the speed of memcpy of it", "BM_SanitizeProse", "BM_Memcpy", "");
  line("box-drawn terminal text, the speed of memcpy of it", "BM_SanitizeTerminal", "BM_Memcpy", "");
  benchmark::Shutdown();
}
