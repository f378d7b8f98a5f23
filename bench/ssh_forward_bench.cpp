// A call to korvid over the gateway's ssh port forward (the system ssh client and an sshd on
// 127.0.0.2, as the tests start it) beside the same call direct to the same daemon in the same
// run: rpc.ping round trips through the gateway's daemon client, p50 and p99, and what the
// forward adds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/latency.h"
#include "korvane/internal/proxy/daemon_testing.h"
#include "korvane/internal/proxy/proxy.h"
#include "korvane/internal/tunnel/sshd_harness.h"
#include "korvane/internal/tunnel/tunnel.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace testutil = korvane::testutil;

korvane::testutil::KorvidDaemon* gDaemon = nullptr;
std::string gForwardURL;
double gDirectP50 = 0, gForwardP50 = 0;

// rpc.ping round trips through the gateway's client of `url`; returns the p50.
double pings(benchmark::State& state, const std::string& url) {
  auto p = korvane::proxy::Proxy::NewWithReconnect(url, gDaemon->Token(), false);
  if (!p.ok()) {
    state.SkipWithError(p.error().Message().c_str());
    return 0;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = (*p)->Call("rpc.ping", nullptr, 30s);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  (*p)->Close();
  state.counters["p50_us"] = Percentile(us, 0.5);
  state.counters["p99_us"] = Percentile(us, 0.99);
  return Percentile(us, 0.5);
}

void BM_DirectPing(benchmark::State& state) { gDirectP50 = pings(state, gDaemon->URL()); }
BENCHMARK(BM_DirectPing)->Iterations(10000)->UseRealTime();

void BM_ForwardPing(benchmark::State& state) { gForwardP50 = pings(state, gForwardURL); }
BENCHMARK(BM_ForwardPing)->Iterations(10000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the system ssh client must find the private ~/.ssh.
  testutil::SetUpPrivateSSHHomeOrExit();
  korvane::testutil::KorvidDaemon daemon;
  if (std::string err = daemon.Start(); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  gDaemon = &daemon;
  testutil::Sshd sshd;
  auto forward = korvane::tunnel::New(
      {testutil::Sshd::kAddr, sshd.Port(), "127.0.0.1", daemon.Port(), testutil::UserKey(), "", ""});
  if (!forward.ok()) {
    std::fprintf(stderr, "%s\n", forward.error().Message().c_str());
    return 1;
  }
  gForwardURL = fmt::format("ws://127.0.0.1:{}/ws", (*forward)->LocalPort());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("rpc.ping p50 over the ssh forward: %.1f us, direct %.1f us, added %.1f us (%.2fx direct)\n", gForwardP50,
              gDirectP50, gForwardP50 - gDirectP50, gDirectP50 > 0 ? gForwardP50 / gDirectP50 : 0);
  benchmark::Shutdown();
  (*forward)->Close();
  std::system(("rm -rf '" + testutil::SSHHome() + "'").c_str());
}
