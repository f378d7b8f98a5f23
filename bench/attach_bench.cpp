// The agent manager's attach, restore and periodic scan on generated machines:
// - one periodic pass over a fake /proc of 1000 processes with 20 agent CLIs, beside a bare scan
//   of the same tree, and the CPU the manager takes over a minute of 15-second passes (watchers
//   of the attached agents included);
// - the start-up restore of 50 Claude agents with 2000 stored events each, beside a raw read of
//   the same rows, with the history in line and with every history rebuilt;
// - attaching to a Claude CLI whose transcript is 10 MB and 100 MB (1 GB with
//   KORV_BENCH_HUGE=1): the time until its history is stored and buffered, the peak memory the
//   attach adds, and the newest page of 200 events from the store, beside a raw read of the file.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_store.h"
#include "bench/fake_proc_tree.h"
#include "bench/transcript_gen.h"
#include "common/log.h"
#include "korvid/internal/agent/manager.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/scanner/scanner.h"
#include "korvid/internal/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvid::agent::Manager;
using korvid::agent::ManagerOptions;
using korvid::agent::NewManager;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Needs reps of at least 1, since an empty vector has no middle element to return. An odd count
// gives the true median, as 7 runs return v[3]; an even one gives the upper of the two middle
// values, as 4 runs return v[2].
template <typename F>
double medianMs(int reps, F&& f) {
  std::vector<double> v;
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    f();
    v.push_back(ms(Clock::now() - t0));
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double cpuSeconds() { return ProcessCpuSeconds(); }

std::shared_ptr<korvid::store::Store> openStore(const std::string& dir) { return OpenBenchStore(dir); }

// Stops the agents first and then gives their background work up to 60 seconds to end, because
// callers go on to release the store or delete the folder that this work may still use.
void stopAll(Manager& m) {
  for (const auto& a : m.List()) (void)m.Stop(a->ID);
  m.WaitForBackgroundTasks(60s);
}

// The stream is a temporary, so it is flushed and closed by the end of the statement, and a scan
// that follows reads the whole file.
void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}


// Attaches the tree's agents with one untimed pass, takes the median of later passes and of bare
// scans, then lets the real periodic task run for a minute and divides the process's CPU time by
// the wall time.
void periodicPass(const std::string& base) {
  benchtree::Tree tree(base + "/tree");
  // Neither the scanner nor the manager is given a root below, so the tree has to be in use before
  // either of them runs.
  tree.use();
  // Running Claude CLIs announce their sessions: each one is then an "auto" candidate.
  for (int i = 0; i < benchtree::kClaudeAgents; ++i) {
    // The pid in the file name and in the JSON must be the same: i = 3 writes 103.json with pid
    // 103 and session "3-0". The doubled braces are fmt's escape for single ones.
    writeFile(fmt::format("{}/home/me/.claude/sessions/{}.json", tree.root, 100 + i),
              fmt::format(R"({{"pid":{},"sessionId":"{}-0"}})", 100 + i, i));
  }
  auto store = openStore(base + "/pass-data");
  auto m = NewManager(store, base + "/pass-data");
  // Kept outside the timing, so that the median below is of passes over agents already tracked
  // rather than of their first attach.
  m->RunPeriodicScanOnce();  // attaches what it finds
  const size_t agents = m->List().size();
  std::map<std::string, std::pair<int, int>> byProvider;  // (agents, with a watcher)
  for (const auto& a : m->List()) {
    auto& n = byProvider[a->Provider()];
    ++n.first;
    // The comparison adds 1 for an agent with a watcher and 0 for one without.
    n.second += a->Watcher() != nullptr;
  }
  for (const auto& [prov, n] : byProvider) fmt::print("  {}: {} agents, {} with a watcher\n", prov, n.first, n.second);
  double scan = medianMs(7, [] { (void)korvid::scanner::Scanner().Scan(); });
  double pass = medianMs(7, [&] { m->RunPeriodicScanOnce(); });
  fmt::print("periodic pass, 1000 processes, {} agents tracked: median {:.1f} ms (target <= 500), bare scan {:.1f} ms, "
             "{:.2f}x scan\n",
             agents, pass, scan, scan > 0 ? pass / scan : 0);

  // A minute of the real task, watchers included.
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  {
    // The jthread's destructor asks for a stop and joins at the end of this block, so the wall
    // time read afterwards includes the task's winding down. The captured copy of m keeps the
    // manager alive for the thread.
    std::jthread task([m](std::stop_token st) { m->PeriodicScanAndAttach(st); });
    std::this_thread::sleep_for(60s);
  }
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double share = (cpuSeconds() - cpu0) / wall * 100;
  // The last figure spreads one pass over its 15000 ms interval, so a pass of 30 ms prints as
  // 0.20%. It counts the pass's wall time as if it were all CPU, while the share before it comes
  // from getrusage.
  fmt::print("a minute of 15 s passes with {} agents followed: {:.2f}% of a core (target <= 1%), one pass alone {:.2f}%\n",
             m->List().size(), share, pass / 15000 * 100);
  stopAll(*m);
}

