// Our TLS 1.3 client against a server the input speaks for, with the REALITY dialer's check of
// the server's certificate. The first byte picks how far the
// server plays by the rules:
//   0: everything after the ClientHello is the input's raw bytes (records, the ServerHello,
//      alerts in the clear);
//   1: a proper ServerHello, then records the input holds, encrypted under the handshake keys
//      (EncryptedExtensions, Certificate and CompressedCertificate, CertificateVerify and their
//      fragmentation across records, inner types and padding);
//   2: a whole proper handshake with a certificate of its own, then the input's records under
//      the application keys (data, tickets, KeyUpdate, alerts), read through the client's Read.
// The records are the input's pieces of [2-byte length][inner plaintext]; the inner plaintext's
// last non-zero byte is its type, as on the wire. Beyond no crash: the application data read is
// a prefix of what the server sent, never a byte more.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "korvane/internal/tls13/client_hello.h"
#include "korvane/internal/tls13/tls13_client.h"
#include "korvane/internal/tls13/tls13_crypto.h"
#include "korvane/internal/tls13/tls_bytes.h"
#include "korvane/internal/tunnel/reality.h"

namespace tunnel = korvane::tunnel;
namespace tls13 = korvane::tls13;
namespace tls = korvane::tls13::tls;
using korv::fuzz::Check;
using tls13::Bytes;

namespace {

constexpr uint8_t kHandshake = 22, kAppData = 23, kAlert = 21;

// The server's side of the wire: what it sends, prepared in full before the handshake.
class ScriptedServer : public tls13::ByteStream {
 public:
  explicit ScriptedServer(Bytes out) : out_(std::move(out)) {}
  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_ || pos_ == out_.size()) return size_t{0};
    // Small pieces reach the code that puts records together across reads.
    size_t n = std::min({buf.size(), out_.size() - pos_, size_t{1500}});
    std::memcpy(buf.data(), out_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  common::Error Write(std::span<const uint8_t>) override { return {}; }
  void Close() override { closed_ = true; }

 private:
  Bytes out_;
  size_t pos_ = 0;
  bool closed_ = false;
};

struct ServerIdentity {
  std::array<uint8_t, 32> x25519Private{};
  Bytes x25519Public;
  EVP_PKEY* signingKey = nullptr;
  Bytes certificate;  // DER
};

const ServerIdentity& identity() {
  static ServerIdentity id = [] {
    ServerIdentity s;
    s.x25519Private.fill(0x42);
    EVP_PKEY* x = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, s.x25519Private.data(), 32);
    size_t len = 32;
    s.x25519Public.resize(32);
    EVP_PKEY_get_raw_public_key(x, s.x25519Public.data(), &len);
    EVP_PKEY_free(x);
    s.signingKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, s.signingKey);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz.test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, s.signingKey, nullptr) == 0) std::abort();
    int n = i2d_X509(cert, nullptr);
    s.certificate.resize(static_cast<size_t>(n));
    unsigned char* p = s.certificate.data();
    i2d_X509(cert, &p);
    X509_free(cert);
    return s;
  }();
  return id;
}

Bytes message(uint8_t type, std::span<const uint8_t> body) {
  tls::Writer w;
  w.u8(type);
  w.u24(static_cast<uint32_t>(body.size()));
  w.bytes(body);
  return std::move(w.data());
}

