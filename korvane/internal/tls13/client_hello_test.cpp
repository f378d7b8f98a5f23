#include "korvane/internal/tls13/client_hello.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <set>

#include "korvane/internal/tls13/client_hello_testing.h"

namespace korvane::tls13 {
namespace {

using Bytes = std::vector<uint8_t>;

using testutil::Cursor;
using testutil::Ja4;
using testutil::ParseHello;
using testutil::U16s;
using Parsed = testutil::ParsedHello;

Bytes lengthPrefixedStrings(std::initializer_list<std::string_view> names) {
  Bytes list;
  for (auto n : names) {
    list.push_back(static_cast<uint8_t>(n.size()));
    list.insert(list.end(), n.begin(), n.end());
  }
  Bytes out{static_cast<uint8_t>(list.size() >> 8), static_cast<uint8_t>(list.size())};
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

std::array<uint8_t, 32> x25519Public(const std::array<uint8_t, 32>& priv) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  std::array<uint8_t, 32> pub{};
  size_t n = pub.size();
  EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
  EVP_PKEY_free(k);
  return pub;
}

ClientHello build(const std::string& name = "www.example.com") {
  auto h = BuildClientHello(name);
  EXPECT_TRUE(h.ok());
  return std::move(h).value();
}

TEST(ClientHello, FieldsFollowTheTable) {
  ClientHello h = build();
  Parsed p = ParseHello(h.message);
  auto header = h.RecordHeader();
  EXPECT_EQ(Bytes(header.begin(), header.end()),
            (Bytes{0x16, 0x03, 0x01, static_cast<uint8_t>(h.message.size() >> 8), static_cast<uint8_t>(h.message.size())}));
  EXPECT_EQ(p.clientVersion, 0x0303);
  EXPECT_EQ(p.random, Bytes(h.random.begin(), h.random.end()));
  EXPECT_EQ(p.sessionId, Bytes(h.sessionId.begin(), h.sessionId.end()));
  EXPECT_EQ(p.sessionId.size(), 32u);
  EXPECT_EQ(p.compression, Bytes{0});
  ASSERT_EQ(p.suites.size(), 16u);
  EXPECT_TRUE(tls::IsGrease(p.suites[0]));
  EXPECT_EQ(std::vector<uint16_t>(p.suites.begin() + 1, p.suites.end()),
            (std::vector<uint16_t>{0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013,
                                   0xc014, 0x009c, 0x009d, 0x002f, 0x0035}));

  ASSERT_EQ(p.extensions.size(), 18u);
  auto [firstType, firstBody] = p.extensions.front();
  auto [lastType, lastBody] = p.extensions.back();
  EXPECT_TRUE(tls::IsGrease(firstType));
  EXPECT_TRUE(firstBody.empty());
  EXPECT_TRUE(tls::IsGrease(lastType));
  EXPECT_EQ(lastBody, Bytes{0});
  EXPECT_NE(firstType, lastType);
  std::set<uint16_t> middle;
  for (size_t i = 1; i + 1 < p.extensions.size(); i++) middle.insert(p.extensions[i].first);
  EXPECT_EQ(middle, (std::set<uint16_t>{0, 23, 0xff01, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 17613, 0xfe0d}));
  EXPECT_FALSE(middle.count(21)) << "no padding";

  const std::string name = "www.example.com";
  Bytes sni{0, static_cast<uint8_t>(name.size() + 3), 0, 0, static_cast<uint8_t>(name.size())};
  sni.insert(sni.end(), name.begin(), name.end());
  EXPECT_EQ(p.ext(0), sni);
  EXPECT_EQ(p.ext(23), Bytes{});
  EXPECT_EQ(p.ext(0xff01), Bytes{0});
  const Bytes& groups = p.ext(10);
  auto groupList = U16s(groups, 2);
  ASSERT_EQ(groupList.size(), 5u);
  EXPECT_TRUE(tls::IsGrease(groupList[0]));
  EXPECT_EQ(std::vector<uint16_t>(groupList.begin() + 1, groupList.end()),
            (std::vector<uint16_t>{0x11ec, 0x001d, 0x0017, 0x0018}));
  EXPECT_EQ(p.ext(11), (Bytes{1, 0}));
  EXPECT_EQ(p.ext(35), Bytes{});
  EXPECT_EQ(p.ext(16), lengthPrefixedStrings({"h2", "http/1.1"}));
  EXPECT_EQ(p.ext(5), (Bytes{1, 0, 0, 0, 0}));
  EXPECT_EQ(U16s(p.ext(13), 2), (std::vector<uint16_t>{0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}));
  EXPECT_EQ(p.ext(18), Bytes{});
  EXPECT_EQ(p.ext(45), (Bytes{1, 1}));
  const Bytes& versions = p.ext(43);
  ASSERT_EQ(versions.size(), 7u);
  EXPECT_EQ(versions[0], 6);
  auto versionList = U16s(versions, 1);
  EXPECT_TRUE(tls::IsGrease(versionList[0]));
  EXPECT_EQ(versionList[1], 0x0304);
  EXPECT_EQ(versionList[2], 0x0303);
  EXPECT_EQ(p.ext(27), (Bytes{2, 0, 2}));
  EXPECT_EQ(p.ext(17613), lengthPrefixedStrings({"h2"}));

  // Key shares: GREASE (one byte, the same GREASE group as supported_groups), the hybrid
  // (ML-KEM key then an X25519 key) and X25519 itself, each X25519 key its own.
  Cursor ks{p.ext(51)};
  EXPECT_EQ(ks.n(2), p.ext(51).size() - 2);
  EXPECT_EQ(ks.n(2), groupList[0]);
  EXPECT_EQ(ks.take(ks.n(2)), Bytes{0});
  EXPECT_EQ(ks.n(2), 0x11ecu);
  Bytes hybrid = ks.take(ks.n(2));
  ASSERT_EQ(hybrid.size(), 1216u);
  EXPECT_EQ(ks.n(2), 0x001du);
  Bytes x = ks.take(ks.n(2));
  EXPECT_EQ(ks.at, p.ext(51).size());
  auto pub = x25519Public(h.x25519Private);
  EXPECT_EQ(x, Bytes(pub.begin(), pub.end()));
  auto hybridPub = x25519Public(h.hybridX25519Private);
  EXPECT_EQ(Bytes(hybrid.begin() + 1184, hybrid.end()), Bytes(hybridPub.begin(), hybridPub.end()));
  EXPECT_NE(Bytes(hybrid.begin() + 1184, hybrid.end()), x);
  auto enc = mlkem768::Encaps(std::span<const uint8_t>(hybrid.data(), 1184));
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(mlkem768::Decaps(h.mlkemDecapsKey, enc->ciphertext), enc->sharedSecret);

  // ECH GREASE: outer, HKDF-SHA256 / AES-128-GCM, config id, an X25519 public value, padded
  // payload.
  Cursor ech{p.ext(0xfe0d)};
  EXPECT_EQ(ech.n(1), 0u);
  EXPECT_EQ(ech.n(2), 1u);
  EXPECT_EQ(ech.n(2), 1u);
  ech.n(1);
  Bytes echEnc = ech.take(ech.n(2));
  ASSERT_EQ(echEnc.size(), 32u);
  EXPECT_TRUE(testutil::IsX25519PublicValue(std::span<const uint8_t, 32>(echEnc.data(), 32)));
  size_t payload = ech.n(2);
  EXPECT_TRUE(payload == 144 || payload == 176 || payload == 208 || payload == 240) << payload;
  ech.take(payload);
  EXPECT_EQ(ech.at, p.ext(0xfe0d).size());
}

TEST(ClientHello, Ja4IsChromes) {
  EXPECT_EQ(Ja4(ParseHello(build().message)), "t13d1516h2_8daaf6152771_d8a2da3f94cd");
  // Without a name: 'i' and one extension fewer; the hashes leave SNI out anyway.
  EXPECT_EQ(Ja4(ParseHello(build("").message)), "t13i1515h2_8daaf6152771_d8a2da3f94cd");
}

TEST(ClientHello, EachHelloIsFresh) {
  std::set<std::vector<uint16_t>> orders;
  std::set<Bytes> randoms, x25519s;
  std::map<uint16_t, int> firstGrease;
  for (int i = 0; i < 20; i++) {
    ClientHello h = build();
    Parsed p = ParseHello(h.message);
    std::vector<uint16_t> order;
    for (size_t j = 1; j + 1 < p.extensions.size(); j++) order.push_back(p.extensions[j].first);
    orders.insert(order);
    randoms.insert(p.random);
    x25519s.insert(Bytes(h.x25519Public.begin(), h.x25519Public.end()));
    firstGrease[p.extensions.front().first]++;
    EXPECT_NE(p.extensions.front().first, p.extensions.back().first);
  }
  // 16! orders: a repeat in 20 would mean no shuffle at all.
  EXPECT_EQ(orders.size(), 20u);
  EXPECT_EQ(randoms.size(), 20u);
  EXPECT_EQ(x25519s.size(), 20u);
  EXPECT_GT(firstGrease.size(), 1u);
}

TEST(ClientHello, SessionIdSetBeforeSending) {
  ClientHello h = build();
  std::array<uint8_t, 32> id;
  for (size_t i = 0; i < id.size(); i++) id[i] = static_cast<uint8_t>(0xa0 + i);
  Bytes before = h.message;
  h.SetSessionId(id);
  Parsed p = ParseHello(h.message);
  EXPECT_EQ(p.sessionId, Bytes(id.begin(), id.end()));
  EXPECT_EQ(h.sessionId, id);
  // Only the 32 bytes of the id change, at the place the record layout puts them (offset 44
  // of the record, 39 of the handshake message).
  EXPECT_EQ(h.sessionIdOffset, 39u);
  for (size_t i = 0; i < before.size(); i++) {
    if (i < 39 || i >= 71) {
      ASSERT_EQ(before[i], h.message[i]) << i;
    }
  }
}

TEST(ClientHello, NoServerNameLeavesSniOut) {
  Parsed p = ParseHello(build("").message);
  for (auto& [t, b] : p.extensions) EXPECT_NE(t, 0);
  EXPECT_EQ(p.extensions.size(), 17u);
  EXPECT_FALSE(BuildClientHello(std::string(256, 'a')).ok());
}

TEST(ClientHello, GreaseValuesAreTheRfcs) {
  std::set<uint16_t> all;
  for (int hi = 0; hi < 16; hi++) all.insert(static_cast<uint16_t>((hi << 4 | 0x0a) * 0x0101));
  for (uint32_t v = 0; v <= 0xffff; v++) EXPECT_EQ(tls::IsGrease(static_cast<uint16_t>(v)), all.count(static_cast<uint16_t>(v)) == 1) << v;
  for (int i = 0; i < 20; i++) {
    Parsed p = ParseHello(build().message);
    EXPECT_TRUE(all.count(p.suites[0]));
    EXPECT_TRUE(all.count(p.extensions.front().first));
    EXPECT_TRUE(all.count(p.extensions.back().first));
  }
}

}  // namespace
}  // namespace korvane::tls13
