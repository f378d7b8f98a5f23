// The gateway's daemon client against the real korvid of the build tree, beside a raw Beast
// client of the same daemon in the same run: the round trip of rpc.ping (p50, and what the
// client adds to it), and calls per second from 8 threads on one client against one raw
// connection that keeps 8 requests in flight. Rounds of the two sides alternate. CPU per call
// counts this whole process and the daemon's.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench/alternate.h"
#include "bench/latency.h"
#include "bench/process_cpu.h"
#include "korvane/internal/proxy/daemon_testing.h"
#include "korvane/internal/proxy/proxy.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

korvane::testutil::KorvidDaemon* gDaemon = nullptr;
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"rpc.ping"})"
                          "\n";


// A plain synchronous Beast client: nothing of ours between the caller and the socket.
struct RawClient {
  explicit RawClient(asio::io_context& io) : ws(io) {
    tcp::socket& s = ws.next_layer();
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(gDaemon->Port())));
    s.set_option(tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("Authorization", "Bearer " + gDaemon->Token()); }));
    ws.handshake("127.0.0.1", "/ws");
    ws.text(true);
  }
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buf;

  bool ping() {
    beast::error_code ec;
    ws.write(asio::buffer(kPing), ec);
    if (!ec) ws.read(buf, ec);
    buf.consume(buf.size());
    return !ec;
  }
};

// Rounds of each side alternate (see bench/alternate.h) and the figures are medians of rounds.
constexpr int kPingRounds = 40;
constexpr int kPingsPerRound = 500;

// The p50 of each round of each side, and every sample for the p99.
struct PingRounds {
  std::vector<double> rawP50, proxyP50, rawUs, proxyUs;
  CpuPerCall rawCpu, proxyCpu;
};
PingRounds gPing;

