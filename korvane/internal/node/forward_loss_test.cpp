// A daemon port left free (a remote node's ssh port forward that died, a local node's korvid
// that was killed) may be taken by any local program, which must never see the daemon token.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
    // Close-on-exec keeps the listener out of the programs the test starts; a copy inherited by
    // one of them would hold the port after this object is gone.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // SO_REUSEADDR lets the bind succeed while old connections of the port linger in TIME_WAIT,
    // but not while another socket still listens there, so a successful bind also shows that the
    // former owner has let go.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    if (!bound_) return;
    // Each connection gets a reader of its own, so a peer that stays silent cannot keep a later
    // one from being counted.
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
  // Shutting the listener down makes the blocked accept4 fail, which ends the loop. The descriptor
  // is closed after the join, so the thread cannot call accept4 on a number already reused. When
  // the bind failed there is no thread to join.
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
  // Atomic because the readers add to it while the test polls Bytes().
  std::atomic<size_t> bytes_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::thread thread_;
};

// Takes a port as another user (uid `uid`, in a child process): on 127.0.0.1, or on every
// address of both families (IPv4 ones through a dual-stack IPv6 socket). Reports the
// connections and the bytes that reach it.
class ForeignPortTaker {
 public:
  // Forks a child that becomes `uid`, binds the port and writes one byte to `ready`. The
  // constructor waits for that byte, so Bound() is settled when it returns. The `seen` pipe then
  // carries the child's observations for as long as it lives.
  ForeignPortTaker(int port, uid_t uid, bool dualStack) {
    int ready[2], seen[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(seen, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here: the parent has threads.
      ::close(ready[0]);
      ::close(seen[0]);
      char ok = 'n';
      // A socket belongs to whoever made it.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      int fd = ::socket(dualStack ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1, zero = 0;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_any;
      a6.sin6_port = htons(static_cast<uint16_t>(port));
      if (dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      int bound = dualStack ? ::bind(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                            : ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // The 'y' is sent after listen, so once the parent reads it a dial is accepted by the kernel
      // and not refused.
      if (bound == 0 && ::listen(fd, 16) == 0) {
        ok = 'y';
      }
      (void)!::write(ready[1], &ok, 1);
      if (ok != 'y') ::_exit(1);
      // 'c' for each connection, 'b' for each byte read from one.
      for (;;) {
        // Connections are served one at a time: a further one waits in the backlog and is counted
        // when the current peer has closed.
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        if (c < 0) ::_exit(0);
        (void)!::write(seen[1], "c", 1);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) {
          // The write end stays blocking, so with a full pipe the child waits until Seen() drains
          // it and no count is lost.
          for (ssize_t i = 0; i < n; ++i) (void)!::write(seen[1], "b", 1);
        }
        ::close(c);
      }
    }
    ::close(ready[1]);
    ::close(seen[1]);
    char ok = 'n';
    // The parent has closed its own write end, so a child that dies early, for example when setuid
    // fails, yields end of file here: read returns 0 and bound_ is false, instead of a hang.
    bound_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
    // The read end is kept for the object's life and made non-blocking, so Seen() can be polled
    // without waiting for the child, also after Stop().
    seen_ = seen[0];
    ::fcntl(seen_, F_SETFL, O_NONBLOCK);
  }
  ~ForeignPortTaker() { Stop(); }
  // Waiting for the killed child means its listener is closed on return and the port can be bound
  // again. Resetting pid_ lets the destructor call this a second time, and the check above zero
  // matters because kill(-1) would signal every process it may.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool Bound() const { return bound_; }
  // Connections and bytes seen so far.
  std::pair<size_t, size_t> Seen() {
    char buf[4096];
    ssize_t n;
    // An empty pipe gives -1 and a dead child's drained pipe gives 0; both end the loop. Totals
    // carry over between calls: reading "ccb" adds 2 connections and 1 byte.
    while ((n = ::read(seen_, buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) (buf[i] == 'c' ? conns_ : bytes_)++;
    }
    return {conns_, bytes_};
  }

 private:
  pid_t pid_ = -1;
  bool bound_ = false;
  int seen_ = -1;
  size_t conns_ = 0, bytes_ = 0;
};

// Keeps the order of arrival and drops other daemon events, so a test can compare the whole status
// history. The tests call it with their event lock held.
std::vector<std::string> statuses(const std::vector<json::Object>& events) {
  std::vector<std::string> out;
  for (const auto& ev : events) {
    if (json::GetString(ev, "method") != "node.status_changed") continue;
    out.push_back(json::GetString(*json::GetObject(ev, "params"), "status"));
  }
  return out;
}

// Kills the ssh behind a live forward, takes over its local port at once, and lets the health
// check reconnect while PortTaker listens there.
TEST(ForwardLoss, ATakenPortNeverSeesTheTokenAndANewForwardReplacesIt) {
  KORV_SKIP_WITHOUT_SSH_HOME();
  char tmpl[] = "/tmp/korvane-forward-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  testutil::KorvidDaemon korvid;
  ASSERT_EQ(korvid.Start(), "");
  Sshd sshd;
  ManagerOptions o;
  // The default tick is 30 s; at 100 ms the reconnect starts soon after the loss.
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
  // Pid and port are copied now: `first` is a raw pointer into the node's tunnel and may dangle
  // once the loss is handled.
  const pid_t ssh = first->Pid();
  const int port = first->LocalPort();
  m->StartHealthCheck();

  ::kill(ssh, SIGKILL);
  // Its port is free once it has exited; the gateway may have reaped it already.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(ssh), &info, WEXITED | WNOWAIT);
  PortTaker taker(port);
  ASSERT_TRUE(taker.Bound()) << "port " << port << " could not be taken";

  // Connected alone proves nothing, since a node keeps that status while its lost link is being
  // re-dialled. The port must differ too, and the new forward cannot get the old one while the
  // taker holds it.
  auto replaced = [&] {
    auto t = n->GetTunnel();
    return n->GetStatus() == Status::Connected && t && t->LocalPort() != port;
  };
  // Ends on the first leaked byte as well, so a leak fails at once and not after the full timeout.
  ASSERT_TRUE(WaitFor([&] { return taker.Bytes() > 0 || replaced(); }, 120s));
  EXPECT_EQ(taker.Bytes(), 0u) << "the daemon link was dialled through a port the forward no longer owns";
  ASSERT_TRUE(WaitFor(replaced, 120s));
  // PortTaker never answers, so a reply shows that the new forward reaches the real daemon.
  auto pong = m->ForwardCall(added.id, "rpc.ping", nullptr, 30s);
  EXPECT_TRUE(pong.ok()) << pong.error().Message();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(statuses(events), (std::vector<std::string>{"disconnected", "connected"}));
  }
  // The waitid above used WNOWAIT and left the exit status in place, so reaping was still the
  // gateway's job; a remaining pid or a 'Z' state shows it was not done.
  for (const auto& c : testutil::OurChildren()) {
    EXPECT_NE(c.pid, ssh) << "the dead ssh was not reaped";
    EXPECT_NE(c.state, 'Z') << c.pid << " " << c.comm;
  }

  // The callback refers to locals of this test, so it is unset before they go out of scope.
  m->GetProxyManager().SetOnEvent(nullptr);
  ASSERT_FALSE(m->Remove(added.id));
  // Background tasks hold the manager while they run. Its expiry shows that they have ended and
  // that no reference cycle keeps it alive.
  std::weak_ptr<Manager> weak = m;
  m.reset();
  EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
  std::system(("rm -rf " + dir).c_str());
}

// A real forward whose first Close waits (bounded) until `reopened` holds, as a forward slow to end
// would: the node's health check reconnects meanwhile.
class SlowToEnd : public tunnel::Tunnel {
 public:
  SlowToEnd(std::shared_ptr<tunnel::Tunnel> t, std::function<bool()> reopened)
      : t_(std::move(t)), reopened_(std::move(reopened)) {}
  int LocalPort() const override { return t_->LocalPort(); }
  common::Error Check() override { return t_->Check(); }
  common::Error Close() override {
    // The exchange lets a single call wait, even if two threads close at once. With a null
    // `reopened_` this is a plain pass-through.
    if (reopened_ && !waited_.exchange(true)) {
      WaitFor(reopened_, 60s);
      // Set when the wait is over, also when its 60 s ran out, and before the real close; the test
      // therefore checks separately that a second forward was opened.
      closeReturned_ = true;
    }
    return t_->Close();
  }
  tunnel::SSHTunnel* SSH() const { return dynamic_cast<tunnel::SSHTunnel*>(t_.get()); }
  bool CloseReturned() const { return closeReturned_; }

 private:
  std::shared_ptr<tunnel::Tunnel> t_;
  std::function<bool()> reopened_;
  std::atomic<bool> waited_{false}, closeReturned_{false};
};

// Holds the first forward's Close open until the node is connected through a second one, then
// checks that finishing the old loss leaves the new link and the order of events alone.
TEST(ForwardLoss, ALostForwardSlowToEndNeitherClosesTheNextOneNorIsReportedAfterIt) {
  KORV_SKIP_WITHOUT_SSH_HOME();
  char tmpl[] = "/tmp/korvane-forward-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  testutil::KorvidDaemon korvid;
  ASSERT_EQ(korvid.Start(), "");
  Sshd sshd;
  ManagerOptions o;
  o.healthInterval = 100ms;
  std::mutex mu;
  std::vector<json::Object> events;
  std::vector<std::shared_ptr<SlowToEnd>> opened;
  std::shared_ptr<Node> node;
  // Polled from inside Close on a manager thread. It takes `mu` briefly for each poll, which
  // leaves the opener free to record the second forward in between; `node` is null until the Add
  // below.
  auto reconnected = [&] {
    std::lock_guard lock(mu);
    return node && opened.size() >= 2 && node->GetStatus() == Status::Connected;
  };
  auto m = Manager::NewManager(
      std::make_shared<nodecfg::Store>(dir + "/nodes.json"), "",
      [&](const tunnel::Config& c) -> common::Result<std::shared_ptr<tunnel::Tunnel>> {
        // Opened before taking `mu`, so a slow start of ssh does not block the pollers.
        auto t = tunnel::New(c);
        if (!t.ok()) return t.error();
        std::lock_guard lock(mu);
        // The first forward alone gets the condition; later ones close without waiting, including
        // at the Remove below.
        auto slow = std::make_shared<SlowToEnd>(*t, opened.empty() ? std::function<bool()>(reconnected) : nullptr);
        opened.push_back(slow);
        return std::shared_ptr<tunnel::Tunnel>(slow);
      },
      o);
  m->GetProxyManager().SetOnEvent([&](const std::string&, json::Object ev) {
    std::lock_guard lock(mu);
    events.push_back(std::move(ev));
  });
  auto added = m->Add({"", "remote", Sshd::kAddr, sshd.Port(), korvid.Port(), testutil::UserKey(), korvid.Token(), ""});
  ASSERT_FALSE(added.err);
  {
    std::lock_guard lock(mu);
    node = m->GetRegistry().Get(added.id);
  }
  ASSERT_FALSE(m->Connect(added.id));
  std::shared_ptr<SlowToEnd> first;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(opened.size(), 1u);
    first = opened[0];
  }
  ASSERT_NE(first->SSH(), nullptr);
  m->StartHealthCheck();

  ::kill(first->SSH()->Pid(), SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return first->CloseReturned(); }, 120s)) << "no reconnect while the lost forward ended";
  // The reconnect reports a moment after its link is installed.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    auto s = statuses(events);
    return !s.empty() && s.back() == "connected";
  }, 60s));
  std::shared_ptr<SlowToEnd> second;
  {
    std::lock_guard lock(mu);
    ASSERT_GE(opened.size(), 2u);
    second = opened[1];
    // Exactly one loss, then one reconnect. A loss reported after the slow close would instead end
    // the list with "disconnected".
    EXPECT_EQ(statuses(events), (std::vector<std::string>{"disconnected", "connected"}));
  }
  EXPECT_FALSE(second->Check()) << "the lost link's handling closed the forward opened after it";
  // Compared by object, since the node must hold the very forward the opener returned second.
  EXPECT_EQ(node->GetTunnel(), second);
  auto pong = m->ForwardCall(added.id, "rpc.ping", nullptr, 30s);
  EXPECT_TRUE(pong.ok()) << pong.error().Message();

  m->GetProxyManager().SetOnEvent(nullptr);
  ASSERT_FALSE(m->Remove(added.id));
  {
    std::lock_guard lock(mu);
    node.reset();
    opened.clear();
  }
  first.reset();
  second.reset();
  std::weak_ptr<Manager> weak = m;
  m.reset();
  EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
  std::system(("rm -rf " + dir).c_str());
}

