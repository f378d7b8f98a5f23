#pragma once
// Canonical decomposition (Unicode NFD): two texts are canonically equivalent, as a composed
// "é" and "e" with a combining acute are, exactly when their decompositions are equal.
#include <string>
#include <string_view>

namespace common::utf8 {

// The NFD form of a UTF-8 text; invalid bytes become U+FFFD first.
std::string Decompose(std::string_view s);

}  // namespace common::utf8
