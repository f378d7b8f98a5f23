#pragma once
// JSON values compared as they mean, not as they were held: a number is its double whichever
// of Boost.JSON's kinds holds it (the writer prints 1.0 as 1, read back as an integer), and a
// text is its UTF-8 repair (the reader takes invalid bytes, the writer gives U+FFFD for them).
#include <algorithm>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/utf8.h"

namespace korv::fuzz {

inline common::json::Value Canonical(const common::json::Value& v) {
  namespace bj = common::json::bj;
  switch (v.kind()) {
    case bj::kind::int64: return static_cast<double>(v.get_int64());
    case bj::kind::uint64: return static_cast<double>(v.get_uint64());
    case bj::kind::array: {
      bj::array a;
      for (const auto& e : v.get_array()) a.push_back(Canonical(e));
      return a;
    }
    case bj::kind::object: {
      bj::object o;
      for (const auto& kv : v.get_object()) o[common::utf8::Sanitize(kv.key())] = Canonical(kv.value());
      return o;
    }
    case bj::kind::string: return bj::string(common::utf8::Sanitize(v.get_string()));
    default: return v;
  }
}

// Whether repairing the keys of some object makes two of them one (keys apart only by invalid
// bytes): what is written then holds a duplicate key, and no comparison says anything.
inline bool RepairMergesKeys(const common::json::Value& v) {
  namespace bj = common::json::bj;
  if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (RepairMergesKeys(e)) return true;
  }
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (const auto& kv : v.get_object()) {
      if (RepairMergesKeys(kv.value())) return true;
      keys.push_back(common::utf8::Sanitize(kv.key()));
    }
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return true;
  }
  return false;
}

// b is a read back of a written out (when repair merges keys of a, anything goes).
inline bool SameJSON(const common::json::Value& a, const common::json::Value& b) {
  if (RepairMergesKeys(a)) return true;
  return Canonical(a) == Canonical(b);
}

}  // namespace korv::fuzz

namespace korv::fuzz {
// A text as it reads back after being written.
inline std::string Written(std::string_view s) { return common::utf8::Sanitize(s); }
}  // namespace korv::fuzz
