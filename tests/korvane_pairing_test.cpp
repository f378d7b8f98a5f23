// korvane's pairing and restart as a user meets them: QR codes on the terminal and as images,
// the tunnel settings, the APK and release manifest downloads, `korvane status`, the in-place
// restart that never refuses a connection, and the upgrade from a release manifest.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <stop_token>

#include "common/net/http.h"
#include "common/net/websocket.h"
#include "common/raw_http_testing.h"
#include "korvane/internal/proxy/daemon_testing.h"
#include "korvane/internal/qr/qr.h"
#include "korvane/internal/qr/qr_testing.h"
#include "tests/korvane_cli_testing.h"
#include "tests/stubs/file_server.h"

extern char** environ;

namespace {

using testutil::gatewaysOfHome;
using testutil::kKorvane;
using testutil::kPhone;
namespace fs = common::fs;
namespace json = common::json;
namespace net = common::net;
using namespace std::chrono_literals;

// Tests start the main gateway into gateway_ and put other processes they must end into extra_. A
// test that ends the gateway itself sets gateway_ to -1 afterwards, because the reaped pid no
// longer names its process and may be given to another one.
class KorvanePairing : public testutil::KorvaneCli {
 protected:
  void TearDown() override {
    // SIGKILL comes first so that the blocking waitpid returns for a child. A restarted gateway is
    // in the list too, but it is not a child of the test, so waitpid fails at once for it and the
    // loop goes on.
    for (pid_t pid : extra_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    KorvaneCli::TearDown();
  }
  // A file that cannot be read counts as empty text, so a poll that runs before the gateway has
  // written its output sees zero matches instead of failing.
  std::string out() { return fs::ReadFile(home_ + "/gateway.out").value_or(""); }
  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" is found twice in
    // "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // Returns at the first true result and does not call the predicate again. The waitpid predicates
  // below need that, since a child can be reaped just once.
  bool waitFor(const std::function<bool()>& pred, std::chrono::seconds bound = 120s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(25ms);
    }
    // One more look after the deadline, so a condition that came true during the last sleep still
    // counts.
    return pred();
  }
  // A port nothing listens on yet; the gateway's configuration names it where `qr` and
  // `status` must dial it.
  int fixedPortConfig(const std::string& extra = "") {
    int port = heldPort();
    // The extra text is placed right after the token, so it must be empty or begin with a comma,
    // as in `, "upgrade": {...}`. The doubled braces are fmt's escapes for single ones.
    writeConfig(fmt::format(R"({{"port": {}, "token": "gw-secret"{}}})", port, extra));
    return port;
  }
  std::vector<pid_t> extra_;
};

TEST_F(KorvanePairing, QRCodesOnTheTerminalAndAsImages) {
  std::string ip = korvane::qr::getLocalIP();
  // The local code carries the machine's own address, so without one there is no expected text to
  // compare with.
  if (ip.empty()) GTEST_SKIP() << "no IPv4 address besides loopback";
  int closed = common::FreeLoopbackPort();
  int port = fixedPortConfig();
  ASSERT_EQ(startGateway({"start", "--qr", "--tunnel-url", fmt::format("http://127.0.0.1:{}", closed), "--tunnel-token",
                          "hub-tok"}),
            port)
      << gatewayLog();
  const std::string local = fmt::format("ws://{}:{}/ws|gw-secret", ip, port);
  // A code's text is the address, a bar and the token. For the tunnel, the http URL with its port
  // becomes a wss address without a port, and /ws/default is added.
  const std::string remote = "wss://127.0.0.1/ws/default|hub-tok";
  // Both codes have a URL line, so waiting for two of them keeps the scan from running when just
  // the local code is out.
  ASSERT_TRUE(waitFor([&] { return count(out(), "\nURL: ") == 2; })) << out();
  EXPECT_EQ(korvane::qr::testutil::ScanPrintedText(out()), (std::vector<std::string>{local, remote}));

  // Fetches one image over HTTP and decodes it, so the comparison is with the text a phone would
  // read and not with image bytes.
  auto png = [&](const std::string& type) {
    Curl c = curl(port, "/qr.png?type=" + type, {"Authorization: Bearer gw-secret"});
    EXPECT_EQ(c.code, 200) << c.body;
    EXPECT_THAT(c.headers, ::testing::HasSubstr("Access-Control-Allow-Origin: *"));
    return korvane::qr::testutil::ScanPNG(c.body);
  };
  EXPECT_EQ(png("local"), std::vector<std::string>{local});
  EXPECT_EQ(png("remote"), std::vector<std::string>{remote});

  // SIGUSR1 prints both again; a burst of them gives no more prints than signals.
  ::kill(gateway_, SIGUSR1);
  // The start printed the local heading once, so the first signal brings the count to 2. Waiting
  // for that keeps this signal from merging with the next two.
  ASSERT_TRUE(waitFor([&] { return count(out(), "[Local] Scan") == 2; })) << out();
  ::kill(gateway_, SIGUSR1);
  ::kill(gateway_, SIGUSR1);
  // Two equal signals sent back to back may merge while the first is pending, so the total may end
  // at 3 or 4. The wait stops at 3, and a fourth print may still follow without breaking the upper
  // bound.
  ASSERT_TRUE(waitFor([&] { return count(out(), "[Local] Scan") >= 3; }));
  EXPECT_LE(count(out(), "[Local] Scan"), 4u);
  // Local and remote codes are printed in pairs, so an odd number would mean that one print was
  // cut short or mixed with another.
  EXPECT_EQ(korvane::qr::testutil::ScanPrintedText(out()).size() % 2, 0u);

  // `korvane qr` takes the hub token and the tunnel URL from the running gateway.
  auto q = run({"qr"});
  EXPECT_EQ(q.output.exitCode, 0) << q.output.err;
  EXPECT_EQ(korvane::qr::testutil::ScanPrintedText(q.output.out), (std::vector<std::string>{local, remote}));
  // With both flags given, the app URL decides the remote address and the tunnel URL does not
  // appear. Its ws scheme stays and its port 9 is dropped, while the local code is unchanged.
  auto flags = run({"qr", "--tunnel-url", "https://other.example.com", "--tunnel-token", "t2", "--app-url", "ws://app.example.com:9"});
  EXPECT_EQ(korvane::qr::testutil::ScanPrintedText(flags.output.out),
            (std::vector<std::string>{local, "ws://app.example.com/ws/default|t2"}));
}

// A first start whose environment names a descriptor that is no listener: the number may be
// one the gateway makes for itself, which must stay its own.
TEST_F(KorvanePairing, AStaleInheritedDescriptorCostsOneLogLine) {
  if (korvane::qr::getLocalIP().empty()) GTEST_SKIP() << "no IPv4 address besides loopback";
  // The low numbers are ones a new process soon gives to its own descriptors, and "junk" is not a
  // number at all. Each pass runs a new gateway on a new port.
  for (std::string value : {"3", "4", "5", "6", "7", "8", "junk"}) {
    SCOPED_TRACE("KORVANE_INHERIT_FD=" + value);
    int port = fixedPortConfig();
    ASSERT_EQ(startGateway({"--qr"}, {"KORVANE_INHERIT_FD=" + value}), port) << gatewayLog();
    // Exactly one line is wanted here and again after the signal below, so neither serving
    // requests nor printing the codes may try the inheritance again.
    EXPECT_EQ(count(gatewayLog(), "failed to inherit listener: "), 1u) << gatewayLog();
    EXPECT_EQ(curl(port, "/status", {"Authorization: Bearer gw-secret"}).code, 200);
    ASSERT_TRUE(waitFor([&] { return count(out(), "[Local] Scan") == 1; })) << out();
    ::kill(gateway_, SIGUSR1);
    // A second print shows that signal handling still works, which it would not if rejecting the
    // stale number had closed a descriptor the gateway uses for it.
    EXPECT_TRUE(waitFor([&] { return count(out(), "[Local] Scan") == 2; })) << out() << gatewayLog();
    EXPECT_EQ(count(gatewayLog(), "failed to inherit listener: "), 1u) << gatewayLog();
    ::kill(gateway_, SIGKILL);
    ::waitpid(gateway_, nullptr, 0);
    // The process was reaped just above, so teardown must not take its old pid for a running
    // gateway.
    gateway_ = -1;
  }
}

TEST_F(KorvanePairing, TunnelSettings) {
  int port = fixedPortConfig();
  // A closed loopback port: the hub client dials it and fails, and nothing leaves the machine.
  int closed = common::FreeLoopbackPort();
  const std::string hub = fmt::format("https://127.0.0.1:{}", closed);
  // The /x path is given on purpose: the settings and the status below report the hub without it.
  ASSERT_EQ(startGateway({"start", "--tunnel-url", hub + "/x", "--tunnel-token", "tok"}), port);
  const std::vector<std::string> auth = {"Authorization: Bearer gw-secret"};
  Curl get = curl(port, "/config/tunnel", auth);
  // The port stays: a hub off 443 could not be reached without it.
  EXPECT_EQ(get.body, fmt::format("{{\"tunnelToken\":\"tok\",\"tunnelUrl\":\"{}\"}}\n", hub));
  auto status = json::ParseObject(curl(port, "/status", auth).body);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(json::GetString(*status, "tunnelUrl"), hub);
  // The whole object is compared as text, so a new field or another key order fails here. A tunnel
  // that never connected reports year-one times, whereas a stopped one is null, as checked further
  // down.
  EXPECT_EQ(json::Marshal(*json::Get(*status, "tunnelStatus")),
            "{\"connected\":false,\"connectedAt\":\"0001-01-01T00:00:00Z\",\"lastCommunicationAt\":\"0001-01-01T00:00:00Z\","
            "\"lastDisconnectedAt\":\"0001-01-01T00:00:00Z\",\"lastError\":\"\",\"lastHandshakeAt\":\"0001-01-01T00:00:00Z\","
            "\"lastHandshakeDurationMs\":0}");

  // curl sends a POST because of --data-binary, and -w adds a newline and the status code after
  // the body. A body of "bad request\n" with status 400 therefore comes back as "bad
  // request\n\n400".
  auto post = [&](const std::string& body) {
    auto r = common::exec::Run({"curl", "-sS", "-w", "\n%{http_code}", "-H", auth[0], "--data-binary", body,
                                fmt::format("http://127.0.0.1:{}/config/tunnel", port)},
                               {.timeout = 60s});
    return r.output.out;
  };
  EXPECT_EQ(post("not json"), "bad request\n\n400");
  // An empty URL turns the tunnel off in the running gateway. The checks after it see that in the
  // status, in the null tunnel state and in the log.
  EXPECT_EQ(post(R"({"url":""})"), "{\"ok\":true,\"url\":\"\"}\n\n200");
  status = json::ParseObject(curl(port, "/status", auth).body);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(json::GetString(*status, "tunnelUrl"), "");
  EXPECT_EQ(json::Marshal(*json::Get(*status, "tunnelStatus")), "null");
  EXPECT_THAT(gatewayLog(), ::testing::HasSubstr("[korvane] tunnel client stopped"));
  // The QR codes keep their start-up values.
  Curl q = curl(port, "/qr.png?type=remote", auth);
  EXPECT_EQ(korvane::qr::testutil::ScanPNG(q.body), std::vector<std::string>{"wss://127.0.0.1/ws/default|tok"});
  // Without the Authorization header the settings, which include the tunnel token, are refused.
  EXPECT_EQ(curl(port, "/config/tunnel").code, 401);
}

TEST_F(KorvanePairing, APKDownloads) {
  int port = fixedPortConfig();
  std::string apk;
  // The bytes repeat every 256 positions, so a range served from the wrong place shows unless it
  // is off by a multiple of 256. Offset 1000 holds 7000 mod 256 = 88, while offset 0 holds 0.
  for (int i = 0; i < 100000; ++i) apk += static_cast<char>(i * 7);
  // The write returns an error value, so false means success. The file is in place before the
  // gateway starts.
  ASSERT_FALSE(fs::WriteFileAtomic(work_ + "/korvimo.apk", apk, 0644));
  ASSERT_EQ(startGateway(), port);
  const std::string auth = "Authorization: Bearer gw-secret";
  Curl all = curl(port, "/apk", {auth});
  EXPECT_EQ(all.code, 200);
  // The comparison is wrapped in EXPECT_TRUE so that a mismatch does not print 100000 binary
  // bytes.
  EXPECT_TRUE(all.body == apk);
  EXPECT_THAT(all.headers, ::testing::HasSubstr("Content-Type: application/vnd.android.package-archive"));
  EXPECT_THAT(all.headers, ::testing::HasSubstr("Content-Disposition: attachment; filename=korvimo.apk"));
  // Both ends of a byte range are included, so 1000-1999 is 1000 bytes.
  Curl part = curl(port, "/apk", {auth, "Range: bytes=1000-1999"});
  EXPECT_EQ(part.code, 206);
  EXPECT_TRUE(part.body == apk.substr(1000, 1000));
  EXPECT_THAT(part.headers, ::testing::HasSubstr("Content-Range: bytes 1000-1999/100000"));
  // A range with no start asks for the last bytes of the file, here the final 10.
  Curl tail = curl(port, "/apk", {auth, "Range: bytes=-10"});
  EXPECT_TRUE(tail.body == apk.substr(apk.size() - 10));
  // The range starts past the end of the 100000 bytes, so there is nothing to serve and the answer
  // is 416.
  EXPECT_EQ(curl(port, "/apk", {auth, "Range: bytes=200000-"}).code, 416);

  size_t lm = all.headers.find("Last-Modified: ");
  ASSERT_NE(lm, std::string::npos);
  // "Last-Modified: " is 15 characters long, so the value starts at lm + 15 and ends before the
  // carriage return. It is sent back unchanged in the next request.
  std::string modified = all.headers.substr(lm + 15, all.headers.find('\r', lm) - lm - 15);
  // The file has not changed since the date the gateway gave, so no body is sent. The 2001 date
  // below is older than the file, so the full answer comes back.
  EXPECT_EQ(curl(port, "/apk", {auth, "If-Modified-Since: " + modified}).code, 304);
  EXPECT_EQ(curl(port, "/apk", {auth, "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"}).code, 200);

  auto version = json::ParseObject(curl(port, "/apk/version", {auth}).body);
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(json::GetInt(*version, "size"), 100000);
  EXPECT_GT(json::GetInt(*version, "version").value_or(0), 1700000000);
  EXPECT_EQ(curl(port, "/apk").code, 401);
}

TEST_F(KorvanePairing, ReleaseManifest) {
  std::string site = home_ + "/site";
  fs::MkdirAll(site, 0700);
  fs::WriteFileAtomic(site + "/manifest.json", R"({"package":"korv","version":"v1.0.13"})", 0644);
  int upstream = common::FreeLoopbackPort();
  std::vector<std::string> args = {"/usr/bin/python3", "-m", "http.server", std::to_string(upstream), "--bind", "127.0.0.1",
                                   "--directory", site};
  // spawn takes the program apart from its arguments, so the first element is passed alone and
  // left out of the list. The server goes into extra_ and teardown ends it.
  extra_.push_back(spawn(args[0], {args.begin() + 1, args.end()}, home_ + "/upstream.log", {}));
  // Python needs a moment before it listens. Connecting until it works keeps the first case from
  // getting a 502 just because the server is not up yet.
  ASSERT_TRUE(waitFor([&] {
    int fd = common::DialLoopback(static_cast<uint16_t>(upstream));
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
  const std::string auth = "Authorization: Bearer gw-secret";
  // An empty body means the text is not compared exactly. That is the 404 case, where the page
  // comes from the Python server and just has to contain "404".
  struct Case {
    std::string manifestURL;
    int code;
    std::string body;
  } cases[] = {
      {fmt::format("http://127.0.0.1:{}/manifest.json", upstream), 200, R"({"package":"korv","version":"v1.0.13"})"},
      {fmt::format("http://127.0.0.1:{}/missing.json", upstream), 404, ""},
      {fmt::format("http://127.0.0.1:{}/m.json", common::FreeLoopbackPort()), 502, "{\"error\":\"fetch manifest failed\"}\n"},
      {"  ", 503, R"({"error":"self-upgrade disabled","detail":"empty manifest_url; manage via npm: plovix update"})"},
  };
  // The manifest address is part of the configuration, so each case writes its own and starts a
  // new gateway. An upstream answer keeps its status, a closed port becomes 502, and an address of
  // blanks alone counts as empty and gives 503.
  for (const auto& c : cases) {
    int port = fixedPortConfig(fmt::format(R"(, "upgrade": {{"manifest_url": "{}"}})", c.manifestURL));
    ASSERT_EQ(startGateway(), port) << c.manifestURL << "\n" << gatewayLog();
    Curl r = curl(port, "/v1/release/latest", {auth});
    EXPECT_EQ(r.code, c.code) << c.manifestURL;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.manifestURL;
    if (c.code == 404) {
      // The upstream error page is passed on, but the gateway labels it as JSON.
      EXPECT_THAT(r.headers, ::testing::HasSubstr("Content-Type: application/json"));
      EXPECT_THAT(r.body, ::testing::HasSubstr("404"));
    }
    ::kill(gateway_, SIGKILL);
    ::waitpid(gateway_, nullptr, 0);
    gateway_ = -1;
  }
}

// A fake gateway's /status, for the layout with nodes and a tunnel.
class CannedStatus {
 public:
  CannedStatus(int port, std::string body) {
    // The handler keeps its own copy of the body, because it runs after the constructor's
    // parameter is gone.
    http.Handle("/status", [body](const net::Request& r) {
      if (r.HeaderValue("Authorization") != "Bearer gw-secret") return net::Response{401, "text/plain", "unauthorized\n", {}};
      return net::Response{200, "application/json", body, {}};
    });
    // Listening happens here, before the thread starts, so the port already takes connections when
    // the constructor returns and a command run right after it is not refused.
    EXPECT_FALSE(http.Listen(fmt::format("127.0.0.1:{}", port)));
    t = std::thread([this] { (void)http.Serve(); });
  }
  ~CannedStatus() {
    // Shutdown has to come before join: it makes Serve return, and without it join would wait
    // forever. Joining here also means the thread has ended before the server it uses is
    // destroyed.
    http.Shutdown();
    t.join();
  }
  net::HttpServer http;
  std::thread t;
};

TEST_F(KorvanePairing, StatusCommand) {
  int port = fixedPortConfig();
  // Nothing listens on the configured port yet, so the command must fail with exit code 1 and name
  // that port.
  auto none = run({"status"});
  EXPECT_EQ(none.output.exitCode, 1);
  EXPECT_EQ(none.output.err, fmt::format("korvane is not running (could not connect to port {})\n", port));
  {
    // The fake server lives in its own block, so the port is free again when the real gateway
    // starts on it below. The reported port 7374 differs from the one dialled, which shows that
    // the output prints what the answer says.
    CannedStatus s(port, R"J({"version":"v1.0.12","uptimeSeconds":65,"port":7374,"clientCount":1,"nodeCount":2,
      "statusCounts":{"connected":1,"error":1},"nodes":[{"id":"abc","name":"local","location":"localhost","status":"connected"},
      {"id":"0123456789","name":"box","location":"box (10.0.0.2)","status":"error"}],"tunnelUrl":"https://hub.example.com",
      "tunnelStatus":{"connected":true,"connectedAt":"2026-12-16T08:00:00.5+01:00","lastHandshakeDurationMs":12,
      "lastCommunicationAt":"0001-01-01T00:00:00Z","lastDisconnectedAt":"0001-01-01T00:00:00Z","lastError":"reset by hub"}})J");
    auto r = run({"status"});
    EXPECT_EQ(r.output.exitCode, 0) << r.output.err;
    // 65 seconds become 1m5s, and the half second of connectedAt is dropped while its offset
    // stays. Node ids are cut to eight characters and get dots, so 0123456789 becomes 01234567...
    // and the short abc becomes abc... as well. The year-one times have no line of their own.
    EXPECT_EQ(r.output.out,
              "korvane v1.0.12 (port 7374)\n"
              "uptime:   1m5s\n"
              "clients:  1\n"
              "nodes:    2 total (connected=1, error=1)\n"
              "tunnel:   https://hub.example.com\n"
              "state:    connected\n"
              "handshake:12ms\n"
              "connected:2026-12-16T08:00:00+01:00\n"
              "last err: reset by hub\n"
              "\n"
              "Nodes:\n"
              "  abc...       local                localhost       connected\n"
              "  01234567...  box                  box (10.0.0.2)  error\n");
  }
  // The real gateway: no nodes, a tunnel that never connected; then another token.
  int closed = common::FreeLoopbackPort();
  ASSERT_EQ(startGateway({"start", "--tunnel-url", fmt::format("https://127.0.0.1:{}", closed)}), port);
  auto real = run({"status"});
  EXPECT_EQ(real.output.exitCode, 0) << real.output.err;
  // The pattern must match the whole output, so it also proves that no handshake, connection or
  // node lines follow when there is nothing to show. Ports and the address are exact, and just the
  // uptime may vary.
  EXPECT_THAT(real.output.out, ::testing::MatchesRegex(fmt::format(
                                   "korvane v1\\.0\\.12 \\(port {}\\)\nuptime:   [0-9]+s\nclients:  0\nnodes:    0 total\n"
                                   "tunnel:   https://127\\.0\\.0\\.1:{}\nstate:    disconnected\n",
                                   port, closed)));
  // The file changes while the gateway runs. The command reads the new token, the gateway still
  // expects the old one, and the user must get a message about the token and not "not running".
  writeConfig(fmt::format(R"({{"port": {}, "token": "rotated"}})", port));
  auto wrong = run({"status"});
  EXPECT_EQ(wrong.output.exitCode, 1);
  EXPECT_EQ(wrong.output.err, "unauthorized: token mismatch\n");
  EXPECT_EQ(wrong.output.out, "");
}

TEST_F(KorvanePairing, StatusGivesUpOnAPortThatNeverAnswers) {
  int lPort = 0;
  // The listener stays open until both commands have run, so each of them has to stop waiting by
  // itself.
  int l = common::SilentLoopbackListener(&lPort);
  writeConfig(fmt::format(R"({{"port": {}, "token": "gw-secret"}})", lPort));
  auto r = run({"status"});
  EXPECT_EQ(r.output.exitCode, 1);
  EXPECT_THAT(r.output.err, ::testing::HasSubstr("is not running"));
  auto q = run({"qr"});
  EXPECT_EQ(q.output.exitCode, 0) << "qr goes on without the running gateway's settings";
  ::close(l);
}

// The inodes of a process's sockets and pipes.
std::map<int, std::string> fdTargets(pid_t pid) {
  std::map<int, std::string> out;
  std::string dir = fmt::format("/proc/{}/fd", pid);
  // A process that is gone has no such directory, and the result is then an empty map. Other
  // links, such as plain files, are in the map too, so callers filter by the socket: and pipe:
  // prefixes.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char buf[256];
      // readlink does not end the text with a zero byte, so its return value gives the length.
      ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
      if (n > 0) out[std::atoi(e->d_name)] = std::string(buf, static_cast<size_t>(n));
    }
    ::closedir(d);
  }
  return out;
}

TEST_F(KorvanePairing, InPlaceRestartRefusesNoConnection) {
  int port = fixedPortConfig();
  ASSERT_EQ(startGateway({"start", "--qr"}), port);
  // Either the code or the message that no address was found is printed once, so the test also
  // works on a machine with loopback alone.
  ASSERT_TRUE(waitFor([&] { return count(out(), "[Local] Scan") + count(out(), "Unable to determine") == 1; }));
  const pid_t old = gateway_;
  // Taken after the start-up output, so the descriptors the old process opened while starting are
  // in the list.
  auto before = fdTargets(old);

  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, served{0};
  // Connects about every 50 ms during the whole hand-over. A single moment with no open listener
  // on the port can then show up as a refused connection, which is checked at the end.
  std::thread prober([&] {
    while (!stop) {
      int fd = common::DialLoopback(static_cast<uint16_t>(port));
      if (fd < 0) {
        ++refused;
      } else {
        ++served;
        ::close(fd);
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  std::string answer = phone(fmt::format("ws://127.0.0.1:{}/ws", port), "gw-secret",
                             {R"({"jsonrpc":"2.0","id":1,"method":"gateway.restart"})"});
  EXPECT_EQ(answer, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true,\"message\":\"restarting gateway\"}}\n");
  int status = -1;
  // The old gateway is a child of the test, so it can be reaped here and its exit status read. It
  // must leave by itself with 0.
  ASSERT_TRUE(waitFor([&] { return ::waitpid(old, &status, WNOHANG) == old; })) << gatewayLog();
  gateway_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(gatewayLog(), ::testing::HasSubstr("korvane listener closed, exiting old process"));
  std::vector<pid_t> successors;
  ASSERT_TRUE(waitFor([&] {
    successors = gatewaysOfHome(home_, old);
    return successors.size() == 1;
  })) << successors.size() << "\n" << gatewayLog();
  // The successor is not the fixture's own child, so it goes into extra_ for teardown to kill.
  extra_.push_back(successors[0]);
  // Both processes write to the same log, so the second line is the successor's.
  ASSERT_TRUE(waitFor([&] { return count(gatewayLog(), "korvane listening on :") == 2; })) << gatewayLog();
  // Let the prober see the successor serve a while.
  int seen = served;
  // At least six more connections are needed, which at 50 ms apart is about 0.3 seconds of probing
  // after the successor reported that it listens.
  ASSERT_TRUE(waitFor([&] { return served > seen + 5; }));
  stop = true;
  // Joined before the counter is read, so no late probe can change it after the check.
  prober.join();
  EXPECT_EQ(refused, 0);
  EXPECT_THAT(gatewayLog(), ::testing::HasSubstr(fmt::format("korvane listening on :{}", port)));
  EXPECT_EQ(count(out(), "[Local] Scan") + count(out(), "Unable to determine"), 2u) << "--qr is given again";

  // The successor holds the old listener as descriptor 3 and nothing else of the old process.
  auto after = fdTargets(successors[0]);
  ASSERT_TRUE(after.count(3));
  EXPECT_THAT(after[3], ::testing::StartsWith("socket:["));
  // Descriptors 0 to 2 are left out, because the standard streams may well be shared by both
  // processes. A link such as socket:[123] names the kernel object by inode, so equal text means
  // the same object in both.
  std::set<std::string> oldObjects;
  for (const auto& [fd, target] : before) {
    if (fd > 2 && (target.rfind("socket:", 0) == 0 || target.rfind("pipe:", 0) == 0)) oldObjects.insert(target);
  }
  EXPECT_TRUE(oldObjects.count(after[3])) << after[3];
  for (const auto& [fd, target] : after) {
    if (fd != 3) EXPECT_FALSE(oldObjects.count(target)) << "descriptor " << fd << " came from the old process: " << target;
  }
  auto env = fs::ReadFile(fmt::format("/proc/{}/environ", successors[0]));
  ASSERT_TRUE(env.ok());
  // Entries in environ end with a zero byte. Including it in the search keeps a value such as 31
  // from passing for 3.
  EXPECT_NE(env->find(std::string("KORVANE_INHERIT_FD=3") + '\0'), std::string::npos);
  EXPECT_EQ(curl(port, "/status?token=gw-secret").code, 200);
}

// Gone, or a zombie nobody has reaped yet (a successor is not our child).
bool ended(pid_t pid) {
  auto stat = fs::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat.ok()) return true;
  // The command name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the last one is searched for. The state letter is two characters on: in "42 (a b) Z 1" the
  // parenthesis is at 7 and Z at 9.
  size_t paren = stat->rfind(')');
  return paren == std::string::npos || stat->substr(paren + 2, 1) == "Z";
}

// A phone that sends a request every 2 ms, at most kWindow of them unanswered: what a connection
// that closed left unanswered (or what was answered with an error) goes again on the next one.
class PacedPhone {
 public:
  // The limit keeps several requests under way at once without letting a slow connection pile up
  // an endless backlog.
  static constexpr size_t kWindow = 8;
  PacedPhone(int port, int index) : url_(fmt::format("ws://127.0.0.1:{}/ws", port)), index_(index) {
    // Started in the constructor's body, when the members that run uses have all been initialised.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~PacedPhone() { Stop(); }
  void Stop() {
    // After the first join the thread is no longer joinable, so a test can call Stop and the
    // destructor can call it again without harm.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }
  // From now on only what is still unanswered goes again.
  void StopNewRequests() {
    std::lock_guard lock(mu_);
    fresh_ = false;
    cv_.notify_all();
  }
  size_t Done() {
    std::lock_guard lock(mu_);
    return done_.size();
  }
  bool Settled() {
    std::lock_guard lock(mu_);
    // A tag moves between the waiting queue, the outstanding map and the done set while mu_ is
    // held. This check therefore cannot fall into a gap where a request is in none of them.
    return !fresh_ && outstanding_.empty() && again_.empty();
  }
  std::set<std::string> done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  int tags() {
    std::lock_guard lock(mu_);
    // The number of different messages made so far. A repeated send reuses its tag and does not
    // raise it, so the test can compare it with the number of distinct answers.
    return nextTag_;
  }
  std::vector<std::string> ends() {
    std::lock_guard lock(mu_);
    return ends_;
  }

 private:
  // Each turn of the outer loop is one connection: a reader thread matches answers while this
  // thread sends, and when the connection ends the unanswered tags are queued for the next turn.
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto dialed = net::DialWebSocket(url_, {{"Authorization", "Bearer gw-secret"}}, {}, 10s, stop);
      if (!dialed.ok()) {
        // Accepted by the old process as it went: not a connection that was served.
        std::this_thread::sleep_for(20ms);
        continue;
      }
      std::shared_ptr<net::WsConn> conn = *dialed;
      // Local to this connection and guarded by mu_. The reader refers to it, so it has to be
      // joined before this turn of the loop ends.
      bool closed = false;
      std::thread reader([&] {
        for (;;) {
          // Read blocks, so it runs before the lock is taken and the sender can go on meanwhile.
          auto m = conn->Read();
          std::lock_guard lock(mu_);
          if (!m.ok()) {
            // The text of the read error is how the connection ended, close code included, and the
            // test checks it later. Waking the sender makes it leave its wait and dial again.
            ends_.push_back(m.error().Message());
            closed = true;
            cv_.notify_all();
            return;
          }
          auto r = json::ParseObject(*m);
          std::optional<int64_t> id = r.ok() ? json::GetInt(*r, "id") : std::nullopt;
          auto it = id ? outstanding_.find(*id) : outstanding_.end();
          if (it == outstanding_.end()) continue;  // an event
          const json::Object* res = json::GetObject(*r, "result");
          // Just an answer that repeats the tag counts as done. An error has no such result, so
          // its tag is queued again and later goes out under a new id.
          if (res != nullptr && json::GetString(*res, "message") == it->second) {
            done_.insert(it->second);
          } else {
            again_.push_back(it->second);  // before the new process reached its node
          }
          // Erased last, because the lines above still read the tag through the iterator. It also
          // makes room in the window, hence the wake-up that follows.
          outstanding_.erase(it);
          cv_.notify_all();
        }
      });
      for (;;) {
        std::unique_lock lock(mu_);
        // Sending needs room in the window and something to send, either a queued tag or leave to
        // make a new one. With 8 requests open the thread sleeps until an answer removes one; a
        // closed connection or a stop request ends the wait as well.
        cv_.wait(lock, stop, [&] { return closed || (outstanding_.size() < kWindow && (fresh_ || !again_.empty())); });
        if (closed || stop.stop_requested()) break;
        std::string tag;
        // Queued tags go before new ones, so a request cut off by a restart is not held back by
        // fresh traffic.
        if (!again_.empty()) {
          tag = again_.front();
          again_.pop_front();
        } else {
          tag = fmt::format("phone{}-{}", index_, nextTag_++);
        }
        // Ids go on across connections and are not reused, so a tag sent again has a new id while
        // its text stays the same.
        int64_t id = ++nextId_;
        // Recorded before the message is sent, so the reader finds the entry however fast the
        // answer comes. The result of Send is ignored: a request that did not get out stays here
        // and is queued again once the connection closes.
        outstanding_[id] = tag;
        // Released before sending and sleeping, because the reader needs the same mutex to handle
        // answers.
        lock.unlock();
        (void)conn->Send(std::make_shared<const std::string>(fmt::format(
            R"({{"jsonrpc":"2.0","id":{},"method":"conversation.send","params":{{"nodeId":"n1","agentId":"a1","message":"{}"}}}})",
            id, tag)));
        std::this_thread::sleep_for(2ms);
      }
      // Leaving the inner loop has released the lock, which the reader needs to record the end.
      // Closing makes its blocked Read fail, so the join returns, including when the phone was
      // told to stop.
      conn->Close();
      reader.join();
      std::lock_guard lock(mu_);
      // Done after the join, so no answer can still arrive for these tags. The map is ordered by
      // id, so they are queued in the order they were sent.
      for (const auto& [id, tag] : outstanding_) again_.push_back(tag);
      outstanding_.clear();
    }
  }

  const std::string url_;
  const int index_;
  std::mutex mu_;
  // The _any kind is needed because the wait takes a stop token, which std::condition_variable
  // does not support.
  std::condition_variable_any cv_;
  std::map<int64_t, std::string> outstanding_;  // on the current connection
  std::deque<std::string> again_;
  std::set<std::string> done_;
  // One entry for each connection that was opened, in order, with the error its last read gave.
  std::vector<std::string> ends_;
  bool fresh_ = true;
  int64_t nextId_ = 0;
  int nextTag_ = 0;
  // Declared last, so it is destroyed before the mutex, the condition variable and the containers
  // its thread uses.
  std::jthread thread_;
};

// Phones keep sending across several restarts: each request the old process read (it reached
// the node) is answered before that process closes the connection, with 1012, and what it did
// not read reaches the node once, from the phone sending it again to the new process.
TEST_F(KorvanePairing, RestartsAnswerEveryRequestTheOldProcessRead) {
  // Guards reached, which the node's handler updates on its own thread and the test reads at the
  // end.
  std::mutex nodeMu;
  std::map<std::string, int> reached;
  korvane::testutil::ScriptedDaemon node([&](int, net::HttpExchange& ex) {
    auto c = ex.UpgradeWebSocket(net::WsOptions{});
    if (!c.ok()) return;
    for (;;) {
      auto msg = (*c)->Read();
      if (!msg.ok()) return;
      auto req = json::ParseObject(*msg);
      // A message without an id expects no answer, so it is skipped.
      if (!req.ok() || json::Get(*req, "id") == nullptr) continue;
      std::string tag;
      if (const json::Object* p = json::GetObject(*req, "params")) tag = json::GetString(*p, "message");
      // Just phone messages are counted; other calls from the gateway are answered too, but with
      // an empty tag.
      if (json::GetString(*req, "method") == "conversation.send") {
        std::lock_guard lock(nodeMu);
        ++reached[tag];
      }
      // The answer takes a while, so that a request is under way at every hand-over.
      std::this_thread::sleep_for(2ms);
      // The tag is sent back as the message, which is what PacedPhone takes as proof that its
      // request was really handled.
      json::Object result{{"ok", true}, {"message", tag}};
      json::Object reply{{"jsonrpc", "2.0"}, {"id", *json::Get(*req, "id")}, {"result", result}};
      (void)(*c)->Send(std::make_shared<const std::string>(json::Marshal(reply)));
    }
  });
  ASSERT_FALSE(node.ListenError());
  // Port 0 leaves the choice to the system; startGateway returns the port in use, and the
  // successors must keep it.
  writeConfig(fmt::format(
      R"({{"port": 0, "token": "gw-secret", "nodes": [{{"id": "n1", "name": "fake", "host": "127.0.0.1", "korvid_port": {}, "token": "node-secret"}}]}})",
      node.Port()));
  const int port = startGateway();
  ASSERT_GT(port, 0);
  // Waits until the gateway has reached the node, so the phones do not start with a run of errors.
  ASSERT_TRUE(waitFor([&] { return curl(port, "/status?token=gw-secret").body.find("\"connected\":1") != std::string::npos; }))
      << gatewayLog();

  constexpr int kPhones = 3;
  constexpr int kRestarts = 3;
  std::vector<std::unique_ptr<PacedPhone>> phones;
  for (int i = 0; i < kPhones; ++i) phones.push_back(std::make_unique<PacedPhone>(port, i));
  // Waits until each phone by itself has this many answers more than when the call began. A sum
  // over all phones would hide one that is stuck.
  auto progress = [&](size_t more) {
    std::vector<size_t> from;
    for (auto& p : phones) from.push_back(p->Done());
    return waitFor([&] {
      for (size_t i = 0; i < phones.size(); ++i) {
        if (phones[i]->Done() < from[i] + more) return false;
      }
      return true;
    });
  };
  ASSERT_TRUE(progress(20)) << gatewayLog();
  pid_t current = gateway_;
  for (int r = 0; r < kRestarts; ++r) {
    SCOPED_TRACE(fmt::format("restart {}", r + 1));
    EXPECT_THAT(phone(fmt::format("ws://127.0.0.1:{}/ws", port), "gw-secret",
                      {R"({"jsonrpc":"2.0","id":1,"method":"gateway.restart"})"}),
                ::testing::HasSubstr("restarting gateway"));
    // The first gateway is a child and has to be reaped. Later ones are not, so for them the test
    // looks in /proc and takes a zombie as ended.
    if (current == gateway_) {
      ASSERT_TRUE(waitFor([&] { return ::waitpid(current, nullptr, WNOHANG) == current; })) << gatewayLog();
      gateway_ = -1;
    } else {
      ASSERT_TRUE(waitFor([&] { return ended(current); })) << gatewayLog();
    }
    std::vector<pid_t> next;
    ASSERT_TRUE(waitFor([&] {
      next = gatewaysOfHome(home_, current);
      // Earlier gateways may linger as zombies, and counting them would keep the list from ever
      // having exactly one entry.
      std::erase_if(next, ended);
      return next.size() == 1;
    })) << gatewayLog();
    current = next[0];
    extra_.push_back(current);
    // The phones are served by the new process.
    ASSERT_TRUE(progress(20)) << gatewayLog();
  }
  // New requests stop first, then the open ones get their answers, and the phones are ended after
  // that. Ending them sooner would leave tags without an answer and break the counts below.
  for (auto& p : phones) p->StopNewRequests();
  ASSERT_TRUE(waitFor([&] {
    for (auto& p : phones) {
      if (!p->Settled()) return false;
    }
    return true;
  })) << gatewayLog();
  for (auto& p : phones) p->Stop();

  std::set<std::string> answered;
  int sent = 0;
  for (auto& p : phones) {
    auto d = p->done();
    answered.insert(d.begin(), d.end());
    sent += p->tags();
    // Every connection but the last, which the phone closed itself, was drained.
    auto ends = p->ends();
    // Three restarts close three connections and the phone closes the last one itself, so there
    // are at least four ends.
    ASSERT_GE(ends.size(), static_cast<size_t>(kRestarts + 1));
    for (size_t i = 0; i + 1 < ends.size(); ++i) EXPECT_EQ(ends[i], "websocket: close 1012 (service restart): service restart");
  }
  // Tags hold the phone's index, so they differ between phones and the merged set has one entry
  // for each message made.
  EXPECT_EQ(answered.size(), static_cast<size_t>(sent));
  std::lock_guard lock(nodeMu);
  for (const auto& [tag, times] : reached) {
    EXPECT_TRUE(answered.count(tag)) << tag << " reached the node, but its phone never had the answer";
    // Twice would mean that a request the old process had already passed on was left unanswered
    // and sent again.
    EXPECT_EQ(times, 1) << tag;
  }
  EXPECT_EQ(reached.size(), static_cast<size_t>(sent));
}

TEST_F(KorvanePairing, FailingSuccessorLeavesTheOldGatewayServing) {
  int port = fixedPortConfig();
  std::string program = home_ + "/bin/korvane";
  fs::MkdirAll(home_ + "/bin", 0700);
  // The test replaces the program later, so it runs a copy and leaves the shared build untouched.
  ASSERT_EQ(common::exec::Run({"cp", kKorvane, program}).output.exitCode, 0);
  gateway_ = spawn(program, {"start"}, home_ + "/gateway.log", {"HOME=" + home_});
  ASSERT_TRUE(waitLog(gateway_, home_ + "/gateway.log", "korvane listening on :")) << gatewayLog();
  // An upgrade put a broken program at the path.
  ASSERT_FALSE(fs::WriteFileAtomic(program + ".new", "#!/bin/sh\nexit 1\n", 0755));
  // The rename puts a new file at the path, while the running gateway keeps executing the old one.
  // Just a newly started process meets the script.
  ASSERT_EQ(::rename((program + ".new").c_str(), program.c_str()), 0);
  std::string answer = phone(fmt::format("ws://127.0.0.1:{}/ws", port), "gw-secret",
                             {R"({"jsonrpc":"2.0","id":1,"method":"gateway.restart"})"});
  EXPECT_THAT(answer, ::testing::HasSubstr("restarting gateway"));
  // The answer to the phone comes before the outcome is known, so the failure has to be waited for
  // in the log. The exit status 1 in it is the script's.
  ASSERT_TRUE(waitLog(gateway_, home_ + "/gateway.log", "gateway restart failed: ")) << gatewayLog();
  EXPECT_THAT(gatewayLog(), ::testing::HasSubstr("gateway restart failed: new process ended before serving: exit status 1"));
  EXPECT_EQ(curl(port, "/status?token=gw-secret").code, 200);
  // With WNOHANG, 0 means the child exists and has not ended; its pid or -1 would mean it is gone.
  EXPECT_EQ(::waitpid(gateway_, nullptr, WNOHANG), 0) << "the old gateway still runs";
}

// The gateway run from a copy of its own, upgraded over the phone from a local release server:
// the file is swapped and, half a second after the answer, a new process of the new file serves
// the same listener.
TEST_F(KorvanePairing, UpgradeFromTheManifestSwapsTheProgramAndRestarts) {
  testutil::FileServer release(home_ + "/release");
  const std::string old = fs::ReadFile(kKorvane).value_or("");
  ASSERT_FALSE(old.empty());
  // Still the gateway, and told apart from the old file by what follows the program.
  const std::string fresh = old + "\nupgraded\n";
  release.put("stable/korvane-linux-amd64", fresh);
  release.put("stable/korvid-linux-amd64", "daemon\n");
  auto sha = [&](const std::string& name) {
    // sha256sum prints the 64 hex digits first and the file name after them, so the name is cut
    // off.
    auto r = common::exec::Run({"sha256sum", release.dir() + "/stable/" + name});
    return r.output.out.substr(0, 64);
  };
  const std::string manifestURL = release.url("/stable/m.json");
  release.put("stable/m.json",
              fmt::format(R"({{"version":"1.0.12","components":{{)"
                          R"("korvane":[{{"os":"linux","arch":"amd64","path":"korvane-linux-amd64","sha256":"{}","size":{}}}],)"
                          R"("korvid":[{{"os":"linux","arch":"amd64","path":"korvid-linux-amd64","sha256":"{}"}}],)"
                          R"("korvimo":{{"apk":{{"path":"app.apk"}}}}}}}})",
                          sha("korvane-linux-amd64"), fresh.size(), sha("korvid-linux-amd64")));
  // In the raw string \n stays as two characters, which JSON reads as a newline. The address thus
  // has blanks before it and a newline after it, and the log line checked below must show it
  // trimmed.
  int port = fixedPortConfig(fmt::format(R"(, "upgrade": {{"manifest_url": "  {}\n"}})", manifestURL));
  const std::string program = home_ + "/bin/korvane";
  fs::MkdirAll(home_ + "/bin", 0700);
  ASSERT_EQ(common::exec::Run({"cp", kKorvane, program}).output.exitCode, 0);
  gateway_ = spawn(program, {"start"}, home_ + "/gateway.log", {"HOME=" + home_});
  ASSERT_TRUE(waitLog(gateway_, home_ + "/gateway.log", "korvane listening on :")) << gatewayLog();
  EXPECT_THAT(gatewayLog(), ::testing::HasSubstr("package upgrade enabled with manifest: " + manifestURL + "\n"));
  const pid_t first = gateway_;

  const std::string ws = fmt::format("ws://127.0.0.1:{}/ws", port);
  // An update is reported although both versions are 1.0.12 apart from the leading v.
  EXPECT_EQ(phone(ws, "gw-secret", {R"({"jsonrpc":"2.0","id":1,"method":"package.upgrade.check"})"}),
            fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{{"currentVersion":"v1.0.12","targetVersion":"1.0.12",)"
                        R"("hasUpdate":true,"manifestUrl":"{}","includesApp":true}}}})" "\n",
                        manifestURL));
  // No nodes are configured, so that list is empty, and the app in the manifest is reported as
  // skipped. The file checks right after this need no wait, so the swap must be complete when the
  // answer comes.
  EXPECT_EQ(phone(ws, "gw-secret", {R"({"jsonrpc":"2.0","id":2,"method":"package.upgrade.apply"})"}),
            R"({"jsonrpc":"2.0","id":2,"result":{"previousVersion":"v1.0.12","targetVersion":"1.0.12",)"
            R"("upgradedGateway":true,"upgradedNodes":[],"skippedApk":true}})" "\n");
  EXPECT_TRUE(fs::ReadFile(program).value_or("") == fresh);
  EXPECT_TRUE(fs::ReadFile(program + ".bak").value_or("") == old);
  struct stat st{};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits too, so the mode must be exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::Exists(program + ".tmp"));

  // The old process hands over and ends; the new one runs the new file.
  int status = -1;
  ASSERT_TRUE(waitFor([&] { return ::waitpid(first, &status, WNOHANG) == first; })) << gatewayLog();
  gateway_ = -1;
  std::vector<pid_t> successors;
  ASSERT_TRUE(waitFor([&] {
    // This gateway runs from the copy, so the search is given that path.
    successors = gatewaysOfHome(home_, first, program);
    return successors.size() == 1;
  })) << gatewayLog();
  extra_.push_back(successors[0]);
  ASSERT_TRUE(waitFor([&] { return count(gatewayLog(), fmt::format("korvane listening on :{}", port)) == 2; }))
      << gatewayLog();
  // The exe link leads to the file the process really runs, even if the path was replaced since.
  // Equal bytes prove that the successor is the new program and not another run of the old one.
  EXPECT_TRUE(fs::ReadFile(fmt::format("/proc/{}/exe", successors[0])).value_or("") == fresh);
  EXPECT_EQ(curl(port, "/status?token=gw-secret").code, 200);
}

}  // namespace
