// The REALITY dialer beside our plain TLS 1.3 client in the same run, both to our python front
// (which seals nothing for a plain hello and answers it with an ordinary certificate): handshakes
// per second, and 1 KiB messages echoed through the front per second. CPU per operation is the
// client thread's own, so the seal's cost shows there even though the python front sets the pace.
//
// Then the hub link itself, hub -> local echo -> hub, through our client's real transport: once
// over REALITY to a C++ front in REALITY mode, once over the plain TLS dialer to the same front
// in plain mode, with the same stub hub behind both; CPU per message is the whole process's
// (front, hub, client and echo all run here).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/alternate.h"
#include "bench/stub_hub.h"
#include "bench/thread_cpu.h"
#include "bench/tls_front.h"
#include "korvane/internal/tunnel/frame.h"
#include "korvane/internal/tunnel/reality.h"
#include "korvane/internal/tunnel/reality_testing.h"

namespace {

namespace tls13 = korvane::tls13;
namespace tunnel = korvane::tunnel;
using tls13::testutil::TcpStream;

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
  auto c = tls13::DialTls13(TcpStream::Connect(gFrontPort),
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
  if (state.error_occurred()) gHandshakes = {};
}
BENCHMARK(BM_Handshakes)->Iterations(20)->UseRealTime();

bool echoRound(tunnel::ByteStream& s) {
  std::vector<uint8_t> msg(kMessageBytes, 'm');
  for (int i = 0; i < kMessagesPerRound; i++) {
    if (s.Write(msg)) return false;
    if (tls13::testutil::ReadN(s, kMessageBytes).size() != kMessageBytes) return false;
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
  if (state.error_occurred()) gEcho = {};
  (*plain)->Close();
  (*reality)->Close();
}
BENCHMARK(BM_Messages)->Iterations(20)->UseRealTime();

// ----------------------------------------------------------------------------- the hub link
constexpr int kLinkMessagesPerRound = 200;

std::string gHubLeaf;

Pair gLink[2];  // HTTP/1.1, h2
CpuPair gLinkCpu[2];

void BM_HubLink(benchmark::State& state) {
  const auto i = static_cast<size_t>(state.range(0));
  const std::string alpn = i == 0 ? "http/1.1" : "h2";
  benchfront::RealityKeys keys{.priv = gKey->priv};
  auto sid = tunnel::DecodeHex(kShortId);
  std::copy(sid->begin(), sid->end(), keys.shortId.begin());
  stubhub::EchoServer echo;
  benchfront::TlsFront plainFront({.alpn = alpn, .leaf = gHubLeaf, .reality = std::nullopt});
  benchfront::TlsFront realityFront({.alpn = alpn, .leaf = {}, .reality = keys});
  stubhub::Link plain(plainFront, echo.port(), std::nullopt);
  stubhub::Link reality(realityFront, echo.port(),
                        tunnel::RealityConfig{gKey->PublicBase64(), kShortId, "www.example.com"});
  const std::string frame = tunnel::EncodeFrame(std::string(kMessageBytes, 'm'));
  auto rounds = [&](stubhub::Link& l, double& cpu) {
    return WithCpu(
        cpu, [&] { return l.Rounds(frame, kMessageBytes, kLinkMessagesPerRound); }, ProcessCpuMs);
  };
  AlternateTimed(
      state, gLink[i], [&] { return rounds(plain, gLinkCpu[i].base); },
      [&] { return rounds(reality, gLinkCpu[i].ours); });
  if (state.error_occurred()) gLink[i] = {};
}
BENCHMARK(BM_HubLink)->Arg(0)->Arg(1)->Iterations(30)->UseRealTime();

std::string loadAverage() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "unknown";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
  tunnel::testutil::HubKey key;
  gKey = &key;
  tunnel::testutil::RealityFront front(key, {"--plain-fallback", "--group", "001d", "--short-id", kShortId});
  gFrontPort = front.port();
  // The plain hub link verifies the front against the test CA, as it would a hub's certificate.
  tls13::testutil::TestPki pki;
  gHubLeaf = pki.Leaf("hub", "p256", "127.0.0.1");
  ::setenv("SSL_CERT_FILE", pki.CaFile().c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // One line per figure: REALITY and plain per second, CPU per operation beside each, and the
  // median of the rounds' ratios; nothing for a benchmark that did not run.
  const std::string load = loadAverage();
  auto report = [&](const char* what, const char* plain, const Pair& p, const CpuPair& cpu, double opsPerRound,
                    double cpuScale, const char* cpuFormat) {
    const size_t n = p.base.size();
    if (n == 0) return;
    auto perSec = [&](const std::vector<double>& ms) { return opsPerRound * 1000 / Percentile(ms, 0.5); };
    auto perOp = [&](double ms) { return ms / static_cast<double>(n) / opsPerRound * cpuScale; };
    std::printf("%s: REALITY %.0f (cpu %s each), %s %.0f (cpu %s each), %.2fx plain (load average %s)\n", what,
                perSec(p.ours), fmt::format(fmt::runtime(cpuFormat), perOp(cpu.ours)).c_str(), plain, perSec(p.base),
                fmt::format(fmt::runtime(cpuFormat), perOp(cpu.base)).c_str(), p.ratio() > 0 ? 1 / p.ratio() : 0,
                load.c_str());
  };
  report("handshakes/s to the front", "plain TLS 1.3", gHandshakes, gHandshakeCpu, kHandshakesPerRound, 1, "{:.3f} ms");
  report("1 KiB messages/s echoed through the front", "plain TLS 1.3", gEcho, gEchoCpu, kMessagesPerRound, 1000,
         "{:.1f} us");
  report("hub-link 1 KiB messages/s hub->echo->hub, HTTP/1.1", "plain TLS", gLink[0], gLinkCpu[0],
         kLinkMessagesPerRound, 1000, "{:.1f} us");
  report("hub-link 1 KiB messages/s hub->echo->hub, h2", "plain TLS", gLink[1], gLinkCpu[1], kLinkMessagesPerRound,
         1000, "{:.1f} us");
  benchmark::Shutdown();
}
