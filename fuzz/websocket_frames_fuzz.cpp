// Frames from a peer, read by both programs' WebSocket layer behind their HTTP server: a
// client on loopback upgrades, sends the input as its frames and ends its side. Every message
// the server reads is one that a plain RFC 6455 reading of those bytes gives, in order, and
// within the message limit: the reader never makes up a byte or reads past what came.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/net/http.h"
#include "fuzz/fuzz_check.h"

namespace net = common::net;
using korv::fuzz::Check;

namespace {

constexpr size_t kMaxMessageBytes = 2048;

// The messages a lenient reading of client frames gives: text and binary messages with their
// continuations put together and unmasked, up to a close frame or bytes that make no frame.
std::vector<std::string> referenceMessages(std::string_view in) {
  std::vector<std::string> out;
  std::string cur;
  bool inMessage = false;
  size_t i = 0;
  while (i + 2 <= in.size()) {
    uint8_t b0 = static_cast<uint8_t>(in[i]), b1 = static_cast<uint8_t>(in[i + 1]);
    bool fin = (b0 & 0x80) != 0;
    uint8_t op = b0 & 0x0f;
    bool masked = (b1 & 0x80) != 0;
    uint64_t len = b1 & 0x7f;
    size_t p = i + 2;
    if (len == 126) {
      if (p + 2 > in.size()) break;
      len = (uint64_t{static_cast<uint8_t>(in[p])} << 8) | static_cast<uint8_t>(in[p + 1]);
      p += 2;
    } else if (len == 127) {
      if (p + 8 > in.size()) break;
      len = 0;
      for (int k = 0; k < 8; ++k) len = len << 8 | static_cast<uint8_t>(in[p + k]);
      p += 8;
    }
    uint8_t mask[4] = {};
    if (masked) {
      if (p + 4 > in.size()) break;
      for (int k = 0; k < 4; ++k) mask[k] = static_cast<uint8_t>(in[p + k]);
      p += 4;
    }
    if (len > in.size() - p) break;
    std::string payload(in.substr(p, len));
    for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>(payload[k] ^ mask[k % 4]);
    i = p + len;
    if (op == 0x8) break;  // close
    if (op >= 0x8) continue;  // ping, pong
    if (op == 0x0 && !inMessage) break;
    if (op != 0x0 && inMessage) break;
    if (op != 0x0 && op != 0x1 && op != 0x2) break;
    cur += payload;
    inMessage = true;
    if (fin) {
      out.push_back(std::move(cur));
      cur.clear();
      inMessage = false;
    }
  }
  return out;
}

struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::string> messages;
};

struct Server {
  net::HttpServer http;
  std::thread serving;
  Outcome* current = nullptr;  // under outcomeMu
  std::mutex outcomeMu;

  Server() {
    http.HandleStream("/ws", [this](net::HttpExchange& ex) {
      net::WsOptions opts;
      opts.maxMessageBytes = kMaxMessageBytes;
      std::vector<std::string> got;
      if (auto ws = ex.UpgradeWebSocket(opts); ws.ok()) {
        for (;;) {
          auto m = (*ws)->Read();
          if (!m.ok()) break;
          got.push_back(std::move(*m));
        }
        (*ws)->Close();
      }
      std::lock_guard lock(outcomeMu);
      Outcome* o = current;
      std::lock_guard done(o->mu);
      o->messages = std::move(got);
      o->done = true;
      o->cv.notify_all();
    });
    if (auto e = http.Listen("127.0.0.1:0")) korv::fuzz::Fail("listening on 127.0.0.1 failed", e.Message());
    serving = std::thread([this] { http.Serve(); });
  }
};

Server& server() {
  static Server* s = new Server();  // lives as long as the process
  return *s;
}

// A connection to the server. libFuzzer's timer signal can interrupt connect(), which then
// goes on in the background: it is waited for, not taken as a failure. A loopback connect that
// fails for want of a resource (no free port, a full backlog) is tried again a little later; any
// other failure stops the run, saying what failed.
int dial(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  for (int attempt = 1;; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) korv::fuzz::Fail("socket() for the client failed", std::strerror(errno));
    int err = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
    if (err == EINTR || err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err == 0) {
      // The request and the frames go out as two writes: without this the second waits for the
      // server's delayed acknowledgement of the first.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    bool transient = err == EAGAIN || err == EADDRNOTAVAIL || err == ENOBUFS || err == ETIMEDOUT;
    if (!transient || attempt == 50) {
      korv::fuzz::Fail("connect() to the server on 127.0.0.1 failed",
                       std::to_string(attempt) + " attempt(s), last: " + std::strerror(err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void sendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the server may close first
    b.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  common::SetLogSink([](std::string_view) {});
  server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& s = server();
  Outcome o;
  {
    std::lock_guard lock(s.outcomeMu);
    s.current = &o;
  }
  int fd = dial(s.http.Port());
  std::string_view frames = korv::fuzz::AsText(data, size);
  sendAll(fd,
          "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  sendAll(fd, frames);
  ::shutdown(fd, SHUT_WR);
  {
    // The server answers as it reads (101, pongs, a close): its bytes are drained so that no
    // write of its waits on us.
    std::thread drain([fd] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
    });
    std::unique_lock lock(o.mu);
    o.cv.wait(lock, [&] { return o.done; });
    lock.unlock();
    ::shutdown(fd, SHUT_RDWR);
    drain.join();
  }
  ::close(fd);
  {
    std::lock_guard lock(s.outcomeMu);
    s.current = nullptr;
  }

  auto want = referenceMessages(frames);
  size_t total = 0;
  for (const auto& m : o.messages) total += m.size();
  Check(total <= frames.size(), "the messages hold no more bytes than came");
  Check(o.messages.size() <= want.size(), "every message read is one the frames hold");
  for (size_t i = 0; i < o.messages.size(); ++i) {
    Check(o.messages[i].size() <= kMaxMessageBytes, "a message is within the limit");
    Check(o.messages[i] == want[i], "a message is the frames' own bytes", o.messages[i]);
  }
  return 0;
}
