/*
 * Gives tests both ends of a REALITY connection on one machine. A test makes a HubKey, passes it
 * to RealityFront, which starts the script with the private half, and dials through
 * LoopbackDialer. The dialer connects to loopback whatever host it is given, so the recorded calls
 * are what show the host that was requested.
 */
#pragma once
// For tests and benchmarks: a hub's X25519 key pair and our python REALITY front
// (testdata/reality_front.py) on a loopback port.
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "korvane/internal/tunnel/reality.h"
#include "korvane/internal/tls13/tcp_stream_testing.h"
#include "korvane/internal/tls13/tls_server_testing.h"

namespace korvane::tunnel::testutil {

// EVP_EncodeBlock pads with '=' and adds a NUL, hence the extra byte. For a 32-byte key the buffer
// is 4 * 11 + 1 = 45, n is 44, and dropping one '=' leaves 43 characters.
inline std::string RawBase64(std::span<const uint8_t> b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

struct HubKey {
  std::array<uint8_t, 32> priv{}, pub{};
  HubKey() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    // In and out: the buffer's capacity going in, the length written coming out, so it is set
    // again for the second call.
    size_t n = 32;
    EVP_PKEY_get_raw_private_key(k, priv.data(), &n);
    n = 32;
    EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
    EVP_PKEY_free(k);
  }
  std::string PrivateBase64() const { return RawBase64(priv); }
  std::string PublicBase64() const { return RawBase64(pub); }
};

// The front; `args` are its options after the key.
struct RealityFront : tls13::testutil::ServerProcess {
  RealityFront(const HubKey& key, const std::vector<std::string>& args) : ServerProcess(argv(key, args)) {}
  // Static because it runs before the base class is constructed.
  static std::vector<std::string> argv(const HubKey& key, const std::vector<std::string>& args) {
    std::vector<std::string> a = {"/usr/bin/python3", "-u",
                                  std::string(KORV_SOURCE_DIR) + "/korvane/internal/tunnel/testdata/reality_front.py",
                                  "--port", "{port}", "--private-key", key.PrivateBase64()};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
};

// A loopback TCP dialer that remembers what it was asked for.
struct LoopbackDialer {
  // Shared with each function Get() returns, so calls made through a copy still show up here.
  std::shared_ptr<std::vector<std::pair<std::string, uint16_t>>> calls =
      std::make_shared<std::vector<std::pair<std::string, uint16_t>>>();
  Dialer Get() const {
    return [calls = calls](const std::string& host, uint16_t port, std::stop_token) -> common::Result<std::unique_ptr<ByteStream>> {
      calls->emplace_back(host, port);
      auto s = tls13::testutil::TcpStream::Connect(port);
      if (!s) return common::Error::New("connection refused");
      return std::unique_ptr<ByteStream>(std::move(s));
    };
  }
};

}  // namespace korvane::tunnel::testutil
