// TCP for the hub link: a cancellable connect (name lookup included) and a blocking stream whose
// Close wakes a reader or writer in another thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/case_fold.h"
#include "common/thread.h"
#include "korvane/internal/tunnel/dialers.h"

namespace korvane::tunnel {

// Resolves a host on a helper thread, tries its addresses in order under one deadline, and wraps
// the connected socket in a byte stream. ConnectTCP yields the bare descriptor and DialTCP builds
// the stream on top of it. A stop request reaches the lookup through its condition variable and
// the connects through an eventfd polled beside the socket. The socket is nonblocking only while
// connecting; afterwards Read and Write block, and share just the descriptor and an atomic flag
// with Close.
std::string JoinHostPort(const std::string& host, uint16_t port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

namespace {

std::string errnoText(int e) { return common::AsciiLowerFirst(std::strerror(e)); }

class TCPStream : public ByteStream {
 public:
  explicit TCPStream(int fd) : fd_(fd) {}
  ~TCPStream() override { ::close(fd_); }

  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      // Checked before the end-of-stream case because shutdown makes recv return 0: our own Close
      // is thus an error, while 0 is left to mean that the peer finished. Bytes already received
      // are still handed out first.
      if (closed_.load()) return common::Error::New("use of closed network connection");
      if (n == 0) return size_t{0};
      if (errno == EINTR) continue;
      return common::Errorf("read: {}", errnoText(errno));
    }
  }
  common::Error Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      // send may take only part of the data, so the loop goes on with the rest: 1000 bytes with
      // 600 taken leaves 400. MSG_NOSIGNAL turns a broken connection into EPIPE instead of a
      // SIGPIPE that could end the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (closed_.load()) return common::Error::New("use of closed network connection");
        return common::Errorf("write: {}", errnoText(errno));
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }
  // shutdown, not close: the descriptor stays ours until the last user is gone.
  void Close() override {
    // Set before the shutdown, so that a reader it wakes already sees the flag and doesn't take
    // the 0 for the peer's end.
    closed_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// getaddrinfo cannot be interrupted: it runs on a thread of its own that a stop leaves behind.
common::Result<std::vector<sockaddr_storage>> lookup(const std::string& host, uint16_t port, std::stop_token stop) {
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    int rc = 0;
    std::vector<sockaddr_storage> addrs;
  };
  // Held by both threads, and host and port are copied into the lambda: after a stop the caller
  // returns while getaddrinfo may still be running.
  auto sh = std::make_shared<Shared>();
  std::thread([sh, host, port] {
    common::SetThreadName("hub-lookup");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    std::vector<sockaddr_storage> addrs;
    for (addrinfo* a = res; a; a = a->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
      addrs.push_back(ss);
    }
    if (res) ::freeaddrinfo(res);
    std::lock_guard lock(sh->mu);
    sh->rc = rc;
    sh->addrs = std::move(addrs);
    sh->done = true;
    sh->cv.notify_all();
  }).detach();
  std::unique_lock lock(sh->mu);
  // False only when a stop came before the result; a finished lookup wins over a stop.
  if (!sh->cv.wait(lock, stop, [&] { return sh->done; })) return common::Error::New("context canceled");
  if (sh->rc != 0) return common::Errorf("lookup {}: {}", host, ::gai_strerror(sh->rc));
  if (sh->addrs.empty()) return common::Errorf("lookup {}: no such host", host);
  return std::move(sh->addrs);
}

void setKeepAlive(int fd) {
  int on = 1;
  int idle = static_cast<int>(kKeepAliveIdle.count());
  int intvl = static_cast<int>(kKeepAliveInterval.count());
  int cnt = kKeepAliveCount;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One connect: the socket, or an error; `wake` is readable once a stop was asked for.
common::Result<int> connectOne(const sockaddr_storage& sa, int wake, std::chrono::steady_clock::time_point deadline,
                               const std::string& addr) {
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return common::Errorf("dial tcp {}: socket: {}", addr, errnoText(errno));
  socklen_t len = sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return common::Errorf("dial tcp {}: connect: {}", addr, errnoText(e));
  }
  for (;;) {
    // Recomputed on each pass, so interrupted polls don't extend the deadline. Less than a
    // millisecond left truncates to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return common::Errorf("dial tcp {}: i/o timeout", addr);
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // Looked at before the socket, so a stop wins even if the connect completed in the same poll.
    if (p[1].revents) {
      ::close(fd);
      return common::Error::New("context canceled");
    }
    if (r > 0) break;
  }
  // POLLOUT also fires for a failed connect; SO_ERROR tells the two apart.
  int soErr = 0;
  socklen_t sl = sizeof soErr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl);
  if (soErr != 0) {
    ::close(fd);
    return common::Errorf("dial tcp {}: connect: {}", addr, errnoText(soErr));
  }
  // TCPStream treats EAGAIN as a failure, so the socket must block from here on.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  setKeepAlive(fd);
  return fd;
}

}  // namespace

common::Result<common::fs::UniqueFd> ConnectTCP(const std::string& host, uint16_t port,
                                                std::chrono::milliseconds timeout, std::stop_token stop) {
  if (stop.stop_requested()) return common::Error::New("context canceled");
  const std::string addr = JoinHostPort(host, port);
  auto addrs = lookup(host, port, stop);
  if (!addrs.ok()) return common::Wrapf(addrs.error(), "dial tcp {}", addr);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return common::Errorf("dial tcp {}: eventfd: {}", addr, errnoText(errno));
  common::Result<int> fd = common::Error::New("no address");
  {
    // Nothing reads the eventfd, so once written it stays readable for later connects. The inner
    // scope ends before wake is closed: the callback's destructor waits for a running callback,
    // which therefore can't write to a closed or reused descriptor.
    std::stop_callback onStop(stop, [wake] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    });
    // Starts after the lookup and is shared by the addresses: with 10 s, a first one refused after
    // 2 s leaves 8 s for the others.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& sa : *addrs) {
      fd = connectOne(sa, wake, deadline, addr);
      if (fd.ok() || stop.stop_requested()) break;
    }
  }
  ::close(wake);
  if (!fd.ok()) return fd.error();
  return common::fs::UniqueFd(*fd);
}

// Socket options and blocking mode belong to the open socket, so the duplicate keeps what
// connectOne set.
common::Result<std::unique_ptr<ByteStream>> DialTCP(const std::string& host, uint16_t port, std::stop_token stop) {
  auto fd = ConnectTCP(host, port, kTCPConnectTimeout, std::move(stop));
  if (!fd.ok()) return fd.error();
  int raw = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);  // the stream closes its own descriptor
  if (raw < 0) return common::Errorf("dial tcp {}: dup: {}", JoinHostPort(host, port), errnoText(errno));
  return std::unique_ptr<ByteStream>(std::make_unique<TCPStream>(raw));
}

Dialer PlainTCPDialer() { return DialTCP; }

}  // namespace korvane::tunnel
