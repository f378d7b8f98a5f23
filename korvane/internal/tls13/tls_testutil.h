#pragma once
// Byte helpers the TLS client's tests share.
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::tls13::testutil {

inline std::vector<uint8_t> FromHex(std::string_view h) {
  if (h.size() % 2 != 0) throw std::invalid_argument("odd hex");
  std::vector<uint8_t> out(h.size() / 2);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex");
  };
  for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(nib(h[2 * i]) << 4 | nib(h[2 * i + 1]));
  return out;
}

inline std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

inline std::string Sha256Hex(std::span<const uint8_t> b) {
  uint8_t md[32];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md);
}

}  // namespace korvane::tls13::testutil
