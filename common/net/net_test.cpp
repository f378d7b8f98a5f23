#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "common/log_capture.h"
#include "common/loopback_testing.h"
#include "common/net/http.h"
#include "common/net/http_client.h"
#include "common/net/token.h"
#include "common/raw_http_testing.h"
#include "common/wait_testing.h"
#include "common/net/websocket.h"

namespace common::net {
namespace {

using namespace std::chrono_literals;

using common::RawHTTP;
using common::testutil::WaitFor;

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

// Opens n connections that each send `bytes` and then nothing more.
std::vector<int> stalledConnections(uint16_t port, int n, const std::string& bytes) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = common::DialLoopback(port);
    EXPECT_GE(fd, 0);
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  return fds;
}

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
      // Which of two hosts was meant is anyone's guess; the Host guard must not pick one.
      {"GET /status HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\nConnection: close\r\n\r\n", "HTTP/1.1 400",
       "400 Bad Request: too many Host headers"},
      // A body whose last coding is not chunked has no length: what follows must not become a
      // request of its own.
      {"POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\nGET /other HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400", "400 Bad Request: unsupported transfer encoding"},
      {"POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /other HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400", "400 Bad Request: unsupported transfer encoding"},
      {"POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\nGET /other HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400", "400 Bad Request: unsupported transfer encoding"},
      {"POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /other HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400", "400 Bad Request"},
      {"POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "HTTP/1.1 200", "POST x  hi"},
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

// ":port" is every address of both families, and so is the same socket taken over by another
// server (a successor process); IPv4 peers read as IPv4.
TEST(HttpServer, AllInterfacesTakeBothFamiliesAlsoWhenInherited) {
  auto serve = [](HttpServer& http, std::thread& t) {
    http.Handle("/who", [](const Request& r) { return Response{200, "text/plain", r.remoteAddr, {}}; });
    t = std::thread([&http] { (void)http.Serve(); });
  };
  auto reached = [](uint16_t port) {
    std::vector<std::string> from;
    for (const char* host : {"127.0.0.1", "[::1]"}) {
      auto r = HttpGet(fmt::format("http://{}:{}/who", host, port), GetOptions{30s});
      from.push_back(r.ok() ? r->body.substr(0, r->body.rfind(':')) : r.error().Message());
    }
    return from;
  };
  const std::vector<std::string> both{"127.0.0.1", "[::1]"};
  HttpServer first;
  ASSERT_FALSE(first.Listen(":0"));
  std::thread firstThread;
  serve(first, firstThread);
  EXPECT_EQ(reached(first.Port()), both);

  auto fd = first.DupListener();
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  HttpServer next;
  ASSERT_FALSE(next.ListenFD(*fd));
  ASSERT_FALSE(first.CloseListener());
  std::thread nextThread;
  serve(next, nextThread);
  EXPECT_EQ(next.Port(), first.Port());
  EXPECT_EQ(reached(next.Port()), both);

  first.Shutdown();
  next.Shutdown();
  firstThread.join();
  nextThread.join();
}

// Refuses what lacks "X-Key: k"; answers with the length of the body it was given.
void gatedLengthRoute(HttpServer& http, std::atomic<int>& handled) {
  http.Handle(
      "/p",
      [&handled](const Request& r) {
        ++handled;
        return Response{200, "text/plain", std::to_string(r.body.size()), {}};
      },
      [](const Request& r) -> std::optional<Response> {
        if (r.HeaderValue("X-Key") == "k") return std::nullopt;
        return Response{401, "text/plain", "unauthorized", {}};
      });
}

TEST(HttpServer, AGateRefusesFromTheHeadWithoutWaitingForTheBody) {
  Served s;
  std::atomic<int> handled{0};
  gatedLengthRoute(s.http, handled);
  s.start();
  uint16_t port = s.http.Port();
  // Heads that announce 1 MiB each and send none of it: every one is answered and closed.
  auto fds = stalledConnections(port, 200, "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n");
  for (int fd : fds) {
    bool closed = false;
    std::string got = common::ReadUntilClosed(fd, 60s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 401"));
    EXPECT_EQ(body(got), "unauthorized");
    ::close(fd);
  }
  // A client that sent its body anyway still reads the answer, not a reset.
  std::string sent = RawHTTP(port, "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'b'));
  EXPECT_THAT(sent, ::testing::StartsWith("HTTP/1.1 401"));
  EXPECT_EQ(handled.load(), 0);
  // With the key the body is read and handed over.
  EXPECT_EQ(body(RawHTTP(port, "POST /p HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nContent-Length: 5\r\n\r\nhello")), "5");
  EXPECT_EQ(handled.load(), 1);
}

// A TCP connection to `to`:port from `from` (v4 or v6 text), the socket made as `uid`: a
// socket's owner is whoever made it, and the file system uid is one thread's own. -1 on failure.
int dialAs(const std::string& from, const std::string& to, uint16_t port, uid_t uid) {
  const bool v6 = to.find(':') != std::string::npos;
  const uid_t self = ::geteuid();
  if (uid != self) {
    ::setfsuid(uid);
    if (static_cast<uid_t>(::setfsuid(uid)) != uid) return -1;
  }
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (uid != self) ::setfsuid(self);
  if (fd < 0) return -1;
  // Any address of a range routed to lo, none of them configured.
  int one = 1;
  ::setsockopt(fd, SOL_IP, IP_FREEBIND, &one, sizeof one);
  sockaddr_storage src{}, dst{};
  socklen_t len;
  if (v6) {
    auto& s6 = reinterpret_cast<sockaddr_in6&>(src);
    auto& d6 = reinterpret_cast<sockaddr_in6&>(dst);
    s6.sin6_family = d6.sin6_family = AF_INET6;
    d6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, from.c_str(), &s6.sin6_addr) != 1 || ::inet_pton(AF_INET6, to.c_str(), &d6.sin6_addr) != 1) {
      ::close(fd);
      return -1;
    }
    len = sizeof(sockaddr_in6);
  } else {
    auto& s4 = reinterpret_cast<sockaddr_in&>(src);
    auto& d4 = reinterpret_cast<sockaddr_in&>(dst);
    s4.sin_family = d4.sin_family = AF_INET;
    d4.sin_port = htons(port);
    if (::inet_pton(AF_INET, from.c_str(), &s4.sin_addr) != 1 || ::inet_pton(AF_INET, to.c_str(), &d4.sin_addr) != 1) {
      ::close(fd);
      return -1;
    }
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), len) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs `argv` and waits for it; false when it fails.
bool runTool(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `body` on a thread of its own network namespace, where what it starts stays too: lo is
// up and every address of 10.77.0.0/16 and fd00:77::/32 is local. Why it cannot, else "".
std::string inTestNetwork(const std::function<void()>& body) {
  std::string why;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = "unshare(CLONE_NEWNET): " + std::string(std::strerror(errno));
      return;
    }
    for (auto args : std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "up"},
                                                          {"ip", "route", "add", "local", "10.77.0.0/16", "dev", "lo"},
                                                          {"ip", "-6", "route", "add", "local", "fd00:77::/32", "dev", "lo"}}) {
      if (!runTool(args)) {
        why = "cannot set up the test network: " + args[0] + " " + args[1] + " " + args[2];
        return;
      }
    }
    body();
  });
  t.join();
  return why;
}

