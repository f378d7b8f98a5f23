#pragma once
// A TLS 1.3 front on libssl's server side for benchmarks, in one of two modes that differ only in
// how the server proves itself:
//  - plain: a certificate of the test CA, for a client that verifies it;
//  - REALITY: the hello's session id must open under the front's X25519 key (time window, short
//    id), and the leaf is an Ed25519 certificate whose signature field is HMAC-SHA512(seal key,
//    the leaf's public key), made for that connection.
// Either way the stub hub then serves the link's stream over the decrypted connection.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/stub_hub.h"
#include "common/loopback_testing.h"
#include "korvane/internal/tunnel/reality.h"
#include "korvane/internal/tls13/tls13_crypto.h"

namespace benchfront {

namespace tls13 = korvane::tls13;
namespace tunnel = korvane::tunnel;

constexpr int kMaxTimeDiffSeconds = 60;
constexpr size_t kSessionIdAt = 39;  // in the handshake message (the record's offset 44 less its header)
constexpr size_t kProofBytes = 64;
constexpr uint16_t kExtSignatureAlgorithms = 13;
constexpr uint16_t kExtKeyShare = 51;
constexpr uint16_t kGroupX25519 = 0x001d;
constexpr uint16_t kSchemeEd25519 = 0x0807;

struct RealityKeys {
  std::array<uint8_t, 32> priv{};
  std::array<uint8_t, tunnel::kShortIdBytes> shortId{};
};

struct FrontOptions {
  std::string alpn;                    // "h2" or "http/1.1"
  std::string leaf;                    // plain: the test CA's leaf (.pem and .key)
  std::optional<RealityKeys> reality;  // set: the REALITY mode
};

class TlsFront {
 public:
  explicit TlsFront(FrontOptions opts) : opts_(std::move(opts)) {
    listener_ = common::SilentLoopbackListener(&port_);
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The same suite, group and settings in both modes.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx_, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set1_groups_list(ctx_, "X25519");
    SSL_CTX_set_num_tickets(ctx_, 0);
    SSL_CTX_set_alpn_select_cb(ctx_, selectAlpn, this);
    if (!opts_.reality) {
      SSL_CTX_use_certificate_chain_file(ctx_, (opts_.leaf + ".pem").c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, (opts_.leaf + ".key").c_str(), SSL_FILETYPE_PEM);
      return;
    }
    SSL_CTX_set_msg_callback(ctx_, keepHello);
    SSL_CTX_set_client_hello_cb(ctx_, checkSeal, this);
    leafKey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    leafTemplate_ = leafTemplate(leafKey_);
  }
  ~TlsFront() {
    ::close(listener_);
    SSL_CTX_free(ctx_);
    EVP_PKEY_free(leafKey_);
  }
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int port() const { return port_; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // One client's connection: the handshake, then its hub stream; null when either fails.
  std::unique_ptr<stubhub::HubConn> Accept() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Hello hello;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_app_data(ssl, &hello);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      std::fprintf(stderr, "front: handshake failed%s%s\n", hello.refused.empty() ? "" : ": ", hello.refused.c_str());
      ERR_print_errors_fp(stderr);
      SSL_free(ssl);
      ::close(fd);
      return nullptr;
    }
    SSL_set_app_data(ssl, nullptr);
    return stubhub::OpenHubConn(std::make_unique<stubhub::SslIo>(ssl, fd), opts_.alpn == "h2");
  }

 private:
  // What one handshake's callbacks share.
  struct Hello {
    std::vector<uint8_t> message;  // the ClientHello as received, its 4-byte header first
    std::string refused;
  };

