/*
 * Checks the path quoting, the plan and the deployment itself. The first two tests compare text
 * and try the words in a local sh. The fixture's tests start an SSH server, dial it, deploy
 * through it and inspect the node's files from the local side. Dialling also records the host key
 * in a known_hosts file, and the two refusal tests at the end depend on that record.
 */
#include "korvane/internal/deployer/deployer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "korvane/internal/tunnel/sshd_testing.h"

namespace korvane::deployer {
namespace {

namespace fs = common::fs;
using testutil::Sshd;

// Runs during static initialisation, so the environment is registered before the first test
// starts. googletest owns the object, and the variable exists only to make the call happen.
[[maybe_unused]] auto* const kSSHHome = ::testing::AddGlobalTestEnvironment(new testutil::PrivateSSHHome);

// Holds a single quote, blanks, both forms of command substitution, double quotes and a semicolon.
// If a shell expanded it, touch would create a file M, and the tests look for that file.
const std::string kHostile = "a'b $(touch M) `touch M` \"c\" d;e";

TEST(ShellCommandPath, TheShellTakesEveryCharacterLiterally) {
  struct Case {
    std::string path, word, shellSees;  // shellSees: "H" stands for $HOME
  };
  const std::vector<Case> cases = {
      {"/opt/korvid", "'/opt/korvid'", "/opt/korvid"},
      {"~/k", "\"$HOME\"/'k'", "H/k"},
      {"$HOME/k", "\"$HOME\"/'k'", "H/k"},
      {"/x/" + kHostile, "", "/x/" + kHostile},
      {"~/" + kHostile, "", "H/" + kHostile},
      {"~x/y", "'~x/y'", "~x/y"},
      {"~", "\"$HOME\"", "H"},
      {"$HOME", "\"$HOME\"", "H"},
      {"~~", "'~~'", "~~"},
  };
  char tmpl[] = "/tmp/korvane-words-XXXXXX";
  // The shell runs in this empty folder, so an M created by a badly quoted word would show up
  // here.
  std::string cwd = ::mkdtemp(tmpl);
  for (const auto& c : cases) {
    std::string w = shellCommandPath(c.path);
    // Rows with an empty word skip the text comparison, and the shell's own reading below still
    // checks them.
    if (!c.word.empty()) EXPECT_EQ(w, c.word);
    // A home with a blank in it is not split.
    auto r = common::exec::Run({"sh", "-c", "printf %s " + w}, {.env = {"HOME=/h o"}, .dir = cwd});
    ASSERT_FALSE(r.error) << r.error.Message();
    std::string want = c.shellSees;
    // Puts the HOME given to sh in place of the H: "H/k" becomes "/h o/k". Had the shell split the
    // word, printf would join the parts without the blank and print "/ho/k".
    if (want == "H" || want.rfind("H/", 0) == 0) want = "/h o" + want.substr(1);
    EXPECT_EQ(r.output.out, want);
  }
  EXPECT_FALSE(fs::Exists(cwd + "/M"));
  std::system(("rm -rf " + cwd).c_str());
}

TEST(PlanStepsWithToken, Steps) {
  auto plain = PlanStepsWithToken("/opt/korvid", "BIN", "");
  // ASSERT stops the test here, as the lines below index into the steps.
  ASSERT_EQ(plain.size(), 8u);
  std::vector<std::string> kinds, commands;
  for (const auto& s : plain) kinds.push_back(s.Kind), commands.push_back(s.Command);
  EXPECT_EQ(kinds, (std::vector<std::string>{"mkdir", "exec", "exec", "upload", "exec", "exec", "exec", "exec"}));
  EXPECT_EQ(commands[0], "mkdir -p '/opt/korvid'");
  EXPECT_EQ(commands[1], "pkill -u \"$(id -u)\" -f '[k]orvid start' 2>/dev/null || true");
  EXPECT_EQ(commands[2],
            "n=0; while [ $n -lt 100 ] && pkill -0 -u \"$(id -u)\" -f '[k]orvid start' 2>/dev/null; do "
            "sleep 0.1 2>/dev/null || { sleep 1; n=$((n+9)); }; "
            "n=$((n+1)); done");
  // The upload goes to the .new name, and the mv in the next step puts it in place.
  EXPECT_EQ(plain[3].Path, "/opt/korvid/korvid.new");
  EXPECT_EQ(plain[3].Data, "BIN");
  EXPECT_EQ(plain[3].Mode, 0755);
  EXPECT_EQ(commands[4], "mv -f '/opt/korvid/korvid.new' '/opt/korvid/korvid'");
  EXPECT_EQ(commands[5], "chmod +x '/opt/korvid/korvid'");
  EXPECT_EQ(commands[6], "'/opt/korvid/korvid' version || true");
  EXPECT_EQ(commands[7],
            "if command -v setsid >/dev/null 2>&1; then setsid '/opt/korvid/korvid' start >/tmp/korvid.log 2>&1 "
            "< /dev/null & else nohup '/opt/korvid/korvid' start >/tmp/korvid.log 2>&1 < /dev/null & fi");

  auto withToken = PlanStepsWithToken("~/k/", "BIN", "t\"o<k", 7400);
  ASSERT_EQ(withToken.size(), 10u);
  EXPECT_EQ(withToken[0].Command, "mkdir -p \"$HOME\"/'k/'");
  // The two configuration steps sit at 3 and 4, after the daemon has stopped, and move the
  // executable's upload from 3 to 5.
  EXPECT_EQ(withToken[3].Kind, "upload");
  EXPECT_EQ(withToken[3].Path, "~/k/config.json");
  EXPECT_EQ(withToken[3].Mode, 0600);
  EXPECT_EQ(withToken[3].Data, "{\"port\": 7400, \"token\": \"t\\\"o\\u003ck\"}\n");
  EXPECT_EQ(withToken[4].Kind, "config");
  EXPECT_EQ(withToken[4].Path, "~/.korvid/config.json");
  EXPECT_EQ(withToken[4].Data, R"({"port":7400,"token":"t\"o\u003ck"})");
  EXPECT_EQ(withToken[5].Path, "~/k/korvid.new");
}

// Gives each test its own server and a client already logged in to it.
class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORV_SKIP_WITHOUT_SSH_HOME();
    sshd_ = std::make_unique<Sshd>(testutil::Isolation::Processes);
    DialConfig cfg{Sshd::kAddr, sshd_->Port(), "root", fs::ReadFile(testutil::UserKey()).value_or(""),
                   testutil::SSHHome() + "/.ssh/known_hosts"};
    auto c = SSHClient::Dial(cfg);
    ASSERT_TRUE(c.ok()) << c.error().Message() << "\n" << sshd_->Log();
    client_ = std::move(*c);
  }
  // Maps a path on the node to one this process can open, so results are read directly and not
  // through the connection under test.
  std::string inside(const std::string& path) { return sshd_->Inside(path); }
  std::string home(const std::string& rel) { return inside(Sshd::RemoteHome() + "/" + rel); }
  // A missing file gives 0, which matches none of the modes expected here.
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // Members are destroyed in reverse order, so the client goes before the server it is connected
  // to.
  std::unique_ptr<Sshd> sshd_;
  std::unique_ptr<SSHClient> client_;
};

