#pragma once
// A browser's TLS 1.3 ClientHello, built before anything is sent, so that a caller can read its
// random and key shares and set its session id before the hello is hashed and written.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "korvane/internal/tls13/mlkem768.h"

namespace korvane::tls13 {

// Code points named in the hello table and checked again against the server's answers.
namespace tls {
constexpr uint16_t kVersion13 = 0x0304;
constexpr uint16_t kVersion12 = 0x0303;
constexpr uint16_t kGroupX25519 = 0x001d;
constexpr uint16_t kGroupX25519MlKem768 = 0x11ec;
constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtStatusRequest = 5;
constexpr uint16_t kExtSupportedGroups = 10;
constexpr uint16_t kExtEcPointFormats = 11;
constexpr uint16_t kExtSignatureAlgorithms = 13;
constexpr uint16_t kExtAlpn = 16;
constexpr uint16_t kExtSct = 18;
constexpr uint16_t kExtExtendedMasterSecret = 23;
constexpr uint16_t kExtCompressCertificate = 27;
constexpr uint16_t kExtSessionTicket = 35;
constexpr uint16_t kExtEarlyData = 42;
constexpr uint16_t kExtSupportedVersions = 43;
constexpr uint16_t kExtPskModes = 45;
constexpr uint16_t kExtKeyShare = 51;
constexpr uint16_t kExtAlps = 17613;
constexpr uint16_t kExtEchGrease = 0xfe0d;
constexpr uint16_t kExtRenegotiationInfo = 0xff01;
constexpr uint16_t kCertCompressionBrotli = 2;
constexpr size_t kX25519ShareBytes = 32;
constexpr size_t kHybridClientShareBytes = mlkem768::kEncapsKeyBytes + kX25519ShareBytes;   // 1216
constexpr size_t kHybridServerShareBytes = mlkem768::kCiphertextBytes + kX25519ShareBytes;  // 1120

// RFC 8701: 0x0a0a, 0x1a1a, ... 0xfafa.
constexpr bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }
}  // namespace tls

// The hello, laid out as a Chrome 133 browser sends it. One table so that a newer capture
// changes one place; kGreasePlaceholder marks where a fresh GREASE value goes.
struct HelloTable {
  static constexpr uint16_t kGreasePlaceholder = 0;
  uint16_t recordVersion;
  uint16_t clientVersion;
  std::array<uint16_t, 16> cipherSuites;
  // Shuffled anew per hello, between a leading empty GREASE extension and a trailing one
  // carrying one zero byte.
  std::array<uint16_t, 16> middleExtensions;
  std::array<uint16_t, 5> supportedGroups;
  std::array<uint16_t, 8> signatureAlgorithms;
  std::array<std::string_view, 2> alpn;
  std::array<uint16_t, 3> supportedVersions;
  std::array<uint16_t, 1> certCompression;
  std::array<std::string_view, 1> alpsProtocols;
  std::array<uint16_t, 4> echPayloadSizes;
};

inline constexpr HelloTable kChromeHello{
    .recordVersion = 0x0301,
    .clientVersion = 0x0303,
    .cipherSuites = {HelloTable::kGreasePlaceholder, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                     0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
    .middleExtensions = {tls::kExtServerName, tls::kExtExtendedMasterSecret, tls::kExtRenegotiationInfo,
                         tls::kExtSupportedGroups, tls::kExtEcPointFormats, tls::kExtSessionTicket,
                         tls::kExtAlpn, tls::kExtStatusRequest, tls::kExtSignatureAlgorithms, tls::kExtSct,
                         tls::kExtKeyShare, tls::kExtPskModes, tls::kExtSupportedVersions,
                         tls::kExtCompressCertificate, tls::kExtAlps, tls::kExtEchGrease},
    .supportedGroups = {HelloTable::kGreasePlaceholder, tls::kGroupX25519MlKem768, tls::kGroupX25519, 0x0017,
                        0x0018},
    .signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601},
    .alpn = {"h2", "http/1.1"},
    .supportedVersions = {HelloTable::kGreasePlaceholder, tls::kVersion13, tls::kVersion12},
    .certCompression = {tls::kCertCompressionBrotli},
    .alpsProtocols = {"h2"},
    .echPayloadSizes = {144, 176, 208, 240},
};

// A built hello and the secrets behind its key shares.
struct ClientHello {
  std::array<uint8_t, 32> random{};
  std::array<uint8_t, 32> sessionId{};
  // Each share has its own X25519 key, as a browser gives them: one key in both would mark
  // every hello as ours to anyone who compares the shares.
  std::array<uint8_t, 32> x25519Private{};  // the plain X25519 share
  std::array<uint8_t, 32> x25519Public{};
  std::array<uint8_t, 32> hybridX25519Private{};  // the X25519MLKEM768 share's second half
  std::array<uint8_t, 32> hybridX25519Public{};
  mlkem768::DecapsKey mlkemDecapsKey{};
  // The handshake message (type, 24-bit length, body), without the record header.
  std::vector<uint8_t> message;
  size_t sessionIdOffset = 0;  // where the 32 session id bytes sit in `message`

  void SetSessionId(std::span<const uint8_t, 32> id);
  // The record header the hello goes out under.
  std::array<uint8_t, 5> RecordHeader() const;
};

// Fresh random, session id, keys, GREASE values and extension order. An empty server name
// leaves the server_name extension out.
common::Result<ClientHello> BuildClientHello(const std::string& serverName);

}  // namespace korvane::tls13
