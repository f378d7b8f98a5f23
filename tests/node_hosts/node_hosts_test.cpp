// A phone on the gateway deploys, restarts and calls korvid on remote nodes that are hosts of
// their own: each a network namespace reached over a veth pair, with its own processes and a
// fresh home, /tmp and /opt, and sshd on port 22. The daemon's port exists only inside the
// node, so every call crosses the gateway's ssh port forward.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "common/json.h"
#include "korvane/internal/node/manager.h"
#include "korvane/internal/tunnel/sshd_testing.h"
#include "korvane/internal/tunnel/tunnel.h"
#include "korvane/internal/ws/gateway_testing.h"
#include "korvane/internal/ws/phone_testing.h"

namespace korvane::ws {
namespace {

namespace fs = common::fs;
using namespace std::chrono_literals;
using testutil::Isolation;
using testutil::Phone;
using testutil::Sshd;

[[maybe_unused]] auto* const kSSHHome = ::testing::AddGlobalTestEnvironment(new testutil::PrivateSSHHome);

constexpr const char* kGatewayToken = "gw-token";
constexpr const char* kKorvid = KORV_BINARY_DIR "/korvid/cmd/korvid/korvid";
// Quotes, a blank and a command substitution: the node must get it literally.
const std::string kNodeToken = "tok 'a' \"b\" $(touch /tmp/M) `id`";

// The pids, as the node numbers them, of its processes running `<exe> start`.
std::vector<int> daemonsOn(const Sshd& host, const std::string& exe) {
  std::vector<int> out;
  std::string procs = host.Inside("/proc");
  DIR* d = ::opendir(procs.c_str());
  while (auto* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto cmd = fs::ReadFile(procs + "/" + e->d_name + "/cmdline").value_or("");
    if (cmd == exe + std::string("\0start\0", 7)) out.push_back(std::atoi(e->d_name));
  }
  if (d) ::closedir(d);
  return out;
}

int modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class NodeHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORV_SKIP_WITHOUT_NODE_NETWORK();
    char tmpl[] = "/tmp/korvane-hosts-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    node::ManagerOptions o;
    o.proxy.redialStep = 20ms;
    manager_ = node::Manager::NewManager(std::make_shared<nodecfg::Store>(dir_ + "/nodes.json"), "",
                                         [](const tunnel::Config& c) { return tunnel::New(c); }, o);
    auto exe = fs::ReadFile(kKorvid);
    ASSERT_TRUE(exe.ok()) << kKorvid;
    manager_->SetKorvidBinary(*exe);
    gw_ = std::make_unique<testutil::ServedGateway>(manager_, kGatewayToken);
    ASSERT_FALSE(gw_->listenError);
  }
  void TearDown() override {
    gw_.reset();
    manager_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  // Registers the host as a node on its ssh port 22 and the daemon's default port.
  std::string addNode(const Sshd& host, const std::string& name) {
    auto added = manager_->Add({"", name, host.Addr(), 22, 7373, testutil::UserKey(), kNodeToken, ""});
    EXPECT_FALSE(added.err);
    return added.id;
  }
  static std::string call(Phone& p, const std::string& method, const json::Object& params) {
    return p.Call(json::Marshal(json::Object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}));
  }
  // The node's status events so far: status, and the error text when one came.
  static std::vector<std::string> statuses(const std::vector<json::Object>& evs, const std::string& nodeId) {
    std::vector<std::string> out;
    for (const auto& ev : evs) {
      if (json::GetString(ev, "method") != "node.status_changed") continue;
      const json::Object* p = json::GetObject(ev, "params");
      if (p == nullptr || json::GetString(*p, "nodeId") != nodeId) continue;
      std::string s = json::GetString(*p, "status");
      if (p->contains("error")) s += ": " + json::GetString(*p, "error");
      out.push_back(s);
    }
    return out;
  }
  static bool waitStatuses(Phone& p, const std::string& id, size_t n) {
    return p.WaitEvents([&](const auto& evs) { return statuses(evs, id).size() >= n; }, 300s);
  }
  // The token of a daemon configuration on the node; "" when it is not owner-only JSON.
  static std::string ownerOnlyToken(const std::string& path) {
    if (modeOf(path) != 0600) return "";
    auto o = json::ParseObject(fs::ReadFile(path).value_or(""));
    return o.ok() ? json::GetString(*o, "token") : "";
  }

