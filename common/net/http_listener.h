#pragma once
// Inside the net layer only: the HTTP server's listening socket and what it lets in. It binds
// or takes over the socket, accepts on its own thread, keeps the last descriptors to the rest of
// the process, and bounds the connections a peer holds before it has shown a token.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/http.h"
#include "common/rate_limited_log.h"

namespace common::net::detail {

namespace asio = boost::asio;

// A client that keeps the server at a limit must not also fill the log.
inline constexpr auto kLimitLogInterval = std::chrono::minutes(1);
using tcp = asio::ip::tcp;

// Per peer (see HttpServerOptions::maxUnadmittedPerPeer): its connections that have not passed
// a gate yet. Its own lock, taken alone: a connection gives its count back when it is
// destroyed, which may be under the server's lock.
class PeerAdmission {
 public:
  explicit PeerAdmission(size_t maxPerPeer) : max_(maxPerPeer) {}
  bool Bounded() const { return max_ > 0; }
  size_t Max() const { return max_; }
  // Counts a new connection of `key`; false when the peer holds its bound already. An empty key
  // is never bound.
  bool Admit(const std::string& key);
  // Gives the count of `key` back and empties it, so that a connection gives it back once
  // whichever of its threads gets here first.
  void Release(std::string& key);

 private:
  const size_t max_;
  std::mutex mu_;
  std::map<std::string, size_t> unadmitted_;
};

class Listener {
 public:
  // Called on the acceptor's thread with each connection let in, its executor a strand of one
  // of the I/O contexts; false stops accepting (the server is shutting down).
  using Accepted = std::function<bool(tcp::socket s, std::string peer)>;

  // The acceptor runs on the first of `ios`; connections are spread over all of them.
  Listener(std::vector<std::unique_ptr<asio::io_context>>& ios, const HttpServerOptions& opts);

  // See HttpServer::Listen, ListenFD and DupListener.
  Error Listen(std::string_view addr);
  Error ListenFD(int fd);
  Result<int> Dup();
  bool IsOpen() const { return acceptor_.is_open(); }
  uint16_t Port() const { return port_; }
  // Accepts until closed; every pending accept keeps `owner` alive.
  void Start(std::shared_ptr<void> owner, Accepted accepted);
  // Stops accepting, on the acceptor's own thread; before Serve runs, the close waits there.
  void Close();
  PeerAdmission& Peers() { return peers_; }

 private:
  void accept(const std::shared_ptr<void>& owner);
  void onAcceptError(const std::shared_ptr<void>& owner, const boost::system::error_code& ec);
  bool inReserve(int fd);
  bool admit(const std::string& peer);

  std::vector<std::unique_ptr<asio::io_context>>& ios_;
  asio::io_context& ioc_;
  const size_t reservedDescriptors_;
  tcp::acceptor acceptor_{ioc_};
  // Acceptor thread only.
  asio::steady_timer acceptRetry_{ioc_};
  std::chrono::milliseconds acceptDelay_{0};
  size_t nextIO_ = 0;
  Accepted accepted_;
  uint16_t port_ = 0;
  std::string listenText_;  // the bound address, for log lines
  RateLimitedLog acceptLog_{kLimitLogInterval};
  RateLimitedLog reserveLog_{kLimitLogInterval};
  RateLimitedLog peerLog_{kLimitLogInterval};
  PeerAdmission peers_;
};

}  // namespace common::net::detail
