// What idle agents cost the daemon, measured in this process (the manager and its store, as the
// daemon runs them; the process with none is the baseline of each figure):
// - 20 attached Claude agents whose transcripts do not change (watchers polling, refreshes
//   running) over KORV_IDLE_SECONDS (default 60): resident memory and CPU share of one core,
//   beside the same process with no agents over the same time;
// - 1000 idle print-mode agents: resident memory before, with them, and after they are removed.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_store.h"
#include "bench/fake_proc_tree.h"
#include "bench/transcript_gen.h"
#include "common/log.h"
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

}  // namespace

int main() {
  common::SetLogSink([](std::string_view) {});
  const int seconds = std::getenv("KORV_IDLE_SECONDS") ? std::atoi(std::getenv("KORV_IDLE_SECONDS")) : 60;
  char tmpl[] = "/tmp/idle_agents_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string base = tmpl;
  printModeIdle(base);
  attachedIdle(base, seconds);
  fs::remove_all(base);
  return 0;
}
