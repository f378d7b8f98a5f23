/*
 * Reads and writes JSON on top of Boost.JSON with the habits of Go's encoding/json. Parse turns
 * text into a tree through Builder; Decoder then copies fields out and stops at its first error,
 * while the Get functions report a missing or unfit member by an empty result. The encoders are
 * templates over a sink, so one body of code either writes the text or counts its bytes. Writer
 * emits text piece by piece and relies on its caller to pair Begin with End and to follow a Key
 * with one value.
 */
#include "common/json.h"
#include "common/json_object.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/case_fold.h"
#include "common/utf8.h"

namespace common::json {

namespace {

// The value of the four hex digits at `at`, or -1 when they are cut short or not hex: "00e9" gives
// 233. The length test comes first, so callers may pass a position near or past the end.
int hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Go's decoder reads a UTF-16 surrogate escape that is not half of a pair as U+FFFD, where
// Boost.JSON refuses the whole document. Rewrites each such escape as \ufffd (the same length,
// so nothing else moves); nothing when there is none.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      // Outside strings a backslash has no meaning, so the scan looks for nothing but the opening
      // quote.
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // the escaped character, which may be a quote
      continue;
    }
    int u = hex4(text, i + 2);
    if (u < 0xD800 || u > 0xDFFF) continue;  // not a surrogate (or malformed: the parser says so)
    // A pair takes twelve bytes, two escapes of six, so both must fit before the second is looked
    // at. If the second is no low half, the first alone is replaced and the second gets its own
    // turn.
    if (u <= 0xDBFF && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      int low = hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Eleven here and one from the loop make the twelve bytes of the pair.
        i += 11;  // a whole pair
        continue;
      }
    }
    // The copy is made at the first hit; reading goes on in the original, whose positions stay the
    // same in the copy.
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\ufffd");
    i += 5;
  }
  return out;
}

// The unescaped byte lengths of the document's long strings (keys too), by their place among all
// of its strings: each is built at its final size instead of doubling its way there, a copy of
// all of it at each step. Only strings that reach the builder in parts can grow; their hints
// are all that is looked for. A document that is no JSON gets hints that are merely wrong.
constexpr size_t kPartedStringBytes = BOOST_JSON_STACK_BUFFER_SIZE;

std::vector<std::pair<size_t, size_t>> longStringLengths(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  // A text shorter than the threshold cannot hold a string that reaches it.
  if (text.size() < kPartedStringBytes) return out;
  // Counts keys and values alike, short ones too, because Builder::part numbers its strings in the
  // same way and the two counts must agree.
  size_t ordinal = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    p = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    if (p == nullptr) return out;
    ++p;
    size_t len = 0;
    for (;;) {
      const char* q = p;
      while (q < end && *q != '"' && *q != '\\') ++q;
      len += static_cast<size_t>(q - p);
      p = q;
      if (p >= end) return out;
      if (*p == '"') break;
      // An escape: \uXXXX is one to three bytes of UTF-8, a surrogate pair four, the rest one.
      if (p + 1 < end && p[1] == 'u') {
        const int u = hex4(text, static_cast<size_t>(p - text.data()) + 2);
        if (u >= 0xD800 && u <= 0xDBFF && end - p >= 12 && p[6] == '\\' && p[7] == 'u') {
          // Two escapes of six characters become one four-byte UTF-8 sequence.
          len += 4;
          p += 12;
        } else {
          len += u < 0 ? 1 : u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
          p += 6;
        }
      } else {
        ++len;
        p += 2;
      }
      if (p >= end) return out;
    }
    if (len >= kPartedStringBytes) out.emplace_back(ordinal, len);
    ++ordinal;
    ++p;
  }
}

// The document builder: values on a stack of our own, strings built in place, so that a long
// one moves into the document as it stands (Boost.JSON's value_stack gathers its parts in a
// buffer that doubles, then copies them into the string). Decimals are read again from their
// text with std::from_chars, which rounds correctly where Boost.JSON 1.81 may be off by a unit
// in the last place (the whole document is one buffer, so a number's text is all of it).
class Builder {
 public:
  // Boost.JSON's basic_parser reads these four limits from its handler type, so their names are
  // fixed.
  static constexpr size_t max_object_size = bj::object::max_size();
  static constexpr size_t max_array_size = bj::array::max_size();
  static constexpr size_t max_key_size = bj::string::max_size();
  static constexpr size_t max_string_size = bj::string::max_size();

