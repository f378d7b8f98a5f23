#pragma once
// For tests and benchmarks: a TCP listener that answers every connection in one fixed way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/fsutil.h"

namespace korvane::testutil {

// A TCP listener on `addr` that answers every connection in one way, served by a thread of its
// own until destroyed.
class Listener {
 public:
  enum class Kind { Closes, Mute, HTTP };
  Listener(Kind kind, const char* addr = "127.0.0.1") : kind_(kind) {
    fd_ = common::fs::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { serve(); });
  }
  // The same on a Unix socket at `path` (an SSH agent that never answers, for one).
  struct UnixPath {
    std::string path;
  };
  Listener(Kind kind, const UnixPath& at) : kind_(kind) {
    fd_ = common::fs::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    at.path.copy(a.sun_path, sizeof a.sun_path - 1);
    ::unlink(at.path.c_str());
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 64);
    th_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    ::shutdown(fd_.get(), SHUT_RDWR);  // wakes accept
    th_.join();
  }
  int Port() const { return port_; }

 private:
  void serve() {
    while (true) {
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (kind_ == Kind::HTTP) {
        char buf[1024];
        (void)::recv(c, buf, sizeof buf, 0);
        const char reply[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
      }
      if (kind_ == Kind::Mute) {
        held_.emplace_back(c);
      } else {
        ::close(c);
      }
    }
  }
  Kind kind_;
  common::fs::UniqueFd fd_;
  int port_ = 0;
  std::vector<common::fs::UniqueFd> held_;
  std::thread th_;
};

}  // namespace korvane::testutil