TEST_F(DeployTest, InstallsStartsAndSetsTheDaemonToken) {
  static constexpr const char* kKorvid = KORV_BINARY_DIR "/korvid/cmd/korvid/korvid";
  std::string exe = fs::ReadFile(kKorvid).value_or("");
  ASSERT_FALSE(exe.empty());
  // An earlier daemon configuration with its own members, world-readable.
  ASSERT_FALSE(fs::MkdirAll(home(".korvid"), 0700));
  // These members are not part of the plan's data, so they survive only if the configuration is
  // merged and not replaced.
  ASSERT_FALSE(fs::WriteFileAtomic(home(".korvid/config.json"), R"({"data_dir": "/root/d", "extra": [1, 2]})", 0644));
  ::chmod(home(".korvid/config.json").c_str(), 0644);
  int port = testutil::FreePortOn("127.0.0.1");
  // Special to both the shell and JSON: the token has to reach the files unchanged and run nothing
  // on the way.
  std::string token = "tok'en $(touch M) \"x\"";
  Deployer d(*client_);
  ASSERT_FALSE(d.DeployWithToken("~/inst " + kHostile, exe, token, port));
  std::string dir = home("inst " + kHostile);
  EXPECT_EQ(fs::ReadFile(dir + "/korvid").value_or(""), exe);
  EXPECT_EQ(modeOf(dir + "/korvid"), 0755u);
  // The rename used up the temporary name.
  EXPECT_FALSE(fs::Exists(dir + "/korvid.new"));
  // The double quotes are escaped for JSON, while the single quote and the $( ) arrive as they
  // are.
  EXPECT_EQ(fs::ReadFile(dir + "/config.json").value_or(""),
            "{\"port\": " + std::to_string(port) + ", \"token\": \"tok'en $(touch M) \\\"x\\\"\"}\n");
  EXPECT_EQ(modeOf(dir + "/config.json"), 0600u);
  auto daemonCfg = common::json::ParseObject(fs::ReadFile(home(".korvid/config.json")).value_or(""));
  ASSERT_TRUE(daemonCfg.ok());
  EXPECT_EQ(common::json::GetString(*daemonCfg, "token"), token);
  EXPECT_EQ(common::json::GetInt(*daemonCfg, "port"), port);
  EXPECT_EQ(common::json::GetString(*daemonCfg, "data_dir"), "/root/d");
  EXPECT_NE(common::json::GetArray(*daemonCfg, "extra"), nullptr);
  // The file began as 0644, and writing the merged version leaves it to the owner alone.
  EXPECT_EQ(modeOf(home(".korvid/config.json")), 0600u);
  // The daemon runs with that configuration on the node's port.
  EXPECT_TRUE(testutil::WaitFor([&] { return testutil::CanConnect("127.0.0.1", port); }))
      << fs::ReadFile(inside("/tmp/korvid.log")).value_or("");
  // A command substitution run by the login shell would have left M in the home folder, where that
  // shell starts.
  EXPECT_FALSE(fs::Exists(home("M")));
  EXPECT_TRUE(testutil::KnownHostsHas(sshd_->KnownHostsName(), sshd_->HostKey()));

  // Deploying again over a 0644 install configuration leaves it owner-only.
  ::chmod((dir + "/config.json").c_str(), 0644);
  ASSERT_FALSE(d.DeployWithToken("~/inst " + kHostile, exe, token, port));
  // Holds because the upload removes an owner-only file first: written over, the file would have
  // kept 0644.
  EXPECT_EQ(modeOf(dir + "/config.json"), 0600u);
}

