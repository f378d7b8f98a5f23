// `korvane login` and `logout` as a user runs them: answers typed on standard input, a stub hub
// and a stub sign-on provider on loopback, the browser played by oauth_browser.py.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "common/loopback_testing.h"
#include "tests/korvane_cli_testing.h"
#include "tests/stubs/http_stub.h"

namespace {

using testutil::HttpStub;
using testutil::kKorvane;
namespace fs = common::fs;
namespace json = common::json;
using namespace std::chrono_literals;

// KORV_SOURCE_DIR has to be a string literal, since it is joined to the path by adjacency. signIn
// hands this script to python3 by full path, because the runs use a working directory of their
// own.
const std::string kBrowser = KORV_SOURCE_DIR "/tests/stubs/oauth_browser.py";

class KorvaneLogin : public testutil::KorvaneCli {
 protected:
  // The base set-up runs first because home_ comes from the base fixture and bin_ is built from
  // it.
  void SetUp() override {
    KorvaneCli::SetUp();
    bin_ = home_ + "/bin";
    fs::MkdirAll(bin_, 0700);
    // This whoami is found before the system's because bin_ leads PATH. It prints the name with
    // blanks around it, and the prompts must still offer plain "bob". USER holds another name, so
    // a default taken from there would show at once.
    fs::WriteFileAtomic(bin_ + "/whoami", "#!/bin/sh\necho ' bob '\n", 0755);
  }
  // Entries of `extra` follow the defaults and may repeat a name: signIn adds
  // QUORLIN_CLIENT_ID=cid after the empty one here, and its tests expect cid to be in force. Keep
  // the append at the end.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> e{"HOME=" + home_, "PATH=" + bin_ + ":/usr/bin:/bin", "USER=nobody-here",
                               "QUORLIN_CLIENT_ID=", "KORVANE_HUB="};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // All the answers are given up front as one string, one line for each prompt in the order asked;
  // a string that is too short stands for input closed in the middle of the dialogue.
  common::exec::Output korvane(const std::vector<std::string>& args, const std::string& input,
                               const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> argv{kKorvane};
    argv.insert(argv.end(), args.begin(), args.end());
    return common::exec::Run(argv, {.timeout = 120s, .stdinData = input, .env = env(extraEnv), .dir = work_}).output;
  }
  std::string localAuthPath() const { return home_ + "/.korvane/local_auth.json"; }
  // A file that cannot be read gives nullopt, so tests ask `EXPECT_FALSE(localAuth())` for "no
  // file", or compare value_or("") with an empty expected text.
  std::optional<std::string> localAuth() const {
    auto r = fs::ReadFile(localAuthPath());
    return r.ok() ? std::optional(*r) : std::nullopt;
  }
  // The text begins with a newline because the prompt before it ends without one and piped input
  // is not echoed. Expected output is thus simply the prompts joined together, then this.
  std::string registered(const std::string& user) const {
    return fmt::format("\nRegistered successfully!\n  userId: {}\nSaved to: {}\n\nCredentials will be used automatically "
                       "by 'korvane start'.\n",
                       user, localAuthPath());
  }
  // The fatal line without its date and time.
  static std::string fatalText(const std::string& err) {
    // Text without the prefix comes back unchanged, so an empty standard error still compares
    // equal to "".
    static const std::regex prefix("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ");
    return std::regex_replace(err, prefix, "");
  }
  std::string bin_;
};

