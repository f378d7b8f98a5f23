#pragma once
// For tests and benchmarks: a plain TCP ByteStream to a loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/internal/tls13/byte_stream.h"

namespace korvane::tls13::testutil {

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream() override { ::close(fd_); }
  static std::unique_ptr<TcpStream> Connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return nullptr;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<TcpStream>(fd);
  }
  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) {
        if (closed_) return common::Error::New("closed");
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) return common::Errorf("recv: {}", std::strerror(errno));
    }
  }
  common::Error Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return common::Errorf("send: {}", std::strerror(errno));
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }
  int fd() const { return fd_; }
  void Close() override {
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// Reads until `n` bytes have come or the stream ends or fails.
inline std::string ReadN(ByteStream& s, size_t n) {
  std::string out;
  std::vector<uint8_t> buf(20000);
  while (out.size() < n) {
    auto r = s.Read(buf);
    if (!r.ok() || *r == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  return out;
}

inline common::Error WriteText(ByteStream& s, std::string_view text) {
  return s.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace korvane::tls13::testutil