void append(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

// The input's records, sealed; a KeyUpdate the client will act on moves the keys along.
void sealRecords(std::string_view rest, tls13::RecordProtection& keys, bool application, Bytes& out,
                 std::string& appData) {
  Bytes hs;
  while (rest.size() >= 2) {
    size_t len = (static_cast<uint8_t>(rest[0]) << 8 | static_cast<uint8_t>(rest[1])) % (tls13::kMaxPlaintext + 2);
    rest.remove_prefix(2);
    len = std::min(len, rest.size());
    std::span<const uint8_t> inner(reinterpret_cast<const uint8_t*>(rest.data()), len);
    rest.remove_prefix(len);
    // Type 0 appends a zero, which the reader strips as padding: the inner plaintext stays
    // exactly the input's.
    if (keys.Seal(0, inner, out)) std::abort();
    size_t end = inner.size();
    while (end > 0 && inner[end - 1] == 0) --end;
    if (end == 0) return;
    uint8_t type = inner[end - 1];
    auto content = inner.first(end - 1);
    if (type == kAppData) appData.append(reinterpret_cast<const char*>(content.data()), content.size());
    if (type == kAlert) return;
    if (type == kHandshake && application) {
      append(hs, content);
      if (hs.size() == 5 && hs[0] == 24 && hs[1] == 0 && hs[2] == 0 && hs[3] == 1 && hs[4] <= 1) keys.Update();
      // Only a lone KeyUpdate in its record moves the keys; anything else is passed over.
      hs.clear();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  identity();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korv::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte() % 3;
  const uint8_t suiteByte = in.Byte();
  const ServerIdentity& id = identity();

  tls13::Tls13Options opts;
  opts.serverName = "fuzz.test";
  opts.certificatePolicy = [](const std::vector<std::vector<uint8_t>>& chain, const std::string&) -> common::Error {
    Check(!chain.empty(), "a policy is asked about a chain with a certificate");
    // The REALITY dialer's own look at the leaf: its proof is checked, then the handshake goes
    // on whatever the answer, so the rest of the server's flight is read too.
    static const std::array<uint8_t, 32> sealKey{};
    (void)tunnel::CheckHubProof(chain.front(), sealKey);
    return {};
  };
  auto client = tls13::Tls13Client::Prepare(opts);
  Check(client.ok(), "a client can be prepared");
  std::array<uint8_t, 32> sid;
  sid.fill(0x5a);
  (*client)->SetSessionId(sid);

  Bytes wire;
  std::string appData;
  std::string_view rest = in.Rest();
  if (mode == 0) {
    append(wire, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rest.data()), rest.size()));
  } else {
    static constexpr uint16_t kSuites[] = {0x1301, 0x1302, 0x1303};
    const tls13::CipherSuite* suite = tls13::FindSuite(kSuites[suiteByte % 3]);
    const EVP_MD* md = suite->md();
    const size_t hl = static_cast<size_t>(EVP_MD_get_size(md));

    tls::Writer sh;
    sh.u16(0x0303);
    for (int i = 0; i < 32; ++i) sh.u8(static_cast<uint8_t>(i));
    sh.u8(32);
    sh.bytes(sid);
    sh.u16(suite->id);
    sh.u8(0);
    size_t exts = sh.open(2);
    sh.u16(tls::kExtSupportedVersions);
    size_t v = sh.open(2);
    sh.u16(tls::kVersion13);
    sh.close(v);
    sh.u16(tls::kExtKeyShare);
    size_t ks = sh.open(2);
    sh.u16(tls::kGroupX25519);
    size_t share = sh.open(2);
    sh.bytes(id.x25519Public);
    sh.close(share);
    sh.close(ks);
    sh.close(exts);
    Bytes shMsg = message(2, sh.data());
    wire = {kHandshake, 0x03, 0x03, static_cast<uint8_t>(shMsg.size() >> 8), static_cast<uint8_t>(shMsg.size())};
    append(wire, shMsg);

    tls13::Transcript t;
    t.Add((*client)->HelloMessage());
    t.Start(md);
    t.Add(shMsg);
    auto shared = tls13::X25519(id.x25519Private, (*client)->X25519PublicKey());
    Check(shared.ok(), "the key exchange works");
    Bytes emptyHash(hl);
    EVP_Digest(nullptr, 0, emptyHash.data(), nullptr, md, nullptr);
    const Bytes zeros(hl, 0);
    Bytes early = tls13::HkdfExtract(md, {}, zeros);
    Bytes hsSecret = tls13::HkdfExtract(md, tls13::HkdfExpandLabel(md, early, "derived", emptyHash, hl), *shared);
    Bytes serverHs = tls13::HkdfExpandLabel(md, hsSecret, "s hs traffic", t.Hash(), hl);
    Bytes master = tls13::HkdfExtract(md, tls13::HkdfExpandLabel(md, hsSecret, "derived", emptyHash, hl), zeros);
    tls13::RecordProtection hsKeys;
    hsKeys.Init(*suite, serverHs, true);

    if (mode == 1) {
      sealRecords(rest, hsKeys, false, wire, appData);
    } else {
      Bytes flight;
      auto add = [&](Bytes m) {
        t.Add(m);
        append(flight, m);
      };
      add(message(8, Bytes{0, 0}));
      tls::Writer cert;
      cert.u8(0);
      size_t list = cert.open(3);
      size_t entry = cert.open(3);
      cert.bytes(id.certificate);
      cert.close(entry);
      cert.u16(0);
      cert.close(list);
      add(message(11, cert.data()));
      Bytes signed_(64, 0x20);
      std::string_view ctx = "TLS 1.3, server CertificateVerify";
      signed_.insert(signed_.end(), ctx.begin(), ctx.end());
      signed_.push_back(0);
      append(signed_, t.Hash());
      EVP_MD_CTX* sctx = EVP_MD_CTX_new();
      EVP_DigestSignInit(sctx, nullptr, nullptr, nullptr, id.signingKey);
      size_t sigLen = 0;
      EVP_DigestSign(sctx, nullptr, &sigLen, signed_.data(), signed_.size());
      Bytes sig(sigLen);
      EVP_DigestSign(sctx, sig.data(), &sigLen, signed_.data(), signed_.size());
      EVP_MD_CTX_free(sctx);
      tls::Writer cv;
      cv.u16(0x0807);
      cv.u16(static_cast<uint16_t>(sig.size()));
      cv.bytes(sig);
      add(message(15, cv.data()));
      Bytes finKey = tls13::HkdfExpandLabel(md, serverHs, "finished", {}, hl);
      add(message(20, tls13::Hmac(md, finKey, t.Hash())));
      if (hsKeys.Seal(kHandshake, flight, wire)) std::abort();
      tls13::RecordProtection appKeys;
      appKeys.Init(*suite, tls13::HkdfExpandLabel(md, master, "s ap traffic", t.Hash(), hl), true);
      sealRecords(rest, appKeys, true, wire, appData);
    }
  }

  auto err = (*client)->Handshake(std::make_unique<ScriptedServer>(std::move(wire)));
  if (mode == 2) Check(!err, "a proper handshake completes", err ? err.Message() : "");
  if (err) return 0;
  std::string got;
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto n = (*client)->Read(buf);
    if (!n.ok() || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
    Check(got.size() <= appData.size(), "no application byte is made up");
  }
  Check(appData.compare(0, got.size(), got) == 0, "application data is read as it was sent");
  return 0;
}
