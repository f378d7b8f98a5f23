/*
 * Calls the pairing handlers as plain functions: a test builds a request value, passes it in with
 * the gateway token and the handler's own inputs, and checks the status, body and headers of the
 * response. The gateway's own server never runs; the manifest test alone needs a live upstream,
 * since its handler fetches over HTTP. The tunnel test sends its requests to one shared
 * TunnelState, so a later request sees what an earlier one left behind. Plain-text error replies
 * go through one helper that fixes their form.
 */
#include "korvane/cmd/korvane/pairing_endpoints.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <thread>

#include "common/fsutil.h"
#include "common/json.h"
#include "common/log_capture.h"
#include "common/loopback_testing.h"
#include "common/raw_http_testing.h"
#include "common/temp_dir_testing.h"
#include "korvane/internal/qr/qr_testing.h"

extern char** environ;

namespace korvane::cmd {
namespace {

namespace net = common::net;
namespace json = common::json;
using namespace std::chrono_literals;

const std::string kToken = "gatewaytoken0123456789abcdef0123";

// For "/qr.png?type=local" the path becomes "/qr.png" and the raw query "type=local". Without a
// '?' find gives npos, so substr takes the whole target as the path and the query is left alone.
net::Request request(std::string method, std::string target, std::string body = "", bool withToken = true) {
  net::Request r;
  r.method = std::move(method);
  // Copied, not moved: the path and the query are still cut from target below.
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.body = std::move(body);
  if (withToken) r.headers.push_back({"Authorization", "Bearer " + kToken});
  return r;
}

// The name must match exactly, case included, and the first match wins. A missing header reads as
// "", so comparing with "" cannot tell a missing header from an empty one.
std::string header(const net::Response& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return "";
}

// Callers pass the message without the newline that ends the body. It is also printed when the
// status is wrong, which tells apart the calls made in a loop.
void expectHttpError(const net::Response& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status) << message;
  EXPECT_EQ(r.body, message + "\n");
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
}

// Every endpoint here asks for the gateway token first.
TEST(PairingEndpoints, TokenRequired) {
  TunnelState tunnel;
  // The fields in order: port, gateway token, tunnel URL, hub token, app URL, user id.
  qr::ConnectionValues v{7374, kToken, "", "", "", ""};
  auto noToken = [](std::string method, std::string target) { return request(method, target, "", false); };
  expectHttpError(configTunnelHandler(tunnel, 1, kToken, noToken("GET", "/config/tunnel")), 401, "unauthorized");
  expectHttpError(apkHandler({}, kToken, noToken("GET", "/apk")), 401, "unauthorized");
  expectHttpError(apkVersionHandler({}, kToken, noToken("GET", "/apk/version")), 401, "unauthorized");
  // With the token an empty manifest URL gives 503, so a 401 here shows that the token is checked
  // before the setting.
  expectHttpError(releaseManifestHandler("", kToken, noToken("GET", "/v1/release/latest")), 401, "unauthorized");
  expectHttpError(qrPNGHandler(v, [] { return "10.0.0.1"; }, noToken("GET", "/qr.png?type=local")), 401, "unauthorized");
  // The token as a query parameter is accepted.
  EXPECT_EQ(configTunnelHandler(tunnel, 1, kToken, noToken("GET", "/config/tunnel?token=" + kToken)).status, 200);
}

// Notes what TunnelState does to its client. The flags are atomic so that the test can read them
// whichever thread sets them.
class RecordingClient : public HubClient {
 public:
  // The server name alone is enough to see that the settings reached the client.
  void SetReality(const RealityConfig& r) override { reality = r.ServerName; }
  void Start() override { started = true; }
  void Stop() override { stopped = true; }
  ClientStatus Status() const override { return {}; }
  std::string reality;
  std::atomic<bool> started{false}, stopped{false};
};

// The steps build on one another: read while empty, start a tunnel, read it back, stop it, then
// send bad requests. They cannot be reordered.
TEST(ConfigTunnel, ReadReplaceAndErrors) {
  std::vector<std::shared_ptr<RecordingClient>> made;
  std::vector<std::string> args;
  // Called when a tunnel starts; each call leaves one line in args, where "gw" stands for the
  // gateway's own token. made and args are declared before tunnel, so they outlive the state that
  // holds references to them.
  TunnelState tunnel([&](const std::string& url, const std::string& tok, const std::string& local, const std::string& localTok) {
    args.push_back(url + " " + tok + " " + local + " " + (localTok == kToken ? "gw" : "?"));
    // The test keeps its own reference, so the client can still be inspected after the state has
    // let go of it.
    made.push_back(std::make_shared<RecordingClient>());
    return made.back();
  });
  // Set before there is a client: the one made later by the POST must still receive it.
  tunnel.SetReality(RealityConfig{"pub", "sid", "sni.example"});
  auto get = configTunnelHandler(tunnel, 4321, kToken, request("GET", "/config/tunnel"));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.contentType, "application/json");
  EXPECT_EQ(get.body, "{\"tunnelToken\":\"\",\"tunnelUrl\":\"\"}\n");

