#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/net/http.h"
#include "common/raw_http_testing.h"
#include "common/net/websocket.h"

namespace common::net {
namespace {

using namespace std::chrono_literals;

using common::RawHTTP;

std::string body(const std::string& resp) {
  size_t at = resp.find("\r\n\r\n");
  return at == std::string::npos ? "" : resp.substr(at + 4);
}

class Served {
 public:
  explicit Served(HttpServerOptions o = {}) : http(o) {}
  void start() {
    ASSERT_FALSE(http.Listen("127.0.0.1:0"));
    t = std::thread([this] { (void)http.Serve(); });
  }
  ~Served() {
    http.Shutdown();
    if (t.joinable()) t.join();
  }
  HttpServer http;
  std::thread t;
};

TEST(HttpServer, ListenErrorsReadLikeGo) {
  Served a;
  a.start();
  HttpServer b;
  std::string addr = fmt::format("127.0.0.1:{}", a.http.Port());
  EXPECT_EQ(b.Listen(addr).Message(), fmt::format("listen tcp {}: bind: address already in use", addr));
  struct Case {
    const char* addr;
    const char* err;
  } cases[] = {
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:65536", "listen tcp: address 65536: invalid port"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {"127.0.0.1:x", "listen tcp: address x: invalid port"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    HttpServer s;
    EXPECT_EQ(s.Listen(c.addr).Message(), c.err) << c.addr;
  }
}

TEST(HttpServer, ExactRoutesAnyMethodHostAndLimits) {
  HttpServerOptions o;
  o.maxBodyBytes = 1024;
  Served s(o);
  s.http.Handle("/status", [](const Request& r) {
    return Response{200, "application/json", fmt::format("{} {} {} {}", r.method, r.host, r.QueryValue("k"), r.body), {}};
  });
  s.start();
  uint16_t port = s.http.Port();
  struct Case {
    std::string request;
    std::string statusLine;
    std::string body;
  } cases[] = {
      {"GET /status?k=a%20b+c HTTP/1.1\r\nHost: 127.0.0.1:9\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", "GET 127.0.0.1:9 a b c "},
      {"POST /status HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", "HTTP/1.1 200",
       "POST evil.example  hi"},
      {"GET /status/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404", "404 page not found\n"},
      {"GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404", "404 page not found\n"},
      {"POST /status HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a'), "HTTP/1.1 413",
       "request body too large\n"},
  };
  for (const auto& c : cases) {
    std::string resp = RawHTTP(port, c.request);
    EXPECT_THAT(resp, ::testing::StartsWith(c.statusLine)) << c.request.substr(0, 40);
    EXPECT_EQ(body(resp), c.body) << c.request.substr(0, 40);
  }
  // Keep-alive: two requests on one connection get two answers.
  std::string two = RawHTTP(port, "GET /status HTTP/1.1\r\nHost: a\r\n\r\nGET /status HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n");
  EXPECT_NE(two.find("GET a"), std::string::npos);
  EXPECT_NE(two.find("GET b"), std::string::npos);
}

// An echo endpoint on the net layer alone.
class Echo : public Served {
 public:
  explicit Echo(WsOptions server) {
    http.HandleStream("/e", [server](HttpExchange& ex) {
      auto c = ex.UpgradeWebSocket(server);
      if (!c) return;
      for (;;) {
        auto m = (*c)->Read();
        if (!m) {
          std::lock_guard lock(mu());
          lastError() = m.error().Message();
          return;
        }
        if (*m == "close") {
          (*c)->Close();
          continue;
        }
        (void)(*c)->SendWait(std::make_shared<const std::string>(*m));
      }
    });
    start();
  }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}/e", http.Port()); }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::string& lastError() {
    static std::string e;
    return e;
  }
  // The handler records its error after the client may already have seen the close, so this
  // waits for it; the bound only matters when it never comes.
  std::string error() {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mu());
        if (!lastError().empty()) return lastError();
      }
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }
};

TEST(WebSocket, OversizeMessageClosesConnectionWithClearError) {
  WsOptions so;
  so.maxMessageBytes = 1000;
  Echo e(so);
  Echo::lastError().clear();
  auto c = DialWebSocket(e.url(), {}, {}, 5s);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_FALSE((*c)->SendWait(std::make_shared<const std::string>(std::string(1000, 'a'))));
  auto back = (*c)->Read();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), 1000u);
  ASSERT_FALSE((*c)->Send(std::make_shared<const std::string>(std::string(1001, 'a'))));
  EXPECT_FALSE((*c)->Read().ok());
  EXPECT_EQ(e.error(), "read: message larger than 1000 bytes");
  (*c)->Close();
}

TEST(WebSocket, QueueOverflowBreaksTheConnection) {
  Echo e(WsOptions{});
  WsOptions co;
  co.maxQueuedMessages = 4;
  co.maxQueuedBytes = 1 << 30;
  co.readAhead = false;
  auto c = DialWebSocket(e.url(), {}, co, 5s);
  ASSERT_TRUE(c.ok());
  // 1 MiB messages to a peer that echoes to a client that never reads: the queue must overflow.
  auto big = std::make_shared<const std::string>(std::string(1 << 20, 'x'));
  Error err;
  for (int i = 0; i < 10000 && !err; ++i) err = (*c)->Send(big);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("send queue full"));
  EXPECT_TRUE((*c)->Closed());
  EXPECT_EQ((*c)->Send(big).Message(), err.Message());
}

TEST(WebSocket, DialFailuresAndCloseFromPeer) {
  Echo e(WsOptions{});
  auto refused = DialWebSocket("ws://127.0.0.1:1/e", {}, {}, 5s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  auto wrongPath = DialWebSocket(fmt::format("ws://127.0.0.1:{}/nope", e.http.Port()), {}, {}, 5s);
  ASSERT_FALSE(wrongPath.ok());
  EXPECT_EQ(wrongPath.error().Message(), "websocket: bad handshake");

  auto c = DialWebSocket(e.url(), {}, {}, 5s);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->Send(std::make_shared<const std::string>("close")));
  auto r = (*c)->Read();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("websocket: close 1006"));
}

}  // namespace
}  // namespace common::net

namespace common::net {
namespace {

TEST(WebSocket, ReadAheadByteCapPausesAndResumesWithoutLoss) {
  // The server reads ahead at most ~2 messages' worth of bytes; a burst larger than that must
  // still arrive whole and in order as the handler drains it.
  WsOptions so;
  so.maxReadAheadBytes = 2 << 20;
  Echo e(so);
  auto c = DialWebSocket(e.url(), {}, {}, 5s);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  constexpr int kCount = 12;  // within the client's own 16 MiB send queue
  for (int i = 0; i < kCount; ++i) {
    std::string m(1 << 20, static_cast<char>('a' + i % 26));
    ASSERT_FALSE((*c)->Send(std::make_shared<const std::string>(std::move(m))));
  }
  for (int i = 0; i < kCount; ++i) {
    auto back = (*c)->Read();
    ASSERT_TRUE(back.ok()) << i << ": " << back.error().Message();
    ASSERT_EQ(back->size(), size_t{1} << 20);
    EXPECT_EQ((*back)[0], static_cast<char>('a' + i % 26)) << i;
  }
  (*c)->Close();
}

}  // namespace
}  // namespace common::net
