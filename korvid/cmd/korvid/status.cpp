/*
 * Turns the status record into JSON and back, renders it as a table for the terminal, and carries
 * the small HTTP client that can fetch it. A GET runs from HttpGet through dial, which resolves
 * localhost and puts IPv4 first, to DialHosts, which returns a connected socket that HttpGet then
 * owns and closes. The reply is read until the server closes the connection and only then split
 * into status, headers and body. IsLoopbackHost stands apart: it judges a host text by its
 * spelling alone and looks nothing up.
 */
#include "korvid/cmd/korvid/status.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "common/utf8.h"

namespace korvid::cmd {

namespace json = common::json;
using common::Error;
using common::Result;

// Every key is written even when its value is empty, so a reader finds the same set of keys in
// each session.
std::string MarshalStatus(const statusResponse& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("version").String(s.version);
  w.Key("uptime").String(s.uptime);
  w.Key("gwConnections").Int(s.gwConnections);
  w.Key("sessions").BeginArray();
  for (const auto& i : s.sessions) {
    w.BeginObject();
    w.Key("id").String(i.id);
    w.Key("name").String(i.name);
    w.Key("sessionId").String(i.sessionId);
    w.Key("provider").String(i.provider);
    w.Key("status").String(i.status);
    w.Key("pid").Int(i.pid);
    w.Key("runtimeState").String(i.runtimeState);
    w.Key("sessionState").String(i.sessionState);
    w.Key("lastUpdated").String(i.lastUpdated);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  std::string out = std::move(w).str();
  out.push_back('\n');
  return out;
}

Result<statusResponse> DecodeStatus(const std::string& body) {
  auto doc = json::Parse(body);
  if (!doc.ok()) return doc.error();
  statusResponse s;
  // A bare null gives a record with default values, and a null entry in the sessions array gives a
  // blank session. Other types that are not objects are errors.
  if (doc->is_null()) return s;
  if (!doc->is_object()) return common::Errorf("json: cannot unmarshal {} into Go value of type main.statusResponse", json::TypeName(*doc));
  json::Decoder d(doc->get_object());
  d.Field("version", s.version).Field("uptime", s.uptime).Field("gwConnections", s.gwConnections);
  d.Custom("sessions", [&](const json::Value& v) -> Error {
    if (!v.is_array()) return common::Errorf("json: cannot unmarshal {} into field sessions of type []main.sessionInfo", json::TypeName(v));
    for (const auto& e : v.get_array()) {
      sessionInfo i;
      if (e.is_null()) {
        s.sessions.push_back(i);
        continue;
      }
      if (!e.is_object()) return common::Errorf("json: cannot unmarshal {} into field sessions of type main.sessionInfo", json::TypeName(e));
      json::Decoder di(e.get_object());
      di.Field("id", i.id).Field("name", i.name).Field("sessionId", i.sessionId).Field("provider", i.provider);
      di.Field("status", i.status).Field("pid", i.pid).Field("runtimeState", i.runtimeState);
      di.Field("sessionState", i.sessionState).Field("lastUpdated", i.lastUpdated);
      // Checked before the session is stored, so an entry with a bad field fails the whole decode
      // instead of being added half filled.
      if (di.error()) return di.error();
      s.sessions.push_back(std::move(i));
    }
    return {};
  });
  if (d.error()) return d.error();
  return s;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Negative durations end here too, since they are below 60s: -5.5s is cut toward zero and gives
  // "-5s".
  if (d < 60s) return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d < 1h) return fmt::format("{}m", duration_cast<minutes>(d).count());
  auto h = duration_cast<hours>(d).count();
  // The minutes left over after whole hours: 90061s is 25 hours and 1501 minutes in all, and 1501
  // % 60 is 1, hence "25h1m".
  auto m = duration_cast<minutes>(d).count() % 60;
  return fmt::format("{}h{}m", h, m);
}

namespace {

// Cut to at most `keep` bytes plus "..." when longer than `limit` bytes; the cut never splits a
// character, so the terminal never shows a broken one.
std::string shorten(const std::string& s, size_t limit, size_t keep) {
  // Callers choose keep as limit - 3, so a cut text with its dots still fits the column: 21 bytes
  // with limit 20 become 17 plus "...".
  if (s.size() <= limit) return s;
  return std::string(common::utf8::TruncateBytes(s, keep)) + "...";
}

std::string pad(const std::string& s, size_t w) { return common::utf8::PadRight(s, w); }

}  // namespace

std::string RenderStatus(const statusResponse& s, std::chrono::system_clock::time_point now) {
  std::string out;
  std::string uptime;
  // The uptime field holds the start time, not a duration; the time since then is worked out
  // against now. A text that does not parse shows as "0s" and the rest is still printed.
  if (auto start = common::ParseRFC3339(s.uptime); start.ok()) {
    // Both times are taken as nanoseconds since the epoch, so the two clocks need not share a tick
    // length.
    uptime = formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()) -
                            start->time_since_epoch());
  } else {
    uptime = formatDuration(std::chrono::nanoseconds(0));
  }
  out += fmt::format("Version:        {}\n", s.version);
  out += fmt::format("Uptime:         {}\n", uptime);
  out += fmt::format("GW Connections: {}\n", s.gwConnections);
  out += "\n";
  if (s.sessions.empty()) {
    out += "No active sessions.\n";
    return out;
  }
  out += pad("ID", 36) + " " + pad("Name", 20) + " " + pad("SessionID", 24) + " " + pad("Provider", 10) + " " +
         pad("Status", 8) + " " + pad("PID", 12) + " " + pad("Last Updated", 20) + "\n";
  out += std::string(132, '-') + "\n";
  for (const auto& i : s.sessions) {
    // A session id of 24 bytes is shown whole; one of 25 is cut to 21 bytes and the dots.
    std::string sid = i.sessionId.empty() ? "N/A" : shorten(i.sessionId, 24, 21);
    std::string last = i.lastUpdated.empty() ? "N/A" : i.lastUpdated;
    out += pad(i.id, 36) + " " + pad(shorten(i.name, 20, 17), 20) + " " + pad(sid, 24) + " " + pad(i.provider, 10) +
           " " + pad(i.status, 8) + " " + pad(std::to_string(i.pid), 12) + " " + pad(last, 20) + "\n";
  }
  return out;
}

