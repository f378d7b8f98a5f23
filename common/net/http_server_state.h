#pragma once
// Inside the net layer only: what an HttpServer's listener, connections and stream threads
// share: the I/O contexts, the routes, the worker pool, and the registry of what is open.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/net/http.h"
#include "common/net/http_listener.h"
#include "common/rate_limited_log.h"
#include "common/net/worker_pool.h"

namespace common::net {

namespace detail {

class HttpConn;

// Shutdown waits this long for the stream handlers to return once their sockets are closed.
inline constexpr auto kShutdownStreamWait = std::chrono::seconds(10);
// The destroyed server runs its loops this long more, so that the aborted operations end and
// nothing they hold outlives it.
inline constexpr auto kAbortedOperationsRun = std::chrono::milliseconds(500);

struct StreamRoute {
  StreamHandler handler;
  RouteGate gate;
};

struct PlainRoute {
  PlainHandler handler;
  RouteGate gate;
  GateKind kind = GateKind::token;
};

// Registered before Serve, only read from then on.
struct Routes {
  std::map<std::string, PlainRoute> plain;
  std::map<std::string, StreamRoute> stream;

  struct Ref {
    const StreamRoute* stream = nullptr;
    const PlainRoute* plain = nullptr;
    const RouteGate* gate() const {
      if (stream) return &stream->gate;
      if (plain) return &plain->gate;
      return nullptr;
    }
    bool gateAdmits() const { return plain == nullptr || plain->kind == GateKind::token; }
  };
  // An exact path first; "/", when registered, takes every other path.
  Ref Find(const std::string& path) const {
    for (const std::string& key : {path, std::string("/")}) {
      if (auto it = stream.find(key); it != stream.end()) return {&it->second, nullptr};
      if (auto it = plain.find(key); it != plain.end()) return {nullptr, &it->second};
    }
    return {};
  }
};

// What the server has open (connections, upgraded sockets, running stream threads) and how far
// it is in its life, under one lock. Its condition tells of the ends of Serve and of streams.
class ServerRegistry {
 public:
  enum class StreamStart { started, shuttingDown, full };

  // False once the server is shutting down: the connection is not kept.
  bool AddConn(const std::shared_ptr<HttpConn>& c);
  void RemoveConn(const std::shared_ptr<HttpConn>& c);
  // Keeps a weak reference; a socket upgraded while the server drains stops reading at once.
  void AddSocket(const std::shared_ptr<WsConn>& ws);
  std::vector<std::weak_ptr<WsConn>> Sockets() const;
  bool Draining() const;
  bool ShuttingDown() const;
  // Neither handed over nor shut down.
  bool ListenerKept() const;

  // A stream thread is about to start; `maxStreams` 0 is no bound.
  StreamStart BeginStream(size_t maxStreams);
  // A stream thread has ended, or (`started` false) could not be had. True when the running
  // streams have fallen to half of their peak and by at least kReleaseStreams.
  bool EndStream(bool started);
  // Waits up to `d` for the stream threads to end.
  void WaitStreams(std::chrono::milliseconds d);

  void SetServing(bool serving);
  void WaitNotServing();

  // Marks the listener handed over; false when it was already. With `drain`, the server
  // drains and `sockets` gets the upgraded ones.
  bool CloseListener(bool drain, std::vector<std::weak_ptr<WsConn>>& sockets);
  // Marks the server shutting down and gives its connections; false when it was already.
  bool BeginShutdown(std::set<std::shared_ptr<HttpConn>>& conns);
  // The server is gone: nothing is kept.
  void Clear();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool shuttingDown_ = false;
  bool listenerClosed_ = false;
  bool draining_ = false;
  bool serving_ = false;
  size_t streamThreads_ = 0;
  size_t streamPeak_ = 0;  // since memory was last given back
  std::set<std::shared_ptr<HttpConn>> conns_;
  std::vector<std::weak_ptr<WsConn>> sockets_;
};

}  // namespace detail

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  explicit Impl(HttpServerOptions o);

  // On the acceptor's thread: the connection starts; false once the server is shutting down.
  bool onAccepted(detail::tcp::socket s, std::string peer);

  HttpServerOptions opts;
  // One single-threaded io_context per I/O thread, each connection pinned to one: a shared
  // multi-threaded io_context wakes a second thread for nearly every completion, which costs
  // more than the work itself on a small request.
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs;
  boost::asio::io_context& ioc;
  detail::Routes routes;
  detail::Listener listener;
  detail::WorkerPool workers;
  RateLimitedLog threadLog{detail::kLimitLogInterval};

  detail::ServerRegistry registry;
};

}  // namespace common::net
