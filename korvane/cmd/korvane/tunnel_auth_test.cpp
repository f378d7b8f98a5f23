/*
 * Checks how the tunnel's token, user id and URLs are worked out from start options, environment,
 * the loaded configuration and three files on disk. The table test writes the files of a case,
 * calls the resolver once and compares all six results. The other two tests pin the log lines of a
 * run and the reader of the file's tunnel object. The table's cases share one folder, so each has
 * to overwrite or remove what the one before it left.
 */
#include "korvane/cmd/korvane/tunnel_auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "common/fsutil.h"
#include "common/log_capture.h"
#include "common/temp_dir_testing.h"
#include "korvane/internal/config/config.h"

namespace korvane::cmd {
namespace {

// The file contents a case starts from. Empty sign-in texts mean the file is absent, while an
// empty config still gives a valid file whose hub_url is empty.
struct Files {
  std::string config;  // extra text inside the configuration's "tunnel" object
  std::string localAuth;
  std::string oauth;
};

TEST(ResolveTunnelValues, Sources) {
  struct Case {
    const char* name;
    StartOptions opts;
    std::map<std::string, std::string> env;
    Files files;
    // Set straight on the Config object and not written to the file, so these values and the ones
    // read from the file can differ within a case.
    std::string hubURLInConfig, appURLInConfig;
    TunnelValues want;
  } cases[] = {
      {"nothing anywhere", {}, {}, {}, "https://cfg-hub", "", {"", "", "", "", "", ""}},
      {"a tunnel URL by flag needs no token",
       {"wss://t.example.com:8443/x", "", "", "", std::nullopt, false}, {}, {}, "", "",
       {"https://t.example.com:8443", "", "", "", "", "https://t.example.com"}},
      {"an IPv6 hub keeps its port in brackets",
       {" https://[::1]:9443/p ", "", "", "", std::nullopt, false}, {}, {}, "", "",
       {"https://[::1]:9443", "", "", "", "", "https://::1"}},
      {"the environment's tunnel URL",
       {}, {{"KORVANE_TUNNEL_URL", "https://env.example.com"}}, {}, "", "",
       {"https://env.example.com", "", "", "", "", "https://env.example.com"}},
      {"registration file wins over sign-in file",
       {}, {{"KORVANE_HUB", "https://hub.example.com:8443/"}},
       {"", R"({"userId":"reg","token":"regtok"})", R"({"userId":"sso","accessToken":"ssotok"})"}, "", "",
       {"https://hub.example.com:8443", "regtok", "reg", "https://hub.example.com:8443/", "https://hub.example.com:8443",
        "https://hub.example.com"}},
      {"sign-in token when the registration has none; its user id is not used",
       {"", "", "https://hub.example.com", "", std::nullopt, false}, {},
       {R"(, "user_id": "cfguser")", R"({"userId":"reg","token":""})", R"({"userId":"sso","accessToken":"ssotok"})"}, "", "",
       {"https://hub.example.com", "ssotok", "reg", "https://hub.example.com", "https://hub.example.com",
        "https://hub.example.com"}},
      {"the flag's token first",
       {"", "flagtok", "https://hub.example.com", "", std::nullopt, false}, {},
       {"", R"({"userId":"reg","token":"regtok"})", ""}, "", "",
       {"https://hub.example.com", "flagtok", "reg", "https://hub.example.com", "https://hub.example.com",
        "https://hub.example.com"}},
      {"old configuration keys and the configured hub and app URLs",
       {}, {}, {R"(, "token": "oldtok", "user_id": "olduser")", "not json", ""}, "https://cfg-hub.example.com/", "ws://app.example.com:81/",
       {"https://cfg-hub.example.com", "oldtok", "olduser", "", "ws://app.example.com:81", "http://app.example.com"}},
      {"unnormalisable URLs are used as they are",
       {"hub.example.com", "", "", "bare-app", std::nullopt, false}, {}, {}, "", "",
       {"hub.example.com", "", "", "", "bare-app", "bare-app"}},
  };
  std::string dir = common::testing::ProcessTempDir().file("tunnelvalues");
  // The file helpers return an error that is true on failure, so ASSERT_FALSE here demands
  // success.
  ASSERT_FALSE(common::fs::MkdirAll(dir, 0700));
  for (const auto& c : cases) {
    TunnelSources src{dir + "/config.json", dir + "/local_auth.json", dir + "/oauth.json",
                      [&](const std::string& k) {
                        // The lookup reads the case's map in place of the process environment. A
                        // name that is not set reads as an empty string, so unset and empty look
                        // alike to the resolver.
                        auto it = c.env.find(k);
                        return it == c.env.end() ? std::string() : it->second;
                      }};
    // The extra text lands after hub_url inside the tunnel object, which is why the cases begin it
    // with a comma.
    ASSERT_FALSE(common::fs::WriteFileAtomic(src.configPath, "{\"port\": 1, \"tunnel\": {\"hub_url\": \"\"" + c.files.config + "}}", 0600));
    // Each file is unlinked before it may be written: without that, the registration token of one
    // case would still be there for a later case that gives none. A failing unlink is ignored, as
    // the file may not exist yet.
    for (auto [path, text] : {std::pair{src.localAuthPath, c.files.localAuth}, std::pair{src.oauthPath, c.files.oauth}}) {
      ::unlink(path.c_str());
      if (!text.empty()) ASSERT_FALSE(common::fs::WriteFileAtomic(path, text, 0600));
    }
    config::Config cfg;
    cfg.Tunnel.HubURL = c.hubURLInConfig;
    cfg.Tunnel.AppURL = c.appURLInConfig;
    TunnelValues v = resolveTunnelValues(c.opts, cfg, src);
    EXPECT_EQ(v.tunnelURL, c.want.tunnelURL) << c.name;
    EXPECT_EQ(v.hubToken, c.want.hubToken) << c.name;
    EXPECT_EQ(v.userID, c.want.userID) << c.name;
    EXPECT_EQ(v.hub, c.want.hub) << c.name;
    EXPECT_EQ(v.appURL, c.want.appURL) << c.name;
    EXPECT_EQ(v.publicAppURL, c.want.publicAppURL) << c.name;
  }
}

TEST(ResolveTunnelValues, LogLines) {
  std::string dir = common::testing::ProcessTempDir().file("tunnellog");
  ASSERT_FALSE(common::fs::MkdirAll(dir, 0700));
  // Neither the files nor the environment supply anything here, so the hub and the token come from
  // the options alone.
  TunnelSources src{dir + "/none.json", dir + "/none2.json", dir + "/none3.json", [](const std::string&) { return std::string(); }};
  common::LogCapture log;
  StartOptions o;
  o.hub = "https://hub.example.com/";
  o.tunnelToken = "t";
  (void)resolveTunnelValues(o, config::Config{}, src);
  std::vector<std::string> want = {"[korvane] constructed tunnel URL: https://hub.example.com",
                                   "[korvane] normalized tunnel URL: https://hub.example.com",
                                   "[korvane] constructed app URL: https://hub.example.com",
                                   "[korvane] normalized app URL: https://hub.example.com"};
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), want.size());
  // The text may follow a prefix on the captured line, but the added newline ties it to the line's
  // end. A URL that kept its slash would therefore not match.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NE(lines[i].find(want[i] + "\n"), std::string::npos) << lines[i];