// Splits host from port, wants the port to be empty or all digits, then compares the host with the
// known loopback spellings. What cannot be split cleanly is refused.
bool IsLoopbackHost(std::string_view host) {
  // Strip the port: "[::1]:7373", "127.0.0.1:7373", "localhost:7373".
  std::string_view h = host;
  std::string_view port;
  // The brackets let an IPv6 address carry a port: for "[::1]:7373" the closing one is at 4, the
  // rest is ":7373" and the host is "::1". Anything but a colon after the bracket is refused.
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    h = h.substr(1, close - 1);
  } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos && h.find(':') == colon) {
    // Reached only when the text has exactly one colon. A bare "::1" has more, so it is kept whole
    // as an address without a port.
    port = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  // "localhost:x@evil" and the like name no port of ours; whatever reads them may see another host.
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // Host names ignore case and may end in a dot, so "LOCALHOST." has to compare equal to
  // "localhost".
  std::string lower(h);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  if (lower == "localhost" || lower == "::1") return true;
  // The suffix ".localhost" is 10 bytes; asking for more than 10 makes sure a label stands before
  // it. The leading dot keeps "notlocalhost" out.
  if (lower.size() > 10 && lower.compare(lower.size() - 10, 10, ".localhost") == 0) return true;
  // 127.0.0.0/8 as a dotted quad.
  if (lower.rfind("127.", 0) != 0) return false;
  int parts = 0;
  size_t i = 0;
  while (i <= lower.size()) {
    size_t dot = lower.find('.', i);
    if (dot == std::string::npos) dot = lower.size();
    std::string_view p(lower.data() + i, dot - i);
    // At most three digits and nothing else, so atoi below sees a value from 0 to 999 and cannot
    // overflow.
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (std::atoi(std::string(p).c_str()) > 255) return false;
    ++parts;
    i = dot + 1;
  }
  // Short forms such as "127.1" have only two parts and are refused, as are names that merely
  // begin like an address.
  return parts == 4;
}

// On success the caller owns the returned descriptor and must close it. A failed attempt closes
// its own socket before the next address is tried.
Result<int> DialHosts(const std::vector<std::string>& hosts, int port, std::string& addrText) {
  Error first;
  for (const std::string& host : hosts) {
    addrinfo hints{};
    // Both flags forbid lookups, so a host name in the list fails to parse and is skipped without
    // being recorded as a failure.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    std::string portText = std::to_string(port);
    if (::getaddrinfo(host.c_str(), portText.c_str(), &hints, &ai) != 0 || ai == nullptr) continue;
    // IPv6 addresses are bracketed, otherwise the port could not be told from the last group.
    std::string text = ai->ai_family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(ai);
      addrText = text;
      return fd;
    }
    // Saved at once, because close and freeaddrinfo may change errno before the message is built.
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(ai);
    // The first failure tells the most: later addresses are only fallbacks.
    if (!first) {
      // A descriptor of 0 or more means the socket was made and connect failed; below 0 the socket
      // call itself did.
      first = common::Errorf("dial tcp {}: {}: {}", text, fd >= 0 ? "connect" : "socket", common::fs::ErrnoMessage(err));
      addrText = text;
    }
  }
  // The fixed text is for an empty list or one in which no entry was a usable numeric address.
  return first ? first : Error::New("dial tcp: no address for localhost");
}

