// RPC WebSocket figures beside a raw Beast echo measured in the same run:
// rpc.ping round trip (p50, p99, ratio of p50s; CPU of the whole process per call, ratio) and
// the fan-out to 100 clients with one stalled.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <thread>

#include "bench/bench_daemon.h"
#include "bench/latency.h"
#include "bench/process_cpu.h"
#include "bench/raw_echo.h"
#include "common/json.h"
#include "common/net/http.h"
#include "korvid/internal/agent/manager.h"
#include "korvid/internal/store/store.h"
#include "korvid/internal/ws/server.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using Daemon = BenchDaemon;

double gEchoP50 = 0, gPingP50 = 0;
// CPU per call of the whole process: client, server and every thread between them.
CpuPerCall gEchoCpu, gPingCpu;

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"rpc.ping"})";

// Baseline: a synchronous Beast echo server and client, nothing of ours in between.
void BM_RawBeastEcho(benchmark::State& state) {
  RawEcho echo;
  asio::io_context cio;
  tcp::socket cs(cio);
  cs.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), echo.port()));
  cs.set_option(tcp::no_delay(true));
  websocket::stream<tcp::socket> ws(std::move(cs));
  ws.handshake("127.0.0.1", "/");
  ws.text(true);
  beast::flat_buffer b;
  std::vector<double> us;
  us.reserve(state.max_iterations);
  double cpu0 = ProcessCpuMs();
  for (auto _ : state) {
    auto t0 = Clock::now();
    ws.write(asio::buffer(kPing));
    ws.read(b);
    b.consume(b.size());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  gEchoCpu = {ProcessCpuMs() - cpu0, us.size()};
  ws.close(websocket::close_code::normal);
  gEchoP50 = Percentile(us, 0.5);
  state.counters["cpu_us_per_call"] = gEchoCpu.us();
  state.counters["p50_us"] = gEchoP50;
  state.counters["p99_us"] = Percentile(us, 0.99);
}
BENCHMARK(BM_RawBeastEcho)->Iterations(20000)->UseRealTime();

void BM_RpcPing(benchmark::State& state) {
  Daemon d;
  auto c = d.dial();
  auto frame = std::make_shared<const std::string>(kPing);
  std::vector<double> us;
  us.reserve(state.max_iterations);
  double cpu0 = ProcessCpuMs();
  for (auto _ : state) {
    auto t0 = Clock::now();
    (void)c->Send(frame);
    auto r = c->Read();
    if (!r) {
      state.SkipWithError("read failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  gPingCpu = {ProcessCpuMs() - cpu0, us.size()};
  c->Close();
  gPingP50 = Percentile(us, 0.5);
  state.counters["cpu_us_per_call"] = gPingCpu.us();
  state.counters["p50_us"] = gPingP50;
  state.counters["p99_us"] = Percentile(us, 0.99);
}
BENCHMARK(BM_RpcPing)->Iterations(20000)->UseRealTime();

// 100 reading clients and one that never reads; 1 KiB events carry their send time.
// range(0) = 0: events as fast as the producer goes (throughput; readers that fall 1024 events
// behind are dropped and counted); otherwise one event every range(0) microseconds, so the
// readers' latency is measured at a set delivery rate rather than behind an ever-growing backlog.
void BM_FanOut(benchmark::State& state) {
  constexpr int kClients = 100;
  const int kEvents = state.range(0) == 0 ? 2000 : 1000;
  const auto every = std::chrono::microseconds(state.range(0));
  Daemon d;
  common::net::WsOptions stalledOpts;
  stalledOpts.readAhead = false;
  auto stalled = d.dial(stalledOpts);
  std::vector<std::shared_ptr<common::net::WsConn>> readers;
  for (int i = 0; i < kClients; ++i) readers.push_back(d.dial());
  while (d.server->ClientCount() < kClients + 1) std::this_thread::sleep_for(1ms);
  std::vector<double> latencies;
  std::mutex latMu;
  double deliveriesPerSec = 0;
  std::atomic<int> dropped{0};
  for (auto _ : state) {
    std::atomic<long> delivered{0};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (auto& r : readers) {
      threads.emplace_back([&, r] {
        std::vector<double> mine;
        for (int got = 0; got < kEvents;) {
          auto f = r->Read();
          if (!f) {
            ++dropped;
            break;
          }
          auto at = f->find("\"text\":\"");
          if (at == std::string::npos || f->find("conversation.message") == std::string::npos) continue;
          long long sent = std::atoll(f->c_str() + at + 8);
          auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
          mine.push_back(static_cast<double>(now - sent) / 1e6);
          ++got;
          ++delivered;
        }
        std::lock_guard lock(latMu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    const std::string pad(1024 - 20, 'x');
    for (int n = 0; n < kEvents; ++n) {
      common::json::Object ev;
      auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      ev["text"] = fmt::format("{} {}", now, pad);
      ev["seq"] = n + 1;
      d.server->onOutput("agent", ev);
      if (every.count() > 0) {
        std::this_thread::sleep_until(start + every * (n + 1));
      } else if (n % 64 == 63) {
        std::this_thread::sleep_for(1ms);
      }
    }
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    deliveriesPerSec = static_cast<double>(delivered.load()) / secs;
  }
  state.counters["deliveries_per_s"] = deliveriesPerSec;
  state.counters["reader_p99_ms"] = Percentile(latencies, 0.99);
  state.counters["readers_dropped"] = dropped.load();
  std::printf(
      "fanout (%s): %d clients + 1 stalled, 1 KiB events: %.0f deliveries/s, reader p50 %.2f ms, p99 %.2f ms, "
      "readers dropped %d\n",
      every.count() > 0 ? fmt::format("one event per {} us", every.count()).c_str() : "unpaced", kClients,
      deliveriesPerSec, Percentile(latencies, 0.5), Percentile(latencies, 0.99), dropped.load());
  for (auto& r : readers) r->Close();
  stalled->Close();
}
// 2000 us per event: 500 events/s to 100 readers, the 50,000 deliveries/s of the target.
BENCHMARK(BM_FanOut)->Arg(0)->Arg(2000)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gEchoP50 > 0 && gPingP50 > 0) {
    std::printf("rpc.ping p50 %.1f us vs raw Beast echo p50 %.1f us: ratio %.2f (target <= 2.5)\n", gPingP50, gEchoP50,
                gPingP50 / gEchoP50);
    std::printf("rpc.ping CPU %.1f us/call vs raw Beast echo %.1f us/call (whole process): ratio %.2f (target <= 1.5)\n",
                gPingCpu.us(), gEchoCpu.us(), gEchoCpu.us() > 0 ? gPingCpu.us() / gEchoCpu.us() : 0);
  }
  return 0;
}
