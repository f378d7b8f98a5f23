#pragma once
// Who holds a TCP socket of this machine: the kernel is asked for the one socket (sock_diag),
// else its tables (/proc/net/tcp and tcp6) are read. Used before a daemon token goes to a
// local port, and to count loopback clients by their user.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"

namespace common::net {

// An IPv6 address, IPv4 ones in their mapped form (::ffff:a.b.c.d), and a port.
struct SocketAddr {
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  bool operator==(const SocketAddr&) const = default;
};

struct SocketRow {
  SocketAddr local;
  SocketAddr remote;
  int state = 0;  // 0x0A: listening
  uid_t uid = 0;
  unsigned long inode = 0;
};

// Every TCP socket of this network namespace, IPv4 and IPv6.
std::vector<SocketRow> ReadSocketTable();

// The inode of the socket listening on 127.0.0.1:<port>; 0 when none.
unsigned long LoopbackListenerInode(const std::vector<SocketRow>& table, int port);

// The owner of the socket whose own address is `local` and whose peer is `remote`, asked of the
// kernel over NETLINK_SOCK_DIAG; fails where netlink is refused or no such socket is known.
Result<uid_t> DiagOwner(const SocketAddr& local, const SocketAddr& remote);
// The same, from the whole tables.
Result<uid_t> TableOwner(const SocketAddr& local, const SocketAddr& remote);

// The socket at the far end of the connected socket `fd`: the one the kernel accepted our
// connection into, which carries its listener's owner. Fails when the peer is not in this
// machine's tables (gone already, or not local).
struct PeerSocket {
  uid_t uid = 0;
  uint16_t port = 0;
};
Result<PeerSocket> PeerOwner(int fd);

// No error when the far end of `fd` belongs to `want`; else why the peer may not be trusted.
Error CheckPeerOwner(int fd, uid_t want);

}  // namespace common::net