// Times `n` calls of `ping` into `all` and adds the round's p50 to `p50s`.
template <class Ping>
bool timedRound(Ping& ping, std::vector<double>& p50s, std::vector<double>& all) {
  std::vector<double> us;
  us.reserve(kPingsPerRound);
  for (int i = 0; i < kPingsPerRound; ++i) {
    auto t0 = Clock::now();
    if (!ping()) return false;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  p50s.push_back(Percentile(us, 0.5));
  all.insert(all.end(), us.begin(), us.end());
  return true;
}

// One rpc.ping at a time: the raw client writes and reads on its own thread; ours goes through
// Call.
void BM_PingBesideRaw(benchmark::State& state) {
  asio::io_context io;
  RawClient c(io);
  auto p = korvane::proxy::Proxy::NewWithReconnect(gDaemon->URL(), gDaemon->Token(), true);
  if (!p.ok()) {
    state.SkipWithError(p.error().Message().c_str());
    return;
  }
  auto raw = [&] { return c.ping(); };
  auto ours = [&] { return (*p)->Call("rpc.ping", nullptr, 30s).ok(); };
  pid_t daemon = gDaemon->Pid();
  Alternate(
      state,
      [&] { return CountCpu(gPing.rawCpu, kPingsPerRound, daemon, [&] { return timedRound(raw, gPing.rawP50, gPing.rawUs); }); },
      [&] {
        return CountCpu(gPing.proxyCpu, kPingsPerRound, daemon,
                        [&] { return timedRound(ours, gPing.proxyP50, gPing.proxyUs); });
      });
  (*p)->Close();
  c.ws.close(websocket::close_code::normal);
  state.counters["raw_p50_us"] = Percentile(gPing.rawP50, 0.5);
  state.counters["proxy_p50_us"] = Percentile(gPing.proxyP50, 0.5);
}
BENCHMARK(BM_PingBesideRaw)->Iterations(kPingRounds)->UseRealTime();

// Two identical raw clients of the same daemon, rounds alternated as above: how far apart thread
// placement alone puts two connections, which the figures above cannot tell from our own cost.
std::vector<double> gControlA, gControlB;  // the p50 of each round of each client

void BM_TwoRawClients(benchmark::State& state) {
  asio::io_context io;
  RawClient a(io), b(io);
  auto pa = [&] { return a.ping(); };
  auto pb = [&] { return b.ping(); };
  std::vector<double> samples;
  Alternate(
      state, [&] { return timedRound(pa, gControlA, samples); }, [&] { return timedRound(pb, gControlB, samples); });
  a.ws.close(websocket::close_code::normal);
  b.ws.close(websocket::close_code::normal);
}
BENCHMARK(BM_TwoRawClients)->Iterations(kPingRounds)->UseRealTime();

constexpr int kInFlight = 8;
constexpr int kRateRounds = 16;
constexpr int kCallsPerRound = 5000;
Pair gRate;
CpuPerCall gRateRawCpu, gRateProxyCpu;

// One raw connection that keeps 8 requests written ahead, one more for every reply, beside 8
// threads calling through one client.
void BM_EightInFlightBesideRaw(benchmark::State& state) {
  asio::io_context io;
  RawClient c(io);
  auto p = korvane::proxy::Proxy::NewWithReconnect(gDaemon->URL(), gDaemon->Token(), true);
  if (!p.ok()) {
    state.SkipWithError(p.error().Message().c_str());
    return;
  }
  auto raw = [&] {
    beast::error_code ec;
    int sent = 0;
    for (; sent < kInFlight && !ec; ++sent) c.ws.write(asio::buffer(kPing), ec);
    for (int got = 0; got < kCallsPerRound && !ec; ++got) {
      c.ws.read(c.buf, ec);
      c.buf.consume(c.buf.size());
      if (!ec && sent < kCallsPerRound) {
        c.ws.write(asio::buffer(kPing), ec);
        ++sent;
      }
    }
    return !ec;
  };
  auto ours = [&] {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kInFlight; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCallsPerRound / kInFlight; ++i) {
          if (!(*p)->Call("rpc.ping", nullptr, 30s).ok()) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    return failed == 0;
  };
  pid_t daemon = gDaemon->Pid();
  AlternateTimed(
      state, gRate, [&] { return CountCpu(gRateRawCpu, kCallsPerRound, daemon, raw); },
      [&] { return CountCpu(gRateProxyCpu, kCallsPerRound, daemon, ours); });
  (*p)->Close();
  c.ws.close(websocket::close_code::normal);
  state.counters["raw_calls_per_s"] = kCallsPerRound * 1e3 / Percentile(gRate.base, 0.5);
  state.counters["proxy_calls_per_s"] = kCallsPerRound * 1e3 / Percentile(gRate.ours, 0.5);
}
BENCHMARK(BM_EightInFlightBesideRaw)->Iterations(kRateRounds)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  korvane::testutil::KorvidDaemon daemon;
  if (std::string err = daemon.Start(); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  gDaemon = &daemon;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  double raw = Percentile(gPing.rawP50, 0.5), ours = Percentile(gPing.proxyP50, 0.5);
  // What a round's calls added over the raw client's calls of the same round.
  std::vector<double> added;
  for (size_t i = 0; i < gPing.rawP50.size() && i < gPing.proxyP50.size(); ++i) {
    added.push_back(gPing.proxyP50[i] - gPing.rawP50[i]);
  }
  std::printf("proxy rpc.ping p50: %.1f us, raw client %.1f us, added %.1f us (target <= 30; medians of %d rounds)\n",
              ours, raw, added.empty() ? 0 : Percentile(added, 0.5), kPingRounds);
  auto ratio = [](const CpuPerCall& a, const CpuPerCall& b) { return b.us() > 0 ? a.us() / b.us() : 0; };
  std::printf("proxy rpc.ping CPU: %.1f us/call, raw client %.1f us/call (this process and the daemon): %.2fx raw "
              "(target <= 1.5)\n",
              gPing.proxyCpu.us(), gPing.rawCpu.us(), ratio(gPing.proxyCpu, gPing.rawCpu));
  std::printf("p99 over all rounds: proxy %.1f us, raw client %.1f us\n", Percentile(gPing.proxyUs, 0.99),
              Percentile(gPing.rawUs, 0.99));
  if (!gControlA.empty()) {
    double a = Percentile(gControlA, 0.5), b = Percentile(gControlB, 0.5);
    std::printf("two identical raw clients: p50 %.1f us and %.1f us, %.1f us apart (placement alone; "
                "`taskset -c <core>` runs all on one core)\n",
                a, b, std::abs(a - b));
  }
  double rawRate = kCallsPerRound * 1e3 / Percentile(gRate.base, 0.5);
  double rateRatio = gRate.ratio();
  std::printf("proxy 8 threads: %.0f calls/s, raw connection with 8 in flight %.0f calls/s, %.2fx raw (target >= 0.8; "
              "medians of %d rounds)\n",
              rateRatio > 0 ? rawRate / rateRatio : 0, rawRate, rateRatio > 0 ? 1 / rateRatio : 0, kRateRounds);
  std::printf("proxy 8 threads CPU: %.1f us/call, raw connection with 8 in flight %.1f us/call: %.2fx raw\n",
              gRateProxyCpu.us(), gRateRawCpu.us(), ratio(gRateProxyCpu, gRateRawCpu));
  benchmark::Shutdown();
}
