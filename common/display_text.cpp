/*
 * Copies text byte by byte into a new string, leaving out escape sequences, or cuts it to its
 * first line or a byte limit and marks the cut. Trimming white space and finding a character
 * boundary are left to the utf8 helpers.
 */
#include "common/display_text.h"

#include "common/utf8.h"

namespace common::display {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ESC "[" digits/semicolons, then one ASCII letter.
std::string removeCSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
      if (j < s.size() && isAsciiLetter(s[j])) {
        i = j + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// ESC "]" up to and including the next BEL; an unterminated one stays.
std::string removeOSC(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == ']') {
      size_t bel = s.find(kBel, i + 2);
      if (bel != std::string_view::npos) {
        i = bel + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

}  // namespace

// CSI goes first, so a CSI sitting between an ESC and a "]" cannot hide an OSC from the second
// pass.
std::string StripTerminalEscapes(std::string_view s) { return removeOSC(removeCSI(s)); }

std::string OneLine(std::string_view s) {
  if (s.find_first_of("\r\n") == std::string_view::npos) return std::string(s);
  std::string_view t = utf8::TrimSpace(s);
  // After the trim a break can only lie between two pieces of text: "a\n" has become "a" and gets
  // no mark.
  size_t nl = t.find_first_of("\r\n");
  if (nl == std::string_view::npos) return std::string(t);
  // Trimmed again for blanks before the break: "ab  \ncd" gives "ab…".
  std::string out(utf8::TrimSpace(t.substr(0, nl)));
  out += "\u2026";
  return out;
}

std::string CutMarked(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  std::string out(utf8::TruncateBytes(s, maxBytes));
  out += "...";
  return out;
}

}  // namespace common::display
