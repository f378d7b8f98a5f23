#include "korvane/internal/tls13/tls13_client.h"

#include <brotli/decode.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "common/thread.h"
#include "korvane/internal/tls13/tls_bytes.h"

namespace korvane::tls13 {
namespace {

using tls13::Bytes;

constexpr uint8_t kContentChangeCipherSpec = 20;
constexpr uint8_t kContentAlert = 21;
constexpr uint8_t kContentHandshake = 22;
constexpr uint8_t kContentApplicationData = 23;

constexpr uint8_t kMsgServerHello = 2;
constexpr uint8_t kMsgNewSessionTicket = 4;
constexpr uint8_t kMsgEncryptedExtensions = 8;
constexpr uint8_t kMsgCertificate = 11;
constexpr uint8_t kMsgCertificateRequest = 13;
constexpr uint8_t kMsgCertificateVerify = 15;
constexpr uint8_t kMsgFinished = 20;
constexpr uint8_t kMsgKeyUpdate = 24;
constexpr uint8_t kMsgCompressedCertificate = 25;

constexpr uint8_t kAlertLevelFatal = 2;
constexpr uint8_t kAlertCloseNotify = 0;
constexpr uint8_t kAlertBadCertificate = 42;
constexpr size_t kInBufferBytes = 64 << 10;   // transport reads take up to this much at once
constexpr size_t kWriteBatchBytes = 64 << 10;  // records gathered into one transport write

// SHA-256("HelloRetryRequest"): the random of a ServerHello that is really a retry request.
constexpr uint8_t kHelloRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                           0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                           0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

common::Error alertError(std::span<const uint8_t> body) {
  if (body.size() != 2) return common::Error::New("malformed alert");
  return common::Errorf("server sent alert {} (level {})", body[1], body[0]);
}

Bytes emptyHash(const EVP_MD* md) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  EVP_Digest(nullptr, 0, out.data(), nullptr, md, nullptr);
  return out;
}

struct SchemeInfo {
  const EVP_MD* md;
  int keyType;
  const char* curve;
  bool pss;
};

// The signature schemes TLS 1.3 allows in a server's CertificateVerify among those we offer,
// plus Ed25519.
bool schemeInfo(uint16_t scheme, SchemeInfo& out) {
  switch (scheme) {
    case 0x0403: out = {EVP_sha256(), EVP_PKEY_EC, "prime256v1", false}; return true;
    case 0x0503: out = {EVP_sha384(), EVP_PKEY_EC, "secp384r1", false}; return true;
    case 0x0804: out = {EVP_sha256(), EVP_PKEY_RSA, nullptr, true}; return true;
    case 0x0805: out = {EVP_sha384(), EVP_PKEY_RSA, nullptr, true}; return true;
    case 0x0806: out = {EVP_sha512(), EVP_PKEY_RSA, nullptr, true}; return true;
    case 0x0807: out = {nullptr, EVP_PKEY_ED25519, nullptr, false}; return true;
    default: return false;
  }
}

common::Error verifySignature(EVP_PKEY* key, uint16_t scheme, std::span<const uint8_t> content,
                              std::span<const uint8_t> sig) {
  SchemeInfo s;
  if (!schemeInfo(scheme, s))
    return common::Errorf("server signed with scheme 0x{:04x}, which is not allowed in TLS 1.3", scheme);
  if (EVP_PKEY_get_base_id(key) != s.keyType)
    return common::Errorf("signature scheme 0x{:04x} does not fit the certificate's key", scheme);
  if (s.curve != nullptr) {
    char name[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1 || std::string_view(name, len) != s.curve)
      return common::Errorf("signature scheme 0x{:04x} does not fit the certificate's curve", scheme);
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, s.md, nullptr, key) != 1)
    return common::Error::New("cannot verify the server's signature");
  if (s.pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
                EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, s.md) != 1))
    return common::Error::New("cannot verify the server's signature");
  if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), content.data(), content.size()) != 1)
    return common::Error::New("the server's CertificateVerify signature does not verify");
  return {};
}

}  // namespace

