/*
 * Answers the gateway's JSON status request and serves a web front-end from a folder, falling back
 * to the index page for paths that match no entry. Gates look at a request first: an empty
 * optional lets it through, a response ends it there. A static path is decoded, normalised, looked
 * up, resolved through its symlinks and then opened, and each step relies on the one before.
 * Nothing here keeps state between requests; status figures are read from the registry, server and
 * tunnel on each call. The folder search depends on candidate order, since the first match wins.
 */
#include "korvane/cmd/korvane/http_endpoints.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/json.h"
#include "common/net/serve_file.h"
#include "common/net/token.h"
#include "korvane/cmd/korvane/cli.h"
#include "korvane/internal/node/registry.h"
#include "korvane/internal/ws/server.h"

namespace korvane::cmd {

namespace json = common::json;
namespace net = common::net;

bool checkToken(const net::Request& req, std::string_view token) { return net::TokenAccepted(req, token); }

// The refusal comes from running `handler` itself on the request, so a handler passed here must
// make the same check with the same token; otherwise its full answer would go out without one.
net::RouteGate tokenGate(std::string token, net::PlainHandler handler) {
  return [token = std::move(token), handler = std::move(handler)](const net::Request& r) -> std::optional<net::Response> {
    if (checkToken(r, token)) return std::nullopt;
    return handler(r);
  };
}

net::Response httpError(int status, std::string_view message) { return net::HttpError(status, message); }

net::Response jsonAnswer(const json::Value& v) {
  net::Response r;
  r.contentType = "application/json";
  r.body = json::Marshal(v) + "\n";
  return r;
}

namespace {

// RFC 3339 in UTC with the fraction it needs; an unset time is the zero time.
std::string rfc3339(const ClientStatus::Time& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction, and
  // borrowing one second makes it positive. For ns = -500000000, secs 0 and frac -500000000 become
  // -1 and 500000000, printed as 1969-12-31T23:59:59.5Z.
  if (frac < 0) frac += 1000000000, --secs;
  tm g{};
  ::gmtime_r(&secs, &g);
  char buf[64];
  ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &g);
  std::string out = buf;
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its place value:
    // 50000000 becomes 050000000 and, once trailing zeros go, .05.
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

json::Object tunnelStatusBody(const ClientStatus& c) {
  json::Object o;
  o["connected"] = c.connected;
  o["connectedAt"] = rfc3339(c.connectedAt);
  o["lastHandshakeDurationMs"] = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(c.lastHandshakeDuration).count());
  o["lastHandshakeAt"] = rfc3339(c.lastHandshakeAt);
  o["lastCommunicationAt"] = rfc3339(c.lastCommunicationAt);
  o["lastDisconnectedAt"] = rfc3339(c.lastDisconnectedAt);
  o["lastError"] = c.lastError;
  return o;
}

}  // namespace

net::Response statusHandler(const StatusSources& s, const net::Request& req) {
  if (!checkToken(req, s.token)) return httpError(401, "unauthorized");
  json::Object counts;
  // Seeding with zero keeps states that no node is in visible in the answer and gives the
  // increment below a number to read.
  for (const char* st : {"disconnected", "connecting", "connected", "deploying", "error"}) counts[st] = 0;
  json::Array nodes;
  // One list feeds the counts, the node array and nodeCount, so the three agree even if the
  // registry changes meanwhile.
  auto all = s.registry->List();
  for (const auto& n : all) {
    std::string st(node::StatusText(n->GetStatus()));
    counts[st] = counts[st].to_number<int64_t>() + 1;
    json::Object o;
    o["id"] = n->ID;
    o["name"] = n->Name();
    o["host"] = n->Host;
    o["location"] = n->DisplayLocation();
    o["status"] = st;
    nodes.push_back(std::move(o));
  }
  // The steady clock ignores wall-clock changes, so setting the system time does not disturb the
  // uptime.
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                 s.server->startTime());
  json::Object body;
  body["version"] = kVersion;
  body["uptimeSeconds"] = static_cast<int64_t>(uptime.count());
  body["port"] = s.port;
  body["clientCount"] = s.server->ClientCount();
  body["nodeCount"] = static_cast<int64_t>(all.size());
  body["statusCounts"] = std::move(counts);
  body["nodes"] = std::move(nodes);
  auto t = s.tunnel ? s.tunnel->Read() : TunnelState::View{};
  body["tunnelUrl"] = t.url;
  // There are three shapes: null without a tunnel URL, a lone connected: false for a URL without a
  // client, and the full record once a client exists.
  if (t.url.empty()) {
    body["tunnelStatus"] = nullptr;
  } else if (!t.hasClient) {
    body["tunnelStatus"] = json::Object{{"connected", false}};
  } else {
    body["tunnelStatus"] = tunnelStatusBody(t.status);
  }
  return jsonAnswer(body);
}

