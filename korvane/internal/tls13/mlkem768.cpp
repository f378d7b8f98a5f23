#include "korvane/internal/tls13/mlkem768.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/random.h"

namespace korvane::tls13::mlkem768 {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr uint32_t kQ = 3329;
constexpr int kEta = 2;  // eta1 = eta2 for this parameter set
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;                       // 256 coefficients of 12 bits
constexpr size_t kPkeKeyBytes = kPolyBytes * kK;         // t̂ or ŝ
constexpr size_t kUBytes = 32 * kDu * kK;                // 960
constexpr size_t kVBytes = 32 * kDv;                     // 128
static_assert(kEncapsKeyBytes == kPkeKeyBytes + 32);
static_assert(kDecapsKeyBytes == 2 * kPkeKeyBytes + 3 * 32);
static_assert(kCiphertextBytes == kUBytes + kVBytes);

using Poly = std::array<uint16_t, kN>;
using Vec = std::array<Poly, kK>;

// Digest algorithms fetched once; EVP_MD_fetch per call would dominate a key generation.
const EVP_MD* md(const char* name) {
  EVP_MD* m = EVP_MD_fetch(nullptr, name, nullptr);
  if (m == nullptr) std::abort();  // libcrypto without SHA-3 cannot run this at all
  return m;
}
const EVP_MD* sha3_256() { static const EVP_MD* m = md("SHA3-256"); return m; }
const EVP_MD* sha3_512() { static const EVP_MD* m = md("SHA3-512"); return m; }
const EVP_MD* shake128() { static const EVP_MD* m = md("SHAKE128"); return m; }
const EVP_MD* shake256() { static const EVP_MD* m = md("SHAKE256"); return m; }

struct Parts {
  const uint8_t* p;
  size_t n;
};

// One absorb of all parts and one squeeze of `outLen` bytes: a second XOF squeeze on the same
// context does not continue the stream in this libcrypto, so callers ask for enough at once.
void digest(const EVP_MD* m, std::initializer_list<Parts> in, uint8_t* out, size_t outLen) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, m, nullptr) == 1;
  for (const Parts& part : in) ok = ok && EVP_DigestUpdate(ctx, part.p, part.n) == 1;
  if (ok) {
    if (EVP_MD_get_flags(m) & EVP_MD_FLAG_XOF) {
      ok = EVP_DigestFinalXOF(ctx, out, outLen) == 1;
    } else {
      unsigned int len = 0;
      ok = static_cast<size_t>(EVP_MD_get_size(m)) == outLen && EVP_DigestFinal_ex(ctx, out, &len) == 1;
    }
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();  // out of memory inside libcrypto
}

constexpr uint16_t bitRev7(uint16_t x) {
  uint16_t r = 0;
  for (int i = 0; i < 7; i++) r |= static_cast<uint16_t>(((x >> i) & 1) << (6 - i));
  return r;
}

constexpr uint32_t powMod(uint32_t b, uint32_t e) {
  uint32_t r = 1;
  for (; e > 0; e >>= 1, b = b * b % kQ)
    if (e & 1) r = r * b % kQ;
  return r;
}

struct Tables {
  std::array<uint16_t, 128> zeta{};   // 17^BitRev7(i)
  std::array<uint16_t, 128> gamma{};  // 17^(2 BitRev7(i) + 1)
};
constexpr Tables makeTables() {
  Tables t;
  for (uint16_t i = 0; i < 128; i++) {
    t.zeta[i] = static_cast<uint16_t>(powMod(17, bitRev7(i)));
    t.gamma[i] = static_cast<uint16_t>(powMod(17, 2 * bitRev7(i) + 1));
  }
  return t;
}
constexpr Tables kTables = makeTables();

inline uint16_t addQ(uint32_t a, uint32_t b) { return static_cast<uint16_t>((a + b) % kQ); }
inline uint16_t subQ(uint32_t a, uint32_t b) { return static_cast<uint16_t>((a + kQ - b) % kQ); }
inline uint16_t mulQ(uint32_t a, uint32_t b) { return static_cast<uint16_t>(a * b % kQ); }

void ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t z = kTables.zeta[i++];
      for (int j = start; j < start + len; j++) {
        uint16_t t = mulQ(z, f[j + len]);
        f[j + len] = subQ(f[j], t);
        f[j] = addQ(f[j], t);
      }
    }
  }
}

void nttInverse(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t z = kTables.zeta[i--];
      for (int j = start; j < start + len; j++) {
        uint16_t t = f[j];
        f[j] = addQ(t, f[j + len]);
        f[j + len] = mulQ(z, subQ(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = mulQ(c, 3303);  // 128^-1 mod q
}

// acc += a ∘ b in the NTT domain.
void mulAcc(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < 128; i++) {
    uint32_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    uint32_t c0 = (a0 * b0 + mulQ(a1 * b1 % kQ, kTables.gamma[i])) % kQ;
    uint32_t c1 = (a0 * b1 + a1 * b0) % kQ;
    acc[2 * i] = addQ(acc[2 * i], c0);
    acc[2 * i + 1] = addQ(acc[2 * i + 1], c1);
  }
}

// Rejection sampling of one NTT-domain matrix entry from SHAKE128(rho ‖ j ‖ i).
void sampleNtt(Poly& out, const uint8_t* rho, uint8_t j, uint8_t i) {
  const uint8_t idx[2] = {j, i};
  // 5 SHAKE128 blocks give 560 candidates for 256 needed at an 81% acceptance rate; a short
  // stream is squeezed again from the start, longer, since the XOF's output is prefix-stable.
  for (size_t blocks = 5;; blocks *= 2) {
    std::vector<uint8_t> buf(168 * blocks);
    digest(shake128(), {{rho, 32}, {idx, 2}}, buf.data(), buf.size());
    int n = 0;
    for (size_t p = 0; p + 3 <= buf.size() && n < kN; p += 3) {
      uint16_t d1 = static_cast<uint16_t>(buf[p] | ((buf[p + 1] & 0x0F) << 8));
      uint16_t d2 = static_cast<uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
      if (d1 < kQ) out[n++] = d1;
      if (d2 < kQ && n < kN) out[n++] = d2;
    }
    if (n == kN) return;
  }
}

// Centred binomial distribution with eta = 2 from PRF(sigma, n) = SHAKE256(sigma ‖ n, 128).
void sampleCbd(Poly& out, const uint8_t* sigma, uint8_t n) {
  uint8_t buf[64 * kEta];
  digest(shake256(), {{sigma, 32}, {&n, 1}}, buf, sizeof buf);
  for (int i = 0; i < kN; i++) {
    // 4 bits per coefficient: two for x, two for y.
    uint8_t bits = static_cast<uint8_t>((buf[i / 2] >> (4 * (i % 2))) & 0x0F);
    uint32_t x = (bits & 1) + ((bits >> 1) & 1);
    uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    out[i] = subQ(x, y);
  }
}

void encodeBits(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int have = 0;
  size_t o = 0;
  for (int i = 0; i < kN; i++) {
    acc |= static_cast<uint32_t>(f[i]) << have;
    have += d;
    while (have >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

void decodeBits(const uint8_t* in, int d, Poly& f) {
  uint32_t acc = 0;
  int have = 0;
  size_t p = 0;
  const uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; i++) {
    while (have < d) {
      acc |= static_cast<uint32_t>(in[p++]) << have;
      have += 8;
    }
    f[i] = static_cast<uint16_t>(acc & mask);
    acc >>= d;
    have -= d;
  }
}

// Decoding 12-bit values reduces them modulo q, as the standard's ByteDecode_12 does.
void decode12(const uint8_t* in, Poly& f) {
  decodeBits(in, 12, f);
  for (auto& c : f) c = static_cast<uint16_t>(c % kQ);
}

// round(2^d / q · x) mod 2^d; the divisor is a constant, so no data-dependent division.
inline uint16_t compress(uint16_t x, int d) {
  uint32_t v = ((static_cast<uint32_t>(x) << d) + kQ / 2) / kQ;
  return static_cast<uint16_t>(v & ((1u << d) - 1));
}
inline uint16_t decompress(uint16_t y, int d) {
  return static_cast<uint16_t>((static_cast<uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

void expandMatrix(std::array<Vec, kK>& a, const uint8_t* rho) {
  for (int i = 0; i < kK; i++)
    for (int j = 0; j < kK; j++) sampleNtt(a[i][j], rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
}

// K-PKE.KeyGen: ek = t̂ ‖ rho, dkPke = ŝ.
void pkeKeyGen(Seed d, uint8_t* ek, uint8_t* dkPke) {
  uint8_t g[64];
  const uint8_t k = kK;
  digest(sha3_512(), {{d.data(), 32}, {&k, 1}}, g, 64);
  const uint8_t* rho = g;
  const uint8_t* sigma = g + 32;
  std::array<Vec, kK> a;
  expandMatrix(a, rho);
  Vec s, e;
  uint8_t n = 0;
  for (auto& p : s) sampleCbd(p, sigma, n++);
  for (auto& p : e) sampleCbd(p, sigma, n++);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);
  for (int i = 0; i < kK; i++) {
    Poly t = e[i];
    for (int j = 0; j < kK; j++) mulAcc(t, a[i][j], s[j]);
    encodeBits(t, 12, ek + i * kPolyBytes);
    encodeBits(s[i], 12, dkPke + i * kPolyBytes);
  }
  std::memcpy(ek + kPkeKeyBytes, rho, 32);
  OPENSSL_cleanse(g, sizeof g);
}

void pkeEncrypt(const uint8_t* ek, const uint8_t* m, const uint8_t* r, uint8_t* ct) {
  Vec t;
  for (int i = 0; i < kK; i++) decode12(ek + i * kPolyBytes, t[i]);
  std::array<Vec, kK> a;
  expandMatrix(a, ek + kPkeKeyBytes);
  Vec y, e1;
  Poly e2;
  uint8_t n = 0;
  for (auto& p : y) sampleCbd(p, r, n++);
  for (auto& p : e1) sampleCbd(p, r, n++);
  sampleCbd(e2, r, n++);
  for (auto& p : y) ntt(p);
  for (int i = 0; i < kK; i++) {
    Poly u{};
    for (int j = 0; j < kK; j++) mulAcc(u, a[j][i], y[j]);  // Âᵀ ∘ ŷ
    nttInverse(u);
    for (int c = 0; c < kN; c++) u[c] = compress(addQ(u[c], e1[i][c]), kDu);
    encodeBits(u, kDu, ct + i * 32 * kDu);
  }
  Poly v{};
  for (int j = 0; j < kK; j++) mulAcc(v, t[j], y[j]);
  nttInverse(v);
  Poly mu;
  decodeBits(m, 1, mu);
  for (int c = 0; c < kN; c++) v[c] = compress(addQ(addQ(v[c], e2[c]), decompress(mu[c], 1)), kDv);
  encodeBits(v, kDv, ct + kUBytes);
}

void pkeDecrypt(const uint8_t* dkPke, const uint8_t* ct, uint8_t* m) {
  Vec u;
  for (int i = 0; i < kK; i++) {
    decodeBits(ct + i * 32 * kDu, kDu, u[i]);
    for (auto& c : u[i]) c = decompress(c, kDu);
    ntt(u[i]);
  }
  Poly v;
  decodeBits(ct + kUBytes, kDv, v);
  Poly w{};
  for (int i = 0; i < kK; i++) {
    Poly s;
    decode12(dkPke + i * kPolyBytes, s);
    mulAcc(w, s, u[i]);
  }
  nttInverse(w);
  for (int c = 0; c < kN; c++) w[c] = compress(subQ(decompress(v[c], kDv), w[c]), 1);
  encodeBits(w, 1, m);
}

Encapsulation encapsInternal(const uint8_t* ek, const uint8_t* ekHash, const uint8_t* m) {
  uint8_t kr[64];
  digest(sha3_512(), {{m, 32}, {ekHash, 32}}, kr, 64);
  Encapsulation out;
  std::memcpy(out.sharedSecret.data(), kr, 32);
  pkeEncrypt(ek, m, kr + 32, out.ciphertext.data());
  OPENSSL_cleanse(kr, sizeof kr);
  return out;
}

}  // namespace

KeyPair KeyGen(Seed d, Seed z) {
  KeyPair kp;
  uint8_t* dk = kp.dk.data();
  pkeKeyGen(d, kp.ek.data(), dk);
  std::memcpy(dk + kPkeKeyBytes, kp.ek.data(), kEncapsKeyBytes);
  digest(sha3_256(), {{kp.ek.data(), kEncapsKeyBytes}}, dk + kPkeKeyBytes + kEncapsKeyBytes, 32);
  std::memcpy(dk + kPkeKeyBytes + kEncapsKeyBytes + 32, z.data(), 32);
  return kp;
}

KeyPair KeyGen() {
  std::array<uint8_t, 64> seeds;
  common::RandomBytes(seeds.data(), seeds.size());
  KeyPair kp = KeyGen(Seed(seeds.data(), 32), Seed(seeds.data() + 32, 32));
  OPENSSL_cleanse(seeds.data(), seeds.size());
  return kp;
}

common::Result<Encapsulation> Encaps(std::span<const uint8_t> ek, Seed m) {
  if (ek.size() != kEncapsKeyBytes) return common::Errorf("ml-kem: encapsulation key of {} bytes", ek.size());
  // The modulus check: every 12-bit value must already be below q.
  for (int i = 0; i < kK; i++) {
    Poly f;
    decodeBits(ek.data() + i * kPolyBytes, 12, f);
    for (uint16_t c : f)
      if (c >= kQ) return common::Error::New("ml-kem: encapsulation key not reduced modulo q");
  }
  uint8_t h[32];
  digest(sha3_256(), {{ek.data(), ek.size()}}, h, 32);
  return encapsInternal(ek.data(), h, m.data());
}

common::Result<Encapsulation> Encaps(std::span<const uint8_t> ek) {
  std::array<uint8_t, 32> m;
  common::RandomBytes(m.data(), m.size());
  auto r = Encaps(ek, Seed(m));
  OPENSSL_cleanse(m.data(), m.size());
  return r;
}

SharedSecret Decaps(const DecapsKey& dk, std::span<const uint8_t, kCiphertextBytes> ct) {
  const uint8_t* dkPke = dk.data();
  const uint8_t* ek = dkPke + kPkeKeyBytes;
  const uint8_t* h = ek + kEncapsKeyBytes;
  const uint8_t* z = h + 32;
  uint8_t m[32];
  pkeDecrypt(dkPke, ct.data(), m);
  Encapsulation again = encapsInternal(ek, h, m);
  SharedSecret rejected;
  digest(shake256(), {{z, 32}, {ct.data(), ct.size()}}, rejected.data(), rejected.size());
  // Constant-time choice between the two keys.
  const uint8_t keep = static_cast<uint8_t>(
      CRYPTO_memcmp(again.ciphertext.data(), ct.data(), kCiphertextBytes) == 0 ? 0xFF : 0x00);
  SharedSecret out;
  for (size_t i = 0; i < out.size(); i++)
    out[i] = static_cast<uint8_t>((again.sharedSecret[i] & keep) | (rejected[i] & ~keep));
  OPENSSL_cleanse(m, sizeof m);
  OPENSSL_cleanse(again.sharedSecret.data(), again.sharedSecret.size());
  return out;
}

}  // namespace korvane::tls13::mlkem768