// Every agent has the same transcript on disk, and the two cases differ only in how many of its
// events the store already holds when LoadFromStore runs.
void restore(const std::string& base) {
  constexpr int kAgents = 50, kEvents = 2000;
  const std::string root = base + "/restore";
  std::string transcript;
  // Each turn adds a question and an answer, so 1000 turns make the 2000 events.
  for (int i = 0; i < kEvents / 2; ++i) {
    transcript += fmt::format(
        R"({{"type":"user","message":{{"role":"user","content":"question {} with a few words"}},"uuid":"u{}","timestamp":"2025-01-01T00:00:00Z"}})"
        "\n",
        i, i);
    transcript += fmt::format(
        R"({{"type":"assistant","message":{{"id":"m{}","role":"assistant","content":[{{"type":"text","text":"answer {} that runs on for a while like answers do"}}],"stop_reason":"end_turn"}}}})"
        "\n",
        i, i);
  }
  for (int i = 0; i < kAgents; ++i) {
    // Pid, working folder and session id have to agree with what seed saves for the same i, so
    // that a stored agent matches its process and its transcript.
    benchtree::addClaude(root, 5000 + i, "/work/r" + std::to_string(i), fmt::format("sess-{}", i), transcript);
  }
  benchtree::useFakeRoot(root);

  // Starts from an empty folder on each call, so no run sees what an earlier restore wrote.
  // Numbers run from 1 to `stored`.
  auto seed = [&](const std::string& dir, int stored) {
    fs::remove_all(dir);
    auto s = openStore(dir);
    common::json::Object ev;
    ev["role"] = "assistant";
    ev["text"] = "a stored answer of ordinary length, as the store keeps them";
    ev["raw"] = false;
    std::vector<korvid::store::EventRow> rows;
    // All rows point at the one ev object, which therefore has to outlive the batch saves below.
    for (int k = 1; k <= stored; ++k) rows.push_back({static_cast<uint64_t>(k), &ev, false});
    for (int i = 0; i < kAgents; ++i) {
      std::string id = fmt::format("agent-{}", i);
      (void)s->SaveAgent(id, id, "claude", "/work/r" + std::to_string(i), fmt::format("sess-{}", i), 5000 + i);
      (void)s->SaveConversationEventsBatch(id, fmt::format("sess-{}", i), rows, false);
    }
    return s;
  };

  auto s = seed(root + "/raw", kEvents);
  // The limit of 5000 is above the 2000 stored events, so one call per agent reads its whole
  // history.
  double raw = medianMs(5, [&] {
    for (int i = 0; i < kAgents; ++i) (void)s->ListConversationEventsSince(fmt::format("agent-{}", i), 0, 5000);
  });
  s.reset();
  // With 2000 rows the store is level with the transcript; with 1000 it has only half of it.
  for (auto [label, stored] : {std::pair<const char*, int>{"history in line", kEvents}, {"every history rebuilt", kEvents / 2}}) {
    std::vector<double> times;
    for (int rep = 0; rep < 3; ++rep) {
      // Seeding and building the manager stay outside the clock, which covers LoadFromStore alone.
      auto st = seed(root + "/data", stored);
      auto m = NewManager(st, root + "/data");
      auto t0 = Clock::now();
      (void)m->LoadFromStore();
      times.push_back(ms(Clock::now() - t0));
      // Must come before the next round, whose seed deletes this folder.
      stopAll(*m);
    }
    std::sort(times.begin(), times.end());
    // After sorting three times, times[1] is their median.
    fmt::print("restore of {} agents x {} events, {}: median {:.0f} ms (target <= 5000), raw read of the rows {:.0f} ms, "
               "{:.2f}x raw\n",
               kAgents, kEvents, label, times[1], raw, raw > 0 ? times[1] / raw : 0);
  }
}

