/*
 * Builds the answer for an already opened file from its stat data and the request's headers.
 * ServeFile settles the date conditions first, then attaches the descriptor as the body, and last
 * narrows that body to a range, so a 304 or 412 carries no file. Dates are compared in whole
 * seconds, the finest step the header forms can express. parseRange needs only the header text and
 * the file size.
 */
#include "common/net/serve_file.h"

#include <time.h>

#include <charconv>

#include <fmt/format.h>

namespace common::net {

Response HttpError(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::string(message) + "\n";
  r.headers.push_back({"X-Content-Type-Options", "nosniff"});
  return r;
}

std::string HttpDate(time_t t) {
  tm g{};
  ::gmtime_r(&t, &g);
  char buf[64];
  ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

std::optional<time_t> ParseHttpDate(const std::string& s) {
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Zeroed afresh for each layout, so a failed try leaves no fields behind for the next one.
    tm g{};
    const char* end = ::strptime(s.c_str(), layout, &g);
    // The layout must use up the whole text. timegm reads the fields as UTC whatever the local
    // zone is.
    if (end != nullptr && *end == '\0') return ::timegm(&g);
  }
  return std::nullopt;
}

namespace {

// Plain digits only: from_chars takes no blank, and no sign for an unsigned type. A number beyond
// 64 bits is an error too, which parseRange turns into an invalid range.
std::optional<uint64_t> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct byteRange {
  uint64_t start = 0, length = 0;
};

enum class rangeResult { whole, one, invalid, noOverlap };

// `count` includes parts that lie past the end of the file, so "bytes=0-1,900-" on 50 bytes counts
// two and gives `whole`, not `one`. `out` is written only for the first part that overlaps.
rangeResult parseRange(std::string_view spec, uint64_t size, byteRange& out) {
  constexpr std::string_view prefix = "bytes=";
  if (spec.substr(0, prefix.size()) != prefix) return rangeResult::invalid;
  spec.remove_prefix(prefix.size());
  int count = 0;
  bool overlap = false;
  // The test on `count` keeps an empty list in the loop, so "bytes=" and "bytes=," reach the
  // invalid return below instead of ending as noOverlap.
  while (!spec.empty() || count == 0) {
    size_t comma = spec.find(',');
    std::string_view part = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (part.empty()) {
      if (comma == std::string_view::npos && count == 0) return rangeResult::invalid;
      continue;
    }
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return rangeResult::invalid;
    std::string_view a = trim(part.substr(0, dash)), b = trim(part.substr(dash + 1));
    byteRange r;
    if (a.empty()) {
      // The last b bytes.
      auto n = parseNumber(b);
      if (!n) return rangeResult::invalid;
      if (*n == 0) {
        ++count;
        continue;
      }
      // A suffix longer than the file means all of it: "-80" of 50 bytes starts at 0. Without the
      // clamp the subtraction would wrap.
      if (*n > size) *n = size;
      r.start = size - *n;
      r.length = size - r.start;
    } else {
      auto from = parseNumber(a);
      if (!from) return rangeResult::invalid;
      if (*from >= size) {
        ++count;
        continue;
      }
      r.start = *from;
      if (b.empty()) {
        r.length = size - r.start;
      } else {
        auto to = parseNumber(b);
        if (!to || *to < *from) return rangeResult::invalid;
        // Both ends are inclusive: "45-1000" of 50 bytes becomes 45 to 49, a length of 5. `from`
        // is below `size` here, so `size` is at least 1 and size - 1 cannot wrap.
        if (*to >= size) *to = size - 1;
        r.length = *to - r.start + 1;
      }
    }
    // Only a suffix range of an empty file gets here with no bytes.
    if (r.length == 0) {
      ++count;
      continue;
    }
    ++count;
    if (!overlap) out = r;
    overlap = true;
    if (count > 1) return rangeResult::whole;
  }
  if (!overlap) return rangeResult::noOverlap;
  return count == 1 ? rangeResult::one : rangeResult::whole;
}

}  // namespace

Response ServeFile(fs::UniqueFd fd, const struct stat& st, std::string contentType, const Request& req) {
  const time_t modified = st.st_mtime;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  Response r;
  r.headers.push_back({"Last-Modified", HttpDate(modified)});
  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  if (auto since = req.FindHeader("If-Unmodified-Since")) {
    auto t = ParseHttpDate(*since);
    if (t && modified > *t) {
      Response failed;
      failed.status = 412;
      failed.contentType.clear();
      return failed;
    }
  }
  if (getOrHead) {
    if (auto since = req.FindHeader("If-Modified-Since")) {
      auto t = ParseHttpDate(*since);
      // An equal time counts as unchanged, because a client sends back the Last-Modified it was
      // given. A date that does not parse is ignored and the file is sent.
      if (t && modified <= *t) {
        r.status = 304;
        r.contentType.clear();
        return r;
      }
    }
  }
  r.contentType = std::move(contentType);
  r.headers.push_back({"Accept-Ranges", "bytes"});
  r.file = std::make_shared<FileBody>();
  r.file->fd = std::move(fd);
  r.file->length = size;

  std::string range = req.HeaderValue("Range");
  if (!range.empty() && getOrHead) {
    // A range asked "if unchanged since" a time that is not exactly ours gets the whole file.
    if (auto ifRange = req.FindHeader("If-Range")) {
      auto t = ParseHttpDate(*ifRange);
      // An entity tag does not parse as a date, so it also clears the range and gets the whole
      // file.
      if (!t || *t != modified) range.clear();
    }
  }
  if (!range.empty() && getOrHead) {
    byteRange br;
    switch (parseRange(range, size, br)) {
      case rangeResult::invalid:
        return HttpError(416, "invalid range");
      case rangeResult::noOverlap: {
        Response bad = HttpError(416, "invalid range: failed to overlap");
        bad.headers.push_back({"Content-Range", fmt::format("bytes */{}", size)});
        return bad;
      }
      case rangeResult::one:
        r.status = 206;
        r.headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, size)});
        r.file->offset = br.start;
        r.file->length = br.length;
        break;
      case rangeResult::whole:
        break;
    }
  }
  return r;
}

}  // namespace common::net