common::Result<std::unique_ptr<Tls13Client>> Tls13Client::Prepare(Tls13Options options) {
  if (!options.certificatePolicy) return common::Error::New("tls: a certificate policy is required");
  auto hello = BuildClientHello(options.serverName);
  if (!hello.ok()) return common::Error::Wrap(hello.error(), "build client hello");
  return std::unique_ptr<Tls13Client>(new Tls13Client(std::move(options), std::move(hello).value()));
}

Tls13Client::Tls13Client(Tls13Options options, ClientHello hello)
    : options_(std::move(options)), hello_(std::move(hello)), inbuf_(kInBufferBytes) {}

Tls13Client::~Tls13Client() {
  OPENSSL_cleanse(hello_.x25519Private.data(), hello_.x25519Private.size());
  OPENSSL_cleanse(hello_.hybridX25519Private.data(), hello_.hybridX25519Private.size());
  OPENSSL_cleanse(hello_.mlkemDecapsKey.data(), hello_.mlkemDecapsKey.size());
  OPENSSL_cleanse(handshakeSecret_.data(), handshakeSecret_.size());
  OPENSSL_cleanse(masterSecret_.data(), masterSecret_.size());
  OPENSSL_cleanse(clientHsSecret_.data(), clientHsSecret_.size());
  OPENSSL_cleanse(serverHsSecret_.data(), serverHsSecret_.size());
}

common::Error Tls13Client::Handshake(std::unique_ptr<ByteStream> transport, std::stop_token stop) {
  if (transport_ || !transport) return common::Error::New("tls handshake: needs one transport, once");
  transport_ = std::move(transport);
  common::Error err;
  bool fired = false, timedOut = false;
  {
    // Closing the transport when the caller stops us or the time is up returns every blocked
    // read or write; the handshake then ends with the guard's reason (read once it is joined).
    common::Watchdog guard(stop, options_.handshakeTimeout, [&, t = transport_.get()](bool late) {
      fired = true;
      timedOut = late;
      t->Close();
    });
    err = runHandshake();
  }
  if (fired && timedOut) {
    err = common::Errorf("timed out after {} ms",
                         std::chrono::duration_cast<std::chrono::milliseconds>(options_.handshakeTimeout).count());
  } else if (fired) {
    err = common::Error::New("cancelled");
  }
  if (err) {
    transport_->Close();
    return common::Error::Wrap(err, "tls handshake");
  }
  handshakeDone_ = true;
  return {};
}

