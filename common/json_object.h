#pragma once
// What a caller does with a whole object it holds, so that a large one (a message's text in a
// request, an event in the store) is neither copied nor grown step by step.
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

}  // namespace common::json
