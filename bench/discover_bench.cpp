// Host discovery of 20 answering hosts (an sshd on 127.0.0.2, an HTTP listener behind it) beside
// the same 20 probes run one after another in the same run: wall time and our CPU time per
// discovery, and the ratio of the two walls.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvane/internal/discover/discover.h"
#include "korvane/internal/discover/listener_testing.h"
#include "korvane/internal/tunnel/sshd_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace testutil = korvane::testutil;
namespace discover = korvane::discover;

// main fills this before the benchmarks run. Both benchmarks walk the same list, and measure takes
// its size as the number of hosts that must be found.
std::vector<korvane::nodecfg::SSHHost> gHosts;
int gDaemonPort = 0;
struct Figure {
  double wall = 0, cpu = 0;  // seconds per operation
};
// Both stay zero until a run completes, and main uses that to tell whether there is a ratio to
// print.
Figure gDiscover, gInARow;

// User plus system time of the whole process, so work done on other threads counts too, but not
// that of child processes still running.
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // Seconds and microseconds are summed apart, so no carry is needed: 1 s 700000 us user and 0 s
  // 600000 us system give 1 + 1.3 = 2.3 s.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

template <typename F>
void measure(benchmark::State& state, Figure& fig, F&& once) {
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // The CPU readings sit inside the wall readings, so their own small cost falls on the wall
    // figure.
    double c0 = cpuSeconds();
    int found = once();
    cpu += cpuSeconds() - c0;
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    // A missed host would make the time incomparable. Returning here leaves fig unset.
    if (found != static_cast<int>(gHosts.size())) {
      state.SkipWithError(fmt::format("{} of {} hosts found", found, gHosts.size()).c_str());
      return;
    }
  }
  auto n = static_cast<double>(state.iterations());
  fig = {wall / n, cpu / n};
  state.counters["cpu_ms"] = fig.cpu * 1e3;
}

void BM_DiscoverTwenty(benchmark::State& state) {
  discover::Prober p(discover::kProbeTimeout, gDaemonPort);
  p.agentSocket = "";
  measure(state, gDiscover, [&] {
    int found = 0;
    for (const auto& r : p.Discover(gHosts)) found += r.Found;
    return found;
  });
}
BENCHMARK(BM_DiscoverTwenty)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: one probe after another.
void BM_TwentyProbesInARow(benchmark::State& state) {
  discover::Prober p(discover::kProbeTimeout, gDaemonPort);
  p.agentSocket = "";
  measure(state, gInARow, [&] {
    int found = 0;
    for (const auto& h : gHosts) found += p.probe(h).Found;
    return found;
  });
}
BENCHMARK(BM_TwentyProbesInARow)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  testutil::SetUpPrivateSSHHomeOrExit();
  // The sshd and the listener are locals of main, so they outlive the benchmark runs that connect
  // to them.
  testutil::Sshd sshd;
  testutil::Listener daemon(testutil::Listener::Kind::HTTP);
  gDaemonPort = daemon.Port();
  for (size_t i = 0; i < discover::kMaxHosts; ++i) {
    korvane::nodecfg::SSHHost h;
    h.Name = fmt::format("host{}", i);
    h.HostName = sshd.Addr();
    h.Port = sshd.Port();
    h.IdentityFile = testutil::UserKey();
    gHosts.push_back(h);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A filtered-out or failed benchmark leaves a zero wall, which would spoil the division. With
  // 100 ms against 400 ms the ratio is 0.25.
  if (gInARow.wall > 0 && gDiscover.wall > 0) {
    std::printf("discover of %zu hosts: %.1f ms (cpu %.1f ms); %zu probes in a row: %.1f ms (cpu %.1f ms); "
                "ratio %.2f (target <= 0.35)\n",
                gHosts.size(), gDiscover.wall * 1e3, gDiscover.cpu * 1e3, gHosts.size(), gInARow.wall * 1e3,
                gInARow.cpu * 1e3, gDiscover.wall / gInARow.wall);
  }
  return 0;
}
