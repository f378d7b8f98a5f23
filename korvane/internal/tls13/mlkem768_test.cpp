#include "korvane/internal/tls13/mlkem768.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "korvane/internal/tls13/tls_testutil.h"

namespace korvane::tls13::mlkem768 {
namespace {

using testutil::FromHex;
using testutil::Hex;
using testutil::Sha256Hex;

struct Vector {
  std::vector<uint8_t> d, z, m;
  std::string ekHash, dkHash, ctHash, ss;
  size_t tamperAt = 0;
  int tamperMask = 0;
  std::string rejected;
};

std::vector<Vector> loadVectors() {
  std::ifstream in(std::string(KORV_SOURCE_DIR) + "/korvane/internal/tls13/testdata/mlkem768/vectors.txt");
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string d, z, m;
    Vector v;
    f >> d >> z >> m >> v.ekHash >> v.dkHash >> v.ctHash >> v.ss >> v.tamperAt >> v.tamperMask >> v.rejected;
    v.d = FromHex(d);
    v.z = FromHex(z);
    v.m = FromHex(m);
    out.push_back(std::move(v));
  }
  return out;
}

TEST(MlKem768, KnownAnswersFromAnIndependentImplementation) {
  auto vectors = loadVectors();
  ASSERT_EQ(vectors.size(), 50u);
  for (size_t i = 0; i < vectors.size(); i++) {
    SCOPED_TRACE(i);
    const Vector& v = vectors[i];
    KeyPair kp = KeyGen(Seed(v.d.data(), 32), Seed(v.z.data(), 32));
    EXPECT_EQ(Sha256Hex(kp.ek), v.ekHash);
    EXPECT_EQ(Sha256Hex(kp.dk), v.dkHash);
    auto enc = Encaps(kp.ek, Seed(v.m.data(), 32));
    ASSERT_TRUE(enc.ok()) << enc.error().Message();
    EXPECT_EQ(Sha256Hex(enc->ciphertext), v.ctHash);
    EXPECT_EQ(Hex(enc->sharedSecret), v.ss);
    EXPECT_EQ(Hex(Decaps(kp.dk, enc->ciphertext)), v.ss);
    // A tampered ciphertext yields the implicit-rejection key, not an error or the real key.
    Ciphertext bad = enc->ciphertext;
    bad[v.tamperAt] ^= static_cast<uint8_t>(v.tamperMask);
    EXPECT_EQ(Hex(Decaps(kp.dk, bad)), v.rejected);
  }
}

TEST(MlKem768, FreshKeysAgreeAndDiffer) {
  KeyPair a = KeyGen(), b = KeyGen();
  EXPECT_NE(a.ek, b.ek);
  auto enc = Encaps(a.ek);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(Decaps(a.dk, enc->ciphertext), enc->sharedSecret);
  EXPECT_NE(Decaps(b.dk, enc->ciphertext), enc->sharedSecret);
}

TEST(MlKem768, EncapsRefusesMalformedKeys) {
  KeyPair kp = KeyGen();
  EXPECT_FALSE(Encaps(std::span<const uint8_t>(kp.ek.data(), kp.ek.size() - 1)).ok());
  // First 12-bit coefficient set to q itself: reduced keys only.
  EncapsKey bad = kp.ek;
  bad[0] = 3329 & 0xFF;
  bad[1] = static_cast<uint8_t>((bad[1] & 0xF0) | (3329 >> 8));
  auto r = Encaps(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "ml-kem: encapsulation key not reduced modulo q");
}

}  // namespace
}  // namespace korvane::tls13::mlkem768
