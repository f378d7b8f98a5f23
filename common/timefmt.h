#pragma once
// Time text: RFC 3339 with nanoseconds (trailing zeros dropped, "Z" for UTC), parsing of it,
// Unix milliseconds, and the "2006-01-02 15:04:05" layout.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

SysTime Now();
int64_t UnixMilli(SysTime t);
int64_t NowUnixMilli();
SysTime FromUnixMilli(int64_t ms);

// RFC 3339 with up to nine fraction digits. utc=true writes UTC with "Z"; otherwise the local
// zone's offset ("Z" when that offset is zero).
std::string FormatRFC3339Nano(SysTime t, bool utc);
// Accepts RFC 3339 with or without a fraction, "Z" or a numeric offset, "T" between date and
// time. Refuses dates that do not exist and instants SysTime cannot hold (before 1677-09-21,
// after 2262-04-11).
Result<SysTime> ParseRFC3339(std::string_view s);
// "YYYY-MM-DD HH:MM:SS" in UTC (utc=true) or local time.
std::string FormatDateTime(SysTime t, bool utc);

}  // namespace common