std::string executableDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating NUL, so the string is built from the returned length. A result
  // of 0 or -1 gives "", which candidatePaths takes as having no program folder.
  if (n <= 0) return "";
  return common::fs::Dir(std::string(buf, static_cast<size_t>(n)));
}

std::vector<std::string> candidatePaths(const std::string& exeDir, std::initializer_list<const char*> besideProgram,
                                        std::initializer_list<const char*> relative) {
  std::vector<std::string> out;
  if (!exeDir.empty()) {
    for (const char* p : besideProgram) out.push_back(exeDir + "/" + p);
  }
  for (const char* p : relative) out.push_back(p);
  return out;
}

std::vector<std::string> staticDirCandidates(const std::string& exeDir) {
  return candidatePaths(exeDir, {"static", "../static"}, {"static", "./static", "../static"});
}

std::string findStaticDir(const std::string& exeDir) {
  for (const auto& dir : staticDirCandidates(exeDir)) {
    struct stat st {};
    // stat follows links, so a linked folder qualifies, while lstat accepts index.html even as a
    // link whose target is gone. The lstat call overwrites st, so the folder test has to come
    // before it.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::lstat((dir + "/index.html").c_str(), &st) == 0) {
      return dir;
    }
  }
  return "";
}

namespace {

// Appends without looking for existing entries, so call it once per response.
void noCache(net::Response& r) {
  r.headers.push_back({"Cache-Control", "no-cache, no-store, must-revalidate"});
  r.headers.push_back({"Pragma", "no-cache"});
  r.headers.push_back({"Expires", "0"});
}

// Reads the whole page into memory and ignores range and conditional headers, unlike fileAnswer.
// An empty optional means the read failed and lets the caller go on to its next choice.
std::optional<net::Response> indexPage(const std::string& dir) {
  auto page = common::fs::ReadFile(dir + "/index.html");
  if (!page.ok()) return std::nullopt;
  net::Response r;
  r.contentType = "text/html; charset=utf-8";
  r.body = std::move(*page);
  return r;
}

// Percent-decoding of a request path; nothing when an escape is malformed or yields NUL.
std::optional<std::string> unescapePath(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '%') {
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      // Both digits must lie inside the input: for "%4A" i + 2 is 2, below the size of 3, while
      // "%4" is refused.
      if (i + 2 >= p.size()) return std::nullopt;
      int hi = hex(p[i + 1]), lo = hex(p[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // %4A gives 4 * 16 + 10 = 74, the letter J. The result is not scanned again, so %252e yields
      // the text %2e and not a dot.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A NUL would end the path early in the C calls that receive it later, and they would look at
    // a shorter name than the one checked.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::string contentTypeFor(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".svg", "image/svg+xml"},             {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},               {".wasm", "application/wasm"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},   {".pdf", "application/pdf"},
  };
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a folder name: /srv/v1.2/README has no extension and
  // gets the generic type.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
  std::string ext = path.substr(dot);
  // Lower-casing lets LOGO.PNG match .png. Only the last suffix is looked up, so a.tar.gz counts
  // as .gz.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string urlEscape(std::string_view s) {
  std::string out;
  // The unsigned type keeps bytes above 127 within the range isalnum accepts and makes each come
  // out as two hex digits; a space becomes %20.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

net::Response listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      // A link to a folder gets the slash too, as stat follows it. The slash is added before
      // sorting and takes part in the order, so a-b comes before a/.
      if (::stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) n += "/";
      names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  net::Response r;
  r.contentType = "text/html; charset=utf-8";
  r.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) r.body += fmt::format("<a href=\"{}\">{}</a>\n", urlEscape(n), htmlEscape(n));
  r.body += "</pre>\n";
  return r;
}

// A file answer with modification time, conditional requests and one byte range, sent
// straight from the file.
net::Response fileAnswer(const std::string& path, const net::Request& req) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type is checked on
  // the open descriptor, so the size and times given to ServeFile belong to the file being sent
  // even if the path is replaced meanwhile.
  common::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return httpError(404, "404 page not found");
  return net::ServeFile(std::move(fd), st, contentTypeFor(path), req);
}

