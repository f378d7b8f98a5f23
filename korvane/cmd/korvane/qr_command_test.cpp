/*
 * Checks where the QR values come from, with a small HTTP server on loopback as the running
 * gateway and two files in a temporary folder. The server gives fixed tunnel settings to the token
 * "gw" and a 401 to others. The single test first lets the server fill the gaps, then changes the
 * source of the user id, and ends with lookups that must yield nothing.
 */
#include "korvane/cmd/korvane/qr_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "common/fsutil.h"
#include "common/loopback_testing.h"
#include "common/net/http.h"
#include "common/temp_dir_testing.h"
#include "korvane/internal/config/config.h"

namespace korvane::cmd {
namespace {

namespace net = common::net;

class FakeGateway {
 public:
  FakeGateway() {
    http.Handle("/config/tunnel", [](const net::Request& r) {
      if (r.HeaderValue("Authorization") != "Bearer gw") return net::Response{401, "text/plain", "unauthorized\n", {}};
      return net::Response{200, "application/json", R"({"tunnelToken":"running-tok","tunnelUrl":"https://running.example.com"})", {}};
    });
    // Port 0 lets the system choose a free port. Listening starts before the thread does, so the
    // port is known and connections can queue before Serve runs.
    EXPECT_FALSE(http.Listen("127.0.0.1:0"));
    t = std::thread([this] { (void)http.Serve(); });
  }
  ~FakeGateway() {
    // Shutdown has to come first: it ends Serve, and join would otherwise wait forever.
    http.Shutdown();
    t.join();
  }
  net::HttpServer http;
  std::thread t;
};

TEST(QRCommand, ValuesFromFlagsTheRunningGatewayAndFiles) {
  FakeGateway gw;
  std::string dir = common::testing::ProcessTempDir().file("qrcmd");
  ASSERT_FALSE(common::fs::MkdirAll(dir, 0700));
  std::string cfgPath = dir + "/config.json", authPath = dir + "/local_auth.json";
  ASSERT_FALSE(common::fs::WriteFileAtomic(authPath, R"({"userId":"reg-user","token":"x"})", 0600));
  // No user_id here, so the lookup has to fall back to the registration file.
  ASSERT_FALSE(common::fs::WriteFileAtomic(cfgPath, R"({"tunnel":{}})", 0600));
  config::Config cfg;
  cfg.Port = gw.http.Port();
  cfg.Token = "gw";

  // Only the URL by flag: the hub token comes from the running gateway.
  auto v = qrCommandValues(cfg, cfgPath, authPath, "https://flag.example.com", "", "");
  EXPECT_EQ(v.tunnelURL, "https://flag.example.com");
  EXPECT_EQ(v.hubToken, "running-tok");
  EXPECT_EQ(v.userID, "reg-user");
  EXPECT_EQ(v.port, cfg.Port);
  EXPECT_EQ(v.token, "gw");

  auto none = qrCommandValues(cfg, cfgPath, authPath, "", "", "https://app");
  EXPECT_EQ(none.tunnelURL, "https://running.example.com");
  EXPECT_EQ(none.appURL, "https://app");

  // The configuration's user id comes first.
  ASSERT_FALSE(common::fs::WriteFileAtomic(cfgPath, R"({"tunnel":{"user_id":"cfg-user"}})", 0600));
  // Both flags are set, so the gateway is not asked; the registration file still says "reg-user"
  // and must lose.
  EXPECT_EQ(qrCommandValues(cfg, cfgPath, authPath, "u", "t", "").userID, "cfg-user");

  // A wrong token or no gateway: nothing from it, quietly.
  cfg.Token = "other";
  EXPECT_EQ(fetchTunnelConfigFromRunningServer(cfg.Port, cfg.Token), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(fetchTunnelConfigFromRunningServer(common::FreeLoopbackPort(), "gw"), std::make_pair(std::string(), std::string()));
}

}  // namespace
}  // namespace korvane::cmd
