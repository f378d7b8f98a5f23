// OpenSSL TLS over any ByteStream. The engine works on memory BIOs under one lock and the inner
// stream is read and written outside it, so a reader blocked for data never holds up a writer.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "common/thread.h"
#include "korvane/internal/tunnel/dialers.h"

namespace korvane::tunnel {

namespace {

std::string sslErrorText(const char* what) {
  unsigned long e = ERR_get_error();
  std::string out = what;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

bool isIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

SSL_CTX* clientContext() {
  // One per process: the system's roots are loaded once (SSL_CERT_FILE and SSL_CERT_DIR are read here).
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return c;
  }();
  return ctx;
}

// Plaintext bytes are at most this many per SSL_write, so ciphertext goes out as it is made.
constexpr size_t kWriteSlice = 64 * 1024;
// Ciphertext read from the inner stream at once: several full records per read when they stream.
constexpr size_t kReadSlice = 64 * 1024;

class TLSStream : public ByteStream {
 public:
  // `in` and `out` belong to `ssl`: what the peer sent goes into `in`, what the engine made comes out of `out`.
  TLSStream(std::unique_ptr<ByteStream> inner, SSL* ssl, BIO* in, BIO* out)
      : inner_(std::move(inner)), ssl_(ssl), in_(in), out_bio_(out) {}
  ~TLSStream() override { SSL_free(ssl_); }

  // Drives the handshake to its end; the caller bounds it by closing the inner stream.
  common::Error Handshake() {
    for (;;) {
      int rc;
      int err;
      {
        std::lock_guard lock(mu_);
        rc = SSL_do_handshake(ssl_);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (common::Error e = flush()) return e;
      if (rc == 1) return {};
      if (err == SSL_ERROR_WANT_READ) {
        if (common::Error e = fill()) return e;
        continue;
      }
      std::lock_guard lock(mu_);
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) return common::Errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v));
      return common::Error::New(sslErrorText("tls handshake"));
    }
  }

  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      int rc;
      int err;
      {
        std::lock_guard lock(mu_);
        rc = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)));
        err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (rc > 0) return static_cast<size_t>(rc);
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err == SSL_ERROR_WANT_READ) {
        // Whatever the engine wants to say back (a key update) goes out when no writer is busy.
        if (std::unique_lock w(writeMu_, std::try_to_lock); w.owns_lock()) {
          if (common::Error e = flushLocked()) return e;
        }
        // The peer's end without close_notify at a record boundary reads as the end, as in Go.
        if (common::Error e = fill()) return e.Message() == "EOF" ? common::Result<size_t>(size_t{0}) : e;
        continue;
      }
      return common::Error::New(sslErrorText("tls read"));
    }
  }

  common::Error Write(std::span<const uint8_t> data) override {
    std::lock_guard w(writeMu_);
    while (!data.empty()) {
      size_t n = std::min(data.size(), kWriteSlice);
      int rc;
      {
        std::lock_guard lock(mu_);
        rc = SSL_write(ssl_, data.data(), static_cast<int>(n));
      }
      if (rc <= 0) return common::Error::New(sslErrorText("tls write"));
      data = data.subspan(static_cast<size_t>(rc));
      if (common::Error e = flushLocked()) return e;
    }
    return flushLocked();
  }

  void Close() override { inner_->Close(); }

  std::string NegotiatedProtocol() const override {
    std::lock_guard lock(mu_);
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }

 private:
  common::Error flush() {
    std::lock_guard w(writeMu_);
    return flushLocked();
  }
  // Sends what the engine produced; writeMu_ held, so records go out in the order made.
  common::Error flushLocked() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        size_t pending = BIO_ctrl_pending(out_bio_);
        if (pending == 0) return {};
        out_.resize(pending);
        int n = BIO_read(out_bio_, out_.data(), static_cast<int>(pending));
        out_.resize(n > 0 ? static_cast<size_t>(n) : 0);
      }
      if (common::Error e = inner_->Write(out_)) return e;
    }
  }
  // The reader's (and the handshake's, before any reader) alone.
  common::Error fill() {
    auto n = inner_->Read(inBuf_);
    if (!n.ok()) return n.error();
    if (*n == 0) return common::Error::New("EOF");
    std::lock_guard lock(mu_);
    BIO_write(in_, inBuf_.data(), static_cast<int>(*n));
    return {};
  }

  std::unique_ptr<ByteStream> inner_;
  mutable std::mutex mu_;  // the engine and its BIOs
  std::mutex writeMu_;     // the inner stream's writing side
  SSL* ssl_;
  BIO* in_;
  BIO* out_bio_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> inBuf_ = std::vector<uint8_t>(kReadSlice);
};

}  // namespace

common::Result<std::unique_ptr<ByteStream>> ClientTLS(std::unique_ptr<ByteStream> inner, const std::string& host,
                                                      const std::vector<std::string>& alpn, std::stop_token stop,
                                                      std::chrono::milliseconds handshakeTimeout) {
  SSL* ssl = SSL_new(clientContext());
  if (!ssl) return common::Error::New(sslErrorText("tls"));
  // Memory BIOs grow as needed, so the engine never waits on them.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in, -1);
  BIO_set_mem_eof_return(out, -1);
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  if (isIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  std::string wire;
  for (const auto& p : alpn) {
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  if (!wire.empty()) SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
  ByteStream* raw = inner.get();
  auto tls = std::make_unique<TLSStream>(std::move(inner), ssl, in, out);
  common::Error e;
  bool timedOut = false, fired = false;
  {
    common::Watchdog dog(stop, handshakeTimeout, [raw](bool) { raw->Close(); });
    e = tls->Handshake();
    fired = dog.Fired();
    timedOut = dog.TimedOut();
  }
  if (fired) return common::Error::New(timedOut ? "net/http: TLS handshake timeout" : "context canceled");
  if (e) return e;
  return std::unique_ptr<ByteStream>(std::move(tls));
}

Dialer PlainTLSDialer() {
  return [](const std::string& host, uint16_t port, std::stop_token stop) -> common::Result<std::unique_ptr<ByteStream>> {
    auto tcp = DialTCP(host, port, stop);
    if (!tcp.ok()) return tcp.error();
    return ClientTLS(std::move(*tcp), host, {"h2", "http/1.1"}, stop);
  };
}

}  // namespace korvane::tunnel
