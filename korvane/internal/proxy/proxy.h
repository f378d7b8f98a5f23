#pragma once
// The gateway's JSON-RPC client of one korvid: requests with ids of its own matched to their
// replies, notifications handed to an event callback, keepalive pings, a few re-dials of a lost
// link, and one disconnect callback once the link is lost for good.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "common/json.h"

namespace common::net {
class WsConn;
}

namespace korvane::proxy {

using namespace std::chrono_literals;

constexpr auto kHandshakeTimeout = 45s;  // the opening handshake of every dial; this client's own limit
constexpr auto kPingInterval = 25s;
constexpr auto kPingWriteTimeout = 5s;
constexpr auto kReadTimeout = 60s;  // the link counts as dead when no pong came for this long
constexpr auto kRedialStep = 1s;    // re-dial i (1-based) waits i times this first
constexpr int kRedialAttempts = 5;
// The daemon closes a link that brings it a larger message, which would cut the node off from
// every phone: a request written larger (escaping can make it so) fails alone.
constexpr size_t kMaxRequestBytes = size_t{64} << 20;

// Timings of one daemon link; tests shorten them.
struct Options {
  std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
  std::chrono::milliseconds pingInterval = kPingInterval;
  std::chrono::milliseconds pingWriteTimeout = kPingWriteTimeout;
  // Nothing but a pong renews it.
  std::chrono::milliseconds readTimeout = kReadTimeout;
  std::chrono::milliseconds redialStep = kRedialStep;
  int redialAttempts = kRedialAttempts;
  // When set, every dial runs it with the connected socket, before the token is sent, and fails
  // on its error; after a failed re-dial it runs with -1, and an error then ends the re-dials.
  // Who holds the port: a port forward's own ssh, a local daemon's uid.
  std::function<common::Error(int fd)> dialCheck;
  size_t maxRequestBytes = kMaxRequestBytes;
};

// A request that would come out larger than Options::maxRequestBytes (through any wraps).
extern const common::Error ErrRequestTooLarge;
// A call that failed because the link is down or went down under it (through any wraps):
// while it is re-dialled, and for the calls the loss cut off.
extern const common::Error ErrNotConnected;

// One notification: jsonrpc, method and, when the daemon sent any, params.
using EventCallback = std::function<void(common::json::Object event)>;
using DisconnectCallback = std::function<void()>;

class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  // Dials `url` with "Authorization: Bearer <token>". A failed dial is "dial <url>: <cause>"
  // and starts nothing.
  static common::Result<std::shared_ptr<Proxy>> NewWithReconnect(std::string url, std::string token, bool reconnect,
                                                                 Options opts = {});
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Sends one request and waits up to `timeout` for its reply. `params` null leaves the key
  // out; a JSON null is sent as null. The result is absent when the reply carries none.
  // Errors: "write: %w", "rpc error: map[...]", "connection closed", "not connected" (while
  // the lost link is re-dialled), "timeout after <wait>".
  common::Result<std::optional<common::json::Value>> Call(std::string_view method, const common::json::Value* params,
                                                          std::chrono::nanoseconds timeout);

  // A notification that arrives before OnEvent is set is dropped. Callbacks run on the read
  // task: events one at a time, in the daemon's order, each before any reply that came after
  // it is handed to its caller.
  void OnEvent(EventCallback cb);
  // Called once the link is lost for good; set after that, it is called at once, so an owner
  // never misses the end of a link that died before it got to install the callback.
  void OnDisconnect(DisconnectCallback cb);

  // The first call ends the link and stops re-dialling; later calls do nothing.
  common::Error Close();

  // Calls waiting for their reply.
  size_t PendingCalls() const;

 private:
  struct Reply;
  // One connection to the daemon, with the count of its messages that the read task has yet
  // to finish.
  struct Link {
    std::shared_ptr<common::net::WsConn> conn;
    std::shared_ptr<std::atomic<int>> behind;
  };
  Proxy(std::string url, std::string token, bool reconnect, Options opts);

  common::Result<Link> dial();
  void readLoop(Link link);
  bool takeReply(const std::string& text, std::atomic<int>& behind);
  void handleMessage(const std::string& text);
  void handleObject(common::json::Object& obj);
  void failPending();
  std::optional<Link> tryReconnect();

  const std::string url_;
  const std::string token_;
  const bool reconnect_;
  const Options opts_;

  mutable std::mutex mu_;  // over conn_, linkUp_, pending_, nextID_
  std::shared_ptr<common::net::WsConn> conn_;
  bool linkUp_ = true;  // false from the loss of conn_ until a re-dial replaces it
  std::unordered_map<double, std::shared_ptr<Reply>> pending_;
  double nextID_ = 1;

  std::shared_mutex eventMu_;
  std::shared_ptr<const EventCallback> onEvent_;
  std::shared_mutex disconnectMu_;
  std::shared_ptr<const DisconnectCallback> onDisconnect_;
  bool ended_ = false;  // the read task has left its loop

  std::atomic<bool> closeCalled_{false};
  std::mutex quitMu_;  // with quitCv_: wakes a re-dial's wait at once
  std::condition_variable quitCv_;
  std::atomic<bool> quit_{false};
};

}  // namespace korvane::proxy
