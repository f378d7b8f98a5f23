/*
 * Hands a listening socket from a running server to its successor and checks both ends of the
 * exchange. The RestartTest cases serve on a loopback port, start a small Python script through
 * Restarter and then ask /who, where "old" or "successor" tells which process answers. The
 * InheritTest cases play the successor's part inside this process: they set the environment
 * variable by hand and look at the port listenWithInherit ends up on. That variable is shared by
 * the whole process, so the fixture removes it after each case.
 */
#include "korvane/cmd/korvane/restart.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/fsutil.h"
#include "common/log_capture.h"
#include "common/loopback_testing.h"
#include "common/net/http_client.h"
#include "common/temp_dir_testing.h"

namespace korvane::cmd {
namespace {

using namespace std::chrono_literals;
namespace net = common::net;

// A successor that reports what it inherited, then (unless told otherwise) says it serves and
// answers every request on descriptor 3 with "successor".
constexpr const char* kSuccessor = R"PY(#!/usr/bin/python3
import os, socket, sys
mode, report = sys.argv[1], sys.argv[2]
fds = ",".join(sorted(os.listdir("/proc/self/fd"), key=int))
with open(report + ".tmp", "w") as f:
    f.write("inherit=%s ready=%s fds=%s\n" % (os.environ.get("KORVANE_INHERIT_FD"), os.environ.get("KORVANE_READY_FD"), fds))
with open(report + ".pid", "w") as f:
    f.write(str(os.getpid()))
os.rename(report + ".tmp", report)
if mode == "fail":
    sys.exit(1)
if mode == "silent":
    import time
    time.sleep(60)
s = socket.socket(fileno=3)
os.write(4, b"x")
os.close(4)
s.settimeout(None)
while True:
    c, _ = s.accept()
    c.recv(65536)
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nsuccessor")
    c.close()
)PY";

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = common::testing::ProcessTempDir().file(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_FALSE(common::fs::MkdirAll(dir, 0700));
    script = dir + "/successor.py";
    ASSERT_FALSE(common::fs::WriteFileAtomic(script, kSuccessor, 0755));
    report = dir + "/report";
    http.Handle("/who", [](const net::Request&) { return net::Response{200, "text/plain", "old", {}}; });
    // Port 0 takes a free port. Listening comes before the thread starts, so http.Port() is valid
    // at once and an early request waits in the queue instead of being refused.
    ASSERT_FALSE(http.Listen("127.0.0.1:0"));
    serving = std::thread([this] { serveErr = http.Serve(); });
  }
  // One test joins the thread itself, and joining twice would throw; a thread left joinable would
  // end the process when it is destroyed.
  void TearDown() override {
    http.Shutdown();
    if (serving.joinable()) serving.join();
  }
  // The script sees mode and report as sys.argv[1] and sys.argv[2].
  ProgramImage image(const std::string& mode) { return ProgramImage{script, {}, {mode, report}}; }
  std::string who() {
    auto r = net::HttpGet(fmt::format("http://127.0.0.1:{}/who", http.Port()), net::GetOptions{30s});
    return r.ok() ? r->body : "error: " + r.error().Message();
  }

  std::string dir, script, report;
  net::HttpServer http;
  std::thread serving;
  // Written by the serving thread, so it may be read only after the join.
  common::Error serveErr;
};

TEST_F(RestartTest, SuccessorTakesTheListenerAndTheOldProcessEnds) {
  // A descriptor of ours without close-on-exec must not reach the successor.
  int leaked = ::open("/dev/null", O_RDONLY);
  // Above 3 and 4, the number cannot be hidden by the two descriptors handed over. If 5 were
  // passed on, the script's own listing would move to 6 and the report would end in 4,5,6.
  ASSERT_GE(leaked, 5);
  std::atomic<int> exits{0};
  Restarter r(http, image("serve"), RestartOptions{30s, 10ms,
                                                   [&](int status) {
                                                     EXPECT_EQ(status, 0);
                                                     ++exits;
                                                   },
                                                   100ms});
  EXPECT_EQ(who(), "old");
  ASSERT_FALSE(r.restartWithListener());
  ::close(leaked);
  // Nobody has called Shutdown here: the join returns only because the handover made Serve return.
  serving.join();
  EXPECT_EQ(serveErr.Message(), "http: Server closed");
  // The script renames the report into place before it writes to the ready pipe, so after a
  // successful restart the file is complete.
  auto rep = common::fs::ReadFile(report);
  ASSERT_TRUE(rep.ok());
  // 0-2 from us, 3 the listener, 4 the ready pipe, and the one listing the folder.
  EXPECT_EQ(*rep, "inherit=3 ready=4 fds=0,1,2,3,4,5\n");
  EXPECT_EQ(who(), "successor");
  // The exit callback may come after restartWithListener has returned; 3000 waits of 10ms give it
  // up to 30 seconds.
  for (int i = 0; i < 3000 && exits == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(exits, 1);
  // The listener is gone: a second restart has nothing to hand over.
  EXPECT_EQ(r.restartWithListener().Message(), "get listener file: use of closed network connection");
  // The successor keeps running until it is killed; this test started it, so it ends it.
  auto pid = common::fs::ReadFile(report + ".pid");
  ASSERT_TRUE(pid.ok());
  ::kill(std::stoi(*pid), SIGKILL);
}

TEST_F(RestartTest, FailingSuccessorLeavesTheOldOneServing) {
  // The rows fail at different stages: an exit before the ready byte, no byte in time, and no
  // program to start. The 120s limits leave the timeout out of the rows that are not about it. A
  // limit of 300ms reads as "0s" in the message because it is shown in whole seconds.
  struct Case {
    std::string mode;
    std::string program;
    std::chrono::milliseconds readyTimeout;
    std::string err;
  } cases[] = {
      {"fail", "", 120s, "new process ended before serving: exit status 1"},
      {"silent", "", 300ms, "new process did not start serving within 0s"},
      {"serve", "/nonexistent/korvane", 120s, "start child: fork/exec /nonexistent/korvane: no such file or directory"},
  };
  for (const auto& c : cases) {
    ProgramImage im = image(c.mode);
    if (!c.program.empty()) im.path = c.program;
    std::atomic<int> exits{0};
    // Each round uses the same server again, so a failed attempt must leave the listener fit for
    // the next one.
    Restarter r(http, im, RestartOptions{c.readyTimeout, 10ms, [&](int) { ++exits; }});
    EXPECT_EQ(r.restartWithListener().Message(), c.err) << c.mode;
    EXPECT_EQ(who(), "old") << c.mode;
    EXPECT_EQ(exits, 0);
  }
  // An image may carry the error from looking up its own path; the restart returns that error as
  // it is.
  ProgramImage noPath{"", common::Error::New("find executable: no such file or directory"), {}};
  Restarter r(http, noPath);
  EXPECT_EQ(r.restartWithListener().Message(), "find executable: no such file or directory");
  EXPECT_EQ(who(), "old");
}

class InheritTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv(kInheritFDEnv); }
};

