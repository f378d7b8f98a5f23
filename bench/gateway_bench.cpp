// The gateway's phone server with real korvid nodes of the build tree, each figure beside a
// baseline from the same run: a forwarded call against the same call made straight to the
// daemon (with the CPU per call of this process, which holds the gateway, and of the daemon);
// events from one node to 200 phones with and without 5 phones that never read; and
// session.list_all over 10 daemons against 10 direct session.list calls in a row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "bench/alternate.h"
#include "bench/latency.h"
#include "bench/process_cpu.h"
#include "common/net/http.h"
#include "common/raw_http_testing.h"
#include "korvane/internal/node/manager.h"
#include "korvane/internal/proxy/daemon_testing.h"
#include "korvane/internal/ws/phone_testing.h"
#include "korvane/internal/ws/server.h"

namespace {

using namespace std::chrono_literals;
namespace net = common::net;
namespace json = common::json;
using Clock = std::chrono::steady_clock;
using korvane::testutil::KorvidDaemon;

constexpr const char* kToken = "bench-token";
constexpr int kDaemons = 10;


// The gateway in this process: node manager, phone server, HTTP listener on a loopback port.
struct Gateway {
  // Builds from the store outwards and binds the port on this thread before Serve starts on its
  // own, so http->Port() is usable as soon as the constructor returns.
  Gateway() {
    char tmpl[] = "/tmp/korvane-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto store = std::make_shared<korvane::nodecfg::Store>(dir + "/nodes.json");
    manager = korvane::node::Manager::NewManager(
        store, "", [](const korvane::tunnel::Config&) -> common::Result<std::shared_ptr<korvane::tunnel::Tunnel>> {
          return common::Error::New("no forwards");
        });
    server = korvane::ws::Server::New(manager, kToken);
    korvane::ws::routeNodeEvents(*manager, server);
    net::HttpServerOptions ho;
    ho.maxStreams = korvane::ws::kMaxConnections;
    http = std::make_unique<net::HttpServer>(ho);
    // The handlers capture this copy of the shared pointer, which keeps the server alive as long
    // as they exist; naming the member would capture this instead.
    auto s = server;
    http->HandleStream("/ws", [s](net::HttpExchange& ex) { s->ServeHTTP(ex); },
                       [s](const net::Request& r) { return s->Admit(r); });
    (void)http->Listen("127.0.0.1:0");
    thread = std::thread([this] { (void)http->Serve(); });
  }
  // Serve must return before the join can finish, hence Shutdown first; destroying a thread that
  // is still joinable would terminate the program.
  ~Gateway() {
    http->Shutdown();
    thread.join();
    std::system(("rm -rf " + dir).c_str());
  }
  std::string add(int port, const std::string& token) {
    korvane::nodecfg::NodeEntry e;
    e.Name = fmt::format("n{}", port);
    e.Host = "127.0.0.1";
    e.KorvidPort = port;
    e.Token = token;
    std::string id = manager->Add(e).id;
    if (common::Error err = manager->Connect(id)) std::fprintf(stderr, "connect: %s\n", err.Message().c_str());
    return id;
  }
  std::string dir;
  std::shared_ptr<korvane::node::Manager> manager;
  std::shared_ptr<korvane::ws::Server> server;
  std::unique_ptr<net::HttpServer> http;
  std::thread thread;
};

// One synchronous request at a time on a WebSocket of ours.
struct SyncClient {
  SyncClient(const std::string& url, const std::string& token) {
    auto c = net::DialWebSocket(url, {{"Authorization", "Bearer " + token}}, {});
    if (c.ok()) conn = *c;
  }
  // Send yields an error that counts as true, so a failed send, a missing connection and a failed
  // read all give false. The answer is the first message without a method; its id is not compared,
  // which is enough while one request is outstanding.
  bool call(const std::shared_ptr<const std::string>& req) {
    if (!conn || conn->Send(req)) return false;
    for (;;) {
      auto m = conn->Read();
      if (!m) return false;
      if (m->find("\"method\"") == std::string::npos) return true;  // skip events
    }
  }
  std::shared_ptr<net::WsConn> conn;
};

std::vector<std::unique_ptr<KorvidDaemon>>* gDaemons = nullptr;
Gateway* gGateway = nullptr;
std::vector<std::string> gNodeIDs;

// Kept outside the benchmark functions because main prints its summary after they have returned; a
// benchmark left out by a filter leaves its figures at zero.
double gDirectP50 = 0, gDirectP99 = 0, gForwardP50 = 0, gForwardP99 = 0;
CpuPerCall gDirectCpu, gForwardCpu;

// Both clients end at the first daemon: one dials it, the other goes through the gateway, with the
// node's id in the request. The difference is thus the gateway's share.
void BM_ForwardedCallBesideDirect(benchmark::State& state) {
  auto& d = *(*gDaemons)[0];
  SyncClient direct(d.URL(), d.Token());
  SyncClient gateway(fmt::format("ws://127.0.0.1:{}/ws", gGateway->http->Port()), kToken);
  auto directReq = std::make_shared<const std::string>(R"({"jsonrpc":"2.0","id":1,"method":"agent.list"})");
  auto forwardReq = std::make_shared<const std::string>(
      fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"agent.list","params":{{"nodeId":"{}"}}}})", gNodeIDs[0]));
  std::vector<double> directUs, forwardUs;
  // The clock covers the send and the wait for the answer; the CPU count wraps the same call, for
  // this process and the daemon with this pid.
  auto timed = [pid = d.Pid()](SyncClient& c, const std::shared_ptr<const std::string>& req, std::vector<double>& us,
                               CpuPerCall& cpu) {
    return CountCpu(cpu, 1, pid, [&] {
      auto t0 = Clock::now();
      bool ok = c.call(req);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      return ok;
    });
  };
  Alternate(
      state, [&] { return timed(direct, directReq, directUs, gDirectCpu); },
      [&] { return timed(gateway, forwardReq, forwardUs, gForwardCpu); });
  gDirectP50 = Percentile(directUs, 0.5);
  gDirectP99 = Percentile(directUs, 0.99);
  gForwardP50 = Percentile(forwardUs, 0.5);
  gForwardP99 = Percentile(forwardUs, 0.99);
  state.counters["direct_p50_us"] = gDirectP50;
  state.counters["direct_p99_us"] = gDirectP99;
  state.counters["forward_p50_us"] = gForwardP50;
  state.counters["forward_p99_us"] = gForwardP99;
}
BENCHMARK(BM_ForwardedCallBesideDirect)->Iterations(10000)->UseRealTime();