// `rel` inside `dir` when its real path lies there (no ".." or symlink out); else nothing.
std::optional<std::string> confined(const std::string& dir, const std::string& rel) {
  // The base is resolved as well, so that a site folder which is itself a link still matches the
  // resolved paths below it.
  std::optional<std::string> base = common::fs::RealPath(dir);
  if (!base) return std::nullopt;
  std::string full = dir + "/" + rel;
  std::optional<std::string> r = common::fs::RealPath(full);
  if (!r) return std::nullopt;
  // Without the added slash, /srv/static-old would pass as lying inside /srv/static. The
  // unresolved path is returned, so a link named app.js keeps that name when the content type is
  // chosen.
  if (*r == *base || r->rfind(*base + "/", 0) == 0) return full;
  return std::nullopt;
}

}  // namespace

std::optional<net::Response> staticGate(const net::Request& req) {
  std::optional<net::Response> r;
  if (req.method != "GET" && req.method != "HEAD") {
    r = httpError(405, "method not allowed");
    r->headers.push_back({"Allow", "GET, HEAD"});
  } else if (req.FindHeader("Transfer-Encoding") || req.HeaderValue("Content-Length").find_first_not_of('0') != std::string::npos) {
    // Reached for any Transfer-Encoding header, or a Content-Length with a character other than 0:
    // "0" passes, "10" does not.
    r = httpError(400, "bad request");
  }
  if (r) noCache(*r);
  return r;
}

net::Response staticHandler(const std::string& dir, const net::Request& req) {
  // The lambda gives all branches one exit, so errors, listings and files alike receive the
  // no-cache headers.
  net::Response r = [&]() -> net::Response {
    if (req.path == "/" || req.path == "/index.html") {
      if (auto page = indexPage(dir)) return *page;
    }
    // Decoding must come before cleaning, so that %2e%2e is seen as ".." and resolved.
    auto decoded = unescapePath(req.path);
    if (!decoded) return httpError(400, "bad request");
    // Rooted whatever was asked, so ".." never climbs above the site.
    std::string cleaned = common::fs::Clean("/" + *decoded);
    std::string rel = cleaned == "/" ? "index.html" : cleaned.substr(1);
    std::string full = dir + "/" + rel;
    struct stat st {};
    // lstat asks whether the name itself exists. A missing name gets the index page, whereas a
    // dangling link does exist and ends in the 404 below.
    if (::lstat(full.c_str(), &st) != 0) {
      if (auto page = indexPage(dir)) return *page;
      return httpError(404, "404 page not found");
    }
    auto inside = confined(dir, rel);
    if (!inside || ::stat(inside->c_str(), &st) != 0) return httpError(404, "404 page not found");
    if (S_ISDIR(st.st_mode)) {
      struct stat ist {};
      std::string index = *inside + "/index.html";
      // The index is confined separately because index.html in an accepted folder may be a link
      // that leads out of `dir`; the folder listing is then sent instead.
      if (confined(dir, rel + "/index.html") && ::stat(index.c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) {
        return fileAnswer(index, req);
      }
      return listing(*inside);
    }
    if (!S_ISREG(st.st_mode)) return httpError(404, "404 page not found");
    return fileAnswer(*inside, req);
  }();
  noCache(r);
  return r;
}

}  // namespace korvane::cmd
