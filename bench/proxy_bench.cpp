// The gateway's daemon client against the real korvid of the build tree, beside a raw Beast
// client of the same daemon in the same run: the round trip of rpc.ping (p50, and what the
// client adds to it), and calls per second from 8 threads on one client against one raw
// connection that keeps 8 requests in flight.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench/latency.h"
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
};

double gRawP50 = 0, gProxyP50 = 0, gRawRate = 0, gProxyRate = 0;

void BM_RawPing(benchmark::State& state) {
  asio::io_context io;
  RawClient c(io);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    c.ws.write(asio::buffer(kPing));
    c.ws.read(c.buf);
    c.buf.consume(c.buf.size());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  c.ws.close(websocket::close_code::normal);
  gRawP50 = Percentile(us, 0.5);
  state.counters["p50_us"] = gRawP50;
  state.counters["p99_us"] = Percentile(us, 0.99);
}
BENCHMARK(BM_RawPing)->Iterations(20000)->UseRealTime();

void BM_ProxyPing(benchmark::State& state) {
  auto p = korvane::proxy::Proxy::NewWithReconnect(gDaemon->URL(), gDaemon->Token(), true);
  if (!p.ok()) {
    state.SkipWithError(p.error().Message().c_str());
    return;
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
  gProxyP50 = Percentile(us, 0.5);
  state.counters["p50_us"] = gProxyP50;
  state.counters["p99_us"] = Percentile(us, 0.99);
}
BENCHMARK(BM_ProxyPing)->Iterations(20000)->UseRealTime();

constexpr int kInFlight = 8;
constexpr int kCalls = 40000;

// One raw connection: 8 requests written ahead, one more for every reply.
void BM_RawEightInFlight(benchmark::State& state) {
  asio::io_context io;
  RawClient c(io);
  for (auto _ : state) {
    auto t0 = Clock::now();
    int sent = 0;
    for (; sent < kInFlight; ++sent) c.ws.write(asio::buffer(kPing));
    for (int got = 0; got < kCalls; ++got) {
      c.ws.read(c.buf);
      c.buf.consume(c.buf.size());
      if (sent < kCalls) {
        c.ws.write(asio::buffer(kPing));
        ++sent;
      }
    }
    gRawRate = kCalls / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  c.ws.close(websocket::close_code::normal);
  state.counters["calls_per_s"] = gRawRate;
}
BENCHMARK(BM_RawEightInFlight)->Iterations(1)->UseRealTime();

void BM_ProxyEightThreads(benchmark::State& state) {
  auto p = korvane::proxy::Proxy::NewWithReconnect(gDaemon->URL(), gDaemon->Token(), true);
  if (!p.ok()) {
    state.SkipWithError(p.error().Message().c_str());
    return;
  }
  std::atomic<int> failed{0};
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kInFlight; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls / kInFlight; ++i) {
          if (!(*p)->Call("rpc.ping", nullptr, 30s).ok()) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    gProxyRate = kCalls / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  (*p)->Close();
  if (failed > 0) state.SkipWithError("calls failed");
  state.counters["calls_per_s"] = gProxyRate;
}
BENCHMARK(BM_ProxyEightThreads)->Iterations(1)->UseRealTime();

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
  std::printf("proxy rpc.ping p50: %.1f us, raw client %.1f us, added %.1f us\n", gProxyP50, gRawP50,
              gProxyP50 - gRawP50);
  std::printf("proxy 8 threads: %.0f calls/s, raw connection with 8 in flight %.0f calls/s, %.2fx raw\n", gProxyRate,
              gRawRate, gRawRate > 0 ? gProxyRate / gRawRate : 0);
  benchmark::Shutdown();
}
