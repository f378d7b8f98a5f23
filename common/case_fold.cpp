/*
 * Compares and lowers text byte by byte for A-Z alone, or through utf8::ToLower for whole letters.
 */
#include "common/case_fold.h"

#include "common/utf8.h"

namespace common {

namespace {
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string AsciiLowerFirst(std::string s) {
  if (!s.empty()) s[0] = asciiLower(s[0]);
  return s;
}

// Compares lowered copies, so unlike AsciiEqualFold it does not refuse differing byte lengths up
// front.
bool UnicodeEqualFold(std::string_view a, std::string_view b) { return utf8::ToLower(a) == utf8::ToLower(b); }

}  // namespace common
