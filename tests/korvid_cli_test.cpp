// Runs the korvid executable as a user would: commands, exit codes, the daemon's HTTP pages.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "common/loopback_testing.h"
#include "common/raw_http_testing.h"
#include "tests/idle_flood_testing.h"

namespace {

namespace fs = common::fs;
using namespace std::chrono_literals;

// KORV_BINARY_DIR must be a string literal from the build, because the compiler joins it to the
// path as adjacent literals.
const std::string kKorvid = KORV_BINARY_DIR "/korvid/cmd/korvid/korvid";

// Gives each test a home of its own under /tmp, holding config, data and log. run() and
// spawnDaemon() both point HOME and KORVID_CONFIG there, so a command such as status reaches the
// daemon the same test started. At most one background child is tracked in daemon_. A test that
// kills and reaps it must store the new pid or -1, since TearDown signals whatever pid is left
// there.
class KorvidCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/korvid-cli-XXXXXX";
    home_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // The guard matters: kill() with -1 would signal every process this user may signal. Waiting
    // after SIGKILL makes sure the daemon no longer writes into the home when it is deleted.
    if (daemon_ > 0) {
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, nullptr, 0);
    }
    std::system(("rm -rf " + home_).c_str());
  }
  // Runs korvid in the foreground and returns its exit code, stdout and stderr. The 20 s limit
  // bounds a "start" that was expected to fail but keeps running.
  common::exec::RunResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), kKorvid);
    env.push_back("HOME=" + home_);
    env.push_back("KORVID_CONFIG=" + home_ + "/.korvid/config.json");
    return common::exec::Run(args, {.timeout = 20s, .env = env});
  }
  // The port is a plain int, so tests can also write values no TCP port can have, such as 70000.
  // Calling it again replaces the earlier file.
  void writeConfig(int port) {
    fs::MkdirAll(home_ + "/.korvid", 0700);
    // Doubled braces are fmt's escape for a single one: port 7373 and home /tmp/x give {"port":
    // 7373, "token": "secret-token", "data_dir": "/tmp/x/data"}.
    fs::WriteFileAtomic(home_ + "/.korvid/config.json",
                        fmt::format(R"({{"port": {}, "token": "secret-token", "data_dir": "{}/data"}})", port, home_),
                        0600);
  }
  // Starts the daemon in the background with its log in home_/log; `inChild` runs in the child
  // just before the exec (limits, another user).
  void startDaemon(int port, const std::function<void()>& inChild = {}) {
    writeConfig(port);
    daemon_ = spawnDaemon(home_ + "/log", inChild);
    // A fatal assertion leaves only this helper, not the test that called it. Tests that depend on
    // the port therefore check it again.
    ASSERT_TRUE(waitListening(daemon_, home_ + "/log")) << "daemon did not start: " << fs::ReadFile(home_ + "/log").value_or("");
  }
  // Returns right after the fork, before the daemon is ready; pair it with waitListening(). With
  // isolation the pid is that of unshare, not of the daemon inside.
  pid_t spawnDaemon(const std::string& log, const std::function<void()>& inChild = {}) {
    // In a PID namespace of its own the daemon's scan finds none of the CLIs that other tests
    // run at the same time; killing unshare then kills the daemon too.
    bool isolate = ownProcesses_ &&
                   !common::exec::Run({"unshare", "--pid", "--fork", "--mount-proc", "true"}, {.timeout = 30s}).error;
    pid_t pid = ::fork();
    if (pid == 0) {
      // Set after the fork, so the test process keeps its own environment.
      setenv("HOME", home_.c_str(), 1);
      setenv("KORVID_CONFIG", (home_ + "/.korvid/config.json").c_str(), 1);
      // The descriptor itself closes at exec, but its duplicate on 2 does not inherit O_CLOEXEC,
      // so the daemon's stderr keeps going to the log.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(fd, 2);
      // Runs after the log is open, so a hook that switches user or lowers limits cannot stop the
      // log from being created.
      if (inChild) inChild();
      // exec returns only on failure, so a failed unshare falls through to the plain start, and a
      // failed plain start ends in _exit, which skips the exit handlers copied from the test
      // process.
      if (isolate) {
        ::execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", "--kill-child", kKorvid.c_str(), "start",
                 nullptr);
      }
      ::execl(kKorvid.c_str(), kKorvid.c_str(), "start", nullptr);
      ::_exit(127);
    }
    return pid;
  }
  // A loaded machine may take long to start a sanitised binary: waits for the line itself,
  // and gives up early only when the daemon has ended (then *pid becomes -1).
  bool waitListening(pid_t& pid, const std::string& log) {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The log is read before the child is checked, so a daemon that wrote the line and ended at
      // once still counts as listening.
      if (auto l = fs::ReadFile(log); l.ok() && l->find("korvid listening on") != std::string::npos) return true;
      // With WNOHANG the result is 0 while the child runs and its pid once it has been reaped.
      // From then on the number may belong to another process, hence the -1.
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(25ms);
    }
    // On a timeout the pid stays set, so TearDown still kills the slow daemon.
    return false;
  }
  // The port of the daemon's listening line.
  int listeningPort() {
    // Needed when the configured port is 0 and the kernel picks one. The prefix is 30 characters
    // long, so found at offset 20 the number starts at 50; atoi stops at the line end. A missing
    // line gives -1.
    std::string log = fs::ReadFile(home_ + "/log").value_or("");
    constexpr std::string_view kLine = "korvid listening on 127.0.0.1:";
    size_t at = log.find(kLine);
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + kLine.size());
  }
  // A call that finds the daemon ended also reaps it, so its exit status cannot be collected
  // afterwards; later calls get -1 from waitpid and still say false.
  bool alive() { return daemon_ > 0 && ::waitpid(daemon_, nullptr, WNOHANG) == 0; }
  // The connection goes to loopback whatever `host` says, which lets a test send a foreign Host
  // header. The result is the raw answer, status line and headers included.
  std::string http(int port, const std::string& path, const std::string& host) {
    return common::RawHTTP(static_cast<uint16_t>(port),
                           "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  }
  std::string home_;
  // The child still to be reaped, or -1 when there is none.
  pid_t daemon_ = -1;
  // Set it before startDaemon(). Leave it off where a test signals daemon_ or reads its /proc
  // entry, because under isolation those would concern unshare.
  bool ownProcesses_ = false;
};

TEST_F(KorvidCli, CommandWords) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // Command words are case-sensitive, and words after "version" are ignored. Both streams are
  // compared whole, so output on the wrong one fails too.
  for (const Case& c : std::vector<Case>{
           {{}, 1, "", "Usage: korvid <start|status|version>\n"},
           {{"START"}, 1, "", "unknown command: START\n"},
           {{"version", "now"}, 0, "korvid v1.0.12\n", ""},
       }) {
    auto r = run(c.args);
    EXPECT_EQ(r.output.exitCode, c.code);
    EXPECT_EQ(r.output.out, c.out);
    EXPECT_EQ(r.output.err, c.err);
  }
}