TEST_F(InheritTest, AdoptsTheNamedSocket) {
  int lPort = 0;
  int l = common::SilentLoopbackListener(&lPort);
  ::setenv(kInheritFDEnv, std::to_string(l).c_str(), 1);
  net::HttpServer http;
  // The configured port is not used when a socket is handed over.
  ASSERT_FALSE(listenWithInherit(http, "127.0.0.1:1"));
  EXPECT_EQ(http.Port(), lPort);
  EXPECT_EQ(::fcntl(l, F_GETFD), FD_CLOEXEC) << "the listener keeps its number, not for children";
  // An adopted socket leaves the variable set, while a refused value is removed, as the next test
  // shows.
  EXPECT_STREQ(std::getenv(kInheritFDEnv), std::to_string(l).c_str());
}

TEST_F(InheritTest, BadVariableIsLoggedAndRemoved) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int unixListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sa_family_t unixFamily = AF_UNIX;  // an address of the kernel's choosing
  // With only the family as the address, Linux picks an abstract name, so no socket file is left
  // behind.
  ASSERT_EQ(::bind(unixListener, reinterpret_cast<sockaddr*>(&unixFamily), sizeof unixFamily), 0);
  ASSERT_EQ(::listen(unixListener, 1), 0);
  int closed = ::dup(fds[1]);
  ::close(closed);
  // In order: no number, trailing text, a negative number, standard output, a pipe, a TCP socket
  // that does not listen, a datagram socket, a listener of the wrong family and a number that is
  // no longer open.
  for (std::string value : {std::string("word"), std::string("3x"), std::string("-1"), std::string("1"),
                            std::to_string(fds[0]), std::to_string(unconnected), std::to_string(udp),
                            std::to_string(unixListener), std::to_string(closed)}) {
    common::LogCapture log;
    ::setenv(kInheritFDEnv, value.c_str(), 1);
    net::HttpServer http;
    // A refused value is no failure of the call: it falls back to the configured address.
    ASSERT_FALSE(listenWithInherit(http, "127.0.0.1:0")) << value;
    EXPECT_NE(http.Port(), 0);
    EXPECT_EQ(std::getenv(kInheritFDEnv), nullptr);
    EXPECT_EQ(log.Count("failed to inherit listener: "), 1u) << value;
    EXPECT_EQ(log.lines().size(), 1u) << value;
  }
  // What the number named was not ours to close.
  for (int fd : {1, fds[0], unconnected, udp, unixListener}) EXPECT_NE(::fcntl(fd, F_GETFD), -1) << fd;
  for (int fd : {fds[0], fds[1], unconnected, udp, unixListener}) ::close(fd);
}

// Taken at start-up, before descriptors of the process's own exist, it is what the listener uses.
TEST_F(InheritTest, TakenEarlyIsUsedOnce) {
  int lPort = 0;
  int l = common::SilentLoopbackListener(&lPort);
  ::setenv(kInheritFDEnv, std::to_string(l).c_str(), 1);
  TakeInheritedListener();
  ::setenv(kInheritFDEnv, "word", 1);  // not read again
  net::HttpServer http;
  // Reading the variable again would refuse "word" and bind a fresh port, so the port check below
  // tells the two apart.
  ASSERT_FALSE(listenWithInherit(http, "127.0.0.1:0"));
  EXPECT_EQ(http.Port(), lPort);
}

}  // namespace
}  // namespace korvane::cmd
