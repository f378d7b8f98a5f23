/*
 * Renders strings, floats, decoded JSON values and durations as Go's fmt package prints them, for
 * messages that must read the same. FormatValue walks lists and maps by recursion and sends
 * numbers, whole ones included, through FormatFloat, because Go decodes a JSON number into a
 * float64. Durations are built from the right, smallest unit first, with the larger units put in
 * front.
 */
#include "common/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "common/utf8.h"

namespace common::gofmt {

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t cp = utf8::Next(s, i);
    // A bad byte and a real U+FFFD both come back as kReplacement; the real one is exactly the
    // three bytes EF BF BD and is kept.
    bool invalid = cp == utf8::kReplacement && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD");
    if (invalid) {
      auto b = static_cast<unsigned char>(s[start]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
      continue;
    }
    switch (cp) {
      // These continue statements go on with the for loop, past the printing code below.
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (cp == ' ' || utf8::IsPrint(cp)) {
      out.append(s.substr(start, i - start));
    } else if (cp < 0x80) {
      out += "\\x";
      out.push_back(hex[cp >> 4]);
      out.push_back(hex[cp & 0xF]);
    } else if (cp < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(hex[(cp >> sh) & 0xF]);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(hex[(cp >> sh) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // -0.0 equals 0, so only the sign bit tells the two apart.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // Shortest digits in scientific form, then Go's %v choice between plain and exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  // 123456 has exponent 5 and stays plain; 1234567 has exponent 6 and becomes 1.234567e+06.
  if (exp < -4 || exp >= 6) {
    // Go prints at least two exponent digits: 1e+06, 1.5e-07.
    std::string mant = sci.substr(0, e);
    char sign = exp < 0 ? '-' : '+';
    int ax = std::abs(exp);
    std::string ed = std::to_string(ax);
    if (ed.size() < 2) ed = "0" + ed;
    return mant + "e" + sign + ed;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string FormatValue(const json::Value& v) {
  switch (v.kind()) {
    case json::bj::kind::null: return "<nil>";
    case json::bj::kind::bool_: return v.get_bool() ? "true" : "false";
    // As a double, the integer 1000000 prints as 1e+06, the same as in Go.
    case json::bj::kind::int64: return FormatFloat(static_cast<double>(v.get_int64()));
    case json::bj::kind::uint64: return FormatFloat(static_cast<double>(v.get_uint64()));
    case json::bj::kind::double_: return FormatFloat(v.get_double());
    case json::bj::kind::string: return std::string(v.get_string());
    case json::bj::kind::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        out += FormatValue(e);
      }
      return out + "]";
    }
    case json::bj::kind::object: {
      std::vector<const json::bj::key_value_pair*> kvs;
      for (const auto& kv : v.get_object()) kvs.push_back(&kv);
      // Sorts pointers, so the object itself keeps its order.
      std::sort(kvs.begin(), kvs.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      std::string out = "map[";
      bool first = true;
      for (const auto* kv : kvs) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(kv->key());
        out.push_back(':');
        out += FormatValue(kv->value());
      }
      return out + "]";
    }
  }
  return "";
}

namespace {

// The last `prec` decimal digits of v as ".ddd" without trailing zeros (nothing when all are
// zero); v keeps the digits before them.
std::string fraction(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>('0' + v % 10);
    // Trailing zeros are met first and skipped until a digit other than zero turns up: 1500 with
    // prec 3 gives ".5" and leaves v at 1. The loop still runs prec times, as v must lose that
    // many digits.
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  return print ? "." + digits : "";
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  // Subtracting as unsigned also works for the smallest int64, whose negation would overflow.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else {
      int prec = u < 1000000 ? 3 : 6;
      std::string frac = fraction(u, prec);
      out = std::to_string(u) + frac + (prec == 3 ? "\u00b5s" : "ms");
    }
  } else {
    // 90.5 seconds leave ".5" and u = 90, then "30.5s", then "1m30.5s".
    std::string frac = fraction(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      // Minutes are already in place, even when zero, so 3600 seconds give "1h0m0s".
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace common::gofmt