namespace {

Result<int> dial(int port, std::string& addrText) {
  // getaddrinfo keeps only the low 16 bits of a numeric service, so 70000 would reach 4464.
  if (port < 0 || port > 65535) return common::Errorf("dial tcp: address {}: invalid port", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming the socket type keeps getaddrinfo from listing each address once for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  int rc = ::getaddrinfo("localhost", portText.c_str(), &hints, &res);
  if (rc != 0) return common::Errorf("dial tcp: lookup localhost: {}", gai_strerror(rc));
  std::vector<std::string> hosts;
  // IPv4 first: the daemon listens on 127.0.0.1 only.
  for (int pass = 0; pass < 2; ++pass) {
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      // The first pass takes only IPv4 entries and the second only the others, each in the
      // resolver's order.
      if ((pass == 0) != (ai->ai_family == AF_INET)) continue;
      char host[NI_MAXHOST];
      // Back to numeric text, the only form DialHosts takes.
      if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
        hosts.emplace_back(host);
      }
    }
  }
  ::freeaddrinfo(res);
  return DialHosts(hosts, port, addrText);
}

// Joins the chunks of a chunked body. For "4\r\nabcd\r\n0\r\n\r\n" the size line gives 4, "abcd"
// is copied, its line break is skipped, and the size 0 ends the body.
Result<std::string> dechunk(std::string_view b) {
  std::string out;
  for (;;) {
    size_t eol = b.find("\r\n");
    if (eol == std::string_view::npos) return Error::New("malformed chunked encoding");
    // The size is hexadecimal, and strtoul stops at a semicolon, so chunk extensions are ignored.
    size_t n = std::strtoul(std::string(b.substr(0, eol)).c_str(), nullptr, 16);
    b.remove_prefix(eol + 2);
    if (n == 0) return out;
    if (b.size() < n + 2) return Error::New("unexpected EOF");
    out.append(b.substr(0, n));
    b.remove_prefix(n + 2);
  }
}

}  // namespace

Result<HttpReply> HttpGet(int port, const std::string& path) {
  std::string url = fmt::format("http://localhost:{}{}", port, path);
  std::string addr;
  auto fd = dial(port, addr);
  if (!fd.ok()) return common::Errorf("Get \"{}\": {}", url, fd.error().Message());
  // "Connection: close" matters: the receive loop below ends when the server closes, and a
  // connection kept alive would leave it waiting.
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\nUser-Agent: korvid\r\nConnection: close\r\n\r\n", path, port);
  size_t off = 0;
  while (off < req.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // would end the process. A send may also take only part of the request, hence the offset.
    ssize_t n = ::send(*fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(*fd);
      return common::Errorf("Get \"{}\": write tcp {}: {}", url, addr, common::fs::ErrnoMessage(err));
    }
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return common::Errorf("Get \"{}\": EOF", url);
  std::string_view head(raw.data(), headEnd);
  size_t lineEnd = head.find("\r\n");
  // With no header lines lineEnd is npos, and substr then takes the whole head.
  std::string_view statusLine = head.substr(0, lineEnd);
  HttpReply r;
  size_t sp = statusLine.find(' ');
  if (sp == std::string_view::npos) return common::Errorf("Get \"{}\": malformed HTTP response", url);
  // "HTTP/1.1 200 OK" leaves "200 OK" after the first space; atoi stops at the next one and gives
  // 200.
  r.status = std::string(statusLine.substr(sp + 1));
  r.code = std::atoi(r.status.c_str());
  std::string body = raw.substr(headEnd + 4);
  // Header names ignore case, so the search runs on a lower-cased copy.
  std::string lowerHead(head);
  for (auto& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Chunked is tested first because it overrides a Content-Length when a reply carries both.
  if (lowerHead.find("transfer-encoding: chunked") != std::string::npos) {
    auto d = dechunk(body);
    if (!d.ok()) return common::Errorf("Get \"{}\": {}", url, d.error().Message());
    body = std::move(*d);
  } else if (size_t cl = lowerHead.find("content-length:"); cl != std::string::npos) {
    // 15 is the length of "content-length:"; strtoul skips the blanks that follow it.
    size_t n = std::strtoul(lowerHead.c_str() + cl + 15, nullptr, 10);
    if (body.size() > n) body.resize(n);
  }
  r.body = std::move(body);
  return r;
}

}  // namespace korvid::cmd