// Who is counted as one peer, and who is another.
struct PeerCase {
  const char* name;
  const char* listen;
  bool testNetwork;
  // The address the server is dialled at, and where the i-th connection of the bounded peer
  // comes from with its owner.
  std::string to;
  std::function<std::string(int i)> strangerFrom;
  uid_t strangerUid;
  // Another peer: counted apart, or never bound at all.
  std::string otherFrom;
  bool otherUnbounded;
};

constexpr uid_t kStranger = 65534;

const PeerCase kPeerCases[] = {
    // Any user of this machine may take every address of 127.0.0.0/8: loopback peers are
    // counted by user, and the server's own is never bound.
    {"LoopbackByUser", "127.0.0.1:0", false, "127.0.0.1",
     [](int i) { return fmt::format("127.0.{}.{}", 1 + i / 200, 2 + i % 200); }, kStranger, "127.0.0.1", true},
    {"DualStackLoopbackByUser", "[::]:0", false, "127.0.0.1",
     [](int i) { return fmt::format("127.0.{}.{}", 1 + i / 200, 2 + i % 200); }, kStranger, "127.0.0.1", true},
    {"IPv6LoopbackByUser", "[::1]:0", false, "::1", [](int) { return std::string("::1"); }, kStranger, "::1", true},
    // A host has a whole /64 to pick from: 100 addresses of one count as one peer.
    {"IPv6ByPrefix", "[::]:0", true, "fd00:77:0:1::1",
     [](int i) { return fmt::format("fd00:77:1:2::{:x}", 1 + i / 2); }, 0, "fd00:77:1:3::1", false},
    // An IPv4 peer of a dual-stack listener counts as itself.
    {"IPv4OnDualStack", "[::]:0", true, "10.77.0.1", [](int) { return std::string("10.77.0.2"); }, 0, "10.77.0.3",
     false},
};

class PeerBound : public ::testing::TestWithParam<PeerCase> {};

