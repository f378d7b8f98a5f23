/*
 * Tests the sign-in from its settings to the token and profile requests, with a Python script in
 * the browser's place and an HTTP stub as the provider. The login tests pass DoLogin an output
 * stream backed by Browser, so flushing the printed URL runs the script, and its report of the
 * answers is checked afterwards. The provider test calls exchangeAndProfile directly, without a
 * callback server. The configuration tests change the process's QUORLIN_* variables and leave them
 * unset at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ostream>
#include <regex>
#include <sstream>

#include "common/exec.h"
#include "common/json.h"
#include "common/loopback_testing.h"
#include "common/raw_http_testing.h"
#include "common/temp_dir_testing.h"
#include "common/wait_testing.h"
#include "korvane/internal/oauth/oauth.h"
#include "tests/stubs/http_stub.h"

namespace korvane::oauth {
namespace {

using namespace std::chrono_literals;
namespace json = common::json;

TEST(OAuthConfig, EnvironmentOverDefaults) {
  const char* names[] = {"QUORLIN_AUTHORIZE_URL", "QUORLIN_TOKEN_URL", "QUORLIN_PROFILE_URL",
                         "QUORLIN_CLIENT_ID", "QUORLIN_CLIENT_SECRET", "QUORLIN_REDIRECT_URI"};
  // Clears whatever the surrounding environment holds, so the defaults are what is seen.
  for (const char* n : names) ::unsetenv(n);
  ::setenv("QUORLIN_TOKEN_URL", "", 1);  // set but empty counts as unset
  Config d = DefaultConfig();
  // Just the scheme and the path are compared, because the host between them is set when the
  // program is built.
  EXPECT_EQ(d.AuthorizeURL.rfind("https://", 0), 0u);
  EXPECT_TRUE(d.AuthorizeURL.ends_with("/oauth2/authorize"));
  EXPECT_TRUE(d.TokenURL.ends_with("/oauth2/accessToken"));
  EXPECT_TRUE(d.ProfileURL.ends_with("/oauth2/profile"));
  EXPECT_EQ(d.ClientID, "");
  EXPECT_EQ(d.ClientSecret, "");
  EXPECT_EQ(d.RedirectURI, "http://localhost:8384/callback");
  EXPECT_EQ(listenAddr(d), "localhost:8384");

  // Giving each variable a value that contains its own name exposes two settings read from each
  // other's variable.
  for (const char* n : names) ::setenv(n, (std::string("v-") + n).c_str(), 1);
  Config c = DefaultConfig();
  EXPECT_EQ(c.AuthorizeURL, "v-QUORLIN_AUTHORIZE_URL");
  EXPECT_EQ(c.TokenURL, "v-QUORLIN_TOKEN_URL");
  EXPECT_EQ(c.ProfileURL, "v-QUORLIN_PROFILE_URL");
  EXPECT_EQ(c.ClientID, "v-QUORLIN_CLIENT_ID");
  EXPECT_EQ(c.ClientSecret, "v-QUORLIN_CLIENT_SECRET");
  EXPECT_EQ(c.RedirectURI, "v-QUORLIN_REDIRECT_URI");
  for (const char* n : names) ::unsetenv(n);
}

TEST(OAuthConfig, AuthorizeURL) {
  struct Case {
    std::string authorize, want;
  } cases[] = {
      {"https://sso.example/oauth2/authorize",
       "https://sso.example/oauth2/authorize?client_id=c+1&redirect_uri=http%3A%2F%2F127.0.0.1%3A9000%2Fcallback%3Fx%3D1"
       "&response_type=code&state=S"},
      // Other parameters stay (decoded and written again), the four are replaced, all sorted.
      {"https://sso.example/a?state=old&zeta=z&scope=read%20write&client_id=old&alpha=%41#frag",
       "https://sso.example/a?alpha=A&client_id=c+1&redirect_uri=http%3A%2F%2F127.0.0.1%3A9000%2Fcallback%3Fx%3D1"
       "&response_type=code&scope=read+write&state=S&zeta=z#frag"},
  };
  for (const auto& c : cases) {
    // Filled by position, with IdleTimeout left at its default. The space in "c 1" must come out
    // as "+", and the redirect URI's own "?x=1" must be escaped so that it stays inside its
    // parameter.
    Config cfg{c.authorize, "", "", "c 1", "", "http://127.0.0.1:9000/callback?x=1"};
    auto u = AuthorizeURLWithState(cfg, "S");
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(*u, c.want);
  }
  Config bad{"http://a b/%zz", "", "", "c", "", ""};
  auto e = AuthorizeURLWithState(bad, "S");
  ASSERT_FALSE(e.ok());
  // Compared as a prefix, since the text after it is the URL library's own wording.
  EXPECT_EQ(e.error().Message().rfind("parse \"http://a b/%zz\": ", 0), 0u) << e.error().Message();
}

TEST(OAuthConfig, ListenAddress) {
  struct Case {
    std::string redirect, want;
  } cases[] = {
      {"http://127.0.0.1:9000/cb", "127.0.0.1:9000"},
      {"http://:9000/callback", "localhost:9000"},
      {"http://[::1]:9000/callback", "[::1]:9000"},
      {"http://user@localhost:7000/callback", "localhost:7000"},
      {"http://localhost/callback", "localhost"},  // listening then fails: no port
      {"/callback", "localhost:8384"},
      {"not a url", "localhost:8384"},
      {"", "localhost:8384"},
  };
  for (const auto& c : cases) {
    // The redirect URI is the sixth field of Config; the others have no part in the address.
    EXPECT_EQ(listenAddr(Config{"", "", "", "", "", c.redirect}), c.want) << c.redirect;
  }
}

// The user at the browser: when the login flushes the authorization URL, oauth_browser.py reads
// what was printed and makes its calls before the flush returns, so the test needs no waiting.
class Browser : public std::stringbuf {
 public:
  explicit Browser(std::vector<std::string> args) : args_(std::move(args)) {}
  json::Object report;

 protected:
  // Called by the stream's flush on the login's own thread, which stays blocked until the script
  // ends. That works because the callbacks are served by another thread, already listening when
  // the URL is printed.
  int sync() override {
    // Flushes before the URL is printed and those after the script has run do nothing, so the
    // script runs once at most.
    if (ran_ || str().find("state=") == std::string::npos) return 0;
    ran_ = true;
    std::vector<std::string> argv{"/usr/bin/python3", KORV_SOURCE_DIR "/tests/stubs/oauth_browser.py"};
    argv.insert(argv.end(), args_.begin(), args_.end());
    // The script receives everything printed so far on its standard input and finds the URL there.
    auto r = common::exec::Run(argv, {.timeout = 120s, .stdinData = str()});
    EXPECT_FALSE(r.error) << r.error.Message() << r.output.err;
    // Output that is not a JSON object leaves the report empty, which the callers' checks on the
    // number of answers then catch.
    if (auto o = json::ParseObject(r.output.out); o.ok()) report = *o;
    return 0;
  }

 private:
  std::vector<std::string> args_;
  bool ran_ = false;
};

// Turns the script's report into status and body pairs, in the order reported. A report without
// "answers" gives an empty list and an entry without a status gives 0, so a broken report fails a
// comparison.
std::vector<std::pair<int64_t, std::string>> answers(const json::Object& report) {
  std::vector<std::pair<int64_t, std::string>> out;
  if (const auto* a = json::GetArray(report, "answers")) {
    for (const auto& v : *a) out.emplace_back(json::GetInt(v.as_object(), "status").value_or(0), json::GetString(v.as_object(), "body"));
  }
  return out;
}

TEST(DoLogin, FailuresBeforeAnyCode) {
  std::ostringstream quiet;
  auto noClient = DoLogin(Config{"http://127.0.0.1:1/a", "", "", "", "", ""}, quiet, 1ms);
  ASSERT_FALSE(noClient.ok());
  EXPECT_EQ(noClient.error().Message(), "QUORLIN_CLIENT_ID is not set");
  // Empty output shows that the missing client id was noticed before a URL was printed.
  EXPECT_EQ(quiet.str(), "");

  // One port serves both logins in turn, so the second also depends on the first having let go of
  // it.
  int port = common::FreeLoopbackPort();
  // The callback is served at /callback whatever path the redirect URI names: /cb finds
  // nothing and the login runs out of time.
  {
    Browser b({});
    std::ostream out(&b);
    // One millisecond is enough: the script has finished its call before the wait begins, and a
    // 404 never reaches the callback handler, so no result can be pending.
    auto r = DoLogin(Config{"http://127.0.0.1:1/a", "", "", "c", "", fmt::format("http://127.0.0.1:{}/cb", port)}, out, 1ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "login timeout");
    auto got = answers(b.report);
    ASSERT_EQ(got.size(), 1u) << json::Marshal(b.report);
    EXPECT_EQ(got[0].first, 404);
    EXPECT_EQ(got[0].second, "404 page not found\n");
  }
  // Results after the first are answered and dropped: the login ends with the first.
  {
    // The mismatch takes the error slot as number 1, so "denied" finds that slot taken and is
    // dropped. The valid code goes into its own slot but with a later number, and the login still
    // reports the mismatch.
    Browser b({"--query", "state=wrong&code=c", "--query", "error=denied", "--query", "code=c&state={state}"});
    std::ostream out(&b);
    auto r = DoLogin(Config{"http://127.0.0.1:1/a", "", "", "c", "", fmt::format("http://127.0.0.1:{}/callback", port)},
                     out, 60s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "state mismatch");
    auto got = answers(b.report);
    ASSERT_EQ(got.size(), 3u) << json::Marshal(b.report);
    EXPECT_EQ(got[0].second, "State mismatch");
    EXPECT_EQ(got[1].second, "Login error: denied");
    EXPECT_EQ(got[2].second, "<h1>Login successful!</h1><p>You can close this tab and return to the terminal.</p>");
  }
  // The callback server is gone once the login has returned.
  int fd = common::DialLoopback(static_cast<uint16_t>(port));
  EXPECT_LT(fd, 0);
  if (fd >= 0) ::close(fd);
}

// A token or profile endpoint that takes the request and never answers fails the login at the
// idle bound instead of holding it.
TEST(ExchangeAndProfile, AnEndpointThatNeverAnswers) {
  common::testing::TempDir dir("oauth-idle");
  // A valid token answer for the profile case, which has to get past the first request before it
  // can stall on the second.
  const std::string token = R"([{"status": 200, "body": "{\"access_token\": \"at\"}"}])";
  struct Case {
    const char* name;
    std::string script;
    std::string path;  // of the request left without an answer
    std::string wrap;
  } cases[] = {
      {"token", R"({"/token": [{"hold": true}]})", "/token", "token request"},
      {"profile", R"({"/token": )" + token + R"(, "/profile": [{"hold": true}]})", "/profile", "fetch profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by pointer so that the release callback given to CallWithin can destroy the stub while
    // the call is still running.
    auto provider = std::make_unique<testutil::HttpStub>(dir.path(), c.name, c.script);
    Config cfg{"", provider->url("/token"), provider->url("/profile"), "client", "", "http://localhost:8384/callback"};
    // Replaces the 60 s default to keep the test short; the same 200ms appears in the expected
    // message.
    cfg.IdleTimeout = 200ms;
    bool inTime = false;
    auto r = common::testutil::CallWithin([&] { return exchangeAndProfile(cfg, "code"); },
                                          [&] { provider.reset(); }, inTime);
    EXPECT_TRUE(inTime) << "the login waited on the provider past the bound";
    ASSERT_FALSE(r.ok());
    // The stub is gone if the release callback ran, and its URL can no longer be asked for.
    // Otherwise the prefix tells which of the two requests stalled: "token request" or "fetch
    // profile".
    if (provider) {
      EXPECT_EQ(r.error().Message(),
                fmt::format("{}: Post \"{}\": no data received for 200ms", c.wrap, provider->url(c.path)));
    }
  }
}

}  // namespace
}  // namespace korvane::oauth
