/*
 * Answers pairing and download requests: tunnel settings, an Android package and its details, a
 * release manifest fetched from another server, and QR codes as PNG. Each handler checks the
 * gateway token before doing its work, apart from the QR handler's reply to OPTIONS. The package
 * handlers search an ordered candidate list in the same way, so given the same list they settle on
 * the same file. Tunnel reads and restarts go through the TunnelState passed in.
 */
#include "korvane/cmd/korvane/pairing_endpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <fmt/format.h>

#include "common/json.h"
#include "common/net/http_client.h"
#include "common/net/serve_file.h"
#include "korvane/cmd/korvane/http_endpoints.h"

namespace korvane::cmd {

namespace json = common::json;
namespace net = common::net;

namespace {

bool admitted(const net::Request& req, const std::string& token) { return checkToken(req, token); }

// RFC 3339 in the local zone, whole seconds.
std::string localRFC3339(time_t t) {
  tm l{};
  ::localtime_r(&t, &l);
  char buf[64];
  ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &l);
  long off = l.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  // Dropping the sign first keeps a minus out of both fields. For -12600, 12600 / 3600 is 3 and
  // 12600 / 60 % 60 is 30, giving -03:30.
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, off / 60 % 60);
}

// The first candidate that exists and is no folder.
std::optional<std::string> findAPK(const std::vector<std::string>& candidates) {
  for (const auto& p : candidates) {
    struct stat st {};
    // A FIFO or device also counts as found here; apkHandler then answers 404 for it without
    // trying the later candidates.
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
  }
  return std::nullopt;
}

}  // namespace

net::Response configTunnelHandler(TunnelState& tunnel, int port, const std::string& token, const net::Request& req) {
  if (!admitted(req, token)) return httpError(401, "unauthorized");
  if (req.method == "GET") {
    auto v = tunnel.Read();
    json::Object o;
    o["tunnelUrl"] = v.url;
    o["tunnelToken"] = v.token;
    return jsonAnswer(o);
  }
  if (req.method == "POST") {
    auto obj = json::ParseObject(req.body);
    if (!obj.ok()) return httpError(400, "bad request");
    std::string url, hubToken;
    json::Decoder d(*obj);
    d.Field("url", url).Field("token", hubToken);
    if (d.error()) return httpError(400, "bad request");
    // `hubToken` comes from the request body and `token` is the gateway's own; both are strings,
    // so the compiler would not notice a swap. With port 8080 the local address is localhost:8080.
    tunnel.restartTunnel(url, hubToken, fmt::format("localhost:{}", port), token);
    json::Object o;
    o["ok"] = true;
    o["url"] = url;
    return jsonAnswer(o);
  }
  return httpError(405, "method not allowed");
}

// The order is the priority, since findAPK stops at the first hit. Entries beside the program
// start with a slash because they are appended to `exeDir` directly.
std::vector<std::string> apkCandidates(const std::string& exeDir) {
  std::vector<std::string> out;
  if (!exeDir.empty()) {
    for (const char* p : {"/../android/korvimo.apk", "/../../out/android/korvimo.apk", "/korvimo.apk", "/../korvimo.apk"}) {
      out.push_back(exeDir + p);
    }
  }
  for (const char* p : {"out/android/korvimo.apk", "./out/android/korvimo.apk", "../out/android/korvimo.apk", "korvimo.apk",
                        "./korvimo.apk", "../korvimo.apk"}) {
    out.emplace_back(p);
  }
  return out;
}

net::Response apkHandler(const std::vector<std::string>& candidates, const std::string& token, const net::Request& req) {
  if (!admitted(req, token)) return httpError(401, "unauthorized");
  auto path = findAPK(candidates);
  if (!path) return httpError(404, "APK not found");
  // The path may have changed since findAPK looked, so the opened descriptor is checked again, and
  // O_NONBLOCK keeps a FIFO from blocking the open.
  common::fs::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return httpError(404, "APK not found");
  net::Response r = net::ServeFile(std::move(fd), st, "application/vnd.android.package-archive", req);
  r.headers.push_back({"Content-Disposition", "attachment; filename=korvimo.apk"});
  return r;
}

