#pragma once
// For tests: a ClientHello parser written from RFC 8446's layout, apart from the builder, the
// JA4 fingerprint of a parsed hello, and a check that 32 bytes are an X25519 public value.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/internal/tls13/client_hello.h"
#include "korvane/internal/tls13/tls_testutil.h"

namespace korvane::tls13::testutil {

using HelloBytes = std::vector<uint8_t>;

struct ParsedHello {
  uint16_t clientVersion = 0;
  HelloBytes random, sessionId;
  std::vector<uint16_t> suites;
  HelloBytes compression;
  std::vector<std::pair<uint16_t, HelloBytes>> extensions;

  bool has(uint16_t type) const {
    return std::any_of(extensions.begin(), extensions.end(), [&](auto& e) { return e.first == type; });
  }
  const HelloBytes& ext(uint16_t type) const {
    for (auto& [t, b] : extensions)
      if (t == type) return b;
    static const HelloBytes none;
    ADD_FAILURE() << "no extension " << type;
    return none;
  }
};

struct Cursor {
  const HelloBytes& b;
  size_t at = 0;
  size_t n(int width) {
    size_t v = 0;
    for (int i = 0; i < width; i++) v = v << 8 | b.at(at++);
    return v;
  }
  HelloBytes take(size_t len) {
    if (at + len > b.size()) throw std::out_of_range("short");
    HelloBytes out(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + len));
    at += len;
    return out;
  }
};

// `msg` is the handshake message, without the record header.
inline ParsedHello ParseHello(const HelloBytes& msg) {
  Cursor c{msg};
  EXPECT_EQ(c.n(1), 1u);
  EXPECT_EQ(c.n(3), msg.size() - 4);
  ParsedHello p;
  p.clientVersion = static_cast<uint16_t>(c.n(2));
  p.random = c.take(32);
  p.sessionId = c.take(c.n(1));
  HelloBytes suites = c.take(c.n(2));
  for (size_t i = 0; i + 1 < suites.size(); i += 2)
    p.suites.push_back(static_cast<uint16_t>(suites[i] << 8 | suites[i + 1]));
  p.compression = c.take(c.n(1));
  size_t extLen = c.n(2);
  EXPECT_EQ(c.at + extLen, msg.size());
  while (c.at < msg.size()) {
    uint16_t type = static_cast<uint16_t>(c.n(2));
    p.extensions.emplace_back(type, c.take(c.n(2)));
  }
  return p;
}

inline std::vector<uint16_t> U16s(const HelloBytes& b, size_t from) {
  std::vector<uint16_t> out;
  for (size_t i = from; i + 1 < b.size(); i += 2) out.push_back(static_cast<uint16_t>(b[i] << 8 | b[i + 1]));
  return out;
}

// The key_share entries by group, in the order sent.
inline std::vector<std::pair<uint16_t, HelloBytes>> KeyShares(const ParsedHello& p) {
  const HelloBytes& ks = p.ext(tls::kExtKeyShare);
  Cursor c{ks};
  EXPECT_EQ(c.n(2), ks.size() - 2);
  std::vector<std::pair<uint16_t, HelloBytes>> out;
  while (c.at < ks.size()) {
    const uint16_t group = static_cast<uint16_t>(c.n(2));
    out.emplace_back(group, c.take(c.n(2)));
  }
  return out;
}

// JA4 (FoxIO): protocol, version, SNI, counts and ALPN letters; the sorted suites' hash; the
// sorted extensions' hash (SNI and ALPN left out) with the signature algorithms in order.
inline std::string Ja4(const ParsedHello& p) {
  auto hash12 = [](const std::string& s) {
    return Sha256Hex(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())).substr(0, 12);
  };
  auto joined = [](const std::vector<uint16_t>& v) {
    std::string s;
    for (uint16_t x : v) s += (s.empty() ? "" : ",") + fmt::format("{:04x}", x);
    return s;
  };
  std::vector<uint16_t> suites, exts, hashed;
  for (uint16_t s : p.suites)
    if (!tls::IsGrease(s)) suites.push_back(s);
  for (auto& [t, b] : p.extensions) {
    if (tls::IsGrease(t)) continue;
    exts.push_back(t);
    if (t != tls::kExtServerName && t != tls::kExtAlpn) hashed.push_back(t);
  }
  uint16_t highest = 0;
  if (p.has(tls::kExtSupportedVersions))
    for (uint16_t v : U16s(p.ext(tls::kExtSupportedVersions), 1))
      if (!tls::IsGrease(v)) highest = std::max(highest, v);
  std::string alpn = "00";
  if (p.has(tls::kExtAlpn)) {
    const HelloBytes& a = p.ext(tls::kExtAlpn);
    const std::string first(a.begin() + 3, a.begin() + 3 + a.at(2));
    alpn = {first.front(), first.back()};
  }
  std::sort(suites.begin(), suites.end());
  std::sort(hashed.begin(), hashed.end());
  const std::string sigs = p.has(tls::kExtSignatureAlgorithms) ? joined(U16s(p.ext(tls::kExtSignatureAlgorithms), 2)) : "";
  return fmt::format("t{}{}{:02d}{:02d}{}_{}_{}", highest == tls::kVersion13 ? "13" : "??",
                     p.has(tls::kExtServerName) ? 'd' : 'i', suites.size(), exts.size(), alpn, hash12(joined(suites)),
                     hash12(joined(hashed) + (sigs.empty() ? "" : "_" + sigs)));
}

// What an X25519 public key made from a private one always is: below 2^255 - 19 (so its top bit
// is clear) and the u of a point on Curve25519 itself, not on its twist: u^3 + 486662u^2 + u is
// a square. Random bytes fail one or the other about three times in four.
inline bool IsX25519PublicValue(std::span<const uint8_t, 32> le) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  auto bn = [] { return std::unique_ptr<BIGNUM, decltype(&BN_free)>(BN_new(), BN_free); };
  auto p = bn(), u = bn(), rhs = bn(), t = bn(), e = bn();
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_lebin2bn(le.data(), 32, u.get());
  if (BN_is_zero(u.get()) || BN_cmp(u.get(), p.get()) >= 0) return false;
  BN_copy(t.get(), u.get());
  BN_add_word(t.get(), 486662);                       // u + A
  BN_mod_mul(t.get(), t.get(), u.get(), p.get(), ctx.get());  // u^2 + Au
  BN_add_word(t.get(), 1);                            // u^2 + Au + 1
  BN_mod_mul(rhs.get(), t.get(), u.get(), p.get(), ctx.get());
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 1);
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), rhs.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(t.get());
}

}  // namespace korvane::tls13::testutil
