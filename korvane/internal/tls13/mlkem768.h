#pragma once
// ML-KEM-768 (FIPS 203): the post-quantum half of the X25519MLKEM768 key share.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace korvane::tls13::mlkem768 {

constexpr size_t kEncapsKeyBytes = 1184;
constexpr size_t kDecapsKeyBytes = 2400;
constexpr size_t kCiphertextBytes = 1088;
constexpr size_t kSharedSecretBytes = 32;
constexpr size_t kSeedBytes = 32;

using EncapsKey = std::array<uint8_t, kEncapsKeyBytes>;
using DecapsKey = std::array<uint8_t, kDecapsKeyBytes>;
using Ciphertext = std::array<uint8_t, kCiphertextBytes>;
using SharedSecret = std::array<uint8_t, kSharedSecretBytes>;
using Seed = std::span<const uint8_t, kSeedBytes>;

struct KeyPair {
  EncapsKey ek;
  DecapsKey dk;
};

struct Encapsulation {
  SharedSecret sharedSecret;
  Ciphertext ciphertext;
};

// Deterministic from the seeds d and z.
KeyPair KeyGen(Seed d, Seed z);
// With fresh seeds from the system's generator.
KeyPair KeyGen();

// Fails for a key of the wrong length or one holding a coefficient not reduced modulo q.
common::Result<Encapsulation> Encaps(std::span<const uint8_t> ek, Seed m);
common::Result<Encapsulation> Encaps(std::span<const uint8_t> ek);

// A ciphertext that does not re-encrypt to itself yields the implicit-rejection key J(z ‖ c),
// never an error, so a forger learns nothing from the outcome.
SharedSecret Decaps(const DecapsKey& dk, std::span<const uint8_t, kCiphertextBytes> ct);

}  // namespace korvane::tls13::mlkem768
