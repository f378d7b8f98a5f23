#pragma once
// A nested record read with its own Decoder, for Decoder::Custom.
#include <string_view>

#include "common/json.h"

namespace common::json {

// A value that is not an object fails `outer` as a field of `typeName`.
template <typename Fn>
auto NestedRecord(Decoder& outer, std::string_view key, std::string_view typeName, Fn&& fields) {
  return [&outer, key, typeName, fields](const Value& v) -> Error {
    if (!v.is_object()) {
      outer.Fail(key, TypeName(v), typeName);
      return outer.error();
    }
    Decoder d(v.get_object());
    fields(d);
    return d.error();
  };
}

}  // namespace common::json