double gFanOut = 0, gDirectRow = 0;

// Rounds of 10 direct session.list calls in a row and one session.list_all.
void BM_SessionListAllBesideTenDirect(benchmark::State& state) {
  std::vector<std::unique_ptr<SyncClient>> clients;
  for (auto& d : *gDaemons) clients.push_back(std::make_unique<SyncClient>(d->URL(), d->Token()));
  SyncClient gateway(fmt::format("ws://127.0.0.1:{}/ws", gGateway->http->Port()), kToken);
  auto listReq = std::make_shared<const std::string>(R"({"jsonrpc":"2.0","id":1,"method":"session.list","params":null})");
  auto allReq = std::make_shared<const std::string>(R"({"jsonrpc":"2.0","id":1,"method":"session.list_all"})");
  std::vector<double> directUs, fanOutUs;
  // Each call waits for its answer before the next starts, so a sample is the sum of ten round
  // trips: at 100 us each, about 1000 us. A failed call ends the round without a sample.
  auto tenDirect = [&] {
    auto t0 = Clock::now();
    for (auto& c : clients) {
      if (!c->call(listReq)) return false;
    }
    directUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    return true;
  };
  auto fanOut = [&] {
    auto t0 = Clock::now();
    if (!gateway.call(allReq)) return false;
    fanOutUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    return true;
  };
  Alternate(state, tenDirect, fanOut);
  // Medians of whole rounds, so gDirectRow already stands for ten calls and must not be multiplied
  // by kDaemons.
  gDirectRow = Percentile(directUs, 0.5);
  gFanOut = Percentile(fanOutUs, 0.5);
  state.counters["direct_p50_us"] = gDirectRow;
  state.counters["list_all_p50_us"] = gFanOut;
}
BENCHMARK(BM_SessionListAllBesideTenDirect)->Iterations(2000)->UseRealTime();