// Keeps the nine permission bits and drops the file type. `st` starts zeroed, so a path that
// cannot be examined gives 0, which matches neither 0600 nor 0700 and fails the test.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(KorvaneLogin, WithoutAHubATokenIsMadeHere) {
  // An empty --hub means no hub, and the bare newline accepts the default id.
  auto r = korvane({"login", "--hub="}, "\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Enter userId (default: bob): " + registered("bob"));
  EXPECT_EQ(r.err, "");
  auto file = localAuth();
  ASSERT_TRUE(file);
  // The whole file is matched, which fixes the key order and the final newline as well as the
  // token's 64 hex digits (32 bytes).
  EXPECT_TRUE(std::regex_match(*file, std::regex("\\{\"userId\":\"bob\",\"token\":\"[0-9a-f]{64}\"\\}\n"))) << *file;
  EXPECT_EQ(modeOf(localAuthPath()), 0600u);
  EXPECT_EQ(modeOf(home_ + "/.korvane"), 0700u);
  // The token is in the file only.
  std::string token = file->substr(file->find("\"token\":\"") + 9, 64);
  // `"token":"` is 9 characters long, so the token is the 64 characters that start 9 past the
  // place where it is found.
  EXPECT_EQ(r.out.find(token), std::string::npos);

  // A typed id: only its first word counts.
  auto typed = korvane({"login", "--hub="}, "  alice  smith\n");
  ASSERT_EQ(typed.exitCode, 0) << typed.err;
  EXPECT_EQ(typed.out, "Enter userId (default: bob): " + registered("alice"));
  // The new id replaces the file that held bob. Only the beginning is compared, as the token made
  // here cannot be known beforehand.
  EXPECT_EQ(localAuth()->find("{\"userId\":\"alice\",\"token\":\""), 0u);
}

TEST_F(KorvaneLogin, RegistersWithTheHubAndReusesTheStoredId) {
  // The stub gives its answers for a path in order: the first serves bob, the second, without a
  // token, serves carol. The angle brackets in the first token show how the file escapes them.
  HttpStub hub(home_, "hub", R"({"/register": [{"status": 200, "body": "{\"token\":\"t<1>\"}"},
                                               {"status": 200, "body": "{\"other\":1}"}]})");
  // The hub URL's path from /api/ on and its query are not part of the endpoint.
  std::string hubURL = hub.url("/api/v?q=1");
  auto r = korvane({"login", "--hub=" + hubURL}, "\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Enter userId (default: bob): " + registered("bob"));
  EXPECT_EQ(r.out.find("t<1>"), std::string::npos);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(localAuth().value_or(""), "{\"userId\":\"bob\",\"token\":\"t\\u003c1\\u003e\"}\n");
  auto reqs = hub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(testutil::field(reqs[0], "method"), "POST");
  EXPECT_EQ(testutil::field(reqs[0], "path"), "/register");
  EXPECT_EQ(testutil::field(reqs[0], "query"), "");
  EXPECT_EQ(testutil::header(reqs[0], "content-type"), "application/json");
  EXPECT_EQ(testutil::field(reqs[0], "body"), "{\"userId\":\"bob\"}");

  // The stored id again: no request, the file as it was.
  auto again = korvane({"login", "--hub=" + hubURL}, "bob\n");
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "Enter userId (default: bob): " + registered("bob"));
  // A second request for bob would have used up the answer without a token and left an empty token
  // in the file; the count and the file together rule that out.
  EXPECT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(localAuth().value_or(""), "{\"userId\":\"bob\",\"token\":\"t\\u003c1\\u003e\"}\n");

  // An answer without a token stores an empty one.
  auto other = korvane({"login", "--hub=" + hubURL}, "carol\n");
  ASSERT_EQ(other.exitCode, 0) << other.err;
  EXPECT_EQ(localAuth().value_or(""), "{\"userId\":\"carol\",\"token\":\"\"}\n");
  EXPECT_EQ(hub.requests().size(), 2u);
}