// A local node is dialled directly: while its korvid is down, whoever binds its port would be
// handed the token by every re-dial and reconnect, and would answer as the node.
class LocalPortThief : public ::testing::TestWithParam<bool> {};

TEST_P(LocalPortThief, NeverSeesTheTokenAndTheNodeComesBackWithItsDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking a port as another user needs root";
  constexpr uid_t kStranger = 65534;
  char tmpl[] = "/tmp/korvane-local-thief-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  testutil::KorvidDaemon korvid;
  ASSERT_EQ(korvid.Start(), "");
  ManagerOptions o;
  o.healthInterval = 100ms;
  // Short re-dial steps make the client give up soon, so the reconnect loop gets its turn as well.
  o.proxy.redialStep = 20ms;
  // A dial the stranger accepts and never answers would otherwise wait this long.
  o.proxy.handshakeTimeout = 2s;
  auto m = Manager::NewManager(std::make_shared<nodecfg::Store>(dir + "/nodes.json"), "",
                               [](const tunnel::Config&) -> common::Result<std::shared_ptr<tunnel::Tunnel>> {
                                 // An opener call would surface as a failed Connect, which proves
                                 // that local nodes do without a forward.
                                 return common::Error::New("a local node needs no forward");
                               },
                               o);
  auto added = m->Add({"", "local", "127.0.0.1", 22, korvid.Port(), "", korvid.Token(), ""});
  ASSERT_FALSE(added.err);
  auto n = m->GetRegistry().Get(added.id);
  ASSERT_FALSE(m->Connect(added.id));
  m->StartHealthCheck();

  korvid.Kill();
  ForeignPortTaker taker(korvid.Port(), kStranger, GetParam());
  ASSERT_TRUE(taker.Bound()) << "port " << korvid.Port() << " could not be taken";
  // Refused at a re-dial and at the reconnect loop's attempts after it.
  ASSERT_TRUE(WaitFor([&] { return taker.Seen().first >= 3 && n->GetStatus() == Status::Error; }, 120s));
  // At least three connections did arrive, so zero bytes means the dialler held the token back,
  // not that it never dialled.
  EXPECT_EQ(taker.Seen().second, 0u) << "the daemon token went to a port of uid " << kStranger;
  // Asks directly to get the error text. If the loop has an attempt under way, this returns that
  // attempt's outcome.
  auto refused = m->Connect(added.id);
  EXPECT_NE(refused.Message().find(fmt::format("port {} is held by uid {}", korvid.Port(), kStranger)),
            std::string::npos)
      << refused.Message();
  EXPECT_EQ(n->GetStatus(), Status::Error);

  // The stranger must release the port before korvid can listen there again.
  taker.Stop();
  ASSERT_EQ(korvid.Start(), "");
  // No Connect call here: the health check has to bring the node back by itself.
  ASSERT_TRUE(WaitFor([&] { return n->GetStatus() == Status::Connected; }, 120s));
  auto pong = m->ForwardCall(added.id, "rpc.ping", nullptr, 30s);
  EXPECT_TRUE(pong.ok()) << pong.error().Message();
  EXPECT_EQ(taker.Seen().second, 0u);

  ASSERT_FALSE(m->Remove(added.id));
  std::weak_ptr<Manager> weak = m;
  m.reset();
  EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
  std::system(("rm -rf " + dir).c_str());
}

// The suffix names follow the parameter: false is IPv4Loopback, true is DualStackAnyAddress.
INSTANTIATE_TEST_SUITE_P(ForwardLoss, LocalPortThief, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DualStackAnyAddress" : "IPv4Loopback"; });

}  // namespace
}  // namespace korvane::node