// The label names both the folder and the session, so each size gets its own root, and the 10MB
// run reads big-10MB.jsonl.
void bigAttach(const std::string& base, size_t bytes, const char* label, int pid) {
  const std::string root = base + "/big-" + label;
  fs::create_directories(root);
  const std::string cwd = "/work/big";
  const std::string sid = std::string("big-") + label;
  // Registered with an empty transcript; the generator then fills the file at the path built
  // below, which must follow the projects/<folder>/<session>.jsonl layout.
  benchtree::addClaude(root, pid, cwd, sid, "");
  const std::string path =
      root + "/home/me/.claude/projects/" + korvid::scanner::projectDirName(cwd) + "/" + sid + ".jsonl";
  benchgen::GeneratedTranscript g = benchgen::generateTranscript(path, bytes);
  benchtree::useFakeRoot(root);

  double raw = medianMs(3, [&] {
    std::ifstream in(path, std::ios::binary);
    std::string buf(1 << 20, '\0');
    // The last, short block makes read() fail though it delivered bytes, so gcount() keeps the
    // loop going for it. The read after that delivers nothing and ends the loop.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    }
  });

  auto st = openStore(root + "/data");
  auto m = NewManager(st, root + "/data");
  korvid::scanner::ProcessInfo p = benchtree::claudeProcessInfo(pid, cwd);
  // Taken after the generator and the raw read, with the peak reset next, so that their memory is
  // not charged to the attach.
  size_t before = benchgen::currentRSS();
  benchgen::resetPeakRSS();
  auto t0 = Clock::now();
  auto a = m->Attach(p);
  double attach = ms(Clock::now() - t0);
  size_t peak = benchgen::peakRSS();
  if (!a.ok()) {
    fmt::print("attach {}: {}\n", label, a.error().Message());
    return;
  }
  const std::string id = (*a)->ID;
  const uint64_t events = (*a)->EventBuf().LastSeq();
  double page = medianMs(21, [&] { (void)m->events().LoadPersistedEventsLatest(id, 200); });
  // The sizes are unsigned, so a peak below the starting figure is printed as 0 instead of
  // wrapping to a huge number.
  fmt::print("attach to a {:.0f} MB transcript ({} events): {:.0f} ms until stored and buffered (target <= 500 for "
             "100 MB), raw read {:.0f} ms, {:.2f}x raw; peak RSS added {:.0f} MB (target <= 250); newest page of 200 "
             "{:.2f} ms (target <= 10)\n",
             static_cast<double>(g.bytes) / 1e6, events, attach, raw, raw > 0 ? attach / raw : 0,
             static_cast<double>(peak > before ? peak - before : 0) / 1e6, page);
  // Agents stop first, then the manager and the store are let go, and only then are the files
  // under them removed.
  stopAll(*m);
  m.reset();
  st.reset();
  fs::remove_all(root);
}

}  // namespace

int main() {
  common::SetLogSink([](std::string_view) {});
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/attach_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string base = tmpl;
  const char* only = std::getenv("KORV_BENCH_ONLY");  // "pass", "restore" or "attach"
  // Without the variable every part runs; a value that matches no part runs none of them.
  auto want = [&](const char* part) { return only == nullptr || std::string(only) == part; };
  if (want("attach")) {
    bigAttach(base, 10u << 20, "10MB", 9001);
    bigAttach(base, 100u << 20, "100MB", 9002);
    if (std::getenv("KORV_BENCH_HUGE")) bigAttach(base, 1u << 30, "1GB", 9003);
  }
  if (want("restore")) restore(base);
  if (want("pass")) periodicPass(base);
  fs::remove_all(base);
  return 0;
}
