/*
 * Checks the restart script and the ssh argument lists as exact text, then runs deploy, connect
 * and restart against an SSH server started for each test. The fixture registers that server as a
 * node with a manager of its own, and the tests reach the node through the id saved in setup.
 * Results are judged from outside as well as by return values: from the processes in the server's
 * namespace, the files on its side and the contents of known_hosts.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "korvane/internal/deployer/deployer.h"
#include "korvane/internal/node/manager.h"
#include "korvane/internal/tunnel/sshd_testing.h"
#include "korvane/internal/tunnel/tunnel.h"

namespace korvane::node {
namespace {

namespace fs = common::fs;
using namespace std::chrono_literals;
using nodecfg::NodeEntry;
using testutil::Sshd;
using testutil::WaitFor;

// Static initialisation registers the environment before the tests run, and the framework then
// owns the object. The variable exists only to make that call happen.
[[maybe_unused]] auto* const kSSHHome = ::testing::AddGlobalTestEnvironment(new testutil::PrivateSSHHome);

TEST(RestartCommand, CandidatesAndLine) {
  // The given folder yields the same path as the last built-in candidate, so three entries remain
  // instead of four.
  EXPECT_EQ(orderedRestartCandidates("/opt/korvid"),
            (std::vector<std::string>{"/opt/korvid/korvid", "$HOME/bin/korvid", "$HOME/korvid"}));
  // The trailing slash is cleaned away, but "~" is not expanded here; it is compared as plain
  // text.
  EXPECT_EQ(orderedRestartCandidates("~/agents/"),
            (std::vector<std::string>{"~/agents/korvid", "$HOME/bin/korvid", "$HOME/korvid", "/opt/korvid/korvid"}));
  EXPECT_EQ(orderedRestartCandidates("$HOME/bin"),
            (std::vector<std::string>{"$HOME/bin/korvid", "$HOME/korvid", "/opt/korvid/korvid"}));
  // $HOME stays in double quotes for the remote shell to expand, while the rest of each path is in
  // single quotes. The pattern '[k]orvid start' does not match its own spelling, so pkill leaves
  // the shell running this line alone. The wait lasts about ten seconds either way: 100 rounds of
  // 0.1 s, or, where sleep takes no fractions, 10 rounds of 1 s that each add 9 + 1 to n.
  EXPECT_EQ(buildRestartCommand("/opt/korvid"),
            "set -e; found=''; for bin in '/opt/korvid/korvid' \"$HOME\"/'bin/korvid' \"$HOME\"/'korvid'; do "
            "if [ -f \"$bin\" ] && [ -x \"$bin\" ]; then found=\"$bin\"; break; fi; done; "
            "if [ -z \"$found\" ]; then echo 'korvid binary not found in known locations' >&2; exit 127; fi; "
            "pkill -u \"$(id -u)\" -f '[k]orvid start' 2>/dev/null || true; "
            "n=0; while [ $n -lt 100 ] && pkill -0 -u \"$(id -u)\" -f '[k]orvid start' 2>/dev/null; do "
            "sleep 0.1 2>/dev/null || { sleep 1; n=$((n+9)); }; "
            "n=$((n+1)); done; "
            "if command -v setsid >/dev/null 2>&1; then setsid \"$found\" start >/tmp/korvid.log 2>&1 < /dev/null & "
            "else nohup \"$found\" start >/tmp/korvid.log 2>&1 < /dev/null & fi");
  // The text before the loop is 18 characters long, so finding the loop at that offset shows that
  // it follows directly and that "~/" became a $HOME the shell can expand.
  EXPECT_EQ(buildRestartCommand("~/x").find("for bin in \"$HOME\"/'x/korvid' "), std::string("set -e; found=''; ").size());
  // A quote inside the path closes the quoted part, is written escaped, and opens a new one.
  EXPECT_EQ(restartCandidateShellWord("/a'b"), "'/a'\\''b'");
}

TEST(SSHArgsForNode, Forms) {
  const std::vector<std::string> head = {"-o", "ConnectTimeout=5", "-o", "ServerAliveInterval=5", "-o", "BatchMode=yes",
                                         "-o", "ControlMaster=no", "-o", "ControlPath=none"};
  struct Case {
    NodeEntry e;
    std::vector<std::string> tail;
  };
  // In the first entry the alias wins over both the host and port 2222, yet the key is still
  // passed. Ports 22 and 0 both leave out -p. In the last entry the host looks like an option and
  // must come after "--".
  const std::vector<Case> cases = {
      {{"i", "n", "10.0.0.5", 2222, 7373, "/k", "", "box"}, {"-i", "/k", "--", "box", "CMD"}},
      {{"i", "n", "10.0.0.5", 2222, 7373, "", "", ""}, {"-p", "2222", "--", "10.0.0.5", "CMD"}},
      {{"i", "n", "10.0.0.5", 22, 7373, "", "", ""}, {"--", "10.0.0.5", "CMD"}},
      {{"i", "n", "10.0.0.5", 0, 7373, "", "", ""}, {"--", "10.0.0.5", "CMD"}},
      {{"i", "n", "-oProxyCommand=touch M", 0, 7373, "", "", ""}, {"--", "-oProxyCommand=touch M", "CMD"}},
  };
  for (const auto& c : cases) {
    Node n(c.e);
    auto want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(sshArgsForNode(n, "CMD"), want);
  }
}

TEST(ValidSSHTarget, HostsThatCannotBeOptions) {
  for (const char* ok : {"10.0.0.5", "box", "user@host", "::1", "fe80::1%eth0"}) EXPECT_TRUE(nodecfg::ValidSSHTarget(ok)) << ok;
  // Refused are the empty string, a leading dash, white space and the control character 0x7f.
  for (const char* bad : {"", "-oProxyCommand=touch M", "-p", "a b", "a\tb", "a\nb", "a\x7f"}) {
    EXPECT_FALSE(nodecfg::ValidSSHTarget(bad)) << bad;
  }
  // Host and alias are checked separately: "bad-alias" has a valid host and is dropped all the
  // same. One bad entry does not keep the others from loading.
  Registry r;
  r.LoadAll({{"good", "", "h", 22, 7373, "", "", ""},
             {"bad-host", "", "-oProxyCommand=touch M", 22, 7373, "", "", ""},
             {"bad-alias", "", "h", 22, 7373, "", "", "a b"}});
  ASSERT_EQ(r.List().size(), 1u);
  EXPECT_EQ(r.List()[0]->ID, "good");
}

// The pids of processes running `<exe> start` in the process namespace `ns`.
std::vector<pid_t> daemonsOf(const std::string& exe, const std::string& ns) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (auto* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string proc = std::string("/proc/") + e->d_name;
    // A process may exit between the directory listing and this read; its command line then counts
    // as empty and it is passed over.
    auto cmd = fs::ReadFile(proc + "/cmdline").value_or("");
    // Arguments in cmdline each end in a NUL, so the length 7 is given explicitly to keep both
    // NULs around "start". Comparing the whole text leaves out shells that merely mention the
    // executable.
    if (cmd != exe + std::string("\0start\0", 7)) continue;
    char link[64] = {};
    ssize_t n = ::readlink((proc + "/ns/pid").c_str(), link, sizeof link - 1);
    // readlink adds no terminator, so the string is built from the returned length. The namespace
    // check leaves out processes with the same command line that belong to another server.
    if (n > 0 && std::string(link, static_cast<size_t>(n)) == ns) out.push_back(std::atoi(e->d_name));
  }
  if (d) ::closedir(d);
  return out;
}

// Gives each test its own folder, SSH server and manager with one remote node. The server must be
// up before the node is added, because its port is part of the entry.
class RemoteNodeTest : public ::testing::Test {
 protected:
  static constexpr const char* kKorvid = KORV_BINARY_DIR "/korvid/cmd/korvid/korvid";

  void SetUp() override {
    KORV_SKIP_WITHOUT_SSH_HOME();
    char tmpl[] = "/tmp/korvane-remote-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    sshd_ = std::make_unique<Sshd>(testutil::Isolation::Processes);
    ManagerOptions o;
    // Short steps keep the retries quick: the waits before reconnecting grow as 0, 100, 200 ms.
    o.restartReconnectStep = 100ms;
    o.proxy.redialStep = 20ms;
    mgr_ = Manager::NewManager(std::make_shared<nodecfg::Store>(dir_ + "/nodes.json"), "",
                               [](const tunnel::Config& c) { return tunnel::New(c); }, o);
    korvidPort_ = korvidPortHeld_.Port();
    // The quote in the token makes the deployment carry a character that is special to a shell.
    auto added = mgr_->Add({"", "remote", Sshd::kAddr, sshd_->Port(), korvidPort_, testutil::UserKey(), "node-tok'en", ""});
    ASSERT_FALSE(added.err);
    id_ = added.id;
  }
  // The manager goes before the server, so its connections are let go while the other side still
  // exists. This also runs when setup was skipped, which is why an empty dir_ must not reach the
  // rm command.
  void TearDown() override {
    mgr_.reset();
    sshd_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  std::shared_ptr<Node> node() { return mgr_->GetRegistry().Get(id_); }

  std::string dir_;
  std::unique_ptr<Sshd> sshd_;
  std::shared_ptr<Manager> mgr_;
  testutil::ReservedPort korvidPortHeld_{"127.0.0.1"};
  int korvidPort_ = 0;
  std::string id_;
};

TEST_F(RemoteNodeTest, DeployConnectRestart) {
  mgr_->SetKorvidBinary(fs::ReadFile(kKorvid).value_or(""));
  ::unsetenv("USER");  // logs in as root
  ASSERT_FALSE(mgr_->Deploy(id_, "~/inst"));
  // A successful deploy leaves this status in place; Connect changes it further down.
  EXPECT_EQ(node()->GetStatus(), Status::Deploying);
  std::string exe = Sshd::RemoteHome() + "/inst/korvid";
  const std::string ns = sshd_->ProcessNamespace();
  ASSERT_FALSE(ns.empty());
  // The daemon is started in the background on the remote side, so it may appear only after Deploy
  // has returned.
  ASSERT_TRUE(WaitFor([&] { return daemonsOf(exe, ns).size() == 1; }));
  pid_t first = daemonsOf(exe, ns)[0];

  // Through the forward, with the token the installation gave the daemon, once it listens.
  ASSERT_TRUE(WaitFor([&] { return testutil::CanConnect("127.0.0.1", korvidPort_); }));
  auto connected = mgr_->Connect(id_);
  ASSERT_FALSE(connected) << connected.Message();
  EXPECT_EQ(node()->GetStatus(), Status::Connected);
  auto* t = dynamic_cast<tunnel::SSHTunnel*>(node()->GetTunnel().get());
  ASSERT_NE(t, nullptr);
  // Shows that the running ssh process got the host after "--", as sshArgsForNode does for the
  // restart command.
  EXPECT_NE(testutil::ProcessArgs(t->Pid()).find("-- 127.0.0.2"), std::string::npos);
  auto pong = mgr_->ForwardCall(id_, "rpc.ping", nullptr, 30s);
  EXPECT_TRUE(pong.ok()) << pong.error().Message();

  ASSERT_FALSE(mgr_->Restart(id_, "~/inst"));
  EXPECT_EQ(node()->GetStatus(), Status::Connected);
  // Exactly one process with a new pid shows that the old daemon was stopped and replaced, not
  // left running beside another.
  auto now = daemonsOf(exe, ns);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], first);

  // Nothing installed where a restart into another folder looks, and a folder named like
  // the executable does not count.
  ASSERT_FALSE(fs::MkdirAll(sshd_->Inside(Sshd::RemoteHome() + "/korvid"), 0755));
  // The folder passes a bare -x test, so only the added -f keeps $HOME/korvid from being chosen.
  // The script then exits before its stop command, and its message comes back through the merged
  // output.
  auto e = mgr_->Restart(id_, "~/elsewhere");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "ssh restart: korvid binary not found in known locations");
  EXPECT_EQ(node()->GetStatus(), Status::Error);
  EXPECT_EQ(daemonsOf(exe, ns).size(), 1u) << "the running daemon was stopped";
}

TEST_F(RemoteNodeTest, DeployFailures) {
  auto none = mgr_->Deploy(id_, "/opt/korvid");
  ASSERT_TRUE(none);
  EXPECT_EQ(none.Message(), "no korvid binary embedded");
  EXPECT_EQ(node()->GetStatus(), Status::Error);

  EXPECT_EQ(mgr_->Deploy("nope", "/opt/korvid").Message(), "node \"nope\" not found");
  EXPECT_EQ(mgr_->Restart("nope", "/opt/korvid").Message(), "node \"nope\" not found");

  // Holding the claim by hand stands for an operation in progress. It has to be released below, or
  // the later deploys would be refused as busy.
  ASSERT_TRUE(node()->TryBeginMaintenance());
  EXPECT_EQ(mgr_->Deploy(id_, "/opt/korvid").Message(), "node \"" + id_ + "\" busy");
  EXPECT_EQ(mgr_->Restart(id_, "/opt/korvid").Message(), "node \"" + id_ + "\" busy");
  node()->EndMaintenance();

  // A host key other than the recorded one: refused, and known_hosts is left as it was.
  mgr_->SetKorvidBinary("BIN");
  // This first contact records the host key, which gives the changed key below something to
  // conflict with.
  ASSERT_FALSE(mgr_->Deploy(id_, "~/k"));
  std::string recorded = testutil::KnownHosts();
  sshd_->NewHostKey();
  auto changed = mgr_->Deploy(id_, "~/k");
  ASSERT_TRUE(changed);
  // A result of 0 from rfind with start 0 means that the message begins with this text; the rest
  // is left open.
  EXPECT_EQ(changed.Message().rfind("ssh connect: ", 0), 0u) << changed.Message();
  EXPECT_EQ(testutil::KnownHosts(), recorded);
  EXPECT_EQ(node()->GetStatus(), Status::Error);
  // The forward refuses it too.
  auto fwd = mgr_->Connect(id_);
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd.Message().rfind("ssh tunnel: tunnel not ready: ", 0), 0u) << fwd.Message();
}

// A host whose key the user revoked gets nothing: no login, no installation, no token.
TEST_F(RemoteNodeTest, RevokedHostKeyGetsNothing) {
  mgr_->SetKorvidBinary("BIN");
  const std::string path = testutil::SSHHome() + "/.ssh/known_hosts";
  const std::string revoked = "@revoked " + sshd_->KnownHostsName() + " " + sshd_->HostKey() + "\n";
  // The revoked entry is in place before the first contact, so no earlier login can have recorded
  // the key as accepted.
  ASSERT_FALSE(fs::WriteFileAtomic(path, revoked, 0600));
  auto e = mgr_->Deploy(id_, "~/k");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "ssh connect: knownhosts: the host key of " + sshd_->KnownHostsName() + " is marked revoked in " + path);
  EXPECT_EQ(node()->GetStatus(), Status::Error);
  EXPECT_EQ(testutil::KnownHosts(), revoked);
  // Neither the install folder nor the daemon's configuration exists, so the refusal came before
  // anything was written on the host.
  EXPECT_FALSE(fs::Exists(sshd_->Inside(Sshd::RemoteHome() + "/k")));
  EXPECT_FALSE(fs::Exists(sshd_->Inside(Sshd::RemoteHome() + "/.korvid/config.json")));
  // The forward, which ssh itself opens, refuses it as well.
  EXPECT_TRUE(mgr_->Connect(id_));
  EXPECT_EQ(testutil::KnownHosts(), revoked);
}

// The refusal comes from restartRemoteNode, after the claim was taken, so unlike an unknown or
// busy node it is also recorded as the node's error.
TEST_F(RemoteNodeTest, LocalNodeRestartIsRefused) {
  auto added = mgr_->Add({"", "here", "127.0.0.1", 22, korvidPort_, "", "", ""});
  auto e = mgr_->Restart(added.id, "/opt/korvid");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "local node restart is not supported");
  EXPECT_EQ(mgr_->GetRegistry().Get(added.id)->GetStatus(), Status::Error);
}

}  // namespace
}  // namespace korvane::node
