/*
 * Tests the command line at two levels: in process, with callbacks that record their arguments and
 * a map in place of the environment, and through the built program, with its real exit status and
 * output streams. Most tests walk a table of cases and trace the arguments, so a failure names its
 * row. The in-process tests read no real variable, and the program test blanks the ones for the
 * hub, tunnel and app URLs.
 */
#include "korvane/cmd/korvane/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "common/exec.h"

namespace korvane::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The path comes from the build, so the program must be built before the Program test runs.
const std::string kKorvane = KORV_BINARY_DIR "/korvane/cmd/korvane/korvane";

// A file that cannot be opened gives an empty string and no error, which is why the caller checks
// for empty.
std::string golden() {
  std::ifstream f(KORV_SOURCE_DIR "/korvane/cmd/korvane/testdata/usage.txt");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Records which command ran with what, so a case can check the parsed values.
struct Recorder {
  // Stays empty until a callback runs, which lets a test show that no command was reached.
  std::string ran;
  StartOptions start;
  std::vector<std::string> values;

  // The callbacks hold this, so the Recorder must outlive the Commands it hands out. They all
  // return 0, so another status must come from Dispatch itself.
  Commands commands() {
    Commands c;
    c.start = [this](const StartOptions& o) { ran = "start", start = o; return 0; };
    c.login = [this](const std::string& hub) { ran = "login", values = {hub}; return 0; };
    c.logout = [this](const std::string& hub) { ran = "logout", values = {hub}; return 0; };
    // Kept in call order, tunnel URL, token and app URL, which is how the qr cases list them.
    c.qr = [this](const std::string& u, const std::string& t, const std::string& a) {
      ran = "qr", values = {u, t, a};
      return 0;
    };
    c.status = [this] { ran = "status"; return 0; };
    c.rotateToken = [this](const std::string& t) { ran = "rotate-token", values = {t}; return 0; };
    return c;
  }
};

// The lambda owns a copy of the map, so it can outlive the argument. A missing name gives an empty
// string, as ProcessGetenv does.
Getenv envOf(std::map<std::string, std::string> m) {
  return [m](const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
}

// Covers the commands whose arguments are plain strings; start passes a struct and has its own
// test below.
TEST(Dispatch, ChoosesCommandAndParsesFlags) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string domain;
    std::string ran;
    // An empty list means the callback got no arguments, as with status; a list of one empty
    // string means it got an empty one, as with rotate-token alone.
    std::vector<std::string> values;  // login/logout/qr/rotate-token
  };
  // The hub rows climb the order of precedence: an empty KORVANE_HUB falls back to the domain, a
  // set one beats the domain, and a flag beats the domain too.
  const Case cases[] = {
      {{"login"}, {}, "", "login", {""}},
      {{"login"}, {{"KORVANE_HUB", ""}}, "hub.test", "login", {"https://hub.test"}},
      {{"login"}, {{"KORVANE_HUB", "https://env.test"}}, "hub.test", "login", {"https://env.test"}},
      {{"logout", "-hub", "https://a"}, {}, "hub.test", "logout", {"https://a"}},
      {{"logout", "--hub=https://b"}, {}, "", "logout", {"https://b"}},
      // Parsing stops at the first non-flag and after "--".
      {{"login", "x", "--hub", "https://a"}, {}, "", "login", {""}},
      {{"login", "--", "--hub", "https://a"}, {}, "", "login", {""}},
      {{"login", "--hub", "--", "x"}, {}, "", "login", {"--"}},
      {{"qr", "--tunnel-url", "u", "-tunnel-token=t"}, {}, "hub.test", "qr", {"u", "t", "https://hub.test"}},
      {{"qr"}, {{"KORVANE_APP_URL", "https://app"}, {"KORVANE_TUNNEL_TOKEN", "tok"}}, "hub.test", "qr",
       {"", "tok", "https://app"}},
      {{"rotate-token", "--not-a-flag"}, {}, "", "rotate-token", {"--not-a-flag"}},
      {{"rotate-token"}, {}, "", "rotate-token", {""}},
      {{"status", "--whatever"}, {}, "", "status", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Fresh for each row, so a command recorded by one case cannot satisfy the next.
    Recorder r;
    IO io;
    // On a mismatch io.err is printed too, which shows the parse message behind the status.
    EXPECT_EQ(Dispatch(c.args, r.commands(), envOf(c.env), c.domain, io), 0) << io.err;
    EXPECT_EQ(r.ran, c.ran);
    EXPECT_EQ(r.values, c.values);
  }
}

// The domain is fixed at hub.test, so the hub column shows whether the value came from the
// default, the environment or a flag.
TEST(Dispatch, StartOptions) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string hub;
    bool qr;
    bool reality;
  };
  // In the row "-", "--qr" the dash selects start and then stops Parse at index 0, so qr stays
  // false. In the last row the key comes from a flag and the server name from the environment,
  // which shows that the two sources combine.
  const Case cases[] = {
      {{"start"}, {}, "https://hub.test", false, false},
      {{"--qr"}, {}, "https://hub.test", true, false},
      // A lone dash begins with "-" too; as a flag argument it ends the flags.
      {{"-"}, {}, "https://hub.test", false, false},
      {{"-", "--qr"}, {}, "https://hub.test", false, false},
      {{"start", "-qr=false", "--hub", "h"}, {}, "h", false, false},
      {{"start", "--qr=T"}, {{"KORVANE_HUB", "https://env"}}, "https://env", true, false},
      // Both the key and the server name are needed.
      {{"start", "--reality-pub", "k", "--reality-sid", "s"}, {}, "https://hub.test", false, false},
      {{"start", "--reality-pub", "k"}, {{"KORVANE_REALITY_SNI", "sni"}}, "https://hub.test", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Recorder r;
    IO io;
    ASSERT_EQ(Dispatch(c.args, r.commands(), envOf(c.env), "hub.test", io), 0) << io.err;
    EXPECT_EQ(r.ran, "start");
    EXPECT_EQ(r.start.hub, c.hub);
    EXPECT_EQ(r.start.qr, c.qr);
    // Must stop the test on a mismatch, because the lines below dereference the optional.
    ASSERT_EQ(r.start.reality.has_value(), c.reality);
    if (c.reality) {
      EXPECT_EQ(r.start.reality->PublicKey, "k");
      // No short ID was given in this row, and the configuration is still made.
      EXPECT_EQ(r.start.reality->ShortId, "");
      EXPECT_EQ(r.start.reality->ServerName, "sni");
    }
  }
}