// The home folder named alone is the login user's home, as the path words under it are.
TEST_F(DeployTest, IntoTheHomeItself) {
  Deployer d(*client_);
  for (const std::string dir : {"~", "$HOME"}) {
    SCOPED_TRACE(dir);
    ::unlink(home("korvid").c_str());
    ::unlink(home("config.json").c_str());
    // "BIN" is no program, but the version step ignores its status and the start runs in the
    // background, so the deployment still succeeds.
    ASSERT_FALSE(d.DeployWithToken(dir, "BIN", "tok"));
    EXPECT_EQ(fs::ReadFile(home("korvid")).value_or(""), "BIN");
    EXPECT_EQ(modeOf(home("config.json")), 0600u);
    // Quoting the whole path would have made folders literally named ~ and $HOME.
    EXPECT_FALSE(fs::Exists(home("~")));
    EXPECT_FALSE(fs::Exists(home("$HOME")));
  }
}

TEST_F(DeployTest, FailingSteps) {
  Deployer d(*client_);
  // A plain file where a folder is needed makes mkdir, the first step, fail, so no daemon is
  // stopped and nothing is copied.
  ASSERT_FALSE(fs::WriteFileAtomic(home("file"), "x", 0600));
  auto e = d.DeployWithToken("~/file/x", "BIN", "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "step mkdir \"mkdir -p \\\"$HOME\\\"/'file/x'\": Process exited with status 1");

  // The sink's exit status alone judges an upload.
  auto up = d.scpUpload("~/no/such/f", "data", 0644);
  ASSERT_TRUE(up);
  EXPECT_EQ(up.Message(), "Process exited with status 1");

  ASSERT_FALSE(fs::MkdirAll(home(".korvid"), 0700));
  // Text that does not parse has to stop the merge before it writes, so the same bytes are
  // expected afterwards.
  ASSERT_FALSE(fs::WriteFileAtomic(home(".korvid/config.json"), "{not json", 0600));
  auto cfg = d.DeployWithToken("~/k", "BIN", "tok");
  ASSERT_TRUE(cfg);
  // The empty quotes are the config step's missing command. The parser's own words after the
  // prefix are not compared.
  EXPECT_EQ(cfg.Message().rfind("step config \"\": parse ~/.korvid/config.json: ", 0), 0u) << cfg.Message();
  EXPECT_EQ(fs::ReadFile(home(".korvid/config.json")).value_or(""), "{not json");

  // Called directly, since the plan does not produce a step of this kind.
  EXPECT_EQ(d.execStep({"copy", "", "", "", 0}).Message(), "unknown step kind: copy");
}

