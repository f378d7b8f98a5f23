#include "common/net/socket_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/fsutil.h"

namespace common::net {
namespace {

// A listener on `host` and a connection to it; the connecting socket made by `uid` (a socket's
// owner is whoever made it, and the file system uid is this thread's own).
struct Pair {
  fs::UniqueFd listener, client, server;
  Pair(const char* host, uid_t uid) {
    const bool v6 = std::string(host).find(':') != std::string::npos;
    const int family = v6 ? AF_INET6 : AF_INET;
    sockaddr_storage ss{};
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, host, &a.sin6_addr);
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, host, &a.sin_addr);
    }
    listener = fs::UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listener.get(), 4) != 0) return;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    const uid_t self = ::geteuid();
    if (uid != self) ::setfsuid(uid);
    client = fs::UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (uid != self) ::setfsuid(self);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    server = fs::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

// The kernel's answer for the one socket is the tables' answer, for either family and either
// end, and for a socket of another user; a connection that is gone is nobody's.
TEST(SocketOwner, TheKernelAndTheTablesAgree) {
  const uid_t self = ::geteuid();
  struct Case {
    const char* host;
    uid_t uid;
  } cases[] = {{"127.0.0.1", self}, {"::1", self}, {"127.0.0.1", 65534}, {"::1", 65534}};
  for (const auto& c : cases) {
    if (c.uid != self && self != 0) continue;  // another user's socket needs root
    Pair p(c.host, c.uid);
    ASSERT_GE(p.server.get(), 0) << c.host;
    // Far end of the server's side: the client socket, its maker's.
    auto fromServer = PeerOwner(p.server.get());
    ASSERT_TRUE(fromServer.ok()) << c.host << ": " << fromServer.error().Message();
    EXPECT_EQ(fromServer->uid, c.uid) << c.host;
    // Far end of the client's side: the accepted socket, its listener's (ours).
    auto fromClient = PeerOwner(p.client.get());
    ASSERT_TRUE(fromClient.ok()) << c.host;
    EXPECT_EQ(fromClient->uid, self) << c.host;
  }
  Pair p("127.0.0.1", self);
  ASSERT_GE(p.server.get(), 0);
  sockaddr_in us{}, them{};
  socklen_t len = sizeof us;
  ::getsockname(p.server.get(), reinterpret_cast<sockaddr*>(&us), &len);
  len = sizeof them;
  ::getpeername(p.server.get(), reinterpret_cast<sockaddr*>(&them), &len);
  auto addr = [](const sockaddr_in& in) {
    SocketAddr a;
    a.ip[10] = a.ip[11] = 0xff;
    std::memcpy(a.ip.data() + 12, &in.sin_addr.s_addr, 4);
    a.port = ntohs(in.sin_port);
    return a;
  };
  auto diag = DiagOwner(addr(them), addr(us));
  auto table = TableOwner(addr(them), addr(us));
  ASSERT_TRUE(diag.ok()) << diag.error().Message();
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(*diag, *table);
  // The listener's own address and a port nobody holds: no connection answers.
  SocketAddr gone = addr(them);
  gone.port = static_cast<uint16_t>(gone.port ^ 1);
  EXPECT_FALSE(DiagOwner(gone, addr(us)).ok());
  EXPECT_FALSE(TableOwner(gone, addr(us)).ok());
}

}  // namespace
}  // namespace common::net
