/*
 * Starts a command on one end of a socket pair and keeps the other end as a connection that can be
 * moved but has one owner. Start makes the pair and an error pipe, calls the spawner, and on
 * success gives the pipe to a detached reader and the socket and pid to the returned object.
 * Closing, destroying or assigning over that object ends the command it held.
 */
#include "korvane/internal/discover/proxy_conn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "common/exec.h"
#include "common/thread.h"

namespace korvane::discover {

namespace fs = common::fs;

ProxySpawner DefaultProxySpawner() {
  return [](const std::vector<std::string>& argv, int stdio, int stderrFd) -> common::Result<pid_t> {
    std::string path = argv[0].find('/') != std::string::npos ? argv[0] : common::exec::LookPath(argv[0]);
    if (path.empty()) return common::Errorf("exec: \"{}\": executable file not found in $PATH", argv[0]);
    return common::exec::Spawn({.path = path, .argv = argv, .env = common::exec::CurrentEnv(),
                                .fds = {stdio, stdio, stderrFd}});
  };
}

namespace {

// Reads the command's error output to its end so that it never blocks on a full pipe.
void drainInBackground(int fd) {
  std::thread([fd] {
    common::SetThreadName("proxy-stderr");
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(fd);
  }).detach();
}

}  // namespace

common::Result<proxyConn> proxyConn::Start(const std::vector<std::string>& argv, const ProxySpawner& spawn) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return common::Errorf("proxy stdin: {}", fs::ErrnoMessage(errno));
  }
  // Both ends close themselves on an early return. On success theirs closes as Start returns, so
  // no copy in this process keeps ours from reaching end of stream.
  fs::UniqueFd ours(pair[0]), theirs(pair[1]);
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return common::Errorf("proxy stderr: {}", fs::ErrnoMessage(errno));
  // Our copy of the pipe's write end must go once the spawn returns, or the reading thread would
  // never see end of file.
  auto pid = spawn(argv, theirs.get(), errPipe[1]);
  ::close(errPipe[1]);
  if (!pid.ok()) {
    ::close(errPipe[0]);
    return common::Wrapf(pid.error(), "start proxy");
  }
  drainInBackground(errPipe[0]);
  proxyConn c;
  c.sock_ = std::move(ours);
  c.pid_ = *pid;
  return c;
}

// The source is left with pid -1, so its destructor neither kills nor waits for the child a second
// time.
proxyConn::proxyConn(proxyConn&& o) noexcept : sock_(std::move(o.sock_)), pid_(std::exchange(o.pid_, -1)) {}

proxyConn& proxyConn::operator=(proxyConn&& o) noexcept {
  if (this != &o) {
    Close();
    sock_ = std::move(o.sock_);
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

void proxyConn::Close() {
  // Shutdown wakes a thread still blocked on the socket, which closing the descriptor alone need
  // not do.
  if (sock_.get() >= 0) ::shutdown(sock_.get(), SHUT_RDWR);
  sock_.reset();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

}  // namespace korvane::discover
