// The hub link beside baselines measured in the same run. A C++ stub hub (HTTP/1.1 chunked over
// plain TCP and TLS, h2 over TLS) sends frames that our client relays to a local WebSocket echo
// and back:
//  - 1 KiB messages/s hub -> echo -> hub beside a raw loopback WebSocket echo;
//  - 4 MiB frames beside a raw TLS loopback echo of the same bytes;
//  - decoding 64 KiB frames beside memcpy of their payloads.
// CPU per message is the whole process's (hub, client and echo all run here), for ours and for
// the baseline alike.
#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/alternate.h"
#include "bench/thread_cpu.h"
#include "common/loopback_testing.h"
#include "korvane/internal/tunnel/client.h"
#include "korvane/internal/tunnel/frame.h"
#include "korvane/internal/tunnel/tcp_stream_testing.h"
#include "korvane/internal/tunnel/tls_server_testing.h"

namespace {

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
constexpr const char* kGatewayToken = "0123456789abcdef0123456789abcdef";

// The hub, our client and the echo all run in this process: CPU is the process's.
template <class F>
bool withProcessCpu(double& into, F fn) {
  return WithCpu(into, fn, ProcessCpuMs);
}

// ----------------------------------------------------------------------------- the echo
// The gateway's local endpoint as the hub link sees it: a WebSocket that echoes, any path, any
// number of connections. The raw baseline talks to it with a Beast client.
class EchoServer {
 public:
  EchoServer() : acc_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acc_.local_endpoint().port();
    accepter_ = std::thread([this] {
      for (;;) {
        tcp::socket s(ioc_);
        beast::error_code ec;
        acc_.accept(s, ec);
        if (ec) return;
        std::lock_guard g(mu_);
        conns_.emplace_back([s = std::move(s)]() mutable { serve(std::move(s)); });
      }
    });
  }
  ~EchoServer() {
    beast::error_code ec;
    ::shutdown(acc_.native_handle(), SHUT_RDWR);
    accepter_.join();
    acc_.close(ec);
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  static void serve(tcp::socket s) {
    s.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(s));
    ws.read_message_max(16u << 20);
    beast::error_code ec;
    ws.accept(ec);
    if (ec) return;
    beast::flat_buffer b;
    for (;;) {
      ws.read(b, ec);
      if (ec) return;
      ws.text(ws.got_text());
      ws.write(b.data(), ec);
      b.consume(b.size());
      if (ec) return;
    }
  }
  asio::io_context ioc_;
  tcp::acceptor acc_;
  uint16_t port_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread accepter_;
};

// ----------------------------------------------------------------------------- byte pipes
struct Io {
  virtual ~Io() = default;
  virtual ssize_t Read(void* p, size_t n) = 0;  // 0 or less: the end
  virtual bool Write(const void* p, size_t n) = 0;
};

