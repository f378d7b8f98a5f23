/*
 * Finds which uid holds the other end of a local TCP connection by matching the connection's two
 * addresses against the kernel's socket table. Table text and sockaddr values are both turned into
 * the same 16-byte address form, so IPv4 and IPv6 rows compare with one equality test. PeerOwner
 * reads the table anew for each lookup, and CheckPeerOwner turns its answer into a verdict.
 * LoopbackListenerInode searches a table its caller has already read.
 */
#include "korvane/internal/tunnel/socket_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/fsutil.h"

namespace korvane::tunnel {

namespace fs = common::fs;

namespace {

constexpr int kListenState = 0x0A;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly eight digits are required, so the shifts fill 32 bits and cannot overflow.
std::optional<uint32_t> hexWord(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

std::array<uint8_t, 16> mapped(const uint8_t v4[4]) {
  std::array<uint8_t, 16> ip{};
  ip[10] = ip[11] = 0xff;
  std::memcpy(ip.data() + 12, v4, 4);
  return ip;
}

// "0100007F:1CCD" or 32 hex digits, a colon and the port. The kernel prints each 32-bit word
// of the address as the number it holds in memory, so the bytes come back by storing it.
std::optional<SocketAddr> parseAddr(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.size() - colon - 1 != 4) return std::nullopt;
  std::string_view addr = text.substr(0, colon);
  if (addr.size() != 8 && addr.size() != 32) return std::nullopt;
  uint8_t bytes[16];
  // On a little-endian machine "0100007F" parses to 0x0100007F and is stored as 7f 00 00 01, which
  // is 127.0.0.1. An IPv6 address takes four such rounds.
  for (size_t w = 0; w < addr.size() / 8; ++w) {
    auto word = hexWord(addr.substr(w * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(bytes + w * 4, &*word, 4);
  }
  // The port is printed as a plain number, so it needs no byte swap. The zeros pad it to the eight
  // digits hexWord wants: "1CCD" gives 0x00001CCD, 7373.
  auto port = hexWord("0000" + std::string(text.substr(colon + 1)));
  if (!port) return std::nullopt;
  SocketAddr a;
  if (addr.size() == 8) {
    a.ip = mapped(bytes);
  } else {
    std::memcpy(a.ip.data(), bytes, 16);
  }
  a.port = static_cast<uint16_t>(*port);
  return a;
}

// A table that cannot be read adds no rows and reports nothing, so the other table's rows still
// count.
void readTable(const char* path, std::vector<SocketRow>& out) {
  auto text = fs::ReadFile(path);
  if (!text.ok()) return;
  size_t pos = text->find('\n');  // the heading
  // pos rests on the newline before the next row. A newline at the very end stops the loop, while
  // a last row without one is still parsed.
  while (pos != std::string::npos && pos + 1 < text->size()) {
    size_t start = pos + 1;
    pos = text->find('\n', start);
    std::string line = text->substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    // An IPv6 address with its port takes 32 + 1 + 4 = 37 characters; the width of 63 in the
    // format leaves room for the NUL.
    char local[64], remote[64];
    unsigned state = 0, uid = 0;
    unsigned long inode = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %*s %63s %63s %x %*s %*s %*s %u %*d %lu", local, remote, &state, &uid, &inode) !=
        5) {
      continue;
    }
    auto l = parseAddr(local);
    auto r = parseAddr(remote);
    if (!l || !r) continue;
    out.push_back(SocketRow{*l, *r, static_cast<int>(state), static_cast<uid_t>(uid), inode});
  }
}

// The address bytes are already in network order and are copied as they stand; only the port is
// converted. Other families, such as Unix sockets, give nullopt.
std::optional<SocketAddr> fromSockaddr(const sockaddr_storage& ss) {
  SocketAddr a;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    a.ip = mapped(reinterpret_cast<const uint8_t*>(&in.sin_addr.s_addr));
    a.port = ntohs(in.sin_port);
    return a;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(a.ip.data(), &in6.sin6_addr, 16);
    a.port = ntohs(in6.sin6_port);
    return a;
  }
  return std::nullopt;
}

}  // namespace

std::vector<SocketRow> ReadSocketTable() {
  std::vector<SocketRow> rows;
  readTable("/proc/net/tcp", rows);
  readTable("/proc/net/tcp6", rows);
  return rows;
}

unsigned long LoopbackListenerInode(const std::vector<SocketRow>& table, int port) {
  const uint8_t loopback[4] = {127, 0, 0, 1};
  SocketAddr want{mapped(loopback), static_cast<uint16_t>(port)};
  for (const auto& r : table) {
    if (r.state == kListenState && r.local == want) return r.inode;
  }
  return 0;
}

common::Result<PeerSocket> PeerOwner(int fd) {
  sockaddr_storage self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) {
    return common::Errorf("getsockname: {}", fs::ErrnoMessage(errno));
  }
  // getsockname has overwritten len with the size it used, so the full capacity is restored.
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return common::Errorf("getpeername: {}", fs::ErrnoMessage(errno));
  }
  auto us = fromSockaddr(self);
  auto them = fromSockaddr(peer);
  if (!us || !them) return common::Error::New("not a TCP connection");
  // The far end's row has the two addresses the other way round; its uid is that of the
  // socket it was accepted from, whether or not it has been accepted yet.
  for (const auto& r : ReadSocketTable()) {
    if (r.state != kListenState && r.local == *them && r.remote == *us) return PeerSocket{r.uid, them->port};
  }
  return common::Errorf("no local socket answers port {}", them->port);
}

// A failed lookup is returned as an error too, so a peer whose owner is unknown does not pass.
common::Error CheckPeerOwner(int fd, uid_t want) {
  auto owner = PeerOwner(fd);
  if (!owner.ok()) return owner.error();
  if (owner->uid != want) return common::Errorf("port {} is held by uid {}, not {}", owner->port, owner->uid, want);
  return {};
}

}  // namespace korvane::tunnel
