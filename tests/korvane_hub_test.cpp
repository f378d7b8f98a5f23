// korvane linked to a (stub) hub: a phone's request relayed by the hub reaches the gateway's own
// endpoint and its answer goes back, over HTTP/2, HTTP/1.1 over TLS and plain HTTP, and through
// our REALITY front; replacing the tunnel at run time never leaves two streams open.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/wait_testing.h"
#include "korvane/internal/tunnel/client.h"
#include "korvane/internal/tunnel/hub_testing.h"
#include "korvane/internal/tunnel/reality_testing.h"
#include "tests/korvane_cli_testing.h"
#include "tests/sanitizer_log_testing.h"

namespace {

using korvane::tunnel::testutil::HubMode;
using korvane::tunnel::testutil::RequestHeader;
using korvane::tunnel::testutil::StubHub;
namespace json = common::json;
using namespace std::chrono_literals;

constexpr const char* kGatewayToken = "0123456789abcdef0123456789abcdef";
// The hub answers, sends a phone's ping and waits for its answer.
constexpr const char* kPingScript = R"([[["ok"],["frame",0,"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"rpc.ping\"}"],)"
                                    R"(["expect",1],["hold"]]])";

class KorvaneHub : public testutil::KorvaneCli {
 protected:
  void SetUp() override {
    KorvaneCli::SetUp();
    writeConfig(fmt::format(R"({{"port": 0, "token": "{}"}})", kGatewayToken));
  }
  // A sanitizer's report in the gateway's log (a race under the thread sanitizer) fails the test:
  // the gateway is killed, so its exit status never tells.
  void TearDown() override {
    std::string log = gatewayLog();
    EXPECT_THAT(testutil::SanitizerReports(log), ::testing::IsEmpty()) << log;
    KorvaneCli::TearDown();
  }
  std::vector<std::string> env() { return {"SSL_CERT_FILE=" + korvane::tunnel::testutil::TestCA::Get().ca}; }
  void stopGateway() {
    if (gateway_ > 0) {
      ::kill(gateway_, SIGKILL);
      ::waitpid(gateway_, nullptr, 0);
      gateway_ = -1;
    }
  }
  // The ping of kPingScript came back answered, as a text frame.
  static void expectPingAnswer(StubHub& hub) {
    auto answer = hub.Next("frame");
    EXPECT_EQ(json::GetInt(answer, "flag"), 0);
    auto reply = json::ParseObject(json::GetString(answer, "payload"));
    ASSERT_TRUE(reply.ok()) << json::GetString(answer, "payload");
    EXPECT_EQ(json::GetInt(*reply, "id"), 7);
    EXPECT_NE(json::Get(*reply, "result"), nullptr);
  }
  // No token of either side in the log, nor a URL that carries one.
  void expectNoSecretsLogged(const std::vector<std::string>& secrets) {
    std::string log = gatewayLog();
    for (const auto& s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << s << " in:\n" << log;
    EXPECT_EQ(log.find("?token="), std::string::npos) << log;
  }
};

TEST_F(KorvaneHub, PingThroughTheHubOverEachTransport) {
  for (HubMode mode : {HubMode::h2, HubMode::h1tls, HubMode::plain}) {
    SCOPED_TRACE(korvane::tunnel::testutil::ModeName(mode));
    StubHub hub(mode, kPingScript);
    int port = startGateway({"start", "--tunnel-url", hub.URL(), "--tunnel-token", "hub-secret-token"}, env());
    ASSERT_GT(port, 0);
    EXPECT_EQ(RequestHeader(hub.Next("request"), "authorization"), "Bearer hub-secret-token");
    expectPingAnswer(hub);

    auto status = json::ParseObject(curl(port, "/status", {std::string("Authorization: Bearer ") + kGatewayToken}).body);
    ASSERT_TRUE(status.ok());
    const json::Object* t = json::GetObject(*status, "tunnelStatus");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(json::GetBool(*t, "connected"), true);
    EXPECT_NE(json::GetString(*t, "connectedAt"), "0001-01-01T00:00:00Z");
    EXPECT_EQ(json::GetString(*status, "tunnelUrl"), hub.URL());
    stopGateway();
    expectNoSecretsLogged({kGatewayToken, "hub-secret-token"});
  }
}

TEST_F(KorvaneHub, ReplacingTheTunnelClosesTheOldStreamFirst) {
  StubHub hub(HubMode::plain, R"([[["ok"],["hold"]]])");
  int port = startGateway({"start"}, env());
  ASSERT_GT(port, 0);
  const std::string auth = std::string("Authorization: Bearer ") + kGatewayToken;
  auto post = [&](const std::string& body) {
    auto r = common::exec::Run({"curl", "-sS", "-H", auth, "--data-binary", body,
                                fmt::format("http://127.0.0.1:{}/config/tunnel", port)},
                               {.timeout = 60s});
    return r.output.out;
  };
  const std::string first = fmt::format(R"({{"url":"{}","token":"hub-token-one"}})", hub.URL());
  const std::string second = fmt::format(R"({{"url":"{}","token":"hub-token-two"}})", hub.URL());
  EXPECT_THAT(post(first), ::testing::HasSubstr("\"ok\":true"));
  EXPECT_EQ(json::GetInt(hub.Next("request"), "n"), 1);
  EXPECT_THAT(post(second), ::testing::HasSubstr("\"ok\":true"));
  EXPECT_EQ(json::GetInt(hub.Next("request"), "n"), 2);
  EXPECT_FALSE(hub.Next("closed").empty());  // the first stream
  // Each stream of ours ended before the next began. A stream replaced before it was bridged
  // ends without a "disconnected" line; a bridged one always logs it.
  std::string log = gatewayLog();
  int streams = 0;
  bool bridged = false;
  for (size_t at = 0; (at = log.find("[Tunnel] ", at)) != std::string::npos; ++at) {
    std::string_view rest = std::string_view(log).substr(at);
    if (rest.starts_with("[Tunnel] gRPC-Web stream connected")) {
      EXPECT_FALSE(bridged) << "a stream began while a bridged one was open:\n" << log;
      ++streams;
    }
    if (rest.starts_with("[Tunnel] bridged to local")) bridged = true;
    if (rest.starts_with("[Tunnel] disconnected from hub")) bridged = false;
  }
  EXPECT_GE(streams, 1) << log;

  EXPECT_THAT(post(R"({"url":""})"), ::testing::HasSubstr("\"ok\":true"));
  EXPECT_FALSE(hub.Next("closed").empty());  // the second
  auto status = json::ParseObject(curl(port, "/status", {auth}).body);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(json::Marshal(*json::Get(*status, "tunnelStatus")), "null");
  expectNoSecretsLogged({kGatewayToken, "hub-token-one", "hub-token-two"});
}

// A hub set over POST /config/tunnel is the one that the process a restart starts dials, with
// its token, although the command line named none.
TEST_F(KorvaneHub, ATunnelSetOverHTTPSurvivesARestart) {
  StubHub hub(HubMode::plain, R"([[["ok"],["hold"]]])");
  int port = startGateway({"start"}, env());
  ASSERT_GT(port, 0);
  const pid_t old = gateway_;
  const std::string auth = std::string("Authorization: Bearer ") + kGatewayToken;
  auto r = common::exec::Run({"curl", "-sS", "-H", auth, "--data-binary",
                              fmt::format(R"({{"url":"{}","token":"hub-token-one"}})", hub.URL()),
                              fmt::format("http://127.0.0.1:{}/config/tunnel", port)},
                             {.timeout = 60s});
  EXPECT_THAT(r.output.out, ::testing::HasSubstr("\"ok\":true"));
  EXPECT_EQ(json::GetInt(hub.Next("request"), "n"), 1);
  EXPECT_EQ(phone(fmt::format("ws://127.0.0.1:{}/ws", port), kGatewayToken,
                  {R"({"jsonrpc":"2.0","id":1,"method":"gateway.restart"})"}),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true,\"message\":\"restarting gateway\"}}\n");
  auto req = hub.Next("request", 120s);
  EXPECT_EQ(json::GetInt(req, "n"), 2);
  EXPECT_EQ(RequestHeader(req, "authorization"), "Bearer hub-token-one");
  ASSERT_TRUE(common::testutil::WaitFor([&] { return ::waitpid(old, nullptr, WNOHANG) == old; }, 120s)) << gatewayLog();
  gateway_ = -1;
  std::vector<pid_t> successors = testutil::gatewaysOfHome(home_, old);
  ASSERT_EQ(successors.size(), 1u) << gatewayLog();
  gateway_ = successors[0];
  auto status = json::ParseObject(curl(port, "/status", {auth}).body);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(json::GetString(*status, "tunnelUrl"), hub.URL());
  stopGateway();
  expectNoSecretsLogged({kGatewayToken, "hub-token-one"});
}

// An HTTP/2 session that we end over the hub's fault (one DATA frame past our frame size) fails
// the stream at once although the hub keeps the connection: /status shows the cause during the
// pause, then the link is dialled again.
TEST_F(KorvaneHub, AnHttp2SessionEndedOverAConnectionErrorIsDialledAgain) {
  StubHub hub(HubMode::h2, R"([[["ok"],["oversize"],["stall"]],[["ok"],["hold"]]])");
  int port = startGateway({"start", "--tunnel-url", hub.URL()}, env());
  ASSERT_GT(port, 0);
  EXPECT_EQ(json::GetInt(hub.Next("peer_goaway"), "code"), 6);  // FRAME_SIZE_ERROR
  const std::string auth = std::string("Authorization: Bearer ") + kGatewayToken;
  auto tunnelStatus = [&] {
    auto status = json::ParseObject(curl(port, "/status", {auth}).body);
    const json::Object* t = status.ok() ? json::GetObject(*status, "tunnelStatus") : nullptr;
    return t ? *t : json::Object{};
  };
  json::Object paused;
  EXPECT_TRUE(common::testutil::WaitFor([&] {
    paused = tunnelStatus();
    return json::GetBool(paused, "connected") == false && !json::GetString(paused, "lastError").empty();
  })) << json::Marshal(paused);
  EXPECT_EQ(json::GetString(paused, "lastError"),
            "hub→local read: http2: connection error: FRAME_SIZE_ERROR: too large frame size");
  EXPECT_EQ(json::GetInt(hub.Next("request"), "n"), 1);
  EXPECT_EQ(json::GetInt(hub.Next("request"), "n"), 2);
  EXPECT_TRUE(common::testutil::WaitFor([&] { return json::GetBool(tunnelStatus(), "connected") == true; }));
}

// The hub link finds its token where start-up looks when no --tunnel-token is given: the hub
// registration first, else the sign-in's access token.
TEST_F(KorvaneHub, StartUpTakesTheStoredHubToken) {
  struct Case {
    const char *file, *body, *bearer;
  };
  const Case cases[] = {
      {"local_auth.json", R"({"userId":"u","token":"t"})", "Bearer t"},
      {"oauth.json", R"({"userId":"u1","accessToken":"a-signed-in"})", "Bearer a-signed-in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    for (const char* f : {"local_auth.json", "oauth.json"}) ::unlink((home_ + "/.korvane/" + f).c_str());
    common::fs::WriteFileAtomic(home_ + "/.korvane/" + c.file, std::string(c.body) + "\n", 0600);
    StubHub hub(HubMode::h2, kPingScript);
    ASSERT_GT(startGateway({"start", "--tunnel-url", hub.URL()}, env()), 0);
    EXPECT_EQ(RequestHeader(hub.Next("request"), "authorization"), c.bearer);
    expectPingAnswer(hub);
    stopGateway();
  }
}

// ---------------------------------------------------------------- REALITY

using korvane::tunnel::testutil::HubKey;
using korvane::tunnel::testutil::RealityFront;
using korvane::tls13::testutil::SServer;

constexpr const char* kSni = "www.example.com";
constexpr const char* kShortId = "abcd";

class KorvaneReality : public KorvaneHub {
 protected:
  std::vector<std::string> realityStart(const std::string& tunnelURL, const std::string& pub) {
    return {"start",         "--tunnel-url",  tunnelURL, "--tunnel-token", "hub-secret-token", "--reality-pub", pub,
            "--reality-sid", kShortId,        "--reality-sni", kSni};
  }
  // How a failed attempt to the hub at `url` begins in the log.
  static std::string failurePrefix(const std::string& url) {
    return fmt::format("[Tunnel] error: register stream: Post \"{}{}\": ", url, korvane::tunnel::kRegisterPath);
  }
  // Waits for the first attempt's failure and returns its log line.
  std::string failureLine() {
    const std::string log = home_ + "/gateway.log";
    if (!waitLog(gateway_, log, "[Tunnel] error: ")) return "<no failure logged>";
    std::string text = gatewayLog();
    size_t at = text.find("[Tunnel] error: ");
    return text.substr(at, text.find('\n', at) - at);
  }
  HubKey key_;
};

// A phone's ping crosses the front with either key exchange and either protocol the front picks
// (the dialer's own tests take every pairing of the two); an http:// hub takes the plain
// connection however REALITY is set. The hub sees the camouflage name as Origin every time.
TEST_F(KorvaneReality, PingCrossesTheFront) {
  struct Case {
    const char *group, *alpn;
    HubMode hub;
    bool viaFront;
  };
  const Case cases[] = {
      {"001d", "h2", HubMode::h2plain, true},
      {"11ec", "http/1.1", HubMode::plain, true},
      {"11ec", "h2", HubMode::plain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.group, c.alpn, c.viaFront ? "front" : "http://"));
    StubHub hub(c.hub, kPingScript);
    RealityFront front(key_, {"--hub-port", std::to_string(hub.port()), "--group", c.group, "--alpn", c.alpn,
                              "--short-id", kShortId});
    const std::string url = c.viaFront ? fmt::format("https://127.0.0.1:{}", front.port()) : hub.URL();
    ASSERT_GT(startGateway(realityStart(url, key_.PublicBase64()), env()), 0);
    auto req = hub.Next("request");
    EXPECT_EQ(json::GetString(req, "proto"), c.hub == HubMode::h2plain ? "HTTP/2.0" : "HTTP/1.1");
    EXPECT_EQ(RequestHeader(req, "origin"), std::string("https://") + kSni);
    EXPECT_EQ(RequestHeader(req, "authorization"), "Bearer hub-secret-token");
    expectPingAnswer(hub);
    if (c.viaFront) {
      EXPECT_TRUE(front.WaitFor("SEALED ok")) << front.Output();
    } else {
      // The stub read an HTTP request head where a TLS hello would not parse; the front saw nothing.
      EXPECT_EQ(front.Output(), "ACCEPT\n");
    }
    stopGateway();
    expectNoSecretsLogged({kGatewayToken, "hub-secret-token"});
  }
}

// Whatever goes wrong with the front's side of the handshake, and a short id the front does not
// know (it splices the hello to the camouflage site), the attempt fails before a byte of the
// request: neither the hub nor the camouflage site ever gets one.
TEST_F(KorvaneReality, FrontFaultsSendNoApplicationByte) {
  const auto& ca = korvane::tunnel::testutil::TestCA::Get();
  SServer site({"-cert", ca.cert, "-key", ca.key, "-tls1_3", "-alpn", "h2"});
  struct Case {
    std::vector<std::string> args;
    const char* want;
    const char* frontSaw;  // how the connection ended, in the front's log
  };
  const Case cases[] = {
      {{"--corrupt-signature"}, "the server's CertificateVerify signature does not verify", "FRONT ERROR"},
      {{"--bad-finished"}, "server Finished does not verify", "FRONT ERROR"},
      // A refused proof is told with a bad_certificate alert, and nothing follows it.
      {{"--no-binding"}, "hub certificate does not prove the seal key", "ALERT 2 42\nEOF 0\n"},
      {{"--bad-echo"}, "server did not echo the session id", "FRONT ERROR"},
      {{"--send-suite", "1304"}, "server chose cipher suite 0x1304, which was not offered for TLS 1.3", "FRONT ERROR"},
      {{"--short-id", "0102"}, "hub certificate is not Ed25519", "SPLICED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    StubHub hub(HubMode::h2plain, kPingScript);
    std::vector<std::string> args = {"--hub-port", std::to_string(hub.port()), "--camouflage-port",
                                     std::to_string(site.port()), "--group", "001d"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.args[0] != "--short-id") args.insert(args.end(), {"--short-id", kShortId});
    RealityFront front(key_, args);
    const std::string url = fmt::format("https://127.0.0.1:{}", front.port());
    ASSERT_GT(startGateway(realityStart(url, key_.PublicBase64()), env()), 0);
    const std::string line = failureLine();
    EXPECT_THAT(line, ::testing::StartsWith(failurePrefix(url) + "reality handshake: tls handshake: ")) << gatewayLog();
    EXPECT_THAT(line, ::testing::HasSubstr(c.want));
    // The front logs its end of the connection once we hung up.
    ASSERT_TRUE(front.WaitFor("END")) << front.Output();
    EXPECT_NE(front.Output().find(c.frontSaw), std::string::npos) << front.Output();
    stopGateway();
    EXPECT_EQ(front.Output().find("HANDSHAKE DONE"), std::string::npos) << front.Output();
    EXPECT_EQ(front.Output().find("APPDATA"), std::string::npos) << front.Output();
    EXPECT_THAT(hub.events().Names(), ::testing::Not(::testing::Contains("conn")));
  }
  // s_server prints what it receives: the hello's handshake is all it ever got.
  const std::string got = site.Output();
  EXPECT_EQ(got.find("POST"), std::string::npos) << got;
  EXPECT_EQ(got.find("hub-secret-token"), std::string::npos) << got;
}

// A public key that does not decode fails the attempt before any connection is made.
TEST_F(KorvaneReality, PaddedPublicKeyDialsNothing) {
  int port = 0;
  const int listener = common::SilentLoopbackListener(&port);
  const std::string url = fmt::format("https://127.0.0.1:{}", port);
  ASSERT_GT(startGateway(realityStart(url, key_.PublicBase64() + "="), env()), 0);
  EXPECT_THAT(failureLine(),
              ::testing::StartsWith(failurePrefix(url) + "decode public key: illegal base64 data at input byte 43,"));
  // A connect returns once the kernel has queued it, which would have been before the failure
  // was logged: an empty queue means none was made.
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_EQ(conn, -1);
  EXPECT_EQ(errno, EAGAIN);
  if (conn >= 0) ::close(conn);
  ::close(listener);
}

}  // namespace
