#include "korvane/internal/tls13/client_hello.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/random.h"
#include "korvane/internal/tls13/tls_bytes.h"

namespace korvane::tls13 {
namespace {

constexpr uint8_t kHandshakeClientHello = 1;

uint32_t randomBelow(uint32_t n) {
  // Rejection keeps the choice unbiased.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t r;
    common::RandomBytes(&r, sizeof r);
    if (r < limit) return r % n;
  }
}

uint16_t randomGrease() {
  uint16_t hi = static_cast<uint16_t>(randomBelow(16) << 4 | 0x0a);
  return static_cast<uint16_t>(hi << 8 | hi);
}

struct Grease {
  uint16_t cipher, group, version, firstExtension, lastExtension;
};

Grease pickGrease() {
  Grease g{randomGrease(), randomGrease(), randomGrease(), randomGrease(), 0};
  // The two GREASE extensions must differ: one type may appear only once in a hello.
  g.lastExtension = randomGrease();
  if (g.lastExtension == g.firstExtension) g.lastExtension ^= 0x1010;
  return g;
}

common::Error x25519KeyPair(std::array<uint8_t, 32>& priv, std::array<uint8_t, 32>& pub) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return common::Error::New("x25519 key generation failed");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  size_t pl = priv.size(), ul = pub.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), priv.data(), &pl) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &ul) != 1 || pl != 32 || ul != 32)
    return common::Error::New("x25519 key export failed");
  return {};
}

// ProtocolNameList, as ALPN and ALPS both carry it.
void writeProtocols(tls::Writer& w, std::span<const std::string_view> names) {
  size_t list = w.open(2);
  for (std::string_view p : names) {
    w.u8(static_cast<uint8_t>(p.size()));
    w.bytes(p);
  }
  w.close(list);
}

void writeExtension(tls::Writer& w, uint16_t type, const HelloTable& t, const Grease& g, const ClientHello& h,
                    const mlkem768::EncapsKey& ek, std::span<const uint8_t, 32> echEnc,
                    const std::string& serverName) {
  w.u16(type);
  size_t body = w.open(2);
  switch (type) {
    case tls::kExtServerName: {
      size_t list = w.open(2);
      w.u8(0);  // host_name
      size_t name = w.open(2);
      w.bytes(serverName);
      w.close(name);
      w.close(list);
      break;
    }
    case tls::kExtRenegotiationInfo:
      w.u8(0);
      break;
    case tls::kExtSupportedGroups: {
      size_t list = w.open(2);
      for (uint16_t grp : t.supportedGroups) w.u16(grp == HelloTable::kGreasePlaceholder ? g.group : grp);
      w.close(list);
      break;
    }
    case tls::kExtEcPointFormats:
      w.u8(1);
      w.u8(0);  // uncompressed
      break;
    case tls::kExtAlpn:
      writeProtocols(w, t.alpn);
      break;
    case tls::kExtStatusRequest:
      w.u8(1);   // ocsp
      w.u16(0);  // no responder ids
      w.u16(0);  // no request extensions
      break;
    case tls::kExtSignatureAlgorithms: {
      size_t list = w.open(2);
      for (uint16_t s : t.signatureAlgorithms) w.u16(s);
      w.close(list);
      break;
    }
    case tls::kExtKeyShare: {
      size_t list = w.open(2);
      w.u16(g.group);  // the GREASE group gets a one-byte share
      w.u16(1);
      w.u8(0);
      w.u16(tls::kGroupX25519MlKem768);
      w.u16(static_cast<uint16_t>(tls::kHybridClientShareBytes));
      w.bytes(ek);
      w.bytes(h.hybridX25519Public);
      w.u16(tls::kGroupX25519);
      w.u16(static_cast<uint16_t>(tls::kX25519ShareBytes));
      w.bytes(h.x25519Public);
      w.close(list);
      break;
    }
    case tls::kExtPskModes:
      w.u8(1);
      w.u8(1);  // psk_dhe_ke
      break;
    case tls::kExtSupportedVersions: {
      size_t list = w.open(1);
      for (uint16_t v : t.supportedVersions) w.u16(v == HelloTable::kGreasePlaceholder ? g.version : v);
      w.close(list);
      break;
    }
    case tls::kExtCompressCertificate: {
      size_t list = w.open(1);
      for (uint16_t a : t.certCompression) w.u16(a);
      w.close(list);
      break;
    }
    case tls::kExtAlps:
      writeProtocols(w, t.alpsProtocols);
      break;
    case tls::kExtEchGrease: {
      // An outer ECHClientHello for a config the server cannot have: HKDF-SHA256, AES-128-GCM,
      // a random config id, an encapsulated key that is a real X25519 public value (random
      // bytes would show their top bit half the time) and a random payload.
      uint8_t configId;
      common::RandomBytes(&configId, 1);
      std::vector<uint8_t> payload(t.echPayloadSizes[randomBelow(t.echPayloadSizes.size())]);
      common::RandomBytes(payload.data(), payload.size());
      w.u8(0);  // outer
      w.u16(0x0001);
      w.u16(0x0001);
      w.u8(configId);
      w.u16(static_cast<uint16_t>(echEnc.size()));
      w.bytes(echEnc);
      w.u16(static_cast<uint16_t>(payload.size()));
      w.bytes(payload);
      break;
    }
    default:  // extended_master_secret, session_ticket, signed_certificate_timestamp: empty
      break;
  }
  w.close(body);
}

}  // namespace