// One peer cannot take the room that others need, whatever addresses it comes from.
TEST_P(PeerBound, APeerHoldsOnlyItsShareUntilItShowsTheToken) {
  const PeerCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "connections of another user or network need root";
  constexpr size_t kBound = 32;
  auto run = [&] {
    HttpServerOptions o;
    o.maxUnadmittedPerPeer = kBound;
    Served s(o);
    std::atomic<int> handled{0};
    gatedLengthRoute(s.http, handled);
    if (common::Error e = s.http.Listen(c.listen)) {
      ADD_FAILURE() << e.Message();
      return;
    }
    s.t = std::thread([&] { (void)s.http.Serve(); });
    uint16_t port = s.http.Port();
    const std::string keyed = "GET /p HTTP/1.1\r\nHost: x\r\nX-Key: k\r\n\r\n";
    const uid_t self = ::geteuid();
    int next = 0;
    auto stranger = [&] {
      int fd = dialAs(c.strangerFrom(next), c.to, port, c.strangerUid == 0 ? self : c.strangerUid);
      ++next;
      EXPECT_GE(fd, 0) << c.strangerFrom(next - 1);
      return fd;
    };
    auto other = [&] {
      int fd = dialAs(c.otherFrom, c.to, port, self);
      EXPECT_GE(fd, 0) << c.otherFrom;
      return fd;
    };
    auto served = [&](int fd) {
      (void)::send(fd, keyed.data(), keyed.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      bool ok = body(common::ReadUntilClosed(fd, 60s)) == "0";
      ::close(fd);
      return ok;
    };
    std::vector<int> held;
    for (size_t i = 0; i < kBound; ++i) held.push_back(stranger());
    // 200 in all: the rest are closed unanswered as soon as accepted, whatever they would send.
    for (size_t i = kBound; i < 200; ++i) {
      int fd = stranger();
      (void)::send(fd, keyed.data(), keyed.size(), MSG_NOSIGNAL);
      bool closed = false;
      EXPECT_EQ(common::ReadUntilClosed(fd, 60s, &closed), "") << i;
      EXPECT_TRUE(closed) << i;
      ::close(fd);
    }
    // Another peer is served meanwhile; the server's own user holds as many as it likes.
    std::vector<int> otherIdle;
    if (c.otherUnbounded) {
      for (size_t i = 0; i < 2 * kBound; ++i) otherIdle.push_back(other());
    }
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(served(other())) << i;
    for (int fd : otherIdle) ::close(fd);
    // A held connection that shows the token gives its place back at once.
    (void)::send(held[0], keyed.data(), keyed.size(), MSG_NOSIGNAL);
    std::string answer;
    ASSERT_TRUE(WaitFor([&] {
      char buf[4096];
      ssize_t n = ::recv(held[0], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) answer.append(buf, static_cast<size_t>(n));
      return answer.find("\r\n\r\n0") != std::string::npos;
    }));
    EXPECT_TRUE(served(stranger()));
    // Ones that end give theirs back.
    for (int fd : held) ::close(fd);
    EXPECT_TRUE(WaitFor([&] {
      std::vector<int> fresh;
      for (size_t i = 0; i + 1 < kBound; ++i) fresh.push_back(stranger());
      bool ok = served(stranger());
      for (int fd : fresh) ::close(fd);
      return ok;
    }));
  };
  if (!c.testNetwork) return run();
  if (std::string why = inTestNetwork(run); !why.empty()) GTEST_SKIP() << why;
}

INSTANTIATE_TEST_SUITE_P(HttpServer, PeerBound, ::testing::ValuesIn(kPeerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpServer, RootRouteTakesEveryPathNoOtherRouteHas) {
  Served s;
  s.http.Handle("/status", [](const Request&) { return Response{200, "text/plain", "status", {}}; });
  s.http.HandleStream("/ws", [](HttpExchange& ex) { ex.Respond(Response{200, "text/plain", "ws", {}}); });
  s.http.Handle("/", [](const Request& r) { return Response{200, "text/plain", "root " + r.path, {}}; });
  s.start();
  for (auto [path, want] : {std::pair{"/status", "status"}, {"/ws", "ws"}, {"/", "root /"},
                            {"/some/route?x=1", "root /some/route"}, {"/status/", "root /status/"}}) {
    std::string resp = RawHTTP(s.http.Port(), fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", path));
    EXPECT_EQ(body(resp), want) << path;
  }
}

TEST(Token, HeaderWithOrWithoutBearerElseQuery) {
  auto req = [](std::optional<std::string> header, std::string query) {
    Request r;
    if (header) r.headers.push_back(Header{"Authorization", *header});
    r.rawQuery = std::move(query);
    return r;
  };
  struct Case {
    std::optional<std::string> header;
    std::string query;
    bool ok;
  } cases[] = {
      {"Bearer tok", "", true},
      {"tok", "", true},
      {"Bearer", "token=tok", true},  // "Bearer " as the HTTP layer hands it over
      {"", "token=tok", true},
      {std::nullopt, "token=tok", true},
      {"bearer tok", "token=tok", false},  // compared whole; the query is not consulted
      {"Bearer tok2", "", false},
      {"Bearer to", "", false},
      {std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenAccepted(req(c.header, c.query), "tok"), c.ok) << c.header.value_or("<none>") << " " << c.query;
  }
  EXPECT_FALSE(TokenAccepted(req(std::nullopt, "token="), ""));
}

TEST(HttpServer, ConnectionsThatNeverCompleteARequestAreClosed) {
  HttpServerOptions o;
  o.requestTimeout = 300ms;
  Served s(o);
  s.http.Handle("/ok", [](const Request&) { return Response{200, "text/plain", "ok", {}}; });
  s.start();
  uint16_t port = s.http.Port();
  struct Case {
    const char* name;
    std::string sent;
    const char* answer;  // what arrives before the close
  } cases[] = {
      {"nothing sent", "", ""},
      {"half a head", "GET /ok HTTP/1.1\r\nHost: x\r\n", ""},
      {"head without its body", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"idle after an answer", "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    auto fds = stalledConnections(port, 1, c.sent);
    bool closed = false;
    std::string got = common::ReadUntilClosed(fds[0], 60s, &closed);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_THAT(got, ::testing::StartsWith(c.answer)) << c.name;
    ::close(fds[0]);
  }
  // A request that arrives in time is answered as ever.
  EXPECT_THAT(RawHTTP(port, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 200"));
}

// A stream route whose handler answers once `release` is set.
class Streams : public Served {
 public:
  explicit Streams(HttpServerOptions o) : Served(withFactory(std::move(o))) {
    http.Handle("/ok", [](const Request&) { return Response{200, "text/plain", "ok", {}}; });
    http.HandleStream(
        "/s",
        [this](HttpExchange& ex) {
          ++running;
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return release; });
          lock.unlock();
          ex.Respond(Response{200, "text/plain", "streamed", {}});
        },
        [](const Request& r) -> std::optional<Response> {
          if (r.HeaderValue("X-Key") == "k") return std::nullopt;
          return Response{401, "text/plain", "unauthorized", {}};
        });
    start();
  }
  // The stream threads are detached and count themselves out on this object: it outlives them.
  ~Streams() {
    open();
    for (int i = 0; i < 1000 && threadsEnded < threadsStarted; ++i) std::this_thread::sleep_for(10ms);
  }
  HttpServerOptions withFactory(HttpServerOptions o) {
    o.startThread = [this](std::function<void()> fn) {
      ++threadsAsked;
      if (failThreads) return false;
      ++threadsStarted;
      std::thread([this, fn = std::move(fn)] {
        fn();
        ++threadsEnded;
      }).detach();
      return true;
    };
    if (!o.releaseMemory) o.releaseMemory = [this] { ++releases; };
    return o;
  }
  void open() {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  std::atomic<int> threadsAsked{0};
  std::atomic<int> threadsEnded{0};
  std::atomic<int> threadsStarted{0};
  std::atomic<int> releases{0};
  std::atomic<int> running{0};
  std::atomic<bool> failThreads{false};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
};

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(HttpServer, StreamsAreGatedCappedAndRefusedWithoutAThread) {
  HttpServerOptions o;
  o.maxStreams = 2;
  Streams s(o);
  uint16_t port = s.http.Port();
  const std::string withKey = "GET /s HTTP/1.1\r\nHost: x\r\nX-Key: k\r\n\r\n";

  // Refused by the gate: answered on the I/O thread, no thread asked for.
  for (int i = 0; i < 20; ++i) {
    std::string r = RawHTTP(port, "GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_THAT(r, ::testing::StartsWith("HTTP/1.1 401"));
    EXPECT_EQ(body(r), "unauthorized");
  }
  EXPECT_EQ(s.threadsAsked.load(), 0);

  // Two held streams fill the cap; the third is refused with a reason and nothing else suffers.
  auto held = stalledConnections(port, 2, withKey);
  ASSERT_TRUE(waitFor([&] { return s.running.load() == 2; }));
  std::string third = RawHTTP(port, withKey);
  EXPECT_THAT(third, ::testing::StartsWith("HTTP/1.1 503"));
  EXPECT_EQ(body(third), "too many connections\n");
  EXPECT_THAT(RawHTTP(port, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 200"));
  s.open();
  for (int fd : held) {
    EXPECT_NE(common::ReadUntilClosed(fd, 60s).find("streamed"), std::string::npos);
    ::close(fd);
  }

  // No thread to be had: 503, and the server goes on. (The held streams' threads may still be
  // ending, and their slots with them: until then the cap answers.)
  s.failThreads = true;
  std::string refused;
  EXPECT_TRUE(waitFor([&] {
    refused = RawHTTP(port, withKey);
    return body(refused) != "too many connections\n";
  }));
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 503"));
  EXPECT_EQ(body(refused), "cannot serve the connection now: no thread available\n");
  EXPECT_THAT(RawHTTP(port, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 200"));
  s.failThreads = false;
  // Slots come back once the handlers' threads have ended.
  EXPECT_TRUE(waitFor([&] { return RawHTTP(port, withKey).find("streamed") != std::string::npos; }));
}

// A wave of connections that ends gives its memory back; a handful of them is not worth it.
TEST(HttpServer, MemoryIsGivenBackAfterAWaveOfStreams) {
  struct Case {
    int streams;
    bool released;
  };
  for (const Case& c : {Case{8, false}, Case{kReleaseStreams * 2, true}}) {
    SCOPED_TRACE(c.streams);
    Streams s(HttpServerOptions{});
    auto held = stalledConnections(s.http.Port(), c.streams, "GET /s HTTP/1.1\r\nHost: x\r\nX-Key: k\r\n\r\n");
    ASSERT_TRUE(waitFor([&] { return s.running.load() == c.streams; }));
    EXPECT_EQ(s.releases.load(), 0);
    s.open();
    for (int fd : held) {
      EXPECT_NE(common::ReadUntilClosed(fd, 60s).find("streamed"), std::string::npos);
      ::close(fd);
    }
    ASSERT_TRUE(waitFor([&] { return s.threadsEnded.load() == c.streams; }));
    if (c.released) {
      EXPECT_GE(s.releases.load(), 1);
    } else {
      EXPECT_EQ(s.releases.load(), 0);
    }
  }
}

TEST(HttpServer, PlainHandlersRunOffTheIOThreadWithABoundedQueue) {
  HttpServerOptions o;
  o.threads = 1;  // every connection on the one I/O thread
  o.workers = 1;
  o.maxQueuedRequests = 1;
  Served s(o);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  s.http.Handle("/slow", [&](const Request&) {
    ++entered;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return Response{200, "text/plain", "slow", {}};
  });
  s.http.HandleStream("/e", [](HttpExchange& ex) {
    auto c = ex.UpgradeWebSocket({});
    if (!c) return;
    while (auto m = (*c)->Read()) (void)(*c)->SendWait(std::make_shared<const std::string>(*m));
  });
  s.start();
  uint16_t port = s.http.Port();
  const std::string slow = "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto first = stalledConnections(port, 1, slow);
  ASSERT_TRUE(waitFor([&] { return entered.load() == 1; }));

  // The handler blocks its worker, not the I/O thread: a WebSocket on that thread still talks.
  auto c = DialWebSocket(fmt::format("ws://127.0.0.1:{}/e", port), {}, {}, 30s);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_FALSE((*c)->Send(std::make_shared<const std::string>("hello")));
  auto echo = (*c)->Read();
  ASSERT_TRUE(echo.ok()) << echo.error().Message();
  EXPECT_EQ(*echo, "hello");

  // One more waits for the worker; the one after that is turned away at once.
  auto queued = stalledConnections(port, 2, slow);
  std::string busy;
  ASSERT_TRUE(waitFor([&] {
    for (int fd : queued) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        busy = common::ReadUntilClosed(fd, 60s);
        return true;
      }
    }
    return false;
  }));
  EXPECT_THAT(busy, ::testing::StartsWith("HTTP/1.1 503"));
  EXPECT_EQ(body(busy), "server busy\n");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  int answered = 0;
  for (int fd : {first[0], queued[0], queued[1]}) {
    std::string r = common::ReadUntilClosed(fd, 60s);
    answered += body(r) == "slow";
    ::close(fd);
  }
  EXPECT_EQ(answered, 2);
  (*c)->Close();
}

int openDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.path().filename() != ".";
  return n;
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Client sockets made while descriptors are plenty, then the process's limit lowered to leave
// the server `room` more, then the clients connected to `port`. Restore gives the limit back.
class ClientsBeyondTheLimit {
 public:
  ClientsBeyondTheLimit(uint16_t port, int clients, int room) {
    for (int i = 0; i < clients; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    lowered = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(openDescriptors() + room);
    lowered = lowered && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : fds) connected = connected && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~ClientsBeyondTheLimit() {
    for (int fd : fds) ::close(fd);
    Restore();
  }
  bool Restore() {
    if (!lowered) return true;
    lowered = false;
    return ::setrlimit(RLIMIT_NOFILE, &saved_) == 0;
  }
  std::vector<int> fds;
  bool lowered = false;
  bool connected = true;

 private:
  rlimit saved_{};
};

TEST(HttpServer, OutOfDescriptorsPausesAcceptingLogsOnceAndRecovers) {
  common::LogCapture logs;
  // Other work of the process can still take the last descriptors.
  HttpServerOptions o;
  o.reservedDescriptors = 0;
  Served s(o);
  s.http.Handle("/ok", [](const Request&) { return Response{200, "text/plain", "ok", {}}; });
  s.start();
  uint16_t port = s.http.Port();
  // The undefined-behaviour sanitizer needs a pipe to check a virtual call it has not seen yet,
  // which it cannot have while descriptors run out: it sees every call of the paths below once
  // now (an answered request, a connection that ends unasked, an error's text).
  ASSERT_THAT(RawHTTP(port, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 200"));
  ::close(common::DialLoopback(port));
  (void)boost::system::error_code(EMFILE, boost::system::system_category()).message();

  // The client sockets exist before the limit drops; the server has room for only a few more.
  constexpr int kClients = 16, kServerRoom = 6;
  ClientsBeyondTheLimit flood(port, kClients, kServerRoom);
  ASSERT_TRUE(flood.lowered);
  std::vector<int>& clients = flood.fds;
  bool connected = flood.connected;
  bool logged = waitFor([&] { return logs.Contains("http: accept error: "); });

  // Paused, not spinning: a second of it costs the process little CPU (a spinning accept loop
  // costs a whole core).
  double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(1s);
  double cpu = cpuSeconds() - cpu0;

  // Connections that end give descriptors back; the waiting ones are then served.
  for (int i = 0; i < kClients - 1; ++i) ::close(clients[i]);
  const std::string req = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)::send(clients.back(), req.data(), req.size(), MSG_NOSIGNAL);
  std::string got = common::ReadUntilClosed(clients.back(), 60s);
  ::close(clients.back());
  clients.clear();
  ASSERT_TRUE(flood.Restore());

  ASSERT_TRUE(connected);
  ASSERT_TRUE(logged);
  EXPECT_THAT(logs.Matching("http: accept error: ")[0],
              ::testing::HasSubstr(fmt::format("accept tcp 127.0.0.1:{}: too many open files; retrying in 10ms", port)));
  EXPECT_LT(cpu, 0.5);
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(logs.Count("http: accept error: "), 1u);
}

TEST(HttpServer, ConnectionsLeaveTheLastDescriptorsToTheRestOfTheProcess) {
  common::LogCapture logs;
  constexpr size_t kReserved = 8;
  HttpServerOptions o;
  o.reservedDescriptors = kReserved;
  Served s(o);
  s.http.Handle("/ok", [](const Request&) { return Response{200, "text/plain", "ok", {}}; });
  s.start();
  uint16_t port = s.http.Port();
  ASSERT_THAT(RawHTTP(port, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 200"));

  // More clients than the server has room for beside the reserve.
  constexpr int kClients = 48, kServerRoom = 24;
  ClientsBeyondTheLimit flood(port, kClients, kServerRoom);
  ASSERT_TRUE(flood.lowered);
  const std::vector<int>& clients = flood.fds;
  // Accepted in the order they came: once the last is closed, all were taken.
  bool lastClosed = false;
  (void)common::ReadUntilClosed(clients.back(), 60s, &lastClosed);
  // The process still has the reserved descriptors for its own work.
  std::vector<int> own;
  for (size_t i = 0; i < kReserved; ++i) own.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  size_t opened = std::count_if(own.begin(), own.end(), [](int fd) { return fd >= 0; });
  for (int fd : own) {
    if (fd >= 0) ::close(fd);
  }
  int closedByServer = 0;
  for (int fd : clients) {
    pollfd p{fd, POLLIN, 0};
    closedByServer += ::poll(&p, 1, 0) == 1;
  }
  // A connection that was kept is served.
  const std::string req = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)::send(clients.front(), req.data(), req.size(), MSG_NOSIGNAL);
  std::string kept = common::ReadUntilClosed(clients.front(), 60s);
  for (int fd : flood.fds) ::close(fd);
  flood.fds.clear();
  ASSERT_TRUE(flood.Restore());

  ASSERT_TRUE(flood.connected);
  EXPECT_TRUE(lastClosed);
  EXPECT_EQ(opened, kReserved);
  EXPECT_GE(closedByServer, kClients - kServerRoom);
  EXPECT_THAT(kept, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(logs.Count("http: accept error: "), 0u);
  EXPECT_EQ(logs.Count(fmt::format("http: accept tcp 127.0.0.1:{}: connections hold all but the last 8 of ", port)), 1u);
  // Once they are gone, new connections are served again.
  EXPECT_THAT(RawHTTP(port, req), ::testing::StartsWith("HTTP/1.1 200"));
}

// A server that hands its listener over answers what it has read before closing: the handler
// is in the middle of a request when the drain begins, messages read ahead of it are answered
// after it, and the connection then closes with 1012, while one with nothing to answer closes
// at once. Nothing is answered that the handler did not take, and nothing it took is left
// unanswered.
TEST(HttpServer, ADrainAnswersEveryRequestReadThenClosesWithServiceRestart) {
  std::mutex mu;
  std::vector<std::string> handled;
  std::promise<void> busy;
  std::atomic<bool> first{true};
  Served s;
  s.http.HandleStream("/e", [&](HttpExchange& ex) {
    ServeWebSocket(ex, WsOptions{}, [&](const std::shared_ptr<WsConn>& c) {
      for (;;) {
        auto m = c->Read();
        if (!m) return;
        {
          std::lock_guard lock(mu);
          handled.push_back(*m);
        }
        if (first.exchange(false)) {
          busy.set_value();
          // Still at work when the drain begins.
          ASSERT_TRUE(WaitFor([&] { return ex.Draining(); }));
        }
        (void)c->SendReply(std::make_shared<const std::string>("re:" + *m));
      }
    });
  });
  s.start();
  const std::string url = fmt::format("ws://127.0.0.1:{}/e", s.http.Port());
  auto idle = DialWebSocket(url, {}, {}, 10s);
  ASSERT_TRUE(idle.ok()) << idle.error().Message();
  auto c = DialWebSocket(url, {}, {}, 10s);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  constexpr int kSent = 50;
  for (int i = 0; i < kSent; ++i) ASSERT_FALSE((*c)->Send(std::make_shared<const std::string>(fmt::format("m{}", i))));
  ASSERT_EQ(busy.get_future().wait_for(30s), std::future_status::ready);

  std::thread closer([&] { EXPECT_FALSE(s.http.CloseListener(30s)); });
  // Reads below end by the server's close; this ends them should that never come.
  std::promise<void> over;
  std::thread watchdog([&, done = over.get_future()] {
    if (done.wait_for(60s) == std::future_status::ready) return;
    ADD_FAILURE() << "the connections were not closed";
    (*c)->Close();
    (*idle)->Close();
  });
  std::vector<std::string> answers;
  std::string end;
  for (;;) {
    auto m = (*c)->Read();
    if (!m) {
      end = m.error().Message();
      break;
    }
    answers.push_back(*m);
  }
  auto idleEnd = (*idle)->Read();
  over.set_value();
  watchdog.join();
  closer.join();
  s.t.join();
  ASSERT_FALSE(idleEnd.ok());
  EXPECT_EQ(idleEnd.error().Message(), "websocket: close 1012 (service restart): service restart");
  EXPECT_EQ(end, "websocket: close 1012 (service restart): service restart");
  std::lock_guard lock(mu);
  ASSERT_FALSE(handled.empty());
  ASSERT_EQ(answers.size(), handled.size());
  for (size_t i = 0; i < handled.size(); ++i) {
    EXPECT_EQ(handled[i], fmt::format("m{}", i));
    EXPECT_EQ(answers[i], "re:" + handled[i]);
  }
  // The listener is gone with its process's part of it.
  EXPECT_LT(common::DialLoopback(s.http.Port()), 0);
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

TEST(WebSocket, AMessageLargerThanTheQueueBoundGoesOutAlone) {
  Echo e(WsOptions{});
  WsOptions co;
  co.maxQueuedBytes = 64 * 1024;
  auto c = DialWebSocket(e.url(), {}, co, 5s);
  ASSERT_TRUE(c.ok());
  for (size_t size : {co.maxQueuedBytes + 1, 4 * co.maxQueuedBytes, 16 * co.maxQueuedBytes}) {
    auto big = std::make_shared<const std::string>(std::string(size, 'x'));
    ASSERT_FALSE((*c)->Send(big)) << size;
    auto back = (*c)->Read();
    ASSERT_TRUE(back.ok()) << size << ": " << back.error().Message();
    EXPECT_EQ(back->size(), size);
  }
  EXPECT_FALSE((*c)->Closed());
  (*c)->Close();
}

// Senders fill the socket of a peer that reads nothing for a while and pings all the time: once
// it reads, every message arrives whole and in its sender's order, and the client's pongs never
// cut into a message, from one sender or from several.
class FillTheSocket : public ::testing::TestWithParam<int> {};

TEST_P(FillTheSocket, SendersLoseNothing) {
  const int kThreads = GetParam();
  const int kPerThread = 2400 / kThreads;
  constexpr size_t kBytes = 9000;
  auto text = [](int t, int i, size_t bytes) {
    std::string m = fmt::format("{} {} ", t, i);
    m.resize(bytes, static_cast<char>('a' + (t * 7 + i) % 26));
    return m;
  };
  std::promise<void> read;
  std::shared_future<void> mayRead = read.get_future().share();
  std::mutex mu;
  std::vector<std::string> got;
  std::string readErr;
  Served s;
  WsOptions so;
  so.readAhead = false;
  so.pingInterval = 20ms;
  s.http.HandleStream("/s", [&](HttpExchange& ex) {
    auto c = ex.UpgradeWebSocket(so);
    if (!c) return;
    mayRead.wait();
    for (;;) {
      auto m = (*c)->Read();
      std::lock_guard lock(mu);
      if (!m) {
        readErr = m.error().Message();
        return;
      }
      got.push_back(std::move(*m));
    }
  });
  s.start();
  WsOptions co;
  co.maxQueuedMessages = 1 << 20;
  co.maxQueuedBytes = size_t{1} << 30;
  auto c = DialWebSocket(fmt::format("ws://127.0.0.1:{}/s", s.http.Port()), {}, co, 5s);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::vector<std::thread> senders;
  std::atomic<int> sendErrors{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if ((*c)->Send(std::make_shared<const std::string>(text(t, i, kBytes)))) ++sendErrors;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(sendErrors, 0);
  read.set_value();
  const size_t kAll = static_cast<size_t>(kThreads * kPerThread);
  auto count = [&] {
    std::lock_guard lock(mu);
    return readErr.empty() ? got.size() : kAll + 1;
  };
  ASSERT_TRUE(WaitFor([&] { return count() >= kAll; }, 120s));
  // The socket is idle again: messages one at a time after the flood still arrive.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE((*c)->Send(std::make_shared<const std::string>(text(kThreads, i, 10 + i))));
    ASSERT_TRUE(WaitFor([&] { return count() >= kAll + 1 + i; }, 60s));
  }
  // Checked before the close, whose end the reader would record as its error.
  std::unique_lock lock(mu);
  ASSERT_EQ(readErr, "");
  lock.unlock();
  (*c)->Close();
  lock.lock();
  ASSERT_EQ(got.size(), kAll + 3);
  std::vector<int> next(kThreads + 1, 0);
  for (const std::string& m : got) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(m.c_str(), "%d %d", &t, &i), 2) << m.substr(0, 40);
    ASSERT_TRUE(t >= 0 && t <= kThreads) << m.substr(0, 40);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ASSERT_EQ(m, text(t, i, t == kThreads ? 10 + i : kBytes)) << "thread " << t << " message " << i;
    ++next[t];
  }
}
INSTANTIATE_TEST_SUITE_P(WebSocket, FillTheSocket, ::testing::Values(1, 4));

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

// A stop request ends a dial whose peer never answers, before the connection or inside the
// handshake, long before its timeout; one stopped beforehand never dials.
TEST(WebSocket, DialEndsOnStopRequest) {
  int port = 0;
  int silent = common::SilentLoopbackListener(&port);
  std::stop_source early;
  early.request_stop();
  auto before = DialWebSocket(fmt::format("ws://127.0.0.1:{}/e", port), {}, {}, 60s, early.get_token());
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().Message(), "context canceled");

  std::stop_source src;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    src.request_stop();
  });
  auto during = DialWebSocket(fmt::format("ws://127.0.0.1:{}/e", port), {}, {}, 60s, src.get_token());
  stopper.join();
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error().Message(), "context canceled");
  ::close(silent);
}

// A reader that polls sees nothing while nothing came, then every message in order, then the
// end of the connection, never an empty message for either.
TEST(WebSocket, TryReadGivesNothingThenMessagesInOrderThenTheEnd) {
  Echo e(WsOptions{});
  auto c = DialWebSocket(e.url(), {}, {}, 5s);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_FALSE((*c)->TryRead().has_value());
  auto poll = [&]() -> Result<std::string> {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (auto m = (*c)->TryRead()) return std::move(*m);
      std::this_thread::sleep_for(1ms);
    }
    return Error::New("nothing within 10s");
  };
  for (const char* m : {"one", "two", "three"}) ASSERT_FALSE((*c)->Send(std::make_shared<const std::string>(m)));
  for (const char* want : {"one", "two", "three"}) {
    auto m = poll();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(*m, want);
  }
  EXPECT_FALSE((*c)->TryRead().has_value());
  ASSERT_FALSE((*c)->Send(std::make_shared<const std::string>("close")));
  auto end = poll();
  ASSERT_FALSE(end.ok());
  EXPECT_THAT(end.error().Message(), ::testing::StartsWith("websocket: close 1006"));
  auto again = (*c)->TryRead();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->ok());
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

// Messages a connection's taker keeps never reach Read; the others arrive in order, whether the
// connection reads ahead or only while Read waits, and a large taken message gives back the
// read room it held.
TEST(WebSocket, TakenMessagesNeverReachRead) {
  for (bool readAhead : {true, false}) {
    SCOPED_TRACE(readAhead ? "read ahead" : "read on demand");
    Echo e(WsOptions{});
    auto budget = std::make_shared<ReadBudget>(1 << 20);
    std::mutex mu;
    std::vector<std::string> taken;
    WsOptions co;
    co.readAhead = readAhead;
    co.readBudget = budget;
    co.takeMessage = [&](const std::string& m) {
      if (m.rfind("take", 0) != 0) return false;
      std::lock_guard lock(mu);
      taken.push_back(m.size() > 16 ? fmt::format("take {} bytes", m.size()) : m);
      return true;
    };
    auto c = DialWebSocket(e.url(), {}, co, 5s);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    const std::string big = "take" + std::string(200 * 1024, 'x');
    for (const std::string& m : {std::string("a"), std::string("take 1"), std::string("b"), big,
                                 std::string("take 2"), std::string("c")}) {
      ASSERT_FALSE((*c)->Send(std::make_shared<const std::string>(m)));
    }
    std::vector<std::string> read;
    for (int i = 0; i < 3; ++i) {
      auto m = (*c)->Read();
      ASSERT_TRUE(m.ok()) << m.error().Message();
      read.push_back(*m);
    }
    EXPECT_EQ(read, (std::vector<std::string>{"a", "b", "c"}));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(taken, (std::vector<std::string>{"take 1", "take 204804 bytes", "take 2"}));
    }
    EXPECT_EQ(budget->InUse(), 0u);
    (*c)->Close();
  }
}

// An echo and a client to it, both taking messages of up to 16 MiB.
struct LargeMessageEcho {
  static WsOptions options() {
    WsOptions o;
    o.maxMessageBytes = 16 << 20;
    return o;
  }
  Echo e{options()};
  Result<std::shared_ptr<WsConn>> c = DialWebSocket(e.url(), {}, options(), 5s);
};

TEST(WebSocket, AReadBufferIsGivenBackAfterALargeMessage) {
  LargeMessageEcho le;
  auto& c = le.c;
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_FALSE((*c)->Send(std::make_shared<const std::string>(std::string(8 << 20, 'x'))));
  auto back = (*c)->Read();
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->size(), size_t{8} << 20);
  // Both ends read 8 MiB; neither keeps a buffer that size for the rest of the connection.
  ASSERT_FALSE((*c)->Send(std::make_shared<const std::string>("small")));
  ASSERT_TRUE((*c)->Read().ok());
  EXPECT_LT(ReadBufferBytes(), size_t{1} << 20);
  (*c)->Close();
}

// Messages on both sides of the size where a read buffer leaves with its message, one after
// another on one connection, each echoed back byte for byte and in order.
TEST(WebSocket, MessagesOfEverySizeArriveWholeAndInOrder) {
  LargeMessageEcho le;
  auto& c = le.c;
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const size_t sizes[] = {5,       kKeepReadBufferBytes - 1, kKeepReadBufferBytes, kKeepReadBufferBytes + 1,
                          1,       (3 << 20) + 7,            10,                   2 * kKeepReadBufferBytes + 3,
                          5 << 20, 0,                        kKeepReadBufferBytes};
  std::vector<std::string> sent;
  for (size_t i = 0; i < std::size(sizes); i++) {
    std::string m(sizes[i], ' ');
    for (size_t k = 0; k < m.size(); k++) m[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    sent.push_back(m);
  }
  // All in flight at once, so reads run into one another.
  for (const auto& m : sent) ASSERT_FALSE((*c)->Send(std::make_shared<const std::string>(m)));
  for (size_t i = 0; i < sent.size(); i++) {
    auto back = (*c)->Read();
    ASSERT_TRUE(back.ok()) << back.error().Message();
    ASSERT_EQ(back->size(), sent[i].size()) << "message " << i;
    EXPECT_TRUE(*back == sent[i]) << "message " << i << " differs";
  }
  (*c)->Close();
}

TEST(WebSocket, ReadBudgetHoldsBackLargeMessagesButNeverSmallOnes) {
  constexpr size_t kMiB = 1 << 20;
  auto budget = std::make_shared<ReadBudget>(4 * kMiB);
  WsOptions so;
  so.maxMessageBytes = 4 * kMiB;
  so.readBudget = budget;
  Served s;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto echo = [](WsConn& c) {
    while (auto m = c.Read()) (void)c.SendWait(std::make_shared<const std::string>(*m));
  };
  // A handler that reads nothing until released keeps its message, and the room it holds.
  s.http.HandleStream("/hold", [&](HttpExchange& ex) {
    auto c = ex.UpgradeWebSocket(so);
    if (!c) return;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    echo(**c);
  });
  s.http.HandleStream("/e", [&](HttpExchange& ex) {
    if (auto c = ex.UpgradeWebSocket(so)) echo(**c);
  });
  s.start();
  auto url = [&](const char* path) { return fmt::format("ws://127.0.0.1:{}{}", s.http.Port(), path); };
  WsOptions co;
  co.maxMessageBytes = 4 * kMiB;
  auto holder = DialWebSocket(url("/hold"), {}, co, 30s);
  auto large = DialWebSocket(url("/e"), {}, co, 30s);
  auto small = DialWebSocket(url("/e"), {}, co, 30s);
  ASSERT_TRUE(holder.ok() && large.ok() && small.ok());

  ASSERT_FALSE((*holder)->Send(std::make_shared<const std::string>(std::string(3 * kMiB, 'h'))));
  ASSERT_TRUE(waitFor([&] { return budget->InUse() == 3 * kMiB; })) << budget->InUse();
  // Room for a whole message is not there: this one waits part-read.
  ASSERT_FALSE((*large)->Send(std::make_shared<const std::string>(std::string(3 * kMiB, 'l'))));
  ASSERT_TRUE(waitFor([&] { return budget->Waiting() == 1; }));
  // A small request goes through meanwhile.
  ASSERT_FALSE((*small)->Send(std::make_shared<const std::string>("ping")));
  auto pong = (*small)->Read();
  ASSERT_TRUE(pong.ok()) << pong.error().Message();
  EXPECT_EQ(*pong, "ping");
  EXPECT_EQ(budget->Waiting(), 1u);

  // Once the held message is taken, the waiting one is read whole.
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto l = (*large)->Read();
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ(*l, std::string(3 * kMiB, 'l'));
  auto h = (*holder)->Read();
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->size(), 3 * kMiB);
  EXPECT_TRUE(waitFor([&] { return budget->InUse() == 0; })) << budget->InUse();
  for (auto* c : {&holder, &large, &small}) (**c)->Close();
}


// Pings answered on the I/O thread while the reader waits never reach it, and a ping that
// comes while the reader is busy waits for it: replies keep the order of their requests.
TEST(WebSocket, AnswersFromTheIOThreadKeepTheOrderOfReplies) {
  auto answer = [](const std::string& m) -> std::shared_ptr<const std::string> {
    return m == "ping" ? std::make_shared<const std::string>("pong") : nullptr;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // what the reader read
  int arrived = 0;                 // what the I/O thread read
  bool release = false;
  Served s;
  s.http.HandleStream("/e", [&](HttpExchange& ex) {
    WsOptions so;
    so.answerInline = answer;
    so.takeMessage = [&](const std::string&) {
      {
        std::lock_guard lock(mu);
        ++arrived;
      }
      cv.notify_all();
      return false;
    };
    auto c = ex.UpgradeWebSocket(so);
    if (!c) return;
    for (;;) {
      auto m = (*c)->Read();
      if (!m) return;
      std::unique_lock lock(mu);
      seen.push_back(*m);
      cv.notify_all();
      if (*m == "hold") cv.wait(lock, [&] { return release; });
      lock.unlock();
      auto reply = answer(*m);
      (void)(*c)->SendReply(reply ? reply : std::make_shared<const std::string>(*m == "hold" ? "held" : *m));
    }
  });
  s.start();
  auto c = DialWebSocket(fmt::format("ws://127.0.0.1:{}/e", s.http.Port()), {}, WsOptions{}, 5s);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto send = [&](const char* m) { ASSERT_FALSE((*c)->Send(std::make_shared<const std::string>(m))); };
  auto read = [&] {
    auto m = (*c)->Read();
    return m.ok() ? *m : "error: " + m.error().Message();
  };
  send("hold");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !seen.empty(); }));
  }
  send("ping");
  send("x");
  bool allArrived;
  {
    std::unique_lock lock(mu);
    allArrived = cv.wait_for(lock, 30s, [&] { return arrived == 3; });
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(allArrived);
  EXPECT_EQ(read(), "held");
  EXPECT_EQ(read(), "pong");
  EXPECT_EQ(read(), "x");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"hold", "ping", "x"}));
  }
  // Once the reader waits again, a ping is answered without it.
  bool inlineAnswer = false;
  for (int i = 0; i < 1000 && !inlineAnswer; ++i) {
    size_t before;
    {
      std::lock_guard lock(mu);
      before = seen.size();
    }
    send("ping");
    ASSERT_EQ(read(), "pong");
    std::lock_guard lock(mu);
    inlineAnswer = seen.size() == before;
  }
  EXPECT_TRUE(inlineAnswer);
  send("y");
  EXPECT_EQ(read(), "y");
  (*c)->Close();
}