  std::string dir_;
  std::shared_ptr<node::Manager> manager_;
  std::unique_ptr<testutil::ServedGateway> gw_;
};

TEST_F(NodeHostsTest, DeployConnectRestartAndAHostWithoutAnInstallation) {
  Sshd a(Isolation::Host), b(Isolation::Host);
  ASSERT_NE(a.Addr(), b.Addr());
  std::string ida = addNode(a, "a"), idb = addNode(b, "b");
  auto p = Phone::Dial(gw_->Port(), kGatewayToken);
  ASSERT_TRUE(p);
  const std::string exe = "/opt/korvid/korvid";

  EXPECT_EQ(call(*p, "node.deploy", {{"nodeId", ida}}),
            R"({"jsonrpc":"2.0","id":1,"result":{"ok":true,"message":"deploy started"}})" "\n");
  ASSERT_TRUE(waitStatuses(*p, ida, 3));
  EXPECT_EQ(statuses(p->Events(), ida), (std::vector<std::string>{"deploying", "deployed", "connected"}));
  EXPECT_EQ(modeOf(a.Inside(exe)), 0755);
  EXPECT_EQ(ownerOnlyToken(a.Inside("/opt/korvid/config.json")), kNodeToken);
  EXPECT_EQ(ownerOnlyToken(a.Inside(Sshd::RemoteHome() + "/.korvid/config.json")), kNodeToken);
  EXPECT_FALSE(fs::Exists(a.Inside("/tmp/M")));
  EXPECT_TRUE(testutil::KnownHostsHas(a.KnownHostsName(), a.HostKey())) << testutil::KnownHosts();
  // The daemon answers through the forward with the token it was given.
  auto pong = manager_->ForwardCall(ida, "rpc.ping", nullptr, 30s);
  EXPECT_TRUE(pong.ok()) << pong.error().Message();
  ASSERT_TRUE(testutil::WaitFor([&] { return daemonsOn(a, exe).size() == 1; }));
  int first = daemonsOn(a, exe)[0];

  EXPECT_EQ(call(*p, "node.restart", {{"nodeId", ida}}),
            R"({"jsonrpc":"2.0","id":1,"result":{"ok":true,"message":"restart started"}})" "\n");
  ASSERT_TRUE(waitStatuses(*p, ida, 5));
  EXPECT_EQ(statuses(p->Events(), ida),
            (std::vector<std::string>{"deploying", "deployed", "connected", "deploying", "connected"}));
  auto now = daemonsOn(a, exe);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], first);
  pong = manager_->ForwardCall(ida, "rpc.ping", nullptr, 30s);
  EXPECT_TRUE(pong.ok()) << pong.error().Message();

  // Nothing installed on b, and a folder named like the executable does not count. The
  // restart's ssh confirms no new host key: b's is known, as after an earlier login.
  ASSERT_FALSE(fs::MkdirAll(b.Inside(Sshd::RemoteHome() + "/korvid"), 0755));
  ASSERT_FALSE(fs::WriteFileAtomic(testutil::SSHHome() + "/.ssh/known_hosts",
                                   testutil::KnownHosts() + b.KnownHostsName() + " " + b.HostKey() + "\n", 0600));
  call(*p, "node.restart", {{"nodeId", idb}});
  ASSERT_TRUE(waitStatuses(*p, idb, 2));
  EXPECT_EQ(statuses(p->Events(), idb),
            (std::vector<std::string>{"deploying", "error: ssh restart: korvid binary not found in known locations"}));
  // a is another machine: its daemon runs on.
  EXPECT_EQ(daemonsOn(a, exe), now);
  EXPECT_EQ(statuses(p->Events(), ida).size(), 5u);
}

}  // namespace
}  // namespace korvane::ws
