#pragma once
// The base64 alphabets of RFC 4648: the standard one (section 4), which the decoders of both
// programs share, and the URL and file name safe one (section 5).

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

// The same for the URL alphabet, where '-' and '_' stand for '+' and '/'.
constexpr int Base64URLValue(char c) {
  if (c == '-') return 62;
  if (c == '_') return 63;
  if (c == '+' || c == '/') return -1;
  return Base64Value(c);
}

}  // namespace common
