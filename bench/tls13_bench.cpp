// Our TLS 1.3 client beside libssl's in the same run: handshakes per second to openssl s_server
// (X25519, AES-128-GCM), 16 KiB records each way through an in-process libssl peer, and
// ML-KEM-768 KeyGen + Decaps beside an X25519 key generation + exchange. CPU per operation is
// the client thread's own.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/alternate.h"
#include "bench/thread_cpu.h"
#include "common/loopback_testing.h"
#include "korvane/internal/tls13/mlkem768.h"
#include "korvane/internal/tls13/tcp_stream_testing.h"
#include "korvane/internal/tls13/tls13_client.h"
#include "korvane/internal/tls13/tls_server_testing.h"

namespace {

namespace tls13 = korvane::tls13;
using tls13::testutil::TcpStream;

// The largest plaintext that one TLS record may carry, so a full write of this size fills one
// record.
constexpr size_t kRecord = 16 << 10;
// Makes 2048 records of 16 KiB. The size travels in a four-byte field of the peer's command, so it
// has to stay below 4 GiB.
constexpr size_t kStreamBytes = 32 << 20;  // per direction per round
constexpr int kHandshakesPerRound = 20;

// A default Error means success, so any chain passes. This matches SSL_VERIFY_NONE on the libssl
// side: neither client spends time on judging the chain.
tls13::CertificatePolicy acceptAll() {
  return [](const std::vector<std::vector<uint8_t>>&, const std::string&) { return common::Error(); };
}

// Pins the version, suite and group that both servers are set to, so the two clients are compared
// on the same cryptography. The caller frees the context.
SSL_CTX* libsslClientCtx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set1_groups_list(ctx, "X25519");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

// Returns -1 when the connection fails. Otherwise the caller owns the returned descriptor and has
// to close it.
int connectFd(int port) {
  auto s = TcpStream::Connect(port);
  if (!s) return -1;
  // Take the descriptor over: libssl drives the socket itself.
  int fd = ::dup(s->fd());
  // The duplicate is a descriptor of its own on the same socket, so it stays open when the
  // stream's descriptor is closed.
  return fd;
}

// ----------------------------------------------------------------------------- handshakes
int gSServerPort = 0;

// Counts the TCP connect and the teardown as well as the handshake, as `ourHandshake` does, so
// both sides are timed over the same span.
bool libsslHandshake(SSL_CTX* ctx, int port) {
  int fd = connectFd(port);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(ctx);
  // SSL_set_fd leaves the descriptor's ownership with the caller, so SSL_free does not close it
  // and the close below is needed.
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  bool ok = SSL_connect(ssl) == 1;
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  return ok;
}

bool ourHandshake(int port) {
  auto c = tls13::DialTls13(TcpStream::Connect(port), {.serverName = "localhost", .certificatePolicy = acceptAll()});
  if (!c.ok()) {
    std::fprintf(stderr, "our handshake: %s\n", c.error().Message().c_str());
    return false;
  }
  (*c)->Close();
  return true;
}

// Holds the time of each round for both clients, while the CpuPair keeps just a running sum. main
// therefore takes medians of the first and divides the second by the number of rounds.
Pair gHandshakes;
CpuPair gHandshakeCpu;

void BM_Handshakes(benchmark::State& state) {
  SSL_CTX* ctx = libsslClientCtx();
  // The first function is the baseline and the second is ours; swapping them would swap the
  // printed columns. A failed handshake ends its round at once with false.
  AlternateTimed(
      state, gHandshakes,
      [&] {
        return WithCpu(gHandshakeCpu.base, [&] {
          for (int i = 0; i < kHandshakesPerRound; i++)
            if (!libsslHandshake(ctx, gSServerPort)) return false;
          return true;
        });
      },
      [&] {
        return WithCpu(gHandshakeCpu.ours, [&] {
          for (int i = 0; i < kHandshakesPerRound; i++)
            if (!ourHandshake(gSServerPort)) return false;
          return true;
        });
      });
  SSL_CTX_free(ctx);
}
// Wall time is used because much of a handshake is spent waiting for the server, which the
// client's CPU time leaves out.
BENCHMARK(BM_Handshakes)->Iterations(30)->UseRealTime();

// ----------------------------------------------------------------------------- records
// A libssl server on a loopback port: per connection, 'S' n sinks n bytes and answers one byte;
// 'R' n sends n bytes in 16 KiB writes.
class Peer {
 public:
  explicit Peer(const std::string& leaf) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx_, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set1_groups_list(ctx_, "X25519");
    SSL_CTX_use_certificate_chain_file(ctx_, (leaf + ".pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (leaf + ".key").c_str(), SSL_FILETYPE_PEM);
    // Without session tickets the server sends nothing of its own after the handshake, so the
    // clients' reads meet only the stream's data.
    SSL_CTX_set_num_tickets(ctx_, 0);
    listener_ = common::SilentLoopbackListener(&port_);  // listens; we accept on it
    // Started last, since the loop uses the context and the listener set up above.
    thread_ = std::thread([this] { loop(); });
  }
  ~Peer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // The shutdown of the listener wakes the blocked accept, whose failure ends the loop, so this
    // join can return.
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  // Each connection gets its own thread because `records` keeps two open at once. Serving them one
  // after the other would leave the second handshake waiting for the first connection to end.
  void loop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }
  // Handles commands in turn until a read or write fails, which is also how the client's close
  // ends it.
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    std::vector<uint8_t> buf(kRecord);
    if (SSL_accept(ssl) == 1) {
      for (;;) {
        uint8_t cmd[5];
        if (!readAll(ssl, cmd, 5)) break;
        // The length is big-endian: 32 MiB arrives as the bytes 2, 0, 0, 0, and 2 << 24 gives
        // 33554432. Widening each byte before the shift keeps a high first byte out of the sign
        // bit of an int.
        size_t n = static_cast<size_t>(cmd[1]) << 24 | static_cast<size_t>(cmd[2]) << 16 | static_cast<size_t>(cmd[3]) << 8 | cmd[4];
        if (cmd[0] == 'S') {
          for (size_t got = 0; got < n;) {
            // Asking for no more than what is left keeps the read from swallowing the start of the
            // next command.
            int r = SSL_read(ssl, buf.data(), static_cast<int>(std::min(buf.size(), n - got)));
            if (r <= 0) goto done;
            got += static_cast<size_t>(r);
          }
          // Sent once all n bytes are decrypted, so the client can take it as the end of the
          // round.
          if (SSL_write(ssl, "k", 1) != 1) break;
        } else {
          // The last write shrinks to the remainder when n is not a multiple of 16 KiB. The
          // contents are whatever the buffer holds, as the receiver does not check them.
          for (size_t sent = 0; sent < n; sent += kRecord)
            if (SSL_write(ssl, buf.data(), static_cast<int>(std::min(kRecord, n - sent))) <= 0) goto done;
        }
      }
    }
  // The jumps out of the inner loops land here, so every way out frees the session and closes the
  // socket.
  done:
    SSL_free(ssl);
    ::close(fd);
  }
  // SSL_read may return fewer bytes than asked for, so this goes on until all n are in, and gives
  // up on an error or a close.
  static bool readAll(SSL* ssl, uint8_t* p, size_t n) {
    for (size_t got = 0; got < n;) {
      int r = SSL_read(ssl, p + got, static_cast<int>(n - got));
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  SSL_CTX* ctx_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Writes the five bytes that `Peer::serve` parses: the letter, then the length with its highest
// byte first. Bits above the 32nd are dropped.
std::vector<uint8_t> command(char c, size_t n) {
  return {static_cast<uint8_t>(c), static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// Both clients behind one interface: write all, read some.
struct Conn {
  virtual ~Conn() = default;
  virtual bool write(const uint8_t* p, size_t n) = 0;
  virtual bool read(uint8_t* p, size_t n, size_t& got) = 0;
  // A read of zero bytes counts as failure; otherwise a closed connection would keep this loop
  // going forever.
  bool readAll(uint8_t* p, size_t n) {
    for (size_t total = 0; total < n;) {
      size_t got = 0;
      if (!read(p + total, n - total, got) || got == 0) return false;
      total += got;
    }
    return true;
  }
};

struct LibsslConn : Conn {
  // A constructor cannot return a failure, so `ok` carries the result and has to be checked before
  // the connection is used.
  LibsslConn(SSL_CTX* ctx, int port) {
    fd = connectFd(port);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
  }
  ~LibsslConn() override {
    SSL_free(ssl);
    ::close(fd);
  }
  // On a blocking socket, with partial writes left off, SSL_write returns after the whole buffer
  // is written, so any other count is a failure.
  bool write(const uint8_t* p, size_t n) override { return SSL_write(ssl, p, static_cast<int>(n)) == static_cast<int>(n); }
  bool read(uint8_t* p, size_t n, size_t& got) override {
    int r = SSL_read(ssl, p, static_cast<int>(n));
    got = r > 0 ? static_cast<size_t>(r) : 0;
    return r > 0;
  }
  int fd;
  SSL* ssl;
  bool ok = false;
};

struct OurConn : Conn {
  explicit OurConn(int port) {
    auto c = tls13::DialTls13(TcpStream::Connect(port), {.serverName = "localhost", .certificatePolicy = acceptAll()});
    // `tls` stays null when the dial fails. `write` and `read` use it unchecked, so the caller
    // must test it first.
    if (c.ok()) tls = std::move(c).value();
  }
  // Write returns an error that is false on success, hence the negation.
  bool write(const uint8_t* p, size_t n) override { return !tls->Write(std::span<const uint8_t>(p, n)); }
  bool read(uint8_t* p, size_t n, size_t& got) override {
    auto r = tls->Read(std::span<uint8_t>(p, n));
    got = r.ok() ? *r : 0;
    return r.ok() && *r > 0;
  }
  std::unique_ptr<tls13::Tls13Client> tls;
};

// Sends the first 16 KiB of `buf` 2048 times. Waiting for the answer makes the round last until
// the peer has decrypted everything, not just until the last bytes reach a socket buffer.
bool sendRound(Conn& c, std::vector<uint8_t>& buf) {
  auto cmd = command('S', kStreamBytes);
  if (!c.write(cmd.data(), cmd.size())) return false;
  for (size_t sent = 0; sent < kStreamBytes; sent += kRecord)
    if (!c.write(buf.data(), kRecord)) return false;
  uint8_t ack;
  return c.readAll(&ack, 1);
}

// Needs no answer, as the round ends when the last byte is read here. `buf` must hold the full 32
// MiB.
bool receiveRound(Conn& c, std::vector<uint8_t>& buf) {
  auto cmd = command('R', kStreamBytes);
  if (!c.write(cmd.data(), cmd.size())) return false;
  return c.readAll(buf.data(), kStreamBytes);
}

Peer* gPeer = nullptr;
Pair gSend, gReceive;
CpuPair gSendCpu, gReceiveCpu;

// Both connections are opened before the timing and reused for all rounds, so handshakes stay out
// of the figures. A successful round leaves its connection ready for the next command.
void records(benchmark::State& state, Pair& pair, CpuPair& cpu, bool (*round)(Conn&, std::vector<uint8_t>&)) {
  SSL_CTX* ctx = libsslClientCtx();
  LibsslConn base(ctx, gPeer->port());
  OurConn ours(gPeer->port());
  if (!base.ok || !ours.tls) {
    state.SkipWithError("connect failed");
    SSL_CTX_free(ctx);
    return;
  }
  // Sized for `receiveRound`, which fills all of it.
  std::vector<uint8_t> buf(kStreamBytes);
  AlternateTimed(
      state, pair, [&] { return WithCpu(cpu.base, [&] { return round(base, buf); }); },
      [&] { return WithCpu(cpu.ours, [&] { return round(ours, buf); }); });
  ours.tls->Close();
  // Contexts are reference counted: the session in `base` holds its own reference until its
  // destructor runs after this line.
  SSL_CTX_free(ctx);
}

void BM_Send16KiBRecords(benchmark::State& state) { records(state, gSend, gSendCpu, sendRound); }
BENCHMARK(BM_Send16KiBRecords)->Iterations(10)->UseRealTime();

void BM_Receive16KiBRecords(benchmark::State& state) { records(state, gReceive, gReceiveCpu, receiveRound); }
BENCHMARK(BM_Receive16KiBRecords)->Iterations(10)->UseRealTime();

// ----------------------------------------------------------------------------- key exchange
Pair gKex;
CpuPair gKexCpu;
// Single exchanges are short, so a round groups 50 of them to keep the clock reads small beside
// the work. main divides by the same number.
constexpr int kKexPerRound = 50;

void BM_KeyExchange(benchmark::State& state) {
  // This key pair, the ciphertext and the fixed X25519 key `x` are made once, outside the timed
  // rounds.
  auto peer = tls13::mlkem768::KeyGen();
  auto enc = tls13::mlkem768::Encaps(peer.ek);
  EVP_PKEY* x = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_keygen(kctx, &x);
  EVP_PKEY_CTX_free(kctx);
  // One client's share of an X25519 exchange: a fresh key pair, then the shared secret with the
  // fixed peer key.
  auto x25519 = [&] {
    for (int i = 0; i < kKexPerRound; i++) {
      EVP_PKEY* k = nullptr;
      EVP_PKEY_CTX* g = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
      EVP_PKEY_keygen_init(g);
      EVP_PKEY_keygen(g, &k);
      EVP_PKEY_CTX* d = EVP_PKEY_CTX_new(k, nullptr);
      uint8_t out[32];
      // The derivation takes the buffer's size from `n` and writes the secret's length back to it.
      size_t n = sizeof out;
      EVP_PKEY_derive_init(d);
      EVP_PKEY_derive_set_peer(d, x);
      bool ok = EVP_PKEY_derive(d, out, &n) == 1;
      benchmark::DoNotOptimize(out);
      EVP_PKEY_CTX_free(d);
      EVP_PKEY_CTX_free(g);
      EVP_PKEY_free(k);
      // Checked after the frees, so a failed derivation leaks nothing.
      if (!ok) return false;
    }
    return true;
  };
  auto mlkem = [&] {
    for (int i = 0; i < kKexPerRound; i++) {
      auto kp = tls13::mlkem768::KeyGen();
      // The ciphertext was made for another key. ML-KEM answers such a mismatch with a
      // pseudorandom secret instead of an error, and still decrypts and re-encrypts to find it
      // out, so the work is measured in full.
      auto ss = tls13::mlkem768::Decaps(kp.dk, enc->ciphertext);
      benchmark::DoNotOptimize(ss);
    }
    return true;
  };
  // X25519 takes the baseline's place here, so the printed ratio is the cost of ML-KEM against it.
  AlternateTimed(state, gKex, [&] { return WithCpu(gKexCpu.base, x25519); },
                 [&] { return WithCpu(gKexCpu.ours, mlkem); });
  EVP_PKEY_free(x);
}
BENCHMARK(BM_KeyExchange)->Iterations(40)->UseRealTime();

double median(const std::vector<double>& v) { return Percentile(v, 0.5); }

}  // namespace

// The certificate files come first because both servers load them, and both ports are known before
// a benchmark runs. The servers live until main returns.
int main(int argc, char** argv) {
  tls13::testutil::TestPki pki;
  std::string leaf = pki.Leaf("p256", "p256", "localhost");
  tls13::testutil::SServer sserver({"-cert", leaf + ".pem", "-key", leaf + ".key", "-tls1_3", "-ciphersuites",
                                     "TLS_AES_128_GCM_SHA256", "-groups", "X25519", "-num_tickets", "0"});
  gSServerPort = sserver.port();
  Peer peer(leaf);
  gPeer = &peer;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  // Average CPU milliseconds per operation: 600 ms over 30 rounds of 20 handshakes gives 1 ms. No
  // rounds gives 0.
  auto perOp = [](double ms, size_t rounds, double ops) { return rounds ? ms / static_cast<double>(rounds) / ops : 0; };
  {
    double base = median(gHandshakes.base), ours = median(gHandshakes.ours);
    size_t n = gHandshakes.base.size();
    // Turns the median round time in milliseconds into a rate: 40 ms for 20 handshakes is 20 *
    // 1000 / 40 = 500 per second. The time ratio is inverted so that above 1 means faster than
    // libssl.
    std::printf("handshakes/s to s_server: ours %.0f (cpu %.3f ms each), libssl %.0f (cpu %.3f ms each), %.2fx libssl\n",
                kHandshakesPerRound * 1000 / ours, perOp(gHandshakeCpu.ours, n, kHandshakesPerRound),
                kHandshakesPerRound * 1000 / base, perOp(gHandshakeCpu.base, n, kHandshakesPerRound),
                gHandshakes.ratio() > 0 ? 1 / gHandshakes.ratio() : 0);
  }
  const double mib = static_cast<double>(kStreamBytes) / (1 << 20);
  const double recs = static_cast<double>(kStreamBytes / kRecord);
  for (auto [name, pair, cpu] : {std::tuple{"send", &gSend, &gSendCpu}, std::tuple{"receive", &gReceive, &gReceiveCpu}}) {
    double base = median(pair->base), ours = median(pair->ours);
    size_t n = pair->base.size();
    // A median round of 16 ms for 32 MiB prints 32 * 1000 / 16 = 2000 MiB/s. The CPU share is per
    // record, over 2048 records, and is scaled from milliseconds to microseconds.
    std::printf("16 KiB records, %s: ours %.0f MiB/s (cpu %.2f us/record), libssl %.0f MiB/s (cpu %.2f us/record), %.2fx libssl\n",
                name, mib * 1000 / ours, perOp(cpu->ours, n, recs) * 1000, mib * 1000 / base,
                perOp(cpu->base, n, recs) * 1000, pair->ratio() > 0 ? 1 / pair->ratio() : 0);
  }
  {
    size_t n = gKex.base.size();
    // Here the ratio is not inverted, so above 1 means slower than X25519. A median round of 5 ms
    // prints 5 * 1000 / 50 = 100 us per exchange.
    std::printf("ML-KEM-768 KeyGen+Decaps %.1f us (cpu %.1f us), X25519 keygen+derive %.1f us (cpu %.1f us), %.2fx X25519\n",
                median(gKex.ours) * 1000 / kKexPerRound, perOp(gKexCpu.ours, n, kKexPerRound) * 1000,
                median(gKex.base) * 1000 / kKexPerRound, perOp(gKexCpu.base, n, kKexPerRound) * 1000, gKex.ratio());
  }
  benchmark::Shutdown();
}