  common::LogCapture log2;
  o = StartOptions{};
  // Without a scheme this has no host part. The app URL is not given, yet its normalisation is
  // skipped for the same reason, so each message is expected once.
  o.tunnelURL = "nohost";
  (void)resolveTunnelValues(o, config::Config{}, src);
  EXPECT_EQ(log2.Count("[korvane] tunnel URL normalization skipped: missing host"), 1u);
  EXPECT_EQ(log2.Count("[korvane] app URL normalization skipped: missing host"), 1u);
}

TEST(ReadTunnelAuthFromConfig, Keys) {
  std::string path = common::testing::ProcessTempDir().file("tunnelauth.json");
  // The capital in "Token" is deliberate input: the key is found whatever its case.
  ASSERT_FALSE(common::fs::WriteFileAtomic(path, R"({"tunnel":{"Token":"a","user_id":"b"}})", 0600));
  auto a = readTunnelAuthFromConfig(path);
  EXPECT_EQ(a.token, "a");
  EXPECT_EQ(a.userID, "b");
  // Broken JSON, and below it a missing file, give empty fields and no failure.
  ASSERT_FALSE(common::fs::WriteFileAtomic(path, "{", 0600));
  EXPECT_EQ(readTunnelAuthFromConfig(path).token, "");
  EXPECT_EQ(readTunnelAuthFromConfig(path + ".missing").userID, "");
}

}  // namespace
}  // namespace korvane::cmd
