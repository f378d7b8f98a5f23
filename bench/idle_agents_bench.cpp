// What idle agents cost the daemon, measured in this process (the manager and its store, as the
// daemon runs them; the process with none is the baseline of each figure):
// - 20 attached Claude agents whose transcripts do not change (watchers polling, refreshes
//   running) over KORV_IDLE_SECONDS (default 60): resident memory and CPU share of one core,
//   beside the same process with no agents over the same time;
// - 1000 idle print-mode agents: resident memory before, with them, and after they are removed;
// - a real `korvid start` in a PID namespace of its own with 0, 20, 100 and 1000 idle Claude
//   CLIs outside tmux (each with a 200 KB transcript): the time until all are listed, then CPU
//   over KORV_IDLE_SECONDS of its own threads and of the children it waited for, and its
//   resident memory, beside the same daemon with none.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_store.h"
#include "bench/fake_proc_tree.h"
#include "bench/namespace_daemon.h"
#include "bench/process_cpu.h"
#include "bench/transcript_gen.h"
#include "common/json.h"
#include "common/log.h"
#include "common/net/websocket.h"
#include "korvid/internal/agent/manager.h"
#include "korvid/internal/scanner/scanner.h"
#include "korvid/internal/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double mib(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// CPU share of one core over `seconds` of doing nothing here.
double idleShare(int seconds) {
  double cpu0 = ProcessCpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return 100.0 * (ProcessCpuSeconds() - cpu0) / wall;
}

void attachedIdle(const std::string& base, int seconds) {
  constexpr int kAgents = 20;
  const std::string root = base + "/attached";
  benchtree::useFakeRoot(root);
  auto store = OpenBenchStore(root + "/data");
  auto m = korvid::agent::NewManager(store, root + "/data");
  const size_t rss0 = benchgen::currentRSS();
  const double share0 = idleShare(seconds);

  for (int i = 0; i < kAgents; ++i) {
    const int pid = 9100 + i;
    const std::string cwd = "/work/a" + std::to_string(i), sid = "idle-" + std::to_string(i);
    benchtree::addClaude(root, pid, cwd, sid, benchtree::filler(40));
    if (auto a = m->Attach(benchtree::claudeProcessInfo(pid, cwd)); !a.ok()) {
      fmt::print("attach {}: {}\n", pid, a.error().Message());
      return;
    }
  }
  std::this_thread::sleep_for(3s);  // the attach work is over: idle from here
  const double share = idleShare(seconds);
  const size_t rss = benchgen::currentRSS();
  fmt::print(
      "{} attached idle agents over {} s: RSS {:.1f} MiB (target <= 16), CPU {:.3f}% of one core (target <= 0.1); "
      "the same process with none: RSS {:.1f} MiB, CPU {:.3f}%\n",
      m->List().size(), seconds, mib(rss), share, mib(rss0), share0);
  for (const auto& a : m->List()) (void)m->Stop(a->ID);
  m->WaitForBackgroundTasks(60s);
}

void printModeIdle(const std::string& base) {
  constexpr int kAgents = 1000;
  const std::string root = base + "/print";
  auto store = OpenBenchStore(root + "/data");
  auto m = korvid::agent::NewManager(store, root + "/data");
  const size_t rss0 = benchgen::currentRSS();
  std::vector<std::string> ids;
  for (int i = 0; i < kAgents; ++i) {
    auto [id, err] = m->Create("a" + std::to_string(i), "claude", "claude", root, {"-p"}, {});
    if (err) {
      fmt::print("create: {}\n", err.Message());
      return;
    }
    ids.push_back(id);
  }
  const size_t rss1 = benchgen::currentRSS();
  for (const auto& id : ids) (void)m->Remove(id);
  m->WaitForBackgroundTasks(60s);
  std::this_thread::sleep_for(3s);  // freed memory is given back within a second or two
  const size_t rss2 = benchgen::currentRSS();
  fmt::print(
      "{} idle print-mode agents: RSS {:.1f} MiB (target <= 64), {:.1f} KiB each; before {:.1f} MiB, after removing "
      "them {:.1f} MiB ({:.2f}x before, target <= 2)\n",
      kAgents, mib(rss1), static_cast<double>(rss1 > rss0 ? rss1 - rss0 : 0) / 1024.0 / kAgents, mib(rss0), mib(rss2),
      rss0 ? static_cast<double>(rss2) / static_cast<double>(rss0) : 0);
}

// ---- A real daemon

struct ProcCpu {
  double ownMs = 0;       // every thread of the process
  double childrenMs = 0;  // the children it waited for
};

ProcCpu procCpu(pid_t pid) {
  ProcCpu c;
  c.ownMs = OtherProcessCpuMs(pid);
  // Fields 16 and 17 of stat (cutime, cstime), counted from the state, field 3.
  const std::vector<std::string> fields = benchns::procStatFields(pid);
  if (fields.size() > 14) {
    const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    c.childrenMs = (std::stod(fields[13]) + std::stod(fields[14])) * tick;
  }
  return c;
}

size_t listedAgents(const benchns::NamespaceDaemon& d) {
  auto c = d.dial();
  if (!c) return 0;
  auto o = benchns::call(*c, 1, "agent.list", common::json::Object{});
  if (!o) return 0;
  auto it = o->find("result");
  return it != o->end() && it->value().is_array() ? it->value().as_array().size() : 0;
}

