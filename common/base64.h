#pragma once
// The standard base64 alphabet (RFC 4648 section 4), which the decoders of both programs share.

namespace common {

// The 6-bit value of a base64 letter, or -1 for any other byte ('=' included).
constexpr int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace common