TEST_F(DeployTest, DialRefusesAChangedHostKey) {
  client_.reset();
  std::string before = testutil::KnownHosts();
  // The dial in SetUp must have recorded a key, or the new one would have nothing to mismatch.
  ASSERT_FALSE(before.empty());
  sshd_->NewHostKey();
  DialConfig cfg{Sshd::kAddr, sshd_->Port(), "root", fs::ReadFile(testutil::UserKey()).value_or(""),
                 testutil::SSHHome() + "/.ssh/known_hosts"};
  auto c = SSHClient::Dial(cfg);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Message().find("key mismatch"), std::string::npos) << c.error().Message();
  // A refused key neither replaces the recorded one nor is added beside it.
  EXPECT_EQ(testutil::KnownHosts(), before);
}

// The system's known_hosts revokes as the user's does, and the user's file is left as it was.
TEST_F(DeployTest, DialRefusesAKeyTheSystemFileRevokes) {
  client_.reset();
  std::string before = testutil::KnownHosts();
  const std::string global = testutil::SSHHome() + "/ssh_known_hosts";
  const std::string name = sshd_->KnownHostsName();
  // The user's file already lists this same key from the dial in SetUp, so the revocation has to
  // win over a match.
  ASSERT_FALSE(fs::WriteFileAtomic(global, "@revoked " + name + " " + sshd_->HostKey() + "\n", 0644));
  DialConfig cfg{Sshd::kAddr, sshd_->Port(), "root", fs::ReadFile(testutil::UserKey()).value_or(""),
                 testutil::SSHHome() + "/.ssh/known_hosts"};
  cfg.globalKnownHostsPath = global;
  // The file is removed right after the dial and ahead of the checks, because a failing ASSERT
  // returns at once and would leave it behind.
  auto c = SSHClient::Dial(cfg);
  ::unlink(global.c_str());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "knownhosts: the host key of " + name + " is marked revoked in " + global);
  EXPECT_EQ(testutil::KnownHosts(), before);
}

}  // namespace
}  // namespace korvane::deployer
