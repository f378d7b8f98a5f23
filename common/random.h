#pragma once
// Cryptographic randomness: tokens and version-4 UUID text.
#include <cstddef>
#include <string>

namespace common {

void RandomBytes(void* buf, size_t n);
// n random bytes as 2n lowercase hexadecimal characters.
std::string RandomHex(size_t nbytes);
// "%08x-%04x-%04x-%04x-%012x" of a random version-4 UUID.
std::string NewUUID();

}  // namespace common
