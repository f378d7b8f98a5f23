/*
 * Checks the SSH config parser against real files in a temporary home directory. The fixture makes
 * a fresh home with an empty .ssh folder for each test, and its parse helper writes a body to the
 * config file and reads it back through parseSSHConfigFile. Blocks runs a table of bodies and
 * expected hosts, Errors covers missing, overlong and unopenable input, and FromHome goes through
 * ParseSSHConfig by pointing HOME at the fixture's folder. HOME belongs to the whole process, so
 * that last test puts the old value back at its end.
 */
#include "korvane/internal/nodecfg/sshconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/fsutil.h"

namespace korvane::nodecfg {

// This and PrintTo must stay outside the unnamed namespace: the vector comparison and GoogleTest
// find them by argument-dependent lookup, which searches the namespace of SSHHost itself. A field
// added to SSHHost has to be added here too, or the tests will not notice when it differs.
bool operator==(const SSHHost& a, const SSHHost& b) {
  return a.Name == b.Name && a.HostName == b.HostName && a.User == b.User && a.Port == b.Port &&
         a.IdentityFile == b.IdentityFile && a.ProxyCommand == b.ProxyCommand && a.Error == b.Error;
}
void PrintTo(const SSHHost& h, std::ostream* os) {
  *os << "{" << h.Name << " " << h.HostName << " u=" << h.User << " p=" << h.Port << " i=" << h.IdentityFile
      << " pc=" << h.ProxyCommand << " err=" << h.Error << "}";
}

namespace {

namespace fs = common::fs;

class SSHConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/korvane-sshconfig-XXXXXX";
    home_ = mkdtemp(tmpl);
    ASSERT_FALSE(fs::MkdirAll(home_ + "/.ssh", 0700));
    // Only the path is set; the config file does not exist until a test writes it, which FromHome
    // relies on.
    path_ = home_ + "/.ssh/config";
  }
  void TearDown() override { std::system(("rm -rf " + home_).c_str()); }
  common::Result<std::vector<SSHHost>> parse(const std::string& body) {
    // Each call replaces the same file, so nothing of an earlier case is left for the next. An
    // Error converts to true when it holds a failure, hence EXPECT_FALSE.
    EXPECT_FALSE(fs::WriteFileAtomic(path_, body, 0600));
    return parseSSHConfigFile(home_, path_);
  }
  std::string home_, path_;
};

