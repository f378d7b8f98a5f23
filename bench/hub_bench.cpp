// The hub link beside baselines measured in the same run. A C++ stub hub (HTTP/1.1 chunked over
// plain TCP and TLS, h2 over TLS) sends frames that our client relays to a local WebSocket echo
// and back:
//  - 1 KiB messages/s hub -> echo -> hub beside a raw loopback WebSocket echo;
//  - 4 MiB frames beside a raw TLS loopback echo of the same bytes;
//  - decoding 64 KiB frames beside memcpy of their payloads.
// Each baseline does the link's work with nothing of ours: its message goes from a front peer to
// a relay, from the relay to the same echo and back, and back to the front, so it crosses four
// sockets as ours does, one message in flight as ours. CPU per message is the whole process's
// (hub, client and echo all run here), for ours and for the baseline alike.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/alternate.h"
#include "bench/stub_hub.h"
#include "bench/thread_cpu.h"
#include "common/loopback_testing.h"
#include "korvane/internal/tunnel/client.h"
#include "korvane/internal/tunnel/frame.h"
#include "korvane/internal/tls13/tcp_stream_testing.h"
#include "korvane/internal/tls13/tls_server_testing.h"

namespace {

namespace tls13 = korvane::tls13;
namespace tunnel = korvane::tunnel;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr size_t kMessageBytes = 1024;
constexpr int kMessagesPerRound = 200;
constexpr size_t kBigBytes = 4u << 20;
constexpr int kBigPerRound = 2;
constexpr size_t kDecodeBytes = 64u << 10;
constexpr int kDecodePerRound = 256;

// The hub, our client and the echo all run in this process: CPU is the process's.
template <class F>
bool withProcessCpu(double& into, F fn) {
  return WithCpu(into, fn, ProcessCpuMs);
}

using stubhub::EchoServer;
using stubhub::FdIo;
using stubhub::HubConn;
using stubhub::Io;
using stubhub::Link;
using stubhub::OpenHubConn;
using stubhub::readAll;
using stubhub::SslIo;

enum class HubKind { h1plain, h1tls, h2tls };

// The stub hub: a listener whose Accept serves one client's stream.
class BenchHub {
 public:
  BenchHub(HubKind kind, const std::string& leaf) : kind_(kind) {
    listener_ = common::SilentLoopbackListener(&port_);
    if (kind == HubKind::h1plain) return;
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx_, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set1_groups_list(ctx_, "X25519");
    SSL_CTX_set_num_tickets(ctx_, 0);
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void* arg) {
          const std::string want = *static_cast<const std::string*>(arg);
          for (unsigned i = 0; i < inlen; i += 1u + in[i]) {
            if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == want) {
              *out = in + i + 1;
              *outlen = in[i];
              return SSL_TLSEXT_ERR_OK;
            }
          }
          return SSL_TLSEXT_ERR_ALERT_FATAL;
        },
        &alpn_);
    alpn_ = kind == HubKind::h1tls ? "http/1.1" : "h2";
    SSL_CTX_use_certificate_chain_file(ctx_, (leaf + ".pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (leaf + ".key").c_str(), SSL_FILETYPE_PEM);
  }
  ~BenchHub() {
    ::close(listener_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

  std::unique_ptr<HubConn> Accept() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<Io> io;
    if (kind_ == HubKind::h1plain) {
      io = std::make_unique<FdIo>(fd);
    } else {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        ERR_print_errors_fp(stderr);
        SSL_free(ssl);
        ::close(fd);
        return nullptr;
      }
      io = std::make_unique<SslIo>(ssl, fd);
    }
    return OpenHubConn(std::move(io), kind_ == HubKind::h2tls);
  }
  std::string URL() const {
    return fmt::format("{}://127.0.0.1:{}", kind_ == HubKind::h1plain ? "http" : "https", port_);
  }

 private:
  HubKind kind_;
  int listener_ = -1, port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::string alpn_;
};

// ----------------------------------------------------------------------------- figures
struct Figure {
  Pair times;
  double cpuBase = 0, cpuOurs = 0;
};

Figure gSmall[3];  // h1plain, h1tls, h2tls beside the raw WebSocket relay and echo
Figure gBig[2];    // h1tls, h2tls beside the raw TLS relay and echo
Figure gDecode;

std::string gLeaf;