std::string transcriptOf(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += fmt::format(R"({{"type":"user","message":{{"role":"user","content":"question {} with a few words"}},"uuid":"u{}","timestamp":"2025-01-01T00:00:00Z"}})" "\n", i, i);
    out += fmt::format(R"({{"type":"assistant","message":{{"id":"m{}","role":"assistant","content":[{{"type":"text","text":"answer {} that runs on for a while like answers do, {}"}}],"stop_reason":"end_turn"}}}})" "\n", i, i, std::string(200, 'w'));
  }
  return out;
}

struct DaemonIdle {
  size_t listed = 0;
  double listedAfterS = 0;  // after the daemon's start
  double clisS = 0;          // from the first CLI's start to the daemon's
  double ownPct = 0, childrenPct = 0;
  double rssMiB = 0;
  bool ok = false;
};

DaemonIdle realDaemon(const std::string& base, int agents, int seconds) {
  DaemonIdle r;
  benchns::NamespaceDaemon d(fmt::format("{}/daemon-{}", base, agents));
  const std::string body = transcriptOf(200 * 1024);
  for (int i = 0; i < agents; ++i) {
    d.prepareCli(i);
    std::ofstream(d.transcriptPath(i), std::ios::binary) << body;
  }
  d.start(agents);
  while (d.since() < 120s) {
    if (d.waitListening(120s) && (r.listed = listedAgents(d)) >= static_cast<size_t>(agents)) break;
    std::this_thread::sleep_for(50ms);
  }
  const double sinceClis = std::chrono::duration<double>(d.since()).count();
  r.listedAfterS = std::chrono::duration<double>(d.daemonAge()).count();
  r.clisS = std::max(0.0, sinceClis - r.listedAfterS);
  const pid_t korvid = d.korvid();
  if (korvid > 0 && r.listed >= static_cast<size_t>(agents)) {
    std::this_thread::sleep_for(20s);  // past the first periodic passes and refreshes
    const ProcCpu c0 = procCpu(korvid);
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const ProcCpu c1 = procCpu(korvid);
    const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - w0).count();
    r.ownPct = 100.0 * (c1.ownMs - c0.ownMs) / wallMs;
    r.childrenPct = 100.0 * (c1.childrenMs - c0.childrenMs) / wallMs;
    r.rssMiB = mib(benchns::procStatusBytes(korvid, "VmRSS:"));
    r.ok = true;
  }
  d.stop();
  fs::remove_all(d.dir());
  return r;
}

void realDaemonIdle(const std::string& base, int seconds) {
  DaemonIdle none = realDaemon(base, 0, seconds);
  if (!none.ok) {
    fmt::print("a real daemon with no agents did not start (unshare --pid needs user namespaces or root)\n");
    return;
  }
  fmt::print("real daemon, no agents, over {} s: own threads {:.3f}% of a core, children {:.3f}%, RSS {:.1f} MiB\n",
             seconds, none.ownPct, none.childrenPct, none.rssMiB);
  // KORV_BENCH_AGENTS="1000" (or "20,100") measures only those counts beside none.
  std::vector<int> counts{20, 100, 1000};
  if (const char* only = std::getenv("KORV_BENCH_AGENTS"); only && *only) {
    counts.clear();
    std::istringstream in(only);
    for (std::string n; std::getline(in, n, ',');) {
      if (int v = std::atoi(n.c_str()); v > 0) counts.push_back(v);
    }
  }
  for (int n : counts) {
    DaemonIdle d = realDaemon(base, n, seconds);
    if (!d.ok) {
      fmt::print("real daemon, {} agents: only {} listed after {:.1f} s\n", n, d.listed, d.listedAfterS);
      continue;
    }
    fmt::print(
        "real daemon, {} idle agents (200 KB transcripts): all listed {:.2f} s after its start (target <= 5 for 1000; "
        "the CLIs took {:.1f} s to start before it); "
        "own threads {:.3f}% of a core, children {:.3f}%, {:.3f}% in all (target <= {}), RSS {:.1f} MiB; "
        "beside none: +{:.3f}% own, +{:.3f}% children, +{:.1f} MiB\n",
        n, d.listedAfterS, d.clisS, d.ownPct, d.childrenPct, d.ownPct + d.childrenPct, n <= 20 ? "0.1" : "0.3", d.rssMiB,
        d.ownPct - none.ownPct, d.childrenPct - none.childrenPct, d.rssMiB - none.rssMiB);
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured
  common::SetLogSink([](std::string_view) {});
  const int seconds = std::getenv("KORV_IDLE_SECONDS") ? std::atoi(std::getenv("KORV_IDLE_SECONDS")) : 60;
  char tmpl[] = "/tmp/idle_agents_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string base = tmpl;
  const char* only = std::getenv("KORV_BENCH_ONLY");  // "print", "attached" or "daemon"
  auto want = [&](const char* part) { return only == nullptr || std::string(only) == part; };
  if (want("print")) printModeIdle(base);
  if (want("attached")) attachedIdle(base, seconds);
  if (want("daemon")) realDaemonIdle(base, seconds);
  fs::remove_all(base);
  return 0;
}