TEST_F(SSHConfigTest, Blocks) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<SSHHost> want;
  };
  const std::string h = home_;
  // The expected hosts list Name, HostName, User, Port, IdentityFile and ProxyCommand in the order
  // the struct declares them; a seventh value is Error, empty when left out. Port 22 is the
  // default, so it also stands for a port line that was ignored or refused.
  const std::vector<Case> cases = {
      {"wildcard block then box", "Host *\n  User everyone\n\nHost box\n  HostName 10.1.2.3\n",
       {{"box", "10.1.2.3", "", 22, "", ""}}},
      {"first name of a host line", "Host a b\n HostName h.example\n", {{"a", "h.example", "", 22, "", ""}}},
      {"bad port kept at 22, good port read",
       "Host p1\nHostName x\nPort abc\nHost p2\nHostName y\nPort 2222\n",
       {{"p1", "x", "", 22, "", ""}, {"p2", "y", "", 2222, "", ""}}},
      {"identity files under the home, the last one wins",
       "Host k\nHostName z\nIdentityFile ~/.ssh/first\nIdentityFile ~/.ssh/k\nHost k2\nHostName z\n"
       "IdentityFile ~keys/a\nHost k3\nHostName z\nIdentityFile /abs/key\n",
       {{"k", "z", "", 22, h + "/.ssh/k", ""}, {"k2", "z", "", 22, h + "/keys/a", ""},
        {"k3", "z", "", 22, "/abs/key", ""}}},
      {"a block without a host name", "Host onlyuser\n  User bob\n", {}},
      {"keywords in any case, value blanks collapsed, quotes kept",
       "HOST Mixed\n\tHoStNaMe m.example\n uSeR  alice\n PORT 2200\n"
       "  ProxyCommand   ssh  -W \"%h:%p\"   jump\n",
       {{"Mixed", "m.example", "alice", 2200, "", "ssh -W \"%h:%p\" jump"}}},
      {"comments, key=value and lone words skipped",
       "# Host commented\nHost c\n  HostName=ignored\n  HostName\n  HostName real\n  # User x\n",
       {{"c", "real", "", 22, "", ""}}},
      {"match lines leave the block current", "Host m\nMatch exec true\nHostName after.match\n",
       {{"m", "after.match", "", 22, "", ""}}},
      {"question mark pattern has no block, lines ignored until the next host",
       "Host web?\nHostName skipped\nUser u\nHost next\nHostName n\n", {{"next", "n", "", 22, "", ""}}},
      {"keywords before any host", "HostName top\nUser u\nHost x\nHostName x.example\n",
       {{"x", "x.example", "", 22, "", ""}}},
      {"signed ports", "Host s\nHostName s\nPort +23\nHost t\nHostName t\nPort +-1\n",
       {{"s", "s", "", 23, "", ""}, {"t", "t", "", 22, "", ""}}},
      {"ports ssh refuses make the block unusable",
       "Host big\nHostName b\nPort 70000\nHost neg\nHostName n\nPort -22\nHost zero\nHostName z\nPort +0\n"
       "Host huge\nHostName h\nPort 99999999999999999999\nHost later\nHostName l\nPort 65536\nPort 22\n"
       "Host edge\nHostName e\nPort 65535\n",
       {{"big", "b", "", 22, "", "", "ssh config: bad port \"70000\": outside 1-65535"},
        {"neg", "n", "", 22, "", "", "ssh config: bad port \"-22\": outside 1-65535"},
        {"zero", "z", "", 22, "", "", "ssh config: bad port \"+0\": outside 1-65535"},
        {"huge", "h", "", 22, "", "", "ssh config: bad port \"99999999999999999999\": outside 1-65535"},
        {"later", "l", "", 22, "", "", "ssh config: bad port \"65536\": outside 1-65535"},
        {"edge", "e", "", 65535, "", ""}}},
  };
  for (const auto& c : cases) {
    auto got = parse(c.body);
    // This must stop the test on failure, because the next check dereferences the result.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(SSHConfigTest, Errors) {
  // A missing file is no error.
  auto none = parseSSHConfigFile(home_, home_ + "/.ssh/absent");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // One overlong line fails the whole parse, also the hosts read before it.
  std::string body = "Host a\nHostName a\n" + std::string("# ") + std::string(70000, 'x') + "\nHost b\nHostName b\n";
  // The long line has 70002 bytes against a limit of 65536. It is a comment, yet it still fails
  // the parse, since the length is checked while reading, before the parser looks for '#'.
  auto tooLong = parse(body);
  ASSERT_FALSE(tooLong.ok());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(tooLong.error().Message().rfind("scan ssh config: ", 0), 0u) << tooLong.error().Message();

  // At the limit itself the line is read.
  std::string limit = "Host a\nHostName " + std::string(kSSHConfigMaxLine - 9, 'h') + "\n";
  // "HostName " takes 9 bytes and the name 65527, together exactly 65536; the line feed uses the
  // one extra byte that the parser gives its reader.
  auto atLimit = parse(limit);
  ASSERT_TRUE(atLimit.ok()) << atLimit.error().Message();
  ASSERT_EQ(atLimit->size(), 1u);

  // A folder in place of the file cannot be opened as one.
  ASSERT_FALSE(fs::MkdirAll(home_ + "/.ssh/dir", 0700));
  auto dir = parseSSHConfigFile(home_, home_ + "/.ssh/dir");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message().rfind("open ssh config: ", 0), 0u) << dir.error().Message();
}

TEST_F(SSHConfigTest, FromHome) {
  std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home_.c_str(), 1);
  // The .ssh folder is there but the config file is not, so this takes the missing-file path and
  // yields no hosts.
  auto empty = ParseSSHConfig();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  ASSERT_FALSE(fs::WriteFileAtomic(path_, "Host h\nHostName 10.0.0.1\n", 0600));
  auto one = ParseSSHConfig();
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].HostName, "10.0.0.1");
  ::unsetenv("HOME");
  // With HOME unset the call fails before it opens a file, unlike the missing config above, which
  // is no error.
  auto noHome = ParseSSHConfig();
  ASSERT_FALSE(noHome.ok());
  EXPECT_EQ(noHome.error().Message().rfind("get home dir: ", 0), 0u);
  ::setenv("HOME", old.c_str(), 1);
}

}  // namespace
}  // namespace korvane::nodecfg