common::Error Tls13Client::runHandshake() {
  transcript_.Add(hello_.message);
  {
    auto header = hello_.RecordHeader();
    Bytes record(header.begin(), header.end());
    record.insert(record.end(), hello_.message.begin(), hello_.message.end());
    if (auto err = transport_->Write(record)) return common::Error::Wrap(err, "send client hello");
  }
  auto expect = [&](std::initializer_list<uint8_t> types, const char* what) -> common::Result<Message> {
    auto m = nextHandshakeMessage();
    if (!m.ok()) return m.error();
    if (std::find(types.begin(), types.end(), m->type) == types.end()) {
      if (m->type == kMsgCertificateRequest) return common::Error::New("server asked for a client certificate");
      return common::Errorf("expected {}, got handshake message {}", what, m->type);
    }
    return m;
  };
  auto sh = expect({kMsgServerHello}, "ServerHello");
  if (!sh.ok()) return sh.error();
  if (auto err = processServerHello(*sh)) return err;

  auto ee = expect({kMsgEncryptedExtensions}, "EncryptedExtensions");
  if (!ee.ok()) return ee.error();
  if (auto err = processEncryptedExtensions(*ee)) return err;
  transcript_.Add(ee->whole);

  auto cert = expect({kMsgCertificate, kMsgCompressedCertificate}, "Certificate");
  if (!cert.ok()) return cert.error();
  if (auto err = processCertificate(*cert)) return err;
  transcript_.Add(cert->whole);

  auto cv = expect({kMsgCertificateVerify}, "CertificateVerify");
  if (!cv.ok()) return cv.error();
  if (auto err = processCertificateVerify(*cv)) return err;
  transcript_.Add(cv->whole);

  auto fin = expect({kMsgFinished}, "Finished");
  if (!fin.ok()) return fin.error();
  if (auto err = processServerFinished(*fin)) return err;
  transcript_.Add(fin->whole);
  // The next key change must fall on a record boundary.
  if (hsStart_ != hsbuf_.size()) return common::Error::New("handshake data after the server's Finished");

  const EVP_MD* md = suite_->md();
  const size_t hl = static_cast<size_t>(EVP_MD_get_size(md));
  const Bytes th = transcript_.Hash();
  Bytes clientApp = tls13::HkdfExpandLabel(md, masterSecret_, "c ap traffic", th, hl);
  Bytes serverApp = tls13::HkdfExpandLabel(md, masterSecret_, "s ap traffic", th, hl);
  readKeys_.Init(*suite_, serverApp, false);
  if (auto err = sendClientFinished()) return err;
  writeKeys_.Init(*suite_, clientApp, true);
  OPENSSL_cleanse(clientApp.data(), clientApp.size());
  OPENSSL_cleanse(serverApp.data(), serverApp.size());
  return {};
}

