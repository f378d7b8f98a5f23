#pragma once
// Go-style value text where messages quote it: %q of a string, %v of floats, maps and lists.
#include <chrono>
#include <string>
#include <string_view>

#include "common/json.h"

namespace common::gofmt {

// %q: a double-quoted string with Go's escapes (printable Unicode kept).
std::string Quote(std::string_view s);
// %v of a float64: shortest digits, exponent form when the decimal exponent is < -4 or >= 6,
// e.g. 1e+06, 1.234567e+06, 100000.
std::string FormatFloat(double d);
// %v of a decoded JSON value: strings bare, numbers as above, map[k:v ...] with sorted keys,
// [a b c] for lists, <nil> for null.
std::string FormatValue(const json::Value& v);
// %v of a time.Duration: 30s, 1m30s, 1h0m0s, 2.5s, 200ms, 1.5µs, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace common::gofmt