  explicit Builder(std::vector<std::pair<size_t, size_t>> longStrings) : long_(std::move(longStrings)) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  // Nothing is noted at the start of a container: its end callback is given the number of
  // elements, which are then the topmost ones on the stack.
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(size_t n, bj::error_code&) {
    Object o;
    o.reserve(n);
    // By now nested containers have been folded into one value apiece, so the last n values and
    // keys belong to this object. For {"a":1,"b":[2,3]} the array's end has already turned 2 and 3
    // into one value, leaving two values and two keys.
    const size_t base = vals_.size() - n, kbase = keys_.size() - n;
    // A key given twice keeps its first place and its last value, as Boost.JSON's own builder.
    for (size_t i = 0; i < n; ++i) o.insert_or_assign(keys_[kbase + i], std::move(vals_[base + i]));
    // Drops the emptied slots before the finished object takes their place as a single value of
    // the container around it.
    vals_.resize(base);
    keys_.resize(kbase);
    vals_.emplace_back(std::move(o));
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(size_t n, bj::error_code&) {
    Array a;
    a.reserve(n);
    const size_t base = vals_.size() - n;
    for (size_t i = base; i < vals_.size(); ++i) a.emplace_back(std::move(vals_[i]));
    vals_.resize(base);
    vals_.emplace_back(std::move(a));
    return true;
  }
  bool on_key_part(bj::string_view s, size_t n, bj::error_code&) {
    part(s, n);
    return true;
  }
  bool on_key(bj::string_view s, size_t n, bj::error_code&) {
    // The last piece, or the whole key when it came in one go.
    part(s, n);
    keys_.push_back(std::move(str_));
    // The next string is appended to str_, so it has to start out empty.
    str_ = bj::string();
    return true;
  }
  bool on_string_part(bj::string_view s, size_t n, bj::error_code&) {
    part(s, n);
    return true;
  }
  bool on_string(bj::string_view s, size_t n, bj::error_code&) {
    part(s, n);
    vals_.emplace_back(std::move(str_));
    str_ = bj::string();
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t i, bj::string_view, bj::error_code&) {
    vals_.emplace_back(i);
    return true;
  }
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code&) {
    vals_.emplace_back(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    double exact = 0;
    auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), exact);
    // Out of range (a huge exponent, a tiny one) keeps what Boost.JSON made of it.
    if (err == std::errc() && end == s.data() + s.size()) d = exact;
    vals_.emplace_back(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    vals_.emplace_back(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    vals_.emplace_back(nullptr);
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  // A complete document has been folded down to one value, its root.
  Value release() { return vals_.empty() ? Value() : std::move(vals_.back()); }

 private:
  // The first piece of a string (n, the bytes so far, is its own size) starts the next one.
  void part(bj::string_view s, size_t n) {
    if (n == s.size()) {
      // The hints are in rising order, so one cursor is enough. Reserving affects capacity alone:
      // a wrong hint may cost memory but cannot change the text.
      if (next_ < long_.size() && long_[next_].first == ordinal_) str_.reserve(long_[next_++].second);
      ++ordinal_;
    }
    str_.append(s);
  }

  // Finished values whose container is still open; keys_ does the same for the keys of open
  // objects.
  std::vector<Value> vals_;
  std::vector<bj::string> keys_;
  bj::string str_;
  std::vector<std::pair<size_t, size_t>> long_;
  // next_ is the first hint not yet used, ordinal_ the number of strings begun so far.
  size_t next_ = 0, ordinal_ = 0;
};

Result<Value> parseOnce(std::string_view text) {
  bj::parse_options opt;
  opt.allow_invalid_utf8 = true;
  // Deeper nesting is an error, which also bounds the recursion of the writers below for a parsed
  // document.
  opt.max_depth = 1000;
  bj::basic_parser<Builder> p(opt, longStringLengths(text));
  boost::system::error_code ec;
  // The false says that no more text will follow, so a number at the very end is complete.
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  // The parser stops after the first document, so in "{} x" the x is left over and has to be
  // reported here.
  if (!ec && n < text.size()) ec = bj::error::extra_data;
  if (!ec && !p.done()) ec = bj::error::incomplete;
  if (ec) {
    if (text.empty()) return Error::New("unexpected end of JSON input");
    return Error::New(ec.message());
  }
  return p.handler().release();
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  auto v = parseOnce(text);
  if (v.ok()) return v;
  // Only a failed document pays for the scan.
  if (auto repaired = replaceLoneSurrogates(text)) {
    if (auto again = parseOnce(*repaired); again.ok()) return again;
  }
  // When the repaired text fails too, the caller gets the first error, which is about the text it
  // passed in.
  return v;
}

Result<Object> ParseObject(std::string_view text) {
  auto v = Parse(text);
  if (!v.ok()) return v.error();
  // "[1]" gives "json: cannot unmarshal array into object".
  if (!v->is_object()) return Errorf("json: cannot unmarshal {} into object", TypeName(*v));
  return std::move(v->as_object());
}

std::string_view TypeName(const Value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

bool KeyEqualFold(std::string_view a, std::string_view b) {
  return AsciiEqualFold(a, b);
}

namespace {

// The value must be a number: whatever is not an integer is read as a double.
std::string numberText(const Value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  return FormatFloat(v.get_double());
}

}  // namespace

namespace {

// An exact match wins over one that differs in case; among the latter the first in the object's
// order is taken. With {"Name":1,"name":2}, "name" finds 2 and "NAME" finds 1. The return type
// follows O, so one body serves constant and changeable objects.
template <typename O>
auto findField(O& obj, std::string_view key) -> decltype(&obj.begin()->value()) {
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  for (auto& kv : obj) {
    if (KeyEqualFold(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

}  // namespace

const Value* Decoder::Find(std::string_view key) const { return findField(obj_, key); }

Value* FindField(Object& obj, std::string_view key) { return findField(obj, key); }

void Decoder::Fail(std::string_view key, std::string_view jsonType, std::string_view goType) {
  // The first failure stays, so a chain of Field calls reports the earliest field that did not
  // fit.
  if (!err_) err_ = Errorf("json: cannot unmarshal {} into field {} of type {}", jsonType, key, goType);
}

// The rule for the overloads below too: after an error nothing more is read, and an absent or null
// member leaves `out` as it was, so defaults set beforehand survive. A value of the wrong type
// records an error and also leaves `out` alone.
Decoder& Decoder::Field(std::string_view key, std::string& out) {
  if (err_) return *this;
  const Value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    Fail(key, TypeName(*v), "string");
    return *this;
  }
  out = std::string(v->get_string());
  return *this;
}

Decoder& Decoder::Field(std::string_view key, bool& out) {
  if (err_) return *this;
  const Value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_bool()) {
    Fail(key, TypeName(*v), "bool");
    return *this;
  }
  out = v->get_bool();
  return *this;
}

Decoder& Decoder::Field(std::string_view key, int64_t& out) {
  if (err_) return *this;
  const Value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() || v->is_double()) {
    // A number written with a fraction or an exponent is held as a double, so 1.0 and 1e3 are
    // refused like 1.5.
    if (!err_) err_ = Errorf("json: cannot unmarshal number {} into field {} of type int64", numberText(*v), key);
  } else {
    Fail(key, TypeName(*v), "int64");
  }
  return *this;
}

Decoder& Decoder::Field(std::string_view key, int& out) {
  // Starts from the present value, so an absent or null member comes back through the range check
  // unchanged.
  int64_t wide = out;
  Field(key, wide);
  if (err_) return *this;
  // 3000000000 fits int64 but not a 32-bit int, and is an error instead of being cut.
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    err_ = Errorf("json: cannot unmarshal number {} into field {} of type int", wide, key);
    return *this;
  }
  out = static_cast<int>(wide);
  return *this;
}

Decoder& Decoder::Field(std::string_view key, uint64_t& out) {
  if (err_) return *this;
  const Value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (v->is_uint64()) {
    out = v->get_uint64();
  } else if (v->is_int64() && v->get_int64() >= 0) {
    // Small whole numbers are held as int64, so these must be accepted too; -1 and 1.5 fall
    // through to the error below.
    out = static_cast<uint64_t>(v->get_int64());
  } else if (v->is_number()) {
    err_ = Errorf("json: cannot unmarshal number {} into field {} of type uint64", numberText(*v), key);
  } else {
    Fail(key, TypeName(*v), "uint64");
  }
  return *this;
}

Decoder& Decoder::Field(std::string_view key, double& out) {
  if (err_) return *this;
  const Value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_number()) {
    Fail(key, TypeName(*v), "float64");
    return *this;
  }
  // Integers are converted as well; beyond 2^53 they may be rounded.
  out = v->to_number<double>();
  return *this;
}

Decoder& Decoder::Field(std::string_view key, std::vector<std::string>& out) {
  if (err_) return *this;
  const Value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_array()) {
    Fail(key, TypeName(*v), "[]string");
    return *this;
  }
  // Gathered aside, so a bad element halfway through leaves `out` untouched.
  std::vector<std::string> items;
  for (const auto& e : v->get_array()) {
    if (e.is_null()) {
      // A null element becomes an empty string instead of being dropped: ["a",null] gives two
      // items.
      items.emplace_back();
    } else if (e.is_string()) {
      items.emplace_back(e.get_string());
    } else {
      Fail(key, TypeName(e), "string");
      return *this;
    }
  }
  out = std::move(items);
  return *this;
}

Decoder& Decoder::Field(std::string_view key, Object& out) {
  if (err_) return *this;
  const Value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_object()) {
    Fail(key, TypeName(*v), "map[string]interface {}");
    return *this;
  }
  // Replaces the whole object; members `out` held before are not merged in.
  out = v->get_object();
  return *this;
}

