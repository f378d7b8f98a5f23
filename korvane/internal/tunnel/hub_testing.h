#pragma once
// For tests of the hub link: a test CA made with openssl, the scripted stub hub and the echo
// phone endpoint (python3, events read from their standard output as they happen).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/json.h"
#include "common/temp_dir_testing.h"

namespace korvane::tunnel::testutil {

namespace json = common::json;
using namespace std::chrono_literals;

inline const std::string kTestData = KORV_SOURCE_DIR "/korvane/internal/tunnel/testdata";

inline void runOrFail(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) ADD_FAILURE() << "failed: " << cmd;
}

// A CA and two server certificates: one for 127.0.0.1 and localhost, one for other.example.
struct TestCA {
  std::shared_ptr<common::testing::TempDir> folder;  // goes when the process ends
  std::string dir, ca, cert, key, otherCert, otherKey;
  static const TestCA& Get() {
    static TestCA t = [] {
      TestCA c;
      c.folder = std::make_shared<common::testing::TempDir>("hub-ca");
      c.dir = c.folder->path();
      c.ca = c.dir + "/ca.pem";
      auto issue = [&](const std::string& name, const std::string& san) {
        runOrFail(fmt::format("cd {0} && openssl req -newkey rsa:2048 -nodes -keyout {1}.key -out {1}.csr -subj /CN={1}",
                              c.dir, name));
        std::string ext = c.dir + "/" + name + ".ext";
        common::fs::WriteFileAtomic(ext, "subjectAltName=" + san + "\n", 0600);
        runOrFail(fmt::format("cd {0} && openssl x509 -req -in {1}.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                              "-days 2 -out {1}.pem -extfile {1}.ext",
                              c.dir, name));
      };
      runOrFail(fmt::format("cd {} && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                            "-subj /CN=korvane-test-ca",
                            c.dir));
      issue("hub", "IP:127.0.0.1,DNS:localhost");
      issue("other", "DNS:other.example");
      c.cert = c.dir + "/hub.pem";
      c.key = c.dir + "/hub.key";
      c.otherCert = c.dir + "/other.pem";
      c.otherKey = c.dir + "/other.key";
      return c;
    }();
    return t;
  }
};

// A python3 helper whose standard output is a stream of JSON events.
class EventProcess {
 public:
  EventProcess(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(p[1], 1);
      for (auto& kv : env) ::putenv(kv.data());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(p[1]);
    fd_ = p[0];
  }
  ~EventProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // The first event named `name` not taken yet (events of other names stay for their own
  // Next); a null object when none came within the bound or the process ended.
  json::Object Next(const std::string& name, std::chrono::seconds bound = 60s) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (json::GetString(*it, "event") == name) {
        json::Object o = *it;
        pending_.erase(it);
        return o;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto o = json::ParseObject(line);
        if (!o.ok()) continue;
        seen.push_back(*o);
        if (json::GetString(*o, "event") == name) return *o;
        pending_.push_back(*o);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[65536];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n <= 0) return {};
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  // Names of all events read so far, in order.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& o : seen) out.push_back(json::GetString(o, "event"));
    return out;
  }
  std::vector<json::Object> seen;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
  std::deque<json::Object> pending_;
};

// h2plain: h2 with prior knowledge over plain TCP, behind a front that ends TLS.
enum class HubMode { h2, h1tls, plain, h2plain };

inline std::string ModeName(HubMode m) {
  switch (m) {
    case HubMode::h2: return "h2";
    case HubMode::h1tls: return "h1tls";
    case HubMode::plain: return "plain";
    case HubMode::h2plain: return "h2plain";
  }
  return "";
}

// The stub hub, running `scripts` (one per request, the last repeating).
class StubHub {
 public:
  StubHub(HubMode mode, const std::string& scriptsJSON, bool otherName = false) : mode_(mode) {
    const TestCA& ca = TestCA::Get();
    char tmpl[] = "/tmp/hub-script-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    script_ = tmpl;
    common::fs::WriteFileAtomic(script_, scriptsJSON, 0600);
    std::vector<std::string> args{"/usr/bin/python3", kTestData + "/stub_hub.py", "--script", script_};
    if (mode == HubMode::h2plain) args.insert(args.end(), {"--alpn", "h2"});
    if (mode == HubMode::h2 || mode == HubMode::h1tls) {
      args.insert(args.end(), {"--alpn", mode == HubMode::h2 ? "h2" : "http/1.1", "--cert",
                               otherName ? ca.otherCert : ca.cert, "--key", otherName ? ca.otherKey : ca.key});
    }
    proc_ = std::make_unique<EventProcess>(args);
    auto l = proc_->Next("listening");
    port_ = static_cast<int>(json::GetInt(l, "port").value_or(0));
    EXPECT_GT(port_, 0) << "stub hub did not start";
  }
  ~StubHub() { ::unlink(script_.c_str()); }
  std::string URL() const {
    return fmt::format("{}://127.0.0.1:{}", mode_ == HubMode::plain || mode_ == HubMode::h2plain ? "http" : "https", port_);
  }
  json::Object Next(const std::string& name, std::chrono::seconds bound = 60s) { return proc_->Next(name, bound); }
  EventProcess& events() { return *proc_; }
  int port() const { return port_; }

 private:
  HubMode mode_;
  std::string script_;
  std::unique_ptr<EventProcess> proc_;
  int port_ = 0;
};

// A header of a request the stub hub logged, its name in any case; "<none>" when absent.
inline std::string RequestHeader(const json::Object& request, const std::string& name) {
  if (const json::Array* headers = json::GetArray(request, "headers")) {
    for (const auto& h : *headers) {
      const auto& kv = h.as_array();
      std::string k(kv[0].as_string());
      std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
      if (k == name) return std::string(kv[1].as_string());
    }
  }
  return "<none>";
}

// The phone endpoint: echoes, and answers "binary please" with a binary message.
class LocalEcho {
 public:
  explicit LocalEcho(const std::string& token)
      : proc_({"/usr/bin/python3", kTestData + "/local_ws.py", token}) {
    port_ = static_cast<int>(json::GetInt(proc_.Next("listening"), "port").value_or(0));
    EXPECT_GT(port_, 0) << "local endpoint did not start";
  }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", port_); }
  json::Object Next(const std::string& name, std::chrono::seconds bound = 60s) { return proc_.Next(name, bound); }

 private:
  EventProcess proc_;
  int port_ = 0;
};

// Points OpenSSL at the test CA; before the first TLS connection of the process.
inline void TrustTestCA() { ::setenv("SSL_CERT_FILE", TestCA::Get().ca.c_str(), 1); }

}  // namespace korvane::tunnel::testutil