common::Error Tls13Client::processServerHello(const Message& m) {
  tls::Reader r(m.body);
  const uint16_t legacyVersion = r.u16();
  auto random = r.take(32);
  tls::Reader sidBlock = r.block(1);
  auto sid = sidBlock.take(sidBlock.left());
  const uint16_t suite = r.u16();
  const uint8_t compression = r.u8();
  // Extensions are gathered first: a retry request or a TLS 1.2 answer carries others, and
  // deserves its own error rather than one about an extension.
  std::vector<std::pair<uint16_t, std::span<const uint8_t>>> extensions;
  if (r.ok() && !r.empty()) {
    tls::Reader exts = r.block(2);
    while (exts.ok() && !exts.empty()) {
      const uint16_t type = exts.u16();
      tls::Reader body = exts.block(2);
      extensions.emplace_back(type, body.take(body.left()));
    }
    if (!exts.ok() || !r.empty()) return common::Error::New("malformed ServerHello");
  }
  if (!r.ok()) return common::Error::New("malformed ServerHello");
  if (std::equal(random.begin(), random.end(), std::begin(kHelloRetryRandom)))
    return common::Error::New("server sent a HelloRetryRequest: it takes none of the offered key shares");
  std::optional<uint16_t> version, group;
  std::span<const uint8_t> share;
  std::set<uint16_t> seen;
  for (auto [type, data] : extensions) {
    tls::Reader body(data);
    if (type == tls::kExtSupportedVersions) {
      version = body.u16();
    } else if (type == tls::kExtKeyShare) {
      group = body.u16();
      tls::Reader shareBlock = body.block(2);
      share = shareBlock.take(shareBlock.left());
    } else {
      continue;
    }
    if (!body.ok() || !body.empty()) return common::Errorf("malformed ServerHello extension {}", type);
    if (!seen.insert(type).second) return common::Errorf("ServerHello repeats extension {}", type);
  }
  if (!version) return common::Errorf("server chose TLS 1.2 (version 0x{:04x}); only TLS 1.3 is spoken", legacyVersion);
  if (*version != tls::kVersion13) return common::Errorf("server chose version 0x{:04x}, which was not offered", *version);
  for (auto [type, data] : extensions)
    if (type != tls::kExtSupportedVersions && type != tls::kExtKeyShare)
      return common::Errorf("ServerHello carries extension {}, which was not offered", type);
  if (!std::equal(sid.begin(), sid.end(), hello_.sessionId.begin(), hello_.sessionId.end()))
    return common::Error::New("server did not echo the session id");
  suite_ = tls13::FindSuite(suite);
  if (suite_ == nullptr) return common::Errorf("server chose cipher suite 0x{:04x}, which was not offered for TLS 1.3", suite);
  if (compression != 0) return common::Error::New("server chose a compression method");
  if (!group) return common::Error::New("ServerHello has no key share");

  Bytes shared;
  if (*group == tls::kGroupX25519 && share.size() == tls::kX25519ShareBytes) {
    auto x = tls13::X25519(hello_.x25519Private, share);
    if (!x.ok()) return x.error();
    shared = std::move(x).value();
  } else if (*group == tls::kGroupX25519MlKem768 && share.size() == tls::kHybridServerShareBytes) {
    // ML-KEM's secret first, then X25519's, as the ciphertext and key come in the share.
    auto x = tls13::X25519(hello_.hybridX25519Private, share.subspan(mlkem768::kCiphertextBytes));
    if (!x.ok()) return x.error();
    auto kem = mlkem768::Decaps(hello_.mlkemDecapsKey, share.first<mlkem768::kCiphertextBytes>());
    shared.assign(kem.begin(), kem.end());
    shared.insert(shared.end(), x->begin(), x->end());
    OPENSSL_cleanse(kem.data(), kem.size());
  } else if (*group == tls::kGroupX25519 || *group == tls::kGroupX25519MlKem768) {
    return common::Errorf("key share of {} bytes for group 0x{:04x}", share.size(), *group);
  } else {
    return common::Errorf("server chose group 0x{:04x}, for which no key share was offered", *group);
  }
  group_ = *group;

  const EVP_MD* md = suite_->md();
  const size_t hl = static_cast<size_t>(EVP_MD_get_size(md));
  transcript_.Start(md);
  transcript_.Add(m.whole);
  const Bytes zeros(hl, 0);
  const Bytes early = tls13::HkdfExtract(md, {}, zeros);
  const Bytes derived = tls13::HkdfExpandLabel(md, early, "derived", emptyHash(md), hl);
  handshakeSecret_ = tls13::HkdfExtract(md, derived, shared);
  OPENSSL_cleanse(shared.data(), shared.size());
  const Bytes th = transcript_.Hash();
  clientHsSecret_ = tls13::HkdfExpandLabel(md, handshakeSecret_, "c hs traffic", th, hl);
  serverHsSecret_ = tls13::HkdfExpandLabel(md, handshakeSecret_, "s hs traffic", th, hl);
  const Bytes derived2 = tls13::HkdfExpandLabel(md, handshakeSecret_, "derived", emptyHash(md), hl);
  masterSecret_ = tls13::HkdfExtract(md, derived2, zeros);
  if (hsStart_ != hsbuf_.size()) return common::Error::New("handshake data after the ServerHello in its record");
  readKeys_.Init(*suite_, serverHsSecret_, false);
  return {};
}

common::Error Tls13Client::processEncryptedExtensions(const Message& m) {
  tls::Reader r(m.body);
  tls::Reader exts = r.block(2);
  if (!r.ok() || !r.empty()) return common::Error::New("malformed EncryptedExtensions");
  std::set<uint16_t> seen;
  while (exts.ok() && !exts.empty()) {
    const uint16_t type = exts.u16();
    tls::Reader body = exts.block(2);
    if (!exts.ok()) break;
    if (!seen.insert(type).second) return common::Errorf("EncryptedExtensions repeats extension {}", type);
    switch (type) {
      case tls::kExtAlpn: {
        tls::Reader list = body.block(2);
        tls::Reader name = list.block(1);
        auto bytes = name.take(name.left());
        if (!body.ok() || !body.empty() || !list.ok() || !list.empty() || bytes.empty())
          return common::Error::New("malformed ALPN answer");
        std::string proto(bytes.begin(), bytes.end());
        if (std::find(kChromeHello.alpn.begin(), kChromeHello.alpn.end(), proto) == kChromeHello.alpn.end())
          return common::Errorf("server chose protocol \"{}\", which was not offered", proto);
        alpn_ = std::move(proto);
        break;
      }
      case tls::kExtAlps:
        return common::Error::New("server negotiated ALPS, which this client does not speak");
      case tls::kExtServerName:
      case tls::kExtSupportedGroups:
      case tls::kExtEchGrease:  // retry configs answer our GREASE ECH: ignored, as a client must
        break;
      default:
        return common::Errorf("EncryptedExtensions carries extension {}, which was not offered", type);
    }
  }
  if (!exts.ok()) return common::Error::New("malformed EncryptedExtensions");
  return {};
}

