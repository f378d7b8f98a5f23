// tmux input: a 100-line message typed into a pane of a private tmux server through the key
// walk (one literal and one Enter per line, chained into as few tmux calls as tmux accepts),
// total time per message beside a raw single `tmux send-keys -l` of the same bytes (target:
// at most 5x the raw call).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/median_reporter.h"
#include "common/exec.h"
#include "common/fsutil.h"
#include "korvid/internal/agent/agent.h"
#include "korvid/internal/agent/input.h"

namespace {

struct Server {
  std::string dir, socket, out;
  Server() {
    char tmpl[] = "/tmp/korv-tmuxbench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    socket = dir + "/sock";
    out = dir + "/out";
    setenv("TMUX_TMPDIR", dir.c_str(), 1);
    tmux({"-f", "/dev/null", "new-session", "-d", "-s", "b", "-x", "200", "-y", "50",
          "stty raw -echo; exec cat > " + out});
    for (int i = 0; i < 500; ++i) {
      if (korvid::agent::runTmuxDisplayMessage(socket, "b:0", "#{pane_current_command}").first == "cat") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Server() {
    tmux({"kill-server"});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {"tmux", "-S", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    common::exec::Run(argv);
  }
  // Waits until the pane has recorded `n` bytes in all.
  void awaitBytes(size_t n) {
    while (common::fs::ReadFile(out).value_or("").size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

Server* gServer = nullptr;
size_t gRecorded = 0;

std::string message(char lineEnd) {
  std::string m;
  for (int i = 0; i < 100; ++i) {
    m += "- line " + std::to_string(i) + " of a longer message typed into the agent's pane";
    m += lineEnd;
  }
  return m;
}

void BM_RawSingleSendKeys(benchmark::State& state) {
  std::string m = message('.');
  for (auto _ : state) {
    gServer->tmux({"send-keys", "-t", "b:0", "-l", "--", m});
    gRecorded += m.size();
    gServer->awaitBytes(gRecorded);
  }
}

void BM_Typed100LineMessage(benchmark::State& state) {
  std::string m = message('\r');
  auto a = korvid::agent::newAgent("a", "n", "claude", "/tmp", "claude", {});
  a->SetAttachInputRoute(korvid::agent::AttachMode::Tmux, false, "", "b:0", gServer->socket);
  for (auto _ : state) {
    if (auto err = a->SendText(m, true)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    gRecorded += m.size();
    gServer->awaitBytes(gRecorded);
  }
}

BENCHMARK(BM_RawSingleSendKeys)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Typed100LineMessage)->Iterations(2)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
  if (common::exec::LookPath("tmux").empty()) {
    std::printf("tmux not installed\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  Server server;
  gServer = &server;
  MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double base = rep.medians["BM_RawSingleSendKeys"];
  double typed = rep.medians["BM_Typed100LineMessage"];
  std::printf("raw single send-keys of 100 lines: median %.1f ms\n", base);
  std::printf("100-line message typed through the key walk: median %.1f ms total, %.1fx raw (target <= 5x)\n",
              typed, base > 0 ? typed / base : 0);
  benchmark::Shutdown();
  return 0;
}
