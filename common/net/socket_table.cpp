#include "common/net/socket_table.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/fsutil.h"

namespace common::net {

namespace fs = common::fs;

namespace {

constexpr int kListenState = 0x0A;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  for (size_t w = 0; w < addr.size() / 8; ++w) {
    auto word = hexWord(addr.substr(w * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(bytes + w * 4, &*word, 4);
  }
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

void readTable(const char* path, std::vector<SocketRow>& out) {
  auto text = fs::ReadFile(path);
  if (!text.ok()) return;
  size_t pos = text->find('\n');  // the heading
  while (pos != std::string::npos && pos + 1 < text->size()) {
    size_t start = pos + 1;
    pos = text->find('\n', start);
    std::string line = text->substr(start, pos == std::string::npos ? std::string::npos : pos - start);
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

namespace {

bool isMappedV4(const SocketAddr& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.ip.data(), kPrefix, sizeof kPrefix) == 0;
}

// The kernel reads a v4-mapped pair in its IPv4 table either way; a plain IPv4 request does.
void putAddr(const SocketAddr& a, bool v4, __be16& port, __be32 (&ip)[4]) {
  port = htons(a.port);
  std::memset(ip, 0, sizeof ip);
  if (v4) {
    std::memcpy(&ip[0], a.ip.data() + 12, 4);
  } else {
    std::memcpy(ip, a.ip.data(), 16);
  }
}

}  // namespace

Result<uid_t> DiagOwner(const SocketAddr& local, const SocketAddr& remote) {
  fs::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return Errorf("sock_diag: {}", fs::ErrnoMessage(errno));
  // A reply that never comes would hold the caller: the kernel answers at once or not at all.
  timeval tv{1, 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const bool v4 = isMappedV4(local) && isMappedV4(remote);
  struct {
    nlmsghdr hdr;
    inet_diag_req_v2 req;
  } msg{};
  msg.hdr.nlmsg_len = sizeof msg;
  msg.hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.hdr.nlmsg_flags = NLM_F_REQUEST;
  msg.hdr.nlmsg_seq = 1;
  msg.req.sdiag_family = v4 ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  putAddr(local, v4, msg.req.id.idiag_sport, msg.req.id.idiag_src);
  putAddr(remote, v4, msg.req.id.idiag_dport, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Errorf("sock_diag: {}", fs::ErrnoMessage(errno));
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Errorf("sock_diag: {}", fs::ErrnoMessage(errno));
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      return Errorf("sock_diag: {}", fs::ErrnoMessage(-e->error));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // The exact lookup falls back to a listener of the address; only the connection counts.
    if (d->idiag_state == kListenState || ntohs(d->id.idiag_sport) != local.port ||
        ntohs(d->id.idiag_dport) != remote.port) {
      break;
    }
    return static_cast<uid_t>(d->idiag_uid);
  }
  return Errorf("no local socket answers port {}", local.port);
}

Result<uid_t> TableOwner(const SocketAddr& local, const SocketAddr& remote) {
  for (const auto& r : ReadSocketTable()) {
    if (r.state != kListenState && r.local == local && r.remote == remote) return r.uid;
  }
  return Errorf("no local socket answers port {}", local.port);
}

Result<PeerSocket> PeerOwner(int fd) {
  sockaddr_storage self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) {
    return Errorf("getsockname: {}", fs::ErrnoMessage(errno));
  }
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return Errorf("getpeername: {}", fs::ErrnoMessage(errno));
  }
  auto us = fromSockaddr(self);
  auto them = fromSockaddr(peer);
  if (!us || !them) return Error::New("not a TCP connection");
  // The far end has the two addresses the other way round; its uid is that of the socket it
  // was accepted from, whether or not it has been accepted yet. Reading the tables costs by
  // every socket of the machine: only where the kernel will not be asked.
  auto uid = DiagOwner(*them, *us);
  if (!uid.ok()) uid = TableOwner(*them, *us);
  if (!uid.ok()) return uid.error();
  return PeerSocket{*uid, them->port};
}

Error CheckPeerOwner(int fd, uid_t want) {
  auto owner = PeerOwner(fd);
  if (!owner.ok()) return owner.error();
  if (owner->uid != want) return Errorf("port {} is held by uid {}, not {}", owner->port, owner->uid, want);
  return {};
}

}  // namespace common::net