// The baselines' middle: a thread that takes each message from its front peer, sends it to the
// echo over a WebSocket of its own, reads the answer and hands it back to the front. The front
// is a WebSocket, or TLS carrying messages of a fixed size.
class RawRelay {
 public:
  RawRelay(uint16_t echoPort, SSL_CTX* frontTls, size_t tlsMessageBytes) {
    int port = 0;
    int listener = common::SilentLoopbackListener(&port);
    port_ = static_cast<uint16_t>(port);
    back_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), echoPort));
    back_.next_layer().set_option(tcp::no_delay(true));
    back_.read_message_max(16u << 20);
    back_.write_buffer_bytes(64u << 10);  // as our client's: one socket write per 64 KiB masked
    back_.handshake("127.0.0.1", "/");
    back_.text(true);
    t_ = std::thread([this, listener, frontTls, tlsMessageBytes] {
      pthread_setname_np(pthread_self(), "bench-relay");
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(listener);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (frontTls) {
        SSL* ssl = SSL_new(frontTls);
        SSL_set_fd(ssl, fd);
        SslIo front(ssl, fd);
        if (SSL_accept(ssl) != 1) return;
        std::vector<uint8_t> msg(tlsMessageBytes);
        while (readAll(front, msg.data(), msg.size())) {
          if (!echo(asio::buffer(msg)) || !front.Write(in_.data().data(), in_.size())) return;
        }
        return;
      }
      websocket::stream<tcp::socket> front(tcp::socket(io_, tcp::v4(), fd));
      front.read_message_max(16u << 20);
      beast::error_code ec;
      front.accept(ec);
      beast::flat_buffer msg;
      while (!ec) {
        front.read(msg, ec);
        if (ec || !echo(msg.data())) return;
        msg.consume(msg.size());
        front.text(true);
        front.write(in_.data(), ec);
      }
    });
  }
  ~RawRelay() {
    t_.join();
    beast::error_code ec;
    back_.close(websocket::close_code::normal, ec);
  }
  uint16_t port() const { return port_; }

 private:
  bool echo(asio::const_buffer msg) {
    beast::error_code ec;
    in_.consume(in_.size());
    back_.write(msg, ec);
    if (!ec) back_.read(in_, ec);
    return !ec && in_.size() == msg.size();
  }
  asio::io_context io_;
  websocket::stream<tcp::socket> back_{io_};
  beast::flat_buffer in_;
  uint16_t port_;
  std::thread t_;
};

// The small baseline's front: a Beast client sending `n` messages of `bytes` through the relay.
struct RawWs {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::string msg;
  beast::flat_buffer b;
  RawWs(uint16_t port, size_t bytes) : msg(bytes, 'm') {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/");
    ws.text(true);
  }
  ~RawWs() {
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  }
  bool Rounds(int n) {
    beast::error_code ec;
    for (int i = 0; i < n; i++) {
      ws.write(asio::buffer(msg), ec);
      if (!ec) ws.read(b, ec);
      if (ec || b.size() != msg.size()) return false;
      b.consume(b.size());
    }
    return true;
  }
};

void BM_Messages(benchmark::State& state) {
  const auto i = static_cast<size_t>(state.range(0));
  const HubKind kinds[] = {HubKind::h1plain, HubKind::h1tls, HubKind::h2tls};
  EchoServer echo;
  BenchHub hub(kinds[i], gLeaf);
  Link link(hub, echo.port());
  RawRelay relay(echo.port(), nullptr, 0);
  RawWs raw(relay.port(), kMessageBytes);
  const std::string frame = tunnel::EncodeFrame(std::string(kMessageBytes, 'm'));
  Figure& f = gSmall[i];
  // A first round each, untimed: connections, buffers and the allocator settle.
  if (!raw.Rounds(kMessagesPerRound) || !link.Rounds(frame, kMessageBytes, kMessagesPerRound)) {
    state.SkipWithError("warm-up failed");
    return;
  }
  AlternateTimed(
      state, f.times, [&] { return WithCpu(f.cpuBase, [&] { return raw.Rounds(kMessagesPerRound); }, ProcessCpuMs); },
      [&] { return WithCpu(f.cpuOurs, [&] { return link.Rounds(frame, kMessageBytes, kMessagesPerRound); }, ProcessCpuMs); });
}
BENCHMARK(BM_Messages)->Arg(0)->Arg(1)->Arg(2)->Iterations(30)->UseRealTime();