common::Error Tls13Client::processCertificate(const Message& m) {
  std::span<const uint8_t> body = m.body;
  Bytes inflated;
  if (m.type == kMsgCompressedCertificate) {
    tls::Reader r(m.body);
    const uint16_t algorithm = r.u16();
    const uint32_t length = r.u24();
    tls::Reader data = r.block(3);
    auto compressed = data.take(data.left());
    if (!r.ok() || !r.empty() || compressed.empty()) return common::Error::New("malformed CompressedCertificate");
    if (algorithm != tls::kCertCompressionBrotli)
      return common::Errorf("certificate compressed with algorithm {}, which was not offered", algorithm);
    // The stated size is checked before any inflating, and the result must be exactly it.
    if (length > kMaxUncompressedCertificateBytes)
      return common::Errorf("compressed certificate of {} bytes uncompressed is over the limit", length);
    inflated.resize(length);
    size_t got = inflated.size();
    if (BrotliDecoderDecompress(compressed.size(), compressed.data(), &got, inflated.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        got != length)
      return common::Errorf("compressed certificate does not inflate to its stated {} bytes", length);
    body = inflated;
  }
  tls::Reader r(body);
  tls::Reader context = r.block(1);
  tls::Reader list = r.block(3);
  if (!r.ok() || !r.empty() || !context.empty()) return common::Error::New("malformed Certificate");
  chain_.clear();
  while (list.ok() && !list.empty()) {
    tls::Reader cert = list.block(3);
    list.block(2);  // per-certificate extensions (OCSP, SCT): not used
    auto der = cert.take(cert.left());
    if (!list.ok() || der.empty()) return common::Error::New("malformed Certificate entry");
    chain_.emplace_back(der.begin(), der.end());
  }
  if (!list.ok()) return common::Error::New("malformed Certificate");
  if (chain_.empty()) return common::Error::New("server sent no certificate");
  if (auto err = options_.certificatePolicy(chain_, options_.serverName)) {
    // Told why, as a client that refuses a certificate tells the server; the hang-up follows.
    static constexpr uint8_t kBadCertificate[] = {kAlertLevelFatal, kAlertBadCertificate};
    sendSecondFlight(kContentAlert, kBadCertificate);
    return common::Error::Wrap(err, "server certificate refused");
  }
  return {};
}

common::Error Tls13Client::processCertificateVerify(const Message& m) {
  tls::Reader r(m.body);
  const uint16_t scheme = r.u16();
  tls::Reader sigBlock = r.block(2);
  auto sig = sigBlock.take(sigBlock.left());
  if (!r.ok() || !r.empty()) return common::Error::New("malformed CertificateVerify");
  const uint8_t* p = chain_.front().data();
  X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(chain_.front().size())));
  EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf.get()) : nullptr;
  if (key == nullptr) return common::Error::New("server certificate cannot be parsed");
  Bytes content(64, 0x20);
  constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), kContext.begin(), kContext.end());
  content.push_back(0);
  const Bytes th = transcript_.Hash();
  content.insert(content.end(), th.begin(), th.end());
  return verifySignature(key, scheme, content, sig);
}

