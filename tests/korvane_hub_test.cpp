// korvane linked to a (stub) hub: a phone's request relayed by the hub reaches the gateway's own
// endpoint and its answer goes back, over HTTP/2, HTTP/1.1 over TLS and plain HTTP; replacing
// the tunnel at run time never leaves two streams open.
#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvane/internal/tunnel/hub_testing.h"
#include "tests/korvane_cli_testing.h"

namespace {

using korvane::tunnel::testutil::HubMode;
using korvane::tunnel::testutil::StubHub;
namespace json = common::json;
using namespace std::chrono_literals;

constexpr const char* kGatewayToken = "0123456789abcdef0123456789abcdef";

class KorvaneHub : public testutil::KorvaneCli {
 protected:
  void SetUp() override {
    KorvaneCli::SetUp();
    writeConfig(fmt::format(R"({{"port": 0, "token": "{}"}})", kGatewayToken));
  }
  std::vector<std::string> env() { return {"SSL_CERT_FILE=" + korvane::tunnel::testutil::TestCA::Get().ca}; }
  void stopGateway() {
    if (gateway_ > 0) {
      ::kill(gateway_, SIGKILL);
      ::waitpid(gateway_, nullptr, 0);
      gateway_ = -1;
    }
  }
  // No token of either side in the log, nor a URL that carries one.
  void expectNoSecretsLogged(const std::vector<std::string>& secrets) {
    std::string log = gatewayLog();
    for (const auto& s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << s << " in:\n" << log;
    EXPECT_EQ(log.find("?token="), std::string::npos) << log;
  }
};

TEST_F(KorvaneHub, PingThroughTheHubOverEachTransport) {
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"rpc.ping"})";
  for (HubMode mode : {HubMode::h2, HubMode::h1tls, HubMode::plain}) {
    SCOPED_TRACE(korvane::tunnel::testutil::ModeName(mode));
    json::Array script{json::Array{json::Array{"ok"}, json::Array{"frame", 0, ping}, json::Array{"expect", 1},
                                   json::Array{"hold"}}};
    StubHub hub(mode, json::Marshal(script));
    int port = startGateway({"start", "--tunnel-url", hub.URL(), "--tunnel-token", "hub-secret-token"}, env());
    ASSERT_GT(port, 0);
    auto req = hub.Next("request");
    bool sawAuth = false;
    for (const auto& h : *json::GetArray(req, "headers")) {
      std::string k(h.as_array()[0].as_string());
      if (k == "Authorization" || k == "authorization") {
        sawAuth = true;
        EXPECT_EQ(h.as_array()[1].as_string(), "Bearer hub-secret-token");
      }
    }
    EXPECT_TRUE(sawAuth);
    auto answer = hub.Next("frame");
    EXPECT_EQ(json::GetInt(answer, "flag"), 0);
    auto reply = json::ParseObject(json::GetString(answer, "payload"));
    ASSERT_TRUE(reply.ok()) << json::GetString(answer, "payload");
    EXPECT_EQ(json::GetInt(*reply, "id"), 7);
    EXPECT_NE(json::Get(*reply, "result"), nullptr);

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
  // Each stream of ours ended before the next began.
  std::string log = gatewayLog();
  std::vector<std::string> seq;
  for (size_t at = 0; (at = log.find("[Tunnel] ", at)) != std::string::npos; ++at) {
    std::string_view rest = std::string_view(log).substr(at);
    if (rest.starts_with("[Tunnel] gRPC-Web stream connected")) seq.push_back("up");
    if (rest.starts_with("[Tunnel] disconnected from hub")) seq.push_back("down");
  }
  ASSERT_GE(seq.size(), 2u);
  for (size_t i = 1; i < seq.size(); ++i) EXPECT_NE(seq[i], seq[i - 1]) << log;

  EXPECT_THAT(post(R"({"url":""})"), ::testing::HasSubstr("\"ok\":true"));
  EXPECT_FALSE(hub.Next("closed").empty());  // the second
  auto status = json::ParseObject(curl(port, "/status", {auth}).body);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(json::Marshal(*json::Get(*status, "tunnelStatus")), "null");
  expectNoSecretsLogged({kGatewayToken, "hub-token-one", "hub-token-two"});
}

}  // namespace
