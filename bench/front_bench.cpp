// The daemon's HTTP and WebSocket front under load, against the real `korvid start` (port 0) as a
// child process (one result line per figure, each beside a baseline from the same run):
//  1. 2000 WebSocket connection attempts and 1000 stalled half-open connections at once: every
//     admitted client's rpc.ping answered and every refused one told so (503), a probe client's
//     ping latency beside its idle figure, and the daemon's threads, descriptors and resident
//     memory back to their idle figures once the clients have gone.
//  2. One client's burst of 10,000 pipelined rpc.ping requests beside the same burst to a raw
//     Beast echo server: everything answered, nothing dropped, and the time ratio.
//  3. 100 clients' rpc.ping p99 while four loops request /debug/stacks, beside the same clients
//     without them.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fdlimit.h"
#include "common/fsutil.h"
#include "common/net/websocket.h"
#include "bench/latency.h"
#include "bench/raw_echo.h"
#include "common/raw_http_testing.h"
#include "korvane/internal/proxy/daemon_testing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace net = common::net;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using korvane::testutil::KorvidDaemon;

struct ProcFigures {
  long threads = 0;
  long fds = 0;
  long rssKiB = 0;
  long anonKiB = 0;  // of rssKiB: what the allocator and stacks hold, beside code and files
};

// Matches key at the start of a line, and atol skips the padding and stops at the unit: "VmRSS:
// 5120 kB" gives 5120. Returns -1 if the process is gone or has no such field.
long statusField(pid_t pid, const std::string& key) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

ProcFigures figures(pid_t pid) {
  ProcFigures f;
  f.threads = statusField(pid, "Threads:");
  f.rssKiB = statusField(pid, "VmRSS:");
  f.anonKiB = statusField(pid, "RssAnon:");
  // With an error code the walk ends quietly if the process exits or its directory can't be read,
  // where the throwing form would end the benchmark.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.fds;
  }
  return f;
}

// `korvid start` of the build tree on port 0.
class Daemon {
 public:
  Daemon() : d_("bench-token", true) {
    if (std::string err = d_.Start(); !err.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      std::exit(1);
    }
  }
  // Returns null on failure and, if err is given, puts the message there; loadFigures tells
  // refusals from other failures by that text.
  std::shared_ptr<net::WsConn> dial(net::WsOptions o = {}, std::string* err = nullptr) const {
    auto c = net::DialWebSocket(d_.URL(), {{"Authorization", "Bearer " + d_.Token()}}, o, 60s);
    if (!c) {
      if (err != nullptr) *err = c.error().Message();
      return nullptr;
    }
    return *c;
  }
  uint16_t port() const { return static_cast<uint16_t>(d_.Port()); }
  pid_t pid() const { return d_.Pid(); }
  // Waits (up to a minute) until threads and descriptors are down to `base`.
  ProcFigures settle(const ProcFigures& base) const {
    // Returns the last reading even when the minute runs out, so a count that stayed high shows in
    // the printed figures. Memory is reported but not waited for.
    ProcFigures f = figures(pid());
    for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
      f = figures(pid());
      if (f.threads <= base.threads && f.fds <= base.fds) break;
    }
    return f;
  }

 private:
  KorvidDaemon d_;
};

// One rpc.ping round trip; events that arrive meanwhile are skipped. Microseconds, or -1.
double ping(net::WsConn& c, int id) {
  std::string req = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"rpc.ping"}})", id);
  // The comma after the number keeps id 1 from matching a reply to id 10.
  std::string want = fmt::format(R"("id":{},)", id);
  auto t0 = Clock::now();
  if (c.Send(std::make_shared<const std::string>(std::move(req)))) return -1;
  for (;;) {
    auto r = c.Read();
    if (!r) return -1;
    if (r->find(want) != std::string::npos) break;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Stops at the first failed ping, so the result can be shorter than n. Ids count up from firstId;
// later calls on the same connection pass a range that does not overlap.
std::vector<double> pings(net::WsConn& c, int n, int firstId = 1) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    double t = ping(c, firstId + i);
    if (t < 0) break;
    us.push_back(t);
  }
  return us;
}

