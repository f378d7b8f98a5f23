// Who holds the far end of a loopback connection, with 10,000 sockets of this machine open (5,000
// connections): the kernel asked for the one socket (sock_diag, what every dial of a local node
// and every accepted loopback client pays) beside reading the whole /proc/net/tcp tables (what
// it paid before, and the fallback where netlink is refused).
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/median_reporter.h"
#include "common/loopback_testing.h"
#include "common/net/socket_table.h"
#include "common/raw_http_testing.h"

namespace {

using namespace common::net;

constexpr int kConnections = 5000;  // two sockets each, and the listener

struct Fixture {
  int listener = -1;
  std::vector<int> fds;
  bool ready = false;

  Fixture() {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 2 * kConnections + 256));
    ::setrlimit(RLIMIT_NOFILE, &lim);
    int port = 0;
    listener = common::SilentLoopbackListener(&port);
    if (listener < 0) return;
    for (int i = 0; i < kConnections; ++i) {
      int c = common::DialLoopback(static_cast<uint16_t>(port));
      if (c < 0) return;
      int a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (a < 0) return;
      fds.push_back(c);
      fds.push_back(a);
    }
    auto owner = PeerOwner(fds[0]);
    ready = owner.ok();
  }
  ~Fixture() {
    for (int fd : fds) ::close(fd);
    if (listener >= 0) ::close(listener);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The far end of `fd`, as PeerOwner asks for it.
std::pair<SocketAddr, SocketAddr> farEnd(int fd) {
  sockaddr_storage self{}, peer{};
  socklen_t len = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  len = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  auto addr = [](const sockaddr_storage& ss) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    SocketAddr a;
    a.ip[10] = a.ip[11] = 0xff;
    std::memcpy(a.ip.data() + 12, &in.sin_addr.s_addr, 4);
    a.port = ntohs(in.sin_port);
    return a;
  };
  return {addr(peer), addr(self)};
}

void BM_TableOwner(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) return state.SkipWithError("no sockets");
  auto [local, remote] = farEnd(f.fds[0]);
  for (auto _ : state) benchmark::DoNotOptimize(TableOwner(local, remote).ok());
}

void BM_DiagOwner(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) return state.SkipWithError("no sockets");
  auto [local, remote] = farEnd(f.fds[0]);
  if (!DiagOwner(local, remote).ok()) return state.SkipWithError("netlink refused");
  for (auto _ : state) benchmark::DoNotOptimize(DiagOwner(local, remote).ok());
}

BENCHMARK(BM_TableOwner)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_DiagOwner)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("sockets open: %zu\n", fixture().fds.size() + 1);
  for (const char* name : {"BM_TableOwner", "BM_DiagOwner"}) {
    std::printf("%s: median %.1f us, CPU %.1f us per lookup\n", name, rep.medians[name], rep.cpuMedians[name]);
  }
  double table = rep.medians["BM_TableOwner"], diag = rep.medians["BM_DiagOwner"];
  if (diag > 0) std::printf("sock_diag lookup: %.4fx the table parse\n", diag / table);
  benchmark::Shutdown();
  return 0;
}