struct FdIo : Io {
  explicit FdIo(int f) : fd(f) {}
  ~FdIo() override { ::close(fd); }
  ssize_t Read(void* p, size_t n) override { return ::read(fd, p, n); }
  bool Write(const void* p, size_t n) override {
    for (size_t off = 0; off < n;) {
      ssize_t w = ::send(fd, static_cast<const char*>(p) + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
  int fd;
};

struct SslIo : Io {
  SslIo(SSL* s, int f) : ssl(s), fd(f) {}
  ~SslIo() override {
    SSL_free(ssl);
    ::close(fd);
  }
  ssize_t Read(void* p, size_t n) override { return SSL_read(ssl, p, static_cast<int>(std::min<size_t>(n, 1u << 30))); }
  bool Write(const void* p, size_t n) override {
    for (size_t off = 0; off < n;) {
      int w = SSL_write(ssl, static_cast<const char*>(p) + off, static_cast<int>(std::min<size_t>(n - off, 1u << 20)));
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
  SSL* ssl;
  int fd;
};

bool readAll(Io& io, uint8_t* p, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t r = io.Read(p + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// ----------------------------------------------------------------------------- the stub hub
// One hub stream: frames out, frames back. A frame's bytes are counted, not kept.
class HubConn {
 public:
  virtual ~HubConn() = default;
  virtual bool Send(const std::string& frame) = 0;
  // Waits for a whole frame of `payload` bytes from the client.
  virtual bool Receive(size_t payload) = 0;
};

// HTTP/1.1: the request head, our chunked answer, a chunk per frame each way.
class H1Hub : public HubConn {
 public:
  explicit H1Hub(std::unique_ptr<Io> io) : io_(std::move(io)), buf_(64u << 10) {}
  bool Open() {
    for (;;) {
      std::string_view have(reinterpret_cast<char*>(buf_.data()), end_);
      if (auto at = have.find("\r\n\r\n"); at != std::string_view::npos) {
        pos_ = at + 4;
        break;
      }
      if (!fill()) return false;
    }
    static const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/grpc-web+proto\r\nTransfer-Encoding: chunked\r\n\r\n";
    return io_->Write(head.data(), head.size());
  }
  bool Send(const std::string& frame) override {
    char line[16];
    int n = std::snprintf(line, sizeof line, "%zx\r\n", frame.size());
    out_.assign(line, static_cast<size_t>(n));
    out_ += frame;
    out_ += "\r\n";
    return io_->Write(out_.data(), out_.size());
  }
  bool Receive(size_t payload) override {
    for (size_t want = tunnel::kFrameHeaderBytes + payload; want > 0;) {
      if (chunkLeft_ == 0) {
        // The CRLF that ends the previous chunk, then a size line.
        if (!line()) return false;
        if (lineText_.empty() && !line()) return false;
        chunkLeft_ = std::strtoull(lineText_.c_str(), nullptr, 16);
        if (chunkLeft_ == 0) return false;
        continue;
      }
      if (pos_ == end_ && !fill()) return false;
      const size_t take = std::min({chunkLeft_, end_ - pos_, want});
      pos_ += take;
      chunkLeft_ -= take;
      want -= take;
    }
    return true;
  }

 private:
  bool fill() {
    if (pos_ == end_) pos_ = end_ = 0;
    if (end_ == buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    ssize_t r = io_->Read(buf_.data() + end_, buf_.size() - end_);
    if (r <= 0) return false;
    end_ += static_cast<size_t>(r);
    return true;
  }
  bool line() {
    for (;;) {
      std::string_view have(reinterpret_cast<char*>(buf_.data()) + pos_, end_ - pos_);
      if (auto at = have.find("\r\n"); at != std::string_view::npos) {
        lineText_.assign(have.substr(0, at));
        pos_ += at + 2;
        return true;
      }
      if (!fill()) return false;
    }
  }
  std::unique_ptr<Io> io_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  size_t chunkLeft_ = 0;
  std::string lineText_, out_;
};

// HTTP/2 through nghttp2's server side, blocking on the connection: a 200 whose body is fed by a
// deferred data source, DATA from the client counted as it comes.
class H2Hub : public HubConn {
 public:
  explicit H2Hub(std::unique_ptr<Io> io) : io_(std::move(io)) {}
  ~H2Hub() override {
    if (s_) nghttp2_session_del(s_);
  }
  bool Open() {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, [](nghttp2_session*, const uint8_t* d, size_t n, int, void* u) -> ssize_t {
      return static_cast<H2Hub*>(u)->io_->Write(d, n) ? static_cast<ssize_t>(n) : NGHTTP2_ERR_CALLBACK_FAILURE;
    });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      auto* h = static_cast<H2Hub*>(u);
      if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) h->stream_ = f->hd.stream_id;
      return 0;
    });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t n, void* u) {
          static_cast<H2Hub*>(u)->received_ += n;
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, [](nghttp2_session*, int32_t, uint32_t, void* u) {
      static_cast<H2Hub*>(u)->closed_ = true;
      return 0;
    });
    nghttp2_session_server_new(&s_, cb, this);
    nghttp2_session_callbacks_del(cb);
    // Windows wide enough that a 4 MiB frame from the client needs no round trip per 64 KiB.
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16u << 20}};
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, 1);
    nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, 1 << 30);
    while (stream_ < 0)
      if (!pump()) return false;
    nghttp2_nv nva[] = {nv(":status", "200"), nv("content-type", "application/grpc-web+proto")};
    nghttp2_data_provider prd;
    prd.source.ptr = this;
    prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t*, nghttp2_data_source*,
                           void* u) -> ssize_t {
      auto* h = static_cast<H2Hub*>(u);
      if (h->outOff_ == h->out_.size()) return NGHTTP2_ERR_DEFERRED;
      const size_t n = std::min(length, h->out_.size() - h->outOff_);
      std::memcpy(buf, h->out_.data() + h->outOff_, n);
      h->outOff_ += n;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_response(s_, stream_, nva, 2, &prd);
    return nghttp2_session_send(s_) == 0;
  }
  bool Send(const std::string& frame) override {
    out_ = frame;
    outOff_ = 0;
    nghttp2_session_resume_data(s_, stream_);
    for (;;) {
      if (nghttp2_session_send(s_) != 0) return false;
      if (outOff_ == out_.size()) return true;
      // The client's window is spent: its WINDOW_UPDATE comes as it reads.
      if (!pump()) return false;
    }
  }
  bool Receive(size_t payload) override {
    const size_t want = tunnel::kFrameHeaderBytes + payload;
    while (received_ < want)
      if (!pump()) return false;
    received_ -= want;
    // Our WINDOW_UPDATEs for what came.
    return nghttp2_session_send(s_) == 0;
  }

 private:
  static nghttp2_nv nv(const char* k, const char* v) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(k)), reinterpret_cast<uint8_t*>(const_cast<char*>(v)),
            std::strlen(k), std::strlen(v), NGHTTP2_NV_FLAG_NONE};
  }
  bool pump() {
    if (closed_) return false;
    if (nghttp2_session_send(s_) != 0) return false;
    ssize_t r = io_->Read(in_, sizeof in_);
    if (r <= 0) return false;
    return nghttp2_session_mem_recv(s_, in_, static_cast<size_t>(r)) == r;
  }
  std::unique_ptr<Io> io_;
  nghttp2_session* s_ = nullptr;
  int32_t stream_ = -1;
  std::string out_;
  size_t outOff_ = 0;
  size_t received_ = 0;
  bool closed_ = false;
  uint8_t in_[64u << 10];
};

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
    if (kind_ == HubKind::h1plain || kind_ == HubKind::h1tls) {
      auto h = std::make_unique<H1Hub>(std::move(io));
      return h->Open() ? std::move(h) : nullptr;
    }
    auto h = std::make_unique<H2Hub>(std::move(io));
    return h->Open() ? std::move(h) : nullptr;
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

