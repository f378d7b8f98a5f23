/*
 * Exercises the ssh forward from its argument list to the death of its process. The SSHTunnelTest
 * cases pair a real sshd with an echo server, open a forward with New and send bytes through its
 * local port; the remaining cases need no sshd and use a missing program, a fake script or a bare
 * listener. One case runs this test binary again as a helper it can kill, passing settings through
 * the environment and getting the ssh pid and port back through a file.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/exec.h"
#include "common/fsutil.h"
#include "korvane/internal/tunnel/sshd_testing.h"
#include "korvane/internal/tunnel/tunnel.h"

namespace korvane::tunnel {
namespace {

namespace fs = common::fs;
using namespace std::chrono_literals;
using testutil::Sshd;

// The variable exists to make the registration run during static initialization, ahead of
// RUN_ALL_TESTS. gtest owns the object and deletes it.
[[maybe_unused]] auto* const kSSHHome = ::testing::AddGlobalTestEnvironment(new testutil::PrivateSSHHome);

TEST(SSHForwardArgs, Forms) {
  // The options every form shares, in order. 41234 is the local port passed to sshForwardArgs
  // below, and each case supplies only what follows.
  const std::vector<std::string> head = {"-N", "-L", "127.0.0.1:41234:127.0.0.1:7373",
                                         "-o", "StrictHostKeyChecking=accept-new",
                                         "-o", "ExitOnForwardFailure=yes",
                                         "-o", "ServerAliveInterval=30",
                                         "-o", "BatchMode=yes",
                                         "-o", "ControlMaster=no",
                                         "-o", "ControlPath=none"};
  struct Case {
    const char* name;
    Config cfg;
    std::vector<std::string> tail;
  };
  // The Config values are, in order: host, ssh port, remote host, remote port, key file, user,
  // alias. Ports 0 and 22 both leave out "-p".
  const std::vector<Case> cases = {
      {"alias replaces key, port and user", {"10.0.0.5", 2222, "127.0.0.1", 7373, "/k/id", "bob", "box"}, {"--", "box"}},
      {"key, default port", {"10.0.0.5", 22, "127.0.0.1", 7373, "/k/id", "", ""}, {"-i", "/k/id", "--", "10.0.0.5"}},
      {"port 0 adds nothing", {"h", 0, "127.0.0.1", 7373, "", "", ""}, {"--", "h"}},
      {"port 2222 and a user", {"h", 2222, "127.0.0.1", 7373, "", "u", ""}, {"-p", "2222", "--", "u@h"}},
      // After "--" a hostile host is a destination, never an option.
      {"host that looks like an option", {"-oProxyCommand=touch M", 0, "127.0.0.1", 7373, "", "", ""},
       {"--", "-oProxyCommand=touch M"}},
  };
  for (const auto& c : cases) {
    auto want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(sshForwardArgs(c.cfg, 41234), want) << c.name;
  }
}

// Echoes every connection on 127.0.0.1, standing in for the node's daemon.
class EchoServer {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // socket listens before the constructor returns, so a client may connect at once, even if the
  // thread has not reached accept yet.
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        // A failed accept is the signal to stop: the destructor's shutdown wakes a blocked call
        // with an error.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Each connection gets its own thread, so an open one does not hold up the next. It uses
        // only its copy of the descriptor and no member, so it may outlive the server object.
        std::thread([c] {
          char buf[4096];
          ssize_t n;
          while ((n = ::read(c, buf, sizeof buf)) > 0) (void)!::write(c, buf, static_cast<size_t>(n));
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Destroying a thread that is still joinable would end the program.
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Returns the echoed bytes, fewer than were sent if the connection ends early, or a marker text
// when connecting fails, so the caller's comparison shows which happened.
std::string roundTrip(int port, const std::string& msg) {
  fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "<connect failed>";
  (void)!::write(fd.get(), msg.data(), msg.size());
  std::string got;
  char buf[256];
  // TCP may deliver the reply in pieces, so one read is not enough.
  while (got.size() < msg.size()) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

Config forwardTo(const Sshd& sshd, int remotePort) {
  return {Sshd::kAddr, sshd.Port(), "127.0.0.1", remotePort, testutil::UserKey(), "", ""};
}

class SSHTunnelTest : public ::testing::Test {
 protected:
  // Starting without known_hosts makes every test a first contact. A key left by an earlier sshd
  // on the same address and port would look like a changed one and be refused.
  void SetUp() override {
    KORV_SKIP_WITHOUT_SSH_HOME();
    ::unlink((testutil::SSHHome() + "/.ssh/known_hosts").c_str());
  }
};

TEST_F(SSHTunnelTest, ForwardsToTheNodeAndRecordsItsHostKey) {
  Sshd sshd;
  EchoServer echo;
  auto t = New(forwardTo(sshd, echo.Port()));
  ASSERT_TRUE(t.ok()) << t.error().Message() << "\n" << sshd.Log();
  // The concrete type is needed for Pid().
  auto* st = dynamic_cast<SSHTunnel*>(t->get());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(roundTrip((*t)->LocalPort(), "hello through ssh"), "hello through ssh");

  // ps joins the arguments with blanks, so the expected line is built the same way, starting from
  // the program name.
  auto ps = common::exec::Run({"ps", "-o", "args=", "-p", std::to_string(st->Pid())});
  std::string args = ps.output.out.substr(0, ps.output.out.find('\n'));
  std::string want = "ssh";
  for (const auto& a : sshForwardArgs(forwardTo(sshd, echo.Port()), (*t)->LocalPort())) want += " " + a;
  EXPECT_EQ(args, want);
  // Its own session: no terminal of ours to prompt on.
  auto stat = fs::ReadFile("/proc/" + std::to_string(st->Pid()) + "/stat").value_or("");
  // The program name in the stat line is in parentheses and may itself hold blanks or a ')', so
  // parsing starts after the last one: state, parent, group, session. If the file could not be
  // read, sid stays 0 and the check fails.
  int sid = 0;
  std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %*c %*d %*d %d", &sid);
  EXPECT_EQ(sid, st->Pid());

  EXPECT_TRUE(testutil::KnownHostsHas(sshd.KnownHostsName(), sshd.HostKey())) << testutil::KnownHosts();

  // Kept for the check after Close. Signal 0 delivers nothing but still succeeds on a zombie, so
  // the last expectation holds only once the child has been reaped, not merely killed.
  pid_t pid = st->Pid();
  EXPECT_FALSE((*t)->Close());
  EXPECT_FALSE((*t)->Close());  // a second close has no child left
  EXPECT_NE(::kill(pid, 0), 0) << "ssh child left after Close";
}

TEST_F(SSHTunnelTest, AChangedHostKeyIsRefused) {
  Sshd sshd;
  EchoServer echo;
  {
    // This connection records the original key. The block ends the tunnel before sshd restarts,
    // and its ssh must be gone for the child count at the end to be 0.
    auto first = New(forwardTo(sshd, echo.Port()));
    ASSERT_TRUE(first.ok()) << first.error().Message();
  }
  std::string recorded = testutil::KnownHosts();
  // sshd comes back on the same port, so the recorded entry still applies to it. On another port
  // it would be an unknown host, which accept-new lets in.
  sshd.NewHostKey();
  auto t = New(forwardTo(sshd, echo.Port()));
  ASSERT_FALSE(t.ok());
  const std::string& msg = t.error().Message();
  // ssh's own reason, at once rather than after the port wait.
  EXPECT_EQ(msg, "tunnel not ready: exit status 255: Host key verification failed.") << msg;
  EXPECT_EQ(testutil::KnownHosts(), recorded);
  EXPECT_EQ(testutil::CountChildren("ssh"), 0);
}

TEST_F(SSHTunnelTest, RepeatedForwardsLeaveNoProcessBehind) {
  Sshd sshd;
  EchoServer echo;
  // One leftover per round would show as 20 children at the end.
  for (int i = 0; i < 20; ++i) {
    auto t = New(forwardTo(sshd, echo.Port()));
    ASSERT_TRUE(t.ok()) << i << ": " << t.error().Message();
    ASSERT_EQ(roundTrip((*t)->LocalPort(), "x"), "x");
    EXPECT_FALSE((*t)->Close());
  }
  EXPECT_EQ(testutil::CountChildren("ssh"), 0);
}

TEST_F(SSHTunnelTest, HelperHoldsAForward) {
  // In an ordinary run the variable is unset and the test skips. Set by the parent test, it makes
  // this process hold the forward until it is killed.
  const char* out = std::getenv("KORV_TUNNEL_HELPER_OUT");
  if (out == nullptr) GTEST_SKIP() << "helper for ForwardDiesWithAKilledGateway";
  Config cfg{Sshd::kAddr, std::atoi(std::getenv("KORV_TUNNEL_HELPER_PORT")), "127.0.0.1",
             std::atoi(std::getenv("KORV_TUNNEL_HELPER_REMOTE")), testutil::UserKey(), "", ""};
  // From a thread that ends at once, as the node layer's connect tasks do.
  common::Result<std::shared_ptr<Tunnel>> t = common::Error::New("not run");
  // On Linux a parent-death signal is tied to the thread that started the child, not to the whole
  // process. The forward has to survive the end of this thread.
  std::thread([&] { t = New(cfg); }).join();
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto* st = dynamic_cast<SSHTunnel*>(t->get());
  // The parent polls for this file; both numbers in it mean that the forward is up.
  ASSERT_FALSE(fs::WriteFileAtomic(out, std::to_string(st->Pid()) + " " + std::to_string((*t)->LocalPort()), 0600));
  ::pause();
}

TEST_F(SSHTunnelTest, ForwardDiesWithAKilledGateway) {
  Sshd sshd;
  EchoServer echo;
  // A file left from an earlier run is removed first, or its old pid and port would be taken for
  // the new helper's.
  std::string out = testutil::SSHHome() + "/helper.out";
  ::unlink(out.c_str());
  // The child runs the binary afresh because a forked copy has only the calling thread, without
  // the echo server's. If exec fails, _exit leaves without running the parent's destructors in the
  // child.
  pid_t helper = ::fork();
  if (helper == 0) {
    ::setenv("KORV_TUNNEL_HELPER_OUT", out.c_str(), 1);
    ::setenv("KORV_TUNNEL_HELPER_PORT", std::to_string(sshd.Port()).c_str(), 1);
    ::setenv("KORV_TUNNEL_HELPER_REMOTE", std::to_string(echo.Port()).c_str(), 1);
    ::execl("/proc/self/exe", "tunnel_helper", "--gtest_filter=SSHTunnelTest.HelperHoldsAForward", nullptr);
    ::_exit(127);
  }
  pid_t ssh = 0;
  int localPort = 0;
  ASSERT_TRUE(testutil::WaitFor([&] {
    auto t = fs::ReadFile(out);
    return t.ok() && std::sscanf(t->c_str(), "%d %d", &ssh, &localPort) == 2;
  }));
  // The helper inherits our mount namespace and home, so the same key and known_hosts serve it.
  EXPECT_EQ(roundTrip(localPort, "alive"), "alive");
  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  // SIGKILL gave the helper no chance to clean up, so ssh has to end without its help. It is not
  // our child and cannot be waited for, hence the look into /proc; a zombie counts as ended, since
  // its new parent may not have reaped it yet.
  EXPECT_TRUE(testutil::WaitFor([&] {
    auto st = fs::ReadFile("/proc/" + std::to_string(ssh) + "/stat");
    return !st.ok() || st->find(") Z") != std::string::npos;
  })) << "ssh outlived the gateway";
}

TEST(SSHTunnel, NoSSHProgram) {
  Options opts;
  opts.sshProgram = "korv-no-such-ssh";
  auto t = NewWithOptions({"h", 22, "127.0.0.1", 7373, "", "", ""}, opts);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "ssh start: exec: \"korv-no-such-ssh\": executable file not found in $PATH");
}

// An ssh that fails says why, and the forward gives up as soon as it ended (how it ended is in
// the error) instead of waiting out the 10 s for its port.
TEST(SSHTunnel, AFailedSSHSaysWhyAtOnce) {
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/korvane-fake-ssh-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  const std::string fake = dir + "/ssh";
  // The script prints a notice, then the reason ending in CR LF. The message expected below
  // carries only the second line, without its line ending.
  ASSERT_FALSE(fs::WriteFileAtomic(fake,
                                   "#!/bin/sh\necho 'Pseudo-terminal will not be allocated' >&2\n"
                                   "printf 'ssh: Could not resolve hostname a..b: Name or service not known\\r\\n' >&2\n"
                                   "exit 255\n",
                                   0700));
  Options opts;
  opts.sshProgram = fake;
  auto t = NewWithOptions({"a..b", 22, "127.0.0.1", 7373, "", "", ""}, opts);
  // Removed before the assertions, because a failed ASSERT returns from the test.
  std::system(("rm -rf " + dir).c_str());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(),
            "tunnel not ready: exit status 255: ssh: Could not resolve hostname a..b: Name or service not known");
}

TEST(WaitPort, OnlyTheOwnersListenerCounts) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  // The second argument is the limit in seconds, as the message below shows, and the third is the
  // pid that must own the listener. 0 accepts any owner.
  EXPECT_FALSE(waitPort(port, 1, ::getpid(), 1ms));
  EXPECT_FALSE(waitPort(port, 1, 0, 1ms));
  // A listener of another process (here: ours, asked for as pid 1's) is not the forward.
  auto e = waitPort(port, 1, 1, 1ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "port " + std::to_string(port) + " not open after 1s");
  ::close(fd);
  // With the socket closed even owner 0 fails: it waives the ownership check, not the need for a
  // listener.
  auto closed = waitPort(port, 1, 0, 1ms);
  ASSERT_TRUE(closed);
}

}  // namespace
}  // namespace korvane::tunnel
