#pragma once
// UTF-8 text handled by code point: decoding, repair, cuts that never split a character, and
// Unicode-aware case, class, trimming and padding.
#include <cstddef>
#include <string>
#include <string_view>


namespace common::utf8 {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; advances i. Invalid bytes give kReplacement and advance by one.
char32_t Next(std::string_view s, size_t& i);
std::u32string Decode(std::string_view s);
void Append(std::string& out, char32_t cp);
std::string Encode(std::u32string_view cps);

bool Valid(std::string_view s);
// Each invalid byte sequence becomes U+FFFD.
std::string Sanitize(std::string_view s);
// At most maxBytes bytes, cut back to a character boundary (a partial character is dropped).
std::string_view TruncateBytes(std::string_view s, size_t maxBytes);
size_t RuneCount(std::string_view s);
// The first n code points.
std::string_view FirstRunes(std::string_view s, size_t n);

// Unicode classes and case through the C.UTF-8 locale tables.
bool IsSpace(char32_t cp);
bool IsLetter(char32_t cp);
bool IsDigit(char32_t cp);
bool IsLetterOrDigit(char32_t cp);
bool IsPrint(char32_t cp);
char32_t ToLower(char32_t cp);
char32_t ToUpper(char32_t cp);
std::string ToLower(std::string_view s);

// Trims Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);
// Pads on the right with spaces to `width` characters; never cuts.
std::string PadRight(std::string_view s, size_t width);

}  // namespace common::utf8
