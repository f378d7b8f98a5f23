// The listening socket: bind or inherit it, accept on its thread, pause when descriptors run
// out, keep the reserve, and count what each peer holds before it shows a token.
#include "common/net/http_listener.h"

#include <boost/asio.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/case_fold.h"
#include "common/fsutil.h"
#include "common/net/socket_table.h"
#include "common/net/socket_util.h"

namespace common::net {
namespace detail {

namespace {

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The key a peer is counted under: an IPv6 peer by its /64 (one host picks addresses from a
// whole /64), a loopback peer by its user (anyone here may take any of 127.0.0.0/8), any other
// by its address; an IPv4 peer of a dual-stack listener is the same peer as on an IPv4 one.
// Empty for this process's own user (the hub link, the user's own tools), which is never bound.
std::string peerKey(const tcp::endpoint& ep, int fd) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if ((a.is_v4() && a.to_v4().is_loopback()) || a == asio::ip::address_v6::loopback()) {
    auto owner = PeerOwner(fd);
    if (!owner.ok()) return a.to_string();
    if (owner->uid == ::geteuid()) return "";
    return fmt::format("uid {}", owner->uid);
  }
  if (a.is_v6()) {
    auto bytes = a.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return a.to_string();
}

}  // namespace

bool PeerAdmission::Admit(const std::string& key) {
  if (key.empty() || max_ == 0) return true;
  std::lock_guard lock(mu_);
  size_t& n = unadmitted_[key];
  if (n >= max_) return false;
  ++n;
  return true;
}

void PeerAdmission::Release(std::string& key) {
  std::lock_guard lock(mu_);
  if (key.empty()) return;
  if (auto it = unadmitted_.find(key); it != unadmitted_.end() && --it->second == 0) unadmitted_.erase(it);
  key.clear();
}

Listener::Listener(std::vector<std::unique_ptr<asio::io_context>>& ios, const HttpServerOptions& opts)
    : ios_(ios), ioc_(*ios[0]), reservedDescriptors_(opts.reservedDescriptors), peers_(opts.maxUnadmittedPerPeer) {}

Error Listener::Listen(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Errorf("listen tcp: address {}: missing port in address", addr);
  std::string host(addr.substr(0, colon));
  std::string portText(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Like Go: a port outside 0..65535 is refused, never wrapped.
  bool digits = !portText.empty() && portText.size() <= 5;
  for (char c : portText) digits = digits && c >= '0' && c <= '9';
  if (!digits || std::stoul(portText) > 65535) return Errorf("listen tcp: address {}: invalid port", portText);
  auto port = static_cast<uint16_t>(std::stoul(portText));

  boost::system::error_code ec;
  asio::ip::address ip;
  // No host: every interface of both families, on one IPv6 socket that takes IPv4 too.
  bool dualStack = host.empty();
  if (host.empty()) {
    ip = asio::ip::address_v6::any();
  } else {
    ip = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(ioc_);
      auto res = resolver.resolve(host, portText, ec);
      if (ec || res.empty()) return Errorf("listen tcp: lookup {}: no such host", host);
      ip = res.begin()->endpoint().address();
    }
  }
  tcp::endpoint ep(ip, port);
  std::string shown = std::string(addr);
  auto& acc = acceptor_;
  auto openAndBind = [&]() -> std::string_view {
    acc.open(ep.protocol(), ec);
    if (ec) return "socket";
    SetCloexec(acc.native_handle());
    if (dualStack) acc.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) return "";
    boost::system::error_code ignored;
    acc.close(ignored);
    return "bind";
  };
  std::string_view failed = openAndBind();
  // A machine without IPv6 listens on every IPv4 address alone.
  if (dualStack && (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available)) {
    dualStack = false;
    ep = tcp::endpoint(asio::ip::address_v4::any(), port);
    failed = openAndBind();
  }
  if (!failed.empty()) return Errorf("listen tcp {}: {}: {}", shown, failed, AsciiLowerFirst(ec.message()));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
    return Errorf("listen tcp {}: listen: {}", shown, AsciiLowerFirst(ec.message()));
  }
  port_ = acc.local_endpoint().port();
  listenText_ = EndpointText(acc.local_endpoint());
  return {};
}

Error Listener::ListenFD(int fd) {
  if (Error e = CheckTCPListener(fd)) return Errorf("inherited listener: {}", e);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Errorf("inherited listener: {}", fs::ErrnoMessage(errno));
  }
  SetCloexec(fd);
  boost::system::error_code ec;
  acceptor_.assign(ss.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) return Errorf("inherited listener: {}", AsciiLowerFirst(ec.message()));
  auto local = acceptor_.local_endpoint(ec);
  port_ = local.port();
  listenText_ = EndpointText(local);
  return {};
}