  static int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* arg) {
    const std::string& want = static_cast<TlsFront*>(arg)->opts_.alpn;
    for (unsigned i = 0; i < inlen; i += 1u + in[i]) {
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == want) {
        *out = in + i + 1;
        *outlen = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  // libssl hands the received ClientHello here whole before it parses it: the seal's
  // additional data is that message.
  static void keepHello(int writeP, int, int contentType, const void* buf, size_t len, SSL* ssl, void*) {
    auto* h = static_cast<Hello*>(SSL_get_app_data(ssl));
    const auto* b = static_cast<const uint8_t*>(buf);
    if (h && !writeP && contentType == SSL3_RT_HANDSHAKE && len > 0 && b[0] == SSL3_MT_CLIENT_HELLO &&
        h->message.empty())
      h->message.assign(b, b + len);
  }

  static int checkSeal(SSL* ssl, int* alert, void* arg) {
    auto* front = static_cast<TlsFront*>(arg);
    auto* h = static_cast<Hello*>(SSL_get_app_data(ssl));
    if (!h) return SSL_CLIENT_HELLO_ERROR;
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    h->refused = front->prove(ssl, h->message);
    return h->refused.empty() ? SSL_CLIENT_HELLO_SUCCESS : SSL_CLIENT_HELLO_ERROR;
  }

  // Opens the seal and sets the connection's proven leaf; the reason when the hello is refused.
  std::string prove(SSL* ssl, const std::vector<uint8_t>& m) {
    if (m.size() < kSessionIdAt + 32 || m[kSessionIdAt - 1] != 32) return "no 32-byte session id";
    const unsigned char* ext = nullptr;
    size_t extLen = 0;
    std::span<const uint8_t> share;
    if (SSL_client_hello_get0_ext(ssl, kExtKeyShare, &ext, &extLen) == 1 && extLen >= 2) {
      for (size_t i = 2; i + 4 <= extLen;) {
        const uint16_t group = static_cast<uint16_t>(ext[i] << 8 | ext[i + 1]);
        const size_t n = static_cast<size_t>(ext[i + 2] << 8 | ext[i + 3]);
        if (i + 4 + n > extLen) break;
        if (group == kGroupX25519) share = {ext + i + 4, n};
        i += 4 + n;
      }
    }
    if (share.size() != 32) return "no X25519 key share";
    // The X25519 secret is the same from either side's private key and the other's public one.
    auto sealer =
        tunnel::MakeRealitySealer(opts_.reality->priv, std::span<const uint8_t, 32>(m.data() + 6, 32), share, 0, {});
    if (!sealer.ok()) return sealer.error().Message();
    std::vector<uint8_t> aad = m;
    std::fill_n(aad.begin() + kSessionIdAt, 32, 0);
    std::array<uint8_t, 16> block{};
    if (!open(*sealer, aad, std::span<const uint8_t, 32>(m.data() + kSessionIdAt, 32), block))
      return "the seal does not open";
    const uint32_t sent = static_cast<uint32_t>(block[4]) << 24 | static_cast<uint32_t>(block[5]) << 16 |
                          static_cast<uint32_t>(block[6]) << 8 | block[7];
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Bytes 0 to 3 carry the client's version: with no minimum set, any is taken.
    if (std::llabs(static_cast<long long>(static_cast<uint32_t>(now)) - sent) > kMaxTimeDiffSeconds)
      return "time outside the window";
    if (!std::equal(opts_.reality->shortId.begin(), opts_.reality->shortId.end(), block.begin() + 8))
      return "unknown short id";
    X509* leaf = provenLeaf(sealer->key);
    const bool set = leaf && SSL_use_certificate(ssl, leaf) == 1 && SSL_use_PrivateKey(ssl, leafKey_) == 1;
    X509_free(leaf);
    if (!set) return "the leaf cannot be set";
    offerEd25519(ssl);
    return {};
  }

  static bool open(const tunnel::RealitySealer& s, std::span<const uint8_t> aad, std::span<const uint8_t, 32> sealed,
                   std::array<uint8_t, 16>& block) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    std::array<uint8_t, 16> tag{};
    std::copy(sealed.begin() + 16, sealed.end(), tag.begin());
    return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, s.key.data(), s.nonce.data()) == 1 &&
           EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
           EVP_DecryptUpdate(ctx.get(), block.data(), &n, sealed.data(), 16) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), block.data() + n, &n) == 1;
  }

  // An Ed25519 certificate of `key`, signed once: its DER ends with the 64-byte signature,
  // which each connection's proof replaces.
  static std::vector<uint8_t> leafTemplate(EVP_PKEY* key) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("hub"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, nullptr);
    const int len = i2d_X509(x, nullptr);
    std::vector<uint8_t> der(static_cast<size_t>(std::max(len, 0)));
    uint8_t* p = der.data();
    i2d_X509(x, &p);
    X509_free(x);
    return der;
  }

  X509* provenLeaf(std::span<const uint8_t, 32> sealKey) const {
    uint8_t pub[32];
    size_t publen = sizeof pub;
    if (leafTemplate_.size() < kProofBytes || EVP_PKEY_get_raw_public_key(leafKey_, pub, &publen) != 1) return nullptr;
    std::vector<uint8_t> der = leafTemplate_;
    const tls13::Bytes proof =
        tls13::Hmac(EVP_sha512(), sealKey, std::span<const uint8_t>(pub, publen));
    std::copy(proof.begin(), proof.end(), der.end() - kProofBytes);
    const uint8_t* p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  }

  // The hub signs with Ed25519 whatever the hello lists, and a browser's hello does not list it;
  // libssl signs only with a scheme the client offered. So the last scheme of libssl's parsed
  // copy of the list becomes Ed25519: the transcript has already taken the bytes as sent.
  static void offerEd25519(SSL* ssl) {
    const unsigned char* ext = nullptr;
    size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, kExtSignatureAlgorithms, &ext, &len) != 1 || len < 4 || len % 2) return;
    for (size_t i = 2; i + 1 < len; i += 2)
      if ((ext[i] << 8 | ext[i + 1]) == kSchemeEd25519) return;
    auto* last = const_cast<unsigned char*>(ext + len - 2);
    last[0] = kSchemeEd25519 >> 8;
    last[1] = kSchemeEd25519 & 0xff;
  }

  FrontOptions opts_;
  int listener_ = -1, port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  EVP_PKEY* leafKey_ = nullptr;
  std::vector<uint8_t> leafTemplate_;
};

}  // namespace benchfront
