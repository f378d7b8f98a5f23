// A large conversation opened from cold: a real `korvid start` in a PID namespace of its own
// attaches a Claude CLI whose transcript is 100 MB (mostly tool results, whose text the import
// drops) and a client pages the whole history in pages of 1000. Printed beside `wc -l` of the same
// file (the baseline), with the stages and the daemon's CPU in each: its start to the agent
// listed, the transcript read and parsed, its events stored and buffered (both seen in the
// daemon's log, so that no request costs it CPU meanwhile), and the paging; then its peak
// memory, a warm restart on the same store and transcript, and a 400 MB row for growth.
// In this process, the transcript's parse alone (LoadClaudeJSONLHistory) with its CPU.
// KORV_BENCH_ONLY=100 runs the 100 MB file only.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/namespace_daemon.h"
#include "bench/process_cpu.h"
#include "bench/transcript_gen.h"
#include "common/exec.h"
#include "common/json.h"
#include "common/log.h"
#include "korvid/internal/watcher/claude_lines.h"

namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPage = 1000;
constexpr auto kPollEvery = 2ms;  // the resolution of the stage times
constexpr auto kBound = 300s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double childrenCpuMs() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto m = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; };
  return m(ru.ru_utime) + m(ru.ru_stime);
}

struct Timed {
  double wallMs = 0, cpuMs = 0;
};

// `wc -l` of the file, the best of three (the file is in the page cache after the first).
Timed wcLines(const std::string& path) {
  Timed best{1e18, 0};
  for (int i = 0; i < 3; ++i) {
    const double c0 = childrenCpuMs();
    const auto t0 = Clock::now();
    auto r = common::exec::Run({"wc", "-l", path});
    Timed t{ms(Clock::now() - t0), childrenCpuMs() - c0};
    if (r.error) std::fprintf(stderr, "wc -l: %s\n", r.error.Message().c_str());
    if (t.wallMs < best.wallMs) best = t;
  }
  return best;
}

struct Parsed {
  Timed t;
  size_t historyEvents = 0;  // the events the import keeps (those with a text)
};

Parsed parseOnly(const std::string& path) {
  Parsed best;
  best.t.wallMs = 1e18;
  for (int i = 0; i < 3; ++i) {
    const double c0 = ProcessCpuMs();
    const auto t0 = Clock::now();
    korvid::watcher::HistoryLoad h = korvid::watcher::LoadClaudeJSONLHistory(path);
    Timed t{ms(Clock::now() - t0), ProcessCpuMs() - c0};
    if (t.wallMs < best.t.wallMs) best.t = t;
    best.historyEvents = 0;
    for (const auto& e : h.Events) best.historyEvents += e.Text.empty() ? 0 : 1;
  }
  return best;
}

struct Opened {
  bool ok = false;
  std::string why;
  double listedMs = 0, importedMs = 0, pagedMs = 0;  // from the daemon's start
  double parsedMs = 0;                                 // the attach logged its events (cold only)
  double listedCpuMs = 0, parsedCpuMs = 0, importedCpuMs = 0;  // the daemon's CPU by then
  size_t paged = 0;
  double cpuMs = 0;
  size_t peakRSS = 0;
};