// Our client linked to a hub of `kind`, with its stream accepted.
struct Link {
  std::shared_ptr<tunnel::Client> client;
  std::jthread loop;
  std::unique_ptr<HubConn> conn;
  Link(BenchHub& hub, uint16_t echoPort) {
    client = tunnel::NewClient(hub.URL(), "bench-hub-token", fmt::format("127.0.0.1:{}", echoPort), kGatewayToken);
    loop = std::jthread([c = client] { c->Start(); });
    conn = hub.Accept();
  }
  ~Link() {
    client->Stop();
    loop.join();
  }
  // `n` frames of `payload` bytes, each there and back.
  bool Rounds(const std::string& frame, size_t payload, int n) {
    if (!conn) return false;
    for (int i = 0; i < n; i++)
      if (!conn->Send(frame) || !conn->Receive(payload)) return false;
    return true;
  }
};

// ----------------------------------------------------------------------------- figures
struct Figure {
  Pair times;
  double cpuBase = 0, cpuOurs = 0;
};

Figure gSmall[3];  // h1plain, h1tls, h2tls beside the raw WebSocket echo
Figure gBig[2];    // h1tls, h2tls beside the raw TLS echo
Figure gDecode;

std::string gLeaf;

// Baseline: a Beast client echoing `n` messages of `bytes` through the echo server.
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
  RawWs raw(echo.port(), kMessageBytes);
  const std::string frame = tunnel::EncodeFrame(std::string(kMessageBytes, 'm'));
  Figure& f = gSmall[i];
  AlternateTimed(
      state, f.times, [&] { return WithCpu(f.cpuBase, [&] { return raw.Rounds(kMessagesPerRound); }, ProcessCpuMs); },
      [&] { return WithCpu(f.cpuOurs, [&] { return link.Rounds(frame, kMessageBytes, kMessagesPerRound); }, ProcessCpuMs); });
}
BENCHMARK(BM_Messages)->Arg(0)->Arg(1)->Arg(2)->Iterations(30)->UseRealTime();