TEST_F(KorvidCli, StatusWithoutDaemonCreatesConfigAndFails) {
  auto r = run({"status"});
  EXPECT_EQ(r.output.exitCode, 1);
  auto cfg = common::json::ParseObject(fs::ReadFile(home_ + "/.korvid/config.json").value_or(""));
  ASSERT_TRUE(cfg.ok());
  int port = static_cast<int>(cfg->at("port").as_int64());
  EXPECT_EQ(port, 7373);
  // rfind(text, 0) == 0 means "starts with". The default port belongs to the machine rather than
  // the test, so the reason after the prefix is left open here and checked in full on a free port
  // below.
  EXPECT_EQ(r.output.err.rfind(fmt::format("korvid is not running (could not connect to port {}): ", port), 0), 0u)
      << r.output.err;
  int p2 = common::FreeLoopbackPort();
  writeConfig(p2);
  r = run({"status"});
  EXPECT_EQ(r.output.err, fmt::format("korvid is not running (could not connect to port {0}): Get "
                                      "\"http://localhost:{0}/status\": dial tcp 127.0.0.1:{0}: connect: connection refused\n",
                                      p2));
}

TEST_F(KorvidCli, StartFailsOnTakenOrInvalidPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed sin_port asks the kernel for a free port; getsockname then tells which one it gave.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The second value is the taken port plus 65536: 40000 becomes 105536, which cut to 16 bits
  // would be 40000 again. The start must fail and the log must show the number uncut.
  for (int port : {static_cast<int>(ntohs(a.sin_port)), 65536 + static_cast<int>(ntohs(a.sin_port))}) {
    writeConfig(port);
    auto r = run({"start"});
    EXPECT_EQ(r.output.exitCode, 1);
    // The address line, then the reason, as the start-up order has them.
    size_t listening = r.output.err.find(fmt::format(" korvid listening on 127.0.0.1:{}\n", port));
    EXPECT_NE(listening, std::string::npos) << r.output.err;
    // Searching from the address line onwards checks the order as well as the text.
    EXPECT_NE(r.output.err.find(" listen: ", listening), std::string::npos) << r.output.err;
    EXPECT_EQ(r.output.err.find("secret-token"), std::string::npos);
  }
  ::close(fd);
}