// Starts the daemon on `d` (its CLI 0 has the transcript), waits for the agent, for its whole
// history, then pages it all.
Opened openConversation(benchns::NamespaceDaemon& d, size_t expected, bool cold) {
  Opened r;
  d.start(1);
  if (!d.waitListening(kBound, kPollEvery)) {
    r.why = "the daemon never listened";
    return r;
  }
  common::net::WsOptions o;
  auto c = d.dial(o);
  if (!c) {
    r.why = "dial failed";
    return r;
  }
  double id = 0;
  std::string agentID;
  while (agentID.empty() && d.since() < kBound) {
    auto list = benchns::call(*c, ++id, "agent.list", json::Object{});
    if (!list) break;
    if (const json::Array* a = json::GetArray(*list, "result"); a != nullptr && !a->empty() && (*a)[0].is_object()) {
      agentID = json::GetString((*a)[0].get_object(), "id");
    }
    if (agentID.empty()) std::this_thread::sleep_for(kPollEvery);
  }
  if (agentID.empty()) {
    r.why = "the agent was never listed";
    return r;
  }
  r.listedMs = ms(d.since());
  r.listedCpuMs = OtherProcessCpuMs(d.korvid());
  // A cold attach logs its events once read and its watcher once they are stored; asking the
  // daemon meanwhile would cost it CPU the figures count.
  if (cold) {
    if (!d.waitLog("[Attach] Loaded ", kBound, kPollEvery)) {
      r.why = "the attach never loaded the history";
      return r;
    }
    r.parsedMs = ms(d.since());
    r.parsedCpuMs = OtherProcessCpuMs(d.korvid());
    if (!d.waitLog("[Attach] Started watcher for agent", kBound, kPollEvery)) {
      r.why = "the attach never started its watcher";
      return r;
    }
  }
  for (;;) {
    auto h = benchns::call(*c, ++id, "conversation.history", json::Object{{"agentId", agentID}, {"limit", 1}});
    const json::Object* res = h ? json::GetObject(*h, "result") : nullptr;
    if (res == nullptr) {
      r.why = "history failed";
      return r;
    }
    if (json::GetNumber(*res, "lastSeq").value_or(0) >= static_cast<double>(expected)) break;
    if (d.since() > kBound) {
      r.why = "the history never came in whole";
      return r;
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  r.importedMs = ms(d.since());
  r.importedCpuMs = OtherProcessCpuMs(d.korvid());
  double before = 0;
  for (;;) {
    json::Object p{{"agentId", agentID}, {"limit", kPage}};
    if (before > 0) p["before"] = before;
    auto h = benchns::call(*c, ++id, "conversation.history", p);
    const json::Object* res = h ? json::GetObject(*h, "result") : nullptr;
    const json::Array* evs = res != nullptr ? json::GetArray(*res, "events") : nullptr;
    if (evs == nullptr) {
      r.why = "a page failed";
      return r;
    }
    r.paged += evs->size();
    before = json::GetNumber(*res, "firstSeq").value_or(0);
    if (evs->empty() || before <= 1) break;
  }
  r.pagedMs = ms(d.since());
  c->Close();
  r.cpuMs = OtherProcessCpuMs(d.korvid());
  r.peakRSS = benchns::procStatusBytes(d.korvid(), "VmHWM:");
  r.ok = r.paged == expected;
  if (!r.ok) r.why = fmt::format("paged {} events of {}", r.paged, expected);
  return r;
}

void row(const std::string& base, size_t target, bool warm) {
  benchns::NamespaceDaemon d(fmt::format("{}/d{}", base, target >> 20));
  d.prepareCli(0);
  const std::string path = d.transcriptPath(0);
  // About the real transcript's make-up: 5,527 events in 100 MB, 83% of it tool results.
  benchgen::TranscriptShape shape;
  shape.answerBytes = 10000;
  shape.resultMinBytes = 20000;
  shape.resultSpreadBytes = 80000;
  benchgen::GeneratedTranscript g = benchgen::generateTranscript(path, target, shape);
  const double mb = static_cast<double>(g.bytes) / 1e6;

  const Timed wc = wcLines(path);
  const Parsed parsed = parseOnly(path);
  fmt::print("{:.0f} MB transcript, {:.0f}% tool results, {} history events, largest line {:.1f} MB\n", mb,
             100.0 * static_cast<double>(g.resultBytes) / static_cast<double>(g.bytes), parsed.historyEvents,
             static_cast<double>(g.largestLine) / 1e6);
  fmt::print("  baseline wc -l: {:.1f} ms, CPU {:.1f} ms\n", wc.wallMs, wc.cpuMs);
  fmt::print("  parse alone (LoadClaudeJSONLHistory, in this process): {:.1f} ms, CPU {:.1f} ms, {:.2f}x wc -l\n",
             parsed.t.wallMs, parsed.t.cpuMs, parsed.t.wallMs / wc.wallMs);

  Opened cold = openConversation(d, parsed.historyEvents, true);
  d.stop();
  if (!cold.ok) {
    fmt::print("  cold open failed: {}\n", cold.why);
    fs::remove_all(d.dir());
    return;
  }
  fmt::print(
      "  cold open, start to whole history paged: {:.0f} ms (target <= {}), daemon CPU {:.0f} ms, {:.1f}x wc -l; "
      "peak RSS {:.1f} MB (target <= 64)\n",
      cold.pagedMs, target > 200000000 ? "1200" : "300", cold.cpuMs, cold.pagedMs / wc.wallMs,
      static_cast<double>(cold.peakRSS) / 1e6);
  fmt::print("    stages (daemon CPU): start-up and scan to listed {:.0f} ms ({:.0f}), read and parse {:.0f} ms ({:.0f}), "
             "store and ring {:.0f} ms ({:.0f}), {} pages of {} {:.0f} ms ({:.0f})\n",
             cold.listedMs, cold.listedCpuMs, cold.parsedMs - cold.listedMs, cold.parsedCpuMs - cold.listedCpuMs,
             cold.importedMs - cold.parsedMs, cold.importedCpuMs - cold.parsedCpuMs, (cold.paged + kPage - 1) / kPage,
             kPage, cold.pagedMs - cold.importedMs, cold.cpuMs - cold.importedCpuMs);
  if (warm) {
    Opened w = openConversation(d, parsed.historyEvents, false);
    d.stop();
    if (!w.ok) {
      fmt::print("  warm restart failed: {}\n", w.why);
    } else {
      fmt::print(
          "  warm restart (same store and transcript), start to whole history paged: {:.0f} ms, daemon CPU {:.0f} ms; "
          "stages {:.0f} / {:.0f} / {:.0f} ms (CPU {:.0f} / {:.0f} / {:.0f}); peak RSS {:.1f} MB\n",
          w.pagedMs, w.cpuMs, w.listedMs, w.importedMs - w.listedMs, w.pagedMs - w.importedMs, w.listedCpuMs,
          w.importedCpuMs - w.listedCpuMs, w.cpuMs - w.importedCpuMs,
          static_cast<double>(w.peakRSS) / 1e6);
    }
  }
  fs::remove_all(d.dir());
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  common::SetLogSink([](std::string_view) {});
  char tmpl[] = "/tmp/conversation_open_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string base = tmpl;
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) fmt::print("load average {:.2f}\n", load[0]);
  row(base, 100000000, true);
  const char* only = std::getenv("KORV_BENCH_ONLY");
  if (only == nullptr || std::string(only) != "100") row(base, 400000000, false);
  fs::remove_all(base);
  return 0;
}