// The large baseline's front: libssl both ends, the bytes of a 4 MiB frame through the relay to
// the echo and back.
class RawTlsFront {
 public:
  explicit RawTlsFront(const std::string& leaf, uint16_t echoPort) {
    sctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(sctx_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(sctx_, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set_num_tickets(sctx_, 0);
    SSL_CTX_use_certificate_chain_file(sctx_, (leaf + ".pem").c_str());
    SSL_CTX_use_PrivateKey_file(sctx_, (leaf + ".key").c_str(), SSL_FILETYPE_PEM);
    relay_ = std::make_unique<RawRelay>(echoPort, sctx_, kBigBytes);
    cctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(cctx_, SSL_VERIFY_NONE, nullptr);
    int fd = ::dup(tls13::testutil::TcpStream::Connect(relay_->port())->fd());
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(cctx_);
    SSL_set_fd(ssl, fd);
    SSL_connect(ssl);
    io_ = std::make_unique<SslIo>(ssl, fd);
  }
  ~RawTlsFront() {
    io_.reset();
    relay_.reset();
    SSL_CTX_free(cctx_);
    SSL_CTX_free(sctx_);
  }
  bool Rounds(int n) {
    for (int i = 0; i < n; i++)
      if (!io_->Write(out_.data(), out_.size()) || !readAll(*io_, in_.data(), in_.size())) return false;
    return true;
  }

 private:
  SSL_CTX *sctx_, *cctx_;
  std::unique_ptr<RawRelay> relay_;
  std::unique_ptr<SslIo> io_;
  std::vector<uint8_t> out_ = std::vector<uint8_t>(kBigBytes, 'b'), in_ = std::vector<uint8_t>(kBigBytes);
};

void BM_BigFrames(benchmark::State& state) {
  const auto i = static_cast<size_t>(state.range(0));
  EchoServer echo;
  BenchHub hub(i == 0 ? HubKind::h1tls : HubKind::h2tls, gLeaf);
  Link link(hub, echo.port());
  RawTlsFront raw(gLeaf, echo.port());
  const std::string frame = tunnel::EncodeFrame(std::string(kBigBytes, 'b'));
  Figure& f = gBig[i];
  if (!raw.Rounds(kBigPerRound) || !link.Rounds(frame, kBigBytes, kBigPerRound)) {
    state.SkipWithError("warm-up failed");
    return;
  }
  AlternateTimed(
      state, f.times, [&] { return WithCpu(f.cpuBase, [&] { return raw.Rounds(kBigPerRound); }, ProcessCpuMs); },
      [&] { return WithCpu(f.cpuOurs, [&] { return link.Rounds(frame, kBigBytes, kBigPerRound); }, ProcessCpuMs); });
}
BENCHMARK(BM_BigFrames)->Arg(0)->Arg(1)->Iterations(20)->UseRealTime();

// The hub's body held in memory, handed out as a transport would.
class MemoryBody : public tunnel::BodyReader {
 public:
  explicit MemoryBody(const std::string& b) : b_(b) {}
  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), b_.size() - at_);
    std::memcpy(buf.data(), b_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const std::string& b_;
  size_t at_ = 0;
};

void BM_Decode(benchmark::State& state) {
  std::string body;
  const std::string frame = tunnel::EncodeFrame(std::string(kDecodeBytes, 'd'));
  for (int i = 0; i < kDecodePerRound; i++) body += frame;
  std::vector<char> dst(kDecodeBytes);
  AlternateTimed(
      state, gDecode.times,
      [&] {
        return withProcessCpu(gDecode.cpuBase, [&] {
          for (int i = 0; i < kDecodePerRound; i++) {
            std::memcpy(dst.data(), body.data() + i * frame.size() + tunnel::kFrameHeaderBytes, kDecodeBytes);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
          }
          return true;
        });
      },
      [&] {
        return withProcessCpu(gDecode.cpuOurs, [&] {
          MemoryBody src(body);
          tunnel::BufferedReader r(src);
          for (int i = 0; i < kDecodePerRound; i++) {
            auto f = tunnel::decodeFrame(r);
            if (!f.ok() || !*f || (*f)->size() != kDecodeBytes) return false;
            benchmark::DoNotOptimize((*f)->data());
          }
          return true;
        });
      });
}
BENCHMARK(BM_Decode)->Iterations(50)->UseRealTime();

// One line per figure: ours and the baseline per second, CPU per operation beside each, and the
// ratio of ours to the baseline (the median of the rounds' ratios).
void report(const char* what, const char* unit, const Figure& f, double opsPerRound, const char* ours, const char* base,
            double cpuScale, const char* cpuUnit) {
  const size_t n = f.times.base.size();
  if (n == 0) return;
  auto perSec = [&](const std::vector<double>& ms) { return opsPerRound * 1000 / Percentile(ms, 0.5); };
  auto cpu = [&](double total) { return total / static_cast<double>(n) / opsPerRound * cpuScale; };
  std::printf("%s: %s %.0f %s/s (cpu %.1f %s each), %s %.0f %s/s (cpu %.1f %s each), %.2fx\n", what, ours,
              perSec(f.times.ours), unit, cpu(f.cpuOurs), cpuUnit, base, perSec(f.times.base), unit, cpu(f.cpuBase),
              cpuUnit, f.times.ratio() > 0 ? 1 / f.times.ratio() : 0);
}

}  // namespace

int main(int argc, char** argv) {
  tls13::testutil::TestPki pki;
  gLeaf = pki.Leaf("hub", "p256", "127.0.0.1");
  ::setenv("SSL_CERT_FILE", pki.CaFile().c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const char* small[] = {"1 KiB messages hub->echo->hub, HTTP/1.1 (http://)", "1 KiB messages hub->echo->hub, HTTP/1.1 over TLS",
                         "1 KiB messages hub->echo->hub, h2 over TLS"};
  for (int i = 0; i < 3; i++) report(small[i], "msg", gSmall[i], kMessagesPerRound, "hub link", "raw WebSocket relay+echo", 1000, "us");
  const char* big[] = {"4 MiB frames hub->echo->hub, HTTP/1.1 over TLS", "4 MiB frames hub->echo->hub, h2 over TLS"};
  for (int i = 0; i < 2; i++) report(big[i], "frames", gBig[i], kBigPerRound, "hub link", "raw TLS relay+echo", 1, "ms");
  report("decoding 64 KiB frames", "frames", gDecode, kDecodePerRound, "decodeFrame", "memcpy", 1000, "us");
  benchmark::Shutdown();
}
