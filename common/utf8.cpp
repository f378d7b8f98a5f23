/*
 * Decodes and encodes UTF-8 and builds the text helpers on top of that. Next is the shared
 * decoder: most helpers walk a text by calling it until the index reaches the end, so they agree
 * on what counts as one character and treat each bad byte as a character of its own. Classes and
 * case are answered directly for ASCII and through a process-wide locale for the rest.
 */
#include "common/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace common::utf8 {
namespace {

// Created on first use and kept for the life of the process; the second spelling is tried when the
// first name is not found.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

// The caller must ensure i < s.size(). Each call advances i by at least one, which is what ends
// the loops built on it.
char32_t Next(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t need;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only start overlong forms, and bytes above F4 only values past U+10FFFF, so
  // they fall through to the error branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      ++i;
      return kReplacement;
    }
    auto b = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh: E2 41
    // gives U+FFFD, then "A".
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects what the lead byte alone cannot: overlong forms (E0 80 80 decodes to 0, below 0x800),
  // surrogates and values past the Unicode limit.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += need + 1;
  return cp;
}

std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(Next(s, i));
  return out;
}

// Surrogates and out-of-range values are written as U+FFFD, so what is appended is well-formed.
// U+00E9 becomes C3 A9.
void Append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) Append(out, c);
  return out;
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t before = i;
    char32_t cp = Next(s, i);
    // A U+FFFD really present in the text takes three bytes, while a decoding error advances by
    // one; the width tells them apart.
    if (cp == kReplacement && !(i - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t before = i;
    char32_t cp = Next(s, i);
    if (cp == kReplacement) {
      Append(out, cp);
    } else {
      out.append(s.substr(before, i - before));
    }
  }
  return out;
}

std::string_view TruncateBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // s[end] exists because the text is longer than maxBytes. With "aé" (61 C3 A9) and a limit of 2,
  // s[2] is a continuation byte, so the cut moves back to 1 and leaves "a".
  size_t end = maxBytes;
  // Back up over continuation bytes to the start of the cut character, then keep it only if whole.
  size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return s.substr(0, start);
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) Next(s, i);
  return n;
}

std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) Next(s, i);
  return s.substr(0, i);
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    // The no-break space 0xA0 is listed here because glibc's iswspace leaves it out.
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  if (cp < 0x80) return false;
  return iswspace_l(static_cast<wint_t>(cp), utf8Locale()) != 0;
}

bool IsLetter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return iswalpha_l(static_cast<wint_t>(cp), utf8Locale()) != 0;
}

bool IsDigit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return false;
}

bool IsLetterOrDigit(char32_t cp) {
  if (cp < 0x80) return IsLetter(cp) || IsDigit(cp);
  // glibc files the other scripts' digits under alpha.
  return iswalnum_l(static_cast<wint_t>(cp), utf8Locale()) != 0;
}

bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp == kReplacement) return true;
  // Of the white space, only the ASCII space counts as printable.
  return iswprint_l(static_cast<wint_t>(cp), utf8Locale()) != 0 && !IsSpace(cp);
}

char32_t ToLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8Locale()));
}

char32_t ToUpper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8Locale()));
}

// Invalid bytes come out as U+FFFD, and the byte length may change.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) Append(out, ToLower(Next(s, i)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    if (!IsSpace(Next(s, i))) break;
    start = i;
  }
  size_t end = s.size();
  while (end > start) {
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    size_t i = b;
    // The character must end exactly at end. In a space followed by a stray 0x80, the backward
    // step lands on the space, but decoding it stops one byte short, so nothing is trimmed.
    if (!IsSpace(Next(s, i)) || i != end) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  // Width counts code points, not bytes or screen columns: "é" padded to 3 gets two spaces.
  size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

}  // namespace common::utf8
