#pragma once
// What a caller does with a whole object it holds, so that a large one (a message's text in a
// request, an event in the store) is neither copied nor grown step by step.
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"

namespace common::json {

// The value a record's field reads, found as Decoder finds it (exact key, else without regard
// to case), for a caller that takes it over.
Value* FindField(Object& obj, std::string_view key);

// An object as Marshal writes it, without making a value of it first; its size is counted
// first, so a large text is allocated once instead of doubling its way there.
std::string MarshalObject(const Object& o, KeyOrder order = KeyOrder::Sorted);

// A member written beside those of a map it is not in.
struct ExtraMember {
  std::string_view key;
  const Value* value;
};
// The map with the extra members put in, as Marshal writes it (keys sorted), without copying
// the map into a new object first; an extra member whose key the map holds is left out, the
// map's own value written in its place.
void AppendObjectWith(std::string& out, const Object& o, std::span<const ExtraMember> extra);
// The bytes AppendObjectWith writes, for a caller that sizes its text once.
size_t ObjectWithSize(const Object& o, std::span<const ExtraMember> extra);

}  // namespace common::json
