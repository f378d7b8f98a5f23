#pragma once
// For tests and benchmarks: a test PKI made with the openssl command, `openssl s_server` on a
// loopback port, and a certificate policy that checks a chain against the test CA and name.
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/exec.h"
#include "common/loopback_testing.h"
#include "korvane/internal/tls13/tls13_client.h"

namespace korvane::tls13::testutil {

// A CA and leaf certificates under a fresh temporary folder, removed with the object.
class TestPki {
 public:
  TestPki() {
    char tmpl[] = "/tmp/korv-tls-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         path("ca.key"), "-out", path("ca.pem"), "-subj", "/CN=Korv Test CA", "-days", "2"});
  }
  ~TestPki() { std::filesystem::remove_all(dir_); }
  // kind: "rsa" or "p256"; the certificate names `host` (a name or an IPv4 address) in its
  // subjectAltName.
  std::string Leaf(const std::string& name, const std::string& kind, const std::string& host) {
    std::vector<std::string> key = kind == "rsa" ? std::vector<std::string>{"-newkey", "rsa:2048"}
                                                 : std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
    std::vector<std::string> req = {"openssl", "req"};
    req.insert(req.end(), key.begin(), key.end());
    req.insert(req.end(), {"-nodes", "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + host});
    run(req);
    std::string ext = path(name + ".ext");
    in_addr ip{};
    const std::string san = (::inet_pton(AF_INET, host.c_str(), &ip) == 1 ? "IP:" : "DNS:") + host;
    common::exec::Run({"/bin/sh", "-c", "echo subjectAltName=" + san + " > " + ext});
    run({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
         "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2", "-extfile", ext});
    return path(name);
  }
  std::string CaFile() const { return path("ca.pem"); }
  std::string path(const std::string& f) const { return dir_ + "/" + f; }

  // Accepts a chain that leads to the test CA and names the host asked for.
  CertificatePolicy Policy() const {
    std::string ca = CaFile();
    return [ca](const std::vector<std::vector<uint8_t>>& chain, const std::string& host) -> common::Error {
      X509_STORE* store = X509_STORE_new();
      X509_STORE_load_file(store, ca.c_str());
      std::vector<X509*> certs;
      for (const auto& der : chain) {
        const uint8_t* p = der.data();
        certs.push_back(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      }
      STACK_OF(X509)* untrusted = sk_X509_new_null();
      for (size_t i = 1; i < certs.size(); i++) sk_X509_push(untrusted, certs[i]);
      X509_STORE_CTX* ctx = X509_STORE_CTX_new();
      X509_STORE_CTX_init(ctx, store, certs[0], untrusted);
      X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host.c_str(), host.size());
      int ok = X509_verify_cert(ctx);
      int code = X509_STORE_CTX_get_error(ctx);
      X509_STORE_CTX_free(ctx);
      sk_X509_free(untrusted);
      for (X509* c : certs) X509_free(c);
      X509_STORE_free(store);
      if (ok != 1) return common::Errorf("verify: {}", X509_verify_cert_error_string(code));
      return {};
    };
  }

 private:
  static void run(const std::vector<std::string>& argv) {
    auto r = common::exec::Run(argv, {.timeout = std::chrono::seconds(60), .mergeStderr = true});
    if (r.error) throw std::runtime_error(argv[1] + ": " + r.output.out);
  }
  std::string dir_;
};

// A test server on a loopback port (`{port}` in its arguments) that prints ACCEPT once it
// listens, with its standard input and output on pipes; output is gathered by a thread of its
// own so a test can wait for text to appear.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> argv) {
    for (int attempt = 0; attempt < 5 && port_ == 0; attempt++) start(argv);
    if (port_ == 0) throw std::runtime_error(argv[0] + " did not start: " + out_);
  }
  ~ServerProcess() { stop(); }
  int port() const { return port_; }
  void Send(const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      ssize_t n = ::write(in_, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Waits until the output holds `text` after the last text waited for (true) or s_server's
  // output ended (false).
  bool WaitFor(const std::string& text) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return out_.find(text, seen_) != std::string::npos || eof_; });
    size_t at = out_.find(text, seen_);
    if (at == std::string::npos) return false;
    seen_ = at + text.size();
    return true;
  }
  std::string Output() {
    std::lock_guard g(mu_);
    return out_;
  }
 private:
  void start(std::vector<std::string> argv) {
    stop();
    int port = common::FreeLoopbackPort();
    for (auto& a : argv) {
      if (auto at = a.find("{port}"); at != std::string::npos) a.replace(at, 6, std::to_string(port));
    }
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    auto pid = common::exec::Start({.path = argv[0], .argv = argv, .env = common::exec::CurrentEnv(),
                                    .stdinFd = inPipe[0], .stdoutFd = outPipe[1], .stderrFd = outPipe[1]});
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    if (!pid.ok()) throw std::runtime_error(pid.error().Message());
    pid_ = *pid;
    in_ = inPipe[1];
    {
      std::lock_guard g(mu_);
      out_.clear();
      eof_ = false;
      seen_ = 0;
    }
    reader_ = std::thread([this, fd = outPipe[0]] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard g(mu_);
        if (n <= 0) {
          eof_ = true;
          cv_.notify_all();
          break;
        }
        out_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
    if (WaitFor("ACCEPT")) port_ = port;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (reader_.joinable()) reader_.join();
  }
  pid_t pid_ = -1;
  int in_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  size_t seen_ = 0;
  bool eof_ = false;
};

// `openssl s_server`, unbuffered so that what it prints reaches the pipe at once.
inline std::vector<std::string> SServerArgs(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/stdbuf", "-o0", "openssl", "s_server", "-accept", "127.0.0.1:{port}"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
struct SServer : ServerProcess {
  explicit SServer(const std::vector<std::string>& args) : ServerProcess(SServerArgs(args)) {}
};

// Our python TLS 1.3 test server.
struct PyTlsServer : ServerProcess {
  explicit PyTlsServer(const std::vector<std::string>& args) : ServerProcess(argv(args)) {}
  static std::vector<std::string> argv(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"/usr/bin/python3", "-u",
                                  std::string(KORV_SOURCE_DIR) + "/korvane/internal/tls13/testdata/tls13_server.py",
                                  "--port", "{port}"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
};

}  // namespace korvane::tls13::testutil
