/*
 * Gives each test a fresh directory that is the HOME of the programs it runs, and kills its
 * background processes and deletes the directory at the end. Short commands run to completion and
 * hand back their output, while servers are forked with their output sent to files. Polling those
 * files tells a test when a server is ready and, for the gateway, on which port. curl and the
 * Python phone then talk to it as separate processes. A configuration has to be written before the
 * server that reads it is started.
 */
#pragma once
// For the black-box tests of korvane: a temporary home, the program run as a command or as a
// server in the background, its log, curl and an independent phone.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "common/loopback_testing.h"

namespace testutil {

namespace fs = common::fs;
namespace json = common::json;
using namespace std::chrono_literals;

const std::string kKorvane = KORV_BINARY_DIR "/korvane/cmd/korvane/korvane";
const std::string kKorvid = KORV_BINARY_DIR "/korvid/cmd/korvid/korvid";
const std::string kPhone = KORV_SOURCE_DIR "/tests/korvane_phone.py";

class KorvaneCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/korvane-cli-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    work_ = home_ + "/work";
    fs::MkdirAll(work_, 0700);
  }
  void TearDown() override {
    // A pid of -1 means no process, and the check matters because kill(-1) would signal everything
    // this user may signal. Waiting after SIGKILL means that nothing still writes into the home
    // while it is deleted.
    for (pid_t pid : {gateway_, daemon_}) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    std::system(("rm -rf " + home_).c_str());
  }
  common::exec::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), kKorvane);
    return common::exec::Run(args, {.timeout = 60s, .env = {"HOME=" + home_}, .dir = work_});
  }
  void writeConfig(const std::string& body) {
    fs::MkdirAll(home_ + "/.korvane", 0700);
    fs::WriteFileAtomic(home_ + "/.korvane/config.json", body, 0600);
  }
  // Standard error goes to `log`, standard output to `out` when given.
  pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& log,
              const std::vector<std::string>& env, const std::string& out = "") {
    pid_t pid = ::fork();
    if (pid == 0) {
      // putenv keeps the pointer, not a copy; the strings live in the child's memory until execv.
      // A later entry for the same name wins.
      for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
      if (::chdir(work_.c_str()) != 0) ::_exit(126);
      // dup2 does not copy the close-on-exec flag, so the program inherits descriptor 2 but not
      // the extra one.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(fd, 2);
      if (!out.empty()) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(o, 1);
      }
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    // The program may not have got as far as execv yet, so callers wait for a line in its log. A
    // failed fork gives -1, the same value as no process.
    return pid;
  }
  // Waits for a line of the log holding `needle`; false when the process ended first.
  bool waitLog(pid_t& pid, const std::string& log, const std::string& needle, std::chrono::seconds bound = 120s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto l = fs::ReadFile(log); l.ok() && l->find(needle) != std::string::npos) return true;
      // This reaps the process, so the caller's pid is reset to keep TearDown from killing a
      // number that may since belong to another. On a timeout the pid stays, and TearDown ends the
      // process.
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  std::string gatewayLog() { return fs::ReadFile(home_ + "/gateway.log").value_or(""); }
  // Starts `korvane start` and returns its port from the listening line.
  int startGateway(const std::vector<std::string>& args = {"start"}, const std::vector<std::string>& env = {}) {
    std::vector<std::string> all{"HOME=" + home_};
    all.insert(all.end(), env.begin(), env.end());
    // A log left from an earlier run must not be read before the new process truncates it.
    ::unlink((home_ + "/gateway.log").c_str());
    ::unlink((home_ + "/gateway.out").c_str());
    gateway_ = spawn(kKorvane, args, home_ + "/gateway.log", all, home_ + "/gateway.out");
    if (!waitLog(gateway_, home_ + "/gateway.log", "korvane listening on :")) {
      ADD_FAILURE() << "korvane did not start: " << gatewayLog();
      // ASSERT macros need a void function, so the failure is recorded and callers check for a
      // positive port.
      return -1;
    }
    std::string log = gatewayLog();
    constexpr std::string_view kLine = "korvane listening on :";
    return std::atoi(log.c_str() + log.find(kLine) + kLine.size());
  }
  // A loopback port held for this test until its end, for a program to listen on.
  int heldPort() {
    // The pointers keep each reservation at one address while the vector grows, and hold it until
    // the fixture is destroyed.
    held_.push_back(std::make_unique<common::ReservedPort>());
    EXPECT_NE(held_.back()->Port(), 0) << "reserve a loopback port: " << held_.back()->Error();
    return held_.back()->Port();
  }
  int startDaemon(const std::string& token) {
    int port = heldPort();
    std::string dir = home_ + "/korvid";
    fs::MkdirAll(dir, 0700);
    // The token goes into the JSON unescaped, so it must hold no quotes or backslashes.
    fs::WriteFileAtomic(dir + "/config.json",
                        fmt::format(R"({{"port": {}, "token": "{}", "data_dir": "{}/data"}})", port, token, dir), 0600);
    daemon_ = spawn(kKorvid, {"start"}, dir + "/log", {"HOME=" + dir, "KORVID_CONFIG=" + dir + "/config.json"});
    if (!waitLog(daemon_, dir + "/log", "korvid listening on")) ADD_FAILURE() << "korvid did not start";
    return port;
  }
  struct Curl {
    int code = 0;
    std::string headers, body;
  };
  Curl curl(int port, const std::string& path, const std::vector<std::string>& headers = {}) {
    // Headers and body go to files, which leaves only the status code on standard output. The last
    // two options send brackets and dot segments as written.
    std::vector<std::string> args{"curl", "-sS", "-D", home_ + "/headers", "-o", home_ + "/body", "-w",
                                  "%{http_code}", "--globoff", "--path-as-is"};
    for (const auto& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    args.push_back(fmt::format("http://127.0.0.1:{}{}", port, path));
    auto r = common::exec::Run(args, {.timeout = 60s});
    Curl c;
    c.code = std::atoi(r.output.out.c_str());
    c.headers = fs::ReadFile(home_ + "/headers").value_or("");
    c.body = fs::ReadFile(home_ + "/body").value_or("");
    return c;
  }
  std::string phone(const std::string& url, const std::string& token, const std::vector<std::string>& messages) {
    std::vector<std::string> args{"/usr/bin/python3", kPhone, url, token};
    args.insert(args.end(), messages.begin(), messages.end());
    auto r = common::exec::Run(args, {.timeout = 120s});
    EXPECT_EQ(r.output.exitCode, 0) << r.output.err;
    return r.output.out;
  }

  std::string home_, work_;
  pid_t gateway_ = -1, daemon_ = -1;
  std::vector<std::unique_ptr<common::ReservedPort>> held_;
};

// The processes of `program` (korvane unless given) that run with this test's home, other than `not`.
inline std::vector<pid_t> gatewaysOfHome(const std::string& home, pid_t notPid, const std::string& program = kKorvane) {
  std::vector<pid_t> out;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      // Names that are not numbers, such as "self", become 0 and are skipped.
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0 || pid == notPid) continue;
      auto env = fs::ReadFile(fmt::format("/proc/{}/environ", pid));
      auto cmd = fs::ReadFile(fmt::format("/proc/{}/cmdline", pid));
      if (!env.ok() || !cmd.ok()) continue;
      // Both files separate entries with NUL. Including it in the comparison demands a whole
      // entry, so a home of /tmp/a does not match /tmp/ab.
      if (cmd->rfind(program + std::string(1, '\0'), 0) == 0 && env->find("HOME=" + home + std::string(1, '\0')) != std::string::npos) {
        out.push_back(pid);
      }
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace testutil