// Covers the ways Parse ends a command early: status 2 for a bad flag, 0 when help is asked for.
TEST(Dispatch, BadFlagsPrintTheSummary) {
  // The default shown is hub.test even in the row that sets "--hub x" before "-help", since Parse
  // builds the summary before it reads a flag.
  const std::string loginSummary =
      "Usage of login:\n"
      "  -hub string\n"
      "    \tbraxhall URL for registration (env KORVANE_HUB) (default \"https://hub.test\")\n";
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string err;
  };
  // The message names the flag with one dash and without its value, so "--bogus" and "-bogus=1"
  // give the same text.
  const Case cases[] = {
      {{"login", "--bogus"}, 2, "flag provided but not defined: -bogus\n" + loginSummary},
      {{"login", "-bogus=1"}, 2, "flag provided but not defined: -bogus\n" + loginSummary},
      {{"login", "--hub"}, 2, "flag needs an argument: -hub\n" + loginSummary},
      {{"login", "---hub"}, 2, "bad flag syntax: ---hub\n" + loginSummary},
      {{"login", "-h"}, 0, loginSummary},
      {{"login", "--hub", "x", "-help"}, 0, loginSummary},
      {{"start", "--qr=maybe"}, 2, "invalid boolean value \"maybe\" for -qr: parse error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Recorder r;
    IO io;
    EXPECT_EQ(Dispatch(c.args, r.commands(), envOf({}), "hub.test", io), c.rc);
    // Holds for the help rows as well: status 0 there does not mean that login ran.
    EXPECT_EQ(r.ran, "");
    // Even help asked for with "-h" after a command goes to io.err, unlike the full usage text.
    EXPECT_EQ(io.out, "");
    // A prefix is enough, so the start row can leave out its long summary.
    EXPECT_THAT(io.err, StartsWith(c.err));
  }
}