// An id counts as taken on a 409, and also on a 500 whose body says "already registered". The
// other 500, with "boom", ends the login at once with its status and body.
TEST_F(KorvaneLogin, TakenIdsAndHubFailures) {
  const std::string taken = "userId \"bob\" already registered on hub. Try a different one? (y/n): ";
  const std::string existing = "Enter the existing token for \"bob\" (or press Enter to skip): ";
  const std::string ask = "Enter userId (default: bob): ";
  // `input` is read line by line across the prompts. In the first case Enter registers bob (409),
  // Y asks again, and Enter registers bob once more (200), so two ids are posted. With input
  // closed, each prompt reads as empty: the id falls back to bob, the retry is declined, the token
  // is skipped and the login fails.
  struct Case {
    std::string name, answers, input;
    int rc;
    std::string out;           // the whole of standard output
    std::string err;           // the fatal line without its time; empty: none
    std::string file;          // empty: no file
    std::vector<std::string> posted;  // the ids registered, in order
  } cases[] = {
      {"retry the same id", R"([{"status": 409, "body": "taken"}, {"status": 200, "body": "{\"token\":\"t2\"}"}])",
       "\nY\n\n", 0, ask + taken + ask + registered("bob"), "", "{\"userId\":\"bob\",\"token\":\"t2\"}\n", {"bob", "bob"}},
      {"retry another id", R"([{"status": 409}, {"status": 200, "body": "{\"token\":\"t3\"}"}])", "\nyes\nalice\n", 0,
       ask + taken + ask + registered("alice"), "", "{\"userId\":\"alice\",\"token\":\"t3\"}\n", {"bob", "alice"}},
      {"decline both offers", R"([{"status": 409}])", "\nn\n\n", 1, ask + taken + existing,
       "login failed: userId \"bob\" already registered on hub\n", "", {"bob"}},
      {"type the existing token", R"([{"status": 409}])", "\nn\ntok\n", 0, ask + taken + existing + registered("bob"), "",
       "{\"userId\":\"bob\",\"token\":\"tok\"}\n", {"bob"}},
      {"a 500 that says already registered", R"([{"status": 500, "body": "user already registered"}])", "\nN\ntok\n", 0,
       ask + taken + existing + registered("bob"), "", "{\"userId\":\"bob\",\"token\":\"tok\"}\n", {"bob"}},
      {"input closed after a 409", R"([{"status": 409}])", "", 1, ask + taken + existing,
       "login failed: userId \"bob\" already registered on hub\n", "", {"bob"}},
      {"another 500", R"([{"status": 500, "body": "boom"}])", "\n", 1, ask, "login failed: register failed (HTTP 500): boom\n",
       "", {"bob"}},
  };
  // The stored file is removed before each run. Left in place, a bob from an earlier case would be
  // reused without any request, and a failing case would seem to have written a file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(localAuthPath().c_str());
    HttpStub hub(home_, "hub", "{\"/register\": " + c.answers + "}");
    auto r = korvane({"login", "--hub=" + hub.url("")}, c.input);
    EXPECT_EQ(r.exitCode, c.rc) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(fatalText(r.err), c.err);
    EXPECT_EQ(localAuth().value_or(""), c.file);
    std::vector<std::string> posted;
    // The ids are kept in order of arrival, which tells a retry under the same id from a retry
    // under another.
    for (const auto& q : hub.requests()) posted.push_back(json::GetString(*json::ParseObject(testutil::field(q, "body")), "userId"));
    EXPECT_EQ(posted, c.posted);
  }

  // The texts of the failures whose cause is ours to word.
  HttpStub junk(home_, "junk", R"({"/register": [{"status": 200, "body": "<html>"}], "/big/register": [{"status": 200, "bytes": 1048577}]})");
  // `rfind(text, 0) == 0` tests for a prefix. What follows is the JSON parser's own wording, which
  // is left open.
  auto notJSON = korvane({"login", "--hub=" + junk.url("")}, "\n");
  EXPECT_EQ(fatalText(notJSON.err).rfind("login failed: parse register response: ", 0), 0u) << notJSON.err;
  // The stub sends 1048577 bytes, one more than the limit named in the message. The path /big
  // stays in front of /register, unlike a path from /api/ on.
  auto big = korvane({"login", "--hub=" + junk.url("/big")}, "\n");
  EXPECT_EQ(fatalText(big.err), fmt::format("login failed: register request failed: Post \"{}\": response body larger than "
                                            "1048576 bytes\n",
                                            junk.url("/big/register")));
  int closed = common::FreeLoopbackPort();
  auto refused = korvane({"login", fmt::format("--hub=ws://127.0.0.1:{}/tunnel", closed)}, "\n");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(fatalText(refused.err),
            fmt::format("login failed: register request failed: Post \"http://127.0.0.1:{0}/tunnel/register\": dial tcp "
                        "127.0.0.1:{0}: connect: connection refused\n",
                        closed));
  // The table's last case left no file behind, so this covers all three runs after it.
  EXPECT_FALSE(localAuth());
}

