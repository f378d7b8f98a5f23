#pragma once
// The kernel's table of TCP sockets (/proc/net/tcp and tcp6), read to learn who holds a local
// port before a daemon token goes to it.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"

namespace korvane::tunnel {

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

// The socket at the far end of the connected socket `fd`: the one the kernel accepted our
// connection into, which carries its listener's owner. Fails when the peer is not in this
// machine's table (gone already, or not local).
struct PeerSocket {
  uid_t uid = 0;
  uint16_t port = 0;
};
common::Result<PeerSocket> PeerOwner(int fd);

// No error when the far end of `fd` belongs to `want`; else why the peer may not be trusted.
common::Error CheckPeerOwner(int fd, uid_t want);

}  // namespace korvane::tunnel
