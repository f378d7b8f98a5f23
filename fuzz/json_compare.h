#pragma once
// JSON values compared as they mean, not as they were held: a number is its double whichever
// of Boost.JSON's kinds holds it (the writer prints 1.0 as 1, read back as an integer), and a
// text is its UTF-8 repair (the reader takes invalid bytes, the writer gives U+FFFD for them).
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

inline bool SameJSON(const common::json::Value& a, const common::json::Value& b) {
  return Canonical(a) == Canonical(b);
}

}  // namespace korv::fuzz

namespace korv::fuzz {
// A text as it reads back after being written.
inline std::string Written(std::string_view s) { return common::utf8::Sanitize(s); }
}  // namespace korv::fuzz