TEST_F(KorvidCli, StartFailsOnAnEmptyDataDir) {
  fs::MkdirAll(home_ + "/.korvid", 0700);
  // Port 70000 cannot be bound, so a start that got past the empty data_dir would still end
  // instead of serving until the timeout.
  fs::WriteFileAtomic(home_ + "/.korvid/config.json", R"({"port": 70000, "data_dir": ""})", 0600);
  auto r = run({"start"});
  EXPECT_EQ(r.output.exitCode, 1);
  EXPECT_NE(r.output.err.find(" mkdir data dir: mkdir : no such file or directory\n"), std::string::npos)
      << r.output.err;
}

TEST_F(KorvidCli, RunningDaemonServesStatusStacksAndGuardsHost) {
  int port = common::FreeLoopbackPort();
  ownProcesses_ = true;  // "No active sessions" must not depend on what else runs
  startDaemon(port);
  std::string log = fs::ReadFile(home_ + "/log").value_or("");
  EXPECT_NE(log.find(fmt::format("korvid listening on 127.0.0.1:{}", port)), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-token"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((home_ + "/data").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto r = run({"status"});
  EXPECT_EQ(r.output.exitCode, 0) << r.output.err;
  // The uptime varies, so the comparison ends just before its value.
  EXPECT_EQ(r.output.out.rfind("Version:        korvid v1.0.12\nUptime:         ", 0), 0u) << r.output.out;
  EXPECT_NE(r.output.out.find("\nGW Connections: 0\n\nNo active sessions.\n"), std::string::npos) << r.output.out;

  std::string status = http(port, "/status", "localhost:" + std::to_string(port));
  EXPECT_NE(status.find("HTTP/1.1 200"), std::string::npos) << status;
  EXPECT_NE(status.find("\"sessions\":[]}\n"), std::string::npos) << status;
  std::string stacks = http(port, "/debug/stacks", "127.0.0.1");
  EXPECT_NE(stacks.find("runtime-monitor"), std::string::npos) << stacks.substr(0, 2000);
  // A web page whose name resolves to loopback still sends its own name as Host, so the header is
  // what tells it from a local client.
  EXPECT_NE(http(port, "/status", "evil.example:80").find("HTTP/1.1 403"), std::string::npos);
  EXPECT_NE(http(port, "/debug/stacks", "rebind.attacker.test").find("HTTP/1.1 403"), std::string::npos);
  EXPECT_NE(http(port, "/nope", "localhost").find("HTTP/1.1 404"), std::string::npos);
  // The request has no upgrade headers, yet the answer is 401: the token is judged before the
  // handshake.
  std::string ws = http(port, "/ws", "localhost");
  EXPECT_NE(ws.find("HTTP/1.1 401"), std::string::npos) << ws;
  EXPECT_NE(ws.find("\r\n\r\nunauthorized"), std::string::npos) << ws;
}

TEST_F(KorvidCli, PortZeroLogsTheBoundPortAndTheDescriptorLimitIsRaised) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Unless the hard limit is above 256, raising the soft one would show nothing.
  ASSERT_GT(lim.rlim_max, 256u);
  startDaemon(0, [] {
    rlimit low{};
    ::getrlimit(RLIMIT_NOFILE, &low);
    // Only the soft limit drops; the hard one stays as the ceiling the daemon is expected to raise
    // itself to.
    low.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &low);
  });
  int port = listeningPort();
  ASSERT_GT(port, 0) << fs::ReadFile(home_ + "/log").value_or("");
  EXPECT_NE(http(port, "/status", "localhost").find("HTTP/1.1 200"), std::string::npos);
  std::string limits = fs::ReadFile(fmt::format("/proc/{}/limits", daemon_)).value_or("");
  // Rebuilds the row as the kernel pads it, soft limit then hard limit, each 21 wide: 4096 is
  // followed by 17 blanks. Both must equal the hard limit.
  std::string want = fmt::format("Max open files            {:<21}{:<21}files", lim.rlim_max, lim.rlim_max);
  EXPECT_NE(limits.find(want), std::string::npos) << limits;
}