// Order matters here: idle figures first, then the stalled and admitted clients, then the pings
// under load, and the last reading once all of them have closed.
void loadFigures() {
  constexpr int kAttempts = 2000, kStalled = 1000, kProbePings = 2000;
  Daemon d;
  {
    // One connection is served and closed first, so what the daemon sets up on first use is part
    // of the idle figures and does not look like a leak later.
    auto warm = d.dial();
    pings(*warm, 10);
    warm->Close();
  }
  std::this_thread::sleep_for(500ms);
  // The base is read on the spot, so this returns at the first check where the counts have not
  // grown past it. The probe is dialled afterwards and is not part of idle.
  ProcFigures idle = d.settle(figures(d.pid()));
  auto probe = d.dial();
  auto idlePings = pings(*probe, kProbePings);

  // Half-open: a request head begun and never finished.
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; ++i) {
    int fd = common::DialLoopback(d.port());
    if (fd < 0) break;
    // The head lacks the blank line that would end it, so the server has to keep waiting. The
    // sockets stay open until after the loaded pings.
    const std::string part = "GET /ws HTTP/1.1\r\nHost: localhost\r\n";
    (void)::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  std::mutex mu;
  std::vector<std::shared_ptr<net::WsConn>> clients;
  std::atomic<int> refused{0}, failed{0};
  std::string otherError;
  {
    std::vector<std::thread> dialers;
    constexpr int kDialers = 16;
    for (int t = 0; t < kDialers; ++t) {
      dialers.emplace_back([&] {
        // 2000 / 16 = 125 with no remainder. Other values must divide evenly too, or fewer
        // attempts are made than the report prints.
        for (int i = 0; i < kAttempts / kDialers; ++i) {
          std::string err;
          auto c = d.dial({}, &err);
          // Taken after the dial, so handshakes run in parallel and just the bookkeeping is
          // serialised. It guards both clients and otherError.
          std::lock_guard lock(mu);
          if (c) {
            clients.push_back(c);
          } else if (err == "websocket: bad handshake") {
            ++refused;  // the 503 past the connection cap
          } else {
            ++failed;
            otherError = err;
          }
        }
      });
    }
    for (auto& t : dialers) t.join();
  }
  std::atomic<int> answered{0};
  {
    std::vector<std::thread> pingers;
    constexpr int kPingers = 16;
    for (int t = 0; t < kPingers; ++t) {
      pingers.emplace_back([&, t] {
        // Thread t takes clients t, t + 16, t + 32 and so on, so no two threads read from the same
        // connection. Id 1 can be reused because each client has its own connection.
        for (size_t i = t; i < clients.size(); i += kPingers) answered += ping(*clients[i], 1) >= 0;
      });
    }
    for (auto& t : pingers) t.join();
  }
  // The ids start far above the 1 to 2000 already used on this connection. All admitted and
  // stalled clients are still open at this point.
  auto loadedPings = pings(*probe, kProbePings, 1000000);
  // One reading taken with every connection still open, not a maximum followed over time.
  ProcFigures peak = figures(d.pid());
  for (auto& c : clients) c->Close();
  for (int fd : stalled) ::close(fd);
  // The probe must close as well before settling, since its descriptor was not in the idle count.
  probe->Close();
  ProcFigures after = d.settle(idle);
  std::printf("load: %d WebSocket attempts + %zu stalled half-open: %zu admitted (cap), %d refused with 503, %d other "
              "failures%s; rpc.ping answered %d of %zu\n",
              kAttempts, stalled.size(), clients.size(), refused.load(), failed.load(),
              otherError.empty() ? "" : fmt::format(" ({})", otherError).c_str(), answered.load(), clients.size());
  std::printf("load: probe rpc.ping p50 %.0f us p99 %.0f us under load vs p50 %.0f us p99 %.0f us idle: p99 ratio %.2f\n",
              Percentile(loadedPings, 0.5), Percentile(loadedPings, 0.99), Percentile(idlePings, 0.5),
              Percentile(idlePings, 0.99), Percentile(loadedPings, 0.99) / Percentile(idlePings, 0.99));
  std::printf("load: threads %ld idle, %ld at peak, %ld after (target: idle); descriptors %ld idle, %ld at peak, %ld "
              "after (target: idle)\n",
              idle.threads, peak.threads, after.threads, idle.fds, peak.fds, after.fds);
  std::printf("load: RSS %ld KiB idle, %ld KiB at peak, %ld KiB after: ratio after/idle %.2f (target <= 2); anonymous "
              "%ld, %ld, %ld KiB\n",
              idle.rssKiB, peak.rssKiB, after.rssKiB, static_cast<double>(after.rssKiB) / static_cast<double>(idle.rssKiB),
              idle.anonKiB, peak.anonKiB, after.anonKiB);
}

// error is empty when everything was answered. ms stays 0 if a send failed.
struct Burst {
  int answered = 0;
  double ms = 0;
  std::string error;
};