  // Opened before the POST, so that both the start line and the stop line are caught.
  common::LogCapture log;
  // The unknown field "x" does no harm, and the angle brackets in the token are there for the
  // escaping checked below.
  auto post = configTunnelHandler(tunnel, 4321, kToken,
                                  request("POST", "/config/tunnel", R"({"url":"https://hub.example.com","token":"h<1>","x":1})"));
  EXPECT_EQ(post.body, "{\"ok\":true,\"url\":\"https://hub.example.com\"}\n");
  ASSERT_EQ(made.size(), 1u);
  // The client gets the token as sent, and the local address is made from the port argument: 4321
  // gives localhost:4321.
  EXPECT_EQ(args[0], "https://hub.example.com h<1> localhost:4321 gw");
  EXPECT_EQ(made[0]->reality, "sni.example");
  EXPECT_EQ(log.Count("[korvane] tunnel client started: https://hub.example.com -> localhost:4321"), 1u);
  EXPECT_EQ(configTunnelHandler(tunnel, 4321, kToken, request("GET", "/config/tunnel")).body,
            "{\"tunnelToken\":\"h\\u003c1\\u003e\",\"tunnelUrl\":\"https://hub.example.com\"}\n");
  auto view = tunnel.Read();
  EXPECT_TRUE(view.hasClient);

  // An empty URL stops the tunnel; the old client has stopped before the answer.
  auto stop = configTunnelHandler(tunnel, 4321, kToken, request("POST", "/config/tunnel", R"({"url":""})"));
  EXPECT_EQ(stop.body, "{\"ok\":true,\"url\":\"\"}\n");
  EXPECT_TRUE(made[0]->stopped);
  // Still one: stopping must not ask the factory for another client.
  EXPECT_EQ(made.size(), 1u);
  EXPECT_FALSE(tunnel.Read().hasClient);
  EXPECT_EQ(tunnel.Read().url, "");
  EXPECT_EQ(log.Count("[korvane] tunnel client stopped"), 1u);

  // Text that is no JSON, JSON that is no object, a URL of the wrong type and an empty body all
  // get the same 400.
  for (const char* bad : {"not json", "[1]", R"({"url":7})", ""}) {
    expectHttpError(configTunnelHandler(tunnel, 4321, kToken, request("POST", "/config/tunnel", bad)), 400, "bad request");
  }
  expectHttpError(configTunnelHandler(tunnel, 4321, kToken, request("DELETE", "/config/tunnel")), 405, "method not allowed");
}

TEST(ConfigTunnel, WithoutAHubClientTheURLIsKept) {
  // A factory may return null. That is no error: the settings are stored and there is simply no
  // client to start.
  TunnelState tunnel([](auto&&...) { return std::shared_ptr<HubClient>(); });
  (void)configTunnelHandler(tunnel, 1, kToken, request("POST", "/config/tunnel", R"({"url":"https://h","token":"t"})"));
  auto v = tunnel.Read();
  EXPECT_EQ(v.url, "https://h");
  EXPECT_FALSE(v.hasClient);
}

TEST(APK, CandidatesAndServing) {
  // Four places relative to the given folder come first, then six relative to the working
  // directory; the order decides which file is served.
  EXPECT_EQ(apkCandidates("/opt/k/bin"),
            (std::vector<std::string>{"/opt/k/bin/../android/korvimo.apk", "/opt/k/bin/../../out/android/korvimo.apk",
                                      "/opt/k/bin/korvimo.apk", "/opt/k/bin/../korvimo.apk", "out/android/korvimo.apk",
                                      "./out/android/korvimo.apk", "../out/android/korvimo.apk", "korvimo.apk",
                                      "./korvimo.apk", "../korvimo.apk"}));
  // Without a folder its four places drop out: 10 - 4 = 6.
  EXPECT_EQ(apkCandidates("").size(), 6u);

  std::string dir = common::testing::ProcessTempDir().file("apk");
  // These calls return an error value that is true on failure, so ASSERT_FALSE means that the step
  // worked.
  ASSERT_FALSE(common::fs::MkdirAll(dir + "/first.apk", 0700));  // a folder: skipped
  std::string apk = dir + "/second.apk";
  ASSERT_FALSE(common::fs::WriteFileAtomic(apk, "PK-apk-bytes", 0644));
  // A fixed modification time makes the version answers predictable: 1700000000 is
  // 2023-11-14T22:13:20Z.
  utimbuf t{1700000000, 1700000000};
  ::utime(apk.c_str(), &t);
  // The usable file is last, so the handlers have to get past both a missing path and a folder.
  std::vector<std::string> cands = {dir + "/missing.apk", dir + "/first.apk", apk};

  auto r = apkHandler(cands, kToken, request("GET", "/apk"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/vnd.android.package-archive");
  EXPECT_EQ(header(r, "Content-Disposition"), "attachment; filename=korvimo.apk");
  // ASSERT, because the next line dereferences the file. Its length is that of "PK-apk-bytes", 12
  // bytes.
  ASSERT_TRUE(r.file);
  EXPECT_EQ(r.file->length, 12u);

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The time is printed in the process's time zone, which is why TZ is set and tzset called before
  // each request; UTC is written as "Z".
  auto v = apkVersionHandler(cands, kToken, request("GET", "/apk/version"));
  EXPECT_EQ(v.body, "{\"modifiedAt\":\"2023-11-14T22:13:20Z\",\"size\":12,\"version\":1700000000}\n");
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // The same instant at +05:30: 22:13:20 becomes 03:43:20 on the next day. The version stays the
  // plain Unix seconds, whatever the zone.
  v = apkVersionHandler(cands, kToken, request("GET", "/apk/version"));
  EXPECT_EQ(v.body, "{\"modifiedAt\":\"2023-11-15T03:43:20+05:30\",\"size\":12,\"version\":1700000000}\n");
  ::unsetenv("TZ");
  ::tzset();

  std::vector<std::string> none = {dir + "/first.apk", dir + "/missing.apk"};
  expectHttpError(apkHandler(none, kToken, request("GET", "/apk")), 404, "APK not found");
  expectHttpError(apkVersionHandler(none, kToken, request("GET", "/apk/version")), 404, "APK not found");
}

// python3 -m http.server on a loopback port, for the manifest's upstream.
class StaticUpstream {
 public:
  // Returns once the port accepts a connection, so a fetch right afterwards finds the server.
  // After 3000 tries 10 ms apart, about 30 s, it records a failure and returns all the same.
  explicit StaticUpstream(const std::string& dir) : port(common::FreeLoopbackPort()) {
    std::string portText = std::to_string(port);
    std::vector<std::string> args = {"/usr/bin/python3", "-m", "http.server", portText, "--bind", "127.0.0.1", "--directory", dir};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay in place until the spawn; the
    // null pointer ends the list, as exec requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output and errors go to /dev/null, so the server's request log does not mix with the test's
    // output.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 3000; ++i) {
      int fd = common::DialLoopback(static_cast<uint16_t>(port));
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "http.server did not come up";
  }
  ~StaticUpstream() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  int port;
  pid_t pid = -1;
};

TEST(ReleaseManifest, PassThroughAndFailures) {
  expectHttpError(releaseManifestHandler("", kToken, request("GET", "/v1/release/latest", "", false)), 401, "unauthorized");
  // An empty URL switches the endpoint off. This answer is JSON without a newline at the end, so
  // expectHttpError does not fit it.
  auto off = releaseManifestHandler("", kToken, request("GET", "/v1/release/latest"));
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.contentType, "application/json");
  EXPECT_EQ(off.body, R"({"error":"self-upgrade disabled","detail":"empty manifest_url; manage via npm: plovix update"})");

  std::string dir = common::testing::ProcessTempDir().file("manifest");
  ASSERT_FALSE(common::fs::MkdirAll(dir, 0700));
  const std::string manifest = R"({"package":"korv","version":"v1.0.13","components":{}})";
  ASSERT_FALSE(common::fs::WriteFileAtomic(dir + "/manifest.json", manifest, 0644));
  StaticUpstream up(dir);
  auto ok = releaseManifestHandler(fmt::format("http://127.0.0.1:{}/manifest.json", up.port), kToken,
                                   request("GET", "/v1/release/latest"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.contentType, "application/json");
  // The manifest comes through byte for byte, with the upstream's key order.
  EXPECT_EQ(ok.body, manifest);
  auto missing = releaseManifestHandler(fmt::format("http://127.0.0.1:{}/nothing.json", up.port), kToken,
                                        request("GET", "/v1/release/latest"));
  // An upstream that answers with an error keeps its status, but the answer is still labelled JSON
  // and its body names the status.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.contentType, "application/json");
  EXPECT_NE(missing.body.find("404"), std::string::npos) << missing.body;

  // Nothing listening, and an upstream that accepts and never answers.
  int silentPort = 0;
  int silent = common::SilentLoopbackListener(&silentPort);
  for (int port : {common::FreeLoopbackPort(), silentPort}) {
    // A refused connection fails at once, while the silent port is given up after 300 ms; both
    // must end in the same 502.
    auto r = releaseManifestHandler(fmt::format("http://127.0.0.1:{}/m.json", port), kToken,
                                    request("GET", "/v1/release/latest"), 300ms);
    // Here the JSON text travels as text/plain with a newline after it, unlike the 503 above.
    expectHttpError(r, 502, R"({"error":"fetch manifest failed"})");
  }
  ::close(silent);
}

TEST(QRPNG, PayloadsCORSAndErrors) {
  qr::ConnectionValues v{45678, kToken, "https://hub.example.com", "hubtok", "", "user-1"};
  // The address lookup is passed in, so the payload does not depend on the machine's network.
  auto ip = [] { return std::string("192.168.7.9"); };
  auto local = qrPNGHandler(v, ip, request("GET", "/qr.png?type=local"));
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.contentType, "image/png");
  EXPECT_EQ(header(local, "Access-Control-Allow-Origin"), "*");
  // The image is decoded again, so the check is on the payload and not on pixels: address, a bar,
  // then the gateway token.
  EXPECT_EQ(qr::testutil::ScanPNG(local.body), std::vector<std::string>{"ws://192.168.7.9:45678/ws|" + kToken});
  auto remote = qrPNGHandler(v, ip, request("GET", "/qr.png?type=remote"));
  // https turns into wss, the user id goes into the path, and the hub token takes the place of the
  // gateway token.
  EXPECT_EQ(qr::testutil::ScanPNG(remote.body), std::vector<std::string>{"wss://hub.example.com/ws/user-1|hubtok"});

  // The preflight needs no token and carries nothing but the CORS headers.
  auto pre = qrPNGHandler(v, ip, request("OPTIONS", "/qr.png", "", false));
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(header(pre, "Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(header(pre, "Access-Control-Allow-Headers"), "Content-Type, Authorization");

  // A refused request gets no CORS headers either, unlike the preflight.
  auto denied = qrPNGHandler(v, ip, request("GET", "/qr.png?type=local", "", false));
  expectHttpError(denied, 401, "unauthorized");
  EXPECT_EQ(header(denied, "Access-Control-Allow-Origin"), "");
  EXPECT_EQ(header(denied, "Access-Control-Allow-Methods"), "");
  expectHttpError(qrPNGHandler(v, ip, request("POST", "/qr.png?type=local")), 405, "method not allowed");
  // The type has no default, and its case matters.
  expectHttpError(qrPNGHandler(v, ip, request("GET", "/qr.png")), 400, "invalid type parameter");
  expectHttpError(qrPNGHandler(v, ip, request("GET", "/qr.png?type=LOCAL")), 400, "invalid type parameter");
  // An empty address means that none was found.
  expectHttpError(qrPNGHandler(v, [] { return std::string(); }, request("GET", "/qr.png?type=local")), 500,
                  "unable to determine local IP");
  // No tunnel URL is a 404; one that is set but has no scheme, as in the next case, is a 500.
  qr::ConnectionValues noTunnel{1, kToken, "", "", "", ""};
  expectHttpError(qrPNGHandler(noTunnel, ip, request("GET", "/qr.png?type=remote")), 404, "tunnel not configured");
  qr::ConnectionValues hostless{1, kToken, "hub.example.com", "", "", ""};
  expectHttpError(qrPNGHandler(hostless, ip, request("GET", "/qr.png?type=remote")), 500, "unable to build remote URL");
  // A QR code holds at most 2953 bytes in byte mode, so a hub token of 4000 characters cannot fit.
  qr::ConnectionValues huge{1, kToken, "https://h", std::string(4000, 'x'), "", ""};
  expectHttpError(qrPNGHandler(huge, ip, request("GET", "/qr.png?type=remote")), 500, "failed to generate QR code");
}

}  // namespace
}  // namespace korvane::cmd