// ---- Events to 200 phones from a scripted node.

constexpr int kPhones = 200;
constexpr int kStalled = 5;
// 500 events a second, 1 KiB each, to every phone: a busy agent's output, well past what a
// person reads, without saturating the machine the benchmark shares.
constexpr int kEvents = 1500;
// The sleep comes on top of the time an emit takes, so the real rate stays a little under 500 a
// second and 1500 events last at least 3 s.
constexpr auto kEventGap = 2ms;

struct FanOutRun {
  double p99_us = 0;
  long lost = 0;
  int connectedAfter = 0;  // phones still connected once the last event was sent
};

// Runs one complete trial on a gateway and scripted node of its own, so the connections of one
// trial are not carried over into the other or into the gateway of main.
FanOutRun eventsToPhones(int stalled) {
  Gateway gw;
  korvane::testutil::FakeKorvid node([](const json::Object& req) {
    return korvane::testutil::FakeKorvid::Reply(req, R"("result":[])");
  });
  std::string id = gw.add(node.Port(), "t");
  // Stays at 195 even when no phone stalls, so both trials aim each event at the same number of
  // readers.
  const int reading = kPhones - kStalled;
  struct Reader {
    std::shared_ptr<net::WsConn> conn;
    std::vector<double> us;
    long got = 0;
    std::thread t;
  };
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < reading; ++i) {
    auto r = std::make_unique<Reader>();
    auto c = net::DialWebSocket(fmt::format("ws://127.0.0.1:{}/ws", gw.http->Port()),
                                {{"Authorization", std::string("Bearer ") + kToken}}, {});
    if (!c.ok()) continue;
    r->conn = *c;
    r->us.reserve(kEvents);
    Reader* raw = r.get();
    r->t = std::thread([raw] {
      for (;;) {
        auto m = raw->conn->Read();
        if (!m) return;
        // The quoted key is four characters long, so the number starts at offset 4 from the match:
        // in "t":1700 that is the 1. Messages without the key, such as other notifications, are
        // passed over and not counted.
        size_t at = m->find("\"t\":");
        if (at == std::string::npos) continue;
        long long sent = std::atoll(m->c_str() + at + 4);
        // Sender and reader share this process and its steady clock, so the two stamps can be
        // subtracted: 2,500,000 ns apart gives 2500.0 us.
        long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        raw->us.push_back(static_cast<double>(now - sent) / 1000.0);
        if (++raw->got == kEvents) return;
      }
    });
    readers.push_back(std::move(r));
  }
  std::vector<int> stalledFds;
  const std::string upgrade = fmt::format(
      "GET /ws HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      kToken);
  for (int i = 0; i < stalled; ++i) {
    // The request is written and nothing is ever read back, not even the answer to the upgrade, so
    // whatever is sent to this phone piles up in the socket buffers.
    int fd = common::DialLoopback(gw.http->Port(), 4096);
    (void)::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
    stalledFds.push_back(fd);
  }
  korvane::testutil::WaitFor([&] { return gw.server->ClientCount() == reading + stalled; });
  const std::string text(1024, 'a');
  for (int i = 0; i < kEvents; ++i) {
    long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    node.Emit(fmt::format(R"({{"jsonrpc":"2.0","method":"conversation.message","params":{{"t":{},"text":"{}"}}}})",
                          now, text));
    std::this_thread::sleep_for(kEventGap);
  }
  std::vector<double> all;
  FanOutRun out;
  // Taken before any reader is closed below, since those closings would lower the count.
  out.connectedAfter = gw.server->ClientCount();
  auto deadline = Clock::now() + 120s;
  for (auto& r : readers) {
    while (r->got < kEvents && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Closing ends a Read that is still waiting for missing events; without it the join could
    // block for good.
    r->conn->Close();
    r->t.join();
    out.lost += kEvents - r->got;
    all.insert(all.end(), r->us.begin(), r->us.end());
  }
  // Phones that never connected lose everything: with 193 readers out of 195 this adds 2 * 1500 =
  // 3000.
  out.lost += static_cast<long>(readers.size() < static_cast<size_t>(reading) ? (reading - readers.size()) * kEvents : 0);
  // This side keeps the stalled sockets open until the readers are done, so they can weigh on the
  // gateway for the whole trial.
  for (int fd : stalledFds) ::close(fd);
  out.p99_us = Percentile(all, 0.99);
  return out;
}

FanOutRun gWithout, gWith;

void BM_EventsTo200Phones(benchmark::State& state) {
  // The whole trial is the body, setup and waiting included, so the time the library reports is
  // not a latency; the counters carry the result.
  for (auto _ : state) gWithout = eventsToPhones(0);
  state.counters["p99_us"] = gWithout.p99_us;
  state.counters["lost"] = static_cast<double>(gWithout.lost);
}
BENCHMARK(BM_EventsTo200Phones)->Iterations(1)->UseRealTime();

void BM_EventsTo200PhonesFiveStalled(benchmark::State& state) {
  for (auto _ : state) gWith = eventsToPhones(kStalled);
  state.counters["p99_us"] = gWith.p99_us;
  state.counters["lost"] = static_cast<double>(gWith.lost);
}
BENCHMARK(BM_EventsTo200PhonesFiveStalled)->Iterations(1)->UseRealTime();

}  // namespace