// Dispatch declares tunnel-url first and app-url fourth, so this order can come only from the
// sort. The domain is empty, so hub shows no default, while tunnel-url shows the value from the
// environment.
TEST(Dispatch, StartSummaryListsFlagsAlphabetically) {
  Recorder r;
  IO io;
  ASSERT_EQ(Dispatch({"start", "-h"}, r.commands(), envOf({{"KORVANE_TUNNEL_URL", "wss://t"}}), "", io), 0);
  EXPECT_EQ(io.err,
            "Usage of start:\n"
            "  -app-url string\n"
            "    \tapp-facing hub URL for QR code, if different from tunnel-url (env KORVANE_APP_URL)\n"
            "  -hub string\n"
            "    \tbraxhall public base URL, e.g. https://domain (env KORVANE_HUB)\n"
            "  -qr\n"
            "    \tprint connection QR code to terminal after startup\n"
            "  -reality-pub string\n"
            "    \tREALITY public key base64 (env KORVANE_REALITY_PUB)\n"
            "  -reality-sid string\n"
            "    \tREALITY short ID hex (env KORVANE_REALITY_SID)\n"
            "  -reality-sni string\n"
            "    \tREALITY server name (env KORVANE_REALITY_SNI)\n"
            "  -tunnel-token string\n"
            "    \ttunnel auth token (env KORVANE_TUNNEL_TOKEN)\n"
            "  -tunnel-url string\n"
            "    \ttunnel hub URL (env KORVANE_TUNNEL_URL) (default \"wss://t\")\n");
}

// Each match includes the indent and the line end, so text left over after the URL would fail it.
TEST(Dispatch, UsageFillsTheDefaultHub) {
  std::string u = UsageText("hub.test");
  EXPECT_THAT(u, HasSubstr("  korvane login --hub https://hub.test\n"));
  EXPECT_THAT(u, HasSubstr("  korvane start --hub https://hub.test --qr\n"));
}

// The program itself: exit statuses and where each text goes.
TEST(Program, ExitsAndTexts) {
  // out must match exactly, while the error text is compared only from its start.
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string out;
    std::string errPrefix;
  };
  const std::string usage = golden();
  // Stops here if the golden file could not be read, since the usage rows would otherwise compare
  // with an empty text.
  ASSERT_FALSE(usage.empty());
  // No arguments and "help" print the same text and differ only in status, 1 against 0. "--bogus"
  // without a command reports the usage of start, the command that flags alone imply.
  const Case cases[] = {
      {{}, 1, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"version"}, 0, "korvane v1.0.12\n", ""},
      {{"Start"}, 1, "", "unknown command: Start\n"},
      {{""}, 1, "", "unknown command: \n"},
      {{"start", "--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of start:\n  -app-url string\n"},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of start:\n"},
      {{"start", "-h"}, 0, "", "Usage of start:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The program's path comes first, as argv expects; the case lists only what follows it.
    std::vector<std::string> argv{kKorvane};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // An empty variable counts as unset, so these three supply no flag defaults to the program.
    auto r = common::exec::Run(argv, {.env = {"KORVANE_HUB=", "KORVANE_TUNNEL_URL=", "KORVANE_APP_URL="}});
    EXPECT_EQ(r.output.exitCode, c.rc);
    EXPECT_EQ(r.output.out, c.out);
    EXPECT_THAT(r.output.err, StartsWith(c.errPrefix));
  }
}

}  // namespace
}  // namespace korvane::cmd
