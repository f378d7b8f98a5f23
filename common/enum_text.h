#pragma once
// One table of an enumeration's values and the texts they are written as (on the wire, in
// stored rows, in logs), read both ways. A value missing from the table writes as "".
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace common {

template <typename E, size_t N>
struct EnumTexts {
  std::array<std::pair<E, std::string_view>, N> rows;

  constexpr std::string_view Text(E value) const {
    for (const auto& [v, text] : rows) {
      if (v == value) return text;
    }
    return {};
  }
  // None for a text that names no value: exact bytes, no case folding.
  constexpr std::optional<E> FromText(std::string_view text) const {
    for (const auto& [v, t] : rows) {
      if (t == text) return v;
    }
    return std::nullopt;
  }
};

}  // namespace common
