#pragma once
// For tests and benchmarks: daemons to talk to. The real korvid of the build tree under a
// temporary HOME, and a scripted WebSocket server for what korvid cannot be made to do.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/loopback_testing.h"
#include "common/wait_testing.h"
#include "common/net/http.h"

namespace korvane::testutil {

using namespace std::chrono_literals;

using common::testutil::WaitFor;
using common::FreeLoopbackPort;

class KorvidDaemon {
 public:
  static constexpr const char* kBinary = KORV_BINARY_DIR "/korvid/cmd/korvid/korvid";

  // `anyPort`: the daemon binds port 0 and Start reads back the port it got (a restart then
  // gets another one); otherwise a free port is chosen here and kept across restarts.
  explicit KorvidDaemon(std::string token = "node-token", bool anyPort = false)
      : token_(std::move(token)), anyPort_(anyPort) {
    char tmpl[] = "/tmp/korvane-node-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    // A fixed port is held for the daemon while it lives, between its runs too: a port let go
    // could be handed to a parallel test's connection, and the next start would fail to bind.
    if (!anyPort_) held_ = std::make_unique<common::ReservedPort>();
    port_ = held_ ? held_->Port() : 0;
    common::fs::MkdirAll(home_ + "/.korvid", 0700);
    common::fs::WriteFileAtomic(home_ + "/.korvid/config.json",
                                fmt::format(R"({{"port": {}, "token": "{}", "data_dir": "{}/data"}})", port_, token_,
                                            home_),
                                0600);
  }
  ~KorvidDaemon() {
    Kill();
    std::system(("rm -rf " + home_).c_str());
  }
  KorvidDaemon(const KorvidDaemon&) = delete;
  KorvidDaemon& operator=(const KorvidDaemon&) = delete;

  // Starts `korvid start` (again on the same port after Kill) and waits for its listening
  // line. Returns what went wrong, or nothing.
  std::string Start() {
    std::string log = home_ + "/korvid.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", home_.c_str(), 1);
      ::setenv("KORVID_CONFIG", (home_ + "/.korvid/config.json").c_str(), 1);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      // The deploy tests' remote restart (over a loopback sshd, as us) ends every process of
      // ours whose command line holds "korvid start": this daemon must not look like one.
      ::execl(kBinary, "korvid-under-test", "start", nullptr);
      ::_exit(127);
    }
    constexpr std::string_view kListening = "korvid listening on 127.0.0.1:";
    size_t at = std::string::npos;
    std::string text;
    bool up = WaitFor([&] {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      text = common::fs::ReadFile(log).value_or("");
      at = text.find(kListening);
      return at != std::string::npos && text.find('\n', at) != std::string::npos;
    }, 120s);
    if (!up || pid_ < 0) return "korvid did not start: " + common::fs::ReadFile(log).value_or("");
    if (anyPort_) port_ = std::atoi(text.c_str() + at + kListening.size());
    return "";
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);  // also ends a stopped daemon, which must not run again first
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void Pause() { ::kill(pid_, SIGSTOP); }
  void Resume() { ::kill(pid_, SIGCONT); }

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  const std::string& Token() const { return token_; }
  const std::string& Home() const { return home_; }
  std::string URL(const std::string& host = "127.0.0.1") const { return fmt::format("ws://{}:{}/ws", host, port_); }

 private:
  std::string token_;
  bool anyPort_;
  std::unique_ptr<common::ReservedPort> held_;
  std::string home_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A WebSocket server on a loopback port whose every connection runs the test's script, given
// the connection's number (from 0) and the exchange to upgrade or answer.
class ScriptedDaemon {
 public:
  using Script = std::function<void(int index, common::net::HttpExchange& ex)>;

  explicit ScriptedDaemon(Script script, int port = 0) : script_(std::move(script)) {
    http_.HandleStream("/ws", [this](common::net::HttpExchange& ex) {
      int index;
      {
        std::lock_guard lock(mu_);
        index = static_cast<int>(auth_.size());
        auth_.push_back(ex.request().HeaderValue("Authorization"));
      }
      script_(index, ex);
    });
    listenErr_ = http_.Listen(fmt::format("127.0.0.1:{}", port));
    if (!listenErr_) thread_ = std::thread([this] { (void)http_.Serve(); });
  }
  ~ScriptedDaemon() { Shutdown(); }
  void Shutdown() {
    if (!thread_.joinable()) return;
    http_.Shutdown();
    thread_.join();
  }

  const common::Error& ListenError() const { return listenErr_; }
  int Port() const { return http_.Port(); }
  std::string URL() const { return fmt::format("ws://127.0.0.1:{}/ws", Port()); }
  int Connections() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(auth_.size());
  }
  std::vector<std::string> Authorizations() const {
    std::lock_guard lock(mu_);
    return auth_;
  }

 private:
  Script script_;
  common::net::HttpServer http_;
  common::Error listenErr_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> auth_;
};

}  // namespace korvane::testutil
