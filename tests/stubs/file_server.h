#pragma once
// For tests and benchmarks: file_server.py (python3's http.server over a folder, with a request
// log, redirects and optional TLS) as a child process, and a test CA for its certificate.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/exec.h"
#include "common/fsutil.h"

namespace testutil {

// A CA made for one test and a certificate it signed for 127.0.0.1 and localhost. Clients trust
// it through SSL_CERT_FILE=caFile().
class TestCA {
 public:
  explicit TestCA(const std::string& dir) : dir_(dir) {
    common::fs::MkdirAll(dir_, 0700);
    const std::string ec = "ec:" + dir_ + "/params.pem";
    run({"openssl", "ecparam", "-name", "prime256v1", "-out", dir_ + "/params.pem"});
    run({"openssl", "req", "-x509", "-newkey", ec, "-nodes", "-keyout", dir_ + "/ca.key", "-out", caFile(), "-days",
         "2", "-subj", "/CN=korv test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
    run({"openssl", "req", "-newkey", ec, "-nodes", "-keyout", keyFile(), "-out", dir_ + "/server.csr", "-subj",
         "/CN=127.0.0.1"});
    common::fs::WriteFileAtomic(dir_ + "/ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n", 0600);
    run({"openssl", "x509", "-req", "-in", dir_ + "/server.csr", "-CA", caFile(), "-CAkey", dir_ + "/ca.key",
         "-CAcreateserial", "-out", certFile(), "-days", "2", "-extfile", dir_ + "/ext.cnf"});
  }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::string certFile() const { return dir_ + "/server.pem"; }
  std::string keyFile() const { return dir_ + "/server.key"; }
  const std::string& problem() const { return problem_; }

 private:
  void run(const std::vector<std::string>& argv) {
    using namespace std::chrono_literals;
    auto r = common::exec::Run(argv, {.timeout = 60s, .mergeStderr = true});
    if (r.error && problem_.empty()) problem_ = argv[1] + ": " + r.error.Message() + ": " + r.output.out;
  }
  std::string dir_;
  std::string problem_;
};

struct FileServerOptions {
  const TestCA* tls = nullptr;  // serve https with the CA's certificate
  double delaySeconds = 0;      // before each answer
};

class FileServer {
 public:
  // Serves the folder `dir` (made when missing); the request log is dir + ".log".
  explicit FileServer(std::string dir, FileServerOptions o = {}) : dir_(std::move(dir)), log_(dir_ + ".log") {
    common::fs::MkdirAll(dir_, 0700);
    ::unlink(log_.c_str());
    tls_ = o.tls != nullptr;
    std::vector<std::string> argv{"python3", KORV_SOURCE_DIR "/tests/stubs/file_server.py", dir_, log_};
    if (o.tls) argv.insert(argv.end(), {"--tls", o.tls->certFile(), o.tls->keyFile()});
    if (o.delaySeconds > 0) argv.insert(argv.end(), {"--delay", fmt::format("{}", o.delaySeconds)});
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    auto pid = common::exec::Spawn({"/usr/bin/python3", argv, common::exec::CurrentEnv(), {in[0], out[1], 2}});
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (pid.ok()) pid_ = *pid;
    // Blocks until the server listens: it prints its port only then.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~FileServer() {
    if (stdin_ >= 0) ::close(stdin_);  // the server ends when its input does
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
  }
  const std::string& dir() const { return dir_; }
  // Puts a file under the folder, making its folders.
  void put(const std::string& name, std::string_view data) const {
    auto slash = name.rfind('/');
    if (slash != std::string::npos) common::fs::MkdirAll(dir_ + "/" + name.substr(0, slash), 0700);
    common::fs::WriteFileAtomic(dir_ + "/" + name, data, 0644);
  }
  // The log lines so far ("> GET /path" when asked, "< GET /path" once answered), oldest first.
  // A client may ask again before the "<" line of its last answer is written.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::string text = common::fs::ReadFile(log_).value_or("");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }
  // The paths asked for so far, oldest first.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& l : log()) {
      if (l.rfind("> ", 0) == 0) out.push_back(l.substr(l.find(' ', 2) + 1));
    }
    return out;
  }

 private:
  std::string dir_;
  std::string log_;
  bool tls_ = false;
  int stdin_ = -1;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testutil