common::Error Tls13Client::processServerFinished(const Message& m) {
  const EVP_MD* md = suite_->md();
  const size_t hl = static_cast<size_t>(EVP_MD_get_size(md));
  Bytes key = tls13::HkdfExpandLabel(md, serverHsSecret_, "finished", {}, hl);
  Bytes expected = tls13::Hmac(md, key, transcript_.Hash());
  OPENSSL_cleanse(key.data(), key.size());
  if (m.body.size() != expected.size() || CRYPTO_memcmp(m.body.data(), expected.data(), expected.size()) != 0)
    return common::Error::New("server Finished does not verify");
  return {};
}

common::Error Tls13Client::sendClientFinished() {
  const EVP_MD* md = suite_->md();
  const size_t hl = static_cast<size_t>(EVP_MD_get_size(md));
  Bytes key = tls13::HkdfExpandLabel(md, clientHsSecret_, "finished", {}, hl);
  Bytes verify = tls13::Hmac(md, key, transcript_.Hash());
  OPENSSL_cleanse(key.data(), key.size());
  tls::Writer w;
  w.u8(kMsgFinished);
  w.u24(static_cast<uint32_t>(verify.size()));
  w.bytes(verify);
  transcript_.Add(w.data());
  if (auto err = sendSecondFlight(kContentHandshake, w.data())) return common::Error::Wrap(err, "send client finished");
  return {};
}

common::Error Tls13Client::sendSecondFlight(uint8_t type, std::span<const uint8_t> content) {
  writeKeys_.Init(*suite_, clientHsSecret_, true);
  // A change_cipher_spec first, as a middlebox-compatible client sends it (RFC 8446 D.4).
  Bytes out = {kContentChangeCipherSpec, 0x03, 0x03, 0x00, 0x01, 0x01};
  if (auto err = writeKeys_.Seal(type, content, out)) return err;
  return transport_->Write(out);
}

