#include "korvane/internal/tls13/tls13_crypto.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace korvane::tls13 {
namespace {

const CipherSuite kSuites[] = {
    {0x1301, EVP_sha256, EVP_aes_128_gcm, 16},
    {0x1302, EVP_sha384, EVP_aes_256_gcm, 32},
    {0x1303, EVP_sha256, EVP_chacha20_poly1305, 32},
};

constexpr uint8_t kContentApplicationData = 23;

}  // namespace

const CipherSuite* FindSuite(uint16_t id) {
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

Bytes Hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n) == nullptr)
    std::abort();  // only fails when libcrypto cannot allocate
  out.resize(n);
  return out;
}

Bytes HkdfExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  Bytes zeros(static_cast<size_t>(EVP_MD_get_size(md)), 0);
  return Hmac(md, salt.empty() ? std::span<const uint8_t>(zeros) : salt, ikm);
}

Bytes HkdfExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                      std::span<const uint8_t> context, size_t length) {
  // HkdfLabel: uint16 length, opaque label<7..255> = "tls13 " + label, opaque context<0..255>.
  Bytes info;
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  info.push_back(static_cast<uint8_t>(6 + label.size()));
  for (char c : std::string_view("tls13 ")) info.push_back(static_cast<uint8_t>(c));
  for (char c : label) info.push_back(static_cast<uint8_t>(c));
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return HkdfExpand(md, secret, info, length);
}

Bytes HkdfExpand(const EVP_MD* md, std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length) {
  Bytes out, t;
  for (uint8_t i = 1; out.size() < length; i++) {
    Bytes block = t;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = Hmac(md, prk, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

common::Result<Bytes> X25519(std::span<const uint8_t, 32> priv, std::span<const uint8_t> peer) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> mine(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> theirs(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()), EVP_PKEY_free);
  if (!mine || !theirs) return common::Errorf("public key of {} bytes, not 32", peer.size());
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  Bytes out(32);
  size_t n = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1)
    return common::Error::New("x25519 exchange failed");
  // libcrypto refuses the all-zero result itself; the check below holds if it ever does not.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32)
    return common::Error::New("x25519 exchange gave the all-zero secret");
  uint8_t any = 0;
  for (uint8_t b : out) any |= b;
  if (any == 0) return common::Error::New("x25519 exchange gave the all-zero secret");
  return out;
}

Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

void Transcript::Add(std::span<const uint8_t> message) {
  if (ctx_ == nullptr) {
    pending_.insert(pending_.end(), message.begin(), message.end());
  } else {
    EVP_DigestUpdate(ctx_, message.data(), message.size());
  }
}

void Transcript::Start(const EVP_MD* md) {
  ctx_ = EVP_MD_CTX_new();
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) std::abort();
  EVP_DigestUpdate(ctx_, pending_.data(), pending_.size());
  pending_.clear();
}

Bytes Transcript::Hash() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx_) != 1 || EVP_DigestFinal_ex(copy, out.data(), &n) != 1)
    std::abort();
  EVP_MD_CTX_free(copy);
  out.resize(n);
  return out;
}

RecordProtection::~RecordProtection() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(secret_.data(), secret_.size());
}

void RecordProtection::Init(const CipherSuite& suite, std::span<const uint8_t> secret, bool encrypt) {
  suite_ = &suite;
  encrypt_ = encrypt;
  OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_.assign(secret.begin(), secret.end());
  setKeys();
}

void RecordProtection::Update() {
  Bytes next = HkdfExpandLabel(suite_->md(), secret_, "traffic upd", {}, secret_.size());
  OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_ = std::move(next);
  setKeys();
}

void RecordProtection::setKeys() {
  const EVP_MD* md = suite_->md();
  Bytes key = HkdfExpandLabel(md, secret_, "key", {}, suite_->keyBytes);
  Bytes iv = HkdfExpandLabel(md, secret_, "iv", {}, kIvBytes);
  std::memcpy(iv_, iv.data(), kIvBytes);
  seq_ = 0;
  if (ctx_ == nullptr) ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr || EVP_CipherInit_ex(ctx_, suite_->cipher(), nullptr, key.data(), nullptr, encrypt_ ? 1 : 0) != 1)
    std::abort();
  OPENSSL_cleanse(key.data(), key.size());
}

// The static IV with the sequence number XORed into its last 8 bytes.
void RecordProtection::makeNonce(uint8_t* nonce) const {
  std::memcpy(nonce, iv_, kIvBytes);
  for (int i = 0; i < 8; i++) nonce[kIvBytes - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
}

common::Error RecordProtection::Seal(uint8_t type, std::span<const uint8_t> content, Bytes& out) {
  if (seq_ == UINT64_MAX) return common::Error::New("record sequence number exhausted");
  const size_t inner = content.size() + 1;
  const size_t len = inner + kTagBytes;
  const size_t at = out.size();
  out.resize(at + 5 + len);
  uint8_t* rec = out.data() + at;
  rec[0] = kContentApplicationData;
  rec[1] = 0x03;
  rec[2] = 0x03;
  rec[3] = static_cast<uint8_t>(len >> 8);
  rec[4] = static_cast<uint8_t>(len);
  uint8_t* body = rec + 5;
  std::memcpy(body, content.data(), content.size());
  body[content.size()] = type;
  uint8_t nonce[kIvBytes];
  makeNonce(nonce);
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &n, rec, 5) == 1 &&
            EVP_CipherUpdate(ctx_, body, &n, body, static_cast<int>(inner)) == 1 &&
            EVP_CipherFinal_ex(ctx_, body + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagBytes, body + inner) == 1;
  if (!ok) return common::Error::New("record encryption failed");
  seq_++;
  return {};
}

common::Result<uint8_t> RecordProtection::Open(std::span<const uint8_t, 5> header, std::span<uint8_t>& body) {
  if (body.size() < kTagBytes + 1) return common::Error::New("record too short to be protected");
  if (seq_ == UINT64_MAX) return common::Error::New("record sequence number exhausted");
  const size_t inner = body.size() - kTagBytes;
  uint8_t nonce[kIvBytes];
  makeNonce(nonce);
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &n, header.data(), 5) == 1 &&
            EVP_CipherUpdate(ctx_, body.data(), &n, body.data(), static_cast<int>(inner)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagBytes, body.data() + inner) == 1 &&
            EVP_CipherFinal_ex(ctx_, body.data() + n, &n) == 1;
  if (!ok) return common::Error::New("bad record mac");
  seq_++;
  // The inner type is the last non-zero byte; zeros after it are padding.
  size_t end = inner;
  while (end > 0 && body[end - 1] == 0) end--;
  if (end == 0) return common::Error::New("protected record without a content type");
  uint8_t type = body[end - 1];
  if (end - 1 > kMaxPlaintext) return common::Error::New("record overflow");
  body = body.first(end - 1);
  return type;
}

}  // namespace korvane::tls13