// Sends all n requests before reading a single reply, so the connection's queue limit must allow
// for the whole burst. rpc says whether the peer is the daemon or an echo server.
Burst burst(net::WsConn& c, int n, bool rpc) {
  Burst b;
  auto t0 = Clock::now();
  for (int i = 1; i <= n; ++i) {
    if (auto e = c.Send(std::make_shared<const std::string>(
            fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"rpc.ping"}})", i)))) {
      b.error = e.Message();
      return b;
    }
  }
  while (b.answered < n) {
    auto r = c.Read();
    if (!r) {
      b.error = r.error().Message();
      break;
    }
    // The daemon may send events between replies, so a message counts there when it carries a
    // result. From the echo server every message is a reply.
    if (!rpc || r->find("\"result\"") != std::string::npos) ++b.answered;
  }
  // Also set when reading broke off early; the time then covers the replies up to the failure.
  b.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return b;
}

void burstFigures() {
  constexpr int kBurst = 10000;
  net::WsOptions co;
  // Room for 20,000 messages, twice the burst, because nothing is taken off the connection while
  // the requests go out.
  co.maxQueuedMessages = 2 * kBurst;
  Burst raw;
  {
    // The block ends the echo server before the daemon starts, so the two runs do not compete for
    // the CPU.
    RawEcho echo;
    auto c = net::DialWebSocket(fmt::format("ws://127.0.0.1:{}/", echo.port()), {}, co, 30s);
    // Without a baseline there is no ratio to report, so the daemon's burst is skipped too.
    if (!c) {
      std::printf("burst: raw echo dial failed: %s\n", c.error().Message().c_str());
      return;
    }
    raw = burst(**c, kBurst, false);
    (*c)->Close();
  }
  Daemon d;
  auto c = d.dial(co);
  Burst ours = burst(*c, kBurst, true);
  c->Close();
  std::printf("burst: %d pipelined rpc.ping: %d answered%s in %.1f ms vs raw Beast echo %d in %.1f ms: ratio %.2f\n",
              kBurst, ours.answered, ours.error.empty() ? "" : fmt::format(" (then {})", ours.error).c_str(), ours.ms,
              raw.answered, raw.ms, ours.ms / raw.ms);
}

// Each client pings `n` times in its own thread; all latencies together.
std::vector<double> clientPings(const std::vector<std::shared_ptr<net::WsConn>>& clients, int n, int firstId) {
  std::mutex mu;
  std::vector<double> all;
  std::vector<std::thread> threads;
  for (auto& c : clients) {
    threads.emplace_back([&, c] {
      // Latencies gather in a local vector and are merged under the lock at the end, so threads do
      // not wait for each other while measuring.
      auto mine = pings(*c, n, firstId);
      std::lock_guard lock(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  return all;
}

void stacksFigures() {
  constexpr int kClients = 100, kPings = 300, kLoops = 4;
  Daemon d;
  std::vector<std::shared_ptr<net::WsConn>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(d.dial());
  // The results are dropped; these pings keep first-use costs out of the quiet figure. The three
  // rounds use ids from 1, 100 and 100000, which do not overlap.
  clientPings(clients, 20, 1);  // warm
  auto quiet = clientPings(clients, kPings, 100);
  std::atomic<bool> stop{false};
  std::atomic<int> pages{0};
  std::vector<std::thread> loops;
  for (int i = 0; i < kLoops; ++i) {
    loops.emplace_back([&] {
      while (!stop) {
        std::string r = common::RawHTTP(d.port(), "GET /debug/stacks HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        // Counts a page just when the status line says 200, so the report shows how much load the
        // loops really made.
        pages += r.rfind("HTTP/1.1 200", 0) == 0;
      }
    });
  }
  auto busy = clientPings(clients, kPings, 100000);
  // Set after the busy pings return, so the loops press on the daemon throughout. Each one
  // finishes its current request before it sees the flag.
  stop = true;
  for (auto& t : loops) t.join();
  for (auto& c : clients) c->Close();
  std::printf("stacks: %d clients' rpc.ping p50 %.0f us p99 %.0f us beside %d /debug/stacks loops (%d pages) vs p50 %.0f "
              "us p99 %.0f us without: p99 ratio %.2f (target <= 2)\n",
              kClients, Percentile(busy, 0.5), Percentile(busy, 0.99), kLoops, pages.load(), Percentile(quiet, 0.5),
              Percentile(quiet, 0.99), Percentile(busy, 0.99) / Percentile(quiet, 0.99));
}

}  // namespace

// SIGPIPE is ignored so that writing to a connection the daemon has closed gives an error instead
// of killing the benchmark. The raised descriptor limit has to come before the load run, which
// opens the most sockets.
int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // Several thousand client sockets live in this process too.
  (void)common::RaiseOpenFileLimit();
  // The three runs go one after another, each with a daemon of its own, so the memory and threads
  // left by one do not colour the next.
  loadFigures();
  burstFigures();
  stacksFigures();
  return 0;
}
