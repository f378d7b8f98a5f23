/*
 * Turns instants, held as nanoseconds since 1970, into text and back. Both formatters split the
 * instant into whole seconds and a nanosecond rest, then let the C library break the seconds into
 * calendar fields, in UTC or the local zone. Parsing goes the other way without the C library: it
 * checks fixed positions, then builds the seconds from a day count and subtracts the zone offset.
 * No state is kept between calls.
 */
#include "common/timefmt.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace common {

using namespace std::chrono;

SysTime Now() { return time_point_cast<nanoseconds>(system_clock::now()); }
// The cast cuts toward zero, so one nanosecond before 1970 gives 0, not -1.
int64_t UnixMilli(SysTime t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }
int64_t NowUnixMilli() { return UnixMilli(Now()); }
// Widening multiplies by 1,000,000 in 64 bits, so ms has to stay within about 9.2e12 on either
// side of zero.
SysTime FromUnixMilli(int64_t ms) { return SysTime(milliseconds(ms)); }

namespace {

void splitTime(SysTime t, int64_t& secs, int64_t& nanos) {
  int64_t ns = t.time_since_epoch().count();
  secs = ns / 1000000000;
  nanos = ns % 1000000000;
  // Division rounds toward zero, so instants before 1970 leave a negative rest. Borrowing one
  // second keeps nanos in 0..999999999: ns = -1 gives secs 0 and nanos -1, then secs -1 and nanos
  // 999999999.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
}

bool brokenDown(int64_t secs, bool utc, std::tm& tm, long& offset) {
  std::time_t tt = static_cast<std::time_t>(secs);
  if (utc) {
    if (gmtime_r(&tt, &tm) == nullptr) return false;
    offset = 0;
  } else {
    if (localtime_r(&tt, &tm) == nullptr) return false;
    offset = tm.tm_gmtoff;
  }
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(SysTime t, bool utc) {
  int64_t secs, nanos;
  splitTime(t, secs, nanos);
  std::tm tm{};
  long offset = 0;
  brokenDown(secs, utc, tm, offset);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 5000000
    // becomes "005000000", then "005".
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is written once, so the division works on the magnitude: -12600 gives 12600, then 3
    // hours and 30 minutes, "-03:30".
    long a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a % 3600) / 60);
  }
  return out;
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time {:?} as RFC 3339: cannot parse", std::string(s)); };
  auto outOfRange = [&](std::string_view what) {
    return Errorf("parsing time {:?}: {} out of range", std::string(s), what);
  };
  // Reads exactly n ASCII digits, checking the bounds itself; on failure out is left untouched.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test comes before the direct indexing and keeps it in bounds. Twenty characters is
  // the shortest form, "2006-01-02T15:04:05Z".
  if (!digits(0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) || s[16] != ':' ||
      !digits(17, 2, sec)) {
    return bad();
  }
  if (M < 1 || M > 12) return outOfRange("month");
  const year_month_day date{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!date.ok()) return outOfRange("day");
  if (h > 23) return outOfRange("hour");
  if (m > 59) return outOfRange("minute");
  // Second 60 is let through for leap seconds; the sum below carries it, so 23:59:60 equals
  // 00:00:00 of the next day.
  if (sec > 60) return outOfRange("second");
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Weight of the next fraction digit: ".12" adds 100000000 and 20000000. After nine digits it
    // reaches 0, and further digits are consumed but dropped without rounding.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) return bad();
    if (oh > 23 || om > 59) return outOfRange("time zone offset");
    offset = oh * 3600 + om * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const int64_t days = sys_days(date).time_since_epoch().count();
  // Local time is ahead of UTC by the offset, so it is subtracted: 12:00:00+02:00 becomes 10:00:00
  // UTC.
  const int64_t secs = days * 86400 + h * 3600 + m * 60 + sec - offset;
  // Nanoseconds in 64 bits reach from 1677 to 2262; a transcript may name any year.
  const __int128 ns = static_cast<__int128>(secs) * 1000000000 + nanos;
  if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) return outOfRange("year");
  return SysTime(nanoseconds(static_cast<int64_t>(ns)));
}

std::string FormatDateTime(SysTime t, bool utc) {
  int64_t secs, nanos;
  splitTime(t, secs, nanos);
  std::tm tm{};
  long offset = 0;
  brokenDown(secs, utc, tm, offset);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace common
