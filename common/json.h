#pragma once
// JSON for the whole code base: Boost.JSON is the DOM and the parser; the writer here produces
// the wire bytes (escaping of < > &, U+FFFD for invalid UTF-8, Go's float forms, key order).
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common::json {

namespace bj = boost::json;
using Value = bj::value;
using Object = bj::object;
using Array = bj::array;

// Parses one JSON document (invalid UTF-8 inside strings is kept; the writer repairs it).
Result<Value> Parse(std::string_view text);
// Parses a document that must be an object.
Result<Object> ParseObject(std::string_view text);

// Whether two keys are equal without regard to ASCII case (the fallback match of record keys).
bool KeyEqualFold(std::string_view a, std::string_view b);

// ---- Reading records: exact key, else case-insensitive; absent or null keeps the field;
// unknown keys ignored; a wrong JSON type fails the whole read.
class Decoder {
 public:
  explicit Decoder(const Object& obj) : obj_(obj) {}

  const Value* Find(std::string_view key) const;

  Decoder& Field(std::string_view key, std::string& out);
  Decoder& Field(std::string_view key, bool& out);
  Decoder& Field(std::string_view key, int& out);
  Decoder& Field(std::string_view key, int64_t& out);
  Decoder& Field(std::string_view key, uint64_t& out);
  Decoder& Field(std::string_view key, double& out);
  Decoder& Field(std::string_view key, std::vector<std::string>& out);
  Decoder& Field(std::string_view key, Object& out);  // any JSON object (a map)
  Decoder& Field(std::string_view key, Value& out);   // any value, kept as it stands
  // A nested record or list: `fn(const Value&)` returns an Error; null/absent skip it.
  template <typename Fn>
  Decoder& Custom(std::string_view key, Fn&& fn) {
    if (err_) return *this;
    const Value* v = Find(key);
    if (v == nullptr || v->is_null()) return *this;
    if (Error e = fn(*v)) err_ = e;
    return *this;
  }
  // Records an error for `key` (for callers that check types themselves).
  void Fail(std::string_view key, std::string_view jsonType, std::string_view goType);

  const Error& error() const { return err_; }

 private:
  const Object& obj_;
  Error err_;
};

// ---- Reading loose maps: a value of another JSON type than asked counts as missing.
const Value* Get(const Object& obj, std::string_view key);
std::string GetString(const Object& obj, std::string_view key);
std::optional<std::string> GetStringOpt(const Object& obj, std::string_view key);
std::optional<bool> GetBool(const Object& obj, std::string_view key);
// Any JSON number as a double (maps hold numbers as floats).
std::optional<double> GetNumber(const Object& obj, std::string_view key);
// An integral number that fits int64 (also a float with no fraction).
std::optional<int64_t> GetInt(const Object& obj, std::string_view key);
const Object* GetObject(const Object& obj, std::string_view key);
const Array* GetArray(const Object& obj, std::string_view key);

// The JSON type name of a value as Go reports it ("string", "number", "object", ...).
std::string_view TypeName(const Value& v);

// ---- Writing.
enum class KeyOrder { Sorted, AsInserted };

std::string Marshal(const Value& v, KeyOrder order = KeyOrder::Sorted);
// Two-space (or given) indentation, no line break at the end.
std::string MarshalIndent(const Value& v, KeyOrder order = KeyOrder::AsInserted, std::string_view indent = "  ");
void AppendValue(std::string& out, const Value& v, KeyOrder order = KeyOrder::Sorted);
void AppendString(std::string& out, std::string_view s);
std::string Quote(std::string_view s);
// The bytes AppendString writes for `s`, quotes included.
size_t QuotedSize(std::string_view s);
// The bytes AppendValue (and Marshal) write for `v`, in either key order.
size_t EncodedSize(const Value& v);
// A float as JSON writes it: shortest round-trip digits, plain from 1e-6 to 1e21, else exponent.
std::string FormatFloat(double d);

// A streaming writer for records whose keys go in a fixed order.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(int64_t i);
  Writer& Uint(uint64_t u);
  Writer& Double(double d);
  Writer& Bool(bool b);
  Writer& Null();
  Writer& Value(const json::Value& v, KeyOrder order = KeyOrder::Sorted);
  // Already-encoded JSON text.
  Writer& Raw(std::string_view json);
  // Room for a text of about this size: a large one grown step by step is copied each time.
  Writer& Reserve(size_t bytes);

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }

 private:
  void sep();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
};

}  // namespace common::json