TEST_F(KorvidCli, ASecondDaemonOnTheSameDataDirStopsWithAClearError) {
  startDaemon(0);
  // Another port, the same data folder.
  auto r = run({"start"});
  EXPECT_EQ(r.output.exitCode, 1);
  EXPECT_NE(r.output.err.find(fmt::format(" lock data dir: another korvid is already running on data dir {0}/data\n",
                                          home_)),
            std::string::npos)
      << r.output.err;
  // The lock is taken before the address is announced, so the losing daemon never claims to
  // listen.
  EXPECT_EQ(r.output.err.find("korvid listening"), std::string::npos);
  // The kernel lets go of the lock however the first one ends.
  ::kill(daemon_, SIGKILL);
  ::waitpid(daemon_, nullptr, 0);
  // A fresh log file keeps the first daemon's listening line from satisfying the wait.
  daemon_ = spawnDaemon(home_ + "/log2");
  EXPECT_TRUE(waitListening(daemon_, home_ + "/log2")) << fs::ReadFile(home_ + "/log2").value_or("");
}

// SIGTERM: the daemon writes or records what it kept, says so, and ends by the signal as before.
TEST_F(KorvidCli, SigtermEndsTheDaemonAfterItsStoreIsSettled) {
  startDaemon(0);
  ASSERT_GT(listeningPort(), 0);
  ASSERT_EQ(::kill(daemon_, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(daemon_, &status, 0), daemon_);
  // Already reaped above, so TearDown must not signal this pid.
  daemon_ = -1;
  // Death by the signal itself is required, not a normal exit with some code; a shell would report
  // it as 143, 128 + 15.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_NE(fs::ReadFile(home_ + "/log").value_or("").find("korvid stopping (SIGTERM)"), std::string::npos);
}

// Sends `request` on n connections at once and gives each one's answer.
std::vector<std::string> concurrentRequests(int port, int n, const std::string& request) {
  // Every connection is opened before the first request goes out, and none is closed until all
  // answers are in, so the daemon faces all n together.
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) fds.push_back(common::DialLoopback(static_cast<uint16_t>(port)));
  for (int fd : fds) {
    // MSG_NOSIGNAL keeps a connection the daemon has already closed from killing the test with
    // SIGPIPE.
    if (fd >= 0) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  std::vector<std::string> answers;
  for (int fd : fds) {
    std::string got;
    if (fd >= 0) {
      // A 101 stays open: its head is enough.
      auto until = std::chrono::steady_clock::now() + 60s;
      while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
        bool closed = false;
        got += common::ReadUntilClosed(fd, 100ms, &closed);
        if (closed) break;
      }
    }
    // A failed dial or a silent connection adds an empty string, so there are always n answers, in
    // dial order.
    answers.push_back(got);
  }
  for (int fd : fds) ::close(fd);
  return answers;
}

