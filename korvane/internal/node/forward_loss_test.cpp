// A remote node whose ssh port forward dies on its own: the port it leaves may be taken by
// any local program, which must never see the daemon token.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "korvane/internal/node/manager.h"
#include "korvane/internal/proxy/daemon_testing.h"
#include "korvane/internal/tunnel/sshd_testing.h"
#include "korvane/internal/tunnel/tunnel.h"

namespace korvane::node {
namespace {

namespace json = common::json;
using namespace std::chrono_literals;
using testutil::Sshd;
using testutil::WaitFor;

// Listens on a given loopback port and counts every byte that reaches it.
class PortTaker {
 public:
  explicit PortTaker(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    if (!bound_) return;
    thread_ = std::thread([this] {
      std::vector<std::thread> readers;
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        readers.emplace_back([this, c] {
          char buf[4096];
          ssize_t n;
          while ((n = ::read(c, buf, sizeof buf)) > 0) bytes_ += static_cast<size_t>(n);
          ::close(c);
        });
        std::lock_guard lock(mu_);
        conns_.push_back(c);
      }
      {
        std::lock_guard lock(mu_);
        for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      }
      for (auto& r : readers) r.join();
    });
  }
  ~PortTaker() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool Bound() const { return bound_; }
  size_t Bytes() const { return bytes_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<size_t> bytes_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::thread thread_;
};

std::vector<std::string> statuses(const std::vector<json::Object>& events) {
  std::vector<std::string> out;
  for (const auto& ev : events) {
    if (json::GetString(ev, "method") != "node.status_changed") continue;
    out.push_back(json::GetString(*json::GetObject(ev, "params"), "status"));
  }
  return out;
}

TEST(ForwardLoss, ATakenPortNeverSeesTheTokenAndANewForwardReplacesIt) {
  KORV_SKIP_WITHOUT_SSH_HOME();
  char tmpl[] = "/tmp/korvane-forward-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  testutil::KorvidDaemon korvid;
  ASSERT_EQ(korvid.Start(), "");
  Sshd sshd;
  ManagerOptions o;
  o.healthInterval = 100ms;
  auto m = Manager::NewManager(std::make_shared<nodecfg::Store>(dir + "/nodes.json"), "",
                               [](const tunnel::Config& c) { return tunnel::New(c); }, o);
  std::mutex mu;
  std::vector<json::Object> events;
  m->GetProxyManager().SetOnEvent([&](const std::string&, json::Object ev) {
    std::lock_guard lock(mu);
    events.push_back(std::move(ev));
  });
  auto added = m->Add({"", "remote", Sshd::kAddr, sshd.Port(), korvid.Port(), testutil::UserKey(), korvid.Token(), ""});
  ASSERT_FALSE(added.err);
  auto n = m->GetRegistry().Get(added.id);
  ASSERT_FALSE(m->Connect(added.id));
  auto* first = dynamic_cast<tunnel::SSHTunnel*>(n->GetTunnel().get());
  ASSERT_NE(first, nullptr);
  const pid_t ssh = first->Pid();
  const int port = first->LocalPort();
  m->StartHealthCheck();

  ::kill(ssh, SIGKILL);
  // Its port is free once it has exited; the gateway may have reaped it already.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(ssh), &info, WEXITED | WNOWAIT);
  PortTaker taker(port);
  ASSERT_TRUE(taker.Bound()) << "port " << port << " could not be taken";

  auto replaced = [&] {
    auto t = n->GetTunnel();
    return n->GetStatus() == Status::Connected && t && t->LocalPort() != port;
  };
  ASSERT_TRUE(WaitFor([&] { return taker.Bytes() > 0 || replaced(); }, 120s));
  EXPECT_EQ(taker.Bytes(), 0u) << "the daemon link was dialled through a port the forward no longer owns";
  ASSERT_TRUE(WaitFor(replaced, 120s));
  auto pong = m->ForwardCall(added.id, "rpc.ping", nullptr, 30s);
  EXPECT_TRUE(pong.ok()) << pong.error().Message();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(statuses(events), (std::vector<std::string>{"disconnected", "connected"}));
  }
  for (const auto& c : testutil::OurChildren()) {
    EXPECT_NE(c.pid, ssh) << "the dead ssh was not reaped";
    EXPECT_NE(c.state, 'Z') << c.pid << " " << c.comm;
  }

  m->GetProxyManager().SetOnEvent(nullptr);
  ASSERT_FALSE(m->Remove(added.id));
  std::weak_ptr<Manager> weak = m;
  m.reset();
  EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace korvane::node