Decoder& Decoder::Field(std::string_view key, Value& out) {
  if (err_) return *this;
  const Value* v = Find(key);
  // Null counts as absent even here, where it could be stored; a caller that must tell them apart
  // can use Get.
  if (v == nullptr || v->is_null()) return *this;
  out = *v;
  return *this;
}

// Matches the key exactly, unlike Decoder, which falls back to ignoring case. The pointer leads
// into `obj`, so it must not be used after the object changes or goes away.
const Value* Get(const Object& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->value();
}

// Missing, of another type and truly empty all give ""; GetStringOpt tells the last from the other
// two.
std::string GetString(const Object& obj, std::string_view key) {
  const Value* v = Get(obj, key);
  return (v != nullptr && v->is_string()) ? std::string(v->get_string()) : std::string();
}

std::optional<std::string> GetStringOpt(const Object& obj, std::string_view key) {
  const Value* v = Get(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<bool> GetBool(const Object& obj, std::string_view key) {
  const Value* v = Get(obj, key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

std::optional<double> GetNumber(const Object& obj, std::string_view key) {
  const Value* v = Get(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

// More lenient than Decoder's int64 field: a double without a fraction passes, so 3.0 gives 3,
// while 3.5 gives nothing.
std::optional<int64_t> GetInt(const Object& obj, std::string_view key) {
  const Value* v = Get(obj, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    if (v->get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v->get_uint64());
  }
  if (v->is_double()) {
    double d = v->get_double();
    // The bound lies just under 2^63, about 9.22e18, so the cast below cannot overflow. NaN fails
    // the first test, since it differs from itself, and infinity the second.
    if (std::trunc(d) != d || std::fabs(d) > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

const Object* GetObject(const Object& obj, std::string_view key) {
  const Value* v = Get(obj, key);
  return (v != nullptr && v->is_object()) ? &v->get_object() : nullptr;
}

const Array* GetArray(const Object& obj, std::string_view key) {
  const Value* v = Get(obj, key);
  return (v != nullptr && v->is_array()) ? &v->get_array() : nullptr;
}

// ---- writing

namespace {

// The shortest round-trip digits written out without an exponent. to_chars(fixed) would print
// the exact binary value from 1e17 up (123456789012345683968 for 1.2345678901234568e20).
std::string plainShortest(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // Splits the number into digits and exponent: 1.2345e+02 becomes "12345" and 2, so three digits
  // stand before the point and the result is 123.45.
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // Skips the "e" and its sign, which is applied on the next line.
  for (char c : sci.substr(e + 2)) exp = exp * 10 + (c - '0');
  if (sci[e + 1] == '-') exp = -exp;
  long point = exp + 1;  // digits before the decimal point
  auto n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    // 1.5e-06 has point = -5, so five zeros go in: 0.0000015.
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    // 1e20 has one digit and point = 21, so twenty zeros follow it.
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

std::string FormatFloat(double d) {
  // JSON has no way to write NaN or infinity.
  if (std::isnan(d) || std::isinf(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  double a = std::fabs(d);
  // Go's encoder draws the same line: plain digits from 1e-6 up to but not including 1e21, an
  // exponent outside that.
  if (a < 1e21 && a >= 1e-6) return plainShortest(d);
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // "e-07" -> "e-7", as Go writes it
  size_t n = s.size();
  // to_chars writes at least two exponent digits. Only negative exponents need the cut, because
  // the positive ones that get here start at 21.
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

namespace {

// ASCII that goes out as it stands: no control character, quote, backslash, <, > or &.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false, so that writeQuoted decodes them and can catch ill-formed
  // UTF-8.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

}  // namespace

namespace {

// Counts what a string would be given.
struct byteCount {
  // Offers the same calls as std::string for what the writers use, and adds the length each would
  // have appended. A writer that needs a new call must get it here as well.
  size_t n = 0;
  void push_back(char) { ++n; }
  void append(const char*, size_t k) { n += k; }
  void append(std::string_view v) { n += v.size(); }
  byteCount& operator+=(std::string_view v) {
    n += v.size();
    return *this;
  }
};

// Writes `s` quoted and escaped into `out`, a string or a counter of what would be written.
template <typename Sink>
void writeQuoted(Sink& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes, most of a text, are copied whole.
    size_t run = i;
    while (run < s.size() && kPlainByte[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t start = i;
    char32_t cp = utf8::Next(s, i);
    // An ill-formed sequence is written as an escape, while a U+FFFD truly present in the text,
    // three bytes long, is copied as it is.
    bool replaced = cp == utf8::kReplacement && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD");
    if (replaced) {
      out += "\\ufffd";
    } else if (cp == 0x2028) {
      // U+2028 and U+2029 are allowed in JSON strings but count as line ends in JavaScript, and Go
      // escapes them too.
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back('"');
}

}  // namespace

void AppendString(std::string& out, std::string_view s) { writeQuoted(out, s); }

// Counts quotes and escapes as well: "a<" takes 2 + 1 + 6 = 9 bytes.
size_t QuotedSize(std::string_view s) {
  byteCount c;
  writeQuoted(c, s);
  return c.n;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

namespace {

// Declared ahead because values and objects call each other.
template <typename Sink>
void appendIndented(Sink& out, const Value& v, KeyOrder order, std::string_view indent, int depth);
template <typename Sink>
void appendObject(Sink& out, const Object& o, KeyOrder order, std::string_view indent, int depth);

template <typename Sink>
void newline(Sink& out, std::string_view indent, int depth) {
  out.push_back('\n');
  for (int i = 0; i < depth; ++i) out.append(indent);
}

// Pointers into `o`, so nothing is copied and the object keeps its own order; they hold while `o`
// is unchanged. Sorting goes by bytes, which puts "B" before "a".
std::vector<const bj::key_value_pair*> orderedMembers(const Object& o, KeyOrder order) {
  std::vector<const bj::key_value_pair*> kvs;
  kvs.reserve(o.size());
  for (const auto& kv : o) kvs.push_back(&kv);
  if (order == KeyOrder::Sorted) {
    std::sort(kvs.begin(), kvs.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  }
  return kvs;
}

// Writes `v` into `out`, a string or a counter of what would be written.
template <typename Sink>
void appendIndented(Sink& out, const Value& v, KeyOrder order, std::string_view indent, int depth) {
  // An empty indent selects the compact form, without line breaks or spaces.
  bool pretty = !indent.empty();
  switch (v.kind()) {
    case bj::kind::null: out += "null"; return;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    // Written from the integer itself and not through a double, so large numbers keep all their
    // digits.
    case bj::kind::int64: out += std::to_string(v.get_int64()); return;
    case bj::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case bj::kind::double_: out += FormatFloat(v.get_double()); return;
    case bj::kind::string: writeQuoted(out, v.get_string()); return;
    case bj::kind::array: {
      const auto& a = v.get_array();
      out.push_back('[');
      // Without this early return an empty array would be spread over two lines in the indented
      // form.
      if (a.empty()) {
        out.push_back(']');
        return;
      }
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, indent, depth + 1);
        appendIndented(out, e, order, indent, depth + 1);
      }
      // The closing bracket goes back to the depth of the line that opened it.
      if (pretty) newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case bj::kind::object: appendObject(out, v.get_object(), order, indent, depth); return;
  }
}

template <typename Sink>
void appendObject(Sink& out, const Object& o, KeyOrder order, std::string_view indent, int depth) {
  const bool pretty = !indent.empty();
  out.push_back('{');
  if (o.empty()) {
    out.push_back('}');
    return;
  }
  bool first = true;
  for (const auto* kv : orderedMembers(o, order)) {
    if (!first) out.push_back(',');
    first = false;
    if (pretty) newline(out, indent, depth + 1);
    writeQuoted(out, kv->key());
    out.push_back(':');
    if (pretty) out.push_back(' ');
    appendIndented(out, kv->value(), order, indent, depth + 1);
  }
  if (pretty) newline(out, indent, depth);
  out.push_back('}');
}

}  // namespace

void AppendValue(std::string& out, const Value& v, KeyOrder order) { appendIndented(out, v, order, {}, 0); }

// The length of the compact form. Key order moves members about but does not change their number
// of bytes, so the result holds for either order.
size_t EncodedSize(const Value& v) {
  byteCount c;
  appendIndented(c, v, KeyOrder::Sorted, {}, 0);
  return c.n;
}

std::string Marshal(const Value& v, KeyOrder order) {
  std::string out;
  AppendValue(out, v, order);
  return out;
}

std::string MarshalObject(const Object& o, KeyOrder order) {
  byteCount size;
  // The first pass measures, the second writes. With the same order and indent both take the same
  // path, so the buffer is allocated once at its final size.
  appendObject(size, o, order, {}, 0);
  std::string out;
  out.reserve(size.n);
  appendObject(out, o, order, {}, 0);
  return out;
}

namespace {

// Writes `o` as if the extra members belonged to it. The extras are not compared with one another,
// so their keys must differ, and their values must not be null pointers.
template <typename Sink>
void appendObjectWith(Sink& out, const Object& o, std::span<const ExtraMember> extra) {
  std::vector<std::pair<std::string_view, const Value*>> members;
  members.reserve(o.size() + extra.size());
  for (const auto& kv : o) members.emplace_back(kv.key(), &kv.value());
  for (const ExtraMember& m : extra) {
    // On an equal key the object's own member wins and the extra one is left out.
    if (!o.contains(m.key)) members.emplace_back(m.key, m.value);
  }
  // Sorted together, so extras land among the object's own keys and not behind them.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    writeQuoted(out, key);
    out.push_back(':');
    appendIndented(out, *value, KeyOrder::Sorted, {}, 1);
  }
  out.push_back('}');
}

}  // namespace

void AppendObjectWith(std::string& out, const Object& o, std::span<const ExtraMember> extra) {
  appendObjectWith(out, o, extra);
}

size_t ObjectWithSize(const Object& o, std::span<const ExtraMember> extra) {
  // Runs the same code as AppendObjectWith, so the count is what that call would append.
  byteCount c;
  appendObjectWith(c, o, extra);
  return c.n;
}

std::string MarshalIndent(const Value& v, KeyOrder order, std::string_view indent) {
  std::string out;
  appendIndented(out, v, order, indent, 0);
  return out;
}

// Called before a key or value is written. Right after a key it writes nothing; otherwise it puts
// a comma before whatever is not first in its container, and outside a container it does nothing.
// For {"a":1,"b":2} the single comma comes from the call made by Key("b").
void Writer::sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  sep();
  out_.push_back('{');
  // Pushed after sep(), which must settle the comma in the outer container first. The other way
  // round, sep() would use up the new level's flag and the first member would get a comma.
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndObject() {
  out_.push_back('}');
  // Needs an open container: popping an empty vector is undefined.
  first_.pop_back();
  return *this;
}
Writer& Writer::BeginArray() {
  sep();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
Writer& Writer::Key(std::string_view k) {
  sep();
  AppendString(out_, k);
  out_.push_back(':');
  // Tells the next sep() that the value belongs to this key and takes no comma.
  afterKey_ = true;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  sep();
  AppendString(out_, s);
  return *this;
}
Writer& Writer::Int(int64_t i) {
  sep();
  out_ += std::to_string(i);
  return *this;
}
Writer& Writer::Uint(uint64_t u) {
  sep();
  out_ += std::to_string(u);
  return *this;
}
Writer& Writer::Double(double d) {
  sep();
  out_ += FormatFloat(d);
  return *this;
}
Writer& Writer::Bool(bool b) {
  sep();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::Null() {
  sep();
  out_ += "null";
  return *this;
}
Writer& Writer::Value(const json::Value& v, KeyOrder order) {
  sep();
  AppendValue(out_, v, order);
  return *this;
}
Writer& Writer::Reserve(size_t bytes) {
  // The total capacity, counted from the start of the text, not room on top of what is already
  // written.
  out_.reserve(bytes);
  return *this;
}
Writer& Writer::Raw(std::string_view json) {
  sep();
  // Copied unchecked and unescaped, so it has to be one complete JSON value; an empty text after a
  // key would leave the key without a value.
  out_.append(json);
  return *this;
}

}  // namespace common::json
