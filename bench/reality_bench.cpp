// The REALITY dialer beside our plain TLS 1.3 client in the same run, both to our python front
// (which seals nothing for a plain hello and answers it with an ordinary certificate): handshakes
// per second, and 1 KiB messages echoed through the front per second. CPU per operation is the
// client thread's own, so the seal's cost shows there even though the python front sets the pace.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/alternate.h"
#include "bench/thread_cpu.h"
#include "korvane/internal/tunnel/reality.h"
#include "korvane/internal/tunnel/reality_testing.h"

namespace {

namespace tunnel = korvane::tunnel;
using tunnel::testutil::TcpStream;

constexpr int kHandshakesPerRound = 10;
constexpr int kMessagesPerRound = 200;
constexpr size_t kMessageBytes = 1024;
constexpr const char* kShortId = "abcd";

tunnel::testutil::HubKey* gKey = nullptr;
int gFrontPort = 0;

common::Result<std::unique_ptr<tunnel::ByteStream>> dialReality() {
  tunnel::RealityDialOptions opts;
  opts.tcp = tunnel::testutil::LoopbackDialer().Get();
  return tunnel::DialReality({}, "127.0.0.1:" + std::to_string(gFrontPort),
                             tunnel::RealityConfig{gKey->PublicBase64(), kShortId, "www.example.com"}, opts);
}

common::Result<std::unique_ptr<tunnel::ByteStream>> dialPlain() {
  auto c = tunnel::DialTls13(TcpStream::Connect(gFrontPort),
                             {.serverName = "www.example.com",
                              .certificatePolicy = [](const std::vector<std::vector<uint8_t>>&, const std::string&) {
                                return common::Error();
                              }});
  if (!c.ok()) return c.error();
  return std::unique_ptr<tunnel::ByteStream>(std::move(c).value());
}

template <class Dial>
bool handshakes(Dial dial) {
  for (int i = 0; i < kHandshakesPerRound; i++) {
    auto c = dial();
    if (!c.ok()) {
      std::fprintf(stderr, "handshake: %s\n", c.error().Message().c_str());
      return false;
    }
    (*c)->Close();
  }
  return true;
}

Pair gHandshakes;
CpuPair gHandshakeCpu;

void BM_Handshakes(benchmark::State& state) {
  AlternateTimed(
      state, gHandshakes, [&] { return WithCpu(gHandshakeCpu.base, [] { return handshakes(dialPlain); }); },
      [&] { return WithCpu(gHandshakeCpu.ours, [] { return handshakes(dialReality); }); });
}
BENCHMARK(BM_Handshakes)->Iterations(20)->UseRealTime();

bool echoRound(tunnel::ByteStream& s) {
  std::vector<uint8_t> msg(kMessageBytes, 'm');
  for (int i = 0; i < kMessagesPerRound; i++) {
    if (s.Write(msg)) return false;
    if (tunnel::testutil::ReadN(s, kMessageBytes).size() != kMessageBytes) return false;
  }
  return true;
}

Pair gEcho;
CpuPair gEchoCpu;

void BM_Messages(benchmark::State& state) {
  auto plain = dialPlain();
  auto reality = dialReality();
  if (!plain.ok() || !reality.ok()) {
    state.SkipWithError("dial failed");
    return;
  }
  AlternateTimed(
      state, gEcho, [&] { return WithCpu(gEchoCpu.base, [&] { return echoRound(**plain); }); },
      [&] { return WithCpu(gEchoCpu.ours, [&] { return echoRound(**reality); }); });
  (*plain)->Close();
  (*reality)->Close();
}
BENCHMARK(BM_Messages)->Iterations(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tunnel::testutil::HubKey key;
  gKey = &key;
  tunnel::testutil::RealityFront front(key, {"--plain-fallback", "--group", "001d", "--short-id", kShortId});
  gFrontPort = front.port();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto perOp = [](double ms, size_t rounds, double ops) { return rounds ? ms / static_cast<double>(rounds) / ops : 0; };
  auto median = [](const std::vector<double>& v) { return Percentile(v, 0.5); };
  {
    const size_t n = gHandshakes.base.size();
    std::printf("handshakes/s to the front: REALITY %.0f (cpu %.3f ms each), plain TLS 1.3 %.0f (cpu %.3f ms each), %.2fx plain\n",
                kHandshakesPerRound * 1000 / median(gHandshakes.ours), perOp(gHandshakeCpu.ours, n, kHandshakesPerRound),
                kHandshakesPerRound * 1000 / median(gHandshakes.base), perOp(gHandshakeCpu.base, n, kHandshakesPerRound),
                gHandshakes.ratio() > 0 ? 1 / gHandshakes.ratio() : 0);
  }
  {
    const size_t n = gEcho.base.size();
    std::printf("1 KiB messages/s echoed through the front: REALITY %.0f (cpu %.1f us each), plain TLS 1.3 %.0f (cpu %.1f us each), %.2fx plain\n",
                kMessagesPerRound * 1000 / median(gEcho.ours), perOp(gEchoCpu.ours, n, kMessagesPerRound) * 1000,
                kMessagesPerRound * 1000 / median(gEcho.base), perOp(gEchoCpu.base, n, kMessagesPerRound) * 1000,
                gEcho.ratio() > 0 ? 1 / gEcho.ratio() : 0);
  }
  benchmark::Shutdown();
}
