#pragma once
// For tests and benchmarks: stub_http.py (a scripted HTTP server on loopback that records its
// requests) as a child process, started and stopped with the object.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/json.h"

namespace testutil {

class HttpStub {
 public:
  // `script`: path -> list of answers, as stub_http.py reads it. Its files go into `dir`. It
  // listens on `address`.
  HttpStub(const std::string& dir, const std::string& name, const std::string& script,
           const std::string& address = "127.0.0.1")
      : record_(dir + "/" + name + ".requests"), address_(address) {
    std::string scriptPath = dir + "/" + name + ".script";
    common::fs::WriteFileAtomic(scriptPath, script, 0600);
    ::unlink(record_.c_str());
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    auto pid = common::exec::Spawn({"/usr/bin/python3",
                                    {"python3", KORV_SOURCE_DIR "/tests/stubs/stub_http.py", scriptPath, record_, address},
                                    common::exec::CurrentEnv(),
                                    {in[0], out[1], 2}});
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (pid.ok()) pid_ = *pid;
    // Blocks until the stub listens: it prints its port only then.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  }
  ~HttpStub() {
    if (stdin_ >= 0) ::close(stdin_);  // the stub ends when its input does
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return fmt::format("http://{}:{}{}", address_, port_, path); }
  // Every request so far, oldest first.
  std::vector<common::json::Object> requests() const {
    std::vector<common::json::Object> all;
    std::string text = common::fs::ReadFile(record_).value_or("");
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) break;
      if (auto o = common::json::ParseObject(std::string_view(text).substr(at, nl - at)); o.ok()) all.push_back(*o);
      at = nl + 1;
    }
    return all;
  }

 private:
  std::string record_;
  std::string address_;
  int stdin_ = -1;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A string field of a recorded request ("method", "path", "body"), or a header by lower-case name.
inline std::string field(const common::json::Object& req, std::string_view key) {
  return common::json::GetString(req, key);
}
inline std::string header(const common::json::Object& req, std::string_view name) {
  const auto* h = common::json::GetObject(req, "headers");
  return h ? common::json::GetString(*h, name) : "";
}

}  // namespace testutil