// Baseline: libssl both ends, the bytes of a 4 MiB frame to a peer that sends them back.
class RawTlsEcho {
 public:
  explicit RawTlsEcho(const std::string& leaf) {
    sctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(sctx_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(sctx_, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set_num_tickets(sctx_, 0);
    SSL_CTX_use_certificate_chain_file(sctx_, (leaf + ".pem").c_str());
    SSL_CTX_use_PrivateKey_file(sctx_, (leaf + ".key").c_str(), SSL_FILETYPE_PEM);
    int port = 0;
    int listener = common::SilentLoopbackListener(&port);
    peer_ = std::thread([this, listener] {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(listener);
      SSL* ssl = SSL_new(sctx_);
      SSL_set_fd(ssl, fd);
      SslIo io(ssl, fd);
      if (SSL_accept(ssl) != 1) return;
      std::vector<uint8_t> buf(kBigBytes);
      while (readAll(io, buf.data(), buf.size()) && io.Write(buf.data(), buf.size())) {
      }
    });
    cctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(cctx_, SSL_VERIFY_NONE, nullptr);
    int fd = ::dup(tunnel::testutil::TcpStream::Connect(port)->fd());
    SSL* ssl = SSL_new(cctx_);
    SSL_set_fd(ssl, fd);
    SSL_connect(ssl);
    io_ = std::make_unique<SslIo>(ssl, fd);
  }
  ~RawTlsEcho() {
    io_.reset();
    peer_.join();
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
  std::thread peer_;
  std::unique_ptr<SslIo> io_;
  std::vector<uint8_t> out_ = std::vector<uint8_t>(kBigBytes, 'b'), in_ = std::vector<uint8_t>(kBigBytes);
};

void BM_BigFrames(benchmark::State& state) {
  const auto i = static_cast<size_t>(state.range(0));
  EchoServer echo;
  BenchHub hub(i == 0 ? HubKind::h1tls : HubKind::h2tls, gLeaf);
  Link link(hub, echo.port());
  RawTlsEcho raw(gLeaf);
  const std::string frame = tunnel::EncodeFrame(std::string(kBigBytes, 'b'));
  Figure& f = gBig[i];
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
  tunnel::testutil::TestPki pki;
  gLeaf = pki.Leaf("hub", "p256", "127.0.0.1");
  ::setenv("SSL_CERT_FILE", pki.CaFile().c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const char* small[] = {"1 KiB messages hub->echo->hub, HTTP/1.1 (http://)", "1 KiB messages hub->echo->hub, HTTP/1.1 over TLS",
                         "1 KiB messages hub->echo->hub, h2 over TLS"};
  for (int i = 0; i < 3; i++) report(small[i], "msg", gSmall[i], kMessagesPerRound, "hub link", "raw WebSocket echo", 1000, "us");
  const char* big[] = {"4 MiB frames hub->echo->hub, HTTP/1.1 over TLS", "4 MiB frames hub->echo->hub, h2 over TLS"};
  for (int i = 0; i < 2; i++) report(big[i], "frames", gBig[i], kBigPerRound, "hub link", "raw TLS echo", 1, "ms");
  report("decoding 64 KiB frames", "frames", gDecode, kDecodePerRound, "decodeFrame", "memcpy", 1000, "us");
  benchmark::Shutdown();
}
