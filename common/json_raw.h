#pragma once
// Raw JSON values: the bytes of an object's member values exactly as the text has them. Parsing
// into the DOM and writing back would change them (escapes such as \u003c for <, the digits of a
// number beyond a double, key order and spacing), so a value passed on "as received" is cut out
// of the text instead.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::json {

// The top-level members of one object text, each value as a view into that text (the text must
// outlive the RawObject).
class RawObject {
 public:
  // Nothing when the text (after white space) is not one well-formed object.
  static std::optional<RawObject> Scan(std::string_view text);

  // The value's bytes, without the white space around it ("null" for a JSON null). Keys match as
  // Decoder::Find matches them: exactly, else without regard to ASCII case; a repeated key gives
  // its last value, as the parser keeps it.
  std::optional<std::string_view> Find(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string_view>> members_;  // decoded key, value bytes
};

// Shorthand for one key of an object text; empty when the text is no object or lacks the key.
std::optional<std::string_view> RawField(std::string_view objectText, std::string_view key);

}  // namespace common::json