// A client whose replies are taken on the I/O thread sends two messages the moment the last
// reply is in, with pings going both ways every 2 ms: messages sent at once and ones sent after a
// pause all come back, in order; once the traffic stops, no thread uses the CPU.
TEST(WebSocket, BackToBackRequestsBesidePingsLoseNothingAndEndInSleep) {
  WsOptions so;
  so.pingInterval = 2ms;
  Echo e(so);
  std::mutex mu;
  std::condition_variable cv;
  int got = 0, wrong = 0;
  WsOptions co;
  co.pingInterval = 2ms;
  co.takeMessage = [&](const std::string& m) {
    {
      std::lock_guard lock(mu);
      if (m != fmt::format("r{}", got)) ++wrong;
      ++got;
    }
    cv.notify_one();
    return true;
  };
  auto c = DialWebSocket(e.url(), {}, co, 5s);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  constexpr int kRequests = 3000;
  for (int i = 0; i < kRequests; i += 2) {
    if (i % 500 == 498) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE((*c)->Send(std::make_shared<const std::string>(fmt::format("r{}", i))));
    ASSERT_FALSE((*c)->Send(std::make_shared<const std::string>(fmt::format("r{}", i + 1))));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got > i + 1; })) << "no reply to message " << got;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE((*c)->Closed());
  (*c)->Close();
  std::this_thread::sleep_for(50ms);
  double before = cpuSeconds();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(cpuSeconds() - before, 0.1) << "a thread went on using the CPU with nothing to do";
}

}  // namespace
}  // namespace common::net