TEST_F(KorvidCli, AtTheTaskLimitConnectionsAreRefusedAndTheDaemonGoesOn) {
  // Another user with a small task limit (root has none): threads run out long before the
  // connections do.
  constexpr uid_t kNobody = 65534;
  // startDaemon() is not used here because the change of owner has to fall between writing the
  // config and starting the daemon.
  writeConfig(0);
  // The config is readable by its owner only, so the unprivileged daemon must own it, and the home
  // too, to create its data there.
  ASSERT_EQ(std::system(fmt::format("chown -R {0}:{0} {1}", kNobody, home_).c_str()), 0);
  daemon_ = spawnDaemon(home_ + "/log", [] {
    rlimit tasks{64, 64};
    ::setrlimit(RLIMIT_NPROC, &tasks);
    // Group first: once the user id is given up, the process may no longer change its group.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
  });
  ASSERT_TRUE(waitListening(daemon_, home_ + "/log")) << fs::ReadFile(home_ + "/log").value_or("");
  int port = listeningPort();

  // Without the token nothing costs a thread.
  int refused = 0;
  // 300 connections against a limit of 64 tasks: one thread for each would run out long before the
  // end.
  for (const auto& a : concurrentRequests(port, 300, "GET /ws HTTP/1.1\r\nHost: localhost\r\n\r\n")) {
    refused += a.rfind("HTTP/1.1 401", 0) == 0;
  }
  EXPECT_EQ(refused, 300);
  ASSERT_TRUE(alive()) << fs::ReadFile(home_ + "/log").value_or("");

  // With it, connections past the threads to be had get a 503.
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Authorization: Bearer secret-token\r\n\r\n";
  int upgraded = 0, unavailable = 0;
  for (const auto& a : concurrentRequests(port, 100, upgrade)) {
    upgraded += a.rfind("HTTP/1.1 101", 0) == 0;
    unavailable += a.rfind("HTTP/1.1 503", 0) == 0 &&
                   a.find("\r\n\r\ncannot serve the connection now: no thread available\n") != std::string::npos;
  }
  EXPECT_GT(upgraded, 0);
  EXPECT_GT(unavailable, 0);
  // The sum shows that no connection was dropped without an answer.
  EXPECT_EQ(upgraded + unavailable, 100);
  ASSERT_TRUE(alive()) << fs::ReadFile(home_ + "/log").value_or("");
  // Once those connections are gone, the daemon serves again.
  bool served = false;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!served && std::chrono::steady_clock::now() < until) {
    // Each probe closes its connection before returning, so failed attempts do not pile up while
    // the old threads end.
    served = concurrentRequests(port, 1, upgrade)[0].rfind("HTTP/1.1 101", 0) == 0;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  // What the daemon holds when it stopped serving says which threads never ended.
  auto state = [&] {
    std::map<std::string, int> names;
    std::error_code ec;
    // With the error code a vanished daemon gives an empty listing instead of an exception that
    // would hide the failure being reported.
    for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", daemon_), ec)) {
      // comm ends in a newline, which later separates the rows; a thread that ends during the
      // listing is counted under "?".
      ++names[fs::ReadFile(t.path().string() + "/comm").value_or("?\n")];
    }
    std::string threads;
    for (const auto& [n, c] : names) threads += fmt::format("{} x {}", c, n);
    return fmt::format("daemon threads:\n{}log:\n{}", threads,
                       fs::ReadFile(home_ + "/log").value_or(""));
  };
  // gtest evaluates the streamed text only on failure, so the thread listing is taken just when it
  // is needed.
  EXPECT_TRUE(served) << state();
  EXPECT_NE(http(port, "/status", "localhost").find("HTTP/1.1 200"), std::string::npos) << state();
}

TEST_F(KorvidCli, ConnectionsThatOutnumberTheDescriptorsLeaveTheDaemonServing) {
  if (!testutil::RoomForFlood()) GTEST_SKIP() << "the test cannot hold enough connections";
  startDaemon(0, [] {
    // Soft and hard limit are both lowered, because the daemon raises its soft limit to the hard
    // one at start.
    rlimit lim{testutil::kFloodLimit, testutil::kFloodLimit};
    ::setrlimit(RLIMIT_NOFILE, &lim);
  });
  int port = listeningPort();
  ASSERT_GT(port, 0);
  {
    // The inner block ends the flood's lifetime before the checks that the daemon serves again.
    testutil::IdleFlood flood(static_cast<uint16_t>(port), testutil::kFloodConnections);
    EXPECT_EQ(flood.Connected(), static_cast<size_t>(testutil::kFloodConnections));
    // Connecting succeeds even for those beyond the limit; that they are turned away shows in the
    // last one being closed.
    EXPECT_TRUE(flood.LastClosed());
    ASSERT_TRUE(alive()) << fs::ReadFile(home_ + "/log").value_or("");
  }
  // Once the flood has gone the daemon serves again: its page and its WebSocket.
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Authorization: Bearer secret-token\r\n\r\n";
  std::string status;
  auto until = std::chrono::steady_clock::now() + 60s;
  // Retries for up to 60 s, since the daemon needs time to notice the closed connections and free
  // their descriptors.
  while (status.rfind("HTTP/1.1 200", 0) != 0 && std::chrono::steady_clock::now() < until) {
    status = http(port, "/status", "localhost");
    if (status.rfind("HTTP/1.1 200", 0) != 0) std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(status.rfind("HTTP/1.1 200", 0), 0u) << status;
  EXPECT_EQ(concurrentRequests(port, 1, upgrade)[0].rfind("HTTP/1.1 101", 0), 0u);
  EXPECT_TRUE(alive());
  std::string log = fs::ReadFile(home_ + "/log").value_or("");
  EXPECT_THAT(testutil::SanitizerReports(log), ::testing::IsEmpty()) << log;
  // By this message new connections are closed once 960 of the 1024 descriptors are taken, which
  // leaves 64 for the daemon's own work.
  EXPECT_NE(log.find(fmt::format("http: accept tcp 127.0.0.1:{}: connections hold all but the last 64 of 1024 "
                                 "descriptors; closing new ones until some end\n",
                                 port)),
            std::string::npos)
      << log;
}

}  // namespace