void ClientHello::SetSessionId(std::span<const uint8_t, 32> id) {
  std::copy(id.begin(), id.end(), sessionId.begin());
  std::copy(id.begin(), id.end(), message.begin() + static_cast<ptrdiff_t>(sessionIdOffset));
}

std::array<uint8_t, 5> ClientHello::RecordHeader() const {
  return {0x16, static_cast<uint8_t>(kChromeHello.recordVersion >> 8),
          static_cast<uint8_t>(kChromeHello.recordVersion), static_cast<uint8_t>(message.size() >> 8),
          static_cast<uint8_t>(message.size())};
}

common::Result<ClientHello> BuildClientHello(const std::string& serverName) {
  if (serverName.size() > 255) return common::Errorf("server name of {} bytes", serverName.size());
  const HelloTable& t = kChromeHello;
  ClientHello h;
  common::RandomBytes(h.random.data(), h.random.size());
  common::RandomBytes(h.sessionId.data(), h.sessionId.size());
  if (auto err = x25519KeyPair(h.x25519Private, h.x25519Public)) return err;
  if (auto err = x25519KeyPair(h.hybridX25519Private, h.hybridX25519Public)) return err;
  // Only the public half of the ECH key goes anywhere.
  std::array<uint8_t, 32> echPrivate, echEnc;
  common::Error echErr = x25519KeyPair(echPrivate, echEnc);
  OPENSSL_cleanse(echPrivate.data(), echPrivate.size());
  if (echErr) return echErr;
  mlkem768::KeyPair kem = mlkem768::KeyGen();
  h.mlkemDecapsKey = kem.dk;
  const Grease g = pickGrease();

  std::vector<uint16_t> order(t.middleExtensions.begin(), t.middleExtensions.end());
  if (serverName.empty()) order.erase(std::find(order.begin(), order.end(), tls::kExtServerName));
  for (size_t i = order.size() - 1; i > 0; i--) std::swap(order[i], order[randomBelow(static_cast<uint32_t>(i + 1))]);

  tls::Writer w;
  w.u8(kHandshakeClientHello);
  size_t body = w.open(3);
  w.u16(t.clientVersion);
  w.bytes(h.random);
  w.u8(static_cast<uint8_t>(h.sessionId.size()));
  h.sessionIdOffset = w.size();
  w.bytes(h.sessionId);
  size_t suites = w.open(2);
  for (uint16_t s : t.cipherSuites) w.u16(s == HelloTable::kGreasePlaceholder ? g.cipher : s);
  w.close(suites);
  w.u8(1);
  w.u8(0);  // null compression
  size_t exts = w.open(2);
  w.u16(g.firstExtension);
  w.u16(0);
  for (uint16_t type : order) writeExtension(w, type, t, g, h, kem.ek, echEnc, serverName);
  w.u16(g.lastExtension);
  w.u16(1);
  w.u8(0);
  w.close(exts);
  w.close(body);
  h.message = std::move(w.data());
  return h;
}

}  // namespace korvane::tls13
