// Runs the korvid executable as a user would: commands, exit codes, the daemon's HTTP pages.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "common/loopback_testing.h"
#include "common/raw_http_testing.h"

namespace {

namespace fs = common::fs;
using namespace std::chrono_literals;

const std::string kKorvid = KORV_BINARY_DIR "/korvid/cmd/korvid/korvid";

class KorvidCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvid-cli-XXXXXX";
    home_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, nullptr, 0);
    }
    std::system(("rm -rf " + home_).c_str());
  }
  common::exec::RunResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), kKorvid);
    env.push_back("HOME=" + home_);
    env.push_back("KORVID_CONFIG=" + home_ + "/.korvid/config.json");
    return common::exec::Run(args, {.timeout = 20s, .env = env});
  }
  void writeConfig(int port) {
    fs::MkdirAll(home_ + "/.korvid", 0700);
    fs::WriteFileAtomic(home_ + "/.korvid/config.json",
                        fmt::format(R"({{"port": {}, "token": "secret-token", "data_dir": "{}/data"}})", port, home_),
                        0600);
  }
  // Starts the daemon in the background with its log in home_/log.
  void startDaemon(int port) {
    writeConfig(port);
    std::string log = home_ + "/log";
    daemon_ = ::fork();
    if (daemon_ == 0) {
      setenv("HOME", home_.c_str(), 1);
      setenv("KORVID_CONFIG", (home_ + "/.korvid/config.json").c_str(), 1);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::execl(kKorvid.c_str(), kKorvid.c_str(), "start", nullptr);
      ::_exit(127);
    }
    // A loaded machine may take long to start a sanitised binary: wait for the line itself,
    // and give up early only when the daemon has ended.
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto l = fs::ReadFile(log); l.ok() && l->find("korvid listening on") != std::string::npos) return;
      if (::waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
        daemon_ = -1;
        break;
      }
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "daemon did not start: " << fs::ReadFile(log).value_or("");
  }
  std::string http(int port, const std::string& path, const std::string& host) {
    return common::RawHTTP(static_cast<uint16_t>(port),
                           "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  }
  std::string home_;
  pid_t daemon_ = -1;
};

TEST_F(KorvidCli, CommandWords) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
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
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  for (int port : {static_cast<int>(ntohs(a.sin_port)), 65536 + static_cast<int>(ntohs(a.sin_port))}) {
    writeConfig(port);
    auto r = run({"start"});
    EXPECT_EQ(r.output.exitCode, 1);
    // The address line, then the reason, as the start-up order has them.
    size_t listening = r.output.err.find(fmt::format(" korvid listening on 127.0.0.1:{}\n", port));
    EXPECT_NE(listening, std::string::npos) << r.output.err;
    EXPECT_NE(r.output.err.find(" listen: ", listening), std::string::npos) << r.output.err;
    EXPECT_EQ(r.output.err.find("secret-token"), std::string::npos);
  }
  ::close(fd);
}

TEST_F(KorvidCli, StartFailsOnAnEmptyDataDir) {
  fs::MkdirAll(home_ + "/.korvid", 0700);
  fs::WriteFileAtomic(home_ + "/.korvid/config.json", R"({"port": 70000, "data_dir": ""})", 0600);
  auto r = run({"start"});
  EXPECT_EQ(r.output.exitCode, 1);
  EXPECT_NE(r.output.err.find(" mkdir data dir: mkdir : no such file or directory\n"), std::string::npos)
      << r.output.err;
}

TEST_F(KorvidCli, RunningDaemonServesStatusStacksAndGuardsHost) {
  int port = common::FreeLoopbackPort();
  startDaemon(port);
  std::string log = fs::ReadFile(home_ + "/log").value_or("");
  EXPECT_NE(log.find(fmt::format("korvid listening on 127.0.0.1:{}", port)), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-token"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((home_ + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto r = run({"status"});
  EXPECT_EQ(r.output.exitCode, 0) << r.output.err;
  EXPECT_EQ(r.output.out.rfind("Version:        korvid v1.0.12\nUptime:         ", 0), 0u) << r.output.out;
  EXPECT_NE(r.output.out.find("\nGW Connections: 0\n\nNo active sessions.\n"), std::string::npos) << r.output.out;

  std::string status = http(port, "/status", "localhost:" + std::to_string(port));
  EXPECT_NE(status.find("HTTP/1.1 200"), std::string::npos) << status;
  EXPECT_NE(status.find("\"sessions\":[]}\n"), std::string::npos) << status;
  std::string stacks = http(port, "/debug/stacks", "127.0.0.1");
  EXPECT_NE(stacks.find("runtime-monitor"), std::string::npos) << stacks.substr(0, 2000);
  EXPECT_NE(http(port, "/status", "evil.example:80").find("HTTP/1.1 403"), std::string::npos);
  EXPECT_NE(http(port, "/debug/stacks", "rebind.attacker.test").find("HTTP/1.1 403"), std::string::npos);
  EXPECT_NE(http(port, "/nope", "localhost").find("HTTP/1.1 404"), std::string::npos);
  std::string ws = http(port, "/ws", "localhost");
  EXPECT_NE(ws.find("HTTP/1.1 401"), std::string::npos) << ws;
  EXPECT_NE(ws.find("\r\n\r\nunauthorized"), std::string::npos) << ws;
}

}  // namespace