common::Error Tls13Client::fillRecordBytes(size_t n) {
  if (inEnd_ - inStart_ >= n) return {};
  if (inStart_ > 0) {
    std::memmove(inbuf_.data(), inbuf_.data() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  while (inEnd_ < n) {
    auto got = transport_->Read(std::span<uint8_t>(inbuf_.data() + inEnd_, inbuf_.size() - inEnd_));
    if (!got.ok()) return got.error();
    if (*got == 0) {
      return common::Error::New(inEnd_ == 0 ? "connection closed without close_notify"
                                            : "connection closed inside a record");
    }
    inEnd_ += *got;
  }
  return {};
}

common::Result<Tls13Client::Record> Tls13Client::readRecord() {
  for (;;) {
    if (auto err = fillRecordBytes(5)) return err;
    const uint8_t type = inbuf_[inStart_];
    const size_t len = static_cast<size_t>(inbuf_[inStart_ + 3] << 8 | inbuf_[inStart_ + 4]);
    if (len > tls13::kMaxCiphertext) return common::Error::New("record overflow");
    if (auto err = fillRecordBytes(5 + len)) return err;
    uint8_t* rec = inbuf_.data() + inStart_;
    inStart_ += 5 + len;
    std::span<uint8_t> body(rec + 5, len);
    if (type == kContentChangeCipherSpec) {
      if (!handshakeDone_ && len == 1 && body[0] == 1) continue;
      return common::Error::New("unexpected change_cipher_spec");
    }
    // A server that fails before it can protect its alert sends it in the clear.
    if (!readKeys_.active() || (type == kContentAlert && !handshakeDone_)) {
      if ((type != kContentHandshake && type != kContentAlert) || len > tls13::kMaxPlaintext)
        return common::Errorf("unexpected record of type {} before encryption", type);
      return Record{type, body};
    }
    if (type != kContentApplicationData) return common::Errorf("unprotected record of type {} after the key change", type);
    auto inner = readKeys_.Open(std::span<const uint8_t, 5>(rec, 5), body);
    if (!inner.ok()) return inner.error();
    return Record{*inner, body};
  }
}

common::Result<Tls13Client::Message> Tls13Client::nextHandshakeMessage() {
  if (hsStart_ > 0 && hsStart_ == hsbuf_.size()) {
    hsbuf_.clear();
    hsStart_ = 0;
  }
  for (;;) {
    const size_t have = hsbuf_.size() - hsStart_;
    if (have >= 4) {
      const uint8_t* h = hsbuf_.data() + hsStart_;
      const size_t len = static_cast<size_t>(h[1]) << 16 | static_cast<size_t>(h[2]) << 8 | h[3];
      if (len > kMaxHandshakeMessageBytes) return common::Errorf("handshake message of {} bytes", len);
      if (have >= 4 + len) {
        Message m{h[0], std::span<const uint8_t>(h + 4, len), std::span<const uint8_t>(h, 4 + len)};
        hsStart_ += 4 + len;
        return m;
      }
    }
    auto rec = readRecord();
    if (!rec.ok()) return rec.error();
    if (rec->type == kContentAlert) {
      if (rec->body.size() == 2 && rec->body[1] == kAlertCloseNotify)
        return common::Error::New(handshakeDone_ ? "close_notify inside a handshake message"
                                                 : "server closed the connection during the handshake");
      return alertError(rec->body);
    }
    if (rec->type != kContentHandshake) return common::Errorf("unexpected record of type {} inside a handshake", rec->type);
    if (rec->body.empty()) return common::Error::New("empty handshake record");
    if (hsStart_ > 0) {
      hsbuf_.erase(hsbuf_.begin(), hsbuf_.begin() + static_cast<ptrdiff_t>(hsStart_));
      hsStart_ = 0;
    }
    hsbuf_.insert(hsbuf_.end(), rec->body.begin(), rec->body.end());
  }
}

common::Result<size_t> Tls13Client::Read(std::span<uint8_t> buf) {
  std::lock_guard lk(readMu_);
  if (!handshakeDone_) return common::Error::New("tls read: no completed handshake");
  for (;;) {
    if (plainStart_ < plain_.size()) {
      const size_t n = std::min(buf.size(), plain_.size() - plainStart_);
      std::memcpy(buf.data(), plain_.data() + plainStart_, n);
      plainStart_ += n;
      return n;
    }
    if (readEof_) return size_t{0};
    if (readErr_) return readErr_;
    auto rec = readRecord();
    if (!rec.ok()) {
      readErr_ = common::Error::Wrap(rec.error(), "tls read");
      return readErr_;
    }
    switch (rec->type) {
      case kContentApplicationData: {
        if (rec->body.empty()) continue;
        if (hsStart_ != hsbuf_.size()) {
          readErr_ = common::Error::New("tls read: application data inside a handshake message");
          return readErr_;
        }
        // Straight into the caller's buffer; what does not fit waits in plain_.
        const size_t n = std::min(buf.size(), rec->body.size());
        std::memcpy(buf.data(), rec->body.data(), n);
        plain_.assign(rec->body.begin() + static_cast<ptrdiff_t>(n), rec->body.end());
        plainStart_ = 0;
        return n;
      }
      case kContentHandshake:
        hsbuf_.insert(hsbuf_.end(), rec->body.begin(), rec->body.end());
        if (auto err = handlePostHandshake()) {
          readErr_ = common::Error::Wrap(err, "tls read");
          return readErr_;
        }
        continue;
      case kContentAlert:
        if (rec->body.size() == 2 && rec->body[1] == kAlertCloseNotify) {
          readEof_ = true;
          return size_t{0};
        }
        readErr_ = common::Error::Wrap(alertError(rec->body), "tls read");
        return readErr_;
      default:
        readErr_ = common::Errorf("tls read: unexpected record of type {}", rec->type);
        return readErr_;
    }
  }
}

// Messages after the handshake: tickets are dropped (we never resume), KeyUpdate is answered.
common::Error Tls13Client::handlePostHandshake() {
  for (;;) {
    const size_t have = hsbuf_.size() - hsStart_;
    if (have < 4) break;
    const uint8_t* h = hsbuf_.data() + hsStart_;
    const size_t len = static_cast<size_t>(h[1]) << 16 | static_cast<size_t>(h[2]) << 8 | h[3];
    if (len > kMaxHandshakeMessageBytes) return common::Errorf("handshake message of {} bytes", len);
    if (have < 4 + len) break;
    const uint8_t type = h[0];
    const uint8_t first = len > 0 ? h[4] : 0;
    hsStart_ += 4 + len;
    if (type == kMsgNewSessionTicket) continue;
    if (type != kMsgKeyUpdate) return common::Errorf("unexpected handshake message {} after the handshake", type);
    if (len != 1 || first > 1) return common::Error::New("malformed KeyUpdate");
    if (hsStart_ != hsbuf_.size()) return common::Error::New("handshake data after a KeyUpdate in its record");
    if (first == 1) {
      if (auto err = sendKeyUpdate()) return err;
    }
    readKeys_.Update();
  }
  if (hsStart_ == hsbuf_.size()) {
    hsbuf_.clear();
    hsStart_ = 0;
  } else if (hsStart_ > 0) {
    hsbuf_.erase(hsbuf_.begin(), hsbuf_.begin() + static_cast<ptrdiff_t>(hsStart_));
    hsStart_ = 0;
  }
  return {};
}

common::Error Tls13Client::sendKeyUpdate() {
  std::lock_guard lk(writeMu_);
  if (writeErr_) return writeErr_;
  if (closeSent_) return {};
  static constexpr uint8_t kNotRequested[] = {kMsgKeyUpdate, 0, 0, 1, 0};
  if (auto err = writeRecordsLocked(kContentHandshake, kNotRequested)) return err;
  writeKeys_.Update();
  return {};
}

common::Error Tls13Client::writeRecordsLocked(uint8_t type, std::span<const uint8_t> data) {
  outbuf_.clear();
  while (!data.empty()) {
    const size_t n = std::min(data.size(), tls13::kMaxPlaintext);
    if (auto err = writeKeys_.Seal(type, data.first(n), outbuf_)) return writeErr_ = err;
    data = data.subspan(n);
    if (outbuf_.size() >= kWriteBatchBytes || data.empty()) {
      if (auto err = transport_->Write(outbuf_)) return writeErr_ = common::Error::Wrap(err, "tls write");
      outbuf_.clear();
    }
  }
  return {};
}

common::Error Tls13Client::Write(std::span<const uint8_t> data) {
  std::lock_guard lk(writeMu_);
  if (!handshakeDone_) return common::Error::New("tls write: no completed handshake");
  if (writeErr_) return writeErr_;
  if (closeSent_) return common::Error::New("tls write: stream closed");
  return writeRecordsLocked(kContentApplicationData, data);
}

void Tls13Client::Close() {
  {
    // A writer blocked on a full transport holds the lock; then the close goes without notice.
    std::unique_lock lk(writeMu_, std::try_to_lock);
    if (lk.owns_lock() && handshakeDone_ && !closeSent_ && !writeErr_) {
      // A peer that stopped reading must not hold the closer (and the locks it holds) past
      // the bound: the transport is closed under the blocked write then.
      static constexpr uint8_t kCloseNotify[] = {1, kAlertCloseNotify};
      common::Watchdog guard({}, options_.closeNotifyTimeout, [t = transport_.get()](bool) { t->Close(); });
      writeRecordsLocked(kContentAlert, kCloseNotify);
    }
    if (lk.owns_lock()) closeSent_ = true;
  }
  if (transport_) transport_->Close();
}

common::Result<std::unique_ptr<Tls13Client>> DialTls13(std::unique_ptr<ByteStream> transport, Tls13Options options,
                                                       std::stop_token stop) {
  auto client = Tls13Client::Prepare(std::move(options));
  if (!client.ok()) return client.error();
  if (auto err = (*client)->Handshake(std::move(transport), std::move(stop))) return err;
  return std::move(client).value();
}

}  // namespace korvane::tls13