TEST_F(KorvaneLogin, Logout) {
  // Both prompts stand on one line because the typed newline between them is not echoed.
  const std::string ask = "Enter userId to unregister (default: bob): Enter token: ";
  const std::string stored = "{\"userId\":\"bob\",\"token\":\"t\"}\n";
  // The file goes when the hub agrees and the id is the stored one. Signing off alice succeeds but
  // keeps bob's file; a refusal by the hub keeps it too; an empty token stops the command before
  // any request is sent.
  struct Case {
    std::string name, answers, hubPath, input;
    int rc;
    std::string out, err;
    bool fileKept;
    std::string body;  // of the one unregister request; empty: none sent
  } cases[] = {
      {"own id", R"([{"status": 200}])", "/tunnel/bob?x=1", "\nt\n", 0,
       ask + "Hub unregistration succeeded.\nRemoved local auth for user=bob\nUnregistered successfully.\n", "", false,
       "{\"token\":\"t\",\"userId\":\"bob\"}"},
      {"another id", R"([{"status": 200}])", "", "alice\nsecret\n", 0,
       ask + "Hub unregistration succeeded.\nUnregistered successfully.\n", "", true,
       "{\"token\":\"secret\",\"userId\":\"alice\"}"},
      {"hub refuses", R"([{"status": 500, "body": "nope"}])", "", "\nt\n", 1, ask,
       "logout failed: hub unregistration failed: unregister failed (HTTP 500): nope\n", true,
       "{\"token\":\"t\",\"userId\":\"bob\"}"},
      {"no token", R"([{"status": 200}])", "", "\n\n", 1, ask, "logout failed: token is required\n", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No login runs in this test, so the directory and the file are made by hand. The file is
    // written anew for each case, since the first one removes it.
    fs::MkdirAll(home_ + "/.korvane", 0700);
    fs::WriteFileAtomic(localAuthPath(), stored, 0600);
    HttpStub hub(home_, "hub", "{\"/unregister\": " + c.answers + "}");
    auto r = korvane({"logout", "--hub=" + hub.url(c.hubPath)}, c.input);
    EXPECT_EQ(r.exitCode, c.rc);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(fatalText(r.err), c.err);
    EXPECT_EQ(localAuth().has_value(), c.fileKept);
    auto reqs = hub.requests();
    if (c.body.empty()) {
      EXPECT_TRUE(reqs.empty());
    } else {
      ASSERT_EQ(reqs.size(), 1u);
      // The first case's hub URL ends in /tunnel/bob?x=1, yet the request goes to /unregister: the
      // path from /tunnel/ on and the query are dropped.
      EXPECT_EQ(testutil::field(reqs[0], "path"), "/unregister");
      EXPECT_EQ(testutil::header(reqs[0], "content-type"), "application/json");
      EXPECT_EQ(testutil::field(reqs[0], "body"), c.body);
    }
  }

  // Without a hub only the file goes.
  fs::WriteFileAtomic(localAuthPath(), stored, 0600);
  // The typed token differs from the stored "t" and the file still goes: with no hub, the id
  // decides.
  auto local = korvane({"logout", "--hub="}, "bob\nanything\n");
  EXPECT_EQ(local.exitCode, 0) << local.err;
  EXPECT_EQ(local.out, ask + "Removed local auth for user=bob\nUnregistered successfully.\n");
  EXPECT_FALSE(localAuth());
  int closed = common::FreeLoopbackPort();
  auto refused = korvane({"logout", fmt::format("--hub=http://127.0.0.1:{}", closed)}, "\nt\n");
  EXPECT_EQ(fatalText(refused.err),
            fmt::format("logout failed: hub unregistration failed: unregister request failed: Post "
                        "\"http://127.0.0.1:{0}/unregister\": dial tcp 127.0.0.1:{0}: connect: connection refused\n",
                        closed));
}

// Sign-in through the provider stub: the browser script runs `korvane login` and answers the
// URL it prints.
class KorvaneSignIn : public KorvaneLogin {
 protected:
  // `rc` stays -1 when no report could be read, which equals neither of the exit codes the tests
  // expect. `answers` holds what the callback server replied to the browser, in order.
  struct Run {
    int rc = -1;
    std::string out, err, authorize;
    std::vector<json::Object> answers;
  };
  // The script starts korvane, plays the browser and prints one JSON report with the exit code,
  // both outputs, the URL it was given and the callback's replies. Each call picks a new callback
  // port.
  Run signIn(const HttpStub& provider, const std::vector<std::string>& browserArgs,
             const std::vector<std::string>& extraEnv = {}) {
    // Kept in a member because the tests compare it afterwards with the authorize URL and the
    // token request. It is not updated when extraEnv replaces QUORLIN_REDIRECT_URI.
    redirect_ = fmt::format("http://127.0.0.1:{}/callback", common::FreeLoopbackPort());
    // The authorize URL already carries a query, scope=openid, which must survive when the
    // sign-in's own parameters are added.
    std::vector<std::string> e{"QUORLIN_CLIENT_ID=cid", "QUORLIN_AUTHORIZE_URL=" + provider.url("/authorize?scope=openid"),
                               "QUORLIN_TOKEN_URL=" + provider.url("/token"), "QUORLIN_PROFILE_URL=" + provider.url("/profile"),
                               "QUORLIN_REDIRECT_URI=" + redirect_, "QUORLIN_CLIENT_SECRET="};
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> argv{"/usr/bin/python3", kBrowser};
    // The script's own options go before --run; what follows it is the command to start.
    argv.insert(argv.end(), browserArgs.begin(), browserArgs.end());
    // The hub is never asked on this road.
    for (const char* a : {"--run", kKorvane.c_str(), "login", "--hub=http://127.0.0.1:1"}) argv.push_back(a);
    auto r = common::exec::Run(argv, {.timeout = 120s, .env = env(e), .dir = work_});
    // An ASSERT would not compile here, because it returns no value and this function returns a
    // Run. Failures are recorded and the caller goes on with what there is.
    EXPECT_FALSE(r.error) << r.error.Message() << r.output.err;
    Run run;
    auto report = json::ParseObject(r.output.out);
    if (!report.ok()) {
      ADD_FAILURE() << "browser report: " << r.output.out << r.output.err;
      return run;
    }
    run.rc = static_cast<int>(json::GetInt(*report, "rc").value_or(-1));
    run.out = json::GetString(*report, "stdout");
    run.err = fatalText(json::GetString(*report, "stderr"));
    run.authorize = json::GetString(*report, "authorize");
    if (const auto* a = json::GetArray(*report, "answers")) {
      for (const auto& v : *a) run.answers.push_back(v.as_object());
    }
    return run;
  }
  std::string oauthPath() const { return home_ + "/.korvane/oauth.json"; }
  std::string redirect_;
};

// Also serves as a marker below: an answer with this body must be HTML, the other answers plain
// text.
const std::string kSuccessPage = "<h1>Login successful!</h1><p>You can close this tab and return to the terminal.</p>";

TEST_F(KorvaneSignIn, CodeForTokenAndProfile) {
  // The snake_case key wins when both are present, but an empty string or a zero counts as absent:
  // in the third case access_token "" gives way to "a2" and expires_in 0 to 60. The user id is the
  // first non-empty candidate; with userId, username and zarnId empty it is email, ahead of mail.
  struct Case {
    std::string name, token, profile, secret, file, tokenForm;
  } cases[] = {
      {"plain", R"({"access_token":"a"})", R"({"userId":"u1","email":"e"})", "", "{\"userId\":\"u1\",\"accessToken\":\"a\"}\n",
       ""},
      {"refresh, lifetime and a secret", R"({"access_token":"a","accessToken":"other","refresh_token":"r","expires_in":3600})",
       R"({"user_id":"u1","email":"e"})", "s&x",
       "{\"userId\":\"u1\",\"accessToken\":\"a\",\"refreshToken\":\"r\",\"expiresIn\":3600}\n", "client_secret=s%26x&"},
      {"camelCase keys only", R"({"access_token":"","accessToken":"a2","expires_in":0,"expiresIn":60,"refreshToken":"r2"})",
       R"({"userId":"","username":"","zarnId":"","email":"e@x","mail":"m"})", "",
       "{\"userId\":\"e@x\",\"accessToken\":\"a2\",\"refreshToken\":\"r2\",\"expiresIn\":60}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(oauthPath().c_str());
    // json::Quote turns each body into a JSON string, because the stub's script is itself JSON.
    // The doubled braces are fmt's way to write single ones.
    HttpStub provider(home_, "provider",
                      fmt::format(R"({{"/token": [{{"status": 200, "body": {}}}], "/profile": [{{"status": 200, "body": {}}}]}})",
                                  json::Quote(c.token), json::Quote(c.profile)));
    auto r = signIn(provider, {}, {"QUORLIN_CLIENT_SECRET=" + c.secret});
    ASSERT_EQ(r.rc, 0) << r.err;
    // `{"userId":"` is 11 characters, so the id runs from there to the next quote: for the first
    // case the quote is at 13, which gives "u1".
    std::string user = c.file.substr(11, c.file.find('"', 11) - 11);
    EXPECT_EQ(r.out, "\nPlease open the following URL in your browser and sign in:\n" + r.authorize +
                         "\n\nLogin successful! userId=" + user + "\nToken saved to: " + oauthPath() + "\n");
    EXPECT_EQ(r.err, "");
    std::string redirectForm = "redirect_uri=" + std::regex_replace(std::regex_replace(redirect_, std::regex(":"), "%3A"),
                                                                    std::regex("/"), "%2F");
    // The parameters come in alphabetical order, with scope taken from the configured URL among
    // them. The state is new for each run, so its shape is matched: 32 hex digits.
    EXPECT_TRUE(std::regex_match(r.authorize, std::regex(provider.url("/authorize") + "\\?client_id=cid&" + redirectForm +
                                                         "&response_type=code&scope=openid&state=[0-9a-f]{32}")))
        << r.authorize;
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(json::GetInt(r.answers[0], "status"), 200);
    EXPECT_EQ(json::GetString(r.answers[0], "type"), "text/html; charset=utf-8");
    EXPECT_EQ(json::GetString(r.answers[0], "body"), kSuccessPage);
    EXPECT_EQ(fs::ReadFile(oauthPath()).value_or(""), c.file);
    EXPECT_EQ(modeOf(oauthPath()), 0600u);

    auto reqs = provider.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(testutil::field(reqs[0], "method"), "POST");
    EXPECT_EQ(testutil::field(reqs[0], "path"), "/token");
    EXPECT_EQ(testutil::header(reqs[0], "content-type"), "application/x-www-form-urlencoded");
    // The form is in alphabetical order too, which puts tokenForm between client_id and code. An
    // empty secret leaves client_secret out, and "s&x" is sent as s%26x. The redirect URI must be
    // the one the authorize URL named.
    EXPECT_EQ(testutil::field(reqs[0], "body"), "client_id=cid&" + c.tokenForm + "code=c1&grant_type=authorization_code&" + redirectForm);
    // `accessToken":"` is 14 characters; the token begins right after it and ends at the next
    // quote.
    std::string access = c.file.substr(c.file.find("accessToken\":\"") + 14);
    access = access.substr(0, access.find('"'));
    EXPECT_EQ(testutil::field(reqs[1], "path"), "/profile");
    EXPECT_EQ(testutil::header(reqs[1], "content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(testutil::field(reqs[1], "body"), "accessToken=" + access);
    // The access token travels in the form body and not in a header.
    EXPECT_EQ(testutil::header(reqs[1], "authorization"), "");
    // The tokens stay in the file.
    EXPECT_EQ(r.out.find("accessToken"), std::string::npos);
    // A token such as "a" occurs in ordinary words, so it is looked for as a printed value, "=a"
    // at the end of a line.
    EXPECT_EQ(r.out.find("=" + access + "\n"), std::string::npos);
  }
}

TEST_F(KorvaneSignIn, FailuresWriteNothing) {
  const std::string ok = R"({"status": 200, "body": "{\"access_token\":\"a\"}"})";
  const std::string me = R"({"status": 200, "body": "{\"userId\":\"u1\"}"})";
  // An empty `query` leaves the script's usual one, and {state} stands for the state of the
  // running sign-in. An error parameter is reported even when the state is wrong; the state comes
  // next, then the code. Once the callback is in order the browser is told of success, even if the
  // token or profile request then fails.
  struct Case {
    std::string name, query, token, profile;
    std::string err;     // the fatal line; ending in "…" compares only what comes before
    std::string answer;  // the callback's answer
  } cases[] = {
      {"wrong state", "code=c1&state=wrong", ok, me, "login failed: state mismatch\n", "State mismatch"},
      {"error before state", "error=x&state=wrong", ok, me, "login failed: oauth error: x\n", "Login error: x"},
      {"no code", "state={state}&code=", ok, me, "login failed: missing code\n", "Missing authorization code"},
      {"token refused", "", R"({"status": 400, "body": "bad code"})", me, "login failed: token request failed (400): bad code\n",
       kSuccessPage},
      {"lifetime as text", "", R"({"status": 200, "body": "{\"access_token\":\"a\",\"expires_in\":\"3600\"}"})", me,
       "login failed: parse token response: …", kSuccessPage},
      {"no access token", "", R"({"status": 200, "body": "{\"refresh_token\":\"r\"}"})", me,
       "login failed: token response did not contain access_token\n", kSuccessPage},
      {"profile refused", "", ok, R"({"status": 500, "body": "down"})", "login failed: fetch profile: profile request failed (500): down\n",
       kSuccessPage},
      {"numeric user id", "", ok, R"({"status": 200, "body": "{\"userId\":7}"})", "login failed: fetch profile: parse profile: …",
       kSuccessPage},
      {"provider error", "", ok, R"({"status": 200, "body": "{\"error\":\"invalid_token\",\"userId\":\"u1\"}"})",
       "login failed: fetch profile: profile api error: invalid_token\n", kSuccessPage},
      {"no user id", "", ok, R"({"status": 200, "body": "{\"name\":\"x\",\"email\":\"\"}"})",
       "login failed: fetch profile: profile response did not contain a recognizable user id: {\"name\":\"x\",\"email\":\"\"}\n",
       kSuccessPage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStub provider(home_, "provider", fmt::format(R"({{"/token": [{}], "/profile": [{}]}})", c.token, c.profile));
    std::vector<std::string> args;
    if (!c.query.empty()) args = {"--query", c.query};
    auto r = signIn(provider, args);
    EXPECT_EQ(r.rc, 1);
    if (c.err.ends_with("…")) {
      // "…" takes three bytes in UTF-8, so its size is measured rather than taken as 1.
      std::string head = c.err.substr(0, c.err.size() - std::string("…").size());
      EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(json::GetInt(r.answers[0], "status"), 200);
    EXPECT_EQ(json::GetString(r.answers[0], "body"), c.answer);
    EXPECT_EQ(json::GetString(r.answers[0], "type"),
              c.answer == kSuccessPage ? "text/html; charset=utf-8" : "text/plain; charset=utf-8");
    // This holds also where a token was received and the profile failed: nothing is stored until
    // both are in.
    EXPECT_FALSE(fs::Exists(oauthPath()));
  }

  // Nothing to listen on, and a token endpoint that is not there.
  HttpStub provider(home_, "provider", "{}");
  // The output is empty because the callback server has to be listening before the URL is printed.
  auto noPort = signIn(provider, {}, {"QUORLIN_REDIRECT_URI=http://127.0.0.1/callback"});
  EXPECT_EQ(noPort.rc, 1);
  EXPECT_EQ(noPort.out, "");
  EXPECT_EQ(noPort.err, "login failed: listen callback server: listen tcp: address 127.0.0.1: missing port in address\n");
  int closed = common::FreeLoopbackPort();
  auto refused = signIn(provider, {}, {fmt::format("QUORLIN_TOKEN_URL=http://127.0.0.1:{}/token", closed)});
  EXPECT_EQ(refused.err, fmt::format("login failed: token request: Post \"http://127.0.0.1:{0}/token\": dial tcp "
                                     "127.0.0.1:{0}: connect: connection refused\n",
                                     closed));
  EXPECT_FALSE(fs::Exists(oauthPath()));
}