// The daemons start first and are declared before the gateway, so the gateway is destroyed before
// the daemon objects it connects to.
int main(int argc, char** argv) {
  std::vector<std::unique_ptr<KorvidDaemon>> daemons;
  for (int i = 0; i < kDaemons; ++i) {
    daemons.push_back(std::make_unique<KorvidDaemon>(fmt::format("node-token-{}", i)));
    if (std::string err = daemons.back()->Start(); !err.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
  }
  gDaemons = &daemons;
  Gateway gw;
  gGateway = &gw;
  // Same order as the daemons, so gNodeIDs[0] belongs to the daemon that the direct client dials.
  for (auto& d : daemons) gNodeIDs.push_back(gw.add(d->Port(), d->Token()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The added figures are differences of percentiles, not percentiles of differences: forwarded
  // 300 us and direct 100 us print as 200 us added.
  std::printf("forwarded call: p50 %.1f us, p99 %.1f us (target under contention <= 5000); direct p50 %.1f us, p99 "
              "%.1f us; added p50 %.1f us (target <= 250), p99 %.1f us\n",
              gForwardP50, gForwardP99, gDirectP50, gDirectP99, gForwardP50 - gDirectP50, gForwardP99 - gDirectP99);
  std::printf("forwarded call CPU: %.1f us/call, direct %.1f us/call (this process and the daemon): %.2fx direct\n",
              gForwardCpu.us(), gDirectCpu.us(), gDirectCpu.us() > 0 ? gForwardCpu.us() / gDirectCpu.us() : 0);
  std::printf("events to %d phones, p99: %.1f us with %d stalled, %.1f us without, %.2fx (target <= 2); lost %ld and "
              "%ld\n",
              kPhones - kStalled, gWith.p99_us, kStalled, gWithout.p99_us,
              gWithout.p99_us > 0 ? gWith.p99_us / gWithout.p99_us : 0, gWith.lost, gWithout.lost);
  std::printf("phones connected after the last event: %d of %d with stalled ones, %d of %d without\n",
              gWith.connectedAfter, kPhones, gWithout.connectedAfter, kPhones - kStalled);
  std::printf("session.list_all over %d daemons: p50 %.1f us; %d direct session.list in a row %.1f us; %.2fx "
              "(target <= 1.2)\n",
              kDaemons, gFanOut, kDaemons, gDirectRow, gDirectRow > 0 ? gFanOut / gDirectRow : 0);
  benchmark::Shutdown();
}