net::Response apkVersionHandler(const std::vector<std::string>& candidates, const std::string& token,
                                const net::Request& req) {
  if (!admitted(req, token)) return httpError(401, "unauthorized");
  auto path = findAPK(candidates);
  struct stat st {};
  // The test of `path` must come first, as it guards the dereference after it.
  if (!path || ::stat(path->c_str(), &st) != 0) return httpError(404, "APK not found");
  json::Object o;
  // The modification time in Unix seconds serves as the version, so a package copied over with its
  // old time preserved shows no change in this field.
  o["version"] = static_cast<int64_t>(st.st_mtime);
  o["size"] = static_cast<int64_t>(st.st_size);
  o["modifiedAt"] = localRFC3339(st.st_mtime);
  return jsonAnswer(o);
}

net::Response releaseManifestHandler(const std::string& manifestURL, const std::string& token, const net::Request& req,
                                     std::chrono::milliseconds timeout) {
  if (!admitted(req, token)) return httpError(401, "unauthorized");
  if (manifestURL.empty()) {
    return net::Response{503, "application/json",
                         R"({"error":"self-upgrade disabled","detail":"empty manifest_url; manage via npm: plovix update"})",
                         {}};
  }
  auto res = net::HttpGet(manifestURL, net::GetOptions{timeout});
  if (!res.ok()) return httpError(502, R"({"error":"fetch manifest failed"})");
  // The fetched status and body are handed on as they came, while the content type is set to JSON
  // whatever the other server declared. The 502 above stands for a fetch that failed.
  return net::Response{res->status, "application/json", std::move(res->body), {}};
}

net::Response qrPNGHandler(const qr::ConnectionValues& v, const std::function<std::string()>& localIP,
                           const net::Request& req) {
  auto answer = [&]() -> net::Response {
    // Browsers send a preflight without the Authorization header, so OPTIONS has to be answered
    // before the token check; otherwise cross-origin calls that use the header would be blocked.
    if (req.method == "OPTIONS") return net::Response{200, "", "", {}};
    if (!admitted(req, v.token)) return httpError(401, "unauthorized");
    if (req.method != "GET") return httpError(405, "method not allowed");
    std::string type = req.QueryValue("type");
    std::string payload;
    if (type == "local") {
      // The address is looked up on each local request, so a change of network shows in the next
      // code.
      std::string ip = localIP();
      if (ip.empty()) return httpError(500, "unable to determine local IP");
      payload = qr::localPayload(ip, v.port, v.token);
    } else if (type == "remote") {
      if (v.tunnelURL.empty()) return httpError(404, "tunnel not configured");
      std::string remote = qr::buildRemoteQRURL(v.tunnelURL, v.appURL, v.userID);
      if (remote.empty()) return httpError(500, "unable to build remote URL");
      payload = qr::remotePayload(remote, v.hubToken);
    } else {
      return httpError(400, "invalid type parameter");
    }
    auto code = qr::Encode(payload);
    if (!code.ok()) return httpError(500, "failed to generate QR code");
    auto png = qr::RenderPNG(*code, qr::kPNGSize);
    if (!png.ok()) return httpError(500, "failed to encode QR code");
    return net::Response{200, "image/png", std::move(*png), {}};
  };
  net::Response r = answer();
  // A page of another origin learns nothing from a request without the token.
  if (r.status == 401) return r;
  // Errors such as 400 and 404 get these headers too, so a page of another origin that presents
  // the token can read the reason.
  r.headers.push_back({"Access-Control-Allow-Origin", "*"});
  r.headers.push_back({"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"});
  r.headers.push_back({"Access-Control-Allow-Headers", "Content-Type, Authorization"});
  return r;
}

}  // namespace korvane::cmd
