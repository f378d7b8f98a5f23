#pragma once
// Letter case in the two senses the code needs. ASCII only: protocol words (header names,
// JSON keys, system error texts), where no byte outside A-Z may change. Unicode: words a
// person or another program wrote, where "É" and "é" are one word.
#include <string>
#include <string_view>

namespace common {

bool AsciiEqualFold(std::string_view a, std::string_view b);
// The first byte lowered when it is A-Z: the system's "Connection refused" as Go words its
// errors, "connection refused".
std::string AsciiLowerFirst(std::string s);

// Equal once both are lowered code point by code point (utf8::ToLower).
bool UnicodeEqualFold(std::string_view a, std::string_view b);

}  // namespace common
