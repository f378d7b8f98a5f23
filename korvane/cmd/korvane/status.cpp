/*
 * Turns one HTTP answer of the local gateway into printable text. showStatus calls the replaceable
 * fetchStatus, gives a failed request, a 401 and any other status but 200 an error text each, and
 * otherwise passes the body through decodeStatus and then renderStatus. Times stay strings on the
 * whole way: parseTime checks them while decoding and again while rendering, where its zero flag
 * keeps unset times out of the text. Failures come back as values, and nothing here prints or ends
 * the process.
 */
#include "korvane/cmd/korvane/status.h"

#include <fmt/format.h>

#include "common/json.h"
#include "common/net/http_client.h"

namespace korvane::cmd {

namespace json = common::json;

namespace {

// Fills `t` field by field, so after an error it may be half written; decodeStatus therefore
// decodes into a local and drops it on failure.
common::Error decodeTunnel(const json::Value& v, tunnelStatusBody& t) {
  if (!v.is_object()) return common::Errorf("json: cannot unmarshal {} into tunnelStatus", json::TypeName(v));
  json::Decoder d(v.get_object());
  d.Field("connected", t.connected)
      .Field("connectedAt", t.connectedAt)
      .Field("lastHandshakeDurationMs", t.lastHandshakeDurationMs)
      .Field("lastHandshakeAt", t.lastHandshakeAt)
      .Field("lastCommunicationAt", t.lastCommunicationAt)
      .Field("lastDisconnectedAt", t.lastDisconnectedAt)
      .Field("lastError", t.lastError);
  return d.error();
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last: January and February belong to
  // the year before.
  y -= m <= 2;
  // Floors the division for negative years. For y = -1 plain division would give era 0 and a
  // negative year of era; (-1 - 399) / 400 gives -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: 1 March gives 0, 1 April (153 * 1 + 2) / 5 = 31. Adding
  // -3 to an unsigned month wraps round to the right value.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Moves day 0 from 0000-03-01 to 1970-01-01. For 1970-01-01 itself: era 4, doe 135080, so 584388
  // + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// What rendering needs of a time: the text to print, and whether it is the instant
// 0001-01-01T00:00:00 UTC, which stands for "not set".
struct rfc3339 {
  std::string text;  // seconds precision, the offset as received ("Z" for zero)
  bool zero = false;
};

// Reads fixed positions up to the seconds, then an optional fraction, then a zone that must end
// the string. A lower-case "t" or "z" is accepted and printed in upper case.
common::Result<rfc3339> parseTime(const std::string& s) {
  auto bad = [&] { return common::Errorf("parsing time {:?} as RFC 3339: cannot parse", s); };
  // Reads exactly `n` digits, with no sign or blank allowed. The length check comes first, so a
  // short string fails instead of being read past its end.
  auto num = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // 20 is the shortest form: 19 characters up to the seconds and one for the zone. The length test
  // stands before the first direct index and also makes s[19] valid further down.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  size_t at = 19;
  if (s[at] == '.') {
    ++at;
    // The digits of the fraction are only counted, to refuse a bare "."; the printed time is cut
    // to whole seconds, not rounded.
    size_t digits = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at, ++digits;
    if (digits == 0) return bad();
  }
  int offset = 0;
  std::string zone;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
    zone = "Z";
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    int oh, om;
    if (!num(at + 1, 2, oh) || !num(at + 4, 2, om) || oh > 23 || om > 59) return bad();
    // Seconds east of UTC: "+01:00" gives 3600, "-05:30" gives -19800.
    offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
    zone = offset == 0 ? "Z" : s.substr(at);
  } else {
    return bad();
  }
  rfc3339 t;
  t.text = s.substr(0, 19) + zone;
  t.text[10] = 'T';
  // Subtracting the offset gives UTC, so the zero time is recognised in another zone too:
  // 0001-01-01T01:00:00+01:00 is the same instant as 0001-01-01T00:00:00Z.
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  t.zero = secs == daysFromCivil(1, 1, 1) * 86400;
  return t;
}

// Left-aligned in `width` characters (code points); longer text is kept whole.
std::string padRight(const std::string& s, size_t width) {
  size_t chars = 0;
  // Counts every byte but the UTF-8 continuation bytes (10xxxxxx). A two-byte letter thus takes
  // one column, where size() would pad it one blank short.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

}  // namespace

// Members missing from the body keep the defaults of statusSnapshot. The first error refuses the
// whole body; no partial snapshot is returned.
common::Result<statusSnapshot> decodeStatus(const std::string& body) {
  auto obj = json::ParseObject(body);
  if (!obj.ok()) return obj.error();
  statusSnapshot s;
  json::Decoder d(*obj);
  d.Field("version", s.version)
      .Field("uptimeSeconds", s.uptimeSeconds)
      .Field("port", s.port)
      .Field("clientCount", s.clientCount)
      .Field("nodeCount", s.nodeCount)
      .Custom("statusCounts",
              [&](const json::Value& v) -> common::Error {
                if (!v.is_object()) return common::Error::New("json: cannot unmarshal statusCounts");
                for (const auto& kv : v.get_object()) {
                  auto n = json::GetInt(v.get_object(), kv.key());
                  if (!n) return common::Error::New("json: cannot unmarshal statusCounts value");
                  s.statusCounts[std::string(kv.key())] = *n;
                }
                return {};
              })
      .Custom("nodes",
              [&](const json::Value& v) -> common::Error {
                if (!v.is_array()) return common::Error::New("json: cannot unmarshal nodes");
                for (const auto& e : v.get_array()) {
                  // A null element becomes an empty node and keeps its place in the list, where
                  // any other non-object is an error.
                  if (e.is_null()) {
                    s.nodes.emplace_back();
                    continue;
                  }
                  if (!e.is_object()) return common::Error::New("json: cannot unmarshal node");
                  statusNode n;
                  json::Decoder nd(e.get_object());
                  nd.Field("id", n.id).Field("name", n.name).Field("host", n.host).Field("location", n.location).Field("status", n.status);
                  if (nd.error()) return nd.error();
                  s.nodes.push_back(std::move(n));
                }
                return {};
              })
      .Field("tunnelUrl", s.tunnelUrl)
      .Custom("tunnelStatus", [&](const json::Value& v) -> common::Error {
        tunnelStatusBody t;
        if (common::Error e = decodeTunnel(v, t)) return e;
        s.tunnelStatus = std::move(t);
        return {};
      });
  if (d.error()) return d.error();
  // Times are checked here, as decoding them would.
  if (s.tunnelStatus) {
    // lastHandshakeAt is never printed but is checked as well, so a malformed one still fails the
    // command. An empty string passes as a time that was not sent.
    for (const std::string* t : {&s.tunnelStatus->connectedAt, &s.tunnelStatus->lastHandshakeAt,
                                 &s.tunnelStatus->lastCommunicationAt, &s.tunnelStatus->lastDisconnectedAt}) {
      if (t->empty()) continue;
      if (auto p = parseTime(*t); !p.ok()) return p.error();
    }
  }
  return s;
}

// Hours are the largest unit: 90061 seconds give 25h1m1s. Once a unit is shown the smaller ones
// follow even at zero, as in 1h0m0s.
std::string formatDuration(std::chrono::seconds d) {
  int64_t total = d.count();
  int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

common::Result<std::string> renderStatus(const statusSnapshot& s) {
  std::string out = fmt::format("korvane {} (port {})\n", s.version, s.port);
  out += fmt::format("uptime:   {}\n", formatDuration(std::chrono::seconds(s.uptimeSeconds)));
  out += fmt::format("clients:  {}\n", s.clientCount);
  out += fmt::format("nodes:    {} total", s.nodeCount);
  // The count sent by the gateway decides here, not the size of the node list; the two are printed
  // independently.
  if (s.nodeCount < 1) {
    out += '\n';
  } else {
    std::string items;
    // The list fixes the printed order, which the map would make alphabetical. A status outside it
    // is left out, so one node counted under another name prints "1 total ()".
    for (const char* st : {"connected", "connecting", "disconnected", "error", "deploying"}) {
      auto it = s.statusCounts.find(st);
      if (it == s.statusCounts.end() || it->second == 0) continue;
      if (!items.empty()) items += ", ";
      items += fmt::format("{}={}", st, it->second);
    }
    out += fmt::format(" ({})\n", items);
  }
  // The URL gates the whole block: a tunnel status without a URL prints nothing.
  if (!s.tunnelUrl.empty()) {
    out += fmt::format("tunnel:   {}\n", s.tunnelUrl);
    if (const auto& t = s.tunnelStatus) {
      out += fmt::format("state:    {}\n", t->connected ? "connected" : "disconnected");
      if (t->lastHandshakeDurationMs > 0) out += fmt::format("handshake:{}ms\n", t->lastHandshakeDurationMs);
      // A time left out of the JSON is the zero time, as one written as such.
      for (auto [label, value] : {std::pair{"last comm:", &t->lastCommunicationAt}, std::pair{"connected:", &t->connectedAt},
                                  std::pair{"last disc:", &t->lastDisconnectedAt}}) {
        if (value->empty()) continue;
        // Parsed again because the snapshot holds the text as received, and a caller may pass one
        // that did not come from decodeStatus.
        auto p = parseTime(*value);
        if (!p.ok()) return p.error();
        if (!p->zero) out += fmt::format("{}{}\n", label, p->text);
      }
      if (!t->lastError.empty()) out += fmt::format("last err: {}\n", t->lastError);
    }
  }
  if (!s.nodes.empty()) {
    out += "\nNodes:\n";
    for (const auto& n : s.nodes) {
      // The first 8 characters of the id (bytes are what ids are made of).
      std::string id = n.id.substr(0, 8) + "...";
      // A cut id has 8 characters and "...", 11 in all, so 12 leaves one blank more. A name over
      // 20 characters is printed whole and pushes the later columns right.
      out += fmt::format("  {} {} {} {}\n", padRight(id, 12), padRight(n.name, 20), padRight(n.location, 15), n.status);
    }
  }
  return out;
}

// A variable rather than a function, so that another fetcher can be put in its place. On failure
// only `err` is set and the status stays 0, so callers have to look at `err` first.
FetchStatusFunc fetchStatus = [](const std::string& url, const std::string& token) {
  FetchResult r;
  auto res = common::net::HttpGet(url, common::net::GetOptions{kLocalRequestTimeout, {{"Authorization", "Bearer " + token}}});
  if (!res.ok()) {
    r.err = res.error();
    return r;
  }
  r.status = res->status;
  r.body = std::move(res->body);
  return r;
};

StatusOutput showStatus(int port, const std::string& token) {
  StatusOutput o;
  FetchResult f = fetchStatus(fmt::format("http://localhost:{}/status", port), token);
  // Every transport error ends in this one text, a timeout included; the underlying cause is not
  // passed on.
  if (f.err) {
    o.err = fmt::format("korvane is not running (could not connect to port {})\n", port);
    o.exitCode = 1;
    return o;
  }
  if (f.status == 401) {
    o.err = "unauthorized: token mismatch\n";
    o.exitCode = 1;
    return o;
  }
  if (f.status != 200) {
    o.err = fmt::format("korvane returned status {}\n", f.status);
    o.exitCode = 1;
    return o;
  }
  auto s = decodeStatus(f.body);
  // The explicit Result gives both branches one type, so a decoding and a rendering error share
  // the handling below.
  common::Result<std::string> text = s.ok() ? renderStatus(*s) : common::Result<std::string>(s.error());
  if (!text.ok()) {
    // Goes to `fatal`, not `err`, since the caller logs this one; `out` stays empty.
    o.fatal = fmt::format("decode response: {}", text.error());
    o.exitCode = 1;
    return o;
  }
  o.out = std::move(*text);
  return o;
}

}  // namespace korvane::cmd