Result<int> Listener::Dup() {
  int fd = ::fcntl(acceptor_.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Errorf("dup: {}", fs::ErrnoMessage(errno));
  return fd;
}

void Listener::Start(std::shared_ptr<void> owner, Accepted accepted) {
  accepted_ = std::move(accepted);
  accept(owner);
}

void Listener::Close() {
  asio::post(ioc_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    acceptRetry_.cancel();
  });
}

void Listener::onAcceptError(const std::shared_ptr<void>& owner, const boost::system::error_code& ec) {
  // Out of descriptors the same accept fails again at once: pause instead of spinning, and
  // resume once connections have closed.
  acceptDelay_ = acceptDelay_.count() == 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(kAcceptRetryMin)
                                           : std::min(acceptDelay_ * 2, std::chrono::milliseconds(kAcceptRetryMax));
  acceptLog_(fmt::format("http: accept error: accept tcp {}: {}; retrying in {}", listenText_,
                         AsciiLowerFirst(ec.message()), durationText(acceptDelay_)));
  acceptRetry_.expires_after(acceptDelay_);
  acceptRetry_.async_wait([this, owner](const boost::system::error_code& e) {
    if (e || !acceptor_.is_open()) return;
    accept(owner);
  });
}

// Descriptors are handed out lowest first, so connections kept only below the last reserved
// numbers leave those to the rest of the process however the others come and go. Running out
// entirely would fail its own work (and the sanitizers' checks, which need a pipe).
bool Listener::inReserve(int fd) {
  if (reservedDescriptors_ == 0) return false;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
  if (static_cast<rlim_t>(fd) + reservedDescriptors_ < lim.rlim_cur) return false;
  reserveLog_(fmt::format("http: accept tcp {}: connections hold all but the last {} of {} descriptors; closing new "
                          "ones until some end",
                          listenText_, reservedDescriptors_, lim.rlim_cur));
  return true;
}

bool Listener::admit(const std::string& peer) {
  if (peers_.Admit(peer)) return true;
  peerLog_(fmt::format("http: accept tcp {}: {} holds {} connections that have shown no token; closing its new ones",
                       listenText_, peer, peers_.Max()));
  return false;
}

void Listener::accept(const std::shared_ptr<void>& owner) {
  // Only the acceptor's own thread runs this, so nextIO_ needs no lock.
  auto& io = *ios_[nextIO_++ % ios_.size()];
  acceptor_.async_accept(asio::make_strand(io), [this, owner](const boost::system::error_code& ec, tcp::socket s) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      onAcceptError(owner, ec);
      return;
    }
    acceptDelay_ = std::chrono::milliseconds(0);
    boost::system::error_code ignored;
    if (inReserve(s.native_handle())) {
      s.close(ignored);
      accept(owner);
      return;
    }
    SetCloexec(s.native_handle());
    std::string peer;
    if (auto ep = s.remote_endpoint(ignored); !ignored && peers_.Bounded()) peer = peerKey(ep, s.native_handle());
    if (!admit(peer)) {
      s.close(ignored);
      accept(owner);
      return;
    }
    s.set_option(tcp::no_delay(true), ignored);
    if (accepted_(std::move(s), std::move(peer))) accept(owner);
  });
}

}  // namespace detail

Error CheckTCPListener(int fd) {
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return Error::New(fs::ErrnoMessage(errno));
  len = sizeof listening;
  if (type != SOCK_STREAM || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) {
    return Error::New("not a listening stream socket");
  }
  sockaddr_storage ss{};
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Error::New(fs::ErrnoMessage(errno));
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return Error::New("not a TCP socket");
  return {};
}

}  // namespace common::net