// A redirect that would repeat a request's secrets (the code and client secret, the access
// token, the hub token) to another origin is the answer itself: the call fails with its status
// and nothing reaches the other place.
TEST_F(KorvaneSignIn, RedirectsKeepSecretsHome) {
  // Another loopback address makes this another origin. Its token and profile answers are good
  // ones, so a redirect that was followed would end in a successful sign-in instead of some other
  // error.
  HttpStub away(home_, "away", R"({"/token": [{"status": 200, "body": "{\"access_token\":\"a\"}"}],
                                   "/profile": [{"status": 200, "body": "{\"userId\":\"u1\"}"}]})",
                "127.0.0.2");
  // 307 and 308 keep the method and the body, so following one would send the form again in full.
  // The stub's answer has no body, which is why the expected messages end in a colon and a blank.
  auto to = [&](int status, const std::string& path) {
    return fmt::format(R"({{"status": {}, "location": "{}"}})", status, away.url(path));
  };
  const std::string ok = R"({"status": 200, "body": "{\"access_token\":\"a\"}"})";
  struct Case {
    std::string name, token, profile, err;
  } cases[] = {
      {"token endpoint", to(307, "/token"), ok, "login failed: token request failed (307): \n"},
      {"profile endpoint", ok, to(308, "/profile"), "login failed: fetch profile: profile request failed (308): \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStub provider(home_, "provider", fmt::format(R"({{"/token": [{}], "/profile": [{}]}})", c.token, c.profile));
    // With a client secret set, the redirected token request has one to lose besides the code.
    auto r = signIn(provider, {}, {"QUORLIN_CLIENT_SECRET=s"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::Exists(oauthPath()));
  }

  HttpStub hub(home_, "hub",
               fmt::format(R"({{"/register": [{}], "/unregister": [{}]}})", to(307, "/register"), to(308, "/unregister")));
  auto login = korvane({"login", "--hub=" + hub.url("")}, "\n");
  EXPECT_EQ(login.exitCode, 1);
  EXPECT_EQ(fatalText(login.err), "login failed: register failed (HTTP 307): \n");
  EXPECT_FALSE(localAuth());
  // The login above stored nothing, so the token is typed here; it is what the redirected request
  // would carry away.
  auto logout = korvane({"logout", "--hub=" + hub.url("")}, "\nhub-token\n");
  EXPECT_EQ(logout.exitCode, 1);
  EXPECT_EQ(fatalText(logout.err), "logout failed: hub unregistration failed: unregister failed (HTTP 308): \n");
  // One request for each command: a redirect is not tried again at the hub either. The last check
  // covers the two sign-ins above as well.
  EXPECT_EQ(hub.requests().size(), 2u);
  EXPECT_TRUE(away.requests().empty());
}

}  // namespace
