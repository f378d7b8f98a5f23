#pragma once
// TLS 1.3's key schedule (RFC 8446 section 7) and record protection (section 5.2) on libcrypto.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvane::tls13 {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxPlaintext = 16384;               // 2^14
constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;
constexpr size_t kTagBytes = 16;
constexpr size_t kIvBytes = 12;

struct CipherSuite {
  uint16_t id;
  const EVP_MD* (*md)();
  const EVP_CIPHER* (*cipher)();
  size_t keyBytes;
};
// TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256; null otherwise.
const CipherSuite* FindSuite(uint16_t id);

Bytes HkdfExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// RFC 5869's expand step.
Bytes HkdfExpand(const EVP_MD* md, std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length);
Bytes HkdfExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                      std::span<const uint8_t> context, size_t length);
Bytes Hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data);

// The shared secret of our private key and a peer's public key; an all-zero result (a point of
// small order) is refused, as RFC 7748 section 6.1 allows.
common::Result<Bytes> X25519(std::span<const uint8_t, 32> priv, std::span<const uint8_t> peer);

// The running hash of the handshake messages; the hash is chosen by the ServerHello, so the
// messages before it are kept until then.
class Transcript {
 public:
  Transcript() = default;
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  ~Transcript();
  void Add(std::span<const uint8_t> message);
  void Start(const EVP_MD* md);
  Bytes Hash() const;

 private:
  EVP_MD_CTX* ctx_ = nullptr;
  Bytes pending_;
};

// One direction's AEAD state: key, static IV and sequence number of a traffic secret.
class RecordProtection {
 public:
  RecordProtection() = default;
  RecordProtection(const RecordProtection&) = delete;
  RecordProtection& operator=(const RecordProtection&) = delete;
  ~RecordProtection();

  void Init(const CipherSuite& suite, std::span<const uint8_t> secret, bool encrypt);
  bool active() const { return ctx_ != nullptr; }
  // The next traffic secret ("traffic upd") and its keys, sequence back to 0.
  void Update();

  // Appends one TLSCiphertext record holding `content` of inner type `type`.
  common::Error Seal(uint8_t type, std::span<const uint8_t> content, Bytes& out);
  // Opens a record's body in place (header is its 5 bytes); returns the inner type and
  // trims `body` to the content.
  common::Result<uint8_t> Open(std::span<const uint8_t, 5> header, std::span<uint8_t>& body);

 private:
  void setKeys();
  void makeNonce(uint8_t* nonce) const;
  const CipherSuite* suite_ = nullptr;
  bool encrypt_ = true;
  Bytes secret_;
  uint8_t iv_[kIvBytes] = {};
  uint64_t seq_ = 0;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace korvane::tls13
